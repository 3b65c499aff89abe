#include "driver_suite_rows.h"

#include "boards.h"
#include "dummy_product_table.h"
#include "fx3.h"
#include "simdevice.h"
#include "usb_test_drivers.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string_view>

namespace Morvak::Test {

namespace {

// An EEPROM header naming a data range: without one the fx3test board is listed as having an
// invalid EEPROM, without its serial.
void giveFx3TestAnEepromHeader(UsbSim::SimDevice& device)
{
    device.withModel<UsbSim::Fx3Firmware>([](UsbSim::Fx3Firmware& firmware) {
        auto& e = firmware.board().eeprom();
        e[128] = 76, e[129] = 0, e[136] = 0x00, e[137] = 0xF0, e[138] = 0x10, e[139] = 0;
    });
}

} // namespace

const std::vector<SuiteFamily>& suiteFamilies()
{
    static const std::vector<SuiteFamily> families {
        {"getDeviceInfoFx2Test", buildCapabilitiesTestFX2, createVerifyTestFX2, 2,
         buildGeneratorCapabilitiesTestFX2, createGeneratorVerifyTestFX2},
        {"getDeviceInfoFx3Test", buildCapabilitiesTestFX3, createVerifyTestFX3, 4, nullptr, nullptr,
         giveFx3TestAnEepromHeader},
        {"getDeviceInfoQP2", QP2::buildCapabilitiesQP2, QP2::createVerifyQP2, 1, nullptr, nullptr},
        {"getDeviceInfoQP2Alt", QP2::buildCapabilitiesQP2, QP2::createVerifyQP2, 1, nullptr, nullptr},
        {"getDeviceInfoQJ9", QJ9::buildCapabilitiesQJ9, QJ9::createVerifyQJ9, 4, nullptr, nullptr},
        {"getDeviceInfoQJ9D", QJ9::buildCapabilitiesQJ9, QJ9::createVerifyQJ9, 4, nullptr, nullptr},
        {"getDeviceInfoQW9D", QJ9::buildCapabilitiesQJ9, QJ9::createVerifyQJ9, 4, nullptr, nullptr},
        {"getDeviceInfoRQB6009DW", QJ9::buildCapabilitiesQJ9, QJ9::createVerifyQJ9, 4, nullptr, nullptr},
    };
    return families;
}

namespace {

// The board a row's device is simulated by: the getter's name without "getDeviceInfo", lower case.
std::string boardOf(std::string_view getterName)
{
    constexpr std::string_view prefix = "getDeviceInfo";
    if (getterName.substr(0, prefix.size()) != prefix)
        return {};
    std::string board(getterName.substr(prefix.size()));
    std::transform(board.begin(), board.end(), board.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return board;
}

} // namespace

std::vector<SuiteRow> suiteRows()
{
    std::vector<SuiteRow> rows;
    const auto take = [&rows](std::span<const ProductTableRow> table, bool dummy) {
        for (const ProductTableRow& row : table) {
            std::string board = boardOf(row.getterName);
            if (row.getter && !board.empty() && UsbSim::BoardRegistry::instance().find(board))
                rows.push_back({row, std::move(board), dummy});
        }
    };
    take(productTableRows(), false);
    take(dummyProductTableRows(), true);
    return rows;
}

const SuiteFamily* familyOf(const SuiteRow& row)
{
    for (const SuiteFamily& family : suiteFamilies())
        if (std::string_view(family.getterName) == row.row.getterName)
            return &family;
    return nullptr;
}

namespace {

struct CRows {
    std::vector<SuiteRow> rows;
    std::vector<driver_suite_c_row> c;
    DeviceInfoTable dummyTable;
};

// Filled in place once: the C rows point into the suite rows' strings.
const CRows& cRows()
{
    static CRows r;
    static std::once_flag once;
    std::call_once(once, [] {
        r.rows = suiteRows();
        for (const SuiteRow& row : r.rows) {
            const SuiteFamily* family = familyOf(row);
            if (!family)
                continue; // the C++ suite names it
            const DeviceInfo& info = row.row.getter();
            OscilloscopeCapabilities scope;
            scope.channels.resize(family->channels);
            family->scopeBuilder(scope, info.productId);
            const bool streamOnly = scope.measureModes == 1;
            uint32_t generatorKind = 0;
            if (family->generatorBuilder) {
                GeneratorCapabilities generator;
                family->generatorBuilder(generator);
                generatorKind = family->generatorTwin(&generator)->kind();
            }
            r.c.push_back({row.board.c_str(), info.name, info.productId, family->channels,
                           uint8_t(family->generatorBuilder ? 1 : 0),
                           streamOnly ? uint32_t(HardwareVerifyKind::VIRTUAL_BLOCK_MODE)
                                      : family->scopeTwin(&scope, info.productId)->kind(),
                           generatorKind});
            if (row.dummy)
                r.dummyTable.emplace_back(info);
        }
    });
    return r;
}

} // namespace

} // namespace Morvak::Test

extern "C" uint32_t driver_suite_c_row_count(void)
{
    return static_cast<uint32_t>(Morvak::Test::cRows().c.size());
}

extern "C" const driver_suite_c_row* driver_suite_c_row_at(uint32_t index)
{
    const auto& rows = Morvak::Test::cRows().c;
    return index < rows.size() ? &rows[index] : nullptr;
}

extern "C" void driver_suite_c_install_dummy_table(void)
{
    Morvak::setDeviceInfosUSBForTesting(&Morvak::Test::cRows().dummyTable);
}
