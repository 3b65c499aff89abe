// libmorvak-tp: a fixed pool of std::thread workers over one FIFO queue, and runners for the
// tasks of contexts.
//
// A task is shared by its handle (the creator) and, while queued, by the queue; it is
// freed when both have let go, so a task deleted early or left in the queue when the pool
// stops is never touched after it is freed. A task is claimed exactly once, by a worker
// or by a waiting thread (compare-and-swap on its state), which makes "runs exactly once"
// hold even though a queued task can be run by a waiter before a worker reaches it.
//
// A context counts the slots its tasks hold: a task takes a slot when it is queued at the
// pool and keeps it until a runner has run it (or found it run by a waiter); the tasks
// beyond the limit wait in the context's own queue, and a runner that ends a task goes on
// with the context's next waiting one on the same slot. Context tasks do not queue behind
// the workers: they have a queue of their own, served by runners the pool starts whenever
// a task would find none free. Every runner either holds a slot or is idle, and one starts
// only when more tasks are queued than runners idle, so there are never more runners than
// slots were held at once: a context of n tasks gets n runners, on any affinity, and its
// tasks, which may block on a device, never wait for a processor's worker.
#include "morvak_tp.h"

#include "trace_hook.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

struct morvak_tp_task;

struct morvak_tp_context {
    explicit morvak_tp_context(uint32_t limit) : limit(limit) { }

    const uint32_t limit;
    std::mutex mutex;
    std::condition_variable idle;        // active reached 0 with nothing pending
    std::deque<morvak_tp_task*> pending; // each entry holds a reference to its task
    uint32_t active = 0;                 // slots held: tasks queued at the pool or in a runner's hands
};

namespace {

// The contexts whose tasks this thread is running, innermost first (a task may wait for
// others and so run them on its own thread).
struct RunningFrame {
    const morvak_tp_context* context;
    const RunningFrame* outer;
};
thread_local const RunningFrame* t_running = nullptr;

} // namespace

struct morvak_tp_task {
    enum State : int { QUEUED, RUNNING, DONE };

    morvak_tp_task(void (*f)(void*), void* a, std::shared_ptr<morvak_tp_context> c)
        : function(f), argument(a), context(std::move(c))
    {
    }

    // Returns true for exactly one caller.
    bool claim()
    {
        int expected = QUEUED;
        return state.compare_exchange_strong(expected, RUNNING, std::memory_order_acq_rel);
    }

    bool queued() const { return state.load(std::memory_order_acquire) == QUEUED; }

    void run()
    {
        const RunningFrame frame {context.get(), t_running};
        t_running = &frame;
        function(argument);
        t_running = frame.outer;
        state.store(DONE, std::memory_order_release);
        state.notify_all();
    }

    void waitDone()
    {
        for (int s = state.load(std::memory_order_acquire); s != DONE;
             s = state.load(std::memory_order_acquire))
            state.wait(s, std::memory_order_acquire);
    }

    void addReference() { references.fetch_add(1, std::memory_order_relaxed); }

    void release()
    {
        if (references.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }

    void (*const function)(void*);
    void* const argument;
    // Kept alive by its tasks, so a worker may give a slot back after destroy returned.
    const std::shared_ptr<morvak_tp_context> context;
    std::atomic<int> state {QUEUED};
    std::atomic<int> references {1}; // the creator's handle
};

namespace {

using Task = morvak_tp_task;
using Context = morvak_tp_context;

// Hands a runner that has ended a task of `context` the context's next waiting task, on the
// same slot; without one the slot is given back (null), and `onRelease` runs under the
// context's lock as it goes, so that nothing sees the slot free before it has run.
template <class OnRelease>
Task* passSlot(Context& context, OnRelease onRelease);
void releaseSlot(Context& context);

class Pool;

// The processors the starting thread may run on (its affinity mask, which its workers inherit):
// a process confined to two processors of a large machine gains nothing from a worker per
// processor of the machine, and pays for each thread at every start and stop.
unsigned usableProcessors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}
// The pool whose worker or runner this thread is, if any.
thread_local const Pool* t_workerOf = nullptr;

class Pool {
public:
    // Throws std::system_error when not even one thread can be started.
    Pool()
    {
        const unsigned n = usableProcessors();
        m_workers.reserve(n);
        try {
            for (unsigned i = 0; i < n; ++i)
                m_workers.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            if (m_workers.empty())
                throw;
        }
    }

    ~Pool() { stop(); }

    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Queues the task; false once the pool is stopping (the caller then runs it itself). A
    // context's task, which holds a slot, goes to the runners, and one more runner starts when
    // the queued ones outnumber the idle ones; false also when none can start and none runs.
    bool submit(Task* task)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                return false;
            if (task->context) {
                if (m_contextQueue.size() >= m_idleRunners && !startRunner() && m_runners.empty())
                    return false;
                task->addReference();
                m_contextQueue.push_back(task);
            } else {
                task->addReference();
                m_queue.push_back(task);
            }
        }
        (task->context ? m_contextWake : m_wake).notify_one();
        return true;
    }

    // Drains both queues and joins the workers and runners. Not to be called on a thread of
    // this pool.
    void stop()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        m_contextWake.notify_all();
        // No runner starts once stopping is set, so the list is final.
        for (auto* threads : {&m_workers, &m_runners})
            for (auto& thread : *threads)
                if (thread.joinable())
                    thread.join();
    }

