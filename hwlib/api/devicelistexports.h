// Helpers of the exported functions that take a device-list entry.
#pragma once

#include "core/runtime/object.h"
#include "devicelist/devicelistitem.h"

#include <cstdint>
#include <memory>

namespace Morvak {

// The status of the entry's error kind and code; `fallback` when it records none.
void setItemErrorStatus(const AbstractDeviceListItem& item, int32_t fallback);

} // namespace Morvak
