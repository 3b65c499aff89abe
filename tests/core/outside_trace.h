// Records the init and fini calls of the five outside stand-in libraries, in order.
#pragma once

#include "morvak_core.h"
#include "morvak_m.h"
#include "morvak_nw.h"
#include "morvak_tp.h"
#include "morvak_usb.h"

#include <mutex>
#include <string>
#include <vector>

// Each library's hook is given the address of this object as its user pointer, so the object must
// stay where it is. That is why copying is deleted, which also rules out moving.
class OutsideTrace {
public:
    OutsideTrace()
    {
        morvak_core_test_set_trace_hook(&OutsideTrace::record, this);
        morvak_usb_test_set_trace_hook(&OutsideTrace::record, this);
        morvak_nw_test_set_trace_hook(&OutsideTrace::record, this);
        morvak_m_test_set_trace_hook(&OutsideTrace::record, this);
        morvak_tp_test_set_trace_hook(&OutsideTrace::record, this);
    }
    // Clearing the hooks keeps the libraries from calling record with a pointer to a destroyed
    // object.
    ~OutsideTrace()
    {
        morvak_core_test_set_trace_hook(nullptr, nullptr);
        morvak_usb_test_set_trace_hook(nullptr, nullptr);
        morvak_nw_test_set_trace_hook(nullptr, nullptr);
        morvak_m_test_set_trace_hook(nullptr, nullptr);
        morvak_tp_test_set_trace_hook(nullptr, nullptr);
    }
    OutsideTrace(const OutsideTrace&) = delete;
    OutsideTrace& operator=(const OutsideTrace&) = delete;

    // The calls so far, with the "morvak_" prefix dropped; clears the record.
    std::vector<std::string> take()
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> calls;
        // Swapping under the lock takes the calls and empties the record in one step, so a call
        // recorded at the same time is neither lost nor returned twice.
        calls.swap(m_calls);
        return calls;
    }

    static const std::vector<std::string>& startOrder()
    {
        // The five libraries, then the USB watcher's own nested init.
        static const std::vector<std::string> order = {"core_init", "usb_init", "nw_init", "m_init", "tp_init",
                                                       "usb_init"};
        return order;
    }
    static const std::vector<std::string>& stopOrder()
    {
        // This is startOrder reversed: the nested USB user stops first and the core last.
        static const std::vector<std::string> order = {"usb_fini", "tp_fini", "m_fini", "nw_fini", "usb_fini",
                                                       "core_fini"};
        return order;
    }

private:
    static void record(const char* call, void* user)
    {
        auto* self = static_cast<OutsideTrace*>(user);
        std::string name(call);
        // A match at position 0 means that the name starts with the prefix, whose length is 7:
        // morvak_usb_init becomes usb_init. Other names are kept whole.
        if (name.rfind("morvak_", 0) == 0)
            name.erase(0, 7);
        std::lock_guard lock(self->m_mutex);
        self->m_calls.push_back(std::move(name));
    }

    std::mutex m_mutex;
    std::vector<std::string> m_calls;
};
