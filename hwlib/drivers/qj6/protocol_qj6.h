// The QJ6 family's packet and register encodings, all pure: the front ends' relay codes, the
// 63-byte acquisition packet with its trigger entries, and the FPGA registers a start writes, so
// that their bytes can be checked without a bus. The clock synthesizer, a device with a lock, is
// synthesizer_qj6's.
#pragma once

#include "hardware/oscilloscope_records.h"
#include "hardware/trigger_records.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace Morvak::QJ6 {

// ---- front ends ----

// The couplings of the channel settings.
namespace CouplingQJ6 {
inline constexpr uint32_t DCV = 0, ACV = 1, DCA = 2, ACA = 3, OHM = 4;
} // namespace CouplingQJ6

// The relay code of channel 1 or 2 and the voltage range its front end uses: the range itself
// for voltage couplings, the divider's voltage range for resistance (ohm kinds 1, 2 and 3, the
// low or high side in bits 0-1), the probe test's own for a Tenaxil start (its phase picks the
// source); bit 0x80 for DC and resistance coupling outside a probe test. Throws
// std::out_of_range for a range beyond the tables.
struct FrontEndRelayQJ6 {
    uint32_t voltageRange = 0;
    uint8_t code = 0;
};
FrontEndRelayQJ6 frontEndRelayQJ6(uint32_t coupling, std::size_t range, int ohmKind, bool tenaxil,
                                  int32_t tenaxilPhase);
// The time the relays need to settle when a channel leaves its resistance source (bits 0-1 of
// the previous code set, 0xFFFF meaning none written) for the voltage range; 0 otherwise.
uint32_t relaySettleMsQJ6(uint16_t previousCode, uint8_t code, uint32_t voltageRange);
// A resistance range's voltage range and whether it measures on the high side (ohm kinds 2 and
// 3 have such a table; kind 0 shares kind 3's). Throws std::out_of_range beyond the table.
struct OhmRangeQJ6 {
    uint32_t voltageRange = 0;
    bool highSide = false;
};
OhmRangeQJ6 ohmRangeQJ6(int ohmKind, std::size_t range);
// The resistance ranges kind 2's table covers, which the trigger level rescaling checks first.
inline constexpr std::size_t QJ6_OHM_RANGES = 14;

// Channel 3: its relay word (I2C 0x23) and the offsets in the channel-3 calibration table of its
// two DAC words and its two trim bytes, by coupling, range and clock mode. A disabled channel
// has relay 0x20 and no table entries. Throws std::out_of_range for a range beyond the tables
// and std::runtime_error for an unknown coupling.
struct Channel3FrontQJ6 {
    uint16_t relay = 0x20;
    std::size_t dacWords = 0;
    std::size_t trimBytes = 0;
};
Channel3FrontQJ6 channel3FrontQJ6(bool enabled, uint32_t coupling, std::size_t range, int32_t clockMode);

// ---- the start's registers ----

// Samples one count of the packet's fields and of the time-out stands for: 8 in clock mode 0, 4
// in mode 1, 1 in mode 3 (register 110 of a cable combination takes it too).
uint64_t samplesPerCountQJ6(int32_t clockMode);
// Register 4: the ADC's sample format (mode 3: 5 for 16 bits, else 1; 0 in the fast modes).
uint8_t adcFormatRegisterQJ6(int32_t clockMode, uint8_t bits);
// The sample clock divider of a rate in a clock mode (base 5e8, 2e8, 1e8), 1 to 2^32 - 1.
uint32_t sampleClockDividerQJ6(int32_t clockMode, double rate);
// Register 68 (enabled trigger inputs), 69 (those of kind 0) and whether an input of the first
// three or of the last three is enabled; none in a probe test.
struct TriggerInputsQJ6 {
    uint8_t enabled = 0;
    uint8_t kindZero = 0;
    bool low = false;
    bool high = false;
};
TriggerInputsQJ6 triggerInputsQJ6(std::span<const TriggerInputSettings> inputs, bool tenaxil);
// Register 125: bit k for enabled output k (of the first three), bit 4 + k when its event is 4.
uint8_t triggerOutputsRegisterQJ6(std::span<const TriggerOutputSettings> outputs);
// Register 97: the trigger time-out in counts of the clock mode; 2 when unarmed or none is
// given, 0x80000000 for -1 (for ever), else 2 to 0x7FFFFFFF.
uint32_t triggerTimeoutRegisterQJ6(bool armed, double timeout, int32_t clockMode, double rate);

// The acquisition packet's pre-sample and post-trigger fields (bytes 6-9 and 10-13), in 64 bits so
// that the start can refuse a field beyond 32 bits, and the samples one count of them stands for
// (8; 4 in clock mode 1, 1 in mode 3). Post: the samples after the trigger, delay included,
// rounded up to whole counts, plus 20 (24 with trigger inputs). Pre: the valid pre-samples with
// the pre-sample offset, 120 more on a cable combination, 200 more for a wireless master.
inline constexpr uint32_t QJ6_PRE_SAMPLE_OFFSET = 24;
struct RecordFieldsQJ6 {
    uint64_t pre = 0;
    uint64_t post = 0;
    uint64_t ticks = 8;
};
RecordFieldsQJ6 recordFieldsQJ6(int32_t clockMode, uint64_t recordLength, uint64_t pre, uint64_t usedPre,
                                uint64_t delay, bool triggerInputs, bool cable, bool wirelessMaster);

