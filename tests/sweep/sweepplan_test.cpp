// The sweep's arithmetic: starting range, auto-ranging decision, frequency
// plan, time-out and frequency texts.
#include "sweepplan.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace quibrel;

const std::vector<double> kRanges {0.2, 0.4, 0.8, 2, 4, 8, 20, 40, 80};

struct StartCase {
    std::vector<double> ranges;
    double amplitude;
    double range;
};

class StartingRangeTest : public ::testing::TestWithParam<StartCase> { };

TEST_P(StartingRangeTest, SmallestRangeAboveTheAmplitude)
{
    EXPECT_EQ(StartingRange(GetParam().ranges, GetParam().amplitude), GetParam().range);
}

INSTANTIATE_TEST_SUITE_P(Amplitudes, StartingRangeTest,
                         ::testing::Values(StartCase {kRanges, 4, 8}, StartCase {kRanges, 5, 8},
                                           StartCase {kRanges, 12, 20}, StartCase {kRanges, 0.1, 0.2},
                                           StartCase {{0.2, 0.4, 0.8, 2, 4, 8}, 8, 8},
                                           StartCase {{0.2, 0.4, 0.8, 2, 4, 8}, 12, 8},
                                           StartCase {{}, 1, 0}));

struct RangeCase {
    double peak;
    double current;
    double wanted; // 0: no change
};

class AutoRangeTest : public ::testing::TestWithParam<RangeCase> { };

TEST_P(AutoRangeTest, EightyFivePercentRuleWithABand)
{
    const std::optional<double> r = AutoRange(kRanges, GetParam().peak, GetParam().current);
    EXPECT_EQ(r.value_or(0), GetParam().wanted);
}

INSTANTIATE_TEST_SUITE_P(Peaks, AutoRangeTest,
                         ::testing::Values(RangeCase {3, 8, 4}, RangeCase {3.5, 4, 0}, RangeCase {3.7, 4, 8},
                                           RangeCase {0.1, 0.4, 0.2}, RangeCase {0.4, 0.4, 0.8},
                                           RangeCase {500, 80, 0}, RangeCase {500, 40, 80}));

TEST(RecordPeakTest, SkipsTheFirstTenSamples)
{
    std::vector<float> record(2100, 0.5f);
    record[3] = 9.0f;
    record[2000] = -1.5f;
    EXPECT_EQ(RecordPeak(record), 1.5);
}

struct LinearPlanCase {
    double fmin, fmax;
    std::vector<double> asked; // the whole hertz asked of the generator, in order
};

class LinearPlanTest : public ::testing::TestWithParam<LinearPlanCase> { };

// Whole hertz by the program's own rounding, halves to the even neighbour, and the last entry
// repeated to the end of the plan.
TEST_P(LinearPlanTest, RequestsWholeHertzAndRepeatsTheLastEntry)
{
    const LinearPlanCase& c = GetParam();
    std::vector<double> plan(100000, -1);
    std::vector<double> asked;
    PlanFrequencies(plan, static_cast<uint32_t>(c.asked.size()), c.fmin, c.fmax, false, [&](double f) {
        asked.push_back(f);
        return f + 0.5;
    });
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(plan[c.asked.size() - 1], c.asked.back() + 0.5);
    EXPECT_EQ(plan[99999], c.asked.back() + 0.5);
}

INSTANTIATE_TEST_SUITE_P(Ends, LinearPlanTest,
                         ::testing::Values(LinearPlanCase {10.4, 20.6, {10, 16, 21}},
                                           // 2.5 and 4.5 go to the even neighbour, 3.5 to 4.
                                           LinearPlanCase {1, 4, {1, 2, 4}}, LinearPlanCase {3, 6, {3, 4, 6}},
                                           LinearPlanCase {1, 6, {1, 4, 6}}));

TEST(PlanTest, LogarithmicPlanAndEqualEnds)
{
    std::vector<double> plan(100000);
    PlanFrequencies(plan, 5, 10, 100000, true, nullptr);
    EXPECT_NEAR(plan[1], 100, 1e-9);
    EXPECT_NEAR(plan[4], 100000, 1e-6);
    PlanFrequencies(plan, 4, 500, 500, true, nullptr);
    EXPECT_EQ(plan[0], 500);
    EXPECT_EQ(plan[3], 500);
    // The largest plan fills the whole array without a next entry beyond it.
    PlanFrequencies(plan, 100000, 1, 2, false, nullptr);
    EXPECT_EQ(plan[99999], 2);
}

TEST(TimeoutTest, CoversTheAcquisitionAndNeverFallsToATick)
{
    // 1 MHz at 1 GS/s: the floor.
    EXPECT_GE(PointTimeoutMs(1e6, 1e9), 500u);
    // 1 Hz at 1 kS/s: 2.1 s of record plus a period.
    EXPECT_GE(PointTimeoutMs(1, 1000), 3100u);
    // A sample rate the instrument could not give does not shorten it.
    EXPECT_GE(PointTimeoutMs(1000, 0), 500u);
}

TEST(ClampTest, IndexStaysInsideTheArray)
{
    EXPECT_EQ(ClampIndex(-5, 10), 0u);
    EXPECT_EQ(ClampIndex(10, 10), 9u);
    EXPECT_EQ(ClampIndex(4, 10), 4u);
    EXPECT_EQ(ClampIndex(4, 0), 0u);
}

struct FreqCase {
    double f;
    const char* text;
};

class FormatFrequencyTest : public ::testing::TestWithParam<FreqCase> { };

TEST_P(FormatFrequencyTest, UnitByRoundedValue)
{
    EXPECT_EQ(FormatFrequency(GetParam().f, "Hz", "kHz", "MHz"), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Texts, FormatFrequencyTest,
                         ::testing::Values(FreqCase {999.4, "999.400 Hz"}, FreqCase {999.6, "1.000 kHz"},
                                           FreqCase {1000000, "1.000 MHz"},
                                           FreqCase {999999.4, "999.999 kHz"}));

} // namespace
