#include "driver_suite_rows.h"

#include "boards.h"
#include "boards/qj2.h"
#include "declared_families.h"
#include "drivers/qj2/hardware_oscilloscope_qj2.h"
#include "dummy_product_table.h"
#include "usb/usbio.h"
#include "usb_test_drivers.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <string_view>

namespace Morvak::Test {

namespace {

// The simulated QJ2's EEPROM holds a resistance record: its oscilloscope offers the resistance
// coupling besides what the family's builder gives.
void buildCapabilitiesQJ2Simulated(OscilloscopeCapabilities& capabilities, uint32_t productId)
{
    QJ2::buildCapabilitiesQJ2(capabilities, productId);
    QJ2::addResistanceCapabilitiesQJ2(capabilities);
}

// A sine on CH1, so that a block without the generator running still varies.
void giveQj2AnInput(UsbSim::SimDevice& device)
{
    device.withModel<UsbSim::Fx2Firmware>([](UsbSim::Fx2Firmware& firmware) {
        auto& board = static_cast<UsbSim::Qj2Board&>(firmware.board());
        board.inputs().set(1, UsbSim::InputSignal {UsbSim::Waveform::Sine, 1000.0, 1.0, 0.0});
    });
}

// The QJ6 record as the driver leaves it over the board's default calibration (rates 5e8, 2e8
// and 1e8, stream 4e7 B/s, resistance kind 3 with the controller's support) and the simulator's
// stream limits (4e7 B/s, 256 MiB): the 16-bit stream rate is the 100 MHz path's sixteenth, the
// stream record length the memory over four bytes, the probe test offered on both inputs.
void buildCapabilitiesQJ6AsOpened(OscilloscopeCapabilities& capabilities, uint32_t productId)
{
    QJ6::buildCapabilitiesQJ6(capabilities, productId);
    capabilities.sampleRateMaxStream = {4e7, 2e7, 2e7, 1e8 / 16};
    capabilities.recordLengthMax[0] = (uint64_t {256} << 20) / 4;
    for (std::size_t c = 0; c < std::min<std::size_t>(2, capabilities.channels.size()); ++c)
        capabilities.channels[c].tenaxil = 1;
}

// The QJ6 generator record as the driver leaves it over the board's calibration: signal
// frequencies up to its "ESIF" of 3e7 Hz.
void buildGeneratorCapabilitiesQJ6AsOpened(GeneratorCapabilities& capabilities)
{
    QJ6::buildGeneratorCapabilitiesQJ6(capabilities);
    for (std::size_t type = 0; type < capabilities.frequencyModes.size(); ++type)
        if (capabilities.frequencyModes[type] & 1u)
            capabilities.frequencyMax[0][type] = std::min(capabilities.frequencyMax[0][type], 3e7);
}

// The QJ3 record as the driver leaves it over the board's default calibration (every channel
// with Terrabel, Tenaxil and a resistance record, the fixture's bandwidths) and the simulator's
// stream limit of 4e7 B/s.
void buildCapabilitiesQJ3AsOpened(OscilloscopeCapabilities& capabilities, uint32_t productId)
{
    QJ3::buildCapabilitiesQJ3(capabilities, productId);
    capabilities.sampleRateMaxStream = {4e7, 2e7, 2e7, 1e8 / 16};
    for (auto& channel : capabilities.channels) {
        channel.tenaxil = 1;
        channel.terrabel = 1;
        channel.bandwidths = {2e8, 1e8, 2e7, 1e6};
    }
}

// What the suite adds to a declared family: its products' channel count, the records as the
// driver leaves them over the simulated board where the builders' differ (null: the family's
// own), and the board's preparation.
struct SuiteTraits {
    const char* family;
    uint16_t channels;
    OscilloscopeCapabilityBuilder scopeBuilder = nullptr;
    GeneratorCapabilityBuilder generatorBuilder = nullptr;
    void (*prepareBoard)(UsbSim::SimDevice& device) = nullptr;
};

const std::vector<SuiteTraits>& suiteTraits()
{
    static const std::vector<SuiteTraits> traits = TestFamilies::coveringEveryFamily(
        std::vector<SuiteTraits> {
            {"QJ2", 2, buildCapabilitiesQJ2Simulated, nullptr, giveQj2AnInput},
            {"QJ9", 4},
            {"QP2", 1},
            {"QJ6", 2, buildCapabilitiesQJ6AsOpened, buildGeneratorCapabilitiesQJ6AsOpened},
            {"QJ3", 4, buildCapabilitiesQJ3AsOpened},
            {"QT960", 1},
        },
        [](const SuiteTraits& t) { return t.family; });
    return traits;
}

} // namespace

const std::vector<SuiteFamily>& suiteFamilies()
{
    static const std::vector<SuiteFamily> families = [] {
        std::vector<SuiteFamily> lines {
            {"getDeviceInfoFx2Test", buildCapabilitiesTestFX2, createVerifyTestFX2, 2,
             buildGeneratorCapabilitiesTestFX2, createGeneratorVerifyTestFX2},
            {"getDeviceInfoFx3Test", buildCapabilitiesTestFX3, createVerifyTestFX3, 4, nullptr, nullptr},
        };
        // Every product of every declared family, with its family's builders and creators.
        for (const SuiteTraits& t : suiteTraits()) {
            const FamilyDeclaration& family = TestFamilies::declaredFamily(t.family);
            for (const FamilyProductRow& product : family.products)
                lines.push_back({product.getterName,
                                 t.scopeBuilder ? t.scopeBuilder : family.buildCapabilities,
                                 family.createVerify, t.channels,
                                 t.generatorBuilder ? t.generatorBuilder : family.buildGeneratorCapabilities,
                                 family.createGeneratorVerify, t.prepareBoard});
        }
        return lines;
    }();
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
    DeviceInfoTable table; // every row's record, the library's first
};

// Filled in place once: the C rows point into the suite rows' strings.
const CRows& cRows()
{
    static CRows r;
    static std::once_flag once;
    std::call_once(once, [] {
        r.rows = suiteRows();
        for (const SuiteRow& row : r.rows) {
            // The installed table holds the library's rows as well as the dummy ones, so that a
            // family's board plugged at run time is recognised beside the test boards.
            const DeviceInfo& info = row.row.getter();
            r.table.emplace_back(info);
            const SuiteFamily* family = familyOf(row);
            if (!family)
                continue; // the C++ suite names it
            OscilloscopeCapabilities scope;
            scope.channels.resize(family->channels);
            family->scopeBuilder(scope, info.productId);
            uint32_t generatorKind = 0;
            if (family->generatorBuilder) {
                GeneratorCapabilities generator;
                family->generatorBuilder(generator);
                generatorKind = family->generatorTwin(&generator)->kind();
            }
            r.c.push_back({row.board.c_str(), info.name, info.productId, family->channels,
                           uint8_t(family->generatorBuilder ? 1 : 0),
                           family->scopeTwin(&scope, info.productId)->kind(), generatorKind});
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
    Morvak::setDeviceInfosUSBForTesting(&Morvak::Test::cRows().table);
}

extern "C" void driver_suite_c_skip_sleeps(void)
{
    Morvak::setUsbSleeper([](std::chrono::microseconds) {});
}
