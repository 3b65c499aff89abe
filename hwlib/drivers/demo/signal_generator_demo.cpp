/*
 * Computes buffers of demo samples from settings guarded by one mutex. generate copies the
 * settings and the position through snapshot, picks a Fill for 8-bit, 16-bit or float samples
 * through fillTyped, and fills the buffer without holding the lock. Fill converts volts to sample
 * values, then either passes a waveform to libmorvak-m or plays a table of timed levels row by
 * row, and returns the lowest and highest value of the signal. The position counts samples, so
 * consecutive generate calls continue the same signal; it moves on once a fill has finished.
 */
#include "drivers/demo/signal_generator_demo.h"

#include "core/samples/rawtypes.h"
#include "core/samples/saturate.h"
#include "drivers/demo/sequences_demo.h"
#include "morvak_m.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace Morvak::Demo {

namespace {

// Coupling numbers as setCoupling stores them. The first two drop the DC part of a signal, the
// third changes what the NONE signal shows.
constexpr int32_t COUPLING_ACV = 1;
constexpr int32_t COUPLING_ACA = 3;
constexpr int32_t COUPLING_OHM = 4;

// Levels handed to libmorvak-m stay far inside what every conversion there can take, even
// for absurd but finite settings (an amplitude of 1e300 V is a flat line at the limits).
constexpr double kLevelBound = 1e30;

double bounded(double x)
{
    return std::clamp(x, -kLevelBound, kLevelBound);
}

// Round half away from zero.
double roundHalfAway(double x)
{
    return std::round(x);
}

// The phase rule of libmorvak-m's waveforms: phases are multiples of 2^-52 of a period and
// advance exactly, so the start phase of any position can be computed to the bit.
constexpr double kPhaseOne = 4503599627370496.0; // 2^52
constexpr uint64_t kPhaseMask = (uint64_t(1) << 52) - 1;

// Keeps the fraction of a phase as a 52-bit integer, so 0.75 and 1.75 both give 0.75 * 2^52. The
// mask is needed because a fraction just below 1 can round up to 2^52, which has to become phase
// 0. An infinite or NaN phase counts as 0.
uint64_t phaseToFixed(double x)
{
    if (!std::isfinite(x))
        return 0;
    return static_cast<uint64_t>(std::nearbyint((x - std::floor(x)) * kPhaseOne)) & kPhaseMask;
}

// Phase of sample `position` of a signal whose sample 0 is at phase `origin`.
double startPhase(double origin, double samplesPerPeriod, uint64_t position)
{
    // The product may wrap at 2^64 without harm, because 2^52 divides 2^64 and the mask keeps just
    // the low 52 bits. With origin 0.75, 4 samples per period and position 3, the sum is 0.75 + 3
    // * 0.25 = 1.5, which leaves phase 0.5.
    const uint64_t q = (phaseToFixed(origin) + position * phaseToFixed(1.0 / samplesPerPeriod)) & kPhaseMask;
    return static_cast<double>(q) / kPhaseOne;
}

// Turns a failed fill inside the table playback into an exception, which leaves generate before
// the position has moved.
void checkSet(uint32_t status)
{
    if (status != MORVAK_M_STATUS_SUCCESS)
        throw std::runtime_error(std::string("Morvak::Math::set failed: ") + morvak_m_status_str(status));
}

// The overloads from here to addNoise give the typed C functions one name each, so that the Fill
// template selects the right one by its buffer pointer.
uint32_t setSamples(uint8_t* b, uint64_t n, uint8_t v)
{
    return morvak_m_set_u8(b, n, v);
}
uint32_t setSamples(uint16_t* b, uint64_t n, uint16_t v)
{
    return morvak_m_set_u16(b, n, v);
}
uint32_t setSamples(float* b, uint64_t n, float v)
{
    return morvak_m_set_f32(b, n, v);
}

uint32_t cosine(uint8_t* b, uint64_t n, double s, double a, double c, double* p, double sym, uint8_t lo,
                uint8_t hi)
{
    return morvak_m_waveform_cosine_u8(b, n, s, a, c, p, sym, lo, hi);
}
uint32_t cosine(uint16_t* b, uint64_t n, double s, double a, double c, double* p, double sym, uint16_t lo,
                uint16_t hi)
{
    return morvak_m_waveform_cosine_u16(b, n, s, a, c, p, sym, lo, hi);
}
uint32_t cosine(float* b, uint64_t n, double s, double a, double c, double* p, double sym, float lo, float hi)
{
    return morvak_m_waveform_cosine_f32(b, n, s, a, c, p, sym, lo, hi);
}
uint32_t triangle(uint8_t* b, uint64_t n, double s, double a, double c, double* p, double sym, uint8_t lo,
                  uint8_t hi)
{
    return morvak_m_waveform_triangle_u8(b, n, s, a, c, p, sym, lo, hi);
}
uint32_t triangle(uint16_t* b, uint64_t n, double s, double a, double c, double* p, double sym, uint16_t lo,
                  uint16_t hi)
{
    return morvak_m_waveform_triangle_u16(b, n, s, a, c, p, sym, lo, hi);
}
uint32_t triangle(float* b, uint64_t n, double s, double a, double c, double* p, double sym, float lo,
                  float hi)
{
    return morvak_m_waveform_triangle_f32(b, n, s, a, c, p, sym, lo, hi);
}
uint32_t square(uint8_t* b, uint64_t n, double s, uint8_t low, uint8_t high, double* p, double sym)
{
    return morvak_m_waveform_square_u8(b, n, s, low, high, p, sym);
}
uint32_t square(uint16_t* b, uint64_t n, double s, uint16_t low, uint16_t high, double* p, double sym)
{
    return morvak_m_waveform_square_u16(b, n, s, low, high, p, sym);
}
uint32_t square(float* b, uint64_t n, double s, float low, float high, double* p, double sym)
{
    return morvak_m_waveform_square_f32(b, n, s, low, high, p, sym);
}
// The amount arrives as a double and is narrowed to the sample type here, so it must already fit;
// Fill::noise uses 1 for 8 bits and caps the 16-bit amount at 65535.
uint32_t addNoise(uint8_t* b, uint64_t n, double amount, uint8_t lo, uint8_t hi)
{
    return morvak_m_add_noise_u8(b, n, static_cast<uint8_t>(amount), lo, hi, nullptr);
}
uint32_t addNoise(uint16_t* b, uint64_t n, double amount, uint16_t lo, uint16_t hi)
{
    return morvak_m_add_noise_u16(b, n, static_cast<uint16_t>(amount), lo, hi, nullptr);
}
uint32_t addNoise(float* b, uint64_t n, double amount, float lo, float hi)
{
    return morvak_m_add_noise_f32(b, n, static_cast<float>(amount), lo, hi, nullptr);
}

// Which recorded table a signal number plays, and its levels in volts.
struct Recorded {
    DemoSequence sequence;
    double levels[3]; // by table level: 0, 1, 2 and above (the bit streams: 0 and 1)
};

// Fills `out` and returns true for a signal number with a recorded table, and leaves `out` alone
// otherwise. One table can serve several signals with other voltages: A plays as 200, 300 and 400,
// and its start bit (level 2) comes out as 0 V, +12 V and -3.3 V. Signals 100 and 101 are not
// listed because Fill::twoLine plays them.
bool recordedSignal(int32_t signal, Recorded& out)
{
    switch (signal) {
    case 200:
    case 201: // level below 2: 3.3 V, else 0 V
        out = {signal == 200 ? DemoSequence::A : DemoSequence::B, {3.3, 3.3, 0.0}};
        return true;
    case 300:
    case 301: // below 2: -12 V, else +12 V
        out = {signal == 300 ? DemoSequence::A : DemoSequence::C, {-12.0, -12.0, 12.0}};
        return true;
    case 400:
    case 401:
    case 700: // 0 V, 3.3 V, -3.3 V
        out = {signal == 400       ? DemoSequence::A
                   : signal == 401 ? DemoSequence::D
                                   : DemoSequence::E,
               {0.0, 3.3, -3.3}};
        return true;
    case 800: // below 2: 13 V, else 1 V
        out = {DemoSequence::F, {13.0, 13.0, 1.0}};
        return true;
    case 500:
    case 600: // bit clear, bit set
        out = {signal == 500 ? DemoSequence::G : DemoSequence::H, {0.0, 5.0, 5.0}};
        return true;
    case 501:
    case 601:
        out = {signal == 501 ? DemoSequence::G : DemoSequence::H, {2.5, 3.5, 3.5}};
        return true;
    case 502:
    case 602:
        out = {signal == 502 ? DemoSequence::G : DemoSequence::H, {2.5, 1.5, 1.5}};
        return true;
    default:
        return false;
    }
}

} // namespace

