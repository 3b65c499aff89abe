// The QJ2/QJ9 cable combination over real QJ2 and QJ9 drivers on the simulated bus: which
// members the combination recognises, their cable roles, the cable trigger input kept out of the
// combined inputs, a counter moved below zero stopping at zero in the driver itself, and the
// members' measurements: the cable input armed for falling edges on the QJ9, the counter of the
// member whose board reports the cable's trigger moved by the reference's shift, a stream left alone.
#include "board_units.h"
#include "boards/qj2.h"
#include "boards/qj9.h"
#include "combined/combinable.h"
#include "combined/hardware_oscilloscope_combined_qj29.h"
#include "core/runtime/handoff.h"
#include "drivers/qj2/hardware_oscilloscope_qj2.h"
#include "drivers/qj9/hardware_oscilloscope_qj9.h"
#include "eventually.h"
#include "fx2.h"
#include "instruments/oscilloscope.h"
#include "instruments/oscilloscopechannel.h"
#include "release_hardware.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

// Named after the file: the program's unity batch compiles this source with the others, and its
// helpers must not meet theirs.
namespace combined_qj29_board_test {

using namespace Morvak;

namespace {

class QJ29Board : public BoardUnitTest {
protected:
    void TearDown() override
    {
        Testing::releaseHardware(combined);
        Testing::releaseHardware(qj2);
        Testing::releaseHardware(qj9);
        joinHandOffs();
        BoardUnitTest::TearDown();
    }

    // Runs f on the unit's board under its device's lock.
    template <typename Board, typename F>
    void withBoard(uint32_t serial, F f)
    {
        ASSERT_TRUE(bus->findSerial(serial)->withModel<UsbSim::Fx2Firmware>(
            [&](UsbSim::Fx2Firmware& firmware) { f(dynamic_cast<Board&>(firmware.board())); }));
    }
    // Starts the combination and waits (bounded) for its next data ready.
    bool measure(const OscilloscopeSettings& s)
    {
        const int before = dataReady.load();
        if (!combined->start(s, false))
            return false;
        for (const auto begun = std::chrono::steady_clock::now(); dataReady.load() == before
             && std::chrono::steady_clock::now() - begun < Morvak::Testing::HANG_GUARD;)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return dataReady.load() > before;
    }
    OscilloscopeSettings settings(int32_t mode) const
    {
        OscilloscopeSettings s;
        s.measureMode = mode;
        s.resolution = 12;
        s.clockSource = 1;
        s.sampleRate = 1e6;
        s.recordLength = 1000;
        s.triggerTimeout = 0.001;
        s.channels.resize(combined->capabilities().channels.size());
        for (std::size_t c : {0, 4}) {
            s.channels[c].enabled = 1;
            s.channels[c].rangeIndex = 4;
        }
        s.triggerInputs.resize(combined->capabilities().triggerInputs.size());
        s.triggerOutputs.resize(combined->capabilities().triggerOutputs.size());
        return s;
    }

