// A front object over fake hardware, through the handle table and the object exports: the
// removal chain from the instrument to the host and the handle, events and io.
#include "api/librarycontext.h"
#include "core/runtime/eventloop.h"
#include "core/runtime/handlelist.h"
#include "fake_hardware.h"
#include "instruments/abstractdevice.h"

#include "eventually.h"
#include "libmorvakhw.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace Morvak;
using namespace std::chrono_literals;

namespace {

// Adds nothing to the base, so whatever the tests see through it is the behaviour of
// AbstractDevice itself.
struct PlainDevice : AbstractDevice {
    using AbstractDevice::AbstractDevice;
};

struct HeardEvent {
    uint32_t event;
    uint32_t value;
    // Result of a lookup made inside the callback, which lets a test prove the order of event and
    // erasure.
    bool handleStillResolved;
};

// Passed as the callback's data pointer. The mutex guards only the list of events, which is filled
// on whatever thread delivers them; the table pointer and the handle are set before the callback
// is registered and read without a lock.
struct Host {
    std::mutex mutex;
    std::vector<HeardEvent> heard;
    HandleList* handles = nullptr;
    uint32_t handle = 0;
};

void onObjectEvent(void* data, uint32_t event, uint32_t value)
{
    auto* host = static_cast<Host*>(data);
    // The lookup runs before the lock is taken, so the host's mutex is not held during a call into
    // the handle list.
    const bool resolves = host->handles->get(host->handle) != nullptr;
    std::lock_guard lock(host->mutex);
    host->heard.push_back({event, value, resolves});
}

struct Device : ::testing::Test {
    std::shared_ptr<LibraryContext> context;
    std::shared_ptr<Morvak::Fakes::FakeHardwareOscilloscope> hardware
        = Morvak::Fakes::FakeHardwareOscilloscope::create();
    Host host;

    Device()
    {
        // The library is initialised before the context is fetched, and the destructor goes the
        // opposite way.
        morvak_hw_init();
        context = getLibraryContext();
        host.handles = context->getHandleList();
    }
    ~Device() override
    {
        // The fixture's reference to the context is given up before the library is shut down.
        context.reset();
        morvak_hw_fini();
    }
    // Registers the device and listens to it. The handle is stored in host before the callback is
    // set, because onObjectEvent reads it without a lock as soon as an event arrives. One Host
    // follows one handle; a second call would overwrite it.
    uint32_t open(const std::shared_ptr<AbstractDevice>& device)
    {
        host.handle = context->getHandleList()->add(device);
        morvak_hw_object_set_event_callback(host.handle, &onObjectEvent, &host);
        return host.handle;
    }
    // Posts a marker to the library's loop and waits until it has run, by which time the work
    // queued before it has run too. The time limit turns a stuck loop into a failed test instead
    // of a hang. A failed ASSERT leaves only this helper, not the test that called it.
    void drainLibraryLoop()
    {
        std::promise<void> done;
        context->getEventLoop()->post([&] { done.set_value(); });
        ASSERT_EQ(done.get_future().wait_for(Morvak::Testing::HANG_GUARD), std::future_status::ready);
    }
};

} // namespace

TEST_F(Device, RemovedHardwareReachesTheHostOnceAndThenTheHandleGoes)
{
    const uint32_t handle = open(makeObject<PlainDevice>(hardware));
    // Adding the same object again gives back the same handle. The removal below must therefore
    // clear an entry that was added twice.
    ASSERT_EQ(context->getHandleList()->add(context->getHandleList()->get(handle)), handle); // opened twice
    EXPECT_FALSE(morvak_hw_object_is_removed(handle));

    // Unplugged, on some other thread, and reported twice.
    std::thread([&] {
        hardware->markRemoved();
        // The second report must be swallowed: the host's list is expected to hold one event, not
        // two.
        hardware->markRemoved();
    }).join();

    // The erasure of the handle runs on the library's loop, so the checks have to wait for it even
    // though the reporting thread has been joined.
    drainLibraryLoop();
    std::lock_guard lock(host.mutex);
    ASSERT_EQ(host.heard.size(), 1u);
    EXPECT_EQ(host.heard[0].event, uint32_t(MORVAK_HW_EVENT_OBJECT_REMOVED));
    EXPECT_EQ(host.heard[0].value, 0u);
    EXPECT_TRUE(host.heard[0].handleStillResolved); // the host hears before the handle goes
    // False here doesn't mean that the device is still present. The handle no longer resolves, and
    // only the status on the next line tells the two apart.
    EXPECT_FALSE(morvak_hw_object_is_removed(handle));
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_INVALID_HANDLE);
}

