// libmorvak-tp task contexts: a context's tasks occupy at most its count of pool threads at
// once and get that many on any affinity, a waiter or the destroyer runs the ones still
// queued, destroy waits for the running ones, contexts live across nested init and fini, and
// the pool starts a worker per processor its starting thread may run on.
#include "eventually.h"
#include "morvak_tp.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

class ContextTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(morvak_tp_init(), MORVAK_TP_STATUS_SUCCESS); }
    void TearDown() override { EXPECT_EQ(morvak_tp_fini(), MORVAK_TP_STATUS_SUCCESS); }
};

// Holds every task that enters until the test opens it.
class Gate {
public:
    void pass()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_open; });
    }

    void open()
    {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

// What the tasks of one test share: how many run on pool threads now and at most.
struct Occupancy {
    std::thread::id testThread = std::this_thread::get_id();
    Gate gate;
    std::atomic<int> inside {0};
    std::atomic<int> most {0};
};

struct GatedTask {
    explicit GatedTask(Occupancy* o) : occupancy(o) { }

    Occupancy* occupancy;
    std::atomic<int> runs {0};
    std::thread::id ranOn;
};

void gatedTask(void* argument)
{
    auto* t = static_cast<GatedTask*>(argument);
    Occupancy& o = *t->occupancy;
    t->ranOn = std::this_thread::get_id();
    const bool poolThread = t->ranOn != o.testThread;
    if (poolThread) {
        const int now = o.inside.fetch_add(1) + 1;
        int most = o.most.load();
        while (now > most && !o.most.compare_exchange_weak(most, now)) { }
    }
    o.gate.pass();
    if (poolThread)
        o.inside.fetch_sub(1);
    t->runs.fetch_add(1);
}

void waitUntil(const std::atomic<int>& value, int wanted)
{
    const auto deadline = std::chrono::steady_clock::now() + Morvak::Testing::HANG_GUARD;
    while (value.load() != wanted && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
}

void increment(void* argument)
{
    static_cast<std::atomic<int>*>(argument)->fetch_add(1);
}

// The processors the calling thread may run on, in order.
std::vector<int> allowedProcessors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set))
                cpus.push_back(cpu);
    return cpus;
}

// The fixture's pool was started on the test's thread.
int poolThreads()
{
    return std::max(1, static_cast<int>(allowedProcessors().size()));
}

TEST_F(ContextTest, TasksOccupyAtMostTheContextsCountOfPoolThreads)
{
    for (const uint32_t count : {1u, 2u, 3u}) {
        SCOPED_TRACE(count);
        const int expected = static_cast<int>(count); // however few workers the pool has
        morvak_tp_context* context = morvak_tp_context_create(count);
        ASSERT_NE(context, nullptr);
        Occupancy occupancy;
        std::vector<std::unique_ptr<GatedTask>> records;
        std::vector<morvak_tp_task*> tasks;
        for (int i = 0; i < 4 * poolThreads(); ++i) {
            records.push_back(std::make_unique<GatedTask>(&occupancy));
            tasks.push_back(morvak_tp_context_new_task(context, &gatedTask, records.back().get()));
            ASSERT_NE(tasks.back(), nullptr);
        }
        waitUntil(occupancy.inside, expected);
        std::this_thread::sleep_for(5ms); // room for a task beyond the count to enter
        EXPECT_EQ(occupancy.inside.load(), expected);
        occupancy.gate.open();
        ASSERT_EQ(morvak_tp_wait(tasks.data(), tasks.size()), MORVAK_TP_STATUS_SUCCESS);
        EXPECT_EQ(occupancy.most.load(), expected);
        for (const auto& r : records)
            EXPECT_EQ(r->runs.load(), 1);
        for (auto* task : tasks)
            morvak_tp_task_delete(task);
        EXPECT_EQ(morvak_tp_context_destroy(context), MORVAK_TP_STATUS_SUCCESS);
    }
}

