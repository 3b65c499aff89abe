// The channel trigger of the C interface. Outside block mode, or on a channel that lists no
// trigger kinds, the trigger does not exist: every export but has-trigger, the _ex forms,
// is-available and is-triggered then gives NOT_SUPPORTED and its failure value.
#include "api/channelexports.h"

#include "libmorvakhw.h"

#include <cmath>

using namespace Morvak;
using namespace Morvak::ChannelExports;

namespace {

// Lets a C host read and change the trigger of one oscilloscope channel by handle and channel
// number. The exports hand a lambda to nested helpers: withChannel finds the channel, withTrigger
// adds the check that its trigger exists, withIndexed the index check and indexedChange the check
// for a finite value. The first check that fails sets the status and returns the failure value, so
// a body runs only on arguments that passed. Setters write to the channel and then return what it
// holds, not what was asked. Kinds, level modes and conditions cross the interface as one-bit
// masks and reach the channel as indexes.
constexpr unsigned LAST_KIND = TRIGGER_KIND_COUNT - 1;
// Both constants are the last index allowed, not a count, hence the - 1: with four kinds LAST_KIND
// would be 3. TRIGGER_CONDITION_NONE lies one past this limit, so a host cannot name it in a mask.
constexpr unsigned LAST_CONDITION = OscilloscopeChannelSettings::TRIGGER_CONDITION_NONE - 1;

// withChannel for a channel whose trigger exists.
template <class R, class Body>
R withTrigger(uint32_t handle, uint16_t channel, R failure, Body&& body) noexcept
{
    // The return type is spelled out so that the failure value and the body's result both convert
    // to R. A deduced type would need the two returns to agree exactly.
    return withChannel(handle, channel, failure, [&](OscilloscopeChannel& c) -> R {
        // Asked again on each call, because the answer follows the measure mode: a channel that
        // served these exports in block mode is refused here after a switch to another mode.
        if (!c.hasTrigger())
            return fail(Status::NOT_SUPPORTED, failure);
        return body(c);
    });
}

// One indexed trigger value (level, hysteresis, time): a count of 0 is NOT_SUPPORTED, an index
// at or past it INVALID_INDEX; otherwise `body` runs.
template <class Count, class Body>
double withIndexed(uint32_t handle, uint16_t ch, uint32_t index, Count count, Body&& body)
{
    // The failure value 0.0 can also be a stored value, a hysteresis of 0 for example, so the host
    // has to read the status to tell the two apart.
    return withTrigger(handle, ch, 0.0, [&](OscilloscopeChannel& c) -> double {
        const uint32_t n = (c.*count)();
        // Must come before the index test. With n = 0 every index is at or past the count, so the
        // other order would answer INVALID_INDEX where the trigger has no such value at all.
        if (n == 0)
            return fail(Status::NOT_SUPPORTED, 0.0);
        // With n = 2, indexes 0 and 1 go on to the body and 2 is refused. The bodies use the index
        // without a test of their own.
        if (index >= n)
            return fail(Status::INVALID_INDEX, 0.0);
        return body(c);
    });
}

// The getters of an indexed value.
template <class Count, class Get>
double indexedValue(uint32_t handle, uint16_t ch, uint32_t index, Count count, Get get)
{
    // The count method and the getter have to belong to the same kind of value, since the index is
    // checked against the one and used in the other.
    return withIndexed(handle, ch, index, count, [&](OscilloscopeChannel& c) { return (c.*get)(index); });
}

// The frame of the indexed setters and verifiers: the getters' checks, then `body` with a value
// that is known to be finite. A non-finite value is refused before anything is set or asked,
// and the stored value is returned.
template <class Count, class Get, class Body>
double indexedChange(uint32_t handle, uint16_t ch, uint32_t index, double value, Count count, Get get,
                     Body&& body)
{
    // The index is checked before the value, which is what makes reading the stored value below
    // valid. NaN with a bad index therefore gives INVALID_INDEX and 0.0, while NaN with a good
    // index gives INVALID_VALUE and the stored value.
    return withIndexed(handle, ch, index, count, [&](OscilloscopeChannel& c) -> double {
        if (!std::isfinite(value))
            return fail(Status::INVALID_VALUE, (c.*get)(index));
        return body(c);
    });
}

} // namespace

// ---- presence and availability ----

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_channel_has_trigger(uint32_t handle, uint16_t ch)
{
    // Goes through withChannel, because withTrigger would turn the plain answer "no trigger" into
    // a NOT_SUPPORTED error.
    return withChannel(handle, ch, false, [](OscilloscopeChannel& c) { return c.hasTrigger(); });
}

