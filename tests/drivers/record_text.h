// Capability records as text, field by field, so that two records compare (and a
// difference shows) without equality operators on the records themselves.
#pragma once

#include <sstream>
#include <string>

#include "hardware/generator_records.h"
#include "hardware/oscilloscope_records.h"

namespace Morvak::TestText {

// Writes the elements between square brackets with a space after each, so {1, 2} becomes "[1 2 ]"
// and an empty container "[]". The brackets keep neighbouring lists apart when several follow each
// other on one line.
template <class T>
std::string list(const T& values)
{
    std::ostringstream s;
    // Seventeen significant digits tell any two different finite doubles apart, so a difference in
    // the last bit still shows.
    s.precision(17);
    s << '[';
    // The unary plus promotes small integer types: a uint8_t of 8 prints as "8", not as a control
    // character.
    for (const auto& v : values)
        s << +v << ' ';
    s << ']';
    return s.str();
}

// A field added to the record must be added here as well, or two records that differ in it compare
// equal.
inline std::string text(const OscilloscopeCapabilities& c)
{
    std::ostringstream s;
    s.precision(17);
    s << "modes " << c.measureModes << " res " << list(c.resolutions) << " enh "
      << list(c.enhancedResolutions) << " src " << c.clockSources << list(c.clockSourceFrequencies) << " out "
      << c.clockOutputs << list(c.clockOutputFrequencies) << " len " << list(c.recordLengthMax) << " maxS "
      << list(c.sampleRateMaxStream) << " maxB " << list(c.sampleRateMaxBlock) << " minS "
      << list(c.sampleRateMinStream) << " minB " << list(c.sampleRateMinBlock) << " seg " << c.segmentCountMax
      << " D " << c.streamDataRateMax << " pre " << c.presamplesValidOption << '\n';
    for (const auto& t : c.triggerInputs)
        s << "in " << t.id << ' ' << t.name << ' ' << t.kinds << '\n';
    for (const auto& t : c.triggerOutputs)
        s << "out " << t.id << ' ' << t.name << ' ' << t.events << '\n';
    for (const auto& ch : c.channels) {
        s << "ch " << +ch.tenaxil << +ch.terrabel << ' ' << ch.connectorType << ' ' << ch.couplings << ' '
          << +ch.differential << +ch.isolated << ' ' << ch.impedance << list(ch.bandwidths);
        // Each range is a container itself and gets its own brackets: -1 to 1 is written "[-1 1
        // ]".
        for (const auto& r : ch.ranges)
            s << list(r);
        s << ch.terrabelThresholdMin << ' ' << ch.terrabelThresholdMax << ' ' << ch.triggerKinds
          << list(ch.triggerConditions) << '\n';
    }
    return s.str();
}

// The fields carry no labels, so a difference is traced by its position in the first line.
inline std::string text(const GeneratorCapabilities& c)
{
    std::ostringstream s;
    s.precision(17);
    // frequencyMax holds one list per frequency mode, indexed by signal type, hence the two calls
    // for it.
    s << c.connectorType << ' ' << +c.outputInvert << ' ' << c.burstCountMax << ' ' << c.burstSampleCountMin
      << ' ' << c.burstSampleCountMax << ' ' << c.generatorModes << ' ' << +c.differential << ' '
      << c.impedance << ' ' << +c.resolution << ' ' << c.signalTypes << ' ' << c.phaseSignalTypes << ' '
      << c.edgeSignalTypes << ' ' << c.amplitudeMin << ' ' << c.amplitudeMax << list(c.amplitudeRanges)
      << list(c.frequencyMin) << list(c.frequencyMax[0]) << list(c.frequencyMax[1]) << list(c.frequencyModes)
      << c.offsetMax << ' ' << c.offsetMin << ' ' << +c.outputLimits << ' ' << c.outputValueMin << ' '
      << c.outputValueMax << ' ' << c.phaseMax << ' ' << c.phaseMin << ' ' << c.symmetryMax << ' '
      << c.symmetryMin << ' ' << c.widthMin << ' ' << c.edgeTimeMin << ' ' << c.dataRawType << ' '
      << c.dataRawMin << ' ' << c.dataRawZero << ' ' << c.dataRawMax << ' ' << c.dataLengthMin << ' '
      << c.dataLengthMax << '\n';
    for (const auto& t : c.triggerInputs)
        s << "in " << t.id << ' ' << t.name << ' ' << t.kinds << '\n';
    for (const auto& t : c.triggerOutputs)
        s << "out " << t.id << ' ' << t.name << ' ' << t.events << '\n';
    return s.str();
}

} // namespace Morvak::TestText
