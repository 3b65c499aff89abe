// Simulated units opened as the device list opens them, for the combinations' tests over real
// drivers on the simulated bus.
#pragma once

#include "drivers/producttable.h"
#include "simfixture.h"
#include "usb/usbio.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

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
