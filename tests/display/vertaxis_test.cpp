/*
 * Checks how the vertical axis turns gain, offset and units into nine labels, numbered -4 at the
 * bottom to 4 at the top, and how mouse and wheel change those settings. Dragging the upper or
 * lower handle label changes the gain, dragging between them the offset, each in steps and within
 * limits. The offset limits grow with the gain, so tests that need a large offset set the gain
 * first. Labels are only written once the creating state has been cleared, which the fixture does
 * before it relabels.
 */
#include "vertaxis.h"

#include <gtest/gtest.h>

#include "axis_support.h"
#include "vcl/menus.h"

namespace display {
namespace {

using test::EventLog;
using test::FakePointer;
using test::PointerGuard;

// Member order matters: the guard takes the address of the pointer declared before it, and the
// axis, declared last, is destroyed first, while both are still there.
class VerticalAxisTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        axis = std::make_unique<TVerticalAxis>(nullptr);
        // The owner ends the creating state once it has configured the axis.
        axis->SetControlState(axis->ControlState() & ~vcl::csCreating);
        axis->SetBounds(0, 0, 45, 200);
        Relabel();
    }
    // Runs a relabel without changing any setting that matters to a scope axis.
    void Relabel()
    {
        // The detour over atLog makes the second write a real change of type, and the axis ends up
        // linear.
        axis->SetatAxisType(atLog);
        axis->SetatAxisType(atLin);
    }
    int LineRow(int i) const
    {
        const double h = axis->nDisplayHeight();
        return static_cast<int>(Round(h / 2 - h / 8 * i));
    }
    std::string Caption(int i) const { return axis->Labels(i)->Caption(); }

    FakePointer pointer;
    PointerGuard guard {&pointer};
    std::unique_ptr<TVerticalAxis> axis;
};

TEST_F(VerticalAxisTest, NewAxisShowsTheFullScale)
{
    const char* expected[] = {"-4.00", "-3.00", "-2.00", "-1.00", "0.00", "1.00", "2.00", "3.00", "4.00"};
    for (int i = -4; i <= 4; ++i) {
        EXPECT_EQ(Caption(i), expected[i + 4]) << i;
        EXPECT_TRUE(axis->Labels(i)->Visible()) << i;
        EXPECT_EQ(axis->Labels(i)->Top(), LineRow(i)) << i;
    }
    EXPECT_EQ(axis->UpperHandle(), 4);
    EXPECT_EQ(axis->LowerHandle(), -4);
    // The handles are drawn inverted.
    EXPECT_EQ(axis->Labels(4)->Color(), vcl::clLime);
    EXPECT_EQ(axis->Labels(4)->Font()->Color(), vcl::clBlack);
    EXPECT_EQ(axis->Labels(0)->Color(), vcl::clBlack);
    EXPECT_EQ(axis->rMaxOffset(), 4);
    EXPECT_EQ(axis->rMinOffset(), -4);
}

TEST_F(VerticalAxisTest, CreatingStateWritesNoLabels)
{
    // This axis never leaves the creating state, unlike the one in the fixture.
    TVerticalAxis fresh(nullptr);
    fresh.SetrGain(2);
    EXPECT_EQ(fresh.rMaxOffset(), 8); // the limits are computed all the same
    EXPECT_NE(fresh.Labels(0)->Caption(), "0.00");
}

TEST_F(VerticalAxisTest, ZoomedAndShiftedRangeMovesTheUpperHandleToTheRangeEnd)
{
    axis->SetrGain(2);
    axis->SetrOffset(-6); // allowed now that the limits are +-8
    EXPECT_EQ(axis->rOffset(), -6);
    for (int i = -4; i <= 2; ++i)
        EXPECT_DOUBLE_EQ(axis->Values(i), 3 + 0.5 * i) << i;
    EXPECT_EQ(Caption(-4), "1.00");
    EXPECT_EQ(Caption(2), "4.00");
    EXPECT_EQ(axis->UpperHandle(), 3);
    EXPECT_EQ(Caption(3), "4.00");
    EXPECT_EQ(axis->Labels(3)->Top(), LineRow(2));
    EXPECT_FALSE(axis->Labels(4)->Visible());
    EXPECT_EQ(axis->Labels(4)->Tag, 3);
    EXPECT_EQ(axis->LowerHandle(), -4);
}

TEST_F(VerticalAxisTest, OffsetSetBeforeTheGainIsClampedToTheOldLimits)
{
    // At gain 1 the limits are still +-4.
    axis->SetrOffset(-6);
    EXPECT_EQ(axis->rOffset(), -4);
}