// The data path registers a start writes for a clock mode, two channels or one (the first or the
// second): 132, 133, 134-137, 138 and 139-146 (little-endian).
struct DataPathQJ6 {
    uint8_t r132 = 0, r133 = 0;
    std::array<uint8_t, 4> r134 {};
    uint8_t r138 = 0;
    uint64_t r139 = 0;
};
DataPathQJ6 dataPathQJ6(int32_t clockMode, bool singleChannel, bool firstChannel);

// ---- the acquisition packet ----

inline constexpr std::size_t QJ6_TRIGGER_ENTRY_SIZE = 17;
using TriggerEntryBytesQJ6 = std::array<uint8_t, QJ6_TRIGGER_ENTRY_SIZE>;
// A channel's 17-byte trigger entry (kind, control, mask, four 16-bit level words, two qualifier
// bytes and a 32-bit time) and its channel byte (registers 111 and 112). An unarmed channel's
// entry has its level words at 0xFFFF and everything else 0.
struct TriggerEntryQJ6 {
    TriggerEntryBytesQJ6 bytes {0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0};
    uint8_t channelByte = 0;
};
// The entry of an armed channel trigger (the table of kinds and conditions); the time is in
// samples at sampleRate. Throws std::runtime_error for a kind or condition the board lacks.
TriggerEntryQJ6 triggerEntryQJ6(const OscilloscopeChannelSettings& channel, int32_t clockMode,
                                double sampleRate);
// A level word of a channel measuring resistance: the comparators see the voltage across the
// input, while the host's levels are fractions of the resistance range. The word goes from the
// resistance scale to the voltage scale through the divider of the channel's resistance
// calibration (parallel the input's parallel resistance, series the series one, current the
// source value), with volts the voltage range the front end uses and ohms the resistance range.
struct OhmDividerQJ6 {
    double volts = 0;
    double ohms = 0;
    double parallel = 0;
    double series = 0;
    double current = 0;
};
// The divider of ohm kind 2 (constants: series low, series high, parallel, current) or 3
// (parallel, series low, series high; the current is the source's set value).
OhmDividerQJ6 ohmDividerQJ6(int ohmKind, bool highSide, const std::array<float, 4>& constants,
                            double sourceCurrent, double volts, double ohms);
uint16_t ohmLevelWordQJ6(uint16_t word, const OhmDividerQJ6& divider);
// The entry with its four level words taken to the voltage scale.
TriggerEntryQJ6 ohmTriggerEntryQJ6(TriggerEntryQJ6 entry, const OhmDividerQJ6& divider);

// The packet's two trigger entry slots and the channel bytes of registers 111 and 112. The first
// slot holds channel 1's entry, the second channel 3's when it is enabled, else channel 2's;
// register 112 takes channel 2's byte either way. In clock mode 0 both slots and both registers
// take channel 1's.
struct PacketTriggerEntriesQJ6 {
    TriggerEntryBytesQJ6 first {};
    TriggerEntryBytesQJ6 second {};
    uint8_t channelByte1 = 0;
    uint8_t channelByte2 = 0;
};
PacketTriggerEntriesQJ6 packetTriggerEntriesQJ6(const std::array<TriggerEntryQJ6, 3>& entries,
                                                bool thirdInSecondSlot, int32_t clockMode);

// Byte 18: 0x20 and 0x40 for an enabled trigger input of the first or last three, 0x10 on a
// cable combination.
uint8_t triggerSourceByteQJ6(bool inputLow, bool inputHigh, bool cable);
// Byte 1: 0x01 a stream, 0x02 an armed trigger of one segment, 0x10 a cable combination and 0x20
// its master (not in a probe test), 0x40 a probe test of ohm kind 3.
uint8_t packetFlagsQJ6(bool stream, bool armedSingleSegment, bool tenaxil, bool cable, bool master,
                       int ohmKind);
// Byte 62: the enabled set of channels 1 and 2 in bits 2-3, the clock mode in bits 0-1, 0x10 for
// 8 bits.
uint8_t channelModeByteQJ6(uint8_t enabledSet, int32_t clockMode, uint8_t bits);

inline constexpr uint32_t QJ6_PACKET_SIZE = 63;
using AcquisitionPacketQJ6 = std::array<uint8_t, QJ6_PACKET_SIZE>;
struct AcquisitionPacketFieldsQJ6 {
    uint8_t flags = 0;               // [1]
    uint32_t divider = 1;            // [2..5] divider - 1, 0 with the divide-by-5 path
    RecordFieldsQJ6 record;          // [6..9] pre, [10..13] post (each below 2^32)
    uint16_t dataPacketSize = 0;     // [16..17] a stream's; 0 in block mode
    uint8_t triggerSource = 0;       // [18]
    PacketTriggerEntriesQJ6 entries; // [19..35], [36..52]
    bool divideBy5 = false;          // [53] 3 and [54..57] 0x88442211, else 0 and 0xFF
    uint8_t channelMode = 0;         // [62]
};
// The packet as the instrument takes it: [0] is 5, [58..61] 0x10 0x32 0x54 0x76, the bytes not
// named above are 0.
AcquisitionPacketQJ6 encodeAcquisitionPacketQJ6(const AcquisitionPacketFieldsQJ6& fields);

} // namespace Morvak::QJ6
