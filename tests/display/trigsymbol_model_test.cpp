#include "trigsymbol_model.h"

#include <gtest/gtest.h>

#include "pixel_grid.h"

using namespace display;
using display::test::PixelGrid;

namespace {

constexpr Colour kFront = 0xFFFFFF;
constexpr Colour kBack = 0;

// A symbol 8 x 200 with a simple scale: 5 V at gain 1 and no offset, so that
// row 100 is 0 V, row 0 is +5 V and every 20 rows are 1 V.
struct TrigSymbolScaled : ::testing::Test {
    TrigSymbolModel m;
    int changes = 0;
    int repaints = 0;
    void SetUp() override
    {
        m.Resize(8, 200);
        m.SetrGain(1.0);
        m.SetrOffset(0.0);
        m.onChange = [this](TrigSymbolModel&) { ++changes; };
        m.onRepaint = [this] { ++repaints; };
    }
};

} // namespace

TEST(TrigSymbolModel, NewSymbolReportsItsStartCounts)
{
    TrigSymbolModel m;
    EXPECT_EQ(m.nLevel(), 127);
    EXPECT_EQ(m.nHysteresis(), 16);
    EXPECT_DOUBLE_EQ(m.rLevel(), 1.0);
    EXPECT_DOUBLE_EQ(m.rHysteresis(), 1.0);
    EXPECT_DOUBLE_EQ(m.rSensitivity(), 5.0);
    EXPECT_EQ(m.wTrigResolution(), 127);
    EXPECT_EQ(m.Width(), 8);
    m.SetrLevel(0.0);
    EXPECT_EQ(m.nLevel(), 127);
}

TEST(TrigSymbolModel, CountsFollowTheResolution)
{
    TrigSymbolModel m;
    m.SetwResolution(12);
    EXPECT_EQ(m.wTrigResolution(), 2047);
    m.SetrLevel(5.0);
    EXPECT_EQ(m.nLevel(), 4094);
    m.SetrLevel(-5.0);
    EXPECT_EQ(m.nLevel(), 0);
    m.SetwResolution(8);
    EXPECT_EQ(m.nLevel(), 0);
    m.SetrLevel(5.0);
    EXPECT_EQ(m.nLevel(), 254);
}

TEST(TrigSymbolModel, SensitivityRescalesLevelAndHysteresisOnlyBetweenNonZeroValues)
{
    TrigSymbolModel m;
    m.SetrSensitivity(10.0);
    EXPECT_DOUBLE_EQ(m.rLevel(), 2.0);
    EXPECT_DOUBLE_EQ(m.rHysteresis(), 2.0);
    m.SetrSensitivity(0.0);
    m.SetrLevel(7.0); // refused while there is no scale
    EXPECT_DOUBLE_EQ(m.rLevel(), 2.0);
    m.SetrSensitivity(5.0);
    EXPECT_DOUBLE_EQ(m.rLevel(), 2.0);
    EXPECT_DOUBLE_EQ(m.rHysteresis(), 2.0);
}

TEST_F(TrigSymbolScaled, RowsFollowTheScaleRule)
{
    EXPECT_EQ(m.nHWLimitTop(), 1);
    EXPECT_EQ(m.nHWLimitBottom(), 199);
    EXPECT_EQ(m.nSymbolTop, 80);     // 1 V, rising: level line on top
    EXPECT_EQ(m.nSymbolBottom, 100); // 1 V of hysteresis is 20 rows
    m.SetKind(tkFalling);
    EXPECT_EQ(m.nSymbolBottom, 80); // falling: level line at the bottom
    EXPECT_EQ(m.nSymbolTop, 60);
    m.SetitInvert(itInvertOn); // inverted falling draws upward again, mirrored
    EXPECT_EQ(m.nSymbolTop, 120);
    EXPECT_EQ(m.nSymbolBottom, 140);
    m.SetrLevel(5.0); // beyond the limit: clamped one row inside
    EXPECT_EQ(m.nSymbolBottom, 199);
}

TEST_F(TrigSymbolScaled, KindOutsideTheFigureIsRefusedButStillNotifies)
{
    m.SetKind(tkGlitch);
    EXPECT_EQ(m.Kind(), tkRising);
    EXPECT_EQ(changes, 1);
    EXPECT_GT(repaints, 0);
}

TEST_F(TrigSymbolScaled, DoubleClickCyclesTheKinds)
{
    struct Case {
        TTrigKind from, to;
        bool fullErase;
    };
    for (Case c : {Case {tkRising, tkFalling, false}, Case {tkInWindow, tkOutWindow, false},
                   Case {tkTVFieldEven, tkTVLine, true}, Case {tkTVLine, tkTVFieldOdd, true}}) {
        m.SetKind(c.from);
        PixelGrid g(8, 200);
        m.Draw(g); // settles any pending full erase
        changes = 0;
        m.DblClick();
        EXPECT_EQ(m.Kind(), c.to) << c.from;
        EXPECT_EQ(m.FullErasePending(), c.fullErase) << c.from;
        EXPECT_EQ(changes, 2) << c.from; // the kind write and the double-click itself
        m.MouseUp(true, 0);              // the double-click's release only clears its flag
    }
}

