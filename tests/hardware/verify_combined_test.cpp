/*
 * Tests the verifier that treats several instruments as one. Its channels are the members'
 * channels laid end to end; a channel set is cut into one part per member, and a question about
 * one channel goes to its owner under the member's own number. Limits on record length and sample
 * rate must suit all members. The fixture joins a two-channel and a three-channel twin that record
 * what they were asked, so the tests check the translated arguments as well as the answers.
 */
#include "hardware/hardware_verify.h"

#include <gtest/gtest.h>

#include <memory>

#include "morvak_core.h"

using namespace Morvak;

namespace {

// The one resolution, 8 bits, fills entry 0 of the per-resolution lists, and both modes share the
// same record length limit. The channels are left at their defaults because only their number
// matters here.
OscilloscopeCapabilities memberCapabilities(std::size_t channels, uint64_t blockMax, double rateMax)
{
    OscilloscopeCapabilities c;
    c.measureModes = 3;
    c.resolutions = {8};
    c.enhancedResolutions = {false};
    c.recordLengthMax = {blockMax, blockMax};
    c.sampleRateMaxStream = {rateMax};
    c.sampleRateMaxBlock = {rateMax};
    c.sampleRateMinStream = {1};
    c.sampleRateMinBlock = {1};
    c.channels.resize(channels);
    return c;
}

// A member twin that records the channel arguments it was asked with and answers channel
// questions from them, so the test sees which member got which part of the set.
class RecordingTwin : public AbstractHardwareOscilloscopeVerify {
public:
    using AbstractHardwareOscilloscopeVerify::AbstractHardwareOscilloscopeVerify;

    // The overridden methods are const, so the recorded arguments have to be mutable.
    mutable std::vector<bool> lastChannels;
    mutable std::vector<bool> lastTriggerChannels;
    // -1 means that no channel question has arrived yet.
    mutable int lastChannel = -1;

