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
#include "trigger_account.h"
#include "usbsim_control.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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

uint64_t envNumber(const char* name, uint64_t otherwise)
{
    const char* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : otherwise;
}

// MORVAK_ROW_STRIDE=k keeps every k-th row only, from MORVAK_ROW_FIRST (1 by default): a road
// where a row costs far more (the libusb backend under umockdev) runs a share of them, a
// different share from run to run.
std::vector<Row> rows()
{
    std::vector<Row> all;
    for (size_t f = 0; f < families().size(); ++f)
        for (const char* kind : {"control", "bulkout", "bulkin", "intin"})
            for (int n : {1, 2, 5})
                for (Phase phase : {Phase::Start, Phase::Read, Phase::Stream})
                    all.push_back({f, kind, n, phase});
    const uint64_t stride = std::max<uint64_t>(1, envNumber("MORVAK_ROW_STRIDE", 1));
    const uint64_t first = std::max<uint64_t>(1, envNumber("MORVAK_ROW_FIRST", 1));
    std::vector<Row> kept;
    for (uint64_t position = first; position <= all.size(); position += stride)
        kept.push_back(all[position - 1]);
    return kept;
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

using usbsim_control::Control;
using usbsim_control::simulator;

// Families that do not measure on the road through the libusb backend under umockdev, with the
// reason (null: it measures there).
const char* offLibusbRoad([[maybe_unused]] const Family& family)
{
#ifdef MORVAK_FAILURE_ROAD_LIBUSB
    if (std::strcmp(family.token, "qt960") == 0)
        return "its block does not measure through the umockdev bridge yet (the stream rows of the other "
               "families do): no baseline";
#endif
    return nullptr;
}

// One instrument of a family, open as an oscilloscope.
struct Unit {
    uint32_t serial = 0;
    uint32_t scope = 0;
    uint32_t generator = 0; // the family's generator, where it has one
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
        if (unit.generator)
            morvak_hw_object_close(unit.generator);
        if (unit.scope)
            morvak_hw_object_close(unit.scope);
        if (unit.serial)
            control.unplug(unit.serial);
        unit = {};
    }

    // A fresh unit of the family, open (and as a generator too when asked and it has one), or one
    // with scope 0.
    Unit plug(size_t family, bool generator = false)
    {
        Unit unit;
        unit.serial = nextSerial++;
        std::string text = std::string(families()[family].token) + ":" + std::to_string(unit.serial);
        // A generator's unit keeps its inputs on the generator's output (CH1, and through the
        // network under test CH2).
        for (uint16_t c = 0; c < kMaxChannels && !generator; ++c)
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
        if (generator && morvak_hw_devicelistitem_can_open(item, MORVAK_HW_DEVICETYPE_GENERATOR))
            unit.generator = morvak_hw_devicelistitem_open_generator(item);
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
    if (const char* reason = offLibusbRoad(family))
        GTEST_SKIP() << family.name << ": " << reason;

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

// ---- The generated walk ----
//
// The rows above are chosen; the walk takes its positions from the product. One measurement cycle
// with a settings change (the oscilloscope's: CH1's range, CH2's coupling, the sample rate and a
// channel trigger; the sweep point's: the generator's frequency and amplitude, in every other cycle
// its stop and run before them, and the oscilloscope's rate) is recorded on the simulator's account of the
// unit's transfers; then one fault of a kind is armed, in a cycle like it, at every position of that kind the
// recorded cycle made. No block reported as success may hold a sample off what its input and settings give,
// nor say other than a block of its settings without a fault says about what triggered it,
// a block or point after the hit one must be right (the oscilloscope: the next or the one after;
// the sweep: the next), a block whose every setting was accepted must become ready or end (its run
// over: aborted) within two seconds, never wait in silence, and the unit must measure again
// afterwards. Each family and kind prints one row of the table: a character per position, '.'
// nothing lost, a digit the blocks lost, 'W' wrong data delivered as success, 'T' a block delivered
// with a wrong account of its trigger, 'H' a block that never ended, 'S' nothing right after it,
// '-' the fault never met. The trigger account is judged on every kind: a lost triggered notice,
// a failed read of the trigger status and a failed start all make it unknown, and a block whose
// account is unknown must not be delivered as one that is known.

struct WalkKind {
    const char* name;
    const char* grammar; // the fault grammar's kind, with a status where it is not IO
    int account;         // the simulator's account of that kind; -1: counted from the transcript
};

const std::array<WalkKind, 6>& walkKinds()
{
    static const std::array<WalkKind, 6> kinds {{
        {"control", "control", MORVAK_USBSIM_KIND_CONTROL},
        {"bulkout", "bulkout", MORVAK_USBSIM_KIND_BULK_OUT},
        {"bulkin", "bulkin", MORVAK_USBSIM_KIND_BULK_IN},
        // Event messages are interrupt-in transfers the account leaves out; the transcript notes
        // each.
        {"intin", "intin", -1},
        {"stallout", "bulkout", MORVAK_USBSIM_KIND_BULK_OUT},
        {"stallin", "bulkin", MORVAK_USBSIM_KIND_BULK_IN},
    }};
    return kinds;
}

std::string walkFault(const WalkKind& kind, uint64_t position)
{
    const bool stall = std::strncmp(kind.name, "stall", 5) == 0;
    return std::string("fail=") + kind.grammar + "@" + std::to_string(position) + (stall ? ":6" : "");
}

enum class Road { Scope, Sweep };

struct WalkRow {
    size_t family;
    size_t kind;
    Road road;
};

bool hasGenerator(size_t family)
{
    const std::string token = families()[family].token;
    return token == "qj2" || token == "qj6";
}

std::vector<WalkRow> walkRows()
{
    std::vector<WalkRow> all;
    for (Road road : {Road::Scope, Road::Sweep})
        for (size_t f = 0; f < families().size(); ++f)
            for (size_t k = 0; k < walkKinds().size(); ++k)
                if (road == Road::Scope || hasGenerator(f))
                    all.push_back({f, k, road});
    return all;
}

void PrintTo(const WalkRow& row, std::ostream* out)
{
    *out << families()[row.family].name << " " << (row.road == Road::Scope ? "block" : "sweep point") << " "
         << walkKinds()[row.kind].name;
}

std::string walkRowName(const ::testing::TestParamInfo<WalkRow>& info)
{
    const WalkRow& row = info.param;
    return std::string(families()[row.family].name) + "_" + (row.road == Road::Scope ? "block" : "sweep")
        + "_" + walkKinds()[row.kind].name;
}

// What one cycle came to.
struct Cycle {
    bool delivered = false; // started, ready and read whole, every setter accepted
    bool wrong = false;     // a sample reported as success lies off what the cycle measured
    bool hung = false;      // every setting accepted and started, yet neither ready nor ended
    std::string refused;    // statuses of refused starts and setters
    std::string trigger;    // what the library said triggered the ready block (trigger_account::of)
};

// One unit measuring cycles of alternating settings (variant 0 and 1) on one road.
class WalkCycles {
public:
    static constexpr uint64_t kScopeLength = 1000;
    static constexpr uint64_t kSweepLength = 2100;
    static constexpr auto kBound = std::chrono::seconds(2);

    WalkCycles(Unit& unit, Road road) : m_unit(unit), m_road(road) { }

    // The settings no cycle changes; false when the unit has no generator for the sweep road.
    bool setUp()
    {
        const uint32_t scope = m_unit.scope;
        morvak_hw_oscilloscope_set_measure_mode(scope, 2);
        for (uint16_t c = 0; c < m_unit.channels; ++c) {
            morvak_hw_oscilloscope_channel_set_enabled(scope, c, 1);
            morvak_hw_oscilloscope_channel_set_coupling(scope, c, 1);
            morvak_hw_oscilloscope_channel_trigger_set_enabled(scope, c, 0);
            morvak_hw_oscilloscope_channel_set_range(scope, c, m_road == Road::Sweep ? 4.0 : 2.0);
        }
        if (m_road == Road::Scope) {
            morvak_hw_oscilloscope_set_record_length(scope, kScopeLength);
            morvak_hw_oscilloscope_trigger_set_timeout(scope, 0.0);
            return true;
        }
        if (!m_unit.generator)
            return false;
        morvak_hw_oscilloscope_set_record_length(scope, kSweepLength);
        // The record starts at the generator's new period, as a sweep measures.
        const uint16_t input = morvak_hw_device_trigger_get_input_index_by_id(scope, 0x200002);
        if (input == MORVAK_HW_TRIGGERIO_INDEX_INVALID
            || !morvak_hw_device_trigger_input_set_enabled(scope, input, 1))
            return false;
        morvak_hw_oscilloscope_trigger_set_timeout(scope, -1.0);
        const uint32_t gen = m_unit.generator;
        morvak_hw_generator_set_signal_type(gen, MORVAK_HW_ST_SINE);
        morvak_hw_generator_set_offset(gen, 0.0);
        morvak_hw_generator_set_frequency(gen, 1e4);
        morvak_hw_generator_set_amplitude(gen, 2.0);
        morvak_hw_generator_set_output_enable(gen, 1);
        return morvak_hw_generator_is_running(gen) || morvak_hw_generator_start(gen);
    }

    // One cycle of variant v: its settings, a start, the data ready and the read, checked.
    template <typename Hit>
    Cycle run(int v, Hit hit)
    {
        Cycle cycle;
        const uint32_t scope = m_unit.scope;
        bool accepted = true;
        auto took = [&](const char* what) {
            const int32_t status = morvak_hw_get_last_status();
            if (status >= 0)
                return;
            accepted = false;
            cycle.refused += std::string(" ") + what + ":" + std::to_string(status);
        };
        double hz = 0.0, amplitude = 0.0, rate = 0.0, ch1Range = 0.0;
        bool ch2Ac = false;
        if (m_road == Road::Scope) {
            rate = morvak_hw_oscilloscope_set_sample_rate(scope, v ? 2e5 : 1e5);
            took("rate");
            ch1Range = morvak_hw_oscilloscope_channel_set_range(scope, 0, v ? 0.2 : 2.0);
            took("range");
            if (m_unit.channels > 1 && (morvak_hw_oscilloscope_channel_get_couplings(scope, 1) & 2)) {
                ch2Ac = v != 0;
                morvak_hw_oscilloscope_channel_set_coupling(scope, 1, ch2Ac ? 2 : 1);
                took("coupling");
            }
            morvak_hw_oscilloscope_channel_trigger_set_enabled(scope, 0, v ? 1 : 0);
            took("trigger");
        } else {
            const uint32_t gen = m_unit.generator;
            // Variant 1 runs the generator anew first; variant 0 changes only what a sweep point
            // changes, so that a point after a failure finds the generator as that left it. A
            // generator the library says is not running (a start that failed, and said so) is
            // started again, as a sweep does; one it says runs must run.
            if (v || !morvak_hw_generator_is_running(gen)) {
                if (v)
                    morvak_hw_generator_stop(gen);
                morvak_hw_generator_start(gen);
                took("run");
            }
            hz = morvak_hw_generator_set_frequency(gen, v ? 5e3 : 1e4);
            took("frequency");
            amplitude = morvak_hw_generator_set_amplitude(gen, v ? 1.0 : 2.0);
            took("amplitude");
            rate = morvak_hw_oscilloscope_set_sample_rate(scope, 1000.0 * hz);
            took("rate");
        }
        const uint64_t length = m_road == Road::Scope ? kScopeLength : kSweepLength;
        if (!morvak_hw_oscilloscope_start(scope)) {
            cycle.refused += " start:" + std::to_string(morvak_hw_get_last_status());
            return cycle;
        }
        const Wait waited = waitReady(hit, accepted);
        if (waited == Wait::Unended) {
            cycle.hung = true;
            cycle.refused += " never ended";
        }
        const bool ready = waited == Wait::Ready;
        std::vector<std::vector<float>> samples(m_unit.channels, std::vector<float>(length, NAN));
        std::vector<float*> buffers;
        for (auto& channel : samples)
            buffers.push_back(channel.data());
        // The account is asked at the data ready: a unit whose answers come from the record of its
        // oldest segment not yet fetched answers nothing once the read has taken it.
        if (ready)
            cycle.trigger = trigger_account::of(scope);
        const uint64_t count
            = ready ? morvak_hw_oscilloscope_get_data(scope, buffers.data(), m_unit.channels, 0, length) : 0;
        morvak_hw_oscilloscope_stop(scope);
        if (waited == Wait::Ended)
            cycle.refused += " ended";
        else if (waited == Wait::GivenUp)
            cycle.refused += " given up";
        if (count != length)
            cycle.refused += " read " + std::to_string(count);
        if (count == 0)
            return cycle;
        if (m_road == Road::Scope) {
            for (uint16_t c = 0; c < m_unit.channels && !cycle.wrong; ++c) {
                if (c == 1 && ch2Ac)
                    continue; // a DC level through AC coupling decays: nothing to compare
                const double range = c == 0 ? ch1Range : 2.0;
                const double expected = std::clamp(levelOf(c), -range, range);
                const double tolerance = 0.05 * range + 0.01;
                for (uint64_t i = 0; i < count && i < length; ++i)
                    if (!std::isfinite(samples[c][i]) || std::fabs(samples[c][i] - expected) > tolerance) {
                        cycle.wrong = accepted;
                        cycle.refused += " CH" + std::to_string(c + 1) + "=" + std::to_string(samples[c][i])
                            + "(" + std::to_string(expected) + ")";
                        break;
                    }
            }
        } else if (count == length) {
            // CH1 sees the generator's output: its amplitude at the set frequency over the whole
            // periods the record holds.
            const double periods = std::max(1.0, std::floor(static_cast<double>(length) * hz / rate));
            const auto n = static_cast<unsigned>(std::lround(periods * rate / hz));
            double re = 0.0, im = 0.0;
            for (unsigned i = 0; i < n && i < length; ++i) {
                const double w = 2.0 * M_PI * hz * i / rate;
                re += samples[0][i] * std::cos(w);
                im -= samples[0][i] * std::sin(w);
            }
            const double seen = 2.0 * std::sqrt(re * re + im * im) / n;
            if (!(std::fabs(seen - amplitude) <= 0.03 * amplitude)) {
                cycle.wrong = accepted;
                float lo = samples[0][0], hi = samples[0][0];
                for (float x : samples[0]) {
                    lo = std::min(lo, x);
                    hi = std::max(hi, x);
                }
                cycle.refused += " CH1 amplitude " + std::to_string(seen) + "(" + std::to_string(amplitude)
                    + " at " + std::to_string(hz) + " Hz, " + std::to_string(rate) + " samples/s; CH1 "
                    + std::to_string(lo) + ".." + std::to_string(hi) + ")";
            }
        }
        cycle.delivered = accepted && count == length && !cycle.wrong;
        return cycle;
    }

private:
    enum class Wait { Ready, Ended, GivenUp, Unended };

    // A started block either becomes ready or ends (its run no longer running: aborted, or gone
    // with its unit); one whose every setting was accepted must do one of them within kBound,
    // also when the failure hit it. A block a refused setter spoilt is given up sooner once the
    // failure was met.
    template <typename Hit>
    Wait waitReady(Hit hit, bool accepted)
    {
        const auto begun = std::chrono::steady_clock::now();
        for (;;) {
            if (morvak_hw_oscilloscope_is_data_ready(m_unit.scope))
                return Wait::Ready;
            // A block that became ready between the two looks is no longer running either (the
            // library sets both at once): data ready is asked again before a run over counts as
            // ended without data.
            if (morvak_hw_object_is_removed(m_unit.scope) || !morvak_hw_oscilloscope_is_running(m_unit.scope))
                return morvak_hw_oscilloscope_is_data_ready(m_unit.scope) ? Wait::Ready : Wait::Ended;
            const auto waited = std::chrono::steady_clock::now() - begun;
            if (waited > kBound)
                return accepted ? Wait::Unended : Wait::GivenUp;
            if (!accepted && hit() && waited > kHitReadyBound)
                return Wait::GivenUp;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    Unit& m_unit;
    Road m_road;
};

class FailureWalk : public ::testing::TestWithParam<WalkRow> { };

TEST_P(FailureWalk, EveryPositionOfACycleCostsAtMostItsBlock)
{
    ASSERT_TRUE(bench->control.complete()) << "the simulator's control is not there: is the drop-in first "
                                              "on the library path?";
    auto account = simulator<morvak_usbsim_account_fn>("morvak_usbsim_account");
    auto record = simulator<morvak_usbsim_record_fn>("morvak_usbsim_record");
    auto dump = simulator<morvak_usbsim_dump_transcript_fn>("morvak_usbsim_dump_transcript");
    ASSERT_TRUE(account && record && dump);
    const WalkRow row = GetParam();
    const Family& family = families()[row.family];
    if (const char* reason = offLibusbRoad(family))
        GTEST_SKIP() << family.name << ": " << reason;
    const WalkKind& kind = walkKinds()[row.kind];
    // The walk counts the bus's transfers: its unit is the only one there.
    for (auto& [f, other] : bench->units)
        if (f != row.family)
            bench->drop(other);
    Unit& unit = bench->units[row.family];
    auto fresh = [&] {
        bench->drop(unit);
        unit = bench->plug(row.family, row.road == Road::Sweep);
    };
    if (!unit.scope || (row.road == Road::Sweep && !unit.generator))
        fresh();
    ASSERT_NE(unit.scope, 0u) << family.name << " did not open";
    if (!(unit.modes & 2u))
        GTEST_SKIP() << family.name << " has no block mode";
    WalkCycles cycles(unit, row.road);
    ASSERT_TRUE(cycles.setUp()) << family.name << " cannot measure a sweep point";
    const auto never = [] { return false; };

    // The unit measures variant 0 right (a unit the walk left unable to is replaced, and says so).
    std::string replaced;
    std::string unhealthy;
    auto healthy = [&](uint64_t position) {
        const Cycle first = cycles.run(0, never);
        if (first.delivered)
            return true;
        replaced += " " + std::to_string(position);
        unhealthy = first.refused;
        fresh();
        if (!unit.scope || !cycles.setUp())
            return false;
        const Cycle one = cycles.run(1, never);
        const Cycle zero = cycles.run(0, never);
        unhealthy += " then" + one.refused + " /" + zero.refused;
        return one.delivered && zero.delivered;
    };
    ASSERT_TRUE(healthy(0)) << family.name << " does not measure without a fault:" << unhealthy;
    const Cycle warm = cycles.run(1, never);
    ASSERT_TRUE(warm.delivered && healthy(0))
        << family.name << " does not measure without a fault:" << warm.refused << unhealthy;
    // What triggered a block of each variant without a fault.
    std::array<std::string, 2> triggered;
    for (int v : {0, 1}) {
        const Cycle plain = cycles.run(v, never);
        ASSERT_TRUE(plain.delivered) << family.name << " does not measure without a fault:" << plain.refused;
        triggered[v] = plain.trigger;
    }

    // The recording: a cycle of variant 1 after one of variant 0. Event messages are counted as
    // the transcript's lines of this unit's events, before and after it (the transcript keeps what
    // earlier rows recorded).
    const std::string path = ::testing::TempDir() + "walk_transcript.txt";
    auto events = [&] { return usbsim_control::unitEventsInTranscript(dump, unit.serial, path); };
    morvak_usbsim_account_t before {}, after {};
    uint64_t eventsBefore = 0;
    if (kind.account < 0) {
        ASSERT_EQ(record(1), MORVAK_USBSIM_OK);
        eventsBefore = events();
    }
    ASSERT_EQ(account(&before), MORVAK_USBSIM_OK);
    const Cycle recorded = cycles.run(1, never);
    ASSERT_EQ(account(&after), MORVAK_USBSIM_OK);
    const uint64_t positions = kind.account >= 0
        ? after.transfers[kind.account] - before.transfers[kind.account]
        : events() - eventsBefore;
    if (kind.account < 0)
        record(0);
    ASSERT_TRUE(recorded.delivered) << family.name << " recorded cycle:" << recorded.refused;
    ASSERT_EQ(recorded.trigger, triggered[1]) << family.name << ": the trigger of a block without a fault";

    std::string table;
    int wrong = 0, stuck = 0, hung = 0, lostMost = 0, mistriggered = 0;
    const int allowed = row.road == Road::Scope ? 2 : 1;
    // MORVAK_WALK_STRIDE=k walks every k-th position only (a sanitizer's run, where each costs
    // more), from MORVAK_WALK_FIRST (1 by default).
    const uint64_t stride = std::max<uint64_t>(1, envNumber("MORVAK_WALK_STRIDE", 1));
    for (uint64_t p = std::max<uint64_t>(1, envNumber("MORVAK_WALK_FIRST", 1)); p <= positions; p += stride) {
        if (!healthy(p)) {
            ADD_FAILURE() << family.name << " does not measure after " << walkFault(kind, p - 1) << ":"
                          << unhealthy;
            break;
        }
        const std::string fault = walkFault(kind, p);
        ASSERT_EQ(bench->control.setFault(unit.serial, fault.c_str()), MORVAK_USBSIM_OK);
        auto met = [&] { return bench->control.unmet(unit.serial) == 0; };
        // Cycles alternate from variant 1 until the fault is met (at most three), then two more.
        std::vector<Cycle> seen;
        int hit = -1;
        for (int m = 0; hit < 0 ? m < 3 : m <= hit + 2; ++m) {
            seen.push_back(cycles.run((m + 1) % 2, [&] { return hit < 0 && met(); }));
            if (hit < 0 && met())
                hit = m;
        }
        char mark = '-';
        if (hit >= 0) {
            int lost = 0;
            bool right = false;
            bool delivered_wrong = false;
            bool silent = false;
            for (const Cycle& c : seen)
                silent = silent || c.hung;
            const std::string wrongTrigger
                = trigger_account::wrongAccounts(seen, [&](size_t m) { return triggered[(m + 1) % 2]; });
            for (int m = hit; m < static_cast<int>(seen.size()); ++m) {
                delivered_wrong = delivered_wrong || seen[m].wrong;
                if (!right && seen[m].delivered)
                    right = true;
                else if (!right)
                    ++lost;
            }
            for (int m = 0; m < hit; ++m)
                delivered_wrong = delivered_wrong || seen[m].wrong;
            lostMost = std::max(lostMost, lost);
            if (delivered_wrong) {
                mark = 'W';
                ++wrong;
            } else if (!wrongTrigger.empty()) {
                mark = 'T';
                ++mistriggered;
            } else if (silent) {
                mark = 'H';
                ++hung;
            } else if (!right || lost > allowed) {
                mark = 'S';
                ++stuck;
            } else {
                mark = lost == 0 ? '.' : static_cast<char>('0' + lost);
            }
            std::string what;
            for (const Cycle& c : seen)
                what += std::string(" [")
                    + (c.delivered   ? "ok"
                           : c.wrong ? "WRONG"
                                     : "lost")
                    + c.refused + "]";
            EXPECT_FALSE(delivered_wrong) << family.name << " " << fault << ": wrong data delivered:" << what;
            EXPECT_EQ(wrongTrigger, "") << family.name << " " << fault
                                        << ": a block delivered with a wrong account of its trigger:" << what;
            EXPECT_FALSE(silent) << family.name << " " << fault << ": a block never ended:" << what;
            EXPECT_TRUE(right && lost <= allowed)
                << family.name << " " << fault << ": " << lost << " lost, nothing right after it:" << what;
        } else {
            // Out of the cycles' reach: the unit goes, so that the fault cannot strike later.
            fresh();
            ASSERT_NE(unit.scope, 0u);
            ASSERT_TRUE(cycles.setUp());
        }
        table += mark;
    }
    EXPECT_TRUE(healthy(positions + 1)) << family.name << " does not measure after the walk";
    std::printf("WALK %-6s %-5s %-8s %3llu positions  wrong %2d  trigger %2d  hung %2d  stuck %2d  most lost "
                "%d  |%s|%s%s\n",
                family.name, row.road == Road::Scope ? "block" : "sweep", kind.name,
                static_cast<unsigned long long>(positions), wrong, mistriggered, hung, stuck, lostMost,
                table.c_str(), replaced.empty() ? "" : "  replaced before", replaced.c_str());
}

INSTANTIATE_TEST_SUITE_P(Families, FailureWalk, ::testing::ValuesIn(walkRows()), walkRowName);

} // namespace
} // namespace transfer_failure_table_test
