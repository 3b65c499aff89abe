#include "libusb_events.h"

#include <algorithm>

namespace MorvakUsb {

// A transfer begins. The gap timer is left as it is: the end sets it again, and a timer that runs
// out while transfers are under way brings the event thread no further than a look (comesBack)
// before it sleeps again until an end sets the timer anew. Stopping it here would cost every
// transfer a second system call for the rare one that outlasts the gap.
bool EventPolicy::begin()
{
    m_inside.fetch_add(1);
    return m_loop.nowNs() - m_lastEnd.load(std::memory_order_relaxed)
        < m_gapNs.load(std::memory_order_relaxed);
}

// While transfers follow each other, the event thread leaves the handling to their callers the
// next time it comes out of it: when it has handled this transfer's end, or when this caller's
// handling wakes it as a waiter.
void EventPolicy::submitted(bool following)
{
    if (following)
        m_runWanted.store(true, std::memory_order_relaxed);
}

void EventPolicy::wait(Waited& waited)
{
    while (!waited.finished()) {
        if (m_loop.tryLockEvents()) {
            while (!waited.finished() && m_loop.eventHandlingOk()) {
                const int64_t waitNs = waited.look(m_loop.nowNs());
                if (waited.finished())
                    break;
                m_callerWaits.fetch_add(1, std::memory_order_relaxed);
                const int r = m_loop.handleEventsLocked(waitNs);
                if (r < 0 && r != EventLoop::kInterrupted)
                    waited.handlingFailed();
            }
            m_loop.unlockEvents();
            continue;
        }
        // Another thread handles events: it ends these transfers (and their cancels), and wakes
        // the waiters at each transfer's end and when it leaves the handling.
        m_loop.lockEventWaiters();
        if (!waited.finished() && m_loop.eventHandlerActive()) {
            const int64_t waitNs = waited.look(m_loop.nowNs());
            if (!waited.finished()) {
                m_callerWaits.fetch_add(1, std::memory_order_relaxed);
                m_loop.waitForEvent(waitNs);
            }
        }
        m_loop.unlockEventWaiters();
    }
}

// It ended: the gap timer runs again, so that a stayed-out event thread comes back once the run
// has ended.
void EventPolicy::end()
{
    m_lastEnd.store(m_loop.nowNs(), std::memory_order_relaxed);
    m_inside.fetch_sub(1);
    m_loop.armGapTimer(m_gapNs.load(std::memory_order_relaxed));
}

void EventPolicy::serve()
{
    while (!m_ending.load()) {
        m_loop.handleEvents();
        if (staysOut())
            stayOut();
    }
}

bool EventPolicy::staysOut()
{
    return m_runWanted.exchange(false, std::memory_order_relaxed) && m_loop.canStayOut();
}

bool EventPolicy::comesBack(bool timerRanOut)
{
    if (m_kicked.exchange(false))
        return true;
    // A transfer under way has its end start the timer again.
    if (timerRanOut && m_inside.load() == 0)
        return true;
    // The gap has passed already: nothing would wake the thread (a stale run request).
    return m_inside.load() == 0
        && m_loop.nowNs() - m_lastEnd.load(std::memory_order_relaxed)
        >= m_gapNs.load(std::memory_order_relaxed);
}

// The event thread keeps out of the event handling while a run of synchronous transfers goes on:
// it sleeps until the gap timer runs out with no transfer under way, or a kick. One wake-up at the
// run's end, none per transfer.
void EventPolicy::stayOut()
{
    bool timerRanOut = false;
    while (!comesBack(timerRanOut)) {
        const int woke = m_loop.sleepOut();
        if (woke < 0)
            return;
        timerRanOut = (woke & EventLoop::kTimerRanOut) != 0;
    }
}

void EventPolicy::kick()
{
    m_kicked.store(true);
    m_loop.wake();
}

void EventPolicy::stop()
{
    m_ending = true;
    kick();
    m_loop.interruptHandling(); // wakes the event thread at once
}

} // namespace MorvakUsb
