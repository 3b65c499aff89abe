// The QJ6 start's encoders and plans without a bus: the front ends' relay codes and settle times,
// channel 3's relay and table offsets, the start's registers, the trigger entries by kind and
// condition with their resistance rescaling, the acquisition packet byte by byte, and the clock
// path and record window a start derives from its settings.
#include "drivers/qj6/hardware_oscilloscope_qj6.h"
#include "drivers/qj6/protocol_qj6.h"
#include "drivers/qj6/startplan_qj6.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace Morvak {
namespace {

using namespace Morvak::QJ6;
using namespace Morvak::QJ6::CouplingQJ6;

// The expected codes are sums of three parts: a pattern for the voltage range (0x10 for range 0,
// 0x14 for 1, 0x18 for 2, 0x20 for 3, 0x24 for 4, 0x48 for 8), 0x80 for DC, and the resistance
// source in the two low bits, 1 for the low side and 2 for the high side. High-side ohms on
// voltage range 1 thus give 0x80 + 0x14 + 2 = 0x96.
TEST(QJ6Protocol, FrontEndRelayCodeAndVoltageRange)
{
    struct Case {
        const char* name;
        uint32_t coupling;
        // An index into the ranges of the coupling. For volts and current it equals the voltage
        // range in these rows; for ohms it is translated, so ohm range 10 of kind 3 lands on
        // voltage range 1.
        std::size_t range;
        // Selects the ohm table: the same ohm range 0 gives voltage range 1 with kind 2 and
        // voltage range 0 with kind 3.
        int ohmKind;
        bool tenaxil;
        // Set in probe test rows alone. For kind 2, phase 1 switches the source on (0x26) and
        // phase 2 leaves the bare range pattern (0x24).
        int32_t phase;
        uint32_t voltageRange;
        uint8_t code;
    };
    const Case cases[] = {
        {"DC volts take the DC bit", DCV, 0, 0, false, 0, 0, 0x90},
        {"AC volts", ACV, 3, 0, false, 0, 3, 0x20},
        {"DC current has no DC bit", DCA, 8, 0, false, 0, 8, 0x48},
        {"ohm kind 1: low side only", OHM, 5, 1, false, 0, 3, 0xA1},
        {"ohm kind 2: high side", OHM, 6, 2, false, 0, 1, 0x96},
        {"ohm kind 2: low side", OHM, 0, 2, false, 0, 1, 0x95},
        {"ohm kind 3: low side", OHM, 0, 3, false, 0, 0, 0x91},
        {"ohm kind 3: high side", OHM, 10, 3, false, 0, 1, 0x96},
        {"ohm kind 0 shares kind 3's table", OHM, 13, 0, false, 0, 2, 0x9A},
        {"probe test kind 1, first phase", OHM, 7, 1, true, 1, 4, 0x25},
        {"probe test kind 2, first phase", DCV, 0, 2, true, 1, 4, 0x26},
        {"probe test kind 2, second phase", DCV, 0, 2, true, 2, 4, 0x24},
        {"probe test kind 3, first phase", DCV, 0, 3, true, 1, 8, 0x4A},
        {"probe test kind 3, later", DCV, 0, 3, true, 0, 8, 0x48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FrontEndRelayQJ6 relay = frontEndRelayQJ6(c.coupling, c.range, c.ohmKind, c.tenaxil, c.phase);
        EXPECT_EQ(relay.voltageRange, c.voltageRange);
        EXPECT_EQ(relay.code, c.code);
    }
    // Range 8 is accepted above, so 9 is the first index past the end.
    EXPECT_THROW(frontEndRelayQJ6(DCV, 9, 0, false, 0), std::out_of_range);
    // Index 10 is good for kind 3 and out of range for kind 1: the limit belongs to the kind's
    // table, not to the coupling.
    EXPECT_THROW(frontEndRelayQJ6(OHM, 10, 1, false, 0), std::out_of_range);
    // One past range 13, which the table shared by kinds 0 and 3 still holds.
    EXPECT_THROW(frontEndRelayQJ6(OHM, 14, 3, false, 0), std::out_of_range);
}

// A wait is due when the previous code had a source bit (either of the two low bits) and the new
// one has none. Going from 0x96 to 0x14 drops bit 1 on range 1 and costs 20 ms; going from 0x91 to
// 0x92 changes sides but keeps a source, so it costs nothing.
TEST(QJ6Protocol, RelaysSettleOnlyWhenTheResistanceSourceGoes)
{
    struct Case {
        const char* name;
        // Wider than a code so that 0xFFFF can mean that no code was written. Its low bits are set
        // too, so without special treatment it would look like a source being switched off and
        // cause a 50 ms wait on range 0.
        uint16_t previous;
        uint8_t code;
        // The range being switched to sets the length of the wait: 50, 20, 10 and 0 ms for ranges
        // 0, 1, 4 and 8.
        uint32_t voltageRange;
        uint32_t ms;
    };
    const Case cases[] = {
        {"nothing written yet", 0xFFFF, 0x90, 0, 0}, {"source off, range 0", 0x91, 0x90, 0, 50},
        {"source off, range 1", 0x96, 0x14, 1, 20},  {"source off, range 4", 0x25, 0x24, 4, 10},
        {"source off, range 8", 0x4A, 0x48, 8, 0},   {"source stays", 0x91, 0x92, 0, 0},
        {"no source before", 0x90, 0x10, 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(relaySettleMsQJ6(c.previous, c.code, c.voltageRange), c.ms) << c.name;
}

// The two offsets move with coupling, range and clock mode together, so a row pins one combination
// of the three. The disabled row passes range 99, far past the limits checked below, to show that
// a disabled channel gets its fixed relay word and zero offsets without a range check.
TEST(QJ6Protocol, Channel3RelayAndTableOffsets)
{
    struct Case {
        const char* name;
        bool enabled;
        uint32_t coupling;
        std::size_t range;
        int32_t clockMode;
        // Channel 3's relay word needs 16 bits, as 0x0854 shows, unlike the single-byte codes of
        // the front ends.
        Channel3FrontQJ6 want;
    };
    const Case cases[] = {
        {"disabled", false, OHM, 99, 3, {0x20, 0, 0}},
        {"DC volts, mode 3", true, DCV, 0, 3, {0x90, 200, 244}},
        {"AC volts, mode 0", true, ACV, 7, 0, {0x20, 30, 60}},
        {"DC current, mode 1", true, DCA, 4, 1, {0x0854, 312, 324}},
        {"AC current, mode 3", true, ACA, 0, 3, {0x0884, 356, 376}},
        {"resistance, mode 3", true, OHM, 9, 3, {0x0494, 602, 624}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Channel3FrontQJ6 front = channel3FrontQJ6(c.enabled, c.coupling, c.range, c.clockMode);
        EXPECT_EQ(front.relay, c.want.relay);
        EXPECT_EQ(front.dacWords, c.want.dacWords);
        EXPECT_EQ(front.trimBytes, c.want.trimBytes);
    }
    EXPECT_THROW(channel3FrontQJ6(true, DCV, 11, 3), std::out_of_range);
    // DC current range 4 passes above, so 5 is the first one refused.
    EXPECT_THROW(channel3FrontQJ6(true, DCA, 5, 3), std::out_of_range);
    // An unknown coupling is a different error from a bad range. std::out_of_range does not derive
    // from std::runtime_error, so the two checks cannot stand in for each other.
    EXPECT_THROW(channel3FrontQJ6(true, 7, 0, 3), std::runtime_error);
}

// The expected dividers match a base rate over the sample rate: 1e8 / 1e6 = 100 in mode 3, and 2e8
// / 4e7 = 5 in mode 1. Ratios that are not whole lose their fraction, as 1e8 / 3e7 becomes 3. At
// 1e-3 the ratio is 1e11, more than 32 bits hold, so the result stops at 4294967295 instead of
// wrapping.
TEST(QJ6Protocol, ClockModeRegisters)
{
    struct Case {
        int32_t clockMode;
        uint8_t bits;
        double rate;
        uint64_t perCount;
        // Depends on the resolution in mode 3, where 16 bits give 5 and 12 or 14 bits give 1; the
        // rows of modes 0 and 1 expect 0.
        uint8_t format;
        uint32_t divider;
    };
    const Case cases[] = {
        {0, 8, 5e8, 8, 0, 1},
        {0, 8, 4e8, 8, 0, 1},
        {1, 12, 4e7, 4, 0, 5},
        {1, 12, 1.5e8, 4, 0, 1},
        {3, 16, 1e6, 1, 5, 100},
        {3, 12, 3e7, 1, 1, 3},
        {3, 14, 1e-3, 1, 1, 4294967295u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.clockMode << " rate " << c.rate);
        EXPECT_EQ(samplesPerCountQJ6(c.clockMode), c.perCount);
        EXPECT_EQ(adcFormatRegisterQJ6(c.clockMode, c.bits), c.format);
        EXPECT_EQ(sampleClockDividerQJ6(c.clockMode, c.rate), c.divider);
    }
}

// Inputs 0 to 2 take the bit of their index, but input 4 lands on bit 6. That the 0x40 is not from
// input 6 shows in kindZero: input 6 has kind 0, and would have set its bit there as well had it
// been counted.
TEST(QJ6Protocol, TriggerInputAndOutputRegisters)
{
    std::vector<TriggerInputSettings> inputs(7);
    inputs[0] = {true, 0};
    inputs[2] = {true, 3};
    inputs[4] = {true, 1};
    inputs[6] = {true, 0}; // beyond the six the board has
    const TriggerInputsQJ6 armed = triggerInputsQJ6(inputs, false);
    EXPECT_EQ(armed.enabled, 0x01 | 0x04 | 0x40);
    EXPECT_EQ(armed.kindZero, 0x01);
    // low and high tell whether an input of the first three or of the later ones is enabled;
    // inputs 0 and 2 account for low, input 4 for high.
    EXPECT_TRUE(armed.low);
    EXPECT_TRUE(armed.high);

    // A list shorter than the board's inputs is accepted, and the absent ones count as off.
    const std::vector<TriggerInputSettings> lowOnly {{true, 2}, {true, 0}};
    const TriggerInputsQJ6 low = triggerInputsQJ6(lowOnly, false);
    EXPECT_EQ(low.enabled, 0x03);
    EXPECT_EQ(low.kindZero, 0x02);
    EXPECT_TRUE(low.low);
    EXPECT_FALSE(low.high);

    // The same inputs as the first case, but a probe test arms none of them.
    const TriggerInputsQJ6 probe = triggerInputsQJ6(inputs, true);
    EXPECT_EQ(probe.enabled, 0);
    EXPECT_EQ(probe.kindZero, 0);
    EXPECT_FALSE(probe.low || probe.high);

    const std::vector<TriggerOutputSettings> outputs {{true, 4}, {false, 4}, {true, 1}, {true, 4}};
    EXPECT_EQ(triggerOutputsRegisterQJ6(outputs), 0x15);
    // No outputs configured is a valid setting and gives 0.
    EXPECT_EQ(triggerOutputsRegisterQJ6({}), 0);
}

// The word is timeout x rate / samples per count. One second at 5e8 in mode 0 is 5e8 / 8 =
// 62,500,000 counts. Anything finite is held between 2 and 0x7FFFFFFF, because bit 31 is the mark
// for waiting for ever: 100 s at that rate would be 6.25e9 counts and must not spill into it.
TEST(QJ6Protocol, TriggerTimeoutInCountsOfTheClockMode)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        bool armed;
        // Exactly -1 means for ever. Zero, other negative values and NaN give the minimum of 2;
        // NaN has to be caught ahead of the conversion, since turning it into an integer is
        // undefined in C++.
        double timeout;
        int32_t clockMode;
        double rate;
        uint32_t word;
    };
    const Case cases[] = {
        {"unarmed", false, 1.0, 3, 1e6, 2},
        {"for ever", true, -1.0, 3, 1e6, 0x80000000u},
        {"none", true, 0.0, 3, 1e6, 2},
        {"negative other than -1", true, -2.0, 3, 1e6, 2},
        {"NaN", true, nan, 3, 1e6, 2},
        {"1 s in mode 3", true, 1.0, 3, 1e6, 1'000'000},
        {"1 s in mode 1 counts fours", true, 1.0, 1, 2e8, 50'000'000},
        {"1 s in mode 0 counts eights", true, 1.0, 0, 5e8, 62'500'000},
        {"below two counts", true, 1e-9, 3, 1e6, 2},
        {"beyond 31 bits", true, 100.0, 0, 5e8, 0x7FFFFFFF},
        {"infinite", true, std::numeric_limits<double>::infinity(), 3, 1e6, 0x7FFFFFFF},
    };
    for (const Case& c : cases)
        EXPECT_EQ(triggerTimeoutRegisterQJ6(c.armed, c.timeout, c.clockMode, c.rate), c.word) << c.name;
}

// r138 is one less than the number of byte masks in r139, and those masks split eight bits without
// overlap: 0x0F and 0xF0 for two, 0x11, 0x22, 0x44 and 0x88 for four, one bit apiece for eight.
// The nibbles of r134 run from 0 to 3 for channel 1 and from 4 to 7 for channel 2, so a single
// channel repeats its own nibbles in the places of the other.
TEST(QJ6Protocol, DataPathRegistersByModeAndChannels)
{
    struct Case {
        const char* name;
        int32_t clockMode;
        // first picks which channel runs when single is set: it moves the nonzero value between
        // r132 and r133.
        bool single, first;
        DataPathQJ6 want;
    };
    const Case cases[] = {
        {"mode 0", 0, true, true, {15, 15, {0x10, 0x32, 0x54, 0x76}, 0, 0xFF}},
        {"mode 1, two channels", 1, false, true, {15, 15, {0x10, 0x32, 0x54, 0x76}, 0, 0xFF}},
        {"mode 1, channel 1", 1, true, true, {15, 0, {0x10, 0x32, 0x10, 0x32}, 1, 0xF00F}},
        {"mode 1, channel 2", 1, true, false, {0, 15, {0x54, 0x76, 0x54, 0x76}, 1, 0xF00F}},
        {"mode 3, two channels", 3, false, true, {1, 1, {0, 0, 0x44, 0x44}, 3, 0x88442211}},
        {"mode 3, channel 1", 3, true, true, {1, 0, {0, 0, 0, 0}, 7, 0x8040201008040201ull}},
        {"mode 3, channel 2", 3, true, false, {0, 1, {0x44, 0x44, 0x44, 0x44}, 7, 0x8040201008040201ull}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DataPathQJ6 path = dataPathQJ6(c.clockMode, c.single, c.first);
        EXPECT_EQ(path.r132, c.want.r132);
        EXPECT_EQ(path.r133, c.want.r133);
        EXPECT_EQ(path.r134, c.want.r134);
        EXPECT_EQ(path.r138, c.want.r138);
        EXPECT_EQ(path.r139, c.want.r139);
    }
}

// Builds an enabled and armed channel, leaving the fields it does not name at their defaults.
// levels and hystereses are fractions of full scale; time is in seconds and fills the first of the
// two times.
OscilloscopeChannelSettings armedChannel(uint32_t kind, uint32_t condition, std::array<double, 2> levels,
                                         std::array<double, 2> hystereses, double time = 0.0)
{
    OscilloscopeChannelSettings ch;
    ch.enabled = 1;
    ch.triggerEnabled = 1;
    ch.triggerKind = kind;
    ch.triggerCondition = condition;
    ch.levels = levels;
    ch.hystereses = hystereses;
    ch.times = {time, 0.0};
    return ch;
}

// Words are the fraction x 65535, rounded: 0.1 gives 6553.5, so 0x199A. Rising puts the hysteresis
// below the level, 0x8000 - 0x199A = 0x6666, and falling puts it above, 0x999A. Bytes 3 to 10 hold
// four such words and bytes 13 to 16 a count, low byte first. The sums must clamp at 0 and 0xFFFF,
// since a wrapped word would put the threshold at the opposite end of the scale.
TEST(QJ6Protocol, TriggerEntriesByKindAndCondition)
{
    constexpr uint32_t NONE = OscilloscopeChannelSettings::TRIGGER_CONDITION_NONE;
    // Level 0.5 is word 0x8000, 0.25 0x4000, 0.75 0xBFFF; hysteresis 0.1 is 0x199A.
    struct Case {
        const char* name;
        OscilloscopeChannelSettings channel;
        int32_t clockMode;
        double rate;
        TriggerEntryBytesQJ6 bytes;
        uint8_t channelByte;
    };
    // The counts are time x rate: 1e-4 s at 1e6 is 100 for the window. The pulse of condition 1
    // has 1e-6 x 1e8 = 100 and stores 99. The condition 2 pulse of 1e-9 s at 1e6 is a thousandth
    // of a sample and is raised to 8. The window row gives its levels high first, and the entry
    // still carries 0x4000 before 0xBFFF.
    const Case cases[] = {
        {"rising, mode 3",
         armedChannel(0, NONE, {0.5, 0}, {0.1, 0}),
         3,
         1e6,
         {0x0D, 0x21, 0xF0, 0x66, 0x66, 0x66, 0x66, 0x00, 0x80, 0x00, 0x80, 0, 0, 0, 0, 0, 0},
         0},
        {"rising, mode 0 takes the high kind",
         armedChannel(0, NONE, {0.5, 0}, {0.1, 0}),
         0,
         5e8,
         {0x0F, 0x21, 0xF0, 0x66, 0x66, 0x66, 0x66, 0x00, 0x80, 0x00, 0x80, 0, 0, 0, 0, 0, 0},
         0},
        {"falling",
         armedChannel(1, NONE, {0.5, 0}, {0.1, 0}),
         3,
         1e6,
         {0x0D, 0x21, 0x0F, 0x9A, 0x99, 0x9A, 0x99, 0x00, 0x80, 0x00, 0x80, 0, 0, 0, 0, 0, 0},
         0},
        {"rising below zero clamps to 0",
         armedChannel(0, NONE, {0.0, 0}, {0.1, 0}),
         3,
         1e6,
         {0x0D, 0x21, 0xF0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         0},
        {"falling above one clamps to 0xFFFF",
         armedChannel(1, NONE, {1.0, 0}, {0.1, 0}),
         3,
         1e6,
         {0x0D, 0x21, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0},
         0},
        {"in window, levels in either order, timed",
         armedChannel(2, 2, {0.75, 0.25}, {0, 0}, 1e-4),
         3,
         1e6,
         {0x09, 0x00, 0x30, 0x00, 0x40, 0xFF, 0xBF, 0x00, 0x40, 0xFF, 0xBF, 0, 0x22, 100, 0, 0, 0},
         0x83},
        {"pulse, condition 1 counts one less",
         armedChannel(7, 1, {0.5, 0}, {0.1, 0}, 1e-6),
         3,
         1e8,
         {0x01, 0x01, 0x01, 0x9A, 0x99, 0x00, 0x80, 0x00, 0x80, 0x9A, 0x99, 0x02, 0xA0, 99, 0, 0, 0},
         0x41},
        {"pulse below, condition 2, at least 8 samples",
         armedChannel(8, 2, {0.5, 0}, {0.1, 0}, 1e-9),
         3,
         1e6,
         {0x01, 0x11, 0x20, 0x66, 0x66, 0x00, 0x80, 0x00, 0x80, 0x66, 0x66, 0x22, 0x04, 8, 0, 0, 0},
         0x01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TriggerEntryQJ6 entry = triggerEntryQJ6(c.channel, c.clockMode, c.rate);
        EXPECT_EQ(entry.bytes, c.bytes);
        EXPECT_EQ(entry.channelByte, c.channelByte);
    }
    // Prints the pair on failure, because the calls below would otherwise all report the same
    // line.
    const auto rejected = [](uint32_t kind, uint32_t condition) {
        EXPECT_THROW(triggerEntryQJ6(armedChannel(kind, condition, {0.5, 0}, {0.1, 0}), 3, 1e6),
                     std::runtime_error)
            << "kind " << kind << " condition " << condition;
    };
    // Kind 9 is unknown. Kinds 7 and 8 were accepted above with conditions 1 and 2, and here fail
    // with condition 0 and with none, so a pulse trigger cannot do without a proper condition.
    rejected(9, NONE);
    rejected(7, 0);
    rejected(8, NONE);
    rejected(5, 3);
    rejected(6, 4);
}

// A level word is first a share of the ohm range, then a voltage, then a share of the voltage
// range counted from the middle. For word 21845 of 3000 ohms, x is 1000; 2 x 1000 / (1000 + 1000)
// / 2 is 0.5 V; 0.5 + 0.5 / 2 = 0.75 of 65535 is 49151. The fraction is cut off here, so the
// middle is 32767, whereas a trigger level of 0.5 rounds to 0x8000.
TEST(QJ6Protocol, ResistanceLevelsGoToTheVoltageScaleThroughTheDivider)
{
    // With a parallel resistance far above the range the divider's voltage is I x / (x + b) / 2:
    // at the top of a 2000 ohm range with 2000 ohms in series and 4 units of current it is 1.
    const double huge = 1e300;
    struct Case {
        const char* name;
        uint16_t word;
        // In order: voltage range, ohm range, parallel resistance, series resistance and current.
        OhmDividerQJ6 divider;
        uint16_t want;
    };
    const Case cases[] = {
        {"top of the range, half of a 4 V range above the middle", 65535, {4, 2000, huge, 2000, 4}, 49151},
        {"top of the range, an eighth of an 8 V range above the middle",
         65535,
         {8, 2000, huge, 2000, 4},
         40959},
        {"beyond the voltage range clamps", 65535, {1, 2000, huge, 2000, 4}, 65535},
        {"a third of the range: a quarter of a 2 V range above the middle",
         21845,
         {2, 3000, huge, 1000, 2},
         49151},
        {"no resistance is the middle", 0, {4, 2000, huge, 2000, 4}, 32767},
        {"a NaN range gives 0", 65535, {std::nan(""), 2000, huge, 2000, 4}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ohmLevelWordQJ6(c.word, c.divider), c.want) << c.name;

    // Rescaling touches the level words from byte 3 on. Byte 0 and the count at byte 13 have no
    // resistance in them and must come through unchanged.
    TriggerEntryQJ6 entry;
    entry.bytes[3] = 0xFF, entry.bytes[4] = 0xFF; // word 0: the top
    entry.bytes[5] = 0x00, entry.bytes[6] = 0x00; // word 1: no resistance
    const TriggerEntryQJ6 scaled = ohmTriggerEntryQJ6(entry, {4, 2000, huge, 2000, 4});
    EXPECT_EQ(scaled.bytes[3] | scaled.bytes[4] << 8, 49151);
    EXPECT_EQ(scaled.bytes[5] | scaled.bytes[6] << 8, 32767);
    EXPECT_EQ(scaled.bytes[7] | scaled.bytes[8] << 8, 49151);
    EXPECT_EQ(scaled.bytes[0], entry.bytes[0]);
    EXPECT_EQ(scaled.bytes[13], entry.bytes[13]);
}

// The four constants mean different things by kind. Kind 2 reads series low, series high, parallel
// and current from k[0] to k[3]. Kind 3 reads parallel, series low and series high from k[0] to
// k[2] and takes the current from the separate argument, 7 here, so k[3] goes unused.
TEST(QJ6Protocol, ResistanceDividerConstantsByKindAndSide)
{
    const std::array<float, 4> k {10, 20, 30, 40};
    struct Case {
        int kind;
        bool high;
        double parallel, series, current;
    };
    const Case cases[] = {
        {2, false, 30, 10, 40},
        {2, true, 30, 20, 40},
        {3, false, 10, 20, 7},
        {3, true, 10, 30, 7},
    };
    for (const Case& c : cases) {
        const OhmDividerQJ6 d = ohmDividerQJ6(c.kind, c.high, k, 7, 2, 1000);
        EXPECT_EQ(d.parallel, c.parallel) << c.kind << c.high;
        EXPECT_EQ(d.series, c.series) << c.kind << c.high;
        EXPECT_EQ(d.current, c.current) << c.kind << c.high;
        EXPECT_EQ(d.volts, 2);
        EXPECT_EQ(d.ohms, 1000);
    }
}

// Entry c is marked 0xA0 + c and its channel byte 0x10 + c, so an expected value tells which
// channel it came from. Mode 0 takes precedence over the third flag: that row sets it and still
// gets channel 1 in both slots.
TEST(QJ6Protocol, PacketSlotsTakeChannel3OrChannel2AndMode0Doubles)
{
    std::array<TriggerEntryQJ6, 3> entries {};
    for (uint8_t c = 0; c < 3; ++c) {
        entries[c].bytes[0] = static_cast<uint8_t>(0xA0 + c);
        entries[c].channelByte = static_cast<uint8_t>(0x10 + c);
    }
    struct Case {
        const char* name;
        bool third;
        int32_t clockMode;
        uint8_t first, second, byte1, byte2;
    };
    const Case cases[] = {
        {"channel 2 in the second slot", false, 3, 0xA0, 0xA1, 0x10, 0x11},
        {"channel 3 in the second slot, register 112 still channel 2's", true, 1, 0xA0, 0xA2, 0x10, 0x11},
        {"mode 0: channel 1 twice", true, 0, 0xA0, 0xA0, 0x10, 0x10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PacketTriggerEntriesQJ6 slots = packetTriggerEntriesQJ6(entries, c.third, c.clockMode);
        EXPECT_EQ(slots.first[0], c.first);
        EXPECT_EQ(slots.second[0], c.second);
        EXPECT_EQ(slots.channelByte1, c.byte1);
        EXPECT_EQ(slots.channelByte2, c.byte2);
    }
}

TEST(QJ6Protocol, PacketFlagAndModeBytes)
{
    // The first argument adds 0x20. The other two are set together in these checks, so 0x50 is
    // their joint contribution, and all three give 0x70.
    EXPECT_EQ(triggerSourceByteQJ6(false, false, false), 0x00);
    EXPECT_EQ(triggerSourceByteQJ6(true, false, false), 0x20);
    EXPECT_EQ(triggerSourceByteQJ6(false, true, true), 0x50);
    EXPECT_EQ(triggerSourceByteQJ6(true, true, true), 0x70);

    struct Flags {
        const char* name;
        bool stream, armed, tenaxil, cable, master;
        int ohmKind;
        uint8_t byte;
    };
    // The bits add up: 0x01 stream, 0x02 armed, 0x10 cable, 0x20 master, so an armed cable master
    // is 0x32. A probe test drops the cable bits and sets 0x40 for ohm kind 3.
    const Flags flags[] = {
        {"block, unarmed", false, false, false, false, false, 0, 0x00},
        {"stream", true, false, false, false, false, 0, 0x01},
        {"armed", false, true, false, false, false, 3, 0x02},
        {"cable slave", false, true, false, true, false, 0, 0x12},
        {"cable master", false, true, false, true, true, 0, 0x32},
        {"probe test ignores the cable", false, false, true, true, true, 2, 0x00},
        {"probe test of ohm kind 3", false, false, true, false, false, 3, 0x40},
    };
    for (const Flags& f : flags)
        EXPECT_EQ(packetFlagsQJ6(f.stream, f.armed, f.tenaxil, f.cable, f.master, f.ohmKind), f.byte)
            << f.name;

    // Channels 1 and 2 sit in bits 2 and 3 and the clock mode in the low bits: set 3 in mode 1 is
    // 0x0C + 0x01 = 0x0D. The 8-bit mode 0 case has 0x10 on top, giving 0x04 + 0x10 = 0x14.
    EXPECT_EQ(channelModeByteQJ6(0x1, 0, 8), 0x14);
    EXPECT_EQ(channelModeByteQJ6(0x3, 1, 12), 0x0D);
    EXPECT_EQ(channelModeByteQJ6(0x2, 3, 16), 0x0B);
    EXPECT_EQ(channelModeByteQJ6(0x7, 3, 12), 0x0F); // channel 3 is not in the byte
}

// Fields are low byte first. Flags are at byte 1, the divider less one at 2 to 5, the first two
// record values at 6 and 10 (5024 is 0x13A0, sent as A0 13), the data packet size at 16 and the
// trigger source at 18. Two 17-byte entries fill 19 to 52, and the channel mode closes the packet
// at byte 62.
TEST(QJ6Protocol, AcquisitionPacketByteByByte)
{
    // A two-channel block at 1e8 in clock mode 3, armed, with a trigger input of the first three,
    // as the simulated board received it.
    AcquisitionPacketFieldsQJ6 block;
    block.flags = 0x02;
    block.divider = 1;
    block.record = {24, 5024, 1};
    block.triggerSource = 0x20;
    block.entries = packetTriggerEntriesQJ6({}, false, 3); // no channel armed
    block.channelMode = 0x0F;
    const AcquisitionPacketQJ6 blockBytes {
        0x05, 0x02, 0x00, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0xA0, 0x13, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x10, 0x32, 0x54, 0x76, 0x0F};
    EXPECT_EQ(encodeAcquisitionPacketQJ6(block), blockBytes);

    // A stream on the divide-by-5 path: the divider field is 0 whatever the divider.
    AcquisitionPacketFieldsQJ6 stream;
    stream.flags = 0x01;
    stream.divider = 5;
    stream.divideBy5 = true;
    stream.record = {0x01020304, 0x0A0B0C0D, 4};
    stream.dataPacketSize = 0x0200;
    stream.entries.first.fill(0x11);
    stream.entries.second.fill(0x22);
    stream.channelMode = 0x0D;
    const AcquisitionPacketQJ6 streamBytes = encodeAcquisitionPacketQJ6(stream);
    const std::array<uint8_t, 19> head {0x05, 0x01, 0,    0,    0, 0, 0x04, 0x03, 0x02, 0x01,
                                        0x0D, 0x0C, 0x0B, 0x0A, 0, 0, 0x00, 0x02, 0x00};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), streamBytes.begin()));
    // The distinct fills 0x11 and 0x22 show that the first entry ends at byte 35 and the second
    // starts right behind it, with no padding.
    for (std::size_t i = 19; i < 36; ++i)
        EXPECT_EQ(streamBytes[i], 0x11) << i;
    for (std::size_t i = 36; i < 53; ++i)
        EXPECT_EQ(streamBytes[i], 0x22) << i;
    // Byte 53 is the third record value less one, 4 giving 3, and the four masks that follow fit
    // that value; the block above has 1 there, hence 0 and the single mask 0xFF.
    const std::array<uint8_t, 10> tail {0x03, 0x11, 0x22, 0x44, 0x88, 0x10, 0x32, 0x54, 0x76, 0x0D};
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), streamBytes.begin() + 53));

    // Differs from the block in the divider alone: 100 is sent as 99, just as the block's 1 is
    // sent as 0.
    AcquisitionPacketFieldsQJ6 divided = block;
    divided.divider = 100;
    const AcquisitionPacketQJ6 dividedBytes = encodeAcquisitionPacketQJ6(divided);
    EXPECT_EQ(dividedBytes[2], 99);
    EXPECT_EQ(dividedBytes[3] | dividedBytes[4] | dividedBytes[5], 0);
}

// Bit c of enabled switches on channel c + 1, so 5 means channels 1 and 3. Three channels are
// present whatever the unit has, which lets a row enable one beyond the unit's count.
OscilloscopeSettings settingsOf(double rate, uint8_t bits, uint8_t enabled, uint64_t length = 1000)
{
    OscilloscopeSettings s;
    s.measureMode = MeasureMode::BLOCK;
    s.sampleRate = rate;
    s.resolution = bits;
    s.recordLength = length;
    s.channels.resize(3);
    for (std::size_t c = 0; c < 3; ++c)
        s.channels[c].enabled = (enabled >> c) & 1;
    return s;
}

// Without a probe test the mode follows resolution, rate and channels. Above 12 bits it is mode 3
// even at 4e8; mode 0 needs a single channel at a high rate, and a second channel turns the same
// rate into mode 1. Channels past the unit's count are masked out first, so set 5 on two channels
// becomes 1.
TEST(QJ6StartPlan, ClockPathFromTheSettings)
{
    struct Case {
        const char* name;
        OscilloscopeSettings settings;
        uint16_t channelCount;
        bool tenaxil;
        int ohmKind;
        // Matters to the probe test, which stays in mode 1 at 4e7 and from modes 0 and 3 runs in
        // mode 3 at 1e7. With ohm kind 3 the length covers 15 ms either way: 600000 samples at 4e7
        // or 150000 at 1e7. Both channels are enabled, and resolutions of 0 and 8 become 12.
        int32_t currentMode;
        ClockPathQJ6 want;
    };
    const Case cases[] = {
        {"one channel above 2e8", settingsOf(4e8, 8, 1), 2, false, 0, 3, {0, 4e8, 1000, 1, 8}},
        {"two channels above 2e8", settingsOf(4e8, 8, 3), 2, false, 0, 3, {1, 4e8, 1000, 3, 8}},
        {"between 1e8 and 2e8", settingsOf(1.5e8, 12, 2), 2, false, 0, 3, {1, 1.5e8, 1000, 2, 12}},
        {"4e7 is mode 1", settingsOf(4e7, 12, 3), 2, false, 0, 3, {1, 4e7, 1000, 3, 12}},
        {"2.5e7 is mode 3", settingsOf(2.5e7, 12, 1), 2, false, 0, 3, {3, 2.5e7, 1000, 1, 12}},
        {"above 12 bits", settingsOf(4e8, 14, 1), 2, false, 0, 0, {3, 4e8, 1000, 1, 14}},
        {"channel 3 beyond the count", settingsOf(1e6, 12, 5), 2, false, 0, 3, {3, 1e6, 1000, 1, 12}},
        {"channel 3 counts on a three-channel unit",
         settingsOf(1e6, 12, 5),
         3,
         false,
         0,
         3,
         {3, 1e6, 1000, 5, 12}},
        {"probe test in mode 3", settingsOf(1e6, 8, 0), 2, true, 2, 3, {3, 1e7, 1000, 3, 12}},
        {"probe test in mode 1, ohm kind 3", settingsOf(1e6, 0, 0), 2, true, 3, 1, {1, 4e7, 600000, 3, 12}},
        {"probe test from mode 0, ohm kind 3, 16 bits",
         settingsOf(1e6, 16, 0),
         2,
         true,
         3,
         0,
         {3, 1e7, 150000, 3, 16}},
        {"probe test on a one-channel unit", settingsOf(1e6, 12, 0), 1, true, 1, 3, {3, 1e7, 1000, 1, 12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ClockPathQJ6 clock
            = clockPathQJ6(c.settings, c.channelCount, c.tenaxil, c.ohmKind, c.currentMode);
        EXPECT_EQ(clock.mode, c.want.mode);
        EXPECT_EQ(clock.rate, c.want.rate);
        EXPECT_EQ(clock.length, c.want.length);
        EXPECT_EQ(clock.enabledSet, c.want.enabledSet);
        EXPECT_EQ(clock.bits, c.want.bits);
    }
}

// At 1e6 with 1000 samples, a ratio of 0.25 is 250 pre-samples and a delay of 100e-6 s is 100
// samples. The delay comes off the valid pre-samples, 250 - 100 = 150, and stops at zero when it
// is longer, as with 1e-3 s or 1000 samples.
TEST(QJ6StartPlan, RecordWindowFromTheSettings)
{
    const auto with = [](double ratio, bool valid, double delay) {
        OscilloscopeSettings s = settingsOf(1e6, 12, 1, 1000);
        s.preSampleRatio = ratio;
        s.presamplesValid = valid;
        s.triggerDelay = delay;
        return s;
    };
    struct Case {
        const char* name;
        OscilloscopeSettings settings;
        bool tenaxil;
        RecordWindowQJ6 want;
    };
    const Case cases[] = {
        {"no pre-samples", with(0, false, 0), false, {1000, 0, 0, 0}},
        {"pre-samples not asked valid", with(0.25, false, 0), false, {1000, 250, 0, 0}},
        {"valid pre-samples", with(0.25, true, 0), false, {1000, 250, 250, 0}},
        {"a delay takes from the valid ones", with(0.25, true, 100e-6), false, {1000, 250, 150, 100}},
        {"a delay beyond them leaves none", with(0.25, true, 1e-3), false, {1000, 250, 0, 1000}},
        {"a negative ratio is none", with(-0.5, true, 0), false, {1000, 0, 0, 0}},
        {"a probe test has its own length and nothing else", with(0.25, true, 1e-3), true, {4000, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 4000 is the probe test's own length. It is passed for each row, but shows up in the last
        // one alone, where it replaces the 1000 of the settings.
        const RecordWindowQJ6 window = recordWindowQJ6(c.settings, c.tenaxil, 4000);
        EXPECT_EQ(window.length, c.want.length);
        EXPECT_EQ(window.preSamples, c.want.preSamples);
        EXPECT_EQ(window.validPreSamples, c.want.validPreSamples);
        EXPECT_EQ(window.delay, c.want.delay);
    }
}

} // namespace
} // namespace Morvak
