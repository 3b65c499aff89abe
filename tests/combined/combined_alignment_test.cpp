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
#include "kit/wireless.h"
#include "release_hardware.h"
#include "usb/usbio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Named after the file: the program's unity batch compiles this source with the others.
namespace combined_alignment_test {

using namespace Morvak;

namespace {

struct Row {
    const char* name;
    std::vector<const char*> families; // in member (cable) order
    bool wireless = false;             // joined by their trigger modules' radio, not a cable
    bool hostMade = false;             // a QJ2/QJ9 combination: the host joins the cabled members
};

void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.name;
}

constexpr uint32_t kFirstSerial = 27000;
constexpr double kSine = 10e3; // 100 samples a period at 1 MS/s
constexpr uint32_t kDc = 0;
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
        wireless = row.wireless;
        hostMade = row.hostMade;
        for (std::size_t k = 0; k < row.families.size(); ++k) {
            const auto serial = static_cast<uint32_t>(kFirstSerial + k);
            members.push_back(openUnit(row.families[k], serial, wireless ? radio->makeModule() : nullptr));
            ASSERT_TRUE(members.back());
            bus->findSerial(serial)->unit()->inputs->set(1, {UsbSim::Waveform::Sine, kSine, 0.5, 0.0});
        }
        std::string error;
        for (std::size_t k = 0; !wireless && k + 1 < row.families.size(); ++k) {
            const auto a = static_cast<uint32_t>(kFirstSerial + k);
            const bool joined = hostMade ? bus->cable(a, 0, a + 1, 1, true, error)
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
        if (wireless)
            combined = HardwareOscilloscopeCombinedWZCQ::create(members);
        else if (hostMade)
            combined = HardwareOscilloscopeCombinedQJ29::create(members);
        else
            combined = HardwareOscilloscopeCombinedQJ63::create(members);
        ASSERT_TRUE(combined);
    }
    std::size_t firstChannelOf(std::size_t member) const
    {
        std::size_t c = 0;
        for (std::size_t k = 0; k < member; ++k)
            c += members[k]->capabilities().channels.size();
        return c;
    }
    OscilloscopeSettings settings(std::size_t trigger, double pre) const
    {
        const OscilloscopeCapabilities& caps = combined->capabilities();
        OscilloscopeSettings s;
        s.measureMode = MeasureMode::BLOCK;
        s.resolution = caps.resolutions.front();
        s.sampleRate = 1e6;
        s.recordLength = kRecord;
        s.preSampleRatio = pre;
        s.clockSource = 1;
        s.triggerTimeout = -1.0;
        s.channels.resize(caps.channels.size());
        for (std::size_t k = 0; k < members.size(); ++k) {
            auto& channel = s.channels[firstChannelOf(k)];
            channel.enabled = 1;
            channel.coupling = kDc;
            const auto& ranges = caps.channels[firstChannelOf(k)].ranges[kDc];
            std::size_t range = 0;
            while (range + 1 < ranges.size() && ranges[range] < 0.8)
                ++range;
            channel.rangeIndex = static_cast<uint32_t>(range);
            channel.bandwidthIndex = 3;
        }
        auto& t = s.channels[firstChannelOf(trigger)];
        t.triggerEnabled = 1;
        t.triggerKind = 0; // rising edge
        t.levels = {0.5, 0.0};
        t.hystereses = {0.05, 0.0};
        s.triggerInputs.resize(caps.triggerInputs.size());
        s.triggerOutputs.resize(caps.triggerOutputs.size());
        return s;
    }
    // A member's CH1 record as fractions of its code range, read as the front object reads it:
    // from the first valid sample (`from`) on; the samples before it stay code 0.
    std::vector<double> record(std::size_t member, std::size_t from)
    {
        const auto c = static_cast<uint16_t>(firstChannelOf(member));
        const bool wide = combined->getDataRawType(c) == DataRawType::UINT16;
        std::vector<uint16_t> words(kRecord);
        std::vector<uint8_t> bytes(kRecord);
        std::vector<void*> buffers(combined->capabilities().channels.size(), nullptr);
        buffers[c] = wide ? static_cast<void*>(words.data() + from) : static_cast<void*>(bytes.data() + from);
        const auto count = static_cast<uint32_t>(kRecord - from);
        EXPECT_EQ(combined->getData(buffers.data(), static_cast<uint16_t>(buffers.size()),
                                    static_cast<uint32_t>(from), count),
                  count);
        const double low = double(combined->getDataRawMin(c));
        const double span = double(combined->getDataRawMax(c)) - low;
        std::vector<double> out(kRecord);
        for (uint32_t i = 0; i < kRecord; ++i)
            out[i] = ((wide ? double(words[i]) : double(bytes[i])) - low) / span;
        return out;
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
    // Moves the bus clock a millisecond at a time until `done` or `limit` of bus time.
    template <class Done>
    bool runClockUntil(Done done, std::chrono::milliseconds limit)
    {
        for (std::chrono::milliseconds t {0}; t < limit && !done(); t += std::chrono::milliseconds(1)) {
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

    // One block: the master's final start held back by `hold` of bus time at the first arming
    // only (a re-armed block starts at once); the bus clock then moves a millisecond at a time
    // until the block is delivered. False when it never is.
    bool measure(const OscilloscopeSettings& s, std::chrono::milliseconds hold)
    {
        auto& base = dynamic_cast<AbstractHardwareOscilloscopeCombined&>(*combined);
        int armings = 0;
        base.setBeforeMasterStartForTesting([&] {
            if (armings++ == 0)
                clock->advance(hold);
        });
        std::atomic<int> dataReady {0};
        boost::signals2::scoped_connection counting
            = combined->eventSignal().connect([&dataReady](Event e, uint32_t) {
                  if (e == Event::DATA_READY)
                      ++dataReady;
              });
        EXPECT_TRUE(combined->start(s, false));
        for (int step = 0; step < 400 && dataReady.load() == 0; ++step) {
            clock->advance(std::chrono::milliseconds(1));
            // The notices travel over the library's threads: wait for them in real time.
            for (int i = 0; i < 20 && dataReady.load() == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        rearmed = armings - 1;
        if (dataReady.load() == 0) {
            combined->stop();
            return false;
        }
        return true;
    }

    std::shared_ptr<UsbSim::ManualClock> clock;
    std::shared_ptr<UsbSim::WirelessRadio> radio = std::make_shared<UsbSim::WirelessRadio>();
    bool wireless = false;
    int rearmed = 0;
    bool hostMade = false;
};

} // namespace

TEST_P(CombinedAlignment, EveryDeliveredBlockLinesUpWhicheverMemberTriggersAndHoweverSlowTheHost)
{
    const Row& row = GetParam();
    plugMembers(row);
    ASSERT_FALSE(HasFatalFailure());
    int misaligned = 0, blocks = 0;
    for (std::size_t trigger = 0; trigger < row.families.size(); ++trigger)
        for (const double pre : {0.0, 0.5})
            for (const auto hold : {0, 1, 10, 100}) {
                SCOPED_TRACE("trigger on member " + std::to_string(trigger) + ", pre " + std::to_string(pre)
                             + ", master held " + std::to_string(hold) + " ms");
                combine();
                ASSERT_FALSE(HasFatalFailure());
                const OscilloscopeSettings s = settings(trigger, pre);
                ASSERT_TRUE(measure(s, std::chrono::milliseconds(hold))) << "the block was never delivered";
                ++blocks;
                EXPECT_TRUE(combined->isChannelTriggered(static_cast<uint16_t>(firstChannelOf(trigger))));
                const bool lined = linedUp(trigger, pre);
                misaligned += lined ? 0 : 1;
            }
    RecordProperty("blocks", blocks);
    RecordProperty("misaligned", misaligned);
    std::printf("%s: %d of %d delivered blocks misaligned\n", row.name, misaligned, blocks);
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
    int misaligned = 0, blocks = 0;
    for (std::size_t trigger = 0; trigger < row.families.size(); ++trigger)
        for (const double pre : {0.0, 0.5})
            for (const auto watched : {0, 30, 100, 500}) {
                SCOPED_TRACE("trigger on member " + std::to_string(trigger) + ", pre " + std::to_string(pre)
                             + ", first block watched " + std::to_string(watched) + " ms");
                combine();
                ASSERT_FALSE(HasFatalFailure());
                auto& base = dynamic_cast<AbstractHardwareOscilloscopeCombined&>(*combined);
                std::size_t master = 0;
                while (members[master] != base.master())
                    ++master;
                OscilloscopeSettings never = settings(master, pre);
                never.channels[firstChannelOf(master)].levels = {0.95, 0.0};
                ASSERT_TRUE(startWhileClockRuns(never));
                clock->advance(std::chrono::milliseconds(watched));
                ASSERT_TRUE(combined->stop());
                std::atomic<int> dataReady {0};
                boost::signals2::scoped_connection counting
                    = combined->eventSignal().connect([&dataReady](Event e, uint32_t) {
                          if (e == Event::DATA_READY)
                              ++dataReady;
                      });
                // A slow host: the master's final start a millisecond after the slaves' (once).
                int armings = 0;
                base.setBeforeMasterStartForTesting([&] {
                    if (armings++ == 0)
                        clock->advance(std::chrono::milliseconds(1));
                });
                ASSERT_TRUE(startWhileClockRuns(settings(trigger, pre)));
                ASSERT_TRUE(
                    runClockUntil([&] { return dataReady.load() > 0; }, std::chrono::milliseconds(400)))
                    << "the block was never delivered";
                ++blocks;
                EXPECT_TRUE(combined->isChannelTriggered(static_cast<uint16_t>(firstChannelOf(trigger))));
                misaligned += linedUp(trigger, pre) ? 0 : 1;
            }
    std::printf("%s: %d of %d blocks after a stopped one misaligned\n", row.name, misaligned, blocks);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CombinedAlignment,
    ::testing::Values(Row {"Qj6Pair", {"qj6", "qj6"}}, Row {"Qj6Chain", {"qj6", "qj6", "qj6"}},
                      Row {"Qj3Pair", {"qj3", "qj3"}}, Row {"Qj3Chain", {"qj3", "qj3", "qj3"}},
                      Row {"Qj6WirelessPair", {"qj6", "qj6"}, true},
                      Row {"Qj3WirelessPair", {"qj3", "qj3"}, true},
                      Row {"Qj3Qj6WirelessPair", {"qj3", "qj6"}, true},
                      Row {"Qj6Qj3WirelessPair", {"qj6", "qj3"}, true},
                      Row {"Qj9Qj2", {"qj9", "qj2"}, false, true}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

} // namespace combined_alignment_test