TEST_F(VerticalAxisTest, PropertyLimits)
{
    struct Case {
        void (TVerticalAxis::*set)(double);
        double (TVerticalAxis::*get)() const;
        double in, out;
    };
    // The cases run in order on one axis. A units gain near zero is pushed out to 1e-4 with its
    // sign kept, and zero itself becomes positive, so the gain never ends up as zero.
    const Case cases[] = {
        {&TVerticalAxis::SetrGain, &TVerticalAxis::rGain, 10, 4.0},
        {&TVerticalAxis::SetrGain, &TVerticalAxis::rGain, 0.1, 0.25},
        {&TVerticalAxis::SetrUnitsGain, &TVerticalAxis::rUnitsGain, 0, 1e-4},
        {&TVerticalAxis::SetrUnitsGain, &TVerticalAxis::rUnitsGain, -0.00005, -1e-4},
        {&TVerticalAxis::SetrUnitsGain, &TVerticalAxis::rUnitsGain, 5e9, 1e9},
        {&TVerticalAxis::SetrUnitsOffset, &TVerticalAxis::rUnitsOffset, -2e9, -1e9},
    };
    for (const Case& c : cases) {
        (axis.get()->*c.set)(c.in);
        EXPECT_EQ((axis.get()->*c.get)(), c.out) << c.in;
    }
    axis->SetnOffsetStep(0);
    EXPECT_EQ(axis->nOffsetStep(), 1);
    axis->SetnOffsetStep(5000);
    EXPECT_EQ(axis->nOffsetStep(), 1000);
    axis->SetnMouseSense(0);
    EXPECT_EQ(axis->nMouseSense(), 1);
    axis->SetnMouseSense(500);
    EXPECT_EQ(axis->nMouseSense(), 100);
    axis->SetclAxisColor(vcl::clBlack); // the background colour: ignored
    EXPECT_EQ(axis->clAxisColor(), vcl::clLime);
    // A height write below the minimum changes nothing, whereas the bounds below are raised to the
    // minimum.
    axis->SetHeight(40);
    EXPECT_EQ(axis->Height(), 200);
    axis->SetBounds(0, 0, 10, 30); // a window resize below the minimum is undone
    EXPECT_EQ(axis->Height(), 50);
    EXPECT_EQ(axis->Width(), 20);
}

TEST_F(VerticalAxisTest, InvertedAxisCountsDownwards)
{
    axis->SetInvert(itInvertOn);
    EXPECT_LT(axis->Values(4), axis->Values(-4));
    EXPECT_EQ(Caption(4), "-4.00");
    EXPECT_EQ(Caption(-4), "4.00");
}

TEST_F(VerticalAxisTest, LabelsOfSevenCharactersNeverShowAWrongMagnitude)
{
    struct Case {
        double unitsOffset;
        int decimals;
        const char* label0;
    };
    // Seven characters is the limit. Losing decimals is harmless, so -1234.57 is cut to -1234.5
    // without rounding; losing integer digits is not, so such values switch to M. -123.46M would
    // be eight characters and therefore keeps one decimal.
    const Case cases[] = {
        {-1234.567, 2, "-1234.5"},                                 // only decimals are lost
        {123456.7, 2, "123456"},                                   // the cut leaves no point behind
        {1234567.0, 0, "1234567"},    {12345678.9, 2, "12.35M"},   // would read 1234567 when cut
        {-98765432.0, 2, "-98.77M"},  {123456789.0, 2, "123.46M"}, // fixed notation gives up at this size
        {-123456789.0, 2, "-123.5M"},
    };
    for (const Case& c : cases) {
        axis->SetNrSignificantFigures(static_cast<std::uint8_t>(c.decimals));
        axis->SetrUnitsOffset(c.unitsOffset);
        EXPECT_EQ(Caption(0), c.label0) << c.unitsOffset;
    }
}

TEST_F(VerticalAxisTest, DraggingTheUpperHandleChangesTheGainInSteps)
{
    EventLog log;
    log.Attach(*axis);
    const int y = axis->Labels(4)->Top() + 2;
    test::Press(axis.get(), 10, y);
    test::Move(axis.get(), 10, y + 2); // exactly the sensitivity: nothing
    EXPECT_EQ(axis->rGain(), 1.0);
    // 3 rows exceed the sensitivity of 2 and make one step of 0.01; moving the upper handle down
    // lowers the gain.
    test::Move(axis.get(), 10, y + 3);
    EXPECT_DOUBLE_EQ(axis->rGain(), 0.99);
    test::Move(axis.get(), 10, y); // back up by 3 from the last step
    EXPECT_DOUBLE_EQ(axis->rGain(), 1.0);
    test::Release(axis.get(), 10, y);
    // Only the two moves that made a step are reported; the one within the sensitivity is silent.
    EXPECT_EQ(log.events, (std::vector<std::string> {"start", "change", "change", "stop"}));
    // The pointer goes back to the middle of the handle (the press x is the label's own).
    ASSERT_FALSE(pointer.moves.empty());
    vcl::TLabel* handle = axis->Labels(4);
    const vcl::TPoint back
        = axis->ClientToScreen(vcl::Point(10 - handle->Left(), handle->Top() + handle->Height() / 2));
    EXPECT_EQ(pointer.moves.back(), back);
}

