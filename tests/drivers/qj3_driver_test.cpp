// The QJ3 oscilloscope on the simulated board: construction, identity and io, the start's
// acquisition block and programming, events, the block read, stop, force and Terrabel.
#include "qj3_driver_fixture.h"

#include <cmath>

namespace Morvak {
namespace {

using namespace Morvak::QJ3;

TEST_F(QJ3DriverTest, OpensWithTheCalibrationsIdentity)
{
    ASSERT_NE(open(), nullptr);
    EXPECT_EQ(scope->info().serialNumber, 30001u);
    EXPECT_EQ(scope->info().name, "Vantiqor QJ3");
    EXPECT_EQ(scope->info().componentVersions.size(), 5u);
}

TEST_F(QJ3DriverTest, UntriggeredBlockOnOneChannelReadsTheInput)
{
    ASSERT_NE(open(), nullptr);
    ASSERT_TRUE(scope->start(blockSettings({0}), false));
    ASSERT_TRUE(advanceUntil(Event::DATA_READY));
    const auto samples = read<uint8_t>(0, 1000);
    ASSERT_EQ(samples.size(), 1000u);
    EXPECT_NE(*std::min_element(samples.begin(), samples.end()),
              *std::max_element(samples.begin(), samples.end()));
}

} // namespace
} // namespace Morvak
