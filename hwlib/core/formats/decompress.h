// Byte-block utilities used while instruments are opened: inflating the
// compressed images the library carries, and the CRC that guards the EEPROM
// blocks of the FX2-based instruments.
#pragma once

#include <cstdint>

namespace Morvak {

// Inflates src into dst (a zlib stream is method 0, the only one). Returns the
// number of bytes written to dst, or 0 on any failure; never throws.
//
// The result is the length actually produced, which can be less than
// dstCapacity: a caller that knows the size of its image must compare the
// result with that size and refuse the image otherwise, so that a truncated or
// corrupt image is never used as if its missing tail were zeros.
uint32_t decompress(const void* src, uint32_t srcLength, void* dst, uint32_t dstCapacity, int method);

// CRC-32/MPEG-2: polynomial 0x04C11DB7, most significant bit first, initial
// value 0xFFFFFFFF, no final XOR and no reflection.
uint32_t crc32Mpeg2(const uint8_t* data, uint32_t length);

} // namespace Morvak
