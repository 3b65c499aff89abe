// A worker thread that runs posted tasks one after another, in posting order.
#pragma once

#include "core/runtime/annotatedmutex.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace Morvak {

class EventLoop {
public:
    EventLoop();
    // The loop must be stopped; tasks still queued are destroyed without being run.
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Stopped -> running; starts the worker. Throws std::runtime_error("Unexpected state")
    // in any other state.
    void start();
    // Running -> stopped. Every task posted before the call has run when it returns.
    // Must not be called from a task of this loop. Throws "Unexpected state" unless running.
    void stop();
    // Appends a task; any thread, any state. Tasks posted while stopped run after the next start.
    void post(std::function<void()>&& task) EXCLUDES(m_mutex);
    // Destroys every queued task without running it.
    void clear() EXCLUDES(m_mutex);
    std::thread::id threadId() const;
    // Between a start and the next stop.
    bool isRunning() const { return m_state.load() == RUNNING; }

private:
    void run() EXCLUDES(m_mutex);

    Mutex m_mutex;
    std::vector<std::function<void()>> m_queue GUARDED_BY(m_mutex);
    std::condition_variable m_wake;
    bool m_running = true; // touched only by the worker thread
    std::thread m_thread;
    std::atomic<int32_t> m_state {STOPPED};

    static constexpr int32_t RUNNING = 0;
    static constexpr int32_t STOPPING = 1;
    static constexpr int32_t STOPPED = 2;
};

} // namespace Morvak
