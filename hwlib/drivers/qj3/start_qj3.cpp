// The start: clock code and ADC mode, gains, the channels' front ends and calibration values,
// the decimation and core layout, the trigger records, the 112-byte acquisition block and the
// start commands.
#include "drivers/qj3/hardware_oscilloscope_qj3.h"

#include "drivers/qj3/combidetect_qj3.h"
#include "drivers/qj3/verify_qj3.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace Morvak::QJ3 {

namespace {

constexpr uint32_t TENAXIL_RATE = 2000000;

constexpr std::array<uint32_t, 9> rangeWords {0x8200, 0x8000, 0x8400, 0x4200, 0x4000,
                                              0x4400, 0x2200, 0x2000, 0x2400};
constexpr std::array<uint32_t, 4> bandwidthWords {0x80000, 0, 0x100000, 0x180000};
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

void put32(AcquisitionBlockQJ3& b, std::size_t at, uint64_t v)
{
    for (std::size_t i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void put16(AcquisitionBlockQJ3& b, std::size_t at, uint32_t v)
{
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

uint8_t pairNumber(uint16_t a, uint16_t b)
{
    static constexpr uint8_t table[4][4] = {{0, 0, 1, 2}, {0, 0, 3, 4}, {1, 3, 0, 5}, {2, 4, 5, 0}};
    return table[a & 3][b & 3];
}

// The register packets of one command transfer; a refused transfer throws "cmd failed".
class CommandPackets {
public:
    void add(uint8_t reg, std::initializer_list<uint8_t> value)
    {
        m_bytes.insert(m_bytes.end(), {0x77, reg, static_cast<uint8_t>(value.size()), 0});
        m_bytes.insert(m_bytes.end(), value);
    }
    void add32(uint8_t reg, uint32_t v)
    {
        add(reg,
            {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
             static_cast<uint8_t>(v >> 24)});
    }
    void send(FX3& fx)
    {
        m_bytes.resize(fx3PacketSize(m_bytes.size()), 0);
        if (!fx.bulkWrite(m_bytes.data(), static_cast<uint32_t>(m_bytes.size())))
            throw std::runtime_error("cmd failed");
    }

private:
    std::vector<uint8_t> m_bytes;
};

struct TriggerBlockState {
    uint8_t control = 0; // block[51]
    uint8_t p = 0;       // block[96]
    uint16_t z = 0;      // block[97]
    uint8_t p2 = 0;      // block[103]
    uint16_t zb = 0;     // block[104]
};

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

// What one start carries from one group of steps to the next.
struct StartRunQJ3 {
    StartRunQJ3(const OscilloscopeSettings& s, FX3& fx) : settings(s), f(fx) { }

    const OscilloscopeSettings& settings;
    FX3& f;
    bool tenaxil = false;
    uint8_t mask = 0;
    std::size_t channelCount = 0;
    uint32_t n = 0;
    bool combined = false;
    bool master = false;
    double rate = 0;
    uint8_t bits = 0;
    uint32_t mode = 6;
    bool adcChanged = false;
    double half = 0;
    std::array<int64_t, 4> halfSpan {};
    uint16_t g55 = 0;
    bool block = false;
    RecordWindowQJ3 window;
    uint32_t step = 0;
    AcquisitionBlockQJ3 blk {};
};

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
    StartRunQJ3 run(settings, *fx3());
    run.tenaxil = settings.tenaxil != 0;
    startChannels(run);
    startClockPath(run);
    startFrontEnds(run);

    // 13-14.
    run.block = settings.measureMode == Morvak::MeasureMode::BLOCK;
    m_triggerArmed = !run.tenaxil && run.block && std::fabs(settings.triggerTimeout) >= 1e-12;
    if (initOnly)
        return true;

    if (!startRecordWindow(run))
        return false;
    startMemoryLayout(run);
    startTriggerRecords(run);
    return startSend(run);
}

// The enabled channels and the trigger state of the last measurement cleared.
void HardwareOscilloscopeQJ3::startChannels(StartRunQJ3& run)
{
    const OscilloscopeSettings& settings = run.settings;
    const bool tenaxil = run.tenaxil;
    uint8_t& mask = run.mask;
    std::size_t& channelCount = run.channelCount;
    uint32_t& n = run.n;

    // 1-3.
    m_enabledCount = 0;
    m_triggeredRecorded = false;
    m_channelTriggered = {};
    m_inputTriggered = {};
    m_timeoutTriggered = m_forceTriggered = m_statusFlag = false;
    m_channelTriggerBits = m_sourceBits = 0;
    m_triggered = false;
    if (tenaxil && m_tenaxilPhase == 0)
        m_tenaxilPhase = 1;
    m_enabled.clear();
    channelCount = std::min<std::size_t>(settings.channels.size(), CHANNELS);
    for (std::size_t c = 0; c < channelCount; ++c)
        if (settings.channels[c].enabled) {
            m_enabled.push_back(static_cast<uint16_t>(c));
            mask = static_cast<uint8_t>(mask | 1u << c);
        }
    m_enabledCount = static_cast<uint32_t>(m_enabled.size());
    n = m_enabledCount;
}

// The combine lines, the clock code and ADC mode, the ADC gains and the resolution.
void HardwareOscilloscopeQJ3::startClockPath(StartRunQJ3& run)
{
    const OscilloscopeSettings& settings = run.settings;
    const bool tenaxil = run.tenaxil;
    const uint8_t mask = run.mask;
    bool& combined = run.combined;
    bool& master = run.master;
    double& rate = run.rate;
    uint8_t& bits = run.bits;
    uint32_t& mode = run.mode;
    bool& adcChanged = run.adcChanged;

    // 4.
    combined = !tenaxil && combineMode() == 1;
    master = combined && isCombineMaster();
    if (auto* detector = combineDetector())
        detector->setMasterLine(combined && master);

    // 5-9.
    rate = settings.sampleRate;
    bits = settings.resolution;
    if (tenaxil) {
        rate = TENAXIL_RATE;
        if (bits == 8 || bits == 16)
            bits = 14;
    }
    mode = 6;
    int32_t code = 4;
    SampleRateTableQJ3 {}.clockMode(mode, code, bits, rate, true);
    m_programming->combineClockInput = combineClockInput();
    if (m_programming->setClock(static_cast<uint32_t>(code), settings.clockSource,
                                settings.clockSourceFrequencyIndex, settings.clockOutput))
        m_programming->forceAdcProgramming();
    adcChanged = m_programming->setAdcMode(mode, mask);
    m_sampleRate = rate;
    m_adcMode = mode;
    if (mode > 5)
        throw std::runtime_error("Should not happen!");
    m_timestampWords = mode == 0 || mode == 3 ? std::array<uint16_t, 2> {16, 8}
        : mode == 1 || mode == 4              ? std::array<uint16_t, 2> {8, 4}
                                              : std::array<uint16_t, 2> {0, 0};
    std::array<uint8_t, 8> gains {};
    const auto& brga = m_calibration.brga;
    if (!m_enabled.empty()) {
        const uint16_t c1 = m_enabled[0];
        const uint16_t c2 = m_enabled.size() > 1 ? m_enabled[1] : c1;
        if (mode == 0 || mode == 3)
            std::copy_n(brga.begin() + (mode == 3 ? 60 : 0) + 8 * c1, 8, gains.begin());
        else if (mode == 1 || mode == 4) {
            std::copy_n(brga.begin() + (mode == 4 ? 92 : 32) + 4 * c1, 4, gains.begin());
            std::copy_n(brga.begin() + (mode == 4 ? 104 : 44) + 4 * c2, 4, gains.begin() + 4);
        }
    }
    m_programming->setAdcGains(gains);

    // 10.
    m_resolution = bits;
    m_codeShift = bits == 8 ? 0 : static_cast<uint8_t>(16 - bits);
    m_rawType = bits == 8 ? DataRawType::UINT8 : DataRawType::UINT16;
}

// Each channel's front end and calibration values, then the ADC's gain record when it changed.
void HardwareOscilloscopeQJ3::startFrontEnds(StartRunQJ3& run)
{
    const OscilloscopeSettings& settings = run.settings;
    FX3& f = run.f;
    const OscilloscopeCapabilities& caps = capabilities();
    const bool tenaxil = run.tenaxil;
    const std::size_t channelCount = run.channelCount;
    const uint32_t n = run.n;
    const uint32_t mode = run.mode;
    const uint8_t bits = run.bits;
    const bool adcChanged = run.adcChanged;
    double& half = run.half;
    std::array<int64_t, 4>& halfSpan = run.halfSpan;
    uint16_t& g55 = run.g55;

    // 11. Front ends and calibration values.
    half = std::ldexp(1.0, bits - 1);
    g55 = m_programming->adcCommand55Shadow;
    const uint8_t pair = m_enabled.size() >= 2 ? pairNumber(m_enabled[0], m_enabled[1]) : 0;
    const auto& edra = m_calibration.edra;
    const auto& efsg = m_calibration.efsg;
    const auto& eoff = m_calibration.eoff;
    for (std::size_t c = 0; c < m_channelEntries.size(); ++c)
        m_channelEntries[c] = {};
    for (uint16_t c = 0; c < channelCount; ++c) {
        const OscilloscopeChannelSettings& cs = settings.channels[c];
        uint16_t offset = 2048;
        uint32_t control = 0x82400;
        m_resistanceActive[c] = false;
        if (cs.enabled) {
            const OscilloscopeChannelCapabilities& ch = caps.channels[c];
            const uint32_t b = static_cast<uint32_t>(std::min<uint64_t>(cs.bandwidthIndex, 3));
            uint32_t r = static_cast<uint32_t>(std::min<uint64_t>(cs.rangeIndex, 8));
            const bool resistance = cs.coupling == COUPLING_RESISTANCE;
            const bool setA = ch.differential != 0;
            const bool terrabel = m_calibration.channels[c].hasTerrabel;
            if (resistance) {
                const auto nr = static_cast<uint32_t>(std::min<uint64_t>(cs.rangeIndex, 15));
                const uint8_t idx = (setA ? setARange : setBRange)[nr];
                const uint8_t ref = (setA ? setARef : setBRef)[nr];
                r = tenaxil ? 8 : idx;
                uint32_t refBits = ref == 1 ? 8 : 256;
                if (setA && !terrabel)
                    refBits = ref == 1 ? 72 : 288;
                control = rangeWords[r] | bandwidthWords[b] | 0x800 | refBits;
                const int32_t kind = m_calibration.resistanceKind;
                if (!tenaxil && (kind == 1 || kind == 2) && m_calibration.channels[c].resistanceEnabled) {
                    const auto cur = static_cast<uint16_t>(currentCode(c, nr, setA, ref, cs) & 0x0FFF);
                    if (m_register27Shadow[c] != cur) {
                        f.i2cWriteRegU16(static_cast<uint16_t>(QJ3Qorbit::CHANNEL + c), QJ3Qorbit::CURRENT,
                                         cur);
                        m_register27Shadow[c] = cur;
                    }
                    ResistanceChannelQJ3& rc = m_resistanceChannel[c];
                    rc.set = setA ? ResistanceSetQJ3::A : ResistanceSetQJ3::B;
                    rc.terrabel = terrabel;
                    rc.referenceIndex = ref;
                    rc.rangeOhms = nr < ch.ranges[4].size() ? ch.ranges[4][nr] : 0.0;
                    rc.voltageRange = idx < ch.ranges[0].size() ? ch.ranges[0][idx] : 0.0;
                    rc.currentCode = cur;
                    rc.record = m_calibration.channels[c].resistance;
                    m_resistanceActive[c] = true;
                }
            } else {
                if (tenaxil)
                    r = 8;
                control = rangeWords[r] | bandwidthWords[b] | (cs.coupling == 0 ? 0x800 : 0);
            }
            const uint32_t i = 36 * c + 9 * b + r;
            const bool second = m_enabled.size() >= 2 && c == m_enabled[1];
            const bool two = n == 2;
            const uint32_t pi = 72 * pair + 9 * b + r;
            int64_t q = 0;
            int16_t p = 0;
            switch (mode) {
            case 0:
                q = edra[i];
                p = eoff[9 * c + r];
                g55 = efsg[i];
                break;
            case 1:
                if (!two) {
                    q = edra[144 + i];
                    p = eoff[36 + 9 * c + r];
                    g55 = efsg[144 + i];
                } else if (!second) {
                    q = edra[288 + pi];
                    p = eoff[36 + 9 * c + r];
                    g55 = efsg[288 + pair];
                } else {
                    q = edra[324 + pi];
                    p = eoff[63 + 9 * c + r];
                }
                break;
            case 2:
                q = edra[720 + i];
                p = eoff[99 + 9 * c + r];
                g55 = efsg[294];
                break;
            case 3:
                q = m_calibration.edraWord(864 + 2 * i);
                p = eoff[135 + i];
                g55 = efsg[295 + i];
                break;
            case 4:
                if (!two) {
                    q = m_calibration.edraWord(1152 + 2 * i);
                    p = eoff[279 + i];
                    g55 = efsg[439 + i];
                } else if (!second) {
                    q = m_calibration.edraWord(1440 + 2 * pi);
                    p = eoff[279 + i];
                    g55 = efsg[583 + pair];
                } else {
                    q = m_calibration.edraWord(1512 + 2 * pi);
                    p = eoff[387 + i];
                }
                break;
            default:
                q = m_calibration.edraWord(2304 + 2 * i);
                if (bits == 16)
                    q *= 4;
                else if (bits == 12)
                    q >>= 2;
                p = eoff[531 + i];
                g55 = efsg[589];
                break;
            }
            halfSpan[c] = q;
            const auto zero = static_cast<int64_t>(half);
            m_rawZero[c] = static_cast<uint64_t>(zero);
            m_rawMin[c] = static_cast<uint64_t>(zero - q);
            m_rawMax[c] = static_cast<uint64_t>(zero + q);
            offset = static_cast<uint16_t>(p & 0x0FFF);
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
        }
        if (combineSyncSignal()) {
            if (cs.enabled)
                control = 0x182600;
            offset = c % 2 == 0 ? 0 : 4095;
        }
        m_programming->setChannelControl(c, offset, control);
        if (tenaxil && cs.enabled) {
            const bool differential = caps.channels[c].differential != 0;
            f.i2cWriteRegU8(static_cast<uint16_t>(QJ3Qorbit::CHANNEL + c), QJ3Qorbit::TENAXIL,
                            !differential || m_calibration.channels[c].hasTerrabel ? 1 : 3);
        }
    }

    // 12.
    if (g55 != m_programming->adcCommand55Shadow || adcChanged) {
        const AdcRecordQJ3 record[1] = {{0x55, g55}};
        m_programming->sendAdcRecords(record);
        m_programming->adcCommand55Shadow = g55;
    }
}

// The record length, pre-samples, valid pre-samples and delay; for a stream, its block factor.
// False when no stream block factor fits.
bool HardwareOscilloscopeQJ3::startRecordWindow(StartRunQJ3& run)
{
    const OscilloscopeSettings& settings = run.settings;
    const bool block = run.block;
    const uint8_t bits = run.bits;
    double& rate = run.rate;

    // 15.
    m_measureMode = block ? MODE_BLOCK : MODE_STREAM;
    run.window = recordWindowQJ3(settings, rate, run.tenaxil);
    uint64_t& length = run.window.length;
    const uint64_t pre = run.window.pre, valid = run.window.valid, delay = run.window.delay;

    // 16.
    if (!block) {
        std::vector<bool> on(CHANNELS, false);
        for (uint16_t c : m_enabled)
            on[c] = true;
        const uint32_t factor = findStreamBlockFactor(rate, length, bits, on);
        m_streamBlockFactor = factor;
        if (factor == 0)
            return false;
    }
    m_recordLength = length;
    m_preSamples = pre;
    m_validPreSamples = valid;
    m_delaySamples = delay;
    m_sampleRate = rate;
    return true;
}

// The combine routing, the decimation and core layout, and the record counts of the block.
void HardwareOscilloscopeQJ3::startMemoryLayout(StartRunQJ3& run)
{
    FX3& f = run.f;
    const bool block = run.block;
    const uint32_t mode = run.mode;
    const double rate = run.rate;
    const uint32_t n = run.n;
    const uint8_t bits = run.bits;
    const uint64_t length = run.window.length, pre = run.window.pre, valid = run.window.valid,
                   delay = run.window.delay;
    AcquisitionBlockQJ3& blk = run.blk;
    uint32_t& step = run.step;

    // 17.
    f.writeRegisterU8(134, combineMode() == 2 && !block ? 1 : 0);

    // 18-19.
    m_decimation = decimationQJ3(mode, rate, n);
    const DecimationQJ3& d = m_decimation;
    blk[20] = static_cast<uint8_t>(d.w - 1);
    put32(blk, 16, d.g > 0 ? d.g - 1 : 0);
    const CoreLayoutQJ3 layout = coreLayoutQJ3(mode, d, m_enabled, !block);
    std::copy(layout.masks.begin(), layout.masks.end(), blk.begin() + 26);
    std::copy(layout.timing.begin(), layout.timing.end(), blk.begin() + 34);
    for (std::size_t k = 0; k < 4; ++k)
        blk[22 + k]
            = static_cast<uint8_t>((layout.phase[2 * k] & 0x0F) | (layout.phase[2 * k + 1] & 0x0F) << 4);
    blk[21] = d.flags;
    blk[9] = bits == 16 ? 14 : std::array<uint8_t, 6> {0, 0, 0, 3, 3, 6}[mode];

    // 20.
    step = n < 2 ? 8 : n == 2 ? 4 : 2;
    blk[14] = static_cast<uint8_t>(step);
    const uint64_t post = delay + length - std::min(pre, length);
    put32(blk, 38, (post + step - 1) / step + 26);
    put32(blk, 42, 48 / step + (valid + step - 1) / step + 9);
}

// The trigger control bytes and time-out, the channels' trigger records, the trigger outputs and
// inputs, and the records' places in the block.
void HardwareOscilloscopeQJ3::startTriggerRecords(StartRunQJ3& run)
{
    const OscilloscopeSettings& settings = run.settings;
    const bool tenaxil = run.tenaxil;
    const bool block = run.block;
    const uint32_t n = run.n;
    const double rate = run.rate;
    const uint32_t step = run.step;
    const double half = run.half;
    const std::array<int64_t, 4>& halfSpan = run.halfSpan;
    AcquisitionBlockQJ3& blk = run.blk;

    // 21.
    TriggerBlockState ts;
    if (block) {
        const uint8_t base = n < 2 ? 9 : n == 2 ? 10 : 11;
        ts.control = tenaxil || settings.triggerTimeout != -1.0 ? static_cast<uint8_t>(base + 4) : base;
        if (settings.triggerTimeout > 0)
            put32(blk, 47, clampCount(settings.triggerTimeout * rate / step, 1.0, 4294967295.0));
    }

    // 22. Trigger records.
    std::array<std::array<uint8_t, 11>, 4> records {};
    const uint8_t chBit = n < 2 ? 1 : n == 2 ? 2 : 4;
    if (m_triggerArmed) {
        uint32_t time1 = 0, time2 = 0;
        bool haveTimes = false;
        for (uint16_t c : m_enabled) {
            const OscilloscopeChannelSettings& cs = settings.channels[c];
            if (!cs.triggerEnabled)
                continue;
            const uint32_t kind = cs.triggerKind;
            const uint32_t cond = cs.triggerCondition;
            const double l0 = cs.levels[0], l1 = cs.levels[1], h0 = cs.hystereses[0], h1 = cs.hystereses[1];
            const double lo = std::min(l0, l1), hi = std::max(l0, l1);
            std::array<double, 4> t {};
            uint8_t u = 0, v = 0, s = 0;
            bool rule = false;
            uint8_t a = 0;
            bool secondForm = false;
            const auto windowRule = [&](uint8_t set) {
                ts.control = static_cast<uint8_t>((ts.control & 0xD7) | 0x20);
                a = set;
                rule = true;
            };
            switch (kind) {
            case 0:
                t = {l0 - h0, l0 - h0, l0, l0};
                u = 12, v = 160, s = 33;
                break;
            case 1:
                t = {l0 + h0, l0 + h0, l0, l0};
                u = 12, v = 5, s = 33;
                break;
            case 2:
            case 3:
                t = {lo, hi, lo, hi};
                u = kind == 2 ? 8 : 4;
                v = kind == 2 ? 32 : 128;
                s = 0;
                if (cond != 0 && cond != 2)
                    throw std::runtime_error(kind == 2 ? "Should not happen! tkInsideWindow"
                                                       : "Should not happen! tkOutsideWindow");
                if (cond == 2 && c == 0) {
                    ts.z = kind == 2 ? 34 : 136;
                    windowRule(static_cast<uint8_t>(ts.p | (kind == 2 ? 0x28 : 0x48)));
                }
                break;
            case 4:
                t = {l0 - h0, l0 + h0, l0, l0};
                u = 12, v = 36, s = 33;
                break;
            case 5:
            case 6:
                t = kind == 5 ? std::array<double, 4> {lo - h1, hi + h0, lo, hi}
                              : std::array<double, 4> {lo + h1, hi - h0, lo, hi};
                u = 12;
                v = kind == 5 ? 36 : 129;
                s = kind == 5 ? 33 : 51;
                if (cond != 1 && cond != 2)
                    throw std::runtime_error("Should not happen!");
                if (c == 0) {
                    ts.z = kind == 5 ? 137 : 34;
                    windowRule(static_cast<uint8_t>(
                        ts.p | (kind == 5 ? (cond == 1 ? 64 : 72) : (cond == 1 ? 32 : 40))));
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
                u = 0;
                v = kind == 7 ? 1 : kind == 8 ? 32 : kind == 13 ? 34 : 1;
                s = 1;
                ts.z = ts.zb = positive ? 648 : 516;
                switch (cond) {
                case 1:
                    windowRule(pulse ? ts.p : 16);
                    break;
                case 2:
                    windowRule(pulse ? static_cast<uint8_t>(ts.p | 8) : 24);
                    break;
                case 3:
                    ts.control = static_cast<uint8_t>(ts.control | 0x28);
                    if (!pulse)
                        ts.p2 = 16;
                    a = pulse ? static_cast<uint8_t>(ts.p | 8) : 24;
                    rule = true;
                    secondForm = true;
                    break;
                case 4:
                    if (pulse)
                        ts.p2 = static_cast<uint8_t>(ts.p2 | 8);
                    else
                        ts.p2 = 24;
                    windowRule(pulse ? ts.p : 16);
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
                ts.p = static_cast<uint8_t>(a | chBit);
                if (secondForm)
                    ts.p2 = static_cast<uint8_t>(ts.p2 | chBit);
            }
            if (((kind >= 2 && kind <= 3) || (kind >= 5 && kind <= 14)) && cond >= 1 && cond <= 4) {
                time1 = static_cast<uint32_t>(clampCount(std::round(rate * cs.times[0]), 40.0, 0x3FFFFFF));
                time2 = static_cast<uint32_t>(clampCount(std::round(rate * cs.times[1]), 40.0, 0x3FFFFFF));
                haveTimes = true;
            }
            if (m_resistanceActive[c]) {
                const ResistanceChannelQJ3& rc = m_resistanceChannel[c];
                const ResistanceRecordQJ3& e = rc.record;
                const double vg = interpolationVgQJ3(e, rc.currentCode);
                const double vh = interpolationVhQJ3(e, rc.currentCode);
                const double s0 = e.s[rc.referenceIndex & 1], r0 = e.r0, tt = e.t[rc.referenceIndex & 1],
                             uu = e.r1;
                for (double& x0 : t) {
                    const double x = x0 * rc.rangeOhms;
                    double y = 0;
                    if (rc.set == ResistanceSetQJ3::B)
                        y = vg * r0 * x / (r0 * x + s0 * r0 + s0 * x);
                    else if (rc.terrabel)
                        y = vg * r0 * x / (r0 * x + r0 * e.r2 + e.r2 * s0 + s0 * r0 + s0 * x);
                    else
                        y = x * (vh * uu * s0 + r0 * tt * vg + vg * r0 * uu + uu * uu * vh)
                            / (x * (uu * tt + uu * uu + s0 * uu + s0 * tt) + r0 * uu * s0 + s0 * r0 * tt
                               + uu * uu * tt + s0 * uu * tt);
                    x0 = rc.voltageRange != 0 ? y / rc.voltageRange * 0.5 + 0.5 : 0.5;
                }
            }
            auto& rec = records[c];
            rec[0] = static_cast<uint8_t>(u | 1);
            rec[1] = v;
            rec[2] = s;
            for (std::size_t k = 0; k < 4; ++k) {
                const uint16_t th = triggerThresholdQJ3(static_cast<double>(halfSpan[c]), half, t[k]);
                rec[3 + 2 * k] = static_cast<uint8_t>(th);
                rec[4 + 2 * k] = static_cast<uint8_t>(th >> 8);
            }
        }
        if (haveTimes) {
            put32(blk, 99, time1);
            put32(blk, 106, time2);
        }
    }
    blk[51] = ts.control;
    blk[96] = ts.p;
    put16(blk, 97, ts.z);
    blk[103] = ts.p2;
    put16(blk, 104, ts.zb);

    // 23. Trigger outputs and inputs.
    uint8_t outputs = 0, inputs = 0;
    for (std::size_t k = 0; k < std::min<std::size_t>(2, settings.triggerOutputs.size()); ++k)
        if (settings.triggerOutputs[k].enabled) {
            outputs = static_cast<uint8_t>(outputs | (1u << k));
            if (settings.triggerOutputs[k].event == 4)
                outputs = static_cast<uint8_t>(outputs | (0x10u << k));
        }
    m_inputKind = {};
    for (std::size_t k = 0; k < std::min<std::size_t>(2, settings.triggerInputs.size()); ++k)
        if (settings.triggerInputs[k].enabled) {
            inputs = static_cast<uint8_t>(inputs | (1u << k));
            m_inputKind[k] = settings.triggerInputs[k].kind;
            if (settings.triggerInputs[k].kind == 0)
                inputs = static_cast<uint8_t>(inputs | (0x10u << k));
        }
    blk[13] = outputs;
    blk[110] = inputs;

    // 24. Record placement.
    if (n == 1) {
        for (std::size_t k = 0; k < 4; ++k)
            std::copy(records[m_enabled[0]].begin(), records[m_enabled[0]].end(), blk.begin() + 52 + 11 * k);
    } else if (n == 2) {
        for (std::size_t k = 0; k < 4; ++k) {
            const auto& r = records[m_enabled[k < 2 ? 0 : 1]];
            std::copy(r.begin(), r.end(), blk.begin() + 52 + 11 * k);
        }
    } else {
        for (std::size_t k = 0; k < 4; ++k)
            std::copy(records[k].begin(), records[k].end(), blk.begin() + 52 + 11 * k);
    }
}

// The acquisition kind, the stream's start, the block when it changed and the start commands.
// False when the stream did not start.
bool HardwareOscilloscopeQJ3::startSend(StartRunQJ3& run)
{
    const OscilloscopeSettings& settings = run.settings;
    FX3& f = run.f;
    const bool block = run.block;
    const uint32_t n = run.n;
    const double rate = run.rate;
    const uint64_t length = run.window.length;
    const uint8_t bits = run.bits;
    const bool combined = run.combined, master = run.master;
    AcquisitionBlockQJ3& blk = run.blk;

    // 25.
    if (!block) {
        m_acquisitionKind = n == 0 ? 0 : 4;
    } else {
        const double postTime
            = (1.0 - settings.preSampleRatio) * static_cast<double>(length) / rate + settings.triggerDelay;
        m_acquisitionKind = m_triggerArmed && postTime > 1e-4 ? 3 : 1;
    }
    blk[11] = static_cast<uint8_t>(m_acquisitionKind);
    blk[10] = static_cast<uint8_t>(n);
    blk[15] = 1;
    blk[111] = combineSyncSignal() ? 1 : 0;

    // 26.
    if (!block) {
        const uint32_t size = startDataStream(rate, length, 10.0, 32);
        if (size == 0)
            return false;
        const uint32_t packet = std::max<uint32_t>(getDataPacketSize(), 1);
        const uint32_t halfSize = (size / 2 + packet - 1) / packet * packet;
        put32(blk, 0, std::min<uint32_t>(halfSize, 49152) / (bits == 8 ? 4 : 2));
    }

    // 27.
    if (blk != m_lastBlock) {
        f.writeRegisters(20, ByteSpan {blk.size(), blk.data()});
        m_lastBlock = blk;
    }

    // 28.
    const uint8_t roles = static_cast<uint8_t>((combined ? 16 : 0) + (master ? 32 : 0));
    if (block) {
        CommandPackets packets;
        packets.add(24, {0});
        packets.add32(25, 1);
        packets.add(24, {static_cast<uint8_t>(2 + roles)});
        packets.send(f);
    } else {
        static constexpr std::array<uint8_t, 5> streamMode {0, 0, 1, 3, 3};
        f.writeRegisterU8(35, streamMode[std::min<uint32_t>(n, 4)]);
        const uint32_t routing = n == 3 ? (bits == 8 ? 49944400u : 49650960u) : 66428176u;
        f.writeRegisterU32(15, routing);
        CommandPackets packets;
        packets.add(19, {0x02});
        packets.add(19, {0x82});
        packets.add(24, {static_cast<uint8_t>(14 + roles)});
        packets.send(f);
    }
    return true;
}

} // namespace Morvak::QJ3
