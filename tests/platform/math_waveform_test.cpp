// libmorvak-m waveforms and noise against an exact double-precision model of the documented
// shapes, for 8-bit, 16-bit and float samples.
#include "morvak_m.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// The order matters: paramName uses the values as indices.
enum class Wave { Cosine, Triangle, Square };

// The documented phase rule: multiples of 2^-52, exact.
constexpr double kOne = 4503599627370496.0; // 2^52
// Keeps the low 52 bits, which drops whole periods and leaves a phase in [0, 1).
constexpr uint64_t kMask = (uint64_t(1) << 52) - 1;

uint64_t toFixed(double x)
{
    // Subtracting the floor also brings negative values into range: -0.25 becomes 0.75. The mask
    // is needed for values just below 1, which can round up to 2^52 itself and must then wrap to
    // 0.
    return static_cast<uint64_t>(std::nearbyint((x - std::floor(x)) * kOne)) & kMask;
}

double phaseOf(double start, double period, uint64_t i)
{
    // The product may overflow 64 bits without harm, because 2^64 is a multiple of 2^52 and the
    // low 52 bits stay right. With period 4 the step is 2^50, so sample 5 from phase 0 is at 5 *
    // 2^50, which wraps to 2^50, a phase of 0.25. Computing each sample from its index and not by
    // repeated addition of doubles keeps the model free of accumulated error.
    const uint64_t q = (toFixed(start) + i * toFixed(1.0 / period)) & kMask;
    return static_cast<double>(q) / kOne;
}

// The shapes as the header defines them, in double precision.
double shape(Wave wave, double p, double symmetry)
{
    // A period begins at the top, falls for this fraction of it and rises for the rest, which is
    // the symmetry.
    const double fall = 1.0 - symmetry;
    // This choice also keeps the divisions below valid at both ends. With symmetry 0 the fall is 1
    // and no phase in [0, 1) counts as rising, so symmetry is not a divisor; with symmetry 1 the
    // fall is 0 and every phase is rising, so fall is not one.
    const bool rising = p >= fall;
    const double u = rising ? (p - fall) / symmetry : p / fall;
    // Both shapes run from 1 to -1 as u goes from 0 to 1. With symmetry 0.5, phase 0.125 gives u =
    // 0.25, so the triangle is at 0.5 and the cosine at about 0.707.
    const double v = wave == Wave::Triangle ? 1.0 - 2.0 * u : std::cos(M_PI * u);
    // The rise is the fall negated, from -1 back to 1, so the two parts meet at the bottom.
    return rising ? -v : v;
}

// Maps shape and sample type to one library function. The branches on T must be resolved at
// compile time, since the buffer pointer fits only the functions of its own type. For the square,
// amplitude and centre are ignored.
template <typename T>
uint32_t fill(Wave wave, T* b, uint64_t n, double period, double amplitude, double centre, double* phase,
              double symmetry, T lo, T hi)
{
    // The square takes its two levels where the others take their limits.
    if constexpr (std::is_same_v<T, uint8_t>) {
        if (wave == Wave::Cosine)
            return morvak_m_waveform_cosine_u8(b, n, period, amplitude, centre, phase, symmetry, lo, hi);
        if (wave == Wave::Triangle)
            return morvak_m_waveform_triangle_u8(b, n, period, amplitude, centre, phase, symmetry, lo, hi);
        return morvak_m_waveform_square_u8(b, n, period, lo, hi, phase, symmetry);
    } else if constexpr (std::is_same_v<T, uint16_t>) {
        if (wave == Wave::Cosine)
            return morvak_m_waveform_cosine_u16(b, n, period, amplitude, centre, phase, symmetry, lo, hi);
        if (wave == Wave::Triangle)
            return morvak_m_waveform_triangle_u16(b, n, period, amplitude, centre, phase, symmetry, lo, hi);
        return morvak_m_waveform_square_u16(b, n, period, lo, hi, phase, symmetry);
    } else {
        if (wave == Wave::Cosine)
            return morvak_m_waveform_cosine_f32(b, n, period, amplitude, centre, phase, symmetry, lo, hi);
        if (wave == Wave::Triangle)
            return morvak_m_waveform_triangle_f32(b, n, period, amplitude, centre, phase, symmetry, lo, hi);
        return morvak_m_waveform_square_f32(b, n, period, lo, hi, phase, symmetry);
    }
}

