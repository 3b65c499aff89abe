// The images carried in the library's read-only data (rows in drivers/images/imagetable.h),
// written there by the build (tools/mkimages).
#pragma once

#include "drivers/images/imagetable.h"

#include <cstdint>
#include <span>
#include <vector>

namespace Morvak {

class AbstractFX;

// The whole container of one image: the 32-byte header and the zlib stream behind it
// (32 + the compressed size the header states).
std::span<const uint8_t> embeddedImageContainer(EmbeddedImage id);

// The inflated content of one image: inflated on the first call for that image, then kept
// unchanged until the library is unloaded and shared by every instrument and thread that asks
// (the first callers of one image wait for a single inflation). Empty when the image does not
// inflate to exactly its stated size.
std::span<const uint8_t> inflatedEmbeddedImage(EmbeddedImage id);

// Inflates any container: its whole content when the stream gives exactly the size its header
// states (not zero), otherwise nothing. Never throws but for memory.
std::vector<uint8_t> inflateImageContainer(std::span<const uint8_t> container);

// Loads an FPGA image into the controller from its kept inflated content (a copy of it goes to
// the controller, so that no transfer can touch the kept bytes). An image that does not inflate to
// its stated size is refused with std::runtime_error before the controller sees anything; the
// controller's exceptions pass unchanged.
void loadEmbeddedFpgaImage(AbstractFX& fx, EmbeddedImage id);

} // namespace Morvak
