#include "core/samples/rawtypes.h"
#include "core/samples/saturate.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace Morvak {

namespace {

constexpr uint32_t TYPE_COUNT = 10;
constexpr uint32_t INTEGER_TYPE_COUNT = 8;
constexpr uint32_t FIRST_UNSIGNED = 5;

constexpr std::array<uint64_t, TYPE_COUNT> SIZES = {1, 2, 4, 8, 1, 2, 4, 8, 4, 8};

constexpr std::array<int64_t, INTEGER_TYPE_COUNT> MINIMA
    = {INT8_MIN, INT16_MIN, INT32_MIN, INT64_MIN, 0, 0, 0, 0};

constexpr std::array<uint64_t, INTEGER_TYPE_COUNT> MAXIMA
    = {INT8_MAX, INT16_MAX, INT32_MAX, INT64_MAX, UINT8_MAX, UINT16_MAX, UINT32_MAX, UINT64_MAX};

constexpr std::array<uint64_t, 4> ZERO_OFFSETS
    = {uint64_t {1} << 7, uint64_t {1} << 15, uint64_t {1} << 31, uint64_t {1} << 63};

constexpr double FLOAT_MAX = std::numeric_limits<float>::max();
constexpr double DOUBLE_MAX = std::numeric_limits<double>::max();

constexpr std::array<double, TYPE_COUNT> MINIMA_DOUBLE
    = {-128.0, -32768.0, -2147483648.0, -9223372036854775808.0, 0.0, 0.0, 0.0, 0.0, -FLOAT_MAX, -DOUBLE_MAX};

constexpr std::array<double, TYPE_COUNT> MAXIMA_DOUBLE
    = {127.0,     32767.0,   2147483647.0, 9223372036854775807.0,
       255.0,     65535.0,   4294967295.0, 18446744073709551615.0,
       FLOAT_MAX, DOUBLE_MAX};

constexpr double TWO_POW_63 = 9223372036854775808.0;

template <typename T>
void clampTyped(void* data, uint64_t count, T min, T max)
{
    // Above max becomes max, else below min becomes min (so max wins when
    // min > max, and a NaN sample compares false both ways and stays). Written
    // as two selects so the compiler can vectorise the loop.
    T* samples = static_cast<T*>(data);
    for (uint64_t i = 0; i < count; ++i) {
        const T v = samples[i];
        const T raised = v < min ? min : v;
        samples[i] = v > max ? max : raised;
    }
}

// Integer limits are cut to the sample width, as the callers' raw words are.
template <typename T>
void clampIntegerLimits(void* data, uint64_t count, int64_t min, int64_t max)
{
    clampTyped<T>(data, count, static_cast<T>(min), static_cast<T>(max));
}

// A double limit for integer samples: rounded half away from zero and then cut
// to the width like an integer limit. Values that do not fit even 64 bits
// saturate to the type's own range (converting them would be undefined), and
// NaN leaves that side of the range open.
template <typename T>
T integerLimitFromDouble(double limit, bool isMax)
{
    constexpr T lowest = std::numeric_limits<T>::lowest();
    constexpr T highest = std::numeric_limits<T>::max();
    if (std::isnan(limit))
        return isMax ? highest : lowest;
    const double rounded = std::round(limit);
    if (rounded < -TWO_POW_63)
        return lowest;
    if constexpr (std::is_same_v<T, uint64_t>) {
        if (rounded >= TWO_POW_64)
            return highest;
        if (rounded >= TWO_POW_63)
            return static_cast<uint64_t>(rounded);
    }
    if (rounded >= TWO_POW_63)
        return highest;
    return static_cast<T>(static_cast<int64_t>(rounded));
}

template <typename T>
void clampDoubleLimitsInteger(void* data, uint64_t count, double min, double max)
{
    clampTyped<T>(data, count, integerLimitFromDouble<T>(min, false), integerLimitFromDouble<T>(max, true));
}

template <typename T>
bool clampByType(void* data, DataRawType type, uint64_t count, T min, T max)
{
    return visitRawType(type, false, [&]<typename S>(RawTypeTag<S>) {
        if constexpr (std::is_floating_point_v<S>)
            clampTyped<S>(data, count, static_cast<S>(static_cast<double>(min)),
                          static_cast<S>(static_cast<double>(max)));
        else if constexpr (std::is_same_v<T, double>)
            clampDoubleLimitsInteger<S>(data, count, min, max);
        else
            clampIntegerLimits<S>(data, count, min, max);
        return true;
    });
}

// Source neighbours of output i. Past the last source sample there is no
// right-hand neighbour: both sides are the last sample, so it is held.
struct SourcePosition {
    double x;
    uint64_t lo;
    uint64_t hi;
};

SourcePosition sourcePosition(uint64_t i, double step, uint64_t srcCount)
{
    const double x = static_cast<double>(i) * step;
    const uint64_t last = srcCount - 1;
    // x is never negative, so truncation is floor; ceil is one more unless x is whole.
    // Through int64: x stays far below 2^63, and the signed conversion is one
    // instruction where the unsigned one is not.
    uint64_t lo = static_cast<uint64_t>(static_cast<int64_t>(x));
    uint64_t hi = lo + (static_cast<double>(lo) != x ? 1 : 0);
    if (hi > last) {
        lo = std::min(lo, last);
        hi = lo;
    }
    return {x, lo, hi};
}

// Nearest integer, halves away from zero (as std::round, without the call).
// The fraction y - t is exact for the magnitudes a 16-bit difference gives.
int64_t roundHalfAway(double y)
{
    const auto t = static_cast<int64_t>(y);
    const double fraction = y - static_cast<double>(t);
    return t + (fraction >= 0.5 ? 1 : 0) - (fraction <= -0.5 ? 1 : 0);
}

void resampleUInt16(const uint16_t* src, uint64_t srcCount, uint16_t* dst, uint64_t dstCount, double step)
{
    for (uint64_t i = 0; i < dstCount; ++i) {
        const SourcePosition p = sourcePosition(i, step, srcCount);
        int64_t v = src[p.lo];
        if (p.hi != p.lo) {
            const int64_t difference = int64_t {src[p.hi]} - int64_t {src[p.lo]};
            v += roundHalfAway((p.x - static_cast<double>(p.lo)) * static_cast<double>(difference));
        }
        dst[i] = static_cast<uint16_t>(v);
    }
}

void resampleFloat32(const float* src, uint64_t srcCount, float* dst, uint64_t dstCount, double step)
{
    for (uint64_t i = 0; i < dstCount; ++i) {
        const SourcePosition p = sourcePosition(i, step, srcCount);
        if (p.hi == p.lo) {
            dst[i] = src[p.lo];
        } else {
            const float difference = src[p.hi] - src[p.lo];
            dst[i]
                = static_cast<float>(static_cast<double>(src[p.lo])
                                     + (p.x - static_cast<double>(p.lo)) * static_cast<double>(difference));
        }
    }
}

} // namespace

