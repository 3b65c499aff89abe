#include "cursors_model.h"

#include <gtest/gtest.h>

#include <QImage>
#include <functional>
#include <string>
#include <vector>

#include "vcl/winapi.h"

using namespace display;

namespace {

// A cursor surface over a bitmap: what a plot panel would show under the cursors.
class BitmapSurface : public CursorSurface {
public:
    BitmapSurface(int w, int h, vcl::TColor background) : background_(background) { SetSize(w, h); }
    int Width() const override { return bmp_.Width(); }
    int Height() const override { return bmp_.Height(); }
    void SetSize(int w, int h) override
    {
        bmp_.SetSize(w, h);
        Clear();
    }
    vcl::TCanvas* Canvas() override { return bmp_.Canvas(); }
    bool CanDraw() const override { return visible_; }
    bool Enabled() const override { return true; }
    bool Visible() const override { return visible_; }
    void SetVisible(bool v) override { visible_ = v; }
    Pointer ControlPointer() const override { return pointer_; }
    void SetControlPointer(Pointer p) override { pointer_ = p; }
    void SetScreenPointer(Pointer p) override { screen_.push_back(p); }
    // The platform repaints the panel, then the cursors on it (when the test says how).
    void Refresh() override
    {
        ++refreshes_;
        if (onRefresh)
            onRefresh();
    }

    // The panel: background with a dotted grid, so that XOR damage would show.
    void Clear()
    {
        vcl::TCanvas* c = bmp_.Canvas();
        c->Brush()->SetColor(background_);
        c->FillRect(vcl::Rect(0, 0, Width(), Height()));
        for (int x = 5; x < Width(); x += 25)
            for (int y = 3; y < Height(); y += 4)
                c->SetPixel(x, y, vcl::clGray);
    }
    QImage Snapshot() const { return bmp_.Image().copy(); }
    vcl::TColor At(int x, int y) { return bmp_.Canvas()->Pixel(x, y); }

    std::vector<Pointer> screen_;
    int refreshes_ = 0;
    std::function<void()> onRefresh;

private:
    vcl::TBitmap bmp_;
    vcl::TColor background_;
    bool visible_ = true;
    Pointer pointer_ = Pointer::Default;
};

// 24-bit screen for the drawing colour rule.
class DeepScreen : public vcl::ScreenMetricsSeam {
public:
    int BitsPerPixel() const override { return 24; }
};

struct CursorsOnBlack : ::testing::Test {
    DeepScreen screen;
    void SetUp() override { vcl::SetScreenSeam(&screen); }
    void TearDown() override { vcl::SetScreenSeam(nullptr); }
};

} // namespace

TEST(RangeCursors, LinesNeverCross)
{
    BitmapSurface s(200, 100, vcl::clBtnFace);
    RangeCursors c(s);
    c.SetLeftCursorPos(50);
    EXPECT_EQ(c.LeftCursorPos(), 20);
    EXPECT_EQ(c.RightCursorPos(), 50);
    c.SetRightCursorPos(5);
    EXPECT_EQ(c.LeftCursorPos(), 5);
    EXPECT_EQ(c.RightCursorPos(), 20);
}

TEST_F(CursorsOnBlack, DrawingColourShowsTheCursorColourOverTheBackground)
{
    BitmapSurface s(200, 100, vcl::clBlack);
    RangeCursors c(s);
    c.SetBackgroundColor(vcl::clBlack);
    c.SetCursorColor(vcl::clWhite);
    EXPECT_TRUE(c.DrawingColorSaved());
    EXPECT_EQ(c.DrawingColor(), vcl::clWhite ^ vcl::clBlack);
    EXPECT_EQ(s.At(10, 50), vcl::clWhite); // the line is seen in the cursor colour
    EXPECT_EQ(s.At(10, 0), vcl::clBlack);  // full lines run from row 1 ...
    EXPECT_EQ(s.At(10, 98), vcl::clBlack); // ... to row Height - 3
    EXPECT_EQ(s.At(10, 97), vcl::clWhite);
}

TEST_F(CursorsOnBlack, NoBackgroundNoLines)
{
    BitmapSurface s(200, 100, vcl::clNavy); // the background colour is nowhere on the panel
    RangeCursors c(s);
    c.SetBackgroundColor(vcl::clBlack);
    c.SetCursorColor(vcl::clWhite);
    EXPECT_FALSE(c.DrawingColorSaved());
    EXPECT_EQ(s.At(10, 50), vcl::clNavy);
}

