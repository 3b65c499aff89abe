/*
 * Turns sweep limits, signal peaks and sample rates into the numbers a sweep runs on: planned
 * frequencies, input ranges, time-outs and readout text. The functions share no state and call no
 * instrument themselves; only the verify callback given to the planner can reach outside. Range
 * lists must be ascending, since both range searches walk them from the top down.
 */
#include "sweepplan.h"

#include "global.h"
#include "vcl/sysutils.h"

#include <algorithm>
#include <cmath>

namespace quibrel {

namespace {
constexpr double kLatencyMs = 200;
constexpr double kFloorMs = 500;
} // namespace

double StartingRange(const std::vector<double>& ranges, double amplitude)
{
    if (ranges.empty())
        return 0;
    // Starts at the second largest range, so k + 1 stays inside the list. With ranges 2, 4, 8 an
    // amplitude of 4 gives 8, and so does 20.
    for (std::size_t k = ranges.size() - 1; k-- > 0;)
        if (amplitude >= ranges[k])
            return ranges[k + 1];
    return ranges.front();
}

std::optional<double> AutoRange(const std::vector<double>& ranges, double peak, double current)
{
    if (ranges.empty())
        return std::nullopt;
    double wanted = ranges.back();
    for (std::size_t k = ranges.size(); k-- > 0;) {
        // Negated so that a NaN peak also stops the walk, leaving the largest range.
        if (!(ranges[k] * 0.85 > peak))
            break;
        wanted = ranges[k];
    }
    // The band prevents switching back and forth: on range 4 a peak of 3.5 asks for 8, since 3.4
    // is too small, yet stays because it lies within 3.2 .. 3.6.
    if (wanted == current || (0.8 * current <= peak && peak <= 0.9 * current))
        return std::nullopt;
    return wanted;
}

double RecordPeak(std::span<const float> record)
{
    const std::size_t end = std::min(record.size(), kRecordSamples);
    if (end <= 10)
        return 0;
    const auto [lo, hi] = std::minmax_element(record.begin() + 10, record.begin() + static_cast<long>(end));
    return std::max(std::abs(static_cast<double>(*lo)), std::abs(static_cast<double>(*hi)));
}

void PlanFrequencies(std::span<double> plan, uint32_t n, double fmin, double fmax, bool logarithmic,
                     const std::function<double(double)>& verify)
{
    if (plan.empty())
        return;
    // At least two points keep steps from being zero in the divisions below.
    const std::size_t count = std::clamp<std::size_t>(n, kMinSweepSize, plan.size());
    const double steps = static_cast<double>(count - 1);
    for (std::size_t i = 0; i < count; ++i) {
        double f = 0;
        // Equal ratios between points: 10 to 1000 Hz in three points gives 10, 100, 1000.
        if (logarithmic)
            f = fmin * std::exp(std::log(fmax / fmin) / steps * static_cast<double>(i));
        else
            f = static_cast<double>(display::Round(fmin + (fmax - fmin) / steps * static_cast<double>(i)));
        plan[i] = verify ? verify(f) : f;
    }
    std::fill(plan.begin() + static_cast<long>(count), plan.end(), plan[count - 1]);
}

uint32_t PointTimeoutMs(double frequency, double sampleRate)
{
    double ms = kLatencyMs;
    if (sampleRate > 0 && std::isfinite(sampleRate))
        ms += 1000.0 * static_cast<double>(kRecordSamples) / sampleRate;
    if (frequency > 0 && std::isfinite(frequency))
        ms += 1000.0 / frequency;
    ms = std::max(ms, kFloorMs);
    // The cap of one hour keeps the conversion to uint32_t in range at very low frequencies or
    // rates.
    return static_cast<uint32_t>(std::min(std::ceil(ms), 3.6e6));
}

std::size_t ClampIndex(long long index, std::size_t size)
{
    // Negative indexes must go before the cast, which would turn them into huge ones.
    if (size == 0 || index <= 0)
        return 0;
    return std::min(static_cast<std::size_t>(index), size - 1);
}

std::string FormatFrequency(double f, const std::string& hz, const std::string& khz, const std::string& mhz)
{
    // The application's numbers take the point, whatever the process locale.
    vcl::TFormatSettings point = vcl::FormatSettings;
    point.DecimalSeparator = '.';
    auto fixed3 = [&point](double v) { return vcl::FloatToStrF(v, vcl::ffFixed, 18, 3, point); };
    // The rounded value picks the unit, so 999.6 reads 1.000 kHz, not 999.600 Hz.
    const double r = static_cast<double>(display::Round(f));
    if (r < 1000)
        return fixed3(f) + " " + hz;
    if (r > 999999)
        return fixed3(f / 1e6) + " " + mhz;
    return fixed3(f / 1e3) + " " + khz;
}

} // namespace quibrel
