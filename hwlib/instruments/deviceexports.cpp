// Exported functions of opened devices (oscilloscopes and generators alike): identity, names,
// type, and the trigger inputs.
#include "core/api/exportframe.h"
#include "core/runtime/abstractdevice.h"
#include "core/runtime/triggerinputs.h"
#include "instruments/generator.h"
#include "instruments/oscilloscope.h"

#include "libmorvakhw.h"

#include <utility>

using namespace Morvak;

namespace {

// Context, handle and the cast to a device (an oscilloscope or a generator front object).
template <class R, class Body>
R withDevice(uint32_t handle, R failure, Body&& body)
{
    return withObject<AbstractDevice>(handle, failure, std::forward<Body>(body));
}

uint32_t notZero(uint32_t value)
{
    // Zero stands for a value the instrument does not have. It is still returned, with the status
    // telling why.
    if (value == 0)
        setStatus(Status::NOT_SUPPORTED);
    return value;
}

// The trigger inputs of a device: a device without them gives NOT_SUPPORTED.
TriggerInputs* triggerInputsOf(AbstractDevice& device)
{
    // A cast across the class hierarchy: AbstractDevice does not derive from TriggerInputs, so
    // only the object's dynamic type can tell whether it has them.
    auto* inputs = dynamic_cast<TriggerInputs*>(&device);
    if (!inputs)
        setStatus(Status::NOT_SUPPORTED);
    return inputs;
}

// One input: an index not below the count gives INVALID_INPUT.
TriggerInput* triggerInputOf(AbstractDevice& device, uint16_t index)
{
    auto* inputs = triggerInputsOf(device);
    // Returns at once so that the NOT_SUPPORTED already set is not replaced by INVALID_INPUT
    // below.
    if (!inputs)
        return nullptr;
    auto* input = inputs->get(index);
    if (!input)
        setStatus(Status::INVALID_INPUT);
    return input;
}

using DevicePtr = AbstractDevice&;

} // namespace

extern "C" MORVAK_HW_API uint32_t morvak_hw_device_get_calibration_date(uint32_t handle)
{
    return withDevice(handle, uint32_t {0}, [](DevicePtr d) -> uint32_t {
        // Tested on the stored form, so a missing date is never handed to the conversion.
        if (d.getCalibrationDate() == 0)
            return fail(Status::NOT_SUPPORTED, uint32_t {0});
        return calibrationDateToApi(d.getCalibrationDate());
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_device_get_serial_number(uint32_t handle)
{
    return withDevice(handle, uint32_t {0}, [](DevicePtr d) { return notZero(d.getSerialNumber()); });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_device_get_product_id(uint32_t handle)
{
    return withDevice(handle, uint32_t {0}, [](DevicePtr d) { return notZero(d.getProductId()); });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_device_get_name(uint32_t handle, char* buffer, uint32_t length)
{
    return withDevice(handle, uint32_t {0}, [&](DevicePtr d) {
        return copyStringsOut(d.getName(), d.getNameSuffix(), buffer, length, true);
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_device_get_name_short(uint32_t handle, char* buffer,
                                                                  uint32_t length)
{
    return withDevice(handle, uint32_t {0}, [&](DevicePtr d) {
        return copyStringsOut(d.getNameShort(), d.getNameSuffix(), buffer, length, true);
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_device_get_name_shortest(uint32_t handle, char* buffer,
                                                                     uint32_t length)
{
    // Unlike the two name exports above, this one leaves out the suffix.
    return withDevice(handle, uint32_t {0},
                      [&](DevicePtr d) { return copyStringOut(d.getNameShort(), buffer, length, true); });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_device_get_type(uint32_t handle)
{
    return withDevice(handle, uint32_t {0}, [](DevicePtr d) -> uint32_t {
        // The handle may name either kind of front object, so the dynamic type decides: 1 for an
        // oscilloscope, 2 for a generator. A device that is neither is a failure, and 0 is not a
        // type.
        if (dynamic_cast<Oscilloscope*>(&d))
            return 1;
        if (dynamic_cast<Generator*>(&d))
            return 2;
        return fail(Status::UNSUCCESSFUL, uint32_t {0});
    });
}

extern "C" MORVAK_HW_API uint16_t morvak_hw_device_trigger_get_input_count(uint32_t handle)
{
    return withDevice(handle, uint16_t {0}, [](DevicePtr d) -> uint16_t {
        auto* inputs = triggerInputsOf(d);
        // A count of 0 for a device without trigger inputs comes with NOT_SUPPORTED, set by the
        // helper.
        return inputs ? inputs->getCount() : 0;
    });
}

extern "C" MORVAK_HW_API uint16_t morvak_hw_device_trigger_get_input_index_by_id(uint32_t handle, uint32_t id)
{
    // Index 0 is a valid input, so "not found" needs a value of its own.
    constexpr uint16_t none = 0xFFFF;
    return withDevice(handle, none, [&](DevicePtr d) -> uint16_t {
        auto* inputs = triggerInputsOf(d);
        if (!inputs)
            return none;
        // Id 0 is refused as an argument and never searched for, whatever ids the inputs have.
        if (id == 0)
            return fail(Status::INVALID_VALUE, none);
        // The position of the first match is the answer: with ids 5 and 9, id 9 gives 1. The loop
        // stays below the count, so get() is used without a null check.
        for (uint16_t i = 0; i < inputs->getCount(); ++i)
            if (inputs->get(i)->getId() == id)
                return i;
        // A search without a match sets no status here; the caller recognises it by the value
        // alone.
        return none;
    });
}

extern "C" MORVAK_HW_API bool morvak_hw_device_trigger_input_is_available(uint32_t handle, uint16_t input)
{
    return withDevice(handle, false, [&](DevicePtr d) {
        auto* in = triggerInputOf(d, input);
        // For a missing input the && stops before the call and gives false, with the reason
        // already in the status. The getter below does the same.
        return in && in->isAvailable();
    });
}

extern "C" MORVAK_HW_API bool morvak_hw_device_trigger_input_get_enabled(uint32_t handle, uint16_t input)
{
    return withDevice(handle, false, [&](DevicePtr d) {
        auto* in = triggerInputOf(d, input);
        return in && in->getEnabled();
    });
}

extern "C" MORVAK_HW_API bool morvak_hw_device_trigger_input_set_enabled(uint32_t handle, uint16_t input,
                                                                         uint8_t value)
{
    return withDevice(handle, false, [&](DevicePtr d) -> bool {
        auto* in = triggerInputOf(d, input);
        if (!in)
            return false;
        if (!in->isAvailable())
            return fail(Status::NOT_AVAILABLE, false);
        in->setEnabled(value != 0);
        // Returns the state the input really has after the call, which need not be the one asked
        // for.
        return in->getEnabled();
    });
}
