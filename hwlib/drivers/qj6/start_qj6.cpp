// Start (clock path, synthesiser, front end, trigger entries, the acquisition packet), stop and
// the triggered and data-ready handlers.
#include "core/runtime/status.h"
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

constexpr std::array<uint8_t, 9> relayCode {0x10, 0x14, 0x18, 0x20, 0x24, 0x28, 0x40, 0x44, 0x48};
constexpr std::array<uint32_t, 9> relaySettleMs {50, 20, 10, 10, 10, 0, 0, 0, 0};
constexpr std::array<uint8_t, 14> ohmVoltageRange03 {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 2, 2};
constexpr std::array<uint8_t, 14> ohmHighSide03 {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1};
constexpr std::array<uint8_t, 14> ohmVoltageRange2 {1, 2, 3, 3, 3, 0, 1, 2, 3, 3, 3, 4, 4, 4};
constexpr std::array<uint8_t, 14> ohmHighSide2 {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1};
constexpr std::array<uint8_t, 10> ohmVoltageRange1 {0, 1, 2, 2, 2, 3, 3, 4, 4, 4};
constexpr std::array<double, 4> clockBase {5e8, 2e8, 1e8, 1e8};
constexpr std::array<uint8_t, 6> triggerInputBit {0x01, 0x02, 0x04, 0x20, 0x40, 0x80};
constexpr std::array<uint16_t, 11> ch3VoltRelay {0x80, 0x80, 0x80, 0x80, 0x40, 0x40,
                                                 0x40, 0x20, 0x20, 0x20, 0x20};
constexpr std::array<uint16_t, 5> ch3CurrentRelay {0x0884, 0x0884, 0x0884, 0x0884, 0x0844};
constexpr std::array<uint16_t, 10> ch3OhmRelay {0x0597, 0x0597, 0x0597, 0x0595, 0x0497,
                                                0x0495, 0x0596, 0x0594, 0x0496, 0x0494};

constexpr uint32_t DCV = 0, ACV = 1, DCA = 2, ACA = 3, OHM = 4;

int64_t nearest(double x)
{
    return static_cast<int64_t>(std::llround(x));
}

