// Bit masks whose bit i stands for index i of an enumeration (measure modes, couplings, signal
// types, trigger kinds, ...). Every helper takes any index a caller passes: an index outside
// 0..63 never reaches a shift.
#pragma once

#include <bit>
#include <cstdint>
#include <type_traits>

namespace Morvak {

// Whether bit `index` of `mask` is set.
constexpr bool hasIndex(uint64_t mask, int64_t index)
{
    return index >= 0 && index < 64 && (mask & (uint64_t {1} << index)) != 0;
}

// Whether bit `index` is set and the index lies below `count` (bits from `count` up mean nothing).
constexpr bool hasIndexBelow(uint64_t mask, int64_t index, int64_t count)
{
    return index < count && hasIndex(mask, index);
}

// Index of the lowest bit set among bits 0..count-1 of `mask`, or `none` when there is none.
template <class Index>
constexpr Index lowestIndex(uint64_t mask, Index count, std::type_identity_t<Index> none)
{
    for (Index i = 0; i < count && i < Index(64); ++i)
        if (hasIndex(mask, int64_t(i)))
            return i;
    return none;
}

// True when the mask has exactly one bit set whose index is at most maxIndex.
constexpr bool isSingleBitMask(uint64_t mask, unsigned maxIndex)
{
    return std::has_single_bit(mask) && unsigned(std::countr_zero(mask)) <= maxIndex;
}

// Index of the one set bit of a mask that passed isSingleBitMask.
constexpr unsigned maskToIndex(uint64_t mask)
{
    return unsigned(std::countr_zero(mask));
}

// The reverse of maskToIndex: 1 << index as a Mask, 0 when the index does not fit one.
template <class Mask>
constexpr Mask indexToMask(int64_t index)
{
    return index >= 0 && index < int64_t(sizeof(Mask) * 8) ? Mask(Mask {1} << index) : Mask {0};
}

} // namespace Morvak
