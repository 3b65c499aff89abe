// A QJ6 unit with a wireless trigger module, armed as a slave of a wireless combination on its
// trigger input EXT 1, over its real driver on the simulated bus: an edge the radio carries before
// the memory holds the samples its packet asks for before a trigger is not taken, so the wait
// goes on; an edge once it holds them starts the record, even where the record's own
// pre-trigger part reaches back before the arming.
#include "board_units.h"
#include "boards/qj6.h"
#include "combined/hardware_oscilloscope_combined_wzcq.h"
#include "core/runtime/handoff.h"
#include "drivers/qj6/hardware_oscilloscope_qj6.h"
#include "eventually.h"
#include "fx2.h"
#include "kit/wireless.h"
#include "release_hardware.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

// Named after the file: the program's unity batch compiles this source with the others, and its
// helpers must not meet theirs.
namespace combined_wzcq_board_test {

using namespace Morvak;

namespace {

class WirelessSlaveBoard : public BoardUnitTest {
protected:
    void TearDown() override
    {
        Testing::releaseHardware(scope);
        joinHandOffs();
        BoardUnitTest::TearDown();
    }
    // The radio brings an edge to the unit's input EXT 1, `after` seconds of the bus clock after
    // the unit's arming. Timed from the arming, an edge meant to come early stays early however
    // late this thread runs on a busy machine.
    void radioEdge(double after)
    {
        ASSERT_TRUE(
            bus->findSerial(27000)->withModel<UsbSim::Fx2Firmware>([&](UsbSim::Fx2Firmware& firmware) {
                auto& board = dynamic_cast<UsbSim::Qj6Board&>(firmware.board());
                const double at = board.armedAt() + after;
                board.carriedTrigger({UsbSim::TriggerMedium::Radio, 27001, at, at, 1});
            }));
    }
    bool readyWithin(std::chrono::milliseconds wait)
    {
        const auto end = std::chrono::steady_clock::now() + wait;
        while (dataReady.load() == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return dataReady.load() > 0;
    }

    std::shared_ptr<UsbSim::WirelessRadio> radio = std::make_shared<UsbSim::WirelessRadio>();
    std::shared_ptr<AbstractHardwareOscilloscope> scope;
    std::atomic<int> dataReady {0};
};

} // namespace

TEST_F(WirelessSlaveBoard, AnEdgeBeforeThePacketsPreSamplesAreRecordedIsDroppedOneAfterIsTaken)
{
    scope = openUnit("qj6", 27000, radio->makeModule());
    ASSERT_TRUE(scope);
    boost::signals2::scoped_connection counting = scope->eventSignal().connect([this](Event e, uint32_t) {
        if (e == Event::DATA_READY)
            ++dataReady;
    });
    scope->setCombineMode(COMBINE_MODE_WIRELESS);
    OscilloscopeSettings s;
    s.measureMode = MeasureMode::BLOCK;
    s.resolution = 16;
    s.sampleRate = 1e6; // a sample per microsecond, one per clock tick at 16 bits
    s.recordLength = 1000;
    s.preSampleRatio = 0.5;
    s.clockSource = 1;
    s.triggerTimeout = -1.0; // a slave waits for the master's edge without a time-out
    s.channels.resize(scope->capabilities().channels.size());
    s.channels[0].enabled = 1;
    s.channels[0].rangeIndex = 3;
    s.triggerInputs.resize(scope->capabilities().triggerInputs.size());
    s.triggerOutputs.resize(scope->capabilities().triggerOutputs.size());
    ASSERT_FALSE(s.triggerInputs.empty());
    s.triggerInputs[0].enabled = true; // EXT 1, where the module's radio arrives
    s.triggerInputs[0].kind = 0;
    const uint32_t ext1 = scope->capabilities().triggerInputs[0].id;

    // The packet asks for the valid pre-samples and 24 more (a slave adds no wireless margin).
    // Without valid pre-samples the record's 500 pre-trigger samples reach back before the
    // arming, and the edge is taken all the same.
    const struct {
        uint8_t presamplesValid;
        unsigned asked;
    } cases[] = {{1, 524}, {0, 24}};
    for (const auto& row : cases) {
        SCOPED_TRACE(testing::Message() << "pre-samples valid " << int(row.presamplesValid));
        s.presamplesValid = row.presamplesValid;
        dataReady = 0;
        ASSERT_TRUE(scope->start(s, false));
        radioEdge((row.asked - 1) * 1e-6);
        EXPECT_FALSE(readyWithin(std::chrono::milliseconds(200))) << "an edge a sample too early was taken";

        radioEdge(row.asked * 1e-6);
        ASSERT_TRUE(readyWithin(Morvak::Testing::HANG_GUARD))
            << "an edge once the samples are held starts the record";
        EXPECT_TRUE(scope->isTriggerInputTriggered(ext1));
        EXPECT_EQ(dataReady.load(), 1);
    }
}

namespace {

// Two QJ6 units with wireless trigger modules made one instrument, on a bus clock that moves only
// when told: a module's latency (its clock stretching) then holds a transfer for good, and any
// wait behind one shows as a wait without end.
class SlowWirelessModules : public CombinedBoardTest {
protected:
    void SetUp() override
    {
        clock = std::make_shared<UsbSim::ManualClock>(std::chrono::seconds(60));
        start(clock);
        setUsbSleeper([](std::chrono::microseconds) {});
    }

