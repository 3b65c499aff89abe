/*
 * Exercises the generator limits, which turn a requested setting into the nearest one the
 * capability record allows. Some rules depend on each other: an edge time on frequency, width and
 * the other edge, and amplitude and offset on the room the other leaves within the output limits.
 * The tests change one record of limits as needed and pass it by pointer to a twin. They also pin
 * down the results for NaN, infinity, zero frequency and an all-zero record, where a plain clamp
 * or a division would go wrong.
 */
#include "hardware/hardware_verify.h"
#include "special_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Morvak;

namespace {

using testvalues::Inf;
using testvalues::NaN;
// The signal types double as indexes into the per-type frequency limits, so these values have to
// agree with the order of that table.
constexpr int32_t SINE = 0;
constexpr int32_t DC = 3;
constexpr int32_t PULSE = 6;

GeneratorCapabilities generatorCapabilities()
{
    GeneratorCapabilities c;
    c.amplitudeMin = 0.0;
    c.amplitudeMax = 12.0;
    c.amplitudeRanges = {0.12, 1.2, 12.0};
    // Frequency limits are indexed by mode first; the maxima then also by signal type.
    c.frequencyMin = {0.001, 1.0};
    for (auto& f : c.frequencyMax[0])
        f = 1e6;
    for (auto& f : c.frequencyMax[1])
        f = 1e8;
    // This has to follow the loops above, which would otherwise overwrite it. It gives PULSE a
    // limit of its own in mode 0.
    c.frequencyMax[0][PULSE] = 5e6;
    c.offsetMin = -12.0;
    c.offsetMax = 12.0;
    // Turns on the check that offset and amplitude together stay within -12 to 12; with 0 each is
    // limited on its own.
    c.outputLimits = 1;
    c.outputValueMin = -12.0;
    c.outputValueMax = 12.0;
    c.phaseMin = 0.0;
    c.phaseMax = 1.0;
    c.symmetryMin = 0.0;
    c.symmetryMax = 1.0;
    c.widthMin = 2e-8;
    c.edgeTimeMin = 8e-9;
    c.dataLengthMin = 2;
    c.dataLengthMax = 0x40000;
    c.burstSampleCountMin = 2;
    c.burstSampleCountMax = 0x3FFFFFF;
    return c;
}

TEST(GeneratorVerify, EdgeTime)
{
    const auto caps = generatorCapabilities();
    AbstractHardwareGeneratorVerify twin(&caps);
    // At 1 MHz the period is 1 us, so a width of 0.4 us leaves 0.6 us for the other part. The
    // shorter part times 1.6, 0.64 us, is shared by both edges: with 0.3 us taken by the other
    // edge 0.34 us is left, and with 1 us nothing is. Signals other than pulses, and a frequency
    // of 0 or NaN, give 0, while a NaN time gives the minimum and an infinite one the maximum.
    struct {
        double time;
        int32_t type;
        double frequency;
        double width;
        double other;
        double expected;
    } const cases[] = {
        {1e-6, PULSE, 1e6, 0.4e-6, 0, 0.64e-6}, // min(0.6 us, 0.4 us) x 1.6
        {1e-7, PULSE, 1e6, 0.4e-6, 0, 1e-7},
        {1e-9, PULSE, 1e6, 0.4e-6, 0, 8e-9}, // the edge time minimum
        {1e-6, PULSE, 1e6, 0.4e-6, 0.3e-6, 0.34e-6},
        {1e-7, PULSE, 1e6, 0.4e-6, 1e-6, 0}, // no room left
        {1e-7, SINE, 1e6, 0.4e-6, 0, 0},
        {1e-7, PULSE, 0, 0.4e-6, 0, 0},
        {1e-7, PULSE, NaN, 0.4e-6, 0, 0},
        {NaN, PULSE, 1e6, 0.4e-6, 0, 8e-9},
        {Inf, PULSE, 1e6, 0.4e-6, 0, 0.64e-6},
    };
    for (const auto& c : cases) {
        const double leading = twin.verifyLeadingEdgeTime(c.time, c.type, c.frequency, 0.5, c.width, c.other);
        const double trailing
            = twin.verifyTrailingEdgeTime(c.time, c.type, c.frequency, 0.5, c.width, c.other);
        // The expected values come from products and differences, so a small absolute tolerance
        // absorbs the rounding.
        EXPECT_NEAR(leading, c.expected, 1e-15) << c.time << " " << c.other;
        EXPECT_NEAR(trailing, c.expected, 1e-15) << c.time << " " << c.other;
    }
}

// A driver that overrides the shared edge rule changes both edges.
TEST(GeneratorVerify, BothEdgesGoThroughTheOverridableRule)
{
    struct FixedEdge : AbstractHardwareGeneratorVerify {
        using AbstractHardwareGeneratorVerify::AbstractHardwareGeneratorVerify;
        double verifyEdgeTime(double, int32_t, double, double, double, double) const override { return 42.0; }
    };
    const auto caps = generatorCapabilities();
    FixedEdge twin(&caps);
    // No limit in the record could produce 42, so the value proves that both calls reach the
    // virtual method.
    EXPECT_EQ(twin.verifyLeadingEdgeTime(1e-7, PULSE, 1e6, 0.5, 1e-7, 0), 42.0);
    EXPECT_EQ(twin.verifyTrailingEdgeTime(1e-7, PULSE, 1e6, 0.5, 1e-7, 0), 42.0);
}

// One row for verifyAmplitude: the arguments in call order after the name, then the result.
struct AmplitudeCase {
    const char* name;
    double amplitude;
    int32_t type;
    bool autoRanging;
    uint64_t rangeIndex;
    double offset;
    bool invert;
    double expected;
};

// GoogleTest finds this overload through the argument's namespace and prints the name instead of
// the raw bytes of the struct.
void PrintTo(const AmplitudeCase& c, std::ostream* os)
{
    *os << c.name;
}

class Amplitude : public ::testing::TestWithParam<AmplitudeCase> { };

TEST_P(Amplitude, RangeAndOutputLimits)
{
    const auto& p = GetParam();
    const auto caps = generatorCapabilities();
    AbstractHardwareGeneratorVerify twin(&caps);
    EXPECT_DOUBLE_EQ(
        twin.verifyAmplitude(p.amplitude, p.type, p.autoRanging, p.rangeIndex, p.offset, p.invert),
        p.expected);
}

// A sine swings to both sides of its offset: at -5 there are 7 left down to -12. A pulse extends
// to one side only, upward when upright and downward when inverted. With offset -2 an inverted
// pulse therefore has 10 left, while an upright one has 14 and is held by the range maximum 12.
// Range index 1 selects 1.2, and index 3 is past the three entries. A NaN offset takes no room
// away.
INSTANTIATE_TEST_SUITE_P(
    Cases, Amplitude,
    ::testing::Values(AmplitudeCase {"within_range", 1.0, SINE, false, 1, 0, false, 1.0},
                      AmplitudeCase {"selected_range", 5.0, SINE, false, 1, 0, false, 1.2},
                      AmplitudeCase {"auto_ranging_uses_maximum", 5.0, SINE, true, 0, 0, false, 5.0},
                      AmplitudeCase {"index_past_list_uses_maximum", 20.0, SINE, false, 3, 0, false, 12.0},
                      AmplitudeCase {"below_minimum", -1.0, SINE, true, 0, 0, false, 0.0},
                      AmplitudeCase {"nan_gives_minimum", NaN, SINE, true, 0, 0, false, 0.0},
                      AmplitudeCase {"infinity_gives_range", Inf, SINE, false, 0, 0, false, 0.12},
                      AmplitudeCase {"offset_pushes_bottom", 10.0, SINE, true, 0, -5, false, 7.0},
                      AmplitudeCase {"offset_pushes_top", 10.0, SINE, true, 0, 5, false, 7.0},
                      AmplitudeCase {"pulse_negative_offset_inverted", 12.0, PULSE, true, 0, -2, true, 10.0},
                      AmplitudeCase {"pulse_negative_offset_upright", 12.0, PULSE, true, 0, -2, false, 12.0},
                      AmplitudeCase {"pulse_positive_offset_upright", 12.0, PULSE, true, 0, 2, false, 10.0},
                      AmplitudeCase {"pulse_positive_offset_inverted", 12.0, PULSE, true, 0, 2, true, 12.0},
                      AmplitudeCase {"nan_offset_is_finite", 5.0, SINE, true, 0, NaN, false, 5.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GeneratorVerify, AmplitudeWithoutOutputLimits)
{
    auto caps = generatorCapabilities();
    caps.outputLimits = 0;
    AbstractHardwareGeneratorVerify twin(&caps);
    // 10 + 10 would exceed the output maximum of 12, but with the check turned off only the
    // amplitude's own limit applies.
    EXPECT_DOUBLE_EQ(twin.verifyAmplitude(10.0, SINE, true, 0, 10.0, false), 10.0);
}

struct OffsetCase {
    const char* name;
    double offset;
    int32_t type;
    double amplitude;
    bool invert;
    double expected;
};

void PrintTo(const OffsetCase& c, std::ostream* os)
{
    *os << c.name;
}

class Offset : public ::testing::TestWithParam<OffsetCase> { };

TEST_P(Offset, OffsetAndOutputLimits)
{
    const auto& p = GetParam();
    const auto caps = generatorCapabilities();
    AbstractHardwareGeneratorVerify twin(&caps);
    const double result = twin.verifyOffset(p.offset, p.type, p.amplitude, p.invert);
    // EXPECT_DOUBLE_EQ tolerates a few steps between neighbouring doubles, and infinity is the
    // neighbour of DBL_MAX. The case with infinite amplitude would therefore accept minus infinity
    // without this check.
    EXPECT_TRUE(std::isfinite(result));
    EXPECT_DOUBLE_EQ(result, p.expected);
}

// With amplitude 2 a sine at 11 would peak at 13, so the offset drops to 10; DC has no swing and
// keeps 11. An upright pulse at -11 rises to -9 and fits, but inverted it would reach -13 and
// moves to -10. Positive offsets mirror this. An infinite amplitude counts as DBL_MAX, which keeps
// the arithmetic finite.
INSTANTIATE_TEST_SUITE_P(
    Cases, Offset,
    ::testing::Values(OffsetCase {"within", 1.0, SINE, 2.0, false, 1.0},
                      OffsetCase {"offset_limit", 20.0, DC, 0.0, false, 12.0},
                      OffsetCase {"top_with_amplitude", 11.0, SINE, 2.0, false, 10.0},
                      OffsetCase {"bottom_with_amplitude", -11.0, SINE, 2.0, false, -10.0},
                      OffsetCase {"dc_ignores_amplitude", 11.0, DC, 2.0, false, 11.0},
                      OffsetCase {"nan_gives_minimum", NaN, DC, 0.0, false, -12.0},
                      OffsetCase {"infinite_amplitude_stays_finite", 0.0, SINE, Inf, false, 12.0 - DBL_MAX},
                      OffsetCase {"pulse_negative_upright", -11.0, PULSE, 2.0, false, -11.0},
                      OffsetCase {"pulse_negative_inverted", -11.0, PULSE, 2.0, true, -10.0},
                      OffsetCase {"pulse_positive_upright", 11.0, PULSE, 2.0, false, 10.0},
                      OffsetCase {"pulse_positive_inverted", 11.0, PULSE, 2.0, true, 11.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GeneratorVerify, FrequencyPhaseSymmetryWidthDataLength)
{
    const auto caps = generatorCapabilities();
    AbstractHardwareGeneratorVerify twin(&caps);
    // The second argument is the mode and the third the signal type; together they select the
    // maximum, as the next calls show with 1e6, 5e6 and 1e8.
    EXPECT_DOUBLE_EQ(twin.verifyFrequency(1e3, 0, SINE, 0, 0), 1e3);
    EXPECT_DOUBLE_EQ(twin.verifyFrequency(1e9, 0, SINE, 0, 0), 1e6);
    EXPECT_DOUBLE_EQ(twin.verifyFrequency(1e9, 0, PULSE, 0, 0), 5e6);
    EXPECT_DOUBLE_EQ(twin.verifyFrequency(1e9, 1, SINE, 0, 0), 1e8);
    EXPECT_DOUBLE_EQ(twin.verifyFrequency(0.0, 1, SINE, 0, 0), 1.0);
    // Comparisons with NaN are false, so an ordinary clamp would let it through; it has to be
    // turned into the minimum explicitly.
    EXPECT_DOUBLE_EQ(twin.verifyFrequency(NaN, 0, SINE, 0, 0), 0.001);
    EXPECT_DOUBLE_EQ(twin.verifyFrequency(Inf, 0, SINE, 0, 0), 1e6);
    EXPECT_DOUBLE_EQ(twin.verifyFrequency(1e3, 2, SINE, 0, 0), 0.0); // no such mode
    EXPECT_DOUBLE_EQ(twin.verifyFrequency(1e3, 0, 7, 0, 0), 0.0);    // no such type

    EXPECT_DOUBLE_EQ(twin.verifyPhase(0.25, SINE), 0.25);
    EXPECT_DOUBLE_EQ(twin.verifyPhase(-0.5, SINE), 0.0);
    EXPECT_DOUBLE_EQ(twin.verifyPhase(1.5, SINE), 1.0);
    EXPECT_DOUBLE_EQ(twin.verifyPhase(NaN, SINE), 0.0);
    EXPECT_DOUBLE_EQ(twin.verifySymmetry(2.0, SINE), 1.0);
    EXPECT_DOUBLE_EQ(twin.verifySymmetry(-Inf, SINE), 0.0);

    EXPECT_DOUBLE_EQ(twin.verifyWidth(1e-7, PULSE, 1e6), 1e-7);
    EXPECT_DOUBLE_EQ(twin.verifyWidth(1e-9, PULSE, 1e6), 2e-8);
    // A pulse may not fill the whole period: the rest must keep the minimum width too, so 1 us -
    // 20 ns is the longest.
    EXPECT_DOUBLE_EQ(twin.verifyWidth(1.0, PULSE, 1e6), 1e-6 - 2e-8);
    // Without a usable frequency there is no period to limit the width by, and the result is 0,
    // not the minimum.
    EXPECT_DOUBLE_EQ(twin.verifyWidth(1e-7, PULSE, 0.0), 0.0);
    EXPECT_DOUBLE_EQ(twin.verifyWidth(1e-7, PULSE, NaN), 0.0);
    EXPECT_DOUBLE_EQ(twin.verifyWidth(NaN, PULSE, 1e6), 2e-8);

    EXPECT_EQ(twin.verifyDataLength(0, SINE), 2u);
    EXPECT_EQ(twin.verifyDataLength(1000, SINE), 1000u);
    EXPECT_EQ(twin.verifyDataLength(UINT64_MAX, SINE), 0x40000u);
}

TEST(GeneratorVerify, ZeroedRecordClampsToZero)
{
    // With each limit at zero and no amplitude ranges, a request must collapse to 0 instead of
    // passing through unlimited.
    GeneratorCapabilities caps;
    AbstractHardwareGeneratorVerify twin(&caps);
    EXPECT_EQ(twin.verifyAmplitude(5.0, SINE, true, 0, 0, false), 0.0);
    EXPECT_EQ(twin.verifyFrequency(1e3, 0, SINE, 0, 0), 0.0);
    EXPECT_EQ(twin.verifyDataLength(100, SINE), 0u);
}

TEST(GeneratorVerify, BurstSegmentCountSearchesTheNearestDivisor)
{
    auto caps = generatorCapabilities();
    AbstractHardwareGeneratorVerify twin(&caps);
    // The segment count has to divide the data length evenly. The search runs outward from the
    // request, between 1 and data length / least segment size: 1000 / 2 = 500, and 7 / 2 = 3. For
    // a request of 7 over 1000 samples it meets 8 (125 samples each) before 5.
    struct {
        uint64_t count;
        uint64_t dataLength;
        uint64_t expected;
    } const cases[] = {
        {7, 1000, 8},                       // below 5 (distance 2), above 8 (distance 1)
        {6, 1000, 5},                       // below 5 (distance 1), above 8 (distance 2)
        {45, 1000, 40},                     // 40 and 50 are equally far: ties go down
        {0, 1000, 1},     {8, 1000, 8},     // a divisor stays
        {1, 1000, 1},     {999, 1000, 500}, // at most 1000 / 2 samples per segment
        {499, 1000, 500},                   // no divisor in (499, 500): the upper bound
        {4, 7, 3},                          // prime length: no divisor in range, the bound 3
        {5, 1, 1},                          // not even one segment of the least size
        {5, 0, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(twin.verifyBurstSegmentCount(c.count, SINE, 0, 1e3, c.dataLength), c.expected)
            << c.count << " of " << c.dataLength;
}

TEST(GeneratorVerify, BurstSegmentCountWithoutLeastSegmentSizeDoesNotDivideByZero)
{
    auto caps = generatorCapabilities();
    // A least size of 0 would be the divisor of the upper bound; the search must still find 8 as
    // before.
    caps.burstSampleCountMin = 0;
    AbstractHardwareGeneratorVerify twin(&caps);
    EXPECT_EQ(twin.verifyBurstSegmentCount(7, SINE, 0, 1e3, 1000), 8u);
    // The twin keeps a pointer to the record, so a change made after its construction counts in
    // the next call. With a largest segment size of 0 the result falls back to 1.
    caps.burstSampleCountMax = 0;
    EXPECT_EQ(twin.verifyBurstSegmentCount(7, SINE, 0, 1e3, 1000), 1u);
}

TEST(GeneratorVerify, BurstSegmentCountOnLongData)
{
    auto caps = generatorCapabilities();
    caps.burstSampleCountMin = 1;
    AbstractHardwareGeneratorVerify twin(&caps);
    // 2^26 has only powers of two as divisors.
    EXPECT_EQ(twin.verifyBurstSegmentCount(3'000'000, SINE, 0, 1e3, uint64_t {1} << 26), uint64_t {1} << 21);
}

} // namespace
