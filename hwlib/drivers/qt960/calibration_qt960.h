// The QT960's calibration: read from the "EINS" chunk tree of its EEPROM, it states the
// identity, the sample-rate and record-length limits and, per calibration slot and sample clock,
// the raw codes at the range limits, from which the capabilities and the raw limits follow.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/formats/iffchunk.h"
#include "hardware/hardware_info.h"
#include "hardware/oscilloscope_records.h"

namespace Morvak::QT960 {

struct CalibrationQT960 {
    uint32_t calibrationDate = 0;
    uint32_t serialNumber = 0;
    uint32_t extraValue = 2;
    std::string modelName; // the name suffix
    uint32_t pcbVersion = 0;
    double maxSampleRate = 0;
    uint32_t maxRecordLength = 0;
    // Raw codes at the negative and positive range limit, by slot + 2 x clock200k.
    std::array<int16_t, 4> dataMin {};
    std::array<int16_t, 4> dataMax {};
};

// Reads the tree below root. A missing "CALD", "ESN " or "ESCP" throws IffChunk::EChunkMissing;
// every other fault a std::runtime_error with its text ("Invalid root", "Invalid model name",
// "Invalid pcbVersion", "Invalid max sample rate", "Invalid max record length",
// "Invalid channel number: <n>", "Invalid data min", "Invalid data max"). A tree without a channel
// container, or one whose code pairs do not rise (dataMax <= dataMin), would read every input as
// 0 V or upside down: it is refused ("Invalid data min" / "Invalid data max").
CalibrationQT960 parseCalibrationQT960(const IffChunk* root);

// Names, serial number, calibration date, extra value and PCB version (high and low 16 bits).
void applyIdentityQT960(const CalibrationQT960& calibration, HardwareInfo& info);

// Narrows the builder's record to this instrument: one sample rate, its record length, the
// stream length the USB library's memory allows (streamMemoryMax bytes) and, for a slow or
// short-memory unit, edge triggers only and a 25 kHz bandwidth.
void adjustCapabilitiesQT960(OscilloscopeCapabilities& capabilities, const CalibrationQT960& calibration,
                             uint64_t streamMemoryMax);

struct RawLimitsQT960 {
    int64_t min = -32767;
    int64_t max = 32767;
};

// The calibration slot of a range index: 0 for 2 V .. 80 V, 1 for 200 V .. 450 V.
uint32_t calibrationSlotQT960(uint64_t rangeIndex);

// Raw limits of range index rangeIndex of the channel's range list at the 200 kHz (clock200k)
// or the 250 kHz clock. A range index outside the list throws std::out_of_range.
RawLimitsQT960 rawLimitsQT960(const CalibrationQT960& calibration, const std::vector<double>& ranges,
                              uint64_t rangeIndex, bool clock200k);

} // namespace Morvak::QT960
