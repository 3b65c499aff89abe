/* The rows of the driver suite: every product-table row (of the library's table and of the dummy
 * table over the simulator's test boards) that has a getter and a board in the simulator's
 * registry, the board named after the getter ("getDeviceInfo" + board, in lower case), with its
 * family's builders and twin creators. The C++ suite reads them here; a C host reads the facts it
 * can check through the header (driver_suite_c_*). */
#ifndef MORVAK_TESTS_DRIVER_SUITE_ROWS_H
#define MORVAK_TESTS_DRIVER_SUITE_ROWS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What a C host checks of one row. */
typedef struct driver_suite_c_row {
    const char* board;
    const char* name;
    uint32_t product_id;
    uint16_t channels;
    uint8_t has_generator;
    /* The twin kinds io 79 reports through the front objects (the virtual block mode a stream-only
     * oscilloscope is opened in passes io on: its own instrument's twin answers). */
    uint32_t scope_twin_kind;
    uint32_t generator_twin_kind;
} driver_suite_c_row;

uint32_t driver_suite_c_row_count(void);
const driver_suite_c_row* driver_suite_c_row_at(uint32_t index);
/* Installs every row's record, the library's and the dummy ones, as the product table (the
 * library's test seam) for the rest of the process. */
void driver_suite_c_install_dummy_table(void);
/* Skips the drivers' waits (the library's sleeper seam) for the rest of the process, as the C++
 * suite does: the simulated boards are ready at once, and the real settling sleeps of every open
 * would cost the suite minutes. */
void driver_suite_c_skip_sleeps(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include "drivers/families.h"
#include "drivers/producttable.h"

#include <string>
#include <vector>

namespace UsbSim {
class SimDevice;
}

namespace Morvak::Test {

// What a family's driver builds: the builders and twin creators of drivers/families.h (or the
// test family's), the oscilloscope's channel count; a family without a generator leaves its
// generator pair null. A board that needs more than its defaults to be listed with its serial
// (the test boards' blank EEPROMs) is prepared once it runs its firmware. suiteFamilies() has a line
// for every product row of every declared family (FAMILIES); a family joins the suite with its
// board and its line in suiteTraits() (driver_suite_rows.cpp); without it suiteFamilies() throws
// std::logic_error naming the family.
struct SuiteFamily {
    const char* getterName;
    OscilloscopeCapabilityBuilder scopeBuilder;
    OscilloscopeVerifyCreator scopeTwin;
    uint16_t channels;
    GeneratorCapabilityBuilder generatorBuilder;
    GeneratorVerifyCreator generatorTwin;
    void (*prepareBoard)(UsbSim::SimDevice& device) = nullptr;
};

const std::vector<SuiteFamily>& suiteFamilies();

struct SuiteRow {
    ProductTableRow row;
    std::string board;
    bool dummy; // installed through the product table's test seam
};

std::vector<SuiteRow> suiteRows();
// The row's family line; null when it has none.
const SuiteFamily* familyOf(const SuiteRow& row);

} // namespace Morvak::Test
#endif

#endif
