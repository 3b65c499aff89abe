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

constexpr uint32_t TENAXIL_RATE = 2000000;

constexpr std::array<double, 6> baseClock {1e9, 5e8, 2e8, 5e8, 2e8, 2e8};
constexpr std::array<uint32_t, 6> coresPerChannel {8, 4, 2, 8, 4, 2};
constexpr std::array<uint32_t, 6> channelsServed {1, 2, 4, 1, 2, 4};
constexpr std::array<uint32_t, 6> maxExponent {3, 2, 1, 3, 2, 1};

// Resistance range index n -> (range word index, reference index), set A (differential) and B.
constexpr std::array<uint8_t, 16> setARange {0, 0, 0, 0, 0, 0, 2, 2, 3, 0, 1, 2, 2, 2, 0, 0};
constexpr std::array<uint8_t, 16> setARef {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0};
constexpr std::array<uint8_t, 16> setBRange {0, 0, 0, 2, 2, 3, 0, 1, 2, 2, 2, 0, 0, 0, 0, 0};
constexpr std::array<uint8_t, 16> setBRef {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};

int64_t roundHalfAway(double x)
{
    return static_cast<int64_t>(std::round(x));
}

uint64_t clampCount(double x, double lo, double hi)
{
    if (!(x >= lo))
        return static_cast<uint64_t>(lo);
    return static_cast<uint64_t>(std::min(x, hi));
}

// A command transfer the board refuses ends the start.
void sendCommandTransfer(FX3& fx, const std::vector<uint8_t>& bytes)
{
    if (!fx.bulkWrite(bytes.data(), static_cast<uint32_t>(bytes.size())))
        throw std::runtime_error("cmd failed");
}

// A resistance-coupled channel's thresholds, relative to its resistance range, moved into the
// voltage domain through its record and current code.
std::array<double, 4> resistanceThresholdsQJ3(const ResistanceChannelQJ3& rc, std::array<double, 4> t)
{
    const ResistanceRecordQJ3& e = rc.record;
    const double vg = interpolationVgQJ3(e, rc.currentCode);
    const double vh = interpolationVhQJ3(e, rc.currentCode);
    const double s0 = e.s[rc.referenceIndex & 1], r0 = e.r0, tt = e.t[rc.referenceIndex & 1], uu = e.r1;
    for (double& x0 : t) {
        const double x = x0 * rc.rangeOhms;
        double y = 0;
        if (rc.set == ResistanceSetQJ3::B)
            y = vg * r0 * x / (r0 * x + s0 * r0 + s0 * x);
        else if (rc.terrabel)
            y = vg * r0 * x / (r0 * x + r0 * e.r2 + e.r2 * s0 + s0 * r0 + s0 * x);
        else
            y = x * (vh * uu * s0 + r0 * tt * vg + vg * r0 * uu + uu * uu * vh)
                / (x * (uu * tt + uu * uu + s0 * uu + s0 * tt) + r0 * uu * s0 + s0 * r0 * tt + uu * uu * tt
                   + s0 * uu * tt);
        x0 = rc.voltageRange != 0 ? y / rc.voltageRange * 0.5 + 0.5 : 0.5;
    }
    return t;
}

} // namespace

DecimationQJ3 decimationQJ3(uint32_t mode, double rate, uint32_t enabledCount)
{
    DecimationQJ3 d;
    if (mode > 5)
        throw std::runtime_error("Should not happen!");
    const double ratio = std::isfinite(rate) && rate > 0 ? baseClock[mode] / rate : 1.0;
    d.h = clampCount(std::round(ratio), 1.0, 4294967295.0);
    d.e = 0;
    d.w = 1;
    while (d.w < d.h && d.e < maxExponent[mode]) {
        d.w *= 2;
        ++d.e;
    }
    const uint64_t w = d.w;
    const uint64_t d1 = d.h / w;
    const uint64_t d2 = 2 * d.h / w - d1;
    const uint64_t d3 = 3 * d.h / w - 2 * d.h / w;
    const uint64_t d4 = 4 * d.h / w - 3 * d.h / w;
    d.g = std::min({d1, d2, d3, d4});
    d.flags = static_cast<uint8_t>((d.g < d1 ? 1 : 0) | (d.g < d2 ? 2 : 0) | (d.g < d3 ? 4 : 0)
                                   | (d.g < d4 ? 8 : 0));
    const uint32_t f = coresPerChannel[mode];
    if (enabledCount < channelsServed[mode]) {
        d.flags = mode == 4 ? static_cast<uint8_t>(d.flags | d.flags << 4)
                            : static_cast<uint8_t>((d.flags & 3) * 0x55);
        static constexpr std::array<uint32_t, 5> spread {8, 8, 4, 2, 2};
        const uint32_t r = spread[std::min<uint32_t>(enabledCount, 4)] / f;
        d.w *= std::max<uint32_t>(r, 1);
        d.j = d.w == 1 ? 0 : d.w == 2 ? 1 : d.w == 4 ? 2 : d.w == 8 ? 3 : 0;
    } else {
        d.j = 0;
    }
    for (uint32_t k = 0; k < 8; ++k)
        d.phase[k] = static_cast<uint8_t>((k * d.h) % f);
    return d;
}

