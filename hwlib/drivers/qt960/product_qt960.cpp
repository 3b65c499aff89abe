#include "drivers/qt960/product_qt960.h"

#include "core/formats/decompress.h"
#include "core/runtime/exceptions.h"
#include "drivers/images/embeddedimages.h"
#include "drivers/qt960/hardware_oscilloscope_qt960.h"
#include "usb/eepromblock.h"
#include "usb/fx2.h"

#include <vector>

namespace Morvak::QT960 {

namespace {

constexpr uint32_t FIRMWARE_SIZE = imageRow(EmbeddedImage::Qt960Fx2Firmware).inflatedSize;
static_assert(FIRMWARE_SIZE == 9564);

} // namespace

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
    static const ProductRecord record("Vantiqor QT960", "QT960", 19, DeviceInfoUSBQT960 {});
    return record.info;
}

bool loadFirmwareImageQT960(const std::shared_ptr<USBIO>& usb, std::span<const uint8_t> container)
{
    const CompressedImage image(container);
    if (!image.isComplete() || image.uncompressedSize() != FIRMWARE_SIZE)
        return false;
    // One byte of room beyond the stated size: a stream that inflates to more is seen as such.
    std::vector<uint8_t> buffer(FIRMWARE_SIZE + 1, 0);
    const uint32_t produced = decompress(image.stream(), image.compressedSize(), buffer.data(),
                                         static_cast<uint32_t>(buffer.size()), 0);
    if (produced != FIRMWARE_SIZE)
        return false;
    return loadFirmwareFX2(usb, ByteSpan {FIRMWARE_SIZE, buffer.data()});
}

bool loadFirmwareQT960(const std::shared_ptr<USBIO>& usb)
{
    return loadFirmwareImageQT960(usb, embeddedImageContainer(EmbeddedImage::Qt960Fx2Firmware));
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
    pair.oscilloscope = makeHardware<HardwareOscilloscopeQT960>(fx2, std::move(eeprom));
}

} // namespace Morvak::QT960
