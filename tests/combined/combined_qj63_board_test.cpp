// The QJ6/QJ3 cable combination over real QJ6 and QJ3 drivers on the simulated bus: a mixed chain
// with QJ6 instruments at both ends refused (the entry says so), the master at the QJ3 end of a
// mixed pair, the port detectors of the chain ends switched on and off again, and three QJ3 units
// joined by cables: the synchronisation measurement over the boards' sync edges, the records it
// aligns, and a synchronisation that never gets its data.
#include "board_units.h"
#include "boards/qj3.h"
#include "combined/devicelistitem_combined.h"
#include "combined/hardware_oscilloscope_combined_qj63.h"
#include "combined_settings.h"
#include "core/runtime/exceptions.h"
#include "core/runtime/handoff.h"
#include "drivers/qj3/hardware_oscilloscope_qj3.h"
#include "drivers/qj6/hardware_oscilloscope_qj6.h"
#include "event_count.h"
#include "eventually.h"
#include "fx3.h"
#include "release_hardware.h"
#include "simclock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Named after the file: the program's unity batch compiles this source with the others, and its
// helpers must not meet theirs.
namespace combined_qj63_board_test {

using namespace Morvak;
using Morvak::Testing::EventCount;

namespace {

class QJ63Board : public BoardUnitTest {
protected:
    void SetUp() override
    {
        BoardUnitTest::SetUp();
        setUsbSleeper([](std::chrono::microseconds) {});
    }
    void TearDown() override
    {
        for (auto& unit : units)
            Testing::releaseHardware(unit);
        joinHandOffs();
        setUsbSleeper({});
        BoardUnitTest::TearDown();
    }
    // Opens a unit (see BoardUnitTest) and keeps it for the teardown.
    std::shared_ptr<AbstractHardwareOscilloscope> openUnit(const std::string& family, uint32_t serial)
    {
        units.push_back(BoardUnitTest::openUnit(family, serial));
        return units.back();
    }

    // Three QJ3 units, 27000 - 27001 - 27002 by cables, each CH1 seeing one sine, combined.
    std::shared_ptr<HardwareOscilloscopeCombinedQJ63> threeJoined()
    {
        CombinedMembers members;
        for (uint32_t serial : {27000u, 27001u, 27002u}) {
            members.push_back(openUnit("qj3", serial));
            bus->findSerial(serial)->unit()->inputs->set(1, {UsbSim::Waveform::Sine, 10e3, 1.0, 0.0});
        }
        std::string error;
        EXPECT_TRUE(bus->cable(27000, 1, 27001, 0, true, error)) << error;
        EXPECT_TRUE(bus->cable(27001, 1, 27002, 0, true, error)) << error;
        auto combined = HardwareOscilloscopeCombinedQJ63::create(members);
        EXPECT_EQ(combined->family(), CombinationFamily::QJ3);
        return combined;
    }
    // Runs f on the unit's board under its device's lock.
    template <typename F>
    void withBoard(uint32_t serial, F f)
    {
        ASSERT_TRUE(bus->findSerial(serial)->withModel<UsbSim::Fx3Firmware>(
            [&](UsbSim::Fx3Firmware& firmware) { f(dynamic_cast<UsbSim::Qj3Board&>(firmware.board())); }));
    }
    // A block at 1 MHz with the first channel of each member on, timed out at once.
    static OscilloscopeSettings blockSettings(const AbstractHardwareOscilloscope& combined)
    {
        return Testing::shapedSettings(combined, {.triggerTimeout = 0.001, .clockSource = 1},
                                       [](std::size_t c, OscilloscopeChannelSettings& channel) {
                                           channel.enabled = c % 4 == 0 ? 1 : 0;
                                           channel.rangeIndex = 4;
                                           channel.bandwidthIndex = 3;
                                       });
    }
    // The first channel of each member, as the combination delivers them.
    static std::vector<std::vector<uint8_t>> records(AbstractHardwareOscilloscope& combined, uint32_t count)
    {
        std::vector<std::vector<uint8_t>> data(3, std::vector<uint8_t>(count));
        std::vector<void*> buffers(combined.capabilities().channels.size(), nullptr);
        for (std::size_t k = 0; k < 3; ++k)
            buffers[4 * k] = data[k].data();
        EXPECT_EQ(combined.getData(buffers.data(), static_cast<uint16_t>(buffers.size()), 0, count), count);
        return data;
    }
    static int largestDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
    {
        int largest = 0;
        for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
            largest = std::max(largest, std::abs(int {a[i]} - int {b[i]}));
        return largest;
    }
    static bool eventually(const std::function<bool()>& done) { return Testing::eventually(done); }
    // Everything the combination's loop was given so far has run.
    static void drainLoop(AbstractHardware& hardware)
    {
        std::promise<void> done;
        hardware.eventLoop().post([&] { done.set_value(); });
        done.get_future().wait();
    }

