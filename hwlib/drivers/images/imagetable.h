// The images the library carries for its instruments (controller firmware, FPGA bitstreams,
// the Qorbit flash images), one row each: the sizes the loaders are bound to, and what kind
// of content the image holds. Shared by the library (drivers/images/embeddedimages.*), the
// build tool that writes the images (tools/mkimages) and the USB simulator, which recognises
// an image by its tag.
//
// Every image sits in the library's read-only data in the 32-byte container of the command
// channel (usb/abstractfx.h, CompressedImage): compressed size, an unused pointer field, the
// inflated size, 16 zero bytes, then the zlib stream (level 9, header bytes 0x78 0xDA).
//
// The build writes deterministic stand-ins unless a folder of real images is given
// (-DMORVAK_IMAGE_DIR, see tools/mkimages). A stand-in's content opens with its tag:
//   "MVKIMG <name> <version>\n"
// then pseudo-random bytes and filler, tuned so that both sizes come out exact. Where the
// content has a structure of its own, the tag opens the structure's first data:
//   - Fx2Firmware: a flat RAM image loaded at address 0 (tag at byte 0);
//   - Fpga: the bitstream (tag at byte 0);
//   - Fx3Firmware: an FX3 boot image: 'C','Y', control byte 0x1C, type 0xB0; sections of
//     {uint32 LE length in 32-bit words, uint32 LE address, data}; a section of length 0 whose
//     address is the entry point; a uint32 LE checksum, the sum of all data words. The stand-in
//     has one section at fx3ImageLoadAddress, which opens with the tag;
//   - QorbitHex: binary Intel HEX records (core/formats/intelhexrecord.h) with valid checksums:
//     an extended linear address record, data records of at most 16 bytes at consecutive
//     addresses from 0 (the tag opens the data), an end-of-file record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace Morvak {

enum class ImageKind : uint8_t {
    Fx2Firmware,
    Fpga,
    Fx3Firmware,
    QorbitHex,
};

// X(id, name, kind, compressed bytes, inflated bytes, version of the tag). The sizes of the
// QT960 FPGA image and of the two FX3 firmware images are ours (nothing binds them); every
// other row carries the sizes its loader is bound to.
#define MORVAK_IMAGE_ROWS(X)                                                                                 \
    X(Qj2Fx2Firmware, "qj2_fx2_firmware", Fx2Firmware, 7925, 10766, "2.2.37.0")                              \
    X(Qj2Fpga8Bit, "qj2_fpga_8bit", Fpga, 17439, 59215, "0.0.0.0")                                           \
    X(Qj2Fpga12Bit, "qj2_fpga_12bit", Fpga, 19179, 59215, "0.0.0.0")                                         \
    X(Qj2Fpga14Bit, "qj2_fpga_14bit", Fpga, 19999, 59215, "0.0.0.0")                                         \
    X(Qj2Fpga16Bit, "qj2_fpga_16bit", Fpga, 20440, 59215, "0.0.0.0")                                         \
    X(Qp2Fx2Firmware, "qp2_fx2_firmware", Fx2Firmware, 7266, 10292, "2.2.37.0")                              \
    X(Qp2Fpga, "qp2_fpga", Fpga, 23998, 35987, "0.0.0.0")                                                    \
    X(Qj9Fx2Firmware, "qj9_fx2_firmware", Fx2Firmware, 7603, 10504, "2.2.37.0")                              \
    X(Qj9FpgaClock0, "qj9_fpga_clock0", Fpga, 42365, 65807, "0.0.0.0")                                       \
    X(Qj9FpgaClock1, "qj9_fpga_clock1", Fpga, 41754, 65342, "0.0.0.0")                                       \
    X(Qt960Fx2Firmware, "qt960_fx2_firmware", Fx2Firmware, 6789, 9564, "2.2.38.0")                           \
    X(Qt960Fpga, "qt960_fpga", Fpga, 41210, 64768, "0.0.0.0")                                                \
    X(Qj6Fx2Firmware, "qj6_fx2_firmware", Fx2Firmware, 9530, 13987, "2.2.37.0")                              \
    X(Qj6Fpga, "qj6_fpga", Fpga, 150011, 231326, "0.0.0.0")                                                  \
    X(Qj3Fpga, "qj3_fpga", Fpga, 169105, 455308, "0.0.0.0")                                                  \
    X(Qj3Fx3Firmware1, "qj3_fx3_firmware_1", Fx3Firmware, 24576, 49152, "1.1.8.0")                           \
    X(Qj3Fx3Firmware2, "qj3_fx3_firmware_2", Fx3Firmware, 25088, 50176, "1.1.8.0")                           \
    X(QorbitChannel, "qorbit_channel", QorbitHex, 2413, 2918, "2.0.2.0")                                     \
    X(QorbitCommon, "qorbit_common", QorbitHex, 2843, 3399, "1.0.1.0")

enum class EmbeddedImage : uint8_t {
#define MORVAK_IMAGE_ENUM(id, name, kind, compressed, inflated, version) id,
    MORVAK_IMAGE_ROWS(MORVAK_IMAGE_ENUM)
#undef MORVAK_IMAGE_ENUM
};

struct ImageRow {
    EmbeddedImage id;
    const char* name;
    ImageKind kind;
    uint32_t compressedSize;
    uint32_t inflatedSize;
    const char* version; // firmware version the tag names ("0.0.0.0" for bitstreams)
};

inline constexpr ImageRow imageRows[] = {
#define MORVAK_IMAGE_ROW(id, name, kind, compressed, inflated, version)                                      \
    {EmbeddedImage::id, name, ImageKind::kind, compressed, inflated, version},
    MORVAK_IMAGE_ROWS(MORVAK_IMAGE_ROW)
#undef MORVAK_IMAGE_ROW
};

inline constexpr std::size_t imageRowCount = sizeof(imageRows) / sizeof(imageRows[0]);

constexpr const ImageRow& imageRow(EmbeddedImage id)
{
    return imageRows[static_cast<std::size_t>(id)];
}

// Size of the container header in front of every zlib stream.
inline constexpr std::size_t imageContainerHeaderSize = 32;

// Where the FX3 stand-in's one section is loaded (the controller's system RAM) and started.
inline constexpr uint32_t fx3ImageLoadAddress = 0x40000000;

inline constexpr std::string_view imageTagPrefix = "MVKIMG ";

inline std::string imageTag(const ImageRow& row)
{
    return std::string(imageTagPrefix) + row.name + " " + row.version + "\n";
}

struct ImageTag {
    std::string name;
    std::string version;
};

// Reads a tag at the start of bytes: "MVKIMG <name> <version>\n" within the first 128
// bytes. Anything else gives nothing.
inline std::optional<ImageTag> readImageTag(std::span<const uint8_t> bytes)
{
    const std::size_t limit = bytes.size() < 128 ? bytes.size() : 128;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), limit);
    if (!text.starts_with(imageTagPrefix))
        return std::nullopt;
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos)
        return std::nullopt;
    const std::string_view body = text.substr(imageTagPrefix.size(), end - imageTagPrefix.size());
    const std::size_t space = body.find(' ');
    if (space == std::string_view::npos || space == 0 || space + 1 == body.size())
        return std::nullopt;
    return ImageTag {std::string(body.substr(0, space)), std::string(body.substr(space + 1))};
}

} // namespace Morvak
