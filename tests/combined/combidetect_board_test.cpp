// The QJ6 port detector of an opened instrument over the simulated board's expander: what
// opening writes, a neighbour seen on a port, a driven port released by detection, and a
// failed I2C write keeping the shadow.
#include "drivers/qj6/combidetect_qj6.h"
#include "qj6_sim_fixture.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

// Named after the file: the program's unity batch compiles this source with the others, and its
// helpers must not meet theirs.
namespace combidetect_board_test {

using namespace Morvak;
using QJ6::CombiDetectZCQQJ6;

namespace {

using Writes = std::vector<std::pair<uint8_t, uint16_t>>;

class CombiDetectBoard : public QJ6Sim {
protected:
    CombiDetectZCQQJ6& detector() { return static_cast<CombiDetectZCQQJ6&>(*scope->combiDetect()); }
};

} // namespace

TEST_F(CombiDetectBoard, OpeningSetsTheLinesUpAndPortsFollowTheNeighbour)
{
    const auto board = makeBoard(27, 27000);
    ASSERT_NE(open(board), nullptr);
    ASSERT_TRUE(scope->hasCombiDetect());
    const auto& expander = *board->expander;
    const auto log = expander.log();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(Writes(log.begin(), log.begin() + 3), (Writes {{4, 0}, {6, 0xFF01}, {2, 0x0042}}));

    EXPECT_FALSE(detector().detect(0)); // released, nobody drives it: pulled down
    board->expander->setPortInput(0, true);
    EXPECT_TRUE(detector().detect(0));
    EXPECT_FALSE(detector().detect(1));

    board->expander->clearLog();
    detector().drive(1, true);
    EXPECT_EQ(board->expander->portDrive(1), std::optional<bool>(true));
    EXPECT_EQ(board->expander->portDrive(0), std::nullopt);
    EXPECT_FALSE(detector().detect(1)); // detection releases the port again
    EXPECT_EQ(board->expander->portDrive(1), std::nullopt);
    EXPECT_EQ(board->expander->log(), (Writes {{6, 0xFD01}, {2, 0x0242}, {6, 0xFF01}}));
}

TEST_F(CombiDetectBoard, AFailedWriteKeepsTheShadow)
{
    const auto board = makeBoard(27, 27001);
    ASSERT_NE(open(board), nullptr);
    board->expander->clearLog();
    withBoard([](UsbSim::Fx2Firmware& firmware) { firmware.faults().i2cStatus = UsbSim::kI2cNoAck; });
    EXPECT_ANY_THROW(detector().setEnabled(true));
    EXPECT_FALSE(detector().isEnabled());
    EXPECT_EQ(detector().outputShadow(), 0x0042);
    // The transfer reached the expander but was reported failed: the detector, not trusting it,
    // writes again.
    detector().setEnabled(true);
    EXPECT_TRUE(detector().isEnabled());
    EXPECT_EQ(board->expander->log(), (Writes {{2, 0x00C6}, {2, 0x00C6}}));
}

} // namespace combidetect_board_test