// A copy of the generator's settings for one fill. snapshot initialises it by position, so the
// field order here and the list there must change together.
struct DemoSignalGenerator::Settings {
    int32_t signal;
    double amplitude;
    double frequency;
    double offset;
    double symmetry;
    double phase;
    bool noise;
    int32_t rawType;
    int64_t codeMinimum;
    int64_t codeZero;
    int64_t codeMaximum;
    double sampleRate;
    int32_t coupling;
    double valueMinimum;
    double valueMaximum;
};

namespace {

// One fill for sample type T: the limits, the conversions from volts, and the signals.
template <typename T>
class Fill {
public:
    static constexpr bool IsFloat = std::is_same_v<T, float>;
    using Settings = DemoSignalGenerator::Settings;
    using ValueRange = DemoSignalGenerator::ValueRange;

    // Prepares the limits in the unit of the samples: volts for float, codes for the integer
    // types. `s` is kept by reference and must outlive this object.
    Fill(const Settings& s, T* buffer, uint64_t count, uint64_t position)
        : m_s(s), m_buffer(buffer), m_count(count), m_position(position)
    {
        if constexpr (IsFloat) {
            m_lo = s.valueMinimum;
            m_hi = s.valueMaximum;
        } else {
            constexpr auto top = static_cast<int64_t>(std::numeric_limits<T>::max());
            // Code limits are forced into what T can hold, and the upper one is kept at or above
            // the lower, since std::clamp needs ordered bounds and later casts to T must not
            // overflow.
            m_lo = static_cast<double>(std::clamp<int64_t>(s.codeMinimum, 0, top));
            m_hi = static_cast<double>(std::clamp<int64_t>(s.codeMaximum, static_cast<int64_t>(m_lo), top));
            m_zero = static_cast<double>(s.codeZero);
            // The size of one code in volts. The subtraction is done in doubles, so extreme 64-bit
            // code limits cannot overflow. For -1 V to 1 V on codes 0 to 255 it is 2 / 256 V,
            // which makes m_perVolt 128; with code zero at 128, a level of 0.5 V becomes code 192
            // and 1 V is limited from 256 to 255.
            const double lsb = (s.valueMaximum - s.valueMinimum)
                / (static_cast<double>(s.codeMaximum) + 1.0 - static_cast<double>(s.codeMinimum));
            // A range of no width has no code size: volts then move no code.
            m_perVolt = lsb > 0 && std::isfinite(lsb) ? 1.0 / lsb : 0.0;
        }
        m_ac = s.coupling == COUPLING_ACV || s.coupling == COUPLING_ACA;
    }

