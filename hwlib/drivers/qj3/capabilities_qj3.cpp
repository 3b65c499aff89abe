/*
 * Fills an OscilloscopeCapabilities for one product id. modelQJ3 reduces the id to two traits, and
 * buildCapabilitiesQJ3 writes the values shared by the family and then the channel values that
 * depend on those traits. The channels must already exist in c, because the loop fills them and
 * adds none. An unknown id throws while c is still unchanged.
 */
#include <algorithm>
#include <stdexcept>

#include "drivers/common/capability_helpers.h"
#include "drivers/qj3/family_qj3.h"

namespace Morvak::QJ3 {

using namespace Drivers;

namespace {

// Full-scale input ranges, ascending: volts for DCV/ACV, amperes for DCA/ACA, ohms for OHM.
const std::vector<double> QJ3VoltRanges {0.2, 0.4, 0.8, 2, 4, 8, 20, 40, 80};
const std::vector<double> QJ3DifferentialOhmRanges {
    100, 200, 500, 1000, 2000, 5000, 10'000, 20'000, 50'000, 100'000, 200'000, 500'000, 1'000'000, 2'000'000};
const std::vector<double> QJ3OhmRanges {1000,    2000,    5000,    10'000,    20'000,   50'000,
                                        100'000, 200'000, 500'000, 1'000'000, 2'000'000};

struct ModelQJ3 {
    bool differential;
    bool terrabel;
};

ModelQJ3 modelQJ3(uint32_t productId)
{
    switch (productId) {
    case 24:
    case 34:
        return {false, false};
    case 25:
    case 26:
    case 31:
    case 36:
    case 37:
        return {true, true};
    case 32:
    case 38:
        return {true, false};
    default:
        throw std::runtime_error("unknown product id");
    }
}

} // namespace

void buildCapabilitiesQJ3(OscilloscopeCapabilities& c, uint32_t productId)
{
    const ModelQJ3 model = modelQJ3(productId); // before anything is written

    c.measureModes = 3;
    // Set before the lists below that are sized or looped by it. The per-resolution lists follow
    // its order, so in sampleRateMaxBlock 1e9 belongs to 8 bits and 6.25e6 to 16.
    c.resolutions = {8, 12, 14, 16};
    c.enhancedResolutions = {false, false, false, true};
    c.clockSources = 3;
    c.clockSourceFrequencies = {1e7, 16'369'000};
    c.clockOutputs = 5;
    c.clockOutputFrequencies = {16'369'000};
    c.recordLengthMax = {streamRecordLengthMax(c, uint64_t {1} << 28, 2), 256'000'000};
    c.segmentCountMax = 1;
    c.streamDataRateMax = 2e8;
    c.presamplesValidOption = true;
    c.sampleRateMaxBlock = {1e9, 5e8, 1e8, 6.25e6};
    c.sampleRateMinBlock.assign(c.resolutions.size(), 1.0);
    // Emptied first because the loop appends; a second call on the same object would otherwise
    // lengthen the list.
    c.sampleRateMaxStream.clear();
    for (std::size_t i = 0; i < c.resolutions.size(); ++i)
        c.sampleRateMaxStream.push_back(
            std::min(c.sampleRateMaxBlock[i],
                     c.streamDataRateMax / static_cast<double>(bytesPerSample(c.resolutions[i]))));
    c.sampleRateMinStream.assign(c.resolutions.size(), 1.0);
    c.triggerInputs = {{0x300100, "EXT 1", 3}, {0x300200, "EXT 2", 3}};
    c.triggerOutputs = {{0x300100, "EXT 1", 0x18}, {0x300200, "EXT 2", 0x18}};

    for (std::size_t i = 0; i < c.channels.size(); ++i) {
        auto& ch = c.channels[i];
        ch.tenaxil = 1;
        ch.terrabel = model.terrabel ? 1 : 0;
        ch.connectorType = 1;
        ch.couplings = 0x13;
        ch.differential = model.differential ? 1 : 0;
        ch.isolated = 0;
        ch.impedance = model.differential ? 2e6 : 1e6;
        ch.bandwidths = {5e7, 1e8, 1.5e8, 2.5e8};
        ch.ranges[0] = QJ3VoltRanges;
        ch.ranges[1] = QJ3VoltRanges;
        ch.ranges[4] = model.differential ? QJ3DifferentialOhmRanges : QJ3OhmRanges;
        // Other models keep whatever thresholds the object already held.
        if (model.differential) {
            ch.terrabelThresholdMin = 0.01;
            ch.terrabelThresholdMax = 0.1;
        }
        // Only the first channel triggers on pulse widths and the extended kinds.
        if (i == 0) {
            // Bits 0 to 8, 13 and 14. The other channels get bits 0 to 6, so 7, 8, 13 and 14 are
            // what the first channel adds.
            ch.triggerKinds = 0x61FF;
            ch.triggerConditions
                = triggerConditions({{2, 5}, {3, 5}, {5, 7}, {6, 7}, {7, 30}, {8, 30}, {13, 30}, {14, 30}});
        } else {
            ch.triggerKinds = 0x7F;
            ch.triggerConditions = {};
        }
    }
}

} // namespace Morvak::QJ3
