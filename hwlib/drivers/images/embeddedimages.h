// The images carried in the library's read-only data (rows in drivers/images/imagetable.h),
// written there by the build (tools/mkimages).
#pragma once

#include "drivers/images/imagetable.h"

#include <cstdint>
#include <span>

namespace Morvak {

// The whole container of one image: the 32-byte header and the zlib stream behind it
// (32 + the compressed size the header states).
std::span<const uint8_t> embeddedImageContainer(EmbeddedImage id);

} // namespace Morvak