    // Selects the signal and returns its value range, in codes or volts according to T. Must run
    // before noise(), which depends on m_known as set here.
    ValueRange run()
    {
        ValueRange r {0, 0};
        const int32_t signal = m_s.signal;
        const bool timed = signal != DemoSignalType::NONE && signal != DemoSignalType::DC;
        // The table playback and the phase both divide by the sample rate. Written as a negated
        // test so that NaN is refused as well.
        if (timed && !(m_s.sampleRate > 0 && std::isfinite(m_s.sampleRate)))
            return r;
        Recorded recorded {};
        if (signal == DemoSignalType::NONE)
            r = flat(m_s.coupling == COUPLING_OHM ? m_hi : (IsFloat ? 0.0 : limit(m_zero)));
        else if (signal == DemoSignalType::SINE || signal == DemoSignalType::TRIANGLE)
            r = wave(signal == DemoSignalType::SINE);
        else if (signal == DemoSignalType::SQUARE)
            r = squareWave();
        else if (signal == DemoSignalType::DC)
            r = flat(level(m_ac ? 0.0 : m_s.offset));
        else if (signal == DemoSignalType::PATTERN)
            r = pattern();
        else if (signal == 100 || signal == 101)
            r = twoLine(signal == 100 ? 1u : 2u);
        else if (recordedSignal(signal, recorded))
            r = sequence(recorded);
        else
            m_known = false;
        return r;
    }

