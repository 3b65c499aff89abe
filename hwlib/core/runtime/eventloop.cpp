#include "core/runtime/eventloop.h"

#include <stdexcept>

namespace Morvak {

EventLoop::EventLoop() = default;

EventLoop::~EventLoop()
{
    // A joinable thread here would end the process; the owner has to stop the loop first.
    // Stop it ourselves rather than crash when the owner forgot (never from its own thread).
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) {
        try {
            stop();
        } catch (...) {
        }
    }
}

void EventLoop::start()
{
    int32_t expected = STOPPED;
    if (!m_state.compare_exchange_strong(expected, RUNNING))
        throw std::runtime_error("Unexpected state");
    try {
        m_thread = std::thread(&EventLoop::run, this);
    } catch (...) {
        m_state.store(STOPPED);
        throw;
    }
}

void EventLoop::stop()
{
    int32_t expected = RUNNING;
    if (!m_state.compare_exchange_strong(expected, STOPPING))
        throw std::runtime_error("Unexpected state");
    post([this] { m_running = false; });
    m_thread.join();
    m_state.exchange(STOPPED);
}

void EventLoop::post(std::function<void()>&& task)
{
    // Notify while still holding the lock: once it is released the loop may run the task,
    // and a task that ends the loop's owner would leave us touching a destroyed condition.
    MutexLock lock(m_mutex);
    m_queue.push_back(std::move(task));
    m_wake.notify_one();
}

void EventLoop::clear()
{
    std::vector<std::function<void()>> dropped;
    {
        MutexLock lock(m_mutex);
        dropped.swap(m_queue);
    }
    // Destroyed outside the lock: a task's captures may post or take other locks when released.
}

std::thread::id EventLoop::threadId() const
{
    return m_thread.get_id();
}

void EventLoop::run()
{
    m_running = true;
    std::vector<std::function<void()>> batch;
    for (;;) {
        {
            MutexLock lock(m_mutex);
            while (m_queue.empty())
                lock.wait(m_wake);
            batch.swap(m_queue);
        }
        for (auto& task : batch) {
            // A task that throws (an empty one included) must not end the loop's thread,
            // which would end the process; the rest of the batch still runs.
            try {
                task();
            } catch (...) {
            }
        }
        batch.clear();
        if (!m_running)
            return;
    }
}

} // namespace Morvak
