// Start (clock path, synthesizer, front end, trigger entries, the acquisition packet), stop and
// the triggered and data-ready handlers.
#include "core/runtime/status.h"
#include "core/samples/saturate.h"
#include "drivers/qj6/combidetect_qj6.h"
#include "drivers/qj6/hardware_generator_qj6.h"
#include "drivers/qj6/hardware_oscilloscope_qj6.h"
#include "drivers/qj6/verify_qj6.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace Morvak::QJ6 {

namespace {

using namespace CouplingQJ6;

template <typename T>
T leValue(const uint8_t* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

} // namespace

bool HardwareOscilloscopeQJ6::start(const OscilloscopeSettings& settings, bool initOnly)
{
    RecursiveMutexLock hold(m_runMutex);
    return startLocked(settings, initOnly);
}

bool HardwareOscilloscopeQJ6::startLocked(const OscilloscopeSettings& settings, bool initOnly)
{
    const bool streaming = settings.measureMode == Morvak::MeasureMode::STREAM && !settings.tenaxil;
    bool started = false;
    try {
        started = startSteps(settings, initOnly);
    } catch (const std::exception&) {
        started = false;
    }
    // A stream started on the way is not left running behind a failed start.
    if (!started && streaming && !initOnly) {
        try {
            stopDataStream();
        } catch (const std::exception&) {
        }
    }
    return started;
}

bool HardwareOscilloscopeQJ6::startSteps(const OscilloscopeSettings& settings, bool initOnly)
{
    StartKindQJ6 kind;
    kind.tenaxil = settings.tenaxil != 0;
    kind.ohmKind = static_cast<int>(m_calibration.ohmKind);
    kind.stream = !kind.tenaxil && settings.measureMode == Morvak::MeasureMode::STREAM;
    const int32_t combine = combineMode();
    kind.cable = combine == 1, kind.wireless = combine == 2;

    // 1-7: clock path, clock output and combine lines, clock decision.
    const ClockPathQJ6 clock = startClockPath(settings, kind);
    // 8-13: resolution, temperature factors, front ends, settle, gains.
    startFrontEnds(settings, kind, clock.bits);
    // 14-15: lengths and trigger.
    const RecordWindowQJ6 window = startRecordWindow(settings, kind, clock.length);
    if (initOnly)
        return true;
    // 17: memory layout.
    const std::optional<MemoryLayoutQJ6> layout
        = startMemoryLayout(settings, kind, clock.rate, window.length);
    if (!layout)
        return false;
    // 18-19: trigger inputs and outputs.
    const TriggerInputsQJ6 inputs = startTriggerIo(settings, kind.tenaxil);
    // 20-21: rate, stream factor.
    const std::optional<double> rate = startStreamRate(kind, clock.bits, clock.rate);
    if (!rate)
        return false;
    // 22-24: pre and post fields, divider and data path.
    const std::optional<SampleClockQJ6> sampleClock = startDataPath(kind, *rate, inputs, window);
    if (!sampleClock)
        return false;
    // 25: trigger entries.
    const PacketTriggerEntriesQJ6 entries = startTriggerEntries(settings, kind, *rate);
    // 26-30: tail and flags, stream, time-out, counts, send.
    return startSend(settings, kind, clock, *rate, *layout, inputs, *sampleClock, entries);
}

// The clock mode, rate and channel set of the start, the clock output and combine lines, and the
// synthesizer and ADC programmed again where they changed.
ClockPathQJ6 HardwareOscilloscopeQJ6::startClockPath(const OscilloscopeSettings& settings,
                                                     const StartKindQJ6& kind)
{
    forgetShadowsAfterFailure();
    // 1-2: clock path.
    if (kind.tenaxil && m_tenaxilPhase == 0) {
        m_tenaxilSettings.reset();
        m_tenaxilPhase = 1;
        if (kind.ohmKind < 3)
            m_tenaxilSettings = std::make_unique<OscilloscopeSettings>(settings);
    }
    const ClockPathQJ6 clock
        = clockPathQJ6(settings, m_channelCount, kind.tenaxil, kind.ohmKind, m_clockMode);

    // 3-4: clock output and combine lines.
    const bool outputOn = settings.clockOutput == 2 && settings.clockSource == QJ6_CLOCK_SOURCE_INTERNAL;
    ClockSettingQJ6 setting;
    if (outputOn) {
        if (!m_clockOutputOn) {
            const uint8_t r34 = m_synth->readRegister(34);
            m_synth->writeRegister(34, static_cast<uint8_t>(r34 & 0xFC));
            m_clockOutputOn = true;
        }
        setting.source = QJ6_CLOCK_SOURCE_INTERNAL;
    } else {
        if (m_clockOutputOn) {
            const uint8_t r34 = m_synth->readRegister(34);
            m_synth->writeRegister(34, static_cast<uint8_t>((r34 & 0xFC) | 3));
            m_clockOutputOn = false;
        }
        setting.source = settings.clockSource;
    }
    setting.sourceFrequencyIndex = settings.clockSourceFrequencyIndex;
    setting.outputFrequencyIndex = settings.clockOutputFrequencyIndex;
    setting.cableCombined = kind.cable;
    setting.clockTrimPpm = m_clockTrimPpm;
    if (auto* detector = combineDetector()) {
        detector->setClockLine(outputOn);
        detector->setMasterLine(kind.cable && isCombineMaster());
    }

    // 5-7: clock decision.
    const bool sameBase = m_clockProgrammed && clock.mode == m_clockMode
        && setting.source == m_clockSetting.source
        && setting.sourceFrequencyIndex == m_clockSetting.sourceFrequencyIndex;
    const bool outputSame = setting.outputFrequencyIndex == m_clockSetting.outputFrequencyIndex
        && setting.cableCombined == m_clockSetting.cableCombined
        && nearlyEqual(setting.clockTrimPpm, m_clockSetting.clockTrimPpm);
    const bool sameSet = clock.enabledSet == m_enabledChannelsLast;
    const bool sameBits = clock.bits == m_resolutionLast;
    bool program = true, configureAdc = true, rest = true;
    if (sameBase && outputSame) {
        program = false;
        if (sameSet && sameBits)
            rest = false, configureAdc = false;
        else if (sameSet)
            configureAdc = false;
    }
    if (program) {
        m_clockProgrammed = false;
        m_clockSetting = setting;
        programClockSynthesizerQJ6(*m_synth, clock.mode, setting);
        m_clockProgrammed = true;
    }
    if (rest) {
        if (configureAdc)
            writeAdcConfiguration(clock.mode, clock.enabledSet);
        m_clockMode = clock.mode;
        m_enabledChannelsLast = clock.enabledSet;
        m_resolutionLast = clock.bits;
        FX2& fx = *fx2();
        fx.writeRegisterU8(4, adcFormatRegisterQJ6(clock.mode, clock.bits));
        fx.writeRegisterU8(1, 2);
        if (auto generator = std::dynamic_pointer_cast<HardwareGeneratorQJ6>(m_generator.lock()))
            generator->resyncClock();
    }
    m_clockMode = clock.mode;
    return clock;
}

// The resolution, the temperature factors, the front ends of the channels, the settle time and
// the ADC gains.
void HardwareOscilloscopeQJ6::startFrontEnds(const OscilloscopeSettings& settings, const StartKindQJ6& kind,
                                             uint8_t bits)
{
    const bool tenaxil = kind.tenaxil;
    const int ohmKind = kind.ohmKind;

    // 8: resolution.
    m_resolution = bits;
    m_rawType = bits < 9 ? DataRawType::UINT8 : DataRawType::UINT16;
    m_codeShift = static_cast<uint8_t>((bits < 9 ? 8 : 16) - std::min<uint8_t>(bits, 16));
    updateRawLimits();

    // 9: temperature factors.
    std::optional<std::array<double, 2>> factors;
    if (m_calibration.calibrationTemperature != QJ6_NO_CALIBRATION_TEMPERATURE) {
        const float t = readTemperature();
        if (std::isfinite(t)) {
            const double dT = t - m_calibration.calibrationTemperature / 256.0;
            const auto m = static_cast<std::size_t>(m_clockMode);
            factors = std::array<double, 2> {1.0 - m_calibration.channels[0].tempCoefficient[m] * dT,
                                             1.0 - m_calibration.channels[1].tempCoefficient[m] * dT};
        }
    }
    if (!factors)
        factors = std::array<double, 2> {1.0, 1.0};

    // 10: channels 1 and 2.
    uint32_t wait = 0;
    std::array<uint8_t, 8> trims {};
    for (uint16_t c = 0; c < std::min<uint16_t>(2, m_channelCount); ++c) {
        const OscilloscopeChannelSettings* ch
            = c < settings.channels.size() ? &settings.channels[c] : nullptr;
        const bool enabled = tenaxil ? true : (ch && ch->enabled);
        m_channelEntries[c].enabled = enabled;
        if (!enabled)
            continue;
        const uint32_t coupling = tenaxil ? DCV : ch->coupling;
        const auto range = static_cast<std::size_t>(tenaxil ? 0 : ch->rangeIndex);
        const FrontEndRelayQJ6 relay = frontEndRelayQJ6(coupling, range, ohmKind, tenaxil, m_tenaxilPhase);
        const uint32_t r = relay.voltageRange;
        const ChannelCalibrationQJ6& cal = m_calibration.channels[c];
        if (m_clockMode == 0) {
            std::memcpy(trims.data(), &m_calibration.channels[0].gain500.at(r), 8);
        } else if (m_clockMode == 1) {
            std::memcpy(trims.data() + 4 * c, &cal.gain200.at(r), 4);
        } else {
            std::memcpy(trims.data() + 4 * c, &cal.gain100.at(r), 2);
        }
        wait = std::max(wait, relaySettleMsQJ6(m_relayShadow[c], relay.code, r));
        setChannelRelays(
            c, relay.code,
            static_cast<uint16_t>(cal.offsetDac.at(static_cast<std::size_t>(m_clockMode)).at(r)));
        if (!tenaxil && coupling == OHM && ohmKind == 3)
            ohmCurrentSource(c, settings, r);
        m_channelEntries[c].coupling = tenaxil ? DCV : coupling;
        m_channelRange[c] = tenaxil ? (ohmKind < 3 ? 4 : 8) : static_cast<uint32_t>(range);
        m_channelCoupling[c] = m_channelEntries[c].coupling;
        if (c < m_rangeIndexes.size())
            m_rangeIndexes[c] = m_channelRange[c];
    }

    // 11: channel 3.
    if (m_channelCount > 2)
        channel3Front(settings);

    // 12-13: settle, gains.
    if (wait > 0)
        settle(std::chrono::milliseconds(wait));
    writeAdcGains(m_clockMode, m_calibration.adcSetting[static_cast<std::size_t>(m_clockMode)], trims,
                  factors);
}

// The record length, pre-samples, valid pre-samples and delay, and whether the block is armed.
RecordWindowQJ6 HardwareOscilloscopeQJ6::startRecordWindow(const OscilloscopeSettings& settings,
                                                           const StartKindQJ6& kind, uint64_t tenaxilLength)
{
    const RecordWindowQJ6 window = recordWindowQJ6(settings, kind.tenaxil, tenaxilLength);
    m_recordLength = window.length;
    m_preSamples = window.preSamples;
    m_triggerDelaySamples = window.delay;
    m_requiredValidPreSamples = window.validPreSamples;
    m_triggerEnabled = !kind.tenaxil && !kind.stream && std::fabs(settings.triggerTimeout) >= 1e-12;
    m_blockTrigger = m_triggerEnabled;
    return window;
}

// The segments and the memory blocks of one record.
std::optional<MemoryLayoutQJ6>
HardwareOscilloscopeQJ6::startMemoryLayout(const OscilloscopeSettings& settings, const StartKindQJ6& kind,
                                           double rate, uint64_t length)
{
    MemoryLayoutQJ6 layout;
    for (uint16_t c = 0; c < std::min<uint16_t>(2, m_channelCount); ++c)
        layout.enabledCount += m_channelEntries[c].enabled ? 1 : 0;
    m_singleChannel = layout.enabledCount != 2;
    m_segments = kind.tenaxil ? 1 : std::max<uint32_t>(1, settings.segmentCount);
    int32_t addend = 1024;
    if (kind.wireless)
        addend = static_cast<int32_t>(rate / 1e8 * 300000.0);
    else if (auto twin = std::dynamic_pointer_cast<HardwareOscilloscopeVerifyQJ6>(verify()))
        addend = static_cast<int32_t>(twin->state().blockAddend);
    if (length > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        return std::nullopt;
    m_blocks = static_cast<uint64_t>(blockSizeQJ6(static_cast<int32_t>(length), m_singleChannel, addend));
    layout.blocks = m_blocks;
    return layout;
}

// The trigger inputs and outputs.
TriggerInputsQJ6 HardwareOscilloscopeQJ6::startTriggerIo(const OscilloscopeSettings& settings, bool tenaxil)
{
    const TriggerInputsQJ6 inputs = triggerInputsQJ6(settings.triggerInputs, tenaxil);
    FX2& fx = *fx2();
    fx.writeRegisterU8(68, inputs.enabled);
    fx.writeRegisterU8(69, inputs.kindZero);
    fx.writeRegisterU8(125, triggerOutputsRegisterQJ6(settings.triggerOutputs));
    return inputs;
}

// The rate and, for a stream, its block factor.
std::optional<double> HardwareOscilloscopeQJ6::startStreamRate(const StartKindQJ6& kind, uint8_t bits,
                                                               double rate)
{
    m_sampleRate = rate;
    if (kind.stream) {
        const std::vector<bool> set {m_channelEntries.size() > 0 && m_channelEntries[0].enabled,
                                     m_channelEntries.size() > 1 && m_channelEntries[1].enabled};
        if (findStreamBlockFactor(m_sampleRate, m_recordLength, bits, set) == 0)
            return std::nullopt;
        rate = m_sampleRate;
    }
    fx2()->writeRegisterU8(127, kind.wireless && kind.stream ? 1 : 0);
    return rate;
}

// The packet's pre and post fields, the divider and the data path; pre and post in 64 bits, a
// field beyond 32 bits refusing the start.
std::optional<SampleClockQJ6> HardwareOscilloscopeQJ6::startDataPath(const StartKindQJ6& kind, double rate,
                                                                     const TriggerInputsQJ6& inputs,
                                                                     const RecordWindowQJ6& window)
{
    SampleClockQJ6 sampleClock;
    sampleClock.record
        = recordFieldsQJ6(m_clockMode, m_recordLength, window.preSamples, window.validPreSamples,
                          window.delay, inputs.enabled != 0, kind.cable, kind.wireless && isCombineMaster());
    if (sampleClock.record.post > 0xFFFFFFFFu || sampleClock.record.pre > 0xFFFFFFFFu)
        return std::nullopt;

    m_divider = sampleClockDividerQJ6(m_clockMode, rate);
    sampleClock.divider = m_divider;
    const bool c1 = m_channelEntries.size() > 0 && m_channelEntries[0].enabled;
    DataPathQJ6 path = dataPathQJ6(m_clockMode, m_singleChannel, c1);
    FX2& fx = *fx2();
    fx.writeRegisterU8(132, path.r132);
    fx.writeRegisterU8(133, path.r133);
    {
        ByteSpan span {4, path.r134.data()};
        fx.writeRegisters(134, span);
        fx.writeRegisterU8(138, path.r138);
        std::array<uint8_t, 8> v {};
        for (int i = 0; i < 8; ++i)
            v[static_cast<std::size_t>(i)] = static_cast<uint8_t>(path.r139 >> (8 * i));
        ByteSpan wide {8, v.data()};
        fx.writeRegisters(139, wide);
        std::array<uint8_t, 4> zeros {};
        ByteSpan zero {4, zeros.data()};
        fx.writeRegisters(105, zero);
    }
    sampleClock.divideBy5 = m_clockMode == 1 && m_divider == 5;
    fx.writeRegisterU8(109, sampleClock.divideBy5 ? 8 : 0);
    if (kind.cable)
        fx.writeRegisterU8(110, static_cast<uint8_t>(samplesPerCountQJ6(m_clockMode)));
    return sampleClock;
}

// The channels' trigger entries and the channel bytes they come with.
PacketTriggerEntriesQJ6 HardwareOscilloscopeQJ6::startTriggerEntries(const OscilloscopeSettings& settings,
                                                                     const StartKindQJ6& kind, double rate)
{
    std::array<TriggerEntryQJ6, 3> entries {};
    for (uint16_t c = 0; c < std::min<uint16_t>(3, m_channelCount); ++c) {
        const OscilloscopeChannelSettings* ch
            = c < settings.channels.size() ? &settings.channels[c] : nullptr;
        if (m_triggerEnabled && ch && ch->enabled && ch->triggerEnabled)
            entries[c] = triggerEntryQJ6(*ch, m_clockMode, rate);
    }
    // Channels measuring resistance with a divider calibration (ohm kinds 2 and 3): their four
    // level words, armed or not, on the voltage scale.
    const int ohmKind = kind.ohmKind;
    if (!kind.tenaxil && (ohmKind == 2 || ohmKind == 3)) {
        for (uint16_t c = 0; c < std::min<uint16_t>(2, m_channelCount) && c < settings.channels.size(); ++c) {
            const OscilloscopeChannelSettings& ch = settings.channels[c];
            const auto range = static_cast<std::size_t>(ch.rangeIndex);
            const auto& chCaps = capabilities().channels.at(c);
            if (ch.coupling != OHM || range >= QJ6_OHM_RANGES || range >= chCaps.ranges[OHM].size())
                continue;
            const auto& ohm = m_calibration.channels[c].ohm;
            const std::array<float, 4> constants {leValue<float>(&ohm[0]), leValue<float>(&ohm[4]),
                                                  leValue<float>(&ohm[8]), leValue<float>(&ohm[12])};
            const OhmRangeQJ6 ohmRange = ohmRangeQJ6(ohmKind, range);
            const OhmDividerQJ6 divider
                = ohmDividerQJ6(ohmKind, ohmRange.highSide, constants, m_ohmCurrent[c],
                                chCaps.ranges[DCV].at(ohmRange.voltageRange), chCaps.ranges[OHM][range]);
            entries[c] = ohmTriggerEntryQJ6(entries[c], divider);
        }
    }
    const bool ch3Second = m_channelCount > 2 && settings.channels.size() > 2 && settings.channels[2].enabled;
    return packetTriggerEntriesQJ6(entries, ch3Second, m_clockMode);
}

// The packet's flags, the stream, the time-out and counts, and the packet sent.
bool HardwareOscilloscopeQJ6::startSend(const OscilloscopeSettings& settings, const StartKindQJ6& kind,
                                        const ClockPathQJ6& clock, double rate, const MemoryLayoutQJ6& layout,
                                        const TriggerInputsQJ6& inputs, const SampleClockQJ6& sampleClock,
                                        const PacketTriggerEntriesQJ6& entries)
{
    FX2& fx = *fx2();
    const bool stream = kind.stream;

    // 26: tail and flags.
    AcquisitionPacketFieldsQJ6 fields;
    fields.flags = packetFlagsQJ6(stream, m_triggerEnabled && m_segments == 1, kind.tenaxil, kind.cable,
                                  !kind.tenaxil && kind.cable && isCombineMaster(), kind.ohmKind);
    fields.divider = sampleClock.divider;
    fields.record = sampleClock.record;
    fields.triggerSource = triggerSourceByteQJ6(inputs.low, inputs.high, kind.cable);
    fields.entries = entries;
    fields.divideBy5 = sampleClock.divideBy5;
    fields.channelMode = channelModeByteQJ6(clock.enabledSet, m_clockMode, clock.bits);

    // 27: stream.
    if (stream) {
        fields.dataPacketSize = getDataPacketSize();
        if (startDataStream(m_sampleRate, m_recordLength, 10.0, 32) == 0)
            return false;
    }

    // 28: time-out.
    fx.writeRegisterU32(
        97, triggerTimeoutRegisterQJ6(m_triggerEnabled, settings.triggerTimeout, m_clockMode, rate));

    // 29: counts.
    const uint64_t blocks = stream ? 0x4000000 : m_blocks;
    fx.writeRegisterU16(91, static_cast<uint16_t>(stream ? 1 : m_segments));
    fx.writeRegisterU32(93, static_cast<uint32_t>(blocks / 4));
    fx.writeRegisterU32(147, static_cast<uint32_t>(blocks / sampleClock.record.ticks));
    fx.writeRegisterU8(111, entries.channelByte1);
    fx.writeRegisterU8(112, entries.channelByte2);
    fx.writeRegisterU8(120, 6);
    if (stream && layout.enabledCount <= 2)
        fx.writeRegisterU8(123, layout.enabledCount == 2 ? 1 : 0);

    // 30: send.
    m_status.clear();
    m_releasedValidPreSamples = 0;
    for (auto& cache : m_cache)
        cache.clear();
    std::fill(m_readOffset.begin(), m_readOffset.end(), 0);
    AcquisitionPacketQJ6 packet = encodeAcquisitionPacketQJ6(fields);
    const bool sent = sendConfiguration(packet.data(), PACKET_SIZE);
    // A packet whose exchange failed may have armed the instrument all the same (only its reply
    // may have failed): its block's notices may still come, and the next runs ask before they
    // take one. The refused run's own notices count for nothing.
    m_lateNotices.sent(m_sentTag != 0);
    m_sentTag = startTag();
    m_endedTag = sent ? 0 : startTag();
    return sent;
}

void HardwareOscilloscopeQJ6::channel3Front(const OscilloscopeSettings& settings)
{
    if (settings.channels.size() < 3)
        return;
    const OscilloscopeChannelSettings& ch = settings.channels[2];
    const auto r = static_cast<std::size_t>(ch.rangeIndex);
    if (m_channelEntries.size() > 2) {
        m_channelEntries[2].enabled = ch.enabled != 0;
        m_channelEntries[2].coupling = ch.coupling;
        if (m_rangeIndexes.size() > 2)
            m_rangeIndexes[2] = r;
    }
    const Channel3FrontQJ6 front = channel3FrontQJ6(ch.enabled != 0, ch.coupling, r, m_clockMode);
    const uint16_t relay = front.relay;
    const std::size_t words = front.dacWords, bytes = front.trimBytes;
    FX2& fx = *fx2();
    if (m_ch3Relay != relay) {
        fx.i2cWriteRegU16(0x23, 2, relay);
        m_ch3Relay = relay;
    }
    if (!ch.enabled)
        return;
    const auto& table = m_calibration.channel3;
    if (words + 4 > table.size() || bytes + 2 > table.size())
        throw std::out_of_range("channel 3 table");
    const uint16_t first = leValue<uint16_t>(&table[words]), second = leValue<uint16_t>(&table[words + 2]);
    if (m_ch3Dac[0] != first || m_ch3Dac[1] != second) {
        fx.i2cWriteRegU16BE(0x0C, 0, second);
        fx.i2cWriteRegU16BE(0x0C, 1, first);
        m_ch3Dac = {first, second};
    }
    const uint8_t b0 = table[bytes], b1 = table[bytes + 1];
    if (m_ch3Bytes[0] != b0 || m_ch3Bytes[1] != b1) {
        fx.i2cWriteRegU8(0x2C, 0, b1);
        fx.i2cWriteRegU8(0x2C, 128, b0);
        m_ch3Bytes = {b0, b1};
    }
}

void HardwareOscilloscopeQJ6::ohmCurrentSource(uint16_t channel, const OscilloscopeSettings& settings,
                                               uint32_t r)
{
    const auto& ohm = m_calibration.channels[channel].ohm;
    const auto a = leValue<float>(&ohm[0]);
    const std::array<float, 2> b {leValue<float>(&ohm[4]), leValue<float>(&ohm[8])};
    const auto& chCaps = capabilities().channels.at(channel);
    const double U = chCaps.ranges[DCV].at(r);
    const auto range = static_cast<std::size_t>(settings.channels[channel].rangeIndex);
    const double R = chCaps.ranges[OHM].at(range);
    // The current source is the channel's offset DAC; a calibration without a zero constant
    // sets the lowest current instead of dividing by zero.
    const double x = (U / a + U / R) * b[ohmRangeQJ6(3, range).highSide ? 1 : 0] + U;
    m_ohmCurrent[channel] = setChannelOffset(channel, std::isfinite(x) && a != 0.0f && R != 0.0 ? x : 0.0);
}

StopResult HardwareOscilloscopeQJ6::stop()
{
    {
        // A Tenaxil restart after this point finds nothing to restart with.
        RecursiveMutexLock hold(m_runMutex);
        m_tenaxilSettings.reset();
        m_tenaxilPhase = 0;
    }
    // Unlocked: the base waits for the triggered event, whose handler takes the lock.
    const StopResult result = AbstractHardwareOscilloscopeFX2::stop();
    if (!result.ended)
        return result;
    RecursiveMutexLock hold(m_runMutex);
    // Whatever of this run is still on its way from the instrument is over with it.
    m_endedTag = startTag();
    if (!result.succeeded)
        return result;
    try {
        if (m_segments > 1 && m_measureMode == MODE_BLOCK) {
            updateRawLimits();
            readTriggerStatus();
        }
    } catch (const std::exception&) {
        return StopResult::failed();
    }
    return result;
}

bool HardwareOscilloscopeQJ6::isNoticeOfCurrentRun()
{
    // Untagged: delivered by hand, not through the USB path.
    const uint64_t tag = eventStartTag();
    if (tag == 0)
        return true;
    // Arrived after the latest start was asked for, but before its packet went out (the start
    // holds the run mutex until then), or after the run was stopped or its block taken.
    if (tag != startTag() || tag != m_sentTag || tag == m_endedTag)
        return false;
    // The instrument reports a block's trigger and data ready once its acquisition has ended
    // (the stop waits for the triggered notice for that reason); one that comes while the block
    // still acquires was sent for a block before it and is still on its way. Reading the status
    // for it would take the new block's trigger status, which the instrument gives out once.
    // Asking costs a command exchange per notice, so only a run that can meet such a notice
    // asks (see LateBlockNotices).
    return !isLateBlockNotice(m_lateNotices, m_measureMode == MODE_BLOCK);
}

void HardwareOscilloscopeQJ6::eventTriggered()
{
    bool read = true;
    {
        RecursiveMutexLock hold(m_runMutex);
        if (!isNoticeOfCurrentRun())
            return;
        try {
            readTriggerStatus();
        } catch (const std::exception&) {
            read = false;
        }
    }
    if (!read) {
        eventMeasurementAborted();
        return;
    }
    AbstractHardwareOscilloscopeFX2::eventTriggered();
}

void HardwareOscilloscopeQJ6::eventDataReady()
{
    bool restarted = false;
    // A triggered block's notice normally reads its status first; when a late data ready (of a
    // block before) stood for this one, the triggered notice still queued behind comes after the
    // block was taken, so the data ready reads the status and reports the trigger itself.
    bool triggeredHere = false;
    try {
        RecursiveMutexLock hold(m_runMutex);
        if (!isNoticeOfCurrentRun())
            return;
        // The block is over by its data ready (also for a probe test's restart below), so the
        // next start meets no late notice of it.
        if (m_measureMode == MODE_BLOCK && !standsInForLostNotice())
            m_lateNotices.taken();
        updateRawLimits();
        triggeredHere = m_measureMode == MODE_BLOCK && m_triggerEnabled && m_segments == 1
            && m_tenaxilPhase == 0 && m_status.empty();
        if (m_measureMode == MODE_BLOCK && (!m_triggerEnabled || m_segments > 1 || triggeredHere))
            readTriggerStatus();
        if (m_tenaxilPhase != 0) {
            if (m_calibration.ohmKind == OhmKindQJ6::Ohm3) {
                for (uint16_t c = 0; c < 2; ++c)
                    m_relayShadow[c] = fx2()->i2cReadRegU8(static_cast<uint16_t>(0x21 + c), 2);
                evaluateTenaxilKind3();
            } else {
                std::array<float, 3> references {};
                for (std::size_t c = 0; c < 2; ++c) {
                    const auto& ohm = m_calibration.channels[c].ohm;
                    float ref = leValue<float>(&ohm[12]);
                    if (m_calibration.ohmKind != OhmKindQJ6::Ohm1) {
                        const float f1 = leValue<float>(&ohm[4]), f2 = leValue<float>(&ohm[8]);
                        ref = f1 + f2 != 0.0f ? ref * f2 / (f1 + f2) : 0.0f;
                    }
                    references[c] = ref;
                }
                evaluateTenaxilData(m_tenaxilPhase, references.data(), 0.1, m_tenaxilResults, true);
            }
            // The probe test's own read is the record's one fetch.
            releaseRecord();
            if (m_tenaxilPhase == 1 && m_tenaxilSettings) {
                m_tenaxilPhase = 2;
                const OscilloscopeSettings again = *m_tenaxilSettings;
                if (!startLocked(again, false))
                    throw std::runtime_error("Tenaxil restart failed");
                restarted = true;
            } else {
                m_tenaxilPhase = 0;
                m_tenaxilSettings.reset();
            }
        }
        // One data ready ends a block: a later notice of it is not for anything.
        if (!restarted && m_measureMode == MODE_BLOCK)
            m_endedTag = eventStartTag();
    } catch (const std::exception&) {
        {
            RecursiveMutexLock hold(m_runMutex);
            m_tenaxilPhase = 0;
            m_tenaxilSettings.reset();
        }
        eventMeasurementAborted();
        return;
    }
    if (triggeredHere)
        AbstractHardwareOscilloscopeFX2::eventTriggered();
    if (!restarted)
        AbstractHardwareOscilloscopeFX2::eventDataReady();
}

} // namespace Morvak::QJ6
