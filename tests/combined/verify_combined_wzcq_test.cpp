// The wireless combination's twin: channel triggers on one member's channels only.
#include "combined/verify_combined_wzcq.h"

#include <gtest/gtest.h>

#include <memory>

using namespace Morvak;

namespace {

// A member twin that records the channel question it was asked and answers true.
class AskedTwin : public AbstractHardwareOscilloscopeVerify {
public:
    using AbstractHardwareOscilloscopeVerify::AbstractHardwareOscilloscopeVerify;

    // A recorded uint16_t channel can't be negative, so -1 marks a twin that was not asked. The
    // fields are mutable because the overridden method is const.
    mutable int channel = -1;
    mutable Channels enabled;
    mutable Channels triggered;

    // Since this answers true to any question, a false from the combination must be its own
    // decision.
    bool isChannelTriggerAvailable(uint16_t c, int32_t, double, uint8_t, const Channels& e,
                                   const Channels& t) const override
    {
        channel = c;
        enabled = e;
        triggered = t;
        return true;
    }
};

OscilloscopeCapabilities fourChannels()
{
    OscilloscopeCapabilities c;
    c.channels.resize(4);
    return c;
}

} // namespace

TEST(VerifyCombinedWZCQ, ChannelTriggersStayOnOneMember)
{
    const OscilloscopeCapabilities memberCaps = fourChannels();
    OscilloscopeCapabilities combinedCaps;
    combinedCaps.channels.resize(8);
    struct Row {
        uint16_t channel;
        std::vector<bool> triggered;
        bool result;
        int member; // -1: no member asked
        int memberChannel;
        std::vector<bool> memberTriggered;
    };
    const std::vector<bool> none(8, false);
    // Each member has four channels, so combined channel 5 is channel 5 - 4 = 1 of member 1. With
    // a trigger on channel 1 (member 0), channel 2 may join it, but channel 5 is refused without
    // asking a member. With no trigger set, either member may be chosen.
    const Row rows[] = {
        {2, {0, 1, 0, 0, 0, 0, 0, 0}, true, 0, 2, {0, 1, 0, 0}},
        {5, {0, 1, 0, 0, 0, 0, 0, 0}, false, -1, -1, {}},
        {0, none, true, 0, 0, {0, 0, 0, 0}},
        {7, none, true, 1, 3, {0, 0, 0, 0}},
        {5, {0, 0, 0, 0, 0, 1, 0, 0}, true, 1, 1, {0, 1, 0, 0}},
        {8, none, false, -1, -1, {}}, // beyond the combined channels
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.channel);
        // New twins for each row, so that a channel recorded for one row can't hide a missing
        // question in the next.
        auto members = std::vector {std::make_shared<AskedTwin>(&memberCaps),
                                    std::make_shared<AskedTwin>(&memberCaps)};
        HardwareOscilloscopeVerifyCombinedWZCQ twin(&combinedCaps);
        twin.setMemberVerifies({members[0], members[1]});
        // The two halves differ, {1, 1, 0, 0} and {0, 1, 1, 1}, so a slice taken from the wrong
        // member would show.
        const std::vector<bool> enabled {1, 1, 0, 0, 0, 1, 1, 1};
        EXPECT_EQ(twin.isChannelTriggerAvailable(row.channel, 1, 1e6, 8, enabled, row.triggered), row.result);
        for (int m = 0; m < 2; ++m) {
            const bool asked = m == row.member;
            EXPECT_EQ(members[m]->channel, asked ? row.memberChannel : -1);
            if (asked) {
                EXPECT_EQ(members[m]->triggered, row.memberTriggered);
                const std::vector<bool> slice
                    = m == 0 ? std::vector<bool> {1, 1, 0, 0} : std::vector<bool> {0, 1, 1, 1};
                EXPECT_EQ(members[m]->enabled, slice);
            }
        }
    }
}
