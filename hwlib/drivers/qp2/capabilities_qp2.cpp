/*
 * Fills a capability record with the fixed limits of the QP2. The driver's constructor calls it
 * first, then lowers the top block and stream rates to the calibration's and replaces both record
 * lengths. The resolution listed here also gives the driver its code shift: 16 - 10 = 6.
 */
#include "drivers/common/capability_helpers.h"
#include "drivers/qp2/family_qp2.h"

namespace Morvak::QP2 {

using namespace Drivers;

namespace {

// Full-scale input ranges, ascending: volts for DCV/ACV, amperes for DCA/ACA, ohms for OHM.
const std::vector<double> QP2VoltRanges {0.2, 0.4, 0.8, 2, 4, 8, 20, 40, 80, 200, 400, 800};

} // namespace

void buildCapabilitiesQP2(OscilloscopeCapabilities& c, uint32_t)
{
    c.measureModes = 3;
    c.resolutions = {10};
    c.enhancedResolutions = {false};
    c.clockSources = 2;
    c.clockSourceFrequencies.clear();
    c.clockOutputs = 1;
    c.clockOutputFrequencies.clear();
    c.recordLengthMax = {streamRecordLengthMax(c, uint64_t {1} << 26, 2), 1'048'576};
    c.sampleRateMaxBlock = {1e8};
    c.sampleRateMinBlock = {1};
    c.sampleRateMaxStream = {1e7};
    c.sampleRateMinStream = {1};
    c.segmentCountMax = 1;
    c.streamDataRateMax = 0;
    c.presamplesValidOption = true;
    c.triggerInputs.clear();
    c.triggerOutputs.clear();
    for (auto& ch : c.channels) {
        ch.connectorType = 2;
        ch.couplings = 3;
        ch.differential = 1;
        ch.isolated = 0;
        ch.impedance = 2.1e6;
        ch.bandwidths = {5e7};
        // Must stay in step with RANGE_COUNT: the range index picks the gain code and calibration
        // words, and start throws for an index of 12.
        ch.ranges[0] = QP2VoltRanges;
        ch.ranges[1] = QP2VoltRanges;
        ch.triggerKinds = 15;
        ch.triggerConditions = {};
    }
}

} // namespace Morvak::QP2
