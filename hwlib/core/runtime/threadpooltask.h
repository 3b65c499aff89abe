// Tasks of libmorvak-tp as objects. AbstractTask owns one pool task (deleted with the object,
// after it has finished); TaskFunctionHelper runs a callable on given arguments and keeps its
// result and any exception it threw. When the pool gives no task (no memory, or the null
// context refused), start() runs the callable inline on the calling thread, so a caller never
// loses work; waiting then returns at once.
//
// The callable and the arguments are held by reference: they must outlive the task's wait.
#pragma once

#include "morvak_tp.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <tuple>
#include <type_traits>
#include <vector>

namespace Morvak::ThreadPool {

class AbstractTask {
public:
    AbstractTask() = default;
    AbstractTask(const AbstractTask&) = delete;
    AbstractTask& operator=(const AbstractTask&) = delete;
    // Waits for a task that was handed to the pool, then deletes it: the object is never freed
    // under a running task.
    virtual ~AbstractTask();

    // Hands run() to the pool (withContext: through the task-context call, null context); runs
    // it here when the pool gives no task. Call once.
    void start(bool withContext = false);
    // The same within a task context (TaskContext::handle(); null: the null context).
    void startIn(morvak_tp_context* context);
    // Returns when run() has finished (at once for an inline run or a task never started).
    void wait();
    // The pool's task, or null when the work ran inline or was not started.
    morvak_tp_task* handle() const { return m_task; }

protected:
    // Must not throw: it runs on a pool thread.
    virtual void run() noexcept = 0;

private:
    static void runner(void* argument);
    morvak_tp_task* m_task = nullptr;
};

// A libmorvak-tp task context for the object's life. Its tasks get `count` threads of the pool
// whatever the pool's size, so work that blocks (a device read) runs in parallel and never waits
// for a processor's worker. Destruction runs the tasks not started yet and waits for the rest.
// Where no context can be made, handle() is null and the tasks run in the null context.
class TaskContext {
public:
    explicit TaskContext(uint32_t count) : m_context(morvak_tp_context_create(count)) { }
    ~TaskContext() { morvak_tp_context_destroy(m_context); }
    TaskContext(const TaskContext&) = delete;
    TaskContext& operator=(const TaskContext&) = delete;

    morvak_tp_context* handle() const { return m_context; }

private:
    morvak_tp_context* m_context;
};

// Waits for every listed task in one pool wait (null entries and inline tasks are skipped).
void waitAll(const std::vector<AbstractTask*>& tasks);

template <typename R, typename F, typename... Args>
class TaskFunctionHelper final : public AbstractTask {
public:
    explicit TaskFunctionHelper(F& function, Args&... arguments)
        : m_function(function), m_arguments(arguments...)
    {
    }
    ~TaskFunctionHelper() override { wait(); }

    // Valid after the wait; a default value when the callable threw.
    const R& result() const { return m_result; }
    // What the callable threw, or null.
    std::exception_ptr error() const { return m_error; }

protected:
    void run() noexcept override
    {
        try {
            m_result = std::apply(m_function, m_arguments);
        } catch (...) {
            m_error = std::current_exception();
        }
    }

private:
    F& m_function;
    std::tuple<Args&...> m_arguments;
    R m_result {};
    std::exception_ptr m_error;
};

// A callable without a result.
template <typename F, typename... Args>
class TaskFunctionHelper<void, F, Args...> final : public AbstractTask {
public:
    explicit TaskFunctionHelper(F& function, Args&... arguments)
        : m_function(function), m_arguments(arguments...)
    {
    }
    ~TaskFunctionHelper() override { wait(); }

    std::exception_ptr error() const { return m_error; }

protected:
    void run() noexcept override
    {
        try {
            std::apply(m_function, m_arguments);
        } catch (...) {
            m_error = std::current_exception();
        }
    }

private:
    F& m_function;
    std::tuple<Args&...> m_arguments;
    std::exception_ptr m_error;
};

} // namespace Morvak::ThreadPool
