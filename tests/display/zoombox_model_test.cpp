#include "zoombox_model.h"

#include <gtest/gtest.h>

#include "pixel_grid.h"

using namespace display;

namespace {

// A 400 x 200 box (the smallest accepted sizes are 200 x 150).
struct ZoomBox : ::testing::Test {
    ZoomBoxModel m {400, 200};
    void Select(int x1, int y1, int x2, int y2)
    {
        m.MouseDown(true, x1, y1);
        m.MouseMove(x2, y2);
        m.MouseUp(true, x2, y2);
    }
};

} // namespace

TEST(ZoomBoxModel, StartsWithCornersAtThreeQuartersAcrossAQuarterDown)
{
    ZoomBoxModel m;
    EXPECT_EQ(m.Cursor1.nHorPosition, 79);
    EXPECT_EQ(m.Cursor1.nVertPosition, 26);
    EXPECT_EQ(m.Cursor2.nHorPosition, 79);
    EXPECT_DOUBLE_EQ(m.Cursor1.rHorPos, 79.0 / 105);
    EXPECT_EQ(m.GetSensitivity(4), 8.0);
    EXPECT_THROW(m.GetSensitivity(5), std::out_of_range);
    EXPECT_THROW(m.SetGain(0, 2.0), std::out_of_range);
}

TEST_F(ZoomBox, ClickWithoutMovementChangesNothing)
{
    Select(200, 50, 200, 50);
    for (int i = 0; i < 4; ++i)
        EXPECT_DOUBLE_EQ(m.VertGain[i], 1.0);
    EXPECT_DOUBLE_EQ(m.HorGain, 1.0);
    EXPECT_DOUBLE_EQ(m.HorOffset, 0.0); // the middle column is the trigger point
}

TEST_F(ZoomBox, TopHalfDoublesTheGainAndCentresTheSelection)
{
    Select(0, 0, 400, 100);
    EXPECT_DOUBLE_EQ(m.Cursor1.rVertValue[0], 8.0);
    EXPECT_DOUBLE_EQ(m.Cursor2.rVertValue[0], 0.0);
    EXPECT_DOUBLE_EQ(m.VertGain[0], 2.0);
    EXPECT_DOUBLE_EQ(m.VertOffset[0], -8.0);
    EXPECT_DOUBLE_EQ(m.HorGain, 1.0); // over the whole width
    EXPECT_DOUBLE_EQ(m.HorOffset, -256 / 25e6);
}

TEST_F(ZoomBox, ChannelScalesAndUnitsEnterTheValues)
{
    m.SetSensitivity(2, 4.0);
    m.SetGain(2, 2.0);
    m.SetOffset(2, 1.0);
    m.SetUnitsGain(2, 10.0);
    m.SetUnitsOffset(2, 3.0);
    m.SetDClevel(2, 0.5);
    Select(100, 0, 300, 100);
    // A division is 10 * (4 / 4) / 2 = 5 units; the centre is 3 - 1/4 * 5 * 4 + 0.5 = -1.5.
    EXPECT_DOUBLE_EQ(m.Cursor1.rVertValue[1], 4 * 5 - 1.5);
    EXPECT_DOUBLE_EQ(m.Cursor2.rVertValue[1], -1.5);
    EXPECT_DOUBLE_EQ(m.VertGain[1], 10 * 4 * 2 / 20.0);
    EXPECT_DOUBLE_EQ(m.VertOffset[1], -((18.5 - 3.5) + (-1.5 - 3.5)) / 2 * 4.0 / 10);
    // Half the width selected: twice the time resolution.
    EXPECT_DOUBLE_EQ(m.HorGain, 2.0);
}

TEST_F(ZoomBox, VerticalGainsAreLimitedToWhatTheAxesAcceptTheHorizontalOneIsNot)
{
    Select(198, 0, 202, 10); // 0.8 V of 16 and 4 columns of 400
    EXPECT_DOUBLE_EQ(m.VertGain[0], MaxGainLimit);
    // The offset belongs to the gain that is used: the selection's middle (7.6 V) is centred.
    EXPECT_DOUBLE_EQ(m.VertOffset[0], -7.6 * MaxGainLimit);
    // The time axis and the scroll bar take the selection's own gain.
    EXPECT_DOUBLE_EQ(m.HorGain, 100);
}

TEST_F(ZoomBox, AnEighthOfTheRecordWidthIsAHorizontalGainOfEight)
{
    Select(100, 10, 150, 90); // 50 of 400 columns
    EXPECT_DOUBLE_EQ(m.HorGain, 8);
}