    std::shared_ptr<AbstractHardwareOscilloscope> qj2;
    std::shared_ptr<AbstractHardwareOscilloscope> qj9;
    std::shared_ptr<AbstractHardwareOscilloscope> combined;
    std::atomic<int> dataReady {0};
};

} // namespace

TEST_F(QJ29Board, RealMembersTakeTheirRolesAndLoseTheCableInput)
{
    qj9 = openUnit("qj9", 27000);
    qj2 = openUnit("qj2", 27001);
    ASSERT_TRUE(qj2 && qj9);
    EXPECT_EQ(qj29ModelOf(*qj2), QJ29Model::QJ2);
    EXPECT_EQ(qj29ModelOf(*qj9), QJ29Model::QJ9);
    EXPECT_TRUE(isQJ29Combinable(qj2) && isQJ29Combinable(qj9));
    const auto ownInputs = [](const AbstractHardwareOscilloscope& m) {
        std::size_t n = 0;
        for (const auto& input : m.capabilities().triggerInputs)
            n += input.id == HardwareOscilloscopeCombinedQJ29::CABLE_TRIGGER_INPUT ? 0 : 1;
        return n;
    };
    const std::size_t expectedInputs = ownInputs(*qj9) + ownInputs(*qj2);

    combined = HardwareOscilloscopeCombinedQJ29::create({qj9, qj2});
    // Member count / 2: the second supplies the clock.
    EXPECT_EQ(qj9->combineMode(), COMBINE_MODE_CABLE);
    EXPECT_EQ(qj2->combineMode(), COMBINE_MODE_CABLE);
    EXPECT_TRUE(qj2->isCombineMaster() && qj2->combineClockOutput() && !qj2->combineClockInput());
    EXPECT_TRUE(!qj9->isCombineMaster() && !qj9->combineClockOutput() && qj9->combineClockInput());

    const auto& inputs = combined->capabilities().triggerInputs;
    EXPECT_EQ(inputs.size(), expectedInputs);
    for (const auto& input : inputs)
        EXPECT_NE(input.id & 0xFFFFFF, HardwareOscilloscopeCombinedQJ29::CABLE_TRIGGER_INPUT) << input.name;
    EXPECT_EQ(combined->capabilities().channels.size(),
              qj9->capabilities().channels.size() + qj2->capabilities().channels.size());

    Testing::releaseHardware(combined);
    EXPECT_EQ(qj9->combineMode(), COMBINE_MODE_NONE);
    EXPECT_EQ(qj2->combineMode(), COMBINE_MODE_NONE);
}

TEST_F(QJ29Board, AShiftBelowZeroStopsTheCounterAtZero)
{
    qj2 = openUnit("qj2", 27001);
    qj9 = openUnit("qj9", 27000);
    auto& a = dynamic_cast<QJ2::HardwareOscilloscopeQJ2&>(*qj2);
    auto& b = dynamic_cast<QJ9::HardwareOscilloscopeQJ9&>(*qj9);
    a.m_sampleCounter = 0;
    a.m_triggerDelaySamples = 0;
    a.m_preSamples = 100;
    a.m_blockTrigger = true;
    HardwareOscilloscopeCombinedQJ29::applyShift(a, -1);
    EXPECT_EQ(a.m_sampleCounter, 0u);
    EXPECT_EQ(a.getValidPreSampleCount(), 0u); // wrapped, it vouched for all 100

    b.m_sampleCounter = 3;
    b.m_triggerDelaySamples = 5;
    HardwareOscilloscopeCombinedQJ29::applyShift(b, -9);
    EXPECT_EQ(b.m_sampleCounter, 0u); // 3 - 9 stops at 0, the start offset taken off and put back
    b.m_sampleCounter = 1000;
    HardwareOscilloscopeCombinedQJ29::applyShift(b, -9);
    EXPECT_EQ(b.m_sampleCounter, 991u);
}

TEST_F(QJ29Board, TheMemberTriggeredOverTheCableMovesByTheReferencesShift)
{
    qj9 = openUnit("qj9", 27000);
    qj2 = openUnit("qj2", 27001);
    std::string error;
    ASSERT_TRUE(bus->cable(27000, 0, 27001, 1, true, error)) << error;
    combined = HardwareOscilloscopeCombinedQJ29::create({qj9, qj2});
    boost::signals2::scoped_connection counting = combined->eventSignal().connect([this](Event e, uint32_t) {
        if (e == Event::DATA_READY)
            ++dataReady;
    });
    auto& a = dynamic_cast<QJ9::HardwareOscilloscopeQJ9&>(*qj9);
    auto& b = dynamic_cast<QJ2::HardwareOscilloscopeQJ2&>(*qj2);

    // The QJ9's own channel triggers it; the QJ2 (no time-out, its flag forced as if it had taken
    // the line) takes the line's edge or, armed after it, is forced by the combination: the QJ9
    // is the reference, its counter does not move.
    auto own = settings(MeasureMode::BLOCK);
    own.triggerTimeout = -1.0;
    own.channels[0].triggerEnabled = 1;
    own.channels[0].triggerKind = 0;
    own.channels[0].levels = {0.5, 0.0};
    own.channels[0].hystereses = {0.05, 0.0};
    withBoard<UsbSim::Qj2Board>(27001, [](UsbSim::Qj2Board& board) { board.combineFlag = true; });
    ASSERT_TRUE(measure(own));
    withBoard<UsbSim::Qj2Board>(27001, [](UsbSim::Qj2Board& board) { board.combineFlag = false; });
    withBoard<UsbSim::Qj9Board>(27000, [](UsbSim::Qj9Board& board) {
        const auto& packet = board.decoded().packet;
        EXPECT_TRUE(packet[23] & 0x10) << "the cable input is a trigger source";
        EXPECT_EQ(packet[44], 1) << "for falling edges";
    });
    EXPECT_FALSE(qj9->getCombineTriggerFlag());
    EXPECT_TRUE(qj2->getCombineTriggerFlag());
    // The QJ9's memory counts from its arming, so each block's trigger address is its own: the
    // counter is judged against the address the board gave for the same block.
    const auto triggerAddress9 = [this] {
        uint32_t address = 0;
        withBoard<UsbSim::Qj9Board>(27000, [&address](UsbSim::Qj9Board& board) {
            const UsbSim::FpgaRegisters& registers = board.registers();
            for (int i = 3; i >= 0; --i)
                address = address << 8 | registers.readMap[uint16_t(3 + i)];
        });
        return address;
    };
    const uint64_t fromAddress9 = a.m_sampleCounter - triggerAddress9();

    // No channel triggers: the master's time-out goes out on the line and starts the QJ9's record,
    // whose board raises the flag; the QJ2 is the reference, and at 1 MHz the QJ9 moves by -4.
    const auto block = settings(MeasureMode::BLOCK);
    ASSERT_TRUE(measure(block));
    EXPECT_TRUE(qj9->getCombineTriggerFlag());
    EXPECT_FALSE(qj2->getCombineTriggerFlag());
    EXPECT_EQ(a.m_sampleCounter, static_cast<uint32_t>(triggerAddress9() + fromAddress9 - 4));
    // Its time-out's position, which the next block's (no reference) leaves alike.
    const uint64_t alone2 = b.m_sampleCounter;

    // Now the QJ2 is flagged too: no reference, shifts 0, both counters as measured.
    withBoard<UsbSim::Qj2Board>(27001, [](UsbSim::Qj2Board& board) { board.combineFlag = true; });
    ASSERT_TRUE(measure(block));
    EXPECT_TRUE(qj2->getCombineTriggerFlag());
    EXPECT_EQ(a.m_sampleCounter, triggerAddress9() + fromAddress9);
    EXPECT_EQ(b.m_sampleCounter, alone2);

    // A stream's data ready moves nothing.
    const auto stream = settings(MeasureMode::STREAM);
    const uint64_t before = a.m_sampleCounter;
    ASSERT_TRUE(measure(stream));
    combined->stop();
    EXPECT_EQ(a.m_sampleCounter, before);
}

// The QJ9 as the master (listed second) with no channel trigger: the combination's time-out, as
// the front object runs it, ends the wait of the QJ9 (a forced trigger when the time-out is the
// host's), whose trigger goes out on the line and starts the QJ2's record.
TEST_F(QJ29Board, AQJ9MastersTimeOutEndsTheBlockOfBoth)
{
    qj2 = openUnit("qj2", 27001);
    qj9 = openUnit("qj9", 27000);
    std::string error;
    ASSERT_TRUE(bus->cable(27000, 0, 27001, 1, true, error)) << error;
    combined = HardwareOscilloscopeCombinedQJ29::create({qj2, qj9});
    ASSERT_TRUE(qj9->isCombineMaster());
    const auto front = Oscilloscope::create(combined);
    front->setMeasureMode(MeasureMode::BLOCK);
    front->setResolution(12);
    front->setSampleRate(1e6);
    front->setRecordLength(1000);
    front->setTriggerTimeout(0.05);
    for (uint16_t c = 0; c < combined->capabilities().channels.size(); ++c)
        front->getChannel(c)->setEnabled(c == 0 || c == 2);
    for (int block = 0; block < 3; ++block) {
        SCOPED_TRACE(block);
        front->start(); // counts data ready from 0 again
        for (const auto begun = std::chrono::steady_clock::now();
             !front->isDataReady() && std::chrono::steady_clock::now() - begun < Morvak::Testing::HANG_GUARD;)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(front->isDataReady()) << "the block never completed";
        EXPECT_TRUE(qj2->getCombineTriggerFlag()) << "the QJ2 took the line's trigger";
        EXPECT_FALSE(qj9->getCombineTriggerFlag());
    }
}

// Without the cable between them nothing carries the master's trigger to the slave armed for it,
// and nothing can tell that the cable is missing: the block never reports data ready, stop ends
// it, and once the cable is joined the next block completes.
TEST_F(QJ29Board, WithoutItsCableABlockNeverCompletesAndStopEndsIt)
{
    qj9 = openUnit("qj9", 27000);
    qj2 = openUnit("qj2", 27001);
    combined = HardwareOscilloscopeCombinedQJ29::create({qj9, qj2});
    boost::signals2::scoped_connection counting = combined->eventSignal().connect([this](Event e, uint32_t) {
        if (e == Event::DATA_READY)
            ++dataReady;
    });
    const auto block = settings(MeasureMode::BLOCK);
    ASSERT_TRUE(combined->start(block, false));
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the master's time-out is 1 ms
    EXPECT_EQ(dataReady.load(), 0) << "no cable, no data";
    auto stopping = std::async(std::launch::async, [this] { return combined->stop(); });
    ASSERT_EQ(stopping.wait_for(Morvak::Testing::HANG_GUARD), std::future_status::ready)
        << "stop ends the block";
    EXPECT_TRUE(stopping.get());
    EXPECT_EQ(dataReady.load(), 0);

    std::string error;
    ASSERT_TRUE(bus->cable(27000, 0, 27001, 1, true, error)) << error;
    EXPECT_TRUE(measure(block));
}

} // namespace combined_qj29_board_test
