// One failed transfer while a unit is being identified costs at most that listing: after the next
// listing the unit opens by its serial number. The positions are the product's own: one unit of
// each USB family is listed without a fault while the simulator's account counts its transfers of
// each kind; then, on a fresh unit each time, one fault of a kind is armed at every position of
// that kind the listing made. Through the library's C interface over the simulator's drop-in
// libmorvak-usb.so.
#include "libmorvakhw.h"
#include "morvak_usbsim.h"
#include "usbsim_control.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace identify_failure_walk_test {
namespace {

using usbsim_control::Control;
using usbsim_control::simulator;

struct Family {
    const char* token;
    const char* name;
};

constexpr std::array<Family, 6> kFamilies {{
    {"qj2", "QJ2"},
    {"qj9", "QJ9"},
    {"qp2", "QP2"},
    {"qj6", "QJ6"},
    {"qj3", "QJ3"},
    {"qt960", "QT960"},
}};

struct Kind {
    const char* name;
    const char* grammar; // the fault grammar's kind
    const char* status;  // appended to the fault where it is not IO
    int account;         // the simulator's account of that kind
};

constexpr std::array<Kind, 6> kKinds {{
    {"control", "control", "", MORVAK_USBSIM_KIND_CONTROL},
    {"bulkout", "bulkout", "", MORVAK_USBSIM_KIND_BULK_OUT},
    {"bulkin", "bulkin", "", MORVAK_USBSIM_KIND_BULK_IN},
    {"stallout", "bulkout", ":6", MORVAK_USBSIM_KIND_BULK_OUT},
    {"stallin", "bulkin", ":6", MORVAK_USBSIM_KIND_BULK_IN},
    {"reset", "reset", "", MORVAK_USBSIM_KIND_FX2_RESET},
}};

uint64_t envNumber(const char* name, uint64_t otherwise)
{
    const char* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : otherwise;
}

// Listings a unit is given to come up (a controller given firmware comes back as a new device).
constexpr int kListings = 400;

class Bench : public ::testing::Environment {
public:
    void SetUp() override
    {
        morvak_hw_init();
        // Only listings find units: a fault's position counts from the listing's first transfer.
        morvak_hw_devicelist_set_usb_hotplug_detect_enabled(0);
    }
    void TearDown() override { morvak_hw_fini(); }

    Control control;
    uint32_t nextSerial = 71000;
};

Bench* const bench = static_cast<Bench*>(::testing::AddGlobalTestEnvironment(new Bench));

// Opens the unit by serial as an oscilloscope and closes it again; true when it opened.
bool opensBySerial(uint32_t serial)
{
    const uint32_t item = morvak_hw_devicelist_get_item_by_serial_number(serial);
    if (!item)
        return false;
    const uint32_t scope = morvak_hw_devicelistitem_open_oscilloscope(item);
    morvak_hw_object_close(item);
    if (scope)
        morvak_hw_object_close(scope);
    return scope != 0;
}

// Lists until the unit is listed by its serial number or `done` says so; false when neither came.
template <typename Done>
bool listUntil(uint32_t serial, Done done)
{
    for (int round = 0; round < kListings; ++round) {
        morvak_hw_devicelist_update();
        const uint32_t item = morvak_hw_devicelist_get_item_by_serial_number(serial);
        if (item)
            morvak_hw_object_close(item);
        if (item || done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

class IdentifyFailure : public ::testing::TestWithParam<size_t> { };

TEST_P(IdentifyFailure, TheNextListingOpensTheUnit)
{
    ASSERT_TRUE(bench->control.complete()) << "the simulator's control is not there: is the drop-in first "
                                              "on the library path?";
    const Family& family = kFamilies[GetParam()];
    auto plug = [&] {
        const uint32_t serial = bench->nextSerial++;
        const std::string text = std::string(family.token) + ":" + std::to_string(serial);
        EXPECT_EQ(bench->control.plug(text.c_str()), MORVAK_USBSIM_OK) << text;
        return serial;
    };

    // The recording: the unit's transfers of each kind over its first listing (it is the only one
    // on the bus).
    morvak_usbsim_account_t before {}, after {};
    const uint32_t recorded = plug();
    ASSERT_EQ(bench->control.account(&before), MORVAK_USBSIM_OK);
    ASSERT_TRUE(listUntil(recorded, [] { return false; })) << family.name << " is not listed without a fault";
    ASSERT_EQ(bench->control.account(&after), MORVAK_USBSIM_OK);
    EXPECT_TRUE(opensBySerial(recorded)) << family.name << " does not open without a fault";
    bench->control.unplug(recorded);

    const uint64_t stride = std::max<uint64_t>(1, envNumber("MORVAK_WALK_STRIDE", 1));
    std::string table;
    for (const Kind& kind : kKinds) {
        const uint64_t positions = after.transfers[kind.account] - before.transfers[kind.account];
        if (positions == 0)
            continue;
        table += std::string("\n  ") + kind.name + " (" + std::to_string(positions) + "): ";
        for (uint64_t p = 1; p <= positions; p += stride) {
            const uint32_t serial = plug();
            const std::string fault
                = std::string("fail=") + kind.grammar + "@" + std::to_string(p) + kind.status;
            ASSERT_EQ(bench->control.setFault(serial, fault.c_str()), MORVAK_USBSIM_OK) << fault;
            const bool met = listUntil(serial, [&] { return bench->control.unmet(serial) == 0; })
                && bench->control.unmet(serial) == 0;
            char mark = '-'; // the listing ended without meeting the fault
            if (met) {
                // The next listing, and the unit opens.
                morvak_hw_devicelist_update();
                const bool opened = opensBySerial(serial);
                mark = opened ? '.' : 'X';
                EXPECT_TRUE(opened)
                    << family.name << " " << fault
                    << " while identified: not opened by serial after the next listing (status "
                    << morvak_hw_get_last_status() << ")";
            }
            table += mark;
            bench->control.unplug(serial);
        }
    }
    std::printf("%s identification, one fault per position ('.' opened after the next listing, 'X' "
                "not, '-' fault not met; every %llu-th position):%s\n",
                family.name, static_cast<unsigned long long>(stride), table.c_str());
}

INSTANTIATE_TEST_SUITE_P(Families, IdentifyFailure, ::testing::Range<size_t>(0, kFamilies.size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::string(kFamilies[info.param].name);
                         });

} // namespace
} // namespace identify_failure_walk_test
