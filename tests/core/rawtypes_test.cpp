/*
 * Checks the sample helpers: per-type constants, clamping, linear resampling, counting set flags,
 * rounding up to a power of two and bit shifts. The constants are derived by a template from the
 * limits of the matching C++ type, while the other tests compare small buffers with results worked
 * out by hand or by a plain reference. Clamping and shifting change the buffer they are given,
 * whereas resampling writes to a second one. These three return a bool, and the refused calls
 * checked here must leave the samples as they were.
 */
#include "core/samples/rawtypes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

using namespace Morvak;

namespace {

// A raw type's constants follow from the C++ type it stands for: derived here from that type's
// own limits, so a wrong entry in the library's table fails instead of being copied.
template <class T>
void expectConstantsOf(DataRawType rawType)
{
    // The lookups take a plain number, not the enum, and the trace prints that number so that a
    // failure in this shared template names its type.
    const auto type = static_cast<uint32_t>(rawType);
    SCOPED_TRACE(type);
    using Limits = std::numeric_limits<T>;
    EXPECT_EQ(dataRawTypeSize(type), sizeof(T));
    if constexpr (std::is_integral_v<T>) {
        // The minimum is compared as signed and the maximum as unsigned 64-bit, because no single
        // 64-bit type holds both the INT64 minimum and the UINT64 maximum.
        EXPECT_EQ(dataRawTypeMin(type), static_cast<int64_t>(Limits::min()));
        EXPECT_EQ(dataRawTypeMax(type), static_cast<uint64_t>(Limits::max()));
        EXPECT_EQ(dataRawTypeMinDouble(type), static_cast<double>(Limits::min()));
        // A double has 53 significant bits, so for 64-bit types this cast rounds up: the UINT64
        // maximum becomes 2^64 and the INT64 maximum 2^63. The table is expected to hold those
        // rounded values.
        EXPECT_EQ(dataRawTypeMaxDouble(type), static_cast<double>(Limits::max()));
        // Zero volts is the middle of an unsigned type's range: the value whose top bit alone is
        // set. Signed types have it at 0.
        const uint64_t middle = std::is_signed_v<T> ? 0 : uint64_t {1} << (8 * sizeof(T) - 1);
        // For UINT8 the shift is 8 * 1 - 1 = 7 and the middle is 128; for UINT64 it is 63, which
        // is why the shifted 1 must be 64 bits wide.
        EXPECT_EQ(dataRawTypeZeroOffset(type), middle);
        EXPECT_EQ(dataRawTypeZeroOffsetDouble(type), static_cast<double>(middle));
    } else {
        // Floating types have no integer limits and no offset; their double limits are the
        // type's finite range.
        EXPECT_EQ(dataRawTypeMin(type), 0);
        EXPECT_EQ(dataRawTypeMax(type), 0u);
        // The lower limit is the negated maximum, because numeric_limits min() of a floating type
        // is its smallest positive normal value, not its most negative one.
        EXPECT_EQ(dataRawTypeMinDouble(type), -static_cast<double>(Limits::max()));
        EXPECT_EQ(dataRawTypeMaxDouble(type), static_cast<double>(Limits::max()));
        EXPECT_EQ(dataRawTypeZeroOffset(type), 0u);
        EXPECT_EQ(dataRawTypeZeroOffsetDouble(type), 0.0);
    }
}

} // namespace

TEST(RawTypes, ConstantsFollowTheTypesTheyStandFor)
{
    expectConstantsOf<int8_t>(DataRawType::INT8);
    expectConstantsOf<int16_t>(DataRawType::INT16);
    expectConstantsOf<int32_t>(DataRawType::INT32);
    expectConstantsOf<int64_t>(DataRawType::INT64);
    expectConstantsOf<uint8_t>(DataRawType::UINT8);
    expectConstantsOf<uint16_t>(DataRawType::UINT16);
    expectConstantsOf<uint32_t>(DataRawType::UINT32);
    expectConstantsOf<uint64_t>(DataRawType::UINT64);
    expectConstantsOf<float>(DataRawType::FLOAT32);
    expectConstantsOf<double>(DataRawType::FLOAT64);
}

