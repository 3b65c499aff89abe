/*
 * Collects the product rows that the families declare into one table at compile time, and on first
 * use calls the getter of each row that has one to build the list of device records. A lookup by
 * product id walks that list from the front, so a row's position decides which record wins. While
 * a test table is installed, lookups read it and the built list is left alone.
 */
#include "drivers/producttable.h"

#include "drivers/families.h"

#include <array>
#include <atomic>

namespace Morvak {

namespace {

// Binding order, gathered from the families' declarations: each row stands where its family
// places it. A position no family fills, or two families fill, stops the build.
constexpr std::size_t PRODUCT_ROW_COUNT = 19;

constexpr std::array<ProductTableRow, PRODUCT_ROW_COUNT> gatherProductRows()
{
    std::array<ProductTableRow, PRODUCT_ROW_COUNT> rows {};
    std::array<bool, PRODUCT_ROW_COUNT> filled {};
    for (const FamilyDeclaration* family : FAMILIES)
        for (const FamilyProductRow& row : family->products) {
            // The bounds test comes first, so filled is not indexed past its end; position 19
            // already fails. A throw reached during constant evaluation is a compile error.
            if (row.position >= PRODUCT_ROW_COUNT || filled[row.position])
                throw "a product row outside the table or filled twice";
            filled[row.position] = true;
            rows[row.position] = {row.getterName, row.getter};
        }
    for (bool f : filled)
        if (!f)
            throw "a product row no family fills";
    return rows;
}

constexpr std::array<ProductTableRow, PRODUCT_ROW_COUNT> kProductRows = gatherProductRows();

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
    // The wrapper converts to the record it refers to, so the address returned is the record's own
    // and not that of a table slot.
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
