// Capability and settings records of generator hardware.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "hardware/trigger_records.h"

namespace Morvak {

inline constexpr std::size_t FREQUENCY_MODE_COUNT = 2; // signal frequency, sample frequency
inline constexpr std::size_t SIGNAL_TYPE_COUNT = 7;
inline constexpr int32_t SIGNAL_TYPE_PULSE = 6;

struct GeneratorCapabilities {
    uint32_t connectorType = 0;
    uint8_t outputInvert = 0;
    uint64_t burstCountMax = 0;       // the minimum is 1
    uint64_t burstSampleCountMin = 0; // also the least samples per burst segment
    uint64_t burstSampleCountMax = 0; // 0: no burst sample count
    uint64_t generatorModes = 0;      // bit = generator mode index
    uint8_t differential = 0;
    double impedance = 0.0;   // ohms, 0 unknown
    uint8_t resolution = 0;   // DAC bits
    uint32_t signalTypes = 0; // bit = signal type index
    uint32_t phaseSignalTypes = 0;
    uint32_t edgeSignalTypes = 0;
    double amplitudeMin = 0.0;
    double amplitudeMax = 0.0; // applies with auto ranging or a range index past the list
    std::vector<double> amplitudeRanges;
    std::array<double, FREQUENCY_MODE_COUNT> frequencyMin {};
    std::array<std::array<double, SIGNAL_TYPE_COUNT>, FREQUENCY_MODE_COUNT> frequencyMax {};
    std::array<uint32_t, SIGNAL_TYPE_COUNT> frequencyModes {}; // per signal type, bit = mode
    double offsetMax = 0.0;
    double offsetMin = 0.0;
    uint8_t outputLimits = 0; // offset +/- amplitude must stay within the output values
    double outputValueMin = 0.0;
    double outputValueMax = 0.0;
    double phaseMax = 0.0;
    double phaseMin = 0.0;
    double symmetryMax = 0.0;
    double symmetryMin = 0.0;
    double widthMin = 0.0;    // seconds
    double edgeTimeMin = 0.0; // seconds
    uint32_t dataRawType = 0;
    uint64_t dataRawMin = 0;
    uint64_t dataRawZero = 0;
    uint64_t dataRawMax = 0;
    uint64_t dataLengthMin = 0;
    uint64_t dataLengthMax = 0;
    std::vector<TriggerInputInfo> triggerInputs;
    std::vector<TriggerOutputInfo> triggerOutputs;
};

struct GeneratorSettings {
    static constexpr int32_t GENERATOR_MODE_NONE = 12;
    static constexpr int32_t SIGNAL_TYPE_NONE = 7;
    static constexpr int32_t FREQUENCY_MODE_NONE = 2;

    uint64_t burstCount = 0;
    uint64_t burstSampleCount = 0;
    uint64_t burstSegmentCount = 0;
    int32_t generatorMode = GENERATOR_MODE_NONE;
    uint8_t outputEnable = 0;
    uint8_t outputInvert = 0;
    int32_t signalType = SIGNAL_TYPE_NONE;
    double amplitude = 0.0; // volts
    uint8_t amplitudeAutoRanging = 0;
    uint64_t amplitudeRangeIndex = 0;
    std::array<double, FREQUENCY_MODE_COUNT> frequency {}; // one per frequency mode
    int32_t frequencyMode = FREQUENCY_MODE_NONE;
    double offset = 0.0; // volts
    double phase = 0.0;  // fraction of a period
    double symmetry = 0.0;
    double width = 0.0; // seconds
    double leadingEdgeTime = 0.0;
    double trailingEdgeTime = 0.0;
    uint64_t dataLength = 0;
    std::vector<uint8_t> data; // samples in the data raw type, little-endian
    std::vector<TriggerInputSettings> triggerInputs;
    std::vector<TriggerOutputSettings> triggerOutputs;
};

} // namespace Morvak
