// The demo signal generator: settings, position, every signal family in the three raw
// formats, noise bounds, and the recorded tables it plays.
#include "drivers/demo/sequences_demo.h"
#include "drivers/demo/signal_generator_demo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

namespace Morvak {
namespace {

using Range = Demo::DemoSignalGenerator::ValueRange;

// Checks the demo signal generator against values worked out by hand or read from the tables it
// plays. Tests configure a generator for one of three raw formats, choose a signal, fill a buffer
// and compare the samples, widened to double, with the expected voltages or codes. Position is the
// state that links the calls: a fill advances it, seek and setPosition replace it, and valueRange
// leaves it alone. Later tests check the recorded tables themselves and then that seeking by whole
// periods agrees with how the tables wrap.
struct Format {
    const char* name;
    int32_t rawType;
    int64_t codeMinimum, codeZero, codeMaximum;
};
// +-8 V ranges: 8 bits (1/16 V a code), 12 bits in 16-bit words, and volts.
const Format kU8 {"u8", 5, 0, 128, 255};
const Format kU16 {"u16", 6, 0, 2048, 4095};
// The codes are unused for floats: volts() and the limit checks branch on type 9 before they would
// read them.
const Format kF32 {"f32", 9, 0, 0, 0};

// This has to return void, because the ASSERT macros return without a value. A failed one leaves
// only this helper, and the calling test goes on.
void configure(Demo::DemoSignalGenerator& g, const Format& f, double rate, int32_t coupling = 0,
               double range = 8)
{
    g.setRawFormat(f.rawType, f.codeMinimum, f.codeZero, f.codeMaximum);
    ASSERT_TRUE(g.setSampleRate(rate));
    g.setCoupling(coupling);
    // Coupling 4 gets a range that starts at zero, so a range of 8 means 0 to 8 there and -8 to 8
    // otherwise.
    ASSERT_TRUE(g.setValueRange(coupling == 4 ? 0 : -range, range));
}

// Samples as doubles, whatever the format.
std::vector<double> fill(Demo::DemoSignalGenerator& g, const Format& f, uint64_t n, Range* range = nullptr)
{
    // 8-bit, 16-bit and float samples all convert to double without loss, so callers can compare
    // fills for exact equality.
    std::vector<double> out(n);
    Range r {};
    if (f.rawType == 5) {
        std::vector<uint8_t> b(n);
        r = g.generate(b.data(), n);
        std::copy(b.begin(), b.end(), out.begin());
    } else if (f.rawType == 6) {
        std::vector<uint16_t> b(n);
        r = g.generate(b.data(), n);
        std::copy(b.begin(), b.end(), out.begin());
    } else {
        std::vector<float> b(n);
        r = g.generate(b.data(), n);
        std::copy(b.begin(), b.end(), out.begin());
    }
    // The range stays in the raw unit of the format: codes for the integer types, volts for
    // floats.
    if (range)
        *range = r;
    return out;
}

// Volts of a sample value in format f (+-8 V).
double volts(const Format& f, double value)
{
    if (f.rawType == 9)
        return value;
    // For u8, code 160 gives (160 - 128) * 16 / 256 = 2 V; for u16, code 2304 gives 256 * 16 /
    // 4096 = 1 V.
    return (value - double(f.codeZero)) * 16.0 / double(f.codeMaximum + 1 - f.codeMinimum);
}

class PerFormat : public testing::TestWithParam<Format> { };

// The lambda turns the format's name into the test's suffix, so names must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Formats, PerFormat, testing::Values(kU8, kU16, kF32),
                         [](const testing::TestParamInfo<Format>& i) { return std::string(i.param.name); });

TEST_P(PerFormat, NoiselessSineFilledTwiceEqualsOneFill)
{
    // Triangle and square are covered here too, not just the sine of the test's name.
    for (int32_t signal :
         {Demo::DemoSignalType::SINE, Demo::DemoSignalType::TRIANGLE, Demo::DemoSignalType::SQUARE}) {
        Demo::DemoSignalGenerator a, b;
        for (Demo::DemoSignalGenerator* g : {&a, &b}) {
            configure(*g, GetParam(), 1e6);
            g->setSignal(signal);
            g->setAmplitude(2.0);
            g->setOffset(1.0);
            g->setSymmetry(0.3);
            g->setPhase(0.1);
            g->setFrequency(1234.5);
            g->setNoiseEnabled(false);
            // The start lies away from zero, and a period is about 810.04 samples, so the split
            // after 1777 samples falls inside a period.
            g->setPosition(98765);
        }
        const std::vector<double> whole = fill(a, GetParam(), 4000);
        std::vector<double> parts = fill(b, GetParam(), 1777);
        const std::vector<double> rest = fill(b, GetParam(), 4000 - 1777);
        parts.insert(parts.end(), rest.begin(), rest.end());
        // Equality is exact on purpose: a fill must depend on the position alone, and phase that
        // drifted or restarted at the split would show here.
        EXPECT_EQ(whole, parts) << "signal " << signal;
        EXPECT_EQ(a.position(), 98765u + 4000);
        EXPECT_EQ(b.position(), a.position());
    }
}

TEST_P(PerFormat, SineRisesFromItsCentreAndReportsItsRange)
{
    const Format& f = GetParam();
    Demo::DemoSignalGenerator g;
    configure(g, f, 1e6);
    g.setSignal(Demo::DemoSignalType::SINE);
    g.setAmplitude(2.0);
    g.setOffset(1.0);
    g.setFrequency(1000.0);
    g.setNoiseEnabled(false);
    Range r {};
    const std::vector<double> v = fill(g, f, 1000, &r);
    // The tolerance is one code, 0.0625 V for u8 and about 0.004 V for u16; floats only get room
    // for rounding.
    const double code = f.rawType == 9 ? 1e-5 : 16.0 / double(f.codeMaximum + 1 - f.codeMinimum);
    // 1000 samples at 1 MS/s are one period of 1 kHz, so steps of 25 check 40 points of it,
    // starting at the centre and going up.
    for (size_t i = 0; i < v.size(); i += 25)
        EXPECT_NEAR(volts(f, v[i]), 1.0 + 2.0 * std::sin(2 * M_PI * double(i) / 1000.0), code) << i;
    EXPECT_NEAR(volts(f, r.minimum), -1.0, code);
    EXPECT_NEAR(volts(f, r.maximum), 3.0, code);
}

TEST_P(PerFormat, NoiseStaysWithinTheStatedBoundsAroundTheSignal)
{
    const Format& f = GetParam();
    Demo::DemoSignalGenerator clean, noisy;
    for (Demo::DemoSignalGenerator* g : {&clean, &noisy}) {
        configure(*g, f, 1e6);
        g->setSignal(Demo::DemoSignalType::TRIANGLE);
        g->setAmplitude(3.0);
        g->setFrequency(777.0);
    }
    // Only one generator is silenced; the other relies on noise being on in a new generator.
    clean.setNoiseEnabled(false);
    Range quiet {}, loud {};
    const std::vector<double> a = fill(clean, f, 50000, &quiet);
    const std::vector<double> b = fill(noisy, f, 50000, &loud);
    // 8 bits: one code; 12 bits: 0.2 % of the span (8 codes); volts: 0.25 % of the span.
    const double amount = f.rawType == 5 ? 1 : f.rawType == 6 ? 8 : 16 * 0.0025;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        // The small factor allows for float rounding when the noise reaches its full amount.
        ASSERT_LE(std::abs(b[i] - a[i]), amount * (1 + 1e-6)) << i;
        ASSERT_GE(b[i], loud.minimum);
        ASSERT_LE(b[i], loud.maximum);
        sum += b[i] - a[i];
    }
    // The noise has to be centred: over 50,000 samples its mean may be off by at most 5 % of the
    // amount, which a one-sided rounding would exceed.
    EXPECT_NEAR(sum / double(a.size()), 0.0, amount * 0.05);
    // The reported range must widen by the full noise amount on both sides, whatever extremes the
    // random samples happened to reach.
    EXPECT_NEAR(loud.minimum, quiet.minimum - amount, 1e-6);
    EXPECT_NEAR(loud.maximum, quiet.maximum + amount, 1e-6);
}