uint64_t dataRawTypeSize(uint32_t type)
{
    return type >= 1 && type <= TYPE_COUNT ? SIZES[type - 1] : 0;
}

int64_t dataRawTypeMin(uint32_t type)
{
    return type >= 1 && type <= INTEGER_TYPE_COUNT ? MINIMA[type - 1] : 0;
}

uint64_t dataRawTypeMax(uint32_t type)
{
    return type >= 1 && type <= INTEGER_TYPE_COUNT ? MAXIMA[type - 1] : 0;
}

uint64_t dataRawTypeZeroOffset(uint32_t type)
{
    return type >= FIRST_UNSIGNED && type <= INTEGER_TYPE_COUNT ? ZERO_OFFSETS[type - FIRST_UNSIGNED] : 0;
}

double dataRawTypeZeroOffsetDouble(uint32_t type)
{
    return static_cast<double>(dataRawTypeZeroOffset(type));
}

double dataRawTypeMinDouble(uint32_t type)
{
    return type >= 1 && type <= TYPE_COUNT ? MINIMA_DOUBLE[type - 1] : 0.0;
}

double dataRawTypeMaxDouble(uint32_t type)
{
    return type >= 1 && type <= TYPE_COUNT ? MAXIMA_DOUBLE[type - 1] : 0.0;
}

bool clampSamples(void* data, DataRawType type, uint64_t count, int64_t min, int64_t max)
{
    return clampByType<int64_t>(data, type, count, min, max);
}

bool clampSamples(void* data, DataRawType type, uint64_t count, double min, double max)
{
    return clampByType<double>(data, type, count, min, max);
}

bool resampleLinear(DataRawType type, const void* src, uint64_t srcCount, void* dst, uint64_t dstCount)
{
    if (srcCount == 0 || dstCount == 0)
        return false;
    if (srcCount == dstCount) {
        const uint64_t bytes = srcCount * dataRawTypeSize(static_cast<uint32_t>(type));
        if (bytes != 0)
            std::memcpy(dst, src, bytes);
        return true;
    }
    const double step = static_cast<double>(srcCount) / static_cast<double>(dstCount);
    switch (type) {
    case DataRawType::UINT16:
        resampleUInt16(static_cast<const uint16_t*>(src), srcCount, static_cast<uint16_t*>(dst), dstCount,
                       step);
        return true;
    case DataRawType::FLOAT32:
        resampleFloat32(static_cast<const float*>(src), srcCount, static_cast<float*>(dst), dstCount, step);
        return true;
    default:
        return false;
    }
}

uint64_t countTrue(std::vector<bool> const& values)
{
    return static_cast<uint64_t>(std::count(values.begin(), values.end(), true));
}

uint32_t nextPowerOfTwo(uint32_t n)
{
    if (n < 2)
        return 1;
    const uint32_t shift = static_cast<uint32_t>(32 - std::countl_zero(n - 1)) % 32;
    return uint32_t {1} << shift;
}

} // namespace Morvak