    std::shared_ptr<UsbSim::ManualClock> clock;
    std::shared_ptr<UsbSim::WirelessRadio> radio = std::make_shared<UsbSim::WirelessRadio>();
};

} // namespace

// A member unplugged while a start waits on the slow module of the second member (a latency of
// 20 s per transfer): the combination is removed at once, whichever member goes, with the bus
// clock standing still (the held transfer ends only with its unit, never by time passing), and
// the unplug itself does not wait for the held transfer. A slow module holds its own unit's
// transfer, not that unit's unplug and not another unit's removal.
TEST_F(SlowWirelessModules, AMemberUnpluggedDuringAStartOnASlowModuleIsRemovedAtOnce)
{
    for (const std::size_t gone : {std::size_t {1}, std::size_t {0}}) {
        SCOPED_TRACE(testing::Message() << "member " << gone << " unplugged");
        const auto first = static_cast<uint32_t>(gone == 1 ? 27700 : 27710);
        std::vector<std::shared_ptr<UsbSim::WirelessModuleModel>> modules;
        CombinedMembers units;
        for (uint32_t serial : {first, first + 1}) {
            modules.push_back(radio->makeModule());
            units.push_back(openUnit("qj6", serial, modules.back()));
            ASSERT_NE(units.back(), nullptr);
        }
        auto wireless = HardwareOscilloscopeCombinedWZCQ::create(units);
        ASSERT_NE(wireless, nullptr);
        modules[1]->setFaults({.transferMicros = 20'000'000});

        OscilloscopeSettings s = timedOutBlock(*wireless, {0});
        s.resolution = 14;
        auto started = std::async(std::launch::async, [&] {
            try {
                return wireless->start(s, false);
            } catch (const std::exception&) {
                return false;
            }
        });
        // The start configures the first member's module, then waits on the second's.
        ASSERT_TRUE(Testing::eventually([&] { return !modules[0]->writes().empty(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto before = clock->now();

        auto unplugged = std::async(std::launch::async, [&] {
            return bus->unplug(bus->findSerial(first + static_cast<uint32_t>(gone))->id());
        });
        EXPECT_EQ(unplugged.wait_for(Morvak::Testing::HANG_GUARD), std::future_status::ready)
            << "the unplug waited for the held transfer";
        EXPECT_TRUE(Testing::eventually([&] { return wireless->isRemoved(); }))
            << "the removal waited for the held transfer";
        if (gone == 1) {
            // The held transfer was the unplugged unit's: it ends with the unit, the start with it.
            EXPECT_EQ(started.wait_for(Morvak::Testing::HANG_GUARD), std::future_status::ready);
            EXPECT_EQ(clock->now(), before) << "no bus time passed";
        }
        EXPECT_TRUE(unplugged.get());
        // The other unit's transfer is held for its latency: let it pass.
        while (started.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
            clock->advance(std::chrono::seconds(1));
        EXPECT_FALSE(started.get()) << "a start that lost a member";
        Testing::releaseHardware(wireless);
        for (auto& unit : units)
            Testing::releaseHardware(unit);
        joinHandOffs();
    }
}

} // namespace combined_wzcq_board_test
