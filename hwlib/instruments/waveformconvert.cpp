#include "instruments/waveformconvert.h"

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

MORVAK_WIDE_LOOP bool allFinite(const float* values, uint64_t count)
{
    uint32_t bad = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const float v = values[i];
        bad |= uint32_t(!(v - v == 0.0f)); // NaN and infinities give NaN here
    }
    return bad == 0;
}

} // namespace Morvak
