// Close and deregister from inside their own callbacks, and close racing an event flood.
#include "eventually.h"
#include "simfixture.h"

#include <gmock/gmock.h>

#include <cstdlib>

namespace {

using CallbackConcurrency = SimUsbTest;

struct Closer {
    morvak_usb_device_handle handle = nullptr;
    std::atomic<int> calls {0};
    std::atomic<uint32_t> closeStatus {UINT32_MAX};
    static void onEvent(uint32_t, void* context)
    {
        auto* self = static_cast<Closer*>(context);
        if (self->calls.fetch_add(1) == 0)
            self->closeStatus = morvak_usb_close(self->handle);
    }
};

TEST_F(CallbackConcurrency, CloseInsideTheDeviceCallbackReturnsAtOnceAndEndsTheCallbacks)
{
    auto entry = entryOf(bootFx2(plug("fx2test", 7)));
    const auto device = bus->find(entry.device_id);
    Closer closer;
    ASSERT_EQ(morvak_usb_open(&entry, &Closer::onEvent, &closer, &closer.handle), MORVAK_USB_SUCCESS);
    ASSERT_EQ(morvak_usb_event_pipe_enable(closer.handle, 0x88), MORVAK_USB_SUCCESS);
    for (int i = 0; i < 20; ++i)
        device->raiseEvent(MORVAK_USB_EVENT_DATA_READY);
    bus->drain();
    EXPECT_EQ(closer.calls.load(), 1);
    EXPECT_EQ(closer.closeStatus.load(), MORVAK_USB_SUCCESS);
    // The device is released shortly after (off the bus thread) and can be opened again.
    morvak_usb_device_handle again = nullptr;
    uint32_t status = MORVAK_USB_STATUS_BUSY;
    Morvak::Testing::eventually([&] {
        status = morvak_usb_open(&entry, nullptr, nullptr, &again);
        return status != MORVAK_USB_STATUS_BUSY;
    });
    ASSERT_EQ(status, MORVAK_USB_SUCCESS);
    morvak_usb_close(again);
}

struct Deregisterer {
    uint32_t id = 0;
    std::atomic<int> calls {0};
    std::atomic<uint32_t> status {UINT32_MAX};
    static void onEvent(void* user, uint32_t, const morvak_usb_device_list_entry*)
    {
        auto* self = static_cast<Deregisterer*>(user);
        if (self->calls.fetch_add(1) == 0)
            self->status = morvak_usb_deregister_device_list_event_callback(self->id);
    }
};

TEST_F(CallbackConcurrency, DeregisterInsideTheListCallbackReturnsAtOnce)
{
    Deregisterer d;
    ASSERT_EQ(morvak_usb_register_device_list_event_callback(&Deregisterer::onEvent, &d, &d.id),
              MORVAK_USB_SUCCESS);
    for (uint32_t serial = 0; serial < 10; ++serial)
        plug("fx2test", serial);
    bus->drain();
    EXPECT_EQ(d.calls.load(), 1);
    EXPECT_EQ(d.status.load(), MORVAK_USB_SUCCESS);
}

struct Counter {
    std::atomic<bool> closed {false};
    std::atomic<int> lateCalls {0};
    std::atomic<int> calls {0};
    static void onEvent(uint32_t, void* context)
    {
        auto* self = static_cast<Counter*>(context);
        if (self->closed.load())
            ++self->lateCalls;
        ++self->calls;
        std::this_thread::yield();
    }
};

TEST_F(CallbackConcurrency, NoCallbackRunsAfterCloseReturnsUnderAnEventFlood)
{
    for (int round = 0; round < 20; ++round) {
        auto entry = entryOf(bootFx2(plug("fx2test", 7)));
        const auto device = bus->find(entry.device_id);
        auto counter = std::make_unique<Counter>();
        morvak_usb_device_handle h = nullptr;
        ASSERT_EQ(morvak_usb_open(&entry, &Counter::onEvent, counter.get(), &h), MORVAK_USB_SUCCESS);
        ASSERT_EQ(morvak_usb_event_pipe_enable(h, 0x88), MORVAK_USB_SUCCESS);
        std::atomic<bool> stop {false};
        std::thread flood([&] {
            while (!stop)
                device->raiseEvent(MORVAK_USB_EVENT_DATA_READY);
        });
        while (counter->calls.load() < 5)
            std::this_thread::yield();
        ASSERT_EQ(morvak_usb_close(h), MORVAK_USB_SUCCESS);
        counter->closed = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        stop = true;
        flood.join();
        bus->drain();
        EXPECT_EQ(counter->lateCalls.load(), 0);
        bus->unplug(entry.device_id);
        bus->drain();
    }
}

// A device callback still running while the process exits, closing its device as a host's last
// reference does: the close is handed over to the thread that runs such work after that thread's
// own exit step has run. It must touch nothing destroyed and start no thread.
namespace AtExit {
std::atomic<bool> entered {false};
std::atomic<bool> exiting {false};
std::atomic<bool> closed {false};
morvak_usb_device_handle handle = nullptr;

void onEvent(uint32_t, void*)
{
    if (entered.exchange(true))
        return;
    while (!exiting.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    morvak_usb_close(handle);
    closed = true;
}

// Registered before the library's exit steps exist, so it runs after all of them.
void lastAtExit()
{
    exiting = true;
    for (const auto begun = std::chrono::steady_clock::now();
         !closed.load() && std::chrono::steady_clock::now() - begun < Morvak::Testing::HANG_GUARD;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::_Exit(closed.load() ? 0 : 3);
}
} // namespace AtExit

TEST_F(CallbackConcurrency, ACloseHandedOverWhileTheProcessExitsIsKeptNotRun)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit(&AtExit::lastAtExit);
            // A fini makes the library's exit steps; a new start follows.
            morvak_usb_fini();
            start(std::make_shared<UsbSim::RealClock>());
            auto entry = entryOf(bootFx2(plug("fx2test", 7)));
            const auto device = bus->find(entry.device_id);
            if (morvak_usb_open(&entry, &AtExit::onEvent, nullptr, &AtExit::handle) != MORVAK_USB_SUCCESS
                || morvak_usb_event_pipe_enable(AtExit::handle, 0x88) != MORVAK_USB_SUCCESS)
                std::_Exit(2);
            device->raiseEvent(MORVAK_USB_EVENT_DATA_READY);
            while (!AtExit::entered.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::exit(0);
        },
        // A sanitizer's report would not change the exit status of a process that ends this way.
        testing::ExitedWithCode(0), testing::Not(testing::HasSubstr("Sanitizer")));
}

} // namespace
