/*
 * Ties the family's product records to its firmware loader and opener. A record carries
 * loadFirmwareQJ3 and openQJ3 as callbacks beside its USB product id, so code holding only the
 * record can load firmware and open the device. The PCB check comes last because the version is
 * read from the calibration that the constructed driver holds.
 */
#include "drivers/qj3/product_qj3.h"

#include "core/runtime/exceptions.h"
#include "drivers/qj3/hardware_oscilloscope_qj3.h"
#include "drivers/qj3/open_qj3.h"
#include "usb/firmwarechoice.h"
#include "usb/fx3.h"

namespace Morvak::QJ3 {

DeviceInfoUSB DeviceInfoUSBQJ3(uint16_t usbProductId)
{
    DeviceInfoUSB usb;
    usb.usbProductId = usbProductId;
    usb.isFirmwareRunning = isFirmwareRunningFX3;
    usb.loadFirmware = loadFirmwareQJ3;
    usb.firmwareVersion = Fx3FirmwareVersionQJ3;
    usb.open = openQJ3;
    return usb;
}

FirmwareImage firmwareImageQJ3()
{
    return {fx3SecondFirmwareImage() ? EmbeddedImage::Qj3Fx3Firmware2 : EmbeddedImage::Qj3Fx3Firmware1, 0,
            FirmwareController::FX3};
}

bool loadFirmwareQJ3(const std::shared_ptr<USBIO>& usb)
{
    return loadFirmwareImage(usb, firmwareImageQJ3());
}

void openQJ3(const std::shared_ptr<USBIO>& usb, const DeviceInfo& info, HardwarePair& hardware)
{
    // The required version comes from the record, not from the default argument, so the two stay
    // independent.
    OpenedControllerQJ3 opened = openControllerQJ3(usb, info.usb->firmwareVersion);
    auto scope = makeHardware<HardwareOscilloscopeQJ3>(opened.fx3, opened.eeprom);
    const auto& cal = scope->calibration();
    hardware.oscilloscope = scope;
    // Exactly 1.0 is refused; 1.1 or 2.0 passes.
    if (cal.pcbMajor == 1 && cal.pcbMinor == 0)
        throw EInitializationErrorInvalidPCBVersion();
}

// The static record is built on the getter's first call, which C++ makes thread-safe, and later
// calls return the same object.
#define MORVAK_QJ3_RECORD(getter, name, shortName, productId, usbProductId)                                  \
    const DeviceInfo& getter()                                                                               \
    {                                                                                                        \
        static const ProductRecord record(name, shortName, productId, DeviceInfoUSBQJ3(usbProductId));       \
        return record.info;                                                                                  \
    }

// The first number is the product id, the second the USB product id: 24 and 32 for the QJ3.
MORVAK_QJ3_RECORD(getDeviceInfoQJ3, "Vantiqor QJ3", "QJ3", 24, 32)
MORVAK_QJ3_RECORD(getDeviceInfoQW3, "Aerolanth QW3", "QW3", 34, 37)
MORVAK_QJ3_RECORD(getDeviceInfoQJ3D, "Vantiqor QJ3 DIFF", "QJ3D", 25, 33)
MORVAK_QJ3_RECORD(getDeviceInfoQW3D, "Aerolanth QW3 DIFF", "QW3D", 36, 38)
MORVAK_QJ3_RECORD(getDeviceInfoRQB370009D, "RQB370009D", "RQB370009D", 31, 35)
MORVAK_QJ3_RECORD(getDeviceInfoRQB370009DW, "RQB370009DW", "RQB370009DW", 37, 39)
MORVAK_QJ3_RECORD(getDeviceInfoRQB306009D, "RQB306009D", "RQB306009D", 32, 36)
MORVAK_QJ3_RECORD(getDeviceInfoRQB306009DW, "RQB306009DW", "RQB306009DW", 38, 40)

#undef MORVAK_QJ3_RECORD

} // namespace Morvak::QJ3
