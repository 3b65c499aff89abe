// The start's pure arithmetic: see startplan_qj3.h.
#include "drivers/qj3/startplan_qj3.h"

#include "usb/hardware_usb.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Morvak::QJ3 {

namespace {

// Indexed by mode, 0 to 5, like the three tables below. Dividing this clock by the requested
// sample rate gives the clocks per sample in decimationQJ3.
constexpr std::array<double, 6> baseClock {1e9, 5e8, 2e8, 5e8, 2e8, 2e8};
constexpr std::array<uint32_t, 6> coresPerChannel {8, 4, 2, 8, 4, 2};
// decimationQJ3 widens the decimation while fewer channels than this are enabled, because the idle
// channels' cores can then be shared out.
constexpr std::array<uint32_t, 6> channelsServed {1, 2, 4, 1, 2, 4};
// The base-two logarithm of coresPerChannel, so the doubling loop in decimationQJ3 stops at that
// core count: 8, 4 or 2. Change the two tables together.
constexpr std::array<uint32_t, 6> maxExponent {3, 2, 1, 3, 2, 1};

// Resistance range index n -> (range word index, reference index), set A (differential) and B.
constexpr std::array<uint8_t, 16> setARange {0, 0, 0, 0, 0, 0, 2, 2, 3, 0, 1, 2, 2, 2, 0, 0};
// Read at the same index as setARange: entry 8 gives range word 3 with reference 0, and entry 9
// starts again at range word 0 with reference 1.
constexpr std::array<uint8_t, 16> setARef {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0};
constexpr std::array<uint8_t, 16> setBRange {0, 0, 0, 2, 2, 3, 0, 1, 2, 2, 2, 0, 0, 0, 0, 0};
constexpr std::array<uint8_t, 16> setBRef {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};

// Halves move away from zero, so 2.5 gives 3 and -2.5 gives -3. The rounded value must fit int64_t
// for the cast to be defined.
int64_t roundHalfAway(double x)
{
    return static_cast<int64_t>(std::round(x));
}

uint64_t clampCount(double x, double lo, double hi)
{
    // The negated comparison also catches NaN, which fails every ordered comparison and so ends up
    // at lo. Other values are capped at hi and then truncated, so callers that want rounding do it
    // first.
    if (!(x >= lo))
        return static_cast<uint64_t>(lo);
    return static_cast<uint64_t>(std::min(x, hi));
}

} // namespace

uint8_t resistanceRangeWordQJ3(bool setA, uint32_t n)
{
    // The mask wraps n into the 16 entries, so 16 reads entry 0; frontEndQJ3 clamps its index to
    // 15 before calling.
    return (setA ? setARange : setBRange)[n & 15];
}

// Works out k, the source voltage that leaves vr across rn once the record's resistors have
// divided it, and turns k into a code counted up from code1. The three formulas invert the
// matching ones in resistanceThresholdsQJ3, so a change to one network has to be made in both
// places.
uint32_t currentCodeQJ3(const ResistanceRecordQJ3& e, bool setA, bool terrabel, uint32_t r, double vr,
                        double rn)
{
    const double s = e.s[r & 1], r0 = e.r0, r2 = e.r2;
    double k = 0;
    if (setA && terrabel) {
        k = vr * (s * rn + r2 * s + r2 * r0 + rn * r0 + s * r0) / r0 / rn;
    } else if (setA) {
        const double u = e.r1, t = e.t[r & 1];
        k = vr
            * (t * u * s + s * t * rn + t * u * rn + rn * u * s + rn * u * u + u * s * r0 + s * r0 * t
               + t * u * u)
            / rn / (s * u + r0 * t + u * r0 + u * u);
    } else {
        // The same as vr * (1 + s / r0 + s / rn): s in series, feeding r0 and rn in parallel.
        k = vr * (s * rn + rn * r0 + s * r0) / r0 / rn;
    }
    // Source voltage per code. With value2 = 2, code1 = 1000 and code2 = 3000 the step is 0.001,
    // so k = 0.5 lands on code 1500.
    const double step = e.value2 / (double(e.code2) - double(e.code1));
    const double q = k / step;
    // A zero rn or a zero step makes the quotient infinite or NaN, which could not be converted to
    // an integer; code1 is the fallback.
    if (!std::isfinite(q))
        return e.code1;
    // Clamping before the rounding keeps the conversion to int64_t in range however large the
    // quotient is.
    const int64_t sum = roundHalfAway(std::clamp(q, -1e9, 1e9)) + e.code1;
    // A sum outside 16 bits falls back to code1, while a smaller overshoot is held at code2. With
    // codes 1000 and 3000, q = 2500 gives 3000 but q = 70000 gives 1000.
    if (sum < 0 || sum > 0xFFFF)
        return e.code1;
    return static_cast<uint32_t>(std::min<int64_t>(sum, e.code2));
}