void put32(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put16(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

template <typename T>
T leValue(const uint8_t* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

uint16_t levelWord(double x)
{
    if (!std::isfinite(x))
        return 0;
    return static_cast<uint16_t>(std::clamp<int64_t>(nearest(x * 65535.0), 0, 65535));
}

uint16_t clampWord(int64_t v)
{
    return static_cast<uint16_t>(std::clamp<int64_t>(v, 0, 65535));
}

// A level word of a channel measuring resistance: the comparators see the voltage across the
// input, while the host's levels are fractions of the resistance range. The word goes from the
// resistance scale to the voltage scale through the divider of the channel's resistance
// calibration (a the input's parallel resistance, b the series one, I the source value), with U
// the voltage range the front end uses and R the resistance range.
uint16_t ohmLevelWord(uint16_t word, double R, double U, double a, double b, double I)
{
    const double x = word / 65535.0 * R;
    const double v = x > 0.0 ? (I - (I / (1.0 / (1.0 / x + 1.0 / a) + b)) * b) / 2.0 : 0.0;
    const double scaled = std::trunc((v / U + 0.5) * 65535.0);
    if (!(scaled > 0.0)) // NaN too
        return 0;
    return scaled >= 65535.0 ? uint16_t {65535} : static_cast<uint16_t>(scaled);
}

struct TriggerEntry {
    std::array<uint8_t, 17> bytes {0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0};
    uint8_t channelByte = 0;
};

// The 17-byte trigger entry of an armed channel trigger (the table of kinds and conditions).
TriggerEntry makeTriggerEntry(const OscilloscopeChannelSettings& ch, int32_t clockMode, double sampleRate)
{
    TriggerEntry e;
    const int64_t L = levelWord(ch.levels[0]), L2 = levelWord(ch.levels[1]);
    const int64_t H = levelWord(ch.hystereses[0]), H2 = levelWord(ch.hystereses[1]);
    const int64_t lo = std::min(L, L2), hi = std::max(L, L2);
    const uint32_t c = ch.triggerCondition;
    const bool mode0 = clockMode == 0;
    const auto base = [&](int index) -> uint8_t {
        static constexpr uint8_t low[] = {13, 9, 5, 1};
        static constexpr uint8_t high[] = {15, 11, 7, 3};
        return mode0 ? high[index] : low[index];
    };
    uint8_t kind = 0, control = 0, mask = 0, q1 = 0, q2 = 0, byte = 0;
    std::array<int64_t, 4> w {};
    const auto notHere = [] { throw std::runtime_error("Should not happen!"); };
    switch (ch.triggerKind) {
    case 0:
        kind = base(0), control = 0x21, mask = 0xF0, w = {L - H, L - H, L, L};
        break;
    case 1:
        kind = base(0), control = 0x21, mask = 0x0F, w = {L + H, L + H, L, L};
        break;
    case 2:
        kind = base(1), control = 0x00, mask = 0x30, w = {lo, hi, lo, hi};
        if (c == 2)
            q2 = 0x22, byte = 0x83;
        break;
    case 3:
        kind = base(2), control = 0x00, mask = 0xC0, w = {lo, hi, lo, hi};
        if (c == 2)
            q2 = 0x88, byte = 0x85;
        break;
    case 4:
        kind = base(0), control = 0x21, mask = 0x3C, w = {L - H2, L + H, L, L};
        break;
    case 5:
        kind = c == 1 ? base(1) : base(0), control = c == 1 ? 0x00 : 0x21, mask = 0x24;
        w = {lo - H2, hi + H, lo, hi};
        if (c == 1)
            q2 = 0x88, byte = 0x45;
        else if (c == 2)
            q2 = 0x88, byte = 0x05;
        else if (c != 0)
            notHere();
        break;
    case 6:
        kind = base(0), control = 0x21, mask = 0x81, w = {lo + H2, hi - H, lo, hi};
        if (c == 1)
            q2 = 0x22, byte = 0x43;
        else if (c == 2)
            q2 = 0x22, byte = 0x03;
        else if (c != 0)
            notHere();
        break;
    case 7:
        kind = base(3), control = 0x01, mask = 0x01, w = {L + H, L, L, L + H};
        if (c == 1)
            q2 = 0xA0, q1 = 0x02, byte = 0x41;
        else if (c == 2)
            q2 = 0xA0, q1 = 0x22, byte = 0x01;
        else
            notHere();
        break;
    case 8:
        kind = base(3), control = c == 2 ? 0x11 : 0x01, mask = 0x20, w = {L - H, L, L, L - H};
        if (c == 1)
            q2 = 0x04, q1 = 0x22, byte = 0x41;
        else if (c == 2)
            q2 = 0x04, q1 = 0x22, byte = 0x01;
        else
            notHere();
        break;
    default:
        throw std::runtime_error("Trigger kind not supported!");
    }
    uint64_t time = 0;
    if (c >= 1 && c <= 4) {
        const int64_t t = std::clamp<int64_t>(nearest(ch.times[0] * sampleRate), 8, 0x3FFFFFF);
        time = static_cast<uint64_t>(t - (c == 1 ? 1 : 0));
    }
    e.bytes[0] = kind, e.bytes[1] = control, e.bytes[2] = mask;
    for (std::size_t i = 0; i < 4; ++i)
        put16(&e.bytes[3 + 2 * i], clampWord(w[i]));
    e.bytes[11] = q1, e.bytes[12] = q2;
    put32(&e.bytes[13], time);
    e.channelByte = byte;
    return e;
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

RecordFieldsQJ6 recordFieldsQJ6(int32_t clockMode, uint64_t recordLength, uint64_t pre, uint64_t usedPre,
                                uint64_t delay, bool triggerInputs, bool cable, bool wirelessMaster)
{
    RecordFieldsQJ6 fields;
    const uint64_t e = triggerInputs ? 24 : 20;
    uint64_t post = delay + recordLength - std::min(recordLength, pre);
    const uint64_t preTicks = usedPre + HardwareOscilloscopeQJ6::PRE_SAMPLE_OFFSET;
    const uint64_t ticks = clockMode == 3 ? 1 : clockMode == 1 ? 4 : 8;
    post = (post + ticks - 1) / ticks * ticks;
    fields.ticks = ticks;
    fields.post = post / ticks + e;
    fields.pre = preTicks / ticks;
    if (cable)
        fields.pre += 120;
    if (wirelessMaster)
        fields.pre += 200;
    return fields;
}

DataPathQJ6 dataPathQJ6(int32_t clockMode, bool singleChannel, bool firstChannel)
{
    if (clockMode == 0 || (clockMode == 1 && !singleChannel))
        return {15, 15, {0x10, 0x32, 0x54, 0x76}, 0, 0xFF};
    if (clockMode == 1)
        return firstChannel ? DataPathQJ6 {15, 0, {0x10, 0x32, 0x10, 0x32}, 1, 0xF00F}
                            : DataPathQJ6 {0, 15, {0x54, 0x76, 0x54, 0x76}, 1, 0xF00F};
    if (!singleChannel)
        return {1, 1, {0x00, 0x00, 0x44, 0x44}, 3, 0x88442211};
    return firstChannel ? DataPathQJ6 {1, 0, {0, 0, 0, 0}, 7, 0x8040201008040201ull}
                        : DataPathQJ6 {0, 1, {0x44, 0x44, 0x44, 0x44}, 7, 0x8040201008040201ull};
}

// What one start carries from one group of steps to the next.
struct StartRunQJ6 {
    StartRunQJ6(const OscilloscopeSettings& s, FX2& f) : settings(s), fx(f) { }

    const OscilloscopeSettings& settings;
    FX2& fx;
    bool tenaxil = false;
    int ohmKind = 0;
    bool stream = false;
    bool block = false;
    bool cable = false;
    bool wireless = false;
    int32_t newMode = 3;
    double rate = 0;
    uint64_t length = 0;
    uint8_t enabledSet = 0;
    uint8_t bits = 0;
    uint64_t pre = 0, usedPre = 0, delay = 0;
    int enabledCount = 0;
    uint8_t inputs = 0;
    bool inputLow = false, inputHigh = false;
    std::array<uint8_t, HardwareOscilloscopeQJ6::PACKET_SIZE> packet {};
    uint64_t ticks = 8;
    bool div5 = false;
    uint8_t byte1 = 0, byte2 = 0;
};

bool HardwareOscilloscopeQJ6::startSteps(const OscilloscopeSettings& settings, bool initOnly)
{
    StartRunQJ6 run(settings, *fx2());
    run.tenaxil = settings.tenaxil != 0;
    run.ohmKind = static_cast<int>(m_calibration.ohmKind);
    run.stream = !run.tenaxil && settings.measureMode == Morvak::MeasureMode::STREAM;
    run.block = !run.stream;
    const int32_t combine = combineMode();
    run.cable = combine == 1, run.wireless = combine == 2;

    startClockPath(run);
    startFrontEnds(run);
    startRecordWindow(run);
    if (initOnly)
        return true;
    if (!startMemoryLayout(run))
        return false;
    startTriggerIo(run);
    if (!startStreamRate(run))
        return false;
    if (!startDataPath(run))
        return false;
    startTriggerEntries(run);
    return startSend(run);
}

// The clock mode, rate and channel set of the start, the clock output and combine lines, and the
// synthesiser and ADC programmed again where they changed.
void HardwareOscilloscopeQJ6::startClockPath(StartRunQJ6& run)
{
    const OscilloscopeSettings& settings = run.settings;
    FX2& fx = run.fx;
    const bool tenaxil = run.tenaxil;
    const int ohmKind = run.ohmKind;
    const bool cable = run.cable;
    int32_t& newMode = run.newMode;
    double& rate = run.rate;
    uint64_t& length = run.length;
    uint8_t& enabledSet = run.enabledSet;
    uint8_t& bits = run.bits;

    // 1-2: clock path.
    newMode = 3;
    rate = settings.sampleRate;
    length = settings.recordLength;
    enabledSet = 0;
    for (std::size_t i = 0; i < settings.channels.size() && i < m_channelCount; ++i)
        if (settings.channels[i].enabled)
            enabledSet |= static_cast<uint8_t>(1u << i);
    if (tenaxil) {
        if (m_tenaxilPhase == 0) {
            m_tenaxilSettings.reset();
            m_tenaxilPhase = 1;
            if (ohmKind < 3)
                m_tenaxilSettings = std::make_unique<OscilloscopeSettings>(settings);
        }
        if (m_clockMode == 1) {
            newMode = 1, rate = 4e7, length = ohmKind == 3 ? 600000 : 4000;
        } else {
            newMode = 3, rate = 1e7, length = ohmKind == 3 ? 150000 : 1000;
        }
        enabledSet = 0x3 & static_cast<uint8_t>((1u << std::min<uint16_t>(m_channelCount, 2)) - 1);
    } else if (settings.resolution > 12) {
        newMode = 3;
    } else if ((enabledSet & 0x6) == 0 && rate > 2e8) {
        newMode = 0;
    } else if (rate <= 1e8) {
        snapSampleRateQJ6Low(rate, newMode);
    } else {
        newMode = 1;
    }
    bits = settings.resolution;
    if (tenaxil && bits == 8)
        bits = 12;
    if (tenaxil && bits == 0)
        bits = 12;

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
    setting.cableCombined = cable;
    setting.clockTrimPpm = m_clockTrimPpm;
    if (auto* detector = combineDetector()) {
        detector->setClockLine(outputOn);
        detector->setMasterLine(cable && isCombineMaster());
    }

    // 5-7: clock decision.
    const bool sameBase = m_clockProgrammed && newMode == m_clockMode
        && setting.source == m_clockSetting.source
        && setting.sourceFrequencyIndex == m_clockSetting.sourceFrequencyIndex;
    const bool outputSame = setting.outputFrequencyIndex == m_clockSetting.outputFrequencyIndex
        && setting.cableCombined == m_clockSetting.cableCombined
        && nearlyEqual(setting.clockTrimPpm, m_clockSetting.clockTrimPpm);
    const bool sameSet = enabledSet == m_enabledChannelsLast;
    const bool sameBits = bits == m_resolutionLast;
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
        programClockSynthesizerQJ6(*m_synth, newMode, setting);
        m_clockProgrammed = true;
    }
    if (rest) {
        if (configureAdc)
            writeAdcConfiguration(newMode, enabledSet);
        m_clockMode = newMode;
        m_enabledChannelsLast = enabledSet;
        m_resolutionLast = bits;
        fx.writeRegisterU8(4, newMode == 3 ? (bits == 16 ? 5 : 1) : 0);
        fx.writeRegisterU8(1, 2);
        if (auto generator = std::dynamic_pointer_cast<HardwareGeneratorQJ6>(m_generator.lock()))
            generator->resyncClock();
    }
    m_clockMode = newMode;
}

// The resolution, the temperature factors, the front ends of the channels, the settle time and
// the ADC gains.
void HardwareOscilloscopeQJ6::startFrontEnds(StartRunQJ6& run)
{
    const OscilloscopeSettings& settings = run.settings;
    const bool tenaxil = run.tenaxil;
    const int ohmKind = run.ohmKind;
    const uint8_t bits = run.bits;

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
        uint32_t r = 0;
        uint8_t code = 0;
        const uint32_t coupling = tenaxil ? DCV : ch->coupling;
        const auto range = static_cast<std::size_t>(tenaxil ? 0 : ch->rangeIndex);
        if (tenaxil) {
            if (ohmKind < 3)
                r = 4, code = m_tenaxilPhase == 1 ? (ohmKind == 1 ? 0x25 : 0x26) : 0x24;
            else
                r = 8, code = m_tenaxilPhase == 1 ? 0x4A : 0x48;
        } else if (coupling == OHM) {
            if (ohmKind == 1) {
                r = ohmVoltageRange1.at(range);
                code = static_cast<uint8_t>(relayCode.at(r) | 0x01);
            } else if (ohmKind == 2) {
                r = ohmVoltageRange2.at(range);
                code = static_cast<uint8_t>(relayCode.at(r) | (ohmHighSide2.at(range) ? 2 : 1));
            } else {
                r = ohmVoltageRange03.at(range);
                code = static_cast<uint8_t>(relayCode.at(r) | (ohmHighSide03.at(range) ? 2 : 1));
            }
        } else {
            r = static_cast<uint32_t>(range);
            code = relayCode.at(range);
        }
        if (!tenaxil && (coupling == DCV || coupling == OHM))
            code |= 0x80;
        const ChannelCalibrationQJ6& cal = m_calibration.channels[c];
        if (m_clockMode == 0) {
            std::memcpy(trims.data(), &m_calibration.channels[0].gain500.at(r), 8);
        } else if (m_clockMode == 1) {
            std::memcpy(trims.data() + 4 * c, &cal.gain200.at(r), 4);
        } else {
            std::memcpy(trims.data() + 4 * c, &cal.gain100.at(r), 2);
        }
        const uint16_t previous = m_relayShadow[c];
        if (previous <= 0xFF && (previous & 0x3) != 0 && (code & 0x3) == 0)
            wait = std::max(wait, relaySettleMs.at(r));
        setChannelRelays(
            c, code, static_cast<uint16_t>(cal.offsetDac.at(static_cast<std::size_t>(m_clockMode)).at(r)));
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
        usbSleep(std::chrono::milliseconds(wait));
    writeAdcGains(m_clockMode, m_calibration.adcSetting[static_cast<std::size_t>(m_clockMode)], trims,
                  factors);
}

// The record length, pre-samples, valid pre-samples and delay, and whether the block is armed.
void HardwareOscilloscopeQJ6::startRecordWindow(StartRunQJ6& run)
{
    const OscilloscopeSettings& settings = run.settings;
    const bool tenaxil = run.tenaxil;
    const bool block = run.block;
    uint64_t& length = run.length;
    uint64_t &pre = run.pre, &usedPre = run.usedPre, &delay = run.delay;

    // 14-15: lengths and trigger.
    if (!tenaxil) {
        length = settings.recordLength;
        pre = static_cast<uint64_t>(
            std::max<int64_t>(0, nearest(static_cast<double>(length) * settings.preSampleRatio)));
        usedPre = settings.presamplesValid ? pre : 0;
        delay = static_cast<uint64_t>(
            std::max<int64_t>(0, nearest(settings.sampleRate * settings.triggerDelay)));
        if (delay != 0 && settings.presamplesValid)
            usedPre = usedPre > delay ? usedPre - delay : 0;
    }
    m_recordLength = length;
    m_preSamples = pre;
    m_triggerDelaySamples = delay;
    m_requiredValidPreSamples = usedPre;
    m_triggerEnabled = !tenaxil && block && std::fabs(settings.triggerTimeout) >= 1e-12;
    m_blockTrigger = m_triggerEnabled;
}

// The segments and the memory blocks of one record. False for a record longer than the hardware
// counts.
bool HardwareOscilloscopeQJ6::startMemoryLayout(StartRunQJ6& run)
{
    const OscilloscopeSettings& settings = run.settings;
    const bool tenaxil = run.tenaxil;
    const bool wireless = run.wireless;
    const double rate = run.rate;
    const uint64_t length = run.length;
    int& enabledCount = run.enabledCount;

    // 17: memory layout.
    enabledCount = 0;
    for (uint16_t c = 0; c < std::min<uint16_t>(2, m_channelCount); ++c)
        enabledCount += m_channelEntries[c].enabled ? 1 : 0;
    m_singleChannel = enabledCount != 2;
    m_segments = tenaxil ? 1 : std::max<uint32_t>(1, settings.segmentCount);
    int32_t addend = 1024;
    if (wireless)
        addend = static_cast<int32_t>(rate / 1e8 * 300000.0);
    else if (auto twin = std::dynamic_pointer_cast<HardwareOscilloscopeVerifyQJ6>(verify()))
        addend = static_cast<int32_t>(twin->state().blockAddend);
    if (length > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        return false;
    m_blocks = static_cast<uint64_t>(blockSizeQJ6(static_cast<int32_t>(length), m_singleChannel, addend));
    return true;
}

// The trigger inputs and outputs.
void HardwareOscilloscopeQJ6::startTriggerIo(StartRunQJ6& run)
{
    const OscilloscopeSettings& settings = run.settings;
    FX2& fx = run.fx;
    const bool tenaxil = run.tenaxil;
    uint8_t& inputs = run.inputs;
    bool &inputLow = run.inputLow, &inputHigh = run.inputHigh;

    // 18-19: trigger inputs and outputs.
    uint8_t kindBits = 0;
    for (std::size_t k = 0; k < settings.triggerInputs.size() && k < triggerInputBit.size(); ++k) {
        if (!settings.triggerInputs[k].enabled || tenaxil)
            continue;
        inputs |= triggerInputBit[k];
        if (settings.triggerInputs[k].kind == 0)
            kindBits |= triggerInputBit[k];
        (k < 3 ? inputLow : inputHigh) = true;
    }
    fx.writeRegisterU8(68, inputs);
    fx.writeRegisterU8(69, kindBits);
    uint8_t outputs = 0;
    for (std::size_t k = 0; k < settings.triggerOutputs.size() && k < 3; ++k) {
        if (!settings.triggerOutputs[k].enabled)
            continue;
        outputs |= static_cast<uint8_t>(1u << k);
        if (settings.triggerOutputs[k].event == 4)
            outputs |= static_cast<uint8_t>(0x10u << k);
    }
    fx.writeRegisterU8(125, outputs);
}

// The rate and, for a stream, its block factor. False when no stream block factor fits.
bool HardwareOscilloscopeQJ6::startStreamRate(StartRunQJ6& run)
{
    FX2& fx = run.fx;
    const bool stream = run.stream, wireless = run.wireless;
    const uint8_t bits = run.bits;
    double& rate = run.rate;

    // 20-21: rate, stream factor.
    m_sampleRate = rate;
    if (stream) {
        const std::vector<bool> set {m_channelEntries.size() > 0 && m_channelEntries[0].enabled,
                                     m_channelEntries.size() > 1 && m_channelEntries[1].enabled};
        if (findStreamBlockFactor(m_sampleRate, m_recordLength, bits, set) == 0)
            return false;
        rate = m_sampleRate;
    }
    fx.writeRegisterU8(127, wireless && stream ? 1 : 0);
    return true;
}

// The packet's pre and post fields, the divider and the data path. False for a field beyond 32
// bits.
bool HardwareOscilloscopeQJ6::startDataPath(StartRunQJ6& run)
{
    FX2& fx = run.fx;
    const bool cable = run.cable, wireless = run.wireless;
    const double rate = run.rate;
    const uint8_t inputs = run.inputs;
    const uint64_t pre = run.pre, usedPre = run.usedPre, delay = run.delay;
    auto& packet = run.packet;
    uint64_t& ticks = run.ticks;
    bool& div5 = run.div5;

    packet[0] = 5;
    // 22: pre and post fields, in 64 bits; a field beyond 32 bits refuses the start.
    const RecordFieldsQJ6 fields = recordFieldsQJ6(m_clockMode, m_recordLength, pre, usedPre, delay,
                                                   inputs != 0, cable, wireless && isCombineMaster());
    ticks = fields.ticks;
    const uint64_t postField = fields.post, preField = fields.pre;
    if (postField > 0xFFFFFFFFu || preField > 0xFFFFFFFFu)
        return false;
    put32(&packet[6], preField);
    put32(&packet[10], postField);

    // 23-24: divider and data path.
    m_divider = static_cast<uint32_t>(
        std::clamp<int64_t>(nearest(clockBase[static_cast<std::size_t>(m_clockMode)] / rate), 1, 4294967295));
    put32(&packet[2], m_divider - 1u);
    const bool c1 = m_channelEntries.size() > 0 && m_channelEntries[0].enabled;
    DataPathQJ6 path = dataPathQJ6(m_clockMode, m_singleChannel, c1);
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
    div5 = m_clockMode == 1 && m_divider == 5;
    fx.writeRegisterU8(109, div5 ? 8 : 0);
    if (div5)
        put32(&packet[2], 0);
    if (cable)
        fx.writeRegisterU8(110, m_clockMode == 3 ? 1 : m_clockMode == 1 ? 4 : 8);
    return true;
}

// The trigger source byte and the channels' trigger entries.
void HardwareOscilloscopeQJ6::startTriggerEntries(StartRunQJ6& run)
{
    const OscilloscopeSettings& settings = run.settings;
    const bool tenaxil = run.tenaxil;
    const int ohmKind = run.ohmKind;
    const bool cable = run.cable;
    const double rate = run.rate;
    const bool inputLow = run.inputLow, inputHigh = run.inputHigh;
    auto& packet = run.packet;
    uint8_t &byte1 = run.byte1, &byte2 = run.byte2;

    // 18 (packet): trigger source byte.
    packet[18] = static_cast<uint8_t>((inputLow ? 0x20 : 0) | (inputHigh ? 0x40 : 0) | (cable ? 0x10 : 0));

    // 25: trigger entries.
    std::array<TriggerEntry, 3> entries {};
    for (uint16_t c = 0; c < std::min<uint16_t>(3, m_channelCount); ++c) {
        const OscilloscopeChannelSettings* ch
            = c < settings.channels.size() ? &settings.channels[c] : nullptr;
        if (m_triggerEnabled && ch && ch->enabled && ch->triggerEnabled)
            entries[c] = makeTriggerEntry(*ch, m_clockMode, rate);
    }
    // Channels measuring resistance with a divider calibration (ohm kinds 2 and 3): their four
    // level words, armed or not, on the voltage scale.
    if (!tenaxil && (ohmKind == 2 || ohmKind == 3)) {
        for (uint16_t c = 0; c < std::min<uint16_t>(2, m_channelCount) && c < settings.channels.size(); ++c) {
            const OscilloscopeChannelSettings& ch = settings.channels[c];
            const auto range = static_cast<std::size_t>(ch.rangeIndex);
            const auto& chCaps = capabilities().channels.at(c);
            if (ch.coupling != OHM || range >= ohmVoltageRange2.size() || range >= chCaps.ranges[OHM].size())
                continue;
            const auto& ohm = m_calibration.channels[c].ohm;
            const std::array<float, 4> f {leValue<float>(&ohm[0]), leValue<float>(&ohm[4]),
                                          leValue<float>(&ohm[8]), leValue<float>(&ohm[12])};
            double a = 0.0, b = 0.0, current = 0.0;
            uint32_t r = 0;
            if (ohmKind == 2) {
                r = ohmVoltageRange2[range];
                a = f[2], b = ohmHighSide2[range] ? f[1] : f[0], current = f[3];
            } else {
                r = ohmVoltageRange03[range];
                a = f[0], b = ohmHighSide03[range] ? f[2] : f[1], current = m_ohmCurrent[c];
            }
            const double U = chCaps.ranges[DCV].at(r);
            const double R = chCaps.ranges[OHM][range];
            for (std::size_t i = 0; i < 4; ++i) {
                uint8_t* at = &entries[c].bytes[3 + 2 * i];
                put16(at, ohmLevelWord(static_cast<uint16_t>(at[0] | at[1] << 8), R, U, a, b, current));
            }
        }
    }
    const bool ch3Second = m_channelCount > 2 && settings.channels.size() > 2 && settings.channels[2].enabled;
    std::memcpy(&packet[19], entries[0].bytes.data(), 17);
    std::memcpy(&packet[36], (ch3Second ? entries[2] : entries[1]).bytes.data(), 17);
    byte1 = entries[0].channelByte, byte2 = entries[1].channelByte;
    if (m_clockMode == 0) {
        std::memcpy(&packet[36], &packet[19], 17);
        byte2 = byte1;
    }
}

// The packet's tail and flags, the stream, the time-out and counts, and the packet sent. False
// when the stream did not start or the packet was refused.
bool HardwareOscilloscopeQJ6::startSend(StartRunQJ6& run)
{
    const OscilloscopeSettings& settings = run.settings;
    FX2& fx = run.fx;
    const bool tenaxil = run.tenaxil;
    const int ohmKind = run.ohmKind;
    const bool stream = run.stream, cable = run.cable;
    const double rate = run.rate;
    const uint8_t enabledSet = run.enabledSet, bits = run.bits;
    const int enabledCount = run.enabledCount;
    auto& packet = run.packet;
    const uint64_t ticks = run.ticks;
    const bool div5 = run.div5;
    const uint8_t byte1 = run.byte1, byte2 = run.byte2;

    // 26: tail and flags.
    packet[53] = div5 ? 3 : 0;
    put32(&packet[54], div5 ? 0x88442211u : 0x000000FFu);
    packet[58] = 0x10, packet[59] = 0x32, packet[60] = 0x54, packet[61] = 0x76;
    packet[62] = static_cast<uint8_t>((enabledSet & 0x3) << 2 | (m_clockMode & 0x3) | (bits == 8 ? 0x10 : 0));
    uint8_t flags = 0;
    if (stream)
        flags |= 0x01;
    if (m_triggerEnabled && m_segments == 1)
        flags |= 0x02;
    if (!tenaxil) {
        if (cable)
            flags |= 0x10;
        if (cable && isCombineMaster())
            flags |= 0x20;
    }
    if (tenaxil && ohmKind == 3)
        flags |= 0x40;
    packet[1] = flags;

    // 27: stream.
    if (stream) {
        put16(&packet[16], getDataPacketSize());
        if (startDataStream(m_sampleRate, m_recordLength, 10.0, 32) == 0)
            return false;
    }

    // 28: time-out.
    uint32_t timeout = 2;
    if (m_triggerEnabled) {
        const double t = settings.triggerTimeout;
        const double per = m_clockMode == 3 ? rate : m_clockMode == 1 ? rate / 4 : rate / 8;
        if (nearlyEqual(t, -1.0))
            timeout = 0x80000000u;
        else if (t > 0)
            timeout
                = static_cast<uint32_t>(std::clamp<int64_t>(nearest(std::min(t * per, 1e18)), 2, 0x7FFFFFFF));
    }
    fx.writeRegisterU32(97, timeout);

    // 29: counts.
    const uint64_t blocks = stream ? 0x4000000 : m_blocks;
    fx.writeRegisterU16(91, static_cast<uint16_t>(stream ? 1 : m_segments));
    fx.writeRegisterU32(93, static_cast<uint32_t>(blocks / 4));
    fx.writeRegisterU32(147, static_cast<uint32_t>(blocks / ticks));
    fx.writeRegisterU8(111, byte1);
    fx.writeRegisterU8(112, byte2);
    fx.writeRegisterU8(120, 6);
    if (stream && enabledCount <= 2)
        fx.writeRegisterU8(123, enabledCount == 2 ? 1 : 0);

    // 30: send.
    m_status.clear();
    m_releasedValidPreSamples = 0;
    for (auto& cache : m_cache)
        cache.clear();
    std::fill(m_readOffset.begin(), m_readOffset.end(), 0);
    if (!sendConfiguration(packet.data(), PACKET_SIZE))
        return false;
    // Late notices come only from a run that did not end with its block's data ready taken (it
    // was stopped, streamed, or started over while it ran): this run may meet them, and so may
    // the next one, whose own notices are still on their way when a late data ready of the run
    // before stood in for this one. A run that ends cleanly leaves nothing behind.
    if (m_sentTag != 0 && !m_dataReadyTaken)
        m_askingRuns = 2;
    else if (m_askingRuns > 0)
        --m_askingRuns;
    m_sentTag = startTag();
    m_endedTag = 0;
    m_dataReadyTaken = false;
    return true;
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
    const auto m = static_cast<std::size_t>(m_clockMode);
    uint16_t relay = 0x20;
    std::size_t words = 0, bytes = 0;
    if (ch.enabled) {
        switch (ch.coupling) {
        case DCV:
        case ACV:
            relay = static_cast<uint16_t>(ch3VoltRelay.at(r) | (ch.coupling == DCV ? 0x10 : 0));
            words = 2 + 66 * m + 4 * r, bytes = 46 + 66 * m + 2 * r;
            break;
        case DCA:
        case ACA:
            relay = static_cast<uint16_t>(ch3CurrentRelay.at(r) | (ch.coupling == DCA ? 0x0814 : 0x0804));
            words = 266 + 30 * m + 4 * r, bytes = 286 + 30 * m + 2 * r;
            break;
        case OHM:
            relay = ch3OhmRelay.at(r);
            words = 386 + 60 * m + 4 * r, bytes = 426 + 60 * m + 2 * r;
            break;
        default:
            throw std::runtime_error("Should not happen!");
        }
    }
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
    const double x = (U / a + U / R) * b[ohmHighSide03.at(range)] + U;
    m_ohmCurrent[channel] = setChannelOffset(channel, std::isfinite(x) && a != 0.0f && R != 0.0 ? x : 0.0);
}

bool HardwareOscilloscopeQJ6::stop()
{
    {
        // A Tenaxil restart after this point finds nothing to restart with.
        RecursiveMutexLock hold(m_runMutex);
        m_tenaxilSettings.reset();
        m_tenaxilPhase = 0;
    }
    // Unlocked: the base waits for the triggered event, whose handler takes the lock.
    if (!AbstractHardwareOscilloscopeFX2::stop())
        return false;
    RecursiveMutexLock hold(m_runMutex);
    // Whatever of this run is still on its way from the instrument is over with it.
    m_endedTag = startTag();
    try {
        if (m_segments > 1 && m_measureMode == MODE_BLOCK) {
            updateRawLimits();
            readTriggerStatus();
        }
    } catch (const std::exception&) {
        return false;
    }
    return true;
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
    // asks (see startSend).
    return m_measureMode != MODE_BLOCK || m_askingRuns == 0 || !fx2()->isAcquisitionActive();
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
        if (m_measureMode == MODE_BLOCK)
            m_dataReadyTaken = true;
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
        m_tenaxilPhase = 0;
        m_tenaxilSettings.reset();
        eventMeasurementAborted();
        return;
    }
    if (triggeredHere)
        AbstractHardwareOscilloscopeFX2::eventTriggered();
    if (!restarted)
        AbstractHardwareOscilloscopeFX2::eventDataReady();
}

} // namespace Morvak::QJ6
