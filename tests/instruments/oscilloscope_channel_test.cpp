// Oscilloscope channels: ranges, couplings, bandwidth, Terrabel, the start snapshot, and the
// channel trigger with its level, hysteresis and time rules.
#include "oscilloscope_fixture.h"

#include <atomic>

using namespace Morvak;
using namespace Morvak::Testing;

namespace {

// A twin whose channel and trigger availability a test switches.
class SwitchableVerify : public AbstractHardwareOscilloscopeVerify {
public:
    using AbstractHardwareOscilloscopeVerify::AbstractHardwareOscilloscopeVerify;
    // Refuses just the one channel number a test picks and ignores the other arguments, so a test
    // can trace a refusal to a single cause. The default 0xFFFF lies beyond the two or four
    // channels built here, so nothing is refused until a test sets it.
    bool mayChannelBeEnabled(uint16_t channel, int32_t, double, uint8_t, const Channels&) const override
    {
        return channel != refusedChannel;
    }
    // Grants the trigger only in mode 1, the block mode, and only while the flag is set. Measure
    // mode 0 therefore takes the trigger away whatever the flag says.
    bool isChannelTriggerAvailable(uint16_t, int32_t mode, double, uint8_t, const Channels&,
                                   const Channels&) const override
    {
        return mode == 1 && triggerAvailable.load();
    }
    uint16_t refusedChannel = 0xFFFF;
    std::atomic<bool> triggerAvailable {true};
};

class Channel : public OscilloscopeTest {
protected:
    // The twin goes into the instrument before a test body calls make(), so the front object meets
    // it from its creation. Tests that need a refusal at creation set it on the twin first and
    // call make() afterwards.
    explicit Channel(uint16_t channels = 2) : OscilloscopeTest(channels)
    {
        twin = std::make_shared<SwitchableVerify>(&hardware->capabilities());
        hardware->setVerify(twin);
    }
    std::shared_ptr<SwitchableVerify> twin;
};

// The range asked for and the one that must be in force afterwards.
struct RangeCase {
    double request;
    double chosen;
};

class RangeChoice : public Channel, public ::testing::WithParamInterface<RangeCase> { };

// The first setRange puts the channel on 0.4, which no request equals, so a request without effect
// shows as 0.4. That is the expected result for 0, -1 and NaN. A request of 0.5 skips 0.4 and
// lands on 0.8, while 10 exceeds the list and gets its top, 4.
TEST_P(RangeChoice, TakesTheFirstRangeThatHoldsTheValue)
{
    make();
    channel(0).setRange(0.4, false);
    channel(0).setRange(GetParam().request, false);
    EXPECT_DOUBLE_EQ(channel(0).getRange(), GetParam().chosen);
}

INSTANTIATE_TEST_SUITE_P(Ranges02To4, RangeChoice,
                         ::testing::Values(RangeCase {0.5, 0.8}, RangeCase {4, 4}, RangeCase {10, 4},
                                           RangeCase {0.2, 0.2}, RangeCase {0, 0.4}, RangeCase {-1, 0.4},
                                           RangeCase {std::nan(""), 0.4}));

// From DCV to ACV the range list stays within volts and 2 is kept. DCA and OHM are other groups,
// where the old number has no meaning, so the highest range of the new list is taken: 1 and then
// 2000.
TEST_F(Channel, CouplingKeepsTheRangeWithinItsGroupAndTakesTheHighestAcross)
{
    make();
    auto& c = channel(0);
    c.setRange(2, false);
    c.setCoupling(Coupling::ACV);
    EXPECT_DOUBLE_EQ(c.getRange(), 2);
    c.setCoupling(Coupling::DCA);
    EXPECT_DOUBLE_EQ(c.getRange(), 1);
    c.setCoupling(Coupling::OHM);
    EXPECT_DOUBLE_EQ(c.getRange(), 2000);
    // Leaves bit 0, DCV, as the only coupling of channel 1. The edit comes after make(), so this
    // also relies on the channel reading the capabilities at the time of the call.
    hardware->capabilities().channels[1].couplings = 0b00001;
    channel(1).setCoupling(Coupling::ACV); // not offered
    EXPECT_EQ(channel(1).getCoupling(), Coupling::DCV);
    EXPECT_TRUE(channel(1).getRangesEx(Coupling::ACV).empty());
}

TEST_F(Channel, TheListOfALackingCouplingOutlivesTheInstrument)
{
    // Callers hold the list by reference; the one for a coupling the channel lacks is shared
    // and constant, so it stays readable after the channel, front and instrument are gone
    // (under ASan a per-object list would be a use after free here).
    hardware->capabilities().channels[1].couplings = 0b00001;
    make();
    const std::vector<double>& lacking = channel(1).getRangesEx(Coupling::ACV);
    // Coupling 99 is no coupling at all, yet it must give the very same list object as a lacking
    // one. The addresses are compared because two equal empty lists would not prove that the list
    // is shared.
    const std::vector<double>& pastTheEnd = channel(1).getRangesEx(99);
    EXPECT_EQ(&lacking, &pastTheEnd);
    // Drops the fixture's references to front object and instrument, so the read below works only
    // if the list belongs to neither.
    scope.reset();
    hardware.reset();
    EXPECT_TRUE(lacking.empty());
}

// Outside block mode the getter reports false, but the stored flag survives: after the visit to
// stream mode it reads true again, although both setters were called there.
TEST_F(Channel, AutoRangingExistsOnlyInBlockMode)
{
    auto& s = make();
    auto& c = channel(0);
    EXPECT_TRUE(c.getAutoRanging());
    s.setMeasureMode(0);
    EXPECT_FALSE(c.getAutoRanging());
    // Ignored in stream mode. If it were stored, the flag would read false after the return to
    // block mode.
    c.setAutoRanging(false);
    c.setRange(0.8, true); // leaves the flag alone outside block mode
    s.setMeasureMode(1);
    EXPECT_TRUE(c.getAutoRanging());
    // The second argument of setRange asks for auto-ranging to be switched off along with the
    // range change; in block mode it takes effect.
    c.setRange(2, true);
    EXPECT_FALSE(c.getAutoRanging());
}

struct BandwidthCase {
    double request;
    double chosen;
};

class BandwidthChoice : public Channel, public ::testing::WithParamInterface<BandwidthCase> { };

// With 20 and 100 MHz on offer the midpoint is 60 MHz. A request of 59 MHz is 39 away from 20 and
// 41 away from 100, so it goes down; 60 MHz is a tie and goes up.
TEST_P(BandwidthChoice, TakesTheNearestAndTheHigherAtHalfway)
{
    make();
    channel(0).setBandwidth(20e6);
    channel(0).setBandwidth(GetParam().request);
    EXPECT_DOUBLE_EQ(channel(0).getBandwidth(), GetParam().chosen);
}

INSTANTIATE_TEST_SUITE_P(Bandwidths20And100MHz, BandwidthChoice,
                         ::testing::Values(BandwidthCase {60e6, 100e6}, BandwidthCase {59e6, 20e6},
                                           BandwidthCase {1e9, 100e6}, BandwidthCase {0, 20e6},
                                           BandwidthCase {std::nan(""), 20e6}));

TEST_F(Channel, EnablingNeedsTheTwinsConsentDisablingAlwaysWorks)
{
    // Set before make(), so channel 1 must already be off when the object is created, and a later
    // request to enable it must leave it off.
    twin->refusedChannel = 1;
    make();
    EXPECT_FALSE(channel(1).getEnabled());
    channel(1).setEnabled(true);
    EXPECT_FALSE(channel(1).getEnabled());
    channel(0).setEnabled(false);
    EXPECT_FALSE(channel(0).getEnabled());
}

TEST_F(Channel, TerrabelIsSentAtOnceAndKeptOnlyWhenTheInstrumentTakesIt)
{
    auto& s = make();
    auto& c = channel(0);
    c.setTerrabelEnabled(true);
    EXPECT_TRUE(c.getTerrabelEnabled());
    EXPECT_EQ(hardware->terrabelEnableCalls(), (std::vector<std::pair<uint16_t, bool>> {{0, true}}));

    // The instrument now declines. The disable request still reaches it and is recorded as the
    // second call, but the channel keeps its former state: enabled, with the threshold at 0.03.
    hardware->setTerrabelResult(false);
    c.setTerrabelEnabled(false);
    EXPECT_TRUE(c.getTerrabelEnabled());
    c.setTerrabelThreshold(0.05);
    EXPECT_DOUBLE_EQ(c.getTerrabelThreshold(), 0.03);

    // The instrument would accept again, so the unchanged values below can come only from the
    // running measurement. The call count stays at 2, one accepted and one declined from before
    // the start.
    hardware->setTerrabelResult(true);
    s.start();
    c.setTerrabelEnabled(false);
    c.setTerrabelThreshold(0.05);
    EXPECT_TRUE(c.getTerrabelEnabled());
    EXPECT_DOUBLE_EQ(c.getTerrabelThreshold(), 0.03);
    EXPECT_EQ(hardware->terrabelEnableCalls().size(), 2u); // nothing sent while running
    s.stop();

    // After the stop, changes are taken again. 0.5 is above the maximum and is clamped to 0.1,
    // whereas NaN cannot be clamped and leaves the value as it was.
    c.setTerrabelThreshold(0.5);
    EXPECT_DOUBLE_EQ(c.getTerrabelThreshold(), 0.1); // the record's maximum
    c.setTerrabelThreshold(std::nan(""));
    EXPECT_DOUBLE_EQ(c.getTerrabelThreshold(), 0.1);
}

class FourChannels : public Channel {
protected:
    FourChannels() : Channel(4) { }
};

// Every channel the object hands out answers for its own instrument channel: what the
// instrument says of channel k reaches channel k alone, and what channel k sends or asks is
// addressed to channel k, whichever channel was found first.
TEST_F(FourChannels, EachChannelAnswersForAndAddressesItsOwnInstrumentChannel)
{
    const DataRawType types[]
        = {DataRawType::UINT8, DataRawType::INT16, DataRawType::UINT16, DataRawType::FLOAT32};
    // Gives each channel its own numbers, for example 13, 23 and 33 for channel 3, so that an
    // answer taken from the wrong channel cannot match by chance. Reachability can only alternate,
    // being true for even channels.
    for (uint16_t k = 0; k < 4; ++k) {
        hardware->setRawLimits(k, 10 + k, 20 + k, 30 + k, k % 2 == 0);
        hardware->setChannelData(k, types[k], {});
    }
    twin->refusedChannel = 2;
    make();
    ASSERT_EQ(scope->getChannelCount(), 4u);
    // Visits the channels out of order, with 3 first, so that an object which ties itself to the
    // first channel found, or counts upwards, would fail.
    for (uint16_t k : {3, 1, 0, 2}) {
        SCOPED_TRACE(testing::Message() << "channel " << k);
        auto& c = channel(k);
        EXPECT_EQ(c.getIndex(), k);
        EXPECT_EQ(c.getDataRawValueMin(), 10u + k);
        EXPECT_EQ(c.getDataRawValueZero(), 20u + k);
        EXPECT_EQ(c.getDataRawValueMax(), 30u + k);
        EXPECT_EQ(c.isRangeMaxReachable(), k % 2 == 0);
        EXPECT_EQ(c.getDataRawType(), types[k]);
        EXPECT_EQ(c.mayBeEnabled(), k != 2);
    }
    // Channel 3 goes before channel 1, and the recorded calls must show the same order with the
    // right numbers. Channels 0 and 2 must stay untouched.
    channel(3).setTerrabelEnabled(true);
    channel(1).setTerrabelEnabled(true);
    EXPECT_EQ(hardware->terrabelEnableCalls(),
              (std::vector<std::pair<uint16_t, bool>> {{3, true}, {1, true}}));
    EXPECT_FALSE(channel(0).getTerrabelEnabled());
    EXPECT_FALSE(channel(2).getTerrabelEnabled());
}

// Both limits read 0 until a start takes the snapshot. Volts are signed, so range 2 gives -2 to 2;
// resistance starts at zero, so range 200 gives 0 to 200.
TEST_F(Channel, DataValueRangeIsTakenAtStart)
{
    auto& s = make();
    EXPECT_DOUBLE_EQ(channel(0).getDataValueMin(), 0);
    EXPECT_DOUBLE_EQ(channel(0).getDataValueMax(), 0);
    channel(0).setRange(2, false);
    channel(1).setCoupling(Coupling::OHM);
    channel(1).setRange(200, false);
    s.start();
    channel(0).setRange(4, false); // after the start: the run keeps its range
    EXPECT_DOUBLE_EQ(channel(0).getDataValueMin(), -2);
    EXPECT_DOUBLE_EQ(channel(0).getDataValueMax(), 2);
    EXPECT_DOUBLE_EQ(channel(1).getDataValueMin(), 0);
    EXPECT_DOUBLE_EQ(channel(1).getDataValueMax(), 200);
}

TEST_F(Channel, EmptyRangeListIsAClearErrorAtStartNotAThrowingChannel)
{
    // Empties the list before make(), so the channel is created without a range. Getters must then
    // answer 0 or false and setters must do nothing; the error is held back until start().
    hardware->capabilities().channels[1].ranges[0].clear();
    auto& s = make();
    auto& c = channel(1);
    EXPECT_DOUBLE_EQ(c.getRange(), 0.0);
    EXPECT_FALSE(c.hasRange());
    c.setRange(2, false);
    c.setRangeIndex(0);
    c.setTriggerLevelMode(TriggerLevelMode::ABSOLUTE);
    c.setTriggerLevel(0, 1.0);
    EXPECT_DOUBLE_EQ(c.getTriggerLevel(0), 0.0);
    try {
        // The exception must leave the oscilloscope stopped. Its message counts channels from one,
        // so index 1 appears as "Channel 2".
        s.start();
        FAIL() << "started without a range";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Channel 2 has no range at its range index");
    }
    EXPECT_FALSE(s.isRunning());
}

// ---- trigger ----

TEST_F(Channel, TriggerReadsAsAbsentInStreamModeAndComesBackInBlockMode)
{
    auto& s = make();
    // In stream mode the getters answer with the values for absence, 15 for the kind and 5 for the
    // condition, and all counts are 0. The stored settings are not overwritten by these.
    s.setMeasureMode(0);
    auto& c = channel(0);
    EXPECT_FALSE(c.hasTrigger());
    EXPECT_EQ(c.getTriggerKind(), 15u);
    EXPECT_EQ(c.getTriggerCondition(), 5u);
    EXPECT_EQ(c.getTriggerLevelCount(), 0u);
    EXPECT_EQ(c.getTriggerHysteresisCount(), 0u);
    EXPECT_EQ(c.getTriggerTimeCount(), 0u);
    EXPECT_FALSE(c.getTriggerEnabled());
    // Has no effect while the trigger is absent, which is why the kind is still 0 once block mode
    // is back.
    c.setTriggerKind(1);
    s.setMeasureMode(1);
    EXPECT_EQ(c.getTriggerKind(), 0u);
    EXPECT_TRUE(c.getTriggerEnabled());
}

struct KindCounts {
    uint32_t kind;
    uint32_t levels;
    uint32_t hystereses;
};

class TriggerKindCounts : public Channel, public ::testing::WithParamInterface<KindCounts> { };

// The number of levels and hystereses depends on the kind alone, and the two differ independently:
// kind 4 has one level with two hystereses, kind 2 has two levels and no hysteresis.
TEST_P(TriggerKindCounts, FollowTheKindTable)
{
    make();
    channel(0).setTriggerKind(GetParam().kind);
    EXPECT_EQ(channel(0).getTriggerLevelCount(), GetParam().levels);
    EXPECT_EQ(channel(0).getTriggerHysteresisCount(), GetParam().hystereses);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TriggerKindCounts,
                         ::testing::Values(KindCounts {0, 1, 1}, KindCounts {2, 2, 0}, KindCounts {3, 2, 0},
                                           KindCounts {4, 1, 2}, KindCounts {5, 2, 2}, KindCounts {6, 2, 2},
                                           KindCounts {9, 2, 0}, KindCounts {10, 2, 1}, KindCounts {12, 2, 2},
                                           KindCounts {14, 1, 1}));

// One request with the fraction that must be stored and the value that must be read back. In
// relative mode the two are equal; in absolute mode the getter converts the fraction to volts.
struct LevelCase {
    uint32_t mode;
    bool autoRanging;
    double request;
    double stored;
    double reads;
};

class LevelConversion : public Channel, public ::testing::WithParamInterface<LevelCase> { };

// A level is stored as a fraction L of the span from -range to +range, so volts = (2L - 1) x
// range. On 2 V a request of 1 V is stored as (1/2 + 1)/2 = 0.75. With auto-ranging on, the limit
// is the top range, so 9 V is clamped to 4 V and stored as (4/2 + 1)/2 = 1.5, above 1 because the
// present range is still 2 V.
TEST_P(LevelConversion, ClampsAndConvertsInTheLevelMode)
{
    make();
    auto& c = channel(1); // trigger off: no range rule
    const auto& p = GetParam();
    c.setRange(2, !p.autoRanging);
    c.setTriggerLevelMode(p.mode);
    // A known value to fall back on: NaN and infinity must leave it standing. In absolute mode
    // this is 0.5 V, stored as (0.5/2 + 1)/2 = 0.625.
    c.setTriggerLevel(0, 0.5);
    c.setTriggerLevel(0, p.request);
    EXPECT_DOUBLE_EQ(scope->settings().channels[1].levels[0], p.stored);
    EXPECT_DOUBLE_EQ(c.getTriggerLevel(0), p.reads);
}

INSTANTIATE_TEST_SUITE_P(
    Range2V, LevelConversion,
    ::testing::Values(LevelCase {TriggerLevelMode::RELATIVE, false, 1.2, 1.0, 1.0},
                      LevelCase {TriggerLevelMode::RELATIVE, false, -0.3, 0.0, 0.0},
                      LevelCase {TriggerLevelMode::RELATIVE, false, std::nan(""), 0.5, 0.5},
                      LevelCase {TriggerLevelMode::ABSOLUTE, false, 1.0, 0.75, 1.0},
                      LevelCase {TriggerLevelMode::ABSOLUTE, false, 5.0, 1.0, 2.0},
                      LevelCase {TriggerLevelMode::ABSOLUTE, false, -5.0, 0.0, -2.0},
                      LevelCase {TriggerLevelMode::ABSOLUTE, true, 3.0, 1.25,
                                 3.0}, // limit is the top range 4
                      LevelCase {TriggerLevelMode::ABSOLUTE, true, 9.0, 1.5, 4.0},
                      LevelCase {TriggerLevelMode::ABSOLUTE, false, INFINITY, 0.625, 0.5}));

TEST_F(Channel, LevelLimitsFollowTheModeAndAutoRanging)
{
    make();
    auto& c = channel(0);
    c.setRange(2, true);
    EXPECT_DOUBLE_EQ(c.getTriggerLevelMin(), 0);
    EXPECT_DOUBLE_EQ(c.getTriggerLevelMax(), 1);
    c.setTriggerLevelMode(TriggerLevelMode::ABSOLUTE);
    EXPECT_DOUBLE_EQ(c.getTriggerLevelMin(), -2);
    EXPECT_DOUBLE_EQ(c.getTriggerLevelMax(), 2);
    // With auto-ranging on, the range may still grow, so the limit moves from the present range,
    // 2, to the top one, 4.
    c.setAutoRanging(true);
    EXPECT_DOUBLE_EQ(c.getTriggerLevelMax(), 4);
    // Resistance has no negative side, so the lower limit becomes 0 instead of minus the range.
    c.setCoupling(Coupling::OHM);
    EXPECT_DOUBLE_EQ(c.getTriggerLevelMin(), 0);
}

TEST_F(Channel, HysteresisIsAFractionClampedToOne)
{
    make();
    auto& c = channel(0);
    c.setTriggerHysteresis(0, 2);
    EXPECT_DOUBLE_EQ(c.getTriggerHysteresis(0), 1);
    c.setTriggerHysteresis(0, std::nan(""));
    EXPECT_DOUBLE_EQ(c.getTriggerHysteresis(0), 1);
    c.setTriggerHysteresis(1, 0.2); // rising edge has one
    EXPECT_DOUBLE_EQ(c.getTriggerHysteresis(1), 0);
}

TEST_F(Channel, LevelModeSwitchKeepsTheStoredFractions)
{
    make();
    auto& c = channel(0);
    c.setRange(2, true);
    c.setTriggerLevel(0, 0.75);
    c.setTriggerLevelMode(TriggerLevelMode::ABSOLUTE);
    EXPECT_DOUBLE_EQ(c.getTriggerLevel(0), 1.0);
    c.setTriggerLevelMode(TriggerLevelMode::RELATIVE);
    EXPECT_DOUBLE_EQ(c.getTriggerLevel(0), 0.75);
}

TEST_F(Channel, RangeChangeRescalesAbsoluteLevelsToKeepTheirValue)
{
    make();
    auto& c = channel(0);
    c.setRange(2, true);
    c.setTriggerLevel(0, 0.75); // relative: 1 V on 2 V
    c.setTriggerLevelMode(TriggerLevelMode::ABSOLUTE);
    // In absolute mode a range change must hold the volts, so the fraction is recomputed: 1 V on 4
    // V is (1/4 + 1)/2 = 0.625.
    c.setRange(4, false);
    EXPECT_DOUBLE_EQ(scope->settings().channels[0].levels[0], 0.625);
    EXPECT_DOUBLE_EQ(c.getTriggerLevel(0), 1.0);

    c.setTriggerLevelMode(TriggerLevelMode::RELATIVE);
    c.setTriggerLevel(0, 0.9); // 3.2 V on 4 V
    c.setTriggerLevelMode(TriggerLevelMode::ABSOLUTE);
    // 3.2 V does not fit into 2 V: (3.2/2 + 1)/2 = 1.3 is cut to 1. Level 1 is unused by this kind
    // and is rescaled without a cut: 0.45 on 2 V is -0.2 V, which is 0.475 on 4 V and 0.45 again
    // on 2 V.
    c.setRange(2, false);
    EXPECT_DOUBLE_EQ(scope->settings().channels[0].levels[0], 1.0);    // 1.3, clamped: the kind has a level 0
    EXPECT_NEAR(scope->settings().channels[0].levels[1], 0.45, 1e-12); // no level 1: rescaled there and back
}

class TriggerRange : public Channel {
protected:
    // Leaves a wide gap between the only two ranges, so a range raised for a trigger level can
    // only become 20. The lists are replaced before make() is called.
    TriggerRange()
    {
        for (auto& ch : hardware->capabilities().channels)
            ch.ranges[0] = {2, 20};
    }
};

TEST_F(TriggerRange, AbsoluteLevelBeyondTheRangeRaisesItWhileTheTriggerIsOn)
{
    make();
    auto& c = channel(0);
    // Passing false leaves auto-ranging on, which the test depends on: the level limit is then the
    // top range, 20, and 10 V is not cut down to 2 V.
    c.setRange(2, false);
    c.setTriggerLevelMode(TriggerLevelMode::ABSOLUTE);
    c.setTriggerLevel(0, 10); // needs max(|10 - 4 x 0.05|, 10) / 0.95 = 10.53
    EXPECT_DOUBLE_EQ(c.getRange(), 20);
    EXPECT_DOUBLE_EQ(c.getTriggerLevel(0), 10);
    // On the 20 V range the span is 40 V and the hysteresis band 40 x 0.05 = 2 V. |10 - 2| = 8 is
    // still less than the level itself, so the minimum stays 10 / 0.95.
    EXPECT_NEAR(c.computeTriggerRangeMin(), 10.0 / 0.95, 1e-9);
}

// Channel 1 has its trigger off, so the level must not raise the range. 10 V on 2 V is stored as
// (10/2 + 1)/2 = 3, and the user still reads 10 V.
TEST_F(TriggerRange, WithTheTriggerOffTheFractionStaysButTheInstrumentSeesItClamped)
{
    auto& s = make();
    auto& c = channel(1);
    c.setRange(2, false);
    c.setTriggerLevelMode(TriggerLevelMode::ABSOLUTE);
    c.setTriggerLevel(0, 10);
    EXPECT_DOUBLE_EQ(c.getRange(), 2);
    EXPECT_DOUBLE_EQ(s.settings().channels[1].levels[0], 3.0);
    EXPECT_DOUBLE_EQ(c.getTriggerLevel(0), 10);
    // The clamp to 1 is applied to the settings handed to the instrument. The front object's own
    // settings keep 3, so the level is not lost if the range grows later.
    s.start();
    EXPECT_DOUBLE_EQ(hardware->startedSettings().back().channels[1].levels[0], 1.0);
    EXPECT_DOUBLE_EQ(s.settings().channels[1].levels[0], 3.0);
}

struct RangeMinCase {
    uint32_t kind;
    double l0, l1, h0, h1;
    double needed; // in volts, before the division by 0.95
};

class TriggerRangeMin : public Channel, public ::testing::WithParamInterface<RangeMinCase> { };

TEST_P(TriggerRangeMin, CoversLevelsAndHysteresisBands)
{
    make();
    auto& c = channel(0);
    const auto& p = GetParam();
    c.setRange(4, true); // auto-ranging off
    // The kind comes first because it decides how many levels and hystereses exist; a hysteresis
    // the kind lacks is not taken.
    c.setTriggerKind(p.kind);
    c.setTriggerLevel(0, p.l0); // relative fractions of 4 V: value = (2L - 1) x 4
    c.setTriggerLevel(1, p.l1);
    c.setTriggerHysteresis(0, p.h0);
    c.setTriggerHysteresis(1, p.h1);
    // Switched last, so that the values above are taken as fractions. The switch keeps them and
    // only changes how they are read.
    c.setTriggerLevelMode(TriggerLevelMode::ABSOLUTE);
    // Each hysteresis is a fraction of the 8 V span, so 0.1 widens a level by 0.8 V. A level of -2
    // V with that band below it needs 2.8 V, and 2.8 / 0.95 is about 2.95.
    EXPECT_NEAR(c.computeTriggerRangeMin(), p.needed / 0.95, 1e-9);
    EXPECT_DOUBLE_EQ(c.getTriggerRangeMin(), 0.0); // auto-ranging is off
}

// Span 8 V; levels 0.75 -> 2 V, 0.25 -> -2 V, 0.5 -> 0 V.
INSTANTIATE_TEST_SUITE_P(
    Kinds, TriggerRangeMin,
    ::testing::Values(RangeMinCase {0, 0.25, 0.5, 0.1, 0, 2.8},    // |-2 - 0.8|
                      RangeMinCase {1, 0.75, 0.5, 0.1, 0, 2.8},    // |2 + 0.8|
                      RangeMinCase {4, 0.5, 0.5, 0.1, 0.2, 1.6},   // max(|0 - 1.6|, |0 + 0.8|)
                      RangeMinCase {5, 0.75, 0.25, 0.1, 0.1, 2.8}, // L0 > L1: max(|-2 - 0.8|, |2 + 0.8|)
                      RangeMinCase {5, 0.5, 0.75, 0.1, 0.05, 2.4}, // L0 <= L1: max(|0 - 0.8|, |2 + 0.4|)
                      RangeMinCase {2, 0.75, 0.25, 0.1, 0.1, 2.0}));

TEST_F(Channel, KindChangePicksASupportedConditionAndReverifiesTheTimes)
{
    // The mask is indexed by trigger kind, so this affects kind 1 only. It excludes condition 2,
    // which is in force at the start, and so forces a new choice when the kind changes.
    hardware->capabilities().channels[0].triggerConditions[1] = 0b11000; // conditions 3 and 4
    make();
    auto& c = channel(0);
    EXPECT_EQ(c.getTriggerCondition(), 2u);
    c.setTriggerTime(0, -1.0); // the twin takes no negative time
    EXPECT_DOUBLE_EQ(c.getTriggerTime(0), 0.0);
    c.setTriggerTime(0, std::nan(""));
    EXPECT_DOUBLE_EQ(c.getTriggerTime(0), 0.0);
    c.setTriggerTime(1, 0.5); // condition 2 has one time
    EXPECT_EQ(c.getTriggerTimeCount(), 1u);
    EXPECT_DOUBLE_EQ(c.getTriggerTime(1), 0.0);

    // Condition 2 is not offered for kind 1, so the lowest offered one, 3, takes its place. It has
    // two times where condition 2 had one.
    c.setTriggerKind(1);
    EXPECT_EQ(c.getTriggerCondition(), 3u);
    EXPECT_EQ(c.getTriggerTimeCount(), 2u);
    c.setTriggerCondition(0); // not in the kind's mask
    EXPECT_EQ(c.getTriggerCondition(), 3u);
    c.setTriggerCondition(4);
    EXPECT_EQ(c.getTriggerCondition(), 4u);
}

struct TimeCase {
    int32_t mode;
    uint32_t kind;
    uint32_t condition;
    uint32_t times;
};

class TriggerTimeCounts : public Channel, public ::testing::WithParamInterface<TimeCase> { };

// Asks about combinations without selecting them, by passing mode, kind and condition directly. A
// count above 0 needs block mode, an offered kind and a condition in that kind's mask; if one of
// these fails, the answer is 0 even for a condition that has times.
TEST_P(TriggerTimeCounts, FollowTheConditionTableWhereTheConditionApplies)
{
    auto& caps = hardware->capabilities().channels[0];
    caps.triggerKinds = 0b1111;          // kinds 0 to 3
    caps.triggerConditions[3] = 0b00110; // kind 3: conditions 1 and 2
    make();
    const auto& p = GetParam();
    EXPECT_EQ(channel(0).getTriggerTimeCountEx(p.mode, p.kind, p.condition), p.times);
}

INSTANTIATE_TEST_SUITE_P(Conditions, TriggerTimeCounts,
                         ::testing::Values(TimeCase {1, 0, 0, 0}, TimeCase {1, 0, 1, 1},
                                           TimeCase {1, 0, 2, 1}, TimeCase {1, 3, 1, 1},
                                           TimeCase {1, 3, 0, 0}, // not in kind 3's mask
                                           TimeCase {1, 0, 3, 0}, // not in kind 0's mask (0b111)
                                           TimeCase {1, 0, 5, 0}, TimeCase {0, 0, 1, 0}, // none; stream
                                           TimeCase {1, 9, 1, 0}));                      // kind not offered

TEST_F(Channel, TimesOfTwoTimeConditionsAreVerifiedEach)
{
    hardware->capabilities().channels[0].triggerConditions[0] = 0b11111;
    make();
    auto& c = channel(0);
    c.setTriggerCondition(3);
    ASSERT_EQ(c.getTriggerTimeCount(), 2u);
    // The second time is set first, so that the rejected negative value for the first one can be
    // seen not to disturb it.
    c.setTriggerTime(1, 0.25);
    c.setTriggerTime(0, -3);
    EXPECT_DOUBLE_EQ(c.getTriggerTime(1), 0.25);
    EXPECT_DOUBLE_EQ(c.getTriggerTime(0), 0.0);
    // Index 1 is the last of the two times of condition 3, and 0.5 passes unchanged. Index 2 is
    // past the end, and mode 0 has no trigger, so both of those give 0.
    EXPECT_DOUBLE_EQ(c.verifyTriggerTimeEx(1, 0.5, 1, 1e6, 0, 3), 0.5);
    EXPECT_DOUBLE_EQ(c.verifyTriggerTimeEx(2, 0.5, 1, 1e6, 0, 3), 0.0);
    EXPECT_DOUBLE_EQ(c.verifyTriggerTimeEx(0, 0.5, 0, 1e6, 0, 3), 0.0);
    c.setTriggerTime(1, INFINITY);
    EXPECT_DOUBLE_EQ(c.getTriggerTime(1), 0.25);
}

TEST_F(Channel, TriggerEnableNeedsAvailabilityBothWays)
{
    make();
    auto& c = channel(0);
    // Withdrawn after creation, with the trigger of channel 0 already on. From here the setter is
    // ignored in both directions: channel 0 cannot be switched off, nor channel 1 on.
    twin->triggerAvailable = false;
    c.setTriggerEnabled(false);
    EXPECT_TRUE(c.getTriggerEnabled());
    channel(1).setTriggerEnabled(true);
    EXPECT_FALSE(channel(1).getTriggerEnabled());
    // Unlike the setter, this brings the stored state into line with availability, so the trigger
    // that can no longer be used goes off.
    c.updateTriggerEnabled();
    EXPECT_FALSE(c.getTriggerEnabled());
    twin->triggerAvailable = true;
    channel(1).setTriggerEnabled(true);
    EXPECT_TRUE(channel(1).getTriggerEnabled());
}

} // namespace