    // Noise after the fill; widens the range (not for an unknown signal, which reports 0, 0).
    ValueRange noise(ValueRange r)
    {
        // Noise strength in sample units: one code for 8 bits, 0.2 % of the span in whole codes
        // for 16 bits, 0.25 % of the range for float. Codes 0 to 65535 give trunc(131.07) = 131; a
        // range of -10 V to 10 V gives 0.05 V.
        double amount;
        if constexpr (std::is_same_v<T, uint8_t>)
            amount = 1;
        else if constexpr (std::is_same_v<T, uint16_t>)
            amount = std::min(std::trunc((m_hi - m_lo) * 0.002), 65535.0);
        else
            amount = (m_hi - m_lo) * 0.0025;
        addNoise(m_buffer, m_count, amount, static_cast<T>(m_lo), static_cast<T>(m_hi));
        if (!m_known)
            return r;
        return {std::max(r.minimum - amount, m_lo), std::min(r.maximum + amount, m_hi)};
    }

private:
    double limit(double x) const { return std::clamp(x, m_lo, m_hi); }
    // Volts to codes (integer types); volts stay volts for float.
    double codes(double volts) const { return bounded(IsFloat ? volts : volts * m_perVolt); }
    // A level in volts as the sample value of this type: codes around code zero, limited
    // and rounded, or volts limited to the range.
    double level(double volts) const
    {
        // Limiting before rounding is enough to stay in range, because m_lo and m_hi are whole
        // codes for the integer types.
        return IsFloat ? limit(volts) : roundHalfAway(limit(m_zero + codes(volts)));
    }
    // The cast drops fractions and is undefined for an integer type when the value lies outside
    // it, so callers limit and round first.
    T sample(double value) const { return static_cast<T>(value); }

    ValueRange flat(double value)
    {
        setSamples(m_buffer, m_count, sample(value));
        return {value, value};
    }

    double samplesPerPeriod() const
    {
        // A tiny frequency can push the quotient past the largest double: 1e9 samples per second
        // at 1e-300 Hz would be infinite. The cap keeps it finite for the waveform functions.
        return std::min(m_s.sampleRate / m_s.frequency, std::numeric_limits<double>::max());
    }

    // Sine and triangle share the set-up and differ in start phase and library call. The phase is
    // computed afresh from the position for each fill, so buffers join without a step and the
    // updated `phase` can be dropped.
    ValueRange wave(bool sine)
    {
        const double amplitude = codes(m_s.amplitude);
        // With AC coupling the offset is ignored and the wave swings around 0 V, which is code
        // zero for the integer types.
        const double centre
            = IsFloat ? (m_ac ? 0.0 : bounded(m_s.offset)) : m_zero + codes(m_ac ? 0.0 : m_s.offset);
        const double s = samplesPerPeriod();
        // A sine is the cosine started three quarters into its period: rising from its centre.
        double phase = startPhase((sine ? 0.75 : 0.0) + m_s.phase, s, m_position);
        const T lo = static_cast<T>(m_lo);
        const T hi = static_cast<T>(m_hi);
        if (sine)
            cosine(m_buffer, m_count, s, amplitude, centre, &phase, m_s.symmetry, lo, hi);
        else
            triangle(m_buffer, m_count, s, amplitude, centre, &phase, m_s.symmetry, lo, hi);
        // The range follows from centre and amplitude, not from the written samples, so it also
        // covers peaks that a short buffer does not reach. With code zero 128, 128 codes per volt
        // and 0.5 V amplitude it is 64 to 192.
        return {limit(centre - std::abs(amplitude)), limit(centre + std::abs(amplitude))};
    }

