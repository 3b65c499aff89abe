// Records every init and fini call made to the five stand-in libraries, in order, while it
// lives. Only one recorder may live at a time (the libraries keep one hook each).
//
//   OutsideLibraryTrace trace;
//   ... start and stop something ...
//   EXPECT_EQ(trace.calls(), (std::vector<std::string>{"morvak_core_init", ...}));
#pragma once

#include "morvak_core.h"
#include "morvak_m.h"
#include "morvak_nw.h"
#include "morvak_tp.h"
#include "morvak_usb.h"

#include <mutex>
#include <string>
#include <vector>

class OutsideLibraryTrace {
public:
    OutsideLibraryTrace()
    {
        morvak_core_test_set_trace_hook(&OutsideLibraryTrace::record, this);
        morvak_usb_test_set_trace_hook(&OutsideLibraryTrace::record, this);
        morvak_nw_test_set_trace_hook(&OutsideLibraryTrace::record, this);
        morvak_m_test_set_trace_hook(&OutsideLibraryTrace::record, this);
        morvak_tp_test_set_trace_hook(&OutsideLibraryTrace::record, this);
    }

    ~OutsideLibraryTrace()
    {
        morvak_core_test_set_trace_hook(nullptr, nullptr);
        morvak_usb_test_set_trace_hook(nullptr, nullptr);
        morvak_nw_test_set_trace_hook(nullptr, nullptr);
        morvak_m_test_set_trace_hook(nullptr, nullptr);
        morvak_tp_test_set_trace_hook(nullptr, nullptr);
    }

    OutsideLibraryTrace(const OutsideLibraryTrace&) = delete;
    OutsideLibraryTrace& operator=(const OutsideLibraryTrace&) = delete;

    // The calls so far, by function name ("morvak_core_init", "morvak_tp_fini", ...).
    std::vector<std::string> calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_calls.clear();
    }

private:
    static void record(const char* call, void* user)
    {
        auto* self = static_cast<OutsideLibraryTrace*>(user);
        std::lock_guard lock(self->m_mutex);
        self->m_calls.emplace_back(call);
    }

    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
};
