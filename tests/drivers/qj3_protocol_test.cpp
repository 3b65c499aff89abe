// The QJ3 start's encoders and plans without a bus: the channel control words, the front ends'
// substitutions, the calibration lookups by mode, the trigger kinds with their combination rules,
// the trigger records and their slots, the acquisition block byte by byte and the command
// transfers of a start.
#include "drivers/qj3/hardware_oscilloscope_qj3.h"
#include "drivers/qj3/protocol_qj3.h"
#include "drivers/qj3/startplan_qj3.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace Morvak {
namespace {

using namespace Morvak::QJ3;

// DC and AC are the plain coupling numbers; the resistance coupling takes its value from the
// oscilloscope class, so the tests follow it if it changes.
constexpr uint32_t DC = 0, AC = 1, OHMS = AbstractHardwareOscilloscopeUSB::COUPLING_RESISTANCE;

TEST(QJ3Protocol, ChannelControlWordIsRangeBandwidthAndCouplingBits)
{
    struct Case {
        uint32_t range, bandwidth, coupling, word;
    };
    // The word is a sum of independent bits: DC coupling adds 0x800, and bandwidths 0 to 3 add
    // 0x80000, 0, 0x100000 and 0x180000. Range 0 with bandwidth 0 and DC is 0x8200 + 0x80000 +
    // 0x800 = 0x88A00. Range 9 and bandwidth 4 fall back to entries 8 and 3, so 0x2400 + 0x180000
    // = 0x182400.
    const Case cases[] = {
        {0, 0, DC_COUPLING_BITS_QJ3, 0x88A00},
        {1, 1, 0, 0x8000},
        {2, 2, 0, 0x108400},
        {3, 3, DC_COUPLING_BITS_QJ3, 0x184A00},
        {5, 1, 0, 0x4400},
        {8, 1, DC_COUPLING_BITS_QJ3, 0x2C00},
        {6, 0, 0, 0x82200},
        {7, 2, 0, 0x102000},
        // Beyond the tables: their last entries.
        {9, 4, 0, 0x182400},
        {200, 200, DC_COUPLING_BITS_QJ3, 0x182C00},
    };
    for (const Case& c : cases)
        EXPECT_EQ(channelControlWordQJ3(c.range, c.bandwidth, c.coupling), c.word)
            << "range " << c.range << " bandwidth " << c.bandwidth;
}

TEST(QJ3Protocol, ResistanceReferenceBitsBySetAndTerrabel)
{
    struct Case {
        bool setA, terrabel;
        uint8_t reference;
        uint32_t bits;
    };
    // Reference 1 gives 8 and reference 0 gives 256. Only set A without Terrabel adds a further
    // bit, 64 to the first and 32 to the second: 72 and 288. Set B gives the same bits with and
    // without Terrabel.
    const Case cases[] = {
        {true, true, 1, 8},    {true, true, 0, 256}, {true, false, 1, 72},
        {true, false, 0, 288}, {false, false, 1, 8}, {false, true, 0, 256},
    };
    for (const Case& c : cases)
        EXPECT_EQ(resistanceReferenceBitsQJ3(c.setA, c.terrabel, c.reference), c.bits)
            << c.setA << c.terrabel << int(c.reference);
}

TEST(QJ3StartPlan, FrontEndSubstitutesResistanceAndTenaxilRanges)
{
    struct Case {
        const char* name;
        uint32_t coupling;
        uint64_t range, bandwidth;
        bool differential, terrabel, tenaxil;
        uint32_t rangeWord, control;
        uint8_t reference;
    };
    // For a resistance channel the requested range is replaced by a voltage range and a reference,
    // and the control word gains the DC bits and the reference bits. Set A without Terrabel at n 7
    // uses range 2 and reference 0: 0x8400 + 0x800 + 288 = 0x8D20. Tenaxil forces range 8 in
    // either coupling but leaves the reference alone, as the two rows for n 5 show.
    const Case cases[] = {
        {"dc", DC, 3, 0, false, false, false, 3, 0x84A00, 0},
        {"ac", AC, 7, 1, false, false, false, 7, 0x2000, 0},
        {"range beyond the table", AC, 20, 1, false, false, false, 8, 0x2400, 0},
        {"tenaxil", DC, 2, 1, false, false, true, 8, 0x2C00, 0},
        {"set A, Terrabel, n 9", OHMS, 9, 1, true, true, false, 0, 0x8A08, 1},
        {"set A, no Terrabel, n 7", OHMS, 7, 1, true, false, false, 2, 0x8D20, 0},
        {"set A, no Terrabel, n 10", OHMS, 10, 0, true, false, false, 1, 0x88848, 1},
        {"set B, n 6", OHMS, 6, 2, false, false, false, 0, 0x108A08, 1},
        {"set B, n 5", OHMS, 5, 1, false, false, false, 3, 0x4B00, 0},
        {"set B, n 5, tenaxil", OHMS, 5, 1, false, false, true, 8, 0x2D00, 0},
        {"set B, n 12", OHMS, 12, 1, false, false, false, 0, 0x8B00, 0},
    };
    for (const Case& c : cases) {
        OscilloscopeChannelSettings cs;
        cs.enabled = 1;
        cs.coupling = c.coupling;
        cs.rangeIndex = c.range;
        cs.bandwidthIndex = c.bandwidth;
        // The differential flag is what selects set A; the rows named "set A" are those that pass
        // it as true.
        const FrontEndQJ3 fe = frontEndQJ3(cs, c.differential, c.terrabel, c.tenaxil);
        EXPECT_EQ(fe.range, c.rangeWord) << c.name;
        EXPECT_EQ(fe.control, c.control) << c.name;
        EXPECT_EQ(fe.resistance, c.coupling == OHMS) << c.name;
        EXPECT_EQ(fe.reference, c.reference) << c.name;
    }
}

// Calibration tables whose every value tells where it was read.
CalibrationQJ3 indexedCalibration()
{
    // Multiplying by an odd number keeps 256 neighbouring entries distinct even though the bytes
    // wrap, so a lookup that is off by a little reads a different value. The offsets hold their
    // own index, so an expected offset in the test below is directly the place it was read from.
    CalibrationQJ3 cal;
    for (std::size_t k = 0; k < cal.edra.size(); ++k)
        cal.edra[k] = static_cast<uint8_t>(k * 7 + 3);
    for (std::size_t k = 0; k < cal.efsg.size(); ++k)
        cal.efsg[k] = static_cast<uint8_t>(k * 5 + 1);
    for (std::size_t k = 0; k < cal.eoff.size(); ++k)
        cal.eoff[k] = static_cast<int16_t>(k);
    return cal;
}

TEST(QJ3StartPlan, CalibrationValuesByModeAndPlace)
{
    const CalibrationQJ3 cal = indexedCalibration();
    // These helpers name the expected table place and not the value, which keeps the rows readable
    // as index arithmetic.
    const auto byte = [&](std::size_t k) { return static_cast<int64_t>(cal.edra[k]); };
    const auto word = [&](std::size_t k) { return static_cast<int64_t>(cal.edraWord(k)); };
    const auto gain = [&](std::size_t k) { return static_cast<int>(cal.efsg[k]); };
    struct Case {
        const char* name;
        uint32_t mode;
        uint8_t bits;
        uint16_t channel;
        uint32_t bandwidth, range;
        ChannelPlaceQJ3 place;
        int64_t halfSpan;
        int offset;
        int gain; // -1: the mode's lookup leaves the gain as it was
    };
    // c 1, b 2, r 3: i = 36 + 18 + 3 = 57; pair 3: 72 x 3 + 18 + 3 = 237.
    const Case cases[] = {
        {"mode 0", 0, 8, 1, 2, 3, {}, byte(57), 12, gain(57)},
        {"mode 1, one channel", 1, 8, 1, 2, 3, {}, byte(144 + 57), 48, gain(144 + 57)},
        {"mode 1, first of two", 1, 8, 1, 2, 3, {3, true, false}, byte(288 + 237), 48, gain(291)},
        {"mode 1, second of two", 1, 8, 1, 2, 3, {3, true, true}, byte(324 + 237), 75, -1},
        {"mode 2", 2, 8, 1, 2, 3, {}, byte(777), 111, gain(294)},
        {"mode 3", 3, 12, 1, 2, 3, {}, word(864 + 114), 192, gain(352)},
        {"mode 4, one channel", 4, 12, 1, 2, 3, {}, word(1152 + 114), 336, gain(496)},
        {"mode 4, first of two", 4, 12, 1, 2, 3, {3, true, false}, word(1440 + 474), 336, gain(586)},
        {"mode 4, second of two", 4, 12, 1, 2, 3, {3, true, true}, word(1512 + 474), 444, -1},
        {"mode 5, 14 bits", 5, 14, 1, 2, 3, {}, word(2304 + 114), 588, gain(589)},
        {"mode 5, 16 bits", 5, 16, 1, 2, 3, {}, word(2304 + 114) * 4, 588, gain(589)},
        {"mode 5, 12 bits", 5, 12, 1, 2, 3, {}, word(2304 + 114) >> 2, 588, gain(589)},
        {"mode 5, last channel, last range", 5, 14, 3, 3, 8, {}, word(2304 + 286), 674, gain(589)},
    };
    for (const Case& c : cases) {
        // Only bandwidth and range of the front end are set; the remaining fields keep their
        // defaults.
        FrontEndQJ3 fe;
        fe.bandwidth = c.bandwidth;
        fe.range = c.range;
        const CalibrationValuesQJ3 v = calibrationValuesQJ3(cal, c.mode, c.bits, c.channel, fe, c.place);
        EXPECT_EQ(v.halfSpan, c.halfSpan) << c.name;
        EXPECT_EQ(v.offset, c.offset) << c.name;
        // An absent gain is mapped to -1, which no byte can equal, so "left as it was" cannot be
        // confused with a gain of 0.
        EXPECT_EQ(v.gain ? static_cast<int>(*v.gain) : -1, c.gain) << c.name;
    }
}

TEST(QJ3StartPlan, PairNumbersOfTwoChannels)
{
    // Pairs are numbered in ascending order of the first and then the second channel. The number
    // selects the two-channel calibration entries, such as pair 3 for channels 1 and 2 in the test
    // above.
    EXPECT_EQ(channelPairQJ3(0, 1), 0);
    EXPECT_EQ(channelPairQJ3(0, 2), 1);
    EXPECT_EQ(channelPairQJ3(0, 3), 2);
    EXPECT_EQ(channelPairQJ3(1, 2), 3);
    EXPECT_EQ(channelPairQJ3(1, 3), 4);
    EXPECT_EQ(channelPairQJ3(2, 3), 5);
}

OscilloscopeChannelSettings triggerChannel(uint32_t kind, uint32_t condition, double l0, double l1, double h0,
                                           double h1)
{
    // Builds an enabled trigger channel. The two times are fixed, one well above and one below the
    // smallest count at 1 MS/s, so that each use covers both the conversion and its floor.
    OscilloscopeChannelSettings cs;
    cs.enabled = 1;
    cs.triggerEnabled = 1;
    cs.triggerKind = kind;
    cs.triggerCondition = condition;
    cs.levels = {l0, l1};
    cs.hystereses = {h0, h1};
    cs.times = {1e-3, 2e-6};
    return cs;
}

TEST(QJ3StartPlan, TriggerKindsGiveTheirRecordAndCombinationRule)
{
    struct Case {
        const char* name;
        uint32_t kind, condition;
        uint16_t channel;
        uint8_t channelBit;
        // The expected thresholds, followed by the mode, event and sequence bytes of the record.
        std::array<double, 4> t;
        uint8_t u, v, s;
        // The control byte and the two combination bytes after the rule was applied.
        uint8_t control, p, p2;
        // The two 16-bit mode fields, A and then B.
        uint16_t z, zb;
        // Whether the kind uses the times. Some rows are timed although no rule changed their
        // control byte.
        bool timed;
    };
    // Levels 0.7 and 0.3 (lo 0.3, hi 0.7), hystereses 0.1 and 0.05; control 9 before the rule, which
    // a window rule turns into (9 & 0xD7) | 0x20 and a second form into 9 | 0x28.
    const Case cases[] = {
        {"rising", 0, 0, 0, 1, {0.6, 0.6, 0.7, 0.7}, 12, 160, 33, 9, 0, 0, 0, 0, false},
        {"falling", 1, 0, 0, 1, {0.8, 0.8, 0.7, 0.7}, 12, 5, 33, 9, 0, 0, 0, 0, false},
        {"inside, plain", 2, 0, 0, 1, {0.3, 0.7, 0.3, 0.7}, 8, 32, 0, 9, 0, 0, 0, 0, false},
        {"inside, C 2", 2, 2, 0, 1, {0.3, 0.7, 0.3, 0.7}, 8, 32, 0, 0x21, 0x29, 0, 34, 0, true},
        {"outside, C 2", 3, 2, 0, 2, {0.3, 0.7, 0.3, 0.7}, 4, 128, 0, 0x21, 0x4A, 0, 136, 0, true},
        {"outside, C 2, second channel", 3, 2, 1, 2, {0.3, 0.7, 0.3, 0.7}, 4, 128, 0, 9, 0, 0, 0, 0, true},
        {"any edge", 4, 0, 0, 1, {0.6, 0.8, 0.7, 0.7}, 12, 36, 33, 9, 0, 0, 0, 0, false},
        {"enter, C 1", 5, 1, 0, 1, {0.25, 0.8, 0.3, 0.7}, 12, 36, 33, 0x21, 65, 0, 137, 0, true},
        {"enter, C 2", 5, 2, 0, 4, {0.25, 0.8, 0.3, 0.7}, 12, 36, 33, 0x21, 76, 0, 137, 0, true},
        {"exit, C 1", 6, 1, 0, 1, {0.35, 0.6, 0.3, 0.7}, 12, 129, 51, 0x21, 33, 0, 34, 0, true},
        {"exit, C 2, third channel", 6, 2, 2, 4, {0.35, 0.6, 0.3, 0.7}, 12, 129, 51, 9, 0, 0, 0, 0, true},
        {"positive pulse, C 1", 7, 1, 0, 1, {0.8, 0.7, 0.7, 0.8}, 0, 1, 1, 0x21, 1, 0, 648, 648, true},
        {"positive pulse, C 2", 7, 2, 0, 1, {0.8, 0.7, 0.7, 0.8}, 0, 1, 1, 0x21, 9, 0, 648, 648, true},
        {"positive pulse, C 3", 7, 3, 1, 2, {0.8, 0.7, 0.7, 0.8}, 0, 1, 1, 0x29, 10, 2, 648, 648, true},
        {"negative pulse, C 4", 8, 4, 0, 1, {0.6, 0.7, 0.7, 0.6}, 0, 32, 1, 0x21, 1, 9, 516, 516, true},
        {"interval rising, C 1", 13, 1, 0, 1, {0.6, 0.6, 0.7, 0.7}, 0, 34, 1, 0x21, 17, 0, 648, 648, true},
        {"interval rising, C 3", 13, 3, 0, 2, {0.6, 0.6, 0.7, 0.7}, 0, 34, 1, 0x29, 26, 18, 648, 648, true},
        {"interval falling, C 2", 14, 2, 0, 1, {0.8, 0.8, 0.7, 0.7}, 0, 1, 1, 0x21, 25, 0, 516, 516, true},
        {"interval falling, C 4", 14, 4, 0, 4, {0.8, 0.8, 0.7, 0.7}, 0, 1, 1, 0x21, 20, 28, 516, 516, true},
    };
    for (const Case& c : cases) {
        BlockTriggerFieldsQJ3 before;
        // The value a single source without a timeout starts from, so a row that still shows 9 was
        // not touched by a rule.
        before.control = 9;
        // The channel number decides whether a window rule applies, while the channel bit goes
        // into the combination flags. They are separate arguments, and several rows pair channel 0
        // with another bit to keep them apart.
        const TriggerSourceQJ3 src = triggerSourceQJ3(
            triggerChannel(c.kind, c.condition, 0.7, 0.3, 0.1, 0.05), c.channel, c.channelBit, 1e6, before);
        // Compared with a tolerance because sums such as 0.7 - 0.1 are not exact in binary.
        for (std::size_t k = 0; k < 4; ++k)
            EXPECT_NEAR(src.thresholds[k], c.t[k], 1e-12) << c.name << " t" << k;
        EXPECT_EQ(src.modeByte, c.u) << c.name;
        EXPECT_EQ(src.eventByte, c.v) << c.name;
        EXPECT_EQ(src.sequenceByte, c.s) << c.name;
        EXPECT_EQ(src.fields.control, c.control) << c.name;
        EXPECT_EQ(src.fields.combination, c.p) << c.name;
        EXPECT_EQ(src.fields.combination2, c.p2) << c.name;
        EXPECT_EQ(src.fields.modeA, c.z) << c.name;
        EXPECT_EQ(src.fields.modeB, c.zb) << c.name;
        // Times in samples at 1 MS/s: 1 ms is 1000, 2 us is below the floor of 40.
        EXPECT_EQ(src.fields.time1, c.timed ? 1000u : 0u) << c.name;
        EXPECT_EQ(src.fields.time2, c.timed ? 40u : 0u) << c.name;
    }
}

TEST(QJ3StartPlan, TriggerRulesBuildOnTheFlagsBefore)
{
    // A second pulse source keeps the first one's combination flags: a = P | 8.
    BlockTriggerFieldsQJ3 before;
    // Starting control 0x0A becomes 0x0A | 0x28 = 0x2A.
    before.control = 10;
    before.combination = 0x40;
    before.combination2 = 0x04;
    // Condition 3 writes both combination bytes. Bit 2 and the flag 8 join the earlier 0x40 to
    // give 0x4A, and bit 2 joins the earlier 0x04 to give 0x06. Overwriting instead of merging
    // would drop the first source from the trigger.
    const TriggerSourceQJ3 src = triggerSourceQJ3(triggerChannel(7, 3, 0.5, 0, 0, 0), 1, 2, 1e6, before);
    EXPECT_EQ(src.fields.combination, 0x4A);
    EXPECT_EQ(src.fields.combination2, 0x06);
    EXPECT_EQ(src.fields.control, 0x2A);
}

TEST(QJ3StartPlan, TriggerKindsAndConditionsTheBoardLacksThrow)
{
    struct Case {
        uint32_t kind, condition;
        const char* what;
    };
    // The two window kinds name themselves in the message, while the other known kinds share a
    // general one. Kinds 9, 12 and 15 are refused as such, whatever their condition.
    const Case cases[] = {
        {2, 1, "Should not happen! tkInsideWindow"},
        {3, 3, "Should not happen! tkOutsideWindow"},
        {5, 0, "Should not happen!"},
        {6, 3, "Should not happen!"},
        {7, 0, "Should not happen!"},
        {14, 5, "Should not happen!"},
        {9, 1, "Trigger kind not supported!"},
        {12, 0, "Trigger kind not supported!"},
        {15, 0, "Trigger kind not supported!"},
    };
    for (const Case& c : cases) {
        // The lookup must throw before it returns a record; a silent default would arm the board
        // with a trigger nobody asked for.
        try {
            triggerSourceQJ3(triggerChannel(c.kind, c.condition, 0.5, 0.5, 0, 0), 0, 1, 1e6, {});
            ADD_FAILURE() << "kind " << c.kind << " condition " << c.condition << " did not throw";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.what) << "kind " << c.kind << " condition " << c.condition;
        }
    }
}

