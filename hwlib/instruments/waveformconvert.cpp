#include "instruments/waveformconvert.h"

#include <cstring>

namespace Morvak {

// Built twice, for AVX2 and for the baseline, and picked at load time: the loops are simple
// enough for the compiler to vectorise either way, and wider vectors double the rate.
// Not under ThreadSanitizer, whose runtime is not ready when the clone is picked.
#if defined(__SANITIZE_THREAD__)
#define MORVAK_WIDE_LOOP
#else
#define MORVAK_WIDE_LOOP __attribute__((target_clones("avx2", "default")))
#endif

MORVAK_WIDE_LOOP bool convertToUInt16(const float* __restrict values, uint64_t count, float scale, float zero,
                                      uint16_t mask, uint16_t* __restrict out)
{
    // Branch-free so the loop vectorises: a NaN is flagged and converted as 0 instead, which
    // keeps the integer conversion defined. Finite samples within the peak stay in 0..65535.
    uint32_t nan = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const float v = values[i];
        nan |= uint32_t(v != v);
        float code = v * scale + zero;
        code = code == code ? code : 0.0f;
        out[i] = uint16_t(uint32_t(int32_t(code)) & mask);
    }
    return nan == 0;
}

MORVAK_WIDE_LOOP bool finitePeak(const float* __restrict values, uint64_t count, float& peak)
{
    // On the bits without the sign, finite magnitudes keep their order and NaN and the infinities
    // lie above every one of them: one integer maximum (which vectorises, where a float maximum
    // would wait on NaN rules) gives the peak and the verdict together.
    uint32_t top = 0;
    for (uint64_t i = 0; i < count; ++i) {
        uint32_t bits;
        std::memcpy(&bits, values + i, sizeof bits);
        bits &= 0x7FFFFFFFu;
        top = bits > top ? bits : top;
    }
    if (top >= 0x7F800000u)
        return false;
    std::memcpy(&peak, &top, sizeof peak);
    return true;
}

} // namespace Morvak