TEST_F(ContextTest, AWaiterRunsTheQueuedTasksItselfWhileTheContextIsFull)
{
    morvak_tp_context* context = morvak_tp_context_create(1);
    Occupancy occupancy;
    GatedTask held {&occupancy};
    morvak_tp_task* running = morvak_tp_context_new_task(context, &gatedTask, &held);
    waitUntil(occupancy.inside, 1);
    Occupancy passing;
    passing.gate.open();
    GatedTask queued[2] {GatedTask(&passing), GatedTask(&passing)};
    morvak_tp_task* waiting[] = {morvak_tp_context_new_task(context, &gatedTask, &queued[0]),
                                 morvak_tp_context_new_task(context, &gatedTask, &queued[1])};
    ASSERT_EQ(morvak_tp_wait(waiting, 2), MORVAK_TP_STATUS_SUCCESS);
    for (const auto& q : queued) {
        EXPECT_EQ(q.runs.load(), 1);
        EXPECT_EQ(q.ranOn, std::this_thread::get_id());
    }
    EXPECT_EQ(occupancy.inside.load(), 1); // the task holding the slot is still inside
    occupancy.gate.open();
    ASSERT_EQ(morvak_tp_wait(&running, 1), MORVAK_TP_STATUS_SUCCESS);
    for (auto* task : {running, waiting[0], waiting[1]})
        morvak_tp_task_delete(task);
    EXPECT_EQ(morvak_tp_context_destroy(context), MORVAK_TP_STATUS_SUCCESS);
}

TEST_F(ContextTest, AFullContextDoesNotHoldBackAnotherOne)
{
    morvak_tp_context* busy = morvak_tp_context_create(1);
    morvak_tp_context* free = morvak_tp_context_create(1);
    Occupancy occupancy;
    GatedTask held {&occupancy};
    morvak_tp_task* blocking = morvak_tp_context_new_task(busy, &gatedTask, &held);
    waitUntil(occupancy.inside, 1);
    std::atomic<int> counter {0};
    morvak_tp_task* task = morvak_tp_context_new_task(free, &increment, &counter);
    waitUntil(counter, 1); // polled: a wait would run it on this thread
    EXPECT_EQ(counter.load(), 1);
    occupancy.gate.open();
    morvak_tp_wait(&blocking, 1);
    morvak_tp_task_delete(blocking);
    morvak_tp_task_delete(task);
    EXPECT_EQ(morvak_tp_context_destroy(busy), MORVAK_TP_STATUS_SUCCESS);
    EXPECT_EQ(morvak_tp_context_destroy(free), MORVAK_TP_STATUS_SUCCESS);
}

TEST_F(ContextTest, DestroyRunsTheQueuedTasksAndWaitsForTheRunningOne)
{
    morvak_tp_context* context = morvak_tp_context_create(1);
    Occupancy occupancy;
    GatedTask held {&occupancy};
    morvak_tp_task* running = morvak_tp_context_new_task(context, &gatedTask, &held);
    waitUntil(occupancy.inside, 1);
    std::atomic<int> counters[3] {};
    std::vector<morvak_tp_task*> queued;
    for (auto& counter : counters)
        queued.push_back(morvak_tp_context_new_task(context, &increment, &counter));

    std::atomic<bool> returned {false};
    std::atomic<uint32_t> status {~0u};
    std::thread destroyer([&] {
        status = morvak_tp_context_destroy(context);
        returned = true;
    });
    for (auto& counter : counters)
        waitUntil(counter, 1);
    std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(returned.load()); // the held task still runs
    occupancy.gate.open();
    destroyer.join();
    EXPECT_EQ(status.load(), MORVAK_TP_STATUS_SUCCESS);
    EXPECT_EQ(held.runs.load(), 1);
    for (auto& counter : counters)
        EXPECT_EQ(counter.load(), 1);

    // The handle is gone; its tasks stay valid until deleted.
    std::atomic<int> late {0};
    EXPECT_EQ(morvak_tp_context_new_task(context, &increment, &late), nullptr);
    EXPECT_EQ(morvak_tp_context_destroy(context), MORVAK_TP_STATUS_UNKNOWN_CONTEXT);
    EXPECT_EQ(late.load(), 0);
    queued.push_back(running);
    EXPECT_EQ(morvak_tp_wait(queued.data(), queued.size()), MORVAK_TP_STATUS_SUCCESS);
    for (auto* task : queued)
        morvak_tp_task_delete(task);
}

TEST_F(ContextTest, TasksDeletedBeforeTheyRanStillRunOnceAndAreFreed)
{
    morvak_tp_context* context = morvak_tp_context_create(2);
    std::atomic<int> counter {0};
    for (int i = 0; i < 500; ++i)
        morvak_tp_task_delete(morvak_tp_context_new_task(context, &increment, &counter));
    ASSERT_EQ(morvak_tp_context_destroy(context), MORVAK_TP_STATUS_SUCCESS);
    EXPECT_EQ(counter.load(), 500); // ASan checks the frees
}

