// What the channel exports share: the step from handle and channel number to the channel, and
// the small conversions of their arguments and results.
#pragma once

#include "core/api/exportframe.h"
#include "instruments/oscilloscope.h"
#include "instruments/oscilloscopechannel.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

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

// 1 << index, or 0 when the index does not fit the mask.
constexpr uint64_t indexMask(uint32_t index)
{
    return index < 64 ? uint64_t {1} << index : 0;
}

// A measure mode mask (bit 0 stream, bit 1 block): its index, or -1 for a mask that names no
// single mode.
inline int32_t measureModeFromMask(uint32_t mask)
{
    return isSingleBitMask(mask, 1) ? int32_t(maskToIndex(mask)) : -1;
}

// A list out: copies at most `length` entries when the caller gave a buffer, returns the count.
inline uint32_t copyListOut(const std::vector<double>& values, double* list, uint32_t length)
{
    if (list && length)
        std::copy_n(values.begin(), std::min<std::size_t>(length, values.size()), list);
    return uint32_t(values.size());
}

} // namespace Morvak::ChannelExports
