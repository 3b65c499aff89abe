#include "drivers/common/capability_helpers.h"
#include "drivers/families.h"

namespace Morvak::QJ6 {

using namespace Drivers;

namespace {

// Full-scale input ranges, ascending: volts for DCV/ACV, amperes for DCA/ACA, ohms for OHM.
const std::vector<double> QJ6VoltRanges {0.2, 0.4, 0.8, 2, 4, 8, 20, 40, 80};
const std::vector<double> QJ6OhmRanges {100,    200,    500,     1000,    2000,    5000,      10'000,
                                        20'000, 50'000, 100'000, 200'000, 500'000, 1'000'000, 2'000'000};
const std::vector<double> QJ6Channel3VoltRanges {0.2, 0.4, 0.8, 2, 4, 8, 20, 40, 80, 200, 400};
const std::vector<double> QJ6Channel3CurrentRanges {0.02, 0.04, 0.08, 0.2, 0.4};
const std::vector<double> QJ6Channel3OhmRanges {100,    200,     1000,    2000,      10'000,
                                                20'000, 100'000, 200'000, 1'000'000, 2'000'000};

} // namespace

void buildCapabilitiesQJ6(OscilloscopeCapabilities& c, uint32_t)
{
    c.measureModes = 3;
    c.resolutions = {8, 12, 14, 16};
    c.enhancedResolutions = {false, false, false, true};
    c.clockSources = 3;
    c.clockSourceFrequencies = {1e7, 16'369'000};
    c.clockOutputs = 5;
    c.clockOutputFrequencies = {1e7, 16'369'000};
    c.recordLengthMax = {streamRecordLengthMax(c, uint64_t {1} << 26, 2), 67'107'840};
    c.segmentCountMax = 1024;
    c.streamDataRateMax = 4e7;
    c.presamplesValidOption = true;
    c.sampleRateMaxBlock = {5e8, 5e8, 1e8, 6.25e6};
    c.sampleRateMinBlock.assign(c.resolutions.size(), 1.0);
    c.sampleRateMaxStream.clear();
    for (uint8_t r : c.resolutions)
        c.sampleRateMaxStream.push_back(c.streamDataRateMax / static_cast<double>(bytesPerSample(r)));
    c.sampleRateMinStream.assign(c.resolutions.size(), 1.0);
    c.triggerInputs = {{0x300100, "EXT 1", 3},          {0x300200, "EXT 2", 3},
                       {0x300300, "EXT 3", 3},          {0x200000, "Generator start", 0},
                       {0x200001, "Generator stop", 0}, {0x200002, "Generator new period", 0}};
    c.triggerOutputs = {{0x300100, "EXT 1", 0x18}, {0x300200, "EXT 2", 0x18}, {0x300300, "EXT 3", 0x18}};

    const auto conditions = triggerConditions({{2, 5}, {3, 5}, {5, 7}, {6, 7}, {7, 6}, {8, 6}});
    for (std::size_t i = 0; i < c.channels.size(); ++i) {
        auto& ch = c.channels[i];
        ch.differential = 0;
        ch.isolated = 0;
        ch.impedance = 1e6;
        ch.triggerKinds = 0x1FF;
        ch.triggerConditions = conditions;
        if (i == 2) {
            // The third channel (7860-80) is a multimeter-like input with current ranges.
            ch.tenaxil = 0;
            ch.connectorType = 2;
            ch.couplings = 0x1F;
            ch.bandwidths = {50'000};
            ch.ranges[0] = QJ6Channel3VoltRanges;
            ch.ranges[1] = QJ6Channel3VoltRanges;
            ch.ranges[2] = QJ6Channel3CurrentRanges;
            ch.ranges[3] = QJ6Channel3CurrentRanges;
            ch.ranges[4] = QJ6Channel3OhmRanges;
        } else {
            ch.tenaxil = 1;
            ch.connectorType = 1;
            ch.couplings = 0x13;
            ch.bandwidths = {1e8};
            ch.ranges[0] = QJ6VoltRanges;
            ch.ranges[1] = QJ6VoltRanges;
            ch.ranges[4] = QJ6OhmRanges;
        }
    }
}

} // namespace Morvak::QJ6