TEST_F(Device, RemovedFlagIsVisibleUntilTheErasureRuns)
{
    // With the loop stopped, the erasure that the removal queues can't run. That holds open the
    // short time in which the device is removed but its handle still resolves.
    context->getEventLoop()->stop();
    const uint32_t handle = open(makeObject<PlainDevice>(hardware));
    hardware->markRemoved();
    EXPECT_TRUE(morvak_hw_object_is_removed(handle));
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_SUCCESS);
    // Starting the loop lets the waiting erasure run, and draining it makes sure that it has
    // finished before the handle is asked again.
    context->getEventLoop()->start();
    drainLibraryLoop();
    EXPECT_FALSE(morvak_hw_object_is_removed(handle));
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_INVALID_HANDLE);
}

TEST_F(Device, InstrumentEventsReachTheHostOnTheInstrumentsThread)
{
    open(makeObject<PlainDevice>(hardware));
    hardware->raiseTerrabelError(3);
    hardware->raiseDataReady();
    // The raised events are delivered on the instrument's own loop, not on the library's, so this
    // is the loop to wait for before reading the list.
    hardware->waitForEventLoop();
    std::lock_guard lock(host.mutex);
    ASSERT_EQ(host.heard.size(), 2u);
    EXPECT_EQ(host.heard[0].event, uint32_t(MORVAK_HW_EVENT_OSCILLOSCOPE_TERRABEL_ERROR));
    // The number given to raiseTerrabelError travels unchanged as the value of the event.
    EXPECT_EQ(host.heard[0].value, 3u);
    EXPECT_EQ(host.heard[1].event, uint32_t(MORVAK_HW_EVENT_DATA_READY));
}

TEST_F(Device, IoAndInterfacesThroughTheHandle)
{
    const uint32_t handle = open(makeObject<PlainDevice>(hardware));
    EXPECT_EQ(morvak_hw_object_get_interfaces(handle) & MORVAK_HW_INTERFACE_DEVICE,
              uint64_t(MORVAK_HW_INTERFACE_DEVICE));
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_SUCCESS);

    // A prepared answer of four bytes, exactly the size of the buffer, so the last byte shows that
    // the whole answer was copied.
    hardware->setIoAnswer(0x7000, {IoResult::DONE, {1, 2, 3, 4}});
    uint8_t out[4] = {};
    uint32_t length = sizeof out;
    EXPECT_TRUE(morvak_hw_object_io(handle, 0x7000, nullptr, 0, out, &length));
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_SUCCESS);
    EXPECT_EQ(out[3], 4);

    // Version words of 0: not available.
    length = sizeof out;
    // This request ends as UNSUCCESSFUL, while the code two checks further down ends as
    // NOT_SUPPORTED: a host can tell a value that isn't there from a request nobody answers.
    EXPECT_FALSE(morvak_hw_object_io(handle, 20, nullptr, 0, out, &length));
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(morvak_hw_object_io(handle, 0x7fff0000, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_NOT_SUPPORTED);
}

