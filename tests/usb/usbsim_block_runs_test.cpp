// The simulated block boards (QJ2, QJ3, QJ6, QJ9, QP2) on a bus whose clock moves only when the test
// moves it, reached through the C interface and the library's own product table: a block ends on
// a forced trigger or its time-out however long it has been armed, inside the boards' trigger
// search reach and far beyond it, alone and in the pairs the families combine into; a block
// triggers on the first edge after its arming however far off, and a force before an edge found
// ahead of the bus time still ends it; a block whose ring went round before its trigger tells
// the valid pre-samples its ring holds as far as its family can tell them, never more (the QJ6 all
// of them, the QJ3 and QJ2 from the ring's start on), and a QJ3 record that runs on over its
// ring's start holds what it recorded there; a run that was stopped sends none of its notices
// after the next packet; a trigger status register tells the run in progress; and a board's run
// is its one record of whether the block still acquires and still waits for its trigger.
#include "boards/readout.h"
#include "eventually.h"
#include "fx2.h"
#include "simcontrol.h"
#include "simfixture.h"

#include "libmorvakhw.h"
#include "usb/deviceinfo.h"
#include "usb/usbio.h"

#include "drivers/producttable.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <numbers>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace Morvak;
using namespace std::chrono_literals;

class SimBlockRuns : public SimUsbTest {
protected:
    void SetUp() override
    {
        clock = std::make_shared<UsbSim::ManualClock>(std::chrono::milliseconds(200));
        start(clock);
        // The boards are ready at once: the drivers' settling pauses cost nothing here (and must
        // not move the bus clock, which only the test moves).
        setUsbSleeper([](std::chrono::microseconds) {});
        morvak_hw_init();
        morvak_hw_devicelist_set_usb_hotplug_detect_enabled(0);
    }
    void TearDown() override
    {
        if (scope)
            morvak_hw_object_close(scope);
        morvak_hw_fini();
        setUsbSleeper(nullptr);
        SimUsbTest::TearDown();
    }

    // Plugs the board, gives it its firmware as its record's loader does, lists it and opens its
    // oscilloscope; 0 when any step failed.
    uint32_t openBoard(const std::string& token, uint32_t serial,
                       std::shared_ptr<UsbSim::InputSignals> inputs = nullptr)
    {
        UsbSim::BoardOptions options;
        options.serial = serial;
        if (inputs)
            options.inputs = std::move(inputs);
        const uint64_t plugged = bus->plug((*UsbSim::BoardRegistry::instance().find(token))(options));
        bus->drain();
        {
            const std::shared_ptr<USBIO> boot = USBIO::open(entryOf(plugged));
            const DeviceInfo* info = findDeviceInfoUSB(boot->productId());
            if (!info || !(info->usb->isFirmwareRunning(boot) || info->usb->loadFirmware(boot)))
                return 0;
        }
        bus->drain();
        device = bus->devices().back().device_id;
        morvak_hw_devicelist_update();
        bus->drain();
        const uint32_t item = morvak_hw_devicelist_get_item_by_serial_number(serial);
        if (item == 0)
            return 0;
        scope = morvak_hw_devicelistitem_open_oscilloscope(item);
        morvak_hw_object_close(item);
        return scope;
    }

    // An FPGA register of the board opened last, as the host would read it now.
    uint8_t fpgaRegister(uint16_t address)
    {
        uint8_t value = 0;
        bus->find(device)->withModel<UsbSim::Fx2Firmware>([&](UsbSim::Fx2Firmware& firmware) {
            value = std::as_const(firmware.board().registers().readMap)[address];
        });
        return value;
    }

    // A block of CH1 alone: at once when trigger is false, else on a rising CH1 edge at `level` of
    // the range; the board's default input (a sine of a quarter of the range) crosses half the range
    // at once and never reaches 95 %.
    void setBlock(double rate, uint64_t length, bool trigger, double timeout, double level = 0.95)
    {
        morvak_hw_oscilloscope_set_measure_mode(scope, 2);
        morvak_hw_oscilloscope_set_sample_rate(scope, rate);
        morvak_hw_oscilloscope_set_record_length(scope, length);
        morvak_hw_oscilloscope_set_pre_sample_ratio(scope, 0.0);
        const uint16_t channels = morvak_hw_oscilloscope_get_channel_count(scope);
        for (uint16_t c = 0; c < channels; ++c) {
            morvak_hw_oscilloscope_channel_set_enabled(scope, c, c == 0);
            morvak_hw_oscilloscope_channel_trigger_set_enabled(scope, c, trigger && c == 0);
        }
        if (trigger) {
            morvak_hw_oscilloscope_channel_trigger_set_kind(scope, 0, 1);
            morvak_hw_oscilloscope_channel_trigger_set_level_mode(scope, 0, 0);
            morvak_hw_oscilloscope_channel_trigger_set_level(scope, 0, 0, level);
        }
        morvak_hw_oscilloscope_trigger_set_timeout(scope, timeout);
    }

    // A block of `length` samples at `rate`, half of them before a rising edge through 0 V on
    // channel `trigger` (every range 2 V, so a square of 1 V crosses the level at its edges);
    // channels 0 to enabled - 1 on.
    void setSquareBlock(double rate, uint64_t length, uint16_t trigger, uint16_t enabled, double timeout)
    {
        morvak_hw_oscilloscope_set_measure_mode(scope, 2);
        const uint16_t channels = morvak_hw_oscilloscope_get_channel_count(scope);
        for (uint16_t c = 0; c < channels; ++c) {
            morvak_hw_oscilloscope_channel_set_enabled(scope, c, c < enabled);
            morvak_hw_oscilloscope_channel_set_range(scope, c, 2.0);
            morvak_hw_oscilloscope_channel_trigger_set_enabled(scope, c, c == trigger);
        }
        morvak_hw_oscilloscope_set_sample_rate(scope, rate);
        morvak_hw_oscilloscope_set_record_length(scope, length);
        morvak_hw_oscilloscope_set_pre_sample_ratio(scope, 0.5);
        morvak_hw_oscilloscope_channel_trigger_set_kind(scope, trigger, 1);
        morvak_hw_oscilloscope_channel_trigger_set_level_mode(scope, trigger, 0);
        morvak_hw_oscilloscope_channel_trigger_set_level(scope, trigger, 0, 0.5);
        morvak_hw_oscilloscope_trigger_set_timeout(scope, timeout);
    }

