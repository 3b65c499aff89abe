/*
 * Fills the capability records of the QJ2's oscilloscope and generator with fixed values. Some
 * entries are derived from fields set just before them, so the order of the assignments matters.
 * Lists are assigned or cleared rather than extended, so a record can be built again without
 * growing.
 */
#include "core/runtime/status.h"
#include "core/samples/rawtypes.h"
#include "drivers/common/capability_helpers.h"
#include "drivers/qj2/family_qj2.h"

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
    // One entry for each resolution, in the same order: 8 bits run at up to 1e8, 16 bits at up to
    // 390,625.
    c.sampleRateMaxBlock = {1e8, 5e7, 6.25e6, 390'625};
    // The 8-bit rate is the undivided clock: its minimum is its maximum.
    c.sampleRateMinBlock.clear();
    // The loop gives 1e8, 1, 1, 1. Without the clear above, a second build would append four more
    // entries.
    for (double max : c.sampleRateMaxBlock)
        c.sampleRateMinBlock.push_back(nearlyEqual(max, 1e8) ? max : 1.0);
    // Sized by the resolutions, which must therefore be set before this line.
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

    // Sets up the channels already present in the record and adds none.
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

void buildGeneratorCapabilitiesQJ2(GeneratorCapabilities& c)
{
    c.connectorType = 1;
    c.outputInvert = 0;
    c.burstCountMax = 65'535;
    c.burstSampleCountMin = 0;
    c.burstSampleCountMax = 0;
    c.generatorModes = 3;
    c.differential = 0;
    c.impedance = 50;
    c.resolution = 14;
    c.signalTypes = 0x3F;
    c.phaseSignalTypes = 0;
    c.edgeSignalTypes = 0;
    c.amplitudeMin = 0;
    c.amplitudeMax = 12;
    // Gives 0.12, 1.2 and 12, so amplitudeMax must be set first. The generator's DAC calculation
    // uses the same three full scales in the same order.
    c.amplitudeRanges = {0.12, 0.1 * c.amplitudeMax, c.amplitudeMax};
    c.frequencyMin = {0.001, 1};
    // The pulse entry of the frequency modes is not the QJ2's to set; a pulse range exists
    // only for the modes it names (none on a fresh record).
    const uint32_t pulseModes = c.frequencyModes[SIGNAL_TYPE_PULSE];
    // The first index is the frequency mode (0 signal frequency, 1 sample frequency), the second
    // the signal type. The generator's constructor later replaces entries of mode 0 with the
    // calibrated maximum.
    c.frequencyMax[0] = {2e6, 2e6, 2e6, 0, 0, 2e6, (pulseModes & 1) != 0 ? 2e6 : 0};
    c.frequencyMax[1] = {0, 0, 0, 0, 0, 5e7, (pulseModes & 2) != 0 ? 5e7 : 0};
    // Stops at 6 to leave the pulse entry alone. Bit 0 permits mode 0 and bit 1 mode 1, so the
    // value 3 permits both.
    for (std::size_t t = 0; t < 6; ++t)
        c.frequencyModes[t] = std::array<uint32_t, 6> {1, 1, 1, 0, 0, 3}[t];
    c.offsetMax = 12;
    c.offsetMin = -12;
    c.outputLimits = 1;
    c.outputValueMin = -12;
    c.outputValueMax = 12;
    c.phaseMax = 0;
    c.phaseMin = 0;
    c.symmetryMax = 1;
    c.symmetryMin = 0;
    c.widthMin = 0;
    c.edgeTimeMin = 0;
    c.dataRawType = static_cast<uint32_t>(DataRawType::UINT16);
    // Code 0 is left out so that the range reaches 32767 codes to either side of the zero at
    // 32768.
    c.dataRawMin = 1;
    c.dataRawZero = 32768;
    c.dataRawMax = 65535;
    c.dataLengthMin = 2;
    c.dataLengthMax = 262'144;
    c.triggerInputs = {{0x300200, "GEN TRIG IN", 2}};
    c.triggerOutputs.clear();
}

} // namespace Morvak::QJ2
