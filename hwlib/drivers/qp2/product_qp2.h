// The two QP2 product records (USB product ids 19 and 65, the same driver), the loader of the
// QP2's controller firmware and its open function.
#pragma once

#include <cstdint>
#include <memory>

#include "drivers/common/loader_firmware.h"
#include "usb/deviceinfo.h"

namespace Morvak::QP2 {

const DeviceInfo& getDeviceInfoQP2();
const DeviceInfo& getDeviceInfoQP2Alt();

// The controller firmware: 10,292 bytes inflated, for the FX2.
inline constexpr FirmwareImage FIRMWARE_QP2 {EmbeddedImage::Qp2Fx2Firmware, 10'292, FirmwareController::FX2};

// Downloads FIRMWARE_QP2 (loadFirmwareImage); false when the image does not inflate to exactly
// that size, or on any failure.
bool loadFirmwareQP2(const std::shared_ptr<USBIO>& usb);

// Firmware check, FPGA image (any failure: "FPGA configuration failed", 10001), the EEPROM's
// chunk tree ("Eeprom read" when absent), the event pipe ("Event pipe enable failed", 10005),
// then the oscilloscope (calibration failures leave as std::runtime_error).
void openQP2(const std::shared_ptr<USBIO>& usb, const DeviceInfo& info, HardwarePair& hardware);

} // namespace Morvak::QP2
