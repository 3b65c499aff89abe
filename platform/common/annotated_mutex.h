// A mutex and its scoped lock carrying Clang's thread-safety annotations, so that the
// `tsa` build (-Wthread-safety) checks that shared state is only touched under its mutex, and
// (-Wthread-safety-beta) that locks declared ACQUIRED_BEFORE/ACQUIRED_AFTER one another are
// taken in that order wherever one function body nests them.
// Under other compilers the annotations vanish and these are plain std::mutex wrappers.
// The library, the network and USB stand-ins and the USB simulator all lock through these.
#pragma once

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#if defined(__clang__)
#define MORVAK_TSA(x) __attribute__((x))
#else
#define MORVAK_TSA(x)
#endif

#define CAPABILITY(x) MORVAK_TSA(capability(x))
#define SCOPED_CAPABILITY MORVAK_TSA(scoped_lockable)
#define ACQUIRED_BEFORE(...) MORVAK_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) MORVAK_TSA(acquired_after(__VA_ARGS__))
#define RETURN_CAPABILITY(x) MORVAK_TSA(lock_returned(x))
#define ASSERT_CAPABILITY(x) MORVAK_TSA(assert_capability(x))
#define GUARDED_BY(x) MORVAK_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) MORVAK_TSA(pt_guarded_by(x))
#define REQUIRES(...) MORVAK_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) MORVAK_TSA(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) MORVAK_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) MORVAK_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) MORVAK_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) MORVAK_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) MORVAK_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) MORVAK_TSA(release_generic_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS MORVAK_TSA(no_thread_safety_analysis)

namespace Morvak {

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { m_mutex.lock(); }
    void unlock() RELEASE() { m_mutex.unlock(); }

private:
    friend class MutexLock;
    std::mutex m_mutex;
};

// A mutex the thread that holds it may take again. Only for the call lock of an instrument
// (AbstractRefCountObject::callMutex) and the cable combiner's run lock: a host callback raised on
// the calling thread inside an exported call (or a combiner run) may call in again. It knows its
// holder, so that a path entered only under the lock can say so to the analysis (assertHeld) and
// have it checked in debug builds.
class CAPABILITY("mutex") RecursiveMutex {
public:
    RecursiveMutex() = default;
    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;

    void lock() ACQUIRE()
    {
        m_mutex.lock();
        if (m_depth++ == 0)
            m_holder.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    void unlock() RELEASE()
    {
        if (--m_depth == 0)
            m_holder.store(std::thread::id(), std::memory_order_relaxed);
        m_mutex.unlock();
    }

    // Whether the calling thread holds the mutex (only that thread can have stored its id).
    bool isHeld() const { return m_holder.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
    // Tells the analysis that the caller holds the mutex; debug builds check it.
    void assertHeld() const ASSERT_CAPABILITY(this) { assert(isHeld() && "call lock not held"); }

private:
    std::recursive_mutex m_mutex;
    std::atomic<std::thread::id> m_holder {};
    int m_depth = 0; // touched only by the holder
};

// Holds a RecursiveMutex for its scope.
class SCOPED_CAPABILITY RecursiveMutexLock {
public:
    explicit RecursiveMutexLock(RecursiveMutex& mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
    ~RecursiveMutexLock() RELEASE() { m_mutex.unlock(); }
    RecursiveMutexLock(const RecursiveMutexLock&) = delete;
    RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

private:
    RecursiveMutex& m_mutex;
};

// Holds a Mutex for its scope; may unlock early (and lock again) and wait on a condition variable.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : m_lock(mutex.m_mutex) { }
    ~MutexLock() RELEASE() { }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void unlock() RELEASE() { m_lock.unlock(); }
    void lock() ACQUIRE() { m_lock.lock(); }

    // Unlocks while waiting; the mutex is held again when these return. Callers test their
    // condition in a loop around the forms without a predicate. A predicate runs with the mutex
    // held, but the analysis does not see into it: it reads only what the caller may read.
    void wait(std::condition_variable& condition) { condition.wait(m_lock); }
    template <class Predicate>
    void wait(std::condition_variable& condition, Predicate ready)
    {
        condition.wait(m_lock, std::move(ready));
    }
    template <class Clock, class Duration>
    bool waitUntil(std::condition_variable& condition,
                   const std::chrono::time_point<Clock, Duration>& deadline)
    {
        return condition.wait_until(m_lock, deadline) == std::cv_status::no_timeout;
    }
    template <class Clock, class Duration, class Predicate>
    bool waitUntil(std::condition_variable& condition,
                   const std::chrono::time_point<Clock, Duration>& deadline, Predicate ready)
    {
        return condition.wait_until(m_lock, deadline, std::move(ready));
    }
    template <class Rep, class Period>
    bool waitFor(std::condition_variable& condition, const std::chrono::duration<Rep, Period>& timeout)
    {
        return condition.wait_for(m_lock, timeout) == std::cv_status::no_timeout;
    }

private:
    std::unique_lock<std::mutex> m_lock;
};

// Scoped exclusive and shared holds of another annotated lockable (one with lock()/unlock() and
// lock_shared()/unlock_shared(), such as the sharded reader-writer lock).
template <class Lockable>
class SCOPED_CAPABILITY WriterLock {
public:
    explicit WriterLock(Lockable& lockable) ACQUIRE(lockable) : m_lockable(lockable) { m_lockable.lock(); }
    ~WriterLock() RELEASE() { m_lockable.unlock(); }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

private:
    Lockable& m_lockable;
};

template <class Lockable>
class SCOPED_CAPABILITY ReaderLock {
public:
    explicit ReaderLock(Lockable& lockable) ACQUIRE_SHARED(lockable) : m_lockable(lockable)
    {
        m_lockable.lock_shared();
    }
    ~ReaderLock() RELEASE() { m_lockable.unlock_shared(); }
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

private:
    Lockable& m_lockable;
};

} // namespace Morvak