    std::vector<std::shared_ptr<AbstractHardwareOscilloscope>> units;
};

} // namespace

TEST_F(QJ63Board, AMixedChainWithQJ6EndsIsRefused)
{
    const auto a = openUnit("qj6", 27000);
    const auto b = openUnit("qj3", 27001);
    const auto c = openUnit("qj6", 27002);
    ASSERT_TRUE(a && b && c);
    ASSERT_EQ(a->info().productId, 22u);
    ASSERT_EQ(b->info().productId, 24u);
    EXPECT_THROW(HardwareOscilloscopeCombinedQJ63::create({a, b, c}), EInvalidQJ63CombinedDevice);

    const auto item = makeObject<DeviceListItemCombinedOscilloscope>(
        CombinedMembers {a, b, c}, &HardwareOscilloscopeCombinedQJ63::createThunk, false);
    EXPECT_EQ(item->getErrorKind(), AbstractDeviceListItem::ErrorKind::INVALID_QJ63_COMBINED_DEVICE);
    EXPECT_EQ(item->getSerialNumber(), 0u);
    EXPECT_EQ(item->getHardwareOscilloscope(), nullptr);
}

TEST_F(QJ63Board, AMixedPairTakesItsMasterAtTheQJ3EndAndSwitchesTheOtherEndsDetector)
{
    const auto qj6 = openUnit("qj6", 27000);
    const auto qj3 = openUnit("qj3", 27001);
    ASSERT_TRUE(qj6 && qj3);
    ASSERT_TRUE(qj6->hasCombiDetect() && qj3->hasCombiDetect());
    {
        auto combined = HardwareOscilloscopeCombinedQJ63::create({qj6, qj3});
        EXPECT_EQ(combined->family(), CombinationFamily::MIXED);
        EXPECT_EQ(combined->master(), qj3);
        EXPECT_TRUE(qj3->combineClockOutput() && !qj3->combineClockInput());
        EXPECT_TRUE(!qj6->combineClockOutput() && qj6->combineClockInput());
        EXPECT_TRUE(qj6->combiDetect()->isEnabled());  // the end that is not the master
        EXPECT_FALSE(qj3->combiDetect()->isEnabled()); // the master
        for (uint8_t r : combined->capabilities().resolutions)
            EXPECT_TRUE(r == 14 || r == 16) << int {r};
        std::shared_ptr<AbstractHardwareOscilloscope> held = combined;
        combined.reset();
        Testing::releaseHardware(held);
    }
    EXPECT_FALSE(qj6->combiDetect()->isEnabled());
    EXPECT_EQ(qj6->combineMode(), COMBINE_MODE_NONE);
    EXPECT_EQ(qj3->combineMode(), COMBINE_MODE_NONE);
}

TEST_F(QJ63Board, ASyncRunFindsEachBoardsEdgeAndAlignsTheNextRecords)
{
    auto combined = threeJoined();
    // Each board's own latency, which only the sync edge shows (the cable's hops the timestamps do).
    const std::vector<int64_t> edges {1000, 1007, 994};
    for (uint32_t k = 0; k < 3; ++k)
        withBoard(27000 + k, [&](UsbSim::Qj3Board& board) { board.syncEdgeIndex = edges[k]; });
    EventCount events(*combined);
    const auto s = blockSettings(*combined);

    ASSERT_TRUE(combined->start(s, false)) << "the first start: no rate recorded, no synchronisation";
    EXPECT_FALSE(combined->synced());
    ASSERT_TRUE(eventually([&] { return events.dataReady.load() == 1; }));
    const auto unsynced = records(*combined, 1000);
    EXPECT_GT(largestDifference(unsynced[0], unsynced[1]), 10)
        << "7 samples apart before the synchronisation";

    ASSERT_TRUE(combined->start(s, false));
    EXPECT_TRUE(combined->synced());
    EXPECT_EQ(combined->sampleOffsets(), edges);
    ASSERT_TRUE(eventually([&] { return events.dataReady.load() == 2; }));
    drainLoop(*combined);
    EXPECT_EQ(events.dataReady.load(), 2) << "the sync measurement's data ready is not the host's";
    EXPECT_EQ(events.triggered.load(), 2) << "nor its trigger";
    const auto aligned = records(*combined, 1000);
    EXPECT_LE(largestDifference(aligned[0], aligned[1]), 1);
    EXPECT_LE(largestDifference(aligned[0], aligned[2]), 1);
    Testing::releaseHardware(combined);
}

// A QJ3 pair's first start reprograms each unit's ADC and lets it settle for half a second inside
// the driver. A unit unplugged meanwhile hands the combination back; the start must not hold the
// unit that stays for the rest of that settle (the host waits for the removal's end before it can
// open the unit alone): a settling wait ends once its unit is leaving, the start gives up and the
// reset frees the unit. The sleeper seam is the hook: the starting thread's first settle pulls a
// unit out and waits for the hand-back to begin; what that thread sleeps from then on is counted.
TEST_F(QJ63Board, AStartSettlingWhenAMemberGoesLetsTheUnitThatStaysGoAtOnce)
{
    for (uint32_t gone : {27001u, 27000u}) {
        SCOPED_TRACE(gone);
        const uint32_t first = gone == 27001u ? 27000u : 27100u;
        CombinedMembers members {openUnit("qj3", first), openUnit("qj3", first + 1)};
        std::string error;
        ASSERT_TRUE(bus->cable(first, 1, first + 1, 0, true, error)) << error;
        auto combined = HardwareOscilloscopeCombinedQJ63::create(members);
        const uint32_t pull = gone == 27001u ? first + 1 : first;
        const auto stays = members[gone == 27001u ? 0 : 1];
        const auto starting = std::this_thread::get_id();
        bool pulled = false;
        std::chrono::microseconds slept {0};
        setUsbSleeper([&](std::chrono::microseconds d) {
            if (std::this_thread::get_id() != starting || (!pulled && d < std::chrono::milliseconds(5)))
                return;
            slept += d;
            if (pulled)
                return;
            pulled = true;
            bus->unplug(bus->findSerial(pull)->id());
            eventually([&] { return combined->isHandedBack(); });
        });
        try {
            combined->start(blockSettings(*combined), false);
        } catch (const std::exception&) {
        }
        setUsbSleeper([](std::chrono::microseconds) {});
        EXPECT_TRUE(pulled);
        EXPECT_LE(slept, std::chrono::milliseconds(30)) << "settled on for a combination that was going";
        EXPECT_FALSE(stays->combinationHandOver().heldBy(combined.get())) << "the unit that stays is free";
        Testing::releaseHardware(combined);
    }
}

TEST_F(QJ63Board, ASyncRunThatNeverGetsItsDataFailsAndTheNextStartRetries)
{
    auto combined = threeJoined();
    combined->setSyncTimeout(std::chrono::milliseconds(100));
    EventCount events(*combined);
    const auto s = blockSettings(*combined);
    ASSERT_TRUE(combined->start(s, false));
    ASSERT_TRUE(eventually([&] { return events.dataReady.load() == 1; }));

    const auto& cable = bus->findSerial(27002)->unit()->cable;
    cable->setSyncWithheld(true); // the sync line to the last unit is broken
    try {
        combined->start(s, false);
        ADD_FAILURE() << "the synchronisation did not fail";
    } catch (const ECombiSyncMeasurementFailed& e) {
        EXPECT_STREQ(e.what(), "Sync measurement timeout!!!");
    }
    EXPECT_FALSE(combined->syncRunning());
    EXPECT_FALSE(combined->synced());
    for (const auto& unit : units)
        EXPECT_FALSE(unit->combineSyncSignal());

    cable->setSyncWithheld(false);
    ASSERT_TRUE(combined->start(s, false)) << "the next start tries again";
    EXPECT_TRUE(combined->synced());
    EXPECT_EQ(combined->sampleOffsets(), (std::vector<int64_t> {1000, 1000, 1000}));
    ASSERT_TRUE(eventually([&] { return events.dataReady.load() == 2; }));
    Testing::releaseHardware(combined);
}

TEST_F(QJ63Board, TwoJoinedQJ6UnitsRecordTogetherFromTheMastersTrigger)
{
    CombinedMembers members {openUnit("qj6", 27000), openUnit("qj6", 27001)};
    for (uint32_t serial : {27000u, 27001u})
        bus->findSerial(serial)->unit()->inputs->set(1, {UsbSim::Waveform::Sine, 10e3, 0.8, 0.0});
    std::string error;
    ASSERT_TRUE(bus->cable(27000, 1, 27001, 0, true, error)) << error;
    auto combined = HardwareOscilloscopeCombinedQJ63::create(members);
    ASSERT_EQ(combined->family(), CombinationFamily::QJ6);
    ASSERT_EQ(combined->master(), members[1]);
    EventCount events(*combined);

    const OscilloscopeSettings s = timedOutBlock(*combined, {0, 2});
    ASSERT_TRUE(combined->start(s, false));
    ASSERT_TRUE(eventually([&] { return events.dataReady.load() == 1; }));
    EXPECT_TRUE(members[0]->getCombineTriggerFlag()) << "the slave took the cable's trigger";
    EXPECT_FALSE(members[1]->getCombineTriggerFlag());

    // Both CH1 records show the one signal, a timestamp step apart at most.
    std::vector<uint8_t> slave(1000), master(1000);
    std::vector<void*> buffers(s.channels.size(), nullptr);
    buffers[0] = slave.data();
    buffers[2] = master.data();
    ASSERT_EQ(combined->getData(buffers.data(), static_cast<uint16_t>(buffers.size()), 0, 1000), 1000u);
    int bestLag = 0, best = 256;
    for (int lag = -16; lag <= 16; ++lag) {
        int largest = 0;
        for (int i = 16; i < 1000 - 16; ++i)
            largest = std::max(largest, std::abs(int {slave[i]} - int {master[i + lag]}));
        if (largest < best)
            best = largest, bestLag = lag;
    }
    EXPECT_LE(best, 2);
    EXPECT_LE(std::abs(bestLag), 8) << "one timestamp step at this clock mode";
    Testing::releaseHardware(combined);
}

// The phase of a sine of `period` samples in a record, in samples (least squares over whole
// periods).
double sinePhase(const std::vector<uint16_t>& record, double period)
{
    double i = 0.0, q = 0.0;
    const std::size_t n = static_cast<std::size_t>(std::floor(double(record.size()) / period) * period);
    for (std::size_t k = 0; k < n; ++k) {
        const double angle = 2 * M_PI * double(k) / period;
        i += double(record[k]) * std::cos(angle);
        q += double(record[k]) * std::sin(angle);
    }
    return std::atan2(q, i) / (2 * M_PI) * period;
}

// A cable pair of QJ6 units at 16 bits (one sample per timestamp step): the slave samples on the
// master's clock and the combination lines their records up from the timestamps, whether the
// master's channel, its time-out or the host's forced trigger ended the wait, so both CH1 records
// of one sine agree to a small fraction of a sample in every block.
TEST_F(QJ63Board, ACablePairOfQJ6UnitsRecordsOnOneTimeGrid)
{
    CombinedMembers members {openUnit("qj6", 27000), openUnit("qj6", 27001)};
    constexpr double kPeriod = 100.0; // samples of the 10 kHz sine at 1 MHz
    for (uint32_t serial : {27000u, 27001u})
        bus->findSerial(serial)->unit()->inputs->set(1, {UsbSim::Waveform::Sine, 10e3, 0.8, 0.0});
    std::string error;
    ASSERT_TRUE(bus->cable(27000, 1, 27001, 0, true, error)) << error;
    auto combined = HardwareOscilloscopeCombinedQJ63::create(members);
    ASSERT_EQ(combined->master(), members[1]);
    EventCount events(*combined);

    OscilloscopeSettings s;
    s.measureMode = MeasureMode::BLOCK;
    s.resolution = 16;
    s.sampleRate = 1e6;
    s.recordLength = 1000;
    s.clockSource = 1;
    s.triggerTimeout = 0.005;
    s.channels.resize(combined->capabilities().channels.size());
    for (std::size_t c : {0, 2}) {
        s.channels[c].enabled = 1;
        s.channels[c].rangeIndex = 3;
    }
    s.triggerInputs.resize(combined->capabilities().triggerInputs.size());
    s.triggerOutputs.resize(combined->capabilities().triggerOutputs.size());
    enum class Ends { TimeOut, Forced, Channel };
    for (const Ends ends : {Ends::TimeOut, Ends::Forced, Ends::Channel}) {
        s.channels[2].triggerEnabled = ends == Ends::Channel ? 1 : 0; // the master's CH1
        s.channels[2].triggerKind = 0;
        s.channels[2].levels = {0.55, 0.0};
        s.channels[2].hystereses = {0.05, 0.0};
        s.triggerTimeout = ends == Ends::Forced ? -1.0 : 0.005;
        for (int block = 0; block < 5; ++block) {
            SCOPED_TRACE(testing::Message() << "ended by " << int(ends) << ", block " << block);
            const int before = events.dataReady.load();
            ASSERT_TRUE(combined->start(s, false));
            if (ends == Ends::Forced) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                ASSERT_TRUE(combined->forceTrigger());
            }
            ASSERT_TRUE(eventually([&] { return events.dataReady.load() > before; }));
            ASSERT_TRUE(members[0]->getCombineTriggerFlag()) << "the slave took the cable's trigger";
            std::vector<uint16_t> slave(1000), master(1000);
            std::vector<void*> buffers(s.channels.size(), nullptr);
            buffers[0] = slave.data();
            buffers[2] = master.data();
            ASSERT_EQ(combined->getData(buffers.data(), static_cast<uint16_t>(buffers.size()), 0, 1000),
                      1000u);
            double lag = sinePhase(slave, kPeriod) - sinePhase(master, kPeriod);
            lag -= std::round(lag / kPeriod) * kPeriod;
            EXPECT_LT(std::fabs(lag), 0.05) << "samples between the records";
        }
    }
    Testing::releaseHardware(combined);
}

