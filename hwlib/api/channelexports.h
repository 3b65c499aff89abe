// What the channel exports share: the step from handle and channel number to the channel, and
// the argument checks they have in common with the oscilloscope's exports.
#pragma once

#include "api/exportframe.h"
#include "api/oscilloscopeexports.h"
#include "instruments/oscilloscope.h"
#include "instruments/oscilloscopechannel.h"

#include <cstdint>
#include <type_traits>

namespace Morvak::ChannelExports {

// Context, handle, cast to Oscilloscope and channel lookup (INVALID_CHANNEL past the end). The
// body gets the channel, or the channel and its oscilloscope when it takes both.
template <class R, class Body>
R withChannel(uint32_t handle, uint16_t channel, R failure, Body&& body) noexcept
{
    return withObject<Oscilloscope>(handle, failure, [&](Oscilloscope& oscilloscope) -> R {
        OscilloscopeChannel* ch = oscilloscope.getChannel(channel);
        if (!ch)
            return fail(Status::INVALID_CHANNEL, failure);
        if constexpr (std::is_invocable_v<Body&, OscilloscopeChannel&>)
            return body(*ch);
        else
            return body(*ch, oscilloscope);
    });
}

// The measure mode and channel set arguments read as the oscilloscope's own exports read them,
// and a changed value reported as they report it.
using OscilloscopeExports::channelSetOf;
using OscilloscopeExports::measureModeOf;
using OscilloscopeExports::reportModified;

} // namespace Morvak::ChannelExports
