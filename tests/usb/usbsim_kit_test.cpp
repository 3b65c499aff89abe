// The simulator's acquisition kit: front end codes, signal shapes, the generator, the network
// under test measured through the channels, the trigger engine, and the clocks' timed jobs.
#include "blocked_time.h"
#include "eventually.h"
#include "kit/acquisition.h"
#include "simclock.h"
#include "simenv.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace UsbSim;
using Bytes = std::vector<uint8_t>;
constexpr double kPi = std::numbers::pi;

// ---- Front end ----

struct CodeCase {
    // Shown when a row fails, because volts and bytes alone do not say which layout was under
    // test.
    const char* name;
    CodeLayout layout;
    double volts;
    // The sample as it lies in the board's memory, first byte first; its length must equal the
    // layout's bytesPerSample.
    Bytes bytes;
};

// Each row takes one voltage through the block conversion, the single-code path and the store into
// bytes, so an error in scaling, clipping, alignment or byte order shows up in a row of its own.
TEST(KitFrontEnd, VoltsToCodesForEachLayoutAndResolution)
{
    // The fields are bits, bytes per sample, signed, left aligned and high byte first, in that
    // order.
    const CodeLayout ob8 {8, 1, false, false, false};
    const CodeLayout s8 {8, 1, true, false, false};
    const CodeLayout ob12le {12, 2, false, false, false};
    const CodeLayout ob12leftBe {12, 2, false, true, true};
    const CodeLayout s12le {12, 2, true, false, false};
    const CodeLayout s14leftBe {14, 2, true, true, true};
    const CodeLayout ob16be {16, 2, false, false, true};
    // With a range of 1 V, +0.5 V in 12 bits is 2048 + 1024 = 0xC00: stored low byte first as 00
    // 0C, or shifted left by 4 and high byte first as C0 00. Signed right-aligned codes carry
    // their sign into the unused bits, so -0.5 V is 0xFC00. +1 V would be one code too many and
    // clips to the highest one.
    const CodeCase table[] = {
        {"8 bit offset binary, 0 V", ob8, 0.0, {0x80}},
        {"8 bit offset binary, +half", ob8, 0.5, {0xC0}},
        {"8 bit offset binary, +full clips", ob8, 1.0, {0xFF}},
        {"8 bit offset binary, -full", ob8, -1.0, {0x00}},
        {"8 bit offset binary, far above", ob8, 7.0, {0xFF}},
        {"8 bit offset binary, far below", ob8, -7.0, {0x00}},
        {"8 bit signed, 0 V", s8, 0.0, {0x00}},
        {"8 bit signed, -half", s8, -0.5, {0xC0}},
        {"8 bit signed, -full", s8, -1.0, {0x80}},
        {"8 bit signed, +full clips", s8, 1.0, {0x7F}},
        {"12 bit right LE, 0 V", ob12le, 0.0, {0x00, 0x08}},
        {"12 bit right LE, +half", ob12le, 0.5, {0x00, 0x0C}},
        {"12 bit right LE, far above", ob12le, 2.0, {0xFF, 0x0F}},
        {"12 bit left BE, +half", ob12leftBe, 0.5, {0xC0, 0x00}},
        {"12 bit left BE, +full", ob12leftBe, 1.0, {0xFF, 0xF0}},
        {"12 bit signed right LE, -half", s12le, -0.5, {0x00, 0xFC}},
        {"12 bit signed right LE, +full", s12le, 1.0, {0xFF, 0x07}},
        {"14 bit signed left BE, -full", s14leftBe, -1.0, {0x80, 0x00}},
        {"14 bit signed left BE, one LSB", s14leftBe, 1.0 / 8192, {0x00, 0x04}},
        {"16 bit offset binary BE, +quarter", ob16be, 0.25, {0xA0, 0x00}},
        {"16 bit offset binary BE, +full", ob16be, 1.0, {0xFF, 0xFF}},
    };
    for (const auto& row : table) {
        FrontEndSettings settings;
        settings.range = 1.0;
        settings.layout = row.layout;
        FrontEnd fe(settings);
        const float v = float(row.volts);
        uint16_t word = 0;
        fe.convert(&v, 1, 1e-6, &word);
        // The bulk conversion and the one-code path agree.
        EXPECT_EQ(word, fe.word(fe.code(row.volts))) << row.name;
        // The buffer is as long as one sample of the layout, so a one-byte layout is compared with
        // one byte and no high byte.
        Bytes bytes(row.layout.bytesPerSample);
        fe.store(word, bytes.data());
        EXPECT_EQ(bytes, row.bytes) << row.name;
    }
}

// The input is (volts + offset) * trim and only then clipped. Clipping first would give other
// codes as soon as an offset or a trim brings a voltage back into range or pushes it out.
TEST(KitFrontEnd, OffsetAndTrimActBeforeTheClipping)
{
    FrontEndSettings settings;
    settings.range = 1.0;
    settings.offsetVolts = 0.25;
    settings.gainTrim = 2.0;
    FrontEnd fe(settings);
    const float volts[] = {0.0f, -0.25f, 0.5f, -1.0f};
    uint16_t words[4];
    fe.convert(volts, 4, 1e-6, words);
    EXPECT_EQ(words[0], 0xC0); // (0 + 0.25) * 2 = 0.5
    EXPECT_EQ(words[1], 0x80);
    EXPECT_EQ(words[2], 0xFF); // 1.5 clips
    EXPECT_EQ(words[3], 0x00); // -1.5 clips
    // volts() runs the same steps backwards: 0xC0 is +0.5 of the range, divided by the trim 0.25,
    // less the offset 0 V at the input.
    EXPECT_NEAR(fe.volts(0xC0), 0.0, 1e-12);
}

// A constant 1 V goes through the AC coupling as one block. The first sample must pass whole, and
// the following ones decay by a factor of exp(-2 pi * 100 * 1e-4), about 0.939, per sample.
TEST(KitFrontEnd, AcCouplingLetsADcStepDecayWithItsCorner)
{
    FrontEndSettings settings;
    settings.range = 2.0;
    settings.coupling = Coupling::Ac;
    settings.acCornerHz = 100.0;
    settings.layout = {16, 2, false, false, false};
    FrontEnd fe(settings);
    const double dt = 1e-4;
    std::vector<float> step(200, 1.0f);
    std::vector<uint16_t> words(step.size());
    fe.convert(step.data(), step.size(), dt, words.data());
    // One code of the 16-bit layout over -2..+2 V, about 61 microvolts, is the tolerance. By
    // sample 199 the decay is below it, so that sample checks that the output settles at 0 V.
    const double lsb = 2.0 / 32768;
    for (size_t n : {0u, 1u, 10u, 50u, 199u})
        EXPECT_NEAR(fe.volts(words[n]), std::exp(-2 * kPi * 100.0 * dt * double(n)), lsb) << n;

    // With the input grounded the 1 V still passed in must not show: 0x8000 is 0 V in 16-bit
    // offset binary. The same object is configured again, so no decay from the AC run may remain.
    settings.coupling = Coupling::Ground;
    fe.configure(settings);
    fe.convert(step.data(), 1, dt, words.data());
    EXPECT_EQ(words[0], 0x8000);
}

TEST(KitFrontEnd, CalibrationMapGivesTheFixturesRawCodes)
{
    FrontEnd fe;
    // The points are given out of order and with a bend at 0 V: 130 codes per volt above it and
    // 110 below. So 0.5 V is 120 + 65 = 185 and -0.5 V is 120 - 55 = 65.
    fe.setCalibration(CalibrationMap::fromRawCodes({{1.0, 250.0}, {-1.0, 10.0}, {0.0, 120.0}}));
    EXPECT_EQ(fe.code(0.0), 120u);
    EXPECT_EQ(fe.code(0.5), 185u);
    EXPECT_EQ(fe.code(-0.5), 65u);
    EXPECT_EQ(fe.code(3.0), 250u); // clipped at the range first
    const float v = 0.5f;
    uint16_t word = 0;
    // The block conversion has to follow the same map as code(), which gave 185 for this voltage
    // above.
    fe.convert(&v, 1, 1e-6, &word);
    EXPECT_EQ(word, 185);
}

