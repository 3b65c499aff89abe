// An instrument pulled out through the C interface, over the dummy family's test drivers on
// the simulator: removal at every transfer of creation, open, block and stream measurements;
// a hardware constructor that throws; a host keeping only the generator; an open right after a
// close while the closed object is still in its host callback; handles closed while events flood
// in.
#include "dummy_product_table.h"
#include "event_flood.h"
#include "removal_count.h"
#include "simfixture.h"

#include "core/runtime/handoff.h"
#include "eventually.h"
#include "libmorvakhw.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace {

class UsbUnplug : public SimUsbTest {
protected:
    void SetUp() override
    {
        SimUsbTest::SetUp();
        morvak_hw_init();
        morvak_hw_devicelist_set_usb_hotplug_detect_enabled(0);
    }
    void TearDown() override
    {
        morvak_hw_fini();
        SimUsbTest::TearDown();
    }
    // A device with firmware, listed by an update; its bus id (0 when it left meanwhile).
    uint64_t listed(uint32_t serial, std::optional<uint64_t> removeAt = std::nullopt)
    {
        const uint64_t id = bootFx2(plug("fx2test", serial));
        bus->drain();
        if (removeAt)
            bus->find(id)->faults([removeAt](UsbSim::DeviceFaults& f) { f.removeAtTransfer = removeAt; });
        morvak_hw_devicelist_update();
        bus->drain();
        return id;
    }
    // A block measurement, then a few stream reads; every call may meet a removed device.
    static void measure(uint32_t scope)
    {
        morvak_hw_oscilloscope_set_measure_mode(scope, 2);
        morvak_hw_oscilloscope_set_sample_rate(scope, 1e5);
        morvak_hw_oscilloscope_set_record_length(scope, 500);
        morvak_hw_oscilloscope_channel_set_enabled(scope, 0, 1);
        morvak_hw_oscilloscope_channel_set_enabled(scope, 1, 1);
        std::vector<float> a(500), b(500);
        if (morvak_hw_oscilloscope_start(scope)) {
            for (int i = 0; i < 200 && !morvak_hw_oscilloscope_is_data_ready(scope); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            morvak_hw_oscilloscope_get_data_2ch(scope, a.data(), b.data(), 0, 500);
        }
        morvak_hw_oscilloscope_set_measure_mode(scope, 1);
        if (morvak_hw_oscilloscope_start(scope)) {
            for (int i = 0; i < 50; ++i) {
                morvak_hw_oscilloscope_is_data_ready(scope);
                morvak_hw_oscilloscope_get_data_2ch(scope, a.data(), b.data(), 0, 500);
            }
            morvak_hw_oscilloscope_stop(scope);
        }
    }

    Morvak::Test::DummyProductTable dummy;
};

TEST_F(UsbUnplug, ABlockMeasurementRunsOnTheTestDriver)
{
    listed(99);
    const uint32_t item = morvak_hw_devicelist_get_item_by_serial_number(99);
    ASSERT_NE(item, 0u);
    const uint32_t scope = morvak_hw_devicelistitem_open_oscilloscope(item);
    morvak_hw_object_close(item);
    ASSERT_NE(scope, 0u);
    morvak_hw_oscilloscope_set_measure_mode(scope, 2);
    morvak_hw_oscilloscope_set_sample_rate(scope, 1e5);
    morvak_hw_oscilloscope_set_record_length(scope, 64);
    morvak_hw_oscilloscope_channel_set_enabled(scope, 0, 1);
    ASSERT_TRUE(morvak_hw_oscilloscope_start(scope)) << morvak_hw_get_last_status();
    ASSERT_TRUE(
        Morvak::Testing::eventually([&] { return morvak_hw_oscilloscope_is_data_ready(scope) != 0; }));
    std::vector<float> a(64, -99.0f);
    EXPECT_EQ(morvak_hw_oscilloscope_get_data_1ch(scope, a.data(), 0, 64), 64u);
    EXPECT_NE(a[1], a[2]) << "tagged codes, each sample its own value";
    morvak_hw_object_close(scope);
}

// The device leaves at transfer N of its life, for every N until the whole scenario runs clear.
TEST_F(UsbUnplug, RemovalAtEveryTransferReachesTheHostAndLaterCallsFail)
{
    int removedDuringScenario = 0;
    for (uint64_t n = 1; n <= 400; ++n) {
        SCOPED_TRACE(n);
        const uint32_t serial = static_cast<uint32_t>(2000 + n);
        const uint64_t id = listed(serial, n);
        const uint32_t item = morvak_hw_devicelist_get_item_by_serial_number(serial);
        if (item == 0)
            continue; // gone during creation
        const uint32_t scope = morvak_hw_devicelistitem_open_oscilloscope(item);
        morvak_hw_object_close(item);
        if (scope == 0)
            continue;
        Removals removals;
        morvak_hw_object_set_event_callback(scope, &Removals::callback, &removals);
        measure(scope);
        const bool goneAlready = bus->find(id) == nullptr || bus->find(id)->gone();
        if (goneAlready)
            ++removedDuringScenario;
        else
            bus->unplug(id);
        bus->drain();
        EXPECT_TRUE(removals.waitForRemoval());
        // Removed, or its handle already erased: either way a start fails with a status.
        EXPECT_FALSE(morvak_hw_oscilloscope_start(scope));
        EXPECT_LT(morvak_hw_get_last_status(), 0);
        morvak_hw_object_set_event_callback(scope, nullptr, nullptr);
        morvak_hw_object_close(scope);
        if (!goneAlready) {
            std::printf("scenario clear at transfer %llu, %d removals inside it\n", (unsigned long long)n,
                        removedDuringScenario);
            break; // the scenario ran clear: every later N is beyond it
        }
    }
    EXPECT_GT(removedDuringScenario, 10);
}

TEST_F(UsbUnplug, AHostKeepingOnlyTheGeneratorHearsTheRemoval)
{
    const uint64_t id = listed(77);
    const uint32_t item = morvak_hw_devicelist_get_item_by_serial_number(77);
    ASSERT_NE(item, 0u);
    const uint32_t generator = morvak_hw_devicelistitem_open_generator(item);
    morvak_hw_object_close(item);
    ASSERT_NE(generator, 0u);
    Removals removals;
    morvak_hw_object_set_event_callback(generator, &Removals::callback, &removals);
    bus->unplug(id);
    EXPECT_TRUE(removals.waitForRemoval());
    EXPECT_FALSE(morvak_hw_generator_start(generator));
    EXPECT_LT(morvak_hw_get_last_status(), 0);
    morvak_hw_object_set_event_callback(generator, nullptr, nullptr);
    morvak_hw_object_close(generator);
}

TEST_F(UsbUnplug, AConstructorThatThrowsThenARemoval)
{
    Morvak::Test::setDummyOpenHook([] { throw std::runtime_error("constructor failed"); });
    const uint64_t id = listed(55);
    Morvak::Test::setDummyOpenHook({});
    bus->unplug(id);
    bus->drain();
    EXPECT_EQ(morvak_hw_devicelist_get_item_by_serial_number(55), 0u);
}

// The host closes a handle while its callback runs on the instrument's thread: the close waits
// for that call to return (once close returns, no call of the callback runs), and the front
// object may still be in the rest of its event delivery; the instrument counts as open until
// that object goes. An open right after the close waits for it instead of failing.
TEST_F(UsbUnplug, AnOpenRightAfterACloseWaitsForTheClosedObjectsLastDelivery)
{
    listed(44);
    const uint32_t item = morvak_hw_devicelist_get_item_by_serial_number(44);
    ASSERT_NE(item, 0u);
    const uint32_t scope = morvak_hw_devicelistitem_open_oscilloscope(item);
    ASSERT_NE(scope, 0u);
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool inside = false;
        bool released = false;
    } gate;
    morvak_hw_object_set_event_callback(
        scope,
        [](void* data, uint32_t, uint32_t) {
            auto* g = static_cast<Gate*>(data);
            std::unique_lock lock(g->mutex);
            g->inside = true;
            g->changed.notify_all();
            g->changed.wait(lock, [g] { return g->released; });
        },
        &gate);
    morvak_hw_oscilloscope_set_measure_mode(scope, 2);
    morvak_hw_oscilloscope_set_sample_rate(scope, 1e5);
    morvak_hw_oscilloscope_set_record_length(scope, 64);
    morvak_hw_oscilloscope_channel_set_enabled(scope, 0, 1);
    ASSERT_TRUE(morvak_hw_oscilloscope_start(scope));
    {
        std::unique_lock lock(gate.mutex);
        ASSERT_TRUE(gate.changed.wait_for(lock, Morvak::Testing::HANG_GUARD, [&] { return gate.inside; }));
    }
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::lock_guard lock(gate.mutex);
        gate.released = true;
        gate.changed.notify_all();
    });
    morvak_hw_object_close(scope);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_SUCCESS);
    {
        std::lock_guard lock(gate.mutex);
        EXPECT_TRUE(gate.released) << "close returned while the host's callback still ran";
    }
    const uint32_t again = morvak_hw_devicelistitem_open_oscilloscope(item);
    EXPECT_NE(again, 0u);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_SUCCESS);
    release.join();
    morvak_hw_object_close(again);
    morvak_hw_object_close(item);
}

