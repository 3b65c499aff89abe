// The QJ9 family's packet and register encodings: the SPI frames (opcode 36) that set an input's
// relays and offset DAC, and the 50-byte acquisition packet with its trigger entries. Every
// encoder is pure, so its bytes can be checked without a bus.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "drivers/qj9/calibration_qj9.h"

namespace Morvak::QJ9 {

// ---- the input relays and offset DACs ----

inline constexpr uint8_t OPCODE_SPI = 36;
// The relay bits of each voltage range (index 0 to 8), before the coupling bits.
inline constexpr std::array<uint8_t, RANGE_COUNT> RelayCodes {0x12, 0x22, 0x02, 0x14, 0x24,
                                                              0x04, 0x18, 0x28, 0x08};
// The SPI target of each channel's relays.
inline constexpr std::array<uint8_t, CHANNEL_COUNT> RelayTargets {0x80, 0x40, 0x20, 0x10};

// A voltage range's relay code: DC coupling adds 0x40, resistance coupling 0xC0 (the range is
// the voltage range the resistance range measures with). A range beyond the table takes its last.
uint8_t relayCodeQJ9(std::size_t voltageRange, bool dc, bool resistance);

// An SPI frame and the length of the reply it is answered with.
struct SpiFrameQJ9 {
    std::vector<uint8_t> bytes;
    std::size_t replyLength = 0;
};
SpiFrameQJ9 relayFrameQJ9(std::size_t channel, uint8_t code);
// offsetKind 2 (16-bit offsets): three DAC words to the channel pair's DAC, the high byte less and
// more one (held at 0 and 255) and the low byte; otherwise one word with the low byte. A DAC word
// goes high byte first, each byte's bit order reversed.
SpiFrameQJ9 offsetFrameQJ9(uint16_t offsetKind, std::size_t channel, uint16_t value);

// ---- the acquisition packet ----

inline constexpr std::size_t PACKET_SIZE = 50;
// Added to the valid pre-samples the packet asks for.
inline constexpr uint32_t PRE_SAMPLE_OFFSET = 7;
using ConfigurePacketQJ9 = std::array<uint8_t, PACKET_SIZE>;

// A channel's trigger entry: the two level codes and the trigger kind.
struct TriggerEntryQJ9 {
    uint16_t low = 0;
    uint16_t high = 0;
    uint8_t kind = 0;
};

// A level (a fraction of the range) as the code the comparator takes, with the channel's gain
// in the range (32768 = 1.0) applied around the middle.
uint16_t triggerLevelCodeQJ9(double fraction, uint16_t gain);

// The trigger part of the packet; all 0 for a measurement that arms no trigger.
struct TriggerRecordsQJ9 {
    std::optional<uint32_t> timeoutSamples;                // [16..19], and 0x20 in [2]
    uint8_t sources = 0;                                   // [23] channels 0x01 to 0x08, input 0x10
    std::array<TriggerEntryQJ9, CHANNEL_COUNT> entries {}; // [24 + 5 × channel], 5 bytes each
    uint8_t inputKind = 0;                                 // [44]
};

struct ConfigurePacketFieldsQJ9 {
    bool stream = false;          // [1] 0x01; [2] 0x07 rather than 0x01
    bool armed = false;           // [1] 0x02; an unarmed block has [22] = 2
    bool timeoutActive = false;   // [1] 0x08
    bool combined = false;        // [1] 0x10
    uint8_t resolution = 0;       // [3]: 0 for 12 bits or fewer, 1 for 14, 2 otherwise
    uint32_t divider = 0;         // [4..7]
    uint32_t postSamples = 0;     // [8..11]
    uint32_t validPreSamples = 0; // [12..15] with PRE_SAMPLE_OFFSET added
    TriggerRecordsQJ9 trigger;
    // A stream's transfer size [20..21] and its channels: a lane byte each from [45] on, and at
    // [49] twice their count less one.
    uint16_t streamPacketSize = 0;
    std::array<bool, CHANNEL_COUNT> streamChannels {};
};

// The packet as the configure command takes it (the bytes not named above are 0).
ConfigurePacketQJ9 encodeConfigurePacketQJ9(const ConfigurePacketFieldsQJ9& fields);

} // namespace Morvak::QJ9
