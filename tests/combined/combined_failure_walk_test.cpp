// One failed transfer on a member of a combined instrument costs at most the block it hits, walked
// over every transfer position of a recorded combined block, through the library's C interface over
// the simulator's drop-in. For each kind of combination the library builds of two units (the cable
// chains the port detectors find, whose classification gives QJ6, QJ3 and mixed chains in either
// order; the QJ2 + QJ9 pair the host joins on their trigger lines; the wireless pairs the host
// joins over their trigger modules), one block with a settings change (the sample rate, every
// member's CH2 range and the trigger level) is recorded on each member's own count of its transfers
// by kind; then one fault of a kind (control, bulk-out, bulk-in, interrupt-in, a stall out or in)
// is armed on one member at each position that block made, in a block like it. No block reported
// as success may hold a sample off its input (each member's DC channels on their levels, every
// member's CH1 the one sine, lined up with the trigger member's within a sample), the next block or
// the one after must be right, a block that cannot be delivered must end (data ready or
// MEASUREMENT_ABORTED, never silence), and the combination must measure again afterwards. Each row
// prints a character per position: '.' nothing lost, a digit the blocks lost, 'W' wrong data
// delivered as success, 'H' a block that never ended, 'S' nothing right after it, '-' the fault
// never met.
#include "libmorvakhw.h"
#include "morvak_usbsim.h"
#include "usbsim_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace combined_failure_walk_test {
namespace {

using usbsim_control::Control;
using usbsim_control::simulator;

constexpr uint64_t kLength = 1000;
constexpr double kSineHz = 1000.0;
constexpr double kSineVolts = 0.8;
constexpr uint32_t kCombinedOffset = 10'000'000;
// A block that was not hit ends long before this on any machine (the bus clock runs a hundred times
// as fast: this is minutes of bus time); the one a fault hit gets less before it counts as a
// block that never ended.
constexpr auto kEndBound = std::chrono::seconds(10);
constexpr auto kHitEndBound = std::chrono::seconds(2);

// How the library joins the units.
enum class Road {
    Cable,    // the port detectors find a QJ6/QJ3 chain
    HostMade, // a QJ2/QJ9 pair the host joins, their trigger lines cabled
    Wireless, // a QJ6/QJ3 pair the host joins over their trigger modules
};

const char* roadName(Road road)
{
    switch (road) {
    case Road::Cable:
        return "cable";
    case Road::HostMade:
        return "host";
    default:
        return "wireless";
    }
}

// The families each road combines; every ordered pair of them is a kind of combination (the
// cable road's classification gives QJ6, QJ3 and the mixed chain in either order).
std::vector<const char*> familiesOf(Road road)
{
    if (road == Road::HostMade)
        return {"qj9", "qj2"};
    return {"qj6", "qj3"};
}

constexpr size_t kMostMembers = 3;

struct Kind {
    Road road;
    std::vector<const char*> families; // in member order
    size_t members() const { return families.size(); }
};

bool isQj3(const char* family)
{
    return std::strcmp(family, "qj3") == 0;
}

std::vector<Kind> everyKind()
{
    std::vector<Kind> all;
    for (Road road : {Road::Cable, Road::HostMade, Road::Wireless}) {
        const auto families = familiesOf(road);
        for (const char* a : families)
            for (const char* b : families)
                // The host joins QJ2/QJ9 units of two families; a pair of one family is the same
                // combination as the cable road's.
                if (road != Road::HostMade || std::strcmp(a, b) != 0)
                    all.push_back({road, {a, b}});
    }
    // The cable road's chains of three: every order of the families but the mixed chain with a
    // QJ6 at both ends, which the classification refuses.
    const auto families = familiesOf(Road::Cable);
    for (const char* a : families)
        for (const char* b : families)
            for (const char* c : families)
                if (isQj3(a) || isQj3(c) || !isQj3(b))
                    all.push_back({Road::Cable, {a, b, c}});
    return all;
}

const std::vector<Kind>& kinds()
{
    static const std::vector<Kind> all = everyKind();
    return all;
}

std::string kindName(const Kind& kind)
{
    std::string name = roadName(kind.road);
    for (const char* family : kind.families)
        name += std::string("_") + family;
    return name;
}

// The member whose CH1 triggers: the second, which is the master of the QJ6 chain (the middle
// one, the later of two), of the host's QJ2 + QJ9 pair (the middle one) and of a wireless pair (the
// triggering member), and a slave of the QJ3 and mixed chains, whose master is the QJ3 end (the
// first when both ends are).
constexpr size_t kTriggerMember = 1;

bool isMaster(const Kind& kind, size_t member)
{
    if (kind.road != Road::Cable)
        return member == kTriggerMember;
    const size_t last = kind.members() - 1;
    if (!std::any_of(kind.families.begin(), kind.families.end(), isQj3))
        return member == kind.members() / 2;
    return member == (isQj3(kind.families[0]) ? 0u : last);
}

struct FaultKind {
    const char* name;
    const char* grammar; // the fault grammar's kind
    uint32_t account;    // the simulator's count of that kind
    bool stall;
};

const std::array<FaultKind, 6>& faultKinds()
{
    static const std::array<FaultKind, 6> all {{
        {"control", "control", MORVAK_USBSIM_KIND_CONTROL, false},
        {"bulkout", "bulkout", MORVAK_USBSIM_KIND_BULK_OUT, false},
        {"bulkin", "bulkin", MORVAK_USBSIM_KIND_BULK_IN, false},
        {"intin", "intin", MORVAK_USBSIM_KIND_INTERRUPT_IN, false},
        {"stallout", "bulkout", MORVAK_USBSIM_KIND_BULK_OUT, true},
        {"stallin", "bulkin", MORVAK_USBSIM_KIND_BULK_IN, true},
    }};
    return all;
}

std::string faultText(const FaultKind& kind, uint64_t position)
{
    return std::string("fail=") + kind.grammar + "@" + std::to_string(position) + (kind.stall ? ":6" : "");
}

struct Row {
    size_t kind;
    size_t member;
    size_t fault;
    // The chains of three are walked at every `every`-th position from `first` (see rows()).
    uint64_t every = 1;
    uint64_t first = 1;
};

// A chain of three adds to the pairs its middle member (a slave cabled on both sides, or the QJ6
// chain's master) and a third record to line up; each member's own transfers in a block are those
// its family makes in a pair, which the pairs' rows walk at every position. So a chain's row walks
// every eighth position only, from an offset that turns with the row (member and fault kind), so
// that each kind of chain still meets faults at positions of every remainder: the chains cost
// about a fifth of the pairs instead of more than the pairs themselves.
constexpr uint64_t kChainEvery = 8;

std::vector<Row> rows()
{
    std::vector<Row> all;
    for (size_t k = 0; k < kinds().size(); ++k) {
        const size_t n = kinds()[k].members();
        for (size_t m = 0; m < n; ++m)
            for (size_t f = 0; f < faultKinds().size(); ++f) {
                Row row {k, m, f};
                if (n > 2) {
                    row.every = kChainEvery;
                    row.first = 1 + (m * faultKinds().size() + f + k) % kChainEvery;
                }
                all.push_back(row);
            }
    }
    return all;
}

void PrintTo(const Row& row, std::ostream* out)
{
    const Kind& kind = kinds()[row.kind];
    *out << kindName(kind) << " member " << row.member << " (" << kind.families[row.member]
         << (isMaster(kind, row.member) ? ", master" : ", slave") << ") " << faultKinds()[row.fault].name;
}

std::string rowName(const ::testing::TestParamInfo<Row>& info)
{
    const Row& row = info.param;
    const Kind& kind = kinds()[row.kind];
    return kindName(kind) + "_" + (isMaster(kind, row.member) ? "master" : "slave")
        + std::to_string(row.member) + "_" + faultKinds()[row.fault].name;
}

uint64_t envNumber(const char* name, uint64_t otherwise)
{
    const char* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : otherwise;
}

// Member k's DC level on channel c (c >= 1): distinct, inside the 2 V range, none near 0 V.
double levelOf(size_t member, uint16_t c)
{
    return (c % 2 ? 0.6 : -0.5) + 0.1 * static_cast<double>(member) - 0.05 * c;
}

// What the host hears of the combined handle.
struct Heard {
    std::mutex mutex;
    std::condition_variable changed;
    int dataReady = 0;
    int aborted = 0;
    int removed = 0;
};

void hear(void* data, uint32_t event, uint32_t)
{
    auto* heard = static_cast<Heard*>(data);
    {
        std::lock_guard<std::mutex> lock(heard->mutex);
        heard->dataReady += event == MORVAK_HW_EVENT_DATA_READY ? 1 : 0;
        heard->aborted += event == MORVAK_HW_EVENT_MEASUREMENT_ABORTED ? 1 : 0;
        heard->removed += event == MORVAK_HW_EVENT_OBJECT_REMOVED ? 1 : 0;
    }
    heard->changed.notify_all();
}

// One open combination of two fresh units.
struct Combination {
    size_t kind = 0;
    size_t members = 0;
    std::array<uint32_t, kMostMembers> serials {};
    std::array<uint16_t, kMostMembers> channels {}; // each member's channels, in member order
    uint32_t handle = 0;
    Heard heard;
    uint16_t firstChannelOf(size_t member) const
    {
        uint16_t first = 0;
        for (size_t k = 0; k < member; ++k)
            first = static_cast<uint16_t>(first + channels[k]);
        return first;
    }
    uint16_t allChannels() const { return firstChannelOf(members); }
};

// What one block came to.
struct Block {
    bool delivered = false; // every setter and the start accepted, read whole and right
    bool wrong = false;     // a sample reported as success lies off its input
    bool hung = false;      // started, and neither data ready nor an abort came
    std::string what;       // refusals, endings and the first sample off
};

class Bench : public ::testing::Environment {
public:
    void SetUp() override
    {
        morvak_hw_init();
        morvak_hw_devicelist_set_usb_hotplug_detect_enabled(0);
    }
    void TearDown() override
    {
        drop();
        morvak_hw_fini();
    }

