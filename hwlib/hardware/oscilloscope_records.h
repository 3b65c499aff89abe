// Capability and settings records of oscilloscope hardware. The capability record is
// filled by the driver and judged by the verify twin; the settings record is what the
// front object hands to the hardware's start.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "hardware/trigger_records.h"

namespace Morvak {

inline constexpr std::size_t COUPLING_COUNT = 5; // DCV, ACV, DCA, ACA, OHM
inline constexpr std::size_t TRIGGER_KIND_COUNT = 15;

struct OscilloscopeChannelCapabilities {
    uint8_t tenaxil = 0;        // offers the probe-contact test
    uint8_t terrabel = 0;       // has the switchable protective ground
    uint32_t connectorType = 0; // 0 unknown, 1 to 3 known connector kinds
    uint64_t couplings = 0;     // bit = coupling index
    uint8_t differential = 0;
    uint8_t isolated = 0;
    double impedance = 0.0;                                 // ohms, 0 unknown
    std::vector<double> bandwidths;                         // Hz, ascending
    std::array<std::vector<double>, COUPLING_COUNT> ranges; // full scale, ascending, per coupling
    double terrabelThresholdMin = 0.0;
    double terrabelThresholdMax = 0.0;
    uint64_t triggerKinds = 0;                                     // bit = trigger kind index
    std::array<uint32_t, TRIGGER_KIND_COUNT> triggerConditions {}; // per kind, bit = condition index
};

struct OscilloscopeCapabilities {
    uint32_t measureModes = 0;             // bit 0 stream, bit 1 block
    std::vector<uint8_t> resolutions;      // bits, ascending
    std::vector<bool> enhancedResolutions; // one per resolution
    uint32_t clockSources = 0;
    std::vector<double> clockSourceFrequencies;
    uint32_t clockOutputs = 0;
    std::vector<double> clockOutputFrequencies;
    std::array<uint64_t, 2> recordLengthMax {}; // samples, by measure mode (stream, block)
    std::vector<double> sampleRateMaxStream;    // Hz, one per resolution
    std::vector<double> sampleRateMaxBlock;
    std::vector<double> sampleRateMinStream;
    std::vector<double> sampleRateMinBlock;
    uint32_t segmentCountMax = 0;
    double streamDataRateMax = 0.0; // bytes per second, 0 for no limit
    bool presamplesValidOption = false;
    std::vector<TriggerInputInfo> triggerInputs;
    std::vector<TriggerOutputInfo> triggerOutputs;
    std::vector<OscilloscopeChannelCapabilities> channels;
    uint64_t streamBufferMemoryMax = 0; // bytes, 0 for no limit
};

struct OscilloscopeChannelSettings {
    static constexpr uint32_t COUPLING_NONE = 5;
    static constexpr uint32_t TRIGGER_KIND_NONE = 15;
    static constexpr uint32_t TRIGGER_CONDITION_NONE = 5;

    uint64_t bandwidthIndex = 0;
    uint32_t coupling = COUPLING_NONE;
    uint8_t enabled = 0;
    uint64_t rangeIndex = 0; // into the current coupling's range list
    // The front object keeps this flag in its channel and fills it in at each start.
    uint8_t terrabelEnabled = 0;
    double terrabelThreshold = 0.0;
    uint8_t triggerEnabled = 0;
    uint32_t triggerKind = TRIGGER_KIND_NONE;
    std::array<double, 2> levels {};     // fractions of the range
    std::array<double, 2> hystereses {}; // fractions of the range span
    uint32_t triggerCondition = TRIGGER_CONDITION_NONE;
    std::array<double, 2> times {}; // seconds
};

// Measure mode index; the capability record's mask and the C interface carry 1 << index.
namespace MeasureMode {
inline constexpr int32_t STREAM = 0;
inline constexpr int32_t BLOCK = 1;
inline constexpr int32_t NONE = 2;
} // namespace MeasureMode

struct OscilloscopeSettings {
    static constexpr int32_t MEASURE_MODE_NONE = MeasureMode::NONE;
    static constexpr int32_t CLOCK_SOURCE_NONE = 2;
    static constexpr int32_t CLOCK_OUTPUT_NONE = 3;

    int32_t measureMode = MEASURE_MODE_NONE;
    uint8_t tenaxil = 0;    // this start is a probe-contact test
    uint8_t resolution = 0; // bits
    int32_t clockSource = CLOCK_SOURCE_NONE;
    uint64_t clockSourceFrequencyIndex = 0;
    int32_t clockOutput = CLOCK_OUTPUT_NONE;
    uint64_t clockOutputFrequencyIndex = 0;
    uint64_t recordLength = 0; // samples per channel (per segment)
    double sampleRate = 0.0;   // Hz
    uint32_t segmentCount = 0;
    uint8_t presamplesValid = 0;
    double preSampleRatio = 0.0;
    double triggerDelay = 0.0;   // seconds
    double triggerTimeout = 0.0; // seconds, -1 waits for ever
    std::vector<TriggerInputSettings> triggerInputs;
    std::vector<TriggerOutputSettings> triggerOutputs;
    std::vector<OscilloscopeChannelSettings> channels;
};

} // namespace Morvak
