#include "simclock.h"

#include "annotated_mutex.h"

#include <algorithm>
#include <thread>

namespace UsbSim {

Nanos RealClock::now() const
{
    return std::chrono::duration_cast<Nanos>(std::chrono::steady_clock::now() - m_start);
}

void RealClock::sleepFor(Nanos d)
{
    std::this_thread::sleep_for(d);
}

bool RealClock::waitFor(Morvak::MutexLock& lock, std::condition_variable& cv, Nanos timeout,
                        const std::function<bool()>& pred)
{
    // Sources that produce over time do not notify, so a waiter looks again every millisecond.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= Nanos(0))
            return pred();
        lock.waitFor(cv, std::min<Nanos>(left, std::chrono::milliseconds(1)));
    }
    return true;
}

Nanos ManualClock::now() const
{
    Morvak::MutexLock lock(m_mutex);
    return m_now;
}

void ManualClock::advance(Nanos d)
{
    Morvak::MutexLock lock(m_mutex);
    m_now += d;
}

void ManualClock::setIdleLimit(std::chrono::milliseconds limit)
{
    Morvak::MutexLock lock(m_mutex);
    m_idleLimit = limit;
}

bool ManualClock::waitFor(Morvak::MutexLock& lock, std::condition_variable& cv, Nanos timeout,
                          const std::function<bool()>& pred)
{
    const Nanos deadline = now() + timeout;
    std::chrono::milliseconds idleLimit;
    {
        Morvak::MutexLock guard(m_mutex);
        idleLimit = m_idleLimit;
    }
    const auto giveUp = std::chrono::steady_clock::now() + idleLimit;
    // Nothing tells a waiter that the clock moved, so it looks again every millisecond.
    while (!pred()) {
        if (now() >= deadline || std::chrono::steady_clock::now() >= giveUp)
            return pred();
        lock.waitFor(cv, std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace UsbSim
