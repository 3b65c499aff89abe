// Simulated units opened as the device list opens them, for the combinations' tests over real
// drivers on the simulated bus.
#pragma once

#include "combined/factories_combined.h"
#include "core/runtime/handoff.h"
#include "drivers/producttable.h"
#include "hardware/hardware_oscilloscope.h"
#include "release_hardware.h"
#include "simfixture.h"
#include "usb/usbio.h"

#include <gtest/gtest.h>

#include <cstddef>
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

    Morvak::CombinedMembers members;
    std::shared_ptr<Morvak::AbstractHardwareOscilloscope> combined;
};
