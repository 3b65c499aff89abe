// The QJ3 oscilloscope's calibration and identity as its signed EEPROM chunk tree holds them.
//
// Tree: a "RIFF" container of form "EINS" with the data chunks "CALD", "ESN ", "EVID", "EWAR",
// "MDLN", "PCBV" and the container "ESCP", which holds the resolution, rate and memory chunks,
// the four ADC tables ("BRGA", "EDRA", "EFSG", "EOFF") and one "ECHN" container per channel,
// told apart by their "NUM " chunk. All values are little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace Morvak {
class EepromIFF;
}

namespace Morvak::QJ3 {

inline constexpr uint32_t QJ3_CHANNELS = 4;
inline constexpr uint32_t QJ3_DEFAULT_EXTRA_VALUE = 2;
inline constexpr double QJ3_DEFAULT_MAX_STREAM_DATA_RATE = 200000000.0;
inline constexpr uint32_t QJ3_DEFAULT_MEMORY_SIZE = 256000000;
inline constexpr uint32_t QJ3_BRGA_SIZE = 120;
inline constexpr uint32_t QJ3_EDRA_SIZE = 2592;
inline constexpr uint32_t QJ3_EFSG_SIZE = 590;
inline constexpr uint32_t QJ3_EOFF_SIZE = 1350;
inline constexpr uint32_t QJ3_RESISTANCE_RECORD_SIZE = 68;

// The 68-byte resistance record ("EOHM" or "EOH2") of a channel.
struct ResistanceRecordQJ3 {
    float r0 = 0;
    std::array<float, 2> s {};
    uint16_t code1 = 0;
    float value1 = 0;
    uint16_t code2 = 0;
    float value2 = 0;
    float tenaxilRef1 = 0;
    float r1 = 0;
    std::array<float, 2> t {};
    float r2 = 0;
    uint16_t code3 = 0;
    float value3 = 0;
    uint16_t code4 = 0;
    float value4 = 0;
    float tenaxilRef2 = 0;
};

struct ChannelCalibrationQJ3 {
    bool hasTerrabel = false;          // "ECHS"
    bool hasTenaxil = false;           // "ECHC"
    std::array<float, 4> bandwidth {}; // "ECHB"
    bool flag = false;                 // "ECHE", reported by io 0x50001
    // Whether the channel carries a resistance record at all, and whether resistance
    // measurement may use it: the record is enabled ("EOHM", or "EOH2" with "ECHO") and its
    // interpolation denominators (code2 - code1, code4 - code3, value2) are non-zero and all
    // its values finite, so that no conversion divides by zero.
    bool hasResistanceRecord = false;
    bool resistanceEnabled = false;
    ResistanceRecordQJ3 resistance;
};

struct CalibrationQJ3 {
    // Identity.
    uint32_t calibrationDate = 0;                  // "CALD"
    uint32_t serialNumber = 0;                     // "ESN "
    uint32_t extraValue = QJ3_DEFAULT_EXTRA_VALUE; // "EVID"
    uint8_t flagByte = 0;                          // "EWAR", reported by io 0x40005
    std::string nameSuffix;                        // "MDLN"
    uint16_t pcbMajor = 0;                         // "PCBV"
    uint16_t pcbMinor = 0;

    // "ESCP".
    std::vector<uint8_t> resolutions {8, 12, 14, 16};
    double maxStreamDataRate = QJ3_DEFAULT_MAX_STREAM_DATA_RATE; // bytes per second
    uint32_t memorySize = QJ3_DEFAULT_MEMORY_SIZE;               // samples
    std::array<double, 6> maxSampleRates {};                     // "AMFM": T0 to T5, per ADC mode
    std::array<uint8_t, QJ3_BRGA_SIZE> brga {};
    std::array<uint8_t, QJ3_EDRA_SIZE> edra {};
    std::array<uint8_t, QJ3_EFSG_SIZE> efsg {};
    std::array<int16_t, QJ3_EOFF_SIZE / 2> eoff {};
    std::array<ChannelCalibrationQJ3, QJ3_CHANNELS> channels {};
    // 0 none, 1 "EOHM", 2 "EOH2": one kind for the instrument, set by the last channel that
    // carries a record.
    int32_t resistanceKind = 0;

    // The little-endian int16 of EDRA at a byte offset (the 12- to 16-bit modes' half spans).
    int16_t edraWord(std::size_t byteOffset) const;
};

// Reads the tree. Every fault (no "EINS" root, a PCB version of 0.0, a required chunk missing
// or of the wrong size, an "AMFM" shorter than its six rates) throws
// AbstractHardware::ENoCalibration.
CalibrationQJ3 parseCalibrationQJ3(const EepromIFF& eeprom);

} // namespace Morvak::QJ3
