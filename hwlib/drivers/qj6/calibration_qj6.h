// The QJ6 oscilloscope's calibration as its EEPROM chunk tree holds it, and the raw-code
// limits derived from it.
//
// Tree: a "RIFF" container of form "EINS" with the data chunks "EIDT" (identity), "MDLN",
// "PCBV", "ETMP" and the list "ESCP" (a "RIFF" container of that form). "ESCP" holds the
// rate, stream, ADC and raw-code chunks and one "ECHN" list per channel, told apart by their
// "NUM " chunk (0 channel 1, 1 channel 2, 2 the third channel's "CHCD" table). All values are
// little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Morvak {
class EepromIFF;
class IffChunk;
} // namespace Morvak

namespace Morvak::QJ6 {

inline constexpr uint32_t QJ6_DEFAULT_RLMB = 67107840;
inline constexpr double QJ6_DEFAULT_MAX_STREAM_DATA_RATE = 40000000.0;
inline constexpr std::array<double, 3> QJ6_DEFAULT_MAX_RATES {5e8, 2e8, 1e8};
inline constexpr int16_t QJ6_NO_CALIBRATION_TEMPERATURE = static_cast<int16_t>(-32768);
inline constexpr uint32_t QJ6_CHANNEL3_TABLE_SIZE = 626;

// Which resistance chunk the two input channels carry: none, "EOHM", "EOH2" or "EOH3".
enum class OhmKindQJ6 : int32_t { None = 0, Ohm1 = 1, Ohm2 = 2, Ohm3 = 3 };

struct ChannelCalibrationQJ6 {
    std::array<double, 9> gain500 {};                   // "EBGS", channel 1 only; clock mode 0
    std::array<float, 9> gain200 {};                    // "EBGD"; clock mode 1
    std::array<int16_t, 9> gainWordQ {};                // "EBGQ"
    std::array<int16_t, 9> gain100 {};                  // "BGQP"; clock mode 3
    std::array<std::array<int16_t, 9>, 4> offsetDac {}; // "EOFF": [clock mode][input range]
    std::array<double, 4> tempCoefficient {};           // "EETC", per clock mode
    // The resistance chunk's bytes as stored (16 for "EOHM"/"EOH2", 32 for "EOH3"), zeros
    // when the channel has none.
    std::array<uint8_t, 32> ohm {};
};

struct CalibrationQJ6 {
    // Identity.
    std::vector<uint8_t> identification;                             // "EIDT" bytes, handed to the FX2 base
    std::string nameSuffix;                                          // "MDLN"
    std::optional<uint32_t> pcbVersion;                              // "PCBV"
    int16_t calibrationTemperature = QJ6_NO_CALIBRATION_TEMPERATURE; // "ETMP", degrees x 256

    // Whether the tree has the "ESCP" list. Without it the values below keep the defaults
    // of a list whose optional chunks are all absent, so no rate or raw limit is ever 0.
    bool hasScopeCalibration = false;
    std::array<double, 3> maxRate = QJ6_DEFAULT_MAX_RATES; // 500, 200, 100 MHz paths
    uint32_t rlmbValue = QJ6_DEFAULT_RLMB;
    double maxStreamDataRate = QJ6_DEFAULT_MAX_STREAM_DATA_RATE; // bytes per second
    std::array<uint8_t, 4> adcSetting {};                        // "EFSG", per clock mode
    std::array<uint16_t, 3> dataMin {0, 0, 0};                   // 12, 14, 16 bits
    std::array<uint16_t, 3> dataMax {4095, 16383, 65535};
    std::array<ChannelCalibrationQJ6, 2> channels {};
    OhmKindQJ6 ohmKind = OhmKindQJ6::None;
    std::array<uint8_t, 10> ohmCommon {};                     // "EOH3" of "ESCP": 8 bytes and a uint16
    std::array<uint8_t, QJ6_CHANNEL3_TABLE_SIZE> channel3 {}; // "CHCD"
};

// The identity at the top of the tree, alike for the oscilloscope's and the generator's
// calibration: "EIDT" (more than 33 bytes), "MDLN" (text up to its first zero byte), "PCBV"
// (exactly 4 bytes, else none).
struct IdentityQJ6 {
    std::vector<uint8_t> identification;
    std::string nameSuffix;
    std::optional<uint32_t> pcbVersion;
};
// The tree's root with its identity read into identity. Throws std::logic_error for no root or
// one that is not a "RIFF" of form "EINS", std::length_error for a missing or short "EIDT".
const IffChunk& readIdentityQJ6(const EepromIFF& eeprom, IdentityQJ6& identity);

// Reads the tree. Any fault (no "EINS" root, a required chunk missing or of the wrong
// size) throws AbstractHardware::ENoCalibration.
CalibrationQJ6 parseCalibrationQJ6(const EepromIFF& eeprom);

struct RawLimitsQJ6 {
    uint64_t minimum;
    uint64_t zero;
    uint64_t maximum;
    bool unipolarHalf; // maximum - zero >= zero - minimum
};

// The raw codes of the range bottom, zero and top for a resolution in bits and a clock mode:
// the 8/12/14/16-bit column (16 for anything else); in clock mode 3 at 12 bits the 14-bit
// column divided by 4.
RawLimitsQJ6 rawLimitsQJ6(const CalibrationQJ6& calibration, uint8_t resolution, int32_t clockMode);

} // namespace Morvak::QJ6
