/*
 * Checks the shared rounding helpers by their results at the edges: ties, values beyond the
 * integer types, non-numbers and the byte order of stored fields.
 */
#include "drivers/common/rounding.h"
#include "special_values.h"

#include <gtest/gtest.h>

#include <limits>

using namespace Morvak::Drivers;

namespace {

using testvalues::Inf;
using testvalues::NaN;

TEST(Rounding, HalvesAwayFromZero)
{
    EXPECT_EQ(nearest(2.5), 3);
    EXPECT_EQ(nearest(-2.5), -3);
    EXPECT_EQ(nearest(2.4999999), 2);
    EXPECT_EQ(nearest32(-0.5), -1);
    // 0.125 is exact in binary, so 0.125 * 100 = 12.5 is a true tie and goes to 13, that is 0.13.
    EXPECT_EQ(roundToStep(0.125, 100), 0.13);
    EXPECT_EQ(roundToStep(-0.125, 100), -0.13);
}

TEST(Rounding, ConversionsSaturate)
{
    EXPECT_EQ(nearest(NaN), 0);
    EXPECT_EQ(nearest(Inf), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(nearest(-Inf), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(nearest(1e19), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(nearest32(3e9), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(nearest32(-3e9), std::numeric_limits<int32_t>::min());
    // NaN lies in no range and gives the lower bound.
    EXPECT_EQ(nearestClamped(NaN, 1, 10), 1u);
    EXPECT_EQ(nearestClamped(-5, 1, 10), 1u);
    EXPECT_EQ(nearestClamped(9.6, 1, 10), 10u);
    EXPECT_EQ(nearestClamped(1e30, 1, 4294967295u), 4294967295u);
    EXPECT_EQ(clampValue(NaN, 2, 3), 2);
}

TEST(Rounding, LittleEndianFields)
{
    std::array<uint8_t, 12> bytes {};
    putDouble(bytes, 0, 1.0);
    putU32(bytes, 8, 0x01020304);
    // 1.0 has the bit pattern 0x3FF0000000000000; stored low byte first, it ends in F0 3F.
    EXPECT_EQ(bytes, (std::array<uint8_t, 12> {0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 4, 3, 2, 1}));
    EXPECT_EQ(getDouble(bytes, 0), 1.0);
    EXPECT_EQ(getU32(bytes, 8), 0x01020304u);
}

} // namespace
