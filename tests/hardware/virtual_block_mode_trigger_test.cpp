// Trigger objects of the virtual block mode: creation from relative levels, and the searches
// over sequences given whole and cut into two and three chunks at every position.
#include "hardware/virtual_block_mode_trigger.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace Morvak {
namespace {

using TriggerPtr = std::unique_ptr<AbstractVirtualBlockModeTrigger<short>>;

VirtualBlockModeTriggerSettings settings(uint32_t kind, double level0, double level1, double hyst0,
                                         uint32_t condition = 0, double time0 = 0.0)
{
    VirtualBlockModeTriggerSettings s;
    s.kind = kind;
    s.levels = {level0, level1};
    s.hystereses = {hyst0, 0.0};
    s.condition = condition;
    s.times = {time0, 0.0};
    return s;
}

TriggerPtr fullRange(const VirtualBlockModeTriggerSettings& s, double rate = 1.0)
{
    return createVirtualBlockModeTrigger(s, DataRawType::INT16, -32768, 32767, rate);
}

TEST(VirtualBlockModeTrigger, RisingEdgeLevelsFromTheFullInt16Range)
{
    const auto trigger = fullRange(settings(0, 0.5, 0.0, 0.1));
    const auto* rising = dynamic_cast<VirtualBlockModeTriggerRisingEdge<short>*>(trigger.get());
    ASSERT_NE(rising, nullptr);
    EXPECT_EQ(rising->triggerLevel(), 0); // -32768 + round(32767.5)
    EXPECT_EQ(rising->armLevel(), -6554); // 0 - round(6553.5)
}

TEST(VirtualBlockModeTrigger, FallingEdgeArmLevelClampedToTheRawMaximum)
{
    const auto trigger
        = createVirtualBlockModeTrigger(settings(1, 0.9, 0.0, 0.5), DataRawType::INT16, -2048, 2047, 1.0);
    auto* falling = dynamic_cast<VirtualBlockModeTriggerFallingEdge<short>*>(trigger.get());
    ASSERT_NE(falling, nullptr);
    EXPECT_EQ(falling->armLevel(), 2047);
    // Only a sample at the raw maximum arms it.
    int32_t index = -1;
    const std::vector<short> near {2046, 0, -2000};
    EXPECT_FALSE(falling->search(near.data(), 3, &index));
    const std::vector<short> full {2047, 0};
    EXPECT_TRUE(falling->search(full.data(), 2, &index));
    EXPECT_EQ(index, 1);
}

TEST(VirtualBlockModeTrigger, LevelsSaturateInsteadOfWrapping)
{
    // Level 3 of the range lies far above int16: it stays at 32767 instead of wrapping.
    const auto trigger = fullRange(settings(0, 3.0, 0.0, 0.0));
    const auto* rising = dynamic_cast<VirtualBlockModeTriggerRisingEdge<short>*>(trigger.get());
    ASSERT_NE(rising, nullptr);
    EXPECT_EQ(rising->triggerLevel(), 32767);
    // A huge time saturates; NaN levels give no trigger at all.
    const auto longer = fullRange(settings(2, 0.4, 0.6, 0.0, 2, 1e30), 1e9);
    const auto* inside = dynamic_cast<VirtualBlockModeTriggerInsideWindowLongerThan<short>*>(longer.get());
    ASSERT_NE(inside, nullptr);
    EXPECT_EQ(inside->time(), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(fullRange(settings(0, std::nan(""), 0.0, 0.1)), nullptr);
    EXPECT_EQ(fullRange(settings(3, 0.5, std::numeric_limits<double>::infinity(), 0.0)), nullptr);
}

TEST(VirtualBlockModeTrigger, CreationRefusesOtherTypesAndKinds)
{
    try {
        createVirtualBlockModeTrigger(settings(0, 0.5, 0, 0), DataRawType::UINT8, 0, 255, 1.0);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown DataType!");
    }
    try {
        fullRange(settings(4, 0.5, 0, 0));
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Trigger kind not supported!");
    }
    EXPECT_TRUE(isVirtualBlockModeTriggerSupported(3, DataRawType::INT16));
    EXPECT_FALSE(isVirtualBlockModeTriggerSupported(4, DataRawType::INT16));
    EXPECT_FALSE(isVirtualBlockModeTriggerSupported(0, DataRawType::UINT16));
}

// Window kinds: the window is the same whichever level is the higher, a condition other than
// "longer than" searches as the plain window, and the time of "longer than" becomes whole
// samples rounded half away from zero (0.625 s at 4 S/s: 2.5, so 3).
TEST(VirtualBlockModeTrigger, WindowKindsAndConditions)
{
    const auto hitIn = [](const TriggerPtr& trigger, const std::vector<short>& samples) {
        int32_t index = -1;
        return trigger->search(samples.data(), static_cast<uint32_t>(samples.size()), &index) ? index : -1;
    };
    const std::vector<short> enters {30000, 20000, 100, 100};
    EXPECT_EQ(hitIn(fullRange(settings(2, 0.6, 0.4, 0.0)), enters), 2);
    EXPECT_EQ(hitIn(fullRange(settings(2, 0.4, 0.6, 0.0)), enters), 2);

    const std::vector<short> leaves {0, 100, -20000, -20000, -20000, -20000, -20000};
    EXPECT_EQ(hitIn(fullRange(settings(3, 0.6, 0.4, 0.0, 1)), leaves), 2);
    EXPECT_EQ(hitIn(fullRange(settings(3, 0.4, 0.6, 0.0, 0)), leaves), 2);
    // Outside from sample 2 on: the run has lasted 3 samples at sample 5.
    EXPECT_EQ(hitIn(fullRange(settings(3, 0.6, 0.4, 0.0, 2, 0.625), 4.0), leaves), 5);
    EXPECT_EQ(hitIn(fullRange(settings(3, 0.6, 0.4, 0.0, 2, 0.625), 4.0), {0, -20000, -20000, -20000, 0}),
              -1);
}

// ---- searches over every cut ----

using Factory = std::function<TriggerPtr()>;

struct SearchCase {
    const char* name;
    Factory make;
    std::vector<short> samples;
    int32_t expected; // -1: none
};

// Feeds a fresh trigger with the chunks the cuts make; the stream position of the hit or -1.
int64_t runChunks(const SearchCase& c, const std::vector<std::size_t>& cuts)
{
    const auto trigger = c.make();
    std::size_t begin = 0;
    for (std::size_t k = 0; k <= cuts.size(); ++k) {
        const std::size_t end = k < cuts.size() ? cuts[k] : c.samples.size();
        int32_t index = -1;
        if (trigger->search(c.samples.data() + begin, static_cast<uint32_t>(end - begin), &index))
            return static_cast<int64_t>(begin) + index;
        begin = end;
    }
    return -1;
}

// Raw range -100..100 (span 200), so relative levels give round raw values.
Factory make(uint32_t kind, double l0, double l1, double h0, uint32_t condition = 0, double time = 0)
{
    return [=] {
        return createVirtualBlockModeTrigger(settings(kind, l0, l1, h0, condition, time), DataRawType::INT16,
                                             -100, 100, 1.0);
    };
}

std::vector<short> operator+(std::vector<short> a, const std::vector<short>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<short> rep(short v, std::size_t n)
{
    return std::vector<short>(n, v);
}

using S = std::vector<short>;

// Rising/falling: level 0.5 -> 0, hysteresis 0.1 -> 20. Windows 0.6/0.4 -> 20/-20.
const SearchCase kSearchCases[] = {
    {"RisingArmsThenTriggers", make(0, 0.5, 0, 0.1), {10, 5, -30, -10, 5}, 4},
    {"RisingAlwaysAboveArm", make(0, 0.5, 0, 0.1), {10, -10, 10, -19, 30}, -1},
    {"RisingNoHysteresis", make(0, 0.5, 0, 0.0), {0}, 0},
    {"RisingLong", make(0, 0.5, 0, 0.1), rep(10, 600) + S {-25} + rep(-5, 500) + S {0}, 1101},
    {"FallingArmsThenTriggers", make(1, 0.5, 0, 0.1), {-10, 30, 10, 0}, 3},
    {"InsideFirstSampleInside", make(2, 0.6, 0.4, 0), {5, 50}, 0},
    {"InsideFromAboveJumpsBelow", make(2, 0.6, 0.4, 0), {50, 40, -60}, 2},
    {"InsideFromBelow", make(2, 0.6, 0.4, 0), {-50, -21, -20}, 2},
    {"InsideLong", make(2, 0.6, 0.4, 0), rep(50, 1030) + S {20}, 1030},
    {"OutsideNone", make(3, 0.6, 0.4, 0), {0, 20, -20}, -1},
    {"OutsideAbove", make(3, 0.6, 0.4, 0), {0, 21}, 1},
    {"OutsideLong", make(3, 0.6, 0.4, 0), rep(0, 1100) + S {-21}, 1100},
    {"InsideLongerThanThree", make(2, 0.6, 0.4, 0, 2, 3), {0, 0, 50, 0, 0, 0, 0}, 6},
    {"InsideLongerThanZero", make(2, 0.6, 0.4, 0, 2, 0), {50, 0}, 1},
    {"InsideLongerThanLong", make(2, 0.6, 0.4, 0, 2, 999), rep(0, 100) + S {50} + rep(0, 1000) + S {0}, 1100},
    {"OutsideLongerThanTwoBelow", make(3, 0.6, 0.4, 0, 2, 2), {-50, -50, -50}, 2},
    {"OutsideLongerThanSideChange", make(3, 0.6, 0.4, 0, 2, 2), {-50, 50, 50, 50}, 3},
    {"OutsideLongerThanInsideResets", make(3, 0.6, 0.4, 0, 2, 2), {50, 50, 0, 50, 50}, -1},
    {"OutsideLongerThanLong", make(3, 0.6, 0.4, 0, 2, 700), rep(0, 400) + rep(-50, 701) + rep(0, 5), 1100},
};

class VirtualBlockModeTriggerSearch : public testing::TestWithParam<SearchCase> { };

TEST_P(VirtualBlockModeTriggerSearch, SameHitHoweverTheStreamIsCut)
{
    const auto& c = GetParam();
    const std::size_t n = c.samples.size();
    ASSERT_EQ(runChunks(c, {}), c.expected);
    for (std::size_t a = 0; a <= n; ++a)
        ASSERT_EQ(runChunks(c, {a}), c.expected) << "cut at " << a;
    for (std::size_t a = 0; a <= n; ++a)
        for (std::size_t b = a; b <= n; ++b)
            ASSERT_EQ(runChunks(c, {a, b}), c.expected) << "cuts at " << a << " and " << b;
}

INSTANTIATE_TEST_SUITE_P(Table, VirtualBlockModeTriggerSearch, testing::ValuesIn(kSearchCases),
                         [](const testing::TestParamInfo<SearchCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(VirtualBlockModeTrigger, CountZeroAndAHitLeaveTheStateAsItWas)
{
    const auto trigger = make(0, 0.5, 0, 0.1)();
    int32_t index = -1;
    const S arm {-30};
    EXPECT_FALSE(trigger->search(arm.data(), 1, &index)); // armed below
    EXPECT_FALSE(trigger->search(nullptr, 0, &index));
    const S fire {5};
    EXPECT_TRUE(trigger->search(fire.data(), 1, &index));
    EXPECT_EQ(index, 0);
    // The hit left the state as it was: the same sample triggers again.
    EXPECT_TRUE(trigger->search(fire.data(), 1, &index));
}

} // namespace
} // namespace Morvak