TEST_F(TrigSymbolScaled, NoticesHeldBackArriveOnce)
{
    m.StopUpdating();
    m.SetrLevel(2.0);
    m.SetrHysteresis(0.5);
    m.SetKind(tkFalling);
    EXPECT_EQ(changes, 0);
    m.UpdateSettings();
    EXPECT_EQ(changes, 1);
    m.UpdateSettings();
    EXPECT_EQ(changes, 1);
}

TEST_F(TrigSymbolScaled, WheelMovesLevelOrHysteresisLine)
{
    m.Wheel(120, false);
    EXPECT_EQ(m.nSymbolTop, 70);
    EXPECT_DOUBLE_EQ(m.rLevel(), 1.5);
    EXPECT_EQ(m.nSymbolBottom, 90); // the band keeps its volts
    m.Wheel(120, true);
    EXPECT_EQ(m.nSymbolBottom, 80);
    EXPECT_DOUBLE_EQ(m.rHysteresis(), 0.5);
    m.Wheel(120, true); // never closer than 5 rows below the level line
    EXPECT_EQ(m.nSymbolBottom, 75);
    m.Wheel(-1200, false);
    EXPECT_EQ(m.nSymbolTop, 170);
}

TEST_F(TrigSymbolScaled, DraggingTheLevelLineHidesThePointerAndPutsItBack)
{
    std::vector<Pointer> screen;
    m.onScreenCursor = [&](Pointer p) { screen.push_back(p); };
    m.MouseMove(82);
    EXPECT_EQ(m.Adjusting(), adjLevel);
    EXPECT_EQ(m.Cursor(), Pointer::SizeNS);
    m.MouseDown(true, 82);
    EXPECT_EQ(m.DragStep(92, 400, 1000), -1);
    EXPECT_EQ(m.nSymbolTop, 90);
    EXPECT_DOUBLE_EQ(m.rLevel(), 0.5);
    EXPECT_EQ(m.DragStep(95, 1, 1000), 3); // at the screen's top: the pointer is moved down
    const auto back = m.MouseUp(true, 97);
    EXPECT_EQ(back.x, 4);
    EXPECT_EQ(back.y, m.nSymbolTop + 2); // where it grabbed the line
    ASSERT_EQ(screen.size(), 2u);
    EXPECT_EQ(screen[0], Pointer::None);
    EXPECT_EQ(screen[1], Pointer::Default);
    EXPECT_EQ(m.Adjusting(), adjNone);
}

TEST_F(TrigSymbolScaled, HoverChoosesWhatAPressGrabs)
{
    m.SetHintLevel("level");
    m.SetHintHyst("hyst");
    struct Case {
        int y;
        TAdjustingType adj;
        Pointer cur;
        const char* hint;
    };
    // Rising: level line 80, hysteresis line 100.
    for (Case c :
         {Case {80, adjLevel, Pointer::SizeNS, "level"}, Case {97, adjLevel, Pointer::SizeNS, "level"},
          Case {98, adjHysteresis, Pointer::VSplit, "hyst"},
          Case {102, adjHysteresis, Pointer::VSplit, "hyst"}, Case {103, adjNone, Pointer::Default, ""},
          Case {79, adjNone, Pointer::Default, ""}}) {
        m.MouseMove(c.y);
        EXPECT_EQ(m.Adjusting(), c.adj) << c.y;
        EXPECT_EQ(m.Cursor(), c.cur) << c.y;
        EXPECT_EQ(m.Hint(), c.hint) << c.y;
    }
    // With automatic level the level line cannot be grabbed.
    m.SetbAutoLevel(true);
    m.MouseMove(85);
    EXPECT_EQ(m.Adjusting(), adjNone);
    EXPECT_EQ(m.Cursor(), Pointer::Default);
    m.MouseDown(true, 85);
    m.DragStep(95, 400, 1000);
    EXPECT_DOUBLE_EQ(m.rLevel(), 1.0);
    const auto back = m.MouseUp(true, 95); // nothing grabbed: centre column, release row
    EXPECT_EQ(back.x, 4);
    EXPECT_EQ(back.y, 95);
}

TEST_F(TrigSymbolScaled, InvertedWindowHasItsLevelLineAtTheBottom)
{
    m.SetKind(tkInWindow);
    m.SetitInvert(itInvertOn);
    EXPECT_EQ(m.nSymbolBottom, 120); // level 1 V inverted
    EXPECT_EQ(m.nSymbolTop, 100);
    m.MouseMove(121);
    EXPECT_EQ(m.Adjusting(), adjWindowHigh);
    m.MouseMove(99);
    EXPECT_EQ(m.Adjusting(), adjWindowLow);
    m.MouseMove(110);
    EXPECT_EQ(m.Adjusting(), adjWindowAll);
    // Dragging the whole window keeps its height and stops at the limit.
    m.MouseDown(true, 110);
    changes = 0;
    m.DragStep(10, 400, 1000);
    EXPECT_EQ(m.nSymbolBottom - m.nSymbolTop, 20);
    EXPECT_EQ(m.nSymbolTop, 1);
    EXPECT_GT(changes, 0);
    m.DragStep(200, 400, 1000);
    EXPECT_EQ(m.nSymbolBottom, 199);
    EXPECT_EQ(m.nSymbolBottom - m.nSymbolTop, 20);
}

