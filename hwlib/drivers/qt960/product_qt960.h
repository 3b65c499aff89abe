// The QT960's product record (row 15 of the product table): its firmware test, firmware loader
// and open function.
#pragma once

#include "drivers/common/loader_firmware.h"
#include "usb/deviceinfo.h"

#include <cstdint>
#include <memory>

namespace Morvak {
class USBIO;
}

namespace Morvak::QT960 {

struct DeviceInfoUSBQT960 : DeviceInfoUSB {
    DeviceInfoUSBQT960();
};

// "Vantiqor QT960" / "QT960", ProductID 19, USB product id 64, firmware 2.2.38.0. Built once.
const DeviceInfo& getDeviceInfoQT960();

// The controller firmware: 9,564 bytes inflated, for the FX2.
inline constexpr FirmwareImage FIRMWARE_QT960 {EmbeddedImage::Qt960Fx2Firmware, 9'564,
                                               FirmwareController::FX2};

// Downloads FIRMWARE_QT960 (loadFirmwareImage); the controller then re-enumerates.
bool loadFirmwareQT960(const std::shared_ptr<USBIO>& usb);

// Controller, firmware check (2.2 release 38 or later), FPGA image, EEPROM ("Eeprom read" when
// it cannot be read), event pipe (10005) and the oscilloscope into pair; the generator stays
// empty. Every failure leaves pair unchanged.
void openQT960(const std::shared_ptr<USBIO>& usb, const DeviceInfo& info, HardwarePair& pair);

} // namespace Morvak::QT960
