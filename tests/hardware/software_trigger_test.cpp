// Software trigger detectors: thresholds from a channel's trigger settings, the detector the
// factory picks for each kind and raw type, and searches that continue across chunks.
#include "hardware/software_trigger.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <typeinfo>
#include <vector>

namespace Morvak::Trigger {
namespace {

// Levels and hystereses are fractions of the channel's range, not volts or codes. Both pairs are
// filled even for kinds that use one level, so a test can show that the other is ignored. The
// condition stays 0 and the times are left alone; tests of timed kinds set both on the returned
// copy.
OscilloscopeChannelSettings triggerSettings(uint32_t kind, double level0, double level1, double hyst0,
                                            double hyst1)
{
    OscilloscopeChannelSettings s;
    s.enabled = 1;
    s.triggerEnabled = 1;
    s.triggerKind = kind;
    s.levels = {level0, level1};
    s.hystereses = {hyst0, hyst1};
    s.triggerCondition = 0;
    return s;
}

ChannelScale twelveBit()
{
    return {2.0, 0, DataRawType::UINT16, 0, 4095};
}

// Fractions are scaled by 256, one more than the top code 255, so 0.5 is code 128 and level 1
// lands just past the end.
ChannelScale eightBit()
{
    return {2.0, 0, DataRawType::UINT8, 0, 255};
}

TEST(SoftwareTrigger, TwelveBitRisingEdgeThresholds)
{
    const auto s = triggerSettings(0, 0.5, 0.0, 0.05, 0.0);
    const TriggerLevels l = triggerLevels(s, twelveBit(), false);
    EXPECT_EQ(l.high, 2048);
    EXPECT_EQ(l.highMinus, 1843); // 2048 - round(0.05 x 4096)
    // 0.05 x 4096 is 204.8, rounded to 205 before it is added: 2048 + 205 = 2253.
    EXPECT_EQ(l.highPlus, 2253);

    const auto detector = createTrigger(s, twelveBit(), 1e6);
    const auto* rising = dynamic_cast<RisingEdge<uint16_t>*>(detector.get());
    ASSERT_NE(rising, nullptr);
    // A rising edge arms at the lower hysteresis bound and fires at the level itself, so first()
    // is highMinus and second() is high.
    EXPECT_EQ(rising->first(), 1843);
    EXPECT_EQ(rising->second(), 2048);
    EXPECT_EQ(detector->sampleType(), DataRawType::UINT16);
}

TEST(SoftwareTrigger, FloatChannelWithoutRawLimitsKeepsItsHysteresis)
{
    // Float channels report raw minimum and maximum 0; the hysteresis bounds are clamped to
    // the range (+-2 V here), not to those zeros.
    const ChannelScale scale {2.0, 0, DataRawType::FLOAT32, 0.0, 0.0};
    const auto s = triggerSettings(1, 0.75, 0.0, 0.1, 0.0);
    const TriggerLevels l = triggerLevels(s, scale, false);
    // The range spans 4 V from -2 V, so level 0.75 is -2 + 0.75 x 4 = 1 V, and the hysteresis 0.1
    // is 0.4 V to either side.
    EXPECT_DOUBLE_EQ(l.high, 1.0);
    EXPECT_DOUBLE_EQ(l.highPlus, 1.4);
    EXPECT_DOUBLE_EQ(l.highMinus, 0.6);

    const auto detector = createTrigger(s, scale, 1e6);
    const auto* falling = dynamic_cast<FallingEdge<float>*>(detector.get());
    ASSERT_NE(falling, nullptr);
    // A falling edge mirrors the rising one: it arms at highPlus and fires at the level.
    EXPECT_FLOAT_EQ(falling->first(), 1.4f);
    EXPECT_FLOAT_EQ(falling->second(), 1.0f);
    // A dip to 1.2 V does not arm it; a swing above 1.4 V and down to 1 V triggers.
    const std::vector<float> v {1.2f, 0.9f, 1.5f, 1.1f, 1.0f};
    // 0.9 at index 1 is already below the level but nothing has armed the detector yet. 1.5 arms
    // it, 1.1 is still too high, and 1.0 fires at index 4, so a sample equal to the level counts.
    EXPECT_EQ(detector->search(v.data(), v.size()), 4u);

    // With the ohm coupling the range is 0..R and the bound stops at R.
    const ChannelScale ohm {100.0, 4, DataRawType::FLOAT32, 0.0, 0.0};
    const TriggerLevels o = triggerLevels(triggerSettings(1, 0.95, 0.0, 0.1, 0.0), ohm, false);
    // The range starts at 0 here, so 0.95 x 100 = 95. The upper bound would be 95 + 10 = 105 and
    // is cut to 100, while the lower one keeps the full 10.
    EXPECT_DOUBLE_EQ(o.high, 95.0);
    EXPECT_DOUBLE_EQ(o.highPlus, 100.0);
    EXPECT_DOUBLE_EQ(o.highMinus, 85.0);
}

TEST(SoftwareTrigger, OneLevelKindsUseLevelZeroTwoLevelKindsTheHigherAsH)
{
    const TriggerLevels rising = triggerLevels(triggerSettings(0, 0.3, 0.45, 0.0, 0.0), eightBit(), false);
    EXPECT_EQ(rising.high, 77); // round(0.3 x 256)
    const TriggerLevels inside = triggerLevels(triggerSettings(2, 0.3, 0.45, 0.02, 0.04), eightBit(), false);
    // The higher level is the second one here, and it brings its own hysteresis along: 0.04 x 256
    // rounds to 10, giving 125. The lower level uses hysteresis 0: 0.02 x 256 rounds to 5, giving
    // 77 - 5 = 72.
    EXPECT_EQ(inside.high, 115); // round(0.45 x 256), with hysteresis 1
    EXPECT_EQ(inside.highPlus, 125);
    EXPECT_EQ(inside.low, 77);
    EXPECT_EQ(inside.lowMinus, 72);
}

TEST(SoftwareTrigger, AnyEdgeIsAnEnterWindowAroundOneLevel)
{
    // The second level, 0.9, must have no effect, but both hystereses count: the first above the
    // level, the second below it.
    const auto s = triggerSettings(4, 0.5, 0.9, 0.1, 0.05);
    const auto detector = createTrigger(s, eightBit(), 1e6);
    const auto* enter = dynamic_cast<EnterWindow<uint8_t>*>(detector.get());
    ASSERT_NE(enter, nullptr);
    EXPECT_EQ(enter->high(), 128);
    EXPECT_EQ(enter->low(), 128);
    EXPECT_EQ(enter->highArm(), 154); // + round(0.1 x 256)
    EXPECT_EQ(enter->lowArm(), 115);  // - round(0.05 x 256): hysteresis 1
    // Falling through the level after being above the arm level, then rising through it.
    const std::vector<uint8_t> v {160, 140, 128, 100, 127, 129};
    // 160 is above the upper arm level 154, 140 has not reached the level, and 128 does so at
    // index 2.
    EXPECT_EQ(detector->search(v.data(), v.size()), 2u);
    // The result counts from the pointer passed in, not from the start of the vector: 100 arms
    // from below (at most 115), 127 falls short and 129 fires at index 2 of this part.
    EXPECT_EQ(detector->search(v.data() + 3, 3), 2u);
}

TEST(SoftwareTrigger, SearchContinuesAcrossChunks)
{
    const auto detector = createTrigger(triggerSettings(0, 0.5, 0.0, 0.05, 0.0), twelveBit(), 1e6);
    ASSERT_NE(detector, nullptr);
    const std::vector<uint16_t> first {3000, 1800, 1900};
    const std::vector<uint16_t> second {2000, 2100};
    // 1800 drops below the arm level 1843, but 1900 does not reach 2048. A return value equal to
    // the sample count means that no trigger was found.
    EXPECT_EQ(detector->search(first.data(), first.size()), first.size());
    // The detector is still armed from the previous chunk. A fresh one would return 2 here, since
    // neither sample goes down to 1843.
    EXPECT_EQ(detector->search(second.data(), second.size()), 1u);
}

struct KindCase {
    uint32_t kind;
    const std::type_info* type; // null: no detector
};

class SoftwareTriggerKinds : public testing::TestWithParam<KindCase> { };

TEST_P(SoftwareTriggerKinds, FactoryPicksTheDetectorOfTheKind)
{
    const auto& c = GetParam();
    // The same levels, hystereses, condition and times serve all kinds, so the kind alone decides
    // which detector comes back.
    auto s = triggerSettings(c.kind, 0.6, 0.4, 0.05, 0.05);
    s.triggerCondition = 2;
    s.times = {2e-6, 5e-6};
    const auto detector = createTrigger(s, eightBit(), 1e6);
    if (c.type == nullptr) {
        EXPECT_EQ(detector, nullptr);
        return;
    }
    ASSERT_NE(detector, nullptr);
    // typeid of the dereferenced pointer compares the exact dynamic type, where a dynamic_cast
    // would also accept a derived class.
    EXPECT_EQ(typeid(*detector), *c.type);
}

// Kinds 4 and 5 share the EnterWindow class; kinds 9 and 15 have no detector and must give null.
INSTANTIATE_TEST_SUITE_P(
    Kinds, SoftwareTriggerKinds,
    testing::Values(
        KindCase {0, &typeid(RisingEdge<uint8_t>)}, KindCase {1, &typeid(FallingEdge<uint8_t>)},
        KindCase {2, &typeid(InsideWindow<uint8_t>)}, KindCase {3, &typeid(OutsideWindow<uint8_t>)},
        KindCase {4, &typeid(EnterWindow<uint8_t>)}, KindCase {5, &typeid(EnterWindow<uint8_t>)},
        KindCase {6, &typeid(ExitWindow<uint8_t>)}, KindCase {7, &typeid(PulseWidthPositive<uint8_t>)},
        KindCase {8, &typeid(PulseWidthNegative<uint8_t>)}, KindCase {9, nullptr},
        KindCase {10, &typeid(RuntPulsePositive<uint8_t>)},
        KindCase {11, &typeid(RuntPulseNegative<uint8_t>)}, KindCase {12, &typeid(RuntPulseEither<uint8_t>)},
        KindCase {13, &typeid(IntervalRising<uint8_t>)}, KindCase {14, &typeid(IntervalFalling<uint8_t>)},
        KindCase {15, nullptr}));

TEST(SoftwareTrigger, TimesBecomeSamplesWithinInt32)
{
    auto s = triggerSettings(7, 0.5, 0.0, 0.0, 0.0);
    s.triggerCondition = 3;
    s.times = {0.625, 1e9};
    // At 4 samples per second, 0.625 s is 2.5 samples and 1e9 s is 4e9 samples, which is more than
    // int32_t holds and so stops at its maximum.
    auto detector = createTrigger(s, eightBit(), 4.0);
    const auto* pulse = dynamic_cast<PulseWidthPositive<uint8_t>*>(detector.get());
    ASSERT_NE(pulse, nullptr);
    EXPECT_EQ(pulse->timing().condition, 3u);
    EXPECT_EQ(pulse->timing().time0, 3); // 2.5 rounds away from zero
    EXPECT_EQ(pulse->timing().time1, std::numeric_limits<int32_t>::max());

    s.times = {std::nan(""), -1e12};
    // The assignment replaces the detector that pulse points into, so the pointer has to be
    // fetched again. NaN becomes 0 samples, and -4e12 stops at the int32_t minimum.
    detector = createTrigger(s, eightBit(), 4.0);
    pulse = dynamic_cast<PulseWidthPositive<uint8_t>*>(detector.get());
    ASSERT_NE(pulse, nullptr);
    EXPECT_EQ(pulse->timing().time0, 0);
    EXPECT_EQ(pulse->timing().time1, std::numeric_limits<int32_t>::min());
}

TEST(SoftwareTrigger, ThresholdsSaturateInsteadOfWrapping)
{
    // Level 1 on an 8-bit channel is code 256: it stays at the top (255) instead of wrapping
    // to 0, which would trigger on every sample.
    const auto detector = createTrigger(triggerSettings(0, 1.0, 0.0, 0.1, 0.0), eightBit(), 1e6);
    const auto* rising = dynamic_cast<RisingEdge<uint8_t>*>(detector.get());
    ASSERT_NE(rising, nullptr);
    EXPECT_EQ(rising->second(), 255);
    // The hysteresis is taken off the unclamped code: 256 - 26 = 230. Taken from the clamped 255
    // it would be 229.
    EXPECT_EQ(rising->first(), 230);
    const std::vector<uint8_t> v {10, 100, 254};
    // 10 arms the detector, but 254 stays one code below the threshold, so nothing fires.
    EXPECT_EQ(detector->search(v.data(), v.size()), v.size());
}

TEST(SoftwareTrigger, NoDetectorForUnsupportedTypesOrLevels)
{
    // These settings are valid on their own, so in the first two calls only the raw type can be
    // the reason for null.
    const auto s = triggerSettings(0, 0.5, 0.0, 0.05, 0.0);
    EXPECT_EQ(createTrigger(s, {2.0, 0, DataRawType::INT16, 0, 65535}, 1e6), nullptr);
    EXPECT_EQ(createTrigger(s, {2.0, 0, DataRawType::FLOAT64, 0, 0}, 1e6), nullptr);
    EXPECT_EQ(createTrigger(triggerSettings(0, std::nan(""), 0.0, 0.05, 0.0), eightBit(), 1e6), nullptr);
    // A float channel could represent an infinite threshold, yet a level that is not finite is
    // refused, also when it is the second level of a window.
    EXPECT_EQ(createTrigger(triggerSettings(2, 0.5, std::numeric_limits<double>::infinity(), 0.0, 0.0),
                            {2.0, 0, DataRawType::FLOAT32, 0, 0}, 1e6),
              nullptr);
}

} // namespace
} // namespace Morvak::Trigger
