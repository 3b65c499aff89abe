// The arithmetic of the Bode plot and the scope views without a window: the
// vertical scales snapped to round values, and the reduction of a curve to one
// vertical segment per pixel column of a graph panel.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace display {
class TPointBuffer;
}

namespace quibrel {

// The smallest and largest finite value; empty when there is none (invalid
// points are NaN and never count).
struct Extremes {
    double lo = 0;
    double hi = 0;
};
std::optional<Extremes> FiniteExtremes(std::span<const double> v);

// The points the gain scale is taken from: 2 .. last - 2 of the measured
// points 0 .. last, or all measured points when that window is empty. Empty
// when nothing is measured (last < 0).
std::span<const double> GainScaleWindow(std::span<const double> curve, int last);

// Vertical scale of the gain in dB: full span (a multiple of 8, snapped to
// 16, 40, 80, 160 or 400 when it lies between) and the centre line.
struct DecibelScale {
    double span = 16;
    double centre = 0;
};
DecibelScale GainDecibelScale(double lo, double hi);

// Division value of the linear gain: the first of 1e-6, 2e-6, 5e-6, 1e-5, ...
// with 8 divisions above hi. The series goes on past 100 per division, so any
// finite gain gets one; a non-finite maximum gets the largest.
double LinearGainDivision(double hi);

// Full scales of the phase, from the measured points only: in radians a
// multiple of pi, at least 2 pi; in degrees 90, 180, 360, 720 or 1440.
double PhaseRadianFullScale(std::span<const double> radians);
double PhaseDegreeFullScale(std::span<const double> degrees);

// One curve on a graph panel of height H: the pixel rows of value v are
// H - v * k - y0, rows counted from the panel's middle row.
struct ColumnScale {
    int height = 0;
    double k = 1;  // rows per unit
    double y0 = 0; // row offset
};

// Writes the column pairs of `curve` into `buffer` (pair of column x - 1 at
// elements 2x - 3 and 2x - 2, for x = 2 .. columns): column x covers the
// points from Round((x - 1) a + 0.5) (at least 1) to Round(x a + 0.5), both
// plus `position`, and takes their lowest and highest value. With
// `interpolate` and fewer points than columns (a < 1) the columns between two
// points step from one value towards the next. Every index is clamped to the
// curve, so a zoomed or scrolled view never reads past its end; NaN points
// (not measured) are skipped, and a column with no other point is a gap
// (both elements TPointBuffer::kNoPoint).
void PlotColumns(std::span<const double> curve, double a, int position, bool interpolate, int columns,
                 const ColumnScale& scale, display::TPointBuffer& buffer);

// The same for a record of float samples (the scope views).
void PlotRecordColumns(std::span<const float> record, double a, bool interpolate, int columns,
                       const ColumnScale& scale, display::TPointBuffer& buffer);

} // namespace quibrel
