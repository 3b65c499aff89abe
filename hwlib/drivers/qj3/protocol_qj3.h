// The QJ3 family's packet and register encodings: the 112-byte acquisition block with its
// trigger records, the front ends' control words, the command packets of the start, and the
// firmware versions the auxiliary controllers must report. Every encoder is pure, so its bytes
// can be checked without a bus.
#pragma once

#include "core/runtime/version.h"
#include "hardware/trigger_records.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace Morvak::QJ3 {

// Firmware the QJ3 family's auxiliary controllers must report (0x30 to 0x33, and 0x34);
// a controller whose version does not satisfy it gets the library's image loaded.
extern const Version QorbitFirmwareVersion;
extern const Version Qorbit34FirmwareVersion;

// ---- channel front ends (the channel controller's control word and offset) ----

inline constexpr uint16_t DISABLED_OFFSET_QJ3 = 2048;
inline constexpr uint32_t DISABLED_CONTROL_QJ3 = 0x82400;
// While the combination's sync signal runs: every enabled channel's control word, and the
// offsets of the even- and odd-indexed channels.
inline constexpr uint32_t SYNC_CONTROL_QJ3 = 0x182600;
inline constexpr uint16_t SYNC_OFFSET_EVEN_QJ3 = 0;
inline constexpr uint16_t SYNC_OFFSET_ODD_QJ3 = 4095;
// The coupling bits: DC and resistance coupling add this; AC coupling adds nothing.
inline constexpr uint32_t DC_COUPLING_BITS_QJ3 = 0x800;

// range word (index 0 to 8) | bandwidth word (index 0 to 3) | coupling bits; indexes beyond
// the tables take their last entry.
uint32_t channelControlWordQJ3(uint32_t rangeWordIndex, uint32_t bandwidthIndex, uint32_t couplingBits);
// The resistance reference bits for a reference index: set A (a differential channel) without
// Terrabel 72 or 288, otherwise 8 or 256 (reference 1 the first of each pair).
uint32_t resistanceReferenceBitsQJ3(bool setA, bool terrabel, uint8_t reference);

// ---- the acquisition block (register 20), little-endian throughout ----

inline constexpr uint32_t QJ3_BLOCK_SIZE = 112;
using AcquisitionBlockQJ3 = std::array<uint8_t, QJ3_BLOCK_SIZE>;
inline constexpr std::size_t TRIGGER_RECORD_SIZE_QJ3 = 11;
using TriggerRecordQJ3 = std::array<uint8_t, TRIGGER_RECORD_SIZE_QJ3>;

// A channel's trigger record: its mode byte | 1, its event and sequence bytes, then four 16-bit
// thresholds.
TriggerRecordQJ3 encodeTriggerRecordQJ3(uint8_t modeByte, uint8_t eventByte, uint8_t sequenceByte,
                                        const std::array<uint16_t, 4>& thresholds);

// The decimation, core layout and word counts of the block.
struct BlockLayoutFieldsQJ3 {
    uint8_t resolutionCode = 0;             // [9]
    uint8_t sampleStep = 0;                 // [14] samples per word
    uint32_t phaseStep = 0;                 // [16..19] g - 1
    uint8_t decimation = 0;                 // [20] w - 1
    uint8_t phaseFlags = 0;                 // [21]
    std::array<uint8_t, 8> phaseOffsets {}; // [22..25] 4 bits each, low nibble first
    std::array<uint8_t, 8> coreMasks {};    // [26..33]
    std::array<uint8_t, 4> coreTiming {};   // [34..37]
    uint32_t postTriggerWords = 0;          // [38..41]
    uint32_t preTriggerWords = 0;           // [42..45]
};

// The trigger part of the block.
struct BlockTriggerFieldsQJ3 {
    uint8_t outputs = 0;                      // [13]
    uint32_t timeout = 0;                     // [47..50] in words
    uint8_t control = 0;                      // [51]
    std::array<TriggerRecordQJ3, 4> slots {}; // [52..95]
    uint8_t combination = 0;                  // [96]
    uint16_t modeA = 0;                       // [97..98]
    uint32_t time1 = 0;                       // [99..102] in samples
    uint8_t combination2 = 0;                 // [103]
    uint16_t modeB = 0;                       // [104..105]
    uint32_t time2 = 0;                       // [106..109] in samples
    uint8_t inputs = 0;                       // [110]
};

struct AcquisitionFieldsQJ3 {
    uint32_t transferUnit = 0;   // [0..3] a stream's transfer unit; 0 in block mode
    uint8_t channelCount = 0;    // [10]
    uint8_t acquisitionKind = 0; // [11]
    bool syncSignal = false;     // [111]
    BlockLayoutFieldsQJ3 layout;
    BlockTriggerFieldsQJ3 trigger;
};

// Byte 13: bits 0x01 and 0x02 for enabled outputs 1 and 2, 0x10 and 0x20 for those whose event
// is 4; outputs beyond the second are not the board's.
uint8_t triggerOutputsByteQJ3(std::span<const TriggerOutputSettings> outputs);
// Byte 110: 0x01 and 0x02 for enabled inputs 1 and 2, 0x10 and 0x20 for those of kind 0.
uint8_t triggerInputsByteQJ3(std::span<const TriggerInputSettings> inputs);

// The block as register 20 takes it ([15] is always 1; the bytes not named above are 0).
AcquisitionBlockQJ3 encodeAcquisitionBlockQJ3(const AcquisitionFieldsQJ3& fields);

// ---- command packets ----

// One register write inside a command transfer.
struct CommandPacketQJ3 {
    uint8_t reg = 0;
    std::vector<uint8_t> value;
};
// A 32-bit value as a packet takes it.
CommandPacketQJ3 commandPacket32QJ3(uint8_t reg, uint32_t value);
// Packets {0x77, register, length, 0, value...} back to back, zero-padded to fx3PacketSize.
std::vector<uint8_t> commandTransferQJ3(std::span<const CommandPacketQJ3> packets);

// The role bits of register 24's start value.
uint8_t startRolesQJ3(bool combined, bool master);
// The start transfer of a block: register 24 := 0, register 25 := 1, register 24 := 2 + roles.
std::vector<uint8_t> blockStartTransferQJ3(uint8_t roles);
// The start transfer of a stream: register 19 := 0x02, then 0x82, register 24 := 14 + roles.
std::vector<uint8_t> streamStartTransferQJ3(uint8_t roles);
// A stream's register 35 (channel mode) and register 15 (data routing word).
uint8_t streamChannelModeQJ3(uint32_t enabledCount);
uint32_t streamRoutingWordQJ3(uint32_t enabledCount, uint8_t bits);

} // namespace Morvak::QJ3
