// Simulated units opened as the device list opens them, for the combinations' tests over real
// drivers on the simulated bus.
#pragma once

#include "combined/factories_combined.h"
#include "core/runtime/handoff.h"
#include "drivers/producttable.h"
#include "hardware/hardware_oscilloscope.h"
#include "kit/signal.h"
#include "kit/wireless.h"
#include "release_hardware.h"
#include "simfixture.h"
#include "usb/usbio.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A block of 1000 samples at 1 MS/s and 8 bits on the combination's own clock, ended by a
// time-out of 1 ms (no trigger), with the given channels on at range index 3; every trigger input
// and output listed, off.
inline Morvak::OscilloscopeSettings timedOutBlock(const Morvak::AbstractHardwareOscilloscope& combined,
                                                  const std::vector<std::size_t>& enabled)
{
    Morvak::OscilloscopeSettings s;
    s.measureMode = Morvak::MeasureMode::BLOCK;
    s.resolution = 8;
    s.sampleRate = 1e6;
    s.recordLength = 1000;
    s.clockSource = 1;
    s.triggerTimeout = 0.001;
    s.channels.resize(combined.capabilities().channels.size());
    for (std::size_t c : enabled) {
        s.channels.at(c).enabled = 1;
        s.channels.at(c).rangeIndex = 3;
    }
    s.triggerInputs.resize(combined.capabilities().triggerInputs.size());
    s.triggerOutputs.resize(combined.capabilities().triggerOutputs.size());
    return s;
}

class BoardUnitTest : public SimUsbTest {
protected:
    // Plugs a unit of the family (with its cable ends and the module given, SimUsbTest::plugUnit), gives it
    // its firmware and opens it as the device list does.
    std::shared_ptr<Morvak::AbstractHardwareOscilloscope>
    openUnit(const std::string& family, uint32_t serial,
             std::shared_ptr<UsbSim::WirelessModuleModel> module = nullptr)
    {
        using namespace Morvak;
        const uint64_t plugged = plugUnit(family, serial, std::move(module));
        bus->drain();
        {
            const auto usb = USBIO::open(entryOf(plugged));
            const DeviceInfo* info = findDeviceInfoUSB(usb->productId());
            EXPECT_NE(info, nullptr);
            info->usb->loadFirmware(usb);
        }
        bus->drain();
        const auto usb = USBIO::open(entryOf(bus->devices().back().device_id));
        const DeviceInfo* info = findDeviceInfoUSB(usb->productId());
        HardwarePair pair;
        info->usb->open(usb, *info, pair);
        return pair.oscilloscope;
    }
};

// Members opened for a combination and the combination made of them; the teardown releases the
// combination before its members, joins the hand-offs and gives the USB layer its own sleeper
// back (the tests put one in that does not sleep).
class CombinedBoardTest : public BoardUnitTest {
protected:
    void TearDown() override
    {
        Morvak::Testing::releaseHardware(combined);
        for (auto& member : members)
            Morvak::Testing::releaseHardware(member);
        Morvak::joinHandOffs();
        Morvak::setUsbSleeper({});
        BoardUnitTest::TearDown();
    }

    // Opens a unit of each family, serials from `firstSerial` on (each with a trigger module of
    // `radio` where one is given), every CH1 seeing the one sine of `hz`.
    void plugSineMembers(const std::vector<const char*>& families, uint32_t firstSerial, double hz,
                         UsbSim::WirelessRadio* radio)
    {
        for (std::size_t k = 0; k < families.size(); ++k) {
            const auto serial = static_cast<uint32_t>(firstSerial + k);
            members.push_back(openUnit(families[k], serial, radio ? radio->makeModule() : nullptr));
            ASSERT_TRUE(members.back());
            bus->findSerial(serial)->unit()->inputs->set(1, {UsbSim::Waveform::Sine, hz, 0.5, 0.0});
        }
    }
    // The combination's index of the member's first channel.
    std::size_t firstChannelOf(std::size_t member) const
    {
        std::size_t c = 0;
        for (std::size_t k = 0; k < member; ++k)
            c += members[k]->capabilities().channels.size();
        return c;
    }
    // A block of `recordLength` samples at 1 MS/s, `pre` of it before the trigger, on the
    // combination's own clock and with no time-out: every member's CH1 on (DC, full band) at the
    // first range that holds the sine, the trigger member's CH1 armed for a rising edge through
    // the sine's middle.
    Morvak::OscilloscopeSettings sineBlock(std::size_t trigger, double pre, uint32_t recordLength) const
    {
        using namespace Morvak;
        constexpr uint32_t dc = 0; // the coupling index of DC
        const OscilloscopeCapabilities& caps = combined->capabilities();
        OscilloscopeSettings s;
        s.measureMode = MeasureMode::BLOCK;
        s.resolution = caps.resolutions.front();
        s.sampleRate = 1e6;
        s.recordLength = recordLength;
        s.preSampleRatio = pre;
        s.clockSource = 1;
        s.triggerTimeout = -1.0;
        s.channels.resize(caps.channels.size());
        for (std::size_t k = 0; k < members.size(); ++k) {
            auto& channel = s.channels[firstChannelOf(k)];
            channel.enabled = 1;
            channel.coupling = dc;
            const auto& ranges = caps.channels[firstChannelOf(k)].ranges[dc];
            std::size_t range = 0;
            while (range + 1 < ranges.size() && ranges[range] < 0.8)
                ++range;
            channel.rangeIndex = static_cast<uint32_t>(range);
            channel.bandwidthIndex = 3;
        }
        auto& t = s.channels[firstChannelOf(trigger)];
        t.triggerEnabled = 1;
        t.triggerKind = 0; // rising edge
        t.levels = {0.5, 0.0};
        t.hystereses = {0.05, 0.0};
        s.triggerInputs.resize(caps.triggerInputs.size());
        s.triggerOutputs.resize(caps.triggerOutputs.size());
        return s;
    }
    // A channel's record of `length` samples as fractions of its code range, read as the front
    // object reads it: from sample `from` on; the samples before it stay code 0.
    std::vector<double> channelRecord(std::size_t channel, std::size_t from, uint32_t length)
    {
        using namespace Morvak;
        const auto c = static_cast<uint16_t>(channel);
        const bool wide = combined->getDataRawType(c) == DataRawType::UINT16;
        std::vector<uint16_t> words(length);
        std::vector<uint8_t> bytes(length);
        std::vector<void*> buffers(combined->capabilities().channels.size(), nullptr);
        buffers[c] = wide ? static_cast<void*>(words.data() + from) : static_cast<void*>(bytes.data() + from);
        const auto count = static_cast<uint32_t>(length - from);
        EXPECT_EQ(combined->getData(buffers.data(), static_cast<uint16_t>(buffers.size()),
                                    static_cast<uint32_t>(from), count),
                  count);
        const double low = double(combined->getDataRawMin(c));
        const double span = double(combined->getDataRawMax(c)) - low;
        std::vector<double> out(length);
        for (uint32_t i = 0; i < length; ++i)
            out[i] = ((wide ? double(words[i]) : double(bytes[i])) - low) / span;
        return out;
    }

    Morvak::CombinedMembers members;
    std::shared_ptr<Morvak::AbstractHardwareOscilloscope> combined;
};
