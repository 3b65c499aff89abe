// libmorvak-tp: tasks run exactly once, waits, nesting of init and fini, and the pool's
// behaviour when it is stopped with work pending.
#include "morvak_tp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Keeps the pool running for one test.
class PoolTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(morvak_tp_init(), MORVAK_TP_STATUS_SUCCESS); }
    void TearDown() override { EXPECT_EQ(morvak_tp_fini(), MORVAK_TP_STATUS_SUCCESS); }
};

void increment(void* argument)
{
    static_cast<std::atomic<int>*>(argument)->fetch_add(1);
}

struct ThreadRecord {
    std::thread::id id;
    std::atomic<bool> done {false};
};

void recordThread(void* argument)
{
    auto* r = static_cast<ThreadRecord*>(argument);
    r->id = std::this_thread::get_id();
    r->done.store(true);
}

// Creates the tasks, waits for all of them and deletes them.
void runAll(std::vector<std::atomic<int>>& counters)
{
    std::vector<morvak_tp_task*> tasks;
    for (auto& counter : counters) {
        tasks.push_back(morvak_tp_new_task(&increment, &counter));
        ASSERT_NE(tasks.back(), nullptr);
    }
    ASSERT_EQ(morvak_tp_wait(tasks.data(), tasks.size()), MORVAK_TP_STATUS_SUCCESS);
    for (auto* task : tasks)
        morvak_tp_task_delete(task);
}

// The thread that ran one task. Not waited for through morvak_tp_wait, which may run a
// task on the waiting thread itself: polled instead.
std::thread::id threadOfOneTask()
{
    ThreadRecord record;
    morvak_tp_task* task = morvak_tp_context_new_task(nullptr, &recordThread, &record);
    while (!record.done.load())
        std::this_thread::yield();
    morvak_tp_task_delete(task);
    return record.id;
}

TEST_F(PoolTest, EveryTaskRunsExactlyOnce)
{
    std::vector<std::atomic<int>> counters(1000);
    runAll(counters);
    for (auto& counter : counters)
        ASSERT_EQ(counter.load(), 1);
}

// Tasks that finish one after another, slowly, behind a gate the test opens.
struct SlowTask {
    std::mutex* mutex;
    std::condition_variable* opened;
    bool* open;
    std::atomic<bool> done {false};
};