TEST_F(CursorsOnBlack, MovingAndRemovingTheCursorsLeavesThePanelAsItWas)
{
    BitmapSurface s(300, 120, vcl::clBlack);
    const QImage before = s.Snapshot();
    VoltSampleCursors c(s);
    c.SetCursorType(ctHorizontalVertical);
    c.SetBackgroundColor(vcl::clBlack);
    c.SetCursorColor(vcl::clYellow);
    s.Clear(); // the platform repaints the panel, then the cursors on it
    c.SystemPaint();
    c.SetLeftCursorPosHor(40);
    c.SetRightCursorPosHor(200);
    c.SetLeftCursorPosVert(30);
    c.SetRightCursorPosVert(90);
    c.SetLeftCursorPosHor(5); // crosses and lines move together
    EXPECT_NE(s.Snapshot(), before);
    // Hiding: the cursors take themselves away by drawing once more in XOR.
    vcl::TCanvas* cv = s.Canvas();
    cv->Pen()->SetMode(vcl::pmXor);
    for (int x : {c.LeftCursorPosHor(), c.RightCursorPosHor()}) {
        cv->Pen()->SetColor(c.DrawingColor());
        cv->MoveTo(x, 1);
        cv->LineTo(x, s.Height() - 2);
    }
    for (auto [x, y] : {std::pair {c.LeftCursorPosHor(), c.LeftCursorPosVert()},
                        std::pair {c.RightCursorPosHor(), c.RightCursorPosVert()}}) {
        cv->Pen()->SetColor(c.DrawingColor());
        cv->MoveTo(1, y);
        cv->LineTo(s.Width() - 2, y);
        cv->Pen()->SetColor(vcl::clYellow ^ 0xFF7FFF);
        cv->MoveTo(x, y - 2);
        cv->LineTo(x, y + 3);
        cv->MoveTo(x - 2, y);
        cv->LineTo(x + 3, y);
    }
    EXPECT_EQ(s.Snapshot(), before);
}

TEST_F(CursorsOnBlack, ColourChangeRedrawsInTheNewColourWithoutLeftovers)
{
    BitmapSurface s(200, 100, vcl::clBlack);
    RangeCursors c(s);
    c.SetBackgroundColor(vcl::clBlack);
    c.SetCursorColor(vcl::clWhite);
    c.SetCursorColor(vcl::clRed);
    EXPECT_EQ(s.At(10, 50), vcl::clRed);
    EXPECT_EQ(s.At(20, 50), vcl::clRed);
    EXPECT_EQ(s.At(15, 50), vcl::clBlack);
}

TEST(SampleRangeCursors, ColumnsAndSamples)
{
    BitmapSurface s(502, 100, vcl::clBtnFace);
    SampleRangeCursors c(s);
    EXPECT_EQ(c.PosToSampleNr(250), 500);
    EXPECT_EQ(c.SampleNrToPos(500), 250);
    EXPECT_EQ(c.PosToSampleNr(-5), 0);
    EXPECT_EQ(c.PosToSampleNr(600), 999);
    c.SetGainFactor(0.5); // below 1: ignored
    EXPECT_DOUBLE_EQ(c.GainFactor(), 1.0);
    c.SetLeftCursorSampleNr(500);
    EXPECT_EQ(c.LeftCursorPos(), 20); // stops at the right line, which is at 20 ...
    c.SetRightCursorSampleNr(800);
    c.SetLeftCursorSampleNr(500);
    EXPECT_EQ(c.LeftCursorPos(), 250);
    EXPECT_EQ(c.RightCursorPos(), 400);
    // Zoom 2 from sample 400: the lines follow their samples.
    c.SetGainFactor(2.0);
    c.SetSamplesOffset(400);
    EXPECT_EQ(c.LeftCursorPos(), 100);
    EXPECT_EQ(c.RightCursorPos(), 400);
    EXPECT_EQ(c.LeftCursorSampleNr(), 500);
    // A shorter record pulls the sample numbers inside it.
    c.SetSamplesOffset(0);
    c.SetGainFactor(1.0);
    c.SetSamplesTotal(10);
    EXPECT_EQ(c.LeftCursorSampleNr(), 8);
    EXPECT_EQ(c.RightCursorSampleNr(), 9);
}