private:
    bool startRunner()
    {
        try {
            m_runners.emplace_back([this] { runContextTasks(); });
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }

    void work()
    {
        t_workerOf = this;
        for (;;) {
            Task* task;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
                if (m_queue.empty())
                    return; // stopping, and nothing left to run
                task = m_queue.front();
                m_queue.pop_front();
            }
            if (task->claim())
                task->run();
            task->release();
        }
    }

    // A runner holds a slot or is counted idle, never neither: it is counted idle under the
    // context's lock as its slot goes back, so a task that takes that slot finds it idle
    // (and no second runner starts for it).
    void runContextTasks()
    {
        t_workerOf = this;
        std::unique_lock lock(m_mutex);
        ++m_idleRunners;
        for (;;) {
            m_contextWake.wait(lock, [this] { return m_stopping || !m_contextQueue.empty(); });
            if (m_contextQueue.empty())
                return; // stopping, and nothing left to run
            Task* task = m_contextQueue.front();
            m_contextQueue.pop_front();
            --m_idleRunners;
            lock.unlock();
            while (task) {
                if (task->claim())
                    task->run();
                Task* next = passSlot(*task->context, [this] {
                    std::lock_guard idle(m_mutex);
                    ++m_idleRunners;
                });
                task->release();
                task = next;
            }
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Task*> m_queue;
    std::condition_variable m_contextWake;
    std::deque<Task*> m_contextQueue; // context tasks, each holding a slot
    std::size_t m_idleRunners = 0;
    bool m_stopping = false;
    std::vector<std::thread> m_workers;
    std::vector<std::thread> m_runners;
};

struct Globals {
    MorvakPlatform::TraceHook trace;

    // Serialises init and fini. Not held while a pool is joined, so a task that calls init
    // while its pool drains cannot deadlock.
    std::mutex lifecycleMutex;
    long long initCount = 0;

    // The running pool; copied under its own short lock by every task creation.
    std::mutex poolMutex;
    std::shared_ptr<Pool> pool;

    std::shared_ptr<Pool> currentPool()
    {
        std::lock_guard lock(poolMutex);
        return pool;
    }

    std::shared_ptr<Pool> exchangePool(std::shared_ptr<Pool> next)
    {
        std::lock_guard lock(poolMutex);
        pool.swap(next);
        return next;
    }

    // The live contexts, so that a stale or foreign handle is refused instead of used.
    std::mutex contextsMutex;
    std::unordered_map<const Context*, std::shared_ptr<Context>> contexts;

    std::shared_ptr<Context> findContext(const Context* handle)
    {
        std::lock_guard lock(contextsMutex);
        const auto it = contexts.find(handle);
        return it == contexts.end() ? nullptr : it->second;
    }

    // A pool left running by a host that never called the last fini is stopped at unload.
    ~Globals()
    {
        if (auto last = exchangePool(nullptr))
            last->stop();
    }
};

Globals g;

void runHere(Task* task)
{
    if (task->claim())
        task->run();
}

bool insideTaskOf(const Context* context)
{
    for (const RunningFrame* f = t_running; f; f = f->outer)
        if (f->context == context)
            return true;
    return false;
}

template <class OnRelease>
Task* passSlot(Context& context, OnRelease onRelease)
{
    Task* next = nullptr;
    std::vector<Task*> alreadyRun; // released outside the lock: a release may free the task
    {
        std::lock_guard lock(context.mutex);
        while (!context.pending.empty()) {
            Task* t = context.pending.front();
            context.pending.pop_front();
            if (t->queued()) {
                next = t;
                break;
            }
            alreadyRun.push_back(t); // a waiter ran it
        }
        if (!next) {
            onRelease();
            if (--context.active == 0)
                context.idle.notify_all();
        }
    }
    for (Task* t : alreadyRun)
        t->release();
    return next;
}

// Gives back the slot of a context task that did not reach a runner (run here instead) and
// hands the context's next waiting task to the pool. With no pool to take it (stopped
// meanwhile) the next task runs here, on the same slot, and so on.
void releaseSlot(Context& context)
{
    for (;;) {
        Task* next = passSlot(context, [] {});
        if (!next)
            return;
        const std::shared_ptr<Pool> pool = g.currentPool();
        const bool queued = pool && pool->submit(next);
        if (!queued)
            runHere(next);
        next->release(); // the pending entry's reference; the pool's queue holds its own
        if (queued)
            return;
    }
}

Task* newTask(void (*function)(void*), void* argument, std::shared_ptr<Context> context)
{
    if (!function)
        return nullptr;
    Task* task = new (std::nothrow) Task(function, argument, context);
    if (!task)
        return nullptr;
    const std::shared_ptr<Pool> pool = g.currentPool();
    if (!pool) {
        // No pool to run it: run it now, so the task is never lost and a wait returns.
        runHere(task);
        return task;
    }
    if (context) {
        {
            std::lock_guard lock(context->mutex);
            if (context->active >= context->limit) {
                task->addReference();
                context->pending.push_back(task);
                return task;
            }
            ++context->active;
        }
        if (!pool->submit(task)) {
            runHere(task);
            releaseSlot(*context);
        }
        return task;
    }
    if (!pool->submit(task))
        runHere(task);
    return task;
}

} // namespace

