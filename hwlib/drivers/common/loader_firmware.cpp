/*
 * Sends firmware to an FX2 or FX3 controller, from an embedded image or from a given container.
 * Both entry points obtain the inflated bytes their own way and pass them to one helper, which
 * checks the size and picks the download. Exceptions on either path end as a false result.
 */
#include "drivers/common/loader_firmware.h"

#include "drivers/images/embeddedimages.h"
#include "usb/fx2.h"
#include "usb/fx3.h"

#include <exception>
#include <vector>

namespace Morvak {

namespace {

bool sendFirmware(const std::shared_ptr<USBIO>& usb, const FirmwareImage& image,
                  std::span<const uint8_t> inflated)
{
    // An empty image is refused even when inflatedSize is 0 and so fixes no size.
    if (inflated.empty() || (image.inflatedSize != 0 && inflated.size() != image.inflatedSize))
        return false;
    // The download takes a writable buffer: the kept bytes stay untouched behind a copy.
    std::vector<uint8_t> copy(inflated.begin(), inflated.end());
    // bytes only points into copy, which stays alive until the download call has returned.
    const ByteSpan bytes {copy.size(), copy.data()};
    return image.controller == FirmwareController::FX3 ? loadFirmwareFX3(usb, bytes)
                                                       : loadFirmwareFX2(usb, bytes);
}

} // namespace

bool loadFirmwareImage(const std::shared_ptr<USBIO>& usb, const FirmwareImage& image)
{
    try {
        return sendFirmware(usb, image, inflatedEmbeddedImage(image.id));
    } catch (const std::exception&) {
        return false;
    }
}

bool loadFirmwareContainer(const std::shared_ptr<USBIO>& usb, const FirmwareImage& image,
                           std::span<const uint8_t> container)
{
    try {
        // A header stating another size is refused before anything is inflated.
        if (image.inflatedSize != 0 && CompressedImage(container).uncompressedSize() != image.inflatedSize)
            return false;
        return sendFirmware(usb, image, inflateImageContainer(container));
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace Morvak
