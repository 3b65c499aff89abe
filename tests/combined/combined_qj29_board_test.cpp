// The QJ2/QJ9 cable combination over real QJ2 and QJ9 drivers on the simulated bus: which
// members the combination recognises, their cable roles, the cable trigger input kept out of the
// combined inputs, and a counter moved below zero wrapping at 32 bits in the driver itself.
#include "board_units.h"
#include "combined/combinable.h"
#include "combined/hardware_oscilloscope_combined_qj29.h"
#include "core/runtime/handoff.h"
#include "drivers/qj2/hardware_oscilloscope_qj2.h"
#include "drivers/qj9/hardware_oscilloscope_qj9.h"
#include "release_hardware.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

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

    std::shared_ptr<AbstractHardwareOscilloscope> qj2;
    std::shared_ptr<AbstractHardwareOscilloscope> qj9;
    std::shared_ptr<AbstractHardwareOscilloscope> combined;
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

TEST_F(QJ29Board, AShiftBelowZeroWrapsAt32Bits)
{
    qj2 = openUnit("qj2", 27001);
    qj9 = openUnit("qj9", 27000);
    auto& a = dynamic_cast<QJ2::HardwareOscilloscopeQJ2&>(*qj2);
    auto& b = dynamic_cast<QJ9::HardwareOscilloscopeQJ9&>(*qj9);
    a.sampleCounter = 0;
    a.triggerDelaySamples = 0;
    HardwareOscilloscopeCombinedQJ29::applyShift(a, -1);
    EXPECT_EQ(a.sampleCounter, 0xFFFFFFFFu);

    b.sampleCounter = 3;
    b.triggerDelaySamples = 5;
    HardwareOscilloscopeCombinedQJ29::applyShift(b, -9);
    EXPECT_EQ(b.sampleCounter, 0xFFFFFFFAu); // 3 - 9, the start offset taken off and put back
    b.sampleCounter = 1000;
    HardwareOscilloscopeCombinedQJ29::applyShift(b, -9);
    EXPECT_EQ(b.sampleCounter, 991u);
}