    ValueRange squareWave()
    {
        // Amplitude and offset are both in sample units from here on. With AC coupling, amplitude
        // 1 and symmetry 0.25 the offset is 0.5, giving levels 1.5 and -0.5 and a mean of 0.25 *
        // 1.5 - 0.75 * 0.5 = 0.
        const double amplitude = codes(m_s.amplitude);
        // With AC coupling the square is shifted so that its mean is zero.
        const double offset = m_ac ? -(m_s.symmetry - 0.5) * 2.0 * amplitude : codes(m_s.offset);
        const double base = IsFloat ? 0.0 : m_zero;
        double high = limit(base + offset + amplitude);
        double low = limit(base + offset - amplitude);
        if constexpr (!IsFloat) {
            high = roundHalfAway(high);
            low = roundHalfAway(low);
        }
        const double s = samplesPerPeriod();
        double phase = startPhase(m_s.phase, s, m_position);
        square(m_buffer, m_count, s, sample(low), sample(high), &phase, m_s.symmetry);
        return {low, high};
    }

    ValueRange pattern()
    {
        const double amplitude = codes(m_s.amplitude);
        const double base = IsFloat ? 0.0 : m_zero;
        double hi = std::min(base + amplitude, m_hi);
        double lo = std::max(base - amplitude, m_lo);
        // The middle is taken between the limited levels and before they are rounded. On codes 0
        // to 255 with zero at 128, an amplitude of 256 codes is cut to 0 and 255, and the middle
        // 127.5 rounds to 128.
        double mid = (hi - lo) * 0.5 + lo;
        if constexpr (!IsFloat) {
            hi = roundHalfAway(hi);
            lo = roundHalfAway(lo);
            mid = roundHalfAway(mid);
        }
        const T levels[3] = {sample(lo), sample(mid), sample(hi)};
        // 1e7 units per second is the pattern's 100 ns time unit; it has to agree with
        // DemoPatternPeriodSeconds, which seek uses.
        play(
            1e7, static_cast<double>(DemoPatternPeriodUnits), DEMO_PATTERN_ENTRY_COUNT,
            [](size_t k) { return static_cast<double>(DemoPatternTable[k].time); },
            [&](size_t k) { return levels[std::min<uint32_t>(DemoPatternTable[k].level, 2)]; });
        return {lo, hi};
    }

    // Signals 100 and 101 read the same table through different mask bits, so their edges stay
    // aligned in time when their positions and sample rates match. Level 3 puts both lines high,
    // level 1 just the line of signal 100.
    ValueRange twoLine(uint32_t mask)
    {
        const double low = IsFloat ? 0.0 : limit(m_zero);
        const double high = level(m_s.amplitude);
        const DemoSequenceTable& table = demoSequenceTable(DemoSequence::TwoLine);
        play(
            table.unitsPerSecond(), static_cast<double>(table.periodUnits), table.entries.size(),
            [&](size_t k) { return static_cast<double>(table.entries[k].time); },
            [&](size_t k) { return sample((table.entries[k].level & mask) ? high : low); });
        return {std::min(low, high), std::max(low, high)};
    }

    ValueRange sequence(const Recorded& recorded)
    {
        // The volts are converted once, before playback. They come from the recorded signal
        // itself, so the amplitude and offset settings have no effect here.
        const double values[3]
            = {level(recorded.levels[0]), level(recorded.levels[1]), level(recorded.levels[2])};
        const DemoSequenceTable& table = demoSequenceTable(recorded.sequence);
        play(
            table.unitsPerSecond(), static_cast<double>(table.periodUnits), table.entries.size(),
            [&](size_t k) { return static_cast<double>(table.entries[k].time); },
            [&](size_t k) { return sample(values[std::min<uint32_t>(table.entries[k].level, 2)]); });
        return {std::min({values[0], values[1], values[2]}), std::max({values[0], values[1], values[2]})};
    }

