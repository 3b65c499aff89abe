// The QJ2 family's packet and register encodings: the front ends' relay and DAC commands and the
// 34-byte acquisition packet with its trigger entries. Every encoder is pure, so its bytes can be
// checked without a bus.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace Morvak::QJ2 {

// ---- the front ends ----

// {0xF0, channel, word low, word high}.
std::array<uint8_t, 4> relayCommandQJ2(uint8_t channel, uint16_t word);
// The first DAC set: the high value to DAC 0, two less to DAC 4, the low value to DAC 2.
std::array<uint8_t, 8> dacSetACommandQJ2(uint8_t channel, uint16_t high, uint16_t low);
// The second DAC set as three words, high byte first: b + 1 to DAC 1, b - 1 to DAC 5, c to DAC 3
// (each word's bits 8 to 11 the DAC's number).
std::array<uint8_t, 8> dacSetBCommandQJ2(uint8_t channel, uint16_t b, uint16_t c);

// ---- the acquisition packet ----

inline constexpr std::size_t CONFIGURE_PACKET_SIZE_QJ2 = 34;
using ConfigurePacketQJ2 = std::array<uint8_t, CONFIGURE_PACKET_SIZE_QJ2>;

// A level (a fraction of the range) as its 16-bit code.
uint16_t triggerLevelCodeQJ2(double level);

// A channel's trigger entry: the two level codes and the board's trigger kind.
struct TriggerEntryQJ2 {
    uint16_t low = 0;
    uint16_t high = 0;
    uint8_t kind = 0;
};

// The bits of packet byte 15.
inline constexpr uint8_t SOURCE_INPUT_QJ2 = 0x04;       // input n adds 0x04 << n
inline constexpr uint8_t SOURCE_COMBINATION_QJ2 = 0x40; // the combination line
inline constexpr uint8_t START_AT_ONCE_QJ2 = 0x80;      // no trigger wait

// The trigger part of the packet.
struct TriggerFieldsQJ2 {
    uint8_t mode = 0;                          // [14]: 0 none, 2 own sources, 3 the combination line
    uint8_t sources = 0;                       // [15]: channels 0x01 and 0x02 and the bits above
    std::array<TriggerEntryQJ2, 2> entries {}; // [17 + 5 × channel], 5 bytes each
    uint8_t inputKind = 0;                     // [27]
    std::optional<uint16_t> timeoutSteps;      // [32..33], high byte first
};

struct ConfigurePacketFieldsQJ2 {
    bool stream = false;        // [1] 0x01
    bool triggered = false;     // [1] 0x02: a block waiting for its trigger
    bool timeout = false;       // [1] 0x08
    uint32_t samples = 0;       // [4..7]
    uint8_t streamTransfer = 0; // [8]
    uint32_t rateCode = 0;      // [9] its low byte without bit 0, [10..11] its bits 16 to 31
    bool clockSource0 = false;  // [9] bit 0
    bool streamLayout = false;  // [28..29] 255 and [31] 43 rather than 511 and 22
    TriggerFieldsQJ2 trigger;
};

// The packet as the configure command takes it ([0] 5, [2..3] 1, [12..13] 2, [30] 1; the bytes
// not named above are 0).
ConfigurePacketQJ2 encodeConfigurePacketQJ2(const ConfigurePacketFieldsQJ2& fields);

} // namespace Morvak::QJ2
