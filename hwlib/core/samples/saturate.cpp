/*
 * Each conversion tests or limits its double before the cast, since casting NaN or an out-of-range
 * value is undefined.
 */
#include "core/samples/saturate.h"

#include <algorithm>

namespace Morvak {

int64_t nearest(double x)
{
    return saturate<int64_t>(std::round(x));
}

int32_t nearest32(double x)
{
    return saturate<int32_t>(std::round(x));
}

uint64_t nearestClamped(double x, uint64_t lo, uint64_t hi)
{
    const double r = std::round(x);
    if (std::isnan(r) || r <= static_cast<double>(lo))
        return lo;
    if (r >= static_cast<double>(hi))
        return hi;
    // r now lies strictly between both limits as doubles, so it is below 2^64 and the cast is
    // defined.
    return std::clamp(static_cast<uint64_t>(r), lo, hi);
}

uint64_t toCount(double x)
{
    // Negated so that NaN, which fails the comparison, also gives 0.
    if (!(x > 0.0))
        return 0;
    if (x >= TWO_POW_64)
        return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(x);
}

uint64_t roundedCount(double x, uint64_t limit)
{
    return std::min(toCount(std::round(x)), limit);
}

uint32_t timeoutToSamples(double timeout, double rate)
{
    constexpr double maxSamples = 4294967295.0;
    if (!(rate > 0.0) || !(timeout > 0.0))
        return 0;
    // At rate 1000 an infinite time-out is cut to 4294967.295, giving 4294967295 samples.
    return static_cast<uint32_t>(nearestClamped(std::min(maxSamples / rate, timeout) * rate, 0, 4294967295u));
}

} // namespace Morvak
