/*
 * Exercises the task loop and the one-shot timer with real threads. Loop tests post closures, let
 * one worker run them, and use stop or a drained promise as the point after which plain results
 * can be read. Timer tests check when the callback runs, what cancel and destruction guarantee,
 * and how extreme delays are handled. Long guards on the waits turn a hang into a failure, while
 * the short sleeps only give another thread time to get going.
 */
#include "core/runtime/delayedcallback.h"
#include "core/runtime/eventloop.h"
#include "eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Morvak;
using namespace std::chrono_literals;

namespace {

// Posts a task that fulfils a promise and waits for it: everything posted before has run.
void drain(EventLoop& loop)
{
    std::promise<void> done;
    auto f = done.get_future();
    loop.post([&] { done.set_value(); });
    // ASSERT_EQ returns from this helper only, so a timeout marks the test as failed but the
    // caller carries on.
    ASSERT_EQ(f.wait_for(Morvak::Testing::HANG_GUARD), std::future_status::ready);
}

} // namespace

TEST(EventLoop, TasksFromSeveralThreadsRunOneAtATimeInEachPostersOrder)
{
    EventLoop loop;
    loop.start();
    constexpr int kThreads = 3;
    constexpr int kPerThread = 2000;
    // No lock is needed as long as the tasks really run one at a time, and the test thread reads
    // it only after stop has returned.
    std::vector<std::pair<int, int>> seen; // touched only on the loop thread
    std::atomic<int> inside {0};
    std::atomic<bool> overlapped {false};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                loop.post([&, t, i] {
                    // fetch_add returns the count before the increment, so anything but 0 means
                    // that another task was still between its own add and sub.
                    if (inside.fetch_add(1) != 0)
                        overlapped = true;
                    seen.emplace_back(t, i);
                    inside.fetch_sub(1);
                });
            }
        });
    }
    for (auto& p : posters)
        p.join();
    loop.stop();
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(seen.size(), size_t(kThreads * kPerThread));
    std::vector<int> next(kThreads, 0);
    // Tasks of different threads may interleave freely, but each thread's numbers must appear as
    // 0, 1, 2 and so on. next[t] holds the number expected from thread t.
    for (auto [t, i] : seen) {
        EXPECT_EQ(i, next[t]) << "thread " << t;
        next[t] = i + 1;
    }
}

TEST(EventLoop, TaskPostedByATaskRunsAfterTheTasksAlreadyQueued)
{
    EventLoop loop;
    std::vector<std::string> order;
    // Queued while stopped, so both land in one batch at start.
    loop.post([&] {
        order.push_back("a");
        loop.post([&] { order.push_back("c"); });
    });
    loop.post([&] { order.push_back("b"); });
    loop.start();
    drain(loop);
    loop.stop();
    EXPECT_EQ(order, (std::vector<std::string> {"a", "b", "c"}));
}

TEST(EventLoop, StopRunsEverythingQueuedBeforeIt)
{
    EventLoop loop;
    loop.start();
    std::promise<void> gate;
    // A shared_future can be copied, so the task holds its own copy by value.
    auto open = gate.get_future().share();
    loop.post([open] { open.wait(); }); // holds the worker while the queue fills
    std::atomic<int> ran {0};
    for (int i = 0; i < 1000; ++i)
        loop.post([&] { ++ran; });
    // stop has to be called from a second thread: it waits for the blocked worker, and this thread
    // is the one that must open the gate.
    std::thread stopper([&] { loop.stop(); });
    // Gives the stopper time to enter stop while all 1000 tasks are still waiting. The expected
    // count holds whichever way the timing falls.
    std::this_thread::sleep_for(10ms);
    gate.set_value();
    stopper.join();
    EXPECT_EQ(ran.load(), 1000);
}

TEST(EventLoop, RestartRunsTasksPostedWhileStoppedFirst)
{
    EventLoop loop;
    loop.start();
    loop.stop();
    std::vector<int> order;
    loop.post([&] { order.push_back(1); });
    loop.post([&] { order.push_back(2); });
    // Reading order here is free of a race because no worker exists between stop and start.
    EXPECT_TRUE(order.empty());
    loop.start();
    loop.post([&] { order.push_back(3); });
    loop.stop();
    EXPECT_EQ(order, (std::vector<int> {1, 2, 3}));
}

TEST(EventLoop, StateErrors)
{
    EventLoop loop;
    try {
        loop.stop();
        // Reached only if stop did not throw. FAIL records the failure and leaves the test.
        FAIL() << "stop on a stopped loop";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unexpected state");
    }
    loop.start();
    try {
        loop.start();
        FAIL() << "start on a running loop";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unexpected state");
    }
    // Neither error changed anything: the loop still runs and stops once.
    drain(loop);
    loop.stop();
    // The stop above succeeded, so a second one is an error again.
    EXPECT_THROW(loop.stop(), std::runtime_error);
}

TEST(EventLoop, TasksNeverRunAreDestroyedWithTheLoopOrByClear)
{
    // The use count shows whether a queued closure still exists: the test holds one reference and
    // each waiting task holds another. The count goes from 2 to 1 on clear, and back to 1 again
    // when the loop is destroyed.
    auto token = std::make_shared<int>(0);
    std::atomic<int> ran {0};
    {
        // This loop is not started at any point, so ran staying at 0 shows that clear and the
        // destructor discard tasks without running them.
        EventLoop loop;
        loop.post([token, &ran] { ++ran; });
        EXPECT_EQ(token.use_count(), 2);
        loop.clear();
        EXPECT_EQ(token.use_count(), 1);
        loop.post([token, &ran] { ++ran; });
    }
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_EQ(ran.load(), 0);
}

