// The two QP2 product records (USB product ids 19 and 65, the same driver), the loader of the
// QP2's controller firmware and its open function.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "usb/deviceinfo.h"

namespace Morvak::QP2 {

const DeviceInfo& getDeviceInfoQP2();
const DeviceInfo& getDeviceInfoQP2Alt();

// Inflates the embedded firmware and downloads it; false when the image does not inflate to
// exactly its stated size, or on any failure.
bool loadFirmwareQP2(const std::shared_ptr<USBIO>& usb);
// The same for any image container (the loader's own path, open to tests): a container that
// does not hold its stream, states another inflated size than the firmware's or does not
// inflate to exactly that size sends nothing and gives false.
bool loadFirmwareQP2From(const std::shared_ptr<USBIO>& usb, std::span<const uint8_t> container);

// Firmware check, FPGA image (any failure: "FPGA configuration failed", 10001), the EEPROM's
// chunk tree ("Eeprom read" when absent), the event pipe ("Event pipe enable failed", 10005),
// then the oscilloscope (calibration failures leave as std::runtime_error).
void openQP2(const std::shared_ptr<USBIO>& usb, const DeviceInfo& info, HardwarePair& hardware);

} // namespace Morvak::QP2
