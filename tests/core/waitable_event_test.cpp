#include "core/runtime/waitableevent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <thread>

using namespace Morvak;
using Clock = std::chrono::steady_clock;

TEST(WaitableEvent, WaitTimeRoundsUpAndIsCapped)
{
    struct Case {
        double seconds;
        std::optional<uint64_t> ms;
    };
    const Case cases[] = {
        {0.0001, 1},
        {0.0, 0},
        {0.001, 1},
        {0.0015, 2},
        {2.5, 2500},
        {-1.0, std::nullopt},
        {-0.0001, std::nullopt},
        {5e6, WaitableEvent::MAX_WAIT_MS},
        {INFINITY, WaitableEvent::MAX_WAIT_MS},
        {NAN, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WaitableEvent::toMilliseconds(c.seconds), c.ms) << c.seconds;
}

TEST(WaitableEvent, ManualResetStaysSignalledUntilReset)
{
    WaitableEvent ev(false);
    EXPECT_EQ(ev.wait(0), 0);
    ev.set();
    EXPECT_EQ(ev.wait(0), 1);
    EXPECT_EQ(ev.wait(-1), 1);
    ev.reset();
    EXPECT_EQ(ev.wait(0), 0);
}

TEST(WaitableEvent, AutoResetIsConsumedByOneWait)
{
    WaitableEvent ev(true);
    ev.set();
    EXPECT_EQ(ev.wait(0), 1);
    EXPECT_EQ(ev.wait(0), 0);
}

TEST(WaitableEvent, TimesOutAfterTheLimit)
{
    WaitableEvent ev(false);
    const auto start = Clock::now();
    EXPECT_EQ(ev.wait(0.03), 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
}

TEST(WaitableEventConcurrency, SetFromAnotherThreadReleasesWaiters)
{
    for (bool autoReset : {false, true}) {
        WaitableEvent ev(autoReset);
        int result = -2;
        std::thread waiter([&] { result = ev.wait(-1); });
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ev.set();
        waiter.join();
        EXPECT_EQ(result, 1);
    }
}

TEST(WaitableEventConcurrency, ManualResetReleasesEveryWaiter)
{
    WaitableEvent ev(false);
    int results[3] = {-2, -2, -2};
    std::thread waiters[3];
    for (int i = 0; i < 3; ++i)
        waiters[i] = std::thread([&, i] { results[i] = ev.wait(10.0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ev.set();
    for (auto& t : waiters)
        t.join();
    for (int r : results)
        EXPECT_EQ(r, 1);
}
