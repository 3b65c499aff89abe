/*
 * Checks how oscilloscope settings are verified against what each instrument family can do. A test
 * looks a family up by name, builds a Scope with its capability record and twin, and compares the
 * twin's answers with worked examples. Other tests call the family routines directly, because
 * these also give register codes, dividers and clock modes that the twin's result does not show.
 * Sweeps at the end hold the general rules: a verified value verifies to itself, and the rate
 * computed back from a register code is the rate that was returned.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "drivers/common/rounding.h"
#include "drivers/qj2/verify_qj2.h"
#include "drivers/qj3/verify_qj3.h"
#include "drivers/qj6/verify_qj6.h"
#include "drivers/qj9/verify_qj9.h"
#include "drivers/qt960/verify_qt960.h"
#include "family_fixture.h"
#include "special_values.h"

using namespace Morvak;
using namespace Morvak::TestFamilies;

namespace {

// The values also index per-mode entries of the capability record, such as recordLengthMax[BLOCK].
constexpr int32_t STREAM = 0;
constexpr int32_t BLOCK = 1;
using testvalues::Inf;
using testvalues::NaN;

using Channels = std::vector<bool>;
// Element k tells whether channel k is enabled. The sets have four elements whatever the family,
// so a twin also meets sets longer than its own channel list.
const Channels ch0 {true, false, false, false};
const Channels ch1 {false, true, false, false};
const Channels ch01 {true, true, false, false};
const Channels ch02 {true, false, true, false};
const Channels ch012 {true, true, true, false};
const Channels all4 {true, true, true, true};
const Channels none {false, false, false, false};

// ---- worked examples: sample rates ----

struct RateCase {
    // The name becomes part of the test's name and may hold only letters, digits and underscores.
    const char* name;
    const char* family;
    double request;
    int32_t mode;
    uint8_t resolution;
    Channels channels;
    double expected;
};

class SampleRateExamples : public testing::TestWithParam<RateCase> { };

TEST_P(SampleRateExamples, Verify)
{
    const auto& e = GetParam();
    Scope scope(family(e.family));
    // Compared exactly: expected values such as 1e8 / 3 are written as the division that yields
    // them, so they round to the same double.
    EXPECT_EQ(scope.verify->verifySampleRate(e.request, e.mode, e.resolution, e.channels), e.expected);
}

// A result of 0 means that the combination is not offered. Some numbers traced: QJ2 streaming at
// 14 bits runs from 50 MHz / 16 = 3.125 MHz, and divider 312 gives 10,016.03 Hz. QT960 at 150 kHz
// can choose 200 kHz / 1 or 250 kHz / 2 = 125 kHz, and the second is nearer. QJ3 at 30 MHz divides
// 200 MHz by 7, since 6.67 rounds up.
INSTANTIATE_TEST_SUITE_P(Families, SampleRateExamples,
                         testing::Values(
                             // QJ2: index 0 of the prescalers is not searched; the top rate needs no divider.
                             RateCase {"QJ2_12bit_40M", "QJ2", 4e7, BLOCK, 12, ch0, 2.5e7},
                             RateCase {"QJ2_12bit_50M", "QJ2", 5e7, BLOCK, 12, ch0, 5e7},
                             RateCase {"QJ2_12bit_above", "QJ2", 9e7, BLOCK, 12, ch0, 5e7},
                             RateCase {"QJ2_12bit_10M", "QJ2", 1e7, BLOCK, 12, ch0, 1e7},
                             RateCase {"QJ2_8bit_100M", "QJ2", 1e8, BLOCK, 8, ch0, 1e8},
                             RateCase {"QJ2_16bit_top", "QJ2", 195'312.5, BLOCK, 16, ch0, 195'312.5},
                             RateCase {"QJ2_16bit_capability_max", "QJ2", 390'625, BLOCK, 16, ch0, 195'312.5},
                             RateCase {"QJ2_stream_8bit", "QJ2", 1e6, STREAM, 8, ch0, 10'000},
                             RateCase {"QJ2_stream_12bit", "QJ2", 1e6, STREAM, 12, ch0, 10'000},
                             RateCase {"QJ2_stream_14bit", "QJ2", 1e6, STREAM, 14, ch0, 10'016.02564102564},
                             RateCase {"QJ2_stream_16bit", "QJ2", 1e6, STREAM, 16, ch0, 9'765.625},
                             RateCase {"QJ2_unknown_resolution", "QJ2", 1e6, BLOCK, 10, ch0, 0},
                             // QJ9: an even divider of 100 MHz.
                             RateCase {"QJ9_12bit_30M", "QJ9", 3e7, BLOCK, 12, ch0, 2.5e7},
                             RateCase {"QJ9_14bit", "QJ9", 3e6, BLOCK, 14, ch0, 1e8 / (16 * 2)},
                             RateCase {"QJ9_8bit_not_offered", "QJ9", 3e7, BLOCK, 8, ch0, 0},
                             // QP2: an integer divider of 100 MHz.
                             RateCase {"QP2_30M", "QP2", 3e7, BLOCK, 10, ch0, 1e8 / 3},
                             RateCase {"QP2_stream", "QP2", 3e7, STREAM, 10, ch0, 1e7},
                             // QT960: whichever of the 200 kHz and 250 kHz clocks comes closer.
                             RateCase {"QT960_150k", "QT960", 150'000, STREAM, 16, ch0, 125'000},
                             RateCase {"QT960_100k", "QT960", 100'000, STREAM, 16, ch0, 100'000},
                             RateCase {"QT960_50k_tie", "QT960", 50'000, STREAM, 16, ch0, 50'000},
                             RateCase {"QT960_block_not_offered", "QT960", 50'000, BLOCK, 16, ch0, 0},
                             // QJ6: the 500 MHz path serves the first channel alone; pairs run at 200 MHz.
                             RateCase {"QJ6_one_channel_400M", "QJ6", 4e8, BLOCK, 8, ch0, 5e8},
                             RateCase {"QJ6_no_channel_400M", "QJ6", 4e8, BLOCK, 8, none, 5e8},
                             RateCase {"QJ6_second_channel_400M", "QJ6", 4e8, BLOCK, 8, ch1, 2e8},
                             RateCase {"QJ6_pair_8bit_400M", "QJ6", 4e8, BLOCK, 8, ch01, 2e8},
                             RateCase {"QJ6_pair_12bit_120M", "QJ6", 1.2e8, BLOCK, 12, ch01, 1e8},
                             RateCase {"QJ6_8bit_42M", "QJ6", 4.2e7, BLOCK, 8, ch0, 4e7},
                             RateCase {"QJ6_8bit_30M", "QJ6", 3e7, BLOCK, 8, ch0, 1e8 / 3},
                             RateCase {"QJ6_14bit_30M", "QJ6", 3e7, BLOCK, 14, ch0, 1e8 / 3},
                             RateCase {"QJ6_16bit_2M", "QJ6", 2e6, BLOCK, 16, ch0, 6.25e6 / 3},
                             RateCase {"QJ6x3_ch0_ch2_12bit", "QJ6x3", 4e8, BLOCK, 12, ch02, 2e8},
                             // QJ3: the ADC modes of the table; product 32 has the slower ones.
                             RateCase {"QJ3_8bit_one_1G", "QJ3", 1e9, BLOCK, 8, ch0, 1e9},
                             RateCase {"QJ3_8bit_two_1G", "QJ3", 1e9, BLOCK, 8, ch01, 5e8},
                             RateCase {"QJ3_8bit_four_1G", "QJ3", 1e9, BLOCK, 8, all4, 2e8},
                             RateCase {"QJ3_8bit_30M", "QJ3", 3e7, BLOCK, 8, ch0, 2e8 / 7},
                             RateCase {"QJ3_12bit_four", "QJ3", 5e8, BLOCK, 12, all4, 1e8},
                             RateCase {"QJ3_16bit", "QJ3", 1e7, BLOCK, 16, ch0, 6.25e6},
                             RateCase {"QJ3_16bit_slow", "QJ3", 1e6, BLOCK, 16, ch0, 6.25e6 / 6},
                             RateCase {"QJ3slow_8bit_one_1G", "QJ3slow", 1e9, BLOCK, 8, ch0, 5e8},
                             RateCase {"QJ3slow_16bit", "QJ3slow", 1e7, BLOCK, 16, ch0, 3.125e6}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- worked examples: routines and their register codes ----

TEST(SnapSampleRateQJ2, CodesOfTheWorkedExamples)
{
    // The routine returns the register code and replaces the rate it was given with the one the
    // code produces, so each step sets the rate anew and checks both.
    double rate = 1e7;
    // 0x26 has bit 5 set, for a prescaled clock without a further divider, and prescaler index 3
    // in bits 1 to 4: 50 MHz / 5 = 10 MHz.
    EXPECT_EQ(QJ2::snapSampleRateQJ2(rate, 12), 0x26u);
    EXPECT_EQ(rate, 1e7);
    rate = 6e7;
    // Code 0 selects the 50 MHz base clock itself, here because the request lies above it.
    EXPECT_EQ(QJ2::snapSampleRateQJ2(rate, 12), 0u);
    EXPECT_EQ(rate, 5e7);
    rate = 4e7;
    EXPECT_EQ(QJ2::snapSampleRateQJ2(rate, 12), 0x42u); // prescaler 1, divider 1 (h stays 0)
    EXPECT_EQ(rate, 2.5e7);
    rate = 10'000;
    // Bit 6 says that a divider follows, stored less one in the upper half: 9 means 10.
    EXPECT_EQ(QJ2::snapSampleRateQJ2(rate, 16), 0x42u | (9u << 16)); // 25 MHz / 10 / 256
    EXPECT_EQ(rate, 9'765.625);
}

TEST(SnapSampleRateQJ9, EvenDividerAndItsRegister)
{
    double rate = 3e7;
    // 100 MHz / 30 MHz = 3.33 becomes the even divider 4, and the register holds it less one.
    EXPECT_EQ(QJ9::snapSampleRateQJ9(rate, 12), 3u);
    EXPECT_EQ(rate, 2.5e7);
    rate = 1e-3;
    // The divider needed would be 1e11; the register ends at 2^32 - 1, which stands for a divider
    // of 2^32.
    EXPECT_EQ(QJ9::snapSampleRateQJ9(rate, 12), 4294967295u);
    EXPECT_EQ(rate, 1e8 / 4294967296.0);
    rate = 0;
    // A rate of 0 gives the slowest setting instead of a division by zero. At 16 bits the clock is
    // divided by a further 256.
    EXPECT_EQ(QJ9::snapSampleRateQJ9(rate, 16), 4294967295u);
    EXPECT_EQ(rate, 1e8 / (256 * 4294967296.0));
    rate = 1e12;
    // The smallest even divider is 2, so 50 MHz is the fastest rate at 12 bits.
    EXPECT_EQ(QJ9::snapSampleRateQJ9(rate, 12), 1u);
    EXPECT_EQ(rate, 5e7);
}

TEST(SnapSampleRateQT960, TiesUseThe250kHzClock)
{
    // Starts as true so that the first call has to change it.
    bool base200k = true;
    // 200 kHz / 4 and 250 kHz / 5 both give exactly 50 kHz; the returned divider 5 shows which
    // clock was used.
    EXPECT_EQ(QT960::snapSampleRateQT960(50'000, base200k), 5u);
    EXPECT_FALSE(base200k);
    EXPECT_EQ(QT960::snapSampleRateQT960(100'000, base200k), 2u);
    EXPECT_TRUE(base200k);
    // Zero and NaN give the longest divider, which is 2^32 - 2 here and not the largest 32-bit
    // number.
    EXPECT_EQ(QT960::snapSampleRateQT960(0, base200k), 4294967294u);
    EXPECT_EQ(QT960::snapSampleRateQT960(NaN, base200k), 4294967294u);
    EXPECT_EQ(QT960::snapSampleRateQT960(1e9, base200k), 1u);
}

TEST(SnapSampleRateQJ6Low, ModeTellsTheClockPath)
{
    int32_t mode = 0;
    // 40 MHz is no whole division of 100 MHz and comes with mode 1; the results with mode 3 are
    // whole divisions of 100 MHz, by 3 and by the largest divider.
    EXPECT_EQ(QJ6::snapSampleRateQJ6Low(4.2e7, mode), 4e7);
    EXPECT_EQ(mode, 1);
    EXPECT_EQ(QJ6::snapSampleRateQJ6Low(3e7, mode), 1e8 / 3);
    EXPECT_EQ(mode, 3);
    EXPECT_EQ(QJ6::snapSampleRateQJ6Low(0, mode), 1e8 / 4294967295.0);
    EXPECT_EQ(mode, 3);
}

// A clock, the rate wanted from it and the whole divider expected.
struct DividerCase {
    double clock, rate;
    uint32_t expected;
};

class ClockDivider : public testing::TestWithParam<DividerCase> { };

TEST_P(ClockDivider, NearestWithinRegisterLimits)
{
    EXPECT_EQ(QJ6::clockDivider(GetParam().clock, GetParam().rate), GetParam().expected);
}

// 1e8 / 3e7 = 3.33 rounds to 3, and the tie 1e8 / 4e7 = 2.5 goes up to 3. A rate above the clock
// gives 1. Zero, negative and NaN rates end at the largest divider, as does a rate too slow for
// the register, so no input yields a divider of 0.
INSTANTIATE_TEST_SUITE_P(Cases, ClockDivider,
                         testing::Values(DividerCase {1e8, 3e7, 3}, DividerCase {1e8, 4e7, 3},
                                         DividerCase {1e8, 1e9, 1}, DividerCase {1e8, 0, 4294967295u},
                                         DividerCase {1e8, -5, 4294967295u},
                                         DividerCase {1e8, NaN, 4294967295u},
                                         DividerCase {1e8, 1e-3, 4294967295u}));

struct BlockSizeCase {
    int32_t first;
    bool flag;
    int32_t second;
    int32_t expected;
};

// Pins a size that is built from two lengths, raised to a minimum and rounded up to a multiple of
// 8.
class BlockSizeQJ6 : public testing::TestWithParam<BlockSizeCase> { };

TEST_P(BlockSizeQJ6, AtLeast1024InStepsOf8)
{
    const auto& e = GetParam();
    EXPECT_EQ(QJ6::blockSizeQJ6(e.first, e.flag, e.second), e.expected);
}

// With the flag set the size is the plain sum: 1001 + 1024 = 2025, rounded up to 2032. Without it
// the sum counts twice: (5000 + 1204) * 2 = 12,408. A negative sum ends at the minimum of 1024.
// The last case would overflow 32 bits and gives 2,147,483,640, the largest multiple of 8 that an
// int32_t holds.
INSTANTIATE_TEST_SUITE_P(Cases, BlockSizeQJ6,
                         testing::Values(BlockSizeCase {1000, true, 1024, 2024},
                                         BlockSizeCase {1001, true, 1024, 2032},
                                         BlockSizeCase {100, false, 100, 1024},
                                         BlockSizeCase {5000, false, 1204, 12408},
                                         BlockSizeCase {-5000, true, 0, 1024},
                                         BlockSizeCase {2147483647, false, 2147483647, 2147483640}));

struct TableCase {
    const char* name;
    uint32_t productId;
    uint8_t resolution;
    uint8_t channels;
    double maxRate;
};

// Checks the fastest rate per resolution and number of enabled channels, in the tables of two
// product numbers.
class SampleRateTable : public testing::TestWithParam<TableCase> { };

TEST_P(SampleRateTable, MaxSampleRate)
{
    const auto& e = GetParam();
    EXPECT_EQ(QJ3::SampleRateTableQJ3::forProduct(e.productId).maxSampleRate(e.resolution, e.channels),
              e.maxRate);
}

// No enabled channel counts like one. More channels share the converters: at 8 bits 1 GHz falls to
// 500 MHz for two and 200 MHz for three. A resolution missing from the table gives 0. In the cases
// shown for both products, product 32 runs at half the rate of product 24.
INSTANTIATE_TEST_SUITE_P(
    Cases, SampleRateTable,
    testing::Values(TableCase {"8bit_none", 24, 8, 0, 1e9}, TableCase {"8bit_one", 24, 8, 1, 1e9},
                    TableCase {"8bit_two", 24, 8, 2, 5e8}, TableCase {"8bit_three", 24, 8, 3, 2e8},
                    TableCase {"12bit_one", 24, 12, 1, 5e8}, TableCase {"12bit_two", 24, 12, 2, 2e8},
                    TableCase {"12bit_four", 24, 12, 4, 1e8}, TableCase {"14bit", 24, 14, 1, 1e8},
                    TableCase {"16bit", 24, 16, 1, 6.25e6}, TableCase {"10bit", 24, 10, 1, 0},
                    TableCase {"slow_8bit_one", 32, 8, 1, 5e8}, TableCase {"slow_12bit_four", 32, 12, 4, 5e7},
                    TableCase {"slow_16bit", 32, 16, 1, 3.125e6}),
    [](const auto& info) { return std::string(info.param.name); });

// `fixed` chooses between thresholds that do not depend on the product and those of the product's
// own table.
struct ClockModeCase {
    uint8_t resolution;
    double rate;
    bool fixed;
    uint32_t mode;
    int32_t code;
};

class ClockModeQJ3 : public testing::TestWithParam<ClockModeCase> { };

TEST_P(ClockModeQJ3, ModeAndCode)
{
    const auto& e = GetParam();
    // Product 32's table, so that table and fixed thresholds differ.
    uint32_t mode = 99;
    // 99 is no expected value, so an output that was not written fails the comparison.
    int32_t code = 99;
    QJ3::SampleRateTableQJ3::forProduct(32).clockMode(mode, code, e.resolution, e.rate, e.fixed);
    EXPECT_EQ(mode, e.mode);
    EXPECT_EQ(code, e.code);
}

// At 8 bits 150 MHz is mode 1 by product 32's table but mode 2 by the fixed thresholds, and at 12
// bits 80 MHz is mode 4 or 5 in the same way. 14 and 16 bits stay in mode 5 whatever the rate. The
// unknown resolution 10 gives mode 6 with code 4, one past the regular ones.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClockModeQJ3,
    testing::Values(ClockModeCase {8, 1e8, false, 2, 2}, ClockModeCase {8, 1.5e8, false, 1, 1},
                    ClockModeCase {8, 1.5e8, true, 2, 2}, ClockModeCase {8, 3e8, false, 0, 0},
                    ClockModeCase {8, 3e8, true, 1, 1}, ClockModeCase {8, 6e8, true, 0, 0},
                    ClockModeCase {12, 5e7, false, 5, 3}, ClockModeCase {12, 8e7, false, 4, 2},
                    ClockModeCase {12, 8e7, true, 5, 3}, ClockModeCase {12, 3e8, true, 3, 1},
                    ClockModeCase {14, 1e9, false, 5, 3}, ClockModeCase {16, 1e3, true, 5, 3},
                    ClockModeCase {10, 1e3, true, 6, 4}));

TEST(TimeoutToSamples, WholeSamplesWithinTheCounter)
{
    // The time multiplied by the rate is rounded to whole samples, with 0.5 going up to 1, and
    // kept within 32 bits: 1e9 s at 1 MHz would be 1e15 samples and stops at 4,294,967,295. A NaN
    // time or a rate of 0 gives 0.
    EXPECT_EQ(timeoutToSamples(1.0, 1e6), 1'000'000u);
    EXPECT_EQ(timeoutToSamples(1e9, 1e6), 4294967295u);
    EXPECT_EQ(timeoutToSamples(0.4, 1), 0u);
    EXPECT_EQ(timeoutToSamples(0.5, 1), 1u);
    EXPECT_EQ(timeoutToSamples(Inf, 1e3), 4294967295u);
    EXPECT_EQ(timeoutToSamples(1.0, 0), 0u);
    EXPECT_EQ(timeoutToSamples(NaN, 1e3), 0u);
}

// ---- worked examples: the other rules ----

struct RecordLengthCase {
    const char* name;
    const char* family;
    uint64_t request;
    int32_t mode;
    uint8_t resolution;
    Channels channels;
    uint64_t expected;
};

class RecordLengthExamples : public testing::TestWithParam<RecordLengthCase> {
protected:
    // A fixture member is constructed before the test body runs, so it is in place when the body
    // builds its Scope.
    PretendLargeMemory m_memory;
};

TEST_P(RecordLengthExamples, Verify)
{
    const auto& e = GetParam();
    Scope scope(family(e.family));
    EXPECT_EQ(scope.verify->verifyRecordLength(e.request, e.mode, e.resolution, e.channels), e.expected);
}

// Lengths shrink with the sample size and the number of channels: QJ3 holds 256,000,000 samples
// for one channel at 8 bits, and 12 bits with four channels leave 256,000,000 / 2 / 4 =
// 32,000,000. A QJ6 block is 1024 samples short of 2^26, and a pair gets half of that; its stream
// length is not reduced. A request of 0 becomes 1.
INSTANTIATE_TEST_SUITE_P(
    Families, RecordLengthExamples,
    testing::Values(RecordLengthCase {"QJ2_block_8bit", "QJ2", 1'000'000, BLOCK, 8, ch0, 262'144},
                    RecordLengthCase {"QJ2_block_12bit", "QJ2", 1'000'000, BLOCK, 12, ch0, 131'072},
                    RecordLengthCase {"QJ2_stream", "QJ2", 100'000'000, STREAM, 12, ch0, 16'777'216},
                    RecordLengthCase {"QJ6_block_one", "QJ6", 100'000'000, BLOCK, 8, ch0, 67'107'840},
                    RecordLengthCase {"QJ6_block_pair", "QJ6", 100'000'000, BLOCK, 8, ch01, 33'553'920},
                    RecordLengthCase {"QJ6_stream_pair", "QJ6", 100'000'000, STREAM, 8, ch01, 33'554'432},
                    RecordLengthCase {"QJ3_block_12bit_four", "QJ3", 300'000'000, BLOCK, 12, all4,
                                      32'000'000},
                    RecordLengthCase {"QJ3_block_8bit_two", "QJ3", 300'000'000, BLOCK, 8, ch01, 128'000'000},
                    RecordLengthCase {"QJ3_block_8bit_one", "QJ3", 300'000'000, BLOCK, 8, ch0, 256'000'000},
                    RecordLengthCase {"QJ3_zero", "QJ3", 0, BLOCK, 8, ch0, 1},
                    RecordLengthCase {"QT960_stream_zero", "QT960", 0, STREAM, 16, ch0, 1},
                    RecordLengthCase {"QT960_stream", "QT960", 5'000'000, STREAM, 16, ch0, 1'048'576}),
    [](const auto& info) { return std::string(info.param.name); });

// A record length the capability record does not offer (maximum 0, so the base rule gives 0)
// stays 0 in every twin whose family step only caps it; no twin makes it 1.
TEST(RecordLengthNotOffered, TheBaseResultZeroPassesThroughTheFamilyStep)
{
    // Declared before any Scope is built, like the fixture member above.
    PretendLargeMemory memory;
    for (const char* name : {"QJ2", "QJ9", "QP2", "QJ6", "QJ6x3", "QJ3", "QJ3slow"}) {
        SCOPED_TRACE(name);
        Scope scope(family(name));
        // Changed after the twin exists, so the test relies on the twin reading the scope's record
        // at the time of the call.
        scope.capabilities.recordLengthMax[BLOCK] = 0;
        for (const Channels& channels : {ch0, ch01, all4})
            EXPECT_EQ(scope.verify->verifyRecordLength(1000, BLOCK, 8, channels), 0u);
    }
}

// One time in seconds with the mode and sample rate it is judged by; shared by the time-out and
// the delay examples.
struct TimeCase {
    const char* name;
    const char* family;
    double value;
    int32_t mode;
    double rate;
    double expected;
};

class TriggerTimeoutExamples : public testing::TestWithParam<TimeCase> { };

TEST_P(TriggerTimeoutExamples, Verify)
{
    const auto& e = GetParam();
    Scope scope(family(e.family));
    EXPECT_DOUBLE_EQ(scope.verify->verifyTriggerTimeout(e.value, e.mode, e.rate), e.expected);
}

// -1 means to wait without end and is kept, while other negative values become 0. QJ2 counts
// hundredths up to 65,535, hence 655.35 s. QJ9 rounds to whole samples as well: 0.01 s at 60 Hz is
// 0.6 of a sample and becomes 1/60 s. QJ6 counts slower ticks at its fast rates, 62.5 MHz at 500
// MHz with at least two of them, so 32 ns is the least. QJ3 at 1 GHz counts ticks of 8 ns.
INSTANTIATE_TEST_SUITE_P(
    Families, TriggerTimeoutExamples,
    testing::Values(TimeCase {"QJ2_hundredths", "QJ2", 0.123, BLOCK, 1e6, 0.12},
                    TimeCase {"QJ2_at_most", "QJ2", 1000, BLOCK, 1e6, 655.35},
                    TimeCase {"QJ9_hundredths_in_samples", "QJ9", 0.123, BLOCK, 1e6, 0.12},
                    TimeCase {"QJ9_whole_samples", "QJ9", 0.01, BLOCK, 60, 1.0 / 60},
                    TimeCase {"QJ9_forever", "QJ9", -1, BLOCK, 1e6, -1},
                    TimeCase {"QJ9_stream", "QJ9", 0.5, STREAM, 1e6, 0},
                    TimeCase {"QP2_below_one_sample", "QP2", 0.12, BLOCK, 1, 0},
                    TimeCase {"QP2_counter_limit", "QP2", 600, BLOCK, 1e8, 4294967295.0 / 1e8},
                    TimeCase {"QJ6_unstepped", "QJ6", 0.123, BLOCK, 1e6, 0.123},
                    TimeCase {"QJ6_500M_least", "QJ6", 1e-9, BLOCK, 5e8, 2 / 6.25e7},
                    TimeCase {"QJ6_200M_most", "QJ6", 1e6, BLOCK, 2e8, 2147483647 / 5e7},
                    TimeCase {"QJ6_other_rate_most", "QJ6", 1e6, BLOCK, 1e7, 2147483647 / 1e7},
                    TimeCase {"QJ6_forever", "QJ6", -1, BLOCK, 1e7, -1},
                    TimeCase {"QJ6_negative", "QJ6", -0.5, BLOCK, 1e7, 0},
                    TimeCase {"QJ3_least", "QJ3", 1e-10, BLOCK, 1e9, 8e-9},
                    TimeCase {"QJ3_most", "QJ3", Inf, BLOCK, 1e9, 4294967295 / 1.25e8},
                    TimeCase {"QJ3_nan", "QJ3", NaN, BLOCK, 1e9, 0}),
    [](const auto& info) { return std::string(info.param.name); });

class TriggerDelayExamples : public testing::TestWithParam<TimeCase> { };

TEST_P(TriggerDelayExamples, Verify)
{
    const auto& e = GetParam();
    Scope scope(family(e.family));
    EXPECT_DOUBLE_EQ(scope.verify->verifyTriggerDelay(e.value, e.mode, e.rate), e.expected);
}

// A delay is a whole number of samples: 1.2345678 ms at 100 MHz is 123,456.78 and becomes 123,457.
// The longest on QJ6 is 4,278,190,080 samples, or 42.78 s at that rate. Streaming and a rate of 0
// give no delay, and QJ2 has none at all.
INSTANTIATE_TEST_SUITE_P(Families, TriggerDelayExamples,
                         testing::Values(TimeCase {"QJ6_whole_samples", "QJ6", 1.2345678e-3, BLOCK, 1e8,
                                                   123457 / 1e8},
                                         TimeCase {"QJ6_most", "QJ6", 100, BLOCK, 1e8, 42.7819008},
                                         TimeCase {"QJ6_negative", "QJ6", -1, BLOCK, 1e8, 0},
                                         TimeCase {"QJ6_stream", "QJ6", 1e-3, STREAM, 1e8, 0},
                                         TimeCase {"QJ6_no_rate", "QJ6", 1e-3, BLOCK, 0, 0},
                                         TimeCase {"QJ3_most", "QJ3", 1e6, BLOCK, 1e9, 2 * 4.261412864},
                                         TimeCase {"QJ3_nan", "QJ3", NaN, BLOCK, 1e9, 0},
                                         TimeCase {"QJ2_none", "QJ2", 1e-3, BLOCK, 1e8, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A channel trigger time in seconds with the sample rate and the trigger condition, since the
// shortest time may depend on the condition.
struct TriggerTimeCase {
    const char* name;
    const char* family;
    double time;
    double rate;
    uint32_t condition;
    double expected;
};

class ChannelTriggerTimeExamples : public testing::TestWithParam<TriggerTimeCase> { };

TEST_P(ChannelTriggerTimeExamples, Verify)
{
    const auto& e = GetParam();
    Scope scope(family(e.family));
    EXPECT_DOUBLE_EQ(scope.verify->verifyChannelTriggerTime(0, 0, e.time, BLOCK, e.rate, 7, e.condition),
                     e.expected);
}

// At 100 MHz a sample takes 10 ns: QJ6 needs at least 8 of them, and 9 for condition 1. 1.2345 us
// is 123.45 samples and becomes 123, and the longest time is 2^26 - 1 samples. QJ3 gives its
// minimum of 40 ns for negative and NaN times. QJ2 returns the time as it was asked.
INSTANTIATE_TEST_SUITE_P(Families, ChannelTriggerTimeExamples,
                         testing::Values(TriggerTimeCase {"QJ6_least", "QJ6", 0, 1e8, 0, 8e-8},
                                         TriggerTimeCase {"QJ6_least_condition1", "QJ6", 0, 1e8, 1, 9e-8},
                                         TriggerTimeCase {"QJ6_rounded", "QJ6", 1.2345e-6, 1e8, 0, 1.23e-6},
                                         TriggerTimeCase {"QJ6_most", "QJ6", 10, 1e8, 0, 67108863 / 1e8},
                                         TriggerTimeCase {"QJ3_least", "QJ3", -1, 1e9, 0, 4e-8},
                                         TriggerTimeCase {"QJ3_nan", "QJ3", NaN, 1e9, 0, 4e-8},
                                         TriggerTimeCase {"QJ2_base", "QJ2", 1.2345e-6, 1e8, 0, 1.2345e-6}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TerrabelThresholdQJ3, HundredthsWithinTheLimits)
{
    Scope scope(family("QJ3"));
    // Built from a family record written here instead of one looked up by name, because the plain
    // QJ3 offers no such limits, as the last check shows.
    Scope differential(TestFamilies::ScopeFamily {"QJ3D", "QJ3", 25, 4});
    EXPECT_DOUBLE_EQ(differential.verify->verifyTerrabelThreshold(0, 0.0234), 0.02);
    EXPECT_DOUBLE_EQ(differential.verify->verifyTerrabelThreshold(0, 0.055), 0.06);
    // 0.5 is cut to the upper limit of 0.1, and NaN also ends at a value within the limits.
    EXPECT_DOUBLE_EQ(differential.verify->verifyTerrabelThreshold(0, 0.5), 0.1);
    EXPECT_DOUBLE_EQ(differential.verify->verifyTerrabelThreshold(0, NaN), 0.01);
    EXPECT_EQ(scope.verify->verifyTerrabelThreshold(0, 0.05), 0); // no Terrabel limits
}

// ---- channel availability ----

struct AvailabilityCase {
    // Asks whether `channel` can be used while `channels` are enabled; the channel asked about may
    // or may not be among them.
    const char* name;
    const char* family;
    uint16_t channel;
    int32_t mode;
    double rate;
    uint8_t resolution;
    Channels channels;
    bool available;
};

class ChannelAvailability : public testing::TestWithParam<AvailabilityCase> { };

TEST_P(ChannelAvailability, Verify)
{
    const auto& e = GetParam();
    Scope scope(family(e.family));
    EXPECT_EQ(scope.verify->isChannelAvailable(e.channel, e.mode, e.rate, e.resolution, e.channels),
              e.available);
}

// The answer depends on how many channels are already enabled. On QJ6, 20 MHz at 8 bits still
// leaves room for a second streaming channel, while 11 MHz at 12 bits counts as 22 and does not.
// Once two are enabled, those two remain available and a third is not. On QJ3 at 500 MHz and 8
// bits the same holds in block mode, and 1 GHz serves a single channel, whichever comes first.
INSTANTIATE_TEST_SUITE_P(
    Families, ChannelAvailability,
    testing::Values(
        // QJ6 stream: one channel within half the data rate (twice the rate above 8 bits).
        AvailabilityCase {"QJ6_stream_one_fits", "QJ6", 1, STREAM, 2e7, 8, ch0, true},
        AvailabilityCase {"QJ6_stream_one_too_fast", "QJ6", 1, STREAM, 2.1e7, 8, ch0, false},
        AvailabilityCase {"QJ6_stream_one_12bit_too_fast", "QJ6", 1, STREAM, 1.1e7, 12, ch0, false},
        AvailabilityCase {"QJ6_stream_two_enabled", "QJ6", 1, STREAM, 1e7, 8, ch01, true},
        AvailabilityCase {"QJ6_stream_two_other", "QJ6", 2, STREAM, 1e7, 8, ch01, false},
        AvailabilityCase {"QJ6_stream_none", "QJ6", 1, STREAM, 1e9, 8, none, true},
        AvailabilityCase {"QJ6_block_500M_first", "QJ6", 0, BLOCK, 5e8, 8, ch0, true},
        AvailabilityCase {"QJ6_block_500M_second", "QJ6", 1, BLOCK, 5e8, 8, ch0, false},
        AvailabilityCase {"QJ6_block_200M_second", "QJ6", 1, BLOCK, 2e8, 8, ch0, true},
        AvailabilityCase {"QJ6x3_second_with_third", "QJ6x3", 1, BLOCK, 2e8, 8, ch02, false},
        AvailabilityCase {"QJ6x3_third_with_second", "QJ6x3", 2, BLOCK, 2e8, 8, ch01, false},
        AvailabilityCase {"QJ6x3_third_alone", "QJ6x3", 2, BLOCK, 2e8, 8, ch0, true},
        AvailabilityCase {"QJ6_second_third_enabled_two_channels", "QJ6", 1, BLOCK, 2e8, 8, ch02, true},
        // QJ3 block: each ADC mode serves so many channels.
        AvailabilityCase {"QJ3_stream", "QJ3", 3, STREAM, 1e9, 8, all4, true},
        AvailabilityCase {"QJ3_mode0_none", "QJ3", 2, BLOCK, 1e9, 8, none, true},
        AvailabilityCase {"QJ3_mode0_itself", "QJ3", 0, BLOCK, 1e9, 8, ch0, true},
        AvailabilityCase {"QJ3_mode0_other", "QJ3", 1, BLOCK, 1e9, 8, ch0, false},
        AvailabilityCase {"QJ3_mode1_one", "QJ3", 1, BLOCK, 5e8, 8, ch0, true},
        AvailabilityCase {"QJ3_mode1_two_member", "QJ3", 1, BLOCK, 5e8, 8, ch01, true},
        AvailabilityCase {"QJ3_mode1_two_other", "QJ3", 2, BLOCK, 5e8, 8, ch01, false},
        AvailabilityCase {"QJ3_mode2_all", "QJ3", 3, BLOCK, 2e8, 8, all4, true},
        AvailabilityCase {"QJ3_mode3_other", "QJ3", 1, BLOCK, 5e8, 12, ch0, false},
        AvailabilityCase {"QJ3_mode5_all", "QJ3", 3, BLOCK, 1e8, 12, all4, true},
        AvailabilityCase {"QJ3_unknown_resolution", "QJ3", 0, BLOCK, 1e6, 10, none, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChannelEnablingQJ6, SecondAndThirdExcludeEachOther)
{
    Scope two(family("QJ6"));
    Scope three(family("QJ6x3"));
    // The two-channel twin does not object to any index, not even 2 and 3, which it has no
    // channels for.
    for (uint16_t k : {0, 1, 2, 3})
        EXPECT_TRUE(two.verify->mayChannelBeEnabled(k, BLOCK, 1e6, 8, ch012));
    EXPECT_TRUE(three.verify->mayChannelBeEnabled(0, BLOCK, 1e6, 8, ch012));
    EXPECT_TRUE(three.verify->mayChannelBeEnabled(1, BLOCK, 1e6, 8, ch01));
    // Channel 1 is refused because channel 2 is enabled, and below the other way round. Channel 0
    // conflicts with neither.
    EXPECT_FALSE(three.verify->mayChannelBeEnabled(1, BLOCK, 1e6, 8, ch02));
    EXPECT_TRUE(three.verify->mayChannelBeEnabled(2, BLOCK, 1e6, 8, ch02));
    EXPECT_FALSE(three.verify->mayChannelBeEnabled(2, BLOCK, 1e6, 8, ch01));
    // The three-channel family has no channel 3.
    EXPECT_FALSE(three.verify->mayChannelBeEnabled(3, BLOCK, 1e6, 8, ch0));
}

TEST(ChannelTriggerQJ3, TheTriggerSetDecidesAgain)
{
    Scope scope(family("QJ3"));
    // Mode 1 (5e8 at 8 bits) serves two channels: with the data of channels 0 and 1 enabled
    // and both triggers on, channel 2's trigger is out because its data is.
    EXPECT_TRUE(scope.verify->isChannelTriggerAvailable(0, BLOCK, 5e8, 8, ch01, ch01));
    EXPECT_FALSE(scope.verify->isChannelTriggerAvailable(2, BLOCK, 5e8, 8, ch01, ch0));
    // Channel 1's data is available (one channel enabled), but three triggers are too many.
    EXPECT_TRUE(scope.verify->isChannelAvailable(1, BLOCK, 5e8, 8, ch0));
    EXPECT_FALSE(scope.verify->isChannelTriggerAvailable(1, BLOCK, 5e8, 8, ch0, ch012));
    // In stream mode no channel trigger is available, although the same sets would do in block
    // mode.
    EXPECT_FALSE(scope.verify->isChannelTriggerAvailable(0, STREAM, 5e8, 8, ch0, ch0));
}

// ---- properties over sweeps ----

// Requested rates from 0.5 Hz to 2 GHz, 40 per decade, plus the non-numbers.
std::vector<double> requestedRates()
{
    std::vector<double> rates;
    // Each rate is computed from its index, so rounding errors do not add up; the last one, at i =
    // 400, is 0.5 * 10^10.
    for (int i = 0; i <= 40 * 10; ++i)
        rates.push_back(0.5 * std::pow(10.0, i / 40.0));
    rates.insert(rates.end(), {0.0, -1.0, NaN, Inf, -Inf});
    return rates;
}

// Lists each combination of enabled channels by counting through the bit patterns, where bit i
// stands for channel i. Two channels give four sets: none, 0, 1 and both. The shift needs fewer
// than 32 channels.
std::vector<Channels> channelSets(std::size_t channels)
{
    std::vector<Channels> sets;
    for (uint32_t bits = 0; bits < (1u << channels); ++bits) {
        Channels set(channels);
        for (std::size_t i = 0; i < channels; ++i)
            set[i] = ((bits >> i) & 1) != 0;
        sets.push_back(set);
    }
    return sets;
}

// Runs each property for each family. The member is constructed before the test body, so it is in
// place when the body builds its Scope.
class FamilyProperties : public testing::TestWithParam<ScopeFamily> {
protected:
    PretendLargeMemory m_memory;
};

// A verified rate may be verified again, for example after another setting changed, and must not
// drift. The sweep covers each mode, offered resolution and channel set, including the empty set,
// and compares exactly.
TEST_P(FamilyProperties, SampleRateVerifiedTwiceStaysPut)
{
    Scope scope(GetParam());
    const auto& caps = scope.capabilities;
    for (int32_t mode : {STREAM, BLOCK})
        for (uint8_t resolution : caps.resolutions)
            for (const auto& set : channelSets(caps.channels.size()))
                for (double request : requestedRates()) {
                    const double once = scope.verify->verifySampleRate(request, mode, resolution, set);
                    // Catches a NaN first, which would fail the comparison below without showing
                    // why; 0 is allowed, as the answer for a combination not offered.
                    ASSERT_TRUE(std::isfinite(once) && once >= 0.0) << request;
                    EXPECT_EQ(scope.verify->verifySampleRate(once, mode, resolution, set), once)
                        << "mode " << mode << " resolution " << +resolution << " request " << request;
                }
}

TEST_P(FamilyProperties, TimesVerifiedTwiceStayPut)
{
    Scope scope(GetParam());
    std::vector<double> times;
    // From 1 ns to 1000 s, ten values per decade.
    for (int i = -90; i <= 30; ++i)
        times.push_back(std::pow(10.0, i / 10.0));
    times.insert(times.end(), {0.0, -1.0, -0.5, 1e300, NaN, Inf});
    // Includes rates whose sample period has no exact binary or decimal form, such as 60 Hz and
    // 1e8 / 3 Hz, where rounding to whole samples is most likely to move a value.
    for (double rate : {1.0, 60.0, 1e3, 1.25e5, 1e6, 1e8 / 3, 1e8, 2e8, 5e8})
        for (double t : times) {
            const double timeout = scope.verify->verifyTriggerTimeout(t, BLOCK, rate);
            // Where the sample counter ends before the hundredths do (QJ9, QP2), a time-out
            // at the counter's end is rounded to hundredths again: that one moves.
            if (std::fabs(timeout * rate - 4294967295.0) > 0.5) {
                EXPECT_EQ(scope.verify->verifyTriggerTimeout(timeout, BLOCK, rate), timeout)
                    << t << " at " << rate;
            }
            const double delay = scope.verify->verifyTriggerDelay(t, BLOCK, rate);
            EXPECT_EQ(scope.verify->verifyTriggerDelay(delay, BLOCK, rate), delay) << t << " at " << rate;
            const double time = scope.verify->verifyChannelTriggerTime(0, 0, t, BLOCK, rate, 7, 0);
            EXPECT_EQ(scope.verify->verifyChannelTriggerTime(0, 0, time, BLOCK, rate, 7, 0), time)
                << t << " at " << rate;
        }
}

TEST_P(FamilyProperties, RecordLengthVerifiedTwiceStaysPut)
{
    Scope scope(GetParam());
    const auto& caps = scope.capabilities;
    for (int32_t mode : {STREAM, BLOCK})
        for (uint8_t resolution : caps.resolutions)
            for (const auto& set : channelSets(caps.channels.size()))
                for (uint64_t length = 0; length < (uint64_t {1} << 40); length = length * 3 + 1) {
                    const uint64_t once = scope.verify->verifyRecordLength(length, mode, resolution, set);
                    // A request of 0 has to come back as a usable length.
                    EXPECT_GE(once, 1u);
                    EXPECT_EQ(scope.verify->verifyRecordLength(once, mode, resolution, set), once);
                }
}

INSTANTIATE_TEST_SUITE_P(Families, FamilyProperties, testing::ValuesIn(scopeFamilies()),
                         [](const auto& info) { return std::string(info.param.name); });

// Decodes each register code by its bits and expects exactly the rate that the routine returned
// with it.
TEST(RegisterCodes, QJ2CodeReproducesTheRate)
{
    for (uint8_t resolution : {8, 12, 14, 16}) {
        // The resolution scales the rate behind the divider: 8 bits doubles it, 14 bits divides it
        // by 16 and 16 bits by 256.
        const double s = resolution == 8 ? 0.5 : resolution == 14 ? 16 : resolution == 16 ? 256 : 1;
        for (double request : requestedRates()) {
            double rate = request;
            const uint32_t code = QJ2::snapSampleRateQJ2(rate, resolution);
            double produced = 0;
            // Bits 1 to 4 hold the prescaler index. Bit 5 says that the prescaled clock is used as
            // it is, bit 6 that the divider in the upper 16 bits follows.
            const std::size_t i = (code >> 1) & 0xF;
            const double f = QJ2::QJ2_BASE_CLOCK / QJ2::QJ2_PRESCALERS[i];
            if (code == 0) {
                produced = QJ2::QJ2_BASE_CLOCK;
            } else if (code & 0x20) {
                produced = f;
            } else {
                ASSERT_TRUE(code & 0x40) << code;
                const uint32_t h = code >> 16;
                // Behind prescaler 5 the divider is stored as it is, behind the others it is
                // stored less one.
                produced = f / (QJ2::QJ2_PRESCALERS[i] == 5 ? h : h + 1);
            }
            EXPECT_EQ(produced / s, rate)
                << "request " << request << " at " << +resolution << " code " << code;
        }
    }
}

TEST(RegisterCodes, QJ9DividerReproducesTheRate)
{
    for (uint8_t resolution : {12, 14, 16}) {
        const double b = resolution == 12 ? 1 : resolution == 14 ? 16 : 256;
        for (double request : requestedRates()) {
            double rate = request;
            const uint32_t code = QJ9::snapSampleRateQJ9(rate, resolution);
            // Converted to double before the 1 is added: for the largest code, 4,294,967,295, a
            // 32-bit addition would wrap to 0.
            EXPECT_EQ(rate, 1e8 / (b * (static_cast<double>(code) + 1))) << request;
            // The register holds the divider less one, so an even divider makes an odd code.
            EXPECT_EQ(code % 2, 1u); // the divider is even
        }
    }
}

TEST(RegisterCodes, QT960DividerReproducesTheRate)
{
    Scope scope(family("QT960"));
    for (double request : requestedRates()) {
        // The twin returns the rate alone, so the divider and the clock are found by snapping the
        // verified rate once more. This works because a rate that one of the clocks yields exactly
        // snaps to itself.
        const double verified = scope.verify->verifySampleRate(request, STREAM, 16, ch0);
        bool base200k = false;
        const uint32_t d = QT960::snapSampleRateQT960(verified, base200k);
        EXPECT_EQ(verified, (base200k ? 200'000.0 : 250'000.0) / d) << request;
    }
}

} // namespace
