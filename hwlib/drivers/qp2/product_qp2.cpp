/*
 * Binds two USB product ids to one product and brings a device up to a running driver. Each record
 * is a function-local static, built on the first call, so the returned references stay valid.
 */
#include "drivers/qp2/product_qp2.h"

#include <chrono>

#include "core/runtime/exceptions.h"
#include "drivers/images/embeddedimages.h"
#include "drivers/qp2/hardware_oscilloscope_qp2.h"
#include "usb/eepromblock.h"
#include "usb/fx2.h"

namespace Morvak::QP2 {

namespace {

constexpr ProductID PRODUCT_ID_QP2 = 18;

const Version& requiredFirmware()
{
    static const Version version(2, 2, 37, 0);
    return version;
}

DeviceInfoUSB usbPart(uint16_t usbProductId)
{
    return DeviceInfoUSB {usbProductId, isFirmwareRunningFX2, loadFirmwareQP2, requiredFirmware(), openQP2};
}

} // namespace

const DeviceInfo& getDeviceInfoQP2()
{
    static const ProductRecord record("Ostravel QP2", "QP2", PRODUCT_ID_QP2, usbPart(USB_PRODUCT_ID_QP2));
    return record.info;
}

const DeviceInfo& getDeviceInfoQP2Alt()
{
    static const ProductRecord record("Ostravel QP2", "QP2", PRODUCT_ID_QP2, usbPart(USB_PRODUCT_ID_QP2_ALT));
    return record.info;
}

// The inflated size is written in two places; changing only one stops the build.
static_assert(FIRMWARE_QP2.inflatedSize == imageRow(EmbeddedImage::Qp2Fx2Firmware).inflatedSize);

bool loadFirmwareQP2(const std::shared_ptr<USBIO>& usb)
{
    return loadFirmwareImage(usb, FIRMWARE_QP2);
}

void openQP2(const std::shared_ptr<USBIO>& usb, const DeviceInfo& info, HardwarePair& hardware)
{
    auto fx2 = std::make_shared<FX2>(usb);
    fx2->checkFirmwareVersion(info.usb->firmwareVersion);
    try {
        // Stays apart from the version check above, whose exception leaves unchanged; here every
        // std::exception becomes the one FPGA error.
        fx2->loadFpgaImage(CompressedImage(embeddedImageContainer(EmbeddedImage::Qp2Fpga)));
    } catch (const std::exception&) {
        throw EInitializationErrorFPGAConfigurationFailed();
    }
    const std::shared_ptr<EepromIFF> eeprom = readEepromIFF(fx2);
    if (!eeprom || eeprom->getRoot() == nullptr)
        throw EInvalidEeprom(EInvalidEeprom::EEPROM_READ);
    if (!fx2->enableEventEndpoint())
        throw EInitializationErrorEventPipeEnableFailed();
    // Comes last because the constructor reads an FPGA register and starts the event loop. If it
    // throws, hardware.oscilloscope keeps its former value.
    hardware.oscilloscope = makeHardware<HardwareOscilloscopeQP2>(fx2, *eeprom);
}

} // namespace Morvak::QP2