struct DestroyFromTask {
    morvak_tp_context* context;
    std::atomic<uint32_t> status {~0u};
};

void destroyFromTask(void* argument)
{
    auto* d = static_cast<DestroyFromTask*>(argument);
    d->status = morvak_tp_context_destroy(d->context);
}

TEST_F(ContextTest, DestroyFromInsideItsOwnTaskIsRefused)
{
    // Run by a pool thread and, through the wait, possibly by this one: refused either way.
    DestroyFromTask d {morvak_tp_context_create(1)};
    morvak_tp_task* task = morvak_tp_context_new_task(d.context, &destroyFromTask, &d);
    ASSERT_EQ(morvak_tp_wait(&task, 1), MORVAK_TP_STATUS_SUCCESS);
    morvak_tp_task_delete(task);
    EXPECT_EQ(d.status.load(), MORVAK_TP_STATUS_CALLED_FROM_OWN_TASK);
    std::atomic<int> counter {0};
    task = morvak_tp_context_new_task(d.context, &increment, &counter); // still usable
    ASSERT_NE(task, nullptr);
    morvak_tp_wait(&task, 1);
    morvak_tp_task_delete(task);
    EXPECT_EQ(counter.load(), 1);
    EXPECT_EQ(morvak_tp_context_destroy(d.context), MORVAK_TP_STATUS_SUCCESS);
}

TEST(ContextArguments, BadArgumentsAreRefusedWithoutRunningAnything)
{
    EXPECT_EQ(morvak_tp_context_create(0), nullptr);
    EXPECT_EQ(morvak_tp_context_destroy(nullptr), MORVAK_TP_STATUS_SUCCESS);
    std::atomic<int> counter {0};
    auto* foreign = reinterpret_cast<morvak_tp_context*>(&counter);
    EXPECT_EQ(morvak_tp_context_destroy(foreign), MORVAK_TP_STATUS_UNKNOWN_CONTEXT);
    EXPECT_EQ(morvak_tp_context_new_task(foreign, &increment, &counter), nullptr);
    morvak_tp_context* context = morvak_tp_context_create(3);
    EXPECT_EQ(morvak_tp_context_new_task(context, nullptr, &counter), nullptr);
    EXPECT_EQ(morvak_tp_context_destroy(context), MORVAK_TP_STATUS_SUCCESS);
    EXPECT_EQ(counter.load(), 0);
}

TEST(ContextLifecycle, AContextOutlivesNestedInitAndFini)
{
    const auto self = std::this_thread::get_id();
    morvak_tp_context* context = morvak_tp_context_create(1); // before any pool
    ASSERT_NE(context, nullptr);
    ASSERT_EQ(morvak_tp_init(), MORVAK_TP_STATUS_SUCCESS);
    ASSERT_EQ(morvak_tp_init(), MORVAK_TP_STATUS_SUCCESS);
    ASSERT_EQ(morvak_tp_fini(), MORVAK_TP_STATUS_SUCCESS); // inner: the pool keeps running

    // The last fini comes while tasks still queue behind the context's single slot; every
    // one of them has run when it returns.
    std::vector<std::atomic<int>> counters(200);
    std::vector<morvak_tp_task*> tasks;
    for (auto& counter : counters)
        tasks.push_back(morvak_tp_context_new_task(context, &increment, &counter));
    ASSERT_EQ(morvak_tp_fini(), MORVAK_TP_STATUS_SUCCESS);
    for (auto& counter : counters)
        ASSERT_EQ(counter.load(), 1);

    // No pool: a context task runs on the creating thread before the creation returns.
    Occupancy occupancy;
    occupancy.gate.open();
    GatedTask record {&occupancy};
    tasks.push_back(morvak_tp_context_new_task(context, &gatedTask, &record));
    EXPECT_EQ(record.runs.load(), 1);
    EXPECT_EQ(record.ranOn, self);
    EXPECT_EQ(morvak_tp_wait(tasks.data(), tasks.size()), MORVAK_TP_STATUS_SUCCESS);
    for (auto* task : tasks)
        morvak_tp_task_delete(task);
    EXPECT_EQ(morvak_tp_context_destroy(context), MORVAK_TP_STATUS_SUCCESS);
}

