// The QJ9 start's encoders and plans without a bus: the relay codes and the SPI frames of the
// relays and offset DACs, the trigger level codes, the 50-byte packet byte by byte for a block,
// an armed block and a stream, and the trigger records a start's settings give.
#include "drivers/qj9/hardware_oscilloscope_qj9.h"
#include "drivers/qj9/protocol_qj9.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>
#include <vector>

namespace Morvak {
namespace {

using namespace Morvak::QJ9;

// Coupling values for triggerChannel() below. OHMS takes the driver's own constant, while 0 and 1
// are written out. In the cases below only OHMS sends its levels through the channel's resistance
// model; DC and AC levels are plain fractions of the range.
constexpr uint32_t DC = 0, AC = 1, OHMS = AbstractHardwareOscilloscopeUSB::COUPLING_RESISTANCE;

// The top three bits carry the coupling: 000 for AC, 010 for DC and 111 for resistance, which wins
// whatever the dc flag says (0xE4 without it, 0xE2 with it).
TEST(QJ9Protocol, RelayCodeIsTheRangeBitsWithTheCouplingBits)
{
    struct Case {
        std::size_t range;
        bool dc, resistance;
        uint8_t code;
    };
    // Range 20 is past the last range, yet gives the same low bits as range 8: 0x08 here against
    // 0x48 with the DC bit. An index that is too high therefore has a defined code and does not
    // fail.
    const Case cases[] = {
        {0, false, false, 0x12}, {3, true, false, 0x54}, {8, true, false, 0x48},
        {4, false, true, 0xE4},  {1, true, true, 0xE2},  {20, false, false, 0x08},
    };
    for (const Case& c : cases)
        EXPECT_EQ(relayCodeQJ9(c.range, c.dc, c.resistance), c.code) << "range " << c.range;
}

// After the leading 36 comes one group: the target, the number of data bytes, then the data. Here
// that is target 0x20, one byte, 0x54. The offset frames below repeat the same group for each DAC
// word.
TEST(QJ9Protocol, RelayFrameGoesToTheChannelsTarget)
{
    const SpiFrameQJ9 frame = relayFrameQJ9(2, 0x54);
    EXPECT_EQ(frame.bytes, (std::vector<uint8_t> {36, 0x20, 1, 0x54}));
    EXPECT_EQ(frame.replyLength, 3u);
}

// Both bytes of a DAC word go out with their bits reversed. For the value 0x1234 kind 1 sends only
// the low byte: 0x34 is 00110100, which reversed is 00101100 or 0x2C.
TEST(QJ9Protocol, OffsetFramesCarryBitReversedDacWords)
{
    struct Case {
        const char* name;
        uint16_t kind;
        std::size_t channel;
        uint16_t value;
        std::vector<uint8_t> bytes;
        std::size_t reply;
    };
    // Kind 2 sends three words: the high byte minus 1, the high byte plus 1, then the low byte.
    // For 0x8001 these are 0x7F, 0x81 and 0x01, reversed to 0xFE, 0x81 and 0x80. At the ends the
    // neighbour is held instead of wrapping: high byte 0 gives 0 and 1, and high byte 255 gives
    // 254 and 255. The reply is two bytes longer than the number of words, so 3 for one word and 5
    // for three.
    const Case cases[] = {
        {"8-bit offsets: one word with the low byte", 1, 3, 0x1234, {36, 8, 2, 0xC0, 0x2C}, 3},
        {"16-bit, first pair", 2, 1, 0x8001, {36, 8, 2, 0x80, 0xFE, 8, 2, 0xA0, 0x81, 8, 2, 0xC0, 0x80}, 5},
        {"16-bit, second pair, high byte 0 held",
         2,
         2,
         0x0000,
         {36, 4, 2, 0x00, 0x00, 4, 2, 0x20, 0x80, 4, 2, 0x40, 0x00},
         5},
        {"16-bit, high byte 255 held",
         2,
         3,
         0xFF10,
         {36, 4, 2, 0x80, 0x7F, 4, 2, 0xA0, 0xFF, 4, 2, 0xC0, 0x08},
         5},
    };
    for (const Case& c : cases) {
        const SpiFrameQJ9 frame = offsetFrameQJ9(c.kind, c.channel, c.value);
        EXPECT_EQ(frame.bytes, c.bytes) << c.name;
        EXPECT_EQ(frame.replyLength, c.reply) << c.name;
    }
}

// The distance from the middle is scaled by gain / 32768 and the result is rounded and held to 16
// bits. For 0.75 with gain 16384: 0.25 * 65536 = 16384, halved to 8192, plus 32768 gives 40960.
// Full scale would be 65536, so 1.0 ends at 65535, and -3.0 ends at 0.
TEST(QJ9Protocol, TriggerLevelCodeAppliesTheGainAroundTheMiddle)
{
    struct Case {
        double fraction;
        uint16_t gain;
        uint16_t code;
    };
    const Case cases[] = {
        {0.5, 32768, 32768}, {0.6, 32768, 39322},  {1.0, 32768, 65535},
        {0.0, 32768, 0},     {0.75, 16384, 40960}, {-3.0, 32768, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(triggerLevelCodeQJ9(c.fraction, c.gain), c.code) << c.fraction << " gain " << c.gain;
}

// The packet expected: opcode 5 and the named bytes, every other byte 0.
ConfigurePacketQJ9 packetWith(std::initializer_list<std::pair<std::size_t, uint8_t>> bytes)
{
    // The braces zero the whole packet. The comparison covers all the bytes, so a byte the encoder
    // sets without being named in the case fails the test.
    ConfigurePacketQJ9 p {};
    p[0] = 5;
    for (const auto& [at, value] : bytes)
        p[at] = value;
    return p;
}

TEST(QJ9Protocol, ConfigurePacketByteByByte)
{
    // The other three field sets are copies of this one, so bytes 4 to 9 are the same in all four
    // packets: the divider 0x01020304 low byte first as 4, 3, 2, 1, and 900 = 0x0384 as 0x84, 3.
    ConfigurePacketFieldsQJ9 plain;
    plain.resolution = 8;
    plain.divider = 0x01020304;
    plain.postSamples = 900;
    plain.validPreSamples = 0;

    // Distinct bytes in each value show both position and byte order: the time-out 0x00ABCDEF
    // lands as EF, CD, AB from byte 16. A trigger entry takes five bytes (low, high, kind), which
    // puts entry 1 at byte 29 and the input kind at 44, after four entries.
    ConfigurePacketFieldsQJ9 armed = plain;
    armed.armed = true;
    armed.timeoutActive = true;
    armed.combined = true;
    armed.resolution = 14;
    armed.validPreSamples = 120;
    armed.trigger.timeoutSamples = 0x00ABCDEF;
    armed.trigger.sources = 0x12;
    armed.trigger.entries[1] = {0x1111, 0x2222, 3};
    armed.trigger.inputKind = 1;

    // The time-out is active here but no sample count is set, so bytes 16 to 18 stay 0 and only
    // the flag 0x08 in byte 1 tells this packet from the unarmed block. Resolution 12 leaves byte
    // 3 at 0, just as 8 does.
    ConfigurePacketFieldsQJ9 tenaxil = plain;
    tenaxil.timeoutActive = true;
    tenaxil.resolution = 12;

    ConfigurePacketFieldsQJ9 stream = plain;
    stream.stream = true;
    stream.resolution = 16;
    stream.streamPacketSize = 512;
    stream.streamChannels = {true, false, true, false};

    struct Case {
        const char* name;
        ConfigurePacketFieldsQJ9 fields;
        ConfigurePacketQJ9 packet;
    };
    // Byte 12 holds the valid pre-samples plus 7: 0 gives 7 and 120 gives 127. Byte 3 follows the
    // resolution: 0 for 8 and 12 bits, 1 for 14, 2 for 16. Byte 22 is 2 in the two blocks without
    // an armed trigger and 0 in the armed block and the stream.
    const Case cases[] = {
        {"unarmed block", plain,
         packetWith({{2, 0x01}, {4, 4}, {5, 3}, {6, 2}, {7, 1}, {8, 0x84}, {9, 3}, {12, 7}, {22, 2}})},
        {"armed block with time-out and input", armed,
         packetWith({{1, 0x1A},  {2, 0x21},  {3, 1},     {4, 4},     {5, 3},     {6, 2},     {7, 1},
                     {8, 0x84},  {9, 3},     {12, 127},  {16, 0xEF}, {17, 0xCD}, {18, 0xAB}, {23, 0x12},
                     {29, 0x11}, {30, 0x11}, {31, 0x22}, {32, 0x22}, {33, 3},    {44, 1}})},
        {"time-out without armed trigger (Tenaxil)", tenaxil,
         packetWith(
             {{1, 0x08}, {2, 0x01}, {4, 4}, {5, 3}, {6, 2}, {7, 1}, {8, 0x84}, {9, 3}, {12, 7}, {22, 2}})},
        {"stream with two channels", stream,
         packetWith({{1, 0x01},
                     {2, 0x07},
                     {3, 2},
                     {4, 4},
                     {5, 3},
                     {6, 2},
                     {7, 1},
                     {8, 0x84},
                     {9, 3},
                     {12, 7},
                     {21, 2},
                     {45, 0x10},
                     {46, 0x54},
                     {49, 3}})},
    };
    for (const Case& c : cases)
        EXPECT_EQ(encodeConfigurePacketQJ9(c.fields), c.packet) << c.name;
}

// The post-samples are the length less the requested pre-samples, 1000 - 250 = 750. The valid
// pre-samples are passed on as they are and may exceed the requested ones, as 270 does here,
// without changing that difference.
TEST(QJ9StartPlan, PacketHeaderCountsPostAndValidPreSamples)
{
    RecordWindowQJ9 w;
    w.armed = true;
    w.timeoutActive = true;
    w.bits = 14;
    w.length = 1000;
    w.preSamples = 250;
    w.validPreSamples = 270;
    w.divider = 9;
    const ConfigurePacketFieldsQJ9 f = packetHeaderQJ9(w);
    EXPECT_TRUE(f.armed);
    EXPECT_TRUE(f.timeoutActive);
    EXPECT_FALSE(f.stream);
    EXPECT_EQ(f.resolution, 14);
    EXPECT_EQ(f.divider, 9u);
    EXPECT_EQ(f.postSamples, 750u);
    EXPECT_EQ(f.validPreSamples, 270u);
}

// A channel that is enabled and has its trigger on, so its kind and levels do reach the trigger
// records. The hysteresis belongs to the first level only; the second gets 0. The range keeps its
// default.
OscilloscopeChannelSettings triggerChannel(uint32_t coupling, uint32_t kind, std::array<double, 2> levels,
                                           double hysteresis)
{
    OscilloscopeChannelSettings cs;
    cs.enabled = 1;
    cs.coupling = coupling;
    cs.triggerEnabled = 1;
    cs.triggerKind = kind;
    cs.levels = levels;
    cs.hystereses = {hysteresis, 0};
    return cs;
}

// A gain of 32768 leaves a level unscaled, so the expected codes below are simply the fraction
// times 65536, rounded.
CalibrationQJ9 unityCalibration()
{
    CalibrationQJ9 cal;
    for (auto& ch : cal.channels)
        ch.gains.fill(32768);
    return cal;
}

TEST(QJ9StartPlan, TriggerEntriesByKind)
{
    struct Case {
        const char* name;
        OscilloscopeChannelSettings channel;
        TriggerEntryQJ9 entry;
    };
    // For kinds 0 and 1 the high field holds the level and the low field the level moved by the
    // hysteresis, so for a falling edge low is the larger number: 0.95 + 0.1 is held at 65535
    // while 0.95 gives 62259. Windows are sorted, so 0.7 and 0.3 still give 19661 and 45875. For
    // resistance the middle code stands for 0 V: 0.0490566 / 0.2 * 32768 + 32768 = 40805.
    const Case cases[] = {
        {"rising: hysteresis below", triggerChannel(DC, 0, {0.6, 0}, 0.1), {32768, 39322, 0}},
        {"falling: hysteresis above, held at the top",
         triggerChannel(AC, 1, {0.95, 0}, 0.1),
         {65535, 62259, 1}},
        {"window: bounds in order", triggerChannel(DC, 2, {0.7, 0.3}, 0), {19661, 45875, 2}},
        {"window kind 3", triggerChannel(DC, 3, {0.3, 0.7}, 0), {19661, 45875, 3}},
        // Resistance range 0 (100 Ω) measures in 0.2 V; the model a = {0.1, 1, 1, 1} gives
        // 0.0490566 V for 50 Ω.
        {"resistance through the model", triggerChannel(OHMS, 2, {0.0, 0.5}, 0), {32768, 40805, 2}},
    };
    CalibrationQJ9 cal = unityCalibration();
    cal.channels[2].resistance = {0.1, 1, 1, 1};
    for (const Case& c : cases) {
        OscilloscopeSettings s;
        s.channels.resize(4);
        s.channels[2] = c.channel;
        const TriggerRecordsQJ9 t = triggerRecordsQJ9(s, cal, RecordWindowQJ9 {});
        // Source bit 2 stands for channel 2, the one channel set up. The other entries stay 0, and
        // the default window has no active time-out, so no sample count is made.
        EXPECT_EQ(t.sources, 0x04) << c.name;
        EXPECT_EQ(t.entries[2].low, c.entry.low) << c.name;
        EXPECT_EQ(t.entries[2].high, c.entry.high) << c.name;
        EXPECT_EQ(t.entries[2].kind, c.entry.kind) << c.name;
        EXPECT_EQ(t.entries[0].low, 0) << c.name;
        EXPECT_FALSE(t.timeoutSamples) << c.name;
    }
}

// Source bits 0 to 3 belong to the channels and bit 4 to the trigger input, so channel 1 and the
// input together give 0x12. The time-out is converted with the window's rate: 1e-3 s * 1e6 = 1000
// samples.
TEST(QJ9StartPlan, TriggerSourcesGainTimeoutAndInput)
{
    CalibrationQJ9 cal = unityCalibration();
    // Half gain on the triggering channel alone shows that the channel's own calibration is used:
    // 0.75 becomes 40960 and not 49152, while 0.5 stays at the middle.
    cal.channels[1].gains.fill(16384);
    OscilloscopeSettings s;
    s.channels.resize(4);
    s.channels[0] = triggerChannel(DC, 0, {0.5, 0}, 0);
    s.channels[0].enabled = 0; // a disabled channel triggers nothing
    s.channels[1] = triggerChannel(DC, 2, {0.75, 0.5}, 0);
    s.channels[3] = triggerChannel(DC, 1, {0.5, 0}, 0);
    // This channel is enabled but its trigger is off, which must also keep it out of the sources.
    s.channels[3].triggerEnabled = 0;
    s.triggerTimeout = 1e-3;
    s.triggerInputs.resize(1);
    s.triggerInputs[0].enabled = 1;
    s.triggerInputs[0].kind = 1;
    RecordWindowQJ9 w;
    w.timeoutActive = true;
    w.rate = 1e6;

    const TriggerRecordsQJ9 t = triggerRecordsQJ9(s, cal, w);
    EXPECT_EQ(t.sources, 0x12);
    EXPECT_EQ(t.entries[1].low, 32768);
    EXPECT_EQ(t.entries[1].high, 40960);
    EXPECT_EQ(t.entries[0].high, 0);
    EXPECT_EQ(t.inputKind, 1);
    ASSERT_TRUE(t.timeoutSamples);
    EXPECT_EQ(*t.timeoutSamples, 1000u);

    s.triggerInputs[0].kind = 0;
    EXPECT_EQ(triggerRecordsQJ9(s, cal, w).inputKind, 0);
}

// Kinds 0 to 3 are the ones with an encoding. The channel has to be enabled with its trigger on,
// as triggerChannel() makes it, or the kind might never be looked at.
TEST(QJ9StartPlan, UnsupportedTriggerKindThrows)
{
    OscilloscopeSettings s;
    s.channels = {triggerChannel(DC, 4, {0.5, 0}, 0)};
    EXPECT_THROW(triggerRecordsQJ9(s, unityCalibration(), RecordWindowQJ9 {}), std::runtime_error);
}

} // namespace
} // namespace Morvak