TEST_F(TrigSymbolScaled, RedrawingAtNewRowsLeavesOnlyTheNewFigure)
{
    for (TTrigKind k : {tkRising, tkFalling}) {
        m.SetKind(k);
        PixelGrid screen(8, 200);
        m.Draw(screen);
        m.SetrLevel(-2.0);
        m.Draw(screen);
        TrigSymbolModel fresh;
        fresh.Resize(8, 200);
        fresh.SetrGain(1.0);
        fresh.SetrOffset(0.0);
        fresh.SetKind(k);
        fresh.SetrLevel(-2.0);
        PixelGrid clean(8, 200);
        fresh.Draw(clean);
        EXPECT_EQ(screen.Picture(kFront), clean.Picture(kFront)) << k;
        m.SetrLevel(1.0);
    }
}

TEST_F(TrigSymbolScaled, RisingFigureIsAnUpArrowOnTheEdge)
{
    m.SetrHysteresis(0.5); // rows 80 .. 90
    PixelGrid g(8, 200);
    m.Draw(g);
    const int mx = 4;
    for (int x = mx; x < 7; ++x)
        EXPECT_EQ(g.At(x, 80), kFront) << x; // level line to the right
    EXPECT_EQ(g.At(7, 80), kBack);           // end point excluded
    for (int x = 2; x <= mx; ++x)
        EXPECT_EQ(g.At(x, 90), kFront) << x; // hysteresis line to the left
    EXPECT_EQ(g.At(1, 90), kBack);
    for (int y = 80; y < 90; ++y)
        EXPECT_EQ(g.At(mx, y), kFront) << y;
    for (int y : {82, 83}) {
        EXPECT_EQ(g.At(mx - 1, y), kFront);
        EXPECT_EQ(g.At(mx + 1, y), kFront);
    }
    EXPECT_EQ(g.Count(kFront), 3 + 3 + 10 + 4 - 1); // the stroke shares the level line's first pixel
}

TEST_F(TrigSymbolScaled, WindowFiguresWipeEachOthersBars)
{
    m.SetKind(tkInWindow); // rows 80 .. 100
    PixelGrid g(8, 200);
    m.Draw(g);
    EXPECT_EQ(g.At(2, 80), kFront); // bar at the top end
    EXPECT_EQ(g.At(2, 82), kBack);
    m.DblClick();
    m.Draw(g);
    EXPECT_EQ(g.At(2, 80), kBack);  // the in-window bar is gone ...
    EXPECT_EQ(g.At(2, 82), kFront); // ... and the out-window bar is two rows inside
    EXPECT_EQ(g.At(2, 97), kFront);
    EXPECT_EQ(g.At(2, 99), kBack);
}

TEST_F(TrigSymbolScaled, VideoFiguresAreLetters)
{
    m.SetKind(tkTVLine);
    PixelGrid g(8, 200);
    m.Draw(g);
    const int mx = 4, my = 100;
    for (int x = -2; x <= 2; ++x) {
        EXPECT_EQ(g.At(mx + x, my - 18), kFront); // T's bar
        EXPECT_EQ(g.At(mx + x, my + 7), kFront);  // L's foot
    }
    EXPECT_EQ(g.At(mx, my - 4), kFront); // V's point
    m.Wheel(120, false);                 // nothing to move on a video figure
    EXPECT_DOUBLE_EQ(m.rLevel(), 1.0);
}

TEST_F(TrigSymbolScaled, ZeroSizeSkipsTheFullEraseUntilTheControlHasASize)
{
    m.Resize(0, 0);
    PixelGrid g(8, 200, 0x123456);
    m.Draw(g);
    EXPECT_TRUE(m.FullErasePending());
    m.Resize(8, 200);
    m.Draw(g);
    EXPECT_FALSE(m.FullErasePending());
    EXPECT_EQ(g.Count(0x123456), 0);
}

TEST_F(TrigSymbolScaled, AutoLevelLetterMovesWithTheFigure)
{
    m.SetbAutoLevel(true);
    PixelGrid g(8, 200);
    m.Draw(g);
    EXPECT_EQ(g.At(4, 72), kFront); // apex 8 rows above the level line
    m.SetrLevel(0.0);               // level line to row 100
    m.Draw(g);
    EXPECT_EQ(g.At(4, 72), kBack);
    EXPECT_EQ(g.At(4, 92), kFront);
}
