// The oscilloscope's setting families against the capability record and the verify twin.
#include "oscilloscope_fixture.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

using namespace Morvak;
using namespace Morvak::Testing;

namespace {

using Settings = OscilloscopeTest;

struct NearestCase {
    double request;
    double chosen;
};

class ClockFrequency : public OscilloscopeTest, public ::testing::WithParamInterface<NearestCase> { };

// Requests outside the list go to its nearest end: 5 MHz becomes 10 and 30 MHz becomes 20. The
// source and the output must follow the same rule, so each case is put to both.
TEST_P(ClockFrequency, TakesTheNearestListedEntryAndTheUpperOneAtTheMidpoint)
{
    auto& s = make();
    // Source 0 and output 2 have frequency lists; on the default source and output the request
    // would be ignored.
    s.setClockSource(0);
    s.setClockSourceFrequency(GetParam().request);
    EXPECT_DOUBLE_EQ(s.getClockSourceFrequency(), GetParam().chosen);
    s.setClockOutput(2);
    s.setClockOutputFrequency(GetParam().request);
    EXPECT_DOUBLE_EQ(s.getClockOutputFrequency(), GetParam().chosen);
}

INSTANTIATE_TEST_SUITE_P(List10And20MHz, ClockFrequency,
                         ::testing::Values(NearestCase {14.9e6, 10e6}, NearestCase {15e6, 20e6},
                                           NearestCase {5e6, 10e6}, NearestCase {30e6, 20e6},
                                           NearestCase {20e6, 20e6}));

TEST_F(Settings, ClockFrequenciesExistOnlyForTheSourceAndOutputWithALists)
{
    auto& s = make();
    EXPECT_EQ(s.getClockSource(), 1);
    EXPECT_TRUE(s.getClockSourceFrequencies().empty());
    // Source 1 has no list, so the request is dropped rather than remembered. That is why source 0
    // still shows its first entry, 10 MHz, afterwards.
    s.setClockSourceFrequency(20e6);
    EXPECT_DOUBLE_EQ(s.getClockSourceFrequency(), 0.0);
    s.setClockSource(0);
    EXPECT_DOUBLE_EQ(s.getClockSourceFrequency(), 10e6); // the index did not move
    // NaN has no nearest entry, as each comparison with it is false, so the old choice must stay.
    s.setClockSourceFrequency(std::nan(""));
    EXPECT_DOUBLE_EQ(s.getClockSourceFrequency(), 10e6);

    EXPECT_EQ(s.getClockOutput(), 0);
    s.setClockOutputFrequency(20e6);
    EXPECT_DOUBLE_EQ(s.getClockOutputFrequency(), 0.0);
    s.setClockOutput(1); // bit 1 is not in the outputs mask 0b101
    EXPECT_EQ(s.getClockOutput(), 0);
    s.setClockOutput(2);
    EXPECT_DOUBLE_EQ(s.getClockOutputFrequency(), 10e6);
}

TEST_F(Settings, PreSampleRatioOutsideZeroToOneIsRefused)
{
    auto& s = make();
    for (double refused : {1.5, -0.1, std::nan("")}) {
        // Puts back a known value before each refused one, so a ratio that slipped through cannot
        // hide behind the next. NaN needs its own attention: neither "below 0" nor "above 1" is
        // true for it.
        s.setPreSampleRatio(0.25);
        s.setPreSampleRatio(refused);
        EXPECT_DOUBLE_EQ(s.getPreSampleRatio(), 0.25) << refused;
    }
    s.setPreSampleRatio(1);
    EXPECT_DOUBLE_EQ(s.getPreSampleRatio(), 1.0);
    s.setPreSampleRatio(0);
    EXPECT_DOUBLE_EQ(s.getPreSampleRatio(), 0.0);
}

TEST_F(Settings, TriggerTimeoutBeyondAYearIsAYearInSoftwareAndForEverForTheInstrument)
{
    // The twin is given the fake's own capability record and is in place before make(), so it
    // answers from the first setting on.
    hardware->setVerify(std::make_shared<AbstractHardwareOscilloscopeVerifyFX2>(&hardware->capabilities()));
    auto& s = make();
    // 400 days are 34,560,000 s and are cut to 365 x 86400 = 31,536,000 s. The getter reports that
    // software time-out, while the settings hold -1, so the instrument itself waits without limit.
    s.setTriggerTimeout(400.0 * 86400.0);
    EXPECT_DOUBLE_EQ(s.getTriggerTimeout(), 31'536'000.0);
    EXPECT_TRUE(s.isSoftwareTimeout());
    EXPECT_DOUBLE_EQ(s.settings().triggerTimeout, -1.0);

    s.setTriggerTimeout(1000.004);
    EXPECT_DOUBLE_EQ(s.getTriggerTimeout(), 1000.0);
    s.setTriggerTimeout(655.35); // what the instrument keeps itself
    EXPECT_FALSE(s.isSoftwareTimeout());
    EXPECT_DOUBLE_EQ(s.settings().triggerTimeout, 655.35);
    // Here -1 is the user's own request to wait for ever, so unlike above no software time-out
    // runs and the getter returns -1 too.
    s.setTriggerTimeout(-1);
    EXPECT_FALSE(s.isSoftwareTimeout());
    EXPECT_DOUBLE_EQ(s.getTriggerTimeout(), -1.0);
    // Unlike a NaN clock frequency or ratio, this one is not ignored: it replaces the stored
    // time-out with 0.
    s.setTriggerTimeout(std::nan(""));
    EXPECT_DOUBLE_EQ(s.getTriggerTimeout(), 0.0);
}

TEST_F(Settings, StreamModeHidesTheTriggerFamiliesAndBlockModeBringsThemBack)
{
    auto& s = make();
    s.setSegmentCount(3);
    s.setTriggerTimeout(2.5);
    // In stream mode the getters answer 0 or false, but the stored segment count and time-out are
    // kept. Switching back must return 3 and 2.5 without setting them again.
    s.setMeasureMode(0);
    EXPECT_EQ(s.getMeasureMode(), 0);
    EXPECT_FALSE(s.hasTrigger());
    EXPECT_DOUBLE_EQ(s.getTriggerTimeout(), 0.0);
    EXPECT_EQ(s.getSegmentCount(), 0u);
    EXPECT_DOUBLE_EQ(s.getTriggerDelay(), 0.0);
    EXPECT_FALSE(s.hasPresamplesValid());
    EXPECT_DOUBLE_EQ(s.getSampleRate(), 10e6); // verified for stream mode
    s.setMeasureMode(1);
    EXPECT_EQ(s.getSegmentCount(), 3u);
    EXPECT_DOUBLE_EQ(s.getTriggerTimeout(), 2.5);
}

TEST_F(Settings, MeasureModeOutsideTheMaskChangesNothing)
{
    // The mask has only bit 1 set, so mode 0 is refused as well. 7 has no bit in it, and -1 has to
    // be refused before it is used as a bit position.
    hardware->capabilities().measureModes = 2;
    auto& s = make();
    s.setMeasureMode(0);
    s.setMeasureMode(7);
    s.setMeasureMode(-1);
    EXPECT_EQ(s.getMeasureMode(), 1);
}

TEST_F(Settings, ListedResolutionSwitchesAutoResolutionOffEvenWhenUnchanged)
{
    auto& s = make();
    ASSERT_EQ(s.getResolution(), 8);
    const double rate = s.getSampleRate();
    // The same value as before still counts as the user's explicit choice, so the setter must not
    // return early without turning auto-resolution off.
    s.setResolution(8);
    EXPECT_EQ(s.getAutoResolutionMode(), 0);
    EXPECT_DOUBLE_EQ(s.getSampleRate(), rate);
    s.setResolution(12);
    EXPECT_EQ(s.getResolution(), 12);
    EXPECT_DOUBLE_EQ(s.getSampleRate(), 5e8); // verified again for 12 bits
    s.setResolution(14);
    EXPECT_EQ(s.getResolution(), 12);
    EXPECT_FALSE(s.isResolutionEnhanced());
    // The setter would refuse 3 as it refused 14, so it is written directly. An unlisted
    // resolution makes the query throw instead of returning a made-up answer.
    s.editSettings([](OscilloscopeSettings& settings) { settings.resolution = 3; });
    EXPECT_THROW(s.isResolutionEnhanced(), std::out_of_range);
}

TEST_F(Settings, AutoResolutionPicksTheHighestResolutionThatReachesTheRate)
{
    auto& s = make();
    // 12 bits reach 5e8, so 1e8 gets 12 bits. 8e8 is beyond that and needs the 8-bit mode, which
    // reaches 1e9.
    s.setSampleRate(1e8);
    EXPECT_EQ(s.getResolution(), 12);
    s.setSampleRate(8e8);
    EXPECT_EQ(s.getResolution(), 8);
    EXPECT_DOUBLE_EQ(s.getSampleRate(), 8e8);
    EXPECT_DOUBLE_EQ(s.getSampleRateMax(), 1e9);
    s.setAutoResolutionMode(0);
    EXPECT_DOUBLE_EQ(s.getSampleRateMax(), 1e9);
    s.setResolution(12);
    EXPECT_DOUBLE_EQ(s.getSampleRateMax(), 5e8);
}

TEST_F(Settings, SampleRateThatVerifiesToTheStoredOneStopsAfterTheResolution)
{
    auto& s = make();
    s.setSampleRate(5e8);
    ASSERT_EQ(s.getResolution(), 12);
    // The time-out is planted past its setter as a marker. If setSampleRate went on to the
    // dependent settings, the twin would be asked about it again.
    s.editSettings([](OscilloscopeSettings& settings) {
        settings.triggerTimeout = 7.0;
    }); // would be verified again if the rate changed
    s.setAutoResolutionMode(2);
    s.setSampleRate(5e8);
    EXPECT_DOUBLE_EQ(s.settings().triggerTimeout, 7.0);
}

TEST_F(Settings, RecordLengthReverifiesTheSegmentCountButNotTheRate)
{
    auto& s = make();
    s.setSegmentCount(10);
    ASSERT_EQ(s.getSegmentCount(), 10u);
    // The odd rate 123 is a marker too: verifying the rate again would replace it.
    s.editSettings(
        [](OscilloscopeSettings& settings) { settings.sampleRate = 123.0; }); // not what the twin would give
    s.setRecordLength(5'000'000); // two segments fit into the 10 M samples
    EXPECT_EQ(s.getRecordLength(), 5'000'000u);
    EXPECT_EQ(s.getSegmentCount(), 2u);
    EXPECT_DOUBLE_EQ(s.getSampleRate(), 123.0);
    // Longer than the memory of 10 M samples, so the length is limited instead of refused.
    s.setRecordLength(99'000'000);
    EXPECT_EQ(s.getRecordLength(), 10'000'000u);
}

TEST_F(Settings, PresamplesValidNeedsTheOptionAndBlockMode)
{
    hardware->capabilities().presamplesValidOption = false;
    auto& s = make();
    EXPECT_FALSE(s.setPresamplesValid(true));
    EXPECT_FALSE(s.getPresamplesValid());
}

TEST_F(Settings, DisablingAChannelReappliesTheSettingsForTheNewChannelSet)
{
    // One byte per sample: 10 MHz for one channel, 5 MHz for two.
    hardware->capabilities().streamDataRateMax = 10e6;
    auto& s = make();
    // Fixing 8 bits also turns auto-resolution off, which keeps a sample at one byte while the
    // rates change.
    s.setResolution(8);
    s.setMeasureMode(0);
    s.setSampleRate(10e6);
    EXPECT_DOUBLE_EQ(s.getSampleRate(), 5e6);
    // Dropping a channel only checks that the current rate still fits; the 10 MHz asked for
    // earlier is not brought back and must be requested again. Enabling the channel halves the
    // limit, so the rate comes down at once.
    channel(1).setEnabled(false);
    EXPECT_DOUBLE_EQ(s.getSampleRate(), 5e6); // still fits
    s.setSampleRate(10e6);
    EXPECT_DOUBLE_EQ(s.getSampleRate(), 10e6);
    channel(1).setEnabled(true);
    EXPECT_DOUBLE_EQ(s.getSampleRate(), 5e6);
}

} // namespace

