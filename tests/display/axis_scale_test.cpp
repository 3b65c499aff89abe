// The shared axis scale without any window: values of the divisions, which labels show and
// which serve as handles, limits, and the steps of a drag or a wheel turn.
#include <gtest/gtest.h>

#include "axis_scale.h"

namespace display {
namespace {

// A scope channel of +-2 V: 0.5 V per division without zoom.
TAxisScale ScopeScale(double gain = 1, double offset = 0)
{
    TAxisScale s(2);
    s.SetGain(gain);
    s.LimitOffsetToZoom();
    s.SetOffset(offset);
    return s;
}

TEST(AxisScale, UnzoomedDivisionsCoverTheFullScale)
{
    const TScaleLine line = ScopeScale().VoltLine();
    EXPECT_DOUBLE_EQ(line.ValueAt(4), 2);
    EXPECT_DOUBLE_EQ(line.ValueAt(-4), -2);
    EXPECT_DOUBLE_EQ(line.Top, 2);
    EXPECT_DOUBLE_EQ(line.Bottom, -2);
}

TEST(AxisScale, ZoomAndOffsetMoveTheShownPartButNotTheRange)
{
    // Gain 2 shows half the range; an offset of a quarter of the full scale lifts the trace
    // by one unzoomed division, so the middle line reads half a volt lower.
    const TScaleLine line = ScopeScale(2, 1).VoltLine();
    EXPECT_DOUBLE_EQ(line.Step, 0.25);
    EXPECT_DOUBLE_EQ(line.ValueAt(0), -0.5);
    EXPECT_DOUBLE_EQ(line.Top, 2);
    EXPECT_DOUBLE_EQ(line.Bottom, -2);
}

TEST(AxisScale, InversionTurnsTheScaleAndUnitsConvertIt)
{
    TAxisScale s = ScopeScale();
    s.SetInvert(itInvertOn);
    s.SetUnitsGain(10);
    s.SetUnitsOffset(5);
    const TScaleLine line = s.VoltLine();
    EXPECT_DOUBLE_EQ(line.ValueAt(4), 5 - 20);
    EXPECT_DOUBLE_EQ(line.ValueAt(-4), 5 + 20);
}

struct LabelCase {
    const char* name;
    TScaleLine line; // value at division i is Centre + i * Step
    bool unitsAscending;
    int highestLowerStart;
    int hi, lo;                // handles expected
    int firstShown, lastShown; // the shown run (empty when first > last)
};

class AxisScaleLabels : public ::testing::TestWithParam<LabelCase> { };

TEST_P(AxisScaleLabels, RunAndHandles)
{
    const LabelCase& c = GetParam();
    const TScaleLabels l = TAxisScale::Label(c.line, c.unitsAscending, c.highestLowerStart);
    EXPECT_EQ(l.Hi, c.hi);
    EXPECT_EQ(l.Lo, c.lo);
    for (int i = -4; i <= 4; ++i) {
        const bool inRun = i >= c.firstShown && i <= c.lastShown;
        EXPECT_EQ(l.KindOf(i) != TScaleLabels::Hidden, inRun) << "label " << i;
        EXPECT_EQ(l.Shown(i), inRun || i == c.hi || i == c.lo) << "label " << i;
        EXPECT_DOUBLE_EQ(l.Value(i), c.line.ValueAt(i));
    }
}

// Step, Centre, Top, Bottom.
INSTANTIATE_TEST_SUITE_P(Cases, AxisScaleLabels,
                         ::testing::Values(
                             // The whole range on screen: the outermost labels are the handles.
                             LabelCase {"WholeRange", {0.5, 0, 2, -2}, true, 3, 4, -4, -4, 4},
                             // The middle reads -1: the bottom two divisions lie below the range; the handle
                             // beyond the lower end stays visible.
                             LabelCase {"LowerEndBeyondRange", {0.5, -1, 2, -2}, true, 3, 4, -3, -2, 4},
                             // Zoomed out: only divisions -2..2 lie in range; one handle beyond each end.
                             LabelCase {"ZoomedOut", {1, 0, 2, -2}, true, 3, 3, -3, -2, 2},
                             // Descending units: the range runs from Top (low) to Bottom (high).
                             LabelCase {"DescendingUnits", {-0.5, 0, -2, 2}, false, 3, 4, -4, -4, 4},
                             // Only the top division in range: the vertical axis' search for the lowest shown
                             // label stops at 3, so 3 shows too; the horizontal axis' search runs on to 4.
                             LabelCase {"OnlyTopVertical", {1, 0, 4, 3.5}, true, 3, 4, 2, 3, 4},
                             LabelCase {"OnlyTopHorizontal", {1, 0, 4, 3.5}, true, 5, 4, 3, 4, 4},
                             // Nothing in range: no run, handles where the searches stopped.
                             LabelCase {"NothingInRange", {1, 100, 4, -4}, true, 3, -3, 3, 1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AxisScale, NegativeUnitsGainTurnsTheRangeTest)
{
    TAxisScale s = ScopeScale();
    s.SetUnitsGain(-1);
    const TScaleLabels turned = TAxisScale::Label(s.VoltLine(), false, 3);
    for (int i = -4; i <= 4; ++i)
        EXPECT_EQ(turned.KindOf(i), TScaleLabels::InRange) << i;
}

TEST(AxisScale, HandlePositionsOfTheRangeEnds)
{
    // Offset 1 V: -2 V (the range's bottom) lies exactly on division -2.
    const TScaleLine line = ScopeScale(1, 1).VoltLine();
    EXPECT_DOUBLE_EQ(line.DivisionOf(line.Bottom), -2);
    EXPECT_DOUBLE_EQ(line.DivisionOf(line.Top), 6);
}

TEST(AxisScale, SettersApplyLimitsAndReportChanges)
{
    TAxisScale s(2);
    EXPECT_FALSE(s.SetGain(1));
    EXPECT_TRUE(s.SetGain(10));
    EXPECT_DOUBLE_EQ(s.Gain(), MaxGainLimit);
    EXPECT_TRUE(s.SetGain(0.1));
    EXPECT_DOUBLE_EQ(s.Gain(), MinGainLimit);
    s.SetGain(2);
    s.LimitOffsetToZoom();
    EXPECT_DOUBLE_EQ(s.MaxOffset(), 4);
    EXPECT_TRUE(s.SetOffset(9));
    EXPECT_DOUBLE_EQ(s.Offset(), 4);
    EXPECT_TRUE(s.SetUnitsGain(0));
    EXPECT_DOUBLE_EQ(s.UnitsGain(), 1e-4);
    EXPECT_TRUE(s.SetUnitsOffset(-1e12));
    EXPECT_DOUBLE_EQ(s.UnitsOffset(), -1e9);
    EXPECT_TRUE(s.SetOffsetStep(0));
    EXPECT_EQ(s.OffsetStep(), 1);
    EXPECT_TRUE(s.SetMouseSense(1000));
    EXPECT_EQ(s.MouseSense(), 100);
}

TEST(AxisScale, OffsetStepIsLearnedWhenSensitivityOrStepIsSet)
{
    TAxisScale s(8);
    EXPECT_EQ(s.WheelStep(120, false).value, 0) << "no offset step learned yet";
    s.SetSensitivity(4);
    EXPECT_DOUBLE_EQ(s.OffsetChange(), 0.04);
    s.SetOffsetStep(10);
    EXPECT_DOUBLE_EQ(s.OffsetChange(), 0.4);
}

TEST(AxisScale, DragAndWheelStepsPastTheMouseSense)
{
    TAxisScale s(4);
    s.UpdateOffsetChange();
    s.SetMouseSense(3);
    EXPECT_EQ(s.DragStep(1, 3).what, TScaleStep::None);
    EXPECT_EQ(s.WheelStep(-3, true).what, TScaleStep::None);

    const TScaleStep upperHandle = s.DragStep(1, 4);
    EXPECT_EQ(upperHandle.what, TScaleStep::Gain);
    EXPECT_DOUBLE_EQ(upperHandle.value, 1.01);
    EXPECT_DOUBLE_EQ(s.DragStep(2, 4).value, 0.99) << "the lower handle works the other way";
    const TScaleStep offset = s.DragStep(3, -4);
    EXPECT_EQ(offset.what, TScaleStep::Offset);
    EXPECT_DOUBLE_EQ(offset.value, -0.04);
    EXPECT_EQ(s.DragStep(0, 50).what, TScaleStep::None);

    EXPECT_DOUBLE_EQ(s.WheelStep(120, true).value, 1.01);
    EXPECT_DOUBLE_EQ(s.WheelStep(-120, false).value, -0.04);
}

TEST(AxisScale, DecibelTopRoundsToFiveWhenAligned)
{
    TAxisScale s(1.3); // 20 log10(1.3) + 40 = 42.28 dB
    EXPECT_NEAR(s.SpectrumLine(atLog, 0).Top, 42.28, 0.01);
    EXPECT_DOUBLE_EQ(s.SpectrumLine(atLog, 0.5).Top, 40);
    EXPECT_DOUBLE_EQ(s.SpectrumLine(atLog, 0.5).Bottom, 40 - 180);
    const TScaleLine lin = s.SpectrumLine(atLin, 0);
    EXPECT_DOUBLE_EQ(lin.Bottom, 0);
    EXPECT_DOUBLE_EQ(lin.Top, 2.6);
}

} // namespace
} // namespace display