CoreLayoutQJ3 coreLayoutQJ3(uint32_t mode, const DecimationQJ3& d, const std::vector<uint16_t>& enabled,
                            bool stream)
{
    CoreLayoutQJ3 out;
    out.phase = d.phase;
    const std::size_t n = enabled.size();
    const auto row = [](std::initializer_list<std::array<uint8_t, 8>> rows, int64_t index) {
        const auto i
            = static_cast<std::size_t>(std::clamp<int64_t>(index, 0, static_cast<int64_t>(rows.size()) - 1));
        return *(rows.begin() + static_cast<std::ptrdiff_t>(i));
    };
    bool remap = stream && n > 1;
    if (mode == 0 || mode == 3) {
        out.timing = {16, 50, 84, 118};
        out.masks = row({{0xFF, 0, 0, 0, 0, 0, 0, 0},
                         {0x33, 0xCC, 0, 0, 0, 0, 0, 0},
                         {0x11, 0x22, 0x44, 0x88, 0, 0, 0, 0},
                         {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80}},
                        d.e);
    } else if (mode == 1 || mode == 4) {
        out.timing = {32, 100, 32, 100};
        if (n == 1) {
            out.phase
                = {0, d.phase[1], d.phase[2], d.phase[3], d.phase[4], d.phase[5], d.phase[6], d.phase[7]};
            out.phase[0] = 0;
            out.masks = row({{0x0F, 0xF0, 0, 0, 0, 0, 0, 0},
                             {0x03, 0x0C, 0x30, 0xC0, 0, 0, 0, 0},
                             {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80}},
                            static_cast<int64_t>(d.j) - 1);
            remap = false;
        } else {
            out.phase[0] = 4;
            for (std::size_t k = 1; k < 4; ++k)
                out.phase[k] = static_cast<uint8_t>(d.phase[k] + 4);
            const auto r = row({{0xFF, 0, 0, 0}, {0x33, 0xCC, 0, 0}, {0x11, 0x22, 0x44, 0x88}}, d.e);
            std::copy(r.begin(), r.begin() + 4, out.masks.begin());
        }
    } else {
        const auto core = [&](uint16_t c) -> std::pair<uint8_t, uint8_t> {
            const auto a = static_cast<uint8_t>(2 * (c & 3));
            return mode == 2 ? std::pair<uint8_t, uint8_t> {a, static_cast<uint8_t>(a + 1)}
                             : std::pair<uint8_t, uint8_t> {a, a};
        };
        if (n == 1) {
            out.timing = {64, 64, 64, 64};
            const auto [a, b] = core(enabled[0]);
            out.phase = {a, b, a, b, a, b, a, b};
            out.masks = row(
                {{0x03, 0x0C, 0x30, 0xC0, 0, 0, 0, 0}, {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80}},
                static_cast<int64_t>(d.j) - 2);
        } else if (n == 2) {
            out.timing = {64, 64, 64, 64};
            const auto [a1, b1] = core(enabled[0]);
            const auto [a2, b2] = core(enabled[1]);
            out.phase = {a1, b1, a1, b1, a2, b2, a2, b2};
            const auto r = row({{0x33, 0xCC, 0, 0}, {0x11, 0x22, 0x44, 0x88}}, static_cast<int64_t>(d.j) - 1);
            std::copy(r.begin(), r.begin() + 4, out.masks.begin());
        } else {
            const auto p1 = static_cast<uint8_t>(d.h % coresPerChannel[mode]);
            out.phase = {0, p1,
                         2, static_cast<uint8_t>(p1 + 2),
                         4, static_cast<uint8_t>(p1 + 4),
                         6, static_cast<uint8_t>(p1 + 6)};
            const auto r = row({{0xFF, 0}, {0x55, 0xAA}, {0, 0}, {0, 0}}, d.e);
            out.masks[0] = r[0];
            out.masks[1] = r[1];
            const auto s = [](uint8_t x) { return static_cast<uint8_t>(x % 2 == 1 ? 4 : 0); };
            out.timing = {static_cast<uint8_t>(s(out.phase[1]) * 16),
                          static_cast<uint8_t>(s(out.phase[3]) * 16 + s(out.phase[2])),
                          static_cast<uint8_t>(s(out.phase[5]) * 16 + s(out.phase[4])),
                          static_cast<uint8_t>(s(out.phase[7]) * 16 + s(out.phase[6]))};
        }
    }
    if (remap) {
        std::array<uint8_t, 8> perm {};
        if (n == 2) {
            perm = {0, 4, 1, 5, 2, 6, 3, 7};
        } else if (n == 4) {
            perm = {0, 2, 4, 6, 1, 3, 5, 7};
        } else {
            uint16_t other = 0;
            for (uint16_t c = 0; c < 4; ++c)
                if (std::find(enabled.begin(), enabled.end(), c) == enabled.end())
                    other = c;
            const auto a = static_cast<uint8_t>(2 * enabled[0]), b = static_cast<uint8_t>(2 * enabled[1]),
                       c = static_cast<uint8_t>(2 * enabled[2]), dd = static_cast<uint8_t>(2 * other);
            perm = {a,
                    b,
                    c,
                    static_cast<uint8_t>(a + 1),
                    static_cast<uint8_t>(b + 1),
                    static_cast<uint8_t>(c + 1),
                    dd,
                    static_cast<uint8_t>(dd + 1)};
        }
        std::array<uint8_t, 8> phase {};
        for (std::size_t k = 0; k < 8; ++k)
            phase[k] = out.phase[perm[k] & 7];
        out.phase = phase;
        for (uint8_t& m : out.masks) {
            if (m == 0)
                continue;
            uint8_t v = 0;
            for (std::size_t k = 0; k < 8; ++k)
                if (m & (1u << (perm[k] & 7)))
                    v = static_cast<uint8_t>(v | 1u << k);
            m = v;
        }
    }
    return out;
}

