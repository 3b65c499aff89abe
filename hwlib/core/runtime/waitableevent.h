// An event that threads can wait on with a time limit: set, reset, timed wait.
#pragma once

#include "core/runtime/annotatedmutex.h"

#include <condition_variable>
#include <cstdint>
#include <optional>

namespace Morvak {

class WaitableEvent {
public:
    // The longest limited wait in milliseconds (one less than "no limit").
    static constexpr uint64_t MAX_WAIT_MS = 4294967294u;

    // Manual-reset: stays signalled until reset. Auto-reset: a wait that sees the signal
    // consumes it. Starts not signalled.
    explicit WaitableEvent(bool autoReset);
    WaitableEvent(const WaitableEvent&) = delete;
    WaitableEvent& operator=(const WaitableEvent&) = delete;

    // Signals the event. On a manual-reset event every thread waiting at this moment is
    // released, even if the event is reset again before it wakes.
    void set() EXCLUDES(m_mutex);
    void reset() EXCLUDES(m_mutex);

    // 1 when the event was signalled, 0 when the time ran out. A negative time waits
    // without limit; otherwise the time is rounded up to whole milliseconds and capped.
    int wait(double seconds) EXCLUDES(m_mutex);

    // The wait time for `seconds`: empty means no limit.
    static std::optional<uint64_t> toMilliseconds(double seconds);

private:
    bool signalledFor(uint64_t generation) const REQUIRES(m_mutex);

    const bool m_autoReset;
    Mutex m_mutex;
    std::condition_variable m_cond;
    bool m_signalled GUARDED_BY(m_mutex) = false;
    uint64_t m_generation GUARDED_BY(m_mutex) = 0; // counts set() calls
};

} // namespace Morvak