TEST(QJ3StartPlan, TriggerControlAndTimeout)
{
    // The low two bits depend on the first argument: 1 for 0 or 1, 2 for 2, and 3 for 3 or 4, on
    // top of a constant 8. Bit 2 is added either by the flag or by a time that is not negative: 9
    // becomes 13 with 0.5, and 11 becomes 15 with the flag.
    EXPECT_EQ(triggerControlQJ3(0, false, -1.0), 9);
    EXPECT_EQ(triggerControlQJ3(1, false, -1.0), 9);
    EXPECT_EQ(triggerControlQJ3(2, false, -1.0), 10);
    EXPECT_EQ(triggerControlQJ3(4, false, -1.0), 11);
    EXPECT_EQ(triggerControlQJ3(1, false, 0.5), 13);
    EXPECT_EQ(triggerControlQJ3(3, true, -1.0), 15);

    // The time is turned into samples and then into words of the given size: 1e-3 x 1e6 = 1000
    // samples, and 1000 / 8 = 125.
    EXPECT_EQ(triggerTimeoutWordsQJ3(1e-3, 1e6, 8), 125u);
    // A positive time shorter than a word still gives 1, because 0 is the result for no timeout.
    EXPECT_EQ(triggerTimeoutWordsQJ3(1e-9, 1e6, 8), 1u);
    // 1e18 samples in words of 2 exceed 32 bits and are held at the largest value, where a plain
    // conversion would be undefined.
    EXPECT_EQ(triggerTimeoutWordsQJ3(1e9, 1e9, 2), 4294967295u);
    EXPECT_EQ(triggerTimeoutWordsQJ3(0, 1e6, 8), 0u);
    EXPECT_EQ(triggerTimeoutWordsQJ3(-1.0, 1e6, 8), 0u);
    // NaN is treated like a time that is not positive.
    EXPECT_EQ(triggerTimeoutWordsQJ3(std::nan(""), 1e6, 8), 0u);
}

