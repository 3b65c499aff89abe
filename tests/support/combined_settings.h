// A settings record shaped as the front object builds one from an instrument's capability record:
// a setting for every channel, trigger input and trigger output the instrument has, in their
// order, 8-bit samples. The combined-instrument suites and the combiner's benchmark start their
// combinations with it; each says which channels it enables and how.
#pragma once

#include "hardware/hardware_oscilloscope.h"

#include <cstddef>
#include <functional>

namespace Morvak::Testing {

struct SettingsShape {
    int32_t measureMode = MeasureMode::BLOCK;
    double sampleRate = 1e6;
    uint64_t recordLength = 1000;
    double triggerTimeout = 0.5;
    int32_t clockSource = OscilloscopeSettings::CLOCK_SOURCE_NONE;
};

inline OscilloscopeSettings
shapedSettings(const AbstractHardwareOscilloscope& scope, const SettingsShape& shape,
               const std::function<void(std::size_t, OscilloscopeChannelSettings&)>& channel)
{
    const auto& caps = scope.capabilities();
    OscilloscopeSettings s;
    s.measureMode = shape.measureMode;
    s.resolution = 8;
    s.sampleRate = shape.sampleRate;
    s.recordLength = shape.recordLength;
    s.clockSource = shape.clockSource;
    s.triggerTimeout = shape.triggerTimeout;
    s.channels.resize(caps.channels.size());
    for (std::size_t c = 0; c < s.channels.size(); ++c)
        channel(c, s.channels[c]);
    s.triggerInputs.resize(caps.triggerInputs.size());
    s.triggerOutputs.resize(caps.triggerOutputs.size());
    return s;
}

} // namespace Morvak::Testing