// A block converted through a one-segment calibration gives, word for word, what each sample
// converted alone through code() and word() gives: NaN, infinities, the range's ends and beyond,
// a code's half, with an offset and a trim, in each layout a board uses.
TEST(KitFrontEnd, TwoPointCalibrationBlockMatchesEachSampleAlone)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> volts {0.0f, 0.5f, -0.5f, 0.999f, 1.0f,   -1.0f,     1.5f,      -3.0f,
                              nan,  inf,  -inf,  1e-7f,  -1e-7f, 0.123456f, -0.87654f, 0.0009765625f};
    // The ramp runs from -1.25 to +1.25 V, so both its ends lie outside the range and the clipping
    // happens inside a long block as well as in the hand-picked values.
    for (int i = 0; i < 64; ++i) // a ramp across the range, longer than any vector step
        volts.push_back(-1.25f + 2.5f * float(i) / 63.0f);
    struct Case {
        CodeLayout layout;
        double offset, trim;
        std::vector<std::pair<double, double>> points;
    };
    // The cases mix falling and rising order of the points, fractional codes, signed and unsigned,
    // left and right alignment. The fourth has points at -0.5 and +0.5 V alone, so the samples
    // beyond them also have to agree between the two paths.
    const Case cases[] = {
        {{12, 2, false, true, false}, 0.0, 1.0, {{-1.0, 2048.0 * 2 - 4051.0}, {1.0, 4051.0}}},
        {{14, 2, false, true, false}, 0.03125, 0.98, {{1.0, 16000.0}, {-1.0, 300.5}}},
        {{16, 2, true, true, false}, -0.1, 1.02, {{-1.0, 0.0}, {1.0, 65535.0}}},
        {{12, 2, true, false, false}, 0.2, 1.0, {{-0.5, 100.0}, {0.5, 4000.0}}},
        {{8, 1, false, false, false}, 0.0, 1.0, {{-1.0, 0.25}, {1.0, 254.75}}},
    };
    for (const Case& c : cases) {
        FrontEndSettings settings;
        settings.range = 1.0;
        settings.layout = c.layout;
        settings.offsetVolts = c.offset;
        settings.gainTrim = c.trim;
        FrontEnd fe(settings);
        fe.setCalibration(CalibrationMap::fromRawCodes(c.points));
        std::vector<uint16_t> block(volts.size());
        fe.convert(volts.data(), volts.size(), 1e-6, block.data());
        for (size_t i = 0; i < volts.size(); ++i) {
            // NaN counts as 0 V at the input, before offset and trim, so it still gets the offset.
            // Since code() takes the voltage after both, the expected value applies them by hand.
            const double in = std::isnan(volts[i]) ? 0.0 : double(volts[i]);
            EXPECT_EQ(block[i], fe.word(fe.code((in + c.offset) * c.trim)))
                << c.layout.bits << " bits, sample " << i << " = " << volts[i];
        }
    }
}

// ---- Signals ----

double reference(const SignalSpec& s, double t)
{
    // An independent, one-sample-at-a-time definition of each shape to hold the renderer against.
    // The phase is in radians and becomes a fraction of a period: pi / 3 is 1/6. Subtracting the
    // floor keeps p from 0 up to 1 for negative times too.
    const double p0 = s.frequency * t + s.phase / (2 * kPi);
    const double p = p0 - std::floor(p0);
    double shape = 0.0;
    switch (s.shape) {
    case Waveform::Sine:
        shape = std::sin(2 * kPi * p);
        break;
    case Waveform::Triangle:
        // The triangle starts at -1, reaches +1 at p = symmetry and is back at -1 at the period's
        // end. With symmetry 0.3 it passes 0 at p = 0.15.
        shape = p < s.symmetry ? -1 + 2 * p / s.symmetry : 1 - 2 * (p - s.symmetry) / (1 - s.symmetry);
        break;
    case Waveform::Square:
        shape = p < s.symmetry ? 1.0 : -1.0;
        break;
    case Waveform::Arbitrary:
        // A table value is held until the next one, without interpolation: with five values p =
        // 0.5 gives index 2.
        shape = s.table[static_cast<size_t>(p * double(s.table.size()))];
        break;
    default:
        break;
    }
    return s.offset + s.amplitude * shape;
}

TEST(KitSignals, EachWaveformFollowsItsReference)
{
    const std::vector<float> table {0.0f, 1.0f, 0.5f, -1.0f, -0.25f};
    std::vector<SignalSpec> specs(5);
    specs[0].shape = Waveform::Sine;
    specs[1].shape = Waveform::Triangle;
    specs[1].symmetry = 0.3;
    specs[2].shape = Waveform::Square;
    specs[2].symmetry = 0.25;
    specs[3].shape = Waveform::Dc;
    specs[4].shape = Waveform::Arbitrary;
    specs[4].table = table;
    // An arbitrary signal repeats at tableRate divided by the table's length. 5,000 values a
    // second over 5 values is 1 kHz, which agrees with the frequency that reference() uses.
    specs[4].tableRate = 5 * 1000.0;
    for (auto& s : specs) {
        s.frequency = 1000.0;
        s.amplitude = 2.0;
        s.offset = 0.5;
        s.phase = kPi / 3;
    }
    const double dt = 1.0 / 997e3; // no sample on an edge
    for (const auto& spec : specs) {
        // One block of 3,000 samples covers about three periods from a start time that is not 0,
        // so both the starting phase and the wrap between periods are checked.
        SignalSource source(spec);
        std::vector<float> out(3000);
        source.render(nullptr, 0.0123, dt, out.data(), out.size());
        for (size_t i = 0; i < out.size(); ++i) {
            // A DC source ignores amplitude, frequency and phase, which leaves the offset of 0.5.
            const double want = spec.shape == Waveform::Dc ? 0.5 : reference(spec, 0.0123 + dt * double(i));
            ASSERT_NEAR(out[i], want, 2e-4) << int(spec.shape) << " sample " << i;
        }
    }
}

TEST(KitSignals, SeededNoiseRepeatsAndStaysWithinItsAmplitude)
{
    SignalSpec spec;
    spec.shape = Waveform::Noise;
    spec.amplitude = 0.1;
    spec.offset = 1.0;
    spec.seed = 42;
    std::vector<float> a(1000), b(1000), c(1000);
    // Each call makes a new source, so the sequence starts again from the seed; a source that was
    // kept would continue its noise instead of repeating it.
    SignalSource(spec).render(nullptr, 0.0, 1e-6, a.data(), a.size());
    SignalSource(spec).render(nullptr, 0.0, 1e-6, b.data(), b.size());
    spec.seed = 43;
    SignalSource(spec).render(nullptr, 0.0, 1e-6, c.data(), c.size());
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    // Offset 1.0 and amplitude 0.1 bound the noise to 0.9..1.1; the extra 1e-6 allows for float
    // rounding at the ends.
    for (float v : a)
        ASSERT_TRUE(v >= 0.9f - 1e-6f && v <= 1.1f + 1e-6f) << v;
}

// The complex amplitude of bin k of x (length n).
std::complex<double> bin(const std::vector<double>& x, size_t k)
{
    // The sum is not divided by the length. A cosine of amplitude A over whole periods gives A * n
    // / 2, so callers either scale by 2 / n or take the ratio of two bins.
    std::complex<double> sum;
    for (size_t i = 0; i < x.size(); ++i)
        sum += x[i] * std::polar(1.0, -2 * kPi * double(k) * double(i) / double(x.size()));
    return sum;
}

