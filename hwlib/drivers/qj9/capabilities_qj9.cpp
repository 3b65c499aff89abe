/*
 * Fills in the fixed limits of the QJ9 family, with the product id deciding only whether the
 * inputs are differential and what impedance they have. The rate lists run parallel to the
 * resolutions, so a change to one needs the same change in the others. Only channels already
 * present in the structure are filled; none are created here.
 */
#include <algorithm>

#include "drivers/common/capability_helpers.h"
#include "drivers/qj9/family_qj9.h"

namespace Morvak::QJ9 {

using namespace Drivers;

namespace {

// Full-scale input ranges, ascending: volts for DCV/ACV, amperes for DCA/ACA, ohms for OHM.
const std::vector<double> QJ9VoltRanges {0.2, 0.4, 0.8, 2, 4, 8, 20, 40, 80};

constexpr uint32_t DifferentialProductId = 20; // the QJ9D
} // namespace

void buildCapabilitiesQJ9(OscilloscopeCapabilities& c, uint32_t productId)
{
    c.measureModes = 3;
    c.resolutions = {12, 14, 16};
    c.enhancedResolutions = {false, true, true};
    c.clockSources = 2;
    c.clockSourceFrequencies = {1e8};
    c.clockOutputs = 1;
    c.clockOutputFrequencies.clear();
    c.recordLengthMax = {streamRecordLengthMax(c, uint64_t {1} << 26, 2), 131'072};
    c.sampleRateMaxBlock = {5e7, 3.125e6, 195'312.5};
    c.sampleRateMinBlock.assign(c.resolutions.size(), 1.0);
    c.sampleRateMaxStream.clear();
    // Streaming is capped at 500 kHz, so the three block maxima become 500000, 500000 and
    // 195312.5. The list is cleared first, as push_back would otherwise add to earlier entries.
    for (double max : c.sampleRateMaxBlock)
        c.sampleRateMaxStream.push_back(std::min(max, 500'000.0));
    c.sampleRateMinStream.assign(c.resolutions.size(), 1.0);
    c.segmentCountMax = 1;
    c.streamDataRateMax = 0;
    c.presamplesValidOption = true;
    c.triggerInputs = {{0x300100, "EXT 1", 3}};
    c.triggerOutputs.clear();

    const bool differential = productId == DifferentialProductId;
    for (auto& ch : c.channels) {
        ch.connectorType = 1;
        ch.couplings = 3;
        ch.differential = differential ? 1 : 0;
        ch.isolated = 0;
        ch.impedance = differential ? 2e6 : 1e6;
        ch.bandwidths = {5e7};
        ch.ranges[0] = QJ9VoltRanges;
        ch.ranges[1] = QJ9VoltRanges;
        ch.triggerKinds = 15;
        ch.triggerConditions = {};
    }
}

} // namespace Morvak::QJ9