struct WaveCase {
    double period;
    // For cosine and triangle the rising part of the period, for the square the part spent at the
    // high level.
    double symmetry;
    double phase;
    double amplitude; // fraction of the type's span (float: volts)
    double centre;    // fraction of the type's span (float: volts)
};

// Periods from below one sample to many; symmetries including both degenerate ends;
// amplitudes that do and do not reach the limits, and an upside-down one.
const WaveCase kWaveCases[] = {
    {37.3, 0.5, 0.0, 0.4, 0.5},     {1000.0, 0.2, 0.25, 0.45, 0.5},   {2.5, 0.9, 0.7, 0.3, 0.4},
    {7.0, 1.0, 0.1, 0.4, 0.5},      {123.456, 0.0, 0.9, 0.6, 0.5},    {0.37, 0.5, 0.3, 0.2, 0.6},
    {5000.0, 0.5, 0.99, -0.3, 0.5}, {64.0, 0.123456, 0.5, 0.4, 0.45},
};

// Count 0 covers the call that must change nothing; 70000 samples cover 14 whole periods even of
// the longest period, 5000.
const uint64_t kWaveformCounts[] = {0, 1, 3, 17, 1001, 70000};

template <typename T>
struct Limits {
    T lo;
    T hi;
    // Scales the fractions of a WaveCase to amplitudes and centres in sample units.
    double span;
};

template <typename T>
Limits<T> limitsFor()
{
    // The integer limits lie inside the type's range, 3 to 250 for uint8_t, so a fill that stopped
    // only at the ends of the type would be noticed. An amplitude of 0.6 around 0.5 is 127.5 +/-
    // 153 there and passes both limits.
    if constexpr (std::is_same_v<T, float>)
        return {-2.0f, 2.0f, 4.0};
    else
        return {std::numeric_limits<T>::min() + 3, std::numeric_limits<T>::max() - 5,
                double(std::numeric_limits<T>::max())};
}

