#include "hardware/hardware.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "fake_hardware.h"

using namespace Morvak;

namespace {

// Destruction of an instrument must never join its own event-loop thread.
TEST(HardwareLifetime, LastReferenceReleasedOnItsOwnLoop)
{
    std::promise<std::thread::id> destroyedOn;
    auto destroyed = destroyedOn.get_future();
    std::thread::id loopThread;
    {
        auto scope = Fakes::FakeHardwareOscilloscope::create();
        loopThread = scope->eventLoop().threadId();
        scope->destroyed().connect([&destroyedOn] { destroyedOn.set_value(std::this_thread::get_id()); });
        auto& loop = scope->eventLoop();
        // The task holds the only reference once the scope variable is gone, and may run
        // before post has returned: post must not touch the loop once the task can run.
        loop.post([held = std::move(scope)]() mutable { held.reset(); });
    }
    ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_NE(destroyed.get(), loopThread);
}

TEST(HardwareLifetime, EventsQueuedBeforeDestructionStillRun)
{
    std::atomic<int> events {0};
    {
        auto scope = Fakes::FakeHardwareOscilloscope::create();
        scope->eventSignal().connect([&events](Event, uint32_t) { ++events; });
        for (int i = 0; i < 100; ++i)
            scope->raiseDataReady();
    }
    EXPECT_EQ(events.load(), 100);
}

TEST(HardwareLifetime, VerifyTwinSwappedWhileRead)
{
    auto scope = Fakes::FakeHardwareOscilloscope::create();
    std::atomic<bool> done {false};
    std::thread reader([&] {
        while (!done.load()) {
            const auto twin = scope->verify();
            ASSERT_NE(twin, nullptr);
            (void)twin->kind();
        }
    });
    for (int i = 0; i < 1000; ++i)
        scope->setVerify(std::make_shared<AbstractHardwareOscilloscopeVerifyFX2>(&scope->capabilities()));
    done = true;
    reader.join();
    EXPECT_EQ(scope->verify()->kind(), 4098u);
}

} // namespace
