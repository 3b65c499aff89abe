// Exported functions of a device's trigger inputs and outputs, addressed by index (or found by
// id). Oscilloscopes and generators both carry the two lists; a device without one of them
// answers NOT_SUPPORTED, an index past the end INVALID_INPUT (outputs too).
#include "api/exportframe.h"
#include "api/oscilloscopeexports.h"
#include "instruments/abstractdevice.h"
#include "instruments/oscilloscope.h"
#include "instruments/triggerinputs.h"
#include "instruments/triggeroutputs.h"

#include "libmorvakhw.h"

#include <cstdint>
#include <utility>

using namespace Morvak;

namespace {

// The id lookups return this for a failed lookup as well as for an id without a match, so the
// caller needs the status to tell a missing list or id 0 from a plain miss, for which no status is
// set here.
constexpr uint16_t NO_INDEX = 0xFFFF;
// Highest kind index of an input, highest event index of an output. Kinds and events go out as
// 32-bit masks in the 64-bit results: an index that does not fit 32 bits gives 0.
constexpr unsigned KIND_MAX = TriggerInputSettings::KIND_NONE - 1;
constexpr unsigned EVENT_MAX = TriggerOutputSettings::EVENT_MANUAL;

// The list of the device: a device without it gives NOT_SUPPORTED and `onFailure()`.
template <class List, class Result, class OnFailure, class Body>
Result withListIn(AbstractDevice& device, OnFailure& onFailure, Body& body)
{
    // The run-time type of the device decides: the cast gives null when the object is not also a
    // List, and body then does not run.
    auto* list = dynamic_cast<List*>(&device);
    if (!list) {
        setStatus(Status::NOT_SUPPORTED);
        return onFailure();
    }
    return body(*list);
}

// One entry of the list: an index not below the count gives INVALID_INPUT (for outputs as
// well) and `onFailure()`.
template <class List, class Result, class OnFailure, class Body>
Result withEntryIn(AbstractDevice& device, uint16_t index, OnFailure& onFailure, Body& body)
{
    // Wraps body in a step that takes the list, so that withListIn checks for the list before the
    // index is looked at: a device without it gives NOT_SUPPORTED whatever the index.
    auto entry = [&](List& list) -> Result {
        // The list does the range check itself by returning null, so no count is compared here and
        // body gets only an existing entry.
        auto* e = list.get(index);
        if (!e) {
            setStatus(Status::INVALID_INPUT);
            return onFailure();
        }
        return body(*e);
    };
    return withListIn<List, Result>(device, onFailure, entry);
}

// List is named by the caller and Result is deduced from the failure value, which is why callers
// write uint16_t {0}: a plain 0 would make the result an int.
template <class List, class Result, class Body>
Result withList(uint32_t handle, Result failure, Body&& body)
{
    // withListIn takes the callable by non-const reference, so it has to be a named object; a
    // temporary lambda would not bind.
    auto onFailure = [&] { return failure; };
    return withObject<AbstractDevice>(handle, failure, [&](AbstractDevice& device) -> Result {
        return withListIn<List, Result>(device, onFailure, body);
    });
}

// As withEntry, with the failure value made by `onFailure()` (a name getter empties the
// caller's buffer).
template <class List, class Result, class OnFailure, class Body>
Result withEntryOr(uint32_t handle, uint16_t index, OnFailure&& onFailure, Body&& body)
{
    // The same callable goes to the handle step and to the list and index steps, so the failure
    // value is made the same way wherever the lookup stops.
    return withObjectOr<AbstractDevice, Result>(handle, onFailure, [&](AbstractDevice& device) -> Result {
        return withEntryIn<List, Result>(device, index, onFailure, body);
    });
}

template <class List, class Result, class Body>
Result withEntry(uint32_t handle, uint16_t index, Result failure, Body&& body)
{
    return withEntryOr<List, Result>(
        handle, index, [&] { return failure; }, std::forward<Body>(body));
}

// An input of an oscilloscope: another device gives INVALID_HANDLE.
template <class Result, class Body>
Result withOscilloscopeInput(uint32_t handle, uint16_t index, Result failure, Body&& body)
{
    auto onFailure = [&] { return failure; };
    return withObject<Oscilloscope>(handle, failure, [&](Oscilloscope& oscilloscope) -> Result {
        // An oscilloscope still goes through the list check, so one without trigger inputs gives
        // NOT_SUPPORTED, not INVALID_HANDLE.
        return withEntryIn<TriggerInputs, Result>(oscilloscope, index, onFailure, body);
    });
}

// Index of the first entry with the id; id 0 is refused, an id nobody has gives NO_INDEX.
template <class List>
uint16_t indexById(uint32_t handle, uint32_t id)
{
    return withList<List>(handle, NO_INDEX, [&](List& list) -> uint16_t {
        // Tested inside the body, so a bad handle or a missing list is reported ahead of the
        // invalid id.
        if (id == 0)
            return fail(Status::INVALID_VALUE, NO_INDEX);
        // A linear search that relies on get(i) being non-null for each i below the count. With
        // ids 5, 7, 7 a search for 7 stops at index 1.
        for (uint16_t i = 0; i < list.getCount(); ++i)
            if (list.get(i)->getId() == id)
                return i;
        return NO_INDEX;
    });
}

} // namespace

