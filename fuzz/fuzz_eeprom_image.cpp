// The FX3 image check over arbitrary 65,536-byte images: the input's first 204 bytes are
// the boot area and the header, the rest lies at the image's end (where the data range
// of a real image is), 0xFF in between.
#include "exact_copy.h"
#include "usb/eepromblock.h"

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    constexpr size_t kHead = 128 + 76;
    if (size > Morvak::kEepromImageSize)
        return 0;
    auto image = std::make_unique<uint8_t[]>(Morvak::kEepromImageSize);
    std::memset(image.get(), 0xFF, Morvak::kEepromImageSize);
    const size_t head = size < kHead ? size : kHead;
    std::memcpy(image.get(), data, head);
    std::memcpy(image.get() + Morvak::kEepromImageSize - (size - head), data + head, size - head);
    try {
        Morvak::verifyEepromImage(image.get(), static_cast<int>(Morvak::kEepromImageSize));
        Morvak::verifyEepromImageSignature({image.get() + 128, image.get()});
    } catch (const std::runtime_error&) {
        // A signed range that is no chunk tree is reported by the parser.
    }
    return 0;
}
