// libmorvak-m trigger searches: a table of sample sequences with the trigger each search
// must find first and the one it must find when it goes on after it, for every sample
// type; every case is also run cut into two and into three blocks at every position, which
// must change nothing.
#include "morvak_m_trigger_table.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

namespace {

using MorvakTrigger::Kind;

// A stream index starts at 0, so -1 cannot be mistaken for a trigger. runStream pads its result
// with it, which lets a row say that a search finds nothing or finds one trigger and no second.
constexpr int64_t NONE = -1;

struct Case {
    const char* name;
    Kind kind;
    // A row may give fewer than four: the remaining slots are zero, so {40, 60} becomes 40, 60, 0,
    // 0. The values are whole and fit uint8_t, so each sample type gets the same levels.
    std::array<double, 4> thresholds; // in the order the search takes them
    // Selects how a measured time is compared with t0 and t1. With pulses 3, 1 and 2 samples wide,
    // as in PulsePositiveAny, code 1 with t0 = 2 accepts only width 1, code 2 accepts only width
    // 3, code 3 with both times 2 accepts only width 2, and code 4 accepts widths 3 and 1. Code 3
    // includes its bounds and takes them in either order, as the swapped row shows.
    uint32_t condition;
    int32_t t0;
    int32_t t1;
    std::vector<double> samples;
    int64_t first; // stream index of the first trigger, NONE for none
    // The search resumes at the sample after the first trigger with its state kept. In
    // RisingArmsThenTriggers the 30 at index 2 arms and the 60 at index 4 triggers; the 70 after
    // it does not, since nothing has armed the search again; the 30 at index 6 does, and the 80 at
    // index 7 is the next trigger.
    int64_t next;  // the trigger found when the search goes on after the first
};

// Takes the left side by value so that it can grow and be returned. Together with rep it lets long
// rows be written as runs: V{30} + rep(50, 500) + V{35} is 502 samples with the last at index 501.
std::vector<double> operator+(std::vector<double> a, const std::vector<double>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

using V = std::vector<double>;

std::vector<double> rep(double value, std::size_t n)
{
    // Parentheses pick the constructor that takes a count and a value; braces would ask for a list
    // of two elements.
    return std::vector<double>(n, value);
}

// T follows from the sample pointer and decides both the type the thresholds are converted to and
// the search that is run, so one table row serves the three sample types.
template <typename T>
uint32_t search(const Case& c, const T* s, uint64_t n, uint64_t* r, void** st)
{
    MorvakTrigger::Arguments<T> a {{}, c.condition, c.t0, c.t1};
    for (std::size_t i = 0; i < c.thresholds.size(); ++i)
        a.thresholds[i] = static_cast<T>(c.thresholds[i]);
    return MorvakTrigger::search(c.kind, s, n, a, r, st);
}

// Feeds the stream block by block (cuts are the block boundaries) to one fresh search and
// returns the stream indices of the first two triggers. After a trigger the search goes on
// with the rest of the block it was found in.
template <typename T>
std::pair<int64_t, int64_t> runStream(const Case& c, const std::vector<T>& s,
                                      const std::vector<std::size_t>& cuts)
{
    // At most two triggers are collected; both loops stop as soon as the second one is in.
    std::vector<int64_t> hits;
    // A null state starts a fresh search. The same pointer goes to every call of this run, since
    // it is what carries arming and measured times across a cut.
    void* state = nullptr;
    std::size_t begin = 0;
    // There is one block more than there are cuts, hence <=. Cuts {2, 5} in 8 samples give the
    // blocks [0, 2), [2, 5) and [5, 8).
    for (std::size_t b = 0; b <= cuts.size() && hits.size() < 2; ++b) {
        const std::size_t end = b < cuts.size() ? cuts[b] : s.size();
        while (hits.size() < 2) {
            uint64_t r = 0;
            const uint64_t n = end - begin;
            // EXPECT and not ASSERT, because the fatal form needs a function that returns void. An
            // empty block is passed as a null pointer with count 0, which the search has to
            // accept.
            EXPECT_EQ(search(c, n ? s.data() + begin : nullptr, n, &r, &state), MORVAK_M_STATUS_SUCCESS);
            // A result equal to the count means that the block holds no further trigger.
            if (r >= n)
                break;
            // The search counts from the start of what it was given, so begin is added back. A hit
            // at 2 in a block that starts at 2 is stream index 4, and the search goes on at 5. If
            // the hit was the last sample of the block, the next call gets an empty rest and ends
            // the loop.
            hits.push_back(static_cast<int64_t>(begin + r));
            begin += static_cast<std::size_t>(r) + 1;
        }
        begin = end;
    }
    morvak_m_state_free(&state);
    // Fills the places of triggers that were not found, so both elements can be read below.
    hits.resize(2, NONE);
    return {hits[0], hits[1]};
}

// caseName uses these values as indices into its list of names, so the two orders must agree.
enum class Type { U8, U16, F32 };

// clang-format off
const Case kCases[] = {
    {"RisingArmsThenTriggers", Kind::EDGE_RISING, {40, 60}, 0, 0, 0, {50, 70, 30, 50, 60, 70, 30, 80}, 4, 7},
    {"RisingNeverArmed", Kind::EDGE_RISING, {40, 60}, 0, 0, 0, {50, 70, 50, 70, 50}, NONE, NONE},
    {"RisingNoHysteresis", Kind::EDGE_RISING, {50, 50}, 0, 0, 0, {50, 50}, 0, 1},
    {"RisingLong", Kind::EDGE_RISING, {40, 60}, 0, 0, 0, rep(50, 300) + V{30} + rep(55, 200) + V{65} + rep(50, 20), 501, NONE},
    {"FallingArmsThenTriggers", Kind::EDGE_FALLING, {60, 40}, 0, 0, 0, {50, 30, 70, 50, 40, 30}, 4, NONE},
    {"FallingLong", Kind::EDGE_FALLING, {60, 40}, 0, 0, 0, rep(70, 530) + rep(45, 30) + V{40}, 560, NONE},
    {"InsideAtOnce", Kind::WINDOW_INSIDE, {60, 40}, 0, 0, 0, {50, 55}, 0, 1},
    {"InsideFromAbove", Kind::WINDOW_INSIDE, {60, 40}, 0, 0, 0, {70, 65, 60, 50}, 2, 3},
    {"InsideJumpFromBelow", Kind::WINDOW_INSIDE, {60, 40}, 0, 0, 0, {10, 20, 90}, 2, NONE},
    {"InsideJumpFromAbove", Kind::WINDOW_INSIDE, {60, 40}, 0, 0, 0, {70, 80, 10}, 2, NONE},
    {"InsideLong", Kind::WINDOW_INSIDE, {60, 40}, 0, 0, 0, rep(70, 600) + V{50}, 600, NONE},
    {"Outside", Kind::WINDOW_OUTSIDE, {60, 40}, 0, 0, 0, {50, 60, 40, 61, 50, 39}, 3, 5},
    {"OutsideNone", Kind::WINDOW_OUTSIDE, {60, 40}, 0, 0, 0, {50, 40, 60}, NONE, NONE},
    {"OutsideLong", Kind::WINDOW_OUTSIDE, {60, 40}, 0, 0, 0, rep(50, 600) + V{70}, 600, NONE},
    {"EnterNotArmed", Kind::WINDOW_ENTER, {70, 60, 30, 40}, 0, 0, 0, {50, 65, 55}, NONE, NONE},
    {"EnterFromAbove", Kind::WINDOW_ENTER, {70, 60, 30, 40}, 0, 0, 0, {50, 75, 65, 60, 50}, 3, NONE},
    {"EnterFromBelow", Kind::WINDOW_ENTER, {70, 60, 30, 40}, 0, 0, 0, {50, 20, 35, 40}, 3, NONE},
    {"EnterJumpAcross", Kind::WINDOW_ENTER, {70, 60, 30, 40}, 0, 0, 0, {80, 10}, 1, NONE},
    {"EnterAnyEdge", Kind::WINDOW_ENTER, {55, 50, 45, 50}, 0, 0, 0, {50, 56, 52, 50, 44, 49, 51}, 3, 6},
    {"EnterLong", Kind::WINDOW_ENTER, {70, 60, 30, 40}, 0, 0, 0, rep(50, 300) + V{20} + rep(35, 300) + V{45}, 601, NONE},
    {"ExitArmedInside", Kind::WINDOW_EXIT, {55, 60, 45, 40}, 0, 0, 0, {70, 58, 50, 58, 61}, 4, NONE},
    {"ExitNeverArmed", Kind::WINDOW_EXIT, {55, 60, 45, 40}, 0, 0, 0, {70, 61, 62}, NONE, NONE},
    {"ExitBelow", Kind::WINDOW_EXIT, {55, 60, 45, 40}, 0, 0, 0, {50, 40, 60, 45, 30}, 4, NONE},
    {"ExitLong", Kind::WINDOW_EXIT, {55, 60, 45, 40}, 0, 0, 0, V{50} + rep(58, 600) + V{39}, 601, NONE},
    {"PulsePositiveAny", Kind::PULSE_WIDTH_POSITIVE, {60, 40}, 0, 0, 0, {50, 30, 70, 70, 70, 30, 70, 30, 70, 70, 30}, 5, 7},
    {"PulsePositiveShorter", Kind::PULSE_WIDTH_POSITIVE, {60, 40}, 1, 2, 0, {50, 30, 70, 70, 70, 30, 70, 30, 70, 70, 30}, 7, NONE},
    {"PulsePositiveLonger", Kind::PULSE_WIDTH_POSITIVE, {60, 40}, 2, 2, 0, {50, 30, 70, 70, 70, 30, 70, 30, 70, 70, 30}, 5, NONE},
    {"PulsePositiveBetween", Kind::PULSE_WIDTH_POSITIVE, {60, 40}, 3, 2, 2, {50, 30, 70, 70, 70, 30, 70, 30, 70, 70, 30}, 10, NONE},
    {"PulsePositiveBetweenSwapped", Kind::PULSE_WIDTH_POSITIVE, {60, 40}, 3, 3, 1, {50, 30, 70, 70, 70, 30, 70, 30, 70, 70, 30}, 5, 7},
    {"PulsePositiveOutside", Kind::PULSE_WIDTH_POSITIVE, {60, 40}, 4, 2, 2, {50, 30, 70, 70, 70, 30, 70, 30, 70, 70, 30}, 5, 7},
    {"PulsePositiveNotSet", Kind::PULSE_WIDTH_POSITIVE, {60, 40}, 5, 100, 100, {50, 30, 70, 70, 70, 30, 70, 30}, 5, 7},
    {"PulsePositiveNegativeTime", Kind::PULSE_WIDTH_POSITIVE, {60, 40}, 2, -5, 0, {50, 30, 70, 30}, 3, NONE},
    {"PulsePositiveStartsHigh", Kind::PULSE_WIDTH_POSITIVE, {60, 40}, 2, 1, 0, {70, 70, 30, 70, 30}, NONE, NONE},
    {"PulsePositiveHysteresisBand", Kind::PULSE_WIDTH_POSITIVE, {60, 40}, 2, 2, 0, {30, 70, 50, 50, 30}, 4, NONE},
    {"PulsePositiveLong", Kind::PULSE_WIDTH_POSITIVE, {60, 40}, 2, 300, 0, V{30} + rep(50, 400) + V{70} + rep(65, 300) + V{30}, 702, NONE},
    {"PulseNegativeAny", Kind::PULSE_WIDTH_NEGATIVE, {60, 40}, 0, 0, 0, {50, 70, 30, 30, 30, 70, 30, 70, 30, 30, 70}, 5, 7},
    {"PulseNegativeLonger", Kind::PULSE_WIDTH_NEGATIVE, {60, 40}, 2, 1, 0, {50, 70, 30, 30, 30, 70, 30, 70, 30, 30, 70}, 5, 10},
    {"RuntPositive", Kind::RUNT_PULSE_POSITIVE, {60, 40}, 0, 0, 0, {30, 50, 30, 50, 70, 30, 55, 45, 20}, 2, 8},
    {"RuntPositiveLonger", Kind::RUNT_PULSE_POSITIVE, {60, 40}, 2, 1, 0, {30, 50, 30, 50, 70, 30, 55, 45, 20}, 8, NONE},
    {"RuntPositiveIgnoresNegative", Kind::RUNT_PULSE_POSITIVE, {60, 40}, 0, 0, 0, {70, 50, 70, 50, 30, 70, 45, 65}, NONE, NONE},
    {"RuntPositiveUnknownStart", Kind::RUNT_PULSE_POSITIVE, {60, 40}, 0, 0, 0, {50, 50, 30}, NONE, NONE},
    {"RuntPositiveLong", Kind::RUNT_PULSE_POSITIVE, {60, 40}, 2, 499, 0, V{30} + rep(50, 500) + V{35}, 501, NONE},
    {"RuntNegative", Kind::RUNT_PULSE_NEGATIVE, {60, 40}, 0, 0, 0, {70, 50, 70, 50, 30, 70, 45, 65}, 2, 7},
    {"RuntNegativeIgnoresPositive", Kind::RUNT_PULSE_NEGATIVE, {60, 40}, 0, 0, 0, {30, 50, 30, 50, 70, 30, 55, 45, 20}, NONE, NONE},
    {"RuntAnyPositive", Kind::RUNT_PULSE_ANY, {60, 40}, 0, 0, 0, {30, 50, 30, 50, 70, 30, 55, 45, 20}, 2, 8},
    {"RuntAnyNegative", Kind::RUNT_PULSE_ANY, {60, 40}, 0, 0, 0, {70, 50, 70, 50, 30, 70, 45, 65}, 2, 7},
    {"RuntAnyLong", Kind::RUNT_PULSE_ANY, {60, 40}, 1, 100, 0, V{70} + rep(50, 300) + V{70} + rep(55, 50) + V{65}, 352, NONE},
    {"IntervalRisingAny", Kind::INTERVAL_POSITIVE, {60, 40}, 0, 0, 0, {30, 70, 30, 70, 50, 50, 30, 70, 30, 70}, 3, 7},
    {"IntervalRisingLonger", Kind::INTERVAL_POSITIVE, {60, 40}, 2, 3, 0, {30, 70, 30, 70, 50, 50, 30, 70, 30, 70}, 7, NONE},
    {"IntervalRisingShorter", Kind::INTERVAL_POSITIVE, {60, 40}, 1, 3, 0, {30, 70, 30, 70, 50, 50, 30, 70, 30, 70}, 3, 9},
    {"IntervalRisingLong", Kind::INTERVAL_POSITIVE, {60, 40}, 3, 400, 405, V{30, 70} + rep(50, 400) + V{30, 70}, 403, NONE},
    {"IntervalFallingAny", Kind::INTERVAL_NEGATIVE, {60, 40}, 0, 0, 0, {70, 30, 70, 30, 50, 50, 70, 30, 70, 30}, 3, 7},
};
// clang-format on

class TriggerSearch : public testing::TestWithParam<std::tuple<Case, Type>> { };

// Returns void because the ASSERT macros need it; the first split that differs ends the check.
template <typename T>
void checkAllSplits(const Case& c)
{
    const std::vector<T> s(c.samples.begin(), c.samples.end());
    const std::pair<int64_t, int64_t> expected {c.first, c.next};
    ASSERT_EQ(runStream(c, s, {}), expected) << "one block";
    const std::size_t n = s.size();
    // The ends are included on purpose: a cut at 0 makes the first block empty and a cut at n the
    // last, and neither may disturb the state.
    for (std::size_t a = 0; a <= n; ++a)
        ASSERT_EQ(runStream(c, s, {a}), expected) << "cut at " << a;
    // Equal cuts give an empty block in the middle. The number of runs grows with the square of
    // the row's length: the 601 samples of InsideLong make 602 * 603 / 2 = 181503 pairs, so longer
    // rows cost a lot of time.
    for (std::size_t a = 0; a <= n; ++a)
        for (std::size_t b = a; b <= n; ++b)
            ASSERT_EQ(runStream(c, s, {a, b}), expected) << "cuts at " << a << " and " << b;
}

TEST_P(TriggerSearch, FindsTheSameTriggersHoweverTheStreamIsCut)
{
    const auto& [c, type] = GetParam();
    // The sample type is a run-time parameter here, while checkAllSplits needs it at compile time;
    // the switch joins the two.
    switch (type) {
    case Type::U8:
        checkAllSplits<uint8_t>(c);
        break;
    case Type::U16:
        checkAllSplits<uint16_t>(c);
        break;
    case Type::F32:
        checkAllSplits<float>(c);
        break;
    }
}

// GoogleTest accepts only letters, digits and underscores in these names and wants them unique,
// which the name of every table row must respect. A result looks like RisingLong_u16.
std::string caseName(const testing::TestParamInfo<std::tuple<Case, Type>>& info)
{
    static const char* const types[] = {"u8", "u16", "f32"};
    return std::string(std::get<0>(info.param).name) + "_" + types[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Table, TriggerSearch,
                         testing::Combine(testing::ValuesIn(kCases),
                                          testing::Values(Type::U8, Type::U16, Type::F32)),
                         caseName);

TEST(TriggerSearchFloat, NanSamplesNeitherArmNorTrigger)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The first call sees NaN, 50, NaN: nothing reaches down to 40, so it returns its count, 3.
    // The second sees 30, NaN, 70: the 30 arms, the NaN leaves the search armed and the 70
    // triggers at index 2 of that block.
    const std::vector<float> s {nan, 50, nan, 30, nan, 70};
    void* state = nullptr;
    uint64_t r = 0;
    ASSERT_EQ(morvak_m_trigger_edge_rising_f32(s.data(), 3, 40, 60, &r, &state), MORVAK_M_STATUS_SUCCESS);
    EXPECT_EQ(r, 3u);
    ASSERT_EQ(morvak_m_trigger_edge_rising_f32(s.data() + 3, 3, 40, 60, &r, &state), MORVAK_M_STATUS_SUCCESS);
    EXPECT_EQ(r, 2u);
    morvak_m_state_free(&state);
    // A NaN level is never reached.
    ASSERT_EQ(morvak_m_trigger_window_outside_f32(s.data(), s.size(), nan, nan, &r), MORVAK_M_STATUS_SUCCESS);
    EXPECT_EQ(r, s.size());
}

TEST(TriggerSearchArguments, RefusesNullPointersAndForeignStates)
{
    const uint8_t s[] = {1, 2, 3};
    // Starts at a value no call here returns, so the check for 3 below proves that a refused call
    // still stores the count, which reads as nothing found.
    uint64_t r = 99;
    void* state = nullptr;
    EXPECT_EQ(morvak_m_trigger_edge_rising_u8(nullptr, 3, 1, 2, &r, &state), MORVAK_M_STATUS_NULL_POINTER);
    EXPECT_EQ(r, 3u);
    EXPECT_EQ(state, nullptr);
    EXPECT_EQ(morvak_m_trigger_edge_rising_u8(s, 3, 1, 2, nullptr, &state), MORVAK_M_STATUS_NULL_POINTER);
    EXPECT_EQ(morvak_m_trigger_edge_rising_u8(s, 3, 1, 2, &r, nullptr), MORVAK_M_STATUS_NULL_POINTER);
    EXPECT_EQ(morvak_m_trigger_window_outside_u8(nullptr, 1, 1, 2, &r), MORVAK_M_STATUS_NULL_POINTER);

    // count 0 with no samples is a search that finds nothing; it makes the state.
    ASSERT_EQ(morvak_m_trigger_edge_rising_u8(nullptr, 0, 1, 2, &r, &state), MORVAK_M_STATUS_SUCCESS);
    EXPECT_EQ(r, 0u);
    ASSERT_NE(state, nullptr);
    // The state of a rising edge on uint8 is neither a falling edge's nor a uint16 one's.
    const uint16_t w[] = {1, 2, 3};
    // A refused state is left alone and still belongs to the caller, who frees it below.
    EXPECT_EQ(morvak_m_trigger_edge_falling_u8(s, 3, 1, 2, &r, &state), MORVAK_M_STATUS_STATE_MISMATCH);
    EXPECT_EQ(r, 3u);
    EXPECT_EQ(morvak_m_trigger_edge_rising_u16(w, 3, 1, 2, &r, &state), MORVAK_M_STATUS_STATE_MISMATCH);

    // Freeing clears the caller's pointer, so a second free meets a null state and succeeds as
    // well.
    EXPECT_EQ(morvak_m_state_free(&state), MORVAK_M_STATUS_SUCCESS);
    EXPECT_EQ(state, nullptr);
    EXPECT_EQ(morvak_m_state_free(&state), MORVAK_M_STATUS_SUCCESS);
    EXPECT_EQ(morvak_m_state_free(nullptr), MORVAK_M_STATUS_SUCCESS);
}

} // namespace
