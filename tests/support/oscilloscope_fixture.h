// An oscilloscope front object over the fake instrument, with capabilities that every suite
// of the front object shares, and a host that records the object events it hears.
#pragma once

#include "fake_hardware.h"
#include "instruments/oscilloscope.h"
#include "instruments/oscilloscopechannel.h"

#include <gtest/gtest.h>

#include <cmath>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Morvak::Testing {

// Two measure modes, two resolutions (8 and 12 bits), voltage couplings with ranges
// {0.2 .. 4}, current and resistance couplings, every trigger kind.
inline void fillCapabilities(OscilloscopeCapabilities& caps)
{
    caps.measureModes = 3;
    caps.resolutions = {8, 12};
    caps.enhancedResolutions = {false, false};
    caps.recordLengthMax = {1'000'000, 10'000'000};
    caps.sampleRateMaxStream = {10e6, 5e6};
    caps.sampleRateMinStream = {1.0, 1.0};
    caps.sampleRateMaxBlock = {1e9, 5e8};
    caps.sampleRateMinBlock = {1.0, 1.0};
    caps.segmentCountMax = 10;
    caps.clockSources = 3;
    caps.clockSourceFrequencies = {10e6, 20e6};
    caps.clockOutputs = 5;
    caps.clockOutputFrequencies = {10e6, 20e6};
    caps.streamDataRateMax = 250e6;
    caps.presamplesValidOption = true;
    for (auto& ch : caps.channels) {
        ch.couplings = 0b11111;
        ch.bandwidths = {20e6, 100e6};
        ch.ranges[0] = {0.2, 0.4, 0.8, 2, 4};
        ch.ranges[1] = {0.2, 0.4, 0.8, 2, 4};
        ch.ranges[2] = {0.1, 1};
        ch.ranges[3] = {0.1, 1};
        ch.ranges[4] = {200, 2000};
        ch.triggerKinds = 0x7FFF;
        ch.triggerConditions.fill(0b00111);
        ch.terrabel = 1;
        ch.terrabelThresholdMin = 0.01;
        ch.terrabelThresholdMax = 0.1;
    }
}

// The trigger time-outs the instrument keeps end at `limit` seconds; longer ones run in
// software. Lets a test see the software time-out without waiting minutes.
class ShortTimeoutVerify : public AbstractHardwareOscilloscopeVerify {
public:
    ShortTimeoutVerify(const OscilloscopeCapabilities* caps, double limit)
        : AbstractHardwareOscilloscopeVerify(caps), m_limit(limit)
    {
    }
    double verifyTriggerTimeout(double timeout, int32_t mode, double rate) const override
    {
        const double t = AbstractHardwareOscilloscopeVerify::verifyTriggerTimeout(timeout, mode, rate);
        return t > m_limit ? m_limit : t;
    }

private:
    double m_limit;
};

struct HeardEvent {
    Event event;
    uint32_t value;
    std::thread::id thread;
    bool operator==(const HeardEvent& o) const { return event == o.event && value == o.value; }
};

class EventRecorder {
public:
    void attach(EventObject& object)
    {
        object.setEventCallback([this](Event event, uint32_t value) {
            std::lock_guard lock(m_mutex);
            m_heard.push_back({event, value, std::this_thread::get_id()});
            m_changed.notify_all();
        });
    }
    std::vector<HeardEvent> heard()
    {
        std::lock_guard lock(m_mutex);
        return m_heard;
    }
    std::vector<Event> events()
    {
        std::vector<Event> result;
        for (const auto& h : heard())
            result.push_back(h.event);
        return result;
    }
    bool waitFor(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_heard.size() >= count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<HeardEvent> m_heard;
};

class OscilloscopeTest : public ::testing::Test {
protected:
    explicit OscilloscopeTest(uint16_t channels = 2)
        : hardware(Fakes::FakeHardwareOscilloscope::create(Fakes::fakeHardwareInfo(), channels))
    {
        fillCapabilities(hardware->capabilities());
    }
    ~OscilloscopeTest() override
    {
        // The object goes first; the instrument's loop has then nobody left to reach. A slot
        // call running on the loop may hold the last reference for a moment: the loop is drained
        // so that the object is gone before the instrument is let go here, rather than the
        // instrument being destroyed on its own loop and handed to a thread the process's end
        // would leave behind.
        scope.reset();
        if (hardware)
            drain();
    }

    Oscilloscope& make(bool ignoreEvents = false)
    {
        scope = Oscilloscope::create(hardware, ignoreEvents);
        recorder.attach(*scope);
        return *scope;
    }
    OscilloscopeChannel& channel(uint16_t index) { return *scope->getChannel(index); }
    void drain() { hardware->waitForEventLoop(); }

    std::shared_ptr<Fakes::FakeHardwareOscilloscope> hardware;
    std::shared_ptr<Oscilloscope> scope;
    EventRecorder recorder;
};

} // namespace Morvak::Testing
