// The QJ2/QJ9 cable combination: the counter shift table, its arithmetic, and over fake
// members the roles, the cable trigger input kept out of the combined inputs and armed at start,
// the rule that a block is one measurement only when at most one member triggered by itself, and
// the factory a host's combination uses.
#include "combined/factories_combined.h"
#include "combined/hardware_oscilloscope_combined_qj29.h"
#include "eventually.h"
#include "fake_member_scope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

// Named after the file: the program's unity batch compiles this source with the others, and its
// helpers must not meet theirs.
namespace hardware_oscilloscope_combined_qj29_test {

using namespace Morvak;
using Morvak::Fakes::FakeMemberScope;

namespace {

std::vector<std::shared_ptr<FakeMemberScope>> fakes(std::vector<uint32_t> serials)
{
    std::vector<std::shared_ptr<FakeMemberScope>> out;
    for (uint32_t serial : serials)
        out.push_back(FakeMemberScope::create(serial, 2, nullptr, 13));
    return out;
}

CombinedMembers asMembers(const std::vector<std::shared_ptr<FakeMemberScope>>& members)
{
    return CombinedMembers(members.begin(), members.end());
}

} // namespace

TEST(CombinedQJ29, ShiftsByReferenceModelAndRate)
{
    struct Case {
        QJ29Model reference;
        double rate;
        int32_t qj2;
        int32_t qj9;
    };
    const Case cases[] = {
        {QJ29Model::QJ2, 50e6, -1, -2},       {QJ29Model::QJ2, 25e6, -1, -3},
        {QJ29Model::QJ2, 10e6, -1, -4},       {QJ29Model::QJ9, 50e6, -8, -9},
        {QJ29Model::QJ9, 25e6, -7, -9},       {QJ29Model::QJ9, 1e6, -6, -9},
        {QJ29Model::NONE, 50e6, 0, 0},        {QJ29Model::NONE, 1e6, 0, 0},
        {QJ29Model::QJ9, 50e6 + 0.5, -8, -9}, // within 1 Hz counts as 50 MHz
        {QJ29Model::QJ9, 25e6 - 1.0, -6, -9}, // 1 Hz off does not
    };
    for (const Case& c : cases) {
        const QJ29Shifts s = qj29Shifts(c.reference, c.rate);
        EXPECT_EQ(s.qj2, c.qj2) << static_cast<int>(c.reference) << " " << c.rate;
        EXPECT_EQ(s.qj9, c.qj9) << static_cast<int>(c.reference) << " " << c.rate;
    }
}

TEST(CombinedQJ29, ShiftedPositionMovesTheCountersLow32BitsAndStopsAtZero)
{
    struct Case {
        uint64_t counter;
        int32_t shift;
        uint64_t startOffset;
        uint64_t counterAfter; // the position plus the start offset, as the update takes it
    };
    const Case cases[] = {
        {1000, -2, 0, 998},
        {1000, -9, 40, 991},
        {0, -1, 0, 0},             // a counter below the shift recorded nothing valid
        {5, -9, 3, 0},             // nor one below the shift with a start offset
        {12, -9, 3, 3},            // an offset above the moved counter is taken off and put back
        {9, -9, 0, 0},             // exactly to 0
        {0x100000010, -1, 0, 0xF}, // counter bits above 32 do not count
        {0x100000003, -9, 0, 0},
        {0xFFFFFFFF, 0, 0, 0xFFFFFFFF},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qj29ShiftedPosition(c.counter, c.shift, c.startOffset) + c.startOffset, c.counterAfter)
            << c.counter << " " << c.shift;
}

TEST(CombinedQJ29, MembersTakeTheirCableRolesAndAreHandedBack)
{
    auto members = fakes({27000, 27001, 27002});
    auto combined = HardwareOscilloscopeCombinedQJ29::create(asMembers(members));
    ASSERT_NE(combined, nullptr);
    for (std::size_t i = 0; i < members.size(); ++i) {
        const bool master = i == 1; // member count / 2
        EXPECT_EQ(members[i]->combineMode(), COMBINE_MODE_CABLE) << i;
        EXPECT_EQ(members[i]->isCombineMaster(), master) << i;
        EXPECT_EQ(members[i]->combineClockOutput(), master) << i;
        EXPECT_EQ(members[i]->combineClockInput(), !master) << i;
    }
    combined.reset();
    for (const auto& member : members)
        EXPECT_EQ(member->combineMode(), COMBINE_MODE_NONE);
}

TEST(CombinedQJ29, CableTriggerInputIsInternalAndArmedFallingOnEveryMember)
{
    auto members = fakes({27000, 27001});
    // A second input beside the cable's, which stays the host's.
    for (const auto& m : members)
        m->capabilities().triggerInputs.push_back(TriggerInputInfo {0x300200, "EXT 2", 1});
    auto combined = HardwareOscilloscopeCombinedQJ29::create(asMembers(members));
    const auto& inputs = combined->capabilities().triggerInputs;
    ASSERT_EQ(inputs.size(), 2u);
    for (const auto& input : inputs)
        EXPECT_NE(input.id & 0xFFFFFF, HardwareOscilloscopeCombinedQJ29::CABLE_TRIGGER_INPUT) << input.name;

    OscilloscopeSettings s;
    s.measureMode = MeasureMode::BLOCK;
    s.resolution = 8;
    s.recordLength = 1000;
    s.sampleRate = 1e6;
    s.channels.resize(4);
    for (auto& ch : s.channels)
        ch.enabled = 1;
    s.triggerInputs.assign(2, TriggerInputSettings {false, 4});
    s.triggerOutputs.resize(combined->capabilities().triggerOutputs.size());
    ASSERT_TRUE(combined->start(s, false));
    for (const auto& member : members) {
        const auto started = member->startedSettings();
        ASSERT_FALSE(started.empty());
        const auto& mine = started.back().triggerInputs;
        ASSERT_EQ(mine.size(), 2u);
        EXPECT_TRUE(mine[0].enabled);
        EXPECT_EQ(mine[0].kind, 1); // falling edge
        EXPECT_FALSE(mine[1].enabled);
        EXPECT_EQ(mine[1].kind, 4); // the host's setting
    }
}

// The line is an edge input, so a member armed too late for another's own trigger lost it: a
// member that triggered by itself forces every member (one that took the line keeps its record),
// and a block where more than one member triggered by itself is armed again, not delivered.
TEST(CombinedQJ29, ABlockIsDeliveredOnlyWhenAtMostOneMemberTriggeredByItself)
{
    struct Case {
        const char* what;
        std::vector<bool> flags; // each member's combine flag (took the line), in member order
        bool delivered;
        bool forced; // every member forced on the loop
    };
    const Case cases[] = {
        {"the slave by itself, the master over the line", {false, true}, true, true},
        {"the master by itself, the slave over the line", {true, false}, true, true},
        {"both by themselves: the master lost the slave's edge", {false, false}, false, true},
        {"both over the line", {true, true}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto members = fakes({27000, 27001});
        auto combined = HardwareOscilloscopeCombinedQJ29::create(asMembers(members));
        std::atomic<int> dataReady {0};
        boost::signals2::scoped_connection counting
            = combined->eventSignal().connect([&dataReady](Event e, uint32_t) {
                  if (e == Event::DATA_READY)
                      ++dataReady;
              });
        OscilloscopeSettings s;
        s.measureMode = MeasureMode::BLOCK;
        s.resolution = 8;
        s.recordLength = 1000;
        s.sampleRate = 1e6;
        s.channels.resize(combined->capabilities().channels.size());
        s.triggerInputs.resize(combined->capabilities().triggerInputs.size());
        s.triggerOutputs.resize(combined->capabilities().triggerOutputs.size());
        ASSERT_TRUE(combined->start(s, false));
        std::vector<std::size_t> starts;
        for (std::size_t k = 0; k < members.size(); ++k) {
            members[k]->setCombineTriggerFlag(c.flags[k]);
            starts.push_back(members[k]->startedSettings().size());
        }
        for (const auto& member : members)
            member->raise(Event::DATA_READY);
        // Delivered, or armed again: every member started once more.
        const auto settled = [&] {
            if (dataReady.load() > 0)
                return true;
            for (std::size_t k = 0; k < members.size(); ++k)
                if (members[k]->startedSettings().size() == starts[k])
                    return false;
            return true;
        };
        for (const auto begun = std::chrono::steady_clock::now();
             !settled() && std::chrono::steady_clock::now() - begun < Morvak::Testing::HANG_GUARD;)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(settled());
        EXPECT_EQ(dataReady.load(), c.delivered ? 1 : 0);
        for (std::size_t k = 0; k < members.size(); ++k) {
            EXPECT_EQ(members[k]->startedSettings().size() > starts[k], !c.delivered) << "member " << k;
            EXPECT_EQ(members[k]->forceTriggerCount() > 0, c.forced) << "member " << k;
        }
        combined->stop();
    }
}

// A block whose members keep triggering by themselves is armed again at most MAX_REARMS times,
// then given up with one MEASUREMENT_ABORTED, its members stopped: never armed without end.
TEST(CombinedQJ29, ABlockArmedAgainAndAgainIsGivenUpWithAnAbort)
{
    auto members = fakes({27000, 27001});
    auto combined = HardwareOscilloscopeCombinedQJ29::create(asMembers(members));
    auto& base = dynamic_cast<AbstractHardwareOscilloscopeCombined&>(*combined);
    std::atomic<int> aborted {0};
    std::atomic<int> dataReady {0};
    boost::signals2::scoped_connection counting = combined->eventSignal().connect([&](Event e, uint32_t) {
        aborted += e == Event::MEASUREMENT_ABORTED ? 1 : 0;
        dataReady += e == Event::DATA_READY ? 1 : 0;
    });
    OscilloscopeSettings s;
    s.measureMode = MeasureMode::BLOCK;
    s.resolution = 8;
    s.recordLength = 1000;
    s.sampleRate = 1e6;
    s.channels.resize(combined->capabilities().channels.size());
    s.triggerInputs.resize(combined->capabilities().triggerInputs.size());
    s.triggerOutputs.resize(combined->capabilities().triggerOutputs.size());
    ASSERT_TRUE(combined->start(s, false));
    for (const auto& member : members)
        member->setCombineTriggerFlag(false);
    for (uint32_t round = 0; round <= AbstractHardwareOscilloscopeCombined::MAX_REARMS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::size_t starts = members[0]->startedSettings().size();
        for (const auto& member : members)
            member->raise(Event::DATA_READY);
        ASSERT_TRUE(Testing::eventually(
            [&] { return aborted.load() > 0 || members[0]->startedSettings().size() > starts; }));
        EXPECT_EQ(aborted.load() > 0, round == AbstractHardwareOscilloscopeCombined::MAX_REARMS);
    }
    EXPECT_EQ(base.rearmCount(), AbstractHardwareOscilloscopeCombined::MAX_REARMS);
    EXPECT_EQ(aborted.load(), 1);
    EXPECT_EQ(dataReady.load(), 0);
    // A new start measures anew, with a new allowance.
    ASSERT_TRUE(combined->start(s, false));
    EXPECT_EQ(base.rearmCount(), 0u);
    members[1]->setCombineTriggerFlag(true);
    for (const auto& member : members)
        member->raise(Event::DATA_READY);
    ASSERT_TRUE(Testing::eventually([&] { return dataReady.load() == 1; }));
    combined->stop();
}

TEST(CombinedQJ29, FactorySlotHoldsTheCableCombination)
{
    EXPECT_EQ(combinationFactories().qj29, &HardwareOscilloscopeCombinedQJ29::create);
}

} // namespace hardware_oscilloscope_combined_qj29_test