TEST_F(VerticalAxisTest, DraggingTheLowerHandleAndTheMiddle)
{
    const int yLow = axis->Labels(-4)->Top() + 2;
    test::Press(axis.get(), 10, yLow);
    // One move makes one step however far it goes: 5 rows still give only 0.01. The direction is
    // opposite to the upper handle's, since down raises the gain here.
    test::Move(axis.get(), 10, yLow + 5);
    test::Release(axis.get(), 10, yLow + 5);
    EXPECT_DOUBLE_EQ(axis->rGain(), 1.01);

    const int yMid = LineRow(0) + 3;
    test::Press(axis.get(), 10, yMid);
    // Three separate moves of 3 rows, because a single move of 9 would count as one step.
    for (int k = 1; k <= 3; ++k)
        test::Move(axis.get(), 10, yMid - 3 * k);
    test::Release(axis.get(), 10, yMid - 9);
    EXPECT_NEAR(axis->rOffset(), 3 * 0.04, 1e-12); // up raises the offset, by 4 / 100 a step
}

TEST_F(VerticalAxisTest, DragsStopAtTheLimits)
{
    axis->SetnOffsetStep(1); // a whole unit of gain, and a full scale of offset, per step
    const int y = axis->Labels(4)->Top() + 2;
    test::Press(axis.get(), 10, y);
    // Six whole steps from gain 1 would reach 7; the drag has to stop at the limit.
    for (int k = 1; k <= 6; ++k)
        test::Move(axis.get(), 10, y - 3 * k);
    test::Release(axis.get(), 10, y - 18);
    EXPECT_EQ(axis->rGain(), MaxGainLimit);

    const int yMid = LineRow(0) + 3;
    test::Press(axis.get(), 10, yMid);
    // A step is now 4, so the limit of -16, four times full scale at gain 4, is reached after four
    // moves and the other 26 must not pass it.
    for (int k = 1; k <= 30; ++k)
        test::Move(axis.get(), 10, yMid + 3 * k);
    test::Release(axis.get(), 10, yMid + 90);
    EXPECT_EQ(axis->rOffset(), axis->rMinOffset());
    EXPECT_EQ(axis->rMinOffset(), -16);
}

TEST_F(VerticalAxisTest, ChangesDuringStopUpdatingGiveOneNotice)
{
    int changes = 0;
    axis->OnChange = [&](vcl::TObject*) { ++changes; };
    axis->StopUpdating();
    axis->SetrGain(2);
    axis->SetrOffset(1);
    axis->SetrDClevel(0.5);
    EXPECT_EQ(changes, 0);
    axis->UpdateSettings();
    EXPECT_EQ(changes, 1);
    // The first call has used up the pending notice, so a second one sends nothing.
    axis->UpdateSettings();
    EXPECT_EQ(changes, 1);
}

TEST_F(VerticalAxisTest, WheelStepsOffsetOrWithShiftGain)
{
    test::Wheel(axis.get(), 120, false);
    EXPECT_NEAR(axis->rOffset(), 0.04, 1e-12);
    test::Wheel(axis.get(), -120, true);
    EXPECT_DOUBLE_EQ(axis->rGain(), 0.99);
    // The wheel delta is compared with the same sensitivity of 2 as a drag, so a delta of 2 makes
    // no step.
    test::Wheel(axis.get(), 2, true); // not beyond the sensitivity
    EXPECT_DOUBLE_EQ(axis->rGain(), 0.99);
}

TEST_F(VerticalAxisTest, PressOutsideTheHandlesStillRestoresTheMenuAndEndsTheAdjustment)
{
    vcl::TPopupMenu menu(nullptr);
    axis->SetPopupMenu(&menu);
    axis->SetrGain(2);
    axis->SetrOffset(-6); // the upper handle moves down: there is room above it
    EventLog log;
    log.Attach(*axis);
    ASSERT_GT(axis->Labels(3)->Top(), 5);
    test::Press(axis.get(), 10, 2);
    // The menu is taken off during the press, so the release must put it back even when no handle
    // was grabbed.
    EXPECT_EQ(axis->PopupMenu(), nullptr);
    test::Move(axis.get(), 10, 40);
    test::Release(axis.get(), 10, 40);
    EXPECT_EQ(axis->PopupMenu(), &menu);
    // No change between start and stop: the move of 38 rows had nothing to act on.
    EXPECT_EQ(log.events, (std::vector<std::string> {"start", "stop"}));
    EXPECT_EQ(axis->rGain(), 2);
}

TEST_F(VerticalAxisTest, SpectrumScales)
{
    axis->dtDevice = dtSpectrum;
    axis->SetrSensitivity(1);
    // Assigning dtDevice does not relabel by itself in this test's terms; the relabel applies the
    // spectrum scale before the values are read.
    Relabel(); // linear spectrum: 0 .. 2 x full scale
    EXPECT_DOUBLE_EQ(axis->Values(-4), 0.0);
    EXPECT_DOUBLE_EQ(axis->Values(4), 2.0);
    EXPECT_EQ(axis->rMinOffset(), -1.5);
    // The 80 dB from -40 to 40 are spread over the eight divisions. The offset limits change with
    // the scale type as well.
    axis->SetatAxisType(atLog); // decibels: 40 dB above full scale at the top, 10 dB a division
    EXPECT_DOUBLE_EQ(axis->Values(4), 40.0);
    EXPECT_DOUBLE_EQ(axis->Values(-4), -40.0);
    EXPECT_EQ(axis->rMaxOffset(), 2);
}

} // namespace
} // namespace display