TEST_P(PerFormat, ValueRangeWritesNothingAndKeepsThePosition)
{
    const Format& f = GetParam();
    Demo::DemoSignalGenerator g;
    configure(g, f, 1e6);
    g.setSignal(Demo::DemoSignalType::SQUARE);
    g.setPosition(42);
    Range filled {};
    fill(g, f, 10, &filled);
    EXPECT_EQ(g.position(), 52u);
    // Noise is still on, so this also shows that valueRange includes the same widening as the
    // range that generate returned.
    EXPECT_EQ(g.valueRange(), filled);
    EXPECT_EQ(g.position(), 52u);
}

TEST(DemoSignalGenerator, AcSquareRunsBetweenPlus1p6AndMinus0p4Volts)
{
    Demo::DemoSignalGenerator g;
    configure(g, kF32, 1e6, /* ACV */ 1);
    g.setSignal(Demo::DemoSignalType::SQUARE);
    g.setAmplitude(1.0);
    g.setOffset(5.0); // ignored with AC coupling
    // A square of 1 V that is high for 0.2 of the period has the mean 0.2 - 0.8 = -0.6 V. AC
    // coupling takes that away, which moves the levels from 1 and -1 to 1.6 and -0.4 V.
    g.setSymmetry(0.2);
    g.setFrequency(1000);
    g.setNoiseEnabled(false);
    Range r {};
    const std::vector<double> v = fill(g, kF32, 10000, &r);
    EXPECT_NEAR(r.minimum, -0.4, 1e-6);
    EXPECT_NEAR(r.maximum, 1.6, 1e-6);
    double sum = 0;
    for (double x : v) {
        // Samples must sit on one of the two levels; a value in between would mean a smoothed
        // edge.
        ASSERT_TRUE(std::abs(x - 1.6) < 1e-6 || std::abs(x + 0.4) < 1e-6) << x;
        sum += x;
    }
    // Edges here fall exactly on samples, so the odd one may go either way: a sample of
    // the 2 V step in 10,000 shifts the mean by 0.0002 V.
    EXPECT_NEAR(sum / double(v.size()), 0.0, 2.5e-4);
}