    // Moves the bus clock on to the next time at `phase` of a period of a signal of frequency f.
    void toPhase(double f, double phase)
    {
        const double now = std::chrono::duration<double>(clock->now()).count();
        const double at = (std::ceil(now * f - phase) + phase) / f;
        clock->advance(std::chrono::duration_cast<UsbSim::Nanos>(std::chrono::duration<double>(at - now)));
    }

    // Whether data ready reaches the host within a few seconds (the event the bus clock raised
    // travels on the library's threads).
    bool dataReady()
    {
        for (int i = 0; i < 2500; ++i) {
            if (morvak_hw_oscilloscope_is_data_ready(scope))
                return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    // The data-ready events the boards raised so far.
    size_t dataReadyEvents()
    {
        const auto lines = bus->transcriptLines();
        return size_t(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("event 4") != std::string::npos;
        }));
    }

    // Plugs a pair (serials 8401 and 8402), cables it as its kind is cabled and opens it as one
    // instrument: the entry the list update found, or the host's combination of the two.
    uint32_t openPair(const char* devices, bool cabled, bool lines, bool found)
    {
        std::string error;
        control = std::make_shared<UsbSim::SimControl>(bus);
        if (!control->plug(devices, error))
            return 0;
        if (cabled && !bus->cable(8401, 1, 8402, 0, true, error))
            return 0;
        if (lines && !bus->cable(8401, 0, 8402, 1, true, error))
            return 0;
        for (int round = 0; round < 50; ++round) {
            morvak_hw_devicelist_update();
            bus->drain();
        }
        if (found) {
            const uint32_t item = morvak_hw_devicelist_get_item_by_serial_number(8401 + 10000000);
            scope = item ? morvak_hw_devicelistitem_open_oscilloscope(item) : 0;
            if (item)
                morvak_hw_object_close(item);
            return scope;
        }
        uint32_t handles[2] {};
        for (int k = 0; k < 2; ++k) {
            const uint32_t item = morvak_hw_devicelist_get_item_by_serial_number(8401 + uint32_t(k));
            handles[k] = item ? morvak_hw_devicelistitem_open_oscilloscope(item) : 0;
            if (item)
                morvak_hw_object_close(item);
        }
        if (handles[0] && handles[1])
            scope = morvak_hw_devicelist_create_and_open_combined_device(handles, 2);
        for (const uint32_t h : handles)
            if (h)
                morvak_hw_object_close(h);
        return scope;
    }

    std::shared_ptr<UsbSim::ManualClock> clock;
    std::shared_ptr<UsbSim::SimControl> control;
    uint32_t scope = 0;
    uint64_t device = 0; // the board running its firmware
};

// How far each board searches for a trigger from its arming (samples) at the rate of its row.
struct Reach {
    const char* token;
    double rate;
    double searchSamples;
};

constexpr Reach kReaches[] = {
    {"qj2", 1e8, double(1u << 20)}, {"qj6", 2e8, double(1u << 22)}, {"qj9", 5e7, double(1u << 22)},
    {"qp2", 5e7, double(1u << 22)}, {"qj3", 1e8, double(1u << 22)},
};

struct EndRow {
    Reach board;
    bool force;   // else the time-out
    double reach; // where the force or time-out lies, in the board's reaches from the arming
};

void PrintTo(const EndRow& row, std::ostream* out)
{
    *out << row.board.token << (row.force ? " forced" : " timed out") << " at " << row.reach << " reaches";
}

class SimBlockEnds : public SimBlockRuns, public ::testing::WithParamInterface<EndRow> { };

// The block's wait ends at the force or the time-out, at a quarter of the reach and at three
// reaches; its data ready follows within the record's length.
TEST_P(SimBlockEnds, AForceOrTimeOutEndsTheWaitInsideAndBeyondTheSearchReach)
{
    const EndRow& row = GetParam();
    ASSERT_NE(openBoard(row.board.token, 8301), 0u);
    const double seconds = row.reach * row.board.searchSamples / row.board.rate;
    const auto at = std::chrono::duration_cast<UsbSim::Nanos>(std::chrono::duration<double>(seconds));
    setBlock(row.board.rate, 1000, true, row.force ? -1.0 : seconds);
    ASSERT_TRUE(morvak_hw_oscilloscope_start(scope));
    if (row.force) {
        clock->advance(at);
        ASSERT_FALSE(morvak_hw_oscilloscope_is_data_ready(scope)) << "nothing triggers before the force";
        ASSERT_TRUE(morvak_hw_oscilloscope_force_trigger(scope));
    }
    clock->advance((row.force ? UsbSim::Nanos(0) : at) + 1ms);
    ASSERT_TRUE(dataReady());
    // Not by the channel (the QJ2 reports a force and a time-out alike).
    EXPECT_TRUE(morvak_hw_oscilloscope_is_force_triggered(scope)
                || morvak_hw_oscilloscope_is_timeout_triggered(scope));
}

