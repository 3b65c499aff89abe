// The wireless combination over fake members carrying fake modules: construction, when the
// modules are synchronised (on an injected clock) and what a clock correction sends, the master
// choice and the members' internal trigger settings, the trigger wait and the delay check, the
// alignment after a block, the host io, and starts, stops and destruction racing the members'
// own threads.
#include "combined/hardware_oscilloscope_combined_wzcq.h"
#include "combined/verify_combined_wzcq.h"
#include "core/runtime/ioresult.h"
#include "eventually.h"
#include "fake_wireless_member.h"
#include "made_combination.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Named after the file: the program's unity batch compiles this source with the others, and its
// helpers must not meet theirs.
namespace hardware_oscilloscope_combined_wzcq_test {

using namespace Morvak;
using Morvak::Fakes::FakeWirelessMember;
using Morvak::Fakes::moduleRead;
using Morvak::Fakes::ModuleTransfer;
using Morvak::Fakes::moduleWrite;
using Morvak::Fakes::StartRecorder;
using Morvak::Testing::eventually;
namespace Bus = Morvak::WirelessTriggerModuleBus;

namespace {

constexpr int64_t SECOND = 1'000'000'000;
constexpr uint64_t STATUS_VALID = uint64_t {2} << 32;

// The combination's events, counted. The counts live as long as the slot that may still be
// running on another thread when the log goes (a disconnect does not wait for it).
class EventLog {
public:
    explicit EventLog(AbstractHardware& hardware)
    {
        m_connection = hardware.eventSignal().connect([state = m_state](Event e, uint32_t) {
            std::lock_guard lock(state->mutex);
            ++state->counts[e];
            state->times[e] = std::chrono::steady_clock::now();
        });
    }
    int count(Event e)
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->counts[e];
    }
    std::chrono::steady_clock::time_point time(Event e)
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->times[e];
    }

private:
    struct State {
        std::mutex mutex;
        std::map<Event, int> counts;
        std::map<Event, std::chrono::steady_clock::time_point> times;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
    boost::signals2::scoped_connection m_connection;
};

// The wireless combination with its member preparations counted.
class CountedPreparations : public HardwareOscilloscopeCombinedWZCQ {
public:
    explicit CountedPreparations(Members members)
        : AbstractHardware(HardwareInfo()), HardwareOscilloscopeCombinedWZCQ(std::move(members))
    {
    }
    static std::shared_ptr<HardwareOscilloscopeCombinedWZCQ> create(const CombinedMembers& members)
    {
        return Testing::madeCombination<CountedPreparations>(members);
    }
    void prepareMembers() override
    {
        ++preparations;
        HardwareOscilloscopeCombinedWZCQ::prepareMembers();
    }
    std::atomic<int> preparations {0};
};

using WirelessFactory = std::shared_ptr<HardwareOscilloscopeCombinedWZCQ> (*)(const CombinedMembers&);

struct Wireless {
    explicit Wireless(std::size_t count = 3,
                      WirelessFactory factory = &HardwareOscilloscopeCombinedWZCQ::create)
    {
        for (std::size_t i = 0; i < count; ++i) {
            fakes.push_back(FakeWirelessMember::create(static_cast<uint32_t>(27000 + i), 2, recorder));
            // A valid delay check of count 0 and a valid latency of count 0.
            fakes.back()->setRegister(Bus::FPGA, 10, STATUS_VALID);
            fakes.back()->setRegister(Bus::FPGA, 5, STATUS_VALID);
        }
        combined = factory({fakes.begin(), fakes.end()});
        combined->setClock([this] { return now; });
        combined->setTriggerWaitPass(std::chrono::milliseconds(1));
        log = std::make_unique<EventLog>(*combined);
    }
    ~Wireless()
    {
        log.reset();
        combined.reset();
    }

