// Gain, phase and linearity of one sweep point from the two recorded channels:
// channel 1 the input of the network under test, channel 2 its output, each
// 2100 samples at about 1000 samples per generator period. Pure functions: no
// window, no library.
#pragma once

#include <cstddef>
#include <limits>
#include <numbers>
#include <span>

namespace quibrel {

inline constexpr std::size_t kPointSamples = 2100;

inline constexpr double kPi = std::numbers::pi;
// What a point without a value holds.
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct PointResult {
    // Extremes of the smoothed records (the readouts show max - min).
    double max1 = 0, min1 = 0, max2 = 0, min2 = 0;
    // False when either channel is flat: the gain entries keep their values.
    bool gainValid = false;
    double linGain = 0, logGain = 0;
    // Linearity ratio per channel (1 for a pure sine); NaN when not computed.
    double ratio1 = 0, ratio2 = 0;
    // False when a crossing the phase needs was not found: the phase is NaN
    // then, never a value made from samples that are no crossing.
    bool phaseValid = false;
    double radPhase = 0, degPhase = 0;
    // The point is flagged: a channel is not sinusoidal or the phase is invalid.
    bool linError = false;
    // An interpolated crossing lies far outside the record (warning beep).
    bool farCrossing = false;
};

// 1 for x > 0, -1 for x < 0, else 0.
int SignOf(double x);
// Crossing time between sample i (value a relative to the mid level) and
// sample i + 1 (value b).
double InterpolateCrossing(double a, double b, int i);
// Into [-pi, pi]: above pi, 2 pi comes off until the value lies below pi;
// below -pi, 2 pi goes on until it lies above -pi. Exactly pi and exactly -pi
// are left as they are, so both ends occur. Non-finite values come back unchanged.
double WrapPhase(double phi);

// Both spans hold at least kPointSamples samples (std::invalid_argument if not).
PointResult ComputePoint(std::span<const float> ch1, std::span<const float> ch2);

// Makes the degree phases continuous over the plan (entries 0 .. n - 1) and
// recomputes the radian phases from them. Entry 0 never changes; invalid
// (NaN) entries are skipped and the next valid entry is compared with the last
// valid one before them.
void UnwrapPhase(double* degPhase, double* radPhase, std::size_t n);

} // namespace quibrel
