// The QT960's product record (row 15 of the product table): its firmware test, firmware loader
// and open function.
#pragma once

#include "usb/deviceinfo.h"

#include <cstdint>
#include <memory>
#include <span>

namespace Morvak {

class USBIO;

namespace QT960 {

struct DeviceInfoUSBQT960 : DeviceInfoUSB {
    DeviceInfoUSBQT960();
};

// "Vantiqor QT960" / "QT960", ProductID 19, USB product id 64, firmware 2.2.38.0. Built once.
const DeviceInfo& getDeviceInfoQT960();

// Inflates the embedded FX2 firmware and downloads it; the controller then re-enumerates.
bool loadFirmwareQT960(const std::shared_ptr<USBIO>& usb);

// The same for any image container (the loader's own path, open to tests): a container that
// does not hold its stream, states another inflated size than 9,564 bytes or does not inflate
// to exactly that many sends nothing and gives false.
bool loadFirmwareImageQT960(const std::shared_ptr<USBIO>& usb, std::span<const uint8_t> container);

// Controller, firmware check (2.2 release 38 or later), FPGA image, EEPROM ("Eeprom read" when
// it cannot be read), event pipe (10005) and the oscilloscope into pair; the generator stays
// empty. Every failure leaves pair unchanged.
void openQT960(const std::shared_ptr<USBIO>& usb, const DeviceInfo& info, HardwarePair& pair);

} // namespace QT960

} // namespace Morvak