// A resistance-coupled channel's thresholds, relative to its resistance range, moved into the
// voltage domain through its record and current code.
std::array<double, 4> resistanceThresholdsQJ3(const ResistanceChannelQJ3& rc, std::array<double, 4> t)
{
    const ResistanceRecordQJ3& e = rc.record;
    // Both voltages come from the current code in use, so thresholds have to be recomputed when
    // that code changes. vh matters just for set A without terrabel; the other two networks use vg
    // alone.
    const double vg = interpolationVgQJ3(e, rc.currentCode);
    const double vh = interpolationVhQJ3(e, rc.currentCode);
    const double s0 = e.s[rc.referenceIndex & 1], r0 = e.r0, tt = e.t[rc.referenceIndex & 1], uu = e.r1;
    for (double& x0 : t) {
        // Turns the relative threshold into ohms; the divider below then gives the voltage that
        // this resistance would produce. For set B with x, r0 and s0 all 1000 and vg = 3, y is 1.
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
        // Maps the span from -voltageRange to +voltageRange onto 0 to 1, so zero volts sits at 0.5
        // and y = 1 in a range of 2 becomes 0.75. A zero range gives the midpoint instead of a
        // division by zero.
        x0 = rc.voltageRange != 0 ? y / rc.voltageRange * 0.5 + 0.5 : 0.5;
    }
    return t;
}

// Splits the clocks per sample into a power-of-two factor, a whole phase step and correction
// flags, then widens the factor when channels are idle. enabledCount must match the list later
// given to coreLayoutQJ3, which picks its masks from these exponents.
DecimationQJ3 decimationQJ3(uint32_t mode, double rate, uint32_t enabledCount)
{
    DecimationQJ3 d;
    if (mode > 5)
        throw std::runtime_error("Should not happen!");
    // A rate that is zero, negative, infinite or NaN is treated as one clock per sample, the
    // fastest setting of the mode.
    const double ratio = std::isfinite(rate) && rate > 0 ? baseClock[mode] / rate : 1.0;
    d.clocksPerSample = clampCount(std::round(ratio), 1.0, 4294967295.0);
    d.exponent = 0;
    d.factor = 1;
    // Picks the smallest power of two not below clocksPerSample, up to the mode's limit. In mode
    // 0, 3 clocks give factor 4 and exponent 2, while 10 clocks stop at factor 8 and exponent 3.
    while (d.factor < d.clocksPerSample && d.exponent < maxExponent[mode]) {
        d.factor *= 2;
        ++d.exponent;
    }
    const uint64_t w = d.factor;
    // d1 to d4 are the gaps between successive multiples of clocksPerSample / w, each multiple
    // rounded down first so that rounding errors do not add up. For 10 clocks and w = 8 the
    // multiples are 1, 2, 3 and 5, so the gaps are 1, 1, 1 and 2.
    const uint64_t d1 = d.clocksPerSample / w;
    const uint64_t d2 = 2 * d.clocksPerSample / w - d1;
    const uint64_t d3 = 3 * d.clocksPerSample / w - 2 * d.clocksPerSample / w;
    const uint64_t d4 = 4 * d.clocksPerSample / w - 3 * d.clocksPerSample / w;
    d.phaseStep = std::min({d1, d2, d3, d4});
    // The gaps differ by at most one, so the smallest gap plus one flag bit per gap describes them
    // exactly. Gaps 1, 1, 1, 2 give step 1 and flags 8.
    d.phaseFlags = static_cast<uint8_t>((d.phaseStep < d1 ? 1 : 0) | (d.phaseStep < d2 ? 2 : 0)
                                        | (d.phaseStep < d3 ? 4 : 0) | (d.phaseStep < d4 ? 8 : 0));
    const uint32_t f = coresPerChannel[mode];
    if (enabledCount < channelsServed[mode]) {
        // Repeats the flag pattern over the extra cores: mode 4 copies the low four bits into the
        // high four, so 14 becomes 0xEE, and the other modes repeat the low two bits four times,
        // so 2 becomes 0xAA.
        d.phaseFlags = mode == 4 ? static_cast<uint8_t>(d.phaseFlags | d.phaseFlags << 4)
                                 : static_cast<uint8_t>((d.phaseFlags & 3) * 0x55);
        // Cores available to a channel by enabled count. One channel in mode 2 gets 8 instead of
        // its usual 2, so the factor is multiplied by 4. The phase step and flags above were
        // derived from the factor before this widening.
        static constexpr std::array<uint32_t, 5> spread {8, 8, 4, 2, 2};
        const uint32_t r = spread[std::min<uint32_t>(enabledCount, 4)] / f;
        d.factor *= std::max<uint32_t>(r, 1);
        d.widenedExponent = d.factor == 1 ? 0 : d.factor == 2 ? 1 : d.factor == 4 ? 2 : d.factor == 8 ? 3 : 0;
    } else {
        d.widenedExponent = 0;
    }
    // Start of sample k within the channel's core cycle. With 3 clocks per sample and 8 cores the
    // offsets run 0, 3, 6, 1, 4, 7, 2, 5.
    for (uint32_t k = 0; k < 8; ++k)
        d.phaseOffsets[k] = static_cast<uint8_t>((k * d.clocksPerSample) % f);
    return d;
}

