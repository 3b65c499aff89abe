#include "core/runtime/status.h"
#include "drivers/common/capability_helpers.h"
#include "drivers/families.h"

namespace Morvak::QJ2 {

using namespace Drivers;

namespace {

// Full-scale input ranges, ascending: volts for DCV/ACV, amperes for DCA/ACA, ohms for OHM.
const std::vector<double> QJ2VoltRanges {0.2, 0.4, 0.8, 2, 4, 8, 20, 40, 80};

} // namespace

void buildCapabilitiesQJ2(OscilloscopeCapabilities& c, uint32_t)
{
    c.measureModes = 3;
    c.resolutions = {8, 12, 14, 16};
    c.enhancedResolutions = {false, false, true, true};
    c.clockSources = 3;
    c.clockSourceFrequencies = {1e8};
    c.clockOutputs = 1;
    c.clockOutputFrequencies.clear();
    c.recordLengthMax = {streamRecordLengthMax(c, uint64_t {1} << 26, 4), 262'144};
    c.sampleRateMaxBlock = {1e8, 5e7, 6.25e6, 390'625};
    // The 8-bit rate is the undivided clock: its minimum is its maximum.
    c.sampleRateMinBlock.clear();
    for (double max : c.sampleRateMaxBlock)
        c.sampleRateMinBlock.push_back(nearlyEqual(max, 1e8) ? max : 1.0);
    c.sampleRateMaxStream.assign(c.resolutions.size(), 10'000);
    c.sampleRateMinStream.assign(c.resolutions.size(), 1.0);
    c.segmentCountMax = 1;
    c.streamDataRateMax = 0;
    c.presamplesValidOption = false;
    c.triggerInputs = {{0x300100, "EXT 1", 3},
                       {0x200000, "Generator start", 0},
                       {0x200001, "Generator stop", 0},
                       {0x200002, "Generator new period", 0}};
    c.triggerOutputs.clear();

    for (auto& ch : c.channels) {
        ch.connectorType = 1;
        ch.couplings = 3;
        ch.differential = 0;
        ch.isolated = 0;
        ch.impedance = 1e6;
        ch.bandwidths = {5e7};
        ch.ranges[0] = QJ2VoltRanges;
        ch.ranges[1] = QJ2VoltRanges;
        ch.triggerKinds = 15;
        ch.triggerConditions = {};
    }
}

} // namespace Morvak::QJ2