template <typename T>
void checkAgainstModel(Wave wave, const WaveCase& c, uint64_t count)
{
    SCOPED_TRACE(testing::Message() << "period " << c.period << " symmetry " << c.symmetry << " count "
                                    << count);
    const Limits<T> lim = limitsFor<T>();
    // Moves the float range to start at -2, so a centre of 0.5 is -2 + 0.5 * 4 = 0 and an
    // amplitude of 0.4 is 1.6.
    const double offset = std::is_same_v<T, float> ? -2.0 : 0.0;
    const double amplitude = c.amplitude * lim.span;
    const double centre = offset + c.centre * lim.span;
    // One sample more than is asked for: it must still be 7 afterwards. It also keeps the buffer
    // from being empty when count is 0.
    std::vector<T> buffer(count + 1, T(7));
    double phase = c.phase;
    // The square gets levels that differ from the limits, 4 and 248 for uint8_t, so each level
    // must come from its own argument.
    const T low = wave == Wave::Square ? T(lim.lo + 1) : lim.lo;
    const T high = wave == Wave::Square ? T(lim.hi - 2) : lim.hi;
    ASSERT_EQ(fill<T>(wave, buffer.data(), count, c.period, amplitude, centre, &phase, c.symmetry, low, high),
              MORVAK_M_STATUS_SUCCESS);
    EXPECT_EQ(buffer[count], T(7)) << "wrote past the end";
    // The phase handed back is that of the sample after the last, compared exactly because the
    // next fill starts from it. With count 0 it must keep its very bits: a start such as 0.3 is
    // not a multiple of 2^-52, so even rounding it to the grid would show.
    if (count > 0)
        EXPECT_EQ(phase, phaseOf(c.phase, c.period, count));
    else
        EXPECT_EQ(phase, c.phase);
    // One level is allowed for integers, because a value close to a half can round either way when
    // it was computed in another precision. For float the allowance grows with the size of the
    // terms: amplitude 1.6 around 0 gives 8e-6.
    const double tolerance = std::is_same_v<T, float> ? 5e-6 * (std::abs(amplitude) + std::abs(centre)) : 1.0;
    for (uint64_t i = 0; i < count; ++i) {
        const double p = phaseOf(c.phase, c.period, i);
        if (wave == Wave::Square) {
            // No tolerance here: a sample is one of two levels, and the fixed-point phase says
            // exactly which.
            ASSERT_EQ(buffer[i], p < c.symmetry ? high : low) << "sample " << i;
            continue;
        }
        double expected = centre + amplitude * shape(wave, p, c.symmetry);
        // Limits come before rounding. The integer limits are whole numbers, so rounding cannot
        // leave them again.
        expected = std::min(std::max(expected, double(lim.lo)), double(lim.hi));
        if constexpr (!std::is_same_v<T, float>)
            expected = std::round(expected);
        ASSERT_NEAR(double(buffer[i]), expected, tolerance) << "sample " << i << " phase " << p;
    }
}

using Param = std::tuple<Wave, int /* 0 u8, 1 u16, 2 f32 */>;

class WaveformTest : public testing::TestWithParam<Param> {
protected:
    // Turns the run-time type number into a compile-time type by passing a zero of that type, from
    // which the callback recovers T with decltype. An ASSERT that fails in the callback ends only
    // the callback.
    template <typename F>
    void forType(F f)
    {
        switch (std::get<1>(GetParam())) {
        case 0:
            f(uint8_t());
            break;
        case 1:
            f(uint16_t());
            break;
        default:
            f(float());
            break;
        }
    }
    Wave wave() const { return std::get<0>(GetParam()); }
};

TEST_P(WaveformTest, MatchesTheModelForEveryCountAndShape)
{
    forType([&](auto t) {
        using T = decltype(t);
        for (const WaveCase& c : kWaveCases)
            for (uint64_t n : kWaveformCounts)
                checkAgainstModel<T>(wave(), c, n);
    });
}

TEST_P(WaveformTest, TwoFillsContinueExactlyAsOne)
{
    forType([&](auto t) {
        using T = decltype(t);
        const Limits<T> lim = limitsFor<T>();
        const double amplitude = 0.4 * lim.span;
        const double centre = std::is_same_v<T, float> ? 0.1 : 0.5 * lim.span;
        // The cuts fall inside a period of 97.1 samples, so the second fill must start in the
        // middle of the shape.
        for (uint64_t cut : {uint64_t(1), uint64_t(255), uint64_t(1000), uint64_t(4097)}) {
            std::vector<T> whole(6000), parts(6000);
            double p1 = 0.3;
            double p2 = 0.3;
            ASSERT_EQ(fill<T>(wave(), whole.data(), 6000, 97.1, amplitude, centre, &p1, 0.37, lim.lo, lim.hi),
                      0u);
            // p2 is the only link between the two parts: this call leaves the phase of sample cut
            // in it and the next one starts there.
            ASSERT_EQ(fill<T>(wave(), parts.data(), cut, 97.1, amplitude, centre, &p2, 0.37, lim.lo, lim.hi),
                      0u);
            ASSERT_EQ(fill<T>(wave(), parts.data() + cut, 6000 - cut, 97.1, amplitude, centre, &p2, 0.37,
                              lim.lo, lim.hi),
                      0u);
            // Exact equality, for float too: a sample may depend on its phase but not on its place
            // in the buffer or on the length of the fill.
            EXPECT_EQ(whole, parts) << "cut at " << cut;
            EXPECT_EQ(p1, p2);
        }
    });
}