// A host that stays up while instruments come and go: the threads that ended the removed
// instruments are joined as they finish, not kept (each with its stack) until the last fini.
TEST_F(UsbUnplug, ManyArrivalsAndRemovalsKeepNoFinishedHandOffThreads)
{
    constexpr int kCycles = 40;
    for (int n = 0; n < kCycles; ++n) {
        SCOPED_TRACE(n);
        const uint32_t serial = static_cast<uint32_t>(5000 + n);
        const uint64_t id = listed(serial);
        const uint32_t item = morvak_hw_devicelist_get_item_by_serial_number(serial);
        ASSERT_NE(item, 0u);
        const uint32_t scope = morvak_hw_devicelistitem_open_oscilloscope(item);
        morvak_hw_object_close(item);
        ASSERT_NE(scope, 0u);
        Removals removals;
        morvak_hw_object_set_event_callback(scope, &Removals::callback, &removals);
        bus->unplug(id);
        ASSERT_TRUE(removals.waitForRemoval());
        morvak_hw_object_set_event_callback(scope, nullptr, nullptr);
        morvak_hw_object_close(scope);
        morvak_hw_devicelist_update();
    }
    // Each removal may still be ending on a hand-off of its own for a moment.
    Morvak::Testing::eventually([] { return Morvak::handOffsRecorded() <= 2; });
    EXPECT_LE(Morvak::handOffsRecorded(), 2u);
}

TEST_F(UsbUnplug, HandlesClosedDuringAnEventFlood)
{
    const uint64_t id = listed(33);
    const uint32_t item = morvak_hw_devicelist_get_item_by_serial_number(33);
    ASSERT_NE(item, 0u);
    openAndCloseDuringAFlood(bus->find(id), item, 50, true);
    morvak_hw_object_close(item);
    bus->unplug(id);
    bus->drain();
}

} // namespace
