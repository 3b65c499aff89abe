// A QJ3 board opened by the family's opener into its oscilloscope driver, on a manual bus clock
// that the library's sleeps and the test's waits advance.
#pragma once

#include "drivers/qj3/hardware_oscilloscope_qj3.h"
#include "drivers/qj3/product_qj3.h"
#include "qj3_board_fixture.h"
#include "release_hardware.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace Morvak {

// The events an instrument emitted.
struct QJ3Events {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Event> events;
    std::vector<uint32_t> values;
    boost::signals2::scoped_connection connection;

    explicit QJ3Events(AbstractHardware& hardware)
    {
        connection = hardware.eventSignal().connect([this](Event e, uint32_t v) {
            std::lock_guard hold(mutex);
            events.push_back(e);
            values.push_back(v);
            changed.notify_all();
        });
    }
    bool has(Event e)
    {
        std::lock_guard hold(mutex);
        return std::find(events.begin(), events.end(), e) != events.end();
    }
    size_t count(Event e)
    {
        std::lock_guard hold(mutex);
        return static_cast<size_t>(std::count(events.begin(), events.end(), e));
    }
    // How many of the events e carried the value v (a channel, for the channel events).
    size_t count(Event e, uint32_t v)
    {
        std::lock_guard hold(mutex);
        size_t n = 0;
        for (std::size_t k = 0; k < events.size(); ++k)
            n += events[k] == e && values[k] == v ? 1 : 0;
        return n;
    }
    void clear()
    {
        std::lock_guard hold(mutex);
        events.clear();
        values.clear();
    }
};

class QJ3DriverTest : public QJ3BoardTest {
protected:
    void SetUp() override
    {
        createChannel = false;
        QJ3BoardTest::SetUp();
    }
    void TearDown() override
    {
        events.reset();
        Testing::releaseHardware(scope);
        QJ3BoardTest::TearDown();
    }
    static const DeviceInfo& infoOf(const std::string& token)
    {
        if (token == "qj3d")
            return QJ3::getDeviceInfoQJ3D();
        if (token == "qw3")
            return QJ3::getDeviceInfoQW3();
        return QJ3::getDeviceInfoQJ3();
    }
    // Opens the board as the device list does; the oscilloscope.
    std::shared_ptr<QJ3::HardwareOscilloscopeQJ3> open()
    {
        HardwarePair pair;
        QJ3::openQJ3(USBIO::open(entryOf(id)), infoOf(token), pair);
        scope = std::dynamic_pointer_cast<QJ3::HardwareOscilloscopeQJ3>(pair.oscilloscope);
        if (scope)
            events = std::make_unique<QJ3Events>(*scope);
        return scope;
    }
    // Settings of a block: the given channels enabled (DC, range index 4, bandwidth index 3),
    // untriggered unless a channel's trigger is set afterwards.
    OscilloscopeSettings blockSettings(std::initializer_list<uint16_t> channels, double rate = 1e6,
                                       uint8_t resolution = 8, uint64_t length = 1000)
    {
        OscilloscopeSettings s;
        s.measureMode = MeasureMode::BLOCK;
        s.resolution = resolution;
        s.sampleRate = rate;
        s.recordLength = length;
        s.clockSource = 0;
        s.clockOutput = OscilloscopeSettings::CLOCK_OUTPUT_NONE;
        s.triggerTimeout = 0;
        s.channels.resize(4);
        for (auto& c : s.channels) {
            c.coupling = 0;
            c.rangeIndex = 4;
            c.bandwidthIndex = 3;
        }
        for (uint16_t c : channels)
            s.channels[c].enabled = 1;
        return s;
    }
    // Advances the bus clock in steps of 1 ms until the event was emitted (at most `limit` of bus
    // time), giving the instrument's loop a moment after each step; then waits for it in real time.
    bool advanceUntil(Event e, std::chrono::milliseconds limit = std::chrono::milliseconds(2000),
                      std::chrono::milliseconds realWait = std::chrono::milliseconds(5000))
    {
        return advanceUntil([this, e] { return events->has(e); }, limit, realWait);
    }
    // The same for any condition on the events.
    template <typename Done>
    bool advanceUntil(Done done, std::chrono::milliseconds limit = std::chrono::milliseconds(2000),
                      std::chrono::milliseconds realWait = std::chrono::milliseconds(5000))
    {
        for (auto t = std::chrono::milliseconds(0); t < limit && !done(); t += std::chrono::milliseconds(1)) {
            clock->advance(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        for (auto t = std::chrono::milliseconds(0); t < realWait && !done();
             t += std::chrono::milliseconds(1))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done();
    }
    template <typename T>
    std::vector<T> read(uint16_t channel, uint32_t count, uint32_t start = 0)
    {
        std::vector<T> samples(count);
        std::vector<void*> buffers(4, nullptr);
        buffers[channel] = samples.data();
        samples.resize(scope->getData(buffers.data(), 4, start, count));
        return samples;
    }

    std::shared_ptr<QJ3::HardwareOscilloscopeQJ3> scope;
    std::unique_ptr<QJ3Events> events;
};

} // namespace Morvak
