// One failed USB transfer of any kind costs at most the call it hits, on every USB family, through
// the library's C interface over the simulator's drop-in libmorvak-usb.so: each row arms one
// failure (control, bulk-out, bulk-in or interrupt-in; the 1st, 2nd or 5th transfer of that kind
// after arming) while a block starts, while its data is read, or while a stream runs. The block (or
// stream read) the failure hits may come to nothing; the blocks before it measure, at least 3 of
// the 4 after it deliver every sample, and no read, the hit one included, returns samples that
// were never measured: every channel sees a DC level of its own, and each sample read must lie on
// its channel's level (a sample of another channel, of another block's place, or the zeros of an
// unfilled buffer do not).
#include "libmorvakhw.h"
#include "morvak_usbsim.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace transfer_failure_table_test {
namespace {

constexpr uint64_t kLength = 1000;
constexpr uint16_t kMaxChannels = 4;
// A block the failure did not hit is ready long before this on any machine (the bus clock runs a
// hundred times as fast); the one it hit may never be, and is given up sooner.
constexpr auto kReadyBound = std::chrono::seconds(5);
constexpr auto kHitReadyBound = std::chrono::milliseconds(300);
// Blocks (or stream reads) tried for the failure to be met before a row calls it out of reach.
constexpr int kReach = 8;
constexpr int kAfter = 4;

// Channel c's DC level: distinct per channel, inside the 2 V range, none near 0 V.
double levelOf(uint16_t c)
{
    return 0.7 - 0.45 * c;
}

struct Family {
    const char* token;
    const char* name;
    // Rows still failing on this family, skipped with the reason (phase "start", "read" or
    // "stream"; kind as the fault grammar spells it; n 0 for every n).
    struct Known {
        const char* phase;
        const char* kind;
        int n;
        const char* reason;
    };
    std::vector<Known> known;
};

const std::array<Family, 6>& families()
{
    static const std::array<Family, 6> table {{
        {"qj2", "QJ2", {}},
        {"qj9", "QJ9", {}},
        {"qp2", "QP2", {}},
        {"qj6", "QJ6", {}},
        {"qj3", "QJ3", {}},
        {"qt960", "QT960", {}},
    }};
    return table;
}

enum class Phase { Start, Read, Stream };

const char* phaseName(Phase phase)
{
    switch (phase) {
    case Phase::Start:
        return "start";
    case Phase::Read:
        return "read";
    default:
        return "stream";
    }
}

struct Row {
    size_t family;
    const char* kind;
    int n;
    Phase phase;
};

std::vector<Row> rows()
{
    std::vector<Row> all;
    for (size_t f = 0; f < families().size(); ++f)
        for (const char* kind : {"control", "bulkout", "bulkin", "intin"})
            for (int n : {1, 2, 5})
                for (Phase phase : {Phase::Start, Phase::Read, Phase::Stream})
                    all.push_back({f, kind, n, phase});
    return all;
}

void PrintTo(const Row& row, std::ostream* out)
{
    *out << families()[row.family].name << " fail=" << row.kind << "@" << row.n << " "
         << phaseName(row.phase);
}

std::string rowName(const ::testing::TestParamInfo<Row>& info)
{
    const Row& row = info.param;
    return std::string(families()[row.family].name) + "_" + row.kind + "_" + std::to_string(row.n) + "_"
        + phaseName(row.phase);
}

template <typename F>
F simulator(const char* name)
{
    void* symbol = dlsym(RTLD_DEFAULT, name);
    F function = nullptr;
    std::memcpy(&function, &symbol, sizeof symbol);
    return function;
}

struct Control {
    morvak_usbsim_plug_fn plug = simulator<morvak_usbsim_plug_fn>("morvak_usbsim_plug");
    morvak_usbsim_unplug_fn unplug = simulator<morvak_usbsim_unplug_fn>("morvak_usbsim_unplug");
    morvak_usbsim_set_fault_fn setFault = simulator<morvak_usbsim_set_fault_fn>("morvak_usbsim_set_fault");
    morvak_usbsim_unmet_faults_fn unmet
        = simulator<morvak_usbsim_unmet_faults_fn>("morvak_usbsim_unmet_faults");
    bool complete() const { return plug && unplug && setFault && unmet; }
};

// One instrument of a family, open as an oscilloscope.
struct Unit {
    uint32_t serial = 0;
    uint32_t scope = 0;
    uint16_t channels = 0;
    uint32_t modes = 0;
};

// The library and one unit per family, for the whole program: a unit stays open from row to row
// (that a handle keeps measuring is the point), and is replaced only when a row leaves it with a
// fault not met or it no longer measures.
class Bench : public ::testing::Environment {
public:
    void SetUp() override
    {
        morvak_hw_init();
        morvak_hw_devicelist_set_usb_hotplug_detect_enabled(0);
    }
    void TearDown() override
    {
        for (auto& [family, unit] : units)
            drop(unit);
        units.clear();
        morvak_hw_fini();
    }

