// The simulator's time. Every clock runs jobs scheduled at a time of its own (data ready after
// a record's duration, a trigger at its time, stream blocks at their rate):
// - RealClock: real time, optionally scaled (the drop-in; MORVAK_USB_SIM_CLOCK=scale:<N>); its
//   jobs run on a timer thread of the clock.
// - ManualClock: moves only when a test advances it; the jobs due run inside advance().
// - VirtualClock: moves by itself to the next job (or the nearest waiter's time-out) as soon as
//   every participant waits, so a test runs without real sleeping and the same way every run.
#pragma once

#include "annotated_mutex.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

namespace UsbSim {

using Nanos = std::chrono::nanoseconds;

inline double toSeconds(Nanos t)
{
    return std::chrono::duration<double>(t).count();
}

// The calling thread's CPU clock.
Nanos threadCpuTime();

// The CPU time the calling thread has spent in callHost so far.
Nanos hostCpuOnThread();
void addHostCpuOnThread(Nanos cpu);

// Runs a call into the host (an event sink) from one of the simulator's own threads: that CPU time
// is the host's work, so the simulator's account of the thread leaves it out.
template <class Call>
void callHost(Call&& call)
{
    const Nanos before = threadCpuTime();
    call();
    addHostCpuOnThread(threadCpuTime() - before);
}

class SimClock {
public:
    virtual ~SimClock() = default;
    // Time since the clock was made.
    virtual Nanos now() const = 0;
    // The host's sleep (the library's sleeper seam binds to it in tests): the manual clock
    // advances itself by d instead of waiting.
    virtual void sleepFor(Nanos d) = 0;
    // Waits on cv (whose mutex lock holds) until pred() or until timeout of this clock's time
    // has passed; returns pred().
    virtual bool waitFor(Morvak::MutexLock& lock, std::condition_variable& cv, Nanos timeout,
                         const std::function<bool()>& pred)
        = 0;

    // Runs job once the clock reaches at (a time already passed: at the clock's next turn).
    // Jobs run one at a time, earliest first (equal times in the order scheduled), with no lock
    // of the clock held, so a job may take a device's lock or schedule another job. An id for
    // cancel.
    uint64_t schedule(Nanos at, std::function<void()> job);
    // False when the job ran already or was never scheduled.
    bool cancel(uint64_t id);
    size_t pendingJobs() const;
    // For good: drops the jobs not yet run and waits for one running on another thread, so that
    // no job touches the bus's devices once this returns; later jobs are dropped when scheduled
    // (a clock serves one bus, which stops it before any of its state goes). From inside a job it
    // cannot wait for that job.
    void stopJobs();
    // The CPU time a thread of the clock's own spent running jobs (the devices' timed work), less
    // what they spent in the host; 0 for a clock that runs its jobs on its callers' threads.
    virtual Nanos ownThreadCpu() const { return Nanos(0); }

protected:
    std::optional<Nanos> nextJobTime() const;
    // Runs the jobs due by t; false when there was none.
    bool runDue(Nanos t);
    // A job was scheduled (the real clock's timer looks again).
    virtual void jobsChanged() { }

private:
    mutable Morvak::Mutex m_jobsMutex;
    std::map<std::pair<Nanos, uint64_t>, std::function<void()>> m_jobs GUARDED_BY(m_jobsMutex);
    uint64_t m_nextJob GUARDED_BY(m_jobsMutex) = 1;
    bool m_jobsStopped GUARDED_BY(m_jobsMutex) = false;
    std::recursive_mutex m_runMutex; // one runner of jobs at a time (a job may advance a manual clock)
};

class RealClock final : public SimClock {
public:
    // scale: simulated seconds per real second (> 0).
    explicit RealClock(double scale = 1.0);
    ~RealClock() override;
    Nanos now() const override;
    void sleepFor(Nanos d) override;
    bool waitFor(Morvak::MutexLock& lock, std::condition_variable& cv, Nanos timeout,
                 const std::function<bool()>& pred) override;
    double scale() const { return m_scale; }
    Nanos ownThreadCpu() const override { return Nanos(m_timerCpu.load(std::memory_order_relaxed)); }
    // Tests: the timer thread runs no job before the clock reaches `until` (Nanos::max(): until
    // told again), as a thread of the clock starved by a busy machine runs none.
    void holdJobsUntil(Nanos until);

private:
    void jobsChanged() override;
    void timerRun();
    std::chrono::steady_clock::duration toReal(Nanos d) const;

    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    double m_scale;
    Morvak::Mutex m_timerMutex;
    std::condition_variable m_timerWake;
    bool m_timerStop GUARDED_BY(m_timerMutex) = false;
    Nanos m_heldUntil GUARDED_BY(m_timerMutex) {0};
    std::atomic<int64_t> m_timerCpu {0};
    std::thread m_timer; // started with the first job
};

// Moves only when told. A wait whose condition does not come true and whose clock deadline is
// not reached gives up after idleLimit of real time, so a host waiting for data that no
// one will produce sees a time-out instead of hanging the test.
class ManualClock final : public SimClock {
public:
    explicit ManualClock(std::chrono::milliseconds idleLimit = std::chrono::milliseconds(1000))
        : m_idleLimit(idleLimit)
    {
    }
    Nanos now() const override;
    void sleepFor(Nanos d) override { advance(d); }
    bool waitFor(Morvak::MutexLock& lock, std::condition_variable& cv, Nanos timeout,
                 const std::function<bool()>& pred) override;
    // Moves to now + d, stopping at each job due on the way to run it at its time.
    void advance(Nanos d);
    void setIdleLimit(std::chrono::milliseconds limit);

private:
    mutable Morvak::Mutex m_mutex;
    Nanos m_now GUARDED_BY(m_mutex) {0};
    std::chrono::milliseconds m_idleLimit GUARDED_BY(m_mutex);
};

// Moves by itself: when as many threads as there are participants (default 1: the test's own)
// wait in waitFor or sleepFor, the clock jumps to the earliest of the next job and the waiters'
// deadlines and runs the jobs due. A wait whose condition never comes true therefore times out
// at once in real time, exactly at its deadline in clock time.
class VirtualClock final : public SimClock {
public:
    explicit VirtualClock(unsigned participants = 1) : m_participants(participants) { }
    Nanos now() const override;
    void sleepFor(Nanos d) override;
    // Lets the caller's lock go while the clock moves (the jobs may need it), which the analysis
    // cannot follow through a lock handed in by reference.
    bool waitFor(Morvak::MutexLock& lock, std::condition_variable& cv, Nanos timeout,
                 const std::function<bool()>& pred) override NO_THREAD_SAFETY_ANALYSIS;
    void setParticipants(unsigned count);

private:
    // Moves and runs the jobs due when every participant waits; false when it did not move.
    bool advanceIfIdle();

    mutable Morvak::Mutex m_mutex;
    Nanos m_now GUARDED_BY(m_mutex) {0};
    unsigned m_participants GUARDED_BY(m_mutex);
    unsigned m_waiting GUARDED_BY(m_mutex) = 0;
    std::multiset<Nanos> m_deadlines GUARDED_BY(m_mutex);
};

} // namespace UsbSim