    // Block (or stream) at 1 MHz, 14 bits, every channel on; channel triggers on `triggered`.
    OscilloscopeSettings settings(int32_t mode = MeasureMode::BLOCK,
                                  std::vector<std::size_t> triggered = {}) const
    {
        OscilloscopeSettings s;
        s.measureMode = mode;
        s.resolution = 14;
        s.recordLength = 1000;
        s.sampleRate = 1e6;
        s.channels.resize(combined->capabilities().channels.size());
        for (auto& c : s.channels)
            c.enabled = 1;
        for (const std::size_t c : triggered)
            s.channels.at(c).triggerEnabled = 1;
        return s;
    }
    void start(int32_t mode = MeasureMode::BLOCK, std::vector<std::size_t> triggered = {})
    {
        ASSERT_TRUE(combined->start(settings(mode, std::move(triggered)), false));
    }
    std::vector<std::vector<ModuleTransfer>> takeTransfers()
    {
        std::vector<std::vector<ModuleTransfer>> out;
        for (const auto& fake : fakes)
            out.push_back(fake->takeTransfers());
        return out;
    }
    void setAll(uint8_t device, uint8_t reg, uint64_t value)
    {
        for (const auto& fake : fakes)
            fake->setRegister(device, reg, value);
    }
    // Raises the event on the listed members (each on its own loop) and lets everything settle.
    void raise(Event event, const std::vector<std::size_t>& which)
    {
        for (const std::size_t i : which)
            fakes[i]->raise(event);
        settle();
    }
    void settle()
    {
        for (const auto& fake : fakes)
            fake->waitForEventLoop();
        Fakes::FakeHardwareCommon::waitForEventLoop(combined->eventLoop());
    }

    std::shared_ptr<StartRecorder> recorder = std::make_shared<StartRecorder>();
    std::vector<std::shared_ptr<FakeWirelessMember>> fakes;
    std::shared_ptr<HardwareOscilloscopeCombinedWZCQ> combined;
    std::unique_ptr<EventLog> log;
    int64_t now = 1000 * SECOND;
};

bool contains(const std::vector<ModuleTransfer>& transfers, const ModuleTransfer& t)
{
    return std::find(transfers.begin(), transfers.end(), t) != transfers.end();
}

enum class Sync { NONE, FULL, QUICK };

// Which synchronisation the transfers of one start show.
Sync syncOf(const std::vector<std::vector<ModuleTransfer>>& transfers)
{
    if (contains(transfers[0], moduleWrite(Bus::MCU_A, 10, 1)))
        return Sync::FULL;
    if (contains(transfers[0], moduleWrite(Bus::MCU_A, 11, 1)))
        return Sync::QUICK;
    return Sync::NONE;
}

uint8_t clockCorrectedByIo(HardwareOscilloscopeCombinedWZCQ& combined)
{
    uint8_t value = 0xFF;
    uint32_t length = 1;
    EXPECT_EQ(combined.io(WZCQIo::CLOCK_CORRECTED, nullptr, 0, &value, &length), IoResult::DONE);
    return value;
}

} // namespace

TEST(CombinedWZCQ, ConstructionKeeps14And16BitsRaisesMinimumRatesAndSetsWirelessMode)
{
    Wireless w(2);
    const auto& caps = w.combined->capabilities();
    EXPECT_EQ(caps.resolutions, (std::vector<uint8_t> {14, 16}));
    EXPECT_EQ(caps.enhancedResolutions, (std::vector<bool> {true, false}));
    EXPECT_EQ(caps.sampleRateMinBlock, (std::vector<double> {1000, 1000}));
    EXPECT_EQ(caps.sampleRateMinStream, (std::vector<double> {1000, 2000}));
    EXPECT_TRUE(caps.triggerInputs.empty()); // every member input is set by the combination
    EXPECT_TRUE(caps.triggerOutputs.empty());
    EXPECT_NE(std::dynamic_pointer_cast<HardwareOscilloscopeVerifyCombinedWZCQ>(w.combined->verify()),
              nullptr);
    for (const auto& fake : w.fakes)
        EXPECT_EQ(fake->combineMode(), COMBINE_MODE_WIRELESS);
    EXPECT_EQ(w.combined->masterIndex(), 0u);
    // Making the modules transfers nothing.
    for (const auto& transfers : w.takeTransfers())
        EXPECT_TRUE(transfers.empty());

    w.combined.reset();
    for (const auto& fake : w.fakes)
        EXPECT_EQ(fake->combineMode(), COMBINE_MODE_NONE);
}