    // The segment loop: every constant stretch of the table is one fill call. U: table units
    // per second, P: period in units, N: rows.
    template <typename TimeAt, typename OutAt>
    void play(double U, double P, size_t N, TimeAt timeAt, OutAt outAt)
    {
        // A query without samples ends here; the caller still returns the range.
        if (m_count == 0)
            return;
        const double rate = m_s.sampleRate;
        const double r = rate / U; // samples per unit
        // Table time of the first sample, folded into one period. The search below then finds the
        // last row that starts at or before it, relying on row 0 at time 0; if no later row starts
        // after t, the last row applies.
        double t = std::fmod(static_cast<double>(m_position) / rate * U, P);
        size_t k = N - 1;
        for (size_t i = 1; i < N; ++i) {
            if (timeAt(i) > t) {
                k = i - 1;
                break;
            }
        }
        uint64_t done = 0;
        bool wholePass = false; // the current pass started at t = 0
        uint64_t writtenInPass = 0;
        while (done < m_count) {
            const T out = outAt(k);
            ++k;
            uint64_t n;
            if (k < N) {
                // A row that starts at or before t (equal times, or the rounding carried
                // from the row before) lasts no sample; it never becomes a huge count.
                n = toCount(std::round((timeAt(k) - t) * r));
                // t advances by the samples really written, not to the row's nominal time, so
                // rounding errors do not add up. At 0.125 samples per unit, rows of 10 units last
                // 1, 2, 1 and 1 samples: 5 samples for 40 units, as exact arithmetic gives.
                t += static_cast<double>(n) / r;
            } else {
                // The last row runs to the end of the period. It is truncated and the next pass
                // starts at exactly t = 0, so a remaining part of a sample is dropped at the wrap.
                n = toCount(std::trunc((P - t) * r));
                // Without this exit the loop would not end, since a pass without samples leaves
                // `done` unchanged. The first pass may start in the middle of the table, so its
                // empty rest proves nothing and a pass from t = 0 is awaited.
                if (wholePass && writtenInPass + n == 0) {
                    // A whole period is shorter than the rounding of its rows: at this
                    // rate the stretches give nothing; sample the table instead.
                    sampleTable(done, U, P, N, timeAt, outAt);
                    return;
                }
                k = 0;
                t = 0;
            }
            // The final stretch is cut to the space left in the buffer; the next fill finds its
            // place again from the position.
            const uint64_t m = std::min(n, m_count - done);
            checkSet(setSamples(m_buffer + done, m, out));
            done += m;
            writtenInPass += m;
            if (k == 0) {
                wholePass = true;
                writtenInPass = 0;
            }
        }
    }

    // Each remaining sample takes the level of the row its own time falls in.
    template <typename TimeAt, typename OutAt>
    void sampleTable(uint64_t done, double U, double P, size_t N, TimeAt timeAt, OutAt outAt)
    {
        // Used when the period is too short for the sample rate. For the pattern at 10,000 samples
        // per second, one sample step is 1000 units; sample 1 falls at 1000 mod 119 = 48 and takes
        // row 4, which starts at 40. The row search is repeated for each sample.
        for (uint64_t i = done; i < m_count; ++i) {
            const double t = std::fmod(static_cast<double>(m_position + i) / m_s.sampleRate * U, P);
            size_t k = N - 1;
            for (size_t j = 1; j < N; ++j) {
                if (timeAt(j) > t) {
                    k = j - 1;
                    break;
                }
            }
            checkSet(setSamples(m_buffer + i, 1, outAt(k)));
        }
    }

    const Settings& m_s;
    T* m_buffer;
    uint64_t m_count;
    uint64_t m_position;
    double m_lo = 0;
    double m_hi = 0;
    double m_zero = 0;
    double m_perVolt = 1;
    bool m_ac = false;
    // Cleared by run() for a signal number it does not handle, so that noise() leaves the reported
    // range as it is.
    bool m_known = true;
};

template <typename T>
DemoSignalGenerator::ValueRange fillTyped(const DemoSignalGenerator::Settings& s, void* buffer,
                                          uint64_t count, uint64_t position)
{
    Fill<T> fill(s, static_cast<T*>(buffer), count, position);
    const DemoSignalGenerator::ValueRange r = fill.run();
    // Noise needs the same Fill object as the run before it, for its limits and m_known.
    return s.noise ? fill.noise(r) : r;
}

} // namespace

DemoSignalGenerator::Settings DemoSignalGenerator::snapshot(uint64_t& position) const
{
    // Settings and position are read under one lock, so a fill cannot mix values from before and
    // after a concurrent setter.
    MutexLock lock(m_mutex);
    position = m_position;
    return {m_signal,      m_amplitude,    m_frequency, m_offset,       m_symmetry,
            m_phase,       m_noiseEnabled, m_rawType,   m_codeMinimum,  m_codeZero,
            m_codeMaximum, m_sampleRate,   m_coupling,  m_valueMinimum, m_valueMaximum};
}