bool HardwareOscilloscopeQJ3::start(const OscilloscopeSettings& settings, bool initOnly)
{
    RecursiveMutexLock hold(m_runMutex);
    return startLocked(settings, initOnly);
}

bool HardwareOscilloscopeQJ3::startLocked(const OscilloscopeSettings& settings, bool initOnly)
{
    bool streamStarted = false;
    try {
        const bool ok = startSteps(settings, initOnly);
        return ok;
    } catch (...) {
        streamStarted = m_measureMode == MODE_STREAM;
        if (streamStarted) {
            // A start failing after the stream started leaves no stream running.
            try {
                stopDataStream();
            } catch (const std::exception&) {
            }
        }
        throw;
    }
}

uint32_t HardwareOscilloscopeQJ3::currentCode(uint16_t c, uint32_t n, bool setA, uint32_t r,
                                              const OscilloscopeChannelSettings&)
{
    const ChannelCalibrationQJ3& cal = m_calibration.channels[c];
    const ResistanceRecordQJ3& e = cal.resistance;
    const OscilloscopeChannelCapabilities& ch = capabilities().channels[c];
    const uint8_t idx = (setA ? setARange : setBRange)[n & 15];
    const double vr = idx < ch.ranges[0].size() ? ch.ranges[0][idx] : 0.0;
    const double rn = n < ch.ranges[4].size() ? ch.ranges[4][n] : 0.0;
    const double s = e.s[r & 1], r0 = e.r0, r2 = e.r2;
    double k = 0;
    if (setA && cal.hasTerrabel) {
        k = vr * (s * rn + r2 * s + r2 * r0 + rn * r0 + s * r0) / r0 / rn;
    } else if (setA) {
        const double u = e.r1, t = e.t[r & 1];
        k = vr
            * (t * u * s + s * t * rn + t * u * rn + rn * u * s + rn * u * u + u * s * r0 + s * r0 * t
               + t * u * u)
            / rn / (s * u + r0 * t + u * r0 + u * u);
    } else {
        k = vr * (s * rn + rn * r0 + s * r0) / r0 / rn;
    }
    const double step = e.value2 / (double(e.code2) - double(e.code1));
    const double q = k / step;
    if (!std::isfinite(q))
        return e.code1;
    const int64_t sum = roundHalfAway(std::clamp(q, -1e9, 1e9)) + e.code1;
    if (sum < 0 || sum > 0xFFFF)
        return e.code1;
    return static_cast<uint32_t>(std::min<int64_t>(sum, e.code2));
}

RecordWindowQJ3 recordWindowQJ3(const OscilloscopeSettings& settings, double rate, bool tenaxil)
{
    RecordWindowQJ3 w;
    if (tenaxil) {
        w.length = TENAXIL_RECORD_LENGTH;
        return w;
    }
    w.length = settings.recordLength;
    w.pre = static_cast<uint64_t>(
        std::max<int64_t>(0, roundHalfAway(static_cast<double>(w.length) * settings.preSampleRatio)));
    w.valid = settings.presamplesValid ? w.pre : 0;
    w.delay = static_cast<uint64_t>(std::max<int64_t>(0, roundHalfAway(rate * settings.triggerDelay)));
    if (w.delay > 0 && settings.presamplesValid)
        w.valid = w.valid > w.delay ? w.valid - w.delay : 0;
    return w;
}