TEST_F(ZoomBox, DeviceTypeChoosesTheOffsetRule)
{
    m.dtDevice = dtSpectrum;
    Select(0, 0, 400, 100);
    EXPECT_DOUBLE_EQ(m.VertOffset[0], -0.0 * 2); // the lower of 8 and 0, times the gain
    m.dtDevice = dtVolt;
    m.VertOffset[0] = 1.25;
    Select(0, 100, 400, 200);
    EXPECT_DOUBLE_EQ(m.VertOffset[0], 1.25);
    EXPECT_DOUBLE_EQ(m.VertGain[0], 2.0);
}

TEST_F(ZoomBox, XYModeReadsChannelOneAcrossAndKeepsTheTimes)
{
    Select(300, 0, 200, 0); // first gives the corners a time
    const double t1 = m.Cursor1.rHorValue;
    m.DisplayMode = dmXY;
    Select(0, 0, 200, 100);
    EXPECT_DOUBLE_EQ(m.Cursor1.rVertValue[0], -8.0); // left edge
    EXPECT_DOUBLE_EQ(m.Cursor2.rVertValue[0], 0.0);  // middle column
    EXPECT_DOUBLE_EQ(m.Cursor2.rVertValue[1], 0.0);  // the others still by row
    EXPECT_DOUBLE_EQ(m.Cursor1.rHorValue, t1);
}

TEST_F(ZoomBox, ResultsAreReadyAtStopAdjustAndCornersCollapseAfter)
{
    int starts = 0;
    int cornerAtStop = -1;
    double gainAtStop = 0;
    m.onStartAdjust = [&] { ++starts; };
    m.onStopAdjust = [&] {
        cornerAtStop = m.Cursor2.nVertPosition;
        gainAtStop = m.VertGain[0];
    };
    m.SetstrHintFirst("drag");
    m.SetstrHintSecond("release");
    m.MouseDown(true, 10, 0);
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(m.Hint(), "release");
    m.MouseMove(10, 100);
    m.MouseUp(true, 10, 100);
    EXPECT_EQ(cornerAtStop, 100);
    EXPECT_DOUBLE_EQ(gainAtStop, 2.0);
    EXPECT_EQ(m.Cursor1.nVertPosition, 100);
    EXPECT_EQ(m.Hint(), "drag");
    m.MouseDown(false, 0, 0); // other buttons do nothing
    EXPECT_EQ(starts, 1);
}

TEST_F(ZoomBox, DraggedCornerStaysInsideAndTheBandOnScreenIsOnlyTheLatest)
{
    test::PixelGrid screen(400, 200);
    auto xorRect = [&](int x1, int y1, int x2, int y2) {
        const int l = std::min(x1, x2), r = std::max(x1, x2), t = std::min(y1, y2), b = std::max(y1, y2);
        for (int x = l; x <= r; ++x)
            for (int y : {t, b})
                screen.Pixel(x, y, screen.At(x, y) ^ 0xFFFFFF);
        for (int y = t + 1; y < b; ++y)
            for (int x : {l, r})
                screen.Pixel(x, y, screen.At(x, y) ^ 0xFFFFFF);
    };
    m.onXorRect = xorRect;
    m.MouseDown(true, 50, 50);
    m.MouseMove(80, 90);
    m.MouseMove(500, 500); // beyond the box: held two pixels inside
    EXPECT_EQ(m.Cursor2.nHorPosition, 398);
    EXPECT_EQ(m.Cursor2.nVertPosition, 198);
    m.MouseMove(120, 60);
    test::PixelGrid expect(400, 200);
    std::swap(screen, expect);
    xorRect(50, 50, m.Cursor2.nHorPosition, m.Cursor2.nVertPosition);
    std::swap(screen, expect);
    EXPECT_TRUE(screen == expect);
    // Back onto the start row: the band keeps one row of height.
    m.MouseMove(120, 60 - (m.Cursor2.nVertPosition - 50));
    EXPECT_EQ(m.Cursor2.nVertPosition, 49);
}

TEST_F(ZoomBox, SizeWritesAndResizes)
{
    EXPECT_FALSE(m.SetHeight(100));
    EXPECT_EQ(m.Height(), 200);
    EXPECT_FALSE(m.SetWidth(199));
    m.Resize(300, 100);
    EXPECT_EQ(m.Height(), 150);
    EXPECT_EQ(m.Width(), 300);
    // Corners keep their place relative to the box.
    Select(200, 75, 200, 75);
    m.Resize(600, 300);
    EXPECT_EQ(m.Cursor1.nHorPosition, 400);
    EXPECT_EQ(m.Cursor1.nVertPosition, 150);
}
