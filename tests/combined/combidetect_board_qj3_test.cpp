// The QJ3 port detector of an opened instrument over the simulated common controller's port
// lines: what opening writes, a neighbour seen on a port, a driven port released by detection.
#include "drivers/qj3/combidetect_qj3.h"
#include "qj3_driver_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

// Named after the file: the program's unity batch compiles this source with the others, and its
// helpers must not meet theirs.
namespace combidetect_board_qj3_test {

using namespace Morvak;
using QJ3::CombiDetectZCQQJ3;

namespace {

class CombiDetectBoardQJ3 : public QJ3DriverTest {
protected:
    CombiDetectZCQQJ3& detector() { return static_cast<CombiDetectZCQQJ3&>(*scope->combiDetect()); }
    std::optional<bool> portDrive(size_t port)
    {
        std::optional<bool> drive;
        qorbit(4, [&](UsbSim::QorbitModel& q) { drive = q.portDrive(port); });
        return drive;
    }
};

} // namespace

TEST_F(CombiDetectBoardQJ3, PortsFollowTheNeighbourAndDetectionReleasesThem)
{
    ASSERT_NE(open(), nullptr);
    ASSERT_TRUE(scope->hasCombiDetect());
    qorbit(4, [](UsbSim::QorbitModel& q) {
        const auto& writes = q.i2cWrites;
        const auto wrote = [&](std::vector<uint8_t> w) {
            return std::find(writes.begin(), writes.end(), w) != writes.end();
        };
        EXPECT_TRUE(wrote({24, 0x08, 0x38})); // enable, master and auxiliary lines driven
        EXPECT_TRUE(wrote({22, 0xC0, 0x08})); // status latches high, master line off
    });
    EXPECT_TRUE(detector().isEnabled()); // the enable bit was found low

    EXPECT_FALSE(detector().detect(0)); // latched high but released: nobody drives it
    qorbit(4, [](UsbSim::QorbitModel& q) { q.setPortInput(0, true); });
    EXPECT_TRUE(detector().detect(0));
    EXPECT_FALSE(detector().detect(1));

    detector().drive(1, true);
    EXPECT_EQ(portDrive(1), std::optional<bool>(true));
    EXPECT_EQ(portDrive(0), std::nullopt);
    EXPECT_FALSE(detector().detect(1)); // detection releases the port again
    EXPECT_EQ(portDrive(1), std::nullopt);
}

} // namespace combidetect_board_qj3_test