// Chooses a phase for each of eight positions and groups the positions into masks. With at least
// one channel enabled, the number of non-zero masks equals d.factor, and together they cover all
// eight bits without overlap.
CoreLayoutQJ3 coreLayoutQJ3(uint32_t mode, const DecimationQJ3& d, const std::vector<uint16_t>& enabled,
                            bool stream)
{
    CoreLayoutQJ3 out;
    out.phase = d.phaseOffsets;
    const std::size_t n = enabled.size();
    // Clamps the index into the given rows, so an exponent below a table's first entry picks the
    // first row. Shorter rows are padded with zeros.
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
                        d.exponent);
    } else if (mode == 1 || mode == 4) {
        out.timing = {32, 100, 32, 100};
        if (n == 1) {
            out.phase = {0,
                         d.phaseOffsets[1],
                         d.phaseOffsets[2],
                         d.phaseOffsets[3],
                         d.phaseOffsets[4],
                         d.phaseOffsets[5],
                         d.phaseOffsets[6],
                         d.phaseOffsets[7]};
            out.phase[0] = 0;
            // One channel has already doubled the factor, so widenedExponent starts at 1 here and
            // subtracting 1 selects the first row: factor 2 gives the two masks 0x0F and 0xF0.
            out.masks = row({{0x0F, 0xF0, 0, 0, 0, 0, 0, 0},
                             {0x03, 0x0C, 0x30, 0xC0, 0, 0, 0, 0},
                             {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80}},
                            static_cast<int64_t>(d.widenedExponent) - 1);
            remap = false;
        } else {
            // Offsets in these modes are 0 to 3, so adding 4 to the first half gives it phases 4
            // to 7 while the second half keeps 0 to 3.
            out.phase[0] = 4;
            for (std::size_t k = 1; k < 4; ++k)
                out.phase[k] = static_cast<uint8_t>(d.phaseOffsets[k] + 4);
            const auto r = row({{0xFF, 0, 0, 0}, {0x33, 0xCC, 0, 0}, {0x11, 0x22, 0x44, 0x88}}, d.exponent);
            std::copy(r.begin(), r.begin() + 4, out.masks.begin());
        }
    } else {
        // The pair of phases belonging to a channel. Channel 3 gives 6 and 7 in mode 2, but 6
        // twice in mode 5.
        const auto core = [&](uint16_t c) -> std::pair<uint8_t, uint8_t> {
            const auto a = static_cast<uint8_t>(2 * (c & 3));
            return mode == 2 ? std::pair<uint8_t, uint8_t> {a, static_cast<uint8_t>(a + 1)}
                             : std::pair<uint8_t, uint8_t> {a, a};
        };
        if (n == 1) {
            out.timing = {64, 64, 64, 64};
            const auto [a, b] = core(enabled[0]);
            out.phase = {a, b, a, b, a, b, a, b};
            // The factor is at least 4 with a single channel, hence the shift by 2: four masks of
            // two positions, or eight masks of one.
            out.masks = row(
                {{0x03, 0x0C, 0x30, 0xC0, 0, 0, 0, 0}, {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80}},
                static_cast<int64_t>(d.widenedExponent) - 2);
        } else if (n == 2) {
            out.timing = {64, 64, 64, 64};
            const auto [a1, b1] = core(enabled[0]);
            const auto [a2, b2] = core(enabled[1]);
            out.phase = {a1, b1, a1, b1, a2, b2, a2, b2};
            const auto r = row({{0x33, 0xCC, 0, 0}, {0x11, 0x22, 0x44, 0x88}},
                               static_cast<int64_t>(d.widenedExponent) - 1);
            std::copy(r.begin(), r.begin() + 4, out.masks.begin());
        } else {
            // There are two cores per channel here, so p1 is 0 or 1: an odd clock count makes the
            // two cores of a channel alternate, an even one keeps both on the same phase.
            const auto p1 = static_cast<uint8_t>(d.clocksPerSample % coresPerChannel[mode]);
            out.phase = {0, p1,
                         2, static_cast<uint8_t>(p1 + 2),
                         4, static_cast<uint8_t>(p1 + 4),
                         6, static_cast<uint8_t>(p1 + 6)};
            const auto r = row({{0xFF, 0}, {0x55, 0xAA}, {0, 0}, {0, 0}}, d.exponent);
            out.masks[0] = r[0];
            out.masks[1] = r[1];
            // An odd phase contributes 4 to its half of a timing byte. When p1 is 1 the four bytes
            // become 64, as in the one- and two-channel cases; when p1 is 0 they are all 0.
            const auto s = [](uint8_t x) { return static_cast<uint8_t>(x % 2 == 1 ? 4 : 0); };
            out.timing = {static_cast<uint8_t>(s(out.phase[1]) * 16),
                          static_cast<uint8_t>(s(out.phase[3]) * 16 + s(out.phase[2])),
                          static_cast<uint8_t>(s(out.phase[5]) * 16 + s(out.phase[4])),
                          static_cast<uint8_t>(s(out.phase[7]) * 16 + s(out.phase[6]))};
        }
    }
    if (remap) {
        // perm[k] names the old position that moves to new position k. For two channels it
        // interleaves the first and second halves.
        std::array<uint8_t, 8> perm {};
        if (n == 2) {
            perm = {0, 4, 1, 5, 2, 6, 3, 7};
        } else if (n == 4) {
            perm = {0, 2, 4, 6, 1, 3, 5, 7};
        } else {
            // With three channels, the positions of the missing channel go last. Enabled 0, 1 and
            // 3 leave 2 over, and perm becomes 0, 2, 6, 1, 3, 7, 4, 5.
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
        // Phases and masks must move by the same permutation, or a mask bit would select another
        // position's phase. For two channels, mask 0x33 becomes 0x0F.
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

RecordWindowQJ3 recordWindowQJ3(const OscilloscopeSettings& settings, double rate, bool tenaxil)
{
    RecordWindowQJ3 w;
    // A fixed length replaces the user's record settings, and the other fields keep their
    // defaults.
    if (tenaxil) {
        w.length = TENAXIL_RECORD_LENGTH;
        return w;
    }
    w.length = settings.recordLength;
    w.pre = static_cast<uint64_t>(
        std::max<int64_t>(0, roundHalfAway(static_cast<double>(w.length) * settings.preSampleRatio)));
    w.valid = settings.presamplesValid ? w.pre : 0;
    w.delay = static_cast<uint64_t>(std::max<int64_t>(0, roundHalfAway(rate * settings.triggerDelay)));
    // A delay moves the window later, so fewer samples before the trigger are needed. With 300
    // presamples, a delay of 100 leaves 200 valid and a delay of 400 leaves none.
    if (w.delay > 0 && settings.presamplesValid)
        w.valid = w.valid > w.delay ? w.valid - w.delay : 0;
    return w;
}

// Copies eight gain bytes from brga: one block of eight in modes 0 and 3, or four for each half in
// modes 1 and 4. Other modes, and an empty channel list, return zeros.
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
        // The base is 12 past the first channel's, so second channel 1 in mode 1 starts at 48,
        // just after the first channel's last block at 44 to 47.
        std::copy_n(brga.begin() + (mode == 4 ? 104 : 44) + 4 * c2, 4, gains.begin() + 4);
    }
    return gains;
}

