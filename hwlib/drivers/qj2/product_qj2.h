// The QJ2's product record, its controller firmware loader and its open function: controller
// channel, firmware version, the 12-bit FPGA image, the EEPROM image, the event pipe, then the
// oscilloscope and (when the EEPROM says so) the generator.
#pragma once

#include "drivers/common/loader_firmware.h"
#include "usb/deviceinfo.h"

#include <cstdint>
#include <memory>

namespace Morvak {
class USBIO;
}

namespace Morvak::QJ2 {

inline constexpr uint16_t USB_PRODUCT_ID_QJ2 = 9;
inline constexpr ProductID PRODUCT_ID_QJ2 = 13;

const DeviceInfo& getDeviceInfoQJ2();

// The controller firmware: 10,766 bytes inflated, for the FX2.
inline constexpr FirmwareImage FIRMWARE_QJ2 {EmbeddedImage::Qj2Fx2Firmware, 10'766, FirmwareController::FX2};

// Downloads FIRMWARE_QJ2 (loadFirmwareImage); false on any failure.
bool loadFirmwareQJ2(const std::shared_ptr<USBIO>& usb);

// Throws as the open steps fail: the controller's own errors, EInvalidFirmwareVersion,
// EInitializationErrorFPGAConfigurationFailed (10001, whatever made the load fail),
// EInvalidEeprom "Eeprom read", EInitializationErrorEventPipeEnableFailed (10005),
// AbstractHardware::ENoCalibration.
void openQJ2(const std::shared_ptr<USBIO>& usb, const DeviceInfo& info, HardwarePair& out);

} // namespace Morvak::QJ2
