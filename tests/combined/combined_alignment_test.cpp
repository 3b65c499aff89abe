// A combined block is one measurement: the QJ6 and QJ3 cable pairs and chains, the host-made
// QJ2 + QJ9 combination and the wireless pairs (QJ6, QJ3 and the two mixed) over real drivers on
// the simulated bus, triggered on each member's first channel, with and without pre-trigger
// samples, with the master's final start held back by 0, 1, 10 and 100 ms of bus time (a slow host;
// the bus clock is a manual one, so the spread is exact and the same every run). Every member's
// CH1 sees the one sine, so a delivered block's records must be the same curve: each member's
// record lines up with the trigger member's within one sample, and none holds samples its memory
// never took (code 0) outside the pre-trigger part the valid count leaves out.
#include "board_units.h"
#include "combined/hardware_oscilloscope_combined.h"
#include "combined/hardware_oscilloscope_combined_qj29.h"
#include "combined/hardware_oscilloscope_combined_qj63.h"
#include "combined/hardware_oscilloscope_combined_wzcq.h"
#include "core/runtime/handoff.h"
#include "event_count.h"
#include "eventually.h"
#include "kit/wireless.h"
#include "release_hardware.h"
#include "usb/usbio.h"

#include <boost/signals2/connection.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <future>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Named after the file: the program's unity batch compiles this source with the others.
namespace combined_alignment_test {

using namespace Morvak;

namespace {

// How the members are joined.
enum class Kind {
    Cable,    // a QJ6/QJ3 cable chain
    Wireless, // their trigger modules' radio, no cable
    HostMade, // a QJ2/QJ9 combination: the host joins the cabled members
};

struct Row {
    const char* name;
    std::vector<const char*> families; // in member (cable) order
    Kind kind = Kind::Cable;
};

void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.name;
}

constexpr uint32_t kFirstSerial = 27000;
constexpr double kSine = 10e3; // 100 samples a period at 1 MS/s
constexpr uint32_t kRecord = 2000;

// The shift (in samples, within a third of a period) that best lays b over a, and the mean
// distance there, over the samples from `from` on.
struct Fit {
    int shift = 0;
    double distance = 1.0;
};
Fit bestFit(const std::vector<double>& a, const std::vector<double>& b, std::size_t from)
{
    Fit best;
    for (int s = -33; s <= 33; ++s) {
        double sum = 0.0;
        std::size_t n = 0;
        for (std::size_t i = from + 40; i + 40 < a.size(); ++i) {
            sum += std::abs(a[i] - b[static_cast<std::size_t>(static_cast<int>(i) + s)]);
            ++n;
        }
        const double distance = n ? sum / double(n) : 1.0;
        if (distance < best.distance)
            best = {s, distance};
    }
    return best;
}

class CombinedAlignment : public CombinedBoardTest, public ::testing::WithParamInterface<Row> {
protected:
    void SetUp() override
    {
        clock = std::make_shared<UsbSim::ManualClock>();
        start(clock);
        setUsbSleeper([](std::chrono::microseconds) {});
    }

    void plugMembers(const Row& row)
    {
        kind = row.kind;
        plugSineMembers(row.families, kFirstSerial, kSine, kind == Kind::Wireless ? radio.get() : nullptr);
        ASSERT_FALSE(HasFatalFailure());
        std::string error;
        for (std::size_t k = 0; kind != Kind::Wireless && k + 1 < row.families.size(); ++k) {
            const auto a = static_cast<uint32_t>(kFirstSerial + k);
            const bool joined = kind == Kind::HostMade ? bus->cable(a, 0, a + 1, 1, true, error)
                                                       : bus->cable(a, 1, a + 1, 0, true, error);
            ASSERT_TRUE(joined) << error;
        }
    }
    // A new combination of the members for each block: the first start of a QJ3 chain measures at
    // once (a later one runs the synchronisation measurement first, which this clock would hold),
    // and so does a wireless pair's (a later one synchronises its modules first).
    void combine()
    {
        Testing::releaseHardware(combined);
        joinHandOffs();
        switch (kind) {
        case Kind::Cable:
            combined = HardwareOscilloscopeCombinedQJ63::create(members);
            break;
        case Kind::Wireless:
            combined = HardwareOscilloscopeCombinedWZCQ::create(members);
            break;
        case Kind::HostMade:
            combined = HardwareOscilloscopeCombinedQJ29::create(members);
            break;
        }
        ASSERT_TRUE(combined);
    }
    OscilloscopeSettings settings(std::size_t trigger, double pre) const
    {
        return sineBlock(trigger, pre, kRecord);
    }
    std::vector<double> record(std::size_t member, std::size_t from)
    {
        return channelRecord(firstChannelOf(member), from, kRecord);
    }

