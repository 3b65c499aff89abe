// Opening a device-list entry: a new front object over the entry's hardware, entered in the
// handle table; the entry's open count falls again when that object is destroyed.
#pragma once

#include "devicelist/devicelistitem.h"

#include <cstdint>
#include <memory>

namespace Morvak {

// The new handle, or 0 with the calling thread's status telling why. Never throws.
uint32_t openDeviceListItem(const std::shared_ptr<AbstractDeviceListItem>& item, DeviceType type, bool force);

} // namespace Morvak
