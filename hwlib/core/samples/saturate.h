// Saturating conversions of doubles to integers and counts: NaN gives 0, values beyond the
// target type give its limit, so that no input, however wild, reaches an undefined conversion.
// Callers state their own limits on top.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace Morvak {

// 2^64, the first double above every uint64_t (UINT64_MAX itself rounds up to it as a double).
inline constexpr double TWO_POW_64 = 18446744073709551616.0;

// An already rounded double as an integer type, saturated to the type's range; NaN gives 0.
template <typename Int>
Int saturate(double rounded)
{
    if (std::isnan(rounded))
        return 0;
    // The limits as doubles: the lower one is exact, the upper one rounds up to a power of two
    // for the wide types, which is why the upper test is ">=".
    constexpr double lower = static_cast<double>(std::numeric_limits<Int>::min());
    constexpr double upper = static_cast<double>(std::numeric_limits<Int>::max());
    if (rounded <= lower)
        return std::numeric_limits<Int>::min();
    if (rounded >= upper)
        return std::numeric_limits<Int>::max();
    return static_cast<Int>(rounded);
}

// Nearest integer, halves away from zero, as a 64-bit or 32-bit integer.
int64_t nearest(double x);
int32_t nearest32(double x);

// nearest(x) limited to [lo, hi], for register values computed from a double.
uint64_t nearestClamped(double x, uint64_t lo, uint64_t hi);

// x truncated towards zero as a count: 0 for NaN and values not above 0, UINT64_MAX from 2^64 up.
uint64_t toCount(double x);

// round(x), halves away from zero, as a count limited to `limit`; 0 for NaN and values not above 0.
uint64_t roundedCount(double x, uint64_t limit);

// Sample count of a trigger time-out at a sample rate: nearest(min(4294967295 / rate, timeout)
// x rate), limited to [0, 4294967295]; 0 for a rate or time-out that is not a positive number.
uint32_t timeoutToSamples(double timeout, double rate);

} // namespace Morvak
