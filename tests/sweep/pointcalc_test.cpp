// Gain, phase and linearity of one point, and the phase unwrap over a sweep.
#include "pointcalc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <vector>

namespace {

using quibrel::ComputePoint;
using quibrel::kPointSamples;
using quibrel::PointResult;

using quibrel::kPi;
// Makes delays easy to read as phase: 250 samples are a quarter period, or pi/2.
constexpr double kPeriod = 1000.0; // samples per generator period

using Wave = std::function<double(double phase)>; // phase in radians

// A positive delay moves the wave later in the record, so on channel 2 it gives a negative phase:
// 250 samples of 1000 give -pi/2, and 125 give -pi/4. A negative amplitude inverts the wave.
std::vector<float> record(const Wave& wave, double amplitude, double delaySamples = 0,
                          double period = kPeriod)
{
    std::vector<float> r(kPointSamples);
    for (std::size_t i = 0; i < r.size(); ++i)
        r[i] = static_cast<float>(amplitude
                                  * wave(2 * kPi * (static_cast<double>(i) - delaySamples) / period));
    return r;
}

// Low until the sample `at`, high from there on: a mid-level crossing only there.
std::vector<float> step(std::size_t at)
{
    // `at` must not exceed kPointSamples, or the fill would start beyond the end of the record.
    std::vector<float> r(kPointSamples, 0.0f);
    std::fill(r.begin() + static_cast<std::ptrdiff_t>(at), r.end(), 1.0f);
    return r;
}

const Wave sine = [](double p) { return std::sin(p); };
const Wave square = [](double p) { return std::sin(p) >= 0 ? 1.0 : -1.0; };
// asin(sin(p)) runs in straight lines between -pi/2 and pi/2; the factor 2/pi brings the peaks to
// -1 and 1.
const Wave triangle = [](double p) { return 2 / kPi * std::asin(std::sin(p)); };
const Wave clipped = [](double p) { return std::clamp(std::sin(p), -0.5, 0.5); };

struct PointCase {
    const char* name;
    std::vector<float> ch1, ch2;
    // The plain ratio of output to input; the test derives the expected decibels from it, so 0.5
    // stands for -6.02 dB.
    double linGain;
    double radPhase; // NaN: the phase must be invalid
    bool linError;
};

class PointTable : public ::testing::TestWithParam<PointCase> { };

// Each row must give a valid gain, even where the phase is invalid; records without any signal
// have a test of their own below.
TEST_P(PointTable, GainPhaseAndLinearity)
{
    const PointCase& c = GetParam();
    const PointResult r = ComputePoint(c.ch1, c.ch2);
    ASSERT_TRUE(r.gainValid);
    EXPECT_NEAR(r.linGain, c.linGain, 2e-3);
    EXPECT_NEAR(r.logGain, 20 * std::log10(c.linGain), 2e-2);
    // NaN compares unequal to everything, itself included, so the invalid phase is recognised with
    // isnan and never reaches EXPECT_NEAR.
    if (std::isnan(c.radPhase)) {
        EXPECT_FALSE(r.phaseValid);
        EXPECT_TRUE(std::isnan(r.radPhase));
        EXPECT_TRUE(std::isnan(r.degPhase));
    } else {
        ASSERT_TRUE(r.phaseValid);
        // pi and -pi are the same phase.
        const double diff = std::remainder(r.radPhase - c.radPhase, 2 * kPi);
        EXPECT_NEAR(diff, 0.0, 5e-3) << r.radPhase;
        EXPECT_NEAR(r.degPhase, r.radPhase * 180 / kPi, 1e-9);
    }
    EXPECT_EQ(r.linError, c.linError);
}

// The gains follow the height of the waves, not their power: the sine clipped at 0.5 against a
// full sine of 0.5 gives 1.0, and a step from 0 to 1 against a sine from -1 to 1 gives 0.5.
INSTANTIATE_TEST_SUITE_P(
    Examples, PointTable,
    ::testing::Values(PointCase {"same", record(sine, 1), record(sine, 1), 1.0, 0.0, false},
                      PointCase {"inverted", record(sine, 1), record(sine, -1), 1.0, kPi, false},
                      PointCase {"quarter_lag", record(sine, 2), record(sine, 2, 250), 1.0, -kPi / 2, false},
                      PointCase {"half_gain", record(sine, 1), record(sine, 0.5, 125), 0.5, -kPi / 4, false},
                      PointCase {"square", record(square, 1), record(square, 1), 1.0, 0.0, true},
                      PointCase {"triangle", record(triangle, 1), record(triangle, 1), 1.0, 0.0, true},
                      PointCase {"clipped_input", record(clipped, 1), record(sine, 0.5), 1.0, 0.0, true},
                      // The output crosses its mid level only after the searched stretch.
                      PointCase {"no_output_crossing", record(sine, 1), step(2050), 0.5, std::nan(""), true}),
    [](const auto& info) { return std::string(info.param.name); });

// The expected values follow from the rectified mean divided by the peak: 2/pi for a sine, 1 for a
// square, 1/2 for a triangle. Setting the smaller over the larger, against the sine, gives 2/pi
// for the square and (1/2)/(2/pi) = pi/4 for the triangle, so a departure either way lowers the
// ratio below 1.
TEST(PointComputation, LinearityRatioOfTheThreeWaveforms)
{
    EXPECT_NEAR(ComputePoint(record(sine, 1), record(sine, 1)).ratio1, 1.0, 2e-3);
    EXPECT_NEAR(ComputePoint(record(square, 1), record(sine, 1)).ratio1, 2 / kPi, 2e-2);
    EXPECT_NEAR(ComputePoint(record(triangle, 1), record(sine, 1)).ratio1, kPi / 4, 2e-2);
}

// Records of zeros have no height to divide by and no crossing to time. The result must say so
// through its flags and NaN values rather than through an exception.
TEST(PointComputation, FlatRecordsKeepTheGainAndMarkThePhaseInvalid)
{
    const std::vector<float> zero(kPointSamples, 0.0f);
    const PointResult r = ComputePoint(zero, zero);
    EXPECT_FALSE(r.gainValid);
    EXPECT_TRUE(std::isnan(r.ratio1));
    EXPECT_FALSE(r.phaseValid);
    EXPECT_TRUE(std::isnan(r.radPhase));
    EXPECT_TRUE(r.linError); // flagged: no phase to show
}

TEST(PointComputation, ShortRecordsAreRefused)
{
    // One sample too few is already refused, in either channel.
    const std::vector<float> shortRecord(kPointSamples - 1, 0.0f), full(kPointSamples, 0.0f);
    EXPECT_THROW(ComputePoint(shortRecord, full), std::invalid_argument);
    EXPECT_THROW(ComputePoint(full, shortRecord), std::invalid_argument);
}

TEST(PointComputation, WrapAndInterpolation)
{
    // A whole turn is taken off: 3 pi/2 - 2 pi = -pi/2.
    EXPECT_NEAR(quibrel::WrapPhase(3 * kPi / 2), -kPi / 2, 1e-12);
    EXPECT_NEAR(quibrel::WrapPhase(-3 * kPi / 2), kPi / 2, 1e-12);
    // Both ends of the interval are left alone.
    EXPECT_EQ(quibrel::WrapPhase(kPi), kPi);
    EXPECT_EQ(quibrel::WrapPhase(-kPi), -kPi);
    EXPECT_TRUE(std::isnan(quibrel::WrapPhase(std::nan(""))));
    // The fraction is the first value over the drop between the two samples: 1/(1+1) gives 10.5,
    // and 3/(3+1) gives 10.75.
    EXPECT_DOUBLE_EQ(quibrel::InterpolateCrossing(1.0, -1.0, 10), 10.5);
    EXPECT_DOUBLE_EQ(quibrel::InterpolateCrossing(3.0, -1.0, 10), 10.75);
    // The same formula would give 1e-7/1e-7 = 1 and so 6.0; with samples this close together the
    // index itself is expected instead.
    EXPECT_DOUBLE_EQ(quibrel::InterpolateCrossing(1e-7, 0.0, 5), 5.0);
    EXPECT_EQ(quibrel::SignOf(-0.5), -1);
    EXPECT_EQ(quibrel::SignOf(0.0), 0);
    EXPECT_EQ(quibrel::SignOf(2.0), 1);
}

struct UnwrapCase {
    const char* name;
    std::vector<double> raw, unwrapped;
};

class UnwrapTable : public ::testing::TestWithParam<UnwrapCase> { };

TEST_P(UnwrapTable, DegreesAndRadians)
{
    const UnwrapCase& c = GetParam();
    // Degrees are unwrapped in place, so deg starts as the raw phases, while rad starts at zero
    // and is filled by the call.
    std::vector<double> deg = c.raw, rad(c.raw.size(), 0.0);
    quibrel::UnwrapPhase(deg.data(), rad.data(), deg.size());
    // The unwrap runs after every point: a second pass changes nothing.
    quibrel::UnwrapPhase(deg.data(), rad.data(), deg.size());
    ASSERT_EQ(deg.size(), c.unwrapped.size());
    for (std::size_t i = 0; i < deg.size(); ++i) {
        if (std::isnan(c.unwrapped[i])) {
            EXPECT_TRUE(std::isnan(deg[i])) << i;
            continue;
        }
        EXPECT_DOUBLE_EQ(deg[i], c.unwrapped[i]) << i;
        // Radians are compared from the second point on; the value of rad[0] is left open here.
        if (i > 0) {
            EXPECT_NEAR(rad[i], c.unwrapped[i] * kPi / 180, 1e-12) << i;
        }
    }
}

const double nan = std::nan("");
// A jump of more than 180 degrees shifts that point and those after it by a full turn. From -170
// to 175 is 345, so 360 is taken off: -185, and a following 170 becomes -190. In "twice" the next
// -170 jumps back and cancels the shift. An invalid point is passed over, so 175 is compared with
// the -170 before it.
INSTANTIATE_TEST_SUITE_P(
    Sequences, UnwrapTable,
    ::testing::Values(UnwrapCase {"down_through_180", {-170, 175}, {-170, -185}},
                      UnwrapCase {"stays_down", {-170, 175, 170}, {-170, -185, -190}},
                      UnwrapCase {"up_through_180", {170, -175, -170}, {170, 185, 190}},
                      UnwrapCase {"twice", {-170, 175, -170, 175}, {-170, -185, -170, -185}},
                      UnwrapCase {
                          "unmeasured_take_the_correction", {-170, 175, 0, 0}, {-170, -185, -360, -360}},
                      UnwrapCase {"invalid_point_skipped", {-170, nan, 175, 170}, {-170, nan, -185, -190}},
                      UnwrapCase {"small_steps_untouched", {0, -45, -90, -135}, {0, -45, -90, -135}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