TEST(KitSignals, EveryHarmonicOfASquareThroughALowPassIsTheModelsResponse)
{
    SignalSpec spec;
    spec.shape = Waveform::Square;
    spec.frequency = 1000.0;
    NetworkModel low {NetworkModel::LowPass, 2500.0};
    const size_t n = 4000;
    // With exactly one period in the block, bin k is the k-th harmonic and nothing leaks into its
    // neighbours.
    const double dt = 1.0 / (spec.frequency * double(n)); // one period
    SignalSource source(spec);
    std::vector<float> filtered(n);
    // The block starts at time 0, yet it must already be the settled periodic output: a start-up
    // transient inside this one period would change the bins.
    source.render(&low, 0.0, dt, filtered.data(), n);
    const std::vector<double> y(filtered.begin(), filtered.end());
    // The square's odd harmonics: 4 / (pi k) sin(2 pi k f t); bin k holds n / 2 of each
    // harmonic's complex amplitude, turned by -pi / 2 for a sine.
    for (size_t k : {1u, 3u, 5u, 11u}) {
        const std::complex<double> square = std::polar(4.0 / (kPi * double(k)), -kPi / 2);
        // Scaling by 2 / n gives the harmonic's amplitude, and dividing by the unfiltered square's
        // harmonic leaves the network's response at k kHz.
        const std::complex<double> h = bin(y, k) * 2.0 / double(n) / square;
        EXPECT_NEAR(std::abs(h), low.magnitude(1000.0 * double(k)), 1e-3) << k;
        // The remainder folds the difference into -pi..pi, so two equal angles a full turn apart
        // still compare as equal.
        EXPECT_NEAR(std::remainder(std::arg(h) - low.phase(1000.0 * double(k)), 2 * kPi), 0.0, 1e-3) << k;
    }
}

// A played table keeps its filtered period across new levels, and makes it again for a new
// rate: after each change the output is, to the bit, that of a source made with the new values.
TEST(KitSignals, NewLevelsOfAFilteredTableMatchAFreshSourceBitForBit)
{
    SignalSpec spec;
    spec.shape = Waveform::Arbitrary;
    spec.table = {0.0f, 1.0f, 0.5f, -1.0f, -0.25f};
    spec.tableRate = 5000.0;
    // After kind and corner come the gain, 1.0, and a delay of 10 microseconds; the delay makes
    // the filtered period differ from the table by more than its smoothing.
    const NetworkModel low {NetworkModel::LowPass, 2500.0, 1.0, 1e-5};
    const size_t n = 700;
    const double dt = 1.0 / 350'000.0;
    SignalSource played(spec);
    std::vector<float> out(n), fresh(n);
    // This first render lets the source build its filtered period. Without it the loop would begin
    // with a source that has nothing to keep.
    played.render(&low, 0.0, dt, out.data(), n);
    struct Levels {
        double rate, amplitude, offset, phase;
    };
    // The first two steps change levels at the old rate, the third changes just the rate, and the
    // last changes levels at the new rate. This covers both the reuse of the filtered period and
    // its rebuilding.
    for (const Levels& l : {Levels {5000.0, 0.3, 0.1, 0.5}, Levels {5000.0, 2.0, -0.4, 0.0},
                            Levels {12500.0, 2.0, -0.4, 0.0}, Levels {12500.0, 1.0, 0.0, 1.0}}) {
        played.setLevels(l.rate, l.amplitude, l.offset, l.phase);
        played.render(&low, 1e-4, dt, out.data(), n);
        SignalSpec now = spec;
        now.tableRate = l.rate;
        now.amplitude = l.amplitude;
        now.offset = l.offset;
        now.phase = l.phase;
        SignalSource made(now);
        made.render(&low, 1e-4, dt, fresh.data(), n);
        // The floats are compared exactly, so levels have to be applied to the kept period in the
        // same way as in a new source; a result merely close to it fails.
        EXPECT_EQ(out, fresh) << l.rate << " " << l.amplitude;
    }
}

// ---- Generator ----

TEST(KitGenerator, BurstPlaysNPeriodsThenSendsItsEndNotice)
{
    Generator g;
    SignalSpec spec;
    spec.frequency = 1000.0;
    g.setSignal(spec);
    // Three periods of 1 ms from 1.5 ms on: they start at 1.5, 2.5 and 3.5 ms and the burst ends
    // at 4.5 ms. The end has a notice of its own kind, not a fourth period start.
    g.burst(3, 0.0015);
    const std::vector<GeneratorNotice> want {{GeneratorNotice::NewPeriod, 0.0015},
                                             {GeneratorNotice::NewPeriod, 0.0025},
                                             {GeneratorNotice::NewPeriod, 0.0035},
                                             {GeneratorNotice::BurstEnd, 0.0045}};
    // The window of a whole second would show a notice too many if the generator went on after the
    // burst.
    const auto notices = g.notices(0.0, 1.0);
    ASSERT_EQ(notices.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(notices[i].kind, want[i].kind) << i;
        EXPECT_NEAR(notices[i].time, want[i].time, 1e-12) << i;
    }
    // 6 ms at 1 MS/s: silent, three periods, silent again.
    const double dt = 1e-6;
    std::vector<float> out(6000);
    g.render(nullptr, 0.0, dt, out.data(), out.size());
    int rising = 0;
    for (size_t i = 1; i < out.size(); ++i) {
        const double t = dt * double(i);
        // Outside the burst the output must be exactly 0, not just small.
        if (t < 0.0015 || t >= 0.0045) {
            ASSERT_EQ(out[i], 0.0f) << i;
        }
        // Counting at 0.5 V sees each sine period once. At 0 V the first period would be missed,
        // because it starts from silence at exactly 0 and not from below.
        if (out[i - 1] < 0.5f && out[i] >= 0.5f)
            ++rising;
    }
    EXPECT_EQ(rising, 3);
    EXPECT_FALSE(g.playing(0.005));
    // At 4 ms the last period is still playing, but no other one follows it, so there is no next
    // start to report.
    EXPECT_FALSE(g.nextPeriodStart(0.004).has_value());
}

// ---- Generator, network and channels ----

struct ResponseCase {
    // The network is both what the kit simulates and the source of the expected magnitude and
    // phase.
    NetworkModel network;
    double frequency;
};

TEST(KitChannels, Ch2AgainstCh1IsTheNetworkWithin001DbAnd01Degree)
{
    std::vector<ResponseCase> cases;
    // Through has a gain of -0.5 and a delay of 20 microseconds: half a turn from the sign, and at
    // 10 kHz another 72 degrees of lag. The two filters are measured a decade below, at and a
    // decade above their corner.
    const NetworkModel nets[] = {{NetworkModel::Through, 1000.0, -0.5, 20e-6},
                                 {NetworkModel::LowPass, 1000.0},
                                 {NetworkModel::HighPass, 1000.0}};
    for (const auto& net : nets)
        for (double f : {100.0, 1000.0, 10000.0})
            cases.push_back({net, f});
    for (const auto& c : cases) {
        AcquisitionKit kit;
        kit.network() = c.network;
        // Both channels get the same front end, so its scaling cancels in the ratio CH2 / CH1 and
        // the network is what remains.
        for (size_t ch = 0; ch < 2; ++ch) {
            FrontEndSettings fe;
            fe.range = 2.0;
            fe.layout = {16, 2, true, false, false};
            kit.frontEnd(ch).configure(fe);
        }
        SignalSpec spec;
        spec.frequency = c.frequency;
        spec.amplitude = 1.5;
        kit.generator().setSignal(spec);
        kit.generator().run(0.0);
        TriggerEngine engine;
        TriggerSettings ts;
        ts.kind = TriggerKind::External;
        ts.recordLength = 2100;
        // The 100 samples before the trigger are one whole period at 100 samples a period, so the
        // record still holds whole periods.
        ts.preSamples = 100;
        engine.configure(ts);
        SampleMemory memory(2, 2100);
        // 21 periods in the record: bin 21 holds the signal.
        const auto result = engine.acquire(kit, memory, 0.0123, c.frequency * 100.0);
        ASSERT_TRUE(result.complete);
        std::vector<double> ch[2];
        for (size_t k = 0; k < 2; ++k)
            for (uint64_t i = 0; i < 2100; ++i) {
                // recordIndex turns a position in the record into a place in memory; reading
                // memory straight through would join the samples in the wrong order where the
                // record wraps. The cast restores the sign of the 16-bit code.
                const uint16_t w = memory.at(k, engine.recordIndex(result.segments[0], i));
                ch[k].push_back(double(int16_t(w)) * 2.0 / 32768.0);
            }
        // Dividing by CH1 removes the generator's amplitude and its phase at the record's start,
        // so where the trigger fell does not matter.
        const std::complex<double> h = bin(ch[1], 21) / bin(ch[0], 21);
        const double db = 20 * std::log10(std::abs(h)),
                     wantDb = 20 * std::log10(c.network.magnitude(c.frequency));
        // Folding into one turn is needed here: the inverting network sits near 180 degrees, where
        // a small error can flip the sign of the angle.
        const double degrees
            = std::remainder(std::arg(h) - c.network.phase(c.frequency), 2 * kPi) * 180 / kPi;
        EXPECT_NEAR(db, wantDb, 0.01) << c.network.kind << " at " << c.frequency;
        EXPECT_NEAR(degrees, 0.0, 0.1) << c.network.kind << " at " << c.frequency;
    }
}

