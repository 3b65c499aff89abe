// The start as steps that hand small plans to each other: the enabled channels, the clock code
// and ADC mode with the gains, the channels' front ends and calibration values, the record window,
// the decimation and core layout, the trigger records, then the acquisition block (encoded by
// protocol_qj3) and the start commands.
#include "drivers/qj3/hardware_oscilloscope_qj3.h"

#include "drivers/qj3/combidetect_qj3.h"
#include "drivers/qj3/verify_qj3.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

namespace Morvak::QJ3 {

namespace {

// Samples per second of a Tenaxil start, whatever rate was requested. TENAXIL_WINDOWS counts in
// samples, so this rate fixes when the windows lie: index 18500 is 9.25 ms into the record, and
// all 75000 samples span 37.5 ms. Changing it moves the windows in time.
constexpr uint32_t TENAXIL_RATE = 2000000;

// A command transfer the board refuses ends the start.
void sendCommandTransfer(FX3& fx, const std::vector<uint8_t>& bytes)
{
    if (!fx.bulkWrite(bytes.data(), static_cast<uint32_t>(bytes.size())))
        throw std::runtime_error("cmd failed");
}

} // namespace

bool HardwareOscilloscopeQJ3::start(const OscilloscopeSettings& settings, bool initOnly)
{
    // The mutex is recursive, so a thread that already holds it can start again without blocking
    // itself.
    RecursiveMutexLock hold(m_runMutex);
    return startLocked(settings, initOnly);
}

// Runs with m_runMutex held by start. The armed tag is cleared before the first step and set after
// the last one, so an init-only start, a false result or an exception leaves it at 0.
bool HardwareOscilloscopeQJ3::startLocked(const OscilloscopeSettings& settings, bool initOnly)
{
    bool streamStarted = false;
    m_armedTag = 0;
    try {
        const bool ok = startSteps(settings, initOnly);
        if (ok && !initOnly)
            m_armedTag = startTag();
        return ok;
    } catch (...) {
        // startRecordWindow sets m_measureMode, so an exception from a step before it is judged by
        // the mode of the preceding start. A step that returns false does not come through here.
        streamStarted = m_measureMode == MODE_STREAM;
        if (streamStarted) {
            // A start failing after the stream started leaves no stream running.
            try {
                // A std::exception from stopping is dropped so that the caller receives the one
                // that ended the start.
                stopDataStream();
            } catch (const std::exception&) {
            }
        }
        throw;
    }
}

// Looks up the calibrated current code for resistance range n. The matching voltage range comes
// from resistanceRangeWordQJ3, and an index past either capability table enters the formula as 0
// instead of reading beyond it. The caller cuts the result to 12 bits.
uint32_t HardwareOscilloscopeQJ3::currentCode(uint16_t c, uint32_t n, bool setA, uint32_t r,
                                              const OscilloscopeChannelSettings&)
{
    const ChannelCalibrationQJ3& cal = m_calibration.channels[c];
    const OscilloscopeChannelCapabilities& ch = capabilities().channels[c];
    const uint8_t idx = resistanceRangeWordQJ3(setA, n);
    const double vr = idx < ch.ranges[0].size() ? ch.ranges[0][idx] : 0.0;
    const double rn = n < ch.ranges[4].size() ? ch.ranges[4][n] : 0.0;
    return currentCodeQJ3(cal.resistance, setA, cal.hasTerrabel, r, vr, rn);
}

// The order of the steps matters: startChannels fills m_enabled, which the later steps read; the
// clock path settles the mode and bits that the front ends scale by; the record window may move
// the rate that layout and triggers use; sending comes last because it encodes what the others
// produced. A false result means that a stream found no block factor or could not start its
// transfers.
bool HardwareOscilloscopeQJ3::startSteps(const OscilloscopeSettings& settings, bool initOnly)
{
    const bool tenaxil = settings.tenaxil != 0;
    forgetShadowsAfterFailure();
    const ChannelSetQJ3 channels = startChannels(settings, tenaxil);
    const ClockPathQJ3 clock = startClockPath(settings, tenaxil, channels.mask);
    const FrontEndsQJ3 frontEnds = startFrontEnds(settings, tenaxil, channels.described, clock);

    // A block with a time-out arms the channels' triggers; a Tenaxil start arms none.
    const bool block = settings.measureMode == Morvak::MeasureMode::BLOCK;
    // The magnitude is compared, so a negative time-out arms the triggers just as a positive one
    // does, while 0 or a rounding remainder below 1e-12 does not.
    m_triggerArmed = !tenaxil && block && std::fabs(settings.triggerTimeout) >= 1e-12;
    if (initOnly)
        return true;

    // Empty only for a stream without a usable block factor; a block start gets a window or an
    // exception.
    const std::optional<AcquisitionWindowQJ3> window = startRecordWindow(settings, tenaxil, block, clock);
    if (!window)
        return false;
    AcquisitionFieldsQJ3 fields;
    fields.layout = startMemoryLayout(block, clock, *window);
    // Needs the layout first, because the time-out words are computed with its sampleStep, and the
    // front ends, because thresholds are scaled by their half spans.
    fields.trigger
        = startTriggerRecords(settings, tenaxil, block, *window, fields.layout.sampleStep, frontEnds);
    return startSend(settings, block, clock, *window, fields);
}

// The enabled channels, after the trigger state of the last measurement is cleared.
ChannelSetQJ3 HardwareOscilloscopeQJ3::startChannels(const OscilloscopeSettings& settings, bool tenaxil)
{
    m_enabledCount = 0;
    m_triggeredRecorded = false;
    m_recordPlaced = false;
    m_channelTriggered = {};
    m_inputTriggered = {};
    m_timeoutTriggered = m_forceTriggered = m_statusFlag = false;
    m_channelTriggerBits = m_sourceBits = 0;
    m_triggered = false;
    m_noticeFailed = false;
    // Only phase 0 moves to 1; a Tenaxil sequence already in a later phase keeps its place.
    if (tenaxil && m_tenaxilPhase == 0)
        m_tenaxilPhase = 1;
    ChannelSetQJ3 set;
    m_enabled.clear();
    // Settings for more than CHANNELS channels are cut off here, and later loops over
    // settings.channels rely on this bound.
    set.described = std::min<std::size_t>(settings.channels.size(), CHANNELS);
    for (std::size_t c = 0; c < set.described; ++c)
        if (settings.channels[c].enabled) {
            // Channels are added in ascending order, so m_enabled[0] and m_enabled[1] are the two
            // lowest enabled ones, which the channel pairing uses. Enabling channels 0 and 2 gives
            // the list {0, 2} and mask 5.
            m_enabled.push_back(static_cast<uint16_t>(c));
            set.mask = static_cast<uint8_t>(set.mask | 1u << c);
        }
    m_enabledCount = static_cast<uint32_t>(m_enabled.size());
    return set;
}

// The combine lines, the clock code and ADC mode, the ADC gains and the resolution.
ClockPathQJ3 HardwareOscilloscopeQJ3::startClockPath(const OscilloscopeSettings& settings, bool tenaxil,
                                                     uint8_t mask)
{
    ClockPathQJ3 clock;
    // Combination roles, and the master line they drive.
    clock.combined = !tenaxil && combineMode() == 1;
    clock.master = clock.combined && isCombineMaster();
    // Called on each start, also with false, so that a device that no longer combines or is no
    // longer master gives up the line.
    if (auto* detector = combineDetector())
        detector->setMasterLine(clock.combined && clock.master);

    // Rate and resolution, the clock code and the ADC mode.
    clock.rate = settings.sampleRate;
    clock.bits = settings.resolution;
    if (tenaxil) {
        clock.rate = TENAXIL_RATE;
        // Resolutions of 8 and 16 bits are replaced by 14; another one, such as 12, is kept.
        if (clock.bits == 8 || clock.bits == 16)
            clock.bits = 14;
    }
    int32_t code = 4;
    SampleRateTableQJ3 {}.clockMode(clock.mode, code, clock.bits, clock.rate, true);
    m_programming->combineClockInput = combineClockInput();
    // A true result has to reach forceAdcProgramming before setAdcMode below runs.
    if (m_programming->setClock(static_cast<uint32_t>(code), settings.clockSource,
                                settings.clockSourceFrequencyIndex, settings.clockOutput))
        m_programming->forceAdcProgramming();
    // The result is kept because startFrontEnds must send the fine-gain record after an ADC change
    // even when the gain equals its shadow.
    clock.adcChanged = m_programming->setAdcMode(clock.mode, mask);
    m_sampleRate = clock.rate;
    m_adcMode = clock.mode;
    // Limits the mode to 0 to 5, so the last branch of the choice below stands for modes 2 and 5
    // alone.
    if (clock.mode > 5)
        throw std::runtime_error("Should not happen!");
    m_timestampWords = clock.mode == 0 || clock.mode == 3 ? std::array<uint16_t, 2> {16, 8}
        : clock.mode == 1 || clock.mode == 4              ? std::array<uint16_t, 2> {8, 4}
                                                          : std::array<uint16_t, 2> {0, 0};
    m_programming->setAdcGains(adcGainBytesQJ3(m_calibration, clock.mode, m_enabled));

    // The resolution the data path shifts and types by.
    m_resolution = clock.bits;
    // The distance from the sample's resolution to a full 16-bit word: 14 bits give 2, 12 give 4
    // and 16 give 0. Samples of 8 bits are stored as bytes and need no shift.
    m_codeShift = clock.bits == 8 ? 0 : static_cast<uint8_t>(16 - clock.bits);
    m_rawType = clock.bits == 8 ? DataRawType::UINT8 : DataRawType::UINT16;
    return clock;
}

// Each channel's front end and calibration values, then the ADC's fine-gain record when it changed.
FrontEndsQJ3 HardwareOscilloscopeQJ3::startFrontEnds(const OscilloscopeSettings& settings, bool tenaxil,
                                                     std::size_t described, const ClockPathQJ3& clock)
{
    const OscilloscopeCapabilities& caps = capabilities();
    FrontEndsQJ3 out;
    // Half the code range, which is also the raw zero: 14 bits give 8192.
    out.half = std::ldexp(1.0, clock.bits - 1);
    // Starting from the shadow means that no record is sent when no channel supplies a gain and
    // the ADC did not change.
    uint16_t gain = m_programming->adcCommand55Shadow;
    ChannelPlaceQJ3 place;
    place.pair = m_enabled.size() >= 2 ? channelPairQJ3(m_enabled[0], m_enabled[1]) : 0;
    place.two = m_enabledCount == 2;
    // Cleared first, so a channel disabled since the last start does not keep its old entry.
    for (std::size_t c = 0; c < m_channelEntries.size(); ++c)
        m_channelEntries[c] = {};
    for (uint16_t c = 0; c < described; ++c) {
        const OscilloscopeChannelSettings& cs = settings.channels[c];
        uint16_t offset = DISABLED_OFFSET_QJ3;
        uint32_t control = DISABLED_CONTROL_QJ3;
        // Reset before startFrontEnd may set it again; otherwise a channel switched from
        // resistance to voltage would still be converted to ohms.
        m_resistanceActive[c] = false;
        if (cs.enabled) {
            const FrontEndQJ3 fe = frontEndQJ3(cs, caps.channels[c].differential != 0,
                                               m_calibration.channels[c].hasTerrabel, tenaxil);
            place.second = m_enabled.size() >= 2 && c == m_enabled[1];
            const CalibrationValuesQJ3 values = startFrontEnd(c, cs, fe, place, tenaxil, clock, out.half);
            out.halfSpan[c] = values.halfSpan;
            if (values.gain)
                gain = *values.gain;
            offset = static_cast<uint16_t>(values.offset & 0x0FFF);
            control = fe.control;
        }
        // The sync signal replaces the offset of enabled and disabled channels alike, by even or
        // odd channel number, but the control word of enabled ones only. The raw limits computed
        // by startFrontEnd stay as they are.
        if (combineSyncSignal()) {
            if (cs.enabled)
                control = SYNC_CONTROL_QJ3;
            offset = c % 2 == 0 ? SYNC_OFFSET_EVEN_QJ3 : SYNC_OFFSET_ODD_QJ3;
        }
        m_programming->setChannelControl(c, offset, control);
        if (tenaxil && cs.enabled) {
            const bool differential = caps.channels[c].differential != 0;
            // Writes 3 for a differential channel without Terrabel and 1 otherwise. The 3 matches
            // the case in which evaluateTenaxilQJ3 also checks the second pair of windows.
            fx3()->i2cWriteRegU8(static_cast<uint16_t>(QJ3Qorbit::CHANNEL + c), QJ3Qorbit::TENAXIL,
                                 !differential || m_calibration.channels[c].hasTerrabel ? 1 : 3);
        }
    }

    // The ADC's fine-gain record: the last channel's that has one.
    if (gain != m_programming->adcCommand55Shadow || clock.adcChanged) {
        // The shadow is updated after sending, so an exception here leaves it at the earlier gain.
        const AdcRecordQJ3 record[1] = {{0x55, gain}};
        m_programming->sendAdcRecords(record);
        m_programming->adcCommand55Shadow = gain;
    }
    return out;
}

// Works in two halves: the resistance settings are collected first, and the conversion constants
// follow once the calibration values have given the raw limits they depend on. The returned values
// still have to be written to the channel by startFrontEnds.
CalibrationValuesQJ3 HardwareOscilloscopeQJ3::startFrontEnd(uint16_t c, const OscilloscopeChannelSettings& cs,
                                                            const FrontEndQJ3& fe,
                                                            const ChannelPlaceQJ3& place, bool tenaxil,
                                                            const ClockPathQJ3& clock, double half)
{
    const OscilloscopeChannelCapabilities& ch = capabilities().channels[c];
    const ChannelCalibrationQJ3& cal = m_calibration.channels[c];
    const int32_t kind = m_calibration.resistanceKind;
    // When one of these conditions fails, m_resistanceActive stays false and neither the samples'
    // constants nor the trigger thresholds use the resistance record.
    if (fe.resistance && !tenaxil && (kind == 1 || kind == 2) && cal.resistanceEnabled) {
        const bool setA = ch.differential != 0;
        const auto cur
            = static_cast<uint16_t>(currentCode(c, fe.resistanceRange, setA, fe.reference, cs) & 0x0FFF);
        // Skips the I2C write when the register already holds the code. The shadow follows the
        // write, so a write that throws is tried again by the next start.
        if (m_register27Shadow[c] != cur) {
            fx3()->i2cWriteRegU16(static_cast<uint16_t>(QJ3Qorbit::CHANNEL + c), QJ3Qorbit::CURRENT, cur);
            m_register27Shadow[c] = cur;
        }
        ResistanceChannelQJ3& rc = m_resistanceChannel[c];
        rc.set = setA ? ResistanceSetQJ3::A : ResistanceSetQJ3::B;
        rc.terrabel = cal.hasTerrabel;
        rc.referenceIndex = fe.reference;
        // An index past the table gives a range of 0, and the clamping in resistanceOf then turns
        // each code into 0 ohms.
        rc.rangeOhms = fe.resistanceRange < ch.ranges[4].size() ? ch.ranges[4][fe.resistanceRange] : 0.0;
        rc.voltageRange = fe.voltageRange < ch.ranges[0].size() ? ch.ranges[0][fe.voltageRange] : 0.0;
        rc.currentCode = cur;
        rc.record = cal.resistance;
        m_resistanceActive[c] = true;
    }
    const CalibrationValuesQJ3 values
        = calibrationValuesQJ3(m_calibration, clock.mode, clock.bits, c, fe, place);
    const auto zero = static_cast<int64_t>(half);
    m_rawZero[c] = static_cast<uint64_t>(zero);
    // The limits lie evenly around the zero code: at 14 bits a half span of 6000 gives 2192 to
    // 14192. They are unsigned, so the half span must not exceed half.
    m_rawMin[c] = static_cast<uint64_t>(zero - values.halfSpan);
    m_rawMax[c] = static_cast<uint64_t>(zero + values.halfSpan);
    if (m_resistanceActive[c]) {
        // Must precede resistanceConstantsQJ3, which derives the volts per code from rawMax minus
        // rawZero.
        m_resistanceChannel[c].rawZero = m_rawZero[c];
        m_resistanceChannel[c].rawMax = m_rawMax[c];
        m_resistance[c] = resistanceConstantsQJ3(m_resistanceChannel[c]);
    }
    if (c < m_channelEntries.size())
        // A resistance-coupled channel without a usable record is read in volts.
        m_channelEntries[c] = {true,
                               m_resistanceActive[c]                    ? COUPLING_RESISTANCE
                                   : cs.coupling == COUPLING_RESISTANCE ? 0u
                                                                        : cs.coupling};
    return values;
}

// The record length, pre-samples, valid pre-samples and delay; for a stream, its block factor
// (which may move the rate and the length).
std::optional<AcquisitionWindowQJ3>
HardwareOscilloscopeQJ3::startRecordWindow(const OscilloscopeSettings& settings, bool tenaxil, bool block,
                                           const ClockPathQJ3& clock)
{
    // Set before anything here can fail, since startLocked decides by it whether a stream has to
    // be stopped.
    m_measureMode = block ? MODE_BLOCK : MODE_STREAM;
    AcquisitionWindowQJ3 w {recordWindowQJ3(settings, clock.rate, tenaxil), clock.rate};
    if (!block) {
        std::vector<bool> on(CHANNELS, false);
        for (uint16_t c : m_enabled)
            on[c] = true;
        // May change w.rate and w.record.length, while clock.rate keeps the earlier value. Later
        // steps therefore take the rate from the window, and m_sampleRate is set again below.
        const uint32_t factor = findStreamBlockFactor(w.rate, w.record.length, clock.bits, on);
        m_streamBlockFactor = factor;
        if (factor == 0)
            return std::nullopt;
    }
    m_recordLength = w.record.length;
    m_preSamples = w.record.pre;
    m_validPreSamples = w.record.valid;
    m_delaySamples = w.record.delay;
    m_sampleRate = w.rate;
    return w;
}

// The combine routing, the decimation and core layout, and the block's word counts.
BlockLayoutFieldsQJ3 HardwareOscilloscopeQJ3::startMemoryLayout(bool block, const ClockPathQJ3& clock,
                                                                const AcquisitionWindowQJ3& window)
{
    // Written on each full start, so the 0 also undoes a routing left by an earlier stream in
    // combine mode 2.
    fx3()->writeRegisterU8(134, combineMode() == 2 && !block ? 1 : 0);
    m_decimation = decimationQJ3(clock.mode, window.rate, m_enabledCount);
    const CoreLayoutQJ3 layout = coreLayoutQJ3(clock.mode, m_decimation, m_enabled, !block);
    return blockLayoutQJ3(clock.mode, clock.bits, m_enabledCount, m_decimation, layout, window.record);
}

// The trigger control and time-out, the channels' trigger records, the trigger outputs and
// inputs, and the records' places in the block.
BlockTriggerFieldsQJ3 HardwareOscilloscopeQJ3::startTriggerRecords(const OscilloscopeSettings& settings,
                                                                   bool tenaxil, bool block,
                                                                   const AcquisitionWindowQJ3& window,
                                                                   uint32_t sampleStep,
                                                                   const FrontEndsQJ3& frontEnds)
{
    BlockTriggerFieldsQJ3 fields;
    // A stream keeps the default control and time-out fields.
    if (block) {
        fields.control = triggerControlQJ3(m_enabledCount, tenaxil, settings.triggerTimeout);
        fields.timeout = triggerTimeoutWordsQJ3(settings.triggerTimeout, window.rate, sampleStep);
    }

    // Trigger records: one per enabled channel whose trigger is on, when the trigger is armed.
    std::array<TriggerRecordQJ3, 4> records {};
    // One enabled channel or none gives 1, two give 2, and three or more give 4.
    const uint8_t channelBit = m_enabledCount < 2 ? 1 : m_enabledCount == 2 ? 2 : 4;
    for (uint16_t c : m_enabled) {
        const OscilloscopeChannelSettings& cs = settings.channels[c];
        if (!m_triggerArmed || !cs.triggerEnabled)
            continue;
        // The fields go in and come back changed, so what one channel's trigger adds is carried on
        // to the next channel.
        const TriggerSourceQJ3 source = triggerSourceQJ3(cs, c, channelBit, window.rate, fields);
        fields = source.fields;
        // For a resistance channel the thresholds are converted with the record and raw limits
        // that startFrontEnd stored, and then scaled to codes like voltage thresholds.
        const std::array<double, 4> t = m_resistanceActive[c]
            ? resistanceThresholdsQJ3(m_resistanceChannel[c], source.thresholds)
            : source.thresholds;
        std::array<uint16_t, 4> thresholds {};
        for (std::size_t k = 0; k < 4; ++k)
            thresholds[k]
                = triggerThresholdQJ3(static_cast<double>(frontEnds.halfSpan[c]), frontEnds.half, t[k]);
        // Stored by channel number, not by position in m_enabled; triggerSlotsQJ3 gets both to
        // place the records in the block.
        records[c]
            = encodeTriggerRecordQJ3(source.modeByte, source.eventByte, source.sequenceByte, thresholds);
    }

    // Trigger outputs and inputs; the triggered handler reads each enabled input's kind.
    fields.outputs = triggerOutputsByteQJ3(settings.triggerOutputs);
    fields.inputs = triggerInputsByteQJ3(settings.triggerInputs);
    // Cleared first, so a disabled or undescribed input keeps the default kind and not that of the
    // last measurement.
    m_inputKind = {};
    for (std::size_t k = 0; k < std::min<std::size_t>(2, settings.triggerInputs.size()); ++k)
        if (settings.triggerInputs[k].enabled)
            m_inputKind[k] = settings.triggerInputs[k].kind;

    fields.slots = triggerSlotsQJ3(records, m_enabled);
    return fields;
}

// The acquisition kind, the stream's start, the block when it changed and the start commands.
bool HardwareOscilloscopeQJ3::startSend(const OscilloscopeSettings& settings, bool block,
                                        const ClockPathQJ3& clock, const AcquisitionWindowQJ3& window,
                                        AcquisitionFieldsQJ3 fields)
{
    FX3& f = *fx3();
    const uint32_t n = m_enabledCount;
    if (!block) {
        m_acquisitionKind = n == 0 ? 0 : 4;
    } else {
        // Seconds from the trigger to the end of the record. With half of 1000000 samples before
        // the trigger at 100000000 per second and no delay this is 5 ms, so an armed start uses
        // kind 3; with 10000 samples it is 50 microseconds and kind 1.
        const double postTime
            = (1.0 - settings.preSampleRatio) * static_cast<double>(window.record.length) / window.rate
            + settings.triggerDelay;
        m_acquisitionKind = m_triggerArmed && postTime > 1e-4 ? 3 : 1;
    }
    fields.acquisitionKind = static_cast<uint8_t>(m_acquisitionKind);
    fields.channelCount = static_cast<uint8_t>(n);
    fields.syncSignal = combineSyncSignal();

    // A stream starts its transfers first; the block carries the transfer unit.
    if (!block) {
        const uint32_t size = startDataStream(window.rate, window.record.length, 10.0, 32);
        // Reported as false without an exception, so the clean-up in startLocked does not run.
        if (size == 0)
            return false;
        // At least 1, because the rounding below divides by it.
        const uint32_t packet = std::max<uint32_t>(getDataPacketSize(), 1);
        // Half the transfer size, rounded up to whole packets. A size of 60000 with packets of
        // 1024 gives 30720, hence a unit of 7680 at 8 bits and 15360 otherwise; the cap of 49152
        // is applied before the division.
        const uint32_t halfSize = (size / 2 + packet - 1) / packet * packet;
        fields.transferUnit = std::min<uint32_t>(halfSize, 49152) / (clock.bits == 8 ? 4 : 2);
    }

    // The block, only when it differs from the one the board holds.
    AcquisitionBlockQJ3 blk = encodeAcquisitionBlockQJ3(fields);
    if (blk != m_lastBlock) {
        f.writeRegisters(20, ByteSpan {blk.size(), blk.data()});
        // Remembered only after the registers are written, so a write that throws does not make
        // the next start skip the block.
        m_lastBlock = blk;
    }

    // The start commands.
    const uint8_t roles = startRolesQJ3(clock.combined, clock.master);
    if (block) {
        sendCommandTransfer(f, blockStartTransferQJ3(roles));
    } else {
        // Both stream registers are set before the transfer that starts the acquisition.
        f.writeRegisterU8(35, streamChannelModeQJ3(n));
        f.writeRegisterU32(15, streamRoutingWordQJ3(n, clock.bits));
        sendCommandTransfer(f, streamStartTransferQJ3(roles));
    }
    return true;
}

} // namespace Morvak::QJ3
