/*
 * Turns generator settings into a sample table in the device's memory, a sample clock, DAC codes
 * and relay positions, and starts and stops the playback. The free functions do the arithmetic;
 * the driver writes the results under m_mutex and remembers what it wrote, so that unchanged
 * values cost no transfer. Waveform, frequency and amplitude depend on one another, so their apply
 * functions call each other until the remembered state matches the settings. Changes of the table
 * or the clock run inside whileHalted, which stops a running generator and starts it again.
 */
#include "drivers/qj6/hardware_generator_qj6.h"

#include "core/runtime/ioresult.h"
#include "core/runtime/status.h"
#include "core/samples/rawtypes.h"
#include "core/samples/saturate.h"
#include "drivers/qj6/family_qj6.h"
#include "drivers/qj6/product_qj6.h"
#include "drivers/qj6/verify_generator_qj6.h"
#include "morvak_m.h"
#include "usb/usbio.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <span>
#include <stdexcept>

namespace Morvak::QJ6 {

namespace generator_detail {

constexpr int32_t SINE = 0;
constexpr int32_t TRIANGLE = 1;
constexpr int32_t SQUARE = 2;
constexpr int32_t DC = 3;
constexpr int32_t NOISE = 4;
constexpr int32_t ARBITRARY = 5;
// The highest signal type: the range checks compare against it, and the types index the capability
// lists.
constexpr int32_t PULSE = 6;
// The two frequency modes index GeneratorSettings::frequency: entry 0 counts periods per second,
// entry 1 samples per second.
constexpr int32_t SIGNAL_FREQUENCY = 0;
constexpr int32_t SAMPLE_FREQUENCY = 1;

constexpr uint16_t REG_GENERATOR_STATUS = 18;
constexpr uint16_t REG_OUTPUT = 70;
constexpr uint16_t REG_CONTROL = 71;
constexpr uint16_t REG_DIVIDER = 73;
constexpr uint16_t REG_MEMORY_SAMPLES = 77;
constexpr uint16_t REG_LAST_SAMPLE = 81;
constexpr uint16_t REG_BURST_LOW = 85;
constexpr uint16_t REG_ROUTING_FIXED = 87;
constexpr uint16_t REG_INPUTS = 88;
constexpr uint16_t REG_ROUTING = 89;
constexpr uint16_t REG_INPUTS_KIND0 = 90;
constexpr uint16_t REG_BURST_SAMPLES = 113;
constexpr uint16_t REG_GATED = 117;
constexpr uint16_t REG_INVERT = 118;
constexpr uint16_t REG_BURST_HIGH = 121;
constexpr uint16_t REG_SOFTWARE_TRIGGER = 124;
constexpr uint8_t CONTROL_HALT = 0;
constexpr uint8_t CONTROL_IDLE = 1;
constexpr uint8_t CONTROL_UPLOAD = 130;

constexpr uint16_t I2C_DACS = 31;
constexpr uint16_t I2C_RELAYS = 32;
constexpr uint8_t DAC_OFFSET = 0;
constexpr uint8_t DAC_AMPLITUDE = 1;
constexpr uint8_t DAC_OFFSET_FINE = 2;
constexpr uint8_t DAC_AMPLITUDE_FINE = 3;
constexpr uint8_t RELAY_RANGE = 2;
constexpr uint8_t RELAY_OUTPUT = 3;
// Indexed by amplitude range, in the order of the capability ranges 0.12, 1.2 and 12.
constexpr std::array<uint8_t, 3> RANGE_RELAYS {6, 5, 4};
constexpr uint8_t RANGE_RELAY_OFF = 7;

constexpr double SAMPLE_CLOCK_MAX = 2.4e8;
constexpr uint32_t IO_BANDWIDTH = 7;
constexpr uint32_t IO_FACTOR = 8;
constexpr uint32_t IO_SET_FACTOR = 9;
constexpr uint32_t IO_FULL_SCALE = 10;

double fraction(double x)
{
    // The result lies from 0 up to but not including 1 for negative input too: -0.25 gives 0.75.
    return x - std::floor(x);
}

uint16_t sample(double value)
{
    return static_cast<uint16_t>(nearestClamped(value, 0, 0xFFFF));
}

// A DAC code limited to 12 bits before it becomes an integer (NaN gives 0).
uint16_t code12(double value)
{
    return static_cast<uint16_t>(nearestClamped(value, 0, 4095));
}

double frequencyOf(const GeneratorSettings& s)
{
    // The clamp keeps the index inside the two frequencies whatever mode the settings carry.
    const auto mode = static_cast<std::size_t>(std::clamp(s.frequencyMode, 0, 1));
    return s.frequency[mode];
}

uint64_t availableSamples(const GeneratorSettings& s)
{
    // Samples take two bytes, and dataLength may promise more than the bytes hold: a length of
    // 1000 with 1200 bytes gives 600.
    return std::min<uint64_t>(s.dataLength, s.data.size() / 2);
}

std::vector<uint16_t> dataSamples(const GeneratorSettings& s, uint64_t count)
{
    // The count must not exceed availableSamples, since the bytes are read without a further
    // check. The low byte comes first.
    std::vector<uint16_t> out(count);
    for (uint64_t i = 0; i < count; ++i)
        out[i] = static_cast<uint16_t>(s.data[2 * i] | s.data[2 * i + 1] << 8);
    return out;
}

void rotate(std::vector<uint16_t>& buffer, double phase)
{
    const auto n = static_cast<int64_t>(buffer.size());
    if (n == 0)
        return;
    // A left rotation by the phase's share of the period: 1000 samples at phase 0.25 start with
    // sample 250. Phase 1 wraps to no rotation, and a negative phase is brought into range below.
    int64_t p = nearest(static_cast<double>(n) * phase) % n;
    if (p < 0)
        p += n;
    std::rotate(buffer.begin(), buffer.begin() + p, buffer.end());
}

// Square edge emphasis (e, c) by frequency and amplitude.
std::pair<double, double> emphasisOf(const GeneratorSettings& s)
{
    // Written as a negation so that a NaN frequency gets no emphasis either.
    if (!(frequencyOf(s) > 10'000.0))
        return {0.0, 0.0};
    const double a = s.amplitude;
    if (a <= 8.4)
        return {0.14, 0.125};
    if (a <= 9.6)
        return {0.10, 0.09};
    if (a <= 10.8)
        return {0.05, 0.045};
    return {0.0, 0.0};
}

double reducedEdge(double t, double minEdge)
{
    // Below 40 ns a share of minEdge is taken off, growing as the edge gets shorter: with minEdge
    // 8 ns, 20 ns becomes 16 ns and 8 ns becomes 1.6 ns. The result can fall below zero, which is
    // why the pulse code tests its ramps for being positive.
    return t < 4e-8 ? t - (1.0 - t / 4e-8) * minEdge : t;
}

// 32768 + nearest(32767 sin(2 pi i / n)) of the angle computed exactly this way (cos below
// 8 samples, where the table starts at its peak).
uint16_t sineSample(uint64_t i, double dn, bool cosine)
{
    const double angle = 2.0 * std::numbers::pi * static_cast<double>(i) / dn;
    return sample(32768.0
                  + static_cast<double>(nearest(32767.0 * (cosine ? std::cos(angle) : std::sin(angle)))));
}

// sin x for 0 <= x <= 1.6 (a quarter period and a little): its Taylor series to x^21, whose
// remainder there is below 2e-18; evaluated in double it stays within 1e-15 of the true sine.
inline double quarterSin(double x)
{
    // Worked out at compile time: entry k is 1 / (2k + 1)! with alternating sign, so entry 1 is
    // -1/6. The factorial grows by two factors per step.
    static constexpr auto coefficients = [] {
        std::array<double, 11> c {};
        double factorial = 1.0;
        for (int k = 0; k < 11; ++k) {
            if (k > 0)
                factorial *= (2.0 * k) * (2.0 * k + 1.0);
            c[static_cast<std::size_t>(k)] = (k % 2 ? -1.0 : 1.0) / factorial;
        }
        return c;
    }();
    const double x2 = x * x;
    // Evaluated from the highest power down in x squared; the missing factor x is multiplied in at
    // the end.
    double s = coefficients[10];
    for (int k = 9; k >= 0; --k)
        s = s * x2 + coefficients[static_cast<std::size_t>(k)];
    return x * s;
}

// One period of the symmetric sine, equal to one library sin per sample (sineSample). For a
// length that is a multiple of 4 only the first quarter is computed, with quarterSin; the other
// three quarters take its codes mirrored. The product 32767 sin decides a code only through its
// nearest integer, so a code is taken wherever the product lies farther than the guard from a
// half: quarterSin differs from the library's sin by less than 2e-15 (its angle, computed with
// one rounding fewer or more, by less than 1e-15), and the computed angles of mirrored samples
// from exact mirrors by three roundings of an angle below 2 pi (their sines by less than
// 1e-14); 32767 times any of these is far below the guard. A product
// within the guard (the sines of 30 and 150 degrees land there: mirroring alone changes such
// codes) is computed with the library's sin at each place it gives. The tables of every length
// the clock computation gives were compared with one sin per sample: all equal.
void symmetricSine(std::span<uint16_t> out)
{
    const uint64_t n = out.size();
    const double dn = static_cast<double>(n);
    // The mirroring needs a sample exactly on each quarter point, hence a length divisible by 4;
    // below 8 samples the table starts at its peak and takes the cosine.
    if (n < 8 || n % 4 != 0) {
        for (uint64_t i = 0; i < n; ++i)
            out[i] = sineSample(i, dn, n < 8);
        return;
    }
    constexpr double guard = 1e-6;
    const uint64_t quarter = n / 4;
    // unsure[j] for j <= quarter: nearest(32767 sin) lies too near a half to be taken from the
    // product. Both scratch tables are written in full before they are read: no zero fill first.
    const auto unsure = std::make_unique_for_overwrite<uint8_t[]>(quarter + 1);
    // quarterSin's angle is the library one's within a rounding: no concern at the guard's scale.
    // The products come first, in a loop of nothing else, which the compiler vectorises (the file
    // is built at -O3): the same operations per sample as one at a time, and several at once.
    const double step = 2.0 * std::numbers::pi / dn;
    const auto product = std::make_unique_for_overwrite<double[]>(quarter + 1);
    if (quarter < uint64_t {std::numeric_limits<int32_t>::max()}) {
        // A 32-bit index, whose conversion to double has a vector form.
        const auto last = static_cast<int32_t>(quarter);
        for (int32_t j = 0; j <= last; ++j)
            product[static_cast<std::size_t>(j)] = 32767.0 * quarterSin(step * static_cast<double>(j));
    } else {
        for (uint64_t j = 0; j <= quarter; ++j)
            product[j] = 32767.0 * quarterSin(step * static_cast<double>(j));
    }
    // The codes without a branch, the three mirrored quarters as plain copies of them (which the
    // compiler vectorises); the rare unsure samples are put right afterwards at each of their places.
    uint16_t* const o = out.data();
    // With n = 8 the quarter is 2: places 0 to 2 are computed, 3 and 4 copy places 1 and 0, 5 and
    // 6 negate places 1 and 2, and 7 negates place 1. Place 1 holds 32768 + 23170 = 55938, so
    // place 5 gets 9598.
    for (uint64_t j = 0; j <= quarter; ++j) {
        const double y = product[j];
        // y >= 0: truncating y + 0.5 gives its nearest integer wherever y is far from a half.
        const auto k = static_cast<int32_t>(y + 0.5);
        // The distance of the fraction from a half: y = 10.3 gives k = 10 and a distance of 0.2,
        // which is sure. A y within 1e-6 of 10.5 is marked unsure whichever way it was rounded.
        unsure[j] = std::fabs(std::fabs(y - static_cast<double>(k)) - 0.5) > guard ? 0 : 1;
        o[j] = static_cast<uint16_t>(32768 + k);
    }
    // 32768 - k is 65536 - (32768 + k) modulo 2^16.
    for (uint64_t i = quarter + 1; i <= 2 * quarter; ++i)
        o[i] = o[2 * quarter - i];
    for (uint64_t i = 2 * quarter + 1; i <= 3 * quarter; ++i)
        o[i] = static_cast<uint16_t>(-o[i - 2 * quarter]);
    for (uint64_t i = 3 * quarter + 1; i < n; ++i)
        o[i] = static_cast<uint16_t>(-o[n - i]);
    const uint8_t* const flags = unsure.get();
    // The flags are 0 or 1, so memchr can skip long runs of sure samples. The remaining length
    // shrinks with the position and reaches 0 after the last flag, which ends the loop.
    for (const uint8_t* at = flags;
         (at
          = static_cast<const uint8_t*>(std::memchr(at, 1, quarter + 1 - static_cast<uint64_t>(at - flags))));
         ++at) {
        // The places that took their code from sample j of the first quarter.
        const auto j = static_cast<uint64_t>(at - flags);
        o[j] = sineSample(j, dn, false);
        // The peak at j = quarter is its own mirror image, so it needs no second place in the
        // first half. For j = 0 the place n - j would lie past the end, and 2 * quarter + j is the
        // place just written, so both are left out.
        if (j < quarter) {
            o[2 * quarter - j] = sineSample(2 * quarter - j, dn, false);
            if (j > 0)
                o[n - j] = sineSample(n - j, dn, false);
        }
        if (j > 0)
            o[2 * quarter + j] = sineSample(2 * quarter + j, dn, false);
    }
}

} // namespace generator_detail

using namespace generator_detail;

// ---- synthesis ----

std::vector<uint16_t> synthesizeWaveformQJ6(const GeneratorSettings& s, uint64_t n, double e, double c,
                                            double minEdgeTime)
{
    if (s.signalType < 0 || s.signalType > PULSE)
        throw std::runtime_error("Signal type not supported!");
    // Leaves room for the doubling to a byte count without overflow.
    if (n >= (uint64_t {1} << 62))
        throw std::length_error("waveform length");
    // The middle code is the ready result for DC, and also for an arbitrary signal that carries no
    // samples.
    std::vector<uint16_t> out(n, 0x8000);
    const double pi = std::numbers::pi;
    const double dn = static_cast<double>(n);
    switch (s.signalType) {
    case SINE: {
        const double sym = s.symmetry;
        if (nearlyEqual(sym, 0.5)) {
            symmetricSine(out);
        } else {
            const double d = 1.0 - sym;
            // The curve falls over d and rises over the symmetry. Starting at 1 - sym / 2 puts
            // sample 0 halfway up the rise: with symmetry 0.25 the start is 0.875, the angle there
            // 1.5 pi and its cosine 0. Tables below 8 samples start at the peak instead.
            const double w = n >= 8 ? 1.0 - sym / 2.0 : 0.0;
            // A part of no length gets slope 0 instead of a division by zero.
            const double pd = d < 1e-12 ? 0.0 : pi / d;
            const double ps = sym < 1e-12 ? 0.0 : pi / sym;
            for (uint64_t i = 0; i < n; ++i) {
                const double x = fraction(w + static_cast<double>(i) / dn);
                const double angle = x < d ? x * pd : pi - d * ps + x * ps;
                out[i] = sample(32768.0 + static_cast<double>(nearest(32767.0 * std::cos(angle))));
            }
        }
        break;
    }
    case TRIANGLE: {
        const double sym = s.symmetry;
        // The phase begins half a rise in, where 1 + 32767 = 32768 is the middle code. Below 8
        // samples a quarter period is added, which at symmetry 0.5 moves the start to the peak.
        const double v = n < 8 ? 0.25 : 0.0;
        const double p = sym == 0.0 ? 0.0 : 65534.0 / sym;
        const double q = sym == 1.0 ? 0.0 : 65534.0 / (1.0 - sym);
        for (uint64_t i = 0; i < n; ++i) {
            const double x = fraction(v + sym / 2.0 + static_cast<double>(i) / dn);
            // The rise runs from 1 to 65535 over sym and the fall goes back to 1 over the rest, so
            // code 0 stays unused.
            out[i] = sample(x < sym ? 1.0 + x * p : sym * q + 65535.0 - q * x);
        }
        break;
    }
    case SQUARE: {
        const uint64_t high = nearestClamped(dn * s.symmetry, 0, n);
        const int64_t ee = nearest(e * 65534.0);
        const int64_t cc = nearest(c * 65534.0);
        // Both levels move inwards by the larger emphasis, so that the first sample after each
        // edge can overshoot without leaving the code range. For e = 0.14 and c = 0.125 these are
        // 9175 and 8192: the high part is 56360 after a first sample of 65535, and the low part
        // 9176 after a first sample of 984.
        const int64_t m = std::max(ee, cc);
        for (uint64_t i = 0; i < n; ++i)
            out[i] = static_cast<uint16_t>(i < high ? 65535 - m : m + 1);
        // At symmetry 0 there is no high part and at 1 no low part, so the sample that would carry
        // the emphasis may not exist.
        if (high > 0)
            out[0] = static_cast<uint16_t>(65535 - m + ee);
        if (high < n)
            out[high] = static_cast<uint16_t>(m + 1 - cc);
        break;
    }
    case DC:
        break;
    case NOISE:
        morvak_m_add_noise_u16(out.data(), n, 0x8000, 0, 0xFFFF, nullptr);
        break;
    case ARBITRARY: {
        const uint64_t given = availableSamples(s);
        // Stretches or shrinks the samples present to the n of the table; with none, the middle
        // code stays.
        if (given > 0)
            resampleLinear(DataRawType::UINT16, s.data.data(), given, out.data(), n);
        break;
    }
    case PULSE: {
        const double f = s.frequency[0];
        // Width times frequency is the share of the period: 1000 samples at 1 MHz and 100 ns give
        // 100 high samples.
        const int64_t high = nearest(dn * s.width * f);
        const double lead = reducedEdge(s.leadingEdgeTime, minEdgeTime);
        const double trail = reducedEdge(s.trailingEdgeTime, minEdgeTime);
        const double z = dn * f;
        // The ramp lasts 1.25 times the edge time, so that its middle 80 percent takes the edge
        // time itself. At 1000 samples and 1 MHz, an edge reduced to 16 ns becomes 20 samples.
        const double rise = 1.25 * lead * z;
        const double fall = 1.25 * trail * z;
        // Half of both ramps is added, which keeps the width between the half-height points: with
        // ramps of 20 samples and 100 high ones the pulse ends at 120 and is above half height
        // from about 10 to 110.
        const int64_t end
            = std::clamp<int64_t>(nearest((rise + fall) / 2.0) + high, 0, static_cast<int64_t>(n));
        // The whole pulse is first filled at full height; the ramps then replace its beginning and
        // its end.
        std::fill(out.begin(), out.begin() + end, 0xFFFF);
        if (rise > 0.0) {
            const auto steps = static_cast<int64_t>(std::ceil(rise));
            for (int64_t k = 0; k < steps && k < static_cast<int64_t>(n); ++k) {
                // A ramp that is not a whole number of samples overshoots in its last step: with a
                // rise of 2.5 the third step would pass 65535, so the loop stops and the filled
                // top stays.
                const int64_t value = 32768 + nearest(32767.0 / rise * static_cast<double>(k + 1));
                if (value > 65535)
                    break;
                out[static_cast<std::size_t>(k)] = static_cast<uint16_t>(value);
            }
        }
        if (fall > 0.0) {
            const auto steps = static_cast<int64_t>(std::ceil(fall));
            // Written backwards from the end, lowest code last in time. Where the two ramps
            // overlap, this one replaces the rising one.
            for (int64_t k = 1; k <= steps && end - k >= 0; ++k) {
                const auto value = 32768 + static_cast<int64_t>(32767.0 / fall * static_cast<double>(k));
                if (value > 65535)
                    break;
                out[static_cast<std::size_t>(end - k)] = static_cast<uint16_t>(value);
            }
        }
        break;
    }
    default:
        break;
    }
    return out;
}

uint64_t waveformRepetitionsQJ6(uint64_t n)
{
    if (n == 0)
        return 0;
    // The sample count in the memory is a multiple of 4 and at least 1024; a table that already
    // meets both is stored once.
    if (n % 4 == 0 && n >= 1024)
        return 1;
    uint64_t r0 = 4;
    for (uint64_t candidate : {1u, 2u, 4u})
        if ((n * candidate) % 4 == 0) {
            // The smallest repetition that makes the count divisible by 4: 1, 2 or 4 for an n
            // divisible by 4, by 2 or odd.
            r0 = candidate;
            break;
        }
    // A short table is repeated in steps of r0 until it reaches 1024 samples: n = 100 gives 11
    // copies or 1100 samples, and n = 6 gives 172 copies or 1032. A longer one such as n = 1023
    // needs only its 4 copies.
    if (n * r0 <= 1022 || (n % 4 == 0 && n < 1024))
        return r0 * ((1024 + n * r0 - 1) / (n * r0));
    return r0;
}

// ---- amplitude and offset arithmetic ----

AmplitudeDacQJ6 amplitudeToDacQJ6(const QJ6GeneratorCalibration& cal, const std::vector<double>& ranges,
                                  double amplitude, uint64_t range, const GeneratorSettings& s,
                                  double ioFactor, uint64_t waveLength)
{
    // Collects the factors by which the requested amplitude has to be raised before it is looked
    // up; the same g is divided out of the applied amplitude at the end.
    double g = ioFactor;
    const double f = frequencyOf(s);
    if (s.signalType == SQUARE && f > 10'000.0) {
        if (amplitude <= 8.4)
            g *= 1.11;
        else if (amplitude <= 10.8)
            g *= 1.1;
    }
    if (s.signalType == SINE || s.signalType == TRIANGLE) {
        const double b = cal.bandwidth[std::min<uint64_t>(range, 2)];
        // Makes up for a first-order roll-off: at f equal to b the amplitude is raised by 1.414,
        // far below b hardly at all.
        if (b > 0.0)
            g *= std::sqrt((f / b) * (f / b) + 1.0);
        constexpr std::array<double, 5> factors {1.04, 1.015664, 1.005542, 1.002767, 1.001844};
        std::size_t first = 5;
        if (waveLength < 7)
            first = 0;
        else if (waveLength < 9)
            first = 1;
        else if (waveLength < 13)
            first = 2;
        else if (waveLength <= 16)
            first = 3;
        else if (waveLength <= 20)
            first = 4;
        // The shorter the table, the more of the tail of the list is multiplied in: a length of 15
        // starts at index 3 and gives 1.002767 * 1.001844 = 1.004616. Above 20 samples no factor
        // applies.
        for (std::size_t i = first; i < factors.size(); ++i)
            g *= factors[i];
    }
    double t = amplitude * g;
    AmplitudeDacQJ6 out;
    uint64_t r = std::min<uint64_t>(range, 2);
    // Automatic ranging compares the raised value and not the requested one: an amplitude of 1
    // with g = 1.5 no longer fits 1.2 and takes range 2. When no range is large enough, the last
    // one stays.
    if (s.amplitudeAutoRanging) {
        r = 2;
        for (std::size_t i = 0; i < std::min<std::size_t>(ranges.size(), 3); ++i)
            if (ranges[i] >= t) {
                r = i;
                break;
            }
    }
    const auto& v = cal.amplitudeBreakpoints[r];
    const auto& d = cal.amplitudeCodes[r];
    double code = 0.0;
    double fine = 2048.0;
    if (!(t <= v[11])) {
        code = d[11];
    } else if (t <= v[0]) {
        code = d[0];
        // The output cannot go below the first breakpoint, so the applied amplitude is computed
        // from that point.
        t = v[0];
    } else {
        // Finds the segment with v[l - 1] < t <= v[l]; this relies on breakpoints in ascending
        // order.
        std::size_t l = 1;
        while (l < 11 && v[l] < t)
            ++l;
        const double width = v[l] - v[l - 1];
        const double m = width > 0.0 ? (static_cast<double>(d[l]) - d[l - 1]) / width : 0.0;
        if (m == 0.0) {
            // A segment of no width or no code change: its upper point.
            code = d[l];
            t = v[l];
        } else {
            // The distance to the upper point is counted in coarse codes and split into whole
            // codes q and thousandths u for the fine DAC. At 400 codes per volt and 0.0031 V below
            // the point, o is 1.24, so the code drops by 1 and the fine value by 240 to 1808.
            const double o = (v[l] - t) * m;
            const double q = static_cast<double>(nearest(o));
            const double u = static_cast<double>(nearest((o - q) * 1000.0));
            code = d[l] - q;
            fine = 2048.0 - u;
            // Computed back from the rounded codes, so the applied amplitude is the one the DACs
            // can give.
            t = v[l] - (q + u / 1000.0) / m;
        }
    }
    out.code = code12(code);
    out.fine = code12(fine);
    out.range = r;
    out.applied = g > 0.0 ? roundAmplitudeQJ6(t / g, r) : 0.0;
    return out;
}

OffsetDacQJ6 offsetToDacQJ6(const QJ6GeneratorCalibration& cal, double x)
{
    const auto& k = cal.offsetCodes;
    const auto& f = cal.fineOffset;
    OffsetDacQJ6 out;
    if (std::isnan(x))
        x = 0.0;
    // The lower end of the grid. Taking everything below it here also keeps the segment index from
    // going negative.
    if (x <= -12.0) {
        out.coarse = code12(k[0]);
        out.fine = cal.rangeOffsetTables ? 2048 : code12(f[0]);
        return out;
    }
    // Segment j runs from grid point j (-12 + j volts) to j + 1; above +12 V the last one goes on.
    const auto j = static_cast<std::size_t>(std::min(std::floor(x + 12.0), 23.0));
    // The 24 segments lie between 25 grid points one volt apart. For x = 0.25 the index j is 12,
    // the upper point 13 stands for +1 V, and below is 0.75.
    const std::size_t upper = j + 1;
    const double below = static_cast<double>(upper) - 12.0 - x; // volts below the upper point
    // With range offset tables the fine offset DAC belongs to applyAmplitude, so only the coarse
    // code is interpolated here.
    if (cal.rangeOffsetTables) {
        const double step = static_cast<double>(k[upper]) - k[j];
        out.coarse = code12(k[upper] - static_cast<double>(nearest(step * below)));
        return out;
    }
    // Joins both codes into one number in which a coarse code counts 2000 fine steps and a higher
    // fine code lowers the sum. Coarse 2000 with fine 2048 gives 4,000,000; a value of 4,000,500
    // splits back into coarse 2000 and fine 1548.
    const auto w = [&](std::size_t i) { return static_cast<double>(k[i]) * 2000.0 - f[i] + 2048.0; };
    const double value = w(upper) - static_cast<double>(nearest((w(upper) - w(j)) * below));
    // The limits are those of a coarse code of 0 to 4095 with a remainder of at most 1999, so the
    // split below cannot leave the DAC's range, even beyond +12 V.
    const double limited = std::clamp(value, 0.0, 4095.0 * 2000.0 + 1999.0);
    const double coarse = std::floor(limited / 2000.0);
    out.coarse = code12(coarse);
    out.fine = code12(2048.0 - (limited - coarse * 2000.0));
    return out;
}

// ---- the driver ----

// The synthesizer's transfers over the FX2's I2C when no oscilloscope shares its own.
class HardwareGeneratorQJ6::OwnBus final : public I2CTransfersQJ6 {
public:
    explicit OwnBus(std::shared_ptr<FX2> fx2) : m_fx2(std::move(fx2)) { }
    void i2cWrite(uint16_t device, std::span<const uint8_t> data) override
    {
        std::vector<uint8_t> copy(data.begin(), data.end());
        m_fx2->i2cWrite(device, ByteSpan {copy.size(), copy.data()}, true);
    }
    void i2cWriteRead(uint16_t device, std::span<const uint8_t> out, std::span<uint8_t> in) override
    {
        std::vector<uint8_t> copy(out.begin(), out.end());
        ByteSpan inSpan {in.size(), in.data()};
        m_fx2->i2cWriteRead(device, ByteSpan {copy.size(), copy.data()}, inSpan);
    }
    void sleep(std::chrono::microseconds duration) override { usbSleep(duration); }

private:
    // Shared ownership keeps the FX2 alive for as long as the bus exists.
    std::shared_ptr<FX2> m_fx2;
};

HardwareGeneratorQJ6::HardwareGeneratorQJ6(std::shared_ptr<FX2> fx2, const EepromIFF& eeprom)
    : AbstractHardware(), AbstractHardwareUSB(fx2->usb()), AbstractHardwareGeneratorFX2(fx2)
{
    GeneratorCapabilities& caps = capabilities();
    buildGeneratorCapabilitiesQJ6(caps);
    m_twin = std::make_shared<HardwareGeneratorVerifyQJ6>(&caps);
    setVerify(m_twin);
    info().hardwareVersionWords[0] = this->fx2()->readRegisterU8(8);
    {
        MutexLock lock(m_mutex);
        // Both registers start from a known 0, matching m_routing; setTriggerOutput later skips
        // writes by comparing with that value.
        this->fx2()->writeRegisterU8(REG_ROUTING_FIXED, 0);
        this->fx2()->writeRegisterU8(REG_ROUTING, 0);
        m_routing = 0;
    }
    m_calibration = parseGeneratorCalibrationQJ6(eeprom);
    applyIdentification(*this, m_calibration.identification.data(), m_calibration.identification.size());
    info().nameSuffix = m_calibration.nameSuffix;
    if (m_calibration.pcbVersion)
        info().pcbVersionMinor = static_cast<uint16_t>(*m_calibration.pcbVersion);
    info().name = productNameQJ6(info().productId, false);
    info().shortName = productNameQJ6(info().productId, true);
    for (std::size_t type = 0; type < caps.frequencyModes.size(); ++type) {
        // A calibrated limit can only lower the built-in one, and only for frequency modes that
        // the signal type supports; the zeros of the other entries stay.
        if (caps.frequencyModes[type] & 2u)
            caps.frequencyMax[SAMPLE_FREQUENCY][type]
                = std::min(caps.frequencyMax[SAMPLE_FREQUENCY][type], m_calibration.maxSampleFrequency);
        if (caps.frequencyModes[type] & 1u)
            caps.frequencyMax[SIGNAL_FREQUENCY][type]
                = std::min(caps.frequencyMax[SIGNAL_FREQUENCY][type], m_calibration.maxSignalFrequency);
    }
    caps.dataLengthMax = std::min<uint64_t>(caps.dataLengthMax, m_calibration.maxDataLength);
    auto bus = std::make_shared<OwnBus>(this->fx2());
    // The synthesizer is built on the bus object without owning it. The deleter holds a copy of
    // the bus pointer, so the bus lives until the synthesizer is gone.
    m_synth = std::shared_ptr<ClockSynthesizerQJ6>(new ClockSynthesizerQJ6(*bus),
                                                   [bus](ClockSynthesizerQJ6* s) { delete s; });
    // Last, because an event may call into this object, which needs its members in place by then.
    startEventLoop();
}

HardwareGeneratorQJ6::~HardwareGeneratorQJ6()
{
    // Ends event delivery while the members that the handlers use still exist.
    stopEventLoop();
    eventSignal().disconnect_all_slots();
}

void HardwareGeneratorQJ6::useSynthesizer(std::shared_ptr<ClockSynthesizerQJ6> synthesizer)
{
    MutexLock lock(m_mutex);
    if (synthesizer) {
        m_synth = std::move(synthesizer);
        // Another object's write count says nothing about this one's.
        m_clockCodeKnown = false;
    }
}

uint64_t HardwareGeneratorQJ6::waveLength() const
{
    MutexLock lock(m_mutex);
    return m_waveLength;
}

double HardwareGeneratorQJ6::sampleClock() const
{
    MutexLock lock(m_mutex);
    return m_sampleClock;
}

double HardwareGeneratorQJ6::ioFactor() const
{
    MutexLock lock(m_mutex);
    return m_ioFactor;
}

double HardwareGeneratorQJ6::appliedAmplitude() const
{
    MutexLock lock(m_mutex);
    return m_appliedAmplitude;
}

// ---- interface ----

void HardwareGeneratorQJ6::eventBurstCompleted()
{
    {
        // A completion without a pending burst, for example one that arrives after a stop, is
        // dropped. The lock ends before the base class is called, so code reached from there can
        // take it again.
        MutexLock lock(m_mutex);
        if (!m_burstPending)
            return;
        m_running = false;
        m_burstPending = false;
    }
    AbstractHardwareGeneratorFX2::eventBurstCompleted();
}

void HardwareGeneratorQJ6::lostDeviceMessages()
{
    {
        MutexLock lock(m_mutex);
        if (!m_burstPending)
            return;
        try {
            // 0 while the generator plays; a burst that played its periods leaves it stopped.
            if (fx2()->readRegisterU8(REG_GENERATOR_STATUS) == 0)
                return;
        } catch (const std::exception&) {
            // Unknown: the burst stays pending, and a stop or the next start settles it.
            return;
        }
    }
    // Outside the lock, because the called method takes it itself. It tests m_burstPending again,
    // so a stop that came in between suppresses the event.
    eventBurstCompleted();
}

uint64_t HardwareGeneratorQJ6::getAmplitudeRangeIndex()
{
    MutexLock lock(m_mutex);
    return m_amplitudeRange;
}

uint32_t HardwareGeneratorQJ6::getStatus()
{
    if (!isControllable())
        return STATUS_NONE;
    switch (fx2()->readRegisterU8(REG_GENERATOR_STATUS)) {
    case 0:
        return 3;
    case 1:
        return 1;
    case 2:
        return 0;
    default:
        return STATUS_NONE;
    }
}

void HardwareGeneratorQJ6::start(const GeneratorSettings& settings)
{
    MutexLock lock(m_mutex);
    startLocked(settings);
}

void HardwareGeneratorQJ6::stop(const GeneratorSettings&)
{
    MutexLock lock(m_mutex);
    stopLocked();
}

void HardwareGeneratorQJ6::setOutputEnable(const GeneratorSettings& s)
{
    MutexLock lock(m_mutex);
    const bool on = s.outputEnable != 0;
    if (on == m_outputOn)
        return;
    // Set before the apply calls below, because applyData uploads nothing while the output counts
    // as off.
    m_outputOn = on;
    auto& fx = *fx2();
    if (!on) {
        fx.i2cWriteRegU8(I2C_RELAYS, RELAY_OUTPUT, 0);
        usbSleep(std::chrono::milliseconds(10));
        fx.i2cWriteRegU8(I2C_RELAYS, RELAY_OUTPUT, 15);
        fx.writeRegisterU8(REG_OUTPUT, 0);
        return;
    }
    // The settings are put in place first and the output relays follow, so the signal is connected
    // with its final shape and level.
    fx.writeRegisterU8(REG_INVERT, s.outputInvert ? 1 : 0);
    applyAmplitude(s);
    // Uses the correction that applyAmplitude has just worked out, so the two calls must keep this
    // order.
    applyOffsetValues(s.offset, m_offsetCorrection);
    applySignalType(s);
    applyFrequency(s);
    // The relay codes and pauses form one sequence. The pauses add up to 260 ms with the mutex
    // held, so other calls that need it wait that long.
    fx.i2cWriteRegU8(I2C_RELAYS, RELAY_OUTPUT, 6);
    fx.writeRegisterU8(REG_OUTPUT, 1);
    usbSleep(std::chrono::milliseconds(150));
    fx.i2cWriteRegU8(I2C_RELAYS, RELAY_OUTPUT, 4);
    usbSleep(std::chrono::milliseconds(50));
    fx.i2cWriteRegU8(I2C_RELAYS, RELAY_OUTPUT, 0);
    usbSleep(std::chrono::milliseconds(50));
    fx.i2cWriteRegU8(I2C_RELAYS, RELAY_OUTPUT, 128);
    usbSleep(std::chrono::milliseconds(10));
}

void HardwareGeneratorQJ6::setOutputInvert(const GeneratorSettings& s)
{
    MutexLock lock(m_mutex);
    fx2()->writeRegisterU8(REG_INVERT, s.outputInvert ? 1 : 0);
}

void HardwareGeneratorQJ6::setSignalType(const GeneratorSettings& s)
{
    MutexLock lock(m_mutex);
    applySignalType(s);
}

void HardwareGeneratorQJ6::setAmplitude(const GeneratorSettings& s)
{
    MutexLock lock(m_mutex);
    applyAmplitude(s);
}

void HardwareGeneratorQJ6::setFrequency(const GeneratorSettings& s)
{
    MutexLock lock(m_mutex);
    applyFrequency(s);
}

void HardwareGeneratorQJ6::setOffset(const GeneratorSettings& s)
{
    MutexLock lock(m_mutex);
    applyOffsetValues(s.offset, m_offsetCorrection);
}

void HardwareGeneratorQJ6::setPhase(const GeneratorSettings& s)
{
    MutexLock lock(m_mutex);
    // DC and noise have no phase, so their tables stay as they are.
    if (s.signalType == SINE || s.signalType == TRIANGLE || s.signalType == SQUARE
        || s.signalType == ARBITRARY || s.signalType == PULSE)
        applySignalType(s);
}

void HardwareGeneratorQJ6::setSymmetry(const GeneratorSettings& s)
{
    MutexLock lock(m_mutex);
    if (s.signalType == SINE || s.signalType == TRIANGLE || s.signalType == SQUARE)
        applySignalType(s);
}

void HardwareGeneratorQJ6::setWidth(const GeneratorSettings& s)
{
    MutexLock lock(m_mutex);
    if (s.signalType == PULSE)
        applySignalType(s);
}

void HardwareGeneratorQJ6::setLeadingEdgeTime(const GeneratorSettings& s)
{
    // The edges matter to a pulse alone, as the width does. setWidth takes the lock, so it must
    // not be held here.
    setWidth(s);
}

void HardwareGeneratorQJ6::setTrailingEdgeTime(const GeneratorSettings& s)
{
    setWidth(s);
}

void HardwareGeneratorQJ6::setData(const GeneratorSettings& s)
{
    MutexLock lock(m_mutex);
    applyData(s);
}

void HardwareGeneratorQJ6::setTriggerOutput(uint32_t id, const TriggerOutputSettings& settings)
{
    const auto& outputs = capabilities().triggerOutputs;
    // 3 means not found: only the first three outputs have a field in the routing byte, and other
    // ids are ignored.
    std::size_t index = 3;
    for (std::size_t i = 0; i < std::min<std::size_t>(outputs.size(), 3); ++i)
        if (outputs[i].id == id) {
            index = i;
            break;
        }
    if (index == 3)
        return;
    static constexpr std::array<uint8_t, 3> masks {0x03, 0x0C, 0x70};
    uint8_t field = 0;
    if (settings.enabled) {
        const int32_t event = settings.event;
        // Events 0 to 2 become codes 1 to 3 in the output's own field: event 2 on the second
        // output gives 3 << 2 = 0x0C. Other events leave the field at 0, except event 5 on the
        // third output.
        if (event >= 0 && event <= 2)
            field = static_cast<uint8_t>((event + 1) << (2 * index));
        else if (event == 5 && index == 2)
            field = 0x40;
    }
    MutexLock lock(m_mutex);
    // Replaces the bits of this output and keeps those of the others.
    const auto byte = static_cast<uint8_t>((m_routing & ~masks[index]) | field);
    if (byte != m_routing) {
        fx2()->writeRegisterU8(REG_ROUTING, byte);
        m_routing = byte;
    }
}

bool HardwareGeneratorQJ6::triggerOutput(uint32_t id)
{
    if (id != TRIGGER_OUTPUT_SOFTWARE)
        return false;
    // Raised and lowered again, so the register is back at 0 for the next call.
    fx2()->writeRegisterU8(REG_SOFTWARE_TRIGGER, 1);
    fx2()->writeRegisterU8(REG_SOFTWARE_TRIGGER, 0);
    return true;
}

uint32_t HardwareGeneratorQJ6::io(uint32_t id, const uint8_t* in, uint64_t inLength, void* out,
                                  uint32_t* outLength)
{
    // Copies a result out once both pointers are given and the buffer is large enough, and reports
    // the size written; otherwise nothing is touched.
    const auto answer = [&](const void* value, uint32_t size) -> uint32_t {
        if (!out || !outLength || *outLength < size)
            return IoResult::BAD_OUTPUT;
        std::memcpy(out, value, size);
        *outLength = size;
        return IoResult::DONE;
    };
    switch (id) {
    case IO_BANDWIDTH:
        if (inLength != 0)
            return IoResult::BAD_ARGUMENTS;
        return answer(m_calibration.bandwidth.data(), 24);
    case IO_FACTOR: {
        if (inLength != 0)
            return IoResult::BAD_ARGUMENTS;
        const double factor = ioFactor();
        return answer(&factor, 8);
    }
    case IO_SET_FACTOR: {
        if (!in || inLength != 8)
            return IoResult::BAD_ARGUMENTS;
        double value;
        std::memcpy(&value, in, 8);
        // Only a finite factor is clamped; NaN would pass a clamp unchanged.
        if (!std::isfinite(value))
            return IoResult::BAD_ARGUMENTS;
        value = std::clamp(value, 1.0, 2.0);
        // Checked before the factor is stored, so a call that fails changes nothing. The output is
        // optional and returns the clamped value.
        if (out && outLength && *outLength < 8)
            return IoResult::BAD_OUTPUT;
        {
            MutexLock lock(m_mutex);
            // Takes effect with the next amplitude calculation; nothing is written to the device
            // here.
            m_ioFactor = value;
        }
        if (out && outLength)
            return answer(&value, 8);
        return IoResult::DONE;
    }
    case IO_FULL_SCALE: {
        if (inLength != 0)
            return IoResult::BAD_ARGUMENTS;
        const double value = 12.6;
        return answer(&value, 8);
    }
    default:
        return AbstractHardwareGeneratorFX2::io(id, in, inLength, out, outLength);
    }
}

void HardwareGeneratorQJ6::resyncClock()
{
    MutexLock lock(m_mutex);
    if (!m_outputOn)
        return;
    auto& fx = *fx2();
    if (m_running)
        haltAndWait();
    // Forced, because here the synthesizer has to be programmed again even when its code is the
    // same as before.
    setSampleClock(m_sampleClock, true);
    fx.writeRegisterU8(REG_CONTROL, CONTROL_IDLE);
    // Repeats the remembered run code instead of a full start: the trigger, burst and gate
    // registers still hold the values of this run.
    if (m_running)
        fx.writeRegisterU8(REG_CONTROL, m_runCode);
}

// ---- run control ----

void HardwareGeneratorQJ6::haltAndWait()
{
    auto& fx = *fx2();
    fx.writeRegisterU8(REG_CONTROL, CONTROL_HALT);
    // Polls up to ten times, 10 ms apart. If the bit does not appear within about 100 ms, the
    // caller goes on without an error.
    for (int i = 0; i < 10; ++i) {
        if (fx.readRegisterU8(REG_GENERATOR_STATUS) & 0x02)
            break;
        usbSleep(std::chrono::milliseconds(10));
    }
}

void HardwareGeneratorQJ6::startLocked(const GeneratorSettings& s)
{
    auto& fx = *fx2();
    uint8_t inputs = 0;
    uint8_t kind0 = 0;
    for (std::size_t k = 0; k < std::min<std::size_t>(s.triggerInputs.size(), 3); ++k)
        if (s.triggerInputs[k].enabled) {
            // One bit per enabled input: inputs 0 and 2 give 5. Those of kind 0 are marked in the
            // second mask as well.
            inputs = static_cast<uint8_t>(inputs | 1u << k);
            if (s.triggerInputs[k].kind == 0)
                kind0 = static_cast<uint8_t>(kind0 | 1u << k);
        }
    const bool any = inputs != 0;
    // Each run code has a form with and one without trigger inputs, and the two differ by 32.
    const uint8_t a = any ? 164 : 132;
    const uint8_t f = any ? 172 : 140;
    const uint8_t e = any ? 160 : 128;
    const uint8_t d = any ? 224 : 192;
    fx.writeRegisterU8(REG_INPUTS, inputs);
    fx.writeRegisterU8(REG_INPUTS_KIND0, kind0);
    uint8_t run = e;
    uint8_t gated = 0;
    // Nothing uploads during a start, so the length read here is the one the burst plays.
    const uint64_t waveLength = m_waveLength;
    const auto segmentSamples = [&] {
        // A segment count of 0 counts as 1. A table of 1000 samples in 4 segments gives 250 - 2 =
        // 248.
        const uint64_t count = std::max<uint64_t>(s.burstSegmentCount, 1);
        return static_cast<uint32_t>(waveLength / count - 2);
    };
    switch (s.generatorMode) {
    case 0:
        break;
    case 1:
        if (s.burstCount > 0) {
            // Completion is tracked only for a burst that starts at once, and only if the state
            // call succeeds. The flag is set before the run code goes out, so even a very short
            // burst finds it set.
            if (!any && fx.setGeneratorState(1))
                m_burstPending = true;
            // The 32-bit count goes out in two halves: 70000 is written as 4464 and 1. A count of
            // 0 skips this block and keeps the run code of mode 0.
            fx.writeRegisterU16(REG_BURST_LOW, static_cast<uint16_t>(s.burstCount & 0xFFFF));
            fx.writeRegisterU16(REG_BURST_HIGH, static_cast<uint16_t>(s.burstCount >> 16));
            run = d;
        }
        break;
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7: {
        static constexpr std::array<uint8_t, 6> codes {5, 1, 4, 6, 2, 3};
        run = 128;
        // Modes 2 to 7 share one run code and differ in the gate code: mode 2 takes 5 and mode 7
        // takes 3.
        gated = codes[static_cast<std::size_t>(s.generatorMode - 2)];
        break;
    }
    case 8:
    case 9:
        run = s.generatorMode == 8 ? a : f;
        // The register takes the count less 2, so the smallest permitted count of 2 is written as
        // 0.
        fx.writeRegisterU32(REG_BURST_SAMPLES, static_cast<uint32_t>(s.burstSampleCount - 2));
        break;
    case 10:
    case 11:
        run = s.generatorMode == 10 ? a : f;
        fx.writeRegisterU32(REG_BURST_SAMPLES, segmentSamples());
        break;
    default:
        break;
    }
    // Written at every start, so that the 0 of an ungated mode replaces the code an earlier run
    // left behind.
    fx.writeRegisterU8(REG_GATED, gated);
    // The run code comes last, when the registers it depends on are set.
    fx.writeRegisterU8(REG_CONTROL, run);
    m_running = true;
    m_runCode = run;
    m_runMode = s.generatorMode;
    m_runSettings = s;
}

void HardwareGeneratorQJ6::whileHalted(const GeneratorSettings& s, const std::function<void()>& change)
{
    // Also the way for nested calls: stopLocked has cleared m_running by the time the change runs,
    // so a rebuild that retunes does not halt and start a second time.
    if (!m_running) {
        change();
        return;
    }
    // The run the host started stays in force through a change, whatever fails in it: the front
    // object still says the generator runs, and only the host's stop ends that. A halt, change or
    // restart that failed leaves the device's state unknown, so the run stays remembered and the
    // next change halts and starts it again: a failed change costs that call, not the points
    // after it.
    try {
        stopLocked();
        change();
    } catch (...) {
        // Tries to get the generator going again; a failure here is swallowed so that the caller
        // sees the original error.
        try {
            startLocked(s);
        } catch (const std::exception&) {
        }
        m_running = true;
        throw;
    }
    try {
        startLocked(s);
    } catch (...) {
        m_running = true;
        throw;
    }
}

void HardwareGeneratorQJ6::stopLocked()
{
    auto& fx = *fx2();
    haltAndWait();
    fx.writeRegisterU8(REG_CONTROL, CONTROL_IDLE);
    // The pending flag goes once the device has accepted the state change, so a completion that
    // arrives later raises no event.
    if (m_burstPending && fx.setGeneratorState(0))
        m_burstPending = false;
    m_running = false;
}

// ---- waveform ----

void HardwareGeneratorQJ6::applySignalType(const GeneratorSettings& s)
{
    forgetShadowsAfterFailure();
    // The old type is kept for the comparisons below. The new one is stored before any rebuild,
    // because retune and applyData consult it.
    const int32_t previous = m_signalType;
    m_signalType = s.signalType;
    const int32_t type = s.signalType;
    if (type < 0 || type > PULSE)
        throw std::runtime_error("Signal type not supported!");

    uint64_t n = 0;
    if (type == NOISE) {
        // The fixed lengths for noise and DC must equal those in retune, which rebuilds the table
        // whenever its length differs from the stored one.
        n = 0x80000;
    } else if (type == DC) {
        n = 1024;
    } else if (type == PULSE) {
        n = pulseLengthQJ6(s.frequency[0], s.width);
    } else if (type == ARBITRARY && s.frequencyMode == SAMPLE_FREQUENCY) {
        // In sample frequency mode the host's samples are played one for one, so a new upload is
        // needed only when the type, the number of samples or the phase has changed.
        if (previous != ARBITRARY) {
            applyData(s);
            // DC may have left the amplitude at 0 with the range relay off, so both have to be set
            // up again.
            if (previous == DC)
                applyAmplitude(s);
        } else if (availableSamples(s) != m_waveLength || !nearlyEqual(s.phase, m_storedPhase)) {
            applyData(s);
        }
        return;
    } else {
        n = type == ARBITRARY ? s.dataLength : 0;
        // Settles the table length n for this signal frequency; an arbitrary signal starts from
        // its data length, the others from 0.
        m_twin->calcFrequency(s.frequency[0], SIGNAL_FREQUENCY, type, n, nullptr, nullptr);
    }

    const std::pair<double, double> emphasis
        = type == SQUARE ? emphasisOf(s) : std::pair<double, double> {0.0, 0.0};
    const double e = emphasis.first;
    const double c = emphasis.second;
    // The table is kept when its length, its type and the parameters that shape it are those of
    // the last upload. DC and noise have no further parameters. After a forgotten or failed upload
    // the stored length is 0, which forces a rebuild.
    bool sameShape = n == m_waveLength && type == previous;
    if (sameShape) {
        switch (type) {
        case SQUARE:
            sameShape = e == m_emphasisHigh && c == m_emphasisLow && nearlyEqual(s.phase, m_storedPhase)
                && nearlyEqual(s.symmetry, m_storedSymmetry);
            break;
        case SINE:
        case TRIANGLE:
            sameShape = nearlyEqual(s.phase, m_storedPhase) && nearlyEqual(s.symmetry, m_storedSymmetry);
            break;
        case ARBITRARY:
            sameShape = nearlyEqual(s.phase, m_storedPhase);
            break;
        case PULSE:
            sameShape = nearlyEqual(s.phase, m_storedPhase)
                && m_pulseHigh == nearest(static_cast<double>(n) * s.width * s.frequency[0])
                && nearlyEqual(s.leadingEdgeTime, m_storedLead)
                && nearlyEqual(s.trailingEdgeTime, m_storedTrail);
            break;
        default:
            break;
        }
    }
    if (sameShape)
        return;

    whileHalted(s, [&]() REQUIRES(m_mutex) { rebuildWaveform(s, type, n, e, c); });
}

void HardwareGeneratorQJ6::rebuildWaveform(const GeneratorSettings& s, int32_t type, uint64_t n, double e,
                                           double c)
{
    const uint64_t given = availableSamples(s);
    // Data that fits the table exactly and needs no rotation goes up without resampling. Phase 1
    // is a full turn and counts as 0.
    if (type == ARBITRARY && n == given && (std::fabs(s.phase) < 1e-12 || std::fabs(s.phase - 1.0) < 1e-12)) {
        const std::vector<uint16_t> data = dataSamples(s, given);
        uploadWaveform(data.data(), n);
        m_storedPhase = s.phase;
    } else {
        std::vector<uint16_t> buffer = synthesizeWaveformQJ6(s, n, e, c, capabilities().edgeTimeMin);
        if (type == PULSE) {
            m_pulseHigh = nearest(static_cast<double>(n) * s.width * s.frequency[0]);
            m_storedLead = s.leadingEdgeTime;
            m_storedTrail = s.trailingEdgeTime;
        }
        if (type == SINE || type == TRIANGLE || type == SQUARE || type == ARBITRARY || type == PULSE) {
            rotate(buffer, s.phase);
            m_storedPhase = s.phase;
        }
        if (type == SINE || type == TRIANGLE || type == SQUARE)
            m_storedSymmetry = s.symmetry;
        if (type == SQUARE) {
            m_emphasisHigh = e;
            m_emphasisLow = c;
        }
        // The DAC takes the top 14 bits: the upload's conversion clears the lowest two.
        uploadWaveform(buffer.data(), n, 0xFFFC);
    }
    // Set before the two calls below: the amplitude factors depend on the table length, and retune
    // would start another rebuild if it still saw the old one.
    m_waveLength = n;
    applyAmplitude(s);
    applyFrequency(s);
}

void HardwareGeneratorQJ6::uploadWaveform(const uint16_t* samples, uint64_t n, uint16_t keep)
{
    if (n == 0)
        return;
    const uint64_t r = waveformRepetitionsQJ6(n);
    // Keeps the byte count of all copies, 2 * n * r, from overflowing.
    if (n >= (uint64_t {1} << 62) / r)
        throw std::length_error("waveform length");
    auto& fx = *fx2();
    // The order is idle, upload mode, transfer, halt and then the two length registers.
    fx.writeRegisterU8(REG_CONTROL, CONTROL_IDLE);
    fx.writeRegisterU8(REG_CONTROL, CONTROL_UPLOAD);
    // The image in one pass over the samples (little-endian, masked), no zero fill first; the
    // repetitions of a short table are copies of the first.
    const uint64_t bytes = 2 * n;
    const auto image = std::make_unique_for_overwrite<uint8_t[]>(bytes * r);
    uint8_t* const first = image.get();
    for (uint64_t i = 0; i < n; ++i) {
        const auto v = static_cast<uint16_t>(samples[i] & keep);
        first[2 * i] = static_cast<uint8_t>(v);
        first[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
    for (uint64_t copy = 1; copy < r; ++copy)
        std::memcpy(first + copy * bytes, first, bytes);
    if (!fx.uploadData(image.get(), bytes * r)) {
        // What the memory holds now is unknown: the next change uploads again.
        m_waveLength = 0;
        throw std::runtime_error("Upload failed");
    }
    fx.writeRegisterU8(REG_CONTROL, CONTROL_HALT);
    // The first register covers all copies and the second is the last index of a single one: 1000
    // samples stored twice give 2000 and 999.
    fx.writeRegisterU32(REG_MEMORY_SAMPLES, static_cast<uint32_t>(n * r));
    fx.writeRegisterU32(REG_LAST_SAMPLE, static_cast<uint32_t>(n - 1));
}

void HardwareGeneratorQJ6::applyData(const GeneratorSettings& s)
{
    if (!m_outputOn) {
        // With the output off nothing is sent. The cleared length no longer matches, so the upload
        // happens when the output is switched on.
        m_waveLength = 0;
        return;
    }
    if (s.frequencyMode != SAMPLE_FREQUENCY) {
        // In signal frequency mode the samples are resampled to a table. The cleared length makes
        // retune see a mismatch and rebuild it from the new data.
        m_waveLength = 0;
        applyFrequency(s);
        return;
    }
    whileHalted(s, [&]() REQUIRES(m_mutex) {
        m_signalType = s.signalType;
        // The data length may claim more samples than the record carries: only those it has go.
        const uint64_t length = availableSamples(s);
        std::vector<uint16_t> data = dataSamples(s, length);
        if (std::fabs(s.phase) >= 1e-12)
            rotate(data, s.phase);
        uploadWaveform(data.data(), length);
        // Recorded after the upload has succeeded; a failure leaves the stored length at 0.
        m_waveLength = length;
        m_storedPhase = s.phase;
    });
}

void HardwareGeneratorQJ6::applyFrequency(const GeneratorSettings& s)
{
    whileHalted(s, [&]() REQUIRES(m_mutex) { retune(s); });
}

void HardwareGeneratorQJ6::retune(const GeneratorSettings& s)
{
    forgetShadowsAfterFailure();
    const int32_t type = s.signalType;
    double f = 0.0;
    int32_t mode = SIGNAL_FREQUENCY;
    uint64_t n = 0;
    switch (type) {
    case SINE:
    case TRIANGLE:
    case SQUARE:
        f = s.frequency[0];
        break;
    case PULSE:
        f = s.frequency[0];
        n = pulseLengthQJ6(f, s.width);
        break;
    case DC:
        // DC has no frequency of its own and runs its constant table at the highest clock.
        f = SAMPLE_CLOCK_MAX;
        mode = SAMPLE_FREQUENCY;
        n = 1024;
        break;
    case NOISE:
        f = s.frequency[1];
        mode = SAMPLE_FREQUENCY;
        n = 0x80000;
        break;
    case ARBITRARY:
        mode = std::clamp(s.frequencyMode, 0, 1);
        f = s.frequency[static_cast<std::size_t>(mode)];
        n = mode == SAMPLE_FREQUENCY ? availableSamples(s) : s.dataLength;
        break;
    default:
        throw std::runtime_error("Should not happen!");
    }
    double fs = 0.0;
    int32_t divider = 0;
    // Gives the frequency that can really be reached, together with the clock and the divider that
    // produce it.
    const double actual = m_twin->calcFrequency(f, mode, type, n, &fs, &divider);
    if (n != m_waveLength) {
        // The rebuild retunes by itself once the new table is stored. This pass then sets the same
        // clock again, which setSampleClock recognises and skips.
        applySignalType(s);
    } else if (m_signalType == PULSE && m_pulseHigh != nearest(static_cast<double>(n) * s.width * actual)) {
        applySignalType(s);
    }
    // The gain for these types depends on the frequency, so a new frequency needs new amplitude
    // codes.
    if (type == SINE || type == TRIANGLE || type == SQUARE)
        applyAmplitude(s);
    if (actual > 0.0 && fs > 0.0) {
        setSampleClock(fs);
        auto& fx = *fx2();
        // Halt and idle come before the divider is written; whileHalted restarts a run afterwards.
        fx.writeRegisterU8(REG_CONTROL, CONTROL_HALT);
        fx.writeRegisterU8(REG_CONTROL, CONTROL_IDLE);
        fx.writeRegisterU32(REG_DIVIDER, static_cast<uint32_t>(divider));
    }
}

void HardwareGeneratorQJ6::setSampleClock(double fs, bool always)
{
    // The code grows with the distance from the highest clock: 2.4e8 gives 0, and 1.8e8, a quarter
    // below, gives 805306367 or 0x2FFFFFFF. The clamp keeps it within the seven bytes it gets in
    // the block.
    const auto v = static_cast<uint64_t>(nearestClamped(
        std::fabs(SAMPLE_CLOCK_MAX - fs) / SAMPLE_CLOCK_MAX * 3221225469.0, 0, (uint64_t {1} << 56) - 1));
    std::array<uint8_t, 23> block {152, 0xFD, 0xFF, 0xFF, 0xBF, 0x00, 0x00, 0x00};
    // Highest byte first in bytes 8 to 14: 0x2FFFFFFF is stored as 00 00 00 2F FF FF FF. The fixed
    // tail follows from byte 15.
    for (int i = 0; i < 7; ++i)
        block[static_cast<std::size_t>(8 + i)] = static_cast<uint8_t>(v >> (8 * (6 - i)));
    constexpr std::array<uint8_t, 8> tail {0x80, 0xF3, 0xFF, 0x3F, 0x06, 0x00, 0x00, 0x00};
    std::copy(tail.begin(), tail.end(), block.begin() + 15);
    {
        // The whole sequence at once: the oscilloscope's programming must not come between.
        MutexLock hold(m_synth->lock());
        forgetShadowsAfterFailure();
        // A change that rebuilds the waveform re-clocks inside the rebuild and then again on its
        // own road; the device keeps the code it has, so the second time writes nothing.
        if (!always && m_clockCodeKnown && m_clockCode == v
            && m_synth->writesLocked() == m_clockWritesAfter) {
            m_sampleClock = fs;
            return;
        }
        // Cleared first, so that a failure within the sequence leaves the code unknown and the
        // next call writes it in full.
        m_clockCodeKnown = false;
        m_synth->writeBlockLocked(block);
        m_synth->writeRegisterLocked(63, 0x10);
        m_synth->writeRegisterLocked(63, 0x00);
        m_synth->writeRegisterLocked(63, 0x60);
        m_clockCodeKnown = true;
        m_clockCode = v;
        // The write count is part of the check above: if another user of a shared synthesizer
        // writes to it, the count moves on and the code is sent again.
        m_clockWritesAfter = m_synth->writesLocked();
    }
    m_sampleClock = fs;
}

// ---- amplitude and offset ----

void HardwareGeneratorQJ6::forgetShadowsAfterFailure()
{
    if (!m_shadowEpoch.stale(*usb()))
        return;
    // No 12-bit code equals 0xFFFF, so the next comparison with these shadows cannot match and
    // each DAC is written again.
    m_amplitudeCode = m_amplitudeFine = m_offsetCoarse = m_offsetFine = 0xFFFF;
    m_rangeRelayKnown = false;
    m_clockCodeKnown = false;
    // The table in the memory and its length registers: the next change uploads it again.
    m_waveLength = 0;
}

void HardwareGeneratorQJ6::writeI2c31(uint8_t reg, uint16_t code, uint16_t& shadow)
{
    forgetShadowsAfterFailure();
    if (code == shadow)
        return;
    // The 12-bit code sits in the upper bits of the word: 0xABC is sent as 0xABC0, high byte
    // first.
    fx2()->i2cWriteRegU16BE(I2C_DACS, reg, static_cast<uint16_t>(code << 4));
    // Updated after the write, so a failed transfer does not leave the new code recorded as sent.
    shadow = code;
}

void HardwareGeneratorQJ6::writeAmplitude(uint16_t code, uint16_t fine, uint8_t relay)
{
    forgetShadowsAfterFailure();
    // Going down the amplitude drops before the range relay switches; going up it rises after.
    const bool down = code < m_amplitudeCode;
    if (down) {
        writeI2c31(DAC_AMPLITUDE, code, m_amplitudeCode);
        writeI2c31(DAC_AMPLITUDE_FINE, fine, m_amplitudeFine);
    }
    // An unknown relay position forces a write even when the remembered value is the same.
    if (relay != m_rangeRelay || !m_rangeRelayKnown) {
        fx2()->i2cWriteRegU8(I2C_RELAYS, RELAY_RANGE, relay);
        m_rangeRelay = relay;
        m_rangeRelayKnown = true;
    }
    if (!down) {
        writeI2c31(DAC_AMPLITUDE, code, m_amplitudeCode);
        writeI2c31(DAC_AMPLITUDE_FINE, fine, m_amplitudeFine);
    }
}

void HardwareGeneratorQJ6::applyAmplitude(const GeneratorSettings& s)
{
    const double amplitude = s.amplitude;
    // DC and zero amplitude switch the amplitude path off in the other branch. With range offset
    // tables this branch is taken regardless, because the fine offset depends on the amplitude
    // code.
    if ((s.signalType != DC && std::fabs(amplitude) >= 1e-12) || m_calibration.rangeOffsetTables) {
        const AmplitudeDacQJ6 dac
            = amplitudeToDacQJ6(m_calibration, capabilities().amplitudeRanges, amplitude,
                                s.amplitudeRangeIndex, s, m_ioFactor, m_waveLength);
        m_amplitudeRange = dac.range;
        m_appliedAmplitude = dac.applied;
        const int code = dac.code;
        if (code <= 4094) {
            // The correction tables have 16 points, 273 codes apart. Code 1000 falls into segment
            // 4, which begins at 819, so the position within it is 181 / 273 = 0.663.
            const int seg = std::min(1 + code / 273, 15);
            const double within = static_cast<double>(code - 273 * (seg - 1)) / 273.0;
            const auto si = static_cast<std::size_t>(seg);
            if (m_calibration.rangeOffsetTables) {
                const auto& t = m_calibration.rangeOffset[dac.range];
                const double fine = t[si - 1]
                    + static_cast<double>(nearest(within * (static_cast<double>(t[si]) - t[si - 1])));
                writeI2c31(DAC_OFFSET_FINE, code12(fine), m_offsetFine);
            } else {
                const auto& g = m_calibration.offsetCorrections[dac.range];
                // Interpolated between the two points and negated, because it is added to the
                // offset to cancel the error. With tables the fine offset DAC is set directly
                // instead.
                m_offsetCorrection = -(g[si - 1] + (g[si] - g[si - 1]) * within);
                applyOffsetValues(m_offset, m_offsetCorrection);
            }
        } else if (m_calibration.rangeOffsetTables) {
            writeI2c31(DAC_OFFSET_FINE, 2048, m_offsetFine);
        } else {
            m_offsetCorrection = 0.0;
            applyOffsetValues(m_offset, 0.0);
        }
        writeAmplitude(dac.code, dac.fine, RANGE_RELAYS[dac.range]);
    } else {
        // The amplitude goes to 0 before the relay leaves its range.
        writeI2c31(DAC_AMPLITUDE, 0, m_amplitudeCode);
        writeI2c31(DAC_AMPLITUDE_FINE, 0, m_amplitudeFine);
        if (m_rangeRelay != RANGE_RELAY_OFF || !m_rangeRelayKnown) {
            fx2()->i2cWriteRegU8(I2C_RELAYS, RELAY_RANGE, RANGE_RELAY_OFF);
            m_rangeRelay = RANGE_RELAY_OFF;
            m_rangeRelayKnown = true;
        }
        m_offsetCorrection = 0.0;
        m_appliedAmplitude = 0.0;
        applyOffsetValues(m_offset, 0.0);
    }
    if (s.signalType == SQUARE && frequencyOf(s) > 10'000.0)
        applySignalType(s);
}

void HardwareGeneratorQJ6::applyOffsetValues(double offset, double correction)
{
    const OffsetDacQJ6 dac = offsetToDacQJ6(m_calibration, offset + correction);
    writeI2c31(DAC_OFFSET, dac.coarse, m_offsetCoarse);
    // With range offset tables this DAC carries the correction written by applyAmplitude, which
    // must not be overwritten here.
    if (!m_calibration.rangeOffsetTables)
        writeI2c31(DAC_OFFSET_FINE, dac.fine, m_offsetFine);
    // The offset is kept without its correction, so a later amplitude change can add a new
    // correction without including the old one.
    m_offset = offset;
    m_offsetCorrection = correction;
}

} // namespace Morvak::QJ6