// Clamps the user's indices and builds the control word last, since the range it encodes may have
// been replaced on the way.
FrontEndQJ3 frontEndQJ3(const OscilloscopeChannelSettings& cs, bool differential, bool terrabel, bool tenaxil)
{
    FrontEndQJ3 fe;
    fe.bandwidth = static_cast<uint32_t>(std::min<uint64_t>(cs.bandwidthIndex, 3));
    fe.range = static_cast<uint32_t>(std::min<uint64_t>(cs.rangeIndex, 8));
    if (cs.coupling == AbstractHardwareOscilloscopeUSB::COUPLING_RESISTANCE) {
        const bool setA = differential;
        fe.resistance = true;
        fe.resistanceRange = static_cast<uint32_t>(std::min<uint64_t>(cs.rangeIndex, 15));
        // Keeps the table's range even when tenaxil forces range 8 into the control word. For set
        // A, index 9 gives range word 0 with reference 1.
        fe.voltageRange = resistanceRangeWordQJ3(setA, fe.resistanceRange);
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
    // Numbers the six unordered pairs: 0-1, 0-2, 0-3, 1-2, 1-3, 2-3 become 0 to 5. The table is
    // symmetric, so argument order does not matter, and equal channels give 0.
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
    // Four channels by four bandwidths by nine ranges, so i runs from 0 to 143 and the tables
    // advance in blocks of 144.
    const uint32_t i = 36 * c + 9 * b + r;
    // A pair takes 72 entries, 36 for each of its channels, which is why the second channel's base
    // is 36 higher (324 against 288).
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
        // The stored value is rescaled to the sample width: 1000 becomes 4000 at 16 bits and 250
        // at 12 bits, and stays as it is at other widths.
        if (bits == 16)
            v.halfSpan *= 4;
        else if (bits == 12)
            v.halfSpan >>= 2;
        break;
    }
    return v;
}

