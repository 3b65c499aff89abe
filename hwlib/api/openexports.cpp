// Exported functions that open a device-list entry, and the contained-device functions, which
// answer only for entries with contained devices (combined and network entries).
#include "api/devicelistexports.h"
#include "api/exportframe.h"
#include "api/opendevicelistitem.h"
#include "combined/devicelistitem_combined.h"
#include "network/devicelistitem_nvsrv.h"

#include "libmorvakhw.h"

#include <memory>
#include <optional>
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
    // shared_from_this joins the ownership that already exists; building a new shared_ptr from the
    // reference would give the entry a second owner and destroy it twice. The static cast is
    // enough because the argument is already known to be a device-list entry.
    return std::static_pointer_cast<AbstractDeviceListItem>(item.shared_from_this());
}

// The record of one contained device: a combined entry's member (its own identity, names with
// their suffix) or what a server reports of a device behind a network entry. Another entry:
// NOT_SUPPORTED; an unknown serial number: INVALID_CONTAINED_DEVICE_SERIALNUMBER.
std::optional<NVSRVDeviceInfo> findContained(const AbstractDeviceListItem& item, uint32_t serialNumber)
{
    // The casts are made on pointers, so an entry of another kind gives null and the search moves
    // on to the network case instead of throwing.
    if (const auto* combined = dynamic_cast<const DeviceListItemCombinedOscilloscope*>(&item)) {
        const auto member = combined->findMember(serialNumber);
        if (!member) {
            setStatus(Status::INVALID_CONTAINED_DEVICE_SERIALNUMBER);
            return std::nullopt;
        }
        const HardwareInfo& info = member->info();
        // Filled by value, so the record stays valid after the member is released. It brings a
        // local member into the same shape that a server reports, which lets the callers treat
        // both kinds alike.
        NVSRVDeviceInfo record;
        record.serialNumber = info.serialNumber;
        record.productId = info.productId;
        record.extraId = info.extraValue;
        // The suffix goes on the name and the short name, but the shortest name is the bare short
        // name. With short name "X" and suffix "-A", shortName becomes "X-A" and shortestName
        // stays "X".
        record.name = info.name + info.nameSuffix;
        record.shortName = info.shortName + info.nameSuffix;
        record.shortestName = info.shortName;
        record.version = info.firmwareVersion;
        record.calibrationDate = info.calibrationDate;
        // The channel count comes from the member's capabilities and not from its info block, and
        // is narrowed to the 16 bits that the export returns.
        record.channelCount = static_cast<uint16_t>(member->capabilities().channels.size());
        return record;
    }
    const auto* network = dynamic_cast<const DeviceListItemNVSRV*>(&item);
    if (!network) {
        setStatus(Status::NOT_SUPPORTED);
        return std::nullopt;
    }
    const NVSRVDeviceInfo* info = network->findContained(serialNumber);
    if (!info) {
        setStatus(Status::INVALID_CONTAINED_DEVICE_SERIALNUMBER);
        return std::nullopt;
    }
    // Copies the record, so the caller does not keep a pointer into the network entry's own data.
    return *info;
}

// body(record) gives the answer; failure when there is no record.
template <class Result, class Body>
Result withContained(uint32_t handle, uint32_t serialNumber, Result failure, Body&& body)
{
    // findContained has already set the status when it returns no record, so this only passes on
    // the failure value and leaves that status alone. The record lives in the local optional; a
    // body must not keep a reference to it.
    return withEntry(handle, failure, [&](AbstractDeviceListItem& item) -> Result {
        const auto info = findContained(item, serialNumber);
        return info ? body(*info) : failure;
    });
}

uint32_t containedString(uint32_t handle, uint32_t serialNumber, char* buffer, uint32_t length,
                         const std::string NVSRVDeviceInfo::*field)
{
    // Done before the handle is looked up, so a bad handle or an unknown serial number also leaves
    // an empty string in the buffer, not old text. The server string getters differ: they leave
    // the buffer untouched on a bad handle.
    emptyStringOut(buffer, length);
    return withContained(handle, serialNumber, uint32_t {0}, [&](const NVSRVDeviceInfo& info) {
        return copyStringOut(info.*field, buffer, length, true);
    });
}

} // namespace

