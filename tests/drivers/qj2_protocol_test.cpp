// The QJ2 start's encoders and plans without a bus: the relay and DAC commands, the trigger
// level codes and levels by kind, the packet's mode fields for each kind of start, and the
// 34-byte packet byte by byte for a triggered block and a stream.
#include "drivers/qj2/hardware_oscilloscope_qj2.h"
#include "drivers/qj2/protocol_qj2.h"
#include "drivers/qj2/startplan_qj2.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace Morvak {
namespace {

using namespace Morvak::QJ2;

// Checks each stage of a start on its own, against literal bytes and values. In the tested code, a
// record window becomes header fields, channel settings become a pair of levels with a board kind,
// a level becomes a 16-bit code, and the filled fields become the packet. Each test builds its own
// inputs instead of passing on another stage's result, so a failure points at one function.
// Nothing is shared between the tests, and they can run in any order.
TEST(QJ2Protocol, FrontEndCommands)
{
    // The index goes in as it is and the 16-bit relay word follows low byte first: 0x8832 becomes
    // 0x32, 0x88.
    EXPECT_EQ(relayCommandQJ2(1, 0x8832), (std::array<uint8_t, 4> {0xF0, 1, 0x32, 0x88}));

    struct DacCase {
        const char* name;
        std::array<uint8_t, 8> command, expected;
    };
    // After 0xF1 and the index come three words, high byte first, whose bits 8 to 11 hold a DAC
    // number: 0, 4, 2 for set A and 1, 5, 3 for set B. In set B the first argument is spread by
    // one each way before the number goes in: 0x1234 gives 0x1235 and 0x1233, sent as 0x1135 and
    // 0x1533, while 0xA0FF becomes 0xA3FF. In set A the second word's low byte is 2 below the
    // first's, so 0x0A gives 0x0A and 0x08.
    const DacCase cases[] = {
        {"set A", dacSetACommandQJ2(0, 0x0A, 0x34), {0xF1, 0, 0x00, 0x0A, 0x04, 0x08, 0x02, 0x34}},
        {"set A, high 2", dacSetACommandQJ2(1, 2, 0x55), {0xF1, 1, 0x00, 0x02, 0x04, 0x00, 0x02, 0x55}},
        {"set B, the DAC numbers replace bits 8 to 11",
         dacSetBCommandQJ2(1, 0x0800, 0x0123),
         {0xF1, 1, 0x01, 0x01, 0x05, 0xFF, 0x03, 0x23}},
        {"set B, top nibble kept",
         dacSetBCommandQJ2(0, 0x1234, 0xA0FF),
         {0xF1, 0, 0x11, 0x35, 0x15, 0x33, 0xA3, 0xFF}},
    };
    for (const DacCase& c : cases)
        EXPECT_EQ(c.command, c.expected) << c.name;
}

TEST(QJ2Protocol, TriggerLevelCode)
{
    // 0.3 of the 16-bit scale lies between 19660 and 19661, so its row shows that codes are
    // rounded and not cut off. The last three rows pin the ends: 1.0 must give the highest code
    // instead of wrapping to 0, and a negative level stops at 0.
    const std::pair<double, uint16_t> cases[] = {
        {0.5, 32768}, {0.25, 16384}, {0.3, 19661}, {1.0, 65535}, {0.0, 0}, {-1.0, 0},
    };
    for (const auto& [level, code] : cases)
        EXPECT_EQ(triggerLevelCodeQJ2(level), code) << level;
}

// Starts from zeros plus the four bytes that both expected packets have in common, then writes the
// listed offsets. An unlisted byte is therefore still compared, as 0 or as its common value.
ConfigurePacketQJ2 packetWith(std::initializer_list<std::pair<std::size_t, uint8_t>> bytes)
{
    ConfigurePacketQJ2 p {};
    p[0] = 5;
    p[2] = 1;
    p[12] = 2;
    p[30] = 1;
    for (const auto& [at, value] : bytes)
        p[at] = value;
    return p;
}

TEST(QJ2Protocol, ConfigurePacketByteByByte)
{
    // Unequal byte values expose a swapped order: 900 is 0x0384 and lands as 0x84, 3 at bytes 4
    // and 5, while the time-out 0x1234 goes high byte first into bytes 32 and 33. The rate code's
    // upper half, 3, sits in byte 10, right after the low byte.
    ConfigurePacketFieldsQJ2 block;
    block.triggered = true;
    block.timeout = true;
    block.samples = 900;
    block.rateCode = 0x00030026;
    block.clockSource0 = true;
    block.trigger.mode = 3;
    block.trigger.sources = 0x41;
    block.trigger.entries[0] = {0x1111, 0x2222, 1};
    block.trigger.entries[1] = {0x0102, 0x0304, 9};
    block.trigger.inputKind = 3;
    block.trigger.timeoutSteps = 0x1234;

    ConfigurePacketFieldsQJ2 stream;
    stream.stream = true;
    stream.streamTransfer = 7;
    stream.rateCode = 0x27;
    stream.streamLayout = true;
    stream.trigger.mode = 2;
    stream.trigger.sources = 0x80;

    EXPECT_EQ(encodeConfigurePacketQJ2(block),
              packetWith({{1, 0x0A},  {4, 0x84},  {5, 3},     {9, 0x27},  {10, 3},    {14, 3},
                          {15, 0x41}, {17, 0x11}, {18, 0x11}, {19, 0x22}, {20, 0x22}, {21, 1},
                          {22, 0x02}, {23, 0x01}, {24, 0x04}, {25, 0x03}, {26, 9},    {27, 3},
                          {28, 0xFF}, {29, 1},    {31, 22},   {32, 0x12}, {33, 0x34}}));
    // Bit 0 of the rate code's low byte is the clock source's, not the code's.
    EXPECT_EQ(encodeConfigurePacketQJ2(stream),
              packetWith({{1, 0x01}, {8, 7}, {9, 0x26}, {14, 2}, {15, 0x80}, {28, 0xFF}, {31, 43}}));
}

TEST(QJ2StartPlan, PacketHeaderByKindOfStart)
{
    struct Case {
        const char* name;
        RecordWindowQJ2 window;
        bool highSpeed;
        bool stream, triggered, timeout, streamLayout;
        uint32_t samples;
        uint8_t transfer, mode, sources;
    };
    RecordWindowQJ2 tenaxilBlock;
    tenaxilBlock.tenaxil = tenaxilBlock.block = true;
    tenaxilBlock.length = 1000;
    tenaxilBlock.bits = 12;
    RecordWindowQJ2 tenaxilStream = tenaxilBlock;
    tenaxilStream.block = false;
    tenaxilStream.stream = true;
    RecordWindowQJ2 stream;
    stream.stream = true;
    stream.bits = 12;
    stream.length = 5000;
    RecordWindowQJ2 stream8 = stream;
    stream8.bits = 8;
    RecordWindowQJ2 block;
    // Only the part after the trigger is counted: 1000 samples less 250 pre-samples leaves 750.
    block.block = true;
    block.timeout = true;
    block.length = 1000;
    block.preSamples = 250;
    RecordWindowQJ2 allPre = block;
    // 1000 less 1000 would leave nothing to record after the trigger, yet the header must still
    // ask for 1 sample.
    allPre.timeout = false;
    allPre.preSamples = 1000;
    const Case cases[] = {
        {"Tenaxil block", tenaxilBlock, false, false, false, true, false, 1000, 0, 0, 0x80},
        {"Tenaxil stream", tenaxilStream, true, false, false, true, true, 0, 7, 2, 0x80},
        {"stream, full speed", stream, false, true, false, false, true, 0, 4, 2, 0x80},
        {"8-bit stream, high speed", stream8, true, true, false, false, true, 0, 8, 2, 0x80},
        {"block with a time-out", block, false, false, true, true, false, 750, 0, 0, 0},
        {"block of pre-samples only", allPre, false, false, true, false, false, 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const ConfigurePacketFieldsQJ2 f = packetHeaderQJ2(c.window, false, c.highSpeed);
        EXPECT_EQ(f.stream, c.stream) << c.name;
        EXPECT_EQ(f.triggered, c.triggered) << c.name;
        EXPECT_EQ(f.timeout, c.timeout) << c.name;
        EXPECT_EQ(f.streamLayout, c.streamLayout) << c.name;
        EXPECT_EQ(f.samples, c.samples) << c.name;
        EXPECT_EQ(f.streamTransfer, c.transfer) << c.name;
        EXPECT_EQ(f.trigger.mode, c.mode) << c.name;
        EXPECT_EQ(f.trigger.sources, c.sources) << c.name;
    }
}

TEST(QJ2StartPlan, TriggerLevelsByKind)
{
    struct Case {
        uint32_t kind;
        std::array<double, 2> levels;
        double hysteresis;
        double a, b;
        uint8_t boardKind;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Kind 0 puts the hysteresis below the level (0.6 - 0.1 = 0.5) and kind 1 above it (0.95 +
    // 0.1), held within 0 and 1. Kind 2 passes both levels on in order, and kind 3 swaps them. A
    // NaN level must come out as 0 in the first place and stay NaN in the second.
    const Case cases[] = {
        {0, {0.6, 0}, 0.1, 0.5, 0.6, 1},   {0, {0.05, 0}, 0.1, 0.0, 0.05, 1}, {0, {nan, 0}, 0.1, 0.0, nan, 1},
        {1, {0.95, 0}, 0.1, 1.0, 0.95, 2}, {2, {0.7, 0.3}, 0, 0.7, 0.3, 9},   {3, {0.7, 0.3}, 0, 0.3, 0.7, 5},
    };
    for (const Case& c : cases) {
        OscilloscopeChannelSettings cs;
        cs.triggerKind = c.kind;
        cs.levels = c.levels;
        cs.hystereses = {c.hysteresis, 0};
        const TriggerLevelsQJ2 t = triggerLevelsQJ2(cs);
        EXPECT_DOUBLE_EQ(t.first, c.a) << "kind " << c.kind;
        // NaN compares unequal to itself, so the equality check below would fail even on the right
        // result.
        if (std::isnan(c.b))
            EXPECT_TRUE(std::isnan(t.second));
        else
            EXPECT_DOUBLE_EQ(t.second, c.b) << "kind " << c.kind;
        EXPECT_EQ(t.kind, c.boardKind) << "kind " << c.kind;
    }
    OscilloscopeChannelSettings unsupported;
    unsupported.triggerKind = 4;
    EXPECT_THROW(triggerLevelsQJ2(unsupported), std::runtime_error);
}

} // namespace
} // namespace Morvak
