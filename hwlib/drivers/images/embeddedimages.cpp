/*
 * Maps an image id to its container bytes in read-only data, inflates that container and hands the
 * result on. The id is the index into both the container table and the cache of inflated images,
 * so both follow the row order of MORVAK_IMAGE_ROWS. Loading to a controller goes through the
 * cache, which fills a slot on first use.
 */
#include "drivers/images/embeddedimages.h"

#include "core/formats/decompress.h"
#include "usb/abstractfx.h"

#include <array>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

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

// Expanded from the same row list as EmbeddedImage, so an id's numeric value is its index here.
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
    // Little-endian size, put together bytewise so that host byte order and alignment don't
    // matter. For Qj2Fx2Firmware, 7925 is stored as F5 1E 00 00, and the span covers 7957 bytes.
    const uint32_t compressed = static_cast<uint32_t>(container[0]) | static_cast<uint32_t>(container[1]) << 8
        | static_cast<uint32_t>(container[2]) << 16 | static_cast<uint32_t>(container[3]) << 24;
    return {container, imageContainerHeaderSize + compressed};
}

namespace {

struct InflatedImage {
    std::once_flag once;
    std::vector<uint8_t> bytes; // written once, under `once`; read-only afterwards
};

InflatedImage& inflatedSlot(EmbeddedImage id)
{
    static std::array<InflatedImage, imageRowCount> slots;
    return slots[static_cast<std::size_t>(id)];
}

} // namespace

std::vector<uint8_t> inflateImageContainer(std::span<const uint8_t> container)
{
    const CompressedImage image(container);
    const uint32_t stated = image.uncompressedSize();
    if (!image.isComplete() || stated == 0)
        return {};
    // One byte of spare room, so that a stream longer than stated shows.
    std::vector<uint8_t> bytes(std::size_t {stated} + 1);
    // With 10766 stated, the buffer holds 10767 bytes; a result of 10767 fails the comparison
    // below just as a short one does.
    const uint32_t produced = decompress(image.stream(), image.compressedSize(), bytes.data(),
                                         static_cast<uint32_t>(bytes.size()), 0);
    if (produced != stated)
        return {};
    bytes.resize(produced);
    bytes.shrink_to_fit();
    return bytes;
}

std::span<const uint8_t> inflatedEmbeddedImage(EmbeddedImage id)
{
    InflatedImage& slot = inflatedSlot(id);
    // A size mismatch still completes the call, so the slot stays empty for good. An exception
    // such as std::bad_alloc leaves the flag unset, and the next caller tries again.
    std::call_once(slot.once, [&slot, id] {
        std::vector<uint8_t> bytes = inflateImageContainer(embeddedImageContainer(id));
        if (bytes.size() == imageRow(id).inflatedSize)
            slot.bytes = std::move(bytes);
    });
    return slot.bytes;
}

void loadEmbeddedFpgaImage(AbstractFX& fx, EmbeddedImage id)
{
    const std::span<const uint8_t> kept = inflatedEmbeddedImage(id);
    const uint32_t stated = imageRow(id).inflatedSize;
    // A failed inflation arrives here as an empty span, which can't match a row's nonzero size.
    if (kept.size() != stated)
        throw std::runtime_error("FPGA image does not inflate to its stated " + std::to_string(stated)
                                 + " bytes");
    std::vector<uint8_t> copy(kept.begin(), kept.end());
    fx.loadFpga(ByteSpan {copy.size(), copy.data()});
}

} // namespace Morvak
