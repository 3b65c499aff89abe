// Exported functions that open a device-list entry, and the contained-device functions, which
// answer only for combined and network entries.
#include "api/devicelistexports.h"
#include "api/exportframe.h"
#include "api/opendevicelistitem.h"

#include "libmorvakhw.h"

#include <memory>
#include <utility>

using namespace Morvak;

namespace {

// Context, handle and the cast to a device-list entry.
template <class Result, class Body>
Result withEntry(uint32_t handle, Result failure, Body&& body)
{
    return withObject<AbstractDeviceListItem>(handle, failure, std::forward<Body>(body));
}

// Opening hands the entry on to the new front object, which keeps it: it needs the owner.
std::shared_ptr<AbstractDeviceListItem> owned(AbstractDeviceListItem& item)
{
    return std::static_pointer_cast<AbstractDeviceListItem>(item.shared_from_this());
}

// An entry that is not combined and not behind a server has no contained devices.
template <class Result>
Result notContained(uint32_t handle, Result failure)
{
    return withEntry(handle, failure, [&](AbstractDeviceListItem&) {
        setStatus(Status::NOT_SUPPORTED);
        return failure;
    });
}

uint32_t notContainedString(uint32_t handle, char* buffer, uint32_t length)
{
    emptyStringOut(buffer, length);
    return notContained(handle, uint32_t {0});
}

} // namespace

extern "C" MORVAK_HW_API uint32_t morvak_hw_devicelistitem_open_oscilloscope(uint32_t handle)
{
    return withEntry(handle, uint32_t {0}, [](AbstractDeviceListItem& item) {
        return openDeviceListItem(owned(item), DeviceType::OSCILLOSCOPE, false);
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_devicelistitem_open_generator(uint32_t handle)
{
    return withEntry(handle, uint32_t {0}, [](AbstractDeviceListItem& item) {
        return openDeviceListItem(owned(item), DeviceType::GENERATOR, false);
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_devicelistitem_open_device(uint32_t handle, uint32_t deviceType)
{
    return withEntry(handle, uint32_t {0}, [&](AbstractDeviceListItem& item) -> uint32_t {
        const uint8_t index = deviceTypeFromMask(deviceType);
        if (lastStatus() != Status::SUCCESS)
            return 0;
        const auto type = static_cast<DeviceType>(index);
        if (!item.hasType(type)) {
            setItemErrorStatus(item, Status::INVALID_VALUE);
            return 0;
        }
        return openDeviceListItem(owned(item), type, false);
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_devicelistitemcombined_get_product_id(uint32_t handle, uint32_t)
{
    return notContained(handle, uint32_t {0});
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_devicelistitemcombined_get_name(uint32_t handle, uint32_t,
                                                                            char* buffer, uint32_t length)
{
    return notContainedString(handle, buffer, length);
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_devicelistitemcombined_get_name_short(uint32_t handle, uint32_t,
                                                                                  char* buffer,
                                                                                  uint32_t length)
{
    return notContainedString(handle, buffer, length);
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_devicelistitemcombined_get_name_shortest(uint32_t handle,
                                                                                     uint32_t, char* buffer,
                                                                                     uint32_t length)
{
    return notContainedString(handle, buffer, length);
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_devicelistitemcombined_get_calibration_date(uint32_t handle,
                                                                                        uint32_t)
{
    return notContained(handle, uint32_t {0});
}

extern "C" MORVAK_HW_API uint16_t
morvak_hw_devicelistitemcombined_get_oscilloscope_channel_count(uint32_t handle, uint32_t)
{
    return notContained(handle, uint16_t {0});
}
