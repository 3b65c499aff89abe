// The composite display's layout without windows: the place of every axis and trigger symbol
// for each combination of visible axes, and the sizes that put grid lines on whole pixels.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "compldis_layout.h"

namespace display {
namespace {

std::vector<std::string> Words(const std::string& s)
{
    std::istringstream in(s);
    std::vector<std::string> w;
    for (std::string x; in >> x;)
        w.push_back(x);
    return w;
}

TCompleteLayoutInput Input(int mask, int width = 553, int height = 178)
{
    TCompleteLayoutInput in;
    in.Width = width;
    in.Height = height;
    for (std::size_t i = 0; i < 4; ++i) {
        in.AxisVisible[i] = (mask >> i) & 1;
        in.AxisWidth[i] = 45 + static_cast<int>(i); // axis 2 differs: the table reads its own width
        in.AxisLabelHeight[i] = 13;
        in.AxisLeft[i] = 1000 + static_cast<int>(i); // "kept" shows as these
        in.TrigWidth[i] = 10;
        in.TrigLeft[i] = 2000;
    }
    in.HorLabelWidth = 40;
    return in;
}

struct Row {
    int mask;
    const char* axes; // L0 outer left, L2 inner left, R0 outer right, R1 inner right, K kept
    const char* trig; // LS left of the panel, RS right of it, A after the outer left axis,
                      // B before the outer right axis, D the default (1, 3 left; 2, 4 right)
};

class CompleteLayoutTable : public ::testing::TestWithParam<Row> { };

TEST_P(CompleteLayoutTable, AxesAndTriggerSymbolsGoWhereTheVisibleAxesSay)
{
    const Row& r = GetParam();
    const TCompleteLayoutInput in = Input(r.mask);
    const TCompleteLayout l = LayOutCompleteDisplay(in);
    const int w1 = in.AxisWidth[0], ts = in.TrigWidth[0];
    const int R0 = in.Width - w1;
    const auto axisPlace = [&](const std::string& p, std::size_t i) {
        return p == "L0" ? 0
            : p == "L2"  ? w1 + ts + 2
            : p == "R0"  ? R0
            : p == "R1"  ? R0 - ts - w1 - 2
                         : in.AxisLeft[i];
    };
    const auto trigPlace = [&](const std::string& p, std::size_t i) {
        const int left = l.Screen.Left - in.TrigWidth[i] - 1, right = l.Screen.Right + 1;
        if (p == "LS")
            return left;
        if (p == "RS")
            return right;
        if (p == "A")
            return 0 + ((r.mask & 1) ? w1 : in.AxisWidth[1]) + 1;
        if (p == "B")
            return R0 - ts - 1;
        return i % 2 == 0 ? left : right;
    };
    const auto axes = Words(r.axes), trig = Words(r.trig);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(l.AxisLeft[i], axisPlace(axes[i], i)) << "axis " << i + 1;
        EXPECT_EQ(l.Trig[i].Left, trigPlace(trig[i], i)) << "symbol " << i + 1;
        EXPECT_EQ(l.Trig[i].Top, l.Screen.Top);
        EXPECT_EQ(l.Trig[i].Height(), l.Screen.Height());
    }
    EXPECT_EQ(l.VisibleAxes, r.mask);
}

INSTANTIATE_TEST_SUITE_P(
    Masks, CompleteLayoutTable,
    ::testing::Values(Row {0, "K K K K", "D D D D"}, Row {1, "L0 R0 R0 R0", "LS D D D"},
                      Row {2, "L0 R0 R0 R0", "D LS D D"}, Row {3, "L0 R0 R0 R0", "LS RS D D"},
                      Row {4, "R0 R0 L0 R0", "D D LS D"}, Row {5, "L0 K R0 K", "LS D RS D"},
                      Row {6, "K L0 R0 K", "D LS RS D"}, Row {7, "L0 L2 R0 K", "A LS RS D"},
                      Row {8, "R0 R0 R0 L0", "D D D LS"}, Row {9, "L0 K K R0", "LS D D RS"},
                      Row {10, "K L0 K R0", "D LS D RS"}, Row {11, "L0 L2 K R0", "A LS D RS"},
                      Row {12, "K K L0 R0", "D D LS RS"}, Row {13, "L0 K L2 R0", "A D LS RS"},
                      Row {14, "K L0 L2 R0", "D A LS RS"}, Row {15, "L0 L2 R1 R0", "A LS RS B"}),
    [](const auto& info) { return "Mask" + std::to_string(info.param.mask); });

TEST(CompleteLayout, AxisTwoAloneGoesLeftWithMoreThanTwoChannelsInTimeMode)
{
    TCompleteLayoutInput in = Input(2);
    in.NrChannels = 3;
    TCompleteLayout l = LayOutCompleteDisplay(in);
    EXPECT_EQ(l.AxisLeft[1], 0);
    EXPECT_EQ(l.AxisLeft[0], in.Width - in.AxisWidth[0]);
    in.ScreenInYt = false;
    l = LayOutCompleteDisplay(in);
    EXPECT_EQ(l.AxisLeft[0], 0);
    EXPECT_EQ(l.AxisLeft[1], in.Width - in.AxisWidth[0]);
}

TEST(CompleteLayout, XYModePutsAxisOneLeftAndTheOthersRightWhateverIsVisible)
{
    TCompleteLayoutInput in = Input(12);
    in.HorAxisInXY = true;
    const TCompleteLayout l = LayOutCompleteDisplay(in);
    EXPECT_EQ(l.AxisLeft[0], 0);
    for (std::size_t i = 1; i < 4; ++i)
        EXPECT_EQ(l.AxisLeft[i], in.Width - in.AxisWidth[0]);
}

struct SizeCase {
    int mask, width, height;
    bool realTime;
    int divisions;
};

class CompleteLayoutSizes : public ::testing::TestWithParam<SizeCase> { };

TEST_P(CompleteLayoutSizes, GridDivisionsFallOnWholePixels)
{
    const SizeCase& c = GetParam();
    TCompleteLayoutInput in = Input(c.mask, c.width, c.height);
    in.RealTimeLabels = c.realTime;
    in.NumberHorDivs = c.divisions;
    const TCompleteLayout l = LayOutCompleteDisplay(in);
    EXPECT_EQ((l.Screen.Height() - 2) % 8, 0) << l.Screen.Height();
    EXPECT_EQ((l.Screen.Width() - 2) % c.divisions, 0) << l.Screen.Width();
    EXPECT_EQ(l.Screen.Width(), l.HorDisplayWidth);
    EXPECT_EQ(l.HorAxis.Width(), l.HorDisplayWidth + in.HorLabelWidth);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(l.AxisHeight[i], l.AxisDisplayHeight[i] + in.AxisLabelHeight[i]);
        EXPECT_LE(l.AxisHeight[i], c.height - in.StripHeight + 2);
    }
    // The panel's top row lines up with the middle of the top axis label.
    EXPECT_EQ(l.Screen.Top, in.AxisLabelHeight[0] / 2);
    // It stays inside the display, with the axes beside it.
    EXPECT_GE(l.Screen.Left, 0);
    EXPECT_LE(l.Screen.Right, c.width);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, CompleteLayoutSizes,
    ::testing::Values(SizeCase {1, 553, 178, false, 10}, SizeCase {1, 311, 134, false, 10},
                      SizeCase {3, 800, 600, false, 10}, SizeCase {7, 800, 600, false, 10},
                      SizeCase {15, 1000, 401, false, 10}, SizeCase {15, 1000, 401, true, 10},
                      SizeCase {1, 640, 480, false, 8}));

