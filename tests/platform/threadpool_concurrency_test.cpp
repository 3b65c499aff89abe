// libmorvak-tp under contention: many threads create, wait for and delete tasks at once,
// also while others start and stop the pool around them.
#include "morvak_tp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Puts the task pool under load from several client threads at once and checks that every task ran
// exactly once. Each task adds one to its own counter, and a counter that is not 1 after the wait
// adds to a shared atomic tally, which the test's thread compares with zero once the clients are
// joined. The first two tests hold one init around all their threads; in the last, each client
// brings its own.
void increment(void* argument)
{
    // Adding rather than storing 1 tells the failures apart: a lost task leaves 0, one run twice
    // leaves 2.
    static_cast<std::atomic<int>*>(argument)->fetch_add(1);
}

// One client's batch: create, wait, delete; every counter must then be exactly 1.
void runBatch(std::vector<std::atomic<int>>& counters, std::atomic<int>& failures)
{
    std::vector<morvak_tp_task*> tasks;
    for (auto& counter : counters)
        tasks.push_back(morvak_tp_new_task(&increment, &counter));
    // The wait must come before the counters are read and before they go out of scope in the
    // caller, since the tasks write through raw pointers to them.
    if (morvak_tp_wait(tasks.data(), tasks.size()) != MORVAK_TP_STATUS_SUCCESS)
        ++failures;
    for (auto& counter : counters)
        if (counter.load() != 1)
            ++failures;
    for (auto* task : tasks)
        morvak_tp_task_delete(task);
}

TEST(PoolConcurrency, SeveralThreadsCreateAndWaitAtOnce)
{
    ASSERT_EQ(morvak_tp_init(), MORVAK_TP_STATUS_SUCCESS);
    constexpr int kClients = 8;
    constexpr int kRounds = 20;
    std::atomic<int> failures {0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&failures] {
            for (int round = 0; round < kRounds; ++round) {
                // Batches grow from 16 to 35 tasks, so each client creates 510 over its 20 rounds.
                std::vector<std::atomic<int>> counters(16 + round);
                runBatch(counters, failures);
            }
        });
    }
    for (auto& client : clients)
        client.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(morvak_tp_fini(), MORVAK_TP_STATUS_SUCCESS);
}

TEST(PoolConcurrency, SeveralThreadsWaitForTheSameTasks)
{
    ASSERT_EQ(morvak_tp_init(), MORVAK_TP_STATUS_SUCCESS);
    for (int round = 0; round < 20; ++round) {
        std::vector<std::atomic<int>> counters(32);
        std::vector<morvak_tp_task*> tasks;
        for (auto& counter : counters)
            tasks.push_back(morvak_tp_new_task(&increment, &counter));
        std::atomic<int> wrong {0};
        std::vector<std::thread> waiters;
        for (int w = 0; w < 4; ++w) {
            waiters.emplace_back([&] {
                morvak_tp_wait(tasks.data(), tasks.size());
                for (auto& counter : counters)
                    if (counter.load() != 1)
                        ++wrong;
            });
        }
        // The waiters use the shared task list and counters by reference, so all four must be
        // joined before the tasks are deleted.
        for (auto& waiter : waiters)
            waiter.join();
        EXPECT_EQ(wrong.load(), 0) << "round " << round;
        for (auto* task : tasks)
            morvak_tp_task_delete(task);
    }
    EXPECT_EQ(morvak_tp_fini(), MORVAK_TP_STATUS_SUCCESS);
}

TEST(PoolConcurrency, ClientsStartingAndStoppingThePoolNeverLoseATask)
{
    // Each client brackets its own work with init and fini, as overlapping library
    // contexts do; the pool starts and stops underneath the others' tasks.
    constexpr int kClients = 6;
    constexpr int kRounds = 15;
    std::atomic<int> failures {0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&failures] {
            for (int round = 0; round < kRounds; ++round) {
                if (morvak_tp_init() != MORVAK_TP_STATUS_SUCCESS)
                    ++failures;
                std::vector<std::atomic<int>> counters(24);
                runBatch(counters, failures);
                // The client's own batch is finished and deleted by now, but other clients may
                // still be between their init and fini.
                if (morvak_tp_fini() != MORVAK_TP_STATUS_SUCCESS)
                    ++failures;
            }
        });
    }
    for (auto& client : clients)
        client.join();
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
