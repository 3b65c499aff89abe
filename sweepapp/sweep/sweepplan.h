// The sweep's arithmetic without a window or a library: the frequency plan,
// the starting range, the auto-ranging decision, the measurement time-out and
// the readouts' frequency text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quibrel {

// Samples per record and the plan's limits.
inline constexpr std::size_t kRecordSamples = 2100;
inline constexpr uint32_t kMinSweepSize = 2;
inline constexpr uint32_t kMaxSweepSize = 99999;
// The wait between starting the generator and the sweep's first record.
inline constexpr uint16_t kGeneratorSettleMs = 20;

// The smallest range strictly above the amplitude; the largest range when the
// amplitude reaches it; 0 when there are no ranges.
double StartingRange(const std::vector<double>& ranges, double amplitude);

// The range the peak asks for on a channel now on `current`: the smallest
// range whose 85 % exceeds the peak (the largest when none does). Empty when
// the range stays: the same range, or the peak lies in the band 0.8 .. 0.9 of
// the current range.
std::optional<double> AutoRange(const std::vector<double>& ranges, double peak, double current);

// The larger of |max| and |min| of samples 10 .. 2099 (the first ten settle).
double RecordPeak(std::span<const float> record);

// Fills plan[0 .. N - 1] with the frequencies the generator will produce
// (through verify) and repeats the last one up to the end of the plan.
// Linear plans request whole hertz. N is clamped to 2 .. plan.size().
void PlanFrequencies(std::span<double> plan, uint32_t n, double fmin, double fmax, bool logarithmic,
                     const std::function<double(double)>& verify);

// How long a point may take before it counts as timed out, in milliseconds:
// the acquisition of the record at the sample rate used, a generator period
// for the trigger, the instrument's latency (200 ms), and never less than a
// floor (500 ms).
//
// This replaces the program's original rule, Round(15000 / f) ms, on purpose.
// That rule knows neither the sample rate the instrument actually gives nor the
// time a record and its transfer take: from 30 kHz up it allows 0 ms, at 1 kHz
// 15 ms, so a point whose record and USB or network round trips take longer
// timed out although the instrument was answering, and every such point was
// lost. This rule is therefore more patient above about 30 Hz (where the floor
// meets 15000 / f) and less patient below it: at 1 Hz and 1,000 samples per
// period it waits 3.3 s, the 2.1 s record and a period and the latency, where
// the old rule waited 15 s for a record that arrives in about 3 s or not at all.
uint32_t PointTimeoutMs(double frequency, double sampleRate);

// Clamps an index to 0 .. size - 1 (0 for an empty array).
std::size_t ClampIndex(long long index, std::size_t size);

// "999.400 Hz", "1.000 kHz", "1.000 MHz" (unit texts given).
std::string FormatFrequency(double f, const std::string& hz, const std::string& khz, const std::string& mhz);

} // namespace quibrel
