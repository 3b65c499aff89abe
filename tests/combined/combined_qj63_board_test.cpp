// The QJ6/QJ3 cable combination over real QJ6 and QJ3 drivers on the simulated bus: a mixed chain
// with QJ6 instruments at both ends refused (the entry says so), the master at the QJ3 end of a
// mixed pair, and the port detectors of the chain ends switched on and off again.
#include "board_units.h"
#include "combined/devicelistitem_combined.h"
#include "combined/hardware_oscilloscope_combined_qj63.h"
#include "core/runtime/exceptions.h"
#include "core/runtime/handoff.h"
#include "drivers/qj3/hardware_oscilloscope_qj3.h"
#include "drivers/qj6/hardware_oscilloscope_qj6.h"
#include "release_hardware.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

using namespace Morvak;

namespace {

class QJ63Board : public BoardUnitTest {
protected:
    void SetUp() override
    {
        BoardUnitTest::SetUp();
        setUsbSleeper([](std::chrono::microseconds) {});
    }
    void TearDown() override
    {
        for (auto& unit : units)
            Testing::releaseHardware(unit);
        joinHandOffs();
        setUsbSleeper({});
        BoardUnitTest::TearDown();
    }
    // Opens a unit (see BoardUnitTest) and keeps it for the teardown.
    std::shared_ptr<AbstractHardwareOscilloscope> openUnit(const std::string& family, uint32_t serial)
    {
        units.push_back(BoardUnitTest::openUnit(family, serial));
        return units.back();
    }

    std::vector<std::shared_ptr<AbstractHardwareOscilloscope>> units;
};

} // namespace

TEST_F(QJ63Board, AMixedChainWithQJ6EndsIsRefused)
{
    const auto a = openUnit("qj6", 27000);
    const auto b = openUnit("qj3", 27001);
    const auto c = openUnit("qj6", 27002);
    ASSERT_TRUE(a && b && c);
    ASSERT_EQ(a->info().productId, 22u);
    ASSERT_EQ(b->info().productId, 24u);
    EXPECT_THROW(HardwareOscilloscopeCombinedQJ63::create({a, b, c}), EInvalidQJ63CombinedDevice);

    const auto item = makeObject<DeviceListItemCombinedOscilloscope>(
        CombinedMembers {a, b, c}, &HardwareOscilloscopeCombinedQJ63::createThunk, false);
    EXPECT_EQ(item->getErrorKind(), AbstractDeviceListItem::ErrorKind::INVALID_QJ63_COMBINED_DEVICE);
    EXPECT_EQ(item->getSerialNumber(), 0u);
    EXPECT_EQ(item->getHardwareOscilloscope(), nullptr);
}

TEST_F(QJ63Board, AMixedPairTakesItsMasterAtTheQJ3EndAndSwitchesTheOtherEndsDetector)
{
    const auto qj6 = openUnit("qj6", 27000);
    const auto qj3 = openUnit("qj3", 27001);
    ASSERT_TRUE(qj6 && qj3);
    ASSERT_TRUE(qj6->hasCombiDetect() && qj3->hasCombiDetect());
    {
        auto combined = HardwareOscilloscopeCombinedQJ63::create({qj6, qj3});
        EXPECT_EQ(combined->family(), CombinationFamily::MIXED);
        EXPECT_EQ(combined->master(), qj3);
        EXPECT_TRUE(qj3->combineClockOutput() && !qj3->combineClockInput());
        EXPECT_TRUE(!qj6->combineClockOutput() && qj6->combineClockInput());
        EXPECT_TRUE(qj6->combiDetect()->isEnabled());  // the end that is not the master
        EXPECT_FALSE(qj3->combiDetect()->isEnabled()); // the master
        for (uint8_t r : combined->capabilities().resolutions)
            EXPECT_TRUE(r == 14 || r == 16) << int {r};
        std::shared_ptr<AbstractHardwareOscilloscope> held = combined;
        combined.reset();
        Testing::releaseHardware(held);
    }
    EXPECT_FALSE(qj6->combiDetect()->isEnabled());
    EXPECT_EQ(qj6->combineMode(), COMBINE_MODE_NONE);
    EXPECT_EQ(qj3->combineMode(), COMBINE_MODE_NONE);
}
