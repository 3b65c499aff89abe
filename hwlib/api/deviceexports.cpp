// Exported functions of opened devices (oscilloscopes and generators alike): identity, names,
// type, the network address, the battery and the wireless trigger module. The trigger inputs
// and outputs are in triggerexports.cpp.
#include "api/exportframe.h"
#include "combined/wirelesstriggermodule.h"
#include "hardware/hardware.h"
#include "hardware/hardware_network.h"
#include "instruments/abstractdevice.h"
#include "instruments/generator.h"
#include "instruments/oscilloscope.h"

#include "libmorvakhw.h"

#include <string>
#include <utility>

using namespace Morvak;

namespace {

// Context, handle and the cast to a device (an oscilloscope or a generator front object).
template <class R, class Body>
R withDevice(uint32_t handle, R failure, Body&& body)
{
    // The type asked for is AbstractDevice itself, so the frame's test for removed instruments
    // does not apply, and these exports still answer after a removal. SUCCESS is already set and
    // the device's call lock held when the body runs, so a body only has to set a status when it
    // refuses.
    return withObject<AbstractDevice>(handle, failure, std::forward<Body>(body));
}

// As withDevice for a string getter: when the frame refuses the handle the caller's buffer
// holds an empty string, as with every refused string getter.
template <class Body>
uint32_t withDeviceString(uint32_t handle, char* buffer, uint32_t length, Body&& body)
{
    // Only a refusal by the frame empties the buffer here. A body that refuses decides for itself
    // what happens to the buffer, and an exception gives 0 without emptying it.
    return withObjectOr<AbstractDevice, uint32_t>(
        handle, [&] { return emptyStringOut(buffer, length); }, std::forward<Body>(body));
}

// Zero stands for a value the device cannot tell. It is still returned, and the status separates
// it from a real answer; any other value keeps the SUCCESS set by the frame.
uint32_t notZero(uint32_t value)
{
    if (value == 0)
        setStatus(Status::NOT_SUPPORTED);
    return value;
}

// The battery record of the device's instrument; `body` runs only when a battery is present,
// else NOT_SUPPORTED and the failure value.
template <class R, class Body>
R withBattery(uint32_t handle, R failure, Body&& body)
{
    // A device without hardware and an instrument without a battery refuse in the same way, so the
    // host cannot tell the two apart by status.
    return withDevice(handle, failure, [&](AbstractDevice& d) -> R {
        const auto& hardware = d.hardware();
        if (!hardware)
            return fail(Status::NOT_SUPPORTED, failure);
        // One record is taken per call, so the body sees fields that belong together. Two exports
        // called in a row each take their own record and may describe different moments.
        const BatteryState battery = hardware->batteryState();
        if (!battery.present)
            return fail(Status::NOT_SUPPORTED, failure);
        return body(battery);
    });
}

// A value the instrument may leave unreported (negative): NOT_SUPPORTED and -1 then.
template <class T>
T reported(T value)
{
    // Each negative value becomes exactly -1: a charge of 80 passes with SUCCESS, while -5 gives
    // -1 and NOT_SUPPORTED. Zero counts as a reported value.
    return value < 0 ? fail(Status::NOT_SUPPORTED, T(-1)) : value;
}

// The network side of the device's instrument; null (NOT_SUPPORTED) for local instruments.
AbstractHardwareNetwork* networkOf(AbstractDevice& device)
{
    // A null hardware pointer casts to null, so a device without hardware takes the same path as a
    // local instrument. The result is a plain pointer into the device's hardware and must not be
    // kept beyond the body.
    auto* network = dynamic_cast<AbstractHardwareNetwork*>(device.hardware().get());
    if (!network)
        setStatus(Status::NOT_SUPPORTED);
    return network;
}

} // namespace