TEST(CombinedWZCQ, EveryStartConfiguresTheModulesOnceThenOnlyWhatChanges)
{
    Wireless w(2);
    w.start();
    const uint32_t serial = 10'027'000;
    const uint32_t id = WirelessTriggerModule::NETWORK_IDS[serial & 15];
    const auto first = w.takeTransfers();
    // Band 1 (the register reads 0 here: the 904 MHz band), channel 3 on both microcontrollers.
    EXPECT_EQ(std::vector<ModuleTransfer>(first[0].begin(), first[0].begin() + 7),
              (std::vector<ModuleTransfer> {
                  moduleRead(Bus::FPGA, 15, 1), moduleWrite(Bus::MCU_A, 1, 904'500'000),
                  moduleWrite(Bus::MCU_B, 1, 904'500'000), moduleWrite(Bus::MCU_A, 15, id),
                  moduleWrite(Bus::MCU_B, 15, id), moduleWrite(Bus::MCU_A, 2, serial),
                  moduleWrite(Bus::MCU_B, 2, serial)}));
    // Roles: member 0 (no channel trigger) is master and leader.
    EXPECT_TRUE(contains(first[0], moduleWrite(Bus::MCU_A, 5, 1)));
    EXPECT_TRUE(contains(first[0], moduleWrite(Bus::MCU_B, 9, 0)));
    EXPECT_TRUE(contains(first[1], moduleWrite(Bus::MCU_B, 9, 3)));
    EXPECT_TRUE(contains(first[1], moduleWrite(Bus::MCU_B, 13, 1)));
    EXPECT_EQ(syncOf(first), Sync::NONE);

    w.now += SECOND; // inside 10 s of nothing: a second start still synchronises fully
    w.start();
    const auto second = w.takeTransfers();
    // The cache: only what is always transferred, and the full synchronisation.
    EXPECT_FALSE(contains(second[0], moduleRead(Bus::FPGA, 15, 1)));
    EXPECT_FALSE(contains(second[1], moduleWrite(Bus::MCU_A, 2, serial)));
    EXPECT_TRUE(contains(second[1], moduleWrite(Bus::MCU_B, 14, 1)));
    EXPECT_EQ(syncOf(second), Sync::FULL);
}

