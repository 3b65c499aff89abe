/*
 * Turns two recorded channels into gain, phase and a linearity flag for one sweep point, and joins
 * the phases of successive points. ComputePoint smooths each record, takes its extremes and uses
 * their midpoint as the zero level, so a DC offset drops out. The crossings of that level give
 * both the waveform's area, for linearity, and the times the phase is made from. UnwrapPhase works
 * separately on the stored phases.
 */
#include "pointcalc.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

namespace quibrel {

namespace {

constexpr int kFirst = 2;   // first smoothed sample
constexpr int kLast = 2097; // last smoothed sample
constexpr int kStart = 75;  // where the crossing search starts
constexpr int kSearchEnd = 2000;

using Smoothed = std::array<double, kPointSamples>;

// Five-sample moving average. The limits kFirst and kLast keep the window inside the record: the
// last one reads samples 2095 to 2099.
void smooth(std::span<const float> in, Smoothed& out)
{
    // Only the ends lie outside the smoothed part: every other entry is written below.
    std::fill(out.begin(), out.begin() + kFirst, 0.0);
    std::fill(out.begin() + kLast + 1, out.end(), 0.0);
    for (int i = kFirst; i <= kLast; ++i) {
        double sum = 0;
        for (int k = i - 2; k <= i + 2; ++k)
            sum += static_cast<double>(in[static_cast<std::size_t>(k)]);
        out[static_cast<std::size_t>(i)] = sum / 5;
    }
}

void extremes(const Smoothed& a, double& max, double& min)
{
    // Seeded from the first smoothed sample, because the zeroed ends would otherwise count as
    // extremes of a record with an offset.
    max = min = a[kFirst];
    for (int i = kFirst; i <= kLast; ++i) {
        const double v = a[static_cast<std::size_t>(i)];
        if (v > max)
            max = v;
        else if (v < min)
            min = v;
    }
}

struct Crossings {
    int c1 = 0, c2 = 0, c3 = 0;
    int sign = 0;
    double area = 0;
    bool found() const { return c1 <= kSearchEnd && c2 <= kSearchEnd && c3 <= kSearchEnd; }
};

// Three successive mid-level crossings from sample 75 on, and the deviation
// from the mid level accumulated over the period between the first and third.
Crossings crossings(const Smoothed& a, double m)
{
    auto at = [&](int k) { return a[static_cast<std::size_t>(k)] - m; };
    Crossings c;
    int k = kStart;
    const double s = at(kStart) > 0 ? 1.0 : -1.0;
    c.sign = static_cast<int>(s);
    do
        ++k;
    while (!(at(k) * s < 0 || k > kSearchEnd));
    // A search that finds nothing ends at 2001 or beyond, which is how callers tell a miss from a
    // crossing. Even three misses in a row stop at 2013, inside the array.
    c.c1 = k;
    // Skipping five samples keeps noise around this crossing from passing for the next one.
    k = c.c1 + 5;
    do {
        ++k;
        c.area += -at(k) * s;
    } while (!(at(k) * s > 0 || k > kSearchEnd));
    c.c2 = k;
    k = c.c2 + 5;
    do {
        ++k;
        // The deviation has changed sign here, so subtracting adds its magnitude, as in the loop
        // before.
        c.area -= -at(k) * s;
    } while (!(at(k) * s < 0 || k > kSearchEnd));
    c.c3 = k;
    return c;
}

// The linearity ratio: 1 for a sine, pi/2 (inverted to 2/pi) for a square wave.
double ratio(const Crossings& c, double max, double m)
{
    if (max == m)
        return kNaN;
    // A triangle wave gives pi/4, about 0.785, just under the 0.8 limit in ComputePoint.
    double r = c.area * kPi / ((max - m) * (c.c3 - c.c1) * 2);
    if (r > 1)
        r = 1 / r;
    return r;
}

} // namespace

int SignOf(double x)
{
    return x > 0 ? 1 : (x < 0 ? -1 : 0);
}

double InterpolateCrossing(double a, double b, int i)
{
    // With a = 1 and b = -3 the crossing lies at i + 0.25. Nearly equal values would make the
    // quotient explode, so i itself is returned.
    if (std::abs(a - b) > 1e-6)
        return i + a / (a - b);
    return i;
}

double WrapPhase(double phi)
{
    // Subtracting 2 pi leaves infinity unchanged, so the loops below would never end on it.
    if (!std::isfinite(phi))
        return phi;
    if (phi > kPi)
        do
            phi -= 2 * kPi;
        while (!(phi < kPi));
    if (phi < -kPi)
        do
            phi += 2 * kPi;
        while (!(phi > -kPi));
    return phi;
}

PointResult ComputePoint(std::span<const float> ch1, std::span<const float> ch2)
{
    if (ch1.size() < kPointSamples || ch2.size() < kPointSamples)
        throw std::invalid_argument("a point needs 2100 samples per channel");
    Smoothed a1, a2;
    smooth(ch1, a1);
    smooth(ch2, a2);

    PointResult r;
    extremes(a1, r.max1, r.min1);
    extremes(a2, r.max2, r.min2);
    const double m1 = (r.max1 + r.min1) / 2, m2 = (r.max2 + r.min2) / 2;
    // A flat channel would mean a division by zero or the logarithm of zero.
    if (r.max1 != r.min1 && r.max2 != r.min2) {
        r.gainValid = true;
        r.linGain = (r.max2 - r.min2) / (r.max1 - r.min1);
        r.logGain = 20 * std::log10(r.linGain);
    }

    const Crossings c = crossings(a1, m1);
    const Crossings d = crossings(a2, m2);
    r.ratio1 = ratio(c, r.max1, m1);
    r.ratio2 = ratio(d, r.max2, m2);
    r.linError = r.ratio1 < 0.8 || r.ratio2 < 0.8; // NaN compares false

    // Without its three crossings the phase would be computed from samples
    // that are no crossing at all.
    r.phaseValid = c.c1 <= kSearchEnd && c.c2 <= kSearchEnd && d.c1 <= kSearchEnd;
    if (!r.phaseValid) {
        r.radPhase = r.degPhase = kNaN;
        r.linError = true;
        return r;
    }
    auto A1 = [&](int k) { return a1[static_cast<std::size_t>(k)] - m1; };
    auto A2 = [&](int k) { return a2[static_cast<std::size_t>(k)] - m2; };
    const double t1 = InterpolateCrossing(A1(c.c1 - 1), A1(c.c1), c.c1 - 1);
    const double t2 = InterpolateCrossing(A1(c.c2 - 1), A1(c.c2), c.c2 - 1);
    const double t3 = InterpolateCrossing(A2(d.c1 - 1), A2(d.c1), d.c1 - 1);
    r.farCrossing = std::abs(t1) > 10000 || std::abs(t2) > 10000 || std::abs(t3) > 10000;
    // t2 - t1 is half a period, or pi. With t1 = 250, t2 = 750 and t3 = 375 the output lags by 125
    // samples, giving -pi/4 or -45 degrees.
    double phi = -kPi * (t3 - t1) / (t2 - t1);
    // Opposite starting signs mean the two first crossings run in opposite directions, half a
    // period apart.
    if (c.sign != d.sign)
        phi += kPi;
    phi = WrapPhase(phi);
    r.radPhase = phi;
    r.degPhase = phi * 57.29577951308232;
    return r;
}

void UnwrapPhase(double* degPhase, double* radPhase, std::size_t n)
{
    if (n == 0)
        return;
    double c = 0;
    bool havePrevious = std::isfinite(degPhase[0]);
    double previous = degPhase[0]; // the last valid entry before this pass corrected it
    for (std::size_t i = 1; i < n; ++i) {
        const double raw = degPhase[i];
        if (!std::isfinite(raw))
            continue;
        // Raw values 170 and -170 differ by 340, so c becomes 360 and the second is stored as 190.
        // c then carries over to the entries that follow.
        if (havePrevious && std::abs(raw - previous) > 180)
            c -= SignOf(raw) * 360;
        degPhase[i] = raw + c;
        radPhase[i] = degPhase[i] * 0.017453292519943295;
        previous = raw;
        havePrevious = true;
    }
}

} // namespace quibrel