extern "C" MORVAK_HW_API uint32_t morvak_hw_device_get_calibration_date(uint32_t handle)
{
    return withDevice(handle, uint32_t {0}, [](AbstractDevice& d) -> uint32_t {
        // Zero means that no date is stored, so it is tested before the stored form is converted.
        const uint32_t stored = d.getCalibrationDate();
        if (stored == 0)
            return fail(Status::NOT_SUPPORTED, uint32_t {0});
        return calibrationDateToApi(stored);
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_device_get_serial_number(uint32_t handle)
{
    return withDevice(handle, uint32_t {0}, [](AbstractDevice& d) { return notZero(d.getSerialNumber()); });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_device_get_product_id(uint32_t handle)
{
    return withDevice(handle, uint32_t {0}, [](AbstractDevice& d) { return notZero(d.getProductId()); });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_device_get_name(uint32_t handle, char* buffer, uint32_t length)
{
    return withDeviceString(handle, buffer, length, [&](AbstractDevice& d) {
        // The result is the full length of name plus suffix, even when the buffer was too short. A
        // host can pass a null buffer first to learn the size, and must add one byte for the
        // terminator.
        return copyStringsOut(d.getName(), d.getNameSuffix(), buffer, length, true);
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_device_get_name_short(uint32_t handle, char* buffer,
                                                                  uint32_t length)
{
    return withDeviceString(handle, buffer, length, [&](AbstractDevice& d) {
        return copyStringsOut(d.getNameShort(), d.getNameSuffix(), buffer, length, true);
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_device_get_name_shortest(uint32_t handle, char* buffer,
                                                                     uint32_t length)
{
    return withDeviceString(handle, buffer, length, [&](AbstractDevice& d) {
        // Unlike the other two name getters this one leaves out the suffix, so devices that differ
        // only in their suffix give the same text.
        return copyStringOut(d.getNameShort(), buffer, length, true);
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_device_get_type(uint32_t handle)
{
    return withDevice(handle, uint32_t {0}, [](AbstractDevice& d) -> uint32_t {
        // The type is taken from the class of the front object, not from the abilities of the
        // instrument behind it. An object of neither class gives 0 and UNSUCCESSFUL.
        if (dynamic_cast<Oscilloscope*>(&d))
            return 1;
        if (dynamic_cast<Generator*>(&d))
            return 2;
        return fail(Status::UNSUCCESSFUL, uint32_t {0});
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_device_get_ip_address(uint32_t handle, char* buffer,
                                                                  uint32_t length)
{
    return withDeviceString(handle, buffer, length, [&](AbstractDevice& d) -> uint32_t {
        // For a local instrument networkOf has already set NOT_SUPPORTED, so the body only returns
        // 0 and leaves the buffer as it was.
        auto* network = networkOf(d);
        if (!network)
            return 0;
        // An empty address is NOT_SUPPORTED with the buffer untouched.
        return copyStringOut(network->getIpAddress(), buffer, length, true);
    });
}

extern "C" MORVAK_HW_API uint16_t morvak_hw_device_get_ip_port(uint32_t handle)
{
    return withDevice(handle, uint16_t {0}, [](AbstractDevice& d) -> uint16_t {
        auto* network = networkOf(d);
        if (!network)
            return 0;
        const uint16_t port = network->getIpPort();
        // The port is read once, so the value tested is the value returned.
        if (port == 0)
            setStatus(Status::NOT_SUPPORTED);
        return port;
    });
}

extern "C" MORVAK_HW_API bool morvak_hw_device_has_battery(uint32_t handle)
{
    return withDevice(handle, false, [](AbstractDevice& d) {
        const auto& hardware = d.hardware();
        // A missing battery is a plain false with SUCCESS here, whereas the getters built on
        // withBattery report it as NOT_SUPPORTED.
        return hardware && hardware->batteryState().present;
    });
}

extern "C" MORVAK_HW_API int8_t morvak_hw_device_get_battery_charge(uint32_t handle)
{
    return withBattery(handle, int8_t {-1}, [](const BatteryState& b) { return reported(b.charge); });
}

extern "C" MORVAK_HW_API int32_t morvak_hw_device_get_battery_time_to_empty(uint32_t handle)
{
    return withBattery(handle, int32_t {-1}, [](const BatteryState& b) { return reported(b.timeToEmpty); });
}

extern "C" MORVAK_HW_API int32_t morvak_hw_device_get_battery_time_to_full(uint32_t handle)
{
    return withBattery(handle, int32_t {-1}, [](const BatteryState& b) { return reported(b.timeToFull); });
}

extern "C" MORVAK_HW_API bool morvak_hw_device_is_battery_charger_connected(uint32_t handle)
{
    // For the three battery flags false has two meanings: with SUCCESS the flag is off, with
    // NOT_SUPPORTED there is no battery to ask.
    return withBattery(handle, false, [](const BatteryState& b) { return b.chargerConnected; });
}

extern "C" MORVAK_HW_API bool morvak_hw_device_is_battery_charging(uint32_t handle)
{
    return withBattery(handle, false, [](const BatteryState& b) { return b.charging; });
}

extern "C" MORVAK_HW_API bool morvak_hw_device_is_battery_broken(uint32_t handle)
{
    return withBattery(handle, false, [](const BatteryState& b) { return b.broken; });
}

extern "C" MORVAK_HW_API bool morvak_hw_device_has_wireless_trigger_module(uint32_t handle)
{
    return withDevice(handle, false, [](AbstractDevice& d) -> bool {
        // The hardware is tested first, so that a device without any gives NOT_SUPPORTED instead
        // of a plain false.
        if (!d.hardware())
            return fail(Status::NOT_SUPPORTED, false);
        return hasWirelessTriggerModule(d.hardware());
    });
}
