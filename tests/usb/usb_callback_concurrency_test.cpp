// Close and deregister from inside their own callbacks, and close racing an event flood.
#include "simfixture.h"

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
    for (int i = 0; i < 200 && status == MORVAK_USB_STATUS_BUSY; ++i) {
        status = morvak_usb_open(&entry, nullptr, nullptr, &again);
        if (status == MORVAK_USB_STATUS_BUSY)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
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

} // namespace
