// The wait of every trigger-search phase ("the first sample at or below the arm level"), shared
// by the math stand-in's searches and the library's virtual block mode. Whole blocks of samples
// are tested with a branch-free OR over the block (a loop the compiler vectorises); only the one
// block that holds a candidate is walked sample by sample. So a block without a match costs one
// vectorised pass, and a block with one costs that pass up to the match plus one block's worth
// of scalar steps. Header-only and dependency-free, so that both layers can use it.
#pragma once

#include <cstdint>
#include <type_traits>

namespace MorvakPlatform {

// Bytes tested per block before the loop asks whether anything matched: large enough that the
// horizontal OR and the branch are a small share, small enough that the scalar walk through a
// matching block stays short.
inline constexpr uint64_t SCAN_BLOCK_BYTES = 1024;

// The OR of a block's comparison results is kept in an integer as wide as a sample, so the
// vectoriser needs no widening or narrowing.
template <typename T>
using ScanMaskOf = std::conditional_t<std::is_floating_point_v<T>,
                                      std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>, T>;

// Index of the first sample in [i, n) for which match holds, n when there is none (the index
// type is the one of n).
template <typename T, typename Index, typename Match>
inline Index findFirst(const T* __restrict samples, std::type_identity_t<Index> i, Index n, Match match)
{
    using M = ScanMaskOf<T>;
    constexpr Index B = static_cast<Index>(SCAN_BLOCK_BYTES / sizeof(T));
    while (n - i >= B) {
        const T* __restrict block = samples + i;
        M any = 0;
        for (Index j = 0; j < B; ++j)
            any |= static_cast<M>(match(block[j]));
        if (any != 0)
            break;
        i += B;
    }
    for (; i < n; ++i)
        if (match(samples[i]))
            return i;
    return n;
}

} // namespace MorvakPlatform