bool HardwareOscilloscopeQJ3::startSteps(const OscilloscopeSettings& settings, bool initOnly)
{
    const bool tenaxil = settings.tenaxil != 0;
    const ChannelSetQJ3 channels = startChannels(settings, tenaxil);
    const ClockPathQJ3 clock = startClockPath(settings, tenaxil, channels.mask);
    const FrontEndsQJ3 frontEnds = startFrontEnds(settings, tenaxil, channels.described, clock);

    // A block with a time-out arms the channels' triggers; a Tenaxil start arms none.
    const bool block = settings.measureMode == Morvak::MeasureMode::BLOCK;
    m_triggerArmed = !tenaxil && block && std::fabs(settings.triggerTimeout) >= 1e-12;
    if (initOnly)
        return true;

    const std::optional<AcquisitionWindowQJ3> window = startRecordWindow(settings, tenaxil, block, clock);
    if (!window)
        return false;
    AcquisitionFieldsQJ3 fields;
    fields.layout = startMemoryLayout(block, clock, *window);
    fields.trigger
        = startTriggerRecords(settings, tenaxil, block, *window, fields.layout.sampleStep, frontEnds);
    return startSend(settings, block, clock, *window, fields);
}

// The enabled channels, after the trigger state of the last measurement is cleared.
ChannelSetQJ3 HardwareOscilloscopeQJ3::startChannels(const OscilloscopeSettings& settings, bool tenaxil)
{
    m_enabledCount = 0;
    m_triggeredRecorded = false;
    m_channelTriggered = {};
    m_inputTriggered = {};
    m_timeoutTriggered = m_forceTriggered = m_statusFlag = false;
    m_channelTriggerBits = m_sourceBits = 0;
    m_triggered = false;
    if (tenaxil && m_tenaxilPhase == 0)
        m_tenaxilPhase = 1;
    ChannelSetQJ3 set;
    m_enabled.clear();
    set.described = std::min<std::size_t>(settings.channels.size(), CHANNELS);
    for (std::size_t c = 0; c < set.described; ++c)
        if (settings.channels[c].enabled) {
            m_enabled.push_back(static_cast<uint16_t>(c));
            set.mask = static_cast<uint8_t>(set.mask | 1u << c);
        }
    m_enabledCount = static_cast<uint32_t>(m_enabled.size());
    return set;
}

std::array<uint8_t, 8> adcGainBytesQJ3(const CalibrationQJ3& calibration, uint32_t mode,
                                       const std::vector<uint16_t>& enabled)
{
    std::array<uint8_t, 8> gains {};
    const auto& brga = calibration.brga;
    if (enabled.empty())
        return gains;
    const uint16_t c1 = std::min<uint16_t>(enabled[0], 3);
    const uint16_t c2 = enabled.size() > 1 ? std::min<uint16_t>(enabled[1], 3) : c1;
    if (mode == 0 || mode == 3) {
        std::copy_n(brga.begin() + (mode == 3 ? 60 : 0) + 8 * c1, 8, gains.begin());
    } else if (mode == 1 || mode == 4) {
        std::copy_n(brga.begin() + (mode == 4 ? 92 : 32) + 4 * c1, 4, gains.begin());
        std::copy_n(brga.begin() + (mode == 4 ? 104 : 44) + 4 * c2, 4, gains.begin() + 4);
    }
    return gains;
}

// The combine lines, the clock code and ADC mode, the ADC gains and the resolution.
ClockPathQJ3 HardwareOscilloscopeQJ3::startClockPath(const OscilloscopeSettings& settings, bool tenaxil,
                                                     uint8_t mask)
{
    ClockPathQJ3 clock;
    // Combination roles, and the master line they drive.
    clock.combined = !tenaxil && combineMode() == 1;
    clock.master = clock.combined && isCombineMaster();
    if (auto* detector = combineDetector())
        detector->setMasterLine(clock.combined && clock.master);

    // Rate and resolution, the clock code and the ADC mode.
    clock.rate = settings.sampleRate;
    clock.bits = settings.resolution;
    if (tenaxil) {
        clock.rate = TENAXIL_RATE;
        if (clock.bits == 8 || clock.bits == 16)
            clock.bits = 14;
    }
    int32_t code = 4;
    SampleRateTableQJ3 {}.clockMode(clock.mode, code, clock.bits, clock.rate, true);
    m_programming->combineClockInput = combineClockInput();
    if (m_programming->setClock(static_cast<uint32_t>(code), settings.clockSource,
                                settings.clockSourceFrequencyIndex, settings.clockOutput))
        m_programming->forceAdcProgramming();
    clock.adcChanged = m_programming->setAdcMode(clock.mode, mask);
    m_sampleRate = clock.rate;
    m_adcMode = clock.mode;
    if (clock.mode > 5)
        throw std::runtime_error("Should not happen!");
    m_timestampWords = clock.mode == 0 || clock.mode == 3 ? std::array<uint16_t, 2> {16, 8}
        : clock.mode == 1 || clock.mode == 4              ? std::array<uint16_t, 2> {8, 4}
                                                          : std::array<uint16_t, 2> {0, 0};
    m_programming->setAdcGains(adcGainBytesQJ3(m_calibration, clock.mode, m_enabled));

    // The resolution the data path shifts and types by.
    m_resolution = clock.bits;
    m_codeShift = clock.bits == 8 ? 0 : static_cast<uint8_t>(16 - clock.bits);
    m_rawType = clock.bits == 8 ? DataRawType::UINT8 : DataRawType::UINT16;
    return clock;
}

