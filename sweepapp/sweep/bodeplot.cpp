/*
 * Chooses round vertical scales for gain and phase and thins a curve to one low-to-high pixel
 * segment per column. The scale functions keep no state; the two phase scales read their data
 * through FiniteExtremes, so NaN points never widen a scale. PlotColumns and PlotRecordColumns
 * differ only in sample type and position and share the template plot, which writes into the
 * caller's buffer.
 */
#include "bodeplot.h"

#include "global.h"
#include "graph.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

namespace quibrel {

std::optional<Extremes> FiniteExtremes(std::span<const double> v)
{
    std::optional<Extremes> e;
    for (double x : v) {
        if (!std::isfinite(x))
            continue;
        if (!e)
            e = Extremes {x, x};
        else {
            e->lo = std::min(e->lo, x);
            e->hi = std::max(e->hi, x);
        }
    }
    return e;
}

std::span<const double> GainScaleWindow(std::span<const double> curve, int last)
{
    if (last < 0 || curve.empty())
        return {};
    // With last = 9 on a long curve, measured is 10 and the window holds points 2 to 7; with five
    // points only point 2 remains.
    const auto measured = std::min<std::size_t>(static_cast<std::size_t>(last) + 1, curve.size());
    // The first two and the last two points are left out when there are more.
    if (measured >= 5)
        return curve.subspan(2, measured - 4);
    return curve.first(measured);
}

DecibelScale GainDecibelScale(double lo, double hi)
{
    // For lo = -30 and hi = 5, 35 / 8 rounds up to 5, one spare band makes 6, and 48 snaps to 80
    // with step 10; the middle -12.5 truncates to -12 and then rounds to -10.
    double span = (std::ceil((hi - lo) / 8) + 1) * 8;
    if (!std::isfinite(span) || span < 8)
        span = 8;
    struct Snap {
        double below, above, to, step;
    };
    static constexpr std::array<Snap, 4> snaps {
        {{16, 40, 40, 5}, {40, 80, 80, 10}, {80, 160, 160, 20}, {160, 400, 400, 50}}};
    double step = 0;
    // A snapped span equals the next entry's lower bound, which the strict comparison excludes, so
    // a span snaps only once. A span of 8 or 16, or above 400, gets no step and keeps its
    // truncated centre.
    for (const Snap& s : snaps) {
        if (span > s.below && span < s.above)
            span = s.to;
        if (span == s.to)
            step = s.step;
    }
    double centre = std::trunc((hi + lo) / 2);
    if (!std::isfinite(centre))
        centre = 0;
    if (step > 0)
        centre = static_cast<double>(display::Round(centre / step)) * step;
    return {span, centre};
}

double LinearGainDivision(double hi)
{
    static constexpr std::array<double, 3> mantissa {1, 2, 5};
    // 1e-6 up to 5e12 per division: any gain a network shows fits.
    double decade = 1e-6;
    double d = decade;
    // For hi = 1, a division of 0.1 covers only 0.8, so 0.2 is returned.
    for (int k = 0; k < 19; ++k, decade *= 10) {
        for (double m : mantissa) {
            d = m * decade;
            if (8 * d > hi)
                return d;
        }
    }
    return d;
}

double PhaseRadianFullScale(std::span<const double> radians)
{
    double mx = -std::numbers::pi;
    double mn = std::numbers::pi;
    if (const auto e = FiniteExtremes(radians)) {
        mx = std::max(mx, e->hi);
        mn = std::min(mn, e->lo);
    }
    // For -4 rad, 4 / (pi / 2) is about 2.55, which rounds up to 3 and gives 3 pi.
    const double m = std::max(2.0, std::max(std::fabs(mn), std::fabs(mx)) / (std::numbers::pi / 2));
    return std::ceil(m) * std::numbers::pi;
}

double PhaseDegreeFullScale(std::span<const double> degrees)
{
    double mx = -180;
    double mn = 180;
    if (const auto e = FiniteExtremes(degrees)) {
        mx = std::max(mx, e->hi);
        mn = std::min(mn, e->lo);
    }
    const double m = std::max(std::fabs(mn), std::fabs(mx));
    // The limit must lie above the data: exactly 90 degrees already takes 180. With no finite
    // point, m stays 180 from the start values and the result is 360.
    for (double fs : {90.0, 180.0, 360.0, 720.0})
        if (m < fs)
            return fs;
    return 1440;
}

namespace {

template <class T>
void plot(std::span<const T> curve, double a, int position, bool interpolate, int columns,
          const ColumnScale& s, display::TPointBuffer& buffer)
{
    // a = 0 is a sweep of two points: every column shows point 1.
    if (curve.empty() || columns < 2 || !std::isfinite(a) || a < 0)
        return;
    const long long top = static_cast<long long>(curve.size()) - 1;
    auto at = [&](long long i) {
        return static_cast<double>(curve[static_cast<std::size_t>(std::clamp(i, 0LL, top))]);
    };
    // The last pair ends at element 2 * maxColumns - 2, which this bound keeps from passing kSize.
    const int maxColumns = std::min(columns, display::TPointBuffer::kSize / 2 + 1);
    const bool steps = interpolate && a > 0 && a < 1;
    // t is the number of columns per point: a = 0.25 gives 4, so the columns of point 1 show 0,
    // 1/4, 2/4 and 3/4 of the way to point 2.
    const double t = steps ? std::max(1.0, std::trunc(1 / a)) : 1;
    double lo = 0, hi = 0;
    long long previousFirst = -1;
    int count = 0;
    for (int x = 1; x <= maxColumns; ++x) {
        const long long first = std::max<long long>(1, display::Round((x - 1) * a + 0.5)) + position;
        // A column without a measured point is a gap, never a value carried on from elsewhere.
        bool any = false;
        if (steps) {
            count = first == previousFirst ? count + 1 : 1;
            previousFirst = first;
            const double v0 = at(first);
            double v1 = at(first + 1);
            if (!std::isfinite(v1))
                v1 = v0;
            any = std::isfinite(v0);
            const double u = v0 + (v1 - v0) * (count - 1) / t;
            if (!any) {
                // The column after a gap starts its step afresh (no comparison with NaN holds).
                lo = hi = std::numeric_limits<double>::quiet_NaN();
            } else {
                if (x == 1)
                    lo = hi = u;
                // A rising or falling column starts where the one before ended, which joins the
                // segments: after 2, a value of 3 draws 2 to 3.
                if (u > hi) {
                    lo = hi;
                    hi = u;
                } else if (u < lo) {
                    hi = lo;
                    lo = u;
                } else {
                    lo = hi = u;
                }
            }
        } else {
            // Round(0.5) is 0 (halves to even): with a = 0 the last point is the first.
            const long long last = std::clamp<long long>(
                std::max<long long>(display::Round(x * a + 0.5) + position, first), 0, top);
            // The last point of a column is also the first of the next, so neighbours touch: with
            // a = 2.5 and position 0, column 2 covers points 3 to 6 and column 3 starts at 6.
            for (long long i = std::clamp(first, 0LL, top); i <= last; ++i) {
                const double v = at(i);
                if (!std::isfinite(v))
                    continue;
                if (!any) {
                    lo = hi = v;
                    any = true;
                } else {
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
            }
        }
        // Column 1 only prepares lo and hi, because its pair would land on elements -1 and 0.
        if (x >= 2) {
            if (any) {
                buffer[2 * x - 3] = display::Round32(s.height - lo * s.k - s.y0);
                buffer[2 * x - 2] = display::Round32(s.height - hi * s.k - s.y0);
            } else {
                buffer[2 * x - 3] = buffer[2 * x - 2] = display::TPointBuffer::kNoPoint;
            }
        }
    }
}

} // namespace

void PlotColumns(std::span<const double> curve, double a, int position, bool interpolate, int columns,
                 const ColumnScale& scale, display::TPointBuffer& buffer)
{
    plot(curve, a, position, interpolate, columns, scale, buffer);
}

void PlotRecordColumns(std::span<const float> record, double a, bool interpolate, int columns,
                       const ColumnScale& scale, display::TPointBuffer& buffer)
{
    plot(record, a, 0, interpolate, columns, scale, buffer);
}

} // namespace quibrel