// ---- Trigger engine ----

struct TriggerCase {
    const char* name;
    TriggerKind kind;
    TriggerEdge edge;
    // Edge rows use level and hysteresis, window rows use low and high; the fields a row does not
    // use are 0.
    double level, hysteresis, low, high;
    bool enter;
    uint64_t pre;
    uint64_t trigger; // grid sample after arming
};

// The sine first reaches 0.5 at sample 83.3, so the rising trigger is 84. With 100 samples wanted
// before it that edge comes too early and the one a period later, 1084, counts. For the window
// 0.2..0.4 the signal enters at 32.05 and leaves at 65.5, giving 33 and 66.
TEST(KitTrigger, LevelEdgeWindowAndPreTriggerPositions)
{
    // CH1: a 1 kHz sine of 1 V starting at 0 V rising, 1,000 samples a period.
    const TriggerCase table[] = {
        {"rising 0.5", TriggerKind::Edge, TriggerEdge::Rising, 0.5, 0, 0, 0, true, 0, 84},
        {"rising 0.5, 100 before", TriggerKind::Edge, TriggerEdge::Rising, 0.5, 0, 0, 0, true, 100, 1084},
        {"falling 0.5", TriggerKind::Edge, TriggerEdge::Falling, 0.5, 0, 0, 0, true, 0, 417},
        {"falling -0.5", TriggerKind::Edge, TriggerEdge::Falling, -0.5, 0, 0, 0, true, 0, 584},
        {"either 0.5, 200 before", TriggerKind::Edge, TriggerEdge::Either, 0.5, 0, 0, 0, true, 200, 417},
        {"rising 0.1", TriggerKind::Edge, TriggerEdge::Rising, 0.1, 0, 0, 0, true, 0, 16},
        {"rising 0.1, hysteresis 0.2", TriggerKind::Edge, TriggerEdge::Rising, 0.1, 0.2, 0, 0, true, 0, 1016},
        {"window enter", TriggerKind::Window, TriggerEdge::Rising, 0, 0, 0.2, 0.4, true, 0, 33},
        {"window leave", TriggerKind::Window, TriggerEdge::Rising, 0, 0, 0.2, 0.4, false, 0, 66},
    };
    // Hysteresis asks for the signal to go below level - hysteresis before a rising edge counts.
    // Level 0.1 with 0.2 needs less than -0.1, which a sine starting at 0 V has not yet seen, so
    // the trigger moves from 16 to 1016.
    for (const auto& row : table) {
        AcquisitionKit kit;
        SignalSpec sine;
        sine.frequency = 1000.0;
        // An input of its own replaces the generator on CH1, so the signal starts at phase 0 when
        // the engine arms at time 0.
        kit.setInput(0, sine);
        FrontEndSettings fe;
        fe.range = 2.0;
        fe.layout = {16, 2, true, false, false};
        kit.frontEnd(0).configure(fe);
        TriggerSettings ts;
        ts.kind = row.kind;
        ts.edge = row.edge;
        ts.level = row.level;
        ts.hysteresis = row.hysteresis;
        ts.windowLow = row.low;
        ts.windowHigh = row.high;
        ts.windowEnter = row.enter;
        ts.preSamples = row.pre;
        ts.recordLength = 700;
        TriggerEngine engine;
        engine.configure(ts);
        SampleMemory memory(2, 700);
        const auto result = engine.acquire(kit, memory, 0.0, 1e6);
        ASSERT_TRUE(result.complete) << row.name;
        const TriggerSegment& s = result.segments.at(0);
        EXPECT_EQ(s.how, TriggerSegment::Triggered) << row.name;
        // Memory is written as a ring from the arming on, so grid sample n lands at n % 700:
        // trigger 1084 is at 384, and its record, which starts at 984, begins at 284.
        EXPECT_EQ(s.trigger, row.trigger % 700) << row.name;
        EXPECT_EQ(s.start, (row.trigger - row.pre) % 700) << row.name;
        EXPECT_NEAR(s.triggerTime, double(row.trigger) * 1e-6, 1e-12) << row.name;
        EXPECT_EQ(engine.recordIndex(s, row.pre), s.trigger) << row.name;
        // The record around the trigger is the signal at those times.
        for (uint64_t i : {uint64_t(0), row.pre, uint64_t(699)}) {
            // Record sample i lies i - pre samples from the trigger. The loop checks the first,
            // the trigger and the last sample, which fails if the ring was overwritten or
            // unwrapped at the wrong place.
            const double t = (double(row.trigger) - double(row.pre) + double(i)) * 1e-6;
            const double v = double(int16_t(memory.at(0, engine.recordIndex(s, i)))) * 2.0 / 32768.0;
            EXPECT_NEAR(v, std::sin(2 * kPi * 1000.0 * t), 1e-3) << row.name << " record sample " << i;
        }
    }
}

// A generator sine recorded by two like channels, shared by the trigger tests. Tests configure the
// engine themselves, because the rig leaves the trigger settings alone.
struct GeneratorRig {
    AcquisitionKit kit;
    TriggerEngine engine;
    // start is the bus time of the generator's first period, so a test can put period starts
    // between sample times.
    explicit GeneratorRig(double frequency, double start = 0.0)
    {
        SignalSpec spec;
        spec.frequency = frequency;
        kit.generator().setSignal(spec);
        kit.generator().run(start);
        FrontEndSettings fe;
        fe.range = 2.0;
        fe.layout = {16, 2, true, false, false};
        kit.frontEnd(0).configure(fe);
        kit.frontEnd(1).configure(fe);
    }
    // CH1 at record sample i in volts, undoing the ring through the engine and the signed 16-bit
    // scale over 2 V.
    double volts(SampleMemory& m, const TriggerSegment& s, uint64_t i)
    {
        return double(int16_t(m.at(0, engine.recordIndex(s, i)))) * 2.0 / 32768.0;
    }
};

// The new period starts 433.04 samples after the arming, between two samples. The trigger time
// must be that exact moment, not the nearest sample of a grid counted from the arming.
TEST(KitTrigger, GeneratorNewPeriodLandsAtPhaseZeroOfCh1)
{
    GeneratorRig rig(1234.5, 0.000123);
    TriggerSettings ts;
    ts.kind = TriggerKind::External;
    ts.recordLength = 1000;
    ts.preSamples = 200;
    rig.engine.configure(ts);
    SampleMemory memory(2, 1000);
    const auto result = rig.engine.acquire(rig.kit, memory, 0.0005, 1e6);
    ASSERT_TRUE(result.complete);
    const TriggerSegment& s = result.segments[0];
    // The first period start after the pre-trigger samples: 0.000123 + 1 / 1234.5.
    EXPECT_NEAR(s.triggerTime, 0.000123 + 1 / 1234.5, 1e-12);
    // Sample 200 is the trigger sample and must read 0 V. On a grid counted from the arming the
    // nearest sample would miss the period start by 0.04 samples, about 0.35 mV, which is more
    // than the tolerance.
    EXPECT_NEAR(rig.volts(memory, s, 200), 0.0, 1e-4);
    EXPECT_NEAR(rig.volts(memory, s, 201), std::sin(2 * kPi * 1234.5e-6), 1e-4);
    // The sample before the trigger belongs to the end of the period before, where the sine is
    // still below 0.
    EXPECT_LT(rig.volts(memory, s, 199), 0.0);
}

