// The QJ6 family's product records (QJ6, QW6, 7860-80), their names, the firmware loader and the
// opener.
#pragma once

#include "drivers/common/loader_firmware.h"
#include "usb/deviceinfo.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Morvak {
class USBIO;
}

namespace Morvak::QJ6 {

inline constexpr uint32_t PRODUCT_ID_QJ6 = 22;
inline constexpr uint32_t PRODUCT_ID_VIRTUAL_INSTRUMENT = 33;
inline constexpr uint32_t PRODUCT_ID_QW6 = 35;

// The published name (or, with shortName, the short name) of a family product id; empty for
// any other id. Shared by the oscilloscope and the generator drivers.
std::string productNameQJ6(uint32_t productId, bool shortName);

inline constexpr uint16_t USB_PRODUCT_ID_QJ6 = 27;
inline constexpr uint16_t USB_PRODUCT_ID_QW6 = 70;
inline constexpr uint16_t USB_PRODUCT_ID_VIRTUAL_INSTRUMENT = 68;

// The controller firmware: 13,987 bytes inflated, for the FX2.
inline constexpr FirmwareImage FIRMWARE_QJ6 {EmbeddedImage::Qj6Fx2Firmware, 13'987, FirmwareController::FX2};

// Downloads FIRMWARE_QJ6 (loadFirmwareImage); false when the image does not inflate to its size
// (nothing is sent then) or the download fails.
bool loadFirmwareQJ6(const std::shared_ptr<USBIO>& usb);

// Controller, firmware check, EEPROM page size 4, FPGA image, calibration tree, event pipe, the
// oscilloscope (3 channels for USB product id 68), the generator, and their link.
void openQJ6(const std::shared_ptr<USBIO>& usb, const DeviceInfo& info, HardwarePair& hardware);

// The family's three product records. Built once.
const DeviceInfo& getDeviceInfoQJ6();
const DeviceInfo& getDeviceInfoQW6();
const DeviceInfo& getDeviceInfoVirtualInstrument();

} // namespace Morvak::QJ6
