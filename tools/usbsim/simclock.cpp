/*
 * Queues timed jobs and decides when they run. schedule() puts a job in one map ordered by time,
 * and each clock calls runDue() at moments of its own: from a timer thread, from inside advance(),
 * or from a waiter that finds every participant waiting. runDue() takes jobs out one by one under
 * the queue's lock and runs them with only the runner's lock held. A clock's own mutex may be held
 * while the queue's is taken, never the other way round.
 */
#include "simclock.h"

#include "annotated_mutex.h"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace UsbSim {

namespace {

// One total per thread, and it only grows, so a caller reads it before and after a span and takes
// the difference.
thread_local Nanos t_hostCpu {0};

} // namespace

Nanos threadCpuTime()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + Nanos(now.tv_nsec);
}

Nanos hostCpuOnThread()
{
    return t_hostCpu;
}

void addHostCpuOnThread(Nanos cpu)
{
    t_hostCpu += cpu;
}

uint64_t SimClock::schedule(Nanos at, std::function<void()> job)
{
    uint64_t id = 0;
    {
        Morvak::MutexLock lock(m_jobsMutex);
        id = m_nextJob++;
        if (m_jobsStopped)
            return id; // the job goes when this returns, with no lock of the clock held
        // The id is the second half of the key, so it breaks ties: two jobs due at 5 ms with ids 3
        // and 4 run in that order.
        m_jobs.emplace(std::make_pair(at, id), std::move(job));
    }
    // Called after the queue's lock is released, because the real clock takes its timer mutex here
    // while its timer thread takes the two in the opposite order; holding both would deadlock.
    jobsChanged();
    return id;
}

void SimClock::stopJobs()
{
    std::map<std::pair<Nanos, uint64_t>, std::function<void()>> dropped;
    {
        Morvak::MutexLock lock(m_jobsMutex);
        m_jobsStopped = true;
        dropped.swap(m_jobs);
    }
    // Dropped unlocked: a job's captures may end a device, which may schedule again.
    dropped.clear();
    // A runner takes no job after the stop; this waits for the one it may be running.
    std::lock_guard runner(m_runMutex);
}

// The map is ordered by time, so finding an id means walking it. A job already running has left
// the map: the answer is false and nothing waits for it.
bool SimClock::cancel(uint64_t id)
{
    Morvak::MutexLock lock(m_jobsMutex);
    for (auto it = m_jobs.begin(); it != m_jobs.end(); ++it)
        if (it->first.second == id) {
            m_jobs.erase(it);
            return true;
        }
    return false;
}

size_t SimClock::pendingJobs() const
{
    Morvak::MutexLock lock(m_jobsMutex);
    return m_jobs.size();
}

std::optional<Nanos> SimClock::nextJobTime() const
{
    Morvak::MutexLock lock(m_jobsMutex);
    if (m_jobs.empty())
        return std::nullopt;
    return m_jobs.begin()->first.first;
}

bool SimClock::runDue(Nanos t)
{
    std::lock_guard runner(m_runMutex);
    bool ran = false;
    // The queue is read afresh on each turn, so a job may add work to the same run: with t at 10
    // ms, a job that schedules another for 8 ms sees it run in this call, while one for 12 ms
    // stays queued.
    for (;;) {
        std::function<void()> job;
        {
            Morvak::MutexLock lock(m_jobsMutex);
            if (m_jobs.empty() || m_jobs.begin()->first.first > t)
                break;
            job = std::move(m_jobs.begin()->second);
            m_jobs.erase(m_jobs.begin());
        }
        job(); // no lock of the job queue held: it may schedule more
        ran = true;
    }
    return ran;
}

RealClock::RealClock(double scale) : m_scale(std::isfinite(scale) && scale > 0 ? scale : 1.0) { }

RealClock::~RealClock()
{
    {
        Morvak::MutexLock lock(m_timerMutex);
        // Set under the mutex, so the timer thread cannot test the flag, find it false and then
        // sleep through the wake-up.
        m_timerStop = true;
    }
    m_timerWake.notify_all();
    if (m_timer.joinable()) {
        // A job that dropped the last reference to the clock must not join its own thread.
        if (m_timer.get_id() == std::this_thread::get_id())
            m_timer.detach();
        else
            m_timer.join();
    }
}

std::chrono::steady_clock::duration RealClock::toReal(Nanos d) const
{
    // At scale 10, 50 ms of clock time is 5 ms of real waiting; now() multiplies instead, so 2 ms
    // of real time reads as 20 ms.
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double, std::nano>(double(d.count()) / m_scale));
}

Nanos RealClock::now() const
{
    const auto real = std::chrono::steady_clock::now() - m_start;
    return Nanos(static_cast<int64_t>(double(std::chrono::duration_cast<Nanos>(real).count()) * m_scale));
}

void RealClock::sleepFor(Nanos d)
{
    std::this_thread::sleep_for(toReal(d));
}

bool RealClock::waitFor(Morvak::MutexLock& lock, std::condition_variable& cv, Nanos timeout,
                        const std::function<bool()>& pred)
{
    // Sources that produce over time do not notify, so a waiter looks again every millisecond.
    const auto deadline = std::chrono::steady_clock::now() + toReal(timeout);
    while (!pred()) {
        const auto left = deadline - std::chrono::steady_clock::now();
        // The condition may have come true since the loop tested it, so the result is taken afresh
        // rather than assumed false.
        if (left <= Nanos(0))
            return pred();
        lock.waitFor(cv, std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(1)));
    }
    return true;
}