    // Starts on a thread of its own while this one moves the bus clock a millisecond at a time, so
    // that a start that waits for a measurement of its own (a QJ3 chain's synchronisation) gets it.
    bool startWhileClockRuns(const OscilloscopeSettings& s)
    {
        auto started = std::async(std::launch::async, [&] { return combined->start(s, false); });
        while (started.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
            clock->advance(std::chrono::milliseconds(1));
        return started.get();
    }
    // Moves the bus clock a millisecond at a time until `done`: what must come is waited for
    // however much bus time it takes, and only a hang (Testing::HANG_GUARD of real time) ends the
    // wait otherwise. The notices travel over the library's threads: each step gives them a
    // little real time first, a pace and not a judgement (a slow host only lets the bus clock run
    // on further before they are heard, as a slow host on a real bus would).
    template <class Done>
    bool runClockUntil(Done done)
    {
        const auto guard = std::chrono::steady_clock::now() + Testing::HANG_GUARD;
        while (!done() && std::chrono::steady_clock::now() < guard) {
            clock->advance(std::chrono::milliseconds(1));
            for (int i = 0; i < 20 && !done(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    }
    // Whether every member's CH1 record of the delivered block is the trigger member's curve:
    // within a sample of it and holding no sample its memory never took (past the pre-trigger
    // samples the valid count leaves out).
    bool linedUp(std::size_t trigger, double pre)
    {
        const auto preSamples = static_cast<std::size_t>(pre * kRecord);
        const auto valid
            = static_cast<std::size_t>(std::min<uint64_t>(combined->getValidPreSampleCount(), preSamples));
        const std::size_t from = preSamples - valid;
        const std::vector<double> reference = record(trigger, from);
        bool lined = true;
        for (std::size_t k = 0; k < members.size(); ++k) {
            const std::vector<double> r = record(k, from);
            const auto never = std::count_if(r.begin() + static_cast<std::ptrdiff_t>(from), r.end(),
                                             [](double v) { return v < 0.1 || v > 0.9; });
            EXPECT_EQ(never, 0) << "member " << k << " holds samples its memory never took";
            const Fit fit = bestFit(reference, r, from);
            EXPECT_LE(std::abs(fit.shift), 1) << "member " << k << " is off by " << fit.shift;
            EXPECT_LT(fit.distance, 0.02) << "member " << k << " is not the same curve";
            lined = lined && never == 0 && std::abs(fit.shift) <= 1 && fit.distance < 0.02;
        }
        return lined;
    }

    // Holds the master's final start back by `hold` of bus time at its first arming only (a
    // re-armed block starts at once). The count lives with the hook, which the combination keeps.
    void holdFirstMasterStart(std::chrono::milliseconds hold)
    {
        auto& base = dynamic_cast<AbstractHardwareOscilloscopeCombined&>(*combined);
        base.setBeforeMasterStartForTesting(
            [clock = clock, hold, armings = std::make_shared<std::atomic<int>>(0)] {
                if ((*armings)++ == 0)
                    clock->advance(hold);
            });
    }
    // One block: the master's final start held back by `hold` of bus time; the bus clock then
    // moves a millisecond at a time until the block is delivered. False only when it hangs.
    bool measure(const OscilloscopeSettings& s, std::chrono::milliseconds hold)
    {
        holdFirstMasterStart(hold);
        Testing::EventCount events(*combined);
        EXPECT_TRUE(combined->start(s, false));
        if (!runClockUntil([&] { return events.dataReady.load() > 0; })) {
            combined->stop();
            return false;
        }
        return true;
    }

    struct Tally {
        int blocks = 0;
        int misaligned = 0;
    };
    // For each member that triggers, without and with pre-trigger samples, and each of `values`:
    // a new combination of the members, then `block` (trigger, pre, value, lined), which measures
    // one block and sets `lined` to whether it lined up. Counts the blocks and the misaligned
    // ones; ends at the first fatal failure.
    template <class Block>
    Tally eachTriggerAndPre(const Row& row, const std::string& valueName, std::initializer_list<int> values,
                            Block block)
    {
        Tally tally;
        for (std::size_t trigger = 0; trigger < row.families.size(); ++trigger)
            for (const double pre : {0.0, 0.5})
                for (const int value : values) {
                    SCOPED_TRACE("trigger on member " + std::to_string(trigger) + ", pre "
                                 + std::to_string(pre) + ", " + valueName + " " + std::to_string(value)
                                 + " ms");
                    combine();
                    if (HasFatalFailure())
                        return tally;
                    bool lined = false;
                    block(trigger, pre, value, lined);
                    if (HasFatalFailure())
                        return tally;
                    ++tally.blocks;
                    tally.misaligned += lined ? 0 : 1;
                }
        return tally;
    }

    std::shared_ptr<UsbSim::ManualClock> clock;
    std::shared_ptr<UsbSim::WirelessRadio> radio = std::make_shared<UsbSim::WirelessRadio>();
    Kind kind = Kind::Cable;
};

} // namespace

TEST_P(CombinedAlignment, EveryDeliveredBlockLinesUpWhicheverMemberTriggersAndHoweverSlowTheHost)
{
    const Row& row = GetParam();
    plugMembers(row);
    ASSERT_FALSE(HasFatalFailure());
    const Tally tally = eachTriggerAndPre(
        row, "master held", {0, 1, 10, 100}, [&](std::size_t trigger, double pre, int hold, bool& lined) {
            const OscilloscopeSettings s = settings(trigger, pre);
            ASSERT_TRUE(measure(s, std::chrono::milliseconds(hold))) << "the block was never delivered";
            EXPECT_TRUE(combined->isChannelTriggered(static_cast<uint16_t>(firstChannelOf(trigger))));
            lined = linedUp(trigger, pre);
        });
    ASSERT_FALSE(HasFatalFailure());
    RecordProperty("blocks", tally.blocks);
    RecordProperty("misaligned", tally.misaligned);
    std::printf("%s: %d of %d delivered blocks misaligned\n", row.name, tally.misaligned, tally.blocks);
}

// A first block that waited for an edge that never comes (on the master's CH1), stopped after
// 0, 30, 100 or 500 ms of bus time, then a block triggered on each member's CH1 with the master's
// final start a millisecond late: the second block holds no sample its memory never took and lines
// up (a QJ3 master's record read code 0 here).
TEST_P(CombinedAlignment, ABlockAfterAStoppedOneHoldsOnlySamplesItsMembersTook)
{
    const Row& row = GetParam();
    plugMembers(row);
    ASSERT_FALSE(HasFatalFailure());
    const Tally tally = eachTriggerAndPre(
        row, "first block watched", {0, 30, 100, 500},
        [&](std::size_t trigger, double pre, int watched, bool& lined) {
            auto& base = dynamic_cast<AbstractHardwareOscilloscopeCombined&>(*combined);
            std::size_t master = 0;
            while (members[master] != base.master())
                ++master;
            OscilloscopeSettings never = settings(master, pre);
            never.channels[firstChannelOf(master)].levels = {0.95, 0.0};
            ASSERT_TRUE(startWhileClockRuns(never));
            clock->advance(std::chrono::milliseconds(watched));
            ASSERT_TRUE(combined->stop());
            Testing::EventCount events(*combined);
            // A slow host: the master's final start a millisecond after the slaves' (once).
            holdFirstMasterStart(std::chrono::milliseconds(1));
            ASSERT_TRUE(startWhileClockRuns(settings(trigger, pre)));
            ASSERT_TRUE(runClockUntil([&] { return events.dataReady.load() > 0; }))
                << "the block was never delivered";
            EXPECT_TRUE(combined->isChannelTriggered(static_cast<uint16_t>(firstChannelOf(trigger))));
            lined = linedUp(trigger, pre);
        });
    ASSERT_FALSE(HasFatalFailure());
    std::printf("%s: %d of %d blocks after a stopped one misaligned\n", row.name, tally.misaligned,
                tally.blocks);
}

// Every cable combination the classification yields: QJ6, QJ3 and mixed pairs, chains of three in
// each order of the families (not the refused mixed chain with QJ6 ends).
std::vector<Row> cableKinds()
{
    return {Row {"Qj6Pair", {"qj6", "qj6"}},          Row {"Qj3Pair", {"qj3", "qj3"}},
            Row {"Qj3Qj6Pair", {"qj3", "qj6"}},       Row {"Qj6Qj3Pair", {"qj6", "qj3"}},
            Row {"Qj6Qj6Qj6", {"qj6", "qj6", "qj6"}}, Row {"Qj3Qj3Qj3", {"qj3", "qj3", "qj3"}},
            Row {"Qj3Qj3Qj6", {"qj3", "qj3", "qj6"}}, Row {"Qj3Qj6Qj3", {"qj3", "qj6", "qj3"}},
            Row {"Qj3Qj6Qj6", {"qj3", "qj6", "qj6"}}, Row {"Qj6Qj3Qj3", {"qj6", "qj3", "qj3"}},
            Row {"Qj6Qj6Qj3", {"qj6", "qj6", "qj3"}}};
}

// The table of every cable combination kind the classification yields: QJ6, QJ3 and mixed pairs,
// chains of three in each order of the families (not the refused mixed chain with QJ6 ends), with
// the trigger on each member's CH1, pre-trigger ratio 0 and 0.5, and three trigger inputs: a rising
// edge of a 1 kHz sine, a rising edge of a 400 kHz sine (met within a few samples of the arming),
// and an inside-window trigger over the upper 70% of the range (a QJ3 meets it from the first sample,
// a QJ6 where the sine enters it). Every member's
// CH2 sees one 10 kHz sine, on which the records are judged: every block is delivered and lines up
// within one sample. A block armed again counts in the row's re-arm figure, printed with it.
class CombinedAlignmentTable : public CombinedAlignment { };

enum class Input { Edge1kHz, Edge400kHz, InsideWindow };

TEST_P(CombinedAlignmentTable, EveryKindDeliversALinedUpBlockWhateverTriggersAndWhenever)
{
    const Row& row = GetParam();
    plugMembers(row);
    ASSERT_FALSE(HasFatalFailure());
    struct Figures {
        int blocks = 0, delivered = 0, misaligned = 0;
        uint32_t rearms = 0;
    };
    std::map<std::string, Figures> figures;
    for (const Input input : {Input::Edge1kHz, Input::Edge400kHz, Input::InsideWindow}) {
        const char* inputName = input == Input::Edge1kHz ? "1 kHz edge"
            : input == Input::Edge400kHz                 ? "400 kHz edge"
                                                         : "inside window";
        for (std::size_t k = 0; k < members.size(); ++k) {
            const auto serial = static_cast<uint32_t>(kFirstSerial + k);
            auto inputs = bus->findSerial(serial)->unit()->inputs;
            inputs->set(1, {UsbSim::Waveform::Sine, input == Input::Edge400kHz ? 400e3 : 1e3, 0.5, 0.0});
            inputs->set(2, {UsbSim::Waveform::Sine, kSine, 0.5, 0.0});
        }
        for (std::size_t trigger = 0; trigger < row.families.size(); ++trigger)
            for (const double pre : {0.0, 0.5}) {
                SCOPED_TRACE(std::string(inputName) + ", trigger on member " + std::to_string(trigger)
                             + ", pre " + std::to_string(pre));
                combine();
                ASSERT_FALSE(HasFatalFailure());
                OscilloscopeSettings s = settings(trigger, pre);
                for (std::size_t k = 0; k < members.size(); ++k) {
                    auto& ch2 = s.channels[firstChannelOf(k) + 1];
                    ch2 = s.channels[firstChannelOf(k)];
                    ch2.triggerEnabled = 0;
                }
                auto& t = s.channels[firstChannelOf(trigger)];
                if (input == Input::InsideWindow) {
                    // A QJ3 meets it at its arming; a QJ6 as the sine enters it.
                    t.triggerKind = 2;
                    t.levels = {0.3, 1.0};
                    t.hystereses = {0.0, 0.0};
                    t.triggerCondition = 0; // none
                }
                Figures& f = figures[inputName];
                ++f.blocks;
                Testing::EventCount events(*combined);
                std::atomic<int> aborted {0};
                const boost::signals2::scoped_connection abort
                    = combined->eventSignal().connect([&aborted](Event e, uint32_t) {
                          if (e == Event::MEASUREMENT_ABORTED)
                              ++aborted;
                      });
                ASSERT_TRUE(combined->start(s, false));
                const bool ready
                    = runClockUntil([&] { return events.dataReady.load() > 0 || aborted.load() > 0; });
                auto& base = dynamic_cast<AbstractHardwareOscilloscopeCombined&>(*combined);
                f.rearms += base.rearmCount();
                if (!ready || events.dataReady.load() == 0) {
                    ADD_FAILURE() << "the block was never delivered (" << base.rearmCount() << " re-arms"
                                  << (aborted.load() ? ", aborted" : "") << ")";
                    combined->stop();
                    continue;
                }
                ++f.delivered;
                const auto preSamples = static_cast<std::size_t>(pre * kRecord);
                const auto valid = static_cast<std::size_t>(
                    std::min<uint64_t>(combined->getValidPreSampleCount(), preSamples));
                const std::size_t from = preSamples - valid;
                const std::vector<double> reference
                    = channelRecord(firstChannelOf(trigger) + 1, from, kRecord);
                bool lined = true;
                for (std::size_t k = 0; k < members.size(); ++k) {
                    const std::vector<double> r = channelRecord(firstChannelOf(k) + 1, from, kRecord);
                    const auto never = std::count_if(r.begin() + static_cast<std::ptrdiff_t>(from), r.end(),
                                                     [](double v) { return v < 0.1 || v > 0.9; });
                    const Fit fit = bestFit(reference, r, from);
                    EXPECT_EQ(never, 0) << "member " << k << " holds samples its memory never took";
                    EXPECT_LE(std::abs(fit.shift), 1) << "member " << k << " is off by " << fit.shift;
                    EXPECT_LT(fit.distance, 0.02) << "member " << k << " is not the same curve";
                    lined = lined && never == 0 && std::abs(fit.shift) <= 1 && fit.distance < 0.02;
                }
                f.misaligned += lined ? 0 : 1;
            }
    }
    for (const auto& [input, f] : figures)
        std::printf("%s, %s: %d of %d blocks delivered, %d misaligned, %u re-arms\n", row.name, input.c_str(),
                    f.delivered, f.blocks, f.misaligned, f.rearms);
}

INSTANTIATE_TEST_SUITE_P(CableKinds, CombinedAlignmentTable, ::testing::ValuesIn(cableKinds()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(
    Kinds, CombinedAlignment,
    ::testing::Values(Row {"Qj6Pair", {"qj6", "qj6"}}, Row {"Qj6Chain", {"qj6", "qj6", "qj6"}},
                      Row {"Qj3Pair", {"qj3", "qj3"}}, Row {"Qj3Chain", {"qj3", "qj3", "qj3"}},
                      Row {"Qj6WirelessPair", {"qj6", "qj6"}, Kind::Wireless},
                      Row {"Qj3WirelessPair", {"qj3", "qj3"}, Kind::Wireless},
                      Row {"Qj3Qj6WirelessPair", {"qj3", "qj6"}, Kind::Wireless},
                      Row {"Qj6Qj3WirelessPair", {"qj6", "qj3"}, Kind::Wireless},
                      Row {"Qj9Qj2", {"qj9", "qj2"}, Kind::HostMade}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// A trigger time-out set by the host ends a combined block as it ends a lone member's: for each
// kind and each member armed on its CH1 at a level the sine never reaches, with a time-out of
// 100 ms, the block is first measured on that member alone, then on the combination (the members
// that do not trigger, the master among them when another triggers, have no trigger source of
// their own). The bus clock moves a millisecond at a time up to twice the time-out, then stands
// still while the ending is awaited in real time, so a slow host cannot move the figure: the block
// must end the same way (delivered as timed out, or aborted) by then, and not before the time-out.
// Then the same member's CH1 at a level the sine meets: its edge ends the block, not the time-out.
class CombinedTriggerTimeout : public CombinedAlignment {
protected:
    static constexpr double kTimeout = 0.1;
    static constexpr std::chrono::milliseconds kTimeoutMs {100};
    static constexpr std::chrono::milliseconds kWatch {10};

    struct Ending {
        bool delivered = false;
        bool aborted = false;
        bool timedOut = false;
        std::chrono::milliseconds at {0}; // bus time from the start
        uint32_t rearms = 0;
    };

    // Starts `hardware` on `s` and moves the bus clock until it ends or twice the time-out passed
    // (a millisecond at a time, standing a while `kWatch` before the time-out, slowly once it is
    // due), then waits up to 10 s of real time (the clock standing) for the notice.
    Ending run(AbstractHardwareOscilloscope& hardware, const OscilloscopeSettings& s)
    {
        Testing::EventCount events(hardware);
        auto aborted = std::make_shared<std::atomic<int>>(0);
        const boost::signals2::scoped_connection abort
            = hardware.eventSignal().connect([aborted](Event e, uint32_t) {
                  if (e == Event::MEASUREMENT_ABORTED)
                      ++*aborted;
              });
        const auto ended = [&] { return events.dataReady.load() > 0 || aborted->load() > 0; };
        const auto t0 = clock->now();
        EXPECT_TRUE(hardware.start(s, false));
        for (std::chrono::milliseconds t {0}; t < 2 * kTimeoutMs && !ended();
             t += std::chrono::milliseconds(1)) {
            clock->advance(std::chrono::milliseconds(1));
            // Short of the time-out the clock stands while the notices get real time to travel:
            // nothing may end then, however long they are given (a block ended at once would
            // otherwise be heard only once the clock had run on past the time-out).
            for (int i = 0;
                 i < (t + std::chrono::milliseconds(1) == kTimeoutMs - kWatch ? 100 : 0) && !ended(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Once the time-out is due its notice gets real time to travel before the clock moves.
            for (int i = 0; i < (t < kTimeoutMs ? 0 : 50) && !ended(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        Morvak::Testing::eventually(ended);
        Ending e;
        e.at = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - t0);
        e.delivered = events.dataReady.load() > 0;
        e.aborted = aborted->load() > 0;
        e.timedOut = e.delivered && hardware.isTimeoutTriggered();
        if (!ended())
            hardware.stop();
        return e;
    }
    static std::string describe(bool delivered, bool aborted, bool timedOut)
    {
        if (delivered)
            return timedOut ? "delivered, timed out" : "delivered, not marked timed out";
        return aborted ? "aborted" : "not ended";
    }

    // The trigger member's CH1 armed on a level the sine never reaches, with the time-out.
    static void neverTriggered(OscilloscopeSettings& s, std::size_t channel)
    {
        s.channels[channel].levels = {0.95, 0.0};
        s.triggerTimeout = kTimeout;
    }
};

TEST_P(CombinedTriggerTimeout, TheHostsTimeOutEndsTheBlockAsALoneMembersEnds)
{
    const Row& row = GetParam();
    plugMembers(row);
    ASSERT_FALSE(HasFatalFailure());
    combine();
    ASSERT_FALSE(HasFatalFailure());
    std::size_t master = 0;
    while (members[master] != dynamic_cast<AbstractHardwareOscilloscopeCombined&>(*combined).master())
        ++master;
    std::vector<OscilloscopeSettings> all;
    for (std::size_t trigger = 0; trigger < members.size(); ++trigger) {
        all.push_back(settings(trigger, 0.0));
        neverTriggered(all.back(), firstChannelOf(trigger));
    }
    Testing::releaseHardware(combined);
    joinHandOffs();
    // Each member alone, on its own slice of the combination's settings.
    std::vector<Ending> alone;
    for (std::size_t trigger = 0; trigger < members.size(); ++trigger) {
        OscilloscopeSettings lone = all[trigger];
        const std::size_t first = firstChannelOf(trigger);
        const std::size_t n = members[trigger]->capabilities().channels.size();
        lone.channels.assign(all[trigger].channels.begin() + static_cast<std::ptrdiff_t>(first),
                             all[trigger].channels.begin() + static_cast<std::ptrdiff_t>(first + n));
        lone.triggerInputs.resize(members[trigger]->capabilities().triggerInputs.size());
        lone.triggerOutputs.resize(members[trigger]->capabilities().triggerOutputs.size());
        alone.push_back(run(*members[trigger], lone));
        ASSERT_TRUE(alone.back().delivered || alone.back().aborted)
            << "member " << trigger << "'s block alone did not end";
    }
    for (std::size_t trigger = 0; trigger < members.size(); ++trigger) {
        SCOPED_TRACE("trigger on member " + std::to_string(trigger));
        combine();
        ASSERT_FALSE(HasFatalFailure());
        Ending together = run(*combined, all[trigger]);
        together.rearms = dynamic_cast<AbstractHardwareOscilloscopeCombined&>(*combined).rearmCount();
        const Ending& lone = alone[trigger];
        std::printf("%s, trigger on member %zu (master %zu): alone %s at %lld ms; combined %s at %lld ms, "
                    "%u re-arms\n",
                    row.name, trigger, master, describe(lone.delivered, lone.aborted, lone.timedOut).c_str(),
                    static_cast<long long>(lone.at.count()),
                    describe(together.delivered, together.aborted, together.timedOut).c_str(),
                    static_cast<long long>(together.at.count()), together.rearms);
        EXPECT_EQ(describe(together.delivered, together.aborted, together.timedOut),
                  describe(lone.delivered, lone.aborted, lone.timedOut));
        EXPECT_GE(together.at, kTimeoutMs);
        EXPECT_LE(together.at, 2 * kTimeoutMs);

        // The same member's CH1 at a level the sine meets: its edge ends the block, and the
        // time-out, not run out by then, changes nothing.
        combine();
        ASSERT_FALSE(HasFatalFailure());
        OscilloscopeSettings met = all[trigger];
        met.channels[firstChannelOf(trigger)].levels = {0.5, 0.0};
        const Ending edge = run(*combined, met);
        std::printf("%s, trigger on member %zu, level met: combined %s, %u re-arms\n", row.name, trigger,
                    describe(edge.delivered, edge.aborted, edge.timedOut).c_str(),
                    dynamic_cast<AbstractHardwareOscilloscopeCombined&>(*combined).rearmCount());
        EXPECT_EQ(describe(edge.delivered, edge.aborted, edge.timedOut), describe(true, false, false));
        EXPECT_TRUE(combined->isChannelTriggered(static_cast<uint16_t>(firstChannelOf(trigger))));
    }
}

// Every cable kind, the host-made QJ2 + QJ9 pair and the wireless pairs, each way round.
std::vector<Row> timeoutKinds()
{
    std::vector<Row> rows = cableKinds();
    rows.insert(rows.end(),
                {Row {"Qj9Qj2", {"qj9", "qj2"}, Kind::HostMade},
                 Row {"Qj2Qj9", {"qj2", "qj9"}, Kind::HostMade},
                 Row {"Qj6WirelessPair", {"qj6", "qj6"}, Kind::Wireless},
                 Row {"Qj3WirelessPair", {"qj3", "qj3"}, Kind::Wireless},
                 Row {"Qj3Qj6WirelessPair", {"qj3", "qj6"}, Kind::Wireless},
                 Row {"Qj6Qj3WirelessPair", {"qj6", "qj3"}, Kind::Wireless}});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Kinds, CombinedTriggerTimeout, ::testing::ValuesIn(timeoutKinds()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.name);
                         });

} // namespace combined_alignment_test