TEST(EventLoop, ThrowingOrEmptyTaskDoesNotEndTheLoop)
{
    EventLoop loop;
    loop.start();
    std::atomic<int> ran {0};
    loop.post([] { throw std::runtime_error("task failed"); });
    // Calling an empty std::function throws std::bad_function_call, so this is a second kind of
    // throwing task.
    loop.post(std::function<void()> {});
    loop.post([&] { ++ran; });
    drain(loop);
    loop.post([&] { ++ran; });
    loop.stop();
    EXPECT_EQ(ran.load(), 2);
}

TEST(EventLoop, ThreadIdIsTheWorkersWhileRunning)
{
    EventLoop loop;
    loop.start();
    std::promise<std::thread::id> id;
    loop.post([&] { id.set_value(std::this_thread::get_id()); });
    EXPECT_EQ(id.get_future().get(), loop.threadId());
    EXPECT_NE(loop.threadId(), std::this_thread::get_id());
    loop.stop();
}

TEST(DelayedCallback, FiresOnceAfterTheDelay)
{
    std::atomic<int> calls {0};
    // Taken before the timer is built, so the measured time covers the whole delay. Only the lower
    // bound is checked, since a loaded machine may fire late.
    const auto start = std::chrono::steady_clock::now();
    std::promise<std::chrono::steady_clock::time_point> when;
    auto fired = when.get_future();
    DelayedCallback timer(
        [&] {
            // A promise can be fulfilled once only. The guard lets a second call show up in the
            // count instead of as an exception on the timer's thread.
            if (calls.fetch_add(1) == 0)
                when.set_value(std::chrono::steady_clock::now());
        },
        0.05);
    ASSERT_EQ(fired.wait_for(Morvak::Testing::HANG_GUARD), std::future_status::ready);
    EXPECT_GE(fired.get() - start, 50ms);
    timer.cancel(); // only joins the ended thread
    timer.cancel(); // a second cancel does nothing
    EXPECT_EQ(calls.load(), 1);
}

TEST(DelayedCallback, CancelledBeforeTheDeadlineNeverCalls)
{
    std::atomic<int> calls {0};
    {
        // A deadline far beyond the cancel, so a slow, loaded machine cannot reach it first.
        DelayedCallback timer([&] { ++calls; }, 5.0);
        std::this_thread::sleep_for(100ms);
        timer.cancel();
    }
    EXPECT_EQ(calls.load(), 0);
    {
        // No cancel here: the destructor alone must stop the timer.
        DelayedCallback destroyedEarly([&] { ++calls; }, 5.0);
    }
    EXPECT_EQ(calls.load(), 0);
}

TEST(DelayedCallback, ZeroNegativeAndNanDelaysCallAtOnce)
{
    for (double delay : {0.0, -1.0, std::nan("")}) {
        std::promise<void> done;
        auto f = done.get_future();
        // Declared after the promise and therefore destroyed before it, so the callback's
        // reference stays valid for the life of the timer.
        DelayedCallback timer([&] { done.set_value(); }, delay);
        EXPECT_EQ(f.wait_for(Morvak::Testing::HANG_GUARD), std::future_status::ready) << delay;
    }
}

TEST(DelayedCallback, HugeDelaysNeverExpireAndCancelPromptly)
{
    // 1e12 seconds is about 31,700 years, beyond what a 64-bit nanosecond clock can hold. Such
    // delays must neither wrap round into the past and fire at once nor block cancel.
    for (double delay : {1e12, 1e300, std::numeric_limits<double>::infinity()}) {
        std::atomic<int> calls {0};
        DelayedCallback timer([&] { ++calls; }, delay);
        std::this_thread::sleep_for(20ms);
        const auto before = std::chrono::steady_clock::now();
        timer.cancel();
        EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
        EXPECT_EQ(calls.load(), 0) << delay;
    }
}

TEST(DelayedCallback, DeadlineArithmeticSaturates)
{
    using Clock = std::chrono::steady_clock;
    // One fixed time point serves as the base, so the results can be compared exactly.
    const auto now = Clock::now();
    EXPECT_EQ(DelayedCallback::deadlineFor(now, -5.0), now);
    EXPECT_EQ(DelayedCallback::deadlineFor(now, 0.0004), now);       // rounds to 0 ms
    EXPECT_EQ(DelayedCallback::deadlineFor(now, 0.0005), now + 1ms); // half away from zero
    EXPECT_EQ(DelayedCallback::deadlineFor(now, 2.5), now + 2500ms);
    EXPECT_EQ(DelayedCallback::deadlineFor(now, 1e300), std::nullopt);
    // Near the end of the clock's range even a short delay has no representable deadline.
    const auto late = Clock::time_point::max() - 1s;
    // One second is left before the maximum: 0.5 s fits, while 2.0 s would pass it by a second and
    // gives nullopt, meaning no deadline.
    EXPECT_EQ(DelayedCallback::deadlineFor(late, 0.5), late + 500ms);
    EXPECT_EQ(DelayedCallback::deadlineFor(late, 2.0), std::nullopt);
}

TEST(DelayedCallback, CancelWaitsForARunningCallback)
{
    std::promise<void> entered;
    auto inCallback = entered.get_future();
    std::atomic<bool> finished {false};
    DelayedCallback timer(
        [&] {
            entered.set_value();
            std::this_thread::sleep_for(50ms);
            finished = true;
        },
        0.0);
    // The callback is known to be running from here on and still has its 50 ms sleep ahead, so a
    // cancel that did not wait would find finished still false.
    ASSERT_EQ(inCallback.wait_for(Morvak::Testing::HANG_GUARD), std::future_status::ready);
    timer.cancel();
    EXPECT_TRUE(finished.load());
}