BlockLayoutFieldsQJ3 blockLayoutQJ3(uint32_t mode, uint8_t bits, uint32_t n, const DecimationQJ3& d,
                                    const CoreLayoutQJ3& layout, const RecordWindowQJ3& window)
{
    static constexpr std::array<uint8_t, 6> resolutionCodes {0, 0, 0, 3, 3, 6};
    BlockLayoutFieldsQJ3 l;
    l.resolutionCode = bits == 16 ? 14 : mode < resolutionCodes.size() ? resolutionCodes[mode] : 0;
    // The step and the decimation are stored less one. A step of 0, possible when the factor
    // exceeds the clocks per sample, stays 0 instead of wrapping round.
    l.phaseStep = static_cast<uint32_t>(d.phaseStep > 0 ? d.phaseStep - 1 : 0);
    l.decimation = static_cast<uint8_t>(d.factor - 1);
    l.phaseFlags = d.phaseFlags;
    l.phaseOffsets = layout.phase;
    l.coreMasks = layout.masks;
    l.coreTiming = layout.timing;
    l.sampleStep = n < 2 ? 8 : n == 2 ? 4 : 2;
    const uint64_t step = l.sampleStep;
    // Samples wanted after the trigger. Limiting pre to the length keeps the unsigned subtraction
    // from wrapping; length 1000, pre 300 and delay 100 give 800.
    const uint64_t post = window.delay + window.length - std::min(window.pre, window.length);
    // Rounds up to whole words and adds a fixed margin: 800 samples at step 8 make 100 + 26 = 126
    // words. The line below does the same for the valid presamples, where 200 give 6 + 25 + 9 =
    // 40.
    l.postTriggerWords = static_cast<uint32_t>((post + step - 1) / step + 26);
    l.preTriggerWords = static_cast<uint32_t>(48 / step + (window.valid + step - 1) / step + 9);
    return l;
}

uint8_t triggerControlQJ3(uint32_t enabledCount, bool tenaxil, double timeout)
{
    const uint8_t base = enabledCount < 2 ? 9 : enabledCount == 2 ? 10 : 11;
    // -1.0 means no timeout. Two channels give 10 without one and 14 with one; a timeout of 0 also
    // adds 4, although triggerTimeoutWordsQJ3 returns 0 words for it.
    return tenaxil || timeout != -1.0 ? static_cast<uint8_t>(base + 4) : base;
}

uint32_t triggerTimeoutWordsQJ3(double timeout, double rate, uint32_t sampleStep)
{
    if (!(timeout > 0))
        return 0;
    // The lower limit of 1 keeps a very short positive timeout distinct from 0. At rate 1e8 and
    // step 8, a timeout of 0.001 gives 12500.
    return static_cast<uint32_t>(clampCount(timeout * rate / sampleStep, 1.0, 4294967295.0));
}