TEST_P(WaveformTest, RefusesBadArgumentsAndWritesNothing)
{
    forType([&](auto t) {
        using T = decltype(t);
        const Limits<T> lim = limitsFor<T>();
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const double inf = std::numeric_limits<double>::infinity();
        struct Bad {
            const char* what;
            double period, symmetry, phase, amplitude, centre;
        };
        // Each row spoils one argument and leaves the others valid, so a refusal can be put down
        // to that argument.
        const Bad cases[] = {
            {"period 0", 0, 0.5, 0, 1, 1},
            {"period negative", -3, 0.5, 0, 1, 1},
            {"period NaN", nan, 0.5, 0, 1, 1},
            {"period infinite", inf, 0.5, 0, 1, 1},
            {"symmetry below 0", 10, -0.01, 0, 1, 1},
            {"symmetry above 1", 10, 1.01, 0, 1, 1},
            {"symmetry NaN", 10, nan, 0, 1, 1},
            {"phase NaN", 10, 0.5, nan, 1, 1},
            {"phase infinite", 10, 0.5, -inf, 1, 1},
        };
        for (const Bad& b : cases) {
            std::vector<T> buffer(5, T(9));
            // A copy for each row, since the fill takes a pointer that it may write through.
            double phase = b.phase;
            EXPECT_EQ(fill<T>(wave(), buffer.data(), 5, b.period, b.amplitude, b.centre, &phase, b.symmetry,
                              lim.lo, lim.hi),
                      MORVAK_M_STATUS_INVALID_ARGUMENT)
                << b.what;
            // The old contents must survive, so the arguments have to be checked before the first
            // sample is written.
            EXPECT_EQ(buffer, std::vector<T>(5, T(9))) << b.what;
        }
        // The square is left out because fill does not pass it an amplitude or a centre, and its
        // lo and hi are levels and not limits that must be in order.
        if (wave() != Wave::Square) {
            std::vector<T> buffer(5, T(9));
            double phase = 0;
            EXPECT_EQ(fill<T>(wave(), buffer.data(), 5, 10, inf, 1, &phase, 0.5, lim.lo, lim.hi),
                      MORVAK_M_STATUS_INVALID_ARGUMENT);
            EXPECT_EQ(fill<T>(wave(), buffer.data(), 5, 10, 1, nan, &phase, 0.5, lim.lo, lim.hi),
                      MORVAK_M_STATUS_INVALID_ARGUMENT);
            EXPECT_EQ(fill<T>(wave(), buffer.data(), 5, 10, 1, 1, &phase, 0.5, lim.hi, lim.lo),
                      MORVAK_M_STATUS_INVALID_ARGUMENT);
            EXPECT_EQ(buffer, std::vector<T>(5, T(9)));
        }
        double phase = 0.25;
        EXPECT_EQ(fill<T>(wave(), static_cast<T*>(nullptr), 3, 10, 1, 1, &phase, 0.5, lim.lo, lim.hi),
                  MORVAK_M_STATUS_NULL_POINTER);
        T one = T(9);
        EXPECT_EQ(fill<T>(wave(), &one, 1, 10, 1, 1, nullptr, 0.5, lim.lo, lim.hi),
                  MORVAK_M_STATUS_NULL_POINTER);
        // Count 0 is always a success and touches nothing, not even the phase.
        EXPECT_EQ(fill<T>(wave(), static_cast<T*>(nullptr), 0, 0, 1, 1, &phase, 7, lim.lo, lim.hi),
                  MORVAK_M_STATUS_SUCCESS);
        // The call above also had period 0 and symmetry 7, which are refused for other counts, so
        // the count has to be looked at before the other arguments.
        EXPECT_EQ(phase, 0.25);
    });
}