extern "C" {

uint32_t morvak_tp_init(void)
{
    g.trace.report("morvak_tp_init");
    std::lock_guard lock(g.lifecycleMutex);
    if (++g.initCount != 1)
        return MORVAK_TP_STATUS_SUCCESS;
    try {
        g.exchangePool(std::make_shared<Pool>());
    } catch (const std::exception&) {
        return MORVAK_TP_STATUS_NO_THREADS; // counted all the same, so the fini still pairs
    }
    return MORVAK_TP_STATUS_SUCCESS;
}

uint32_t morvak_tp_fini(void)
{
    g.trace.report("morvak_tp_fini");
    std::shared_ptr<Pool> stopped;
    {
        std::lock_guard lock(g.lifecycleMutex);
        if (g.initCount == 0)
            return MORVAK_TP_STATUS_SUCCESS;
        if (g.initCount == 1) {
            const std::shared_ptr<Pool> pool = g.currentPool();
            if (pool && t_workerOf == pool.get())
                return MORVAK_TP_STATUS_CALLED_FROM_POOL_THREAD;
            stopped = g.exchangePool(nullptr);
        }
        --g.initCount;
    }
    if (stopped)
        stopped->stop();
    return MORVAK_TP_STATUS_SUCCESS;
}

morvak_tp_task* morvak_tp_new_task(void (*function)(void* argument), void* argument)
{
    return newTask(function, argument, nullptr);
}

morvak_tp_context* morvak_tp_context_create(uint32_t task_count)
{
    if (task_count == 0)
        return nullptr;
    try {
        auto context = std::make_shared<Context>(task_count);
        std::lock_guard lock(g.contextsMutex);
        g.contexts.emplace(context.get(), context);
        return context.get();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

uint32_t morvak_tp_context_destroy(morvak_tp_context* context)
{
    if (!context)
        return MORVAK_TP_STATUS_SUCCESS;
    std::shared_ptr<Context> c;
    {
        std::lock_guard lock(g.contextsMutex);
        const auto it = g.contexts.find(context);
        if (it == g.contexts.end())
            return MORVAK_TP_STATUS_UNKNOWN_CONTEXT;
        if (insideTaskOf(context))
            return MORVAK_TP_STATUS_CALLED_FROM_OWN_TASK;
        c = std::move(it->second);
        g.contexts.erase(it);
    }
    // Run what still waits for a slot here (it will never get one from a worker sooner),
    // then wait for the tasks the pool holds.
    std::unique_lock lock(c->mutex);
    for (;;) {
        if (!c->pending.empty()) {
            Task* t = c->pending.front();
            c->pending.pop_front();
            lock.unlock();
            runHere(t);
            t->release();
            lock.lock();
            continue;
        }
        if (c->active == 0)
            return MORVAK_TP_STATUS_SUCCESS;
        c->idle.wait(lock);
    }
}

morvak_tp_task* morvak_tp_context_new_task(morvak_tp_context* context, void (*function)(void* argument),
                                           void* argument)
{
    if (!context)
        return newTask(function, argument, nullptr);
    std::shared_ptr<Context> c = g.findContext(context);
    if (!c)
        return nullptr;
    return newTask(function, argument, std::move(c));
}

uint32_t morvak_tp_wait(morvak_tp_task* const* tasks, uint64_t count)
{
    if (count == 0)
        return MORVAK_TP_STATUS_SUCCESS;
    if (!tasks)
        return MORVAK_TP_STATUS_NULL_POINTER;
    // Run what nobody has started yet, then wait for the rest.
    for (uint64_t i = 0; i < count; ++i)
        if (tasks[i] && tasks[i]->claim())
            tasks[i]->run();
    for (uint64_t i = 0; i < count; ++i)
        if (tasks[i])
            tasks[i]->waitDone();
    return MORVAK_TP_STATUS_SUCCESS;
}

void morvak_tp_task_delete(morvak_tp_task* task)
{
    if (task)
        task->release();
}

void morvak_tp_test_set_trace_hook(void (*hook)(const char* call, void* user), void* user)
{
    g.trace.set(hook, user);
}

} // extern "C"
