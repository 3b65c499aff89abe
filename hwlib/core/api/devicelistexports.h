// Helpers of the exported functions that take a device-list entry.
#pragma once

#include "core/devicelist/devicelistitem.h"
#include "core/runtime/object.h"

#include <cstdint>
#include <memory>

namespace Morvak {

// The entry named by a looked-up object: empty input gives empty and leaves the status; an
// object of another kind gives empty and INVALID_HANDLE; else SUCCESS.
std::shared_ptr<AbstractDeviceListItem>
toDeviceListItem(const std::shared_ptr<AbstractRefCountObject>& object);

// The status of the entry's error kind and code; `fallback` when it records none.
void setItemErrorStatus(const AbstractDeviceListItem& item, int32_t fallback);

} // namespace Morvak