// Writes `count` samples and returns their expected range. A null buffer counts as zero samples:
// the range is still computed, nothing is written and the position stays. A raw type other than
// the three handled below yields the range 0, 0, yet the position still advances by `count`.
DemoSignalGenerator::ValueRange DemoSignalGenerator::generate(void* buffer, uint64_t count)
{
    if (!buffer)
        count = 0;
    uint64_t start;
    const Settings s = snapshot(start);
    const ValueRange none {0, 0};
    const ValueRange r = visitRawType(
        static_cast<DataRawType>(s.rawType), none, [&]<typename T>(RawTypeTag<T>) {
            if constexpr (std::is_same_v<T,
                                         uint8_t> || std::is_same_v<T, uint16_t> || std::is_same_v<T, float>)
                return fillTyped<T>(s, buffer, count, start);
            else
                return none;
        });
    if (count != 0) {
        MutexLock lock(m_mutex);
        if (m_position == start) // a setPosition or seek during the fill wins
            m_position = start + count;
    }
    return r;
}

int32_t DemoSignalGenerator::getSignal() const
{
    MutexLock lock(m_mutex);
    return m_signal;
}

void DemoSignalGenerator::setSignal(int32_t signal)
{
    MutexLock lock(m_mutex);
    m_signal = signal;
}

double DemoSignalGenerator::getAmplitude() const
{
    MutexLock lock(m_mutex);
    return m_amplitude;
}

bool DemoSignalGenerator::setAmplitude(double volts)
{
    // The negated comparison refuses NaN together with negative values. Zero is accepted, and a
    // refused value leaves the old setting in place.
    if (!(volts >= 0) || !std::isfinite(volts))
        return false;
    MutexLock lock(m_mutex);
    m_amplitude = volts;
    return true;
}

double DemoSignalGenerator::getFrequency() const
{
    MutexLock lock(m_mutex);
    return m_frequency;
}

bool DemoSignalGenerator::setFrequency(double hertz)
{
    // Zero is refused because samplesPerPeriod and seek divide by the frequency.
    if (!(hertz > 0) || !std::isfinite(hertz))
        return false;
    MutexLock lock(m_mutex);
    m_frequency = hertz;
    return true;
}

double DemoSignalGenerator::getOffset() const
{
    MutexLock lock(m_mutex);
    return m_offset;
}

bool DemoSignalGenerator::setOffset(double volts)
{
    if (!std::isfinite(volts))
        return false;
    MutexLock lock(m_mutex);
    m_offset = volts;
    return true;
}

double DemoSignalGenerator::getSymmetry() const
{
    MutexLock lock(m_mutex);
    return m_symmetry;
}

bool DemoSignalGenerator::setSymmetry(double symmetry)
{
    if (!(symmetry >= 0 && symmetry <= 1))
        return false;
    MutexLock lock(m_mutex);
    // A square's symmetry is kept to five decimals, so 0.1234567 is stored as 0.12346. The signal
    // selected at the time of the call decides, which makes the order of setSignal and setSymmetry
    // matter.
    m_symmetry = m_signal == DemoSignalType::SQUARE ? std::round(symmetry * 100000) / 100000 : symmetry;
    return true;
}

double DemoSignalGenerator::getPhase() const
{
    MutexLock lock(m_mutex);
    return m_phase;
}

bool DemoSignalGenerator::setPhase(double phase)
{
    // Both ends are allowed; a phase of 1 folds back to 0 in phaseToFixed.
    if (!(phase >= 0 && phase <= 1))
        return false;
    MutexLock lock(m_mutex);
    m_phase = phase;
    return true;
}

bool DemoSignalGenerator::getNoiseEnabled() const
{
    MutexLock lock(m_mutex);
    return m_noiseEnabled;
}

void DemoSignalGenerator::setNoiseEnabled(bool enabled)
{
    MutexLock lock(m_mutex);
    m_noiseEnabled = enabled;
}

