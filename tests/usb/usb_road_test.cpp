// The road through the C interface with the USB watcher over the simulator and the dummy
// product table: hot-plug in and out with the host's callbacks, the rescan that waits for a
// device given firmware, and removal at every transfer of an item's creation.
#include "dummy_product_table.h"

#include "simfixture.h"

#include "libmorvakhw.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct HostLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> calls;

    static void added(void* data, uint32_t types, uint32_t serial)
    {
        static_cast<HostLog*>(data)->add("added", types, serial);
    }
    static void removed(void* data, uint32_t types, uint32_t serial)
    {
        static_cast<HostLog*>(data)->add("removed", types, serial);
    }
    void add(const char* what, uint32_t types, uint32_t serial)
    {
        std::lock_guard lock(mutex);
        calls.push_back(std::string(what) + " " + std::to_string(types) + " " + std::to_string(serial));
        changed.notify_all();
    }
    bool waitFor(const std::string& call)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5),
                                [&] { return std::find(calls.begin(), calls.end(), call) != calls.end(); });
    }
};

class UsbRoad : public SimUsbTest {
protected:
    void SetUp() override
    {
        SimUsbTest::SetUp();
        morvak_hw_init();
        morvak_hw_devicelist_set_callback_device_added(&HostLog::added, &log);
        morvak_hw_devicelist_set_callback_device_removed(&HostLog::removed, &log);
    }
    void TearDown() override
    {
        morvak_hw_devicelist_set_callback_device_added(nullptr, nullptr);
        morvak_hw_devicelist_set_callback_device_removed(nullptr, nullptr);
        morvak_hw_fini();
        SimUsbTest::TearDown();
    }
    std::string itemName(uint32_t serial)
    {
        const uint32_t handle = morvak_hw_devicelist_get_item_by_serial_number(serial);
        char name[64] = {};
        morvak_hw_devicelistitem_get_name(handle, name, sizeof name);
        morvak_hw_object_close(handle);
        return name;
    }

    Morvak::Test::DummyProductTable dummy;
    HostLog log;
};

TEST_F(UsbRoad, HotPlugInAndOut)
{
    EXPECT_TRUE(morvak_hw_devicelist_set_usb_hotplug_detect_enabled(1));
    plug("fx2test", 4711);
    ASSERT_TRUE(log.waitFor("added 3 4711"));
    EXPECT_EQ(morvak_hw_devicelist_get_count(), 1u);
    EXPECT_EQ(itemName(4711).rfind("Dummy FX2", 0), 0u);
    bus->unplug(bus->devices().back().device_id);
    ASSERT_TRUE(log.waitFor("removed 3 4711"));
    EXPECT_EQ(morvak_hw_devicelist_get_count(), 0u);
    EXPECT_EQ(morvak_hw_devicelist_get_item_by_serial_number(4711), 0u);
}

TEST_F(UsbRoad, RescanWaitsForTheDeviceItGaveFirmware)
{
    morvak_hw_devicelist_set_usb_hotplug_detect_enabled(0);
    plug("fx2test", 815);
    bus->drain();
    EXPECT_EQ(morvak_hw_devicelist_get_count(), 0u);
    morvak_hw_devicelist_set_usb_hotplug_detect_enabled(1);
    morvak_hw_devicelist_update();
    EXPECT_EQ(morvak_hw_devicelist_get_count(), 1u) << "listed when the update returns";
    EXPECT_TRUE(log.waitFor("added 3 815"));
}

// The device leaves at each transfer of its item's creation in turn: no crash, and no item of a
// device that is gone stays listed.
TEST_F(UsbRoad, RemovalAtEveryTransferOfItemCreation)
{
    morvak_hw_devicelist_set_usb_hotplug_detect_enabled(0);
    for (uint64_t n = 1; n <= 16; ++n) {
        SCOPED_TRACE(n);
        const uint64_t id = bootFx2(plug("fx2test", static_cast<uint32_t>(1000 + n)));
        bus->drain();
        bus->find(id)->faults([n](UsbSim::DeviceFaults& f) { f.removeAtTransfer = n; });
        morvak_hw_devicelist_update();
        bus->drain();
        if (bus->find(id) && !bus->find(id)->gone()) {
            // Created before the n-th transfer: listed, then taken away.
            EXPECT_EQ(morvak_hw_devicelist_get_count(), 1u);
            bus->unplug(id);
            bus->drain();
        }
        EXPECT_EQ(morvak_hw_devicelist_get_count(), 0u);
    }
}

// The host lets go of everything (the instrument's handle, the entry's handle, the entry) and
// rescans at once, many times over: each call that lets go has given the device back when it
// returns, so the rescan lists it again, never as busy, and it opens again.
TEST_F(UsbRoad, AnEntryLetGoIsListedAndOpensAgainAtOnce)
{
    morvak_hw_devicelist_set_usb_hotplug_detect_enabled(0);
    bootFx2(plug("fx2test", 77));
    bus->drain();
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        morvak_hw_devicelist_update();
        ASSERT_EQ(morvak_hw_devicelist_get_count(), 1u);
        const uint32_t item = morvak_hw_devicelist_get_item_by_serial_number(77);
        ASSERT_NE(item, 0u);
        ASSERT_TRUE(morvak_hw_devicelistitem_can_open(item, MORVAK_HW_DEVICETYPE_OSCILLOSCOPE));
        const uint32_t scope = morvak_hw_devicelistitem_open_oscilloscope(item);
        ASSERT_NE(scope, 0u);
        if (round % 2 == 0) {
            morvak_hw_object_close(scope);
            morvak_hw_object_close(item);
            morvak_hw_devicelist_remove_device(77, 0);
        } else {
            // Removed while the instrument is open, then closed.
            morvak_hw_devicelist_remove_device(77, 1);
            morvak_hw_object_close(item);
            morvak_hw_object_close(scope);
        }
        ASSERT_EQ(morvak_hw_devicelist_get_count(), 0u);
    }
}

} // namespace