void slowTask(void* argument)
{
    auto* t = static_cast<SlowTask*>(argument);
    {
        std::unique_lock lock(*t->mutex);
        t->opened->wait(lock, [t] { return *t->open; });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    t->done.store(true);
}

TEST_F(PoolTest, WaitReturnsOnlyAfterEveryListedTaskHasFinished)
{
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    std::vector<SlowTask> records(12);
    std::vector<morvak_tp_task*> tasks;
    for (auto& r : records) {
        r.mutex = &mutex;
        r.opened = &opened;
        r.open = &open;
        tasks.push_back(morvak_tp_new_task(&slowTask, &r));
    }
    std::atomic<bool> returned {false};
    std::vector<bool> doneAtReturn;
    std::thread waiter([&] {
        morvak_tp_wait(tasks.data(), tasks.size());
        for (auto& r : records)
            doneAtReturn.push_back(r.done.load());
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned.load()); // every task is still held at the gate
    {
        std::lock_guard lock(mutex);
        open = true;
    }
    opened.notify_all();
    waiter.join();
    EXPECT_EQ(doneAtReturn, std::vector<bool>(records.size(), true));
    for (auto* task : tasks)
        morvak_tp_task_delete(task);
}

// Two tasks that can only finish when both run at the same time.
struct Rendezvous {
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    bool met = false;
};

void meet(void* argument)
{
    auto* r = static_cast<Rendezvous*>(argument);
    std::unique_lock lock(r->mutex);
    ++r->arrived;
    r->changed.notify_all();
    if (r->changed.wait_for(lock, std::chrono::seconds(20), [r] { return r->arrived == 2; }))
        r->met = true;
}

TEST_F(PoolTest, TasksOfOneWaitRunConcurrently)
{
    Rendezvous r;
    morvak_tp_task* tasks[] = {morvak_tp_new_task(&meet, &r), morvak_tp_new_task(&meet, &r)};
    morvak_tp_wait(tasks, 2);
    EXPECT_TRUE(r.met);
    for (auto* task : tasks)
        morvak_tp_task_delete(task);
}

// A task that fans out into sub-tasks and waits for them. With more such tasks than
// workers, every worker can be inside such a wait at once; the waits must still finish.
struct FanOut {
    std::atomic<int> leaves {0};
};

void fanOut(void* argument)
{
    auto* f = static_cast<FanOut*>(argument);
    morvak_tp_task* children[4];
    for (auto*& child : children)
        child = morvak_tp_new_task(&increment, &f->leaves);
    morvak_tp_wait(children, 4);
    for (auto* child : children)
        morvak_tp_task_delete(child);
}

TEST_F(PoolTest, WaitingInsideTasksDoesNotStarveThePool)
{
    const unsigned n = 4 * std::max(1u, std::thread::hardware_concurrency());
    std::vector<FanOut> fans(n);
    std::vector<morvak_tp_task*> tasks;
    for (auto& f : fans)
        tasks.push_back(morvak_tp_new_task(&fanOut, &f));
    morvak_tp_wait(tasks.data(), tasks.size());
    for (auto& f : fans)
        EXPECT_EQ(f.leaves.load(), 4);
    for (auto* task : tasks)
        morvak_tp_task_delete(task);
}

TEST_F(PoolTest, BadArgumentsAreRefusedWithoutRunningAnything)
{
    EXPECT_EQ(morvak_tp_new_task(nullptr, nullptr), nullptr);
    std::atomic<int> counter {0};
    auto* someContext = reinterpret_cast<morvak_tp_context*>(&counter);
    EXPECT_EQ(morvak_tp_context_new_task(someContext, &increment, &counter), nullptr);
    EXPECT_EQ(morvak_tp_wait(nullptr, 3), MORVAK_TP_STATUS_NULL_POINTER);
    EXPECT_EQ(morvak_tp_wait(nullptr, 0), MORVAK_TP_STATUS_SUCCESS);
    morvak_tp_task_delete(nullptr);
    // Null entries in the list are skipped.
    morvak_tp_task* list[] = {nullptr, morvak_tp_new_task(&increment, &counter), nullptr};
    EXPECT_EQ(morvak_tp_wait(list, 3), MORVAK_TP_STATUS_SUCCESS);
    EXPECT_EQ(counter.load(), 1);
    morvak_tp_task_delete(list[1]);
}

TEST(PoolLifecycle, NestedInitKeepsThePoolAndTheLastFiniStopsIt)
{
    const auto self = std::this_thread::get_id();
    ASSERT_EQ(morvak_tp_init(), MORVAK_TP_STATUS_SUCCESS);
    ASSERT_EQ(morvak_tp_init(), MORVAK_TP_STATUS_SUCCESS);
    EXPECT_NE(threadOfOneTask(), self);
    ASSERT_EQ(morvak_tp_fini(), MORVAK_TP_STATUS_SUCCESS);
    EXPECT_NE(threadOfOneTask(), self); // still running after the inner fini
    ASSERT_EQ(morvak_tp_fini(), MORVAK_TP_STATUS_SUCCESS);
    // No pool: a task runs on the creating thread before morvak_tp_new_task returns.
    ThreadRecord ranOn;
    morvak_tp_task* task = morvak_tp_new_task(&recordThread, &ranOn);
    EXPECT_TRUE(ranOn.done.load());
    EXPECT_EQ(ranOn.id, self);
    morvak_tp_task_delete(task);
}

TEST(PoolLifecycle, UnmatchedFiniIsIgnoredAndAPoolStartsAgainAfterTheLastFini)
{
    const auto self = std::this_thread::get_id();
    EXPECT_EQ(morvak_tp_fini(), MORVAK_TP_STATUS_SUCCESS);
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(morvak_tp_init(), MORVAK_TP_STATUS_SUCCESS);
        EXPECT_NE(threadOfOneTask(), self) << "round " << round;
        ASSERT_EQ(morvak_tp_fini(), MORVAK_TP_STATUS_SUCCESS);
    }
}

TEST(PoolLifecycle, LastFiniRunsEveryPendingTaskBeforeItReturns)
{
    ASSERT_EQ(morvak_tp_init(), MORVAK_TP_STATUS_SUCCESS);
    std::vector<std::atomic<int>> counters(5000);
    std::vector<morvak_tp_task*> tasks;
    for (auto& counter : counters)
        tasks.push_back(morvak_tp_new_task(&increment, &counter));
    ASSERT_EQ(morvak_tp_fini(), MORVAK_TP_STATUS_SUCCESS); // no wait before the pool stops
    for (auto& counter : counters)
        ASSERT_EQ(counter.load(), 1);
    EXPECT_EQ(morvak_tp_wait(tasks.data(), tasks.size()), MORVAK_TP_STATUS_SUCCESS);
    for (auto* task : tasks)
        morvak_tp_task_delete(task);
}

TEST(PoolLifecycle, TasksDeletedBeforeTheyRanStillRunOnceAndAreFreed)
{
    ASSERT_EQ(morvak_tp_init(), MORVAK_TP_STATUS_SUCCESS);
    std::atomic<int> counter {0};
    for (int i = 0; i < 500; ++i)
        morvak_tp_task_delete(morvak_tp_new_task(&increment, &counter));
    ASSERT_EQ(morvak_tp_fini(), MORVAK_TP_STATUS_SUCCESS); // drains the queue; ASan checks the frees
    EXPECT_EQ(counter.load(), 500);
}

struct FiniFromTask {
    std::atomic<uint32_t> status {~0u};
    std::atomic<bool> done {false};
};

void finiFromTask(void* argument)
{
    auto* f = static_cast<FiniFromTask*>(argument);
    f->status = morvak_tp_fini();
    f->done = true;
}

TEST(PoolLifecycle, LastFiniFromInsideATaskIsRefused)
{
    ASSERT_EQ(morvak_tp_init(), MORVAK_TP_STATUS_SUCCESS);
    FiniFromTask f;
    morvak_tp_task* task = morvak_tp_new_task(&finiFromTask, &f);
    while (!f.done) // not morvak_tp_wait: that could run the task on this thread
        std::this_thread::yield();
    EXPECT_EQ(f.status.load(), MORVAK_TP_STATUS_CALLED_FROM_POOL_THREAD);
    EXPECT_NE(threadOfOneTask(), std::this_thread::get_id()); // the pool still runs
    morvak_tp_task_delete(task);
    EXPECT_EQ(morvak_tp_fini(), MORVAK_TP_STATUS_SUCCESS);
}

} // namespace