std::string paramName(const testing::TestParamInfo<Param>& info)
{
    static const char* waves[] = {"Cosine", "Triangle", "Square"};
    static const char* types[] = {"u8", "u16", "f32"};
    return std::string(waves[int(std::get<0>(info.param))]) + "_" + types[std::get<1>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(AllShapesAndTypes, WaveformTest,
                         testing::Combine(testing::Values(Wave::Cosine, Wave::Triangle, Wave::Square),
                                          testing::Values(0, 1, 2)),
                         paramName);

TEST(WaveformShape, SquareDutyCycleAndEndsOfSymmetry)
{
    // Period 10 from phase 0: the first symmetry * 10 samples of every period are high.
    std::vector<uint8_t> b(30);
    double phase = 0;
    ASSERT_EQ(morvak_m_waveform_square_u8(b.data(), 30, 10, 1, 200, &phase, 0.3), 0u);
    for (size_t i = 0; i < 30; ++i)
        EXPECT_EQ(b[i], i % 10 < 3 ? 200 : 1) << i;
    // The phase must be reset. A tenth is not a multiple of 2^-52, and its rounded step is 0.4
    // units too long, so 30 steps end 12 units past a whole period and not at 0.
    phase = 0;
    ASSERT_EQ(morvak_m_waveform_square_u8(b.data(), 30, 10, 1, 200, &phase, 1.0), 0u);
    EXPECT_EQ(b, std::vector<uint8_t>(30, 200));
    // No reset is needed for this one: with symmetry 0 no phase is below the symmetry, so every
    // sample is low wherever the fill starts.
    ASSERT_EQ(morvak_m_waveform_square_u8(b.data(), 30, 10, 1, 200, &phase, 0.0), 0u);
    EXPECT_EQ(b, std::vector<uint8_t>(30, 1));
}

TEST(WaveformShape, CosineAndTriangleKeyPoints)
{
    // Period 8 samples, symmetry 0.5: top at 0, centre at 2, bottom at 4, centre at 6.
    std::vector<float> c(8), t(8);
    // Amplitude 2 around centre 1 spans -1 to 3, well inside the limits of -10 and 10, so the
    // shape itself is compared.
    double pc = 0, pt = 0;
    ASSERT_EQ(morvak_m_waveform_cosine_f32(c.data(), 8, 8, 2, 1, &pc, 0.5, -10, 10), 0u);
    ASSERT_EQ(morvak_m_waveform_triangle_f32(t.data(), 8, 8, 2, 1, &pt, 0.5, -10, 10), 0u);
    // At sample 1 the phase is 0.125 and the angle a quarter of pi, which gives 1 + 2 * cos(pi /
    // 4) = 1 + sqrt(2); the triangle is at 1 + 2 * 0.5 = 2.
    const float cosine[]
        = {3, 1 + std::sqrt(2.0f), 1, 1 - std::sqrt(2.0f), -1, 1 - std::sqrt(2.0f), 1, 1 + std::sqrt(2.0f)};
    const float triangle[] = {3, 2, 1, 0, -1, 0, 1, 2};
    for (int i = 0; i < 8; ++i) {
        EXPECT_NEAR(c[i], cosine[i], 1e-5) << i;
        EXPECT_NEAR(t[i], triangle[i], 1e-5) << i;
    }
    // Symmetry 0.25: the fall lasts three quarters of the period, the rise one quarter.
    double p = 0;
    ASSERT_EQ(morvak_m_waveform_triangle_f32(t.data(), 8, 8, 1, 0, &p, 0.25, -10, 10), 0u);
    // The fall takes samples 0 to 6 in steps of a third. Sample 7 has phase 0.875, halfway through
    // the rise, hence 0.
    const float skewed[] = {1, 2.0f / 3, 1.0f / 3, 0, -1.0f / 3, -2.0f / 3, -1, 0};
    for (int i = 0; i < 8; ++i)
        EXPECT_NEAR(t[i], skewed[i], 1e-6) << i;
}

TEST(WaveformShape, PeriodTooShortForItsStepIsWholePeriodsPerSample)
{
    // 1 / period overflows: every sample is a whole number of periods on, so all sit at the
    // start phase.
    std::vector<uint8_t> b(5, 0);
    double phase = 0;
    ASSERT_EQ(morvak_m_waveform_triangle_u8(b.data(), 5, std::numeric_limits<double>::denorm_min(), 100, 100,
                                            &phase, 0.5, 0, 255),
              0u);
    // Phase 0 is the top of the triangle: 100 + 100 = 200.
    EXPECT_EQ(b, std::vector<uint8_t>(5, 200));
    EXPECT_EQ(phase, 0.0);
}

// The integer fills take the values the float fill gives, limited the same way, and round them
// (one half added in single precision, then truncated): with the same arguments an 8- or 16-bit
// fill is the float fill converted, to the last bit, whatever the instruction set or the way the
// loops are laid out.
TEST(WaveformShape, IntegerFillsAreTheFloatFillRounded)
{
    for (Wave wave : {Wave::Cosine, Wave::Triangle})
        for (const WaveCase& c : kWaveCases)
            for (uint64_t count : {uint64_t(1), uint64_t(255), uint64_t(1001), uint64_t(70000)}) {
                SCOPED_TRACE(testing::Message()
                             << "wave " << int(wave) << " period " << c.period << " count " << count);
                // Generic so that one body serves both integer types. The limits arrive as int and
                // are converted to T and to float, which gives both fills the same ones.
                const auto check = [&](auto t, double span, auto lo, auto hi) {
                    using T = decltype(t);
                    std::vector<T> integer(count);
                    std::vector<float> real(count);
                    double p1 = c.phase;
                    double p2 = c.phase;
                    // The span of the integer type is used for both fills, without the shift that
                    // float gets in checkAgainstModel, because the two must receive identical
                    // arguments.
                    const double amplitude = c.amplitude * span;
                    const double centre = c.centre * span;
                    ASSERT_EQ(fill<T>(wave, integer.data(), count, c.period, amplitude, centre, &p1,
                                      c.symmetry, T(lo), T(hi)),
                              0u);
                    ASSERT_EQ(fill<float>(wave, real.data(), count, c.period, amplitude, centre, &p2,
                                          c.symmetry, float(lo), float(hi)),
                              0u);
                    // Truncation after adding a half rounds to nearest here because the limits
                    // keep the values from being negative: 126.4 becomes 126 and 126.5 becomes
                    // 127.
                    for (uint64_t i = 0; i < count; ++i)
                        ASSERT_EQ(integer[i], static_cast<T>(static_cast<int32_t>(real[i] + 0.5f)))
                            << "sample " << i << " float " << real[i];
                };
                check(uint8_t(), 255.0, 3, 250);
                check(uint8_t(), 255.0, 0, 255);
                check(uint16_t(), 65535.0, 7, 65000);
            }
}

// ---- noise ---------------------------------------------------------------------------

template <typename T>
uint32_t noise(T* b, uint64_t n, T amount, T lo, T hi, uint64_t* state)
{
    if constexpr (std::is_same_v<T, uint8_t>)
        return morvak_m_add_noise_u8(b, n, amount, lo, hi, state);
    else if constexpr (std::is_same_v<T, uint16_t>)
        return morvak_m_add_noise_u16(b, n, amount, lo, hi, state);
    else
        return morvak_m_add_noise_f32(b, n, amount, lo, hi, state);
}

template <typename T>
class NoiseTest : public testing::Test {
};
using NoiseTypes = testing::Types<uint8_t, uint16_t, float>;
TYPED_TEST_SUITE(NoiseTest, NoiseTypes);

TYPED_TEST(NoiseTest, StaysWithinAmountAndLimitsWithAZeroMean)
{
    using T = TypeParam;
    // Level plus and minus amount stays inside lo and hi for each type, so the limits do not cut
    // and cannot pull the mean away from zero.
    const T amount = std::is_same_v<T, float> ? T(0.01) : T(std::is_same_v<T, uint8_t> ? 1 : 131);
    const T level = std::is_same_v<T, float> ? T(0.5) : T(std::is_same_v<T, uint8_t> ? 100 : 30000);
    const T lo = std::is_same_v<T, float> ? T(-1) : T(0);
    const T hi = std::is_same_v<T, float> ? T(1) : std::numeric_limits<T>::max();
    for (uint64_t n : {uint64_t(1), uint64_t(15), uint64_t(17), uint64_t(100001)}) {
        std::vector<T> b(n, level);
        ASSERT_EQ(noise<T>(b.data(), n, amount, lo, hi, nullptr), 0u);
        double sum = 0;
        double lowest = b[0], highest = b[0];
        for (T x : b) {
            // For the integer types the slack is far below one level, so these bounds are exact
            // there.
            ASSERT_GE(double(x), double(level) - double(amount) * (1 + 1e-6));
            ASSERT_LE(double(x), double(level) + double(amount) * (1 + 1e-6));
            sum += double(x) - double(level);
            lowest = std::min(lowest, double(x));
            highest = std::max(highest, double(x));
        }
        // Short runs are checked only for their bounds; their mean may lie anywhere in the range.
        // For 100001 uniform draws the mean strays by roughly 0.002 to 0.003 of the amount, so
        // 0.02 leaves a wide margin. For uint8_t with amount 1 the two checks on the ends mean
        // that 99 and 101 must both occur.
        if (n > 1000) {
            // Uniform: the mean is near zero and the draws reach both ends of the range.
            EXPECT_NEAR(sum / double(n), 0.0, double(amount) * 0.02);
            EXPECT_LT(lowest, double(level) - 0.9 * double(amount));
            EXPECT_GT(highest, double(level) + 0.9 * double(amount));
        }
    }
}

TYPED_TEST(NoiseTest, IsLimitedAndRepeatableFromAState)
{
    using T = TypeParam;
    // An amount of 5 around 11 would reach from 6 to 16, so these limits really cut.
    const T lo = T(10);
    const T hi = T(12);
    std::vector<T> b(1000, T(11)), again(1000, T(11));
    // Equal seeds in separate variables: each call advances its own state, and both the samples
    // and the final states must agree.
    uint64_t s1 = 42, s2 = 42;
    ASSERT_EQ(noise<T>(b.data(), 1000, T(5), lo, hi, &s1), 0u);
    ASSERT_EQ(noise<T>(again.data(), 1000, T(5), lo, hi, &s2), 0u);
    EXPECT_EQ(b, again);
    EXPECT_EQ(s1, s2);
    EXPECT_NE(s1, 42u) << "the state moves on";
    for (T x : b) {
        ASSERT_GE(x, lo);
        ASSERT_LE(x, hi);
    }
    std::vector<T> next(1000, T(11));
    // s1 still holds the state the first call left, so this continues the sequence and does not
    // repeat it.
    ASSERT_EQ(noise<T>(next.data(), 1000, T(5), lo, hi, &s1), 0u);
    EXPECT_NE(next, b) << "a moved state gives other noise";
}

TYPED_TEST(NoiseTest, RefusesBadArguments)
{
    using T = TypeParam;
    std::vector<T> b(4, T(3));
    EXPECT_EQ(noise<T>(b.data(), 4, T(1), T(5), T(2), nullptr), MORVAK_M_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(noise<T>(nullptr, 4, T(1), T(0), T(9), nullptr), MORVAK_M_STATUS_NULL_POINTER);
    EXPECT_EQ(noise<T>(nullptr, 0, T(1), T(0), T(9), nullptr), MORVAK_M_STATUS_SUCCESS);
    // A negative, NaN or infinite argument can be formed only for float, so these checks are
    // compiled for it alone.
    if constexpr (std::is_same_v<T, float>) {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        const float inf = std::numeric_limits<float>::infinity();
        EXPECT_EQ(noise<T>(b.data(), 4, -1.0f, 0, 9, nullptr), MORVAK_M_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(noise<T>(b.data(), 4, nan, 0, 9, nullptr), MORVAK_M_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(noise<T>(b.data(), 4, inf, 0, 9, nullptr), MORVAK_M_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(noise<T>(b.data(), 4, 1.0f, -inf, 9, nullptr), MORVAK_M_STATUS_INVALID_ARGUMENT);
    }
    // None of the calls above may have changed a sample, including the ones that were refused.
    EXPECT_EQ(b, std::vector<T>(4, T(3)));
}

// The bytes 8-bit noise gives from a seeded state, as a digest: taken once from the generator and
// kept, so that a faster loop must give the same noise to the last bit (the generator, the
// split of its draws and the limits). Integer arithmetic only: the same on every instruction set.
TEST(NoiseU8, SeededNoiseKeepsItsBytes)
{
    struct Case {
        uint64_t count;
        uint8_t amount;
        uint8_t lo;
        uint8_t hi;
    };
    // Counts around the generator's 128-sample rounds; amounts from none to the widest; limits that
    // do and do not cut.
    const Case cases[] = {{1, 1, 0, 255},       {127, 5, 0, 255},    {128, 0, 0, 255},    {129, 255, 0, 255},
                          {1000, 127, 10, 200}, {4099, 3, 100, 102}, {70000, 40, 0, 255}, {513, 200, 60, 60}};
    uint64_t hash = 0xcbf29ce484222325ull; // FNV-1a, 64 bits
    // Each step depends on the whole hash so far, so the digest changes with the order of the
    // bytes as well as with their values.
    const auto mix = [&hash](uint64_t byte) {
        hash ^= byte;
        hash *= 0x100000001b3ull;
    };
    // One state runs through all the cases, so the digest depends on their order: adding, moving
    // or resizing one changes the noise of those after it.
    uint64_t state = 0x0123456789ABCDEFull;
    for (const Case& c : cases) {
        std::vector<uint8_t> b(c.count);
        // 37 is odd, so the pattern goes through all 256 byte values before it repeats; i = 7
        // gives 270, stored as 14.
        for (uint64_t i = 0; i < c.count; ++i)
            b[i] = static_cast<uint8_t>(i * 37 + 11);
        ASSERT_EQ(morvak_m_add_noise_u8(b.data(), c.count, c.amount, c.lo, c.hi, &state), 0u);
        for (uint8_t x : b)
            mix(x);
        // The state goes in from its low byte up by shifting, which is independent of the
        // machine's byte order. It matters most for the last case, whose equal limits force each
        // sample to 60 and hide the draws.
        for (int shift = 0; shift < 64; shift += 8)
            mix((state >> shift) & 0xFF);
    }
    EXPECT_EQ(hash, 0xb63c59fd958babd1ull);
}

TEST(NoiseU8, DrawsEachOfTheThreeOffsetsEquallyOften)
{
    std::vector<uint8_t> b(30000, 100);
    ASSERT_EQ(morvak_m_add_noise_u8(b.data(), b.size(), 1, 0, 255, nullptr), 0u);
    int seen[3] = {0, 0, 0};
    // Amount 1 around 100 gives 99, 100 or 101, which become the indices 0, 1 and 2.
    for (uint8_t x : b)
        ++seen[x - 99];
    // 30000 draws over three offsets are 10000 each, with a standard deviation of about 82, so 600
    // allows for chance and still catches an uneven split.
    for (int k : seen)
        EXPECT_NEAR(k, 10000, 600);
}

} // namespace
