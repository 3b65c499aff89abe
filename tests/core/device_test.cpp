// A front object over fake hardware, through the handle table and the object exports: the
// removal chain from the instrument to the host and the handle, events and io.
#include "core/runtime/abstractdevice.h"
#include "core/runtime/eventloop.h"
#include "core/runtime/handlelist.h"
#include "core/runtime/librarycontext.h"
#include "fake_hardware.h"

#include "libmorvakhw.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

using namespace Morvak;
using namespace std::chrono_literals;

namespace {

// Adds nothing but the inherited constructors, so the tests exercise the behaviour of
// AbstractDevice itself.
struct PlainDevice : AbstractDevice {
    using AbstractDevice::AbstractDevice;
};

// One callback as the host received it, together with whether its handle could still be looked up
// at that moment.
struct HeardEvent {
    uint32_t event;
    uint32_t value;
    bool handleStillResolved;
};

// Passed to the callback as its data pointer. The mutex guards heard, which is filled from the
// thread that raises the event and read by the test thread.
struct Host {
    std::mutex mutex;
    std::vector<HeardEvent> heard;
    HandleList* handles = nullptr;
    uint32_t handle = 0;
};

void onObjectEvent(void* data, uint32_t event, uint32_t value)
{
    auto* host = static_cast<Host*>(data);
    // Looked up before the host's mutex is taken, so the table is not entered with that mutex
    // held. The answer has to be recorded here because the handle may be gone by the time the test
    // looks.
    const bool resolves = host->handles->get(host->handle) != nullptr;
    std::lock_guard lock(host->mutex);
    host->heard.push_back({event, value, resolves});
}

// Brings the library up for each test and keeps the fake instrument apart from the device built on
// it, so a test can raise events on the hardware and watch them arrive through the handle.
struct Device : ::testing::Test {
    std::shared_ptr<LibraryContext> context;
    std::shared_ptr<Morvak::Fakes::FakeHardwareOscilloscope> hardware
        = Morvak::Fakes::FakeHardwareOscilloscope::create();
    Host host;

    Device()
    {
        // Initialisation comes before the context is fetched, and the host's table pointer comes
        // from that context.
        morvak_hw_init();
        context = getLibraryContext();
        host.handles = context->getHandleList();
    }
    ~Device() override
    {
        // The fixture gives up its own reference to the context before the library is shut down;
        // as a member it would otherwise last until after this body.
        context.reset();
        morvak_hw_fini();
    }
    uint32_t open(const std::shared_ptr<AbstractDevice>& device)
    {
        // The handle is stored before the callback is registered, because onObjectEvent reads
        // host.handle and may run on another thread as soon as it is known.
        host.handle = context->getHandleList()->add(device);
        morvak_hw_object_set_event_callback(host.handle, &onObjectEvent, &host);
        return host.handle;
    }
    void drainLibraryLoop()
    {
        std::promise<void> done;
        // Tasks run in the order they were posted, so once this one has run, an erasure queued
        // earlier has run too.
        context->getEventLoop()->post([&] { done.set_value(); });
        ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    }
};

} // namespace

TEST_F(Device, RemovedHardwareReachesTheHostOnceAndThenTheHandleGoes)
{
    const uint32_t handle = open(std::make_shared<PlainDevice>(hardware));
    // Adding the same object again returns the same handle and raises its open count to two; the
    // removal below must drop the handle despite both opens.
    ASSERT_EQ(context->getHandleList()->add(context->getHandleList()->get(handle)), handle); // opened twice
    EXPECT_FALSE(morvak_hw_object_is_removed(handle));

    // Unplugged, on some other thread, and reported twice.
    std::thread([&] {
        hardware->markRemoved();
        hardware->markRemoved();
    }).join();

    drainLibraryLoop();
    std::lock_guard lock(host.mutex);
    // Two markRemoved calls must lead to one event, so the second one has no further effect.
    ASSERT_EQ(host.heard.size(), 1u);
    EXPECT_EQ(host.heard[0].event, uint32_t(MORVAK_HW_EVENT_OBJECT_REMOVED));
    EXPECT_EQ(host.heard[0].value, 0u);
    EXPECT_TRUE(host.heard[0].handleStillResolved); // the host hears before the handle goes
    // False alone is ambiguous: it is also the answer for a device that is present. The last
    // status shows that here the handle itself no longer resolves.
    EXPECT_FALSE(morvak_hw_object_is_removed(handle));
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_INVALID_HANDLE);
}

