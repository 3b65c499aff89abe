/*
 * Describes the QT960 to the USB layer and opens it. The record carries the function pointers for
 * the firmware test, the download and openQT960, which brings up controller, FPGA and EEPROM in
 * that order before it creates the oscilloscope.
 */
#include "drivers/qt960/product_qt960.h"

#include "core/runtime/exceptions.h"
#include "drivers/images/embeddedimages.h"
#include "drivers/qt960/hardware_oscilloscope_qt960.h"
#include "usb/eepromblock.h"
#include "usb/fx2.h"

namespace Morvak::QT960 {

// Ties the size written in the header to the image table, so that a changed image fails to compile
// until both agree.
static_assert(FIRMWARE_QT960.inflatedSize == imageRow(EmbeddedImage::Qt960Fx2Firmware).inflatedSize);

DeviceInfoUSBQT960::DeviceInfoUSBQT960()
{
    usbProductId = 64;
    isFirmwareRunning = isFirmwareRunningFX2;
    loadFirmware = loadFirmwareQT960;
    firmwareVersion = Version(2, 2, 38, 0);
    open = openQT960;
}

const DeviceInfo& getDeviceInfoQT960()
{
    // A function-local static is initialised once, even with concurrent callers, and the returned
    // reference stays valid afterwards.
    static const ProductRecord record("Vantiqor QT960", "QT960", 19, DeviceInfoUSBQT960 {});
    return record.info;
}

bool loadFirmwareQT960(const std::shared_ptr<USBIO>& usb)
{
    return loadFirmwareImage(usb, FIRMWARE_QT960);
}

void openQT960(const std::shared_ptr<USBIO>& usb, const DeviceInfo& info, HardwarePair& pair)
{
    auto fx2 = std::make_shared<FX2>(usb);
    fx2->checkFirmwareVersion(info.usb->firmwareVersion);
    loadEmbeddedFpgaImage(*fx2, EmbeddedImage::Qt960Fpga);
    std::shared_ptr<EepromIFF> eeprom = readEepromIFF(fx2);
    if (!eeprom || !eeprom->getRoot())
        throw EInvalidEeprom(EInvalidEeprom::EEPROM_READ);
    if (!fx2->enableEventEndpoint())
        throw EInitializationErrorEventPipeEnableFailed();
    // The assignment comes last, so an exception from any step above, or from the constructor,
    // leaves pair as it was.
    pair.oscilloscope = makeHardware<HardwareOscilloscopeQT960>(fx2, std::move(eeprom));
}

} // namespace Morvak::QT960