TEST(DemoSignalGenerator, NoneFillsCodeZeroOrTheRangeTopWithOhm)
{
    // No signal is selected, so this shows what a new generator plays.
    Demo::DemoSignalGenerator g;
    g.setNoiseEnabled(false);
    configure(g, kU8, 1e6, /* DCV */ 0);
    EXPECT_EQ(fill(g, kU8, 3), std::vector<double>(3, 128));
    // The range is now 0 to 8 V, and the fill moves from the zero code 128 to the top code 255.
    configure(g, kU8, 1e6, /* OHM */ 4);
    EXPECT_EQ(fill(g, kU8, 3), std::vector<double>(3, 255));
    configure(g, kF32, 1e6, /* OHM */ 4, 2000);
    Range r {};
    EXPECT_EQ(fill(g, kF32, 3, &r), std::vector<double>(3, 2000));
    EXPECT_EQ(r, (Range {2000, 2000}));
}

TEST(DemoSignalGenerator, SymmetryRoundsOnlyForTheSquare)
{
    Demo::DemoSignalGenerator g;
    g.setSignal(Demo::DemoSignalType::SQUARE);
    // The value is rounded to five decimals when it is set, by the signal selected at that moment,
    // so the signal has to be chosen first.
    ASSERT_TRUE(g.setSymmetry(0.123456));
    EXPECT_DOUBLE_EQ(g.getSymmetry(), 0.12346);
    g.setSignal(Demo::DemoSignalType::SINE);
    // It is set again after the switch because the stored value had already lost its last digit.
    ASSERT_TRUE(g.setSymmetry(0.123456));
    EXPECT_DOUBLE_EQ(g.getSymmetry(), 0.123456);
}

TEST(DemoSignalGenerator, RefusesValuesThatCannotBeSynthesised)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    Demo::DemoSignalGenerator g;
    // NaN compares false with everything, so a plain test for values below zero would let it
    // through; it needs its own case.
    for (double bad : {nan, inf, -inf, -0.5}) {
        EXPECT_FALSE(g.setAmplitude(bad)) << bad;
        EXPECT_FALSE(g.setFrequency(bad)) << bad;
        EXPECT_FALSE(g.setSymmetry(bad)) << bad;
        EXPECT_FALSE(g.setPhase(bad)) << bad;
        EXPECT_FALSE(g.setSampleRate(bad)) << bad;
    }
    // Offsets and range limits may be negative, so -0.5 is left out of this list.
    for (double bad : {nan, inf, -inf}) {
        EXPECT_FALSE(g.setOffset(bad));
        EXPECT_FALSE(g.setValueRange(bad, 1));
        EXPECT_FALSE(g.setValueRange(-1, bad));
    }
    // At frequency zero a period never ends, and at rate zero samples have no time, so zero is
    // refused for both.
    EXPECT_FALSE(g.setFrequency(0));
    EXPECT_FALSE(g.setSampleRate(0));
    EXPECT_FALSE(g.setSymmetry(1.5));
    EXPECT_FALSE(g.setPhase(1.0001));
    EXPECT_FALSE(g.setValueRange(2, 1));
    // The old values stay.
    EXPECT_EQ(g.getAmplitude(), 1.0);
    // Nothing above was accepted, so these are also the defaults of a new generator: 1 kHz, no
    // offset, symmetry 0.5 and phase 0.
    EXPECT_EQ(g.getFrequency(), 1000.0);
    EXPECT_EQ(g.getOffset(), 0.0);
    EXPECT_EQ(g.getSymmetry(), 0.5);
    EXPECT_EQ(g.getPhase(), 0.0);
}

