/*
 * Answers whether a channel of a combination can trigger alongside the triggers already set. The
 * combined channel number is looked up in the channel map, and the request is then cut down to the
 * owning member's range and handed to its twin. An unknown channel, or a member without a twin or
 * capabilities, gives false.
 */
#include "combined/verify_combined_wzcq.h"

namespace Morvak {

bool HardwareOscilloscopeVerifyCombinedWZCQ::isChannelTriggerAvailable(uint16_t channel, int32_t mode,
                                                                       double rate, uint8_t resolution,
                                                                       const Channels& channels,
                                                                       const Channels& triggerChannels) const
{
    const auto& map = channelMap();
    if (channel >= map.size())
        return false;
    const auto& entry = map[channel];
    const auto* caps = entry.verify ? entry.verify->capabilities() : nullptr;
    if (caps == nullptr)
        return false;
    // Combined channel 5 with member channel 1 puts the member's start at 4; with four channels
    // its range is 4 to 7.
    const std::size_t first = channel - entry.channel;
    const std::size_t end = first + caps->channels.size();
    for (std::size_t i = 0; i < triggerChannels.size(); ++i)
        if (triggerChannels[i] && (i < first || i >= end))
            return false;
    Channels enabled(end - first, false);
    Channels triggered(end - first, false);
    for (std::size_t i = first; i < end; ++i) {
        // A set shorter than the member's range counts as off for the missing channels.
        enabled[i - first] = i < channels.size() && channels[i];
        triggered[i - first] = i < triggerChannels.size() && triggerChannels[i];
    }
    return entry.verify->isChannelTriggerAvailable(entry.channel, mode, rate, resolution, enabled, triggered);
}

} // namespace Morvak
