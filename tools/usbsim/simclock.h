// The simulator's time: real time in the drop-in, a manual clock in tests, so that delays of
// the models (FPGA configuration, sample production) end only when a test advances time.
#pragma once

#include "annotated_mutex.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace UsbSim {

using Nanos = std::chrono::nanoseconds;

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
};

class RealClock final : public SimClock {
public:
    Nanos now() const override;
    void sleepFor(Nanos d) override;
    bool waitFor(Morvak::MutexLock& lock, std::condition_variable& cv, Nanos timeout,
                 const std::function<bool()>& pred) override;

private:
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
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
    void advance(Nanos d);
    void setIdleLimit(std::chrono::milliseconds limit);

private:
    mutable Morvak::Mutex m_mutex;
    Nanos m_now GUARDED_BY(m_mutex) {0};
    std::chrono::milliseconds m_idleLimit GUARDED_BY(m_mutex);
};

} // namespace UsbSim