// openDeviceListItem sets the thread's status itself and does not throw, so its handle, or 0, is
// passed straight on. This path opens without force.
extern "C" MORVAK_HW_API uint32_t morvak_hw_devicelistitem_open_oscilloscope(uint32_t handle)
{
    return withEntry(handle, uint32_t {0}, [](AbstractDeviceListItem& item) {
        return openDeviceListItem(owned(item), DeviceType::OSCILLOSCOPE, false);
    });
}

// The false has no effect for a generator: the opening code hands force to the oscilloscope branch
// only.
extern "C" MORVAK_HW_API uint32_t morvak_hw_devicelistitem_open_generator(uint32_t handle)
{
    return withEntry(handle, uint32_t {0}, [](AbstractDeviceListItem& item) {
        return openDeviceListItem(owned(item), DeviceType::GENERATOR, false);
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_devicelistitem_open_device(uint32_t handle, uint32_t deviceType)
{
    return withEntry(handle, uint32_t {0}, [&](AbstractDeviceListItem& item) -> uint32_t {
        // A mask that names no single type is reported through the thread's status, not through
        // the returned index. The status must therefore be read before the index is cast to a
        // DeviceType, and this works only because it is SUCCESS on entry.
        const uint8_t index = deviceTypeFromMask(deviceType);
        if (lastStatus() != Status::SUCCESS)
            return 0;
        const auto type = static_cast<DeviceType>(index);
        // Tested here although openDeviceListItem tests it too, so that the entry's own error can
        // supply the status, with INVALID_VALUE handed along for an entry without one. The later
        // test distinguishes only a refused combination.
        if (!item.hasType(type)) {
            setItemErrorStatus(item, Status::INVALID_VALUE);
            return 0;
        }
        return openDeviceListItem(owned(item), type, false);
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_devicelistitemcombined_get_product_id(uint32_t handle,
                                                                                  uint32_t serialNumber)
{
    return withContained(handle, serialNumber, uint32_t {0},
                         [](const NVSRVDeviceInfo& info) { return info.productId; });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_devicelistitemcombined_get_name(uint32_t handle,
                                                                            uint32_t serialNumber,
                                                                            char* buffer, uint32_t length)
{
    return containedString(handle, serialNumber, buffer, length, &NVSRVDeviceInfo::name);
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_devicelistitemcombined_get_name_short(uint32_t handle,
                                                                                  uint32_t serialNumber,
                                                                                  char* buffer,
                                                                                  uint32_t length)
{
    return containedString(handle, serialNumber, buffer, length, &NVSRVDeviceInfo::shortName);
}

// For members of a combined entry this is the name without the suffix, so two members with the
// same short name cannot be told apart by it; the serial number still does that.
extern "C" MORVAK_HW_API uint32_t morvak_hw_devicelistitemcombined_get_name_shortest(uint32_t handle,
                                                                                     uint32_t serialNumber,
                                                                                     char* buffer,
                                                                                     uint32_t length)
{
    return containedString(handle, serialNumber, buffer, length, &NVSRVDeviceInfo::shortestName);
}

// A result of 0 (unknown serial number, undated instrument, entry without contained devices)
// ends with NOT_SUPPORTED.
extern "C" MORVAK_HW_API uint32_t morvak_hw_devicelistitemcombined_get_calibration_date(uint32_t handle,
                                                                                        uint32_t serialNumber)
{
    // Uses withEntry and findContained directly because withContained would leave the search's
    // status in place. Here INVALID_CONTAINED_DEVICE_SERIALNUMBER is overwritten by NOT_SUPPORTED.
    // A bad handle does not reach this body and keeps the status that withEntry gave it.
    return withEntry(handle, uint32_t {0}, [&](AbstractDeviceListItem& item) -> uint32_t {
        const auto info = findContained(item, serialNumber);
        const uint32_t date = info ? calibrationDateToApi(info->calibrationDate) : 0;
        if (date == 0)
            setStatus(Status::NOT_SUPPORTED);
        return date;
    });
}

// For a combined entry this is the number of channels of that one member, not of the whole
// combination; for a network entry it is the number the server reported.
extern "C" MORVAK_HW_API uint16_t
morvak_hw_devicelistitemcombined_get_oscilloscope_channel_count(uint32_t handle, uint32_t serialNumber)
{
    return withContained(handle, serialNumber, uint16_t {0},
                         [](const NVSRVDeviceInfo& info) { return info.channelCount; });
}