    uint64_t verifyRecordLength(uint64_t length, int32_t mode, uint8_t resolution,
                                const Channels& channels) const override
    {
        lastChannels = channels;
        // Only the arguments are recorded; the base class still works out the length from this
        // member's own limits.
        return AbstractHardwareOscilloscopeVerify::verifyRecordLength(length, mode, resolution, channels);
    }
    bool isChannelAvailable(uint16_t channel, int32_t, double, uint8_t,
                            const Channels& channels) const override
    {
        lastChannel = channel;
        lastChannels = channels;
        // Even member channels are available and odd ones are not, so the answer depends on the
        // channel number that arrives.
        return channel % 2 == 0;
    }
    bool isChannelTriggerAvailable(uint16_t channel, int32_t, double, uint8_t, const Channels& channels,
                                   const Channels& triggerChannels) const override
    {
        lastChannel = channel;
        lastChannels = channels;
        lastTriggerChannels = triggerChannels;
        return true;
    }
    double verifyChannelTriggerTime(uint16_t channel, uint32_t, double time, int32_t, double, uint32_t,
                                    uint32_t) const override
    {
        lastChannel = channel;
        // Doubling the time marks the answer as the member's own.
        return time * 2;
    }
};

class CombinedVerify : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Memory this large keeps the memory-based cap on block records out of the results. The
        // shift is done in 64 bits because 64 << 30 overflows an int.
        morvak_core_test_set_physical_memory_size(uint64_t {64} << 30);
        // The combined limits are wider than those of either member, so the smaller results
        // expected below must come from the members.
        combinedCaps = memberCapabilities(5, 1'000'000, 1e9);
        combined = std::make_shared<AbstractHardwareOscilloscopeVerifyCombined>(&combinedCaps);
        first = std::make_shared<RecordingTwin>(&firstCaps);
        second = std::make_shared<RecordingTwin>(&secondCaps);
        combined->setMemberVerifies({first, second});
    }
    // The pretended size is set outside the fixture object and would carry over into later tests
    // if it were not cleared.
    void TearDown() override { morvak_core_test_clear_physical_memory_size(); }

    // First member: 2 channels, short records, fast; second: 3 channels, long records, slow.
    OscilloscopeCapabilities firstCaps = memberCapabilities(2, 10'000, 1e8);
    OscilloscopeCapabilities secondCaps = memberCapabilities(3, 500'000, 5e7);
    // The twins are given pointers to these records. Members are destroyed in reverse order, so
    // records declared before the twins outlive them.
    OscilloscopeCapabilities combinedCaps;
    std::shared_ptr<AbstractHardwareOscilloscopeVerifyCombined> combined;
    std::shared_ptr<RecordingTwin> first;
    std::shared_ptr<RecordingTwin> second;
};

TEST_F(CombinedVerify, MapsEveryMemberChannelInOrder)
{
    const auto& map = combined->channelMap();
    ASSERT_EQ(map.size(), 5u);
    const std::pair<const AbstractHardwareOscilloscopeVerify*, uint16_t> expected[]
        = {{first.get(), 0}, {first.get(), 1}, {second.get(), 0}, {second.get(), 1}, {second.get(), 2}};
    for (std::size_t i = 0; i < map.size(); ++i) {
        EXPECT_EQ(map[i].verify.get(), expected[i].first) << i;
        EXPECT_EQ(map[i].channel, expected[i].second) << i;
    }

    // Setting members replaces the earlier ones: 3 channels remain, not 8.
    combined->setMemberVerifies({second});
    EXPECT_EQ(combined->channelMap().size(), 3u);
}

TEST_F(CombinedVerify, RecordLengthAndSampleRateSuitEveryMember)
{
    const std::vector<bool> channels {true, false, false, true, true};
    // The request is cut to the smallest limit: 1,000,000 combined, 500,000 for the second member
    // and 10,000 for the first.
    EXPECT_EQ(combined->verifyRecordLength(2'000'000, 1, 8, channels), 10'000u);
    // Bits 0 and 1 go to the first member and bits 2 to 4 to the second, each part starting again
    // at index 0.
    EXPECT_EQ(first->lastChannels, (std::vector<bool> {true, false}));
    EXPECT_EQ(second->lastChannels, (std::vector<bool> {false, true, true}));

    // The slower member decides: 5e7 is below the first member's 1e8. The next request, 1e6, is
    // within all limits and passes unchanged.
    EXPECT_DOUBLE_EQ(combined->verifySampleRate(5e9, 1, 8, channels), 5e7);
    EXPECT_DOUBLE_EQ(combined->verifySampleRate(1e6, 1, 8, channels), 1e6);
}

TEST_F(CombinedVerify, ShortChannelSetLeavesMissingBitsFalse)
{
    // One bit is given for five channels; each member must still receive a set of its full size.
    combined->verifyRecordLength(100, 1, 8, {true});
    EXPECT_EQ(first->lastChannels, (std::vector<bool> {true, false}));
    EXPECT_EQ(second->lastChannels, (std::vector<bool> {false, false, false}));
}

TEST_F(CombinedVerify, ChannelQuestionsGoToTheOwningMember)
{
    const std::vector<bool> channels {true, true, false, true, false};
    const std::vector<bool> triggers {false, false, false, false, true};

    EXPECT_FALSE(combined->isChannelAvailable(3, 1, 1e6, 8, channels)); // member channel 1
    EXPECT_EQ(second->lastChannel, 1);
    EXPECT_EQ(second->lastChannels, (std::vector<bool> {false, true, false}));
    EXPECT_TRUE(combined->isChannelAvailable(4, 1, 1e6, 8, channels));
    // Channel 5 is the first one past the end of the map, so no member is asked.
    EXPECT_FALSE(combined->isChannelAvailable(5, 1, 1e6, 8, channels)); // no such channel

    EXPECT_TRUE(combined->isChannelTriggerAvailable(1, 1, 1e6, 8, channels, triggers));
    EXPECT_EQ(first->lastChannel, 1);
    // The trigger set is cut in the same way as the channel set.
    EXPECT_EQ(first->lastTriggerChannels, (std::vector<bool> {false, false}));
    EXPECT_TRUE(combined->isChannelTriggerAvailable(4, 1, 1e6, 8, channels, triggers));
    EXPECT_EQ(second->lastTriggerChannels, (std::vector<bool> {false, false, true}));
    // The members always answer true here, so this false can only come from the combined twin.
    EXPECT_FALSE(combined->isChannelTriggerAvailable(7, 1, 1e6, 8, channels, triggers));

    // Channel 2 is channel 0 of the second member, which doubles 1e-3.
    EXPECT_DOUBLE_EQ(combined->verifyChannelTriggerTime(2, 0, 1e-3, 1, 1e6, 0, 0), 2e-3);
    EXPECT_EQ(second->lastChannel, 0);
    // Channel 9 has no owner; a member would have answered -2, so the 0 is the combined twin's.
    EXPECT_DOUBLE_EQ(combined->verifyChannelTriggerTime(9, 0, -1.0, 1, 1e6, 0, 0), 0.0);
}

TEST_F(CombinedVerify, TriggerTimeoutWaitsForEverInBlockMode)
{
    // A finite time-out in block mode turns into -1, whereas the plain base class would keep 0.5.
    // Stream mode gives 0.
    EXPECT_EQ(combined->verifyTriggerTimeout(0.5, 1, 1e6), -1.0);
    EXPECT_EQ(combined->verifyTriggerTimeout(-1.0, 1, 1e6), -1.0);
    EXPECT_EQ(combined->verifyTriggerTimeout(0.5, 0, 1e6), 0.0);
}

} // namespace
