#include "signal.h"

#include "morvak_m.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <complex>
#include <numbers>

namespace UsbSim {

namespace {

constexpr size_t kPeriodTable = 2048;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

double fraction(double x)
{
    const double f = x - std::floor(x);
    return f >= 1.0 ? 0.0 : f;
}

// The whole part of x in [0, 2^63), through the signed conversion: one instruction where the
// unsigned one takes a branch and several, the same value.
inline size_t tableIndex(double x)
{
    return static_cast<size_t>(static_cast<int64_t>(x));
}

// The twiddle factors of every stage of a size-n transform, stage len at [len / 2 - 1, len - 1),
// made once per size, direction and thread: the same values the stages would compute each call.
const std::vector<std::complex<double>>& twiddles(size_t n, bool inverse)
{
    thread_local std::vector<std::complex<double>> tables[2];
    std::vector<std::complex<double>>& table = tables[inverse ? 1 : 0];
    if (table.size() + 1 != n) {
        table.clear();
        table.reserve(n > 0 ? n - 1 : 0);
        for (size_t len = 2; len <= n; len <<= 1) {
            const double angle = (inverse ? kTwoPi : -kTwoPi) / double(len);
            for (size_t k = 0; k < len / 2; ++k)
                table.push_back(std::polar(1.0, angle * double(k)));
        }
    }
    return table;
}

// In-place radix-2 FFT of a power-of-two size; inverse without the 1/n.
void kitFft(std::vector<std::complex<double>>& a, bool inverse)
{
    const size_t n = a.size();
    const std::vector<std::complex<double>>& table = twiddles(n, inverse);
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    // The products spelt out: the sums a complex product makes for finite values, without its
    // check for infinities per butterfly (a period's values are finite).
    for (size_t len = 2; len <= n; len <<= 1) {
        const std::complex<double>* w = table.data() + (len / 2 - 1);
        for (size_t i = 0; i < n; i += len)
            for (size_t k = 0; k < len / 2; ++k) {
                const std::complex<double> u = a[i + k], b = a[i + k + len / 2];
                const double vr = b.real() * w[k].real() - b.imag() * w[k].imag();
                const double vi = b.real() * w[k].imag() + b.imag() * w[k].real();
                a[i + k] = {u.real() + vr, u.imag() + vi};
                a[i + k + len / 2] = {u.real() - vr, u.imag() - vi};
            }
    }
}

} // namespace

double SignalSpec::periodHz() const
{
    if (shape == Waveform::Dc || shape == Waveform::Noise)
        return 0.0;
    const double f
        = shape == Waveform::Arbitrary ? (table.empty() ? 0.0 : tableRate / double(table.size())) : frequency;
    return std::isfinite(f) && f > 0 ? f : 0.0;
}

void SignalSource::swapSpec(SignalSpec& spec)
{
    std::swap(m_spec, spec);
    m_spec.symmetry = std::clamp(std::isfinite(m_spec.symmetry) ? m_spec.symmetry : 0.5, 0.0, 1.0);
    if (!std::isfinite(m_spec.amplitude))
        m_spec.amplitude = 0.0;
    if (!std::isfinite(m_spec.offset))
        m_spec.offset = 0.0;
    if (!std::isfinite(m_spec.phase))
        m_spec.phase = 0.0;
    m_noiseState = m_spec.seed;
    m_filteredFor.reset();
}

void SignalSource::setLevels(double tableRate, double amplitude, double offset, double phase)
{
    // The filtered period is made at unit amplitude, no offset and no phase: only a new
    // repetition rate makes it again (a board sets its levels on every register write).
    if (!(tableRate == m_spec.tableRate))
        m_filteredFor.reset();
    m_spec.tableRate = tableRate;
    m_spec.amplitude = std::isfinite(amplitude) ? amplitude : 0.0;
    m_spec.offset = std::isfinite(offset) ? offset : 0.0;
    m_spec.phase = std::isfinite(phase) ? phase : 0.0;
    m_noiseState = m_spec.seed;
}

// The unfiltered shape scaled by amplitude around centre (amplitude may be negative).
void SignalSource::renderShape(double amplitude, double centre, double t0, double dt, float* out,
                               size_t count)
{
    const double f = m_spec.periodHz();
    if (f == 0.0 || m_spec.shape == Waveform::Dc || m_spec.shape == Waveform::Noise) {
        std::fill(out, out + count, float(centre));
        if (m_spec.shape == Waveform::Noise && amplitude != 0.0)
            morvak_m_add_noise_f32(out, count, float(std::abs(amplitude)), -FLT_MAX, FLT_MAX, &m_noiseState);
        return;
    }
    const double p = fraction(f * t0 + m_spec.phase / kTwoPi);
    const double period = 1.0 / (f * dt);
    switch (m_spec.shape) {
    case Waveform::Sine: {
        double phase = fraction(p - 0.25);
        morvak_m_waveform_cosine_f32(out, count, period, amplitude, centre, &phase, 0.5, -FLT_MAX, FLT_MAX);
        break;
    }
    case Waveform::Triangle: {
        double phase = fraction(p + 1.0 - m_spec.symmetry);
        morvak_m_waveform_triangle_f32(out, count, period, amplitude, centre, &phase, m_spec.symmetry,
                                       -FLT_MAX, FLT_MAX);
        break;
    }
    case Waveform::Square: {
        double phase = p;
        morvak_m_waveform_square_f32(out, count, period, float(centre - amplitude), float(centre + amplitude),
                                     &phase, m_spec.symmetry);
        break;
    }
    default: { // Arbitrary: the table held sample by sample
        const size_t n = m_spec.table.size();
        for (size_t i = 0; i < count; ++i) {
            const double q = fraction(p + f * dt * double(i));
            const size_t k = std::min(n - 1, tableIndex(q * double(n)));
            out[i] = float(centre + amplitude * m_spec.table[k]);
        }
        break;
    }
    }
}

void SignalSource::renderFiltered(const NetworkModel& network, double t0, double dt, float* out, size_t count)
{
    const double f = m_spec.periodHz();
    if (!m_filteredFor || !(*m_filteredFor == network)) {
        // One period of the unit shape, its harmonics through the network, back to a period.
        // Each point is the shape's mean over the point's width, so that an edge between two
        // points counts half to each and the harmonics keep their phase.
        constexpr size_t kSub = 8;
        std::vector<float> fine(kPeriodTable * kSub);
        SignalSpec saved = m_spec;
        m_spec.phase = 0.0;
        const double step = 1.0 / (f * double(fine.size()));
        renderShape(1.0, 0.0, -0.5 * (1.0 - 1.0 / double(kSub)) * step * double(kSub), step, fine.data(),
                    fine.size());
        m_spec = saved;
        std::vector<double> raw(kPeriodTable);
        for (size_t j = 0; j < kPeriodTable; ++j) {
            double sum = 0.0;
            for (size_t i = 0; i < kSub; ++i)
                sum += fine[j * kSub + i];
            raw[j] = sum / double(kSub);
        }
        std::vector<std::complex<double>> spectrum(raw.begin(), raw.end());
        kitFft(spectrum, false);
        spectrum[0] *= network.dcGain();
        for (size_t k = 1; k <= kPeriodTable / 2; ++k) {
            const std::complex<double> h = network.response(f * double(k));
            spectrum[k] *= h;
            if (k < kPeriodTable / 2)
                spectrum[kPeriodTable - k] *= std::conj(h);
            else
                spectrum[k] = spectrum[k].real() * h.real();
        }
        kitFft(spectrum, true);
        m_filtered.resize(kPeriodTable + 1);
        for (size_t j = 0; j < kPeriodTable; ++j)
            m_filtered[j] = float(spectrum[j].real() / double(kPeriodTable));
        m_filtered[kPeriodTable] = m_filtered[0];
        m_filteredFor = network;
    }
    const double centre = m_spec.offset * network.dcGain();
    const double p0 = m_spec.phase / kTwoPi + f * t0;
    for (size_t i = 0; i < count; ++i) {
        const double x = fraction(p0 + f * dt * double(i)) * double(kPeriodTable);
        const size_t k = std::min(kPeriodTable - 1, tableIndex(x));
        const double w = x - double(k);
        out[i] = float(centre + m_spec.amplitude * ((1.0 - w) * m_filtered[k] + w * m_filtered[k + 1]));
    }
}

void SignalSource::render(const NetworkModel* network, double t0, double dt, float* out, size_t count)
{
    if (count == 0)
        return;
    if (!network) {
        renderShape(m_spec.amplitude, m_spec.offset, t0, dt, out, count);
        return;
    }
    const double f = m_spec.periodHz();
    const bool periodic = f > 0.0 && m_spec.shape != Waveform::Dc && m_spec.shape != Waveform::Noise;
    if (periodic && m_spec.shape == Waveform::Sine) {
        // One harmonic: scaled and shifted exactly.
        const std::complex<double> h = network->response(f);
        const double lead = std::arg(h) / (kTwoPi * f);
        renderShape(m_spec.amplitude * std::abs(h), m_spec.offset * network->dcGain(), t0 + lead, dt, out,
                    count);
        if (network->distortion > 0) {
            // A third harmonic of the output's fundamental, in phase with it at the zero crossings.
            m_scratch.resize(count);
            const double p = fraction(3.0 * (f * (t0 + lead) + m_spec.phase / kTwoPi) - 0.25);
            double phase = p;
            morvak_m_waveform_cosine_f32(m_scratch.data(), count, 1.0 / (3.0 * f * dt),
                                         m_spec.amplitude * std::abs(h) * network->distortion, 0.0, &phase,
                                         0.5, -FLT_MAX, FLT_MAX);
            for (size_t i = 0; i < count; ++i)
                out[i] += m_scratch[i];
        }
    } else if (periodic && network->kind != NetworkModel::Through) {
        renderFiltered(*network, t0, dt, out, count);
    } else {
        // Flat: the gain (with its sign) and the delay act on the shape itself.
        renderShape(m_spec.amplitude * network->gain, m_spec.offset * network->gain,
                    t0 - network->delaySeconds, dt, out, count);
    }
    if (network->noiseVolts > 0)
        morvak_m_add_noise_f32(out, count, float(network->noiseVolts * std::sqrt(3.0)), -FLT_MAX, FLT_MAX,
                               &m_noiseState);
}

std::pair<double, double> SignalSource::span() const
{
    const double offset = m_spec.offset;
    double low = offset;
    double high = offset;
    if (m_spec.shape == Waveform::Arbitrary) {
        for (const float v : m_spec.table) {
            low = std::min(low, offset + m_spec.amplitude * v);
            high = std::max(high, offset + m_spec.amplitude * v);
        }
    } else if (m_spec.shape != Waveform::Dc) {
        low = offset - std::abs(m_spec.amplitude);
        high = offset + std::abs(m_spec.amplitude);
    }
    const double margin = 1e-5 * (1.0 + std::max(std::abs(low), std::abs(high)));
    return {low - margin, high + margin};
}

double SignalSource::valueAt(double t, const NetworkModel* network)
{
    float v = 0.0f;
    render(network, t, 1.0, &v, 1);
    return v;
}

void Generator::run(double now)
{
    m_playing = true;
    m_start = now;
    m_burstPeriods.reset();
}

void Generator::burst(uint64_t periods, double now)
{
    m_playing = true;
    m_start = now;
    m_burstPeriods = periods;
}

std::optional<double> Generator::burstEnd() const
{
    const double f = m_source.spec().periodHz();
    if (!m_playing || !m_burstPeriods || f == 0.0)
        return std::nullopt;
    // N periods from the start, whatever the phase it starts at.
    return m_start + double(*m_burstPeriods) / f;
}

bool Generator::playing(double t) const
{
    if (!m_playing || t < m_start)
        return false;
    if (!m_burstPeriods)
        return true;
    const auto end = burstEnd();
    return end && t < *end;
}

std::optional<double> Generator::nextPeriodStart(double t) const
{
    const double f = m_source.spec().periodHz();
    if (!m_playing || f == 0.0)
        return std::nullopt;
    // Starts at m_start + (k - phase / 2 pi) / f for the k that give times >= m_start.
    const double shift = fraction(-m_source.spec().phase / kTwoPi);
    const double from = std::max(t, m_start);
    const double k = std::ceil((from - m_start) * f - shift - 1e-9);
    double start = m_start + (std::max(k, 0.0) + shift) / f;
    if (start < from) // rounding
        start += 1.0 / f;
    const auto end = burstEnd();
    if (m_burstPeriods && (!end || start >= *end - 1e-9 / f))
        return std::nullopt;
    return start;
}

std::vector<GeneratorNotice> Generator::notices(double from, double to, size_t max) const
{
    std::vector<GeneratorNotice> out;
    const auto end = burstEnd();
    double t = from;
    while (out.size() < max) {
        const auto start = nextPeriodStart(t);
        const bool endFirst = end && *end >= from && *end < to && (!start || *end <= *start);
        if (endFirst) {
            out.push_back({GeneratorNotice::BurstEnd, *end});
            break;
        }
        if (!start || *start >= to)
            break;
        out.push_back({GeneratorNotice::NewPeriod, *start});
        t = *start + 0.5 / m_source.spec().periodHz();
    }
    return out;
}

void Generator::render(const NetworkModel* network, double t0, double dt, float* out, size_t count)
{
    if (!m_playing) {
        std::fill(out, out + count, 0.0f);
        return;
    }
    m_source.render(network, t0 - m_start, dt, out, count);
    // Silent before the start and after a burst's end (steady state inside).
    const auto firstAt = [&](double t) {
        return static_cast<size_t>(std::clamp(std::ceil((t - t0) / dt - 1e-6), 0.0, double(count)));
    };
    const size_t begin = firstAt(m_start);
    std::fill(out, out + begin, 0.0f);
    if (m_burstPeriods) {
        const auto end = burstEnd();
        std::fill(out + std::max(begin, end ? firstAt(*end) : 0), out + count, 0.0f);
    }
}

} // namespace UsbSim
