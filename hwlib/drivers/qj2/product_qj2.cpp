/*
 * Binds the product record to its two entry points, the firmware loader and the open function.
 * Opening creates one controller object, which the oscilloscope and the optional generator are
 * both built on. The output pair is filled only after the last step that can throw, so a failed
 * open leaves it as it was.
 */
#include "drivers/qj2/product_qj2.h"

#include "core/runtime/exceptions.h"
#include "drivers/images/embeddedimages.h"
#include "drivers/qj2/calibration_qj2.h"
#include "drivers/qj2/hardware_generator_qj2.h"
#include "drivers/qj2/hardware_oscilloscope_qj2.h"
#include "usb/fx2.h"

namespace Morvak::QJ2 {

const DeviceInfo& getDeviceInfoQJ2()
{
    static const ProductRecord record("Vantiqor QJ2", "QJ2", PRODUCT_ID_QJ2,
                                      DeviceInfoUSB {USB_PRODUCT_ID_QJ2, isFirmwareRunningFX2,
                                                     loadFirmwareQJ2, Version(2, 2, 37, 0), openQJ2});
    return record.info;
}

// A firmware image whose size no longer matches the header's constant stops the build here.
static_assert(FIRMWARE_QJ2.inflatedSize == imageRow(EmbeddedImage::Qj2Fx2Firmware).inflatedSize);

bool loadFirmwareQJ2(const std::shared_ptr<USBIO>& usb)
{
    return loadFirmwareImage(usb, FIRMWARE_QJ2);
}

void openQJ2(const std::shared_ptr<USBIO>& usb, const DeviceInfo& info, HardwarePair& out)
{
    auto fx = std::make_shared<FX2>(usb);
    fx->checkFirmwareVersion(info.usb->firmwareVersion);
    try {
        loadEmbeddedFpgaImage(*fx, EmbeddedImage::Qj2Fpga12Bit);
    } catch (const std::exception&) {
        throw EInitializationErrorFPGAConfigurationFailed();
    }
    std::unique_ptr<EepromImageQJ2> image = readEepromQJ2(*fx);
    // Checked before the dereferences below; a null image and an empty one count as the same
    // failure.
    if (!image || image->bytes().empty())
        throw EInvalidEeprom(EInvalidEeprom::EEPROM_READ);
    if (!fx->enableEventEndpoint())
        throw EInitializationErrorEventPipeEnableFailed();
    auto scope = makeHardware<HardwareOscilloscopeQJ2>(fx, *image);
    std::shared_ptr<HardwareGeneratorQJ2> generator;
    if (image->hasGenerator()) {
        generator = makeHardware<HardwareGeneratorQJ2>(fx, *image);
        // The oscilloscope keeps only a weak pointer, so out.generator must keep the generator
        // alive.
        scope->setGenerator(generator);
    }
    out.oscilloscope = std::move(scope);
    out.generator = std::move(generator);
}

} // namespace Morvak::QJ2
