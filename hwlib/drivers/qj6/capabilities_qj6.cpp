/*
 * Fills the fixed capability records of the oscilloscope and the generator. The oscilloscope
 * builder ignores its product number and works on a channel list that the caller has already
 * sized, giving index 2 its own ranges. Both builders derive some entries from values set a few
 * lines before, so the order of assignments matters. The generator driver calls the generator
 * builder first and then lowers the frequency and data length limits to what its calibration
 * allows.
 */
#include "core/samples/rawtypes.h"
#include "drivers/common/capability_helpers.h"
#include "drivers/qj6/family_qj6.h"
#include "drivers/qj6/verify_generator_qj6.h"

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
    // This list and the block and stream rate lists run parallel to resolutions, so a new
    // resolution needs an entry in each of them.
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
    // The rate limit in bytes becomes one in samples, so streamDataRateMax has to be set first: at
    // two bytes per sample, 4e7 bytes per second give 2e7 samples per second.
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
            // 0x13 sets bits 0, 1 and 4, the same positions as the range lists filled here; the
            // third channel's 0x1F sets bits 0 to 4 and fills all five.
            ch.couplings = 0x13;
            ch.bandwidths = {1e8};
            ch.ranges[0] = QJ6VoltRanges;
            ch.ranges[1] = QJ6VoltRanges;
            ch.ranges[4] = QJ6OhmRanges;
        }
    }
}

void buildGeneratorCapabilitiesQJ6(GeneratorCapabilities& c)
{
    c.connectorType = 1;
    c.outputInvert = 1;
    // The largest 32-bit value: the driver splits the count over two 16-bit registers.
    c.burstCountMax = 4'294'967'295;
    // The driver writes the count less 2, so 2 is the smallest count that does not wrap below
    // zero.
    c.burstSampleCountMin = 2;
    c.burstSampleCountMax = 67'108'863;
    c.generatorModes = 4095;
    c.differential = 0;
    c.impedance = 50;
    c.resolution = 14;
    c.signalTypes = 0x7F;
    c.phaseSignalTypes = 0x67;
    c.edgeSignalTypes = 0x40;
    c.amplitudeMin = 0;
    c.amplitudeMax = 12;
    // Needs amplitudeMax from the line before and gives 0.12, 1.2 and 12, ascending, because
    // automatic ranging takes the first range that is large enough.
    c.amplitudeRanges = {0.12, 0.1 * c.amplitudeMax, c.amplitudeMax};
    c.frequencyMin = {1e-6, GENERATOR_CLOCK_MAX_QJ6 / 0x1p33};
    c.frequencyMax[0] = {4e7, 4e7, 4e7, 0, 0, 4e7, 1e7};
    c.frequencyMax[1] = {0, 0, 0, 0, 2.4e8, 2.4e8, 0};
    // Bit 0 allows the signal frequency and bit 1 the sample frequency, indexed by signal type.
    // The non-zero entries of the two frequencyMax rows match these bits.
    c.frequencyModes = {1, 1, 1, 0, 2, 3, 1};
    c.offsetMax = 12;
    c.offsetMin = -12;
    c.outputLimits = 1;
    c.outputValueMin = -12;
    c.outputValueMax = 12;
    c.phaseMax = 1;
    c.phaseMin = 0;
    c.symmetryMax = 1;
    c.symmetryMin = 0;
    c.widthMin = 2e-8;
    c.edgeTimeMin = 8e-9;
    c.dataRawType = static_cast<uint32_t>(DataRawType::UINT16);
    // Code 0 is left out so that both halves span 32767 codes around 32768.
    c.dataRawMin = 1;
    c.dataRawZero = 32768;
    c.dataRawMax = 65535;
    c.dataLengthMin = 1;
    c.dataLengthMax = 67'108'864;
    c.triggerInputs = {{0x300100, "EXT 1", 3}, {0x300200, "EXT 2", 3}, {0x300300, "EXT 3", 3}};
    c.triggerOutputs = {{0x300100, "EXT 1", 7}, {0x300200, "EXT 2", 7}, {0x300300, "EXT 3", 0x27}};
}

} // namespace Morvak::QJ6
