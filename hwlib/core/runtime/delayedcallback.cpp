#include "core/runtime/delayedcallback.h"

#include <cmath>

namespace Morvak {

DelayedCallback::DelayedCallback(std::function<void()>&& callback, double delaySeconds)
    : m_callback(std::move(callback)), m_delay(delaySeconds)
{
    m_thread = std::make_unique<std::thread>(&DelayedCallback::run, this);
}

DelayedCallback::~DelayedCallback()
{
    cancel();
}

void DelayedCallback::cancel()
{
    {
        MutexLock lock(m_mutex);
        m_cancelled = true;
    }
    m_wake.notify_one();
    if (m_thread) {
        if (m_thread->joinable())
            m_thread->join();
        m_thread.reset();
    }
}

std::optional<std::chrono::steady_clock::time_point>
DelayedCallback::deadlineFor(std::chrono::steady_clock::time_point now, double delaySeconds)
{
    using Clock = std::chrono::steady_clock;
    if (!(delaySeconds > 0.0)) // zero, negative, NaN
        return now;
    // Whole milliseconds, rounded half away from zero, then checked against what is left of
    // the clock's range so that a long delay never wraps round into an immediate expiry.
    const double ms = std::round(delaySeconds * 1000.0);
    const auto headroom = Clock::time_point::max() - now;
    const double headroomMs = std::chrono::duration<double, std::milli>(headroom).count();
    // One millisecond of margin keeps the double's rounding from pushing the sum past the end.
    if (!(ms < headroomMs - 1.0))
        return std::nullopt;
    const auto step = std::chrono::milliseconds(static_cast<long long>(ms));
    return now + std::chrono::duration_cast<Clock::duration>(step);
}

void DelayedCallback::run()
{
    MutexLock lock(m_mutex);
    const auto deadline = deadlineFor(std::chrono::steady_clock::now(), m_delay);
    while (!m_cancelled) {
        if (!deadline) {
            lock.wait(m_wake);
            continue;
        }
        lock.waitUntil(m_wake, *deadline);
        if (std::chrono::steady_clock::now() < *deadline)
            continue;
        if (!m_cancelled) {
            // Runs with the mutex held so that cancel() waits for it. A throwing callback
            // must not end the timer thread (which would end the process).
            try {
                m_callback();
            } catch (...) {
            }
        }
        break;
    }
}

} // namespace Morvak