FrontEndQJ3 frontEndQJ3(const OscilloscopeChannelSettings& cs, bool differential, bool terrabel, bool tenaxil)
{
    FrontEndQJ3 fe;
    fe.bandwidth = static_cast<uint32_t>(std::min<uint64_t>(cs.bandwidthIndex, 3));
    fe.range = static_cast<uint32_t>(std::min<uint64_t>(cs.rangeIndex, 8));
    if (cs.coupling == AbstractHardwareOscilloscopeUSB::COUPLING_RESISTANCE) {
        const bool setA = differential;
        fe.resistance = true;
        fe.resistanceRange = static_cast<uint32_t>(std::min<uint64_t>(cs.rangeIndex, 15));
        fe.voltageRange = (setA ? setARange : setBRange)[fe.resistanceRange];
        fe.reference = (setA ? setARef : setBRef)[fe.resistanceRange];
        fe.range = tenaxil ? 8 : fe.voltageRange;
        fe.control = channelControlWordQJ3(fe.range, fe.bandwidth,
                                           DC_COUPLING_BITS_QJ3
                                               | resistanceReferenceBitsQJ3(setA, terrabel, fe.reference));
    } else {
        if (tenaxil)
            fe.range = 8;
        fe.control
            = channelControlWordQJ3(fe.range, fe.bandwidth, cs.coupling == 0 ? DC_COUPLING_BITS_QJ3 : 0);
    }
    return fe;
}

uint8_t channelPairQJ3(uint16_t a, uint16_t b)
{
    static constexpr uint8_t table[4][4] = {{0, 0, 1, 2}, {0, 0, 3, 4}, {1, 3, 0, 5}, {2, 4, 5, 0}};
    return table[a & 3][b & 3];
}

CalibrationValuesQJ3 calibrationValuesQJ3(const CalibrationQJ3& cal, uint32_t mode, uint8_t bits, uint16_t c,
                                          const FrontEndQJ3& fe, const ChannelPlaceQJ3& place)
{
    const auto& edra = cal.edra;
    const auto& efsg = cal.efsg;
    const auto& eoff = cal.eoff;
    c = std::min<uint16_t>(c, 3);
    const uint32_t b = std::min<uint32_t>(fe.bandwidth, 3), r = std::min<uint32_t>(fe.range, 8);
    const uint32_t i = 36 * c + 9 * b + r;
    const uint32_t pi = 72 * std::min<uint32_t>(place.pair, 5) + 9 * b + r;
    const uint32_t pair = std::min<uint32_t>(place.pair, 5);
    CalibrationValuesQJ3 v;
    switch (mode) {
    case 0:
        v = {edra[i], eoff[9 * c + r], efsg[i]};
        break;
    case 1:
        if (!place.two)
            v = {edra[144 + i], eoff[36 + 9 * c + r], efsg[144 + i]};
        else if (!place.second)
            v = {edra[288 + pi], eoff[36 + 9 * c + r], efsg[288 + pair]};
        else
            v = {edra[324 + pi], eoff[63 + 9 * c + r], std::nullopt};
        break;
    case 2:
        v = {edra[720 + i], eoff[99 + 9 * c + r], efsg[294]};
        break;
    case 3:
        v = {cal.edraWord(864 + 2 * i), eoff[135 + i], efsg[295 + i]};
        break;
    case 4:
        if (!place.two)
            v = {cal.edraWord(1152 + 2 * i), eoff[279 + i], efsg[439 + i]};
        else if (!place.second)
            v = {cal.edraWord(1440 + 2 * pi), eoff[279 + i], efsg[583 + pair]};
        else
            v = {cal.edraWord(1512 + 2 * pi), eoff[387 + i], std::nullopt};
        break;
    default:
        v = {cal.edraWord(2304 + 2 * i), eoff[531 + i], efsg[589]};
        if (bits == 16)
            v.halfSpan *= 4;
        else if (bits == 12)
            v.halfSpan >>= 2;
        break;
    }
    return v;
}

