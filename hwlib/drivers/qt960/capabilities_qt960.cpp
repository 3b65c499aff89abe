#include <algorithm>

#include "drivers/common/capability_helpers.h"
#include "drivers/qt960/family_qt960.h"

namespace Morvak::QT960 {

using namespace Drivers;

namespace {

// Full-scale input ranges, ascending: volts for DCV/ACV, amperes for DCA/ACA, ohms for OHM.
// The top range of this model is 450 V, not 800 V.
const std::vector<double> QT960VoltRanges {2, 4, 8, 20, 40, 80, 200, 400, 450};

} // namespace

void buildCapabilitiesQT960(OscilloscopeCapabilities& c, uint32_t)
{
    c.measureModes = 1; // stream only
    c.resolutions = {16};
    c.enhancedResolutions = {false};
    c.clockSources = 2;
    c.clockSourceFrequencies.clear();
    c.clockOutputs = 1;
    c.clockOutputFrequencies.clear();
    c.recordLengthMax
        = {std::min<uint64_t>(streamRecordLengthMax(c, uint64_t {1} << 26, 2), 1'048'576), 1'048'576};
    c.sampleRateMaxBlock = {250'000};
    c.sampleRateMinBlock = {1};
    c.sampleRateMaxStream = {250'000};
    c.sampleRateMinStream = {1};
    c.segmentCountMax = 1;
    c.streamDataRateMax = 0;
    c.presamplesValidOption = true;
    c.triggerInputs.clear();
    c.triggerOutputs.clear();
    for (auto& ch : c.channels) {
        ch.connectorType = 3;
        ch.couplings = 1;
        ch.differential = 1;
        ch.isolated = 1;
        ch.impedance = 1e6;
        ch.bandwidths = {200'000};
        ch.ranges[0] = QT960VoltRanges;
        ch.triggerKinds = 15;
        ch.triggerConditions = triggerConditions({{2, 5}, {3, 5}});
    }
}

} // namespace Morvak::QT960
