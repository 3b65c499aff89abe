// Data retrieval (pre-sample fill, counts, raw-to-volt conversion) and auto-ranging.
#include "oscilloscope_fixture.h"

#include <limits>
#include <random>

using namespace Morvak;
using namespace Morvak::Testing;

namespace {

constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();

// The fixture splits setup from checking: startRecord fixes a known ramp on both channels, so a
// test can work out the code expected at index i as i % 255 + 1 without keeping a copy of the
// record.
class Data : public OscilloscopeTest {
protected:
    // Block mode, record length L, the given pre-sample ratio; both channels hold u8 codes
    // 1, 2, 3 ... (wrapping past 255 to 1) with zero code 128.
    Oscilloscope& startRecord(uint64_t length, double ratio, uint64_t validPreSamples)
    {
        // The order matters: record length, ratio and sample data are in place before start(), so
        // the run that later reads refer to is the one described by the arguments.
        auto& s = make();
        s.setRecordLength(length);
        s.setPreSampleRatio(ratio);
        hardware->setValidPreSampleCount(validPreSamples);
        // Auto-ranging is switched off on both channels because the ramp reaches code 255, and a
        // range change after the first read would alter the voltages of the next one.
        for (uint16_t c = 0; c < 2; ++c) {
            std::vector<uint8_t> codes(length);
            for (uint64_t i = 0; i < length; ++i)
                codes[i] = static_cast<uint8_t>(i % 255 + 1);
            hardware->setChannelSamples(c, DataRawType::UINT8, codes);
            // With the last argument false, full scale lies one code beyond the maximum, so the
            // divisor is 255 - 128 + 1 = 128. On the 4 V range one code is then 4/128 = 0.03125 V,
            // the factor ReadWindow uses.
            hardware->setRawLimits(c, 0, 128, 255, false);
            channel(c).setAutoRanging(false);
        }
        s.start();
        return s;
    }
};

// All counts are in samples. A window of length samples at start is asked for, delivered is the
// count the read must return, and filled is how many of those, counted from the window's
// beginning, precede the first recorded sample.
struct ReadCase {
    uint64_t recordLength;
    double ratio;
    // May exceed recordLength x ratio. The unrecorded part is then zero, and a plain unsigned
    // subtraction of valid from the pre-sample count would wrap round.
    uint64_t valid;
    uint64_t start;
    uint64_t length;
    uint64_t delivered;
    uint64_t filled;
};

class ReadWindow : public Data, public ::testing::WithParamInterface<ReadCase> { };

// Each window is read twice over the same record, raw and as floats, without a data-ready event.
// Both reads must agree on the count, and the position of every sample is checked through the
// ramp.
TEST_P(ReadWindow, DeliversWhatLiesInTheRecordAndFillsUnrecordedPreSamples)
{
    const auto& c = GetParam();
    auto& s = startRecord(c.recordLength, c.ratio, c.valid);
    // The requested length can be U64_MAX, which no vector can hold. 2000 is enough room, since
    // these records hold 1000 samples and a read is clipped to the record.
    const std::size_t room = static_cast<std::size_t>(std::min<uint64_t>(c.length, 2000));
    // 0xEE marks bytes the read must not write. It also occurs in the ramp, so it is only compared
    // beyond the delivered count.
    std::vector<uint8_t> raw(room, 0xEE);
    // The null entry makes the read pass over channel 1, while the count returned still describes
    // the window.
    void* rawBuffers[] = {raw.data(), nullptr};
    EXPECT_EQ(s.readDataRaw(rawBuffers, 2, c.start, c.length), c.delivered);
    std::vector<float> volts(room, -99.0f);
    float* floatBuffers[] = {volts.data(), nullptr};
    EXPECT_EQ(s.readData(floatBuffers, 2, c.start, c.length), c.delivered);
    for (uint64_t i = 0; i < c.delivered; ++i) {
        // Filled samples carry the zero code 128, which converts to 0 V. Past them the ramp
        // continues from its place in the record, not from the window's beginning: with start 250
        // the first code is 250 % 255 + 1 = 251.
        const uint8_t expected = i < c.filled ? 128 : static_cast<uint8_t>((c.start + i) % 255 + 1);
        ASSERT_EQ(raw[i], expected) << "sample " << i;
        ASSERT_FLOAT_EQ(volts[i], (expected - 128) * (4.0f / 128.0f)) << "sample " << i;
    }
    for (uint64_t i = c.delivered; i < room; ++i)
        ASSERT_EQ(raw[i], 0xEE);
}

// In the first row the pre-sample part is 1000 x 0.5 = 500 samples, of which 300 are valid, so
// indices 0 to 199 are filled. The third row covers 100 to 149 and lies wholly inside that gap. In
// the overflow row, start + length would wrap to 9, so the limit has to come from what remains
// after start: 1000 - 10 = 990.
INSTANTIATE_TEST_SUITE_P(
    Windows, ReadWindow,
    ::testing::Values(ReadCase {1000, 0.5, 300, 0, 1000, 1000, 200}, // 200 samples before the first recorded
                      ReadCase {1000, 0.5, 300, 250, 500, 500, 0},   // 250 >= 500 - 300
                      ReadCase {1000, 0.5, 300, 100, 50, 50, 50},    // entirely unrecorded
                      ReadCase {1000, 0.5, 600, 0, 100, 100, 0},     // more valid than pre-samples
                      ReadCase {1000, 0.0, 0, 900, 500, 100, 0},     // clipped at the record end
                      ReadCase {1000, 0.0, 0, 1000, 10, 0, 0},       // start at the end
                      ReadCase {1000, 0.0, 0, 10, U64_MAX, 990, 0},  // start + length overflows
                      ReadCase {1000, 0.0, 0, U64_MAX, U64_MAX, 0, 0}));

TEST_F(Data, GetDataTakesOneCountEvenForANullBufferList)
{
    auto& s = startRecord(100, 0, 0);
    std::vector<float> a(100);
    // Both channels may share one array here because only the returned counts are checked, not the
    // voltages.
    float* buffers[] = {a.data(), a.data()};
    EXPECT_EQ(s.getData(buffers, 2, 0, 100), 0u); // nothing ready yet
    hardware->raiseDataReady();
    drain();
    // The null list delivers nothing but still uses up the data-ready count, so the following call
    // with real buffers also gets 0.
    EXPECT_EQ(s.getData(nullptr, 2, 0, 100), 0u);
    EXPECT_FALSE(s.isDataReady());
    EXPECT_EQ(s.getData(buffers, 2, 0, 100), 0u);
}

// The instrument hears that a fetch is over once per read that took a data-ready count, after
// the read, however many pieces it read in; reads that take no count never tell it.
TEST_F(Data, EachReadThatTakesACountReleasesTheRecordOnce)
{
    // 300000 samples per channel are more than the float path takes in one go, so one getData call
    // makes several hardware reads. A release after each piece would show up as a count above 1.
    auto& s = startRecord(300000, 0, 0);
    std::vector<float> a(300000), b(300000);
    float* buffers[] = {a.data(), b.data()};
    EXPECT_EQ(s.readData(buffers, 2, 0, 300000), 300000u);
    // The float arrays serve as plain storage for the raw codes: 1000 one-byte samples need far
    // less than the 1,200,000 bytes each array has.
    EXPECT_EQ(s.readDataRaw(reinterpret_cast<void**>(buffers), 2, 0, 1000), 1000u);
    EXPECT_EQ(s.getData(buffers, 2, 0, 300000), 0u); // nothing ready
    // Three calls have been made, but the two read functions take no count and getData found none
    // to take, so no release is due.
    EXPECT_EQ(hardware->releaseCount(), 0);
    hardware->raiseDataReady();
    drain();
    EXPECT_EQ(s.getData(buffers, 2, 0, 300000), 300000u); // in pieces
    EXPECT_EQ(hardware->releaseCount(), 1);
    // A new run and a new event are needed for the raw variant. The release count carries on from
    // 1, so 2 means exactly one more.
    s.start();
    hardware->raiseDataReady();
    drain();
    EXPECT_EQ(s.getDataRaw(reinterpret_cast<void**>(buffers), 2, 0, 1000), 1000u);
    EXPECT_EQ(hardware->releaseCount(), 2);
    EXPECT_FALSE(s.isDataReady());
}

TEST_F(Data, ChannelDisabledInTheRunIsLeftUntouched)
{
    auto& s = make();
    channel(1).setEnabled(false);
    s.setRecordLength(10);
    hardware->setChannelSamples<uint8_t>(0, DataRawType::UINT8, std::vector<uint8_t>(10, 200));
    hardware->setChannelSamples<uint8_t>(1, DataRawType::UINT8, std::vector<uint8_t>(10, 200));
    s.start();
    channel(1).setEnabled(true); // after the start: the run keeps it out
    // The 7.0 values stand for memory the read must leave alone. Channel 1 has a buffer, data and
    // is enabled again by now, so only its state at the start keeps it out.
    std::vector<float> a(10), b(10, 7.0f);
    float* buffers[] = {a.data(), b.data()};
    EXPECT_EQ(s.readData(buffers, 2, 0, 10), 10u);
    EXPECT_EQ(b, std::vector<float>(10, 7.0f));
}

TEST_F(Data, HardwareIsNeverAskedForMoreThanThirtyTwoBitsOfSamples)
{
    auto& s = make();
    hardware->setChannelSamples<uint8_t>(0, DataRawType::UINT8, std::vector<uint8_t>(16, 1));
    hardware->setChannelSamples<uint8_t>(1, DataRawType::UINT8, std::vector<uint8_t>(16, 1));
    s.start();
    // Writing the setting directly goes round setRecordLength, which would limit the length to
    // what the instrument has. 2^33 cast to 32 bits would give 0, so the request must be capped at
    // 2^32 - 1 rather than truncated.
    s.editSettings([](OscilloscopeSettings& settings) { settings.recordLength = uint64_t {1} << 33; });
    // The run started earlier still has the old length; restarting makes the edited one count.
    s.stop();
    s.start();
    std::vector<uint8_t> raw(16);
    void* buffers[] = {raw.data(), nullptr};
    // The fake holds 16 samples and returns just those, which is why a 16-byte buffer is enough
    // for a request this large.
    EXPECT_EQ(s.readDataRaw(buffers, 1, 0, U64_MAX), 16u);
    EXPECT_EQ(hardware->lastGetData().second, std::numeric_limits<uint32_t>::max());
}

// A record longer than the float path reads at once: every piece is converted, auto-ranging
// judges the block as a whole, and a short read by the instrument ends the read there.
TEST_F(Data, LongRecordIsConvertedWholeAndAutoRangedOnce)
{
    constexpr uint64_t N = 300'000; // int16: more than one piece
    auto& s = make();
    for (auto& ch : hardware->capabilities().channels)
        ch.ranges[0] = {0.2, 0.4, 0.8, 2, 4, 8};
    // On the 2 V range the quiet level of 100 calls for a step down and the 30000 at the end for a
    // step up. Judging pieces separately would act on the quiet ones first, so a final range of 4
    // shows that the extremes were gathered over the whole block.
    channel(0).setRange(2, false);
    s.setRecordLength(N);
    std::vector<int16_t> samples(N, 100);
    samples[N - 1] = 30000; // the only sample near the top, in the last piece
    hardware->setChannelSamples(0, DataRawType::INT16, samples);
    // Limits travel as 64-bit unsigned words. Widening -32768 to int64_t first keeps the sign
    // bits, so it can be read back as the same negative number.
    hardware->setRawLimits(0, static_cast<uint64_t>(int64_t {-32768}), 0, 32767, true);
    s.start();
    std::vector<float> volts(N);
    float* buffers[] = {volts.data()};
    ASSERT_EQ(s.readData(buffers, 1, 0, N), N);
    EXPECT_FLOAT_EQ(volts[0], 100.0f * (2.0f / 32767.0f));
    EXPECT_FLOAT_EQ(volts[N - 1], 30000.0f * (2.0f / 32767.0f));
    EXPECT_DOUBLE_EQ(channel(0).getRange(), 4); // one step up, not one per piece

    // The instrument now has 150000 samples while 300000 are asked for. The returned count must be
    // what arrived, not what was requested.
    samples.resize(N / 2);
    hardware->setChannelSamples(0, DataRawType::INT16, samples);
    EXPECT_EQ(s.readData(buffers, 1, 0, N), N / 2);
}

// Auto-ranging's extremes come from one sample wherever it lies (the first word, the middle,
// the last words after the widest steps), and read the same from an instrument that lends its
// words as from one that copies them into the front's buffer.
struct PeakCase {
    uint64_t position;
    bool lends;
};

class PeakPosition : public Data, public ::testing::WithParamInterface<PeakCase> { };

TEST_P(PeakPosition, OneSampleNearTheTopMovesTheRangeUp)
{
    // Long enough for the extremes' vector loop to pass several times, and a tail after it.
    constexpr uint64_t N = 300;
    auto& s = make();
    hardware->setLendsRecord(GetParam().lends);
    for (auto& ch : hardware->capabilities().channels)
        ch.ranges[0] = {0.2, 0.4, 0.8, 2, 4, 8};
    channel(0).setRange(2, false);
    s.setRecordLength(N);
    std::vector<int16_t> samples(N, -100);
    samples[GetParam().position] = 32000;
    hardware->setChannelSamples(0, DataRawType::INT16, samples);
    hardware->setRawLimits(0, static_cast<uint64_t>(int64_t {-32768}), 0, 32767, true);
    s.start();
    std::vector<float> volts(N);
    float* buffers[] = {volts.data()};
    ASSERT_EQ(s.readData(buffers, 1, 0, N), N);
    // The voltage is scaled with the 2 V range the data was taken on, about 1.953 V, although the
    // same read then moves the channel to 4 V. Conversion has to use the range from before the
    // step.
    EXPECT_FLOAT_EQ(volts[GetParam().position], 32000.0f * (2.0f / 32767.0f));
    EXPECT_DOUBLE_EQ(channel(0).getRange(), 4);
}

// The six positions are repeated with and without lending, so both ways of reaching the samples
// must find the same peak.
INSTANTIATE_TEST_SUITE_P(LentAndCopied, PeakPosition,
                         ::testing::Values(PeakCase {0, true}, PeakCase {45, true}, PeakCase {99, true},
                                           PeakCase {150, true}, PeakCase {230, true}, PeakCase {299, true},
                                           PeakCase {0, false}, PeakCase {45, false}, PeakCase {99, false},
                                           PeakCase {150, false}, PeakCase {230, false},
                                           PeakCase {299, false}));

// maxReachable decides the divisor. When it is true the maximum code is full scale, so 255 gives
// 127 x 2/127 = 2 V. When it is false, full scale is one code higher and 255 gives 127 x 2/128 =
// 1.984375 V.
struct U8Case {
    uint8_t code;
    bool maxReachable;
    float volts;
};

class U8Conversion : public Data, public ::testing::WithParamInterface<U8Case> { };

TEST_P(U8Conversion, ScalesFromTheZeroCodeToTheRange)
{
    auto& s = make();
    channel(0).setRange(2.0, true);
    s.setRecordLength(1);
    hardware->setChannelSamples<uint8_t>(0, DataRawType::UINT8, {GetParam().code});
    hardware->setRawLimits(0, 0, 128, 255, GetParam().maxReachable);
    s.start();
    float v = -99.0f;
    float* buffers[] = {&v};
    ASSERT_EQ(s.readData(buffers, 1, 0, 1), 1u);
    EXPECT_FLOAT_EQ(v, GetParam().volts);
}

INSTANTIATE_TEST_SUITE_P(Zero128Range2V, U8Conversion,
                         ::testing::Values(U8Case {0, false, -2.0f}, U8Case {128, false, 0.0f},
                                           U8Case {255, false, 1.984375f}, U8Case {255, true, 2.0f}));

// Every raw type of the fake against a scalar reference of the conversion.
template <class T>
std::vector<uint8_t> bytesOf(const std::vector<T>& values)
{
    // Copies the values' memory as it stands, in the machine's own byte order, since
    // setChannelData takes untyped bytes together with a type tag.
    std::vector<uint8_t> bytes(values.size() * sizeof(T));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// The 64-bit rows use limits such as 9.2e18 and 1.8e19 rather than the type's extremes: as doubles
// the extremes round up to 2^63 and 2^64, which no longer fit the type when cast back.
struct TypeCase {
    DataRawType type;
    double min, zero, max; // codes as numbers
};

class EveryRawType : public Data, public ::testing::WithParamInterface<TypeCase> { };

// Loads channel 0 with n samples spread over lo to hi and returns the same samples as doubles for
// the reference. The fixed seed gives the same sequence in each run.
template <class T>
std::vector<double> fillType(Fakes::FakeHardwareOscilloscope& hw, DataRawType type, double lo, double hi,
                             int n)
{
    std::mt19937_64 random(11);
    std::vector<T> samples(n);
    std::vector<double> numbers(n);
    for (int i = 0; i < n; ++i) {
        // The remainder runs from 0 to 1000, so both ends of the interval can be drawn.
        const double x = lo + (hi - lo) * static_cast<double>(random() % 1001) / 1000.0;
        samples[i] = static_cast<T>(x);
        // Taken from the stored sample, not from x, so that the truncation to T is part of the
        // reference and does not count as a conversion error.
        numbers[i] = static_cast<double>(samples[i]);
    }
    hw.setChannelData(0, type, bytesOf(samples));
    return numbers;
}

TEST_P(EveryRawType, ConvertsLikeTheScalarReference)
{
    const auto& c = GetParam();
    auto& s = make();
    channel(0).setRange(0.8, true);
    // An odd length, one above 256, leaves a sample over for any loop that works in blocks of a
    // power of two.
    constexpr int N = 257;
    s.setRecordLength(N);
    // Turns a limit into the 64-bit word setRawLimits takes. Signed types go through int64_t
    // because casting a negative double straight to an unsigned type is undefined. The float types
    // reach the default branch, where -0.8 and 0.8 both truncate to 0; their expected values do
    // not depend on the limits.
    const auto code = [&](double x) {
        switch (c.type) {
        case DataRawType::INT8:
        case DataRawType::INT16:
        case DataRawType::INT32:
        case DataRawType::INT64:
            return static_cast<uint64_t>(static_cast<int64_t>(x));
        default:
            return static_cast<uint64_t>(x);
        }
    };
    hardware->setRawLimits(0, code(c.min), code(c.zero), code(c.max), true);
    std::vector<double> numbers;
    // The element type is a template argument and must be known at compile time, so each run-time
    // tag is matched to its C++ type here. A new raw type needs a case here, and in the lambda
    // above if it is signed.
    switch (c.type) {
    case DataRawType::INT8:
        numbers = fillType<int8_t>(*hardware, c.type, c.min, c.max, N);
        break;
    case DataRawType::INT16:
        numbers = fillType<int16_t>(*hardware, c.type, c.min, c.max, N);
        break;
    case DataRawType::INT32:
        numbers = fillType<int32_t>(*hardware, c.type, c.min, c.max, N);
        break;
    case DataRawType::INT64:
        numbers = fillType<int64_t>(*hardware, c.type, c.min, c.max, N);
        break;
    case DataRawType::UINT8:
        numbers = fillType<uint8_t>(*hardware, c.type, c.min, c.max, N);
        break;
    case DataRawType::UINT16:
        numbers = fillType<uint16_t>(*hardware, c.type, c.min, c.max, N);
        break;
    case DataRawType::UINT32:
        numbers = fillType<uint32_t>(*hardware, c.type, c.min, c.max, N);
        break;
    case DataRawType::UINT64:
        numbers = fillType<uint64_t>(*hardware, c.type, c.min, c.max, N);
        break;
    case DataRawType::FLOAT32:
        numbers = fillType<float>(*hardware, c.type, c.min, c.max, N);
        break;
    case DataRawType::FLOAT64:
        numbers = fillType<double>(*hardware, c.type, c.min, c.max, N);
        break;
    }
    s.start();
    std::vector<float> volts(N);
    float* buffers[] = {volts.data()};
    ASSERT_EQ(s.readData(buffers, 1, 0, N), static_cast<uint64_t>(N));
    const bool isFloat = c.type == DataRawType::FLOAT32 || c.type == DataRawType::FLOAT64;
    for (int i = 0; i < N; ++i) {
        // Float samples are already volts and must come through unchanged. Integer codes scale
        // from the zero code: UINT8 255 gives (255 - 128) x 0.8 / 127 = 0.8 V.
        const double expected = isFloat ? numbers[i] : (numbers[i] - c.zero) * 0.8 / (c.max - c.zero);
        ASSERT_NEAR(volts[i], expected, 1e-5 * std::max(1.0, std::fabs(expected))) << "sample " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Types, EveryRawType,
                         ::testing::Values(TypeCase {DataRawType::INT8, -128, 0, 127},
                                           TypeCase {DataRawType::INT16, -32768, 0, 32767},
                                           TypeCase {DataRawType::INT32, -2147483648.0, 0, 2147483647.0},
                                           TypeCase {DataRawType::INT64, -9.2e18, 0, 9.2e18},
                                           TypeCase {DataRawType::UINT8, 0, 128, 255},
                                           TypeCase {DataRawType::UINT16, 0, 32768, 65535},
                                           TypeCase {DataRawType::UINT32, 0, 2147483648.0, 4294967295.0},
                                           TypeCase {DataRawType::UINT64, 0, 9.2e18, 1.8e19},
                                           TypeCase {DataRawType::FLOAT32, -0.8, 0, 0.8},
                                           TypeCase {DataRawType::FLOAT64, -0.8, 0, 0.8}));

// ---- auto-ranging ----

class AutoRange : public OscilloscopeTest {
protected:
    // Both range lists get the same steps, so the tests can name neighbours: below 2 comes 0.8,
    // above it 4.
    AutoRange()
    {
        for (auto& ch : hardware->capabilities().channels)
            ch.ranges[0] = ch.ranges[1] = {0.2, 0.4, 0.8, 2, 4, 8, 20, 40, 80};
    }
    // Starts with channel 0 on the given range (int16 words over the full width) and
    // returns the range auto-ranging picks for the samples.
    template <class T>
    double rangeAfter(double range, std::vector<T> samples, DataRawType type = DataRawType::INT16,
                      uint64_t rawMin = static_cast<uint64_t>(int64_t {-32768}), uint64_t rawMax = 32767)
    {
        // Reuses an oscilloscope the test has already made, so coupling, trigger and enable
        // settings applied beforehand stay in force over several calls.
        auto& s = scope ? *scope : make();
        // Set anew in each call, because the previous one may have moved the range.
        channel(0).setRange(range, false);
        hardware->setChannelSamples(0, type, samples);
        hardware->setRawLimits(0, rawMin, 0, rawMax, true);
        // The start puts the range, samples and limits into a run. autoRange is then called
        // directly on the caller's samples, so no read or conversion takes part in the result.
        s.start();
        s.stop();
        void* buffers[] = {samples.data(), nullptr};
        s.autoRange(buffers, 2, samples.size());
        return channel(0).getRange();
    }
};

struct ThresholdCase {
    double range;
    std::vector<int16_t> samples;
    double after;
};

class Int16Thresholds : public AutoRange, public ::testing::WithParamInterface<ThresholdCase> { };

TEST_P(Int16Thresholds, MoveTheRangeOneStep)
{
    EXPECT_DOUBLE_EQ(rangeAfter(GetParam().range, GetParam().samples), GetParam().after);
}

// The upper limits match 95 percent of the 65535-code span, 62258: -32768 + 62258 = 29490 and
// 32767 - 62258 = -29491. A step down needs both extremes within about 80 percent of the next
// lower range: 10485 on 2 V is 0.64 V, or 80 percent of 0.8 V, and 13106 on 80 V is 32 V, or 80
// percent of 40 V.
INSTANTIATE_TEST_SUITE_P(
    Range2V, Int16Thresholds,
    ::testing::Values(ThresholdCase {2, {0, 29490}, 4},        // exactly at H
                      ThresholdCase {2, {0, 29489}, 2},        // just below H, too big to go down
                      ThresholdCase {2, {-29491, 0}, 4},       // exactly at L
                      ThresholdCase {2, {-29490, 0}, 2},       //
                      ThresholdCase {2, {10485, -10486}, 0.8}, // G and A are inside
                      ThresholdCase {2, {10486, 0}, 2},        //
                      ThresholdCase {2, {20000}, 2},           // the worked example's peak
                      ThresholdCase {2, {30000}, 4},           //
                      ThresholdCase {80, {32767, -32768}, 80}, // clipping on the highest range
                      ThresholdCase {80, {13107, 0}, 80},      // at G on the highest: exclusive
                      ThresholdCase {80, {13106, -13106}, 40}, //
                      ThresholdCase {0.2, {0, 1000}, 0.2}));   // lowest range never goes down

TEST_F(AutoRange, UnipolarChannelGoesUpOnlyNearTheTop)
{
    make();
    channel(0).setCoupling(Coupling::OHM);
    channel(0).setRange(200, false);
    // Zeros sit on the lowest code, which on a bipolar channel counts as clipping and moves the
    // range up. With OHM coupling the bottom is a normal reading. 62258 in the next check is 95
    // percent of 65535.
    EXPECT_DOUBLE_EQ(rangeAfter<uint16_t>(200, {0, 0}, DataRawType::UINT16, 0, 65535), 200);
    EXPECT_DOUBLE_EQ(rangeAfter<uint16_t>(200, {62258}, DataRawType::UINT16, 0, 65535), 2000);
}

TEST_F(AutoRange, NeverGoesBelowTheRangeTheTriggerLevelNeeds)
{
    make();
    channel(0).setRange(2, false);
    channel(0).setTriggerLevelMode(TriggerLevelMode::ABSOLUTE);
    channel(0).setTriggerLevel(0, 1.5); // needs max(|1.5 - 4 x 0.05|, 1.5) / 0.95 = 1.58
    // Samples this small would take the channel to 0.8 V, but that lies below the 1.58 the trigger
    // level needs, so it stays on 2 V.
    EXPECT_DOUBLE_EQ(rangeAfter<int16_t>(2, {0, 1}), 2);
}

TEST_F(AutoRange, LeavesChannelsOutOfItAlone)
{
    auto& s = make();
    channel(0).setAutoRanging(false);
    // The peak of 30000 moves a participating channel to 4, so an unchanged 2 shows that the
    // channel was passed over.
    EXPECT_DOUBLE_EQ(rangeAfter<int16_t>(2, {30000}), 2);
    channel(0).setAutoRanging(true);
    channel(0).setEnabled(false);
    EXPECT_DOUBLE_EQ(rangeAfter<int16_t>(2, {30000}), 2);
    channel(0).setEnabled(true);
    std::vector<int16_t> samples {30000};
    void* buffers[] = {samples.data()};
    // The buffer holds a sample that would raise the range, but with a count of 0 it must not be
    // looked at; an empty block has no extremes to judge.
    s.autoRange(buffers, 1, 0); // a read of nothing
    EXPECT_DOUBLE_EQ(channel(0).getRange(), 2);
}

// Full-width 32- and 64-bit words: the span does not fit the signed type.
TEST_F(AutoRange, WideTypesComputeTheirThresholdsWithoutOverflow)
{
    make();
    constexpr auto i32min = std::numeric_limits<int32_t>::min();
    constexpr auto i32max = std::numeric_limits<int32_t>::max();
    // Sign-extends to 64 bits before the unsigned cast, the same form the default rawMin uses.
    const auto i32 = [](int32_t v) { return static_cast<uint64_t>(int64_t {v}); };
    EXPECT_DOUBLE_EQ(rangeAfter<int32_t>(2, {i32max}, DataRawType::INT32, i32(i32min), i32(i32max)), 4);
    EXPECT_DOUBLE_EQ(rangeAfter<int32_t>(4, {0, 1000}, DataRawType::INT32, i32(i32min), i32(i32max)), 2);
    constexpr auto i64min = std::numeric_limits<int64_t>::min();
    constexpr auto i64max = std::numeric_limits<int64_t>::max();
    // The lowest word must count as near the limit, just as the highest does. The span here is
    // 2^64 - 1, which only an unsigned 64-bit type can hold.
    EXPECT_DOUBLE_EQ(rangeAfter<int64_t>(2, {i64min}, DataRawType::INT64, static_cast<uint64_t>(i64min),
                                         static_cast<uint64_t>(i64max)),
                     4);
    EXPECT_DOUBLE_EQ(rangeAfter<int64_t>(4, {-5, 5}, DataRawType::INT64, static_cast<uint64_t>(i64min),
                                         static_cast<uint64_t>(i64max)),
                     2);
    EXPECT_DOUBLE_EQ(rangeAfter<uint64_t>(2, {U64_MAX}, DataRawType::UINT64, 0, U64_MAX), 4);
    // U64_MAX / 2 is the middle of the unsigned span and therefore counts as a quiet signal,
    // although its numeric value is huge. Extremes are judged by their distance from the middle of
    // the limits, not from 0.
    EXPECT_DOUBLE_EQ(rangeAfter<uint64_t>(4, {U64_MAX / 2}, DataRawType::UINT64, 0, U64_MAX), 2);
}

} // namespace