    // Closes the combination and pulls its units out.
    void drop()
    {
        if (!combination)
            return;
        if (combination->handle) {
            morvak_hw_object_set_event_callback(combination->handle, nullptr, nullptr);
            morvak_hw_object_close(combination->handle);
        }
        for (uint32_t serial : combination->serials)
            if (serial)
                control.unplug(serial);
        morvak_hw_devicelist_update();
        combination.reset();
    }

    // The combination of the kind, open: the one already open when it is of that kind.
    Combination* open(size_t kindIndex)
    {
        if (combination && combination->kind == kindIndex && combination->handle
            && !morvak_hw_object_is_removed(combination->handle))
            return combination.get();
        drop();
        const Kind& kind = kinds()[kindIndex];
        combination = std::make_unique<Combination>();
        Combination& c = *combination;
        c.kind = kindIndex;
        c.members = kind.members();
        std::string text;
        for (size_t k = 0; k < c.members; ++k) {
            c.serials[k] = nextSerial++;
            text += std::string(k ? "," : "") + kind.families[k] + ":" + std::to_string(c.serials[k])
                + (kind.road == Road::Wireless ? "+wtm" : "") + "+ch1=sine:" + std::to_string(kSineHz) + ":"
                + std::to_string(kSineVolts);
            for (uint16_t ch = 2; ch <= 4; ++ch)
                text += "+ch" + std::to_string(ch) + "=dc:0:0:" + std::to_string(levelOf(k, ch - 1));
        }
        nextSerial += 8;
        if (control.plug(text.c_str()) != MORVAK_USBSIM_OK)
            return nullptr;
        auto cable = simulator<morvak_usbsim_cable_fn>("morvak_usbsim_cable");
        // Each member alone first, for its channel count (and, joined by the host, its handle).
        std::vector<uint32_t> alone(c.members, 0);
        for (size_t k = 0; k < c.members; ++k) {
            alone[k] = openListed(c.serials[k]);
            if (!alone[k])
                return nullptr;
            c.channels[k] = morvak_hw_oscilloscope_get_channel_count(alone[k]);
        }
        if (kind.road == Road::Cable) {
            for (uint32_t h : alone)
                morvak_hw_object_close(h);
            // A chain: each member's port 1 to the next one's port 0.
            for (size_t k = 0; k + 1 < c.members; ++k)
                if (!cable || cable(c.serials[k], 1, c.serials[k + 1], 0, 1) != MORVAK_USBSIM_OK)
                    return nullptr;
            c.handle = openListed(c.serials[0] + kCombinedOffset);
        } else {
            if (kind.road == Road::HostMade
                && (!cable || cable(c.serials[0], 0, c.serials[1], 1, 1) != MORVAK_USBSIM_OK))
                return nullptr;
            c.handle = morvak_hw_devicelist_create_and_open_combined_device(
                alone.data(), static_cast<uint32_t>(alone.size()));
            for (uint32_t h : alone)
                morvak_hw_object_close(h);
        }
        if (!c.handle || morvak_hw_oscilloscope_get_channel_count(c.handle) != c.allChannels())
            return nullptr;
        morvak_hw_object_set_event_callback(c.handle, hear, &c.heard);
        return &c;
    }

