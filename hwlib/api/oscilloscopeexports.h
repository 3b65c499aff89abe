// What the files of the oscilloscope exports share: the oscilloscope frame, the trigger and
// delay preconditions and the argument checks for doubles, modes and channel sets.
// Doubles from the host must be finite; positive checks are written so that NaN fails them.
#pragma once

#include "api/exportframe.h"
#include "instruments/oscilloscope.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

namespace Morvak::OscilloscopeExports {

// Context, handle and cast to Oscilloscope; the body runs with the oscilloscope, else the
// failure value.
template <class R, class Body>
R withOscilloscope(uint32_t handle, R failure, Body&& body) noexcept
{
    return withObject<Oscilloscope>(handle, failure,
                                    [&](Oscilloscope& oscilloscope) -> R { return body(oscilloscope); });
}

// The same for the state queries (is_running, is_data_ready, ...): they read flags under the
// oscilloscope's state lock and do not wait for the call lock, so a poller never waits behind
// a long read or start on another thread.
template <class R, class Body>
R withOscilloscopeState(uint32_t handle, R failure, Body&& body) noexcept
{
    auto onFailure = [&] { return failure; };
    auto call = [&](Oscilloscope& oscilloscope) -> R { return body(oscilloscope); };
    return Detail::withObjectImpl<Oscilloscope, Detail::Serialise::STATE_QUERY>(handle, failure, onFailure,
                                                                                call);
}

// Block-mode settings: "no trigger" gives NOT_SUPPORTED and the failure value.
template <class R, class Body>
R withTrigger(uint32_t handle, R failure, Body&& body) noexcept
{
    return withOscilloscope(handle, failure, [&](Oscilloscope& o) -> R {
        if (!o.hasTrigger())
            return fail(Status::NOT_SUPPORTED, failure);
        return body(o);
    });
}

// The trigger delay: "no delay" gives NOT_SUPPORTED and the failure value.
template <class R, class Body>
R withTriggerDelay(uint32_t handle, R failure, Body&& body) noexcept
{
    return withOscilloscope(handle, failure, [&](Oscilloscope& o) -> R {
        if (!o.hasTriggerDelay())
            return fail(Status::NOT_SUPPORTED, failure);
        return body(o);
    });
}

// A finite value above 0 (NaN and infinities fail).
inline bool isPositive(double value)
{
    return value > 0 && std::isfinite(value);
}

// A finite value of at least 0.
inline bool isNonNegative(double value)
{
    return value >= 0 && std::isfinite(value);
}

// A trigger time-out: -1 (wait for ever) or a finite value of at least 0.
inline bool isTimeout(double value)
{
    return value == -1.0 || isNonNegative(value);
}

// A verified or stored value that is not (nearly) the request: VALUE_MODIFIED. Returns the value.
inline double reportModified(double result, double requested)
{
    if (!nearlyEqual(result, requested))
        setStatus(Status::VALUE_MODIFIED);
    return result;
}

// The mode index of a measure mode mask with one bit of index 0 or 1; none otherwise.
inline std::optional<int32_t> measureModeOf(uint32_t mask)
{
    if (!isSingleBitMask(mask, MeasureMode::BLOCK))
        return std::nullopt;
    return static_cast<int32_t>(maskToIndex(mask));
}

// As measureModeOf, and the instrument must offer the mode.
inline std::optional<int32_t> supportedMeasureModeOf(const Oscilloscope& o, uint32_t mask)
{
    const auto mode = measureModeOf(mask);
    if (!mode || (o.getMeasureModes() & mask) == 0)
        return std::nullopt;
    return mode;
}

// The channel set of an `_ex` function: byte i of the host's array for each channel, missing
// entries (and a null array) false.
inline Oscilloscope::Channels channelSetOf(const Oscilloscope& o, const uint8_t* enabled, uint16_t count)
{
    return toBoolVector(o.getChannelCount(), enabled, count);
}

} // namespace Morvak::OscilloscopeExports