// A twin that notes every question it is asked, with its arguments.
class QuestionLog : public AbstractHardwareOscilloscopeVerify {
public:
    using AbstractHardwareOscilloscopeVerify::AbstractHardwareOscilloscopeVerify;
    // Each override notes its arguments and then passes the call to the base class, so the answers
    // stay those of the plain twin. Channels are noted by number only, so two sets of equal size
    // count as the same question.
    double verifySampleRate(double rate, int32_t mode, uint8_t resolution,
                            const Channels& channels) const override
    {
        note("rate", {rate, double(mode), double(resolution), double(channels.size())});
        return AbstractHardwareOscilloscopeVerify::verifySampleRate(rate, mode, resolution, channels);
    }
    double verifyTriggerDelay(double delay, int32_t mode, double rate) const override
    {
        note("delay", {delay, double(mode), rate});
        return AbstractHardwareOscilloscopeVerify::verifyTriggerDelay(delay, mode, rate);
    }
    double verifyTriggerTimeout(double timeout, int32_t mode, double rate) const override
    {
        note("timeout", {timeout, double(mode), rate});
        return AbstractHardwareOscilloscopeVerify::verifyTriggerTimeout(timeout, mode, rate);
    }
    uint64_t verifyRecordLength(uint64_t length, int32_t mode, uint8_t resolution,
                                const Channels& channels) const override
    {
        note("length", {double(length), double(mode), double(resolution), double(channels.size())});
        return AbstractHardwareOscilloscopeVerify::verifyRecordLength(length, mode, resolution, channels);
    }
    // The questions asked more than once since the last call.
    std::vector<std::string> repeated() const
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> repeats;
        for (const auto& [question, count] : m_asked)
            if (count > 1)
                repeats.push_back(question);
        m_asked.clear();
        return repeats;
    }

