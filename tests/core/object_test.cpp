/*
 * Tests the object base classes: the removed and destroyed signals, tracked connections, and the
 * one event callback a host can set. Signals and events run on the thread that raises them, so
 * simple tests can check results right after the call. The threaded tests hold a callback or slot
 * open with atomics and promises, then see whether another call waits for it. From outside a
 * callback the setter must wait for running calls; from inside one it must not, or threads could
 * block each other.
 */
#include "core/runtime/object.h"
#include "eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Morvak;

namespace {

struct PlainObject : AbstractRefCountObject { };
struct PlainHardware : Object { };
struct PlainEventObject : EventObject { };

} // namespace

TEST(ObjectModel, MarkRemovedSetsTheFlagAndEmitsOnceEmitRemovedRepeats)
{
    auto refCounted = makeObject<PlainObject>();
    auto hardware = std::make_shared<PlainHardware>();
    int refCountedEmits = 0;
    int hardwareEmits = 0;
    refCounted->removed().connect([&] { ++refCountedEmits; });
    hardware->removed().connect([&] { ++hardwareEmits; });

    EXPECT_FALSE(refCounted->isRemoved());
    EXPECT_FALSE(hardware->isRemoved());
    // The second round finds both objects already marked, so it must not emit again.
    for (int i = 0; i < 2; ++i) {
        refCounted->markRemoved();
        hardware->markRemoved();
    }
    EXPECT_TRUE(refCounted->isRemoved());
    EXPECT_TRUE(hardware->isRemoved());
    EXPECT_EQ(refCountedEmits, 1);
    EXPECT_EQ(hardwareEmits, 1);

    // emitRemoved ignores the flag and emits on each call: one more makes 2, two more make 3.
    refCounted->emitRemoved();
    hardware->emitRemoved();
    hardware->emitRemoved();
    EXPECT_EQ(refCountedEmits, 2);
    EXPECT_EQ(hardwareEmits, 3);
}

TEST(ObjectModel, DestructionEmitsDestroyed)
{
    int destroyed = 0;
    {
        auto a = makeObject<PlainEventObject>();
        auto b = std::make_shared<PlainHardware>();
        a->destroyed().connect([&] { ++destroyed; });
        b->destroyed().connect([&] { ++destroyed; });
    }
    EXPECT_EQ(destroyed, 2);
}

TEST(ObjectModel, ObjectDisconnectsTrackedConnectionsWhenDestroyed)
{
    VoidSignal source;
    int calls = 0;
    {
        auto hardware = std::make_shared<PlainHardware>();
        // The slot refers to a local of this test, but its life is tied to hardware: once hardware
        // is destroyed, source must have no slot left to call.
        hardware->track(source.connect([&calls] { ++calls; }));
        source();
        EXPECT_EQ(calls, 1);
    }
    source();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(source.num_slots(), 0u);
}

TEST(ObjectModel, HostHearsRemovedOnceAndBeforeSlotsConnectedLater)
{
    auto object = makeObject<PlainEventObject>();
    std::vector<std::string> order;
    object->setEventCallback([&](Event e, uint32_t v) {
        order.push_back("host " + std::to_string(uint32_t(e)) + "," + std::to_string(v));
    });
    // Connected after the callback was set, so it must run after the host hears of the removal.
    // The second markRemoved adds nothing to the order.
    object->removed().connect([&] { order.push_back("later slot"); });
    object->markRemoved();
    object->markRemoved();
    EXPECT_EQ(order, (std::vector<std::string> {"host 1,0", "later slot"}));
}

TEST(ObjectModel, NullCallbackStopsDeliveryAndANewOneHearsOnlyLaterEvents)
{
    auto object = makeObject<PlainEventObject>();
    std::vector<std::pair<Event, uint32_t>> heard;
    auto record = [&](Event e, uint32_t v) { heard.emplace_back(e, v); };
    object->setEventCallback(record);
    object->emitEvent(Event::OSCILLOSCOPE_TERRABEL_ERROR, 3);
    object->setEventCallback(nullptr);
    // No callback is set at this point, so the event is dropped; it is not kept for the callback
    // that is set next.
    object->emitEvent(Event::DATA_READY, 0);
    object->setEventCallback(record);
    object->emitEvent(Event::TRIGGERED, 0);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0], std::make_pair(Event::OSCILLOSCOPE_TERRABEL_ERROR, 3u));
    EXPECT_EQ(heard[1], std::make_pair(Event::TRIGGERED, 0u));
}

