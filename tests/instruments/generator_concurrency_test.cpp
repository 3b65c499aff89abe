/*
 * Runs a Generator over fake hardware from several threads and checks that burst completions
 * arrive on the hardware's event loop, that the host may start again from inside the completion
 * callback, and that starts, status reads and completions may overlap. Completions are raised from
 * a timer thread and handled later on the loop, so each test waits for the loop before its last
 * checks. The tests use mode 1, in which a completion ends the run.
 */
#include "instruments/generator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "eventually.h"
#include "fake_hardware.h"

using namespace Morvak;
using Fakes::FakeHardwareGenerator;

namespace {

TEST(GeneratorConcurrency, BurstCompletionFromATimerThreadArrivesOnTheInstrumentsLoop)
{
    auto hardware = FakeHardwareGenerator::create(Fakes::fakeGeneratorCapabilities());
    auto generator = Generator::create(hardware);
    std::atomic<bool> onLoop {false};
    std::atomic<int> count {0};
    generator->setEventCallback([&](Event event, uint32_t) {
        if (event == Event::GENERATOR_BURST_COMPLETED) {
            onLoop = std::this_thread::get_id() == hardware->eventLoop().threadId();
            ++count;
        }
    });
    generator->setMode(1);
    ASSERT_TRUE(generator->start());
    hardware->raiseBurstCompletedFromTimerThread();
    hardware->waitForEventLoop();
    EXPECT_EQ(count.load(), 1);
    EXPECT_TRUE(onLoop.load());
    EXPECT_FALSE(generator->isRunning());
}

TEST(GeneratorConcurrency, HostRestartsTheBurstFromItsOwnCallback)
{
    auto hardware = FakeHardwareGenerator::create(Fakes::fakeGeneratorCapabilities());
    auto generator = Generator::create(hardware);
    std::mutex mutex;
    std::condition_variable done;
    int completions = 0;
    constexpr int ROUNDS = 50;
    Generator* raw = generator.get();
    generator->setEventCallback([&](Event event, uint32_t) {
        if (event != Event::GENERATOR_BURST_COMPLETED)
            return;
        int seen;
        {
            // Counts under the mutex that the waiting thread's predicate relies on, and lets go of
            // it before start is called.
            std::lock_guard lock(mutex);
            seen = ++completions;
        }
        // Completions 1 to 49 start another burst and the 50th doesn't, so the generator is left
        // stopped.
        if (seen < ROUNDS) {
            EXPECT_TRUE(raw->start());
            // The next burst ends on another thread while this callback still runs.
            hardware->raiseBurstCompletedFromTimerThread();
        }
        done.notify_all();
    });
    generator->setMode(1);
    ASSERT_TRUE(generator->start());
    std::thread([&] { hardware->raiseBurstCompletedFromTimerThread(); }).join();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(done.wait_for(lock, Morvak::Testing::HANG_GUARD, [&] { return completions >= ROUNDS; }));
    }
    hardware->waitForEventLoop();
    EXPECT_FALSE(generator->isRunning());
    // Removes the callback while the mutex, the condition variable and the counter it refers to
    // still exist; they are destroyed before the generator.
    generator->setEventCallback(nullptr);
}

TEST(GeneratorConcurrency, StatusAndStartFromManyThreadsWhileBurstsComplete)
{
    auto hardware = FakeHardwareGenerator::create(Fakes::fakeGeneratorCapabilities());
    auto generator = Generator::create(hardware);
    generator->setMode(1);
    std::atomic<bool> stop {false};
    std::thread events([&] {
        while (!stop)
            hardware->raiseBurstCompletedFromTimerThread();
    });
    std::vector<std::thread> hosts;
    for (int t = 0; t < 4; ++t)
        hosts.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                generator->start();
                const uint32_t status = generator->getStatus();
                // Status 1 is that of a stopped generator, and 0 or 4 may be seen while one runs.
                // A mix such as 5 would fail.
                EXPECT_TRUE(status == 1 || status == 0 || status == 4) << status;
                generator->isBurstActive();
            }
        });
    for (auto& h : hosts)
        h.join();
    // The hosts are joined first, so completions keep coming for as long as they start and read.
    stop = true;
    events.join();
    hardware->waitForEventLoop();
    // Whether the last start or the last completion won is open, so stop has to succeed from
    // either state.
    EXPECT_TRUE(generator->stop());
    EXPECT_FALSE(generator->isRunning());
}

} // namespace