TEST(QJ3Protocol, TriggerRecordBytes)
{
    // A record is 11 bytes: the mode, event and sequence bytes, then four thresholds with the low
    // byte first. The lowest bit of the mode byte is set in any case, so 12 is stored as 13.
    const TriggerRecordQJ3 r = encodeTriggerRecordQJ3(12, 160, 33, {0x1234, 0xFFFF, 0, 0x8000});
    const TriggerRecordQJ3 expected {13, 160, 33, 0x34, 0x12, 0xFF, 0xFF, 0, 0, 0x00, 0x80};
    EXPECT_EQ(r, expected);
    EXPECT_EQ(encodeTriggerRecordQJ3(0, 1, 1, {})[0], 1) << "U | 1";
}

TEST(QJ3StartPlan, TriggerRecordSlotsFollowTheEnabledChannels)
{
    std::array<TriggerRecordQJ3, 4> records {};
    // A different fill for each channel identifies which record ended up in a slot.
    for (uint8_t c = 0; c < 4; ++c)
        records[c].fill(static_cast<uint8_t>(0xA0 + c));
    struct Case {
        std::vector<uint16_t> enabled;
        std::array<uint8_t, 4> slotOf;
    };
    // A lone channel fills all four slots, and two channels fill two slots each, the lower channel
    // first: {1, 3} gives 1, 1, 3, 3. From three channels on each record stays in the slot of its
    // own channel, and so it does with none enabled.
    const Case cases[] = {
        {{2}, {2, 2, 2, 2}},          {{1, 3}, {1, 1, 3, 3}}, {{0, 2, 3}, {0, 1, 2, 3}},
        {{0, 1, 2, 3}, {0, 1, 2, 3}}, {{}, {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        const auto slots = triggerSlotsQJ3(records, c.enabled);
        for (std::size_t k = 0; k < 4; ++k)
            EXPECT_EQ(slots[k], records[c.slotOf[k]]) << c.enabled.size() << " enabled, slot " << k;
    }
}

TEST(QJ3Protocol, TriggerOutputAndInputBytes)
{
    const std::vector<TriggerOutputSettings> outputs {{true, 4}, {true, 1}, {true, 4}};
    EXPECT_EQ(triggerOutputsByteQJ3(outputs), 0x13) << "a third output is not the board's";
    EXPECT_EQ(triggerOutputsByteQJ3(std::vector<TriggerOutputSettings> {{false, 4}, {true, 4}}), 0x22);
    const std::vector<TriggerInputSettings> inputs {{true, 0}, {false, 0}};
    EXPECT_EQ(triggerInputsByteQJ3(inputs), 0x11);
    EXPECT_EQ(triggerInputsByteQJ3(std::vector<TriggerInputSettings> {{true, 3}, {true, 0}}), 0x23);
    // Without trigger inputs the byte is 0.
    EXPECT_EQ(triggerInputsByteQJ3({}), 0);
}

TEST(QJ3Protocol, AcquisitionBlockPlacesEveryFieldLittleEndian)
{
    AcquisitionFieldsQJ3 f;
    // Multi-byte values are chosen so that each byte is different; a swapped or shifted byte then
    // shows up at a definite place.
    f.transferUnit = 0x04030201;
    f.channelCount = 3;
    f.acquisitionKind = 4;
    f.syncSignal = true;
    f.layout.resolutionCode = 6;
    f.layout.sampleStep = 2;
    f.layout.phaseStep = 0x14131211;
    f.layout.decimation = 7;
    f.layout.phaseFlags = 0x55;
    // Two offsets share a byte, the even one in the low half: 1 and 2 give 0x21. Only four bits of
    // each are kept, so 7 and 0x1F give 0xF7 and the extra bit does not spill into a neighbour.
    f.layout.phaseOffsets = {1, 2, 3, 4, 5, 6, 7, 0x1F};
    f.layout.coreMasks = {0x11, 0x22, 0x44, 0x88, 0, 0, 0, 0x80};
    f.layout.coreTiming = {16, 50, 84, 118};
    f.layout.postTriggerWords = 0x2A292827;
    f.layout.preTriggerWords = 0x2E2D2C2B;
    f.trigger.outputs = 0x13;
    f.trigger.timeout = 0x33323130;
    f.trigger.control = 0x2B;
    // Four different fills show the order of the slots and that each takes exactly 11 bytes.
    for (uint8_t k = 0; k < 4; ++k)
        f.trigger.slots[k].fill(static_cast<uint8_t>(0xC0 + k));
    f.trigger.combination = 0x4A;
    f.trigger.modeA = 0x0288;
    f.trigger.time1 = 0x63626160;
    f.trigger.combination2 = 0x06;
    f.trigger.modeB = 0x0204;
    f.trigger.time2 = 0x6D6C6B6A;
    f.trigger.inputs = 0x23;
    const AcquisitionBlockQJ3 b = encodeAcquisitionBlockQJ3(f);

    struct Field {
        std::size_t at;
        std::vector<uint8_t> bytes;
    };
    // Row by row the start offsets follow on from each other. Byte 15 is 1 even for an empty
    // block, bytes 4 to 8, 12 and 46 stay 0, and the last byte, 111, carries the synchronisation
    // flag.
    const Field fields[] = {
        {0, {0x01, 0x02, 0x03, 0x04}},
        {4, {0, 0, 0, 0, 0}},
        {9, {6, 3, 4, 0, 0x13, 2, 1}},
        {16, {0x11, 0x12, 0x13, 0x14, 7, 0x55}},
        {22, {0x21, 0x43, 0x65, 0xF7}},
        {26, {0x11, 0x22, 0x44, 0x88, 0, 0, 0, 0x80}},
        {34, {16, 50, 84, 118}},
        {38, {0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0}},
        {47, {0x30, 0x31, 0x32, 0x33, 0x2B}},
        {52, std::vector<uint8_t>(11, 0xC0)},
        {63, std::vector<uint8_t>(11, 0xC1)},
        {74, std::vector<uint8_t>(11, 0xC2)},
        {85, std::vector<uint8_t>(11, 0xC3)},
        {96, {0x4A, 0x88, 0x02, 0x60, 0x61, 0x62, 0x63, 0x06, 0x04, 0x02}},
        {106, {0x6A, 0x6B, 0x6C, 0x6D, 0x23, 1}},
    };
    std::size_t covered = 0;
    for (const Field& field : fields) {
        for (std::size_t k = 0; k < field.bytes.size(); ++k)
            EXPECT_EQ(b[field.at + k], field.bytes[k]) << "byte " << field.at + k;
        covered += field.bytes.size();
    }
    // The rows neither overlap nor leave gaps, so the sum of their lengths reaching the block size
    // means that no byte went unchecked.
    EXPECT_EQ(covered, QJ3_BLOCK_SIZE);

    // With default fields everything is 0 except the constant in byte 15, so no field writes a
    // hidden non-zero default.
    const AcquisitionBlockQJ3 empty = encodeAcquisitionBlockQJ3({});
    for (std::size_t k = 0; k < empty.size(); ++k)
        EXPECT_EQ(empty[k], k == 15 ? 1 : 0) << "byte " << k;
}

TEST(QJ3StartPlan, BlockLayoutWordCounts)
{
    struct Case {
        const char* name;
        uint32_t mode;
        uint8_t bits;
        uint32_t enabled;
        RecordWindowQJ3 window;
        uint8_t resolutionCode, step;
        uint32_t post, pre;
    };
    // The step follows from the channel count: 8 samples a word for none or one, 4 for two and 2
    // for three or four. The fixed 26 words after the trigger and 48 samples plus 9 words before
    // it remain even with an empty record. The four-channel row rounds up: 1001 / 2 gives 501,
    // plus 26 is 527. In the row with 500 samples before the trigger in a record of 100, the
    // difference is held at 0 and not allowed to go negative, which leaves 26.
    const Case cases[] = {
        // ceil((0 + 1000 - 250) / 8) + 26; 48 / 8 + ceil(250 / 8) + 9.
        {"one channel", 1, 8, 1, {1000, 250, 250, 0}, 0, 8, 120, 47},
        // ceil((10 + 1000 - 250) / 4) + 26; 12 + ceil(240 / 4) + 9.
        {"two channels with a delay", 4, 12, 2, {1000, 250, 240, 10}, 3, 4, 216, 81},
        {"four channels, 16 bits", 5, 16, 4, {1001, 0, 0, 0}, 14, 2, 527, 33},
        {"pre beyond the length", 3, 12, 3, {100, 500, 0, 0}, 3, 2, 26, 33},
        {"no channel", 2, 8, 0, {64, 0, 0, 0}, 0, 8, 34, 15},
    };
    DecimationQJ3 d;
    // Factor and phase step are written reduced by one, so 4 becomes 3 and 3 becomes 2.
    d.factor = 4;
    d.phaseStep = 3;
    d.phaseFlags = 0x0A;
    // Timing, masks and offsets have to arrive in the block unchanged, so arbitrary distinct
    // values are enough here.
    const CoreLayoutQJ3 layout {{32, 100, 32, 100}, {0x33, 0xCC}, {4, 5, 6, 7, 0, 0, 0, 0}};
    for (const Case& c : cases) {
        const BlockLayoutFieldsQJ3 l = blockLayoutQJ3(c.mode, c.bits, c.enabled, d, layout, c.window);
        EXPECT_EQ(l.resolutionCode, c.resolutionCode) << c.name;
        EXPECT_EQ(l.sampleStep, c.step) << c.name;
        EXPECT_EQ(l.postTriggerWords, c.post) << c.name;
        EXPECT_EQ(l.preTriggerWords, c.pre) << c.name;
        EXPECT_EQ(l.decimation, 3) << c.name;
        EXPECT_EQ(l.phaseStep, 2u) << c.name;
        EXPECT_EQ(l.phaseFlags, 0x0A) << c.name;
        EXPECT_EQ(l.coreTiming, layout.timing) << c.name;
        EXPECT_EQ(l.coreMasks, layout.masks) << c.name;
        EXPECT_EQ(l.phaseOffsets, layout.phase) << c.name;
    }
    // A phase step of 0 must not be reduced: in an unsigned field it would wrap to the largest
    // value.
    d.phaseStep = 0;
    EXPECT_EQ(blockLayoutQJ3(1, 8, 1, d, layout, {}).phaseStep, 0u) << "g 0 writes 0";
}

// The core layout (block bytes 21 to 37 apart from the flags) for every mode and channel set, in
// block and stream mode: each row written out by hand from the start's rules for the core masks,
// timing and phase offsets, at a rate of base clock / h of the mode. The channel sets are bit
// masks (bit c: channel c enabled); every mode meets every set in both measure modes.
TEST(QJ3StartPlan, CoreLayoutOfEveryModeAndChannelSet)
{
    // The values are bits, so a row marked BOTH passes the test for either measure mode.
    enum Measure { BLOCK = 1, STREAM = 2, BOTH = 3 };
    struct Row {
        std::vector<uint32_t> modes;
        // The divisor of the mode's base clock; together with the number of channels it decides
        // how many masks are in use.
        uint64_t h;
        std::vector<uint8_t> sets;
        Measure measure;
        std::array<uint8_t, 4> timing;
        std::array<uint8_t, 8> masks, phase;
    };
    // These groups are bit masks by the number of enabled channels. An empty set has its own place
    // because it follows the general rule of its mode and not the one-channel rule.
    const std::vector<uint8_t> all {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const std::vector<uint8_t> upToOne {0, 1, 2, 4, 8}, pairs {3, 5, 6, 9, 10, 12};
    const std::vector<uint8_t> notOne {0, 3, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15};
    const std::vector<uint8_t> notOneOrTwo {0, 7, 11, 13, 14, 15};
    // One timing set for each number of cores a channel uses: 8 in modes 0 and 3, 4 in modes 1 and
    // 4, 2 in modes 2 and 5.
    constexpr std::array<uint8_t, 4> T0 {16, 50, 84, 118}, T1 {32, 100, 32, 100}, T2 {64, 64, 64, 64};
    // In each row the masks share no bit and together make 0xFF, so each core belongs to exactly
    // one mask. Streaming reorders the cores, and offsets and masks must move together. With two
    // channels in modes 0 and 3 the order is 0, 4, 1, 5, 2, 6, 3, 7, so offsets 0, 3, 6, 1, 4, 7,
    // 2, 5 become 0, 4, 3, 7, 6, 2, 1, 5, and mask 0x11, cores 0 and 4, becomes 0x03.
    const Row rows[] = {
        // Modes 0 and 3 (8 cores a channel): h 3 gives e 2, p = 3k mod 8.
        {{0, 3}, 3, all, BLOCK, T0, {0x11, 0x22, 0x44, 0x88}, {0, 3, 6, 1, 4, 7, 2, 5}},
        {{0, 3}, 3, upToOne, STREAM, T0, {0x11, 0x22, 0x44, 0x88}, {0, 3, 6, 1, 4, 7, 2, 5}},
        {{0, 3}, 3, pairs, STREAM, T0, {0x03, 0x0C, 0x30, 0xC0}, {0, 4, 3, 7, 6, 2, 1, 5}},
        {{0, 3}, 3, {15}, STREAM, T0, {0x05, 0x50, 0x0A, 0xA0}, {0, 6, 4, 2, 3, 1, 7, 5}},
        {{0, 3}, 3, {7}, STREAM, T0, {0x05, 0x28, 0x42, 0x90}, {0, 6, 4, 3, 1, 7, 2, 5}},
        {{0, 3}, 3, {11}, STREAM, T0, {0x41, 0x88, 0x06, 0x30}, {0, 6, 2, 3, 1, 5, 4, 7}},
        {{0, 3}, 3, {13}, STREAM, T0, {0x03, 0x18, 0x44, 0xA0}, {0, 4, 2, 3, 7, 5, 6, 1}},
        {{0, 3}, 3, {14}, STREAM, T0, {0x42, 0x90, 0x05, 0x28}, {6, 4, 2, 1, 7, 5, 0, 3}},
        {{0, 3}, 1, {1}, BLOCK, T0, {0xFF}, {0, 1, 2, 3, 4, 5, 6, 7}},
        {{0, 3}, 2, {1}, BLOCK, T0, {0x33, 0xCC}, {0, 2, 4, 6, 0, 2, 4, 6}},
        {{0, 3}, 5, {1}, BLOCK, T0, {1, 2, 4, 8, 0x10, 0x20, 0x40, 0x80}, {0, 5, 2, 7, 4, 1, 6, 3}},
        {{0, 3}, 5, {3}, STREAM, T0, {1, 4, 0x10, 0x40, 2, 8, 0x20, 0x80}, {0, 4, 5, 1, 2, 6, 7, 3}},
        // Modes 1 and 4 (4 cores): h 3 gives e 2, p = 3k mod 4. One channel widens w twice
        // (j = e + 1) and is never remapped.
        {{1, 4}, 3, {1, 2, 4, 8}, BOTH, T1, {1, 2, 4, 8, 0x10, 0x20, 0x40, 0x80}, {0, 3, 2, 1, 0, 3, 2, 1}},
        {{1, 4}, 1, {2}, BOTH, T1, {0x0F, 0xF0}, {0, 1, 2, 3, 0, 1, 2, 3}},
        {{1, 4}, 2, {4}, BOTH, T1, {0x03, 0x0C, 0x30, 0xC0}, {0, 2, 0, 2, 0, 2, 0, 2}},
        {{1, 4}, 3, notOne, BLOCK, T1, {0x11, 0x22, 0x44, 0x88}, {4, 7, 6, 5, 0, 3, 2, 1}},
        {{1, 4}, 3, {0}, STREAM, T1, {0x11, 0x22, 0x44, 0x88}, {4, 7, 6, 5, 0, 3, 2, 1}},
        {{1, 4}, 3, pairs, STREAM, T1, {0x03, 0x0C, 0x30, 0xC0}, {4, 0, 7, 3, 6, 2, 5, 1}},
        {{1, 4}, 3, {15}, STREAM, T1, {0x05, 0x50, 0x0A, 0xA0}, {4, 6, 0, 2, 7, 5, 3, 1}},
        {{1, 4}, 3, {7}, STREAM, T1, {0x05, 0x28, 0x42, 0x90}, {4, 6, 0, 7, 5, 3, 2, 1}},
        {{1, 4}, 3, {11}, STREAM, T1, {0x41, 0x88, 0x06, 0x30}, {4, 6, 2, 7, 5, 1, 0, 3}},
        {{1, 4}, 3, {13}, STREAM, T1, {0x03, 0x18, 0x44, 0xA0}, {4, 0, 2, 7, 3, 1, 6, 5}},
        {{1, 4}, 3, {14}, STREAM, T1, {0x42, 0x90, 0x05, 0x28}, {6, 0, 2, 5, 3, 1, 4, 7}},
        {{1, 4}, 1, {3}, BLOCK, T1, {0xFF}, {4, 5, 6, 7, 0, 1, 2, 3}},
        {{1, 4}, 2, {15}, BLOCK, T1, {0x33, 0xCC}, {4, 6, 4, 6, 0, 2, 0, 2}},
        // Mode 2 (cores 2c, 2c + 1 for channel c) and mode 5 (2c, 2c), 2 cores: h 3 gives e 1.
        // One channel: j = e + 2.
        {{2}, 3, {1}, BOTH, T2, {1, 2, 4, 8, 0x10, 0x20, 0x40, 0x80}, {0, 1, 0, 1, 0, 1, 0, 1}},
        {{2}, 3, {2}, BOTH, T2, {1, 2, 4, 8, 0x10, 0x20, 0x40, 0x80}, {2, 3, 2, 3, 2, 3, 2, 3}},
        {{2}, 3, {4}, BOTH, T2, {1, 2, 4, 8, 0x10, 0x20, 0x40, 0x80}, {4, 5, 4, 5, 4, 5, 4, 5}},
        {{2}, 3, {8}, BOTH, T2, {1, 2, 4, 8, 0x10, 0x20, 0x40, 0x80}, {6, 7, 6, 7, 6, 7, 6, 7}},
        {{5}, 3, {1}, BOTH, T2, {1, 2, 4, 8, 0x10, 0x20, 0x40, 0x80}, {}},
        {{5}, 3, {2}, BOTH, T2, {1, 2, 4, 8, 0x10, 0x20, 0x40, 0x80}, {2, 2, 2, 2, 2, 2, 2, 2}},
        {{5}, 3, {4}, BOTH, T2, {1, 2, 4, 8, 0x10, 0x20, 0x40, 0x80}, {4, 4, 4, 4, 4, 4, 4, 4}},
        {{5}, 3, {8}, BOTH, T2, {1, 2, 4, 8, 0x10, 0x20, 0x40, 0x80}, {6, 6, 6, 6, 6, 6, 6, 6}},
        {{2}, 1, {2}, BLOCK, T2, {0x03, 0x0C, 0x30, 0xC0}, {2, 3, 2, 3, 2, 3, 2, 3}},
        {{5}, 1, {8}, STREAM, T2, {0x03, 0x0C, 0x30, 0xC0}, {6, 6, 6, 6, 6, 6, 6, 6}},
        // Two channels: j = e + 1; a stream interleaves the two channels' cores.
        {{2}, 3, {3}, BLOCK, T2, {0x11, 0x22, 0x44, 0x88}, {0, 1, 0, 1, 2, 3, 2, 3}},
        {{2}, 3, {5}, BLOCK, T2, {0x11, 0x22, 0x44, 0x88}, {0, 1, 0, 1, 4, 5, 4, 5}},
        {{2}, 3, {6}, BLOCK, T2, {0x11, 0x22, 0x44, 0x88}, {2, 3, 2, 3, 4, 5, 4, 5}},
        {{2}, 3, {9}, BLOCK, T2, {0x11, 0x22, 0x44, 0x88}, {0, 1, 0, 1, 6, 7, 6, 7}},
        {{2}, 3, {10}, BLOCK, T2, {0x11, 0x22, 0x44, 0x88}, {2, 3, 2, 3, 6, 7, 6, 7}},
        {{2}, 3, {12}, BLOCK, T2, {0x11, 0x22, 0x44, 0x88}, {4, 5, 4, 5, 6, 7, 6, 7}},
        {{2}, 3, {3}, STREAM, T2, {0x03, 0x0C, 0x30, 0xC0}, {0, 2, 1, 3, 0, 2, 1, 3}},
        {{2}, 3, {5}, STREAM, T2, {0x03, 0x0C, 0x30, 0xC0}, {0, 4, 1, 5, 0, 4, 1, 5}},
        {{2}, 3, {6}, STREAM, T2, {0x03, 0x0C, 0x30, 0xC0}, {2, 4, 3, 5, 2, 4, 3, 5}},
        {{2}, 3, {9}, STREAM, T2, {0x03, 0x0C, 0x30, 0xC0}, {0, 6, 1, 7, 0, 6, 1, 7}},
        {{2}, 3, {10}, STREAM, T2, {0x03, 0x0C, 0x30, 0xC0}, {2, 6, 3, 7, 2, 6, 3, 7}},
        {{2}, 3, {12}, STREAM, T2, {0x03, 0x0C, 0x30, 0xC0}, {4, 6, 5, 7, 4, 6, 5, 7}},
        {{5}, 3, {3}, BLOCK, T2, {0x11, 0x22, 0x44, 0x88}, {0, 0, 0, 0, 2, 2, 2, 2}},
        {{5}, 3, {5}, BLOCK, T2, {0x11, 0x22, 0x44, 0x88}, {0, 0, 0, 0, 4, 4, 4, 4}},
        {{5}, 3, {6}, BLOCK, T2, {0x11, 0x22, 0x44, 0x88}, {2, 2, 2, 2, 4, 4, 4, 4}},
        {{5}, 3, {9}, BLOCK, T2, {0x11, 0x22, 0x44, 0x88}, {0, 0, 0, 0, 6, 6, 6, 6}},
        {{5}, 3, {10}, BLOCK, T2, {0x11, 0x22, 0x44, 0x88}, {2, 2, 2, 2, 6, 6, 6, 6}},
        {{5}, 3, {12}, BLOCK, T2, {0x11, 0x22, 0x44, 0x88}, {4, 4, 4, 4, 6, 6, 6, 6}},
        {{5}, 3, {3}, STREAM, T2, {0x03, 0x0C, 0x30, 0xC0}, {0, 2, 0, 2, 0, 2, 0, 2}},
        {{5}, 3, {5}, STREAM, T2, {0x03, 0x0C, 0x30, 0xC0}, {0, 4, 0, 4, 0, 4, 0, 4}},
        {{5}, 3, {6}, STREAM, T2, {0x03, 0x0C, 0x30, 0xC0}, {2, 4, 2, 4, 2, 4, 2, 4}},
        {{5}, 3, {9}, STREAM, T2, {0x03, 0x0C, 0x30, 0xC0}, {0, 6, 0, 6, 0, 6, 0, 6}},
        {{5}, 3, {10}, STREAM, T2, {0x03, 0x0C, 0x30, 0xC0}, {2, 6, 2, 6, 2, 6, 2, 6}},
        {{5}, 3, {12}, STREAM, T2, {0x03, 0x0C, 0x30, 0xC0}, {4, 6, 4, 6, 4, 6, 4, 6}},
        {{2}, 1, {9}, BLOCK, T2, {0x33, 0xCC}, {0, 1, 0, 1, 6, 7, 6, 7}},
        // None, three or four channels: p1 = h mod 2; s(x) = 4 for odd x.
        {{2, 5}, 3, notOneOrTwo, BLOCK, T2, {0x55, 0xAA}, {0, 1, 2, 3, 4, 5, 6, 7}},
        {{2, 5}, 3, {0}, STREAM, T2, {0x55, 0xAA}, {0, 1, 2, 3, 4, 5, 6, 7}},
        {{2, 5}, 3, {15}, STREAM, T2, {0x0F, 0xF0}, {0, 2, 4, 6, 1, 3, 5, 7}},
        {{2, 5}, 3, {7}, STREAM, T2, {0x47, 0xB8}, {0, 2, 4, 1, 3, 5, 6, 7}},
        {{2, 5}, 3, {11}, STREAM, T2, {0x47, 0xB8}, {0, 2, 6, 1, 3, 7, 4, 5}},
        {{2, 5}, 3, {13}, STREAM, T2, {0x47, 0xB8}, {0, 4, 6, 1, 5, 7, 2, 3}},
        {{2, 5}, 3, {14}, STREAM, T2, {0x47, 0xB8}, {2, 4, 6, 3, 5, 7, 0, 1}},
        {{2, 5}, 2, {15}, BLOCK, {0, 0, 0, 0}, {0x55, 0xAA}, {0, 0, 2, 2, 4, 4, 6, 6}},
        {{2, 5}, 1, {7}, BLOCK, T2, {0xFF}, {0, 1, 2, 3, 4, 5, 6, 7}},
    };
    // Base clock of each mode by its number. Dividing by the row's h gives the rate passed in, so
    // decimationQJ3 has to find h again by itself: 5e8 / 3 in mode 1 must lead back to 3.
    constexpr std::array<double, 6> baseClock {1e9, 5e8, 2e8, 5e8, 2e8, 2e8};
    // A set and not a counter: the additional rows with other divisors repeat combinations, and
    // these must not hide one that was left out.
    std::set<std::tuple<uint32_t, uint8_t, bool>> covered;
    for (const Row& row : rows)
        for (uint32_t mode : row.modes)
            for (uint8_t set : row.sets)
                for (bool stream : {false, true}) {
                    // Rows written for one measure mode only are skipped in the other.
                    if (!(row.measure & (stream ? STREAM : BLOCK)))
                        continue;
                    // Built in ascending order, which matters because the layout distinguishes the
                    // first channel from the second.
                    std::vector<uint16_t> enabled;
                    for (uint16_t c = 0; c < 4; ++c)
                        if (set & (1u << c))
                            enabled.push_back(c);
                    // The decimation is computed by the real function, so this test also covers
                    // the agreement between it and the layout.
                    const DecimationQJ3 d = decimationQJ3(mode, baseClock[mode] / static_cast<double>(row.h),
                                                          static_cast<uint32_t>(enabled.size()));
                    const CoreLayoutQJ3 got = coreLayoutQJ3(mode, d, enabled, stream);
                    const std::string where = "mode " + std::to_string(mode) + " h " + std::to_string(row.h)
                        + " set " + std::to_string(set) + (stream ? " stream" : " block");
                    EXPECT_EQ(got.timing, row.timing) << where;
                    EXPECT_EQ(got.masks, row.masks) << where;
                    EXPECT_EQ(got.phase, row.phase) << where;
                    covered.insert({mode, set, stream});
                }
    // 6 modes, 16 channel sets and 2 measure modes make 192. A missing row shows up here, since
    // the loops above check only what is listed.
    EXPECT_EQ(covered.size(), 6u * 16u * 2u) << "every mode, channel set and measure mode";
}

// The current code of each set's formula, with a record of small distinct numbers so that every
// row is worked out by hand: s 2 (reference 0) or 1 (reference 1), r0 3, u (r1) 5, t 7, r2 11,
// Rn 13; value2 10 over codes 100 to 10100 makes a step of 0.001.
TEST(QJ3StartPlan, CurrentCodeOfEachSet)
{
    ResistanceRecordQJ3 e;
    // Indexed by the reference, so swapping the two entries would change the rows for reference 0
    // and reference 1.
    e.s = {2, 1};
    e.t = {7, 7};
    e.r0 = 3;
    e.r1 = 5;
    e.r2 = 11;
    // The current is proportional to the code distance from code1: (10100 - 100) codes for 10
    // units, and 71 / 39 = 1.8205 units are 1821 codes, to which code1 adds 100.
    e.value2 = 10;
    e.code1 = 100;
    e.code2 = 10100;
    struct Case {
        const char* name;
        bool setA, terrabel;
        uint32_t reference;
        double vr, rn;
        uint32_t code;
    };
    // Three ways out of range end differently. A result above code2 that still fits in 16 bits is
    // limited to code2, one beyond 16 bits falls back to code1, the lower end, and so does a
    // resistance range of 0, which could not be divided by.
    const Case cases[] = {
        // (s Rn + Rn r0 + s r0) / r0 / Rn = 71 / 39; 1820.5 rounds to 1821.
        {"set B", false, false, 0, 1, 13, 1921},
        {"set B ignores Terrabel", false, true, 0, 1, 13, 1921},
        // s 1: 55 / 39.
        {"set B, reference 1", false, false, 1, 1, 13, 1510},
        // (s Rn + r2 s + r2 r0 + Rn r0 + s r0) / r0 / Rn = 126 / 39.
        {"set A with Terrabel", true, true, 0, 1, 13, 3331},
        // (70 + 182 + 455 + 130 + 325 + 30 + 42 + 175) / (13 (10 + 21 + 15 + 25)) = 1409 / 923.
        {"set A without Terrabel", true, false, 0, 1, 13, 1627},
        {"set A without Terrabel, twice the volts", true, false, 0, 2, 13, 3153},
        {"limited to code2", false, false, 0, 10, 13, 10100},
        {"beyond 16 bits: code1", false, false, 0, 100, 13, 100},
        {"no resistance range: code1", false, false, 0, 1, 0, 100},
    };
    for (const Case& c : cases)
        EXPECT_EQ(currentCodeQJ3(e, c.setA, c.terrabel, c.reference, c.vr, c.rn), c.code) << c.name;
}

// A resistance channel's thresholds in the voltage domain, worked out by hand: Vg 2 and Vh 6 at
// current code 2 (value2 1000 and value4 3000 over codes 0 to 1000, value1 and value3 0), s 2
// (reference 0) or 1 (reference 1), r0 3, u (r1) 5, t 7, r2 11, Rn 13, Vr 1; thresholds 1 and
// 0.5 of the range (x 13 and 6.5), each y / Vr x 0.5 + 0.5.
TEST(QJ3StartPlan, ResistanceThresholdsOfEachSet)
{
    ResistanceChannelQJ3 rc;
    // Both lines start at 0, so the two voltages are simply proportional to the code: 1000 x 2 /
    // 1000 = 2 and 3000 x 2 / 1000 = 6.
    rc.record.code1 = 0;
    rc.record.code2 = 1000;
    rc.record.value1 = 0;
    rc.record.value2 = 1000;
    rc.record.code3 = 0;
    rc.record.code4 = 1000;
    rc.record.value3 = 0;
    rc.record.value4 = 3000;
    rc.record.s = {2, 1};
    rc.record.t = {7, 7};
    rc.record.r0 = 3;
    rc.record.r1 = 5;
    rc.record.r2 = 11;
    rc.currentCode = 2;
    // Thresholds arrive as fractions of this range; 0.5 therefore means 6.5 ohms in the formulas.
    rc.rangeOhms = 13;
    rc.voltageRange = 1;
    struct Case {
        const char* name;
        ResistanceSetQJ3 set;
        bool terrabel;
        uint8_t reference;
        double atOne, atHalf;
    };
    // The relation is not linear, as the resistance also loads the source: halving the threshold
    // in set B lowers the voltage part only from 39 / 71 to 39 / 77. Results may exceed 1, as 0.5
    // + 39 / 71 does; they are not limited at this stage, and triggerThresholdQJ3 clamps what it
    // is given.
    const Case cases[] = {
        // Vg r0 x / (r0 x + s r0 + s x): 78 / 71 and 78 / 77.
        {"set B", ResistanceSetQJ3::B, false, 0, 0.5 + 39.0 / 71, 0.5 + 39.0 / 77},
        // s 1: 78 / 55 and 39 / 29.
        {"set B, reference 1", ResistanceSetQJ3::B, false, 1, 0.5 + 39.0 / 55, 0.5 + 19.5 / 29},
        // Vg r0 x / (r0 x + r0 r2 + r2 s + s r0 + s x): 78 / 126 and 39 / 93.5.
        {"set A with Terrabel", ResistanceSetQJ3::A, true, 0, 0.5 + 13.0 / 42, 0.5 + 39.0 / 187},
        // x (Vh u s + r0 t Vg + Vg r0 u + u u Vh) / (x (u t + u u + s u + s t) + r0 u s + s r0 t
        // + u u t + s u t) = 282 x / (84 x + 317): 3666 / 1409 and 1833 / 863.
        {"set A without Terrabel", ResistanceSetQJ3::A, false, 0, 0.5 + 1833.0 / 1409, 0.5 + 1833.0 / 1726},
    };
    for (const Case& c : cases) {
        // The same channel is reused with only these three fields changed, so a difference between
        // rows comes from the choice of formula alone.
        rc.set = c.set;
        rc.terrabel = c.terrabel;
        rc.referenceIndex = c.reference;
        // Both values are passed twice to show that each of the four places is converted by itself
        // and stays in its position.
        const std::array<double, 4> t = resistanceThresholdsQJ3(rc, {1.0, 0.5, 1.0, 0.5});
        EXPECT_NEAR(t[0], c.atOne, 1e-12) << c.name;
        EXPECT_NEAR(t[1], c.atHalf, 1e-12) << c.name;
        EXPECT_NEAR(t[2], c.atOne, 1e-12) << c.name;
        EXPECT_NEAR(t[3], c.atHalf, 1e-12) << c.name;
    }
    // The conversion divides by the voltage range. With 0 all four results are the middle,
    // whatever was asked for, and no infinity reaches the trigger record.
    rc.voltageRange = 0;
    EXPECT_EQ(resistanceThresholdsQJ3(rc, {1.0, 0.5, 0.0, 2.0}), (std::array<double, 4> {0.5, 0.5, 0.5, 0.5}))
        << "no voltage range: the middle";
}

// The ADC gain bytes of each mode from the BRGA table (here byte i holds i): eight bytes of the
// first channel in modes 0 and 3, four of the first and four of the second in modes 1 and 4,
// none in modes 2 and 5 or without a channel.
TEST(QJ3StartPlan, AdcGainBytesOfEachMode)
{
    CalibrationQJ3 cal;
    // With each byte holding its own index, the expected gains are the table places themselves.
    for (std::size_t i = 0; i < cal.brga.size(); ++i)
        cal.brga[i] = static_cast<uint8_t>(i);
    struct Case {
        uint32_t mode;
        std::vector<uint16_t> enabled;
        std::array<uint8_t, 8> gains;
    };
    // Mode 0 reads from 8 x channel, and mode 3 from 60 + 8 x channel. Modes 1 and 4 take each
    // half from a separate part of the table: channel 2 as the second lies 20 bytes after the
    // start of the part for the first, 32 + 20 = 52 in mode 1 and 92 + 20 = 112 in mode 4. A lone
    // channel fills both halves, so channel 2 alone uses bytes 40 and 52.
    const Case cases[] = {
        {0, {2}, {16, 17, 18, 19, 20, 21, 22, 23}},
        {0, {0, 3}, {0, 1, 2, 3, 4, 5, 6, 7}},
        {3, {1}, {68, 69, 70, 71, 72, 73, 74, 75}},
        {1, {1, 3}, {36, 37, 38, 39, 56, 57, 58, 59}},
        {1, {2}, {40, 41, 42, 43, 52, 53, 54, 55}},
        {4, {0, 2}, {92, 93, 94, 95, 112, 113, 114, 115}},
        {2, {0, 1, 2, 3}, {}},
        {5, {0}, {}},
        {0, {}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(adcGainBytesQJ3(cal, c.mode, c.enabled), c.gains) << "mode " << c.mode;
}

TEST(QJ3StartPlan, DecimationOfTheOneChannelExampleReachesTheBlock)
{
    // 3e8 at 8 bits with one channel: mode 1, h 2, g 1, flags 0, w 4 after the adjustment.
    const DecimationQJ3 d = decimationQJ3(1, 3e8, 1);
    const BlockLayoutFieldsQJ3 l = blockLayoutQJ3(1, 8, 1, d, coreLayoutQJ3(1, d, {0}, false), {});
    // The trigger part stays empty because only the layout bytes are of interest.
    const AcquisitionFieldsQJ3 f {0, 1, 1, false, l, {}};
    const AcquisitionBlockQJ3 b = encodeAcquisitionBlockQJ3(f);
    // The factor 4 is stored reduced by one.
    EXPECT_EQ(b[20], 3);
    EXPECT_EQ(b[21], 0);
    // A phase step of 1 is stored as 0, which is also what a step of 0 gives.
    EXPECT_EQ(b[16], 0);
}

TEST(QJ3Protocol, StartCommandTransfers)
{
    // Each packet is 0x77, a command, a 16-bit length with the low byte first, and the data. Three
    // packets take 5 + 8 + 5 = 18 bytes, and zeros fill the transfer up to its minimum of 32.
    const std::vector<uint8_t> blockPlain {0x77, 24, 1, 0, 0, 0x77, 25, 4, 0, 1, 0, 0, 0, 0x77, 24, 1,
                                           0,    2,  0, 0, 0, 0,    0,  0, 0, 0, 0, 0, 0, 0,    0,  0};
    EXPECT_EQ(blockStartTransferQJ3(startRolesQJ3(false, false)), blockPlain);
    std::vector<uint8_t> blockMaster = blockPlain;
    // Byte 17 is the data of the last packet, the only place where the roles show. Taking part in
    // synchronisation adds 16 and being the master another 32.
    blockMaster[17] = 2 + 16 + 32;
    EXPECT_EQ(blockStartTransferQJ3(startRolesQJ3(true, true)), blockMaster);

    // A stream start sends command 19 twice, the second time with the top bit set as well, before
    // the final command 24. A slave adds only 16 to that last value.
    const std::vector<uint8_t> streamSlave {0x77, 19, 1, 0,       0x02, 0x77, 19, 1, 0, 0x82, 0x77,
                                            24,   1,  0, 14 + 16, 0,    0,    0,  0, 0, 0,    0,
                                            0,    0,  0, 0,       0,    0,    0,  0, 0, 0};
    EXPECT_EQ(streamStartTransferQJ3(startRolesQJ3(true, false)), streamSlave);

    // Longer transfers round up to four bytes.
    std::vector<CommandPacketQJ3> packets(6, commandPacket32QJ3(25, 0x01020304));
    const std::vector<uint8_t> bytes = commandTransferQJ3(packets);
    EXPECT_EQ(bytes.size(), 48u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8),
              (std::vector<uint8_t> {0x77, 25, 4, 0, 4, 3, 2, 1}));
    // Even without packets the transfer has its minimum length.
    EXPECT_EQ(commandTransferQJ3({}).size(), 32u);
}

TEST(QJ3Protocol, StreamModeAndRouting)
{
    // Indexed by the number of channels: none is treated like one, and from three on the value
    // stays 3, also for counts above four.
    const uint8_t modes[] = {0, 0, 1, 3, 3, 3};
    for (uint32_t n = 0; n < 6; ++n)
        EXPECT_EQ(streamChannelModeQJ3(n), modes[n]) << n;
    // With 3 as the first argument the word separates 8 bits from the higher resolutions, which
    // share one. With 1 and 4 the rows give a single word, for 8 bits and 14 bits alike.
    EXPECT_EQ(streamRoutingWordQJ3(3, 8), 49944400u);
    EXPECT_EQ(streamRoutingWordQJ3(3, 12), 49650960u);
    EXPECT_EQ(streamRoutingWordQJ3(3, 16), 49650960u);
    EXPECT_EQ(streamRoutingWordQJ3(1, 8), 66428176u);
    EXPECT_EQ(streamRoutingWordQJ3(4, 14), 66428176u);
}

} // namespace
} // namespace Morvak