// Starts from the fields in before and changes just what this channel's trigger needs, so earlier
// settings survive. Unsupported kinds and conditions throw, so no half-built result is returned.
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
    // Clears bits 0x08 and 0x20 of control and then sets 0x20, so 0x09 becomes 0x21. The chosen
    // combination is stored after the switch, where the channel bit is added.
    const auto windowRule = [&](uint8_t set) {
        f.control = static_cast<uint8_t>((f.control & 0xD7) | 0x20);
        a = set;
        rule = true;
    };
    switch (kind) {
    case 0:
        // The first two thresholds are the level moved by the hysteresis, the last two the level
        // itself: level 0.5 with hysteresis 0.1 gives 0.4, 0.4, 0.5, 0.5. Kind 1 moves the other
        // way.
        t = {l0 - h0, l0 - h0, l0, l0};
        out.modeByte = 12, out.eventByte = 160, out.sequenceByte = 33;
        break;
    case 1:
        t = {l0 + h0, l0 + h0, l0, l0};
        out.modeByte = 12, out.eventByte = 5, out.sequenceByte = 33;
        break;
    case 2:
    case 3:
        t = {lo, hi, lo, hi};
        out.modeByte = kind == 2 ? 8 : 4;
        out.eventByte = kind == 2 ? 32 : 128;
        out.sequenceByte = 0;
        if (cond != 0 && cond != 2)
            throw std::runtime_error(kind == 2 ? "Should not happen! tkInsideWindow"
                                               : "Should not happen! tkOutsideWindow");
        // The shared mode and rule are written for channel 0 alone; other channels get their
        // thresholds and bytes but do not add their bit to the combination.
        if (cond == 2 && c == 0) {
            f.modeA = kind == 2 ? 34 : 136;
            windowRule(static_cast<uint8_t>(f.combination | (kind == 2 ? 0x28 : 0x48)));
        }
        break;
    case 4:
        t = {l0 - h0, l0 + h0, l0, l0};
        out.modeByte = 12, out.eventByte = 36, out.sequenceByte = 33;
        break;
    case 5:
    case 6:
        // Kind 5 puts the first two thresholds outside the window and kind 6 inside it. Levels 0.3
        // and 0.7 with hystereses of 0.05 give 0.25 and 0.75, or 0.35 and 0.65.
        t = kind == 5 ? std::array<double, 4> {lo - h1, hi + h0, lo, hi}
                      : std::array<double, 4> {lo + h1, hi - h0, lo, hi};
        out.modeByte = 12;
        out.eventByte = kind == 5 ? 36 : 129;
        out.sequenceByte = kind == 5 ? 33 : 51;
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
        out.modeByte = 0;
        out.eventByte = kind == 7 ? 1 : kind == 8 ? 32 : kind == 13 ? 34 : 1;
        out.sequenceByte = 1;
        f.modeA = f.modeB = positive ? 648 : 516;
        switch (cond) {
        case 1:
            // Kinds 7 and 8 build on the existing combination, so bits already in it remain; kinds
            // 13 and 14 start from a fixed value and keep just this channel's bit.
            windowRule(pulse ? f.combination : 16);
            break;
        case 2:
            windowRule(pulse ? static_cast<uint8_t>(f.combination | 8) : 24);
            break;
        case 3:
            // Sets both bits directly, because windowRule would clear 0x08. This condition and the
            // next also fill the second combination.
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
        // Times become sample counts held between 40 and 0x3FFFFFF. At rate 1e8, 1e-7 s would be
        // 10 and is raised to 40, while 1e-6 s gives 100. Kinds 2 and 3 under condition 0 keep the
        // earlier times.
        f.time1 = static_cast<uint32_t>(clampCount(std::round(rate * cs.times[0]), 40.0, 0x3FFFFFF));
        f.time2 = static_cast<uint32_t>(clampCount(std::round(rate * cs.times[1]), 40.0, 0x3FFFFFF));
    }
    return out;
}

// Fills all four slots: a single channel's record is repeated four times, and two channels take
// two slots each, so enabled 1 and 3 give records 1, 1, 3, 3. Otherwise slot k takes record k,
// whichever channels are enabled.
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

} // namespace Morvak::QJ3