TEST(SampleRangeCursors, SwappedLinesKeepTheirSampleNumbersInStep)
{
    BitmapSurface s(502, 100, vcl::clBtnFace);
    SampleRangeCursors c(s);
    c.SetLeftCursorPos(300); // beyond the right line at 20
    EXPECT_EQ(c.LeftCursorPos(), 20);
    EXPECT_EQ(c.RightCursorPos(), 300);
    EXPECT_EQ(c.LeftCursorSampleNr(), 40);
    EXPECT_EQ(c.RightCursorSampleNr(), 600);
}

TEST(SampleRangeCursors, RightClickCancelsADrag)
{
    BitmapSurface s(502, 100, vcl::clBtnFace);
    SampleRangeCursors c(s);
    int changes = 0;
    c.OnChange = [&] { ++changes; };
    c.MouseDown(mbLeftButton, 11, 50);
    EXPECT_EQ(c.SelectedCursor(), scLeft);
    EXPECT_EQ(s.ControlPointer(), Pointer::HSplit);
    c.MouseMove(15, 50);
    EXPECT_EQ(c.LeftCursorPos(), 15);
    c.MouseMove(100, 50); // held one column short of the right line
    EXPECT_EQ(c.LeftCursorPos(), 19);
    EXPECT_EQ(changes, 0); // held back while dragging
    c.MouseDown(mbRightButton, 100, 50);
    EXPECT_EQ(c.LeftCursorPos(), 10);
    EXPECT_EQ(c.RightCursorPos(), 20);
    EXPECT_EQ(c.LeftCursorSampleNr(), 20);
    EXPECT_EQ(c.SelectedCursor(), scNone);
    EXPECT_EQ(s.ControlPointer(), Pointer::Default);
    // A completed drag notifies once, at the release.
    c.MouseDown(mbLeftButton, 20, 50);
    c.MouseMove(300, 50);
    c.MouseMove(600, 50); // beyond the panel: the right edge
    changes = 0;
    c.MouseUp(mbLeftButton, 600, 50);
    EXPECT_EQ(c.RightCursorPos(), 500);
    EXPECT_EQ(c.RightCursorSampleNr(), 999);
    EXPECT_EQ(changes, 1);
}

namespace {

// 502 x 202: rows 0..200 span +8 V .. -8 V, columns are two samples each.
struct VoltCursors : ::testing::Test {
    BitmapSurface s {502, 202, vcl::clBtnFace};
    VoltSampleCursors c {s};
    int changes = 0;
    void SetUp() override
    {
        c.SetCursorType(ctHorizontalVertical);
        c.OnChange = [this] { ++changes; };
        c.RecalcCursorPositions();
    }
};

} // namespace

TEST_F(VoltCursors, RowsAndVolts)
{
    EXPECT_DOUBLE_EQ(c.PosVertToVolt(50), 4.0);
    EXPECT_DOUBLE_EQ(c.VoltToPosVert(4.0), 50.0);
    // The first placement puts the lines on +4 V and -4 V.
    EXPECT_EQ(c.LeftCursorPosVert(), 50);
    EXPECT_EQ(c.RightCursorPosVert(), 150);
    c.SetLeftCursorVoltValue(2.0);
    EXPECT_EQ(c.LeftCursorPosVert(), 75);
    c.SetGainFactorVert(2.0);
    EXPECT_EQ(c.LeftCursorPosVert(), 50);
    EXPECT_DOUBLE_EQ(c.LeftCursorVoltValue(), 2.0);
    c.SetGainFactorVert(2.0 + 1e-7); // too small a change
    EXPECT_DOUBLE_EQ(c.GainFactorVert(), 2.0);
    c.SetRightCursorPosVert(100); // a row write recomputes the volts
    EXPECT_DOUBLE_EQ(c.RightCursorVoltValue(), 0.0);
}

TEST_F(VoltCursors, HoverChoosesLinesAndPairs)
{
    struct Case {
        int x, y;
        TCursorSelect sel;
        Pointer ptr;
    };
    for (Case k : {Case {12, 52, csLeft, Pointer::SizeAll}, Case {12, 120, csLeftVert, Pointer::HSplit},
                   Case {300, 148, csRightHor, Pointer::VSplit}, Case {22, 150, csRight, Pointer::SizeAll},
                   Case {300, 100, csNone, Pointer::Default}}) {
        c.MouseMove(k.x, k.y);
        EXPECT_EQ(c.ShadowSelected(), k.sel) << k.x << "," << k.y;
        EXPECT_EQ(s.ControlPointer(), k.ptr) << k.x << "," << k.y;
    }
    c.AutoTrackingCursors = true;
    c.MouseMove(12, 52);
    EXPECT_EQ(c.ShadowSelected(), csLeftVert);
    c.MouseMove(300, 148);
    EXPECT_EQ(c.ShadowSelected(), csNone);
}