// The host lets go of a device while its instrument's thread is delivering an event to it:
// the device stays alive until that delivery returns, and goes right after.
TEST_F(Device, DeviceReleasedWhileItsInstrumentRaisesAnEventLivesUntilTheEventIsDelivered)
{
    auto device = makeObject<PlainDevice>(hardware);
    // Watches the device without keeping it alive, so the callback can ask whether something else
    // still does.
    const std::weak_ptr<PlainDevice> weak = device;
    std::promise<void> entered;
    std::promise<void> released;
    // A shared_future can be copied into the callback, which a plain future can't.
    std::shared_future<void> releasedFuture = released.get_future().share();
    auto aliveAfterRelease = std::make_shared<std::atomic<bool>>(false);
    device->setEventCallback([&entered, releasedFuture, weak, aliveAfterRelease](Event, uint32_t) {
        entered.set_value();
        releasedFuture.wait();
        *aliveAfterRelease = !weak.expired();
    });
    hardware->raiseDataReady();
    // The device may be released only once the callback is known to be running; otherwise the test
    // could drop it before the delivery had begun.
    ASSERT_EQ(entered.get_future().wait_for(Morvak::Testing::HANG_GUARD), std::future_status::ready);
    // Gives up the test's only strong reference. From here until the callback returns, the
    // delivery itself has to keep the device alive.
    device.reset();
    released.set_value();
    // Waits until the delivery has returned, since the device is expected to be gone only after
    // that.
    hardware->waitForEventLoop();
    EXPECT_TRUE(aliveAfterRelease->load());
    EXPECT_TRUE(weak.expired());
}

// A host that closes its handle when it hears OBJECT_REMOVED, while the handle is the
// device's only owner.
TEST_F(Device, HostMayCloseTheLastHandleInsideTheRemovedEvent)
{
    struct Closer {
        uint32_t handle = 0;
        std::weak_ptr<AbstractDevice> device;
        int calls = 0;
        int32_t closeStatus = 1;
        bool aliveAfterClose = false;
    } closer;
    auto device = makeObject<PlainDevice>(hardware);
    closer.device = device;
    closer.handle = context->getHandleList()->add(device);
    // Leaves the handle list as the only owner, so closing the handle inside the callback drops
    // the last reference outside the delivery.
    device.reset();
    morvak_hw_object_set_event_callback(
        closer.handle,
        [](void* data, uint32_t event, uint32_t) {
            auto* c = static_cast<Closer*>(data);
            ++c->calls;
            if (event != MORVAK_HW_EVENT_OBJECT_REMOVED)
                return;
            // Closes the handle from within the event it is being told about. The status is read
            // at once, before another library call can replace it.
            morvak_hw_object_close(c->handle);
            c->closeStatus = morvak_hw_get_last_status();
            c->aliveAfterClose = !c->device.expired();
        },
        &closer);

    // The checks follow the join without draining a loop: the removed event is delivered within
    // markRemoved, on the thread that calls it.
    std::thread([&] { hardware->markRemoved(); }).join();
    EXPECT_EQ(closer.calls, 1);
    EXPECT_EQ(closer.closeStatus, MORVAK_HW_STATUS_SUCCESS);
    EXPECT_TRUE(closer.aliveAfterClose);
    EXPECT_TRUE(closer.device.expired());
    // Work that the removal left on the library's loop meets a handle the host has already closed,
    // and the list must still end up empty.
    drainLibraryLoop();
    EXPECT_EQ(context->getHandleList()->size(), 0u);
}

TEST_F(Device, IdentityComesFromTheInstrument)
{
    // Built directly, without a handle; the values below are those the fake hardware reports.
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
    // Declared outside the inner scope because the connected lambda refers to it and the removal
    // comes after the device is gone.
    std::atomic<int> removedEmits {0};
    {
        auto device = makeObject<PlainDevice>(hardware);
        device->removed().connect([&] { ++removedEmits; });
    }
    // The fixture still holds the hardware, so its removal is reported with the device already
    // destroyed. The device must have disconnected by then, or the report would reach a dead
    // object.
    hardware->markRemoved();
    EXPECT_EQ(removedEmits.load(), 0);
}

// A front object opened over an instrument that went just before (its removal signal already
// emitted) is removed from the start instead of never hearing of it.
TEST_F(Device, AFrontOverAnInstrumentAlreadyRemovedIsRemoved)
{
    hardware->markRemoved();
    const auto device = makeObject<PlainDevice>(hardware);
    EXPECT_TRUE(device->isRemoved());
}
