#include "drivers/images/embeddedimages.h"

// One symbol per row, defined by the generated assembly (tools/mkimages), each the start of
// that row's container.
extern "C" {
#define MORVAK_IMAGE_SYMBOL(id, name, kind, compressed, inflated, version)                                   \
    extern const uint8_t morvak_image_##id[];
MORVAK_IMAGE_ROWS(MORVAK_IMAGE_SYMBOL)
#undef MORVAK_IMAGE_SYMBOL
}

namespace Morvak {

namespace {

const uint8_t* const g_containers[] = {
#define MORVAK_IMAGE_POINTER(id, name, kind, compressed, inflated, version) morvak_image_##id,
    MORVAK_IMAGE_ROWS(MORVAK_IMAGE_POINTER)
#undef MORVAK_IMAGE_POINTER
};

static_assert(sizeof(g_containers) / sizeof(g_containers[0]) == imageRowCount);

} // namespace

std::span<const uint8_t> embeddedImageContainer(EmbeddedImage id)
{
    const uint8_t* container = g_containers[static_cast<std::size_t>(id)];
    const uint32_t compressed = static_cast<uint32_t>(container[0]) | static_cast<uint32_t>(container[1]) << 8
        | static_cast<uint32_t>(container[2]) << 16 | static_cast<uint32_t>(container[3]) << 24;
    return {container, imageContainerHeaderSize + compressed};
}

} // namespace Morvak
