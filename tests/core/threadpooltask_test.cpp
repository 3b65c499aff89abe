// The pool task wrapper: results and exceptions come back through the helper, the callable's
// arguments are the caller's own objects, and a task is waited for before it is freed.
#include "core/runtime/threadpooltask.h"

#include "morvak_tp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace Morvak::ThreadPool;

class ThreadPoolTaskTest : public testing::TestWithParam<bool> {
protected:
    // With and without a running pool: without one every task runs on the creating thread.
    void SetUp() override
    {
        if (GetParam())
            morvak_tp_init();
    }
    void TearDown() override
    {
        if (GetParam())
            morvak_tp_fini();
    }
};

TEST_P(ThreadPoolTaskTest, ResultsAndExceptionsComeBack)
{
    auto sum = [](const std::vector<int>& v, int& calls) {
        ++calls;
        if (v.empty())
            throw std::runtime_error("empty");
        int s = 0;
        for (int x : v)
            s += x;
        return s;
    };
    std::vector<int> data {1, 2, 3}, none;
    int callsA = 0, callsB = 0;
    TaskFunctionHelper<int, decltype(sum), std::vector<int>, int> a(sum, data, callsA);
    TaskFunctionHelper<int, decltype(sum), std::vector<int>, int> b(sum, none, callsB);
    a.start();
    b.start(true);
    waitAll({&a, &b});
    EXPECT_EQ(a.result(), 6);
    EXPECT_EQ(callsA, 1);
    EXPECT_FALSE(a.error());
    EXPECT_EQ(b.result(), 0);
    EXPECT_EQ(callsB, 1);
    ASSERT_TRUE(b.error());
    EXPECT_THROW(std::rethrow_exception(b.error()), std::runtime_error);
}

TEST_P(ThreadPoolTaskTest, DestructionWaitsForTheRunningTask)
{
    std::atomic<bool> done {false};
    auto slow = [&done] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        done = true;
    };
    {
        TaskFunctionHelper<void, decltype(slow)> task(slow);
        task.start();
    }
    EXPECT_TRUE(done.load());
}

TEST_P(ThreadPoolTaskTest, ANeverStartedTaskIsNotWaitedFor)
{
    auto f = [] { return 1; };
    TaskFunctionHelper<int, decltype(f)> task(f);
    EXPECT_EQ(task.handle(), nullptr);
    task.wait();
    EXPECT_EQ(task.result(), 0);
}

INSTANTIATE_TEST_SUITE_P(Pool, ThreadPoolTaskTest, testing::Bool());

} // namespace
