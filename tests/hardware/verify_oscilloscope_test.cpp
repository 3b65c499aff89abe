/*
 * Exercises the oscilloscope limits: record length, sample rate, automatic resolution, segment
 * count, time-outs and channel rules, all derived from one capability record. That record
 * describes each resolution by its position in several parallel lists, and the mode (0 stream, 1
 * block) selects the limits that apply. Table-driven cases vary the record, the pretended memory
 * size and the request, including NaN, infinity and values that would overflow. The last test
 * rebuilds twins from the kind, version and state they report and compares their exact class.
 */
#include "hardware/hardware_verify.h"
#include "special_values.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <span>
#include <typeinfo>

#include "drivers/families.h"
#include "morvak_core.h"

using namespace Morvak;

namespace {

using testvalues::Inf;
using testvalues::NaN;
constexpr uint64_t MiB = uint64_t {1} << 20;

// Pretends a physical memory size for the duration of a test.
class PretendMemory {
public:
    // A size of 0 stands for unknown memory.
    explicit PretendMemory(uint64_t bytes) { morvak_core_test_set_physical_memory_size(bytes); }
    // Clearing in the destructor also covers a test that leaves early through a failed assertion.
    ~PretendMemory() { morvak_core_test_clear_physical_memory_size(); }
};

// An instrument with 8, 12, 14 and 16 bits (16 enhanced), stream and block mode.
OscilloscopeCapabilities scopeCapabilities()
{
    // Entry i of the resolution, enhanced and sample rate lists describes the same resolution, so
    // these lists must keep one length and order. For example 14 bits is entry 2, with at most 5e7
    // in stream and 1e8 in block mode.
    OscilloscopeCapabilities c;
    // One bit per mode: bit 0 for stream (mode 0) and bit 1 for block (mode 1).
    c.measureModes = 3;
    c.resolutions = {8, 12, 14, 16};
    c.enhancedResolutions = {false, false, false, true};
    // Indexed by mode: stream first, then block.
    c.recordLengthMax = {10'000'000, 64'000'000};
    c.sampleRateMaxStream = {2e8, 1e8, 5e7, 1e7};
    c.sampleRateMaxBlock = {1e9, 5e8, 1e8, 6.25e6};
    c.sampleRateMinStream = {1, 1, 1, 1};
    c.sampleRateMinBlock = {10, 10, 10, 10};
    c.segmentCountMax = 100;
    c.channels.resize(4);
    // Only channel 1 gets threshold limits; the others keep their defaults.
    c.channels[1].terrabelThresholdMin = 0.1;
    c.channels[1].terrabelThresholdMax = 0.5;
    return c;
}

const std::vector<bool> oneChannel {true, false, false, false};
const std::vector<bool> twoChannels {true, true, false, false};
const std::vector<bool> fourChannels {true, true, true, true};
const std::vector<bool> noChannels {false, false, false, false};

// One row for verifyRecordLength: two values for the surroundings, then the arguments in call
// order and the result.
struct RecordLengthCase {
    const char* name;
    uint64_t memory; // 0: unknown
    uint64_t streamBuffer;
    uint64_t length;
    int32_t mode;
    uint8_t resolution;
    std::vector<bool> channels;
    uint64_t expected;
};

void PrintTo(const RecordLengthCase& c, std::ostream* os)
{
    *os << c.name;
}

class RecordLength : public ::testing::TestWithParam<RecordLengthCase> { };

TEST_P(RecordLength, FollowsMemoryModeAndStreamBuffer)
{
    const auto& p = GetParam();
    auto caps = scopeCapabilities();
    caps.streamBufferMemoryMax = p.streamBuffer;
    AbstractHardwareOscilloscopeVerify twin(&caps);
    // The object needs a name: an unnamed temporary would be destroyed at the end of this
    // statement, before the length is verified.
    PretendMemory memory(p.memory);
    EXPECT_EQ(twin.verifyRecordLength(p.length, p.mode, p.resolution, p.channels), p.expected);
}

// The memory cap applies to block mode only: 100,000,000 bytes up to 512 MiB, 200,000,000 up to
// and including 1 GiB, none above that or when the size is unknown. Divided by 8 bytes per sample
// for four 16-bit channels this gives 12,500,000 and 25,000,000. An empty channel set and a
// resolution of 0 bits count as one channel and one byte, so the divisor is never zero. UINT64_MAX
// shows that the request itself must not be multiplied, since that would wrap.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordLength,
    ::testing::Values(
        RecordLengthCase {"zero_block", 8192 * MiB, 0, 0, 1, 8, oneChannel, 1},
        RecordLengthCase {"zero_stream", 8192 * MiB, 1'048'576, 0, 0, 8, oneChannel, 1},
        RecordLengthCase {"block_mode_maximum", 8192 * MiB, 0, 99'000'000, 1, 8, oneChannel, 64'000'000},
        RecordLengthCase {"stream_mode_maximum", 8192 * MiB, 0, 99'000'000, 0, 8, oneChannel, 10'000'000},
        // 100,000,000 bytes over 2 bytes x 4 channels.
        RecordLengthCase {"small_memory_512MiB", 512 * MiB, 0, 20'000'000, 1, 16, fourChannels, 12'500'000},
        RecordLengthCase {"medium_memory_1GiB", 1024 * MiB, 0, 30'000'000, 1, 16, fourChannels, 25'000'000},
        RecordLengthCase {"large_memory_no_cap", 1025 * MiB, 0, 30'000'000, 1, 16, fourChannels, 30'000'000},
        RecordLengthCase {"unknown_memory_no_cap", 0, 0, 30'000'000, 1, 16, fourChannels, 30'000'000},
        RecordLengthCase {"memory_cap_not_in_stream", 512 * MiB, 0, 9'000'000, 0, 16, fourChannels,
                          9'000'000},
        RecordLengthCase {"no_channels_count_as_one", 512 * MiB, 0, 200'000'000, 1, 8, noChannels,
                          64'000'000},
        RecordLengthCase {"huge_request_no_overflow", 512 * MiB, 0, UINT64_MAX, 1, 16, fourChannels,
                          12'500'000},
        RecordLengthCase {"zero_bit_resolution_one_byte", 512 * MiB, 0, UINT64_MAX, 1, 0, oneChannel,
                          64'000'000},
        // Two buffers of 1 byte x 2 channels in 1,048,576 bytes.
        RecordLengthCase {"stream_buffer", 8192 * MiB, 1'048'576, 1'000'000, 0, 8, twoChannels, 262'144},
        RecordLengthCase {"stream_buffer_not_in_block", 8192 * MiB, 1'048'576, 1'000'000, 1, 8, twoChannels,
                          1'000'000},
        RecordLengthCase {"unknown_mode", 8192 * MiB, 0, 1000, 2, 8, oneChannel, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// One row for verifySampleRate; a streamDataRate of 0 means that the data rate sets no limit.
struct SampleRateCase {
    const char* name;
    double streamDataRate;
    double rate;
    int32_t mode;
    uint8_t resolution;
    std::vector<bool> channels;
    double expected;
};

void PrintTo(const SampleRateCase& c, std::ostream* os)
{
    *os << c.name;
}

class SampleRate : public ::testing::TestWithParam<SampleRateCase> { };

TEST_P(SampleRate, ClampsToModeAndResolution)
{
    const auto& p = GetParam();
    auto caps = scopeCapabilities();
    caps.streamDataRateMax = p.streamDataRate;
    AbstractHardwareOscilloscopeVerify twin(&caps);
    EXPECT_DOUBLE_EQ(twin.verifySampleRate(p.rate, p.mode, p.resolution, p.channels), p.expected);
}

// The rate is held between the minimum and maximum of the chosen mode and resolution. A mode or
// resolution that is not in the record gives 0, which callers can tell from a clamped rate because
// the minimum is above 0. In stream mode the data rate also counts: 12 bits take 2 bytes, so two
// channels share 4e7 bytes/s at 1e7 samples each, or 2e7 at 8 bits. An empty channel set counts as
// one.
INSTANTIATE_TEST_SUITE_P(
    Cases, SampleRate,
    ::testing::Values(SampleRateCase {"in_range", 0, 1e6, 1, 12, oneChannel, 1e6},
                      SampleRateCase {"above_maximum", 0, 1e12, 1, 12, oneChannel, 5e8},
                      SampleRateCase {"below_minimum", 0, 1, 1, 12, oneChannel, 10},
                      SampleRateCase {"nan_gives_minimum", 0, NaN, 1, 12, oneChannel, 10},
                      SampleRateCase {"infinity_gives_maximum", 0, Inf, 1, 14, oneChannel, 1e8},
                      SampleRateCase {"minus_infinity_gives_minimum", 0, -Inf, 0, 8, oneChannel, 1},
                      SampleRateCase {"unknown_resolution", 0, 1e6, 1, 10, oneChannel, 0},
                      SampleRateCase {"unknown_mode", 0, 1e6, 2, 8, oneChannel, 0},
                      SampleRateCase {"negative_mode", 0, 1e6, -1, 8, oneChannel, 0},
                      // 4e7 bytes/s over 2 bytes x 2 channels
                      SampleRateCase {"stream_data_rate_16bit", 4e7, 5e7, 0, 12, twoChannels, 1e7},
                      SampleRateCase {"stream_data_rate_8bit", 4e7, 5e7, 0, 8, twoChannels, 2e7},
                      SampleRateCase {"stream_data_rate_no_channels", 4e7, 5e7, 0, 8, noChannels, 4e7},
                      SampleRateCase {"stream_data_rate_not_reached", 4e7, 1e6, 0, 12, twoChannels, 1e6},
                      SampleRateCase {"stream_data_rate_not_in_block", 4e7, 5e7, 1, 12, twoChannels, 5e7}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SampleRate, ModeNotOfferedGivesZero)
{
    auto caps = scopeCapabilities();
    // Clears the bit of mode 0. Its rate limits are still in the record, but the mode is no longer
    // offered.
    caps.measureModes = 2; // block only
    AbstractHardwareOscilloscopeVerify twin(&caps);
    EXPECT_EQ(twin.verifySampleRate(1e6, 0, 8, oneChannel), 0.0);
    EXPECT_EQ(twin.verifySampleRate(1e6, 1, 8, oneChannel), 1e6);
}

TEST(SampleRate, ZeroedRecordGivesZero)
{
    // The list of resolutions is empty, so 8 bits is not found and the result is 0.
    OscilloscopeCapabilities caps;
    AbstractHardwareOscilloscopeVerify twin(&caps);
    EXPECT_EQ(twin.verifySampleRate(1e6, 1, 8, oneChannel), 0.0);
}

struct AutoResolutionCase {
    double rate;
    int32_t autoMode;
    uint8_t expected;
};

TEST(AutoResolution, PicksHighestResolutionReachingTheRate)
{
    const auto caps = scopeCapabilities();
    AbstractHardwareOscilloscopeVerify twin(&caps);
    // The highest resolution whose block maximum reaches the target wins. At 2e8, 14 bits is too
    // slow with 1e8 and 12 bits is enough with 5e8; at 1e9 only 8 bits is left. 5e9 is first
    // lowered to 1e9, since otherwise no entry would reach it. 16 bits manages 6.25e6, so it is
    // open to 1e6 but not to 5e7. NaN behaves like a low rate.
    const AutoResolutionCase cases[] = {
        {1e6, 1, 14},              // 16 bits is enhanced: skipped in mode 1
        {1e6, 2, 16},              // mode 2 takes enhanced resolutions too
        {5e7, 1, 14},              // exactly the 14-bit maximum
        {2e8, 1, 12}, {1e9, 1, 8}, // nothing above entry 0 reaches it
        {5e9, 1, 8},               // the target is at most the first maximum
        {NaN, 1, 14},
    };
    for (const auto& c : cases)
        EXPECT_EQ(twin.autoResolution(c.rate, 1, c.autoMode, oneChannel), c.expected)
            << c.rate << " " << c.autoMode;
}

TEST(AutoResolution, EntryZeroIsTakenEvenWhenEnhanced)
{
    auto caps = scopeCapabilities();
    // Mode 1 now rules out all entries, so the result has to come from the fallback to entry 0.
    caps.enhancedResolutions = {true, true, true, true};
    AbstractHardwareOscilloscopeVerify twin(&caps);
    EXPECT_EQ(twin.autoResolution(1e3, 1, 1, oneChannel), 8);
    // With 12 as the only entry the fallback gives 12: it is the first entry that is taken, not a
    // fixed 8 bits.
    caps.resolutions = {12};
    EXPECT_EQ(twin.autoResolution(1e3, 1, 1, oneChannel), 12);
}

TEST(SampleRates, VerifiesEveryEntryInPlace)
{
    const auto caps = scopeCapabilities();
    AbstractHardwareOscilloscopeVerify twin(&caps);
    std::vector<double> rates {2e8, 5e7, 2e9, 1};
    // In automatic mode each rate is checked against a resolution chosen for that rate, and the 16
    // passed in has no effect. 2e8 stands at 12 bits and 5e7 at 14, 2e9 is cut to the 8-bit
    // maximum 1e9, and 1 is raised to the block minimum 10.
    twin.verifySampleRates(rates, 1, 1, 16, oneChannel);
    EXPECT_EQ(rates, (std::vector<double> {2e8, 5e7, 1e9, 10}));

    rates = {2e8, 1e6};
    twin.verifySampleRates(rates, 1, 0, 16, oneChannel); // fixed resolution
    // At a fixed 16 bits the block maximum 6.25e6 cuts the first rate that automatic mode left
    // alone.
    EXPECT_EQ(rates, (std::vector<double> {6.25e6, 1e6}));
}

TEST(SegmentCount, FitsTheBlockMemoryAndTheSegmentMaximum)
{
    auto caps = scopeCapabilities();
    // Block memory is shared by all segments, so a small maximum makes the quotient the limit.
    caps.recordLengthMax[1] = 5000;
    AbstractHardwareOscilloscopeVerify twin(&caps);
    struct {
        uint32_t count;
        uint64_t recordLength;
        uint32_t expected;
    } const cases[] = {
        {10, 1000, 5}, // 5000 / 1000
        {0, 1000, 1},
        {3, 1000, 3},
        {10, 6000, 1},  // not even one fits: 0 gives 1
        {1000, 1, 100}, // the segment maximum
        {UINT32_MAX, UINT64_MAX, 1},
        {7, 0, 7}, // a record length of 0 fits any count
    };
    // The count follows from dividing the memory by the record length; multiplying count and
    // length would overflow for the largest pair. A length of 0 must not become a divisor, and
    // then only the segment maximum of 100 applies.
    for (const auto& c : cases)
        EXPECT_EQ(twin.verifySegmentCount(c.count, c.recordLength, oneChannel), c.expected)
            << c.count << " x " << c.recordLength;
}

TEST(TriggerTimeout, BaseAndFx2Rules)
{
    const auto caps = scopeCapabilities();
    AbstractHardwareOscilloscopeVerify base(&caps);
    AbstractHardwareOscilloscopeVerifyFX2 fx2(&caps);
    // Exactly -1 means wait for ever and is kept in block mode; other negative values and NaN give
    // 0, and so does stream mode. FX2 rounds to steps of 10 ms and has at most 65535 of them:
    // 0.123 s is 12.3 steps, which gives 0.12, 0.004 s rounds to no step at all, and 1000 s is cut
    // to 655.35. The base class has no steps and turns infinity into the largest finite double.
    struct {
        double timeout;
        int32_t mode;
        double base;
        double fx2;
    } const cases[] = {
        {-1, 1, -1, -1},         {-0.5, 1, 0, 0},           {5, 0, 0, 0},
        {0.123, 1, 0.123, 0.12}, {1000, 1, 1000, 655.35},   {0.004, 1, 0.004, 0},
        {NaN, 1, 0, 0},          {Inf, 1, DBL_MAX, 655.35}, {-Inf, 1, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(base.verifyTriggerTimeout(c.timeout, c.mode, 1e6), c.base) << c.timeout;
        EXPECT_DOUBLE_EQ(fx2.verifyTriggerTimeout(c.timeout, c.mode, 1e6), c.fx2) << c.timeout;
    }
}

TEST(DurationToSteps, RoundsAndLimits)
{
    // Half a step rounds up, so 2.5 gives 3 and 2.49 gives 2. The limit must apply before the
    // conversion to an integer, because converting 1e300 / 0.01 directly would be undefined.
    // Durations that are zero, negative or NaN give no steps, and neither does a step size of 0 or
    // NaN.
    struct {
        double seconds;
        uint16_t maxSteps;
        double step;
        uint32_t expected;
    } const cases[] = {
        {0, 100, 1, 0},
        {-3, 100, 1, 0},
        {NaN, 100, 1, 0},
        {Inf, 100, 1, 100},
        {2.5, 100, 1, 3},
        {2.49, 100, 1, 2},
        {1e300, 65535, 0.01, 65535},
        {0.125, 65535, 0.001, 125},
        {1, 10, 0, 0},
        {1, 10, NaN, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(durationToSteps(c.seconds, c.maxSteps, c.step), c.expected) << c.seconds << " / " << c.step;
}

TEST(OscilloscopeVerify, ChannelRules)
{
    const auto caps = scopeCapabilities();
    AbstractHardwareOscilloscopeVerify twin(&caps);
    // The base class offers no trigger delay here: the 1.5 requested comes back as 0.
    EXPECT_EQ(twin.verifyTriggerDelay(1.5, 1, 1e6), 0.0);

    EXPECT_DOUBLE_EQ(twin.verifyTerrabelThreshold(1, 0.3), 0.3);
    // Requests are held within the 0.1 to 0.5 set for channel 1, and NaN becomes the lower limit.
    EXPECT_DOUBLE_EQ(twin.verifyTerrabelThreshold(1, 0.0), 0.1);
    EXPECT_DOUBLE_EQ(twin.verifyTerrabelThreshold(1, 9.0), 0.5);
    EXPECT_DOUBLE_EQ(twin.verifyTerrabelThreshold(1, NaN), 0.1);
    EXPECT_DOUBLE_EQ(twin.verifyTerrabelThreshold(9, 0.3), 0.0); // no such channel

    EXPECT_TRUE(twin.isChannelAvailable(0, 0, 1e6, 8, oneChannel));
    EXPECT_TRUE(twin.mayChannelBeEnabled(0, 0, 1e6, 8, oneChannel));
    // Mode 0 is stream mode, where the base class offers no channel trigger; the same question in
    // block mode is answered with yes.
    EXPECT_FALSE(twin.isChannelTriggerAvailable(0, 0, 1e6, 8, oneChannel, oneChannel));
    EXPECT_TRUE(twin.isChannelTriggerAvailable(0, 1, 1e6, 8, oneChannel, oneChannel));

    EXPECT_DOUBLE_EQ(twin.verifyChannelTriggerTime(0, 0, 1e-3, 1, 1e6, 0, 0), 1e-3);
    // A negative time or NaN becomes 0, and an infinite time must come back as a finite number.
    EXPECT_DOUBLE_EQ(twin.verifyChannelTriggerTime(0, 1, -1e-3, 1, 1e6, 0, 0), 0.0);
    EXPECT_DOUBLE_EQ(twin.verifyChannelTriggerTime(0, 1, NaN, 1, 1e6, 0, 0), 0.0);
    EXPECT_TRUE(std::isfinite(twin.verifyChannelTriggerTime(0, 1, Inf, 1, 1e6, 0, 0)));
}

// A peer rebuilds a twin from the kind and version it reads (io 79 and 76) and the state block
// (io 77): every twin class of this layer must come back as itself, with the rules of its
// class, and the abstract twins, which stand for no instrument, must not come back at all.
TEST(VerifyKinds, EachTwinClassIsRebuiltAsItselfFromWhatItReports)
{
    OscilloscopeCapabilities scope = scopeCapabilities();
    GeneratorCapabilities gen;
    const AbstractHardwareOscilloscopeVerifyFX2 fx2(&scope);
    const AbstractHardwareOscilloscopeVerifyFX3 fx3(&scope);
    const AbstractHardwareOscilloscopeVerifyCombined combined(&scope);
    const AbstractHardwareGeneratorVerifyFX2 generatorFx2(&gen);
    // The span only views the state inside the twin and owns nothing, so the twin must stay alive
    // while it is used. All twins here live until the end of the test.
    const auto state = [](const AbstractHardwareVerify& twin) {
        return std::span<const uint8_t>(static_cast<const uint8_t*>(twin.stateData()), twin.stateSize());
    };
    for (const AbstractHardwareOscilloscopeVerify* twin :
         std::initializer_list<const AbstractHardwareOscilloscopeVerify*> {&fx2, &fx3, &combined}) {
        SCOPED_TRACE(typeid(*twin).name());
        const auto rebuilt = restoreOscilloscopeVerify(twin->kind(), twin->version(), state(*twin), &scope);
        // Stops the test before a null result is dereferenced below.
        ASSERT_NE(rebuilt, nullptr);
        // Comparing exact types catches a rebuilt twin of a base or sibling class, which would
        // work but apply other rules.
        EXPECT_EQ(typeid(*rebuilt), typeid(*twin));
        // Another version is another rule set: not rebuilt.
        EXPECT_EQ(restoreOscilloscopeVerify(twin->kind(), twin->version() + 1, state(*twin), &scope),
                  nullptr);
    }
    const auto rebuilt
        = restoreGeneratorVerify(generatorFx2.kind(), generatorFx2.version(), state(generatorFx2), &gen);
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(typeid(*rebuilt), typeid(generatorFx2));

    // The rebuilt FX2 twin keeps the FX2 time-out rule (steps of 10 ms), unlike the base.
    const auto fx2Again = restoreOscilloscopeVerify(fx2.kind(), fx2.version(), {}, &scope);
    ASSERT_NE(fx2Again, nullptr);
    EXPECT_DOUBLE_EQ(fx2Again->verifyTriggerTimeout(0.123, 1, 1e6), 0.12);

    // Both classes can be constructed directly, so they do report a kind and version, and
    // restoring from these must give null.
    const AbstractHardwareOscilloscopeVerify abstractScope(&scope);
    const AbstractHardwareGeneratorVerify abstractGenerator(&gen);
    EXPECT_EQ(restoreOscilloscopeVerify(abstractScope.kind(), abstractScope.version(), {}, &scope), nullptr);
    EXPECT_EQ(restoreGeneratorVerify(abstractGenerator.kind(), abstractGenerator.version(), {}, &gen),
              nullptr);
}

} // namespace
