// The QJ9 family's four product records, the loader of their controller firmware, the FPGA
// image of each sample clock source, the names a unit reports and the open function.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "drivers/common/loader_firmware.h"
#include "usb/deviceinfo.h"

namespace Morvak {
class FX2;
}

namespace Morvak::QJ9 {

const DeviceInfo& getDeviceInfoQJ9();
const DeviceInfo& getDeviceInfoQJ9D();
const DeviceInfo& getDeviceInfoQW9D();
const DeviceInfo& getDeviceInfoRQB6009DW();

// The controller firmware: 10,504 bytes inflated, for the FX2.
inline constexpr FirmwareImage FIRMWARE_QJ9 {EmbeddedImage::Qj9Fx2Firmware, 10'504, FirmwareController::FX2};

// Downloads FIRMWARE_QJ9 (loadFirmwareImage); false when it does not inflate to exactly that
// size, or on any failure.
bool loadFirmwareQJ9(const std::shared_ptr<USBIO>& usb);

// The image of clock source 0 or 1 (2: std::runtime_error "Invalid clock source", nothing
// loaded; any other value loads nothing), then register 12 is read until it answers 0x5A: at
// most 10,001 reads, then one more whose value is not looked at, and
// EInitializationErrorFPGAMagicValueMismatch (10006); also when a read fails.
inline constexpr uint32_t FPGA_MAGIC_READS = 10'001;
void loadFpgaQJ9(FX2& fx2, int clockSource);

// Firmware check, 100 ms, the FPGA image of clock source 1, the EEPROM ("Eeprom read" when no
// copy is valid, before the event pipe is touched), the event pipe ("Event pipe enable
// failed", 10005), the oscilloscope (calibration failures leave as std::runtime_error).
void openQJ9(const std::shared_ptr<USBIO>& usb, const DeviceInfo& info, HardwarePair& hardware);

std::string productNameQJ9(uint32_t productId, uint32_t variant, bool shortName);
std::string nameSuffixQJ9(uint32_t productId, uint32_t variant, double sampleRateMax);

} // namespace Morvak::QJ9