TEST(ObjectModel, ReplacedCallbackIsNeverCalledAfterTheSetterReturns)
{
    auto object = makeObject<PlainEventObject>();
    std::atomic<bool> replaced {false};
    std::atomic<bool> lateCall {false};
    std::atomic<int> newCalls {0};
    object->setEventCallback([&](Event, uint32_t) {
        if (replaced.load())
            lateCall = true;
    });
    std::atomic<bool> stop {false};
    std::thread emitter([&] {
        while (!stop.load())
            object->emitEvent(Event::DATA_READY, 0);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    object->setEventCallback([&](Event, uint32_t) { ++newCalls; });
    // Set only after the setter has returned, because a call of the old callback that was still
    // running before that is allowed. A call that sees the flag started too late.
    replaced = true;
    // A hundred calls of the new callback give the emitter many chances to reach the old one by
    // mistake before the check.
    while (newCalls.load() < 100)
        std::this_thread::yield();
    stop = true;
    emitter.join();
    EXPECT_FALSE(lateCall.load());
}

TEST(ObjectModel, ObjectWhoseLastOwnerGoesInsideItsCallbackLivesUntilTheCallReturns)
{
    // A server raising an event through `this` while the host drops the last reference from
    // inside the callback (closing its handle does exactly that).
    auto owner = makeObject<PlainEventObject>();
    // Calling through a raw pointer means that the test holds no reference of its own during the
    // event. Once owner is reset, only a reference held by emitEvent itself keeps the object, and
    // the callback stored in it, alive.
    PlainEventObject* raw = owner.get();
    const std::weak_ptr<PlainEventObject> weak = owner;
    bool aliveAfterRelease = false;
    raw->setEventCallback([&](Event, uint32_t) {
        owner.reset();
        aliveAfterRelease = !weak.expired();
    });
    raw->emitEvent(Event::SERVER_STATUS_CHANGED, 0);
    EXPECT_TRUE(aliveAfterRelease);
    // That reference must be gone when emitEvent returns, or the object would leak.
    EXPECT_TRUE(weak.expired());
}

TEST(ObjectModel, CallbackMayReplaceAndClearItself)
{
    auto object = makeObject<PlainEventObject>();
    std::vector<std::string> heard;
    object->setEventCallback([&](Event, uint32_t value) {
        heard.push_back("first " + std::to_string(value));
        // Event 1 reaches the first callback, which installs this one; event 2 reaches this one,
        // which clears itself; event 3 reaches nobody.
        object->setEventCallback([&](Event, uint32_t next) {
            heard.push_back("second " + std::to_string(next));
            object->setEventCallback(nullptr);
        });
    });
    for (uint32_t value : {1u, 2u, 3u})
        object->emitEvent(Event::DATA_READY, value);
    EXPECT_EQ(heard, (std::vector<std::string> {"first 1", "second 2"}));
}

// The guarantee when a callback is cleared while it runs on another thread: from outside every
// callback the setter returns only after the running call has ended.
TEST(ObjectModel, ClearingWhileTheCallbackRunsElsewhereReturnsAfterThatCallEnds)
{
    using namespace std::chrono_literals;
    auto object = makeObject<PlainEventObject>();
    std::promise<void> entered;
    std::atomic<bool> leave {false};
    std::atomic<bool> callEnded {false};
    object->setEventCallback([&](Event, uint32_t) {
        entered.set_value();
        while (!leave.load())
            std::this_thread::yield();
        callEnded = true;
    });
    std::thread emitter([&] { object->emitEvent(Event::DATA_READY, 0); });
    // Clearing must not start before the callback is known to be running, or there would be no
    // call to wait for.
    entered.get_future().wait();

    auto clearing = std::async(std::launch::async, [&] {
        object->setEventCallback(nullptr);
        return callEnded.load();
    });
    // The setter must still be blocked here, since the callback cannot end until leave is set. A
    // slow start of the thread also gives a timeout, so load on the machine cannot fail this line.
    EXPECT_EQ(clearing.wait_for(50ms), std::future_status::timeout);
    leave = true;
    EXPECT_TRUE(clearing.get());
    emitter.join();
}

// The last fini waits for the event deliveries still running; a removal emission counts as one,
// because a slot's tracked owner may hold an instrument's last reference until the emission
// ends, and releasing it may still stop the instrument through the stand-ins.
TEST(ObjectModel, WaitingForDeliveriesWaitsForARemovalEmissionStillRunning)
{
    using namespace std::chrono_literals;
    for (const bool first : {true, false}) {
        SCOPED_TRACE(first ? "markRemoved" : "emitRemoved");
        auto hardware = std::make_shared<PlainHardware>();
        // Marked before the slot is connected, so that the emitter thread makes a repeated
        // emission. With the slot already connected, this call would spin in it on the test's own
        // thread, where nothing could set leave.
        if (!first)
            hardware->markRemoved();
        std::promise<void> entered;
        std::atomic<bool> leave {false};
        hardware->removed().connect([&] {
            entered.set_value();
            while (!leave.load())
                std::this_thread::yield();
        });
        std::thread emitter([&] { first ? hardware->markRemoved() : hardware->emitRemoved(); });
        entered.get_future().wait();

        auto waiting = std::async(std::launch::async, [] { waitForHostCallbackDeliveries(); });
        EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
        leave = true;
        waiting.get();
        emitter.join();
    }
}

// From inside a callback the setter does not wait for other running calls: two threads that
// clear the callback from inside their calls, each while the other's call runs, both return.
TEST(ObjectModel, ClearingFromInsideCallbacksOnTwoThreadsDoesNotWaitForEachOther)
{
    using namespace std::chrono_literals;
    auto object = makeObject<PlainEventObject>();
    std::atomic<int> inside {0};
    std::atomic<int> cleared {0};
    object->setEventCallback([&](Event, uint32_t) {
        ++inside;
        // Holds each call until the other has started, so both are running when they clear the
        // callback. A setter that waited for other calls here would leave each thread waiting for
        // the other.
        while (inside.load() < 2)
            std::this_thread::yield();
        object->setEventCallback(nullptr);
        ++cleared;
    });
    auto first = std::async(std::launch::async, [&] { object->emitEvent(Event::DATA_READY, 1); });
    auto second = std::async(std::launch::async, [&] { object->emitEvent(Event::DATA_READY, 2); });
    // The limited wait turns a deadlock into a failed assertion at this point.
    ASSERT_EQ(first.wait_for(Morvak::Testing::HANG_GUARD), std::future_status::ready);
    ASSERT_EQ(second.wait_for(Morvak::Testing::HANG_GUARD), std::future_status::ready);
    EXPECT_EQ(cleared.load(), 2);
}