TEST_F(VoltCursors, LineBeyondTheTopIsCaughtAtTheEdge)
{
    c.SetLeftCursorPosVert(-5);
    c.MouseMove(300, 3);
    EXPECT_EQ(c.ShadowSelected(), csLeftHor);
    EXPECT_EQ(s.ControlPointer(), Pointer::VSplit);
    c.MouseDown(mbLeftButton, 300, 3);
    c.MouseMove(300, 40);
    EXPECT_EQ(c.LeftCursorPosVert(), 40);
    c.MouseUp(mbLeftButton, 300, 40);
    EXPECT_EQ(c.Selected(), csNone);
}

TEST_F(VoltCursors, DraggingTheLeftLineOntoTheRightStopsOneShort)
{
    c.MouseMove(10, 120);
    c.MouseDown(mbLeftButton, 10, 120);
    changes = 0;
    c.MouseMove(20, 120);
    EXPECT_EQ(c.LeftCursorPosHor(), 19);
    EXPECT_GT(changes, 0); // the owner follows live
}

TEST_F(VoltCursors, DraggingPastTheRightLineCarriesOnWithIt)
{
    const int rightSample = c.RightCursorSampleNr();
    c.MouseMove(10, 120);
    c.MouseDown(mbLeftButton, 10, 120);
    c.MouseMove(30, 120);
    EXPECT_EQ(c.Selected(), csRightVert);
    EXPECT_EQ(c.LeftCursorPosHor(), 20);   // left behind where the right line was
    EXPECT_EQ(c.RightCursorPosHor(), 21);  // just right of it
    EXPECT_EQ(c.LeftCursorPosVert(), 150); // the rows were exchanged
    EXPECT_EQ(c.RightCursorPosVert(), 50);
    EXPECT_GE(c.RightCursorSampleNr(), rightSample);
    c.MouseMove(100, 120);
    EXPECT_EQ(c.RightCursorPosHor(), 100);
    c.MouseUp(mbLeftButton, 100, 120);
    // After the release both lines stand on the columns of their sample numbers.
    EXPECT_EQ(c.LeftCursorPosHor(), c.SampleNrToPos(c.LeftCursorSampleNr()));
    EXPECT_EQ(c.RightCursorPosHor(), c.SampleNrToPos(c.RightCursorSampleNr()));
    EXPECT_EQ(c.RightCursorSampleNr(), 200);
}

TEST_F(VoltCursors, WholePairDragHidesThePointerAndRightClickPutsAllBack)
{
    c.MouseMove(12, 52);
    c.MouseDown(mbLeftButton, 12, 52);
    ASSERT_EQ(s.screen_.size(), 1u);
    EXPECT_EQ(s.screen_[0], Pointer::None);
    c.MouseMove(15, 70);
    EXPECT_EQ(c.LeftCursorPosHor(), 15);
    EXPECT_EQ(c.LeftCursorPosVert(), 70);
    c.MouseDown(mbRightButton, 15, 70);
    EXPECT_EQ(c.LeftCursorPosHor(), 10);
    EXPECT_EQ(c.LeftCursorPosVert(), 50);
    EXPECT_EQ(s.screen_.back(), Pointer::Default);
}

TEST_F(VoltCursors, SmallCursorsOnlyUnderBothLineKinds)
{
    c.SetDrawSmallCursors(true);
    EXPECT_TRUE(c.DrawSmallCursors());
    EXPECT_EQ(c.MaxMouseOffset(), 16);
    c.MouseMove(300, 52); // a short horizontal segment is not grabbed alone
    EXPECT_EQ(c.ShadowSelected(), csNone);
    c.SetCursorType(ctVertical);
    EXPECT_FALSE(c.DrawSmallCursors());
    c.SetDrawSmallCursors(true);
    EXPECT_FALSE(c.DrawSmallCursors());
}

namespace {

// Rows of column x that show the cursor colour (white over black).
int whiteRows(BitmapSurface& s, int x)
{
    int rows = 0;
    for (int y = 0; y < s.Height(); ++y)
        if (s.At(x, y) == vcl::clWhite)
            ++rows;
    return rows;
}

} // namespace