TEST(KitTrigger, ForcedAndTimedOutRecordsAndAWaitThatStaysArmed)
{
    GeneratorRig rig(1000.0);
    TriggerSettings ts;
    ts.level = 5.0; // never reached
    ts.recordLength = 500;
    ts.preSamples = 50;
    SampleMemory memory(2, 500);

    rig.engine.configure(ts);
    // The last argument is the bus time of the force. As the level is out of reach, nothing else
    // can end this wait.
    auto result = rig.engine.acquire(rig.kit, memory, 0.0, 1e6, 0.0003);
    ASSERT_TRUE(result.complete);
    EXPECT_EQ(result.segments[0].how, TriggerSegment::Forced);
    EXPECT_NEAR(result.segments[0].triggerTime, 0.0003, 1e-12);
    // After the trigger come 500 - 50 = 450 samples, at 1 microsecond each.
    EXPECT_NEAR(result.endTime, 0.0003 + 450e-6, 1e-12);

    ts.autoTrigger = true;
    ts.timeoutSeconds = 0.0002;
    rig.engine.configure(ts);
    // The time-out at 0.2 ms and the force at 0.3 ms are both set; the earlier one ends the wait
    // and gives the segment its kind.
    result = rig.engine.acquire(rig.kit, memory, 0.0, 1e6, 0.0003);
    ASSERT_TRUE(result.complete);
    EXPECT_EQ(result.segments[0].how, TriggerSegment::TimedOut);
    EXPECT_NEAR(result.segments[0].triggerTime, 0.0002, 1e-12);

    // A forced trigger before the pre-trigger samples are in waits for them.
    ts.kind = TriggerKind::None;
    ts.autoTrigger = false;
    rig.engine.configure(ts);
    result = rig.engine.acquire(rig.kit, memory, 0.0, 1e6, 0.0);
    ASSERT_TRUE(result.complete);
    EXPECT_EQ(result.segments[0].how, TriggerSegment::Forced);
    // The force at time 0 is held back until the 50 samples before the trigger have been taken, 50
    // microseconds later.
    EXPECT_NEAR(result.segments[0].triggerTime, 50e-6, 1e-12);

    ts.kind = TriggerKind::Edge;
    rig.engine.configure(ts);
    // Without force or time-out the search gives up after 10,000 samples. The result is then
    // incomplete and has no segment, in contrast to settings that end in a forced record.
    result = rig.engine.acquire(rig.kit, memory, 0.0, 1e6, std::numeric_limits<double>::infinity(), 10000);
    EXPECT_FALSE(result.complete);
    EXPECT_TRUE(result.segments.empty());
}

// A force or a time-out far beyond the search limit still ends the wait, at its own sample, with
// the samples before it in the record; an edge inside the first reach (the first after the
// pre-trigger samples) still comes first; and a
// force allowed before the pre-trigger samples are in keeps its sample, the record's samples from
// before the arming reading code 0.
TEST(KitTrigger, AForceOrTimeOutBeyondTheSearchLimitEndsTheWait)
{
    constexpr uint64_t kLimit = 10000;
    // The time is 50.25 periods, so the trigger sample should read +1 V and record sample 0, a
    // quarter period earlier, 0 V. A record taken at another time would show other values.
    constexpr double kFar = 0.05025; // 50,250 samples on at 1 MS/s: a peak of the 1 kHz sine
    struct Case {
        const char* name;
        double level;
        bool force; // else the time-out
        TriggerSegment::How how;
        double triggerTime;
    } cases[] = {
        {"forced", 5.0, true, TriggerSegment::Forced, kFar},
        {"timed out", 5.0, false, TriggerSegment::TimedOut, kFar},
        {"an edge in the first reach", 0.5, false, TriggerSegment::Triggered, 0.001084},
    };
    for (const Case& c : cases) {
        GeneratorRig rig(1000.0);
        TriggerSettings ts;
        ts.level = c.level;
        ts.recordLength = 500;
        ts.preSamples = 250;
        // The edge row keeps its time-out as well, so it also shows that an edge at 1.084 ms goes
        // before a time-out at 50.25 ms.
        ts.autoTrigger = !c.force;
        ts.timeoutSeconds = kFar;
        SampleMemory memory(2, 500);
        rig.engine.configure(ts);
        // The force is given only to the row that expects it; infinity stands for no force. The
        // limit of 10,000 samples is well short of the 50,250 at which the wait ends.
        const auto result = rig.engine.acquire(
            rig.kit, memory, 0.0, 1e6, c.force ? kFar : std::numeric_limits<double>::infinity(), kLimit);
        ASSERT_TRUE(result.complete) << c.name;
        const TriggerSegment& s = result.segments[0];
        EXPECT_EQ(s.how, c.how) << c.name;
        EXPECT_NEAR(s.triggerTime, c.triggerTime, 1e-6) << c.name;
        // The record holds the signal of its own times: the sample a quarter period before the
        // trigger, and the trigger sample.
        const double t = s.triggerTime;
        EXPECT_NEAR(rig.volts(memory, s, 250), std::sin(2 * kPi * 1000.0 * t), 1e-3) << c.name;
        EXPECT_NEAR(rig.volts(memory, s, 0), std::sin(2 * kPi * 1000.0 * (t - 250e-6)), 1e-3) << c.name;
    }

    GeneratorRig rig(1000.0);
    TriggerSettings ts;
    ts.kind = TriggerKind::None;
    ts.recordLength = 500;
    ts.preSamples = 50;
    // A force is accepted from sample 10 on instead of after all 50 pre-trigger samples. The one
    // at sample 20 therefore keeps its time, unlike in the test above, where it was delayed.
    ts.forcedFrom = 10;
    SampleMemory memory(2, 500);
    rig.engine.configure(ts);
    const auto result = rig.engine.acquire(rig.kit, memory, 0.0, 1e6, 20e-6);
    ASSERT_TRUE(result.complete);
    const TriggerSegment& s = result.segments[0];
    EXPECT_NEAR(s.triggerTime, 20e-6, 1e-12);
    EXPECT_NEAR(result.endTime, 20e-6 + 450e-6, 1e-12);
    // Of the 50 samples before the trigger just 20 exist, so record samples 0 to 29 lie before the
    // arming and read code 0. Sample 30 is the arming itself and sample 50 the trigger.
    for (uint64_t i = 0; i < 30; ++i)
        EXPECT_EQ(memory.at(0, rig.engine.recordIndex(s, i)), 0u) << i;
    EXPECT_NEAR(rig.volts(memory, s, 50), std::sin(2 * kPi * 1000.0 * 20e-6), 1e-3);
    EXPECT_NEAR(rig.volts(memory, s, 30), 0.0, 1e-3);
}

TEST(KitTrigger, ThreeSegmentsInARowEachAtANewPeriod)
{
    GeneratorRig rig(1000.0);
    TriggerSettings ts;
    ts.kind = TriggerKind::External;
    ts.recordLength = 300;
    ts.preSamples = 50;
    ts.segments = 3;
    rig.engine.configure(ts);
    // Memory needs room for segments * recordLength = 900 samples a channel; segment k gets the
    // part from 300 k up to 300 (k + 1).
    SampleMemory memory(2, 900);
    const auto result = rig.engine.acquire(rig.kit, memory, 0.0, 1e6);
    ASSERT_TRUE(result.complete);
    ASSERT_EQ(result.segments.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        const TriggerSegment& s = result.segments[k];
        // The period start at time 0 does not count, as its 50 samples before the trigger are
        // missing. The first segment ends at 1.25 ms, in time for the next start at 2 ms.
        EXPECT_NEAR(s.triggerTime, 0.001 * double(k + 1), 1e-12) << k;
        // start may lie anywhere inside the segment's own part, since each part is a ring of its
        // own, but it must not reach into a neighbour's.
        EXPECT_GE(s.start, 300 * k);
        EXPECT_LT(s.start, 300 * (k + 1));
        EXPECT_EQ(rig.engine.recordIndex(s, 50), s.trigger) << k;
        EXPECT_NEAR(rig.volts(memory, s, 50), 0.0, 1e-4) << k;
        EXPECT_GT(rig.volts(memory, s, 51), 0.0) << k;
    }
    // The end belongs to the last segment: its trigger at 3 ms and the 300 - 50 samples from
    // there.
    EXPECT_NEAR(result.endTime, 0.003 + 250e-6, 1e-12);

    // Three segments do not fit a memory of two records: nothing is acquired.
    SampleMemory small(2, 600);
    EXPECT_TRUE(rig.engine.acquire(rig.kit, small, 0.0, 1e6).segments.empty());
}