TEST(DemoSignalGenerator, ExtremeButFiniteSettingsClipInsteadOfOverflowing)
{
    for (const Format& f : {kU8, kU16, kF32}) {
        Demo::DemoSignalGenerator g;
        configure(g, f, 1e9);
        g.setNoiseEnabled(false);
        // Converting a double that is out of range to an integer is undefined in C++, so the level
        // must be limited before it becomes a code. The order of the setters does not matter, as
        // finite values are accepted one by one.
        for (int32_t signal : {1, 2, 3, 4, 5, 100}) {
            g.setSignal(signal);
            ASSERT_TRUE(g.setAmplitude(1e300));
            ASSERT_TRUE(g.setOffset(-1e300));
            ASSERT_TRUE(g.setFrequency(1e-300));
            Range r {};
            const std::vector<double> v = fill(g, f, 100, &r);
            // Floats have no codes to stop at, so their limit is the configured range of 8 V
            // either way.
            const double lo = f.rawType == 9 ? -8 : double(f.codeMinimum);
            const double hi = f.rawType == 9 ? 8 : double(f.codeMaximum);
            for (double x : v) {
                ASSERT_GE(x, lo) << f.name << " signal " << signal;
                ASSERT_LE(x, hi) << f.name << " signal " << signal;
            }
            // 1e300 still fits a double but is beyond a float, so a range computed in float would
            // turn infinite here.
            EXPECT_TRUE(std::isfinite(r.minimum) && std::isfinite(r.maximum));
        }
    }
}

TEST(DemoSignalGenerator, UnknownSignalLeavesTheBufferButStillAddsNoise)
{
    Demo::DemoSignalGenerator g;
    configure(g, kU8, 1e6);
    g.setSignal(6);
    // The buffer is filled with 100 beforehand so that samples left alone can be told from samples
    // written as zero.
    std::vector<uint8_t> b(1000, 100);
    g.setNoiseEnabled(false);
    EXPECT_EQ(g.generate(b.data(), b.size()), (Range {0, 0}));
    EXPECT_EQ(b, std::vector<uint8_t>(1000, 100));
    g.setNoiseEnabled(true);
    // The range stays at zero even with noise on, so for an unknown signal it does not describe
    // the buffer.
    EXPECT_EQ(g.generate(b.data(), b.size()), (Range {0, 0}));
    EXPECT_NE(b, std::vector<uint8_t>(1000, 100));
    // One code of noise on top of the old content of 100 allows 99 to 101.
    for (uint8_t x : b)
        ASSERT_TRUE(x >= 99 && x <= 101);
}

TEST(DemoSignalGenerator, EightBitDcWithNoiseStaysWithinOneCode)
{
    Demo::DemoSignalGenerator g;
    configure(g, kU8, 1e6);
    g.setSignal(Demo::DemoSignalType::DC);
    // A code is 1/16 V, so 2 V lands on 128 + 32 = 160, the centre used below.
    g.setOffset(2.0); // 32 codes above zero
    for (double x : fill(g, kU8, 10000))
        ASSERT_LE(std::abs(x - 160), 1);
}

TEST(DemoSignalGenerator, DcSitsAtItsOffsetExceptWithAcCoupling)
{
    for (const Format& f : {kU8, kF32}) {
        Demo::DemoSignalGenerator g;
        // Signal, offset and noise are set before configure runs, so this also shows that a change
        // of format, rate or coupling keeps them.
        g.setSignal(Demo::DemoSignalType::DC);
        g.setOffset(2.0);
        g.setNoiseEnabled(false);
        configure(g, f, 1e6, /* DCV */ 0);
        // 2 V is a whole number of codes in u8, so the comparison can be exact.
        EXPECT_EQ(volts(f, fill(g, f, 1)[0]), 2.0) << f.name;
        configure(g, f, 1e6, /* ACV */ 1);
        EXPECT_EQ(volts(f, fill(g, f, 1)[0]), 0.0) << f.name;
    }
}

TEST(DemoSignalGenerator, TwoLineSequenceAtTenMegasamples)
{
    // One sample per 100 ns unit: the line of 101 falls after 28 samples, that of 100 after 34.
    for (auto [signal, high] : {std::pair {101, 28}, std::pair {100, 34}}) {
        Demo::DemoSignalGenerator g;
        configure(g, kF32, 1e7);
        // The two signals are the two bits of one table's level, which starts 3, 1, 0 at units 0,
        // 28 and 34. Signal 101 shows bit 1 and falls at 28; signal 100 shows bit 0 and falls at
        // 34.
        g.setSignal(signal);
        g.setAmplitude(5.0);
        g.setNoiseEnabled(false);
        Range r {};
        const std::vector<double> v = fill(g, kF32, 100, &r);
        for (int i = 0; i < high; ++i)
            ASSERT_EQ(v[i], 5.0) << signal << " sample " << i;
        EXPECT_EQ(v[high], 0.0) << signal;
        // These lines swing between zero and the amplitude, not to both sides of zero.
        EXPECT_EQ(r, (Range {0, 5}));
    }
}

