// The QJ2's product record, its controller firmware loader and its open function: controller
// channel, firmware version, the 12-bit FPGA image, the EEPROM image, the event pipe, then the
// oscilloscope and (when the EEPROM says so) the generator.
#pragma once

#include "usb/deviceinfo.h"

#include <cstdint>
#include <memory>
#include <span>

namespace Morvak {
class USBIO;
}

namespace Morvak::QJ2 {

inline constexpr uint16_t USB_PRODUCT_ID_QJ2 = 9;
inline constexpr ProductID PRODUCT_ID_QJ2 = 13;

const DeviceInfo& getDeviceInfoQJ2();

// Inflates the embedded controller firmware and downloads it; false on any failure.
bool loadFirmwareQJ2(const std::shared_ptr<USBIO>& usb);
// The same for any image container: one whose stream does not inflate to exactly the size its
// header states sends nothing and gives false.
bool loadFirmwareContainerQJ2(const std::shared_ptr<USBIO>& usb, std::span<const uint8_t> container);

// Throws as the open steps fail: the controller's own errors, EInvalidFirmwareVersion,
// EInitializationErrorFPGAConfigurationFailed (10001, whatever made the load fail),
// EInvalidEeprom "Eeprom read", EInitializationErrorEventPipeEnableFailed (10005),
// AbstractHardware::ENoCalibration.
void openQJ2(const std::shared_ptr<USBIO>& usb, const DeviceInfo& info, HardwarePair& out);

} // namespace Morvak::QJ2
