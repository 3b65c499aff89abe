#include <algorithm>
#include <cstring>

#include "drivers/qj9/hardware_oscilloscope_qj9.h"

namespace Morvak::QJ9 {

void convertResistanceQJ9(void* buffer, uint32_t count, const ResistanceConversion& c)
{
    // Codes and floats share the buffer (2 and 4 bytes a sample). Chunks go from the last to the
    // first; each chunk's codes are copied out before its floats are written, and those floats
    // cover only codes at or above the chunk's start, which are read already. The arithmetic
    // runs on local arrays, where nothing aliases.
    constexpr uint32_t CHUNK = 256;
    auto* bytes = static_cast<uint8_t*>(buffer);
    const double a0 = c.a[0], a1 = c.a[1], a2 = c.a[2], a3 = c.a[3];
    const double vTop = (2 * a2 * a3 + a3 * c.resistanceRange) * a0
        / ((a1 * a2 + a1 * a3 + a2 * a3) * 2 + c.resistanceRange * (a1 + a3));
    const double k1 = a2 * a3 + a1 * a3 + a1 * a2;
    const double k2 = a0 * a2 * a3;
    const double k3 = a3 + a1;
    const double k4 = a0 * a3;
    uint16_t codes[CHUNK];
    float ohms[CHUNK];
    float numerators[CHUNK];
    float denominators[CHUNK];
    for (uint32_t end = count; end > 0;) {
        const uint32_t begin = end > CHUNK ? end - CHUNK : 0;
        const uint32_t n = end - begin;
        std::memcpy(codes, bytes + 2 * std::size_t {begin}, 2 * std::size_t {n});
        // The rational function's numerator and denominator in double (they may nearly
        // cancel), the quotient in float, which is what is stored: four quotients a step.
        for (uint32_t i = 0; i < n; ++i) {
            const double t = std::min((codes[i] - c.zero) * c.voltsPerCode, vTop);
            numerators[i] = static_cast<float>(-2.0 * (k1 * t - k2));
            denominators[i] = static_cast<float>(k3 * t - k4);
        }
        for (uint32_t i = 0; i < n; ++i) {
            const float r = numerators[i] / denominators[i];
            ohms[i] = r >= 0.0f ? r : 0.0f;
        }
        std::memcpy(bytes + 4 * std::size_t {begin}, ohms, 4 * std::size_t {n});
        end = begin;
    }
}

} // namespace Morvak::QJ9