// Each channel's front end and calibration values, then the ADC's fine-gain record when it changed.
FrontEndsQJ3 HardwareOscilloscopeQJ3::startFrontEnds(const OscilloscopeSettings& settings, bool tenaxil,
                                                     std::size_t described, const ClockPathQJ3& clock)
{
    const OscilloscopeCapabilities& caps = capabilities();
    FrontEndsQJ3 out;
    out.half = std::ldexp(1.0, clock.bits - 1);
    uint16_t gain = m_programming->adcCommand55Shadow;
    ChannelPlaceQJ3 place;
    place.pair = m_enabled.size() >= 2 ? channelPairQJ3(m_enabled[0], m_enabled[1]) : 0;
    place.two = m_enabledCount == 2;
    for (std::size_t c = 0; c < m_channelEntries.size(); ++c)
        m_channelEntries[c] = {};
    for (uint16_t c = 0; c < described; ++c) {
        const OscilloscopeChannelSettings& cs = settings.channels[c];
        uint16_t offset = DISABLED_OFFSET_QJ3;
        uint32_t control = DISABLED_CONTROL_QJ3;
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
        if (combineSyncSignal()) {
            if (cs.enabled)
                control = SYNC_CONTROL_QJ3;
            offset = c % 2 == 0 ? SYNC_OFFSET_EVEN_QJ3 : SYNC_OFFSET_ODD_QJ3;
        }
        m_programming->setChannelControl(c, offset, control);
        if (tenaxil && cs.enabled) {
            const bool differential = caps.channels[c].differential != 0;
            fx3()->i2cWriteRegU8(static_cast<uint16_t>(QJ3Qorbit::CHANNEL + c), QJ3Qorbit::TENAXIL,
                                 !differential || m_calibration.channels[c].hasTerrabel ? 1 : 3);
        }
    }

    // The ADC's fine-gain record: the last channel's that has one.
    if (gain != m_programming->adcCommand55Shadow || clock.adcChanged) {
        const AdcRecordQJ3 record[1] = {{0x55, gain}};
        m_programming->sendAdcRecords(record);
        m_programming->adcCommand55Shadow = gain;
    }
    return out;
}

