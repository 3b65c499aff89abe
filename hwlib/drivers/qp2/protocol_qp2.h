// The QP2's packet and register encodings: the SPI command that sets the front end's offset and
// gain DACs, and the 27-byte acquisition packet. Every encoder is pure, so its bytes can be
// checked without a bus.
#pragma once

#include <array>
#include <cstdint>

namespace Morvak::QP2 {

// ---- the front end ----

inline constexpr uint8_t SPI_DAC_TARGET = 4;

// The 25-byte SPI command (opcode 36, six writes to target 4) for an offset and a gain word.
std::array<uint8_t, 25> dacCommandQP2(uint16_t offset, uint16_t gain);

// ---- the acquisition packet ----

inline constexpr std::size_t PACKET_SIZE = 27;
// Added to the valid pre-samples the packet asks for.
inline constexpr uint32_t PRE_SAMPLE_OFFSET = 4;
using ConfigurePacketQP2 = std::array<uint8_t, PACKET_SIZE>;

// A level (a fraction of the range) as its 16-bit code, clamped.
uint16_t triggerLevelCodeQP2(double fraction);

// The trigger entry: the two level codes and the trigger kind.
struct TriggerEntryQP2 {
    uint16_t low = 0;  // [22..23]
    uint16_t high = 0; // [24..25]
    uint8_t kind = 0;  // [21]
};

struct ConfigurePacketFieldsQP2 {
    bool stream = false;          // [1] 0x01; [26] 22
    bool blockTrigger = false;    // [1] 0x02; [20] 1 rather than 3
    bool waitForEver = false;     // [1] without 0x08; [26] of a block 2 rather than 34
    uint32_t divider = 1;         // [2..5] less one
    uint32_t validPreSamples = 0; // [6..9] with PRE_SAMPLE_OFFSET added
    uint32_t postSamples = 0;     // [10..13]
    uint32_t timeoutSamples = 0;  // [14..17]
    uint16_t transferWords = 0;   // [18..19]
    TriggerEntryQP2 trigger;
};

// The packet as the configure command takes it; multi-byte fields go low byte first.
ConfigurePacketQP2 encodeConfigurePacketQP2(const ConfigurePacketFieldsQP2& fields);

} // namespace Morvak::QP2