    void drop(Unit& unit)
    {
        if (unit.scope)
            morvak_hw_object_close(unit.scope);
        if (unit.serial)
            control.unplug(unit.serial);
        unit = {};
    }

    // A fresh unit of the family, open, or one with scope 0.
    Unit plug(size_t family)
    {
        Unit unit;
        unit.serial = nextSerial++;
        std::string text = std::string(families()[family].token) + ":" + std::to_string(unit.serial);
        for (uint16_t c = 0; c < kMaxChannels; ++c)
            text += "+ch" + std::to_string(c + 1) + "=dc:0:0:" + std::to_string(levelOf(c));
        if (control.plug(text.c_str()) != MORVAK_USBSIM_OK)
            return unit;
        uint32_t item = 0;
        for (int round = 0; round < 400 && !item; ++round) {
            morvak_hw_devicelist_update();
            item = morvak_hw_devicelist_get_item_by_serial_number(unit.serial);
            if (!item)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!item)
            return unit;
        unit.scope = morvak_hw_devicelistitem_open_oscilloscope(item);
        morvak_hw_object_close(item);
        if (unit.scope) {
            unit.channels = morvak_hw_oscilloscope_get_channel_count(unit.scope);
            unit.modes = morvak_hw_oscilloscope_get_measure_modes(unit.scope);
        }
        return unit;
    }

    Control control;
    std::map<size_t, Unit> units;
    uint32_t nextSerial = 64000;
};

Bench* const bench = static_cast<Bench*>(::testing::AddGlobalTestEnvironment(new Bench));

// Everything of one row's measurements.
class Measuring {
public:
    Measuring(const Unit& unit, bool stream) : m_unit(unit), m_stream(stream) { }

    // Sets the unit up for the row's mode: every channel on the 2 V range, no trigger (a block
    // triggers at once through its time-out of 0).
    void setUp()
    {
        const uint32_t scope = m_unit.scope;
        morvak_hw_oscilloscope_set_measure_mode(scope, m_stream ? 1 : 2);
        morvak_hw_oscilloscope_set_sample_rate(scope, 1e5);
        morvak_hw_oscilloscope_set_record_length(scope, kLength);
        if (!m_stream)
            morvak_hw_oscilloscope_trigger_set_timeout(scope, 0.0);
        for (uint16_t c = 0; c < m_unit.channels; ++c) {
            morvak_hw_oscilloscope_channel_set_enabled(scope, c, 1);
            morvak_hw_oscilloscope_channel_trigger_set_enabled(scope, c, 0);
            morvak_hw_oscilloscope_channel_set_range(scope, c, 2.0);
        }
    }

    bool start()
    {
        if (morvak_hw_oscilloscope_start(m_unit.scope))
            return true;
        refusals += " " + std::to_string(morvak_hw_get_last_status());
        return false;
    }
    void stop() { morvak_hw_oscilloscope_stop(m_unit.scope); }

