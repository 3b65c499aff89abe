// Twin of the wireless combination: channel triggers only on the channels of one member (the
// one that becomes master at start); every other answer is the combined twin's.
#pragma once

#include "hardware/hardware_verify.h"

namespace Morvak {

class HardwareOscilloscopeVerifyCombinedWZCQ : public AbstractHardwareOscilloscopeVerifyCombined {
public:
    explicit HardwareOscilloscopeVerifyCombinedWZCQ(const OscilloscopeCapabilities* capabilities)
        : AbstractHardwareOscilloscopeVerifyCombined(capabilities)
    {
    }

    // False when a channel of another member already triggers; else the owning member's twin
    // answers with its own channel and its parts of both sets.
    bool isChannelTriggerAvailable(uint16_t channel, int32_t mode, double rate, uint8_t resolution,
                                   const Channels& channels, const Channels& triggerChannels) const override;
};

} // namespace Morvak
