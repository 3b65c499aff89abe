#include "drivers/producttable.h"

#include "drivers/qj2/product_qj2.h"
#include "drivers/qj3/product_qj3.h"
#include "drivers/qj6/product_qj6.h"
#include "drivers/qj9/product_qj9.h"
#include "drivers/qp2/product_qp2.h"
#include "drivers/qt960/product_qt960.h"

#include <array>
#include <atomic>

namespace Morvak {

namespace {

// Binding order. A family fills in its getters when its driver is built.
// One row per line, so each family edits only its own rows.
// clang-format off
constexpr std::array<ProductTableRow, 19> kProductRows {{
    {"getDeviceInfoQP2", QP2::getDeviceInfoQP2},
    {"getDeviceInfoQP2Alt", QP2::getDeviceInfoQP2Alt},
    {"getDeviceInfoQJ2", QJ2::getDeviceInfoQJ2},
    {"getDeviceInfoQJ9", QJ9::getDeviceInfoQJ9},
    {"getDeviceInfoQJ9D", QJ9::getDeviceInfoQJ9D},
    {"getDeviceInfoQW9D", QJ9::getDeviceInfoQW9D},
    {"getDeviceInfoRQB6009DW", QJ9::getDeviceInfoRQB6009DW},
    {"getDeviceInfoQJ6", QJ6::getDeviceInfoQJ6},
    {"getDeviceInfoQW6", QJ6::getDeviceInfoQW6},
    {"getDeviceInfoVirtualInstrument", QJ6::getDeviceInfoVirtualInstrument},
    {"getDeviceInfoQJ3", QJ3::getDeviceInfoQJ3},
    {"getDeviceInfoQW3", QJ3::getDeviceInfoQW3},
    {"getDeviceInfoQJ3D", QJ3::getDeviceInfoQJ3D},
    {"getDeviceInfoQW3D", QJ3::getDeviceInfoQW3D},
    {"getDeviceInfoQT960", QT960::getDeviceInfoQT960},
    {"getDeviceInfoRQB370009D", QJ3::getDeviceInfoRQB370009D},
    {"getDeviceInfoRQB370009DW", QJ3::getDeviceInfoRQB370009DW},
    {"getDeviceInfoRQB306009D", QJ3::getDeviceInfoRQB306009D},
    {"getDeviceInfoRQB306009DW", QJ3::getDeviceInfoRQB306009DW},
}};
// clang-format on

std::atomic<const DeviceInfoTable*> g_testTable {nullptr};

const DeviceInfoTable& builtTable()
{
    static const DeviceInfoTable table = [] {
        DeviceInfoTable t;
        for (const auto& row : kProductRows)
            if (row.getter)
                t.emplace_back(row.getter());
        return t;
    }();
    return table;
}

} // namespace

std::span<const ProductTableRow> productTableRows()
{
    return kProductRows;
}

const DeviceInfoTable& deviceInfosUSB()
{
    if (const DeviceInfoTable* test = g_testTable.load())
        return *test;
    return builtTable();
}

const DeviceInfo* findDeviceInfoUSB(uint16_t usbProductId)
{
    for (const DeviceInfo& info : deviceInfosUSB())
        if (info.usb && info.usb->usbProductId == usbProductId)
            return &info;
    return nullptr;
}

void setDeviceInfosUSBForTesting(const DeviceInfoTable* table)
{
    g_testTable.store(table);
}

} // namespace Morvak
