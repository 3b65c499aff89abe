// The QP2 start's encoders and plans without a bus: the trigger entry of each kind, the post-trigger
// count at its edges, and the 27-byte packet byte by byte for a triggered block, a block that waits
// for ever, an untriggered block and a stream.
#include "drivers/qp2/hardware_oscilloscope_qp2.h"
#include "drivers/qp2/protocol_qp2.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <stdexcept>
#include <utility>

namespace Morvak {
namespace {

using namespace Morvak::QP2;

// Builds settings and record windows by hand, passes them to the QP2 planning and encoding
// functions, and compares the results with numbers worked out in advance. The trigger entry and
// the packet header are first checked on their own. The last test then joins them as a start does:
// the header comes from the window, the trigger entry from the channel, and the encoder turns both
// into bytes. The tests share no state, only the two small builders for channels and expected
// packets.
OscilloscopeChannelSettings triggerChannel(uint32_t kind, double level0, double level1, double hysteresis)
{
    OscilloscopeChannelSettings channel;
    channel.triggerKind = kind;
    channel.levels = {level0, level1};
    channel.hystereses = {hysteresis, 0};
    return channel;
}

TEST(QP2StartPlan, TriggerEntryByKind)
{
    struct Case {
        const char* name;
        OscilloscopeChannelSettings channel;
        // For an edge, high holds the level and low the level moved by the hysteresis, so a
        // falling edge has low above high. For a window they are the lower and upper bounds.
        uint16_t low, high;
    };
    // Level and hysteresis are each scaled by 65535 and rounded before they are combined: 0.25
    // gives 16384 and 0.1 gives 6554, so the falling entry is 22938, where rounding 0.35 in one
    // step would give 22937. Results are held within 0..65535. The window kinds sort their two
    // levels and leave the hysteresis out.
    const Case cases[] = {
        {"rising, the hysteresis below", triggerChannel(0, 0.5, 0, 0.1), 26214, 32768},
        {"rising, the hysteresis held at 0", triggerChannel(0, 0.05, 0, 0.1), 0, 3277},
        {"rising, a level above the range", triggerChannel(0, 1.5, 0, 0), 65535, 65535},
        {"falling, the hysteresis above", triggerChannel(1, 0.25, 0, 0.1), 22938, 16384},
        {"falling, the hysteresis held at 65535", triggerChannel(1, 0.95, 0, 0.1), 65535, 62258},
        {"inside window, levels in order", triggerChannel(2, 0.25, 0.75, 0.1), 16384, 49151},
        {"outside window, levels swapped", triggerChannel(3, 0.75, 0.25, 0), 16384, 49151},
        {"inside window, a level below the range", triggerChannel(2, -0.5, 0.75, 0), 0, 49151},
    };
    for (const Case& c : cases) {
        const TriggerEntryQP2 entry = triggerEntryQP2(c.channel);
        EXPECT_EQ(entry.low, c.low) << c.name;
        EXPECT_EQ(entry.high, c.high) << c.name;
        EXPECT_EQ(entry.kind, c.channel.triggerKind) << c.name;
    }
    // Kinds past 3, the "none" value included, must throw rather than reach the probe as a trigger
    // entry.
    for (const uint32_t kind : {4u, OscilloscopeChannelSettings::TRIGGER_KIND_NONE})
        EXPECT_THROW(triggerEntryQP2(triggerChannel(kind, 0.5, 0.5, 0)), std::runtime_error) << kind;
}

TEST(QP2StartPlan, PostTriggerCount)
{
    // One more when the clock is divided, four fewer only when more than four are left.
    struct Case {
        uint64_t length, preSamples;
        uint32_t divider, post;
    };
    // The count can drop as the record's tail grows: with a divided clock, 3 samples left become 4
    // and stay 4, while 4 left become 5 and are sent as 1.
    const Case cases[] = {
        {1000, 250, 100, 747}, {1000, 250, 1, 746}, {1000, 1000, 1, 0},
        {1000, 997, 2, 4},     {1000, 996, 2, 1},   {5, 0, 1, 1},
    };
    for (const Case& c : cases) {
        RecordWindowQP2 window;
        window.length = c.length;
        window.preSamples = c.preSamples;
        window.divider = c.divider;
        EXPECT_EQ(packetHeaderQP2(window, 256).postSamples, c.post)
            << c.length << " " << c.preSamples << " " << c.divider;
    }
}

ConfigurePacketQP2 packetWith(std::initializer_list<std::pair<std::size_t, uint8_t>> bytes)
{
    // Starts from all zeros, so a byte that a case does not list is expected to be 0, and a stray
    // write by the encoder fails the comparison.
    ConfigurePacketQP2 p {};
    p[0] = 5;
    for (const auto& [at, value] : bytes)
        p[at] = value;
    return p;
}

TEST(QP2Protocol, ConfigurePacketByteByByte)
{
    struct Case {
        const char* name;
        RecordWindowQP2 window;
        uint16_t transferWords;
        OscilloscopeChannelSettings channel;
        ConfigurePacketQP2 expected;
    };
    RecordWindowQP2 triggered; // 1 MS/s, a quarter before the trigger, all of it valid
    triggered.blockTrigger = true;
    triggered.rate = 1e6;
    triggered.length = 1000;
    triggered.preSamples = triggered.validPreSamples = 250;
    triggered.divider = 100;
    triggered.timeoutSamples = 100000;
    // Keeps the 250 pre-samples but asks for none to be valid, so the post-trigger count stays 747
    // while byte 6 falls from 254 to 4.
    RecordWindowQP2 forEver = triggered;
    forEver.waitForEver = true;
    forEver.validPreSamples = 0;
    forEver.timeoutSamples = 0;
    RecordWindowQP2 untriggered = forEver;
    untriggered.blockTrigger = false;
    untriggered.waitForEver = false;
    RecordWindowQP2 stream; // 100 MS/s
    stream.stream = true;
    stream.rate = 1e8;
    stream.length = 5000;
    stream.divider = 1;
    // Multi-byte values go low byte first: 0xEB, 0x02 is 747, 0xA0, 0x86, 0x01 is the time-out of
    // 100000 samples, and the stream's 0x84, 0x13 is 5000 - 4. Byte 2 is the divider less one. In
    // byte 1, bit 0 marks a stream, bit 1 a block trigger, and bit 3 is clear only in the block
    // that waits for ever.
    const Case cases[] = {
        {"triggered block with a time-out", triggered, 256, triggerChannel(0, 0.5, 0, 0.1),
         packetWith({{1, 0x0A},
                     {2, 99},
                     {6, 254},
                     {10, 0xEB},
                     {11, 0x02},
                     {14, 0xA0},
                     {15, 0x86},
                     {16, 0x01},
                     {19, 0x01},
                     {20, 1},
                     {22, 0x66},
                     {23, 0x66},
                     {25, 0x80},
                     {26, 34}})},
        {"block that waits for ever", forEver, 256, triggerChannel(3, 0.75, 0.25, 0),
         packetWith({{1, 0x02},
                     {2, 99},
                     {6, 4},
                     {10, 0xEB},
                     {11, 0x02},
                     {19, 0x01},
                     {20, 1},
                     {21, 3},
                     {23, 0x40},
                     {24, 0xFF},
                     {25, 0xBF},
                     {26, 2}})},
        {"block without a trigger wait", untriggered, 256, triggerChannel(0, 0.5, 0, 0),
         packetWith({{1, 0x08},
                     {2, 99},
                     {6, 4},
                     {10, 0xEB},
                     {11, 0x02},
                     {19, 0x01},
                     {20, 3},
                     {23, 0x80},
                     {25, 0x80},
                     {26, 34}})},
        {"stream on a full-speed link", stream, 32, triggerChannel(1, 0.25, 0, 0),
         packetWith({{1, 0x09},
                     {6, 4},
                     {10, 0x84},
                     {11, 0x13},
                     {18, 32},
                     {20, 3},
                     {21, 1},
                     {23, 0x40},
                     {25, 0x40},
                     {26, 22}})},
    };
    for (const Case& c : cases) {
        ConfigurePacketFieldsQP2 fields = packetHeaderQP2(c.window, c.transferWords);
        // The trigger entry is filled in even for the untriggered block and the stream, whose
        // expected packets still carry the kind and levels in bytes 21 to 25.
        fields.trigger = triggerEntryQP2(c.channel);
        EXPECT_EQ(encodeConfigurePacketQP2(fields), c.expected) << c.name;
    }
}

} // namespace
} // namespace Morvak