// A trigger set on a slave's own channel ends the block of both: the slave triggers on its edge and
// sends it on the cable, the master (armed last) takes the cable's trigger before its time-out.
// (The slave's edge mostly comes before the master is armed, which has no samples from before its
// arming: such records cannot be aligned, and this does not ask it.) The order is the bus time's,
// whether the clock's thread keeps up or is starved past the master's time-out: a block held
// back there takes the chain's start, the slave's edge and the master's time-out in their order.
TEST_F(QJ63Board, ATriggerOnASlavesChannelEndsTheBlockOfBoth)
{
    CombinedMembers members {openUnit("qj6", 27000), openUnit("qj6", 27001)};
    for (uint32_t serial : {27000u, 27001u})
        bus->findSerial(serial)->unit()->inputs->set(1, {UsbSim::Waveform::Sine, 10e3, 0.8, 0.0});
    std::string error;
    ASSERT_TRUE(bus->cable(27000, 1, 27001, 0, true, error)) << error;
    auto combined = HardwareOscilloscopeCombinedQJ63::create(members);
    ASSERT_EQ(combined->master(), members[1]);
    EventCount events(*combined);
    OscilloscopeSettings s;
    s.measureMode = MeasureMode::BLOCK;
    s.resolution = 16;
    s.sampleRate = 1e6;
    s.recordLength = 1000;
    s.clockSource = 1;
    s.triggerTimeout = 0.005;
    s.channels.resize(combined->capabilities().channels.size());
    for (std::size_t c : {0, 2}) {
        s.channels[c].enabled = 1;
        s.channels[c].rangeIndex = 3;
    }
    s.channels[0].triggerEnabled = 1; // the slave's CH1
    s.channels[0].triggerKind = 0;
    s.channels[0].levels = {0.55, 0.0};
    s.channels[0].hystereses = {0.05, 0.0};
    s.triggerInputs.resize(combined->capabilities().triggerInputs.size());
    s.triggerOutputs.resize(combined->capabilities().triggerOutputs.size());
    auto& clock = dynamic_cast<UsbSim::RealClock&>(bus->clock());
    int blocks = 0;
    for (const bool starved : {false, true}) {
        SCOPED_TRACE(starved ? "the clock's thread held past the master's time-out" : "on time");
        if (starved)
            clock.holdJobsUntil(UsbSim::Nanos::max());
        ASSERT_TRUE(combined->start(s, false));
        // Both are armed once start returns: 20 ms of bus time later lies past the master's
        // time-out and its record.
        if (starved)
            clock.holdJobsUntil(clock.now() + std::chrono::milliseconds(20));
        ++blocks;
        ASSERT_TRUE(eventually([&] { return events.dataReady.load() == blocks; }));
        EXPECT_TRUE(combined->isChannelTriggered(0)) << "the slave's channel";
        EXPECT_FALSE(members[0]->getCombineTriggerFlag()) << "the slave triggered by itself";
        EXPECT_TRUE(members[1]->getCombineTriggerFlag()) << "the master took the cable's trigger";
    }
    Testing::releaseHardware(combined);
}

