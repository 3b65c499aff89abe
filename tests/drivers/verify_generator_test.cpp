/*
 * Checks how requested generator settings become values that the QJ2 and QJ6 instruments can
 * produce. Each test builds a fixture that fills a capability record and creates a twin on it,
 * then compares the twin, or the routines behind it, with worked numbers. Where a routine also
 * gives clock codes, dividers or steps, a test computes the frequency back from them and expects
 * the returned value. Sweeps feed verified frequencies in a second time and expect them unchanged,
 * except where a QJ2 signal frequency crosses a band limit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "drivers/families.h"
#include "drivers/qj2/verify_generator_qj2.h"
#include "drivers/qj2/verify_qj2.h"
#include "drivers/qj6/verify_generator_qj6.h"
#include "special_values.h"

using namespace Morvak;

namespace {

using testvalues::Inf;
using testvalues::NaN;
// The numbers matter, not just the names: they are passed to the twins as they are, and the mode
// and the type index the capability record's frequencyMax.
constexpr int32_t SINE = 0, TRIANGLE = 1, SQUARE = 2, DC = 3, NOISE = 4, ARBITRARY = 5, PULSE = 6;
constexpr int32_t SIGNAL_FREQUENCY = 0, SAMPLE_FREQUENCY = 1;

// Owns a capability record together with the twin created on it. The twin is given the address of
// the record, so the record is declared first: members go in reverse order, and the fixture lets
// go of the twin before the record disappears.
struct Generator {
    explicit Generator(GeneratorCapabilityBuilder builder, GeneratorVerifyCreator creator)
    {
        // The record has to be filled before the creator receives it.
        builder(capabilities);
        verify = creator(&capabilities);
    }
    // A copy would hold a twin that was created on the record of the object it was copied from.
    Generator(const Generator&) = delete;
    Generator& operator=(const Generator&) = delete;

    GeneratorCapabilities capabilities;
    std::shared_ptr<AbstractHardwareGeneratorVerify> verify;
};

struct GeneratorQJ2 : Generator {
    GeneratorQJ2() : Generator(QJ2::buildGeneratorCapabilitiesQJ2, QJ2::createGeneratorVerifyQJ2) { }
};

struct GeneratorQJ6 : Generator {
    GeneratorQJ6() : Generator(QJ6::buildGeneratorCapabilitiesQJ6, QJ6::createGeneratorVerifyQJ6) { }
    // Gives access to calcFrequency, which the tests call on the QJ6 class itself. The cast to a
    // reference throws std::bad_cast if the creator made another class, so a wrong twin fails the
    // test instead of being misread.
    const QJ6::HardwareGeneratorVerifyQJ6& twin() const
    {
        return dynamic_cast<const QJ6::HardwareGeneratorVerifyQJ6&>(*verify);
    }
};

// Builds a geometric sweep: with 10 values per decade each is about 1.2589 times the one before.
// `from` and `perDecade` must be positive, because a start of 0 would stay 0 and the loop would
// not end. The rounding errors of the multiplications add up, so the last value may miss `to`
// slightly.
std::vector<double> frequencies(double from, double to, int perDecade)
{
    std::vector<double> values;
    for (double f = from; f <= to; f *= std::pow(10.0, 1.0 / perDecade))
        values.push_back(f);
    return values;
}

// ---- QJ2 ----

TEST(GeneratorQJ2, SignalFrequencyOfTheWorkedExample)
{
    GeneratorQJ2 gen;
    QJ2::FrequencyRecordQJ2 record;
    double f = 1000;
    QJ2::signalFrequencyQJ2(record, f, gen.capabilities);
    // Code 21 stands for entry 21 - 16 = 5 of the clock list further down, 5 MHz. One step is 5e6
    // / 2^23 = 0.596 Hz; 1000 / 0.596 = 1677.7 rounds to 1678 steps, which gives 1000.1659 Hz.
    EXPECT_EQ(record.clockCode, 21);
    EXPECT_EQ(record.low, 1678);
    EXPECT_EQ(record.high, 0);
    EXPECT_EQ(record.divider, 0);
    EXPECT_EQ(f, 1000.1659393310547);
    EXPECT_EQ(gen.verify->verifyFrequency(1000, SIGNAL_FREQUENCY, SINE, 0, 0), 1000.1659393310547);
}

// One request with the clock code, the stored divider and the resulting rate. Codes are written as
// sums: 16 + i is a base clock used directly, 32 + i is prescaler i followed by the divider.
struct SampleFrequencyCase {
    double request;
    uint8_t clockCode;
    uint16_t divider;
    double expected;
};

class SampleFrequencyQJ2 : public testing::TestWithParam<SampleFrequencyCase> { };

TEST_P(SampleFrequencyQJ2, ClockAndDivider)
{
    GeneratorQJ2 gen;
    QJ2::FrequencyRecordQJ2 record;
    // The routine replaces the request with the rate it reached, so a copy is passed.
    double f = GetParam().request;
    QJ2::sampleFrequencyQJ2(record, f, 4096, gen.capabilities);
    EXPECT_EQ(record.clockCode, GetParam().clockCode);
    EXPECT_EQ(record.divider, GetParam().divider);
    EXPECT_DOUBLE_EQ(f, GetParam().expected);
    // 4096 samples: an address step of 2^(23 - 12).
    EXPECT_EQ(record.low, 2048);
    EXPECT_EQ(record.high, 0);
}

// Apart from prescaler 5, the stored divider is one less than the effective one. For 3 MHz, 25 MHz
// / 3 MHz = 8.33 gives a divider of 8, stored as 7, and a rate of 3.125 MHz.
INSTANTIATE_TEST_SUITE_P(
    Cases, SampleFrequencyQJ2,
    testing::Values(SampleFrequencyCase {1e7, 4 + 16, 0, 1e7},                    // a base clock itself
                    SampleFrequencyCase {3e7, 1 + 16, 0, 5e7},                    // above every divided clock
                    SampleFrequencyCase {1e6, 1 + 32, 24, 1e6},                   // 25 MHz / 25
                    SampleFrequencyCase {3e6, 1 + 32, 7, 3.125e6},                // 25 MHz / 8
                    SampleFrequencyCase {0.5, 10 + 32, 19530, 19'531.25 / 19531}, // clamped to 1 Hz first
                    SampleFrequencyCase {1e9, 1 + 16, 0, 5e7}),                   // clamped to the maximum
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(GeneratorQJ2, AddressStepFollowsTheDataLength)
{
    GeneratorQJ2 gen;
    // The step is 2^23 divided by the data length, split into two 16-bit halves. Length 2 gives
    // 2^22 = 64 * 65536, so low is 0 and high is 64; length 0 is treated the same way. 262,144
    // samples give 32, and 3000 counts as 4096, which gives 2048.
    for (auto [length, low, high] : {std::tuple {0u, 0, 64}, std::tuple {2u, 0, 64},
                                     std::tuple {262'144u, 32, 0}, std::tuple {3000u, 2048, 0}}) {
        QJ2::FrequencyRecordQJ2 record;
        double f = 1e6;
        QJ2::sampleFrequencyQJ2(record, f, length, gen.capabilities);
        EXPECT_EQ(record.low, low) << length;
        EXPECT_EQ(record.high, high) << length;
    }
}

// `type` is unsigned here because the routine takes it so; `name` becomes part of the test's name
// and may hold only letters, digits and underscores.
struct DataLengthCase {
    const char* name;
    uint32_t type;
    double symmetry;
    uint32_t length;
    uint32_t expected;
};

class DataLengthQJ2 : public testing::TestWithParam<DataLengthCase> { };

TEST_P(DataLengthQJ2, PowerOfTwo)
{
    const auto& e = GetParam();
    EXPECT_EQ(QJ2::dataLengthQJ2(e.type, e.symmetry, e.length), e.expected);
}

// Square, DC and noise have fixed lengths whatever is asked: a square of 5 samples still gets
// 1024. Arbitrary data goes up to the next power of two between 2 and 262,144. For sine and
// triangle the length follows from the symmetry: the sine at 0.5 needs 51,471 samples and gets
// 65,536, while a symmetry of 0 or NaN takes the full memory.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataLengthQJ2,
    testing::Values(DataLengthCase {"square", SQUARE, 0.3, 5, 1024}, DataLengthCase {"dc", DC, 0, 100'000, 2},
                    DataLengthCase {"noise", NOISE, 0, 2, 262'144},
                    DataLengthCase {"arbitrary_3000", ARBITRARY, 0, 3000, 4096},
                    DataLengthCase {"arbitrary_1", ARBITRARY, 0, 1, 2},
                    DataLengthCase {"arbitrary_huge", ARBITRARY, 0, 4'000'000'000u, 262'144},
                    DataLengthCase {"sine_half", SINE, 0.5, 0, 65'536}, // 51471
                    DataLengthCase {"sine_no_symmetry", SINE, 0, 0, 262'144},
                    DataLengthCase {"sine_nan", SINE, NaN, 0, 262'144},
                    DataLengthCase {"triangle_half", TRIANGLE, 0.5, 0, 131'072}, // 102943
                    DataLengthCase {"triangle_mirrored", TRIANGLE, 0.9, 0, 262'144}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GeneratorQJ2, DataLengthOfAPulseIsUnsupported)
{
    // Caught by hand because the message is checked too, which EXPECT_THROW does not do.
    try {
        QJ2::dataLengthQJ2(PULSE, 0.5, 100);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unsupported signal type");
    }
    EXPECT_THROW(QJ2::dataLengthQJ2(static_cast<uint32_t>(-1), 0.5, 100), std::runtime_error);
}

TEST(GeneratorQJ2, TwinRules)
{
    GeneratorQJ2 gen;
    // A sine's offset moves in steps of 0.01, with ties away from zero, while the same 0.123
    // passes unchanged as a DC level.
    EXPECT_DOUBLE_EQ(gen.verify->verifyOffset(0.123, SINE, 1, false), 0.12);
    EXPECT_DOUBLE_EQ(gen.verify->verifyOffset(0.123, DC, 1, false), 0.123);
    EXPECT_DOUBLE_EQ(gen.verify->verifyOffset(-0.125, SINE, 1, false), -0.13);
    EXPECT_EQ(gen.verify->verifyDataLength(5, SQUARE), 1024u);
    EXPECT_EQ(gen.verify->verifyDataLength(3000, ARBITRARY), 4096u);
    EXPECT_EQ(gen.verify->verifyDataLength(1, ARBITRARY), 2u);
    EXPECT_EQ(gen.verify->verifyFrequency(1e6, SAMPLE_FREQUENCY, ARBITRARY, 4096, 0), 1e6);
    EXPECT_EQ(gen.verify->verifyFrequency(1e6, 2, ARBITRARY, 4096, 0), 0); // no such mode
    // A signal type outside the known ones gives 0, just like an unknown mode.
    EXPECT_EQ(gen.verify->verifyFrequency(1e6, SIGNAL_FREQUENCY, 9, 4096, 0), 0);
    EXPECT_EQ(gen.verify->version(), 8u);
    EXPECT_EQ(gen.verify->kind(), 8193u);
}

// Computes each frequency back from the codes alone, the way a reader of the record would have to,
// and expects exactly the value the routine returned. This catches a code and a frequency that
// were rounded differently.
TEST(GeneratorQJ2, RecordReproducesTheFrequency)
{
    GeneratorQJ2 gen;
    // Indexed by clock code less 16. Entry 0 is a filler, so that the clocks start at code 17.
    constexpr std::array<double, 15> clocks {0,        5e7,       2.5e7,       2e7,         1e7,
                                             5e6,      2.5e6,     1.25e6,      625'000,     156'250,
                                             39'062.5, 9'765.625, 2'441.40625, 610.3515625, 38.14697265625};
    for (double request : frequencies(1e-4, 1e8, 20)) {
        QJ2::FrequencyRecordQJ2 record;
        double f = request;
        QJ2::signalFrequencyQJ2(record, f, gen.capabilities);
        // The two limits also protect the index below: codes 17 to 30 reach entries 1 to 14 of the
        // 15. ASSERT leaves the test before a wrong code is used as an index.
        ASSERT_GE(record.clockCode, 17);
        ASSERT_LE(record.clockCode, 30);
        const double step = record.low + 65536.0 * record.high;
        EXPECT_EQ(clocks[record.clockCode - 16] * step / 8388608.0, f) << request;

        QJ2::FrequencyRecordQJ2 sample;
        double g = request;
        QJ2::sampleFrequencyQJ2(sample, g, 1024, gen.capabilities);
        double produced = 0;
        // From 32 on the clock is a prescaled one with a divider behind it. Behind prescaler 5 the
        // divider is stored as it is, behind the others it is stored less one.
        if (sample.clockCode >= 32) {
            const uint32_t p = QJ2::QJ2_PRESCALERS[sample.clockCode - 32];
            produced = QJ2::QJ2_BASE_CLOCK / p / (p == 5 ? sample.divider : sample.divider + 1.0);
        } else {
            // A base clock is used undivided, so a divider left in the record would be an error.
            ASSERT_EQ(sample.divider, 0);
            // Code 31 would be entry 15, one past the end of the list, so its clock is written out
            // here.
            produced = sample.clockCode == 31 ? 2.384185791015625 : clocks[sample.clockCode - 16];
        }
        EXPECT_EQ(produced, g) << request;
    }
}

// The phase accumulator keeps 10, 100 or 1000 steps of headroom below 1 Hz, below 100 Hz
// and above; a frequency that rounds across 1 Hz or 100 Hz is judged in the other band the
// second time.
int headroomBand(double f)
{
    // A limit belongs to the band above it: exactly 1 Hz is band 1 and exactly 100 Hz is band 2.
    return f < 1 ? 0 : f < 100 ? 1 : 2;
}

TEST(GeneratorQJ2, FrequencyVerifiedTwiceStaysPutWithinItsBand)
{
    GeneratorQJ2 gen;
    for (int32_t mode : {SIGNAL_FREQUENCY, SAMPLE_FREQUENCY})
        for (double request : frequencies(1e-4, 1e8, 50)) {
            const double once = gen.verify->verifyFrequency(request, mode, ARBITRARY, 1024, 0);
            // Bands exist for signal frequencies alone; in sample frequency mode each result has
            // to stay put.
            if (mode == SIGNAL_FREQUENCY && headroomBand(once) != headroomBand(request))
                continue;
            EXPECT_EQ(gen.verify->verifyFrequency(once, mode, ARBITRARY, 1024, 0), once)
                << "mode " << mode << " request " << request;
        }
}

TEST(GeneratorQJ2, FrequencyRoundedAcrossABandIsJudgedInTheOther)
{
    GeneratorQJ2 gen;
    // 100 Hz runs from the 625 kHz clock and comes out just below 100 Hz, where the 5 MHz
    // clock with 0.6 Hz steps is used.
    const double once = gen.verify->verifyFrequency(100, SIGNAL_FREQUENCY, SINE, 0, 0);
    // 625 kHz / 2^23 = 0.0745 Hz per step, and 100 / 0.0745 = 1342.2 gives 1342 steps or 99.987
    // Hz.
    EXPECT_EQ(once, 625'000.0 * 1342 / 8388608);
    // Judged in the lower band, 99.987 / 0.596 = 167.7 gives 168 steps or 100.136 Hz, so the
    // second pass moves the value back above 100 Hz.
    EXPECT_EQ(gen.verify->verifyFrequency(once, SIGNAL_FREQUENCY, SINE, 0, 0), 5e6 * 168 / 8388608);
}

// ---- QJ6 ----

TEST(GeneratorQJ6, AmplitudeStepsOfTheRange)
{
    GeneratorQJ6 gen;
    // With the third argument false the range index that follows is used as given, and the
    // amplitude is cut to it. With true the index is ignored and the range follows from the
    // amplitude, so smaller amplitudes are rounded in finer steps.
    EXPECT_DOUBLE_EQ(gen.verify->verifyAmplitude(1.23456, SINE, false, 2, 0, false), 1.235);
    EXPECT_DOUBLE_EQ(gen.verify->verifyAmplitude(1.23456, SINE, true, 0, 0, false), 1.235);     // range 12 V
    EXPECT_DOUBLE_EQ(gen.verify->verifyAmplitude(0.123456, SINE, true, 0, 0, false), 0.1235);   // range 1.2 V
    EXPECT_DOUBLE_EQ(gen.verify->verifyAmplitude(0.0123456, SINE, true, 0, 0, false), 0.01235); // 0.12 V
    EXPECT_DOUBLE_EQ(gen.verify->verifyAmplitude(0.5, SINE, false, 0, 0, false),
                     0.12); // clipped to the range
    EXPECT_DOUBLE_EQ(gen.verify->verifyAmplitude(NaN, SINE, true, 0, 0, false), 0);
    EXPECT_DOUBLE_EQ(QJ6::roundAmplitudeQJ6(1.23456, 7), 1.235); // beyond the list: the largest steps
}

TEST(GeneratorQJ6, OffsetEdgeTimeAndDataLengthSteps)
{
    GeneratorQJ6 gen;
    EXPECT_DOUBLE_EQ(gen.verify->verifyOffset(0.123456, SINE, 1, false), 0.1235);
    EXPECT_DOUBLE_EQ(gen.verify->verifyEdgeTime(1.23456789e-8, PULSE, 1e6, 0.5, 4e-7, 0), 1.234568e-8);
    // Edge time has a meaning for pulses; for a sine it is 0.
    EXPECT_EQ(gen.verify->verifyEdgeTime(1e-8, SINE, 1e6, 0.5, 4e-7, 0), 0);
    // Up to 131,072 samples any length is kept, as 131,071 shows; above that, lengths fall to
    // coarser steps: 131,073 becomes 131,072 and 200,001 becomes 200,000. The ends are 1 and
    // 67,108,864.
    EXPECT_EQ(gen.verify->verifyDataLength(200'001, ARBITRARY), 200'000u);
    EXPECT_EQ(gen.verify->verifyDataLength(131'073, ARBITRARY), 131'072u);
    EXPECT_EQ(gen.verify->verifyDataLength(131'071, ARBITRARY), 131'071u);
    EXPECT_EQ(gen.verify->verifyDataLength(0, ARBITRARY), 1u);
    EXPECT_EQ(gen.verify->verifyDataLength(1'000'000'000, ARBITRARY), 67'108'864u);
}

// Width in seconds at a signal frequency in hertz. A width has to leave at least one step of the
// period: at 10 Hz the period is 0.1 s, so 0.2 s becomes 0.1 - 1e-7 = 0.0999999 s. Frequency 0 has
// no period and gives 0.
struct WidthCase {
    double width;
    double frequency;
    double expected;
};

class WidthQJ6 : public testing::TestWithParam<WidthCase> { };

TEST_P(WidthQJ6, StepsThatSuitTheFrequency)
{
    GeneratorQJ6 gen;
    EXPECT_DOUBLE_EQ(gen.verify->verifyWidth(GetParam().width, PULSE, GetParam().frequency),
                     GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, WidthQJ6,
                         testing::Values(WidthCase {1.23456e-4, 10, 1.235e-4},    // 0.1 us steps at 10 Hz
                                         WidthCase {0.2, 10, 0.0999999},          // a period less one step
                                         WidthCase {0, 10, 1e-7},                 // at least one step
                                         WidthCase {1.23456e-4, 1e3, 1.23456e-4}, // 1 ns steps from 1 kHz
                                         WidthCase {4.4e-7, 1e6, 4.4e-7}, WidthCase {1e-7, 0, 0}));

TEST(GeneratorQJ6, SampleClockOfTheWorkedExample)
{
    uint64_t n = 0;
    // Returns a clock and, through n, the whole number that divides it to the request: 120 MHz /
    // 120 = 1 MHz. 240 MHz / 240 would give the same rate, so this also fixes which of the two is
    // chosen.
    EXPECT_EQ(QJ6::sampleClockQJ6(1e6, n), 1.2e8);
    EXPECT_EQ(n, 120u);
    EXPECT_EQ(QJ6::sampleClockQJ6(0, n), 2.4e8);
    // n = 0 says that no divider was found; the clock is then the full 240 MHz.
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(QJ6::sampleClockQJ6(NaN, n), 2.4e8);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(QJ6::sampleClockQJ6(5e8, n), 2.4e8); // faster than the clock: none beats the bound
    EXPECT_EQ(n, 0u);
    // One step of the fraction is 240 MHz / 2^30 = 0.22 Hz, which is why the tolerance is 0.3 Hz.
    EXPECT_NEAR(QJ6::sampleClockQJ6(2e8, n), 2e8, 0.3); // a 30-bit fraction of 240 MHz
    EXPECT_EQ(n, 1u);
}

TEST(GeneratorQJ6, PulseLength)
{
    // Takes the frequency and the pulse width. Zero, negative and NaN input gives the shortest
    // length, 1, and so no zero that a caller might divide by.
    EXPECT_EQ(QJ6::pulseLengthQJ6(0, 1e-6), 1u);
    EXPECT_EQ(QJ6::pulseLengthQJ6(1e6, 0), 1u);
    EXPECT_EQ(QJ6::pulseLengthQJ6(-1e6, 1e-7), 1u);
    EXPECT_EQ(QJ6::pulseLengthQJ6(NaN, 1e-7), 1u);
    // The longest waveform within the clock's samples per period (240 at 1 MHz) that holds
    // the duty cycle exactly: 119 of 238 samples, 59 of 236.
    EXPECT_EQ(QJ6::pulseLengthQJ6(1e6, 5e-7), 238u);
    EXPECT_EQ(QJ6::pulseLengthQJ6(1e6, 2.5e-7), 236u);
    // The duty cycle is 1e3 * 1e-5 = 1 %, and 1 % of 239,900 is 2,399 whole samples.
    EXPECT_EQ(QJ6::pulseLengthQJ6(1e3, 1e-5), 239'900u);
    // Periods longer than the waveform memory: at most 1,048,576 samples.
    EXPECT_EQ(QJ6::pulseLengthQJ6(1e-3, 1.0), 1'047'000u);
    // A duty cycle of 1e-12 is far below one sample in a million, so the whole memory is used.
    EXPECT_EQ(QJ6::pulseLengthQJ6(1e-3, 1e-9), 1'048'576u);
    // A duty cycle no whole waveform holds exactly: the closest one found.
    const uint64_t n = QJ6::pulseLengthQJ6(1e6, 1.0 / 3 * 1e-6);
    // A third is held by a length that is a multiple of 3; which multiple is left open.
    EXPECT_EQ(n % 3, 0u);
    EXPECT_LE(n, 240u);
}

class CalcFrequency : public testing::TestWithParam<std::tuple<int32_t, int32_t>> { };

// Sweeps the permitted band of a mode and signal type and rebuilds each frequency from the clock,
// the divider and the length that calcFrequency gives out. The result has to match the returned
// value after the same rounding.
TEST_P(CalcFrequency, ClockDividerAndLengthReproduceTheResult)
{
    GeneratorQJ6 gen;
    const auto [mode, type] = GetParam();
    const double top
        = gen.capabilities.frequencyMax[static_cast<std::size_t>(mode)][static_cast<std::size_t>(type)];
    for (double request :
         frequencies(gen.capabilities.frequencyMin[static_cast<std::size_t>(mode)], top, 10)) {
        // calcFrequency may change the length, so it is a fresh variable for each request. The
        // pulse width 0.3 / request keeps the duty cycle at 30 % over the whole sweep.
        uint64_t length = type == PULSE ? QJ6::pulseLengthQJ6(request, 0.3 / request) : 1000;
        double clock = 0;
        int32_t divider = -1;
        const double q = gen.twin().calcFrequency(request, mode, type, length, &clock, &divider);
        ASSERT_GT(q, 0) << request;
        EXPECT_GE(clock, 1.2e8);
        EXPECT_LE(clock, 2.4e8);
        // In signal frequency mode one period takes the whole waveform, so the clock is also
        // divided by the length. It is read after the call because the call may have shortened or
        // stretched it.
        const double samples = mode == SAMPLE_FREQUENCY ? 1.0 : static_cast<double>(length);
        // The divider is stored less one in a signed variable; the cast reads its upper half as
        // large positive numbers, and adding 1.0 as a double cannot wrap.
        const double produced = clock / ((static_cast<uint32_t>(divider) + 1.0) * samples);
        // Rounds to eight significant digits. For 1234.56789 the logarithm is 3.09, rounded up to
        // 4, so the scale is 10^4 and four decimals stay.
        const double scale = std::pow(10.0, 8 - std::ceil(std::log10(produced)));
        EXPECT_EQ(std::round(produced * scale) / scale, q) << request;
        // From 1 Hz on the clocks come close to every request (below, the longest divider
        // may not reach down).
        if (request >= 1.0) {
            EXPECT_NEAR(produced / request, 1.0, 1e-4) << request;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, CalcFrequency,
    testing::Values(std::tuple {SIGNAL_FREQUENCY, SINE}, std::tuple {SIGNAL_FREQUENCY, SQUARE},
                    std::tuple {SIGNAL_FREQUENCY, ARBITRARY}, std::tuple {SIGNAL_FREQUENCY, PULSE},
                    std::tuple {SAMPLE_FREQUENCY, NOISE}, std::tuple {SAMPLE_FREQUENCY, ARBITRARY}));

TEST(GeneratorQJ6, CalcFrequencyOfOtherModesIsZero)
{
    GeneratorQJ6 gen;
    uint64_t length = 1000;
    double clock = -1;
    int32_t divider = -1;
    EXPECT_EQ(gen.twin().calcFrequency(1e3, 2, SINE, length, &clock, &divider), 0);
    EXPECT_EQ(gen.twin().calcFrequency(0, SIGNAL_FREQUENCY, SINE, length, &clock, &divider), 0);
    EXPECT_EQ(gen.twin().calcFrequency(Inf, SIGNAL_FREQUENCY, SINE, length, &clock, &divider), 0);
    EXPECT_EQ(gen.twin().calcFrequency(1e9, SIGNAL_FREQUENCY, SINE, length, &clock, &divider), 0);
    // A refused request leaves both outputs as they were, so a caller must look at the returned 0
    // before using them.
    EXPECT_EQ(clock, -1);
    EXPECT_EQ(divider, -1);
}

TEST(GeneratorQJ6, SignalFrequencyWaveformLengths)
{
    GeneratorQJ6 gen;
    // A sine takes as many samples as 240 MHz delivers in one period, up to 262,144: 240,000 at 1
    // kHz and 6 at 35 MHz, where 6.86 would fit. Arbitrary data keeps its 1000 samples at 1 kHz,
    // but at 1 MHz that would take a 1 GHz clock, so 240 remain.
    for (auto [f, type, length] :
         {std::tuple {100.0, SINE, uint64_t {262'144}}, std::tuple {1e3, SINE, uint64_t {240'000}},
          std::tuple {3.5e7, SINE, uint64_t {6}}, std::tuple {1e7, SINE, uint64_t {24}},
          std::tuple {1.1e7, SQUARE, uint64_t {20}}, std::tuple {1e3, ARBITRARY, uint64_t {1000}},
          std::tuple {1e6, ARBITRARY, uint64_t {240}}}) {
        uint64_t l = 1000;
        // The clock and divider outputs may be null when just the length is wanted.
        gen.twin().calcFrequency(f, SIGNAL_FREQUENCY, type, l, nullptr, nullptr);
        EXPECT_EQ(l, length) << f;
    }
}

// Unlike the QJ2 sweep this one makes no exceptions. It runs up to 1 GHz, a signal frequency
// calcFrequency refuses for a sine, so the limiting of requests has to be stable too.
TEST(GeneratorQJ6, FrequencyVerifiedTwiceStaysPut)
{
    GeneratorQJ6 gen;
    for (auto [mode, type] : {std::tuple {SIGNAL_FREQUENCY, SINE}, std::tuple {SIGNAL_FREQUENCY, ARBITRARY},
                              std::tuple {SAMPLE_FREQUENCY, ARBITRARY}, std::tuple {SAMPLE_FREQUENCY, NOISE}})
        for (double request : frequencies(1e-7, 1e9, 20)) {
            const double once = gen.verify->verifyFrequency(request, mode, type, 1000, 0);
            EXPECT_EQ(gen.verify->verifyFrequency(once, mode, type, 1000, 0), once)
                << "mode " << mode << " type " << type << " request " << request;
        }
}

TEST(GeneratorQJ6, BurstSegmentCountDividesTheWaveformUsed)
{
    GeneratorQJ6 gen;
    // A 1 kHz sine is played from 240,000 samples: 7 segments lie between the divisors 6 and 8,
    // and a tie goes down.
    EXPECT_EQ(gen.verify->verifyBurstSegmentCount(7, SINE, SIGNAL_FREQUENCY, 1e3, 1000), 6u);
    // 9 lies between the divisors 8 and 10 of 240,000, and again the tie goes down. The data
    // length 1000 in the last argument plays no part for a sine.
    EXPECT_EQ(gen.verify->verifyBurstSegmentCount(9, SINE, SIGNAL_FREQUENCY, 1e3, 1000), 8u);
    // Arbitrary data in sample frequency mode keeps its length: 1000 has 8 as a divisor.
    EXPECT_EQ(gen.verify->verifyBurstSegmentCount(7, ARBITRARY, SAMPLE_FREQUENCY, 1e3, 1000), 8u);
    // Between the divisors 5 and 8 of 1000, 6 is nearer to 5 just as 7 is nearer to 8.
    EXPECT_EQ(gen.verify->verifyBurstSegmentCount(6, ARBITRARY, SAMPLE_FREQUENCY, 1e3, 1000), 5u);
    EXPECT_EQ(gen.verify->verifyBurstSegmentCount(0, SINE, SIGNAL_FREQUENCY, 1e3, 1000), 1u);
}

TEST(GeneratorQJ6, Identity)
{
    GeneratorQJ6 gen;
    EXPECT_EQ(gen.verify->version(), 8u);
    EXPECT_EQ(gen.verify->kind(), 8194u);
    EXPECT_EQ(gen.verify->stateSize(), 0u);
}

} // namespace
