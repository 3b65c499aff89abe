// The controller firmware loader of every USB family: the family names its image, the one
// inflated size it sends and its controller generation; the kept inflated image (never a fresh
// inflation) goes to the controller, which then re-enumerates as a new device.
#pragma once

#include "drivers/images/imagetable.h"

#include <cstdint>
#include <memory>
#include <span>

namespace Morvak {

class USBIO;

enum class FirmwareController : uint8_t { FX2, FX3 };

struct FirmwareImage {
    EmbeddedImage id;
    // The size a family's firmware must inflate to, as its product record fixes it; 0 where the
    // family takes whatever size the image's header states (the FX3 loader's rule).
    uint32_t inflatedSize;
    FirmwareController controller;
};

// Sends the image's kept inflated content; false when that content is missing or of another
// size than the family's, or when the download fails. Any exception inside gives false, so a
// loader never throws into the device-list scan.
bool loadFirmwareImage(const std::shared_ptr<USBIO>& usb, const FirmwareImage& image);

// The same rules over any container in place of the embedded one (the tests' seam): a container
// that does not state the family's size, or whose stream does not inflate to exactly the size it
// states, sends nothing.
bool loadFirmwareContainer(const std::shared_ptr<USBIO>& usb, const FirmwareImage& image,
                           std::span<const uint8_t> container);

} // namespace Morvak
