/*
 * Drives the trigger symbol as a control, through messages and simulated mouse input, and checks
 * rows, volts, colours and pointer moves. The fixture's scale puts +5 V at row 0 with 20 rows a
 * volt, so the rising figure at 1 V starts with its level line on row 80 and its hysteresis line
 * on row 100. Painted pixels come from the back buffer and need a Repaint or Update first.
 */
#include "trigsymbol.h"

#include <gtest/gtest.h>

#include <QImage>

#include "overlay_host.h"
#include "vcl/forms.h"

using namespace display;
using namespace display::test;

namespace {

struct TrigSymbolControl : ::testing::Test {
    FakePointer pointer;
    Host host;
    TTrigSymbol* sym = nullptr;
    int changes = 0;
    void SetUp() override
    {
        sym = new TTrigSymbol(&host);
        sym->SetParent(&host);
        sym->SetBounds(10, 0, 8, 200);
        sym->SetrGain(1.0);
        sym->SetrOffset(0.0);
        // Attached after the scale is set, so those writes are not counted.
        sym->OnChange = [this](vcl::TObject*) { ++changes; };
        sym->Repaint();
    }
    vcl::TColor Shown(int x, int y) const { return vcl::QColorToColor(sym->BackBuffer().pixelColor(x, y)); }
};

} // namespace

TEST_F(TrigSymbolControl, SizeAndRegisteredMessagesPlaceTheFigure)
{
    EXPECT_EQ(sym->nSymbolTop(), 80); // 1 V of 5 V over 200 rows, rising
    EXPECT_EQ(sym->nSymbolBottom(), 100);
    // Half the height means 10 rows a volt: (5 - 1) * 10 = 40.
    sym->SetHeight(100);
    EXPECT_EQ(sym->nSymbolTop(), 40); // the figure keeps its volts, not its rows
    EXPECT_EQ(sym->nSymbolBottom(), 50);
    EXPECT_EQ(sym->Perform(vcl::RegisterWindowMessage("WM_TRIGGERRESIZE")), 0);
    EXPECT_EQ(sym->nSymbolTop(), 40);
    EXPECT_NE(sym->Perform(vcl::WM_GETDLGCODE) & vcl::DLGC_WANTARROWS, 0);
    EXPECT_EQ(sym->Hint(), "nvt");
}

TEST_F(TrigSymbolControl, FigureIsPaintedInTheFrontColour)
{
    sym->SetclBackColor(vcl::clNavy);
    sym->SetclFrontColor(vcl::clYellow);
    sym->Repaint();
    for (int x = 4; x < 7; ++x)
        EXPECT_EQ(Shown(x, 80), vcl::clYellow) << x;
    EXPECT_EQ(Shown(4, 90), vcl::clYellow); // the stroke
    EXPECT_EQ(Shown(0, 90), vcl::clNavy);
    EXPECT_EQ(Shown(4, 120), vcl::clNavy);
}

TEST_F(TrigSymbolControl, WheelMovesTheLinesAndNotifies)
{
    Wheel(sym, 120, false);
    EXPECT_EQ(sym->nSymbolTop(), 70);
    // With Shift the hysteresis line moves: the first notch took it from 100 to 90, this one to
    // 80.
    Wheel(sym, 120, true);
    EXPECT_EQ(sym->nSymbolBottom(), 80);
    EXPECT_EQ(changes, 2);
    sym->Update();
    EXPECT_EQ(Shown(5, 70), vcl::clWhite);
    // Column 5 matters: the hysteresis line now on this row only runs left from column 4.
    EXPECT_EQ(Shown(5, 80), vcl::clBlack); // the old level line is gone
}

TEST_F(TrigSymbolControl, DragMovesTheLevelAndPutsThePointerBackOnTheLine)
{
    // The hover chooses what the press will grab, so it must come first.
    Move(sym, 4, 85, false); // hover over the level band
    EXPECT_EQ(sym->vcl::TControl::Cursor(), vcl::crSizeNS);
    Press(sym, 4, 85);
    EXPECT_EQ(vcl::Screen->Cursor(), vcl::crNone); // hidden while the line follows
    pointer.pos = {300, 400};
    Move(sym, 4, 65, true);
    EXPECT_EQ(sym->nSymbolTop(), 60);
    EXPECT_DOUBLE_EQ(sym->rLevel(), 2.0);
    EXPECT_GT(changes, 0);
    Release(sym, 4, 65);
    EXPECT_EQ(vcl::Screen->Cursor(), vcl::crDefault);
    const vcl::TPoint expect = sym->ClientToScreen(vcl::TPoint {4, 65});
    ASSERT_FALSE(pointer.moves.empty());
    EXPECT_EQ(pointer.moves.back().X, expect.X);
    EXPECT_EQ(pointer.moves.back().Y, expect.Y);
}

TEST_F(TrigSymbolControl, DoubleClickSwitchesTheEdge)
{
    // Row 150 is outside the figure; the double-click works there too.
    sym->Perform(vcl::WM_LBUTTONDBLCLK, vcl::MK_LBUTTON, vcl::MAKELPARAM(4, 150));
    EXPECT_EQ(sym->Kind(), tkFalling);
    Release(sym, 4, 150); // the double-click's release changes nothing more
    EXPECT_EQ(sym->Kind(), tkFalling);
    EXPECT_EQ(sym->nSymbolBottom(), 80);
}
