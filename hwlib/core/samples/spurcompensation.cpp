/*
 * Takes the overall mean out of the samples, levels the phase offsets, scales the phase gains and
 * puts the mean back last. The order matters: gains are compared by mean absolute value, which a
 * remaining offset would distort. Both passes measure a phase first and then change it through the
 * same strided walk.
 */
#include "core/samples/spurcompensation.h"

#include "morvak_m.h"

#include <cmath>
#include <optional>

namespace Morvak {

uint64_t spurPhaseCount(uint64_t count, uint64_t k, uint64_t p)
{
    // k must not be 0. For count 10 and k 4, phases 0 and 1 hold 3 samples, phases 2 and 3 hold 2.
    return count / k + (p < count % k ? 1 : 0);
}

namespace {

// Visits every sample of phase p of a k-way interleave.
template <class Visit>
void forPhase(double* data, uint64_t count, uint64_t k, uint64_t p, Visit visit)
{
    for (uint64_t i = p; i < count; i += k)
        visit(data[i]);
}

// The mean of value(sample) over phase p of a k-way interleave; empty when the phase has no
// sample.
template <class Value>
std::optional<double> phaseMean(double* data, uint64_t count, uint64_t k, uint64_t p, Value value)
{
    const uint64_t c = spurPhaseCount(count, k, p);
    if (c == 0)
        return std::nullopt;
    double sum = 0.0;
    forPhase(data, count, k, p, [&](double x) { sum += value(x); });
    return sum / double(c);
}

} // namespace

void adcSpurCompensation(double* data, uint64_t count, uint16_t offsetInterleave, uint16_t gainInterleave)
{
    if (!data || count == 0)
        return;
    double sum = 0.0;
    for (uint64_t i = 0; i < count; ++i)
        sum += data[i];
    const double mean = sum / double(count);
    morvak_m_subc_f64(data, data, count, mean);

    const uint64_t n = offsetInterleave;
    for (uint64_t p = 0; p < n; ++p) {
        const std::optional<double> offset = phaseMean(data, count, n, p, [](double x) { return x; });
        // Empty when the interleave exceeds the sample count; an interleave of 0 skips the loop
        // altogether.
        if (offset)
            forPhase(data, count, n, p, [&](double& x) { x -= *offset; });
    }

    const uint64_t m = gainInterleave;
    std::optional<double> reference;
    for (uint64_t p = 0; p < m; ++p) {
        const std::optional<double> level
            = phaseMean(data, count, m, p, [](double x) { return std::fabs(x); });
        // A phase without signal is neither scaled nor taken as reference, as dividing by its
        // level would give a huge or infinite factor.
        if (!level || *level < 1e-12)
            continue;
        if (!reference) {
            reference = level;
            continue;
        }
        // A reference level of 2.0 and a phase level of 1.6 give a factor of 1.25.
        const double factor = *reference / *level;
        forPhase(data, count, m, p, [&](double& x) { x *= factor; });
    }

    morvak_m_addc_f64(data, data, count, mean);
}

} // namespace Morvak