// Zoom, scroll and panel size move the lines to the columns of their sample
// numbers and leave the numbers and volts as set, also where both lines fall
// on one column (drawn there once, not XORed away) and over a maximise and
// restore of the panel.
TEST_F(CursorsOnBlack, ViewChangesKeepTheSampleNumbersAndDrawEachLineAtItsSample)
{
    BitmapSurface s(2002, 100, vcl::clBlack);
    VoltSampleCursors c(s);
    s.onRefresh = [&] {
        s.Clear();
        c.SystemPaint();
    };
    c.SetCursorType(ctHorizontalVertical);
    c.SetBackgroundColor(vcl::clBlack);
    c.SetCursorColor(vcl::clWhite);
    // 2000 columns for 1000 samples: two columns a sample, so both numbers are exact.
    c.SetRightCursorSampleNr(301);
    c.SetLeftCursorSampleNr(300);
    ASSERT_EQ(c.LeftCursorPos(), 600);
    ASSERT_EQ(c.RightCursorPos(), 602);
    const double leftVolts = c.LeftCursorVoltValue(), rightVolts = c.RightCursorVoltValue();

    struct Step {
        const char* name;
        std::function<void()> apply;
        int left, right; // the columns expected
    };
    const Step steps[] = {
        {"scroll", [&] { c.SetSamplesOffset(250); }, 100, 102},
        {"zoom in", [&] { c.SetGainFactor(4); }, 400, 408},
        {"scroll in the zoom", [&] { c.SetSamplesOffset(280); }, 160, 168},
        {"zoom out", [&] { c.SetGainFactor(1); }, 40, 42},
        {"scroll back", [&] { c.SetSamplesOffset(0); }, 600, 602},
        {"narrower: one column", [&] { c.ScopeResized(502, 100); }, 150, 150},
        {"maximised", [&] { c.ScopeResized(2402, 100); }, 720, 722},
        {"restored", [&] { c.ScopeResized(502, 100); }, 150, 150},
        {"wider", [&] { c.ScopeResized(1002, 100); }, 300, 301},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.apply();
        EXPECT_EQ(c.LeftCursorSampleNr(), 300);
        EXPECT_EQ(c.RightCursorSampleNr(), 301);
        EXPECT_EQ(c.LeftCursorVoltValue(), leftVolts);
        EXPECT_EQ(c.RightCursorVoltValue(), rightVolts);
        EXPECT_EQ(c.LeftCursorPos(), step.left);
        EXPECT_EQ(c.RightCursorPos(), step.right);
        // A full line at each cursor's column and nowhere else (the horizontal
        // lines and crosses touch a few rows of every column).
        for (int x = 0; x < s.Width(); ++x) {
            const bool line = x == step.left || x == step.right;
            if (line)
                EXPECT_GT(whiteRows(s, x), s.Height() / 2) << x;
            else
                EXPECT_LT(whiteRows(s, x), s.Height() / 2) << x;
        }
    }
}

// Horizontal lines on one row, and their crosses where the vertical lines
// share a column too, are drawn once: XORed twice they would vanish.
TEST_F(CursorsOnBlack, HorizontalLinesOnOneRowAreDrawnOnce)
{
    BitmapSurface s(502, 202, vcl::clBlack);
    VoltSampleCursors c(s);
    c.SetCursorType(ctHorizontalVertical);
    c.SetBackgroundColor(vcl::clBlack);
    c.SetCursorColor(vcl::clWhite);
    c.RecalcCursorPositions();
    c.SetLeftCursorVoltValue(2.0);
    c.SetRightCursorVoltValue(2.0);
    ASSERT_EQ(c.LeftCursorPosVert(), 75);
    ASSERT_EQ(c.RightCursorPosVert(), 75);
    EXPECT_EQ(s.At(300, 75), vcl::clWhite);
    // Apart again: one line on each row, none left over.
    c.SetRightCursorVoltValue(-2.0);
    EXPECT_EQ(s.At(300, 75), vcl::clWhite);
    EXPECT_EQ(s.At(300, 125), vcl::clWhite);
    c.SetLeftCursorVoltValue(0.0);
    EXPECT_EQ(s.At(300, 75), vcl::clBlack);
    EXPECT_EQ(s.At(300, 100), vcl::clWhite);
}