std::vector<EndRow> endRows()
{
    std::vector<EndRow> rows;
    for (const Reach& board : kReaches)
        for (const bool force : {true, false})
            for (const double reach : {0.25, 3.0})
                rows.push_back({board, force, reach});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(EveryBlockBoard, SimBlockEnds, ::testing::ValuesIn(endRows()),
                         [](const ::testing::TestParamInfo<EndRow>& info) {
                             return std::string(info.param.board.token)
                                 + (info.param.force ? "_force" : "_timeout")
                                 + (info.param.reach < 1 ? "_inside" : "_beyond");
                         });

// The pairs of the families that combine: a QJ6 cable pair (found by the list update), a QJ2 + QJ9
// pair with its trigger lines cabled and a wireless QJ6 pair (joined by the host). The block
// triggers on the first unit's CH1 (never reached) at a rate both take; each unit's reach is its
// search reach at that rate, the pair's the longer.
struct PairReach {
    const char* name;
    const char* devices; // serials 8401 and 8402
    bool cabled;         // a QJ6 cable between the units' combination ports
    bool lines;          // a cable between the units' trigger line sockets
    bool found;          // listed as one instrument by the update (else joined by the host)
    double rate;
    double searchSamples;
};

constexpr PairReach kPairs[] = {
    {"qj6_cable", "qj6:8401,qj6:8402", true, false, true, 2e8, double(1u << 22)},
    {"qj9_qj2", "qj9:8401,qj2:8402", false, true, false, 5e7, double(1u << 22)},
    {"qj6_wireless", "qj6:8401+wtm,qj6:8402+wtm", false, false, false, 1e8, double(1u << 22)},
};

// Every kind of pair, for a slow edge: the pairs above, a QJ3 cable pair and a wireless QJ3 + QJ6,
// each triggered on its master's CH1, and the cable pairs on their slave's CH1 too (the slave
// searches its own channel and sends its edge over the cable, which the master, armed last, takes
// from its arming when it came before; the edge is stamped on the chain's counter the master's
// arming restarted, so the members' records align).
struct EdgePair {
    PairReach pair;
    uint16_t masterChannel; // the master's CH1 among the combined channels
    bool synchronises;      // a start first measures the chain's synchronisation on bus time
    int slaveChannel = -1;  // the slave's CH1 among them, for a cable pair
};

constexpr EdgePair kEdgePairs[] = {
    {kPairs[0], 2, false, 0},
    {kPairs[1], 0, false, 4},
    {kPairs[2], 0, false},
    {{"qj3_cable", "qj3:8401,qj3:8402", true, false, true, 1e8, 4e6}, 0, true, 4},
    {{"qj3_qj6_wireless", "qj3:8401+wtm,qj6:8402+wtm", false, false, false, 1e8, double(1u << 22)}, 0, false},
};

struct PairEndRow {
    PairReach pair;
    bool force;
    double reach;
};

void PrintTo(const PairEndRow& row, std::ostream* out)
{
    *out << row.pair.name << (row.force ? " forced" : " timed out") << " at " << row.reach << " reaches";
}

class SimPairEnds : public SimBlockRuns, public ::testing::WithParamInterface<PairEndRow> { };

// As alone: the pair's block ends at the force or the time-out, inside the reach and beyond it.
TEST_P(SimPairEnds, AForceOrTimeOutEndsThePairsWaitInsideAndBeyondTheSearchReach)
{
    const PairEndRow& row = GetParam();
    ASSERT_NE(openPair(row.pair.devices, row.pair.cabled, row.pair.lines, row.pair.found), 0u);
    const double seconds = row.reach * row.pair.searchSamples / row.pair.rate;
    const auto at = std::chrono::duration_cast<UsbSim::Nanos>(std::chrono::duration<double>(seconds));
    setBlock(row.pair.rate, 1000, true, row.force ? -1.0 : seconds);
    const uint16_t channels = morvak_hw_oscilloscope_get_channel_count(scope);
    for (uint16_t c = 0; c < channels; ++c)
        morvak_hw_oscilloscope_channel_set_enabled(scope, c, 1);
    ASSERT_TRUE(morvak_hw_oscilloscope_start(scope));
    if (row.force) {
        clock->advance(at);
        ASSERT_FALSE(morvak_hw_oscilloscope_is_data_ready(scope)) << "nothing triggers before the force";
        ASSERT_TRUE(morvak_hw_oscilloscope_force_trigger(scope));
    }
    clock->advance((row.force ? UsbSim::Nanos(0) : at) + 5ms);
    // A time-out longer than a combination's instruments take is the host's own timer, which
    // forces the trigger in real time: the bus clock moves on while the host waits.
    bool ready = false;
    for (const auto begun = std::chrono::steady_clock::now();
         !ready && std::chrono::steady_clock::now() - begun < Morvak::Testing::HANG_GUARD;) {
        ready = morvak_hw_oscilloscope_is_data_ready(scope);
        if (!ready) {
            clock->advance(1ms);
            std::this_thread::sleep_for(2ms);
        }
    }
    EXPECT_TRUE(ready);
}

std::vector<PairEndRow> pairRows()
{
    std::vector<PairEndRow> rows;
    for (const PairReach& pair : kPairs)
        for (const bool force : {true, false})
            for (const double reach : {0.25, 3.0})
                rows.push_back({pair, force, reach});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(EveryPair, SimPairEnds, ::testing::ValuesIn(pairRows()),
                         [](const ::testing::TestParamInfo<PairEndRow>& info) {
                             return std::string(info.param.pair.name)
                                 + (info.param.force ? "_force" : "_timeout")
                                 + (info.param.reach < 1 ? "_inside" : "_beyond");
                         });

// ---- A slow edge ----
// A square of 1 V through 0 V on CH1 and a rising CH1 trigger at 0 V, record 10,000 with half of
// it before the trigger: a real instrument triggers on the first rising edge after its arming,
// however far off, so every block ends within one period of its arming, triggered by the channel,
// with the edge in the middle of its record. The square's period is twice the board's search
// reach at its row's rate (the edge often lies beyond it) or an eighth of it; the blocks are armed
// at three phases of the period; without a time-out, or with one that must not pre-empt the edge
// (three periods, 0.1 s at least, where the instrument counts it).
struct SlowEdgeRow {
    const char* name;
    const char* token; // the board alone
    double rate;
    double reach;                          // the search reach (samples) at that rate
    bool longPeriod;                       // twice the reach, else an eighth
    bool bounded;                          // a time-out, else none
    const struct EdgePair* pair = nullptr; // the pair kind, when not alone
    bool onSlave = false;                  // triggered on the pair's slave's CH1
};

void PrintTo(const SlowEdgeRow& row, std::ostream* out)
{
    *out << row.name << (row.longPeriod ? " long period" : " short period")
         << (row.bounded ? " with a time-out" : " without a time-out")
         << (row.onSlave ? " on the slave" : "");
}

class SimSlowEdge : public SimBlockRuns, public ::testing::WithParamInterface<SlowEdgeRow> {
protected:
    static constexpr uint64_t kLength = 10000;

    double frequency() const
    {
        const SlowEdgeRow& row = GetParam();
        return row.rate / (row.longPeriod ? 2.0 * row.reach : row.reach / 8.0);
    }

    // The block board alone, or the pair, with the square on (every unit's) CH1.
    uint32_t open()
    {
        const SlowEdgeRow& row = GetParam();
        const UsbSim::InputSignal square {UsbSim::Waveform::Square, frequency(), 1.0, 0.0};
        if (!row.pair) {
            auto inputs = std::make_shared<UsbSim::InputSignals>();
            inputs->set(1, square);
            return openBoard(row.token, 8304, inputs);
        }
        const PairReach& pair = row.pair->pair;
        if (!openPair(pair.devices, pair.cabled, pair.lines, pair.found))
            return 0;
        std::string error;
        for (const uint32_t serial : {8401u, 8402u})
            if (!control->setSignal(serial, 1, square, error))
                return 0;
        return scope;
    }

    uint16_t triggerChannel() const
    {
        const SlowEdgeRow& row = GetParam();
        if (!row.pair)
            return 0;
        return row.onSlave ? uint16_t(row.pair->slaveChannel) : row.pair->masterChannel;
    }

    void setSquareBlock()
    {
        const SlowEdgeRow& row = GetParam();
        SimBlockRuns::setSquareBlock(row.rate, kLength, triggerChannel(), row.pair ? UINT16_MAX : 1,
                                     row.bounded ? timeout() : -1.0);
    }

    // A board alone counts its time-out itself, on bus time: three periods, and at least 0.1 s
    // (the QJ2 counts its time-out in 10 ms steps). A combination waits for ever and leaves any
    // time-out to the host's timer, which runs on the wall clock while the bus clock moves only
    // when the test moves it: three periods of the wall would race the host's speed at making the
    // records. Its time-out lies beyond the wall time the test program may run at all, so the
    // armed timer is there through every block and never decides one.
    double timeout() const
    {
        const SlowEdgeRow& row = GetParam();
        if (row.pair)
            return 3600.0;
        return std::max(3.0 / frequency(), 0.1);
    }

    // Starts the block; a chain that synchronises its members first (a QJ3 cable pair) does so on
    // bus time, which moves on by itself meanwhile. The bus time when the start returned.
    double startBlock()
    {
        const EdgePair* pair = GetParam().pair;
        std::atomic<bool> done {false};
        std::thread ticker;
        if (pair && pair->synchronises)
            ticker = std::thread([&] {
                while (!done) {
                    clock->advance(100us);
                    std::this_thread::sleep_for(100us);
                }
            });
        const bool started = morvak_hw_oscilloscope_start(scope);
        done = true;
        if (ticker.joinable())
            ticker.join();
        EXPECT_TRUE(started);
        return std::chrono::duration<double>(clock->now()).count();
    }

    // A block armed at `phase`: the bus clock moves on to its first edge and its record's end (and a
    // little more), and the block must have ended there on that edge. A pair's record may hold more
    // samples before its trigger than the host asked for (a wireless pair's alignment margin), and
    // a pair that synchronises first is armed at an unknown phase: for a pair, the first edge after
    // those samples, within two periods of the start's return.
    void blockAt(double phase)
    {
        const SlowEdgeRow& row = GetParam();
        toPhase(frequency(), phase);
        const double armed = std::chrono::duration<double>(clock->now()).count();
        const double started = startBlock();
        const double period = 1.0 / frequency();
        const double edge = row.pair ? started + 2.0 * period : armed + (1.0 - phase) * period;
        const double wait = edge + double(kLength) / row.rate + 0.002 - started;
        clock->advance(std::chrono::duration_cast<UsbSim::Nanos>(std::chrono::duration<double>(wait)));
        // The bus time decides the block; the wall only bounds how long a slow host may take to
        // report it.
        bool ready = false;
        const auto deadline = std::chrono::steady_clock::now() + Morvak::Testing::HANG_GUARD;
        while (!ready && std::chrono::steady_clock::now() < deadline) {
            ready = morvak_hw_oscilloscope_is_data_ready(scope);
            if (!ready)
                std::this_thread::sleep_for(2ms);
        }
        if (!ready) {
            ADD_FAILURE() << "armed at phase " << phase << ": no data ready by its first edge";
            morvak_hw_oscilloscope_stop(scope);
            return;
        }
        EXPECT_FALSE(morvak_hw_oscilloscope_is_force_triggered(scope)) << "phase " << phase;
        EXPECT_FALSE(morvak_hw_oscilloscope_is_timeout_triggered(scope)) << "phase " << phase;
        // Every channel's buffer: a combination reads its members together.
        const uint16_t channels = morvak_hw_oscilloscope_get_channel_count(scope);
        std::vector<std::vector<float>> data(channels, std::vector<float>(kLength));
        std::vector<float*> buffers;
        for (auto& channel : data)
            buffers.push_back(channel.data());
        ASSERT_EQ(morvak_hw_oscilloscope_get_data(scope, buffers.data(), channels, 0, kLength), kLength);
        const std::vector<float>& trigger = data[triggerChannel()];
        EXPECT_LT(trigger[kLength / 2 - 100], -0.5) << "phase " << phase << ": low before the edge";
        EXPECT_GT(trigger[kLength / 2 + 100], 0.5) << "phase " << phase << ": high after it";
        // A cable pair's other member sees the same square: its record, aligned on the chain's
        // timestamps, shows the same edge.
        if (row.pair && row.pair->slaveChannel >= 0) {
            const std::vector<float>& other
                = data[row.onSlave ? row.pair->masterChannel : uint16_t(row.pair->slaveChannel)];
            EXPECT_LT(other[kLength / 2 - 100], -0.5) << "phase " << phase << ": the other member, before";
            EXPECT_GT(other[kLength / 2 + 100], 0.5) << "phase " << phase << ": the other member, after";
        }
    }
};

TEST_P(SimSlowEdge, EveryBlockTriggersOnTheFirstEdgeAfterItsArmingHoweverFar)
{
    ASSERT_NE(open(), 0u);
    setSquareBlock();
    for (const double phase : {0.1, 0.4, 0.7})
        blockAt(phase);
}

std::vector<SlowEdgeRow> slowEdgeRows()
{
    std::vector<SlowEdgeRow> rows;
    for (const Reach& board : kReaches)
        for (const bool longPeriod : {true, false})
            for (const bool bounded : {false, true})
                rows.push_back(
                    {board.token, board.token, board.rate, board.searchSamples, longPeriod, bounded});
    for (const EdgePair& edgePair : kEdgePairs) {
        const PairReach& pair = edgePair.pair;
        for (const bool onSlave : {false, true})
            for (const bool longPeriod : {true, false})
                for (const bool bounded : {false, true})
                    if (!onSlave || edgePair.slaveChannel >= 0)
                        rows.push_back({pair.name, nullptr, pair.rate, pair.searchSamples, longPeriod,
                                        bounded, &edgePair, onSlave});
    }
    return rows;
}

std::string slowEdgeName(const ::testing::TestParamInfo<SlowEdgeRow>& info)
{
    return std::string(info.param.name) + (info.param.onSlave ? "_slave" : "")
        + (info.param.longPeriod ? "_long" : "_short") + (info.param.bounded ? "_timeout" : "_forever");
}

INSTANTIATE_TEST_SUITE_P(EveryBlockBoard, SimSlowEdge, ::testing::ValuesIn(slowEdgeRows()), slowEdgeName);

class SimForceAhead : public SimBlockRuns, public ::testing::WithParamInterface<const char*> { };

// A force ends a block before its edge even where the board's search found that edge ahead of the
// bus time: a 1 Hz square on CH1 at 1 MS/s, armed just after a rising edge (the next one 0.95 s on,
// within the search's first look), forced 0.1 s in: the block ends at the force.
TEST_P(SimForceAhead, AForceBeforeAnEdgeFoundAheadEndsTheBlockAtTheForce)
{
    auto inputs = std::make_shared<UsbSim::InputSignals>();
    inputs->set(1, {UsbSim::Waveform::Square, 1.0, 1.0, 0.0});
    ASSERT_NE(openBoard(GetParam(), 8305, inputs), 0u);
    setBlock(1e6, 1000, true, -1.0, 0.5);
    morvak_hw_oscilloscope_channel_set_range(scope, 0, 2.0);
    const double now = std::chrono::duration<double>(clock->now()).count();
    clock->advance(std::chrono::duration_cast<UsbSim::Nanos>(
        std::chrono::duration<double>(std::ceil(now) + 0.05 - now)));
    ASSERT_TRUE(morvak_hw_oscilloscope_start(scope));
    clock->advance(100ms);
    ASSERT_FALSE(morvak_hw_oscilloscope_is_data_ready(scope)) << "nothing triggers before the force";
    ASSERT_TRUE(morvak_hw_oscilloscope_force_trigger(scope));
    clock->advance(10ms);
    ASSERT_TRUE(dataReady());
    // Not by the channel (the QJ2 reports a force and a time-out alike).
    EXPECT_TRUE(morvak_hw_oscilloscope_is_force_triggered(scope)
                || morvak_hw_oscilloscope_is_timeout_triggered(scope));
}

INSTANTIATE_TEST_SUITE_P(EveryBlockBoard, SimForceAhead,
                         ::testing::Values("qj2", "qj6", "qj9", "qp2", "qj3"));

// A block whose ring goes round between its arming and its trigger: the family, the settings that
// make its ring short, and where its trigger comes. A block of 10,000 samples, half of them before
// the trigger.
constexpr uint64_t kRingLength = 10000;
constexpr uint64_t kRingPre = kRingLength / 2;

struct RingEdge {
    const char* name;
    uint64_t edge;  // samples from the arming to the rising edge
    uint64_t valid; // the valid pre-samples the family can tell of
};

struct RingFamily {
    const char* token;
    double rate;
    uint8_t resolution; // 0: the family's default
    uint16_t channels;  // enabled from CH1 on (the trigger's)
    std::vector<RingEdge> edges;
};

void PrintTo(const RingFamily& family, std::ostream* out)
{
    *out << family.token;
}

std::vector<RingFamily> ringFamilies()
{
    // The QJ6 ring holds the record and 1,024 samples more, and its trigger position carries a flag
    // for a ring that went round: every pre-sample it holds is valid however often it went round.
    constexpr uint64_t qj6 = kRingLength + 1024;
    // The QJ3 ring is its whole memory (2^25 samples a channel with four of 16 bits), recorded
    // from address 48 on at the arming; the trigger's address names a place in it and nothing
    // more, so once the ring has gone round, a trigger less than the pre-samples past address 48
    // can vouch only for the samples from there (those before are filled as never recorded, not
    // delivered as held), and one below 48 for all of them.
    constexpr uint64_t qj3 = uint64_t {1} << 25;
    constexpr uint64_t at48 = 48;
    // The QJ2 memory (262,144 samples at 8 bits) records from address 0 at the arming, and its
    // write position is all it tells: after the memory went round, a trigger less than the
    // pre-samples past address 0 vouches for the samples from there only.
    constexpr uint64_t qj2 = 262144;
    return {
        {"qj6",
         2e8,
         0,
         1,
         {
             {"before the ring went round", 6000, kRingPre},
             {"near the ring's end, not yet round", qj6 - 20, kRingPre},
             {"round once, inside the pre-samples", qj6 + 3000, kRingPre},
             {"round five times, just past the ring's start", 5 * qj6 + 30, kRingPre},
             {"round five times, near the ring's end", 6 * qj6 - 20, kRingPre},
             {"round forty times, at the ring's start", 40 * qj6, kRingPre},
         }},
        {"qj3",
         6.25e6,
         16,
         4,
         {
             {"before the ring went round", 6000, kRingPre},
             {"near the ring's end, its record running on over the ring's start", qj3 - at48 - 20, kRingPre},
             {"round once, below address 48", qj3 - at48 + 20, kRingPre},
             {"round once, inside the pre-samples past address 48", qj3 + 3000, 3000},
             {"round once, past the pre-samples", qj3 + kRingPre + 1000, kRingPre},
         }},
        {"qj2",
         1e8,
         8,
         1,
         {
             {"before the memory went round", 6000, kRingPre},
             {"near the memory's end, not yet round", qj2 - 20, kRingPre},
             {"round once, inside the pre-samples", qj2 + 3000, 3000},
             {"round five times, just past the memory's start", 5 * qj2 + 30, 30},
             {"round five times, near the memory's end", 6 * qj2 - 20, kRingPre},
         }},
    };
}

class SimRingRound : public SimBlockRuns, public ::testing::WithParamInterface<RingFamily> { };

// A block armed on a square's low half whose rising edge comes `edge` samples after the arming: it
// reports as valid the pre-samples its family can tell it holds, never more than it holds; every
// one of them is the square's low level, and the rest of the record before the trigger is the
// fill of samples never recorded, never a level the ring did not hold.
TEST_P(SimRingRound, ABlockTellsTheValidPreSamplesItsRingHoldsHoweverOftenItWentRound)
{
    const RingFamily& family = GetParam();
    auto inputs = std::make_shared<UsbSim::InputSignals>(); // read by the board at each start
    ASSERT_NE(openBoard(family.token, 8306, inputs), 0u);
    ASSERT_GE(morvak_hw_oscilloscope_get_channel_count(scope), family.channels);
    if (family.resolution != 0) {
        ASSERT_EQ(morvak_hw_oscilloscope_set_resolution(scope, family.resolution), family.resolution);
    }
    setSquareBlock(family.rate, kRingLength, 0, family.channels, -1.0);
    morvak_hw_oscilloscope_set_presamples_valid(scope, 1);
    const double rate = morvak_hw_oscilloscope_get_sample_rate(scope);
    ASSERT_EQ(rate, family.rate); // the ring's length in time follows from it
    ASSERT_EQ(morvak_hw_oscilloscope_get_record_length(scope), kRingLength);
    for (const RingEdge& row : family.edges) {
        SCOPED_TRACE(row.name);
        // The square rises at whole periods; armed at three quarters of one, its edge comes a
        // quarter period later.
        const double f = rate / (4.0 * double(row.edge));
        inputs->set(1, {UsbSim::Waveform::Square, f, 1.0, 0.0});
        toPhase(f, 0.75);
        ASSERT_TRUE(morvak_hw_oscilloscope_start(scope));
        clock->advance(std::chrono::duration_cast<UsbSim::Nanos>(
            std::chrono::duration<double>(double(row.edge + kRingLength) / rate + 0.001)));
        ASSERT_TRUE(dataReady());
        EXPECT_FALSE(morvak_hw_oscilloscope_is_force_triggered(scope));
        EXPECT_FALSE(morvak_hw_oscilloscope_is_timeout_triggered(scope));
        // The edge's sample and the memory's word grid may move the trigger by a sample or two.
        const uint64_t valid = morvak_hw_oscilloscope_get_valid_pre_sample_count(scope);
        EXPECT_LE(valid, kRingPre);
        EXPECT_NEAR(double(valid), double(row.valid), 2.0);
        std::vector<float> data(kRingLength);
        ASSERT_EQ(morvak_hw_oscilloscope_get_data_1ch(scope, data.data(), 0, kRingLength), kRingLength);
        const auto held = data.begin() + std::ptrdiff_t(kRingPre - std::min(valid, kRingPre));
        const auto filled = std::find_if(data.begin(), held, [](float v) { return v != 0.0f; });
        EXPECT_EQ(filled, held) << "at " << (filled - data.begin()) << ": not the fill";
        const auto low = std::find_if(held, data.begin() + kRingPre - 10,
                                      [](float v) { return std::abs(v + 1.0f) > 0.1f; });
        EXPECT_EQ(low, data.begin() + kRingPre - 10)
            << "at " << (low - data.begin()) << ": " << *low << ", not the square's low level";
        EXPECT_GT(*std::min_element(data.begin() + kRingPre + 10, data.end()), 0.5);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryRingFamily, SimRingRound, ::testing::ValuesIn(ringFamilies()),
                         [](const ::testing::TestParamInfo<RingFamily>& info) {
                             return std::string(info.param.token);
                         });

void PrintTo(const EdgePair& row, std::ostream* out)
{
    *out << row.pair.name;
}

class SimPairForceAhead : public SimBlockRuns, public ::testing::WithParamInterface<EdgePair> { };

// The same in a cable pair triggered on its master's CH1 (the host forces the master alone): the
// slave took the edge the master found ahead and sent, and takes the force's trigger the master
// sends instead, so every member's block ends at the force, not at the edge that never came.
TEST_P(SimPairForceAhead, AForceBeforeAnEdgeFoundAheadEndsEveryMembersBlockAtTheForce)
{
    const EdgePair& row = GetParam();
    ASSERT_NE(openPair(row.pair.devices, row.pair.cabled, row.pair.lines, row.pair.found), 0u);
    std::string error;
    for (const uint32_t serial : {8401u, 8402u})
        ASSERT_TRUE(control->setSignal(serial, 1, {UsbSim::Waveform::Square, 1.0, 1.0, 0.0}, error)) << error;
    setBlock(1e6, 1000, false, -1.0);
    const uint16_t trigger = row.masterChannel;
    const uint16_t channels = morvak_hw_oscilloscope_get_channel_count(scope);
    for (uint16_t c = 0; c < channels; ++c) {
        morvak_hw_oscilloscope_channel_set_enabled(scope, c, 1);
        morvak_hw_oscilloscope_channel_set_range(scope, c, 2.0);
        morvak_hw_oscilloscope_channel_trigger_set_enabled(scope, c, c == trigger);
    }
    morvak_hw_oscilloscope_channel_trigger_set_kind(scope, trigger, 1);
    morvak_hw_oscilloscope_channel_trigger_set_level_mode(scope, trigger, 0);
    morvak_hw_oscilloscope_channel_trigger_set_level(scope, trigger, 0, 0.5);
    const double now = std::chrono::duration<double>(clock->now()).count();
    clock->advance(std::chrono::duration_cast<UsbSim::Nanos>(
        std::chrono::duration<double>(std::ceil(now) + 0.05 - now)));
    ASSERT_TRUE(morvak_hw_oscilloscope_start(scope));
    clock->advance(100ms);
    ASSERT_FALSE(morvak_hw_oscilloscope_is_data_ready(scope)) << "nothing triggers before the force";
    ASSERT_TRUE(morvak_hw_oscilloscope_force_trigger(scope));
    clock->advance(10ms);
    EXPECT_TRUE(dataReady()) << "every member's block ends at the force";
    morvak_hw_oscilloscope_stop(scope);
}

INSTANTIATE_TEST_SUITE_P(CablePairs, SimPairForceAhead, ::testing::Values(kEdgePairs[0], kEdgePairs[1]),
                         [](const ::testing::TestParamInfo<EdgePair>& info) {
                             return std::string(info.param.pair.name);
                         });

class SimBlockRestart : public SimBlockRuns, public ::testing::WithParamInterface<const char*> { };

// Run A (no trigger, 20,000 samples at 1 MS/s) is stopped 3 ms in; run B waits for a trigger that
// never comes, without a time-out. No data ready comes, even once A's record would have been long
// done.
TEST_P(SimBlockRestart, AStoppedRunSendsNoNoticeAfterTheNextPacket)
{
    ASSERT_NE(openBoard(GetParam(), 8302), 0u);
    setBlock(1e6, 20000, false, -1.0);
    ASSERT_TRUE(morvak_hw_oscilloscope_start(scope));
    clock->advance(3ms);
    ASSERT_TRUE(morvak_hw_oscilloscope_stop(scope));
    const size_t before = dataReadyEvents();
    setBlock(1e6, 20000, true, -1.0);
    ASSERT_TRUE(morvak_hw_oscilloscope_start(scope));
    clock->advance(100ms);
    EXPECT_EQ(dataReadyEvents(), before);
}

INSTANTIATE_TEST_SUITE_P(EveryBlockBoard, SimBlockRestart,
                         ::testing::Values("qj2", "qj6", "qj9", "qp2", "qj3"));

// The boards whose FPGA keeps the trigger status of a block in a register that the host reads at the
// triggered notice (the notice comes while the block still records), and that register's bits.
struct StatusRow {
    const char* token;
    uint16_t address;
    uint8_t channel; // CH1 triggered
    uint8_t forced;
};

void PrintTo(const StatusRow& row, std::ostream* out)
{
    *out << row.token << " register " << row.address;
}

class SimTriggerStatus : public SimBlockRuns, public ::testing::WithParamInterface<StatusRow> { };

// The status describes the run in progress: run A, triggered by CH1, leaves its cause; the packet
// that arms run B (a trigger never reached) clears it, so a triggered notice of A read after B's
// arming finds no cause; B's force gives B's own cause.
TEST_P(SimTriggerStatus, TheTriggerStatusIsClearAfterANewArmingAndHoldsTheRunsCauseAfterItsTrigger)
{
    const StatusRow& row = GetParam();
    ASSERT_NE(openBoard(row.token, 8303), 0u);
    setBlock(1e6, 1000, true, -1.0, 0.5);
    ASSERT_TRUE(morvak_hw_oscilloscope_start(scope));
    clock->advance(5ms);
    ASSERT_TRUE(dataReady());
    EXPECT_EQ(fpgaRegister(row.address), row.channel) << "run A's cause";
    setBlock(1e6, 1000, true, -1.0);
    ASSERT_TRUE(morvak_hw_oscilloscope_start(scope));
    clock->advance(5ms);
    EXPECT_EQ(fpgaRegister(row.address), 0) << "run B, armed and waiting";
    ASSERT_TRUE(morvak_hw_oscilloscope_force_trigger(scope));
    clock->advance(5ms);
    ASSERT_TRUE(dataReady());
    EXPECT_EQ(fpgaRegister(row.address), row.forced) << "run B's cause";
}

INSTANTIATE_TEST_SUITE_P(EveryStatusBoard, SimTriggerStatus,
                         ::testing::Values(StatusRow {"qj9", 2, 0x01, 0x20},
                                           StatusRow {"qp2", 4, 0x01, 0x20}),
                         [](const ::testing::TestParamInfo<StatusRow>& info) { return info.param.token; });

// A block run is the board's one record: from its packet it acquires and waits for its trigger; once
// its record is scheduled it waits no more; a drop (a force measuring the block anew) makes it wait
// again and its dropped job never runs; the scheduled end finishes it, and it no longer acquires.
TEST_F(SimBlockRuns, ARunIsTheBoardsOneRecordOfAcquiringAndWaiting)
{
    const std::shared_ptr<UsbSim::SimDevice> device = bus->find(plug("qj6", 27000));
    ASSERT_TRUE(device);
    UsbSim::BlockRuns runs;
    const auto owner = std::make_shared<int>(0);
    int dropped = 0;
    int ended = 0;
    const auto underLock
        = [&](auto f) { ASSERT_TRUE(device->withModel<UsbSim::DeviceModel>([&](auto&) { f(); })); };
    underLock([&] {
        EXPECT_FALSE(runs.active() || runs.waiting());
        runs.begin(*device);
        EXPECT_TRUE(runs.active() && runs.waiting());
        runs.at(*device, owner, 0.001, [&](UsbSim::SimDevice&) { ++dropped; });
        EXPECT_TRUE(runs.active() && runs.recorded() && !runs.waiting());
        runs.drop(*device);
        EXPECT_TRUE(runs.active() && runs.waiting());
        runs.at(*device, owner, 0.002, [&](UsbSim::SimDevice&) {
            ++ended;
            runs.finished();
        });
    });
    clock->advance(5ms);
    underLock([&] {
        EXPECT_EQ(dropped, 0);
        EXPECT_EQ(ended, 1);
        EXPECT_FALSE(runs.active() || runs.waiting());
        runs.begin(*device);
        EXPECT_TRUE(runs.waiting()) << "a new packet waits for its own trigger";
        runs.end(*device);
        EXPECT_FALSE(runs.active() || runs.waiting());
    });
}

// A bus clock whose timer wakes only when the test says, and then late: every job due by then runs
// at that time, as on a host that could not keep up with its bus clock.
class LateClock final : public UsbSim::SimClock {
public:
    UsbSim::Nanos now() const override { return UsbSim::Nanos(m_now.load()); }
    void sleepFor(UsbSim::Nanos d) override { m_now += d.count(); }
    bool waitFor(Morvak::MutexLock&, std::condition_variable&, UsbSim::Nanos,
                 const std::function<bool()>& pred) override
    {
        return pred();
    }
    void wakeAt(UsbSim::Nanos t)
    {
        m_now = t.count();
        runDue(t);
    }

private:
    std::atomic<int64_t> m_now {0};
};

// A device that answers nothing: the search's jobs need one to run on.
class QuietModel final : public UsbSim::DeviceModel {
public:
    std::array<uint8_t, 18> descriptor() const override { return {18, 1}; }
    uint16_t maxPacketSize(uint8_t) const override { return 0; }
};

// A block run's trigger search whose looks come late: a square's rising edge 10^7 samples after
// the arming (1 s at 10 MS/s, about ten looks' reach), the bus clock's jobs run only at a late
// wake-up. Each wake-up's first look searches every sample taken by then, so the search is never
// left behind the bus time: one look per wake-up, its next one due after the wake-up, and the
// wake-up after the edge finds it.
TEST(SimLateLook, ALateLookCatchesUpWithTheBusTimeAtOnce)
{
    auto clock = std::make_shared<LateClock>();
    UsbSim::SimBus bus(clock);
    const std::shared_ptr<UsbSim::SimDevice> device = bus.find(bus.plug(std::make_unique<QuietModel>()));
    ASSERT_TRUE(device);
    UsbSim::AcquisitionKit kit;
    UsbSim::SignalSpec square;
    square.shape = UsbSim::Waveform::Square;
    square.frequency = 0.5;
    square.phase = std::numbers::pi; // low from 0 until its rising edge at 1 s
    kit.setInput(0, square);
    UsbSim::FrontEndSettings fe;
    fe.range = 2.0;
    fe.layout = {16, 2, true, false, false};
    kit.frontEnd(0).configure(fe);
    kit.frontEnd(1).configure(fe);
    UsbSim::TriggerSettings ts;
    ts.recordLength = 1;
    ts.preSamples = 0;
    UsbSim::TriggerEngine engine;
    engine.configure(ts);
    constexpr double kRate = 1e7;
    UsbSim::BlockRuns runs;
    const auto owner = std::make_shared<int>(0);
    int looks = 0;
    std::function<void(UsbSim::SimDevice&)> again = [&](UsbSim::SimDevice& d) {
        ++looks;
        UsbSim::searchOn(d, runs, owner, engine, kit, nullptr, again);
    };
    ASSERT_TRUE(device->withModel<UsbSim::DeviceModel>([&](UsbSim::DeviceModel&) {
        runs.begin(*device);
        ASSERT_TRUE(engine.arm(kit, nullptr, 0.0, kRate));
        // On time: one look's reach, the next due when the bus time reaches it.
        EXPECT_FALSE(UsbSim::searchOn(*device, runs, owner, engine, kit, nullptr, again));
        ASSERT_TRUE(engine.nextLook());
        EXPECT_NEAR(*engine.nextLook(), double(UsbSim::TriggerEngine::kLookSamples) / kRate, 1e-9);
    }));

    struct Wake {
        double at; // seconds of bus time
        bool found;
    };
    for (const Wake wake : {Wake {0.5, false}, Wake {0.75, false}, Wake {1.5, true}}) {
        looks = 0;
        clock->wakeAt(std::chrono::duration_cast<UsbSim::Nanos>(std::chrono::duration<double>(wake.at)));
        EXPECT_EQ(looks, 1) << "woken at " << wake.at << " s";
        ASSERT_EQ(engine.acquisition().complete, wake.found) << "woken at " << wake.at << " s";
        if (wake.found) {
            EXPECT_NEAR(engine.acquisition().segments.at(0).triggerTime, 1.0, 1.5 / kRate);
        } else {
            ASSERT_TRUE(engine.nextLook());
            EXPECT_GT(*engine.nextLook(), wake.at) << "the search caught up with the bus time";
        }
    }
}

} // namespace