    // Waits for data ready, up to the bound; a shorter bound once the row's failure was met in
    // this measurement (`hit` is asked as it waits).
    template <typename Hit>
    bool waitReady(Hit hit)
    {
        const auto begun = std::chrono::steady_clock::now();
        for (;;) {
            if (morvak_hw_oscilloscope_is_data_ready(m_unit.scope))
                return true;
            if (morvak_hw_object_is_removed(m_unit.scope))
                return false;
            const auto waited = std::chrono::steady_clock::now() - begun;
            if (waited > kReadyBound || (hit() && waited > kHitReadyBound))
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    // Reads the measurement; true when every sample of every channel came. Samples that came are
    // checked against their channel's level (ADD_FAILURE for any that is not).
    bool read(const std::string& what)
    {
        std::vector<std::vector<float>> samples(m_unit.channels, std::vector<float>(kLength, NAN));
        std::vector<float*> buffers;
        for (auto& channel : samples)
            buffers.push_back(channel.data());
        const uint64_t count
            = morvak_hw_oscilloscope_get_data(m_unit.scope, buffers.data(), m_unit.channels, 0, kLength);
        for (uint16_t c = 0; c < m_unit.channels; ++c) {
            for (uint64_t i = 0; i < count && i < kLength; ++i) {
                const float v = samples[c][i];
                if (!std::isfinite(v) || std::fabs(v - levelOf(c)) > 0.1) {
                    ADD_FAILURE() << what << ": CH" << c + 1 << " sample " << i << " of " << count
                                  << " reads " << v << " V where " << levelOf(c) << " V was measured";
                    break;
                }
            }
        }
        return count == kLength;
    }

    std::string refusals; // the statuses of the starts refused, for the report

private:
    const Unit& m_unit;
    bool m_stream;
};

class TransferFailure : public ::testing::TestWithParam<Row> { };

TEST_P(TransferFailure, CostsAtMostTheMeasurementItHits)
{
    ASSERT_TRUE(bench->control.complete()) << "the simulator's control is not there: is the drop-in first "
                                              "on the library path?";
    const Row row = GetParam();
    const Family& family = families()[row.family];
    for (const Family::Known& known : family.known)
        if (std::strcmp(known.phase, phaseName(row.phase)) == 0 && std::strcmp(known.kind, row.kind) == 0
            && (known.n == 0 || known.n == row.n))
            GTEST_SKIP() << family.name << ": " << known.reason;

    Unit& unit = bench->units[row.family];
    if (!unit.scope)
        unit = bench->plug(row.family);
    ASSERT_NE(unit.scope, 0u) << family.name << " did not open";
    const bool stream = row.phase == Phase::Stream;
    if (!(unit.modes & (stream ? 1u : 2u)))
        GTEST_SKIP() << family.name << " has no " << (stream ? "stream" : "block") << " mode";

    Measuring measuring(unit, stream);
    measuring.setUp();
    // The unit measures before the row's failure (a unit a row before left unable to is replaced:
    // that row has failed already).
    auto baseline = [&] {
        bool ok
            = measuring.start() && measuring.waitReady([] { return false; }) && measuring.read("baseline");
        measuring.stop();
        return ok;
    };
    if (!baseline()) {
        bench->drop(unit);
        unit = bench->plug(row.family);
        ASSERT_NE(unit.scope, 0u) << family.name << " did not open";
        measuring.setUp();
        ASSERT_TRUE(baseline()) << family.name << " does not measure on a fresh unit";
    }

    const std::string fault = std::string("fail=") + row.kind + "@" + std::to_string(row.n);
    bool armed = false;
    auto arm = [&] {
        armed = true;
        ASSERT_EQ(bench->control.setFault(unit.serial, fault.c_str()), MORVAK_USBSIM_OK);
    };
    auto met = [&] { return armed && bench->control.unmet(unit.serial) == 0; };

    int hit = -1;            // the measurement the failure hit
    int full = 0;            // measurements after it that delivered every sample
    int after = 0;           // measurements after it
    std::vector<int> missed; // measurements before it that did not deliver
    bool running = false;
    // Up to kReach measurements for the failure to be met, then kAfter after the one it hit.
    for (int m = 0; hit >= 0 ? after < kAfter : m < kReach; ++m) {
        const std::string what
            = std::string(family.name) + " " + fault + " " + phaseName(row.phase) + " #" + std::to_string(m);
        if (m == 0 && row.phase == Phase::Start)
            arm();
        bool ok = running || measuring.start();
        running = ok && stream;
        if (m == 0 && stream && ok)
            arm();
        ok = ok && measuring.waitReady([&] { return hit < 0 && met(); });
        if (m == 0 && row.phase == Phase::Read && ok)
            arm();
        ok = ok && measuring.read(what);
        if (!stream || !ok) {
            measuring.stop();
            running = false;
        }
        if (hit >= 0) {
            ++after;
            full += ok ? 1 : 0;
        } else if (met()) {
            hit = m;
        } else if (!ok) {
            missed.push_back(m);
        }
    }
    measuring.stop();
    if (hit < 0) {
        // Out of reach: the unit goes, so that the fault cannot strike a later row.
        bench->drop(unit);
        EXPECT_TRUE(missed.empty()) << family.name << " failed measurements with no failure met";
        GTEST_SKIP() << family.name << " makes fewer than " << row.n << " " << row.kind << " transfers in "
                     << kReach << " " << phaseName(row.phase) << " measurements";
    }
    EXPECT_TRUE(missed.empty()) << family.name << ": " << missed.size()
                                << " measurements failed before the failure was met";
    EXPECT_GE(full, 3) << family.name << " " << fault << " (" << phaseName(row.phase) << "): " << full
                       << " of " << after
                       << " measurements after the failure delivered every sample (starts refused:"
                       << measuring.refusals << ")";
}

INSTANTIATE_TEST_SUITE_P(Families, TransferFailure, ::testing::ValuesIn(rows()), rowName);

} // namespace
} // namespace transfer_failure_table_test
