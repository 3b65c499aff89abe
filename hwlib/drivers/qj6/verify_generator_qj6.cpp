/*
 * Rounds generator settings to values that the sample clock, its divider and the data length can
 * produce. Most verify methods first let the FX2 base class limit the value and then round the
 * result. A frequency goes further: calcFrequency settles the number of samples per period,
 * sampleClockQJ6 finds a clock and divider for the resulting rate, and the frequency is computed
 * back from those. For pulses pulseLengthQJ6 must supply the data length beforehand. The methods
 * are const and return the adjusted value, and a frequency of 0 means that no setting was found.
 */
#include "drivers/qj6/verify_generator_qj6.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/samples/rawtypes.h"
#include "drivers/common/rounding.h"
#include "drivers/qj6/family_qj6.h"

namespace Morvak::QJ6 {

using namespace Drivers;

namespace {

constexpr double CLOCK_MIN = 1.2e8;
constexpr double CLOCK_MAX = GENERATOR_CLOCK_MAX_QJ6;
constexpr double FRACTION = 1073741824.0; // 2^30
constexpr uint64_t COUNT_MAX = uint64_t {1} << 32;
constexpr uint64_t PULSE_LENGTH_MAX = 1'048'576;
constexpr int32_t QJ6_TYPE_ARBITRARY = 5;

// A count from a whole-valued double, limited to [1, 2^32].
uint64_t countInRange(double value)
{
    // Written as a negated comparison so that NaN also gives 1.
    if (!(value > 1.0))
        return 1;
    if (value >= static_cast<double>(COUNT_MAX))
        return COUNT_MAX;
    return static_cast<uint64_t>(value);
}

// floor(2.4e8 / f) as a count, 0 for frequencies above 2.4e8 and saturated far below.
uint64_t samplesPerPeriod(double frequency)
{
    // 1 kHz gives 240000. The negated test below also catches NaN, and the upper limit keeps the
    // conversion to an integer in range, for example when a frequency of 0 gives infinity.
    const double c = std::floor(CLOCK_MAX / frequency);
    if (!(c >= 0.0))
        return 0;
    if (c >= 0x1p63)
        return uint64_t {1} << 63;
    return static_cast<uint64_t>(c);
}

// Needs a positive q because of the logarithm. For 12345.6789 and 8 digits the exponent is 8 - 5 =
// 3, so the result is 12345.679.
double roundToSignificantDigits(double q, int digits)
{
    const double exponent = digits - std::ceil(std::log10(q));
    const double scale = std::pow(10.0, exponent);
    return std::round(q * scale) / scale;
}

// Searches j from `from` down to `to` for a length n = nearest(j x d) whose duty j / n comes
// closer to a than `best`; returns true when it hit a (and then result holds that n).
bool searchPulseLength(int64_t from, int64_t to, double d, double a, double& best, uint64_t& result)
{
    // For a = 0.3, d is 3.333 and j = 3 gives n = 10, an exact hit. As only a smaller error
    // replaces the best, the larger j wins a tie, and result stays untouched when nothing improves
    // on best.
    for (int64_t j = from; j >= to; --j) {
        const int64_t n = std::max<int64_t>(nearest(static_cast<double>(j) * d), 1);
        const double error = std::fabs(static_cast<double>(j) / static_cast<double>(n) - a);
        if (error < best) {
            best = error;
            result = static_cast<uint64_t>(n);
            if (error < 1e-12)
                return true;
        }
    }
    return false;
}

} // namespace

// ---- routines ----

double roundAmplitudeQJ6(double amplitude, uint64_t rangeIndex)
{
    constexpr std::array<double, 3> steps {0.01, 0.1, 1.0};
    // Range 0 gives q = 1000 / 0.01 = 100000, range 1 gives 10000, and range 2 and above give
    // 1000, because the index is limited to the last step.
    const double q = 1000.0 / steps[std::min<uint64_t>(rangeIndex, steps.size() - 1)];
    return roundToStep(amplitude, q);
}

// Tries the dividers n for which n x rate falls within the clock's range and keeps the one with
// the smallest error. A rate of 5e7 allows 3 and 4; 3 gives 1.5e8 exactly and stays, since 4 is no
// better. The divider is 0 when none was accepted, so callers must test it before dividing.
double sampleClockQJ6(double rate, uint64_t& divider)
{
    divider = 0;
    double clock = CLOCK_MAX;
    if (!(rate > 0.0) || !std::isfinite(rate))
        return clock;
    const uint64_t first = countInRange(std::ceil(CLOCK_MIN / rate));
    // Low rates have very many possible dividers, so the search stops 10000 after the first.
    const uint64_t last = std::min(countInRange(std::floor(CLOCK_MAX / rate)), first + 10'000);
    double best = CLOCK_MAX;
    for (uint64_t n = first; n <= last; ++n) {
        // Within the range the clock is rounded down to a multiple of CLOCK_MAX / 2^30, and the
        // error is measured with that rounded clock. A rate of 3e8 still gets the maximum clock
        // with divider 1; from 4.8e8 on the error is no longer below the starting best and the
        // divider stays 0.
        const double v = static_cast<double>(n) * rate;
        double c = 0.0;
        if (v < CLOCK_MIN)
            c = CLOCK_MIN;
        else if (v > CLOCK_MAX)
            c = CLOCK_MAX;
        else
            c = std::floor(v / CLOCK_MAX * FRACTION) / FRACTION * CLOCK_MAX;
        const double error = std::fabs(c / static_cast<double>(n) - rate);
        if (error < best) {
            best = error;
            clock = c;
            divider = n;
        }
    }
    return clock;
}

// Finds a length whose whole number of high samples comes close to the duty cycle. At 1 MHz and
// 300 ns, c is 240 and the duty 0.3; the search goes down from j near 71 to j = 69, where n = 230
// gives 0.3 exactly.
uint64_t pulseLengthQJ6(double frequency, double width)
{
    // Also a negative or non-finite frequency or width has no pulse to shape.
    if (!(frequency >= 1e-12) || !(width >= 1e-12) || !std::isfinite(frequency))
        return 1;
    const int64_t c = nearest(CLOCK_MAX / frequency);
    const double a = std::min(1.0 / frequency, width) * frequency; // duty cycle
    double d = 1.0 / a;
    double e = 0.0;
    if (c > static_cast<int64_t>(PULSE_LENGTH_MAX)) {
        if (d > static_cast<double>(PULSE_LENGTH_MAX))
            return PULSE_LENGTH_MAX;
        e = static_cast<double>(PULSE_LENGTH_MAX);
    } else {
        if (c < 1)
            return 1; // faster than the clock: no room for a pulse shape
        e = static_cast<double>(c);
        // With d no larger than e, k below is at least 1.
        d = std::min(e, d);
    }
    uint64_t result = static_cast<uint64_t>(std::max<int64_t>(nearest(d), 1));
    const auto k = static_cast<int64_t>(std::floor(e / d));

    int64_t i = 0;
    bool firstSearch = false;
    if (result > 3599) {
        // With i = 1 the first search runs from k - 1 down to 2, which is empty for k up to 2, so
        // the length for one high sample stands.
        if (k <= 2)
            return result;
        i = 1;
        firstSearch = true;
    } else {
        // Here i is the number of high samples that fits about 3600 samples: a result of 100 gives
        // 36. Larger counts are searched first, smaller ones after.
        i = std::min(static_cast<int64_t>(std::floor(3600.0 / static_cast<double>(result))), k);
        firstSearch = i < k - 1;
    }
    double best = 1.0;
    if (firstSearch && searchPulseLength(k - 1, i + 1, d, a, best, result))
        return result;
    // A shorter length replaces the one found so far only if its error is less than a tenth of it.
    best *= 0.1;
    searchPulseLength(i - 1, 1, d, a, best, result);
    return result;
}

// ---- twin ----

double HardwareGeneratorVerifyQJ6::calcFrequency(double frequency, int32_t frequencyMode, int32_t type,
                                                 uint64_t& dataLength, double* clock, int32_t* divider) const
{
    if (!(frequency > 0.0) || !std::isfinite(frequency))
        return 0.0;
    double q = 0.0;
    double c = 0.0;
    uint64_t n = 0;
    // In mode 1 the frequency is the sample rate itself and dataLength plays no part; in mode 0 it
    // is the rate of whole periods, so the sample rate is dataLength times as high.
    if (frequencyMode == 1) {
        c = sampleClockQJ6(frequency, n);
        if (n == 0)
            return 0.0;
        q = c / static_cast<double>(n);
    } else if (frequencyMode == 0) {
        const uint64_t perPeriod = samplesPerPeriod(frequency);
        if (type == QJ6_TYPE_ARBITRARY) {
            // Data too long for one period at the highest clock is cut: 1000 samples at 1 MHz
            // would need 1e9, so the length becomes 240.
            if (static_cast<double>(dataLength) * frequency > CLOCK_MAX)
                dataLength = perPeriod;
            dataLength = verifyDataLength(dataLength, type);
        } else if (type != SIGNAL_TYPE_PULSE) {
            // Lengths are multiples of 4 except for 6: 10 samples per period become 8, and 7
            // become 6. Fewer than 4 become 0, which ends in the return of 0 below.
            if (perPeriod > 262'144)
                dataLength = 262'144;
            else if (perPeriod == 6 || perPeriod == 7)
                dataLength = 6;
            else
                dataLength = perPeriod / 4 * 4;
        }
        if (dataLength == 0)
            return 0.0;
        const double length = static_cast<double>(dataLength);
        c = sampleClockQJ6(length * frequency, n);
        if (n == 0)
            return 0.0;
        q = c / (static_cast<double>(n) * length);
    } else {
        return 0.0;
    }
    // The early returns leave clock and divider unwritten, though dataLength may already have
    // changed.
    if (std::fabs(q) >= 1e-12) {
        if (clock)
            *clock = c;
        // The largest count, 2^32, fits the register only as n - 1. It then reads as -1 in the
        // signed result.
        if (divider)
            *divider = static_cast<int32_t>(static_cast<uint32_t>(n - 1)); // the 32-bit register
    }
    return roundToSignificantDigits(q, 8);
}

double HardwareGeneratorVerifyQJ6::verifyEdgeTime(double time, int32_t type, double frequency,
                                                  double symmetry, double width, double otherEdgeTime) const
{
    const double t = AbstractHardwareGeneratorVerifyFX2::verifyEdgeTime(time, type, frequency, symmetry,
                                                                        width, otherEdgeTime);
    return roundToStep(t, 1e14);
}

double HardwareGeneratorVerifyQJ6::verifyAmplitude(double amplitude, int32_t type, bool autoRanging,
                                                   uint64_t rangeIndex, double offset,
                                                   bool outputInvert) const
{
    const double a = AbstractHardwareGeneratorVerifyFX2::verifyAmplitude(amplitude, type, autoRanging,
                                                                         rangeIndex, offset, outputInvert);
    uint64_t index = rangeIndex;
    if (autoRanging) {
        // With auto ranging the index passed in is ignored and the first range not below the
        // amplitude sets the rounding step. This relies on ranges in ascending order; an amplitude
        // above them all takes the last one.
        const auto& ranges = m_capabilities->amplitudeRanges;
        index = ranges.empty() ? 0 : ranges.size() - 1;
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            if (!(ranges[i] < a)) {
                index = i;
                break;
            }
        }
    }
    return roundAmplitudeQJ6(a, index);
}

double HardwareGeneratorVerifyQJ6::verifyFrequency(double frequency, int32_t frequencyMode, int32_t type,
                                                   uint64_t dataLength, double width) const
{
    const double f = AbstractHardwareGeneratorVerifyFX2::verifyFrequency(frequency, frequencyMode, type,
                                                                         dataLength, width);
    // calcFrequency leaves a pulse's length as it is, so it is worked out here from the limited
    // frequency. dataLength is a copy, and the caller does not see the change.
    if (type == SIGNAL_TYPE_PULSE)
        dataLength = pulseLengthQJ6(f, width);
    return calcFrequency(f, frequencyMode, type, dataLength, nullptr, nullptr);
}

double HardwareGeneratorVerifyQJ6::verifyOffset(double offset, int32_t type, double amplitude,
                                                bool outputInvert) const
{
    return roundToStep(
        AbstractHardwareGeneratorVerifyFX2::verifyOffset(offset, type, amplitude, outputInvert), 10'000);
}

double HardwareGeneratorVerifyQJ6::verifyWidth(double width, int32_t type, double frequency) const
{
    const double w = AbstractHardwareGeneratorVerifyFX2::verifyWidth(width, type, frequency);
    if (!(w > 0.0) || !(frequency > 0.0) || !std::isfinite(frequency))
        return w;
    // Widths are counted in clock steps that suit the frequency, at most 1 ns.
    const double s = std::pow(10.0, std::min(std::floor(std::log10(frequency)) + 6.0, 9.0));
    // At 50 Hz s is 1e7, so a width of 12.34 us is 123.4 steps and becomes 123, or 12.3 us.
    double k = std::round(w * s);
    // The width stays at least one step below the period, 199999 steps at 50 Hz, but never drops
    // under one step, even where the period itself is shorter.
    if (k < 1.0)
        k = 1.0;
    else
        k = std::max(std::min(std::round(s / frequency) - 1.0, k), 1.0);
    return k / s;
}

uint64_t HardwareGeneratorVerifyQJ6::verifyDataLength(uint64_t length, int32_t type) const
{
    const uint64_t l = AbstractHardwareGeneratorVerifyFX2::verifyDataLength(length, type);
    // Above 131072 the low two bits are cleared, so 131079 becomes 131076; shorter lengths may be
    // odd.
    return l > 131'072 ? l & ~uint64_t {3} : l;
}

uint64_t HardwareGeneratorVerifyQJ6::verifyBurstSegmentCount(uint64_t count, int32_t type,
                                                             int32_t frequencyMode, double frequency,
                                                             uint64_t dataLength) const
{
    // Called for its effect on dataLength, which it takes by reference; the frequency it returns
    // is not needed. The base class then counts segments with the length that will be used.
    if (!(type == QJ6_TYPE_ARBITRARY && frequencyMode == 1))
        calcFrequency(frequency, frequencyMode, type, dataLength, nullptr, nullptr);
    return AbstractHardwareGeneratorVerifyFX2::verifyBurstSegmentCount(count, type, frequencyMode, frequency,
                                                                       dataLength);
}

std::shared_ptr<AbstractHardwareGeneratorVerify>
createGeneratorVerifyQJ6(const GeneratorCapabilities* capabilities)
{
    return std::make_shared<HardwareGeneratorVerifyQJ6>(capabilities);
}

} // namespace Morvak::QJ6