// Asks about the mode passed in, not the one the oscilloscope is in. It must not use withTrigger,
// which would refuse the question whenever the trigger is missing in the current mode.
extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_channel_has_trigger_ex(uint32_t handle, uint16_t ch,
                                                                            uint32_t measure_mode)
{
    return withChannel(handle, ch, false, [&](OscilloscopeChannel& c) -> bool {
        // The mode word is converted first, as the result may be empty and is dereferenced below.
        // A false for a bad word differs from a real "no trigger" only by its INVALID_VALUE
        // status.
        const auto mode = measureModeOf(measure_mode);
        if (!mode)
            return fail(Status::INVALID_VALUE, false);
        return c.hasTriggerEx(*mode);
    });
}

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_channel_trigger_is_available(uint32_t handle,
                                                                                  uint16_t ch)
{
    return withChannel(handle, ch, false, [](OscilloscopeChannel& c) { return c.isTriggerAvailable(); });
}

// Judges a setup described wholly by the arguments, so the current mode does not gate it.
extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_channel_trigger_is_available_ex(
    uint32_t handle, uint16_t ch, uint32_t measure_mode, double sample_rate, uint8_t resolution,
    const uint8_t* channel_enabled, const uint8_t* channel_trigger_enabled, uint16_t count)
{
    // Taking two parameters makes withChannel pass the oscilloscope as well; it is needed to read
    // the channel arrays.
    return withChannel(handle, ch, false, [&](OscilloscopeChannel& c, Oscilloscope& o) -> bool {
        const auto mode = measureModeOf(measure_mode);
        // NaN and the infinities are refused here. A finite rate goes on as it is, and the channel
        // decides what it means for the trigger.
        if (!mode || !std::isfinite(sample_rate))
            return fail(Status::INVALID_VALUE, false);
        // One count describes both arrays, so the host has to pass them with the same length.
        return c.isTriggerAvailableEx(*mode, sample_rate, resolution, channelSetOf(o, channel_enabled, count),
                                      channelSetOf(o, channel_trigger_enabled, count));
    });
}

// A channel without a trigger is not refused here; isTriggered itself gives the answer.
extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_channel_trigger_is_triggered(uint32_t handle,
                                                                                  uint16_t ch)
{
    return withChannel(handle, ch, false, [](OscilloscopeChannel& c) { return c.isTriggered(); });
}

// ---- enabled ----

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_channel_trigger_get_enabled(uint32_t handle, uint16_t ch)
{
    return withTrigger(handle, ch, false, [](OscilloscopeChannel& c) { return c.getTriggerEnabled(); });
}

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_channel_trigger_set_enabled(uint32_t handle, uint16_t ch,
                                                                                 uint8_t value)
{
    return withTrigger(handle, ch, false, [&](OscilloscopeChannel& c) -> bool {
        // From here on the bool is used, so the comparison with the stored flag does not depend on
        // which byte the host sent.
        const bool on = hostBool(value);
        // Only switching on needs an available trigger. The refusal comes before the setter, so
        // the flag stays as it was and is returned.
        if (on && !c.isTriggerAvailable())
            return fail(Status::NOT_AVAILABLE, c.getTriggerEnabled());
        // The setter's effect is judged by reading back. If the flag is on and the trigger is not
        // available, a request for 0 passes the check above, the flag stays on, and the host gets
        // true with NOT_AVAILABLE.
        c.setTriggerEnabled(on);
        // A trigger that is not available keeps its flag, also when asked to switch off.
        if (c.getTriggerEnabled() != on)
            setStatus(Status::NOT_AVAILABLE);
        return c.getTriggerEnabled();
    });
}

// ---- kind ----

