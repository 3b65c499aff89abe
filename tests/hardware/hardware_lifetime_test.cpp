#include "hardware/hardware.h"

#include "core/runtime/hostcallback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "eventually.h"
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
    ASSERT_EQ(destroyed.wait_for(Morvak::Testing::HANG_GUARD), std::future_status::ready);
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

// The slot that forwards an instrument's events to its front object tracks that object, and the
// tracked reference goes only when the whole emission ends, after the host callback returned: if
// the host closed the handle in the callback, that release destroys the front object and hands
// the instrument's destruction to a thread of its own. The last fini waits for the emission, so
// that the hand-off it may start is joined before the fini returns.
TEST(HardwareLifetime, WaitingForDeliveriesWaitsForAnEventEmissionStillRunning)
{
    using namespace std::chrono_literals;
    auto scope = Fakes::FakeHardwareOscilloscope::create();
    std::promise<void> entered;
    std::atomic<bool> leave {false};
    scope->eventSignal().connect([&](Event, uint32_t) {
        entered.set_value();
        while (!leave.load())
            std::this_thread::yield();
    });
    scope->raiseDataReady();
    entered.get_future().wait();

    auto waiting = std::async(std::launch::async, [] { waitForHostCallbackDeliveries(); });
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    leave = true;
    waiting.get();
    scope->waitForEventLoop();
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

// A driver whose constructor forgot to start its loop: its events would queue forever.
class LoopNeverStarted final : public AbstractHardware {
public:
    explicit LoopNeverStarted(std::atomic<int>& destroyed) : m_destroyed(destroyed) { }
    ~LoopNeverStarted() override { ++m_destroyed; }

private:
    std::atomic<int>& m_destroyed;
};

TEST(HardwareLifetime, MakeHardwareRefusesAnInstrumentWhoseLoopDidNotStart)
{
    std::atomic<int> destroyed {0};
    EXPECT_THROW(makeHardware<LoopNeverStarted>(destroyed), std::logic_error);
    EXPECT_EQ(destroyed.load(), 1) << "the refused object is destroyed, not leaked";
}

// A driver whose destructor forgot to stop its loop first: an event could run on the
// half-destroyed object. A debug build stops at the base destructor.
class LoopNeverStopped final : public AbstractHardware {
public:
    LoopNeverStopped() { startEventLoop(); }
};

TEST(HardwareLifetime, ADestructorLeavingTheLoopRunningIsCaughtInDebugBuilds)
{
#if defined(NDEBUG)
    GTEST_SKIP() << "a debug check";
#elif defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "death tests fork a threaded process, which TSan does not support";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(makeHardware<LoopNeverStopped>().reset(), "left the event loop running");
#endif
}

} // namespace