private:
    void note(const char* name, std::initializer_list<double> arguments) const
    {
        std::string question = name;
        char text[32];
        for (double argument : arguments) {
            // Seventeen significant digits tell any two different doubles apart, so only equal
            // arguments give equal text. A rate question may read "rate 1000 1 8 2". The longest
            // such number is under 32 characters.
            std::snprintf(text, sizeof text, " %.17g", argument);
            question += text;
        }
        // Only the shared map needs the lock; the text is built in local variables.
        std::lock_guard lock(m_mutex);
        ++m_asked[question];
    }
    // Mutable because the verify functions are const but still have to write to the log.
    mutable std::mutex m_mutex;
    mutable std::map<std::string, int> m_asked;
};

// A setting asks the twin each question once: over the network, without a twin of its own, each
// question is a round trip.
TEST_F(Settings, ASettingAsksTheTwinEachQuestionOnce)
{
    auto twin = std::make_shared<QuestionLog>(&hardware->capabilities());
    hardware->setVerify(twin);
    auto& s = make();
    s.setMeasureMode(MeasureMode::BLOCK);
    s.setTriggerTimeout(0.5);
    // Throws away the questions asked while setting up, so the loop judges one setting at a time.
    twin->repeated();
    for (const double rate : {1e3, 2e5, 5e7}) {
        s.setSampleRate(rate);
        EXPECT_EQ(twin->repeated(), std::vector<std::string> {}) << "sample rate " << rate;
        // The remainder gives a different length in each pass, 4102, 4099 and 4097, so the call is
        // a real change and not a repeat of the stored length.
        s.setRecordLength(4096 + uint64_t(rate) % 7);
        EXPECT_EQ(twin->repeated(), std::vector<std::string> {}) << "record length at " << rate;
    }
    // Covers a short time-out, waiting for ever, and one beyond the limit of a year, since each
    // may take a different path through the setter.
    for (const double timeout : {0.25, -1.0, 1e9}) {
        s.setTriggerTimeout(timeout);
        EXPECT_EQ(twin->repeated(), std::vector<std::string> {}) << "time-out " << timeout;
    }
}
