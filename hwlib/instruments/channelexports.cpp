// The channel family of the C interface: a handle and a channel number (0 = channel 1) name an
// OscilloscopeChannel. Bools arrive as bytes; doubles must be finite.
#include "core/api/exportframe.h"
#include "instruments/oscilloscope.h"
#include "instruments/oscilloscopechannel.h"

#include "libmorvakhw.h"

#include <algorithm>
#include <cmath>

using namespace Morvak;

namespace {

// Context, handle, cast to Oscilloscope and channel lookup (INVALID_CHANNEL past the end).
template <class R, class Body>
R withChannel(uint32_t handle, uint16_t channel, R failure, Body&& body)
{
    // The lambda names R as its return type, so the failure value and whatever the body returns
    // are converted to the same type.
    return withObject<Oscilloscope>(handle, failure, [&](Oscilloscope& oscilloscope) -> R {
        OscilloscopeChannel* ch = oscilloscope.getChannel(channel);
        // The body is entered only with an existing channel, so the exports below use their
        // reference without a check.
        if (!ch) {
            setStatus(Status::INVALID_CHANNEL);
            return failure;
        }
        return body(*ch);
    });
}

uint64_t couplingMask(uint32_t coupling)
{
    // Index 2 gives mask 4. An index of 64 or more gives 0, because shifting a 64-bit value that
    // far is undefined in C++.
    return coupling < 64 ? uint64_t(1) << coupling : 0;
}

} // namespace

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_channel_get_enabled(uint32_t handle, uint16_t ch)
{
    // The failure value false is also a valid answer; for a bad channel number only the status
    // tells the two apart.
    return withChannel(handle, ch, false, [](OscilloscopeChannel& c) { return c.getEnabled(); });
}

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_channel_set_enabled(uint32_t handle, uint16_t ch,
                                                                         uint8_t value)
{
    return withChannel(handle, ch, false, [&](OscilloscopeChannel& c) {
        const bool on = value != 0;
        c.setEnabled(on);
        // The channel may refuse the change, so the outcome is read back instead of assumed.
        // mayBeEnabled then selects the status: UNSUCCESSFUL for a channel that could have been
        // enabled, NOT_AVAILABLE otherwise.
        if (c.getEnabled() != on)
            setStatus(c.mayBeEnabled() ? Status::UNSUCCESSFUL : Status::NOT_AVAILABLE);
        return c.getEnabled();
    });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_oscilloscope_channel_get_couplings(uint32_t handle, uint16_t ch)
{
    return withChannel(handle, ch, uint64_t {0}, [](OscilloscopeChannel& c) { return c.getCouplings(); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_oscilloscope_channel_get_coupling(uint32_t handle, uint16_t ch)
{
    return withChannel(handle, ch, uint64_t {0},
                       [](OscilloscopeChannel& c) { return couplingMask(c.getCoupling()); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_oscilloscope_channel_set_coupling(uint32_t handle, uint16_t ch,
                                                                              uint64_t coupling)
{
    return withChannel(handle, ch, uint64_t {0}, [&](OscilloscopeChannel& c) -> uint64_t {
        // Zero and masks with several bits, such as 3, are refused before the channel is touched,
        // and the caller gets the coupling still in force.
        if (!isSingleBitMask(coupling, 4))
            return fail(Status::INVALID_VALUE, couplingMask(c.getCoupling()));
        // The interface speaks in masks and the channel in indices: mask 4 becomes index 2, and
        // the result is turned back into 4 on return.
        const auto index = maskToIndex(coupling);
        c.setCoupling(index);
        if (c.getCoupling() != index)
            setStatus(Status::INVALID_VALUE);
        return couplingMask(c.getCoupling());
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_oscilloscope_channel_get_ranges(uint32_t handle, uint16_t ch,
                                                                            double* list, uint32_t length)
{
    return withChannel(handle, ch, uint32_t {0}, [&](OscilloscopeChannel& c) -> uint32_t {
        const auto& ranges = c.getRanges();
        if (ranges.empty())
            return fail(Status::UNSUCCESSFUL, uint32_t {0});
        // A null list or zero length only asks for the count. The count returned is the full one
        // even when fewer entries were copied: with 3 ranges and a length of 2, two are written
        // and 3 is returned.
        if (list && length)
            std::copy_n(ranges.begin(), std::min<std::size_t>(length, ranges.size()), list);
        return uint32_t(ranges.size());
    });
}

extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_channel_get_range(uint32_t handle, uint16_t ch)
{
    return withChannel(handle, ch, 0.0, [](OscilloscopeChannel& c) { return c.getRange(); });
}

extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_channel_set_range(uint32_t handle, uint16_t ch,
                                                                         double range)
{
    return withChannel(handle, ch, 0.0, [&](OscilloscopeChannel& c) -> double {
        const auto& ranges = c.getRanges();
        // Relies on the list being in ascending order and having at least one entry; at() throws
        // on an empty list.
        const double highest = ranges.at(ranges.size() - 1);
        // Has to come before the clipping below, which would otherwise accept positive infinity
        // and turn it into the highest range.
        if (!std::isfinite(range))
            return fail(Status::INVALID_VALUE, c.getRange());
        // Too large a request is still carried out, at the highest range: with 80 as the last
        // entry, 100 sets 80 and reports VALUE_CLIPPED.
        if (range > highest) {
            c.setRange(highest, true);
            setStatus(Status::VALUE_CLIPPED);
            return c.getRange();
        }
        if (!(range > 0))
            return fail(Status::INVALID_VALUE, c.getRange());
        // Within 1e-9 of a listed range takes it; anything else rounds up to the next one.
        const auto it
            = std::find_if(ranges.begin(), ranges.end(), [&](double r) { return r >= range - 1e-9; });
        // The search cannot run off the end: range is at most the highest entry here, so at least
        // the last one matches.
        const double chosen = *it;
        // With ranges 0.2, 0.4 and 0.8, a request of 0.5 takes 0.8 and reports VALUE_MODIFIED,
        // while 0.4 takes 0.4 and leaves the status alone.
        if (std::fabs(chosen - range) > 1e-9)
            setStatus(Status::VALUE_MODIFIED);
        c.setRange(chosen, true);
        return c.getRange();
    });
}

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_channel_get_auto_ranging(uint32_t handle, uint16_t ch)
{
    return withChannel(handle, ch, false, [](OscilloscopeChannel& c) { return c.getAutoRanging(); });
}

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_channel_set_auto_ranging(uint32_t handle, uint16_t ch,
                                                                              uint8_t value)
{
    return withChannel(handle, ch, false, [&](OscilloscopeChannel& c) {
        const bool on = value != 0;
        // Asking for the state already in force does nothing and succeeds, even on a channel that
        // cannot change it. NOT_SUPPORTED is set only when a real change did not take.
        if (c.getAutoRanging() != on) {
            c.setAutoRanging(on);
            if (c.getAutoRanging() != on)
                setStatus(Status::NOT_SUPPORTED);
        }
        return c.getAutoRanging();
    });
}

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_channel_has_trigger(uint32_t handle, uint16_t ch)
{
    return withChannel(handle, ch, false, [](OscilloscopeChannel& c) { return c.hasTrigger(); });
}

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_channel_trigger_get_enabled(uint32_t handle, uint16_t ch)
{
    return withChannel(handle, ch, false, [](OscilloscopeChannel& c) -> bool {
        // Tells a channel that has no trigger apart from one whose trigger is merely off; both
        // return false.
        if (!c.hasTrigger())
            return fail(Status::NOT_SUPPORTED, false);
        return c.getTriggerEnabled();
    });
}

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_channel_trigger_set_enabled(uint32_t handle, uint16_t ch,
                                                                                 uint8_t value)
{
    return withChannel(handle, ch, false, [&](OscilloscopeChannel& c) -> bool {
        if (!c.hasTrigger())
            return fail(Status::NOT_SUPPORTED, false);
        const bool on = value != 0;
        // Availability matters only for switching on. A trigger that has become unavailable can
        // still be switched off.
        if (on && !c.isTriggerAvailable())
            return fail(Status::NOT_AVAILABLE, c.getTriggerEnabled());
        c.setTriggerEnabled(on);
        return c.getTriggerEnabled();
    });
}
