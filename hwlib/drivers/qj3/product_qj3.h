// The QJ3 family's eight product records (QJ3, QW3, QJ3D, QW3D and the four OEM models), the
// controller firmware loader and the opener.
#pragma once

#include "drivers/common/loader_firmware.h"
#include "usb/deviceinfo.h"

#include <cstdint>
#include <memory>

namespace Morvak {
class USBIO;
}

namespace Morvak::QJ3 {

// The USB part of every family record: FX3 firmware test, the loader, firmware 1.1.8, openQJ3.
DeviceInfoUSB DeviceInfoUSBQJ3(uint16_t usbProductId);

// The FX3 firmware image chosen by the library-wide flag (io 0x10001 on handle 0): the second
// when it is set. Its size is whatever the image's header states, as the FX3 loader takes it.
FirmwareImage firmwareImageQJ3();

// Downloads firmwareImageQJ3() (loadFirmwareImage); false when the image does not inflate to its
// stated size or the download fails.
bool loadFirmwareQJ3(const std::shared_ptr<USBIO>& usb);

// The controller part (openControllerQJ3), then the oscilloscope, then the PCB check: a PCB
// version 1.0 throws EInitializationErrorInvalidPCBVersion (10003) with the oscilloscope
// already stored in the pair.
void openQJ3(const std::shared_ptr<USBIO>& usb, const DeviceInfo& info, HardwarePair& hardware);

const DeviceInfo& getDeviceInfoQJ3();
const DeviceInfo& getDeviceInfoQW3();
const DeviceInfo& getDeviceInfoQJ3D();
const DeviceInfo& getDeviceInfoQW3D();
const DeviceInfo& getDeviceInfoRQB370009D();
const DeviceInfo& getDeviceInfoRQB370009DW();
const DeviceInfo& getDeviceInfoRQB306009D();
const DeviceInfo& getDeviceInfoRQB306009DW();

} // namespace Morvak::QJ3