TEST(RawTypes, LookupsOutsideTheTableGiveZero)
{
    // Valid types run from 1 to 10, so 0 and 11 are the nearest misses on either side, and
    // 0xFFFFFFFF is the largest number a caller can pass.
    for (uint32_t type : {0u, 11u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(dataRawTypeSize(type), 0u);
        EXPECT_EQ(dataRawTypeMin(type), 0);
        EXPECT_EQ(dataRawTypeMax(type), 0u);
        EXPECT_EQ(dataRawTypeZeroOffset(type), 0u);
        EXPECT_EQ(dataRawTypeZeroOffsetDouble(type), 0.0);
        EXPECT_EQ(dataRawTypeMinDouble(type), 0.0);
        EXPECT_EQ(dataRawTypeMaxDouble(type), 0.0);
    }
}

TEST(ClampSamples, IntegerLimits)
{
    std::vector<int8_t> i8 {-90, 0, 90};
    EXPECT_TRUE(clampSamples(i8.data(), DataRawType::INT8, i8.size(), int64_t {-40}, int64_t {40}));
    EXPECT_EQ(i8, (std::vector<int8_t> {-40, 0, 40}));

    std::vector<uint8_t> u8 {10, 200};
    EXPECT_TRUE(clampSamples(u8.data(), DataRawType::UINT8, u8.size(), int64_t {20}, int64_t {180}));
    EXPECT_EQ(u8, (std::vector<uint8_t> {20, 180}));

    // Unsigned comparison: 0xFFFF is the largest UINT16, not -1.
    std::vector<uint16_t> u16 {0xFFFF, 5, 1000};
    // 0x8000 would be negative as a 16-bit signed value, so this also needs the limit to be read
    // as unsigned: 0xFFFF drops to 0x8000, 5 rises to 10 and 1000 stays.
    EXPECT_TRUE(clampSamples(u16.data(), DataRawType::UINT16, u16.size(), int64_t {10}, int64_t {0x8000}));
    EXPECT_EQ(u16, (std::vector<uint16_t> {0x8000, 10, 1000}));

    // The samples are the two ends of the type, where a clamp that subtracted the limit from the
    // sample would overflow.
    std::vector<int64_t> i64 {std::numeric_limits<int64_t>::min(), 0, std::numeric_limits<int64_t>::max()};
    EXPECT_TRUE(clampSamples(i64.data(), DataRawType::INT64, i64.size(), int64_t {-7}, int64_t {7}));
    EXPECT_EQ(i64, (std::vector<int64_t> {-7, 0, 7}));

    std::vector<uint64_t> u64 {0xFFFFFFFFFFFFFFFFULL, 1};
    // Integer limits are passed as int64_t, so an upper limit above the INT64 maximum has to be
    // written as the negative number with the same bits.
    EXPECT_TRUE(clampSamples(u64.data(), DataRawType::UINT64, u64.size(), int64_t {2}, int64_t {-2}));
    // -2 as a UINT64 limit is 0xFFFF...FE.
    EXPECT_EQ(u64, (std::vector<uint64_t> {0xFFFFFFFFFFFFFFFEULL, 2}));
}

TEST(ClampSamples, IntegerLimitsAreCutToTheTypeWidth)
{
    // 0x1FF cut to 8 bits is 0xFF = -1 as INT8; 0x100 + 5 cut is 5.
    std::vector<int8_t> i8 {-100, 0, 100};
    // The cut can turn a wide range into a narrow one: the limits become -10 and -1, so 0 and 100
    // both end at -1 although they lie inside the range as it was passed.
    EXPECT_TRUE(
        clampSamples(i8.data(), DataRawType::INT8, i8.size(), int64_t {-0x100 - 10}, int64_t {0x1FF}));
    // min -0x10A cut to 8 bits is -10; max cut is -1.
    EXPECT_EQ(i8, (std::vector<int8_t> {-10, -1, -1}));
}

TEST(ClampSamples, DoubleLimitsRoundHalfAwayFromZero)
{
    std::vector<int16_t> i16 {-100, -3, 0, 3, 100};
    // The limits are rounded, not the samples: -2.5 becomes -3 and 2.5 becomes 3, so -3 and 3
    // stay. Rounding half to even would give -2 and 2 and change them.
    EXPECT_TRUE(clampSamples(i16.data(), DataRawType::INT16, i16.size(), -2.5, 2.5));
    EXPECT_EQ(i16, (std::vector<int16_t> {-3, -3, 0, 3, 3}));

    // 0.5 rounds up to 1 and 1000000.49 down to 1000000. The sample 4000000000 does not fit a
    // signed 32-bit integer, so it is cut to the upper limit only if compared as unsigned.
    std::vector<uint32_t> u32 {0, 7, 4000000000u};
    EXPECT_TRUE(clampSamples(u32.data(), DataRawType::UINT32, u32.size(), 0.5, 1e6 + 0.49));
    EXPECT_EQ(u32, (std::vector<uint32_t> {1, 7, 1000000}));
}

TEST(ClampSamples, DoubleLimitsBeyondSixtyFourBitsSaturate)
{
    // The table's own double limits of UINT64 are 0 and 2^64; 2^64 has no
    // 64-bit integer, so the clamp keeps the whole range.
    std::vector<uint64_t> u64 {0, 0xFFFFFFFFFFFFFFFFULL, 0x8000000000000001ULL};
    EXPECT_TRUE(clampSamples(u64.data(), DataRawType::UINT64, u64.size(), dataRawTypeMinDouble(8),
                             dataRawTypeMaxDouble(8)));
    EXPECT_EQ(u64, (std::vector<uint64_t> {0, 0xFFFFFFFFFFFFFFFFULL, 0x8000000000000001ULL}));

    // 2^63 is one more than the INT64 maximum but a valid UINT64, so it must be kept exactly and
    // raises the sample 1 to it. 1e30 saturates at the UINT64 maximum, which leaves the first
    // sample alone.
    std::vector<uint64_t> high {0xFFFFFFFFFFFFFFFFULL, 1};
    EXPECT_TRUE(clampSamples(high.data(), DataRawType::UINT64, high.size(), 0x1p63, 1e30));
    EXPECT_EQ(high, (std::vector<uint64_t> {0xFFFFFFFFFFFFFFFFULL, 0x8000000000000000ULL}));

    std::vector<int64_t> i64 {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
    // Converting a double that is out of range to an integer is undefined in C++, so limits like
    // these have to be saturated before the conversion.
    EXPECT_TRUE(clampSamples(i64.data(), DataRawType::INT64, i64.size(), -1e300, 1e300));
    EXPECT_EQ(
        i64,
        (std::vector<int64_t> {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}));

    std::vector<int8_t> i8 {-128, 127, 5};
    // A NaN lower limit acts as no lower limit, so -128 stays, while the valid upper limit still
    // cuts 127 to 6.
    const double nan = std::nan("");
    EXPECT_TRUE(clampSamples(i8.data(), DataRawType::INT8, i8.size(), nan, 6.0));
    EXPECT_EQ(i8, (std::vector<int8_t> {-128, 6, 5}));
}

TEST(ClampSamples, FloatSamples)
{
    const float nanF = std::numeric_limits<float>::quiet_NaN();
    // A NaN sample must come through the clamp as NaN. The elements are checked one by one because
    // NaN is not equal to itself and would fail a comparison of whole vectors.
    std::vector<float> f32 {-5.0f, nanF, 0.25f, 5.0f};
    EXPECT_TRUE(clampSamples(f32.data(), DataRawType::FLOAT32, f32.size(), -1.5, 1.5));
    EXPECT_EQ(f32[0], -1.5f);
    EXPECT_TRUE(std::isnan(f32[1]));
    EXPECT_EQ(f32[2], 0.25f);
    EXPECT_EQ(f32[3], 1.5f);

    // Integer limits on float samples run as double limits.
    std::vector<double> f64 {-5.0, 0.5, 5.0};
    // 0.5 stays 0.5, so only the limits are converted and the samples are not rounded to integers.
    EXPECT_TRUE(clampSamples(f64.data(), DataRawType::FLOAT64, f64.size(), int64_t {-1}, int64_t {1}));
    EXPECT_EQ(f64, (std::vector<double> {-1.0, 0.5, 1.0}));
}

TEST(ClampSamples, UnknownTypeOrNoSamples)
{
    // Each value lies outside the limits 5 to 6, so a clamp that treated the unknown types as
    // bytes would show in the buffer. Both the integer and the double form are tried.
    std::vector<uint8_t> bytes {1, 2, 250};
    EXPECT_FALSE(
        clampSamples(bytes.data(), static_cast<DataRawType>(11), bytes.size(), int64_t {5}, int64_t {6}));
    EXPECT_FALSE(clampSamples(bytes.data(), static_cast<DataRawType>(0), bytes.size(), 5.0, 6.0));
    EXPECT_EQ(bytes, (std::vector<uint8_t> {1, 2, 250}));
    // With a count of zero a known type succeeds and the pointer is not needed, so callers may
    // pass null for an empty buffer.
    EXPECT_TRUE(clampSamples(nullptr, DataRawType::UINT8, 0, int64_t {5}, int64_t {6}));
}

TEST(ResampleLinear, EqualCountsCopyEveryType)
{
    for (uint32_t type = 1; type <= 10; ++type) {
        SCOPED_TRACE(type);
        // The largest buffer is 3 * 8 = 24 bytes, so the pattern ends at 23 * 7 + 1 = 162 and
        // never reaches the fill value 0xEE. A byte that was not copied therefore differs from its
        // source.
        const size_t bytes = 3 * dataRawTypeSize(type);
        std::vector<uint8_t> src(bytes), dst(bytes, 0xEE);
        for (size_t i = 0; i < bytes; ++i)
            src[i] = static_cast<uint8_t>(i * 7 + 1);
        // Equal counts are a plain copy, which works even for types such as INT16 that are refused
        // when the counts differ. The bytes are compared, so floating patterns need not be valid
        // numbers.
        EXPECT_TRUE(resampleLinear(static_cast<DataRawType>(type), src.data(), 3, dst.data(), 3));
        EXPECT_EQ(dst, src);
    }
}

TEST(ResampleLinear, DocumentedExamples)
{
    // The step is source count over target count, here 2 / 4 = 0.5.
    const std::vector<uint16_t> ramp {0, 100};
    std::vector<uint16_t> four(4, 0xDEAD);
    EXPECT_TRUE(resampleLinear(DataRawType::UINT16, ramp.data(), 2, four.data(), 4));
    // x = 0, 0.5, 1.0, 1.5: the last position lies past the last sample and holds it.
    EXPECT_EQ(four, (std::vector<uint16_t> {0, 50, 100, 100}));

    // The step is 3 / 2 = 1.5, so the second output lies halfway between 103 and 0. That is 51.5,
    // and the expected result for this tie is 51, not 52.
    const std::vector<uint16_t> peak {0, 103, 0};
    std::vector<uint16_t> two(2);
    EXPECT_TRUE(resampleLinear(DataRawType::UINT16, peak.data(), 3, two.data(), 2));
    EXPECT_EQ(two, (std::vector<uint16_t> {0, 51}));

    // The step is 4 / 2 = 2, so the outputs fall exactly on samples 0 and 2. Shrinking picks
    // positions and does not average the samples between them.
    const std::vector<float> f {1.0f, 2.0f, 3.0f, 4.0f};
    std::vector<float> fTwo(2);
    EXPECT_TRUE(resampleLinear(DataRawType::FLOAT32, f.data(), 4, fTwo.data(), 2));
    EXPECT_EQ(fTwo, (std::vector<float> {1.0f, 3.0f}));
}

TEST(ResampleLinear, UpsamplingNeverReadsPastTheSource)
{
    // The source sits at the end of a heap block of exactly its size, so an
    // over-read is caught by ASan; the values also show the held last sample.
    auto src = std::make_unique<uint16_t[]>(3);
    src[0] = 10;
    src[1] = 20;
    src[2] = 40;
    // The step is 3 / 7, so the last position is 6 * 3 / 7, about 2.57. It lies past index 2,
    // where there is no right neighbour to read.
    std::vector<uint16_t> out(7);
    ASSERT_TRUE(resampleLinear(DataRawType::UINT16, src.get(), 3, out.data(), 7));
    EXPECT_EQ(out.back(), 40);

    auto fsrc = std::make_unique<float[]>(2);
    fsrc[0] = -1.0f;
    fsrc[1] = 3.0f;
    // The step is 0.4: positions 0.4 and 0.8 give -1 + 0.4 * 4 = 0.6 and 2.2, while 1.2 and 1.6
    // lie past the last sample and hold 3.
    std::vector<float> fout(5);
    ASSERT_TRUE(resampleLinear(DataRawType::FLOAT32, fsrc.get(), 2, fout.data(), 5));
    EXPECT_EQ(fout, (std::vector<float> {-1.0f, 0.6f, 2.2f, 3.0f, 3.0f}));
}

namespace {

// Plain reference: linear interpolation between neighbours, holding the last
// sample past the end.
std::vector<double> referenceResample(std::vector<double> const& src, size_t dstCount)
{
    std::vector<double> out(dstCount);
    // Dividing the counts, not the counts less one, means that the last output does not land on
    // the last source sample in general. The same step is expected of the code under test.
    const double step = static_cast<double>(src.size()) / static_cast<double>(dstCount);
    for (size_t i = 0; i < dstCount; ++i) {
        const double x = static_cast<double>(i) * step;
        const size_t lo = static_cast<size_t>(x);
        // The check guards the read of src[lo + 1] below. Adding to lo avoids subtracting from an
        // unsigned size, but src must not be empty because back() is used.
        if (lo + 1 >= src.size())
            out[i] = src.back();
        else
            out[i] = src[lo] + (x - static_cast<double>(lo)) * (src[lo + 1] - src[lo]);
    }
    return out;
}

} // namespace

TEST(ResampleLinear, MatchesAPlainReferenceUpAndDown)
{
    std::vector<double> wave(1000);
    for (size_t i = 0; i < wave.size(); ++i)
        wave[i] = 30000.0 + 20000.0 * std::sin(static_cast<double>(i) * 0.05);
    // The wave stays between 10000 and 50000, so it fits 16 bits, and the conversion drops the
    // fractions. The float and double copies are made from these integers so that each resampler
    // and the reference start from the same values.
    std::vector<uint16_t> src16(wave.begin(), wave.end());
    std::vector<float> src32(src16.begin(), src16.end());
    std::vector<double> srcRounded(src16.begin(), src16.end());

    // The counts cover strong shrinking, steps just above and just below one (1000 / 999 and 1000
    // / 1001), and growth by about four.
    for (size_t dstCount : {333u, 999u, 1001u, 4096u}) {
        SCOPED_TRACE(dstCount);
        const std::vector<double> expected = referenceResample(srcRounded, dstCount);
        std::vector<uint16_t> out16(dstCount);
        std::vector<float> out32(dstCount);
        ASSERT_TRUE(resampleLinear(DataRawType::UINT16, src16.data(), src16.size(), out16.data(), dstCount));
        ASSERT_TRUE(resampleLinear(DataRawType::FLOAT32, src32.data(), src32.size(), out32.data(), dstCount));
        for (size_t i = 0; i < dstCount; ++i) {
            // Half a unit is the largest error of rounding to nearest, so plain truncation, which
            // can be off by almost one, would fail here.
            EXPECT_NEAR(out16[i], expected[i], 0.5 + 1e-9) << i;
            // Floats near 50000 are about 0.004 apart, so 0.01 leaves room for only a few rounding
            // steps.
            EXPECT_NEAR(out32[i], expected[i], 0.01) << i;
        }
    }
}

TEST(ResampleLinear, RefusesZeroCountsAndOtherTypes)
{
    std::vector<int16_t> src {1, 2, 3}, dst(2, 77);
    // INT16 is refused here because the counts differ and it would have to be interpolated.
    EXPECT_FALSE(resampleLinear(DataRawType::INT16, src.data(), 3, dst.data(), 2));
    EXPECT_FALSE(resampleLinear(DataRawType::UINT16, src.data(), 0, dst.data(), 2));
    EXPECT_FALSE(resampleLinear(DataRawType::UINT16, src.data(), 3, dst.data(), 0));
    EXPECT_EQ(dst, (std::vector<int16_t> {77, 77}));
}

TEST(SampleHelpers, CountTrue)
{
    EXPECT_EQ(countTrue({}), 0u);
    // Index 32 is the first flag after a full group of 32, so a count that works in whole words
    // must still include the remainder.
    std::vector<bool> v(33, false);
    v[0] = v[32] = true;
    EXPECT_EQ(countTrue(v), 2u);
    EXPECT_EQ(countTrue(std::vector<bool>(200, true)), 200u);
}

TEST(SampleHelpers, NextPowerOfTwo)
{
    // A power of two maps to itself and 0 maps to 1. Above 0x80000000 the next power would be
    // 2^32, which does not fit 32 bits, and the expected result is 1, so callers cannot rely on
    // the result being at least n.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0, 1},           {1, 1},           {2, 2},       {3, 4},
        {4, 4},           {5, 8},           {1000, 1024}, {0x80000000u, 0x80000000u},
        {0x80000001u, 1}, {0xFFFFFFFFu, 1},
    };
    for (auto [n, expected] : cases)
        EXPECT_EQ(nextPowerOfTwo(n), expected) << n;
}

TEST(ShiftSamples, RightShiftIsLogicalForSignedTypes)
{
    // The bits move as if unsigned: -2 is 0xFFFE and becomes 0x7FFF, and -32768 is 0x8000 and
    // becomes 0x4000. A shift that keeps the sign would give -1 and -16384.
    std::vector<int16_t> i16 {-2, 4, -32768};
    ASSERT_TRUE(shiftSamplesRight(i16.data(), DataRawType::INT16, i16.size(), 1));
    EXPECT_EQ(i16, (std::vector<int16_t> {0x7FFF, 2, 0x4000}));

    // Small types are promoted to int before a shift, so -1 must first be taken as 0xFF to give
    // 0x0F; otherwise copies of the sign bit would move in.
    std::vector<int8_t> i8 {-1, 64};
    ASSERT_TRUE(shiftSamplesRight(i8.data(), DataRawType::INT8, i8.size(), 4));
    EXPECT_EQ(i8, (std::vector<int8_t> {0x0F, 4}));

    std::vector<int64_t> i64 {-1};
    ASSERT_TRUE(shiftSamplesRight(i64.data(), DataRawType::INT64, 1, 63));
    EXPECT_EQ(i64[0], 1);

    std::vector<uint32_t> u32 {0xF0000000u, 0x10u};
    ASSERT_TRUE(shiftSamplesRight(u32.data(), DataRawType::UINT32, u32.size(), 4));
    EXPECT_EQ(u32, (std::vector<uint32_t> {0x0F000000u, 0x1u}));
}

TEST(ShiftSamples, LeftShiftDropsHighBits)
{
    // 0x81 shifted by one is 0x102, and the cut to 8 bits leaves 0x02.
    std::vector<uint8_t> u8 {0x81, 0x01};
    ASSERT_TRUE(shiftSamplesLeft(u8.data(), DataRawType::UINT8, u8.size(), 1));
    EXPECT_EQ(u8, (std::vector<uint8_t> {0x02, 0x02}));

    // A bit may move into the sign: 0x40000000 becomes 0x80000000, which is the INT32 minimum.
    std::vector<int32_t> i32 {0x40000000, -1};
    ASSERT_TRUE(shiftSamplesLeft(i32.data(), DataRawType::INT32, i32.size(), 1));
    EXPECT_EQ(i32, (std::vector<int32_t> {std::numeric_limits<int32_t>::min(), -2}));

    std::vector<uint64_t> u64 {1};
    // A shift by 40 only works if the arithmetic is done in 64 bits.
    ASSERT_TRUE(shiftSamplesLeft(u64.data(), DataRawType::UINT64, 1, 40));
    EXPECT_EQ(u64[0], uint64_t {1} << 40);
}

TEST(ShiftSamples, FloatAndUnknownTypesAreRefused)
{
    std::vector<float> f {2.0f};
    std::vector<double> d {2.0};
    EXPECT_FALSE(shiftSamplesRight(f.data(), DataRawType::FLOAT32, 1, 1));
    EXPECT_FALSE(shiftSamplesLeft(d.data(), DataRawType::FLOAT64, 1, 1));
    EXPECT_FALSE(shiftSamplesRight(f.data(), static_cast<DataRawType>(11), 1, 1));
    EXPECT_EQ(f[0], 2.0f);
    EXPECT_EQ(d[0], 2.0);
}