    uint32_t openListed(uint32_t serial)
    {
        uint32_t item = 0;
        for (int round = 0; round < 400 && !item; ++round) {
            morvak_hw_devicelist_update();
            item = morvak_hw_devicelist_get_item_by_serial_number(serial);
            if (!item)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!item)
            return 0;
        const uint32_t scope = morvak_hw_devicelistitem_open_oscilloscope(item);
        morvak_hw_object_close(item);
        return scope;
    }

    Control control;
    std::unique_ptr<Combination> combination;
    uint32_t nextSerial = 52000;
};

Bench* const bench = static_cast<Bench*>(::testing::AddGlobalTestEnvironment(new Bench));

// The shift (within five samples) that best lays b over a, and the mean distance there.
struct Fit {
    int shift = 0;
    double distance = 1e9;
};
Fit bestFit(const std::vector<float>& a, const std::vector<float>& b)
{
    Fit best;
    for (int s = -5; s <= 5; ++s) {
        double sum = 0.0;
        size_t n = 0;
        for (size_t i = 10; i + 10 < a.size(); ++i) {
            sum += std::fabs(a[i] - b[static_cast<size_t>(static_cast<int>(i) + s)]);
            ++n;
        }
        if (n && sum / double(n) < best.distance)
            best = {s, sum / double(n)};
    }
    return best;
}

// Blocks of alternating settings (variant 0 and 1) on the combination.
class Blocks {
public:
    explicit Blocks(Combination& c) : m_c(c) { }

