/*
 * Inflates zlib streams and computes a table-driven CRC. Inside, inflate errors travel as
 * exceptions, and decompress turns every one into 0, so callers see only a length. The CRC works
 * from a constant table and keeps no state between calls.
 */
#include "core/formats/decompress.h"

#include <zlib.h>

#include <array>
#include <stdexcept>

namespace Morvak {

namespace {

constexpr int METHOD_ZLIB = 0;

uint32_t inflateZlib(const void* src, uint32_t srcLength, void* dst, uint32_t dstCapacity)
{
    // In and out value for zlib: capacity before the call, bytes produced after it.
    uLongf length = dstCapacity;
    const int result
        = uncompress(static_cast<Bytef*>(dst), &length, static_cast<const Bytef*>(src), srcLength);
    switch (result) {
    case Z_OK:
        return static_cast<uint32_t>(length);
    case Z_BUF_ERROR:
        throw std::runtime_error("Buffer too small");
    case Z_DATA_ERROR:
        throw std::runtime_error("Input data corrupt or incomplete");
    default:
        // Other zlib errors, such as lack of memory, give 0 directly.
        return 0;
    }
}

// Built at compile time, so threads verifying EEPROM blocks at the same time
// never see a half-filled table.
constexpr std::array<uint32_t, 256> makeCrc32Mpeg2Table()
{
    std::array<uint32_t, 256> table {};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i << 24;
        // Applies eight single-bit steps to a byte placed at the top. For i = 1, seven shifts
        // bring the bit to the top and the eighth yields 0x04C11DB7.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint32_t, 256> CRC32_MPEG2_TABLE = makeCrc32Mpeg2Table();

} // namespace

uint32_t decompress(const void* src, uint32_t srcLength, void* dst, uint32_t dstCapacity, int method)
{
    try {
        if (method != METHOD_ZLIB)
            throw std::runtime_error("Unknown method!");
        return inflateZlib(src, srcLength, dst, dstCapacity);
    } catch (const std::exception&) {
        return 0;
    }
}

uint32_t crc32Mpeg2(const uint8_t* data, uint32_t length)
{
    uint32_t crc = 0xFFFFFFFFu;
    // The top CRC byte combined with the next data byte selects the entry that stands for eight
    // bit steps. With length 0 the initial value is returned.
    for (uint32_t i = 0; i < length; ++i)
        crc = (crc << 8) ^ CRC32_MPEG2_TABLE[((crc >> 24) ^ data[i]) & 0xFFu];
    return crc;
}

} // namespace Morvak