// Starts the pool on a thread that may run on the first `count` allowed processors only.
void initOnProcessors(const std::vector<int>& cpus, int count)
{
    std::thread starter([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int i = 0; i < count; ++i)
            CPU_SET(cpus[static_cast<size_t>(i)], &set);
        ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
        ASSERT_EQ(morvak_tp_init(), MORVAK_TP_STATUS_SUCCESS);
    });
    starter.join();
}

// A context made for four tasks that block (each waits until all four are inside, as reads
// of four devices overlap) starts all four whatever the pool's size: on a pool of one and of
// two workers. Round after round the same runners serve it; no more threads come.
TEST(ContextRunners, FourTasksThatWaitForEachOtherAllStartOnOneAndTwoProcessors)
{
    const std::vector<int> cpus = allowedProcessors();
    ASSERT_FALSE(cpus.empty());
    constexpr int TASKS = 4;
    for (const int count : {1, 2}) {
        SCOPED_TRACE(count);
        if (static_cast<int>(cpus.size()) < count)
            break; // the test may run on one processor only
        initOnProcessors(cpus, count);
        morvak_tp_context* context = morvak_tp_context_create(TASKS);
        ASSERT_NE(context, nullptr);
        std::vector<std::thread::id> ranOn;
        for (int round = 0; round < 3; ++round) {
            Occupancy occupancy;
            std::vector<std::unique_ptr<GatedTask>> records;
            std::vector<morvak_tp_task*> tasks;
            for (int i = 0; i < TASKS; ++i) {
                records.push_back(std::make_unique<GatedTask>(&occupancy));
                tasks.push_back(morvak_tp_context_new_task(context, &gatedTask, records.back().get()));
                ASSERT_NE(tasks.back(), nullptr);
            }
            // Not a wait: that would run a task no runner took on this thread.
            waitUntil(occupancy.inside, TASKS);
            EXPECT_EQ(occupancy.inside.load(), TASKS) << "round " << round;
            occupancy.gate.open();
            ASSERT_EQ(morvak_tp_wait(tasks.data(), tasks.size()), MORVAK_TP_STATUS_SUCCESS);
            for (const auto& r : records) {
                EXPECT_EQ(r->runs.load(), 1);
                if (std::find(ranOn.begin(), ranOn.end(), r->ranOn) == ranOn.end())
                    ranOn.push_back(r->ranOn);
            }
            for (auto* task : tasks)
                morvak_tp_task_delete(task);
        }
        EXPECT_EQ(ranOn.size(), static_cast<size_t>(TASKS));
        EXPECT_EQ(morvak_tp_context_destroy(context), MORVAK_TP_STATUS_SUCCESS);
        EXPECT_EQ(morvak_tp_fini(), MORVAK_TP_STATUS_SUCCESS);
    }
}

// The pool starts as many workers as the starting thread may use processors: held at a gate, the
// tasks of the null context (no limit of its own) occupy exactly that many pool threads.
TEST(PoolSize, OneWorkerPerProcessorTheStartingThreadMayRunOn)
{
    const std::vector<int> cpus = allowedProcessors();
    ASSERT_FALSE(cpus.empty());
    for (const int count : {1, 2}) {
        SCOPED_TRACE(count);
        if (static_cast<int>(cpus.size()) < count)
            break; // the test may run on one processor only
        initOnProcessors(cpus, count);
        Occupancy occupancy;
        std::vector<std::unique_ptr<GatedTask>> records;
        std::vector<morvak_tp_task*> tasks;
        for (int i = 0; i < 4 * count; ++i) {
            records.push_back(std::make_unique<GatedTask>(&occupancy));
            tasks.push_back(morvak_tp_new_task(&gatedTask, records.back().get()));
            ASSERT_NE(tasks.back(), nullptr);
        }
        waitUntil(occupancy.inside, count);
        std::this_thread::sleep_for(5ms); // room for a worker beyond the count to take a task
        EXPECT_EQ(occupancy.inside.load(), count);
        occupancy.gate.open();
        ASSERT_EQ(morvak_tp_wait(tasks.data(), tasks.size()), MORVAK_TP_STATUS_SUCCESS);
        EXPECT_EQ(occupancy.most.load(), count);
        for (auto* task : tasks)
            morvak_tp_task_delete(task);
        EXPECT_EQ(morvak_tp_fini(), MORVAK_TP_STATUS_SUCCESS);
    }
}

} // namespace