    // The settings no block changes.
    void setUp()
    {
        const uint32_t h = m_c.handle;
        const uint16_t all = m_c.allChannels();
        morvak_hw_oscilloscope_set_measure_mode(h, 2);
        morvak_hw_oscilloscope_set_record_length(h, kLength);
        morvak_hw_oscilloscope_set_pre_sample_ratio(h, 0.0);
        morvak_hw_oscilloscope_trigger_set_timeout(h, -1.0);
        const uint16_t trigger = m_c.firstChannelOf(kTriggerMember);
        for (uint16_t ch = 0; ch < all; ++ch) {
            morvak_hw_oscilloscope_channel_set_enabled(h, ch, 1);
            morvak_hw_oscilloscope_channel_set_coupling(h, ch, 1);
            morvak_hw_oscilloscope_channel_set_range(h, ch, 2.0);
            morvak_hw_oscilloscope_channel_trigger_set_enabled(h, ch, ch == trigger);
        }
        morvak_hw_oscilloscope_channel_trigger_set_kind(h, trigger, 1);
    }

    // One block of variant v: its settings, a start, its end and the read, checked; `hit` is
    // asked as it waits whether the row's fault was met (the block then gets the shorter bound).
    template <typename Hit>
    Block run(int v, Hit hit)
    {
        Block block;
        const uint32_t h = m_c.handle;
        bool accepted = true;
        auto took = [&](const char* what) {
            const int32_t status = morvak_hw_get_last_status();
            if (status >= 0)
                return;
            accepted = false;
            block.what += std::string(" ") + what + ":" + std::to_string(status);
        };
        const double rate = v ? 2e5 : 1e5;
        morvak_hw_oscilloscope_set_sample_rate(h, rate);
        took("rate");
        std::array<double, kMostMembers> ch2Range {};
        for (size_t k = 0; k < m_c.members; ++k) {
            ch2Range[k]
                = morvak_hw_oscilloscope_channel_set_range(h, m_c.firstChannelOf(k) + 1, v ? 0.2 : 2.0);
            took("range");
        }
        // Relative to the range: 0.5 is 0 V, 0.6 0.4 V (CH1 stays on 2 V).
        morvak_hw_oscilloscope_channel_trigger_set_level(h, m_c.firstChannelOf(kTriggerMember), 0,
                                                         v ? 0.6 : 0.5);
        took("level");
        {
            std::lock_guard<std::mutex> lock(m_c.heard.mutex);
            m_c.heard.dataReady = 0;
            m_c.heard.aborted = 0;
        }
        if (!morvak_hw_oscilloscope_start(h)) {
            block.what += " start:" + std::to_string(morvak_hw_get_last_status());
            return block;
        }
        bool ready = false;
        {
            const auto begun = std::chrono::steady_clock::now();
            std::unique_lock<std::mutex> lock(m_c.heard.mutex);
            auto end
                = [&] { return m_c.heard.dataReady > 0 || m_c.heard.aborted > 0 || m_c.heard.removed > 0; };
            bool ended = end();
            while (!ended) {
                const auto waited = std::chrono::steady_clock::now() - begun;
                if (waited > kEndBound || (waited > kHitEndBound && hit()))
                    break;
                ended = m_c.heard.changed.wait_for(lock, std::chrono::milliseconds(50), end);
            }
            ready = m_c.heard.dataReady > 0;
            if (!ended)
                block.hung = true;
            if (m_c.heard.aborted > 0)
                block.what += " aborted";
            if (m_c.heard.removed > 0)
                block.what += " removed";
        }
        if (block.hung) {
            block.what += " never ended";
            morvak_hw_oscilloscope_stop(h);
            return block;
        }
        const uint16_t all = m_c.allChannels();
        std::vector<std::vector<float>> samples(all, std::vector<float>(kLength, NAN));
        std::vector<float*> buffers;
        for (auto& channel : samples)
            buffers.push_back(channel.data());
        const uint64_t count
            = ready ? morvak_hw_oscilloscope_get_data(h, buffers.data(), all, 0, kLength) : 0;
        morvak_hw_oscilloscope_stop(h);
        if (count == 0)
            return block;
        auto off = [&](const std::string& text) {
            if (!block.wrong)
                block.what += " " + text;
            block.wrong = accepted;
        };
        for (size_t k = 0; k < m_c.members; ++k) {
            const uint16_t first = m_c.firstChannelOf(k);
            for (uint16_t c = 1; c < m_c.channels[k]; ++c) {
                const double range = c == 1 ? ch2Range[k] : 2.0;
                const double expected = std::clamp(levelOf(k, c), -range, range);
                const double tolerance = 0.05 * range + 0.01;
                for (uint64_t i = 0; i < count && i < kLength; ++i)
                    if (!std::isfinite(samples[first + c][i])
                        || std::fabs(samples[first + c][i] - expected) > tolerance) {
                        off("member " + std::to_string(k) + " CH" + std::to_string(c + 1) + "["
                            + std::to_string(i) + "]=" + std::to_string(samples[first + c][i]) + "("
                            + std::to_string(expected) + ")");
                        break;
                    }
            }
            for (uint64_t i = 0; i < count && i < kLength; ++i)
                if (!(std::fabs(samples[first][i]) <= kSineVolts + 0.1)) {
                    off("member " + std::to_string(k) + " CH1[" + std::to_string(i)
                        + "]=" + std::to_string(samples[first][i]));
                    break;
                }
        }
        if (count == kLength) {
            // The trigger member's CH1 is the sine (its amplitude over the whole periods), and
            // every member's CH1 is its curve within a sample.
            const std::vector<float>& reference = samples[m_c.firstChannelOf(kTriggerMember)];
            const auto n = static_cast<size_t>(std::floor(kLength * kSineHz / rate) * rate / kSineHz);
            double re = 0.0, im = 0.0;
            for (size_t i = 0; i < n; ++i) {
                const double w = 2.0 * M_PI * kSineHz * static_cast<double>(i) / rate;
                re += reference[i] * std::cos(w);
                im -= reference[i] * std::sin(w);
            }
            const double seen = 2.0 * std::sqrt(re * re + im * im) / static_cast<double>(n);
            if (!(std::fabs(seen - kSineVolts) <= 0.03 * kSineVolts))
                off("trigger member's CH1 amplitude " + std::to_string(seen));
            for (size_t k = 0; k < m_c.members; ++k) {
                if (k == kTriggerMember)
                    continue;
                const Fit fit = bestFit(reference, samples[m_c.firstChannelOf(k)]);
                if (std::abs(fit.shift) > 1 || fit.distance > 0.03)
                    off("member " + std::to_string(k) + " CH1 off by " + std::to_string(fit.shift)
                        + " samples (" + std::to_string(fit.distance) + " V)");
            }
        }
        block.delivered = accepted && count == kLength && !block.wrong;
        if (!block.delivered && count != kLength)
            block.what += " read " + std::to_string(count);
        return block;
    }

private:
    Combination& m_c;
};

class CombinedFailureWalk : public ::testing::TestWithParam<Row> { };

TEST_P(CombinedFailureWalk, EveryPositionOfABlockCostsAtMostThatBlock)
{
    auto count = simulator<morvak_usbsim_transfer_count_fn>("morvak_usbsim_transfer_count");
    ASSERT_TRUE(bench->control.complete() && count)
        << "the simulator's control is not there: is the drop-in first on the library path?";
    const Row row = GetParam();
    const Kind& kind = kinds()[row.kind];
    const FaultKind& faultKind = faultKinds()[row.fault];
    const std::string name = kindName(kind) + " member " + std::to_string(row.member) + " ("
        + (isMaster(kind, row.member) ? "master" : "slave") + ") " + faultKind.name;

    const auto never = [] { return false; };
    Combination* c = bench->open(row.kind);
    ASSERT_NE(c, nullptr) << kindName(kind) << " did not open";
    auto blocks = std::make_unique<Blocks>(*c);
    blocks->setUp();

    // The combination measures variant 0 right; one that does not is replaced (and says so).
    std::string replaced, unhealthy;
    auto healthy = [&](uint64_t position) {
        const Block first = blocks->run(0, never);
        if (first.delivered)
            return true;
        replaced += " " + std::to_string(position);
        unhealthy = first.what;
        bench->drop();
        c = bench->open(row.kind);
        if (!c)
            return false;
        blocks = std::make_unique<Blocks>(*c);
        blocks->setUp();
        const Block one = blocks->run(1, never);
        const Block zero = blocks->run(0, never);
        unhealthy += " then" + one.what + " /" + zero.what;
        return one.delivered && zero.delivered;
    };
    ASSERT_TRUE(healthy(0)) << kindName(kind) << " does not measure without a fault:" << unhealthy;
    const Block warm = blocks->run(1, never);
    ASSERT_TRUE(warm.delivered && healthy(0))
        << kindName(kind) << " does not measure without a fault:" << warm.what << unhealthy;

    // The recording: a block of variant 1 after one of variant 0, on the member's own count.
    const uint32_t serial = c->serials[row.member];
    uint64_t before = 0, after = 0;
    ASSERT_EQ(count(serial, faultKind.account, &before), MORVAK_USBSIM_OK);
    const Block recorded = blocks->run(1, never);
    ASSERT_EQ(count(serial, faultKind.account, &after), MORVAK_USBSIM_OK);
    ASSERT_TRUE(recorded.delivered) << kindName(kind) << " recorded block:" << recorded.what;
    const uint64_t positions = after - before;

    std::string table;
    int wrong = 0, stuck = 0, hung = 0, lostMost = 0;
    // MORVAK_WALK_STRIDE=k walks every k-th position only (a sanitizer's run), from
    // MORVAK_WALK_FIRST (1 by default).
    // A chain's row walks every row.every-th of the positions walked (see rows()).
    const uint64_t stride = std::max<uint64_t>(1, envNumber("MORVAK_WALK_STRIDE", 1)) * row.every;
    const uint64_t firstPosition = std::max<uint64_t>(1, envNumber("MORVAK_WALK_FIRST", 1)) + row.first - 1;
    for (uint64_t p = firstPosition; p <= positions; p += stride) {
        if (!healthy(p)) {
            ADD_FAILURE() << name << " does not measure after " << faultText(faultKind, p - stride) << ":"
                          << unhealthy;
            break;
        }
        const uint32_t target = c->serials[row.member];
        const std::string fault = faultText(faultKind, p);
        ASSERT_EQ(bench->control.setFault(target, fault.c_str()), MORVAK_USBSIM_OK);
        auto met = [&] { return bench->control.unmet(target) == 0; };
        // Blocks alternate from variant 1 until the fault is met (at most three), then two more.
        std::vector<Block> seen;
        int hit = -1;
        for (int m = 0; hit < 0 ? m < 3 : m <= hit + 2; ++m) {
            seen.push_back(blocks->run((m + 1) % 2, [&] { return hit < 0 && met(); }));
            if (hit < 0 && met())
                hit = m;
            if (morvak_hw_object_is_removed(c->handle))
                break;
        }
        char mark = '-';
        if (hit >= 0) {
            int lost = 0;
            bool right = false, deliveredWrong = false, silent = false;
            for (int m = 0; m < static_cast<int>(seen.size()); ++m) {
                deliveredWrong = deliveredWrong || seen[m].wrong;
                silent = silent || seen[m].hung;
                if (m < hit)
                    continue;
                if (!right && seen[m].delivered)
                    right = true;
                else if (!right)
                    ++lost;
            }
            lostMost = std::max(lostMost, lost);
            if (deliveredWrong) {
                mark = 'W';
                ++wrong;
            } else if (silent) {
                mark = 'H';
                ++hung;
            } else if (!right || lost > 2) {
                mark = 'S';
                ++stuck;
            } else {
                mark = lost == 0 ? '.' : static_cast<char>('0' + lost);
            }
            std::string what;
            for (const Block& b : seen)
                what += std::string(" [") + (b.delivered ? "ok" : b.wrong ? "WRONG" : "lost") + b.what + "]";
            EXPECT_FALSE(deliveredWrong) << name << " " << fault << ": wrong data delivered:" << what;
            EXPECT_FALSE(silent) << name << " " << fault << ": a block never ended:" << what;
            EXPECT_TRUE(right && lost <= 2)
                << name << " " << fault << ": " << lost << " lost, nothing right after it:" << what;
        } else {
            // Out of the blocks' reach: the combination goes, so that the fault cannot strike later.
            bench->drop();
            c = bench->open(row.kind);
            ASSERT_NE(c, nullptr);
            blocks = std::make_unique<Blocks>(*c);
            blocks->setUp();
        }
        table += mark;
    }
    EXPECT_TRUE(healthy(positions + 1)) << name << " does not measure after the walk:" << unhealthy;
    std::printf("WALK %-22s member %zu %-6s %-8s %3llu positions  wrong %2d  hung %2d  "
                "stuck %2d  most lost %d  |%s|%s%s\n",
                kindName(kind).c_str(), row.member, isMaster(kind, row.member) ? "master" : "slave",
                faultKind.name, static_cast<unsigned long long>(positions), wrong, hung, stuck, lostMost,
                table.c_str(), replaced.empty() ? "" : "  replaced before", replaced.c_str());
}

INSTANTIATE_TEST_SUITE_P(Kinds, CombinedFailureWalk, ::testing::ValuesIn(rows()), rowName);

} // namespace
} // namespace combined_failure_walk_test
