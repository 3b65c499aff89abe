// The time a piece of work that one thread drives waited for a core, which a wall rule takes off the
// wall: the waits on the work's path. A wall on a loaded machine stretches by the time the thread
// that makes the calls waited for a core (its wake-ups come, a core does not), and by the waits of
// the threads it waits for while it waits for them (a device event's delivery, a record's end on the
// simulated instrument's clock). The waits of every thread of the process are not that: the
// threads off the path (a window's render threads, a network thread, a pool worker) wait beside
// the path, at the same time as it does or while it sleeps for a reason of its own, and on a busy
// machine their sum came to more than a planted delay of a fifth of the modelled time, which the
// rule then passed. So the driving thread's own waits count throughout, and the other threads' only
// over the stretches in which the driver waits for them (othersWaitBegin to othersWaitEnd): the
// data-ready wait of a sweep's point. Waits side by side delay the path once: in a stretch, the
// others' count for no more than the stretch lasted less the driver's own waits in it. A delay the
// driver makes of its own (a sleep, a time-out) lies outside those stretches and stays on the wall.
//
// A thread's account (its schedstat) ends with it, and threads end during a run: a program that
// uses this makes its threads through createWatchedThread (its own pthread_create calls it), so that
// each thread adds its waits to the ended ones' as it ends.
#pragma once

#include "instructions.h"

#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace PathWaits {

// A thread's waits for a core so far, nanoseconds, from its schedstat file (run time, run-queue
// wait, time slices); 0 where it cannot be read.
inline uint64_t queueWaitNs(const char* schedstat)
{
    std::FILE* file = std::fopen(schedstat, "r");
    if (!file)
        return 0;
    unsigned long long running = 0, waiting = 0;
    const bool read = std::fscanf(file, "%llu %llu", &running, &waiting) == 2;
    std::fclose(file);
    return read ? waiting : 0;
}

inline uint64_t threadQueueWaitNs()
{
    return queueWaitNs("/proc/thread-self/schedstat");
}

// The waits of the threads that have ended, and their number.
inline std::atomic<uint64_t> endedQueueNs {0};
inline std::atomic<uint64_t> endedThreads {0};

namespace detail {

inline pthread_key_t endingKey;
inline pthread_once_t endingKeyOnce = PTHREAD_ONCE_INIT;

inline void threadEnds(void*)
{
    endedQueueNs += threadQueueWaitNs();
    ++endedThreads;
}

inline void makeEndingKey()
{
    pthread_key_create(&endingKey, threadEnds);
}

struct ThreadStart {
    void* (*routine)(void*);
    void* argument;
};

inline void* startWatched(void* start)
{
    const ThreadStart s = *static_cast<ThreadStart*>(start);
    delete static_cast<ThreadStart*>(start);
    pthread_setspecific(endingKey, &endingKey); // any value but null: its destructor runs at the end
    return s.routine(s.argument);
}

} // namespace detail

// Makes a thread through `create` (the C library's pthread_create) watched to its end. Under
// valgrind (a counting run) the thread is made as it is, so that nothing of this is counted.
template <class Create>
int watchedCreate(Create create, pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                  void* argument)
{
    if (Instructions::underValgrind())
        return create(thread, attributes, routine, argument);
    pthread_once(&detail::endingKeyOnce, detail::makeEndingKey);
    auto* start = new detail::ThreadStart {routine, argument};
    const int result = create(thread, attributes, detail::startWatched, start);
    if (result != 0)
        delete start;
    return result;
}

// What a program's own pthread_create does: the C library's (the next in the lookup after the
// program, whose symbols come first), the thread watched.
inline int createWatchedThread(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                               void* argument)
{
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create create = [] {
        void* symbol = dlsym(RTLD_NEXT, "pthread_create");
        Create f = nullptr;
        std::memcpy(&f, &symbol, sizeof f);
        return f;
    }();
    return watchedCreate(create, thread, attributes, routine, argument);
}

// The time every thread of this process has waited for a core so far, nanoseconds: the living ones'
// (/proc/self/task) and the ended ones'. A thread that ends between the two readings is counted in
// neither or in both; its waits are the only ones that can be off. The difference of two readings
// holds a thread that ended between them with the part of its waits between them only.
inline uint64_t processQueueWaitNs()
{
    uint64_t nanoseconds = endedQueueNs.load();
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec))
        nanoseconds += queueWaitNs((task.path() / "schedstat").c_str());
    return nanoseconds;
}

// The waits on the path of work that the calling thread drives, from begin() to end(), each call
// made on that thread. Under valgrind it reads nothing.
class Path {
public:
    void begin()
    {
        waiting_ = false;
        if (!Instructions::underValgrind())
            ownStart_ = threadQueueWaitNs();
    }
    void end()
    {
        othersWaitEnd();
        if (!Instructions::underValgrind())
            own_ += threadQueueWaitNs() - ownStart_;
    }
    // The driving thread begins to wait for the others (and ends it): their waits in between lie on
    // the path. A second begin without an end, or an end without a begin, does nothing.
    void othersWaitBegin()
    {
        if (waiting_ || Instructions::underValgrind())
            return;
        waiting_ = true;
        stretchStart_ = std::chrono::steady_clock::now();
        stretchOwnStart_ = threadQueueWaitNs();
        othersStart_ = othersNs();
    }
    void othersWaitEnd()
    {
        if (!waiting_)
            return;
        waiting_ = false;
        const uint64_t now = othersNs();
        const uint64_t own = threadQueueWaitNs() - stretchOwnStart_;
        const auto lasted = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                      std::chrono::steady_clock::now() - stretchStart_)
                                                      .count());
        const uint64_t waited = now > othersStart_ ? now - othersStart_ : 0;
        others_ += std::min(waited, lasted > own ? lasted - own : 0);
        ++stretches_;
    }

    // The driving thread's own waits, the others' while it waited for them, and both, seconds.
    double ownSeconds() const { return static_cast<double>(own_) * 1e-9; }
    double othersSeconds() const { return static_cast<double>(others_) * 1e-9; }
    double seconds() const { return ownSeconds() + othersSeconds(); }
    // The stretches in which the driver waited for the others.
    uint64_t stretches() const { return stretches_; }

private:
    static uint64_t othersNs()
    {
        const uint64_t all = processQueueWaitNs(), own = threadQueueWaitNs();
        return all > own ? all - own : 0;
    }

    bool waiting_ = false;
    std::chrono::steady_clock::time_point stretchStart_ {};
    uint64_t stretchOwnStart_ = 0;
    uint64_t ownStart_ = 0, othersStart_ = 0;
    uint64_t own_ = 0, others_ = 0, stretches_ = 0;
};

} // namespace PathWaits
