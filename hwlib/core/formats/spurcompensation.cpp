/*
 * Evens out offset and gain differences between interleaved sample phases, in place. The overall
 * mean is taken out first, so that gain is measured on deviations around zero, and is added back
 * at the end. Offsets go before gains, because a leftover offset would distort the absolute
 * levels.
 */
#include "core/formats/spurcompensation.h"

#include "morvak_m.h"

#include <cmath>

namespace Morvak {

// Number of samples at indices p, p + k, p + 2k and so on below count, for p < k and nonzero k.
// With count 10 and k 4, phases 0 and 1 have 3 samples, phases 2 and 3 have 2.
uint64_t spurPhaseCount(uint64_t count, uint64_t k, uint64_t p)
{
    return count / k + (p < count % k ? 1 : 0);
}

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
        const uint64_t c = spurPhaseCount(count, n, p);
        if (c == 0)
            continue;
        double phaseSum = 0.0;
        for (uint64_t i = p; i < count; i += n)
            phaseSum += data[i];
        const double phaseMean = phaseSum / double(c);
        for (uint64_t i = p; i < count; i += n)
            data[i] -= phaseMean;
    }

    const uint64_t m = gainInterleave;
    bool haveReference = false;
    double reference = 0.0;
    for (uint64_t p = 0; p < m; ++p) {
        const uint64_t c = spurPhaseCount(count, m, p);
        if (c == 0)
            continue;
        double absSum = 0.0;
        for (uint64_t i = p; i < count; i += m)
            absSum += std::fabs(data[i]);
        const double level = absSum / double(c);
        // A practically silent phase is left unscaled and cannot become the reference, which
        // avoids dividing by almost zero.
        if (level < 1e-12)
            continue;
        if (!haveReference) {
            reference = level;
            haveReference = true;
            continue;
        }
        // Levels of 2.0 in the reference phase and 1.6 here give a factor of 1.25.
        const double factor = reference / level;
        for (uint64_t i = p; i < count; i += m)
            data[i] *= factor;
    }

    morvak_m_addc_f64(data, data, count, mean);
}

} // namespace Morvak