TEST(CompleteLayout, OneAxisOnA553By178Display)
{
    const TCompleteLayoutInput in = Input(1);
    const TCompleteLayout l = LayOutCompleteDisplay(in);
    const int w1 = 45, l1 = 40, N = 10;
    const int horWidth = l1 + N * ((553 - (3 * w1) / 2 - l1) / N) + 2;
    EXPECT_EQ(l.HorAxis.Width(), horWidth);
    EXPECT_EQ(l.HorAxis.Left, 553 / 2 - horWidth / 2);
    EXPECT_EQ(l.Screen.Left, (553 - (horWidth - l1)) / 2);
    // (178 - 14 - 13) div 8 = 18 divisions of 8 rows, plus 2.
    EXPECT_EQ(l.Screen.Height(), 18 * 8 + 2);
}

TEST(CompleteLayout, ThreeAxesShiftTheDivisionsTowardsTheInnerAxis)
{
    const TCompleteLayout two = LayOutCompleteDisplay(Input(3, 800, 400));
    const TCompleteLayout three = LayOutCompleteDisplay(Input(7, 800, 400));
    // Five half axis widths are kept free instead of three; the middle moves by (w1 + ts) / 2.
    EXPECT_EQ(three.HorAxis.Width(), 40 + 10 * ((800 - 5 * 45 / 2 - 40) / 10) + 2);
    EXPECT_EQ(three.HorAxis.Left, 800 / 2 - three.HorAxis.Width() / 2 + (45 + 10) / 2);
    EXPECT_EQ(three.Screen.Left, (800 - three.HorDisplayWidth) / 2 + 45 / 2);
    EXPECT_LT(three.Screen.Width(), two.Screen.Width());
}

TEST(CompleteLayout, NoVisibleAxisPutsThePanelUnderTheAxisStart)
{
    const TCompleteLayout l = LayOutCompleteDisplay(Input(0));
    EXPECT_EQ(l.Screen.Left, l.HorAxis.Left);
}

TEST(CompleteLayout, TheSmallestDisplayStillGivesThePanelItsMinimumSize)
{
    TCompleteLayoutInput in = Input(15, 311, 134);
    in.HorLabelWidth = 60;
    const TCompleteLayout l = LayOutCompleteDisplay(in);
    EXPECT_GE(l.Screen.Width(), kGraphMinWidth);
    EXPECT_GE(l.Screen.Height(), kGraphMinHeight);
    EXPECT_EQ((l.Screen.Width() - 2) % 10, 0);
    EXPECT_EQ((l.Screen.Height() - 2) % 8, 0);
}

// 554 wide with one axis leaves 554 - 3 * 45 / 2 - 40 = 447 pixels for the divisions: one
// division takes all 447 (a panel of 449), two take 223 each (448), ten 44 each (442), so the
// panel's width tells the division count that was used.
TEST(CompleteLayout, ZeroDivisionsCountAsOne)
{
    TCompleteLayoutInput in = Input(1, 554);
    in.NumberHorDivs = 1;
    const TCompleteLayout one = LayOutCompleteDisplay(in);
    in.NumberHorDivs = 2;
    const TCompleteLayout two = LayOutCompleteDisplay(in);
    ASSERT_EQ(one.HorDisplayWidth, 447 + 2);
    ASSERT_EQ(two.HorDisplayWidth, 2 * 223 + 2);

    in.NumberHorDivs = 0;
    const TCompleteLayout zero = LayOutCompleteDisplay(in);
    EXPECT_EQ(zero.HorDisplayWidth, one.HorDisplayWidth);
    EXPECT_EQ(zero.HorAxis, one.HorAxis);
    EXPECT_EQ(zero.Screen, one.Screen);
}

} // namespace
} // namespace display
