#include "core/samples/rawtypes.h"

#include <morvak_m.h>

#include <type_traits>

// The shifts run over whole buffers inside the math library; this only picks
// the function of the sample width. Signed words go through the unsigned
// functions, which makes the shift logical.

namespace Morvak {

namespace {

using ShiftU8 = uint32_t (*)(uint8_t*, const uint8_t*, uint64_t, uint32_t);
using ShiftU16 = uint32_t (*)(uint16_t*, const uint16_t*, uint64_t, uint32_t);
using ShiftU32 = uint32_t (*)(uint32_t*, const uint32_t*, uint64_t, uint32_t);
using ShiftU64 = uint32_t (*)(uint64_t*, const uint64_t*, uint64_t, uint32_t);

struct ShiftFunctions {
    ShiftU8 u8;
    ShiftU16 u16;
    ShiftU32 u32;
    ShiftU64 u64;
};

template <typename T, typename F>
bool shiftInPlace(F shift, void* data, uint64_t count, uint8_t bits)
{
    T* words = static_cast<T*>(data);
    return shift(words, words, count, bits) == 0;
}

bool shiftSamples(ShiftFunctions const& f, void* data, DataRawType type, uint64_t count, uint8_t bits)
{
    // Signed words are shifted as the unsigned words of their width.
    return visitRawType(type, false, [&]<typename T>(RawTypeTag<T>) {
        if constexpr (std::is_floating_point_v<T>)
            return false;
        else if constexpr (sizeof(T) == 1)
            return shiftInPlace<uint8_t>(f.u8, data, count, bits);
        else if constexpr (sizeof(T) == 2)
            return shiftInPlace<uint16_t>(f.u16, data, count, bits);
        else if constexpr (sizeof(T) == 4)
            return shiftInPlace<uint32_t>(f.u32, data, count, bits);
        else
            return shiftInPlace<uint64_t>(f.u64, data, count, bits);
    });
}

} // namespace

bool shiftSamplesRight(void* data, DataRawType type, uint64_t count, uint8_t bits)
{
    static constexpr ShiftFunctions right {morvak_m_shr_u8, morvak_m_shr_u16, morvak_m_shr_u32,
                                           morvak_m_shr_u64};
    return shiftSamples(right, data, type, count, bits);
}

bool shiftSamplesLeft(void* data, DataRawType type, uint64_t count, uint8_t bits)
{
    static constexpr ShiftFunctions left {morvak_m_shl_u8, morvak_m_shl_u16, morvak_m_shl_u32,
                                          morvak_m_shl_u64};
    return shiftSamples(left, data, type, count, bits);
}

} // namespace Morvak