// A kit whose CH1 is a square low from t = 0 until its rising edge at t = 1 s.
struct SlowSquareRig {
    AcquisitionKit kit;
    TriggerEngine engine;
    SlowSquareRig()
    {
        SignalSpec spec;
        spec.shape = Waveform::Square;
        spec.frequency = 0.5;
        // Half a turn puts time 0 in the middle of the 2 s period, where the low half begins; the
        // next period, and with it the high half, starts at 1 s.
        spec.phase = kPi;
        kit.setInput(0, spec);
        FrontEndSettings fe;
        fe.range = 2.0;
        fe.layout = {16, 2, true, false, false};
        kit.frontEnd(0).configure(fe);
        kit.frontEnd(1).configure(fe);
    }
};

// An edge ten looks away: each look searches the samples after the last one's, at most
// kLookSamples of them, the next due when the bus time reaches them; the edge ends the wait.
TEST(KitTrigger, AnEdgeManyLooksAwayIsFoundLookByLookEachSampleOnce)
{
    SlowSquareRig rig;
    TriggerSettings ts;
    ts.recordLength = 1;
    ts.preSamples = 0;
    rig.engine.configure(ts);
    constexpr double kRate = 1e7; // the edge at sample 10^7
    // No memory is passed: these waits are about when the trigger comes, so the engine searches
    // without storing a record.
    ASSERT_TRUE(rig.engine.arm(rig.kit, nullptr, 0.0, kRate));
    const double look = double(TriggerEngine::kLookSamples) / kRate;
    int looks = 0;
    // The loop ends when no further look is due, which is how the engine shows that the wait is
    // over. Each look must fall due exactly one look length after the last, so none overlaps and
    // none leaves a gap.
    for (double due = 0.0; rig.engine.nextLook(); due += look) {
        ASSERT_NEAR(*rig.engine.nextLook(), due, 1e-9) << "look " << looks;
        // While a look is still due there must be no segment yet.
        EXPECT_TRUE(rig.engine.acquisition().segments.empty());
        rig.engine.look(rig.kit, nullptr);
        ++looks;
    }
    // Looks cover whole blocks of kLookSamples. The edge at sample 10^7 lies in block 10^7 /
    // kLookSamples counted from 0, and adding 1 turns that into the number of looks.
    EXPECT_EQ(looks, int(10000000 / TriggerEngine::kLookSamples) + 1);
    const Acquisition& found = rig.engine.acquisition();
    ASSERT_TRUE(found.complete);
    EXPECT_EQ(found.segments[0].how, TriggerSegment::Triggered);
    EXPECT_NEAR(found.segments[0].triggerTime, 1.0, 1.5 / kRate);
}

// An edge found ahead of the bus time: a force before it takes the segment back and ends it at the
// force, its record holding the signal of its own times; a force after it changes nothing.
TEST(KitTrigger, AForceBeforeAnEdgeFoundAheadTakesTheSegmentBack)
{
    // The edge is at 1 s, so one force falls before it and one after.
    for (const double forceAt : {0.5, 1.5}) {
        SlowSquareRig rig;
        TriggerSettings ts;
        ts.recordLength = 500;
        ts.preSamples = 50;
        rig.engine.configure(ts);
        SampleMemory memory(2, 500);
        ASSERT_TRUE(rig.engine.arm(rig.kit, &memory, 0.0, 1e5));
        // At 100 kS/s the edge is sample 100,000, and one look reaches it although the bus time
        // has not. The segment is complete in advance, and that is what a force may have to undo.
        ASSERT_TRUE(rig.engine.look(rig.kit, &memory).complete) << "the edge lies within the first look";
        EXPECT_NEAR(rig.engine.acquisition().segments[0].triggerTime, 1.0, 1e-5);
        EXPECT_TRUE(rig.engine.force(forceAt));
        // Looking again after the force completes the record anew when the segment was taken back,
        // and returns the found one unchanged otherwise.
        const Acquisition& found = rig.engine.look(rig.kit, &memory);
        ASSERT_TRUE(found.complete) << forceAt;
        const TriggerSegment& s = found.segments[0];
        const bool before = forceAt < 1.0;
        EXPECT_EQ(s.how, before ? TriggerSegment::Forced : TriggerSegment::Triggered) << forceAt;
        EXPECT_NEAR(s.triggerTime, before ? forceAt : 1.0, 1e-5) << forceAt;
        const auto volts = [&](uint64_t i) {
            return double(int16_t(memory.at(0, rig.engine.recordIndex(s, i)))) * 2.0 / 32768.0;
        };
        EXPECT_NEAR(volts(0), -1.0, 1e-3) << forceAt;
        // Taken at 0.5 s the record is low from end to end. Around the edge it starts low and ends
        // high, so samples left over from the edge would show up at 499.
        EXPECT_NEAR(volts(499), before ? -1.0 : 1.0, 1e-3) << forceAt;
    }
}

// A fixed signal that never crosses the level (a square of 1 V below a 1.5 V level, a window it
// never leaves) is not searched: nothing is due, a time-out ends the wait with no sample looked
// at, and without one only a force does; one that crosses is searched.
TEST(KitTrigger, ALevelTheSignalNeverReachesIsNotSearched)
{
    struct Row {
        const char* name;
        TriggerKind kind;
        double level;
        bool searched;
    } rows[] = {
        {"edge above the square", TriggerKind::Edge, 1.5, false},
        {"edge inside the square", TriggerKind::Edge, 0.0, true},
        {"window around the square", TriggerKind::Window, 0.0, false},
    };
    for (const Row& row : rows) {
        SlowSquareRig rig;
        TriggerSettings ts;
        ts.kind = row.kind;
        ts.level = row.level;
        // The square moves between -1 and +1 V, so it stays inside -2..+2 and never crosses a
        // border. The edge rows do not use these two values.
        ts.windowLow = -2.0;
        ts.windowHigh = 2.0;
        ts.recordLength = 1;
        ts.preSamples = 0;
        ts.autoTrigger = true;
        ts.timeoutSeconds = 100.0; // 10^10 samples at 10^8
        rig.engine.configure(ts);
        ASSERT_TRUE(rig.engine.arm(rig.kit, nullptr, 0.0, 1e8)) << row.name;
        // Whether a look is due tells if the engine plans to search at all.
        EXPECT_EQ(rig.engine.nextLook().has_value(), row.searched) << row.name;
        // The row that is searched ends here, because its edge lies 10^8 samples away and finding
        // it is not what this test is about.
        if (row.searched)
            continue;
        // A limit of 0 samples leaves the time-out as the one way to complete, so the result at
        // 100 s cannot come from a search through 10^10 samples.
        const Acquisition& found = rig.engine.look(rig.kit, nullptr, 0);
        ASSERT_TRUE(found.complete) << row.name;
        EXPECT_EQ(found.segments[0].how, TriggerSegment::TimedOut) << row.name;
        EXPECT_NEAR(found.segments[0].triggerTime, 100.0, 1e-6) << row.name;
    }
}