extern "C" MORVAK_HW_API uint64_t morvak_hw_oscilloscope_channel_trigger_get_kinds(uint32_t handle,
                                                                                   uint16_t ch)
{
    // The typed zero fixes R as uint64_t. A plain 0 would deduce int and narrow the 64-bit mask on
    // its way out.
    return withTrigger(handle, ch, uint64_t {0}, [](OscilloscopeChannel& c) { return c.getTriggerKinds(); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_oscilloscope_channel_trigger_get_kinds_ex(uint32_t handle,
                                                                                      uint16_t ch,
                                                                                      uint32_t measure_mode)
{
    // Uses withChannel because the kinds asked for are those of the given mode; the current mode
    // may have none.
    return withChannel(handle, ch, uint64_t {0}, [&](OscilloscopeChannel& c) -> uint64_t {
        const auto mode = measureModeOf(measure_mode);
        if (!mode)
            return fail(Status::INVALID_VALUE, uint64_t {0});
        const uint64_t kinds = c.getTriggerKindsEx(*mode);
        // An empty mask is what withTrigger would report as a missing trigger, so it gets the same
        // status here, for the mode that was asked.
        if (kinds == 0)
            setStatus(Status::NOT_SUPPORTED);
        return kinds;
    });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_oscilloscope_channel_trigger_get_kind(uint32_t handle,
                                                                                  uint16_t ch)
{
    // The channel stores an index and the host sees a bit: index 3 leaves as mask 8, which can be
    // compared directly with the mask from get_kinds.
    return withTrigger(handle, ch, uint64_t {0},
                       [](OscilloscopeChannel& c) { return indexToMask<uint64_t>(c.getTriggerKind()); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_oscilloscope_channel_trigger_set_kind(uint32_t handle,
                                                                                  uint16_t ch, uint64_t kind)
{
    return withTrigger(handle, ch, uint64_t {0}, [&](OscilloscopeChannel& c) {
        // The helper gets the mask, the last index allowed and two callbacks, one to store an
        // index and one to read it. The callbacks deal in indexes; only the outer value is a mask.
        return setIndexFromMask<uint64_t>(
            kind, LAST_KIND, [&](uint32_t index) { c.setTriggerKind(index); },
            [&] { return c.getTriggerKind(); });
    });
}

// ---- levels ----

extern "C" MORVAK_HW_API uint32_t morvak_hw_oscilloscope_channel_trigger_get_level_modes(uint32_t handle,
                                                                                         uint16_t ch)
{
    return withTrigger(handle, ch, uint32_t {0},
                       [](OscilloscopeChannel& c) { return c.getTriggerLevelModes(); });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_oscilloscope_channel_trigger_get_level_mode(uint32_t handle,
                                                                                        uint16_t ch)
{
    return withTrigger(handle, ch, uint32_t {0},
                       [](OscilloscopeChannel& c) { return indexToMask<uint32_t>(c.getTriggerLevelMode()); });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_oscilloscope_channel_trigger_set_level_mode(uint32_t handle,
                                                                                        uint16_t ch,
                                                                                        uint32_t mode)
{
    return withTrigger(handle, ch, uint32_t {0}, [&](OscilloscopeChannel& c) {
        // ABSOLUTE serves as the last index allowed, so a level mode added after it would be
        // refused until this limit moves.
        return setIndexFromMask<uint32_t>(
            mode, TriggerLevelMode::ABSOLUTE, [&](uint32_t index) { c.setTriggerLevelMode(index); },
            [&] { return c.getTriggerLevelMode(); });
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_oscilloscope_channel_trigger_get_level_count(uint32_t handle,
                                                                                         uint16_t ch)
{
    // A count of 0 is a normal answer here, while reading or setting a level then gives
    // NOT_SUPPORTED for any index.
    return withTrigger(handle, ch, uint32_t {0},
                       [](OscilloscopeChannel& c) { return c.getTriggerLevelCount(); });
}

extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_channel_trigger_get_level(uint32_t handle, uint16_t ch,
                                                                                 uint32_t index)
{
    return indexedValue(handle, ch, index, &OscilloscopeChannel::getTriggerLevelCount,
                        &OscilloscopeChannel::getTriggerLevel);
}

extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_channel_trigger_set_level(uint32_t handle, uint16_t ch,
                                                                                 uint32_t index, double level)
{
    return indexedChange(handle, ch, index, level, &OscilloscopeChannel::getTriggerLevelCount,
                         &OscilloscopeChannel::getTriggerLevel, [&](OscilloscopeChannel& c) {
                             // A request that matches the stored level ends here without calling
                             // the setter, so it cannot set off the range rule. The stored value
                             // is returned, not the nearly equal request.
                             if (nearlyEqual(level, c.getTriggerLevel(index)))
                                 return c.getTriggerLevel(index);
                             c.setTriggerLevel(index, level);
                             // Limits after the change: the range rule may have raised the range.
                             const double now = c.getTriggerLevel(index);
                             // If the range rose from 1 V to 2 V to fit a level of 1.5, limits of
                             // -1 and 1 read before the change would make the stored 1.5 look out
                             // of range.
                             setValueStatus(now, level, c.getTriggerLevelMin(), c.getTriggerLevelMax());
                             return now;
                         });
}

// ---- hystereses ----

extern "C" MORVAK_HW_API uint32_t morvak_hw_oscilloscope_channel_trigger_get_hysteresis_count(uint32_t handle,
                                                                                              uint16_t ch)
{
    return withTrigger(handle, ch, uint32_t {0},
                       [](OscilloscopeChannel& c) { return c.getTriggerHysteresisCount(); });
}

extern "C" MORVAK_HW_API double
morvak_hw_oscilloscope_channel_trigger_get_hysteresis(uint32_t handle, uint16_t ch, uint32_t index)
{
    return indexedValue(handle, ch, index, &OscilloscopeChannel::getTriggerHysteresisCount,
                        &OscilloscopeChannel::getTriggerHysteresis);
}

extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_channel_trigger_set_hysteresis(uint32_t handle,
                                                                                      uint16_t ch,
                                                                                      uint32_t index,
                                                                                      double hysteresis)
{
    return indexedChange(handle, ch, index, hysteresis, &OscilloscopeChannel::getTriggerHysteresisCount,
                         &OscilloscopeChannel::getTriggerHysteresis, [&](OscilloscopeChannel& c) {
                             // With 0.2 stored, a request for 1.5 differs, is set and clamped to
                             // 1.0, still differs from the request, and returns 1.0 with
                             // VALUE_CLIPPED. A request for 0.2 skips the setter.
                             if (!nearlyEqual(hysteresis, c.getTriggerHysteresis(index))) {
                                 c.setTriggerHysteresis(index, hysteresis);
                                 // The setter's only change is the clamp to [0, 1].
                                 if (!nearlyEqual(hysteresis, c.getTriggerHysteresis(index)))
                                     setStatus(Status::VALUE_CLIPPED);
                             }
                             return c.getTriggerHysteresis(index);
                         });
}

// ---- condition ----

extern "C" MORVAK_HW_API uint32_t morvak_hw_oscilloscope_channel_trigger_get_conditions(uint32_t handle,
                                                                                        uint16_t ch)
{
    // An empty mask is a plain answer here; get_condition and set_condition turn the same case
    // into NOT_SUPPORTED.
    return withTrigger(handle, ch, uint32_t {0},
                       [](OscilloscopeChannel& c) { return c.getTriggerConditions(); });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_oscilloscope_channel_trigger_get_conditions_ex(
    uint32_t handle, uint16_t ch, uint32_t measure_mode, uint64_t kind)
{
    return withChannel(handle, ch, uint32_t {0}, [&](OscilloscopeChannel& c) -> uint32_t {
        const auto mode = measureModeOf(measure_mode);
        // A kind must be exactly one bit before maskToIndex may turn it into an index. Mask 0
        // names no kind and mask 6 names two, so both are INVALID_VALUE.
        if (!mode || !isSingleBitMask(kind, LAST_KIND))
            return fail(Status::INVALID_VALUE, uint32_t {0});
        // A well-formed kind that the mode does not offer is told apart from a malformed one. This
        // also covers a mode with no trigger, as its empty mask shares no bit with any kind.
        if ((c.getTriggerKindsEx(*mode) & kind) == 0)
            return fail(Status::NOT_SUPPORTED, uint32_t {0});
        return c.getTriggerConditionsEx(*mode, maskToIndex(kind));
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_oscilloscope_channel_trigger_get_condition(uint32_t handle,
                                                                                       uint16_t ch)
{
    return withTrigger(handle, ch, uint32_t {0}, [](OscilloscopeChannel& c) -> uint32_t {
        // Without conditions the stored index has no meaning for the host, so it is not turned
        // into a mask.
        if (c.getTriggerConditions() == 0)
            return fail(Status::NOT_SUPPORTED, uint32_t {0});
        return indexToMask<uint32_t>(c.getTriggerCondition());
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_oscilloscope_channel_trigger_set_condition(uint32_t handle,
                                                                                       uint16_t ch,
                                                                                       uint32_t condition)
{
    return withTrigger(handle, ch, uint32_t {0}, [&](OscilloscopeChannel& c) -> uint32_t {
        // Tested before the mask is looked at: where there are no conditions, NOT_SUPPORTED is the
        // answer even to a malformed mask.
        if (c.getTriggerConditions() == 0)
            return fail(Status::NOT_SUPPORTED, uint32_t {0});
        return setIndexFromMask<uint32_t>(
            condition, LAST_CONDITION, [&](uint32_t index) { c.setTriggerCondition(index); },
            [&] { return c.getTriggerCondition(); });
    });
}

// ---- times ----

extern "C" MORVAK_HW_API uint32_t morvak_hw_oscilloscope_channel_trigger_get_time_count(uint32_t handle,
                                                                                        uint16_t ch)
{
    return withTrigger(handle, ch, uint32_t {0},
                       [](OscilloscopeChannel& c) { return c.getTriggerTimeCount(); });
}

extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_channel_trigger_get_time(uint32_t handle, uint16_t ch,
                                                                                uint32_t index)
{
    return indexedValue(handle, ch, index, &OscilloscopeChannel::getTriggerTimeCount,
                        &OscilloscopeChannel::getTriggerTime);
}

extern "C" MORVAK_HW_API double
morvak_hw_oscilloscope_channel_trigger_set_time(uint32_t handle, uint16_t ch, uint32_t index, double seconds)
{
    return indexedChange(handle, ch, index, seconds, &OscilloscopeChannel::getTriggerTimeCount,
                         &OscilloscopeChannel::getTriggerTime, [&](OscilloscopeChannel& c) {
                             // NaN and the infinities were refused by indexedChange, so this stops
                             // zero and negative times. The stored time is returned unchanged.
                             if (!(seconds > 0))
                                 return fail(Status::INVALID_VALUE, c.getTriggerTime(index));
                             c.setTriggerTime(index, seconds);
                             // The channel may hold a time other than the one asked for. If 1.0 us
                             // is stored as 1.024 us, the host gets 1.024 us and a status that
                             // says it was changed.
                             return reportModified(c.getTriggerTime(index), seconds);
                         });
}

extern "C" MORVAK_HW_API double morvak_hw_oscilloscope_channel_trigger_verify_time(uint32_t handle,
                                                                                   uint16_t ch,
                                                                                   uint32_t index,
                                                                                   double seconds)
{
    return indexedChange(handle, ch, index, seconds, &OscilloscopeChannel::getTriggerTimeCount,
                         &OscilloscopeChannel::getTriggerTime, [&](OscilloscopeChannel& c) {
                             if (!(seconds > 0))
                                 return fail(Status::INVALID_VALUE, c.getTriggerTime(index));
                             // Same checks and same report as the setter, but only the verify
                             // method is called, so the host learns which time it would get.
                             return reportModified(c.verifyTriggerTime(index, seconds), seconds);
                         });
}

extern "C" MORVAK_HW_API double
morvak_hw_oscilloscope_channel_trigger_verify_time_ex(uint32_t handle, uint16_t ch, uint32_t index,
                                                      double seconds, uint32_t measure_mode,
                                                      double sample_rate, uint64_t kind, uint32_t condition)
{
    // The checks of withIndexed are written out here, because the count has to be that of the
    // given mode, kind and condition and not that of the current settings.
    return withChannel(handle, ch, 0.0, [&](OscilloscopeChannel& c) -> double {
        const auto mode = measureModeOf(measure_mode);
        // Both masks must be proved to hold one bit before the conversions below, and the mode
        // must be present before it is dereferenced.
        if (!mode || !isSingleBitMask(kind, LAST_KIND) || !isSingleBitMask(condition, LAST_CONDITION)
            || !std::isfinite(sample_rate))
            return fail(Status::INVALID_VALUE, 0.0);
        const unsigned kindIndex = maskToIndex(kind);
        const unsigned conditionIndex = maskToIndex(condition);
        const uint32_t count = c.getTriggerTimeCountEx(*mode, kindIndex, conditionIndex);
        // Zero is tested before the index for the same reason as in withIndexed: otherwise a
        // combination without times would be reported as a bad index.
        if (count == 0)
            return fail(Status::NOT_SUPPORTED, 0.0);
        if (index >= count)
            return fail(Status::INVALID_INDEX, 0.0);
        // indexedChange is not on this path, so both tests are needed: NaN fails seconds > 0, but
        // positive infinity passes it and is caught only by isfinite.
        if (!(seconds > 0) || !std::isfinite(seconds))
            return fail(Status::INVALID_VALUE, c.getTriggerTime(index));
        return reportModified(
            c.verifyTriggerTimeEx(index, seconds, *mode, sample_rate, kindIndex, conditionIndex), seconds);
    });
}
