#include "core/runtime/object.h"

#include <gtest/gtest.h>

#include <atomic>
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
    auto refCounted = std::make_shared<PlainObject>();
    auto hardware = std::make_shared<PlainHardware>();
    int refCountedEmits = 0;
    int hardwareEmits = 0;
    refCounted->removed().connect([&] { ++refCountedEmits; });
    hardware->removed().connect([&] { ++hardwareEmits; });

    EXPECT_FALSE(refCounted->isRemoved());
    EXPECT_FALSE(hardware->isRemoved());
    for (int i = 0; i < 2; ++i) {
        refCounted->markRemoved();
        hardware->markRemoved();
    }
    EXPECT_TRUE(refCounted->isRemoved());
    EXPECT_TRUE(hardware->isRemoved());
    EXPECT_EQ(refCountedEmits, 1);
    EXPECT_EQ(hardwareEmits, 1);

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
        auto a = std::make_shared<PlainEventObject>();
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
    auto object = std::make_shared<PlainEventObject>();
    std::vector<std::string> order;
    object->setEventCallback([&](Event e, uint32_t v) {
        order.push_back("host " + std::to_string(uint32_t(e)) + "," + std::to_string(v));
    });
    object->removed().connect([&] { order.push_back("later slot"); });
    object->markRemoved();
    object->markRemoved();
    EXPECT_EQ(order, (std::vector<std::string> {"host 1,0", "later slot"}));
}

TEST(ObjectModel, NullCallbackStopsDeliveryAndANewOneHearsOnlyLaterEvents)
{
    auto object = std::make_shared<PlainEventObject>();
    std::vector<std::pair<Event, uint32_t>> heard;
    auto record = [&](Event e, uint32_t v) { heard.emplace_back(e, v); };
    object->setEventCallback(record);
    object->emitEvent(Event::OSCILLOSCOPE_TERRABEL_ERROR, 3);
    object->setEventCallback(nullptr);
    object->emitEvent(Event::DATA_READY, 0);
    object->setEventCallback(record);
    object->emitEvent(Event::TRIGGERED, 0);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0], std::make_pair(Event::OSCILLOSCOPE_TERRABEL_ERROR, 3u));
    EXPECT_EQ(heard[1], std::make_pair(Event::TRIGGERED, 0u));
}

TEST(ObjectModel, ReplacedCallbackIsNeverCalledAfterTheSetterReturns)
{
    auto object = std::make_shared<PlainEventObject>();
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
    replaced = true;
    while (newCalls.load() < 100)
        std::this_thread::yield();
    stop = true;
    emitter.join();
    EXPECT_FALSE(lateCall.load());
}

TEST(ObjectModel, ChannelKeepsItsIndex)
{
    AbstractChannel channel(3);
    EXPECT_EQ(channel.getIndex(), 3);
}