// The search passes over stretches that cannot change its detector in one test; on noise, where
// every stretch might, it finds the same event a plain sample-by-sample detector finds, for each
// edge and window, level and hysteresis, the pre-trigger samples counted.
TEST(KitTrigger, TheSearchFindsTheEventAPlainDetectorFinds)
{
    // Long enough for the rare events of the high levels: noise between -1 and 1 passes 0.9999
    // about once in 20,000 samples.
    constexpr size_t kSamples = 200000;
    SignalSpec noise;
    noise.shape = Waveform::Noise;
    noise.amplitude = 1.0;
    noise.seed = 7;
    // The noise as the search renders it: a step of 4,096 samples at a time (noise continues its
    // sequence from one step to the next, which steps of another size would not give alike).
    std::vector<float> v(kSamples);
    SignalSource source(noise);
    for (size_t at = 0; at < kSamples; at += 4096)
        source.render(nullptr, double(at) * 1e-6, 1e-6, v.data() + at, std::min<size_t>(4096, kSamples - at));
    struct Row {
        TriggerKind kind;
        TriggerEdge edge;
        double level, hysteresis, low, high;
        uint64_t pre;
    } rows[] = {
        {TriggerKind::Edge, TriggerEdge::Rising, 0.999, 0.5, 0, 0, 0},
        {TriggerKind::Edge, TriggerEdge::Rising, 0.9999, 1.999, 0, 0, 1000},
        {TriggerKind::Edge, TriggerEdge::Falling, -0.9995, 1.0, 0, 0, 10},
        {TriggerKind::Edge, TriggerEdge::Either, 0.99995, 1.99, 0, 0, 0},
        {TriggerKind::Edge, TriggerEdge::Rising, 0.0, 0.0, 0, 0, 50000},
        {TriggerKind::Window, TriggerEdge::Rising, 0, 0, 0.9999, 2.0, 0},
        {TriggerKind::Window, TriggerEdge::Rising, 0, 0, -2.0, 0.9999, 3},
    };
    for (const Row& row : rows) {
        // The plain detector.
        bool rise = false, fall = false;
        // -1 means that no sample has been seen, so a signal that starts inside the window does
        // not count as entering it.
        int inside = -1;
        uint64_t expected = kSamples;
        for (uint64_t i = 0; i < kSamples && expected == kSamples; ++i) {
            const double x = v[i];
            bool event = false;
            if (row.kind == TriggerKind::Window) {
                const int now = x >= row.low && x <= row.high ? 1 : 0;
                event = inside >= 0 && now != inside && now == 1;
                inside = now;
            } else {
                if (row.edge != TriggerEdge::Falling) {
                    // The detector is set below level - hysteresis and fires at the first sample
                    // at or above the level, which also resets it. For level 0.999 and hysteresis
                    // 0.5 a sample below 0.499 has to come first.
                    if (x < row.level - row.hysteresis)
                        rise = true;
                    else if (rise && x >= row.level)
                        event = !(rise = false);
                }
                // The mirror image for falling edges; with Either both halves run on every sample
                // and keep their own state.
                if (row.edge != TriggerEdge::Rising) {
                    if (x > row.level + row.hysteresis)
                        fall = true;
                    else if (fall && x <= row.level)
                        event = !(fall = false);
                }
            }
            // Events before the pre-trigger samples are in still use up the detector's state but
            // are not reported. Starting the detector at row.pre instead could give another first
            // event.
            if (event && i >= row.pre)
                expected = i;
        }
        // A row without an event would compare nothing, so it has to fail here and not pass
        // unnoticed.
        ASSERT_LT(expected, kSamples) << "a row whose event lies in the samples";
        AcquisitionKit kit(1);
        kit.setInput(0, noise);
        TriggerEngine engine;
        TriggerSettings ts;
        ts.kind = row.kind;
        ts.edge = row.edge;
        ts.level = row.level;
        ts.hysteresis = row.hysteresis;
        ts.windowLow = row.low;
        ts.windowHigh = row.high;
        // The shortest record that fits: the pre-trigger samples and the trigger sample, as
        // preSamples must be less than the length.
        ts.recordLength = row.pre + 1;
        ts.preSamples = row.pre;
        engine.configure(ts);
        ASSERT_TRUE(engine.arm(kit, nullptr, 0.0, 1e6));
        const Acquisition& found = engine.look(kit, nullptr);
        ASSERT_TRUE(found.complete) << row.level;
        // At 1 MS/s the time in microseconds is the sample number; rounding takes off the
        // floating-point error before the exact comparison.
        EXPECT_EQ(std::llround(found.segments[0].triggerTime * 1e6), int64_t(expected))
            << int(row.kind) << " " << int(row.edge) << " level " << row.level << " window " << row.low;
    }
}

// Each row spoils one thing in settings that would otherwise fit, and the engine has to refuse it
// with an empty result and not with a partial record.
TEST(KitTrigger, SettingsThatDoNotFitAcquireNothing)
{
    GeneratorRig rig(1000.0);
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    // channel is the trigger's channel, and depth is the samples per channel of a memory with
    // memoryChannels channels. Two segments of 100 need 200, so 199 is one short.
    struct Row {
        const char* name;
        uint64_t length, pre;
        unsigned segments;
        size_t channel, memoryChannels, depth;
        double rate, start, force;
    } table[] = {
        {"no record", 0, 0, 1, 0, 2, 100, 1e6, 0, inf},
        {"pre-trigger fills the record", 100, 100, 1, 0, 2, 100, 1e6, 0, inf},
        {"no segment", 100, 0, 0, 0, 2, 100, 1e6, 0, inf},
        {"segments beyond the memory", 100, 0, 2, 0, 2, 199, 1e6, 0, inf},
        {"trigger channel beyond the memory", 100, 0, 1, 1, 1, 100, 1e6, 0, inf},
        {"trigger channel beyond the kit", 100, 0, 1, 7, 2, 100, 1e6, 0, inf},
        {"rate 0", 100, 0, 1, 0, 2, 100, 0, 0, inf},
        {"rate NaN", 100, 0, 1, 0, 2, 100, nan, 0, inf},
        {"rate infinite", 100, 0, 1, 0, 2, 100, inf, 0, inf},
        {"start NaN", 100, 0, 1, 0, 2, 100, 1e6, nan, inf},
        {"forced at NaN", 100, 0, 1, 0, 2, 100, 1e6, 0, nan},
    };
    for (const auto& row : table) {
        TriggerSettings ts;
        ts.recordLength = row.length;
        ts.preSamples = row.pre;
        ts.segments = row.segments;
        ts.channel = row.channel;
        rig.engine.configure(ts);
        SampleMemory memory(row.memoryChannels, row.depth);
        const auto result = rig.engine.acquire(rig.kit, memory, row.start, row.rate, row.force);
        EXPECT_FALSE(result.complete) << row.name;
        EXPECT_TRUE(result.segments.empty()) << row.name;
    }
}

// ---- Timed events ----

TEST(KitClock, JobsRunInTimeOrderWhenAManualClockPassesThem)
{
    ManualClock clock;
    std::vector<std::string> log;
    clock.schedule(Nanos(300), [&] { log.push_back("c@" + std::to_string(clock.now().count())); });
    // This job schedules another one while the clock is already moving towards 250. The new job at
    // 200 has to run in the same advance.
    clock.schedule(Nanos(100), [&] {
        log.push_back("a@" + std::to_string(clock.now().count()));
        clock.schedule(Nanos(200), [&] { log.push_back("b@" + std::to_string(clock.now().count())); });
    });
    // Due at 250, the very end of the first advance, so it would show up in the log if cancelling
    // left it in place.
    const uint64_t dropped = clock.schedule(Nanos(250), [&] { log.push_back("dropped"); });
    EXPECT_TRUE(clock.cancel(dropped));
    // The second cancel of the same job finds nothing to remove and says so.
    EXPECT_FALSE(clock.cancel(dropped));
    clock.advance(Nanos(250));
    // Each job sees the clock at its own due time, not at the end of the advance, and the one due
    // at 300 stays pending.
    EXPECT_EQ(log, (std::vector<std::string> {"a@100", "b@200"}));
    EXPECT_EQ(clock.now(), Nanos(250));
    clock.advance(Nanos(1000));
    EXPECT_EQ(log.back(), "c@300");
    EXPECT_EQ(clock.pendingJobs(), 0u);
}

TEST(KitClock, AVirtualClockTimesOutAtItsDeadlineWithoutRealWaiting)
{
    VirtualClock clock;
    Morvak::Mutex mutex;
    std::condition_variable cv;
    Morvak::MutexLock lock(mutex);
    const auto real = std::chrono::steady_clock::now();
    // The condition never holds, so only the deadline can end the wait. Nothing else moves the
    // clock: the wait itself must carry it to 3,600 s.
    EXPECT_FALSE(clock.waitFor(lock, cv, std::chrono::seconds(3600), [] { return false; }));
    EXPECT_EQ(clock.now(), std::chrono::seconds(3600));
    // A sleep adds to the time that the wait has reached: 3,600 + 60.
    clock.sleepFor(std::chrono::seconds(60));
    EXPECT_EQ(clock.now(), std::chrono::seconds(3660));
    // A real wait would take the hour: only a hang that long is judged, not how long a loaded
    // machine takes over the calls.
    EXPECT_LT(std::chrono::steady_clock::now() - real, Morvak::Testing::HANG_GUARD);
}

