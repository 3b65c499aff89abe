#include "core/runtime/waitableevent.h"

#include <chrono>
#include <cmath>

namespace Morvak {

WaitableEvent::WaitableEvent(bool autoReset) : m_autoReset(autoReset) { }

void WaitableEvent::set()
{
    {
        MutexLock lock(m_mutex);
        m_signalled = true;
        ++m_generation;
    }
    if (m_autoReset)
        m_cond.notify_one();
    else
        m_cond.notify_all();
}

void WaitableEvent::reset()
{
    MutexLock lock(m_mutex);
    m_signalled = false;
}

std::optional<uint64_t> WaitableEvent::toMilliseconds(double seconds)
{
    if (seconds < 0)
        return std::nullopt;
    // NaN would make the conversion below undefined; it only tests the event.
    if (std::isnan(seconds))
        return 0;
    const double ms = std::ceil(seconds * 1000.0);
    if (ms > static_cast<double>(MAX_WAIT_MS))
        return MAX_WAIT_MS;
    return static_cast<uint64_t>(ms);
}

bool WaitableEvent::signalledFor(uint64_t generation) const
{
    // A manual-reset event also releases a waiter whose set() was followed by a reset
    // before the waiter got the mutex back.
    return m_signalled || (!m_autoReset && m_generation != generation);
}

int WaitableEvent::wait(double seconds)
{
    const std::optional<uint64_t> ms = toMilliseconds(seconds);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms.value_or(0));
    MutexLock lock(m_mutex);
    const uint64_t generation = m_generation;
    while (!signalledFor(generation)) {
        if (!ms)
            lock.wait(m_cond);
        else if (!lock.waitUntil(m_cond, deadline))
            break; // time is up; the test below still sees a signal that came with the time-out
    }
    const bool signalled = signalledFor(generation);
    if (signalled && m_autoReset)
        m_signalled = false;
    return signalled ? 1 : 0;
}

} // namespace Morvak
