/*
 * Keeps one owner pointer and one handing-back flag under a mutex, and lets new owners sleep on a
 * condition variable until the flag clears or their deadline passes. An owner calls take,
 * handingBack and handedBack in that order. The last two compare the caller with the stored owner,
 * so a late call from a replaced owner changes nothing.
 */
#include "hardware/combination_handover.h"

namespace Morvak {

bool CombinationHandOver::waitHandedBack(MutexLock& lock, Clock::time_point deadline) const
{
    ++m_waiting;
    bool timedOut = false;
    while (m_handingBack && !timedOut)
        timedOut = !lock.waitUntil(m_changed, deadline);
    --m_waiting;
    // The flag decides, not the timeout: a hand-back that finishes just as the deadline passes
    // still counts.
    return !m_handingBack;
}

bool CombinationHandOver::take(const void* owner, Clock::duration limit)
{
    MutexLock lock(m_mutex);
    if (!waitHandedBack(lock, Clock::now() + limit))
        return false;
    m_owner = owner;
    return true;
}

void CombinationHandOver::handingBack(const void* owner)
{
    MutexLock lock(m_mutex);
    if (owner && m_owner == owner)
        m_handingBack = true;
}

void CombinationHandOver::handedBack(const void* owner)
{
    {
        MutexLock lock(m_mutex);
        if (!owner || m_owner != owner)
            return;
        m_owner = nullptr;
        m_handingBack = false;
    }
    m_changed.notify_all();
}

bool CombinationHandOver::heldBy(const void* owner) const
{
    MutexLock lock(m_mutex);
    return owner && m_owner == owner;
}

bool CombinationHandOver::isHandingBack() const
{
    MutexLock lock(m_mutex);
    return m_handingBack;
}

bool CombinationHandOver::awaitHandedBack(Clock::duration limit) const
{
    MutexLock lock(m_mutex);
    return waitHandedBack(lock, Clock::now() + limit);
}

uint32_t CombinationHandOver::waiting() const
{
    MutexLock lock(m_mutex);
    return m_waiting;
}

} // namespace Morvak
