// Decompression of embedded images and the EEPROM CRC. The first four bytes
// choose the destination capacity, the rest is the compressed stream.
#include "core/formats/decompress.h"
#include "exact_copy.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    const uint32_t capacity
        = (uint32_t {data[0]} | uint32_t {data[1]} << 8 | uint32_t {data[2]} << 16 | uint32_t {data[3]} << 24)
        % (1u << 16);
    const size_t streamSize = size - 4;
    const auto stream = MorvakFuzz::exactCopy(data + 4, streamSize);
    const std::unique_ptr<uint8_t[]> destination(new uint8_t[capacity]);

    const uint32_t produced
        = Morvak::decompress(stream.get(), static_cast<uint32_t>(streamSize), destination.get(), capacity, 0);
    if (produced > capacity)
        std::abort();
    Morvak::crc32Mpeg2(destination.get(), produced);
    Morvak::crc32Mpeg2(stream.get(), static_cast<uint32_t>(streamSize));
    return 0;
}
