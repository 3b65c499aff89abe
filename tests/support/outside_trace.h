// The order in which a library context starts and stops the outside libraries, as the
// shared recorder of tests/support reports it.
#pragma once

#include "outside_library_trace.h"

#include <string>
#include <vector>

namespace LifecycleOrder {

// The calls recorded so far; clears the record.
inline std::vector<std::string> take(OutsideLibraryTrace& trace)
{
    auto calls = trace.calls();
    trace.clear();
    return calls;
}

// The five libraries, then the USB watcher's own nested init.
inline const std::vector<std::string>& start()
{
    static const std::vector<std::string> order = {"morvak_core_init", "morvak_usb_init", "morvak_nw_init",
                                                   "morvak_m_init",    "morvak_tp_init",  "morvak_usb_init"};
    return order;
}

// The USB watcher's fini, then the five libraries in reverse.
inline const std::vector<std::string>& stop()
{
    static const std::vector<std::string> order = {"morvak_usb_fini", "morvak_tp_fini",  "morvak_m_fini",
                                                   "morvak_nw_fini",  "morvak_usb_fini", "morvak_core_fini"};
    return order;
}

} // namespace LifecycleOrder
