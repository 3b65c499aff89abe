// The USB product table: the products the library recognises, in the order the USB watcher
// searches them (first match by USB product id wins). The binding order is fixed; each
// family declares its rows and their places in its folder (family_<f>.h), and rows without a
// getter are left out of the table.
#pragma once

#include "drivers/common/family_declaration.h"
#include "usb/deviceinfo.h"

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace Morvak {

using DeviceInfoTable = std::vector<std::reference_wrapper<const DeviceInfo>>;

struct ProductTableRow {
    const char* getterName;
    DeviceInfoGetter getter; // null until the family is built
};

// The 19 rows in binding order.
std::span<const ProductTableRow> productTableRows();

// The records of the rows present, in binding order, built once on first use (thread-safe).
// References, never copies: items keep them.
const DeviceInfoTable& deviceInfosUSB();

// The first record whose USB product id matches; null when none does.
const DeviceInfo* findDeviceInfoUSB(uint16_t usbProductId);

// Test seam (hidden, not exported): the table deviceInfosUSB() returns from now on, or the
// built one again for null. The caller keeps it alive while installed; install it while no
// lookup runs.
void setDeviceInfosUSBForTesting(const DeviceInfoTable* table);

} // namespace Morvak