struct SeekCase {
    int32_t signal;
    double frequency;
    double rate;
    // The target counted in periods of the signal from position zero; it may be a fraction.
    double periods;
    uint64_t expected;
};

class Seek : public testing::TestWithParam<SeekCase> { };

TEST_P(Seek, MovesToTheFractionOfTheSignalsPeriod)
{
    const SeekCase& c = GetParam();
    Demo::DemoSignalGenerator g;
    g.setSignal(c.signal);
    g.setFrequency(c.frequency);
    g.setSampleRate(c.rate);
    // Starting at 777 separates the outcomes: a seek that is ignored leaves 777, and one relative
    // to the current position would add to it.
    g.setPosition(777);
    g.seek(c.periods);
    EXPECT_EQ(g.position(), c.expected);
}

// The expected position is periods * period in seconds * rate, cut to a whole sample: the pattern
// gives 0.5 * 11.9 us * 1e7 = 59.5, so 59. Recorded signals use their table's period and ignore
// the frequency, as 300 does with 0.5 * 0.2 s * 1e6 = 100,000. Signals without a period go to 0,
// as do NaN and negative counts; an unknown signal stays put, and a result too large for 64 bits
// stops at the maximum.
INSTANTIATE_TEST_SUITE_P(Signals, Seek,
                         testing::Values(SeekCase {Demo::DemoSignalType::SINE, 1000, 1e6, 0.5, 500},
                                         SeekCase {Demo::DemoSignalType::SQUARE, 250, 1e6, 2.0, 8000},
                                         SeekCase {Demo::DemoSignalType::NONE, 1000, 1e6, 0.5, 0},
                                         SeekCase {Demo::DemoSignalType::DC, 1000, 1e6, 0.5, 0},
                                         SeekCase {Demo::DemoSignalType::PATTERN, 1000, 1e7, 0.5, 59},
                                         SeekCase {100, 1000, 1e7, 0.5, 50'000'000},
                                         SeekCase {300, 1000, 1e6, 0.5, 100'000},
                                         SeekCase {502, 1000, 1e8, 0.5, 1'000'000},
                                         SeekCase {700, 1000, 1e6, 1.0, 250'000},
                                         SeekCase {6, 1000, 1e6, 0.5, 777},
                                         SeekCase {Demo::DemoSignalType::SINE, 1000, 1e6,
                                                   std::numeric_limits<double>::quiet_NaN(), 0},
                                         SeekCase {Demo::DemoSignalType::SINE, 1000, 1e6, -3, 0},
                                         SeekCase {Demo::DemoSignalType::SINE, 1e-9, 1e9, 1e30,
                                                   std::numeric_limits<uint64_t>::max()}));

// Level of a table at a time in units: the row the time falls in.
uint32_t levelAt(const Demo::DemoSequenceTable& t, double units)
{
    units = std::fmod(units, double(t.periodUnits));
    // The last row is the answer when no later row starts after the time; it lasts until the
    // period wraps.
    size_t k = t.entries.size() - 1;
    // The comparison is strict, so a time equal to a row's start belongs to that row, and of two
    // rows with the same time the later one wins.
    for (size_t i = 1; i < t.entries.size(); ++i)
        if (t.entries[i].time > units) {
            k = i - 1;
            break;
        }
    return t.entries[k].level;
}

// A recorded line over one whole period at several rates: apart from a sample at each
// edge, every sample shows the row its time falls in. The serial line with a row of zero
// length (401) is the case where a segment's rounded length fell below zero.
class RecordedPeriod : public testing::TestWithParam<double> { };

TEST_P(RecordedPeriod, FollowsTheTableWithoutRunaways)
{
    const double rate = GetParam();
    const Demo::DemoSequenceTable& table = Demo::demoSequenceTable(Demo::DemoSequence::D);
    Demo::DemoSignalGenerator g;
    configure(g, kF32, rate);
    g.setSignal(401);
    g.setNoiseEnabled(false);
    // One whole period: 2,000,000 samples at 1e7 per second, 40,000 at 2e5.
    const auto n = static_cast<uint64_t>(rate * table.periodSeconds);
    const std::vector<double> v = fill(g, kF32, n);
    // Indexed by level: 0 is idle, 1 is high and 2 is low.
    const double volt[3] = {0.0, 3.3, -3.3};
    uint64_t mismatches = 0;
    for (uint64_t i = 0; i < n; ++i) {
        // The table has 1e7 units a second, so at 1 MS/s consecutive samples are 10 units apart.
        const uint32_t level = levelAt(table, double(i) / rate * table.unitsPerSecond());
        if (std::abs(v[i] - volt[std::min<uint32_t>(level, 2)]) > 1e-6)
            ++mismatches;
    }
    // The allowance is one sample per row, for edges that rounding moves to the neighbouring
    // sample. A stretch that ran on too long would exceed it at once.
    EXPECT_LE(mismatches, table.entryCount) << "rate " << rate;
    EXPECT_EQ(v.back(), 0.0) << "the period ends idle";
}

// The rates run from one table unit per sample (1e7) to 50 (2e5); 3.3e6 gives about 3.03, so its
// edges fall between samples.
INSTANTIATE_TEST_SUITE_P(Rates, RecordedPeriod, testing::Values(5e6, 1e7, 3.3e6, 2.5e6, 1e6, 2e5));

TEST(DemoSignalGenerator, PatternBelowOneSamplePerPeriodStillFillsTheBuffer)
{
    // 20 kS/s: the 11.9 us pattern is a quarter of a sample, so every stretch rounds to
    // nothing; each sample then takes the pattern level at its own time.
    Demo::DemoSignalGenerator g;
    configure(g, kU8, 2e4);
    g.setSignal(Demo::DemoSignalType::PATTERN);
    g.setAmplitude(2.0);
    g.setNoiseEnabled(false);
    // The start is not zero, so the level must come from the absolute position and not from the
    // index in the buffer.
    g.setPosition(3);
    const std::vector<double> v = fill(g, kU8, 500);
    // 2 V are 32 codes, so the three levels are 128 - 32, 128 and 128 + 32.
    const double codes[3] = {96, 128, 160};
    for (size_t i = 0; i < v.size(); ++i) {
        // Samples are 500 units apart. The first is at 3 * 500 = 1500 units, and 1500 - 12 * 119 =
        // 72 falls in the row that starts at 70.
        const double units = std::fmod(double(3 + i) / 2e4 * 1e7, 119.0);
        // Row 11 is the last one and applies when no later start is found, as in levelAt.
        size_t k = 11;
        for (size_t j = 1; j < 12; ++j)
            if (Demo::DemoPatternTable[j].time > units) {
                k = j - 1;
                break;
            }
        ASSERT_EQ(v[i], codes[std::min<int>(Demo::DemoPatternTable[k].level, 2)]) << i;
    }
}

TEST(DemoSignalGenerator, PatternPlaysThreeLevelsWithPeriod119Units)
{
    Demo::DemoSignalGenerator g;
    configure(g, kF32, 1e7); // one sample per unit
    g.setSignal(Demo::DemoSignalType::PATTERN);
    g.setAmplitude(2.0);
    g.setNoiseEnabled(false);
    Range r {};
    // 238 samples are two periods, so the wrap from the last row to the first is covered.
    const std::vector<double> v = fill(g, kF32, 238, &r);
    const double expect[3] = {-2.0, 0.0, 2.0};
    for (size_t i = 0; i < 238; ++i) {
        const size_t unit = i % 119;
        // Eleven rows last 10 units and the last one 9, which makes 119; unit 118 still gives row
        // 11.
        const size_t k = std::min<size_t>(unit / 10, 11);
        ASSERT_EQ(v[i], expect[Demo::DemoPatternTable[k].level]) << i;
    }
    EXPECT_EQ(r, (Range {-2, 2}));
}

TEST(DemoSignalGenerator, SettingPredicatesFollowTheSignalNumber)
{
    // Expected answers of the has... methods for one signal number, in the order in which they are
    // checked below.
    struct Row {
        int32_t signal;
        bool amplitude, frequency, offset, symmetry, phase, noise;
    };
    // 6 and 402 get false for everything. For 6 that includes noise, although generate still adds
    // noise to the buffer when it is on.
    const Row rows[] = {
        {0, false, false, false, false, false, false},   {1, true, true, true, true, true, true},
        {3, true, true, true, true, true, true},         {4, false, false, true, false, false, true},
        {5, true, false, false, false, false, true},     {101, true, false, false, false, false, true},
        {200, false, false, false, false, false, true},  {602, false, false, false, false, false, true},
        {800, false, false, false, false, false, true},  {6, false, false, false, false, false, false},
        {402, false, false, false, false, false, false},
    };
    for (const Row& r : rows) {
        Demo::DemoSignalGenerator g;
        g.setSignal(r.signal);
        EXPECT_EQ(g.hasAmplitude(), r.amplitude) << r.signal;
        EXPECT_EQ(g.hasFrequency(), r.frequency) << r.signal;
        EXPECT_EQ(g.hasOffset(), r.offset) << r.signal;
        EXPECT_EQ(g.hasSymmetry(), r.symmetry) << r.signal;
        EXPECT_EQ(g.hasPhase(), r.phase) << r.signal;
        EXPECT_EQ(g.hasNoiseEnabled(), r.noise) << r.signal;
    }
}

// ---- the tables ----------------------------------------------------------------------

struct TableShape {
    // A first list may be shorter than the table; only the rows it gives are compared, while the
    // last row is compared for all tables.
    Demo::DemoSequence sequence;
    double periodSeconds;
    uint64_t periodUnits;
    uint64_t entries;
    uint32_t maxLevel;
    std::vector<Demo::DemoSequenceEntry> first;
    Demo::DemoSequenceEntry last;
};

class SequenceShape : public testing::TestWithParam<TableShape> { };

TEST_P(SequenceShape, HasTheStatedHeaderRowsAndLevels)
{
    const TableShape& s = GetParam();
    const Demo::DemoSequenceTable& t = Demo::demoSequenceTable(s.sequence);
    EXPECT_EQ(t.periodSeconds, s.periodSeconds);
    EXPECT_EQ(t.periodUnits, s.periodUnits);
    EXPECT_EQ(t.entryCount, s.entries);
    EXPECT_EQ(t.reserved, 0u);
    // The row checks below index the entries, so a wrong size must stop the test before them.
    ASSERT_EQ(t.entries.size(), s.entries);
    for (size_t i = 0; i < s.first.size(); ++i) {
        EXPECT_EQ(t.entries[i].time, s.first[i].time) << "row " << i;
        EXPECT_EQ(t.entries[i].level, s.first[i].level) << "row " << i;
    }
    EXPECT_EQ(t.entries.back().time, s.last.time);
    EXPECT_EQ(t.entries.back().level, s.last.level);
    // A period has to start with a row at time zero, or the samples before the first row would
    // have no level.
    EXPECT_EQ(t.entries.front().time, 0u);
    // Equal times are allowed, since table D holds a row of zero length; only going backwards is
    // an error.
    for (size_t i = 1; i < t.entries.size(); ++i)
        ASSERT_GE(t.entries[i].time, t.entries[i - 1].time) << "row " << i;
    std::set<uint32_t> levels;
    for (const Demo::DemoSequenceEntry& e : t.entries)
        levels.insert(e.level);
    EXPECT_EQ(*levels.rbegin(), s.maxLevel);
    // Together with the maximum this proves that the levels have no gaps: with a maximum of 2
    // there must be three different ones, so 0, 1 and 2 all occur.
    EXPECT_EQ(levels.size(), s.maxLevel + 1);
}

// Period and units must be changed together, as their quotient is the length of a unit: 0.2 s /
// 2,000,000 = 100 ns. G and H pack the same number of units into 0.02 s, so theirs is 10 ns.
INSTANTIATE_TEST_SUITE_P(
    Tables, SequenceShape,
    testing::Values(
        TableShape {Demo::DemoSequence::TwoLine,
                    10.0,
                    100'000'000,
                    1110,
                    3,
                    {{0, 3}, {28, 1}, {34, 0}, {40, 2}, {47, 3}, {60, 2}},
                    {90'161'860, 3}},
        TableShape {Demo::DemoSequence::A,
                    0.2,
                    2'000'000,
                    173,
                    2,
                    {{0, 0}, {11451, 2}, {12492, 2}, {13533, 2}, {14574, 1}, {15615, 2}},
                    {414'510, 0}},
        TableShape {Demo::DemoSequence::B, 0.2, 2'000'000, 190, 2, {{0, 0}}, {425'961, 0}},
        TableShape {Demo::DemoSequence::C, 0.2, 2'000'000, 207, 2, {{0, 0}}, {431'686, 0}},
        TableShape {Demo::DemoSequence::D, 0.2, 2'000'000, 212, 2, {{0, 0}}, {438'453, 0}},
        TableShape {Demo::DemoSequence::E,
                    0.25,
                    2'500'000,
                    345,
                    2,
                    {{0, 2}, {1000, 1}, {1100, 2}, {1140, 2}},
                    {2'003'740, 0}},
        TableShape {Demo::DemoSequence::F, 0.2, 2'000'000, 370, 2, {{0, 0}}, {1'328'080, 0}},
        TableShape {
            Demo::DemoSequence::G, 0.02, 2'000'000, 542, 1, {{0, 0}, {400, 1}, {800, 1}}, {1'081'200, 0}},
        TableShape {Demo::DemoSequence::H, 0.02, 2'000'000, 840, 1, {{0, 0}}, {1'032'100, 0}}));

TEST(DemoSequences, CellLengthsAndTheZeroLengthRow)
{
    // Collects the different row lengths, leaving out the idle lead-in and the step to the last
    // row. For A the first length counted is 12492 - 11451 = 1041, not the 11451 before it.
    auto gaps = [](Demo::DemoSequence s) {
        std::set<uint32_t> g;
        const auto& e = Demo::demoSequenceTable(s).entries;
        for (size_t i = 1; i + 2 < e.size(); ++i) // the last row ends the recording
            g.insert(e[i + 1].time - e[i].time);
        return g;
    };
    EXPECT_EQ(gaps(Demo::DemoSequence::A), (std::set<uint32_t> {1041}));
    // 520 and 521 are the halves of a 1041 cell, split unevenly because times are whole units.
    EXPECT_EQ(gaps(Demo::DemoSequence::C), (std::set<uint32_t> {520, 521, 1041}));
    // The 0 is the row that shares its time with the next one, and 3123 is three cells of 1041.
    EXPECT_EQ(gaps(Demo::DemoSequence::D), (std::set<uint32_t> {0, 1041, 3123}));
    EXPECT_EQ(gaps(Demo::DemoSequence::F), (std::set<uint32_t> {520}));
    EXPECT_EQ(gaps(Demo::DemoSequence::G), (std::set<uint32_t> {400}));
    EXPECT_EQ(gaps(Demo::DemoSequence::H), (std::set<uint32_t> {50, 400}));
    // The last transition of G is to 0.
    const auto& g = Demo::demoSequenceTable(Demo::DemoSequence::G).entries;
    // The last row of G has level 0, as the shape test checks, so a 1 before it makes that row a
    // real edge.
    EXPECT_EQ(g[g.size() - 2].level, 1u);
}

// seek moves by the signal's period in seconds, while the player wraps each table at its
// period in table units: the two must agree, or seeking whole periods shifts what is played.
struct PeriodCase {
    const char* name;
    int32_t signal;
    // The rate must make the signal's period a whole number of samples, or the cut in seek would
    // shift the replay.
    double rate;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PeriodCase; without it a failure would print the raw bytes of the struct.
void PrintTo(const PeriodCase& c, std::ostream* os)
{
    *os << c.name;
}

class WholePeriodSeek : public testing::TestWithParam<PeriodCase> { };

TEST_P(WholePeriodSeek, LandsWhereThePlayStarted)
{
    const PeriodCase& c = GetParam();
    // Three periods are tried as well as one, so that a small error in the period adds up and
    // shows.
    for (double periods : {1.0, 3.0}) {
        Demo::DemoSignalGenerator start, seeked;
        for (Demo::DemoSignalGenerator* g : {&start, &seeked}) {
            configure(*g, kF32, c.rate);
            g->setSignal(c.signal);
            g->setAmplitude(2.0);
            g->setNoiseEnabled(false);
        }
        seeked.seek(periods);
        // If seek had left the position at zero, both fills would start alike and the comparison
        // below would prove nothing.
        ASSERT_GT(seeked.position(), 0u);
        // For the pattern at 1e8 the period is 1190 samples, so 3000 samples play it two and a
        // half times; for the longer tables they compare only the beginning.
        EXPECT_EQ(fill(seeked, kF32, 3000), fill(start, kF32, 3000)) << periods << " periods";
    }
}

// The pattern runs at 1, 2 and 10 samples a unit, which gives periods of 119, 238 and 1190
// samples. The two-line table lasts 10 s and uses a low rate, so its period is 1,000,000 samples.
INSTANTIATE_TEST_SUITE_P(
    Signals, WholePeriodSeek,
    testing::Values(PeriodCase {"Pattern", Demo::DemoSignalType::PATTERN, 1e7},
                    PeriodCase {"PatternTwoSamplesAUnit", Demo::DemoSignalType::PATTERN, 2e7},
                    PeriodCase {"PatternFast", Demo::DemoSignalType::PATTERN, 1e8},
                    PeriodCase {"TwoLine100", 100, 1e5}, PeriodCase {"TwoLine101", 101, 1e5},
                    PeriodCase {"SerialA200", 200, 1e6}, PeriodCase {"SerialA300", 300, 1e6},
                    PeriodCase {"SerialA400", 400, 1e6}, PeriodCase {"SerialB201", 201, 1e6},
                    PeriodCase {"SerialC301", 301, 1e6}, PeriodCase {"SerialD401", 401, 1e6},
                    PeriodCase {"CellsE700", 700, 1e6}, PeriodCase {"SerialF800", 800, 1e6},
                    PeriodCase {"BitsG500", 500, 1e7}, PeriodCase {"BitsG502", 502, 1e7},
                    PeriodCase {"BitsH600", 600, 1e7}, PeriodCase {"BitsH602", 602, 1e7}),
    [](const testing::TestParamInfo<PeriodCase>& i) { return std::string(i.param.name); });

} // namespace
} // namespace Morvak