namespace {
// True for the numbers played from a recorded table. 100 and 101 are tested apart because
// recordedSignal does not know them; its other result is discarded.
bool recordedNumber(int32_t s)
{
    Recorded unused {};
    return s == 100 || s == 101 || recordedSignal(s, unused);
}
} // namespace

bool DemoSignalGenerator::hasAmplitude(int32_t s)
{
    // The recorded signals beyond 100 and 101 have fixed voltages, so the amplitude does not apply
    // to them.
    return (s >= 1 && s <= 3) || s == 5 || s == 100 || s == 101;
}

bool DemoSignalGenerator::hasFrequency(int32_t s)
{
    return s >= 1 && s <= 3;
}

bool DemoSignalGenerator::hasOffset(int32_t s)
{
    return s >= 1 && s <= 4;
}

bool DemoSignalGenerator::hasSymmetry(int32_t s)
{
    return s >= 1 && s <= 3;
}

bool DemoSignalGenerator::hasPhase(int32_t s)
{
    return s >= 1 && s <= 3;
}

bool DemoSignalGenerator::hasNoiseEnabled(int32_t s)
{
    return (s >= 1 && s <= 5) || recordedNumber(s);
}

// Stores the format unchecked; Fill limits the codes to the sample type and generate resolves the
// raw type. The four values change under one lock because the code size depends on them together.
void DemoSignalGenerator::setRawFormat(int32_t rawType, int64_t codeMinimum, int64_t codeZero,
                                       int64_t codeMaximum)
{
    MutexLock lock(m_mutex);
    m_rawType = rawType;
    m_codeMinimum = codeMinimum;
    m_codeZero = codeZero;
    m_codeMaximum = codeMaximum;
}

bool DemoSignalGenerator::setSampleRate(double samplesPerSecond)
{
    if (!(samplesPerSecond > 0) || !std::isfinite(samplesPerSecond))
        return false;
    MutexLock lock(m_mutex);
    m_sampleRate = samplesPerSecond;
    return true;
}

void DemoSignalGenerator::setCoupling(int32_t coupling)
{
    MutexLock lock(m_mutex);
    m_coupling = coupling;
}

bool DemoSignalGenerator::setValueRange(double minimumVolts, double maximumVolts)
{
    // Equal limits are allowed: the integer types then get a code size of 0, and Fill keeps their
    // levels at code zero.
    if (!std::isfinite(minimumVolts) || !std::isfinite(maximumVolts) || minimumVolts > maximumVolts)
        return false;
    MutexLock lock(m_mutex);
    m_valueMinimum = minimumVolts;
    m_valueMaximum = maximumVolts;
    return true;
}

uint64_t DemoSignalGenerator::position() const
{
    MutexLock lock(m_mutex);
    return m_position;
}

void DemoSignalGenerator::setPosition(uint64_t position)
{
    MutexLock lock(m_mutex);
    m_position = position;
}

// Moves to a number of signal periods from the start, converted to samples. A 1 kHz sine at
// 1,000,000 samples per second and 2.5 periods gives position 2500. NONE and DC have no period and
// go back to 0, and an unknown signal number leaves the position unchanged.
void DemoSignalGenerator::seek(double periods)
{
    MutexLock lock(m_mutex);
    double seconds;
    const int32_t s = m_signal;
    if (s == DemoSignalType::NONE || s == DemoSignalType::DC) {
        m_position = 0;
        return;
    }
    // The fixed durations below repeat the periodSeconds of the recorded tables and must be
    // changed along with them, or a whole number of periods would no longer land on a table start.
    if (s >= 1 && s <= 3)
        seconds = 1.0 / m_frequency;
    else if (s == DemoSignalType::PATTERN)
        seconds = DemoPatternPeriodSeconds;
    else if (s == 100 || s == 101)
        seconds = 10.0;
    else if (s == 200 || s == 201 || s == 300 || s == 301 || s == 400 || s == 401 || s == 800)
        seconds = 0.2;
    else if ((s >= 500 && s <= 502) || (s >= 600 && s <= 602))
        seconds = 0.02;
    else if (s == 700)
        seconds = 0.25;
    else
        return;
    m_position = toCount(periods * m_sampleRate * seconds);
}

} // namespace Morvak::Demo
