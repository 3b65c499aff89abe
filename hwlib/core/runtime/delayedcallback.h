// A one-shot timer on its own thread: calls a function once after a delay unless cancelled.
#pragma once

#include "core/runtime/annotatedmutex.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace Morvak {

class DelayedCallback {
public:
    // Starts the timer thread at once. A delay of zero or less (or NaN) expires at once;
    // a delay beyond what the steady clock can represent never expires.
    DelayedCallback(std::function<void()>&& callback, double delaySeconds);
    ~DelayedCallback();
    DelayedCallback(const DelayedCallback&) = delete;
    DelayedCallback& operator=(const DelayedCallback&) = delete;

    // Prevents the call if it has not happened yet and waits for the timer thread to end.
    // Waits for a running callback; must not be called from inside the callback.
    void cancel() EXCLUDES(m_mutex);

    // The timer thread's id; a default id once the thread has been joined.
    std::thread::id threadId() const { return m_thread ? m_thread->get_id() : std::thread::id(); }

    // The deadline for `delaySeconds` from `now`, or none when it lies beyond the clock's range.
    static std::optional<std::chrono::steady_clock::time_point>
    deadlineFor(std::chrono::steady_clock::time_point now, double delaySeconds);

private:
    void run() EXCLUDES(m_mutex);

    std::function<void()> m_callback;
    double m_delay;
    std::unique_ptr<std::thread> m_thread;
    Mutex m_mutex;
    bool m_cancelled GUARDED_BY(m_mutex) = false;
    std::condition_variable m_wake;
};

} // namespace Morvak
