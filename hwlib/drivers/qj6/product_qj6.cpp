/*
 * Binds three USB products to one firmware image, one opener and one pair of drivers. Each getter
 * hands out a record whose USB part carries the loader, expected version and opener as callables.
 * The opener brings up the controller, FPGA and EEPROM tree, then builds both drivers on that same
 * controller object.
 */
#include "drivers/qj6/product_qj6.h"

#include "core/formats/iffchunk.h"
#include "core/runtime/exceptions.h"
#include "drivers/images/embeddedimages.h"
#include "drivers/qj6/hardware_generator_qj6.h"
#include "drivers/qj6/hardware_oscilloscope_qj6.h"
#include "usb/eepromblock.h"
#include "usb/fx2.h"

#include <array>

namespace Morvak::QJ6 {

namespace {

struct ProductNames {
    uint32_t productId;
    const char* name;
    const char* shortName;
};

// The getters below repeat these names as literals, so a rename has to touch both places.
constexpr std::array<ProductNames, 3> productNames {{
    {PRODUCT_ID_QJ6, "Vantiqor QJ6", "QJ6"},
    {PRODUCT_ID_VIRTUAL_INSTRUMENT, "7860-80 Virtual Instrument", "7860-80"},
    {PRODUCT_ID_QW6, "Aerolanth QW6", "QW6"},
}};

DeviceInfoUSB usbPartQJ6(uint16_t usbProductId)
{
    DeviceInfoUSB usb;
    usb.usbProductId = usbProductId;
    usb.isFirmwareRunning = isFirmwareRunningFX2;
    usb.loadFirmware = loadFirmwareQJ6;
    usb.firmwareVersion = Version(2, 2, 37, 0);
    usb.open = openQJ6;
    return usb;
}

} // namespace

std::string productNameQJ6(uint32_t productId, bool shortName)
{
    for (const ProductNames& row : productNames)
        if (row.productId == productId)
            return shortName ? row.shortName : row.name;
    return {};
}

// Ties the size declared in the header to the embedded image table, so replacing the image without
// updating the constant stops the build.
static_assert(FIRMWARE_QJ6.inflatedSize == imageRow(EmbeddedImage::Qj6Fx2Firmware).inflatedSize);

bool loadFirmwareQJ6(const std::shared_ptr<USBIO>& usb)
{
    return loadFirmwareImage(usb, FIRMWARE_QJ6);
}

// Needs info.usb to be set, since its version is what the controller is checked against. Each
// failed step throws, so no driver is built on a half-configured board.
void openQJ6(const std::shared_ptr<USBIO>& usb, const DeviceInfo& info, HardwarePair& hardware)
{
    auto fx2 = std::make_shared<FX2>(usb);
    fx2->checkFirmwareVersion(info.usb->firmwareVersion);
    fx2->setEepromPageSize(4);
    // Any standard exception from finding, unpacking or sending the image becomes the one FPGA
    // error callers have to handle.
    try {
        fx2->loadFpgaImage(CompressedImage(embeddedImageContainer(EmbeddedImage::Qj6Fpga)));
    } catch (const std::exception&) {
        throw EInitializationErrorFPGAConfigurationFailed();
    }
    std::shared_ptr<EepromIFF> eeprom = readEepromIFF(fx2);
    if (!eeprom || !eeprom->getRoot())
        throw EInvalidEeprom(EInvalidEeprom::EEPROM_READ);
    if (!fx2->enableEventEndpoint())
        throw EInitializationErrorEventPipeEnableFailed();
    const uint16_t channels = usb->productId() == USB_PRODUCT_ID_VIRTUAL_INSTRUMENT ? 3 : 2;
    auto scope = makeHardware<HardwareOscilloscopeQJ6>(fx2, *eeprom, channels);
    // Stored before the generator is built, so if that construction throws, the caller's pair
    // already holds the oscilloscope.
    hardware.oscilloscope = scope;
    auto generator = makeHardware<HardwareGeneratorQJ6>(fx2, *eeprom);
    hardware.generator = generator;
    // Both drivers program the one clock synthesizer: one lock for their sequences, and the
    // oscilloscope lets a running generator follow each new sample clock.
    generator->useSynthesizer(scope->synthesizer());
    scope->linkGenerator(generator);
}

const DeviceInfo& getDeviceInfoQJ6()
{
    // A function-local static is built on the first call, even with several threads calling, and
    // the returned reference stays valid until program exit.
    static const ProductRecord record("Vantiqor QJ6", "QJ6", PRODUCT_ID_QJ6, usbPartQJ6(USB_PRODUCT_ID_QJ6));
    return record.info;
}

const DeviceInfo& getDeviceInfoQW6()
{
    static const ProductRecord record("Aerolanth QW6", "QW6", PRODUCT_ID_QW6, usbPartQJ6(USB_PRODUCT_ID_QW6));
    return record.info;
}

const DeviceInfo& getDeviceInfoVirtualInstrument()
{
    static const ProductRecord record("7860-80 Virtual Instrument", "7860-80", PRODUCT_ID_VIRTUAL_INSTRUMENT,
                                      usbPartQJ6(USB_PRODUCT_ID_VIRTUAL_INSTRUMENT));
    return record.info;
}

} // namespace Morvak::QJ6
