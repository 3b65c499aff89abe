// A QJ6 board on the simulated bus, opened by the family's opener: the board is kept by the
// test, so its registers, devices and faults can be set and read.
#pragma once

#include "boards/qj6.h"
#include "core/runtime/exceptions.h"
#include "core/runtime/handoff.h"
#include "drivers/qj6/hardware_oscilloscope_qj6.h"
#include "drivers/qj6/product_qj6.h"
#include "release_hardware.h"
#include "simfixture.h"
#include "usb/usbio.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

class QJ6Sim : public SimUsbTest {
protected:
    void SetUp() override
    {
        SimUsbTest::SetUp();
        Morvak::setUsbSleeper([this](std::chrono::microseconds d) { slept += d; });
    }
    void TearDown() override
    {
        Morvak::Testing::releaseHardware(scope);
        usb.reset();
        device.reset();
        Morvak::joinHandOffs();
        Morvak::setUsbSleeper({});
        SimUsbTest::TearDown();
    }

    std::shared_ptr<UsbSim::Qj6Board> makeBoard(uint16_t usbProductId = 27, uint32_t serial = 60007)
    {
        UsbSim::BoardOptions options;
        options.serial = serial;
        return std::make_shared<UsbSim::Qj6Board>(options, usbProductId);
    }
    // Plugs the board, loads the firmware through the family's loader and opens the running
    // controller; the USBIO of the firmware device.
    std::shared_ptr<Morvak::USBIO> bringUp(const std::shared_ptr<UsbSim::Qj6Board>& board)
    {
        const uint64_t boot = bus->plug(UsbSim::makeQj6Over(board));
        bus->drain();
        {
            auto bootUsb = Morvak::USBIO::open(entryOf(boot));
            EXPECT_FALSE(Morvak::isFirmwareRunningFX2(bootUsb));
            EXPECT_TRUE(Morvak::QJ6::loadFirmwareQJ6(bootUsb));
        }
        bus->drain();
        const auto devices = bus->devices();
        device = bus->find(devices.back().device_id);
        usb = Morvak::USBIO::open(entryOf(devices.back().device_id));
        return usb;
    }
    static const Morvak::DeviceInfo& infoOf(uint16_t usbProductId)
    {
        if (usbProductId == 70)
            return Morvak::QJ6::getDeviceInfoQW6();
        if (usbProductId == 68)
            return Morvak::QJ6::getDeviceInfoVirtualInstrument();
        return Morvak::QJ6::getDeviceInfoQJ6();
    }
    // Opens the board as the device list does; the oscilloscope (null when opening threw).
    std::shared_ptr<Morvak::QJ6::HardwareOscilloscopeQJ6> open(const std::shared_ptr<UsbSim::Qj6Board>& board)
    {
        bringUp(board);
        Morvak::HardwarePair pair;
        Morvak::QJ6::openQJ6(usb, infoOf(board->productId()), pair);
        scope = std::dynamic_pointer_cast<Morvak::QJ6::HardwareOscilloscopeQJ6>(pair.oscilloscope);
        return scope;
    }
    template <typename F>
    void withBoard(F f)
    {
        device->withModel<UsbSim::Fx2Firmware>([&](UsbSim::Fx2Firmware& fw) { f(fw); });
    }

    std::chrono::microseconds slept {0};
    std::shared_ptr<UsbSim::SimDevice> device;
    std::shared_ptr<Morvak::USBIO> usb;
    std::shared_ptr<Morvak::QJ6::HardwareOscilloscopeQJ6> scope;
};

// A block of `channels` inputs (`enabled` one bit per channel, each DC in range 3) at `rate` and
// `bits` on the internal clock: 1000 samples, one segment, no presamples, no time-out.
inline Morvak::OscilloscopeSettings blockSettings(uint16_t channels, double rate, uint8_t bits,
                                                  uint8_t enabled)
{
    Morvak::OscilloscopeSettings s;
    s.measureMode = Morvak::MeasureMode::BLOCK;
    s.resolution = bits;
    s.clockSource = Morvak::QJ6::QJ6_CLOCK_SOURCE_INTERNAL;
    s.clockOutput = Morvak::OscilloscopeSettings::CLOCK_OUTPUT_NONE;
    s.recordLength = 1000;
    s.sampleRate = rate;
    s.segmentCount = 1;
    s.preSampleRatio = 0.0;
    s.triggerTimeout = 0.0;
    s.channels.resize(channels);
    for (uint16_t c = 0; c < channels; ++c) {
        s.channels[c].enabled = (enabled >> c) & 1;
        s.channels[c].coupling = 0;
        s.channels[c].rangeIndex = 3;
    }
    return s;
}

// The events an instrument emitted, waited for by count. The slot shares the record with the
// counter, so that a slot still running on the instrument's loop when the counter goes (a
// disconnection does not wait for it) writes into a record that lives on, not into freed memory
// or a later counter made at the same place.
struct QJ6Events {
    struct Record {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Morvak::Event> events;
    };
    std::shared_ptr<Record> record = std::make_shared<Record>();
    std::mutex& mutex = record->mutex;
    std::condition_variable& changed = record->changed;
    std::vector<Morvak::Event>& events = record->events;
    boost::signals2::scoped_connection connection;

    explicit QJ6Events(Morvak::AbstractHardware& hardware)
    {
        connection = hardware.eventSignal().connect([record = record](Morvak::Event e, uint32_t) {
            std::lock_guard hold(record->mutex);
            record->events.push_back(e);
            record->changed.notify_all();
        });
    }
    bool waitFor(Morvak::Event e, std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
    {
        std::unique_lock hold(mutex);
        return changed.wait_for(hold, limit,
                                [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
    }
    void clear()
    {
        std::lock_guard hold(mutex);
        events.clear();
    }
};