TEST(KitClock, ARealClockRunsJobsOnItsTimerAtTheScaledTime)
{
    std::mutex mutex;
    std::condition_variable ran;
    std::vector<std::pair<int, Nanos>> done;
    std::thread::id timer;
    {
        // 100 simulated seconds a real second: the jobs at 2 s and 3 s come after 20 and 30 ms.
        RealClock clock(100.0);
        for (int job : {2, 3}) {
            // The job number is captured by value, since the loop variable is gone by the time the
            // timer runs the job.
            clock.schedule(std::chrono::seconds(job), [&, job] {
                std::lock_guard lock(mutex);
                done.emplace_back(job, clock.now());
                timer = std::this_thread::get_id();
                ran.notify_all();
            });
        }
        // At this scale the job is due after 10 real hours, so it is still pending when the clock
        // is destroyed and must be dropped, not run.
        clock.schedule(std::chrono::hours(1000), [] { FAIL() << "a job after the clock's end ran"; });
        // Declared after the clock, the lock is released before the clock is destroyed, so a job
        // that needs the mutex could still finish.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(ran.wait_for(lock, Morvak::Testing::HANG_GUARD, [&] { return done.size() == 2; }));
    }
    EXPECT_EQ(done[0].first, 2);
    EXPECT_EQ(done[1].first, 3);
    // Only lower bounds are checked: a timer may run late on a busy machine but must not run
    // early.
    EXPECT_GE(done[0].second, std::chrono::seconds(2));
    EXPECT_GE(done[1].second, std::chrono::seconds(3));
    EXPECT_NE(timer, std::this_thread::get_id());
}

// One run of a 100-point sweep on the kit: per point the generator frequency, a start, the
// data-ready job at the record's end, a wait for it and a read of the record; the log is the
// transcript of the run (simulated times and what was read).
std::vector<std::string> sweepTranscript(double& simulatedSeconds)
{
    auto clock = std::make_shared<VirtualClock>();
    AcquisitionKit kit;
    kit.network() = {NetworkModel::LowPass, 1000.0};
    FrontEndSettings fe;
    fe.range = 2.0;
    fe.layout = {12, 2, false, false, false};
    kit.frontEnd(0).configure(fe);
    kit.frontEnd(1).configure(fe);
    TriggerEngine engine;
    TriggerSettings ts;
    ts.kind = TriggerKind::External;
    ts.recordLength = 2100;
    engine.configure(ts);
    SampleMemory memory(2, 2100);
    Morvak::Mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> log;
    for (int point = 0; point < 100; ++point) {
        // The frequency grows from 10 Hz by a factor of ten every 25 points, to about 91 kHz at
        // the last one.
        const double f = 10.0 * std::pow(10.0, point / 25.0);
        SignalSpec spec;
        spec.frequency = f;
        kit.generator().setSignal(spec);
        const double now = std::chrono::duration<double>(clock->now()).count();
        // The generator starts again at the current simulated time, so the phase at each point
        // depends on the clock alone and two runs can match.
        kit.generator().run(now);
        // The whole record is computed at once, ahead of the clock, at 100 samples a period. Its
        // endTime still lies in the simulated future, and the job below stands for the moment when
        // a board would report it.
        const auto acquisition = engine.acquire(kit, memory, now, f * 100.0);
        if (!acquisition.complete)
            return {"incomplete"};
        bool ready = false;
        clock->schedule(std::chrono::duration_cast<Nanos>(std::chrono::duration<double>(acquisition.endTime)),
                        [&] {
                            // The job takes the mutex on its own, so the wait below has to give up
                            // the lock while jobs run. Scheduling comes before the lock is taken.
                            Morvak::MutexLock guard(mutex);
                            ready = true;
                            log.push_back("t=" + std::to_string(clock->now().count()) + " ready");
                            changed.notify_all();
                        });
        Morvak::MutexLock lock(mutex);
        // The slowest record, 21 periods at 10 Hz after at most one period of waiting for the
        // trigger, takes about 2.2 s, well within the 10 s.
        if (!clock->waitFor(lock, changed, std::chrono::seconds(10), [&] { return ready; }))
            return {"timed out"};
        const auto& s = acquisition.segments[0];
        // Sample 25 lies a quarter of a period into the record. Logging it from both channels
        // makes a change in the generator, the network or the trigger visible in the comparison of
        // two runs.
        log.push_back("read " + std::to_string(memory.at(0, engine.recordIndex(s, 25))) + " "
                      + std::to_string(memory.at(1, engine.recordIndex(s, 25))));
    }
    simulatedSeconds = std::chrono::duration<double>(clock->now()).count();
    return log;
}

TEST(KitClock, AHundredPointSweepRunsOnVirtualTimeTheSameWayEveryRun)
{
    // The meter is made before the first run, so it covers both.
    const BlockedTimeMeter meter;
    double first = 0.0, second = 0.0;
    const auto a = sweepTranscript(first);
    const auto b = sweepTranscript(second);
    const auto blocked = meter.blocked();
    // Two lines a point, one from the ready job and one from the read, over 100 points. An early
    // return gives a single line and stops the test here.
    ASSERT_EQ(a.size(), 200u);
    EXPECT_EQ(a, b);
    // The times are compared exactly, because both runs must add up the same steps in the same
    // order.
    EXPECT_EQ(first, second);
    // Each point waits 21 periods and more: about 24 s of simulated time. The two runs waited for
    // none of it in real time (one that did would have slept twice that): how long they took
    // depends on the machine's load, how long the thread slept does not.
    EXPECT_GT(first, 3.0);
    // The check is skipped when the meter has no value to give.
    if (blocked) {
        EXPECT_LT(std::chrono::duration<double>(*blocked).count(), first);
    }
}

// ---- Environment texts of the kit ----

TEST(KitEnvironment, NetworkTextTakesTheModelsOptions)
{
    NetworkModel m;
    // The corner follows the colon and options follow in any number after plus signs. The values
    // land in the fields gain, delay, distortion and noise, in the order of the initializer below.
    ASSERT_TRUE(NetworkModel::parse("lowpass:2500+gain=-0.5+delay=1e-5+distortion=0.01+noise=0.002", m));
    EXPECT_EQ(m, (NetworkModel {NetworkModel::LowPass, 2500.0, -0.5, 1e-5, 0.01, 0.002}));
    // The text for a through network has no corner, and the same object is parsed into again, so
    // its earlier kind and noise must be replaced.
    ASSERT_TRUE(NetworkModel::parse("through+noise=0.5", m));
    EXPECT_EQ(m.kind, NetworkModel::Through);
    EXPECT_EQ(m.noiseVolts, 0.5);
    // Refused are an option without a value, a repeated one, an unknown name, a plus with nothing
    // after it, a negative delay, NaN, and blanks before a number.
    for (const char* bad :
         {"lowpass:100+gain", "lowpass:100+gain=1+gain=2", "through+volume=2", "through+",
          "highpass:100+delay=-1", "lowpass:100+noise=nan", "lowpass: 100", "lowpass:100+gain= 1"})
        EXPECT_FALSE(NetworkModel::parse(bad, m)) << bad;
}

TEST(KitEnvironment, ClockTextIsRealOrAScale)
{
    std::string error;
    // No text at all gives the real clock at scale 1, so the cast must succeed.
    auto clock = std::dynamic_pointer_cast<RealClock>(makeClock(nullptr, error));
    ASSERT_TRUE(clock);
    EXPECT_EQ(clock->scale(), 1.0);
    clock = std::dynamic_pointer_cast<RealClock>(makeClock("scale:10", error));
    ASSERT_TRUE(clock);
    EXPECT_EQ(clock->scale(), 10.0);
    EXPECT_TRUE(error.empty());
    // The scale has to be a positive number with nothing after it, and 1e7 is refused as well
    // although it is one. The trailing blank in the last text is enough to reject it.
    for (const char* bad : {"scale:", "scale:0", "scale:-2", "scale:1e7", "scale:x", "virtual", "scale:2 "}) {
        // Cleared for each text, so the message checked below comes from this call and not from
        // the one before.
        error.clear();
        EXPECT_FALSE(makeClock(bad, error)) << bad;
        // The message has to name the setting that is wrong and stay within 200 characters.
        EXPECT_NE(error.find("MORVAK_USB_SIM_CLOCK"), std::string::npos) << bad;
        EXPECT_LE(error.size(), 200u);
    }
}

} // namespace
