// Demo devices measured through the exports, as hosts drive them: a host that restarts from its
// data-ready callback, abort emulation reaching the host as event 12, and several devices
// measuring at once from several threads.
#include "eventually.h"
#include "libmorvakhw.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Works purely through exported functions and integer handles. openDemoOscilloscope prepares a
// device, then a test either registers an event callback or polls for data ready before it reads
// the record back. Callbacks get a Restarts object, whose mutex and condition variable carry
// results from the event loop to the waiting test thread. A test that runs to its end closes the
// oscilloscope and then its list item, before the fixture shuts the library down.
constexpr uint64_t LENGTH = 1000;

// Opens the oscilloscope of a new demo device, set up for short triggered blocks on channel 1.
uint32_t openDemoOscilloscope(uint32_t productId, uint32_t& item)
{
    const uint32_t serial = morvak_hw_devicelist_create_demo_device(productId);
    item = morvak_hw_devicelist_get_item_by_serial_number(serial);
    const uint32_t scp = morvak_hw_devicelistitem_open_oscilloscope(item);
    // Zero means the open failed. The item handle has been written by then; on success the caller
    // has two handles to close.
    if (scp == 0)
        return 0;
    morvak_hw_oscilloscope_set_record_length(scp, LENGTH);
    morvak_hw_oscilloscope_set_sample_rate(scp, 1e6);
    morvak_hw_oscilloscope_channel_set_range(scp, 0, 4.0);
    morvak_hw_oscilloscope_channel_demo_set_signal(scp, 0, 1);
    morvak_hw_oscilloscope_channel_demo_set_amplitude(scp, 0, 1.0);
    morvak_hw_oscilloscope_channel_demo_set_offset(scp, 0, 0.0);
    // 20 kHz sampled at 1 MS/s is 50 samples per period, so a 1000-sample record covers 20 periods
    // in 1 ms.
    morvak_hw_oscilloscope_channel_demo_set_frequency(scp, 0, 20e3);
    morvak_hw_oscilloscope_channel_trigger_set_enabled(scp, 0, 1);
    return scp;
}

class DemoFront : public ::testing::Test {
protected:
    void SetUp() override { morvak_hw_init(); }
    void TearDown() override { morvak_hw_fini(); }
};

// Shared by the test thread and the callback. The mutex guards the counters and the event list;
// scp is set before the callback is registered and then only read, so it needs no lock.
struct Restarts {
    uint32_t scp = 0;
    std::mutex mutex;
    std::condition_variable changed;
    int completed = 0;
    int started = 0;
    std::vector<uint32_t> events;
};

// The callback runs on the instrument's event loop; a start from it must not wait for that loop,
// and the front ends its trigger time-out timer there without holding its state lock.
void restartOnDataReady(void* data, uint32_t event, uint32_t)
{
    auto* r = static_cast<Restarts*>(data);
    {
        std::lock_guard lock(r->mutex);
        r->events.push_back(event);
    }
    if (event != MORVAK_HW_EVENT_DATA_READY)
        return;
    std::vector<float> samples(LENGTH);
    // Fetched before the restart, so the samples belong to the measurement just reported. A short
    // read is not counted and shows up as a missing completion.
    const bool read = morvak_hw_oscilloscope_get_data_1ch(r->scp, samples.data(), 0, LENGTH) == LENGTH;
    bool again = false;
    {
        std::lock_guard lock(r->mutex);
        r->completed += read ? 1 : 0;
        // Completions 1 to 4 ask for another start and the fifth does not, which ends the chain.
        again = r->completed < 5;
    }
    // The mutex is free during this call, so the library is never entered with the test's lock
    // held.
    if (again && morvak_hw_oscilloscope_start(r->scp)) {
        std::lock_guard lock(r->mutex);
        ++r->started;
    }
    r->changed.notify_all();
}

TEST_F(DemoFront, HostRestartsFromItsDataReadyCallback)
{
    for (const double timeout : {0.5, 1e6}) { // the second runs on the software time-out timer
        SCOPED_TRACE(timeout);
        uint32_t item = 0;
        Restarts r;
        r.scp = openDemoOscilloscope(13, item);
        ASSERT_NE(r.scp, 0u);
        morvak_hw_oscilloscope_trigger_set_timeout(r.scp, timeout);
        // Registered before the first start, so that no event of the first measurement can be
        // missed.
        morvak_hw_object_set_event_callback(r.scp, restartOnDataReady, &r);
        ASSERT_TRUE(morvak_hw_oscilloscope_start(r.scp));
        {
            std::unique_lock lock(r.mutex);
            EXPECT_TRUE(
                r.changed.wait_for(lock, Morvak::Testing::HANG_GUARD, [&] { return r.completed == 5; }));
            // Five completions need five starts; the first came from the test itself and is not
            // counted here, which leaves four from the callback.
            EXPECT_EQ(r.started, 4);
        }
        // r is local to this loop pass, so the library has to let go of its address before the
        // pass ends.
        morvak_hw_object_set_event_callback(r.scp, nullptr, nullptr);
        morvak_hw_object_close(r.scp);
        morvak_hw_object_close(item);
    }
}

