// The QJ2 start's pure arithmetic: the record window's packet fields and the trigger levels of a
// channel, without a bus. The encoders that turn them into bytes are protocol_qj2's; the steps
// that write to the instrument are the driver's.
#pragma once

#include "drivers/qj2/protocol_qj2.h"
#include "hardware/oscilloscope_records.h"

#include <cstdint>

namespace Morvak::QJ2 {

// What the record window of a start settles, for the packet.
struct RecordWindowQJ2 {
    bool tenaxil = false;
    bool block = false;
    bool stream = false;
    bool timeout = false; // a trigger time-out other than "wait for ever"
    uint64_t length = 0;
    double rate = 0;
    uint8_t bits = 0;
    uint32_t rateCode = 0;
    uint64_t preSamples = 0;
};

// The packet's mode, rate and record fields from the window; a Tenaxil test and a stream start
// at once, a triggered block's trigger fields are left to the trigger step. highSpeed: the data
// endpoint takes 512-byte packets.
ConfigurePacketFieldsQJ2 packetHeaderQJ2(const RecordWindowQJ2& window, bool clockSource0, bool highSpeed);

// A channel's two trigger levels (fractions of the range) and the board's kind for its trigger
// kind. Throws std::runtime_error "Trigger kind not supported!" for a kind the board lacks.
struct TriggerLevelsQJ2 {
    double first = 0;  // the level the entry's first code takes (the hysteresis side of an edge)
    double second = 0; // the level its second code takes
    uint8_t kind = 0;
};
TriggerLevelsQJ2 triggerLevelsQJ2(const OscilloscopeChannelSettings& channel);

} // namespace Morvak::QJ2