TEST_F(Device, RemovedFlagIsVisibleUntilTheErasureRuns)
{
    // With the loop stopped the erasure stays queued, which holds open the span in which the
    // object is removed but its handle still resolves.
    context->getEventLoop()->stop();
    const uint32_t handle = open(std::make_shared<PlainDevice>(hardware));
    hardware->markRemoved();
    EXPECT_TRUE(morvak_hw_object_is_removed(handle));
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_SUCCESS);
    // The loop must run again before the drain, or the task that the drain waits for would stay in
    // the queue.
    context->getEventLoop()->start();
    drainLibraryLoop();
    EXPECT_FALSE(morvak_hw_object_is_removed(handle));
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_INVALID_HANDLE);
}

TEST_F(Device, InstrumentEventsReachTheHostOnTheInstrumentsThread)
{
    open(std::make_shared<PlainDevice>(hardware));
    hardware->raiseTerrabelError(3);
    hardware->raiseDataReady();
    // Waits on the instrument's own loop, not the library's, since these events are delivered
    // there. Without the wait, heard could be read before both had arrived.
    hardware->waitForEventLoop();
    std::lock_guard lock(host.mutex);
    ASSERT_EQ(host.heard.size(), 2u);
    EXPECT_EQ(host.heard[0].event, uint32_t(MORVAK_HW_EVENT_OSCILLOSCOPE_TERRABEL_ERROR));
    EXPECT_EQ(host.heard[0].value, 3u);
    EXPECT_EQ(host.heard[1].event, uint32_t(MORVAK_HW_EVENT_DATA_READY));
}

TEST_F(Device, IoAndInterfacesThroughTheHandle)
{
    const uint32_t handle = open(std::make_shared<PlainDevice>(hardware));
    // Masked because the device may offer further interfaces; only the device bit is required.
    EXPECT_EQ(morvak_hw_object_get_interfaces(handle) & MORVAK_HW_INTERFACE_DEVICE,
              uint64_t(MORVAK_HW_INTERFACE_DEVICE));
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_SUCCESS);

    hardware->setIoAnswer(0x7000, {IoResult::DONE, {1, 2, 3, 4}});
    uint8_t out[4] = {};
    // Length goes in as the capacity of out and is set again before the next request, so that a
    // value written by the first call cannot carry over.
    uint32_t length = sizeof out;
    EXPECT_TRUE(morvak_hw_object_io(handle, 0x7000, nullptr, 0, out, &length));
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_SUCCESS);
    EXPECT_EQ(out[3], 4);

    // Version words of 0: not available.
    length = sizeof out;
    EXPECT_FALSE(morvak_hw_object_io(handle, 20, nullptr, 0, out, &length));
    // The two failures are told apart by the last status: a known request without an answer is
    // unsuccessful, while an unknown request code is not supported.
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(morvak_hw_object_io(handle, 0x7fff0000, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
}

TEST_F(Device, IdentityComesFromTheInstrument)
{
    // Built directly on the fake without a handle, so the values come straight through the
    // device's getters.
    PlainDevice device(hardware);
    EXPECT_EQ(device.getSerialNumber(), 1234u);
    EXPECT_EQ(device.getProductId(), 13u);
    EXPECT_EQ(device.getName(), "Fake");
    EXPECT_EQ(device.getNameShort(), "FK");
    EXPECT_EQ(device.getNameSuffix(), "-1");
    EXPECT_EQ(device.getExtraValue(), 2u);
    EXPECT_EQ(device.hardware(), hardware);
}

TEST_F(Device, DestroyedDeviceNoLongerFollowsItsInstrument)
{
    // The counter lives outside the block because it is read after the device has gone. The
    // hardware outlives the device too, so its removal is raised with no device left to pass it
    // on.
    std::atomic<int> removedEmits {0};
    {
        auto device = std::make_shared<PlainDevice>(hardware);
        device->removed().connect([&] { ++removedEmits; });
    }
    hardware->markRemoved();
    EXPECT_EQ(removedEmits.load(), 0);
}
