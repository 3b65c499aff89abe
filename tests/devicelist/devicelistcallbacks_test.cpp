/*
 * Checks what a host hears through DeviceListCallbacks when devices are added, removed, opened or
 * closed. Each test registers callbacks, changes the fixture's list or one of its entries, and
 * compares the recorded lines. The callbacks run on the loop thread while the test body runs on
 * its own, so the record is read after sync(), through takeCalls(). The later tests register from
 * inside a running callback.
 */
#include "devicelist_fixture.h"

#include "devicelist/devicelistcallbacks.h"

#include <thread>

using namespace Morvak;
using namespace Morvak::Test;

namespace {

class DeviceListCallbacksTest : public DeviceListFixture {
protected:
    // Records (kind, types, serial) and whether the call ran on the loop thread.
    DeviceListCallbacks::Callback recorder(const std::string& kind)
    {
        return [this, kind](uint32_t types, uint32_t serial) {
            calls.push_back(kind + " " + std::to_string(types) + " " + std::to_string(serial));
            // The flag is sticky: one call on another thread leaves it false for the rest of the
            // test.
            onLoopThread = onLoopThread && std::this_thread::get_id() == loop.threadId();
        };
    }

    std::vector<std::string> takeCalls()
    {
        sync();
        std::vector<std::string> out;
        // Swapping empties the record, so each expectation sees just the calls since the previous
        // takeCalls().
        out.swap(calls);
        return out;
    }

    DeviceListCallbacks callbacks {list};
    std::vector<std::string> calls;
    bool onLoopThread = true;
};

} // namespace

TEST_F(DeviceListCallbacksTest, HostHearsTypesThenSerialOnTheLoopThread)
{
    callbacks.setDeviceAddedCallback(recorder("added"));
    callbacks.setDeviceRemovedCallback(recorder("removed"));
    callbacks.setDeviceCanOpenChangedCallback(recorder("canopen"));

    auto both = FakeDeviceListItem::make(1001, 13, {DeviceType::OSCILLOSCOPE, DeviceType::GENERATOR});
    auto scope = FakeDeviceListItem::make(1002, 13, {DeviceType::OSCILLOSCOPE});
    list.add(both);
    list.add(scope);
    // The mask adds the type bits: oscilloscope 1 plus generator 2 gives 3.
    EXPECT_EQ(takeCalls(), (Log {"added 3 1001", "added 1 1002"}));

    both->setOpened(DeviceType::GENERATOR, "Local");
    both->setClosed(DeviceType::GENERATOR);
    both->setOpened(DeviceType::OSCILLOSCOPE, "Local");
    // Here the mask holds just the type whose state changed, not all types of the device: 2 for
    // the generator's open and close, then 1 for the oscilloscope.
    EXPECT_EQ(takeCalls(), (Log {"canopen 2 1001", "canopen 2 1001", "canopen 1 1001"}));

    list.remove(both);
    EXPECT_EQ(takeCalls(), Log {"removed 3 1001"});
    EXPECT_TRUE(onLoopThread);
}

TEST_F(DeviceListCallbacksTest, NullCallbackClearsAndReplacementTakesOver)
{
    callbacks.setDeviceAddedCallback(recorder("first"));
    list.add(FakeDeviceListItem::make(1));
    EXPECT_EQ(takeCalls(), Log {"first 1 1"});

    callbacks.setDeviceAddedCallback(recorder("second"));
    list.add(FakeDeviceListItem::make(2));
    EXPECT_EQ(takeCalls(), Log {"second 1 2"});

    callbacks.setDeviceAddedCallback(nullptr);
    list.add(FakeDeviceListItem::make(3));
    EXPECT_EQ(takeCalls(), Log {});
}

TEST_F(DeviceListCallbacksTest, CallbackMayChangeAnotherKind)
{
    callbacks.setDeviceAddedCallback([this](uint32_t, uint32_t serial) {
        callbacks.setDeviceRemovedCallback(recorder("removed"));
        calls.push_back("added " + std::to_string(serial));
    });
    auto item = FakeDeviceListItem::make(5);
    list.add(item);
    // The added callback must have run before the removal, since it is what registers the removed
    // callback.
    sync();
    list.remove(item);
    EXPECT_EQ(takeCalls(), (Log {"added 5", "removed 1 5"}));
}

TEST_F(DeviceListCallbacksTest, CallbackMayReplaceAndClearItsOwnKind)
{
    // The first call replaces itself, the second clears itself; both return at once on the
    // loop thread instead of waiting for the call they are in.
    callbacks.setDeviceAddedCallback([this](uint32_t, uint32_t serial) {
        calls.push_back("first " + std::to_string(serial));
        callbacks.setDeviceAddedCallback([this](uint32_t, uint32_t next) {
            calls.push_back("second " + std::to_string(next));
            callbacks.setDeviceAddedCallback(nullptr);
        });
    });
    for (uint32_t serial : {1u, 2u, 3u})
        list.add(FakeDeviceListItem::make(serial));
    // Device 3 leaves no line, because the second call cleared the callback.
    EXPECT_EQ(takeCalls(), (Log {"first 1", "second 2"}));
}
