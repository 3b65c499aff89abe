// A QJ6 unit with a wireless trigger module, armed as a slave of a wireless combination on its
// trigger input EXT 1, over its real driver on the simulated bus: an edge the radio carries before
// the board has recorded its margin cannot be taken (the samples before it do not exist), so the
// wait goes on; an edge after the margin starts the record.
#include "board_units.h"
#include "boards/qj6.h"
#include "core/runtime/handoff.h"
#include "drivers/qj6/hardware_oscilloscope_qj6.h"
#include "fx2.h"
#include "kit/wireless.h"
#include "release_hardware.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
    // the unit's arming, or after now when `fromNow`. Timed from the arming, an edge meant to
    // come early stays early however late this thread runs on a busy machine.
    void radioEdge(double after, bool fromNow = false)
    {
        ASSERT_TRUE(
            bus->findSerial(27000)->withModel<UsbSim::Fx2Firmware>([&](UsbSim::Fx2Firmware& firmware) {
                auto& board = dynamic_cast<UsbSim::Qj6Board&>(firmware.board());
                const double at = (fromNow ? UsbSim::toSeconds(bus->clock().now()) : board.armedAt()) + after;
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

TEST_F(WirelessSlaveBoard, AnEdgeBeforeTheMarginIsRecordedIsDropped)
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
    s.sampleRate = 1e6;
    s.recordLength = 1000;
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

    // The wireless margin alone is 3,000 samples at this rate: 3 ms.
    ASSERT_TRUE(scope->start(s, false));
    radioEdge(0.5e-3);
    EXPECT_FALSE(readyWithin(std::chrono::milliseconds(200))) << "an edge without its samples was taken";

    radioEdge(10e-3, true);
    ASSERT_TRUE(readyWithin(std::chrono::seconds(3))) << "an edge after the margin starts the record";
    EXPECT_TRUE(scope->isTriggerInputTriggered(ext1));
    EXPECT_EQ(dataReady.load(), 1);
}

} // namespace combined_wzcq_board_test