TEST(CombinedWZCQ, SynchronisationFollowsTheClock)
{
    Wireless w(3);
    w.start();
    EXPECT_EQ(syncOf(w.takeTransfers()), Sync::NONE); // the first start never synchronises

    w.setAll(Bus::FPGA, 4, 1);
    const int64_t t = w.now;
    w.start();
    const auto full = w.takeTransfers();
    EXPECT_EQ(syncOf(full), Sync::FULL);
    for (const auto& transfers : full)
        EXPECT_TRUE(contains(transfers, moduleWrite(Bus::MCU_B, 11, 1)));
    EXPECT_EQ(w.combined->lastSyncTime(), t);

    w.now = t + 5 * SECOND;
    w.start();
    EXPECT_EQ(syncOf(w.takeTransfers()), Sync::NONE);

    w.setAll(Bus::FPGA, 4, 2);
    w.fakes[0]->setRegister(Bus::FPGA, 0, 1'000'000);
    w.fakes[1]->setRegister(Bus::FPGA, 0, 1'000'010);
    w.fakes[2]->setRegister(Bus::FPGA, 0, 999'990);
    w.now = t + 60 * SECOND;
    w.start();
    EXPECT_EQ(syncOf(w.takeTransfers()), Sync::QUICK);
    EXPECT_TRUE(w.fakes[0]->corrections().empty());
    ASSERT_EQ(w.fakes[1]->corrections().size(), 1u);
    ASSERT_EQ(w.fakes[2]->corrections().size(), 1u);
    EXPECT_NEAR(w.fakes[1]->corrections()[0], -10.0, 0.01);
    EXPECT_NEAR(w.fakes[2]->corrections()[0], 10.0, 0.01);
    EXPECT_TRUE(w.combined->clockCorrected());
    EXPECT_EQ(clockCorrectedByIo(*w.combined), 1);

    for (const int64_t later : {int64_t {70}, int64_t {400}}) {
        w.now = t + later * SECOND;
        w.start();
        EXPECT_EQ(syncOf(w.takeTransfers()), Sync::NONE) << later;
    }
}

TEST(CombinedWZCQ, FailedOrExpiredSynchronisationSynchronisesFullyAgain)
{
    Wireless w(2);
    w.start();
    w.fakes[1]->setRegister(Bus::FPGA, 4, 0); // member 1 never reaches state 1
    w.fakes[0]->setRegister(Bus::FPGA, 4, 1);
    w.start();
    EXPECT_EQ(syncOf(w.takeTransfers()), Sync::FULL);
    EXPECT_EQ(w.combined->lastSyncTime(), 0);

    w.now += SECOND;
    w.setAll(Bus::FPGA, 4, 1);
    const int64_t t = w.now;
    w.start();
    EXPECT_EQ(syncOf(w.takeTransfers()), Sync::FULL);
    EXPECT_EQ(w.combined->lastSyncTime(), t);

    // A quick resynchronisation whose modules did not resynchronise: back to none.
    w.now = t + 20 * SECOND;
    w.start();
    EXPECT_EQ(syncOf(w.takeTransfers()), Sync::QUICK);
    EXPECT_EQ(w.combined->lastSyncTime(), 0);
    EXPECT_FALSE(w.combined->clockCorrected());

    w.start();
    EXPECT_EQ(syncOf(w.takeTransfers()), Sync::FULL);
    // 240 s without a quick resynchronisation in between: full again.
    w.now += 240 * SECOND;
    w.start();
    EXPECT_EQ(syncOf(w.takeTransfers()), Sync::FULL);
}

TEST(CombinedWZCQ, ClockCorrectionsFromCounts)
{
    const auto ppm = wzcqClockCorrections({1'000'000, 1'000'010, 999'990, 1'000'000});
    ASSERT_TRUE(ppm);
    ASSERT_EQ(ppm->size(), 3u);
    EXPECT_NEAR((*ppm)[0], -9.9999, 1e-3);
    EXPECT_NEAR((*ppm)[1], 10.0001, 1e-3);
    EXPECT_EQ((*ppm)[2], 0.0);
    // 1000 ppm is still accepted (0.999 of the reference count), just above is not.
    EXPECT_TRUE(wzcqClockCorrections({999'000, 1'000'000}));
    EXPECT_FALSE(wzcqClockCorrections({998'999, 1'000'000}));
}

// A count of 0 (an infinite value, or NaN for two), or one member far off, fails the quick
// resynchronisation before any member is corrected.
TEST(CombinedWZCQ, QuickResynchronisationRefusesBadCountsBeforeCorrectingAny)
{
    const std::vector<std::vector<uint64_t>> rows {
        {1'000'000, 0, 1'000'000},         // infinite
        {0, 0, 1'000'000},                 // NaN
        {0, 1'000'000, 1'000'000},         // the reference at 0
        {1'000'000, 1'000'010, 2'000'000}, // member 2 far beyond 1000 ppm, member 1 fine
    };
    for (const auto& counts : rows) {
        Wireless w(3);
        w.start();
        w.setAll(Bus::FPGA, 4, 1);
        w.start();
        ASSERT_NE(w.combined->lastSyncTime(), 0);
        w.setAll(Bus::FPGA, 4, 2);
        for (std::size_t i = 0; i < counts.size(); ++i)
            w.fakes[i]->setRegister(Bus::FPGA, 0, counts[i]);
        w.now += 30 * SECOND;
        w.start();
        for (const auto& fake : w.fakes)
            EXPECT_TRUE(fake->corrections().empty()) << counts[1] << " " << counts[2];
        EXPECT_EQ(w.combined->lastSyncTime(), 0);
        EXPECT_FALSE(w.combined->clockCorrected());
    }
}

TEST(CombinedWZCQ, MasterChoice)
{
    struct Row {
        const char* name;
        std::vector<std::size_t> before; // channel triggers of a first block start (none: no first start)
        int32_t mode;
        std::vector<std::size_t> triggered;
        std::size_t master;
    };
    const std::vector<Row> rows {
        {"triggers on members 0 and 2: the last", {}, MeasureMode::BLOCK, {1, 4}, 2},
        {"a trigger on member 1", {}, MeasureMode::BLOCK, {3}, 1},
        {"no trigger keeps the master", {3}, MeasureMode::BLOCK, {}, 1},
        {"stream: member 0", {3}, MeasureMode::STREAM, {5}, 0},
    };
    for (const auto& row : rows) {
        Wireless w(3);
        if (!row.before.empty())
            w.start(MeasureMode::BLOCK, row.before);
        w.takeTransfers();
        w.start(row.mode, row.triggered);
        EXPECT_EQ(w.combined->masterIndex(), row.master) << row.name;
        EXPECT_EQ(w.combined->master(), w.combined->members()[row.master]) << row.name;
        const auto transfers = w.takeTransfers();
        for (std::size_t i = 0; i < w.fakes.size(); ++i) {
            EXPECT_EQ(w.fakes[i]->isCombineMaster(), i == row.master) << row.name << " " << i;
            EXPECT_EQ(w.fakes[i]->registerValue(Bus::MCU_A, 5), i == row.master ? 1u : 0u) << row.name;
            EXPECT_EQ(w.fakes[i]->registerValue(Bus::MCU_B, 9), i == row.master ? 0u : 3u) << row.name;
            EXPECT_EQ(contains(transfers[i], moduleWrite(Bus::MCU_A, 4, 1)),
                      row.mode == MeasureMode::STREAM && i == row.master)
                << row.name;
        }
    }
}

TEST(CombinedWZCQ, StreamStartReachesTheMasterModuleAfterTheMembersEvenWhenTheyFail)
{
    Wireless w(2);
    w.fakes[1]->scriptStartResults({false});
    EXPECT_FALSE(w.combined->start(w.settings(MeasureMode::STREAM), false));
    EXPECT_EQ(w.fakes[0]->registerValue(Bus::MCU_A, 4), 1u);
}

TEST(CombinedWZCQ, MemberTriggerInputsAndOutputs)
{
    Wireless w(2);
    auto& member = *w.fakes[0];
    member.capabilities().triggerInputs
        = {TriggerInputInfo {0x300100, "EXT 1", 1}, TriggerInputInfo {0x300200, "EXT 2", 1},
           TriggerInputInfo {0x300300, "EXT 3", 1}, TriggerInputInfo {0x300400, "X", 1}};
    member.capabilities().triggerOutputs
        = {TriggerOutputInfo {0x300100, "EXT 1", 1}, TriggerOutputInfo {0x300200, "EXT 2", 1},
           TriggerOutputInfo {0x300500, "Y", 1}};
    struct Row {
        bool master;
        int32_t mode;
        std::vector<std::pair<bool, int32_t>> inputs;  // enabled, kind
        std::vector<std::pair<bool, int32_t>> outputs; // enabled, event
    };
    const std::vector<Row> rows {
        {true,
         MeasureMode::BLOCK,
         {{false, 1}, {false, 1}, {false, 1}, {false, 0}},
         {{true, 4}, {false, 4}, {false, 4}}},
        {true,
         MeasureMode::STREAM,
         {{true, 1}, {false, 1}, {false, 1}, {false, 0}},
         {{false, 4}, {false, 4}, {false, 4}}},
        {false,
         MeasureMode::BLOCK,
         {{true, 1}, {false, 1}, {false, 1}, {false, 0}},
         {{false, 4}, {false, 4}, {false, 4}}},
        {false,
         MeasureMode::STREAM,
         {{true, 1}, {false, 1}, {false, 1}, {false, 0}},
         {{false, 4}, {false, 4}, {false, 4}}},
    };
    for (const auto& row : rows) {
        member.setCombineMaster(row.master);
        OscilloscopeSettings s;
        s.measureMode = row.mode;
        for (uint16_t i = 0; i < row.inputs.size(); ++i) {
            EXPECT_TRUE(w.combined->isInternalTriggerInput(member, i));
            const auto in = w.combined->internalTriggerInputSettings(member, s, i);
            EXPECT_EQ(std::make_pair(in.enabled, in.kind), row.inputs[i]) << row.master << row.mode << i;
        }
        for (uint16_t i = 0; i < row.outputs.size(); ++i) {
            EXPECT_TRUE(w.combined->isInternalTriggerOutput(member, i));
            const auto out = w.combined->internalTriggerOutputSettings(member, s, i);
            EXPECT_EQ(std::make_pair(out.enabled, out.event), row.outputs[i]) << row.master << row.mode << i;
        }
    }
}

TEST(CombinedWZCQ, AllMembersTriggeredGiveOneTriggered)
{
    Wireless w(3);
    w.start();
    w.raise(Event::TRIGGERED, {0, 1});
    EXPECT_EQ(w.log->count(Event::TRIGGERED), 0);
    w.raise(Event::TRIGGERED, {2});
    EXPECT_EQ(w.log->count(Event::TRIGGERED), 1);
    EXPECT_EQ(w.log->count(Event::MEASUREMENT_ABORTED), 0);
    EXPECT_FALSE(w.combined->hasTriggerWait());
    w.raise(Event::DATA_READY, {0, 1, 2});
    EXPECT_EQ(w.log->count(Event::DATA_READY), 1);

    // Triggers of a stream measurement after it are not counted anew: no TRIGGERED.
    w.start(MeasureMode::STREAM);
    w.raise(Event::TRIGGERED, {0, 1, 2});
    EXPECT_EQ(w.log->count(Event::TRIGGERED), 1);
}

// The one run on the real pass interval: a member that never triggers aborts the measurement
// after the trigger wait's 200 passes of 10 ms from the first trigger (about 2 s), and its late
// trigger is dropped. The passes are judged by order, as they come: no abort before the 200th
// has ended, and none after a 201st; each lasted at least its 10 ms (a loaded machine can only
// lengthen them, so how much longer is not judged).
TEST(CombinedWZCQ, LateMemberAbortsAfterTwoSeconds)
{
    Wireless w(3);
    w.combined->setTriggerWaitPass(HardwareOscilloscopeCombinedWZCQ::TRIGGER_WAIT_PASS);
    struct Passes {
        std::atomic<uint32_t> slept {0};
        std::atomic<int> abortedEarly {0};
        std::atomic<int> shortPasses {0};
        std::chrono::steady_clock::time_point last; // the wait thread's alone
    };
    auto passes = std::make_shared<Passes>();
    w.combined->setAfterTriggerWaitPassForTesting([passes, log = w.log.get()](uint32_t slept) {
        const auto now = std::chrono::steady_clock::now();
        if (now - passes->last < HardwareOscilloscopeCombinedWZCQ::TRIGGER_WAIT_PASS)
            ++passes->shortPasses;
        passes->last = now;
        if (log->count(Event::MEASUREMENT_ABORTED) != 0)
            ++passes->abortedEarly;
        passes->slept = slept;
    });
    w.start();
    passes->last = std::chrono::steady_clock::now();
    const auto first = passes->last;
    w.raise(Event::TRIGGERED, {0, 1});
    ASSERT_TRUE(eventually([&] { return w.log->count(Event::MEASUREMENT_ABORTED) == 1; }));
    EXPECT_EQ(passes->slept.load(), HardwareOscilloscopeCombinedWZCQ::TRIGGER_WAIT_PASSES);
    EXPECT_EQ(HardwareOscilloscopeCombinedWZCQ::TRIGGER_WAIT_PASSES, 200u);
    EXPECT_EQ(passes->abortedEarly.load(), 0) << "aborted before the last pass had ended";
    EXPECT_EQ(passes->shortPasses.load(), 0) << "passes shorter than 10 ms";
    EXPECT_GE(w.log->time(Event::MEASUREMENT_ABORTED) - first, std::chrono::milliseconds(1990));
    w.raise(Event::TRIGGERED, {2});
    EXPECT_EQ(w.log->count(Event::TRIGGERED), 0);
    EXPECT_EQ(w.log->count(Event::MEASUREMENT_ABORTED), 1);
}

// A slave whose module refuses the trigger delay: MEASUREMENT_ABORTED and no data. A stream
// measurement after it reports its data again.
TEST(CombinedWZCQ, RefusedDelayAbortsAndTheNextStartReportsDataAgain)
{
    Wireless w(2);
    w.fakes[1]->setRegister(Bus::FPGA, 10, STATUS_VALID | 94'471); // rate index 0: limit 94,470
    w.start();
    w.raise(Event::TRIGGERED, {0, 1});
    EXPECT_EQ(w.log->count(Event::MEASUREMENT_ABORTED), 1);
    EXPECT_EQ(w.log->count(Event::TRIGGERED), 0);
    EXPECT_FALSE(w.combined->modulesOk());
    w.raise(Event::DATA_READY, {0, 1});
    EXPECT_EQ(w.log->count(Event::DATA_READY), 0);

    w.start(MeasureMode::STREAM);
    EXPECT_TRUE(w.combined->modulesOk());
    w.raise(Event::DATA_READY, {0, 1});
    EXPECT_EQ(w.log->count(Event::DATA_READY), 1);
}

TEST(CombinedWZCQ, TheMasterModuleIsNotAskedForTheDelay)
{
    Wireless w(2);
    w.fakes[0]->setRegister(Bus::FPGA, 10, 0); // invalid on the master only
    w.start();
    w.raise(Event::TRIGGERED, {0, 1});
    EXPECT_EQ(w.log->count(Event::TRIGGERED), 1);
    EXPECT_FALSE(contains(w.takeTransfers()[0], moduleRead(Bus::FPGA, 10, 5)));
}

TEST(CombinedWZCQ, AlignmentByTheMasterLatency)
{
    struct Row {
        const char* name;
        uint64_t latency;                   // FPGA register 5 of the master
        std::optional<int32_t> position;    // io 0x5001B of the master
        uint64_t range;                     // of the slaves
        std::optional<uint64_t> newCounter; // of the slaves (none: not written)
    };
    // Rate index 2, count 201,000: 0.0022963 s, 2296 samples at 1 MHz.
    const std::vector<Row> rows {
        {"latency and position", STATUS_VALID | 201'000, 4, 10'000, 7'800},
        {"no valid latency", 201'000, 4, 10'000, 96},
        {"position not available", STATUS_VALID | 201'000, std::nullopt, 10'000, 7'804},
        {"negative position", STATUS_VALID | 201'000, -2'396, 10'000, 200},
        {"no counter", STATUS_VALID | 201'000, 4, 0, std::nullopt},
    };
    for (const auto& row : rows) {
        Wireless w(3);
        auto& master = *w.fakes[1];
        master.setRegister(Bus::MCU_A, 3, 2);
        master.setRegister(Bus::FPGA, 5, row.latency);
        master.setTriggerPosition(row.position);
        for (const auto& fake : w.fakes) {
            fake->setSampleCounterModulus(row.range);
            fake->setSampleCounter(100);
        }
        w.start(MeasureMode::BLOCK, {2});
        w.raise(Event::TRIGGERED, {0, 1, 2});
        w.raise(Event::DATA_READY, {0, 1, 2});
        EXPECT_EQ(w.log->count(Event::DATA_READY), 1) << row.name;
        EXPECT_EQ(master.getSampleCounter(), 100u) << row.name;
        for (const std::size_t slave : {std::size_t {0}, std::size_t {2}})
            EXPECT_EQ(w.fakes[slave]->getSampleCounter(), row.newCounter.value_or(100)) << row.name;
    }
}

TEST(CombinedWZCQ, ShiftedCounterIsTheRemainderForEveryShift)
{
    EXPECT_EQ(wzcqShiftedCounter(100, 0, 5), std::nullopt);
    EXPECT_EQ(wzcqShiftedCounter(100, 1000, 30), 70u);
    EXPECT_EQ(wzcqShiftedCounter(990, 1000, -30), 20u);
    // A shift of more than the range, either way, for a range that is not a power of two: the
    // remainder, not what a wrap through 2^64 would leave (621 for the first).
    EXPECT_EQ(wzcqShiftedCounter(5, 1000, 2000), 5u);
    EXPECT_EQ(wzcqShiftedCounter(5, 1000, -2000), 5u);
    EXPECT_EQ(wzcqShiftedCounter(5, 1000, INT64_MIN), (5 + 808) % 1000); // 2^63 mod 1000 = 808
    // Counter and range near 2^64: no sum passes it.
    const uint64_t big = (uint64_t {1} << 63) + 7;
    EXPECT_EQ(wzcqShiftedCounter(big + 10, big + 20, 5), big + 5);
    EXPECT_EQ(wzcqShiftedCounter(big + 10, big + 20, -20), 10u);
}

TEST(CombinedWZCQ, HostIo)
{
    Wireless w(2);
    w.start(MeasureMode::BLOCK, {2}); // member 1 (serial 27001) is master
    w.fakes[0]->setRegister(Bus::MCU_B, 6, static_cast<uint32_t>(-42));
    const uint32_t member0 = 27000, master = 27001, stranger = 5;
    double value = 0.0;
    uint8_t flag = 0;
    const auto bytes = [](const uint32_t& serial) { return reinterpret_cast<const uint8_t*>(&serial); };
    struct Row {
        const char* name;
        uint32_t id;
        const uint8_t* in;
        uint64_t inLength;
        void* out;
        uint32_t outLength;
        uint32_t result;
    };
    const std::vector<Row> rows {
        {"link: no input", WZCQIo::LINK_VALUE, nullptr, 4, &value, 8, IoResult::BAD_ARGUMENTS},
        {"link: input of 3", WZCQIo::LINK_VALUE, bytes(member0), 3, &value, 8, IoResult::BAD_ARGUMENTS},
        {"link: no output", WZCQIo::LINK_VALUE, bytes(member0), 4, nullptr, 8, IoResult::BAD_ARGUMENTS},
        {"link: output of 4", WZCQIo::LINK_VALUE, bytes(member0), 4, &value, 4, IoResult::BAD_ARGUMENTS},
        {"link: not a member", WZCQIo::LINK_VALUE, bytes(stranger), 4, &value, 8, IoResult::NOT_AVAILABLE},
        {"link: a member", WZCQIo::LINK_VALUE, bytes(member0), 4, &value, 8, IoResult::DONE},
        {"corrected: an input", WZCQIo::CLOCK_CORRECTED, bytes(member0), 4, &flag, 1,
         IoResult::BAD_ARGUMENTS},
        {"corrected: no output", WZCQIo::CLOCK_CORRECTED, nullptr, 0, nullptr, 1, IoResult::BAD_ARGUMENTS},
        {"corrected: output of 2", WZCQIo::CLOCK_CORRECTED, nullptr, 0, &flag, 2, IoResult::BAD_ARGUMENTS},
        {"corrected", WZCQIo::CLOCK_CORRECTED, nullptr, 0, &flag, 1, IoResult::DONE},
    };
    for (const auto& row : rows) {
        uint32_t length = row.outLength;
        EXPECT_EQ(w.combined->io(row.id, row.in, row.inLength, row.out, row.out ? &length : nullptr),
                  row.result)
            << row.name;
    }
    uint32_t length = 8;
    ASSERT_EQ(w.combined->io(WZCQIo::LINK_VALUE, bytes(member0), 4, &value, &length), IoResult::DONE);
    EXPECT_EQ(value, -42.0);
    ASSERT_EQ(w.combined->io(WZCQIo::LINK_VALUE, bytes(master), 4, &value, &length), IoResult::DONE);
    EXPECT_TRUE(std::isnan(value));
    length = 1;
    ASSERT_EQ(w.combined->io(WZCQIo::CLOCK_CORRECTED, nullptr, 0, &flag, &length), IoResult::DONE);
    EXPECT_EQ(flag, 0);
    // A module that cannot be read: not available.
    w.fakes[0]->failRegister(Bus::MCU_B, 6, IoResult::NOT_AVAILABLE);
    length = 8;
    EXPECT_EQ(w.combined->io(WZCQIo::LINK_VALUE, bytes(member0), 4, &value, &length),
              IoResult::NOT_AVAILABLE);
}

// A start puts the members in wireless mode once, before the synchronisation that needs it, and
// does not ask them again: block and stream, with and without a synchronisation.
TEST(CombinedWZCQ, AStartPreparesTheMembersOnce)
{
    Wireless w(2, &CountedPreparations::create);
    auto& counted = dynamic_cast<CountedPreparations&>(*w.combined);
    EXPECT_EQ(counted.preparations.load(), 1) << "as the combination is set up";
    for (const int32_t mode : {MeasureMode::BLOCK, MeasureMode::BLOCK, MeasureMode::STREAM}) {
        const int before = counted.preparations.load();
        w.start(mode);
        EXPECT_EQ(counted.preparations.load() - before, 1) << "mode " << mode;
        w.combined->stop();
    }
}

TEST(CombinedWZCQ, InitOnlyIsRefused)
{
    Wireless w(2);
    EXPECT_THROW(
        {
            try {
                w.combined->start(w.settings(), true);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Not supported");
                throw;
            }
        },
        std::runtime_error);
}

// ---- threads ----

TEST(CombinedWZCQConcurrency, MembersTriggeringAtOnceGiveOneTriggeredPerMeasurement)
{
    Wireless w(4);
    for (int round = 1; round <= 20; ++round) {
        w.start();
        w.raise(Event::TRIGGERED, {0, 1, 2, 3});
        ASSERT_EQ(w.log->count(Event::TRIGGERED), round);
    }
    EXPECT_EQ(w.log->count(Event::MEASUREMENT_ABORTED), 0);
}

TEST(CombinedWZCQConcurrency, StopEndsTheWaitWithoutAnAbort)
{
    Wireless w(2);
    w.start();
    w.raise(Event::TRIGGERED, {0});
    EXPECT_TRUE(w.combined->hasTriggerWait());
    w.combined->stop();
    EXPECT_FALSE(w.combined->hasTriggerWait());
    // Longer than the whole wait (200 passes of 1 ms).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    w.settle();
    EXPECT_EQ(w.log->count(Event::MEASUREMENT_ABORTED), 0);
}

TEST(CombinedWZCQConcurrency, DestroyedDuringTheWaitOrItsTimeOut)
{
    for (const int delayMs : {0, 1, 150, 205, 230}) {
        Wireless w(2);
        w.start();
        w.fakes[0]->raise(Event::TRIGGERED);
        w.fakes[0]->waitForEventLoop();
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        w.log.reset();
        w.combined.reset();
        for (const auto& fake : w.fakes)
            EXPECT_EQ(fake->combineMode(), COMBINE_MODE_NONE);
    }
}

TEST(CombinedWZCQConcurrency, ModuleFailureInAPoolTaskLeavesStartWithItsText)
{
    Wireless w(4);
    w.fakes[0]->failRegister(Bus::MCU_B, 13, IoResult::NOT_AVAILABLE); // written by every role change
    try {
        w.combined->start(w.settings(), false);
        ADD_FAILURE() << "start did not throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to write MCU register");
    }
    for (const auto& entry : w.recorder->take())
        EXPECT_EQ(entry.find("start"), std::string::npos) << entry; // no member was started
    // The other members' role changes were all made: every chunk ran to its end.
    for (std::size_t i = 1; i < w.fakes.size(); ++i)
        EXPECT_EQ(w.fakes[i]->registerValue(Bus::MCU_B, 14), 1u);
}

} // namespace hardware_oscilloscope_combined_wzcq_test