// ---- inputs ----

extern "C" MORVAK_HW_API uint16_t morvak_hw_device_trigger_get_input_count(uint32_t handle)
{
    // A result of 0 has two meanings: an empty list, or a failure, such as a device without
    // inputs, which also sets NOT_SUPPORTED.
    return withList<TriggerInputs>(handle, uint16_t {0},
                                   [](TriggerInputs& inputs) { return inputs.getCount(); });
}

extern "C" MORVAK_HW_API uint16_t morvak_hw_device_trigger_get_input_index_by_id(uint32_t handle, uint32_t id)
{
    return indexById<TriggerInputs>(handle, id);
}

extern "C" MORVAK_HW_API bool morvak_hw_device_trigger_input_is_available(uint32_t handle, uint16_t input)
{
    // An unavailable input is an ordinary answer here and gives false without NOT_AVAILABLE, the
    // status that reading its enabled state would set.
    return withEntry<TriggerInputs>(handle, input, false, [](TriggerInput& in) { return in.isAvailable(); });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_device_trigger_input_get_id(uint32_t handle, uint16_t input)
{
    // The id can be read while the input is unavailable. The failure value 0 is also the id that
    // indexById refuses, so passing it on finds no input.
    return withEntry<TriggerInputs>(handle, input, uint32_t {0}, [](TriggerInput& in) { return in.getId(); });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_device_trigger_input_get_name(uint32_t handle, uint16_t input,
                                                                          char* buffer, uint32_t length)
{
    // Result is spelled out because a callable gives nothing to deduce it from. A failed lookup
    // still goes through emptyStringOut, so that the caller does not read an earlier name from the
    // buffer.
    return withEntryOr<TriggerInputs, uint32_t>(
        handle, input, [&] { return emptyStringOut(buffer, length); },
        [&](TriggerInput& in) { return copyStringOut(in.getName(), buffer, length, true); });
}

extern "C" MORVAK_HW_API bool morvak_hw_device_trigger_input_get_enabled(uint32_t handle, uint16_t input)
{
    return withEntry<TriggerInputs>(handle, input, false, [](TriggerInput& in) -> bool {
        if (!in.isAvailable())
            return fail(Status::NOT_AVAILABLE, false);
        return in.getEnabled();
    });
}

extern "C" MORVAK_HW_API bool morvak_hw_device_trigger_input_set_enabled(uint32_t handle, uint16_t input,
                                                                         uint8_t value)
{
    return withEntry<TriggerInputs>(handle, input, false, [&](TriggerInput& in) -> bool {
        if (!in.isAvailable())
            return fail(Status::NOT_AVAILABLE, false);
        // The return value is the state read back after the write, not a sign of success:
        // switching off as asked gives false. The caller has to compare it with the request to see
        // whether the change took effect.
        in.setEnabled(hostBool(value));
        return in.getEnabled();
    });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_device_trigger_input_get_kinds(uint32_t handle, uint16_t input)
{
    return withEntry<TriggerInputs>(handle, input, uint64_t {0}, [](TriggerInput& in) -> uint64_t {
        if (!in.isAvailable())
            return fail(Status::NOT_AVAILABLE, uint64_t {0});
        return in.getKinds();
    });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_device_trigger_input_get_kind(uint32_t handle, uint16_t input)
{
    return withEntry<TriggerInputs>(handle, input, uint64_t {0}, [](TriggerInput& in) -> uint64_t {
        if (!in.isAvailable())
            return fail(Status::NOT_AVAILABLE, uint64_t {0});
        // Checked before getKind(), so that an input without kinds gives 0 and a status rather
        // than a mask made from whatever index it holds.
        if (in.getKinds() == 0)
            return fail(Status::NOT_SUPPORTED, uint64_t {0});
        return indexToMask<uint32_t>(in.getKind());
    });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_device_trigger_input_set_kind(uint32_t handle, uint16_t input,
                                                                          uint64_t kind)
{
    return withEntry<TriggerInputs>(handle, input, uint64_t {0}, [&](TriggerInput& in) -> uint64_t {
        if (!in.isAvailable())
            return fail(Status::NOT_AVAILABLE, uint64_t {0});
        // An input without kinds answers as its getter does: no kind, 0 (not the "none" bit).
        if (in.getKinds() == 0)
            return fail(Status::NOT_SUPPORTED, uint64_t {0});
        // The input works with indices, so the mask conversion is left to the helper, which gets
        // one callable to write the index and one to read it. KIND_MAX lies one below KIND_NONE,
        // which keeps "none" outside the range passed as the limit.
        return setIndexFromMask<uint32_t>(
            kind, KIND_MAX, [&](int32_t index) { in.setKind(index); }, [&] { return in.getKind(); });
    });
}

extern "C" MORVAK_HW_API bool morvak_hw_oscilloscope_trigger_input_is_triggered(uint32_t handle,
                                                                                uint16_t input)
{
    return withOscilloscopeInput(handle, input, false, [](TriggerInput& in) -> bool {
        // With this test in front, the status tells an unavailable input from one that has not
        // triggered.
        if (!in.isAvailable())
            return fail(Status::NOT_AVAILABLE, false);
        return in.isTriggered();
    });
}

extern "C" MORVAK_HW_API bool
morvak_hw_oscilloscope_trigger_input_is_available_ex(uint32_t handle, uint16_t input, uint32_t measureMode)
{
    return withOscilloscopeInput(handle, input, false, [&](TriggerInput& in) -> bool {
        // The caller's number is converted first and refused when measureModeOf gives no mode.
        // This happens in the body, so a wrong handle or index is reported before a wrong mode.
        const auto mode = OscilloscopeExports::measureModeOf(measureMode);
        if (!mode)
            return fail(Status::INVALID_VALUE, false);
        return in.isAvailableEx(*mode);
    });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_oscilloscope_trigger_input_get_kinds_ex(uint32_t handle,
                                                                                    uint16_t input,
                                                                                    uint32_t measureMode)
{
    return withOscilloscopeInput(handle, input, uint64_t {0}, [&](TriggerInput& in) -> uint64_t {
        const auto mode = OscilloscopeExports::measureModeOf(measureMode);
        // Only the mode is refused here: availability is not tested, so the question goes to
        // getKindsEx() without a NOT_AVAILABLE answer.
        if (!mode)
            return fail(Status::INVALID_VALUE, uint64_t {0});
        return in.getKindsEx(*mode);
    });
}

// ---- outputs ----

extern "C" MORVAK_HW_API uint16_t morvak_hw_device_trigger_get_output_count(uint32_t handle)
{
    return withList<TriggerOutputs>(handle, uint16_t {0},
                                    [](TriggerOutputs& outputs) { return outputs.getCount(); });
}

extern "C" MORVAK_HW_API uint16_t morvak_hw_device_trigger_get_output_index_by_id(uint32_t handle,
                                                                                  uint32_t id)
{
    return indexById<TriggerOutputs>(handle, id);
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_device_trigger_output_get_id(uint32_t handle, uint16_t output)
{
    // None of the output functions tests availability, unlike those of the inputs; finding the
    // entry is the only condition here.
    return withEntry<TriggerOutputs>(handle, output, uint32_t {0},
                                     [](TriggerOutput& out) { return out.getId(); });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_device_trigger_output_get_name(uint32_t handle, uint16_t output,
                                                                           char* buffer, uint32_t length)
{
    return withEntryOr<TriggerOutputs, uint32_t>(
        handle, output, [&] { return emptyStringOut(buffer, length); },
        [&](TriggerOutput& out) { return copyStringOut(out.getName(), buffer, length, true); });
}

extern "C" MORVAK_HW_API bool morvak_hw_device_trigger_output_get_enabled(uint32_t handle, uint16_t output)
{
    return withEntry<TriggerOutputs>(handle, output, false,
                                     [](TriggerOutput& out) { return out.getEnabled(); });
}

extern "C" MORVAK_HW_API bool morvak_hw_device_trigger_output_set_enabled(uint32_t handle, uint16_t output,
                                                                          uint8_t value)
{
    return withEntry<TriggerOutputs>(handle, output, false, [&](TriggerOutput& out) {
        const bool on = hostBool(value);
        // An output already in the wanted state is left alone, so setEnabled() runs only for a
        // real change.
        if (out.getEnabled() != on) {
            out.setEnabled(on);
            // The state is read back because an output may not follow the request. One that is
            // asked to go on but stays off returns false with NOT_SUPPORTED; a successful switch
            // to off also returns false, but without that status.
            if (out.getEnabled() != on)
                setStatus(Status::NOT_SUPPORTED);
        }
        return out.getEnabled();
    });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_device_trigger_output_get_events(uint32_t handle, uint16_t output)
{
    return withEntry<TriggerOutputs>(handle, output, uint64_t {0},
                                     [](TriggerOutput& out) { return out.getEvents(); });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_device_trigger_output_get_event(uint32_t handle, uint16_t output)
{
    return withEntry<TriggerOutputs>(handle, output, uint64_t {0}, [](TriggerOutput& out) {
        // Unlike the kind of an input, the event is converted without first asking whether the
        // output's set of events is empty.
        return indexToMask<uint32_t>(out.getEvent());
    });
}

extern "C" MORVAK_HW_API uint64_t morvak_hw_device_trigger_output_set_event(uint32_t handle, uint16_t output,
                                                                            uint64_t event)
{
    return withEntry<TriggerOutputs>(handle, output, uint64_t {0}, [&](TriggerOutput& out) -> uint64_t {
        // EVENT_MAX is one limit for all outputs; the set that this output reports through
        // getEvents() is not consulted here.
        return setIndexFromMask<uint32_t>(
            event, EVENT_MAX, [&](int32_t index) { out.setEvent(index); }, [&] { return out.getEvent(); });
    });
}

extern "C" MORVAK_HW_API bool morvak_hw_device_trigger_output_trigger(uint32_t handle, uint16_t output)
{
    return withEntry<TriggerOutputs>(handle, output, false, [](TriggerOutput& out) -> bool {
        if (out.trigger())
            return true;
        // Only the manual event reaches the instrument; any other event was refused before.
        const bool manual = out.getEvent() == TriggerOutputSettings::EVENT_MANUAL;
        // The event is read only after the trigger has failed, and only picks the status:
        // UNSUCCESSFUL for an output set to the manual event, NOT_SUPPORTED for one set to
        // another.
        return fail(manual ? Status::UNSUCCESSFUL : Status::NOT_SUPPORTED, false);
    });
}