TEST_F(QJ63Board, DetectorsOfJoinedUnitsSeeEachOtherOverTheCable)
{
    const struct {
        const char* a;
        const char* b;
        size_t portA, portB;
    } table[] = {
        {"qj6", "qj6", 1, 0},
        {"qj6", "qj3", 0, 1},
        {"qj3", "qj3", 1, 1},
    };
    uint32_t serial = 27000;
    for (const auto& row : table) {
        SCOPED_TRACE(testing::Message() << row.a << ":" << row.portA << "-" << row.b << ":" << row.portB);
        const uint32_t sa = serial++, sb = serial++;
        const auto a = openUnit(row.a, sa);
        const auto b = openUnit(row.b, sb);
        ASSERT_TRUE(a && b && a->hasCombiDetect() && b->hasCombiDetect());
        std::string error;
        ASSERT_TRUE(bus->cable(sa, row.portA, sb, row.portB, true, error)) << error;
        AbstractCombiDetect& da = *a->combiDetect();
        AbstractCombiDetect& db = *b->combiDetect();

        da.drive(row.portA, true);
        EXPECT_TRUE(db.detect(row.portB));
        EXPECT_FALSE(db.detect(1 - row.portB)) << "the other port has no cable";
        da.drive(row.portA, false);
        EXPECT_FALSE(db.detect(row.portB));
        db.drive(row.portB, true);
        EXPECT_TRUE(da.detect(row.portA)) << "both ways";
        EXPECT_FALSE(db.detect(row.portB)) << "detection released b's own drive";
        db.drive(row.portB, true);
        ASSERT_TRUE(bus->cable(sa, row.portA, sb, row.portB, false, error)) << error;
        EXPECT_FALSE(da.detect(row.portA)) << "the cable pulled";
    }
}

} // namespace combined_qj63_board_test