CalibrationValuesQJ3 HardwareOscilloscopeQJ3::startFrontEnd(uint16_t c, const OscilloscopeChannelSettings& cs,
                                                            const FrontEndQJ3& fe,
                                                            const ChannelPlaceQJ3& place, bool tenaxil,
                                                            const ClockPathQJ3& clock, double half)
{
    const OscilloscopeChannelCapabilities& ch = capabilities().channels[c];
    const ChannelCalibrationQJ3& cal = m_calibration.channels[c];
    const int32_t kind = m_calibration.resistanceKind;
    if (fe.resistance && !tenaxil && (kind == 1 || kind == 2) && cal.resistanceEnabled) {
        const bool setA = ch.differential != 0;
        const auto cur
            = static_cast<uint16_t>(currentCode(c, fe.resistanceRange, setA, fe.reference, cs) & 0x0FFF);
        if (m_register27Shadow[c] != cur) {
            fx3()->i2cWriteRegU16(static_cast<uint16_t>(QJ3Qorbit::CHANNEL + c), QJ3Qorbit::CURRENT, cur);
            m_register27Shadow[c] = cur;
        }
        ResistanceChannelQJ3& rc = m_resistanceChannel[c];
        rc.set = setA ? ResistanceSetQJ3::A : ResistanceSetQJ3::B;
        rc.terrabel = cal.hasTerrabel;
        rc.referenceIndex = fe.reference;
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
    m_rawMin[c] = static_cast<uint64_t>(zero - values.halfSpan);
    m_rawMax[c] = static_cast<uint64_t>(zero + values.halfSpan);
    if (m_resistanceActive[c]) {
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
    m_measureMode = block ? MODE_BLOCK : MODE_STREAM;
    AcquisitionWindowQJ3 w {recordWindowQJ3(settings, clock.rate, tenaxil), clock.rate};
    if (!block) {
        std::vector<bool> on(CHANNELS, false);
        for (uint16_t c : m_enabled)
            on[c] = true;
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

BlockLayoutFieldsQJ3 blockLayoutQJ3(uint32_t mode, uint8_t bits, uint32_t n, const DecimationQJ3& d,
                                    const CoreLayoutQJ3& layout, const RecordWindowQJ3& window)
{
    static constexpr std::array<uint8_t, 6> resolutionCodes {0, 0, 0, 3, 3, 6};
    BlockLayoutFieldsQJ3 l;
    l.resolutionCode = bits == 16 ? 14 : mode < resolutionCodes.size() ? resolutionCodes[mode] : 0;
    l.phaseStep = static_cast<uint32_t>(d.g > 0 ? d.g - 1 : 0);
    l.decimation = static_cast<uint8_t>(d.w - 1);
    l.phaseFlags = d.flags;
    l.phaseOffsets = layout.phase;
    l.coreMasks = layout.masks;
    l.coreTiming = layout.timing;
    l.sampleStep = n < 2 ? 8 : n == 2 ? 4 : 2;
    const uint64_t step = l.sampleStep;
    const uint64_t post = window.delay + window.length - std::min(window.pre, window.length);
    l.postTriggerWords = static_cast<uint32_t>((post + step - 1) / step + 26);
    l.preTriggerWords = static_cast<uint32_t>(48 / step + (window.valid + step - 1) / step + 9);
    return l;
}

// The combine routing, the decimation and core layout, and the block's word counts.
BlockLayoutFieldsQJ3 HardwareOscilloscopeQJ3::startMemoryLayout(bool block, const ClockPathQJ3& clock,
                                                                const AcquisitionWindowQJ3& window)
{
    fx3()->writeRegisterU8(134, combineMode() == 2 && !block ? 1 : 0);
    m_decimation = decimationQJ3(clock.mode, window.rate, m_enabledCount);
    const CoreLayoutQJ3 layout = coreLayoutQJ3(clock.mode, m_decimation, m_enabled, !block);
    return blockLayoutQJ3(clock.mode, clock.bits, m_enabledCount, m_decimation, layout, window.record);
}

uint8_t triggerControlQJ3(uint32_t enabledCount, bool tenaxil, double timeout)
{
    const uint8_t base = enabledCount < 2 ? 9 : enabledCount == 2 ? 10 : 11;
    return tenaxil || timeout != -1.0 ? static_cast<uint8_t>(base + 4) : base;
}

uint32_t triggerTimeoutWordsQJ3(double timeout, double rate, uint32_t sampleStep)
{
    if (!(timeout > 0))
        return 0;
    return static_cast<uint32_t>(clampCount(timeout * rate / sampleStep, 1.0, 4294967295.0));
}

TriggerSourceQJ3 triggerSourceQJ3(const OscilloscopeChannelSettings& cs, uint16_t c, uint8_t channelBit,
                                  double rate, const BlockTriggerFieldsQJ3& before)
{
    TriggerSourceQJ3 out;
    out.fields = before;
    BlockTriggerFieldsQJ3& f = out.fields;
    std::array<double, 4>& t = out.thresholds;
    const uint32_t kind = cs.triggerKind;
    const uint32_t cond = cs.triggerCondition;
    const double l0 = cs.levels[0], l1 = cs.levels[1], h0 = cs.hystereses[0], h1 = cs.hystereses[1];
    const double lo = std::min(l0, l1), hi = std::max(l0, l1);
    bool rule = false;
    uint8_t a = 0;
    bool secondForm = false;
    const auto windowRule = [&](uint8_t set) {
        f.control = static_cast<uint8_t>((f.control & 0xD7) | 0x20);
        a = set;
        rule = true;
    };
    switch (kind) {
    case 0:
        t = {l0 - h0, l0 - h0, l0, l0};
        out.u = 12, out.v = 160, out.s = 33;
        break;
    case 1:
        t = {l0 + h0, l0 + h0, l0, l0};
        out.u = 12, out.v = 5, out.s = 33;
        break;
    case 2:
    case 3:
        t = {lo, hi, lo, hi};
        out.u = kind == 2 ? 8 : 4;
        out.v = kind == 2 ? 32 : 128;
        out.s = 0;
        if (cond != 0 && cond != 2)
            throw std::runtime_error(kind == 2 ? "Should not happen! tkInsideWindow"
                                               : "Should not happen! tkOutsideWindow");
        if (cond == 2 && c == 0) {
            f.modeA = kind == 2 ? 34 : 136;
            windowRule(static_cast<uint8_t>(f.combination | (kind == 2 ? 0x28 : 0x48)));
        }
        break;
    case 4:
        t = {l0 - h0, l0 + h0, l0, l0};
        out.u = 12, out.v = 36, out.s = 33;
        break;
    case 5:
    case 6:
        t = kind == 5 ? std::array<double, 4> {lo - h1, hi + h0, lo, hi}
                      : std::array<double, 4> {lo + h1, hi - h0, lo, hi};
        out.u = 12;
        out.v = kind == 5 ? 36 : 129;
        out.s = kind == 5 ? 33 : 51;
        if (cond != 1 && cond != 2)
            throw std::runtime_error("Should not happen!");
        if (c == 0) {
            f.modeA = kind == 5 ? 137 : 34;
            windowRule(static_cast<uint8_t>(f.combination
                                            | (kind == 5 ? (cond == 1 ? 64 : 72) : (cond == 1 ? 32 : 40))));
        }
        break;
    case 7:
    case 8:
    case 13:
    case 14: {
        const bool pulse = kind == 7 || kind == 8;
        const bool positive = kind == 7 || kind == 13;
        if (kind == 7)
            t = {l0 + h0, l0, l0, l0 + h0};
        else if (kind == 8)
            t = {l0 - h0, l0, l0, l0 - h0};
        else if (kind == 13)
            t = {l0 - h0, l0 - h0, l0, l0};
        else
            t = {l0 + h0, l0 + h0, l0, l0};
        out.u = 0;
        out.v = kind == 7 ? 1 : kind == 8 ? 32 : kind == 13 ? 34 : 1;
        out.s = 1;
        f.modeA = f.modeB = positive ? 648 : 516;
        switch (cond) {
        case 1:
            windowRule(pulse ? f.combination : 16);
            break;
        case 2:
            windowRule(pulse ? static_cast<uint8_t>(f.combination | 8) : 24);
            break;
        case 3:
            f.control = static_cast<uint8_t>(f.control | 0x28);
            if (!pulse)
                f.combination2 = 16;
            a = pulse ? static_cast<uint8_t>(f.combination | 8) : 24;
            rule = true;
            secondForm = true;
            break;
        case 4:
            if (pulse)
                f.combination2 = static_cast<uint8_t>(f.combination2 | 8);
            else
                f.combination2 = 24;
            windowRule(pulse ? f.combination : 16);
            secondForm = true;
            break;
        default:
            throw std::runtime_error("Should not happen!");
        }
        break;
    }
    default:
        throw std::runtime_error("Trigger kind not supported!");
    }
    if (rule) {
        f.combination = static_cast<uint8_t>(a | channelBit);
        if (secondForm)
            f.combination2 = static_cast<uint8_t>(f.combination2 | channelBit);
    }
    if (((kind >= 2 && kind <= 3) || (kind >= 5 && kind <= 14)) && cond >= 1 && cond <= 4) {
        f.time1 = static_cast<uint32_t>(clampCount(std::round(rate * cs.times[0]), 40.0, 0x3FFFFFF));
        f.time2 = static_cast<uint32_t>(clampCount(std::round(rate * cs.times[1]), 40.0, 0x3FFFFFF));
    }
    return out;
}

std::array<TriggerRecordQJ3, 4> triggerSlotsQJ3(const std::array<TriggerRecordQJ3, 4>& records,
                                                const std::vector<uint16_t>& enabled)
{
    std::array<TriggerRecordQJ3, 4> slots {};
    for (std::size_t k = 0; k < slots.size(); ++k) {
        if (enabled.size() == 1)
            slots[k] = records[enabled[0] & 3];
        else if (enabled.size() == 2)
            slots[k] = records[enabled[k < 2 ? 0 : 1] & 3];
        else
            slots[k] = records[k];
    }
    return slots;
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
    if (block) {
        fields.control = triggerControlQJ3(m_enabledCount, tenaxil, settings.triggerTimeout);
        fields.timeout = triggerTimeoutWordsQJ3(settings.triggerTimeout, window.rate, sampleStep);
    }

    // Trigger records: one per enabled channel whose trigger is on, when the trigger is armed.
    std::array<TriggerRecordQJ3, 4> records {};
    const uint8_t channelBit = m_enabledCount < 2 ? 1 : m_enabledCount == 2 ? 2 : 4;
    for (uint16_t c : m_enabled) {
        const OscilloscopeChannelSettings& cs = settings.channels[c];
        if (!m_triggerArmed || !cs.triggerEnabled)
            continue;
        const TriggerSourceQJ3 source = triggerSourceQJ3(cs, c, channelBit, window.rate, fields);
        fields = source.fields;
        const std::array<double, 4> t = m_resistanceActive[c]
            ? resistanceThresholdsQJ3(m_resistanceChannel[c], source.thresholds)
            : source.thresholds;
        std::array<uint16_t, 4> thresholds {};
        for (std::size_t k = 0; k < 4; ++k)
            thresholds[k]
                = triggerThresholdQJ3(static_cast<double>(frontEnds.halfSpan[c]), frontEnds.half, t[k]);
        records[c] = encodeTriggerRecordQJ3(source.u, source.v, source.s, thresholds);
    }

    // Trigger outputs and inputs; the triggered handler reads each enabled input's kind.
    fields.outputs = triggerOutputsByteQJ3(settings.triggerOutputs);
    fields.inputs = triggerInputsByteQJ3(settings.triggerInputs);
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
        if (size == 0)
            return false;
        const uint32_t packet = std::max<uint32_t>(getDataPacketSize(), 1);
        const uint32_t halfSize = (size / 2 + packet - 1) / packet * packet;
        fields.transferUnit = std::min<uint32_t>(halfSize, 49152) / (clock.bits == 8 ? 4 : 2);
    }

    // The block, only when it differs from the one the board holds.
    AcquisitionBlockQJ3 blk = encodeAcquisitionBlockQJ3(fields);
    if (blk != m_lastBlock) {
        f.writeRegisters(20, ByteSpan {blk.size(), blk.data()});
        m_lastBlock = blk;
    }

    // The start commands.
    const uint8_t roles = startRolesQJ3(clock.combined, clock.master);
    if (block) {
        sendCommandTransfer(f, blockStartTransferQJ3(roles));
    } else {
        f.writeRegisterU8(35, streamChannelModeQJ3(n));
        f.writeRegisterU32(15, streamRoutingWordQJ3(n, clock.bits));
        sendCommandTransfer(f, streamStartTransferQJ3(roles));
    }
    return true;
}

} // namespace Morvak::QJ3
