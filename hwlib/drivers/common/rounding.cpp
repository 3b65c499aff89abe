/*
 * Supplies number rules and byte access: rounding to a fraction, clamping, channel flag counts,
 * and little-endian words, two of which, the low one first, make a double.
 */
#include "drivers/common/rounding.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace Morvak::Drivers {

double roundToStep(double x, double scale)
{
    // With scale 100, 0.126 becomes round(12.6) / 100 = 0.13. A scale of 0 would give NaN.
    return std::round(x * scale) / scale;
}

double clampValue(double x, double lo, double hi)
{
    // Without this test NaN would come out again, since both comparisons below are false for it.
    if (std::isnan(x))
        return lo;
    return std::min(std::max(x, lo), hi);
}

bool isSet(const std::vector<bool>& channels, std::size_t index)
{
    return index < channels.size() && channels[index];
}

uint32_t countSet(const std::vector<bool>& channels)
{
    return static_cast<uint32_t>(std::count(channels.begin(), channels.end(), true));
}

void putDouble(std::span<uint8_t> bytes, std::size_t offset, double value)
{
    putU32(bytes, offset, static_cast<uint32_t>(std::bit_cast<uint64_t>(value)));
    putU32(bytes, offset + 4, static_cast<uint32_t>(std::bit_cast<uint64_t>(value) >> 32));
}

void putU32(std::span<uint8_t> bytes, std::size_t offset, uint32_t value)
{
    // 0x11223344 is stored as 44 33 22 11. The span does not check bounds: offset + 4 must fit in
    // it.
    for (std::size_t i = 0; i < 4; ++i)
        bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

double getDouble(std::span<const uint8_t> bytes, std::size_t offset)
{
    const uint64_t low = getU32(bytes, offset);
    const uint64_t high = getU32(bytes, offset + 4);
    return std::bit_cast<double>(low | (high << 32));
}

uint32_t getU32(std::span<const uint8_t> bytes, std::size_t offset)
{
    uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value |= static_cast<uint32_t>(bytes[offset + i]) << (8 * i);
    return value;
}

} // namespace Morvak::Drivers