void RealClock::jobsChanged()
{
    // The timer thread holds this mutex from reading the next job's time until it waits, so a job
    // scheduled in between cannot go unnoticed.
    Morvak::MutexLock lock(m_timerMutex);
    if (!m_timer.joinable() && !m_timerStop)
        m_timer = std::thread([this] { timerRun(); });
    m_timerWake.notify_all();
}

void RealClock::holdJobsUntil(Nanos until)
{
    {
        Morvak::MutexLock lock(m_timerMutex);
        m_heldUntil = until;
    }
    // The timer may be sleeping towards the old hold; waking it makes it work out its wait again.
    m_timerWake.notify_all();
}

void RealClock::timerRun()
{
    Morvak::MutexLock lock(m_timerMutex);
    while (!m_timerStop) {
        const auto next = nextJobTime();
        if (!next) {
            lock.wait(m_timerWake);
            continue;
        }
        const Nanos current = now();
        if (current < m_heldUntil) {
            // An open-ended hold has no time-out to compute, so only a notification ends this
            // wait.
            if (m_heldUntil == Nanos::max())
                lock.wait(m_timerWake);
            else
                lock.waitFor(m_timerWake, toReal(m_heldUntil - current));
            continue;
        }
        if (*next > current) {
            lock.waitFor(m_timerWake, toReal(*next - current));
            continue;
        }
        // Let go before the jobs run, since a job that schedules another comes back through
        // jobsChanged(), which takes this mutex.
        lock.unlock();
        const Nanos cpu = threadCpuTime(), host = hostCpuOnThread();
        runDue(current);
        // If the jobs took 5 ms of CPU and 2 ms of that was inside callHost(), 3 ms is added.
        m_timerCpu.fetch_add(((threadCpuTime() - cpu) - (hostCpuOnThread() - host)).count(),
                             std::memory_order_relaxed);
        lock.lock();
    }
}

Nanos ManualClock::now() const
{
    Morvak::MutexLock lock(m_mutex);
    return m_now;
}

void ManualClock::advance(Nanos d)
{
    Nanos target;
    {
        Morvak::MutexLock lock(m_mutex);
        target = m_now + d;
    }
    for (;;) {
        const auto next = nextJobTime();
        if (!next || *next > target)
            break;
        {
            Morvak::MutexLock lock(m_mutex);
            // The clock is set to the job's time before the job runs: advancing from 0 by 10 ms
            // with jobs at 3 and 7 ms, they read 3 and 7. The max keeps a job scheduled in the
            // past from turning the clock back.
            m_now = std::max(m_now, *next);
        }
        runDue(*next);
    }
    Morvak::MutexLock lock(m_mutex);
    // A job may have advanced the clock beyond the target itself, and that later time must stand.
    m_now = std::max(m_now, target);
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
        // Copied once, so a change of the limit affects later waits and not this one.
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

Nanos VirtualClock::now() const
{
    Morvak::MutexLock lock(m_mutex);
    return m_now;
}

void VirtualClock::setParticipants(unsigned count)
{
    Morvak::MutexLock lock(m_mutex);
    m_participants = std::max(1u, count);
}

bool VirtualClock::advanceIfIdle()
{
    Nanos target;
    {
        Morvak::MutexLock lock(m_mutex);
        if (m_waiting < m_participants)
            return false;
        const auto job = nextJobTime();
        if (!job && m_deadlines.empty())
            return false;
        target = job ? *job : *m_deadlines.begin();
        // A deadline stays in the set until its waiter removes it, so time cannot pass a waiter
        // that has yet to notice. At 2 ms, with a job at 5 and a deadline at 4, the clock stops at
        // 4 first.
        if (!m_deadlines.empty())
            target = std::min(target, *m_deadlines.begin());
        m_now = std::max(m_now, target);
        target = m_now;
    }
    // Run without the clock's mutex, which a job needs in order to read now().
    runDue(target);
    return true;
}

bool VirtualClock::waitFor(Morvak::MutexLock& lock, std::condition_variable& cv, Nanos timeout,
                           const std::function<bool()>& pred)
{
    const Nanos deadline = now() + timeout;
    while (!pred()) {
        if (now() >= deadline)
            return pred();
        {
            Morvak::MutexLock guard(m_mutex);
            ++m_waiting;
            m_deadlines.insert(deadline);
        }
        // The caller's lock is let go while the clock moves: the jobs may need it.
        lock.unlock();
        const bool moved = advanceIfIdle();
        lock.lock();
        {
            Morvak::MutexLock guard(m_mutex);
            --m_waiting;
            // Erased through an iterator to remove one entry only; erasing by value would also
            // drop other waiters' equal deadlines.
            m_deadlines.erase(m_deadlines.find(deadline));
        }
        // Another participant is busy: look again shortly (nothing notifies cv of the clock).
        if (!moved && !pred())
            lock.waitFor(cv, std::chrono::milliseconds(1));
    }
    return true;
}

void VirtualClock::sleepFor(Nanos d)
{
    Morvak::Mutex mutex;
    std::condition_variable cv;
    Morvak::MutexLock lock(mutex);
    // The condition is never true and nobody else knows this cv, so the wait ends only at its
    // deadline, and the sleeper counts as a waiting participant meanwhile.
    waitFor(lock, cv, d, [] { return false; });
}

} // namespace UsbSim