// Notifies on every event, unlike restartOnDataReady, because the abort test also waits for an
// event other than data ready.
void recordEvents(void* data, uint32_t event, uint32_t)
{
    auto* r = static_cast<Restarts*>(data);
    {
        std::lock_guard lock(r->mutex);
        r->events.push_back(event);
    }
    r->changed.notify_all();
}

TEST_F(DemoFront, AbortEmulationReachesTheHostAsMeasurementAborted)
{
    uint32_t item = 0;
    Restarts r;
    r.scp = openDemoOscilloscope(22, item);
    ASSERT_NE(r.scp, 0u);
    const uint8_t on = 1;
    // Switched on before the first start, so that the loop's turn number matches the device's
    // count of measurements.
    ASSERT_TRUE(morvak_hw_object_io(r.scp, 0x1090001, &on, 1, nullptr, nullptr));
    morvak_hw_object_set_event_callback(r.scp, recordEvents, &r);
    std::vector<float> samples(LENGTH);
    for (int turn = 1; turn <= 5; ++turn) {
        SCOPED_TRACE(turn);
        {
            std::lock_guard lock(r.mutex);
            // Without this, the data-ready event left from turn 1 would satisfy the wait of turn 2
            // at once.
            r.events.clear();
        }
        ASSERT_TRUE(morvak_hw_oscilloscope_start(r.scp));
        // Turn 5 expects data again, which shows that an abort ends one measurement and does not
        // stick.
        const uint32_t expected
            = turn == 4 ? MORVAK_HW_EVENT_MEASUREMENT_ABORTED : MORVAK_HW_EVENT_DATA_READY;
        std::unique_lock lock(r.mutex);
        // Looking at the last event lets others, such as a trigger notice, come before the
        // expected one.
        ASSERT_TRUE(r.changed.wait_for(lock, Morvak::Testing::HANG_GUARD,
                                       [&] { return !r.events.empty() && r.events.back() == expected; }));
        // recordEvents needs this mutex on the event loop, so it must not stay locked during the
        // polling and reading below.
        lock.unlock();
        if (turn == 4) {
            // The aborted measurement has ended and left no data.
            for (int i = 0; i < 10000 && morvak_hw_oscilloscope_is_running(r.scp); ++i)
                std::this_thread::sleep_for(1ms);
            EXPECT_FALSE(morvak_hw_oscilloscope_is_running(r.scp));
            EXPECT_FALSE(morvak_hw_oscilloscope_is_data_ready(r.scp));
        } else {
            EXPECT_EQ(morvak_hw_oscilloscope_get_data_1ch(r.scp, samples.data(), 0, LENGTH), LENGTH);
        }
    }
    morvak_hw_object_set_event_callback(r.scp, nullptr, nullptr);
    morvak_hw_object_close(r.scp);
    morvak_hw_object_close(item);
}

TEST_F(DemoFront, SeveralDevicesMeasureAtOnceFromSeveralThreads)
{
    // Product 13 appears twice, so two devices of the same model also run side by side.
    const uint32_t models[] = {13, 22, 35, 13};
    std::atomic<int> completed {0};
    std::vector<std::thread> threads;
    for (const uint32_t model : models) {
        threads.emplace_back([model, &completed] {
            uint32_t item = 0;
            const uint32_t scp = openDemoOscilloscope(model, item);
            std::vector<float> a(LENGTH), b(LENGTH);
            // A device that failed to open makes no turns, and the total checked at the end falls
            // short.
            for (int turn = 0; turn < 5 && scp != 0; ++turn) {
                if (!morvak_hw_oscilloscope_start(scp))
                    break;
                // Polls instead of using a callback; the bound of 20000 sleeps of 1 ms turns a
                // hang into a failed read after at least 20 s.
                for (int i = 0; i < 20000 && !morvak_hw_oscilloscope_is_data_ready(scp); ++i)
                    std::this_thread::sleep_for(1ms);
                if (morvak_hw_oscilloscope_get_data_2ch(scp, a.data(), b.data(), 0, LENGTH) == LENGTH)
                    ++completed;
            }
            // Closed in the middle of a measurement that waits for ever.
            morvak_hw_oscilloscope_trigger_set_timeout(scp, -1.0);
            // With the time-out at -1 only a trigger could end this measurement, and zero
            // amplitude at zero offset on a tenfold range gives it no signal swing to fire on.
            morvak_hw_oscilloscope_channel_set_range(scp, 0, 40.0);
            morvak_hw_oscilloscope_channel_demo_set_amplitude(scp, 0, 0.0);
            morvak_hw_oscilloscope_start(scp);
            morvak_hw_object_close(scp);
            morvak_hw_object_close(item);
        });
    }
    for (auto& t : threads)
        t.join();
    // Four devices with five turns each; the final, unfinished measurement is not counted.
    EXPECT_EQ(completed.load(), 20);
}

} // namespace
