#include "graph.h"

#include <gtest/gtest.h>

#include <QImage>

#include <vector>

#include "vcl/winapi.h"

namespace display {
namespace {

using vcl::TColor;

// Paints the panel's pending area now and returns a copy of its back buffer.
QImage Snapshot(TGraphDisplay& g)
{
    g.Update();
    return g.BackBuffer().copy();
}

TColor PixelAt(const QImage& img, int x, int y)
{
    return vcl::QColorToColor(QColor(img.pixel(x, y)));
}

class GraphTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g = std::make_unique<TGraphDisplay>(nullptr);
        g->Repaint();
    }
    // Every column gets the same pair.
    void FillPairs(int slot, int a, int b)
    {
        for (int x = 1; x <= g->Width() - 3; ++x) {
            g->daDraw[slot][2 * x - 1] = a;
            g->daDraw[slot][2 * x] = b;
        }
    }
    std::unique_ptr<TGraphDisplay> g;
};

TEST_F(GraphTest, FreshPanelPaintsAWhiteFaceWithAGreyDottedGrid)
{
    const QImage img = Snapshot(*g);
    ASSERT_EQ(img.width(), 200);
    ASSERT_EQ(img.height(), 100);
    // Ten divisions across, eight down: a vertical dotted line every 19 columns (199 / 10),
    // a horizontal one every 12 rows (99 / 8), five dots per division along it.
    EXPECT_EQ(PixelAt(img, 19, 2), vcl::clGray) << "first vertical line, first dot";
    EXPECT_EQ(PixelAt(img, 95, 48), vcl::clGray) << "middle row, dot 24";
    EXPECT_EQ(PixelAt(img, 50, 30), vcl::clWhite) << "between the lines";
    EXPECT_EQ(PixelAt(img, 19, 3), vcl::clWhite) << "between two dots";
}

TEST_F(GraphTest, EachSlotDrawsInItsOwnColourAndEmptyBuffersDrawTheMiddleRow)
{
    // On white the XOR pen shows the slot's colour itself.
    for (const auto& [slot, colour] :
         {std::pair {1, TColor(0x00FF00)}, {3, TColor(0x0080FF)}, {9, TColor(0xFF00FF)}}) {
        SCOPED_TRACE(slot);
        TGraphDisplay fresh(nullptr);
        fresh.Repaint();
        fresh.DrawSignal(slot); // buffers start at zero: the middle row
        const QImage img = fresh.BackBuffer().copy();
        EXPECT_EQ(PixelAt(img, 50, 49), colour);
        EXPECT_EQ(PixelAt(img, 50, 48), vcl::clWhite);
        EXPECT_EQ(PixelAt(img, 50, 50), vcl::clWhite);
    }
}

TEST_F(GraphTest, PairFillsTheReachableRowsOfItsColumn)
{
    const QImage grid = Snapshot(*g);
    g->daDraw[1][2 * 10 - 1] = 1000; // column 10: clamped to rows 1..97
    g->daDraw[1][2 * 10] = -1000;
    g->daDraw[1][2 * 20 - 1] = 5; // column 20: a single row
    g->daDraw[1][2 * 20] = 5;
    g->DrawSignal(1);
    const QImage img = g->BackBuffer().copy();
    EXPECT_EQ(g->nVertDrawOffset, 49);
    for (int y = 0; y < 100; ++y) {
        const bool inTrace = y >= 1 && y <= 97;
        EXPECT_EQ(PixelAt(img, 10, y) != PixelAt(grid, 10, y), inTrace) << "row " << y;
        EXPECT_EQ(PixelAt(img, 20, y) != PixelAt(grid, 20, y), y == 49 + 5) << "row " << y;
    }
    // On white the XOR pen of lime shows lime.
    EXPECT_EQ(PixelAt(img, 20, 54), 0x00FF00);
    EXPECT_EQ(g->GraphDrawColor(1), 0xFF00FF);
}

TEST_F(GraphTest, NewTraceReplacesTheOldOneAndRestoresTheGridUnderIt)
{
    const QImage grid = Snapshot(*g);

    // Trace A: a steep block in the upper half; trace B: a thin line lower down.
    FillPairs(2, -40, -10);
    g->DrawSignal(2);
    const QImage withA = g->BackBuffer().copy();
    EXPECT_NE(withA, grid);

    FillPairs(2, 20, 20);
    g->DrawSignal(2);
    const QImage withB = g->BackBuffer().copy();

    // The same picture as B drawn alone on a fresh grid: A is gone pixel for pixel.
    TGraphDisplay fresh(nullptr);
    fresh.Repaint();
    for (int x = 1; x <= fresh.Width() - 3; ++x) {
        fresh.daDraw[2][2 * x - 1] = 20;
        fresh.daDraw[2][2 * x] = 20;
    }
    fresh.DrawSignal(2);
    EXPECT_EQ(withB, fresh.BackBuffer());

    int changed = 0;
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 200; ++x)
            if (PixelAt(withB, x, y) != PixelAt(grid, x, y)) {
                EXPECT_EQ(y, 49 + 20) << x;
                ++changed;
            }
    EXPECT_EQ(changed, 200 - 3);
}

TEST_F(GraphTest, ATraceMovedOverItselfEndsAsTheNewTraceDrawnAlone)
{
    // Old and new pair of a column (top, bottom, in either order as the buffers give them),
    // overlapping in every way they can, apart, and clamped at the panel's edges; another
    // slot's trace crosses them all.
    struct Case {
        int oldA, oldB, newA, newB;
    };
    const Case cases[] = {
        {-10, 10, -5, 5},    {-5, 5, -10, 10},  {-10, 10, 0, 20}, {0, 20, -10, 10},    {-10, 10, -10, 3},
        {-10, 10, 4, 10},    {3, 3, 3, 4},      {3, 4, 4, 4},     {10, -10, 10, -10},  {-10, 10, 10, 30},
        {-10, 10, 11, 30},   {-10, 10, 12, 30}, {30, 10, -10, 9}, {-1000, 1000, 0, 0}, {0, 0, -1000, 1000},
        {-1000, 0, 0, 1000}, {5, 5, 5, 5},
    };
    const int columns = g->Width() - 3;
    auto fill = [&](TGraphDisplay& d, int slot, bool moved) {
        for (int x = 1; x <= columns; ++x) {
            const Case& c = cases[static_cast<std::size_t>(x) % std::size(cases)];
            d.daDraw[slot][2 * x - 1] = moved ? c.newA : c.oldA;
            d.daDraw[slot][2 * x] = moved ? c.newB : c.oldB;
        }
        for (int x = 1; x <= columns; ++x) {
            d.daDraw[4][2 * x - 1] = x % 40 - 20;
            d.daDraw[4][2 * x] = x % 40 - 22;
        }
    };
    fill(*g, 2, false);
    g->DrawSignal(4);
    g->DrawSignal(2);
    const QImage before = g->BackBuffer().copy();
    fill(*g, 2, true);
    g->DrawSignal(2);
    const QImage moved = g->BackBuffer().copy();
    EXPECT_NE(moved, before);

    TGraphDisplay fresh(nullptr);
    fresh.Repaint();
    fill(fresh, 2, true);
    fresh.DrawSignal(4);
    fresh.DrawSignal(2);
    EXPECT_EQ(moved, fresh.BackBuffer());
    EXPECT_EQ(Snapshot(*g), Snapshot(fresh));
}

TEST_F(GraphTest, DrawingTheSameDataTwiceLeavesOneCopy)
{
    FillPairs(1, -30, 30);
    FillPairs(4, 10, 12);
    g->DrawSignal(1);
    g->DrawSignal(4);
    const QImage once = g->BackBuffer().copy();
    g->DrawSignal(1);
    g->DrawSignal(4);
    EXPECT_EQ(g->BackBuffer(), once);
}

TEST_F(GraphTest, CrossingTracesDoNotDamageEachOther)
{
    const QImage grid = Snapshot(*g);
    FillPairs(1, -30, 30);
    g->DrawSignal(1);
    FillPairs(2, 0, 0);
    g->DrawSignal(2);
    FillPairs(1, 40, 40);
    g->DrawSignal(1);
    FillPairs(2, -45, -45);
    g->DrawSignal(2);
    // Only the two final rows differ from the grid.
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 200; ++x)
            if (PixelAt(g->BackBuffer(), x, y) != PixelAt(grid, x, y)) {
                EXPECT_TRUE((y == 89 || y == 4) && x >= 1 && x <= 197) << x << "," << y;
            }
}

TEST_F(GraphTest, PaintRedrawsTheTracesThatNeedIt)
{
    FillPairs(3, -5, 5);
    g->bNeedToDraw[3] = true;
    g->DrawSignal(3);
    const QImage drawn = g->BackBuffer().copy();
    g->Repaint();
    EXPECT_EQ(g->BackBuffer(), drawn);
    // A draw after the paint still leaves one copy (the paint reset the erase state).
    g->DrawSignal(3);
    EXPECT_EQ(g->BackBuffer(), drawn);
}

TEST_F(GraphTest, DrawingColoursFollowTheBackground)
{
    struct Case {
        TColor back;
        int slot;
        TColor color;
        TColor pen;
    };
    const Case cases[] = {
        {vcl::clBlack, 1, 0x00FF00, 0x00FF00},
        {vcl::clWhite, 1, 0x00FF00, 0xFF00FF},
        {vcl::clWhite, 5, 0x0000FF, 0xFFFF00},
        {0x808080, 2, 0x0080FF, 0x0080FF ^ 0x808080},
    };
    for (const Case& c : cases) {
        g->SetclBackColor(c.back);
        g->SetGraphColor(c.slot, c.color);
        g->Repaint();
        FillPairs(c.slot, 0, 0);
        g->DrawSignal(c.slot);
        EXPECT_EQ(g->GraphDrawColor(c.slot), c.pen) << std::hex << c.back;
        EXPECT_EQ(PixelAt(g->BackBuffer(), 50, 49), c.color) << std::hex << c.back;
    }
}

class ScreenOfDepth : public vcl::ScreenMetricsSeam {
public:
    explicit ScreenOfDepth(int bits) : bits_(bits) { }
    int BitsPerPixel() const override { return bits_; }
    int bits_;
};

TEST_F(GraphTest, BelowTrueColourTheScreenIsAskedAndLeftUnchanged)
{
    ScreenOfDepth screen(16);
    vcl::SetScreenSeam(&screen);
    const QImage grid = Snapshot(*g);
    FillPairs(1, 30, 30);
    g->DrawSignal(1);
    vcl::SetScreenSeam(nullptr);
    EXPECT_EQ(g->GraphDrawColor(1), 0xFF00FF);
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 200; ++x)
            if (PixelAt(g->BackBuffer(), x, y) != PixelAt(grid, x, y)) {
                EXPECT_EQ(y, 79) << x;
            }
}

TEST_F(GraphTest, SlotColourRules)
{
    g->SetclBackColor(vcl::clBlack);
    g->Repaint();
    g->DrawSignal(1);
    const TColor pen = g->GraphDrawColor(1);
    g->SetGraphColor(1, 0x123456); // not a standard colour: the pen stays
    EXPECT_EQ(g->clGraphColor(1), 0x123456);
    EXPECT_EQ(g->GraphDrawColor(1), pen);
    g->SetGraphColor(1, vcl::clRed);
    EXPECT_EQ(g->GraphDrawColor(1), vcl::clRed);
    EXPECT_THROW(g->SetGraphColor(0, vcl::clRed), std::out_of_range);
    EXPECT_THROW(g->SetGraphColor(10, vcl::clRed), std::out_of_range);
    EXPECT_THROW(g->DrawSignal(10), std::out_of_range);
    EXPECT_THROW(g->DrawXYSignal(9), std::out_of_range);
}

TEST_F(GraphTest, SizeLimits)
{
    g->SetWidth(150);
    EXPECT_EQ(g->Width(), 200);
    g->SetHeight(99);
    EXPECT_EQ(g->Height(), 100);
    g->SetBounds(0, 0, 150, 80); // a window resize below the minimum is undone
    EXPECT_EQ(g->Width(), 200);
    EXPECT_EQ(g->Height(), 100);
    g->SetWidth(300);
    EXPECT_EQ(g->Width(), 300);
}

TEST_F(GraphTest, LinearGridDotsFallOnTheDivisions)
{
    const QImage img = Snapshot(*g);
    // Vertical dotted line 1 at x = (W - 1) div 10 = 19; dot rows Round(b * 98 / 40).
    for (int b = 1; b <= 40; ++b) {
        const int y = static_cast<int>(Round(b * (98 / 40.0)));
        if (y >= 99)
            continue;
        EXPECT_EQ(PixelAt(img, 19, y), vcl::clGray) << b;
    }
    // Horizontal line 1 at y = (H - 1) div 8 = 12, a dot at x = Round(a * 198 / 50).
    EXPECT_EQ(PixelAt(img, static_cast<int>(Round(7 * (198 / 50.0))), 12), vcl::clGray);
    EXPECT_EQ(PixelAt(img, 15, 12), vcl::clWhite);
}

TEST_F(GraphTest, RiseTimeMarksAtTenAndNinetyPercent)
{
    const int rowHigh = static_cast<int>(Round(98 / 8.0 * 1.5)); // 18
    const int rowLow = static_cast<int>(Round(98 / 8.0 * 6.5));  // 80 (79.625)
    const auto dotsOnRow = [](const QImage& img, int y) {
        int n = 0;
        for (int x = 0; x < 200; ++x)
            n += PixelAt(img, x, y) == vcl::clGray;
        return n;
    };
    const QImage with = Snapshot(*g);
    g->SetbShowRiseTime(false);
    const QImage without = Snapshot(*g);
    // 100 marks (10 per division) on each of the two rows, beside the grid's own dots.
    EXPECT_GE(dotsOnRow(with, rowHigh) - dotsOnRow(without, rowHigh), 90);
    EXPECT_GE(dotsOnRow(with, rowLow) - dotsOnRow(without, rowLow), 90);
    EXPECT_EQ(PixelAt(with, static_cast<int>(Round(37 * (198 / 100.0))), rowHigh), vcl::clGray);
    EXPECT_NE(with, without); // the labels "100", "90", "10", "0" go too
}

TEST_F(GraphTest, LogGridMarksFallOnTheComputedColumns)
{
    g->SetBounds(0, 0, 602, 200);
    g->SetHorAxisType(atLog);
    // Setting the type computes the marks over the whole width ...
    EXPECT_EQ(g->LogAxisPosArray()[10], 201);
    // ... a resize over Width - 2, as the axis does.
    g->SetBounds(0, 0, 602, 201);
    const TLogAxisPositions& pos = g->LogAxisPosArray();
    EXPECT_EQ(pos[1], 0);
    EXPECT_EQ(pos[10], 200);
    EXPECT_EQ(pos[19], 400);
    EXPECT_EQ(pos[28], 600);
    g->SetbShowRiseTime(false);
    const QImage img = Snapshot(*g);
    for (int column : {200, 400, 600}) {
        int dots = 0;
        for (int y = 1; y < 200; ++y)
            dots += PixelAt(img, column, y) == vcl::clGray;
        EXPECT_GE(dots, 39) << column;
    }
    // A column between two marks has no vertical line.
    int stray = 0;
    for (int y = 1; y < 200; ++y)
        stray += PixelAt(img, 199, y) == vcl::clGray;
    EXPECT_LE(stray, 7); // at most the dots of the seven horizontal rows
}

TEST_F(GraphTest, LogGridRowsGetMoreDotsInWiderGaps)
{
    g->SetbShowRiseTime(false);
    g->SetHorAxisType(atLog);
    g->SetBounds(0, 0, 602, 201); // 10 Hz .. 10 kHz: 200 px a decade
    const TLogAxisPositions& pos = g->LogAxisPosArray();
    const QImage img = Snapshot(*g);
    const int row = 4 * ((201 - 1) / 8);
    struct Case {
        int mark; // the gap between this mark and the next
        int dots; // dots strictly between the two marks on a row
    };
    // 60, 35, 25, 10 and 9 pixels; of the five dots of a 30..49 gap the last is the next mark.
    const Case cases[] = {{1, 9}, {2, 4}, {3, 2}, {8, 2}, {9, 1}};
    for (const Case& c : cases) {
        const int gap = pos[c.mark + 1] - pos[c.mark];
        int dots = 0;
        for (int x = pos[c.mark] + 1; x < pos[c.mark + 1]; ++x)
            dots += PixelAt(img, x, row) == vcl::clGray;
        EXPECT_EQ(dots, c.dots) << "gap " << gap;
    }
}

// Each of the seven rows keeps at least one dot a horizontal division however many marks fall
// inside the panel: a range between two marks, a narrow band whose few gap dots fall inside
// (15 to 20 kHz, 1 to 1.5 kHz), a hair's width, one frequency, and three decades.
TEST_F(GraphTest, LogGridKeepsItsRowsWithOrWithoutAMarkInside)
{
    g->SetbShowRiseTime(false);
    g->SetHorAxisType(atLog);
    g->SetBounds(0, 0, 602, 201);
    struct Range {
        double lo, hi;
    };
    for (const Range r : {Range {5000, 5100}, Range {15000, 20000}, Range {1000, 1500}, Range {1000, 1001},
                          Range {5000, 5000}, Range {10, 10000}}) {
        SCOPED_TRACE(std::to_string(r.lo) + " to " + std::to_string(r.hi));
        g->SetrLoFreq(r.lo);
        g->SetrHiFreq(r.hi);
        const QImage img = Snapshot(*g);
        for (int i = 1; i <= 7; ++i) {
            const int y = i * ((g->Height() - 1) / 8);
            int dots = 0;
            for (int x = 1; x < g->Width() - 2; ++x)
                dots += PixelAt(img, x, y) == vcl::clGray;
            EXPECT_GE(dots, 10) << "row " << i;
        }
    }
}

TEST_F(GraphTest, ScopeResizedReachesTheChildren)
{
    struct Listener : vcl::TGraphicControl {
        using vcl::TGraphicControl::TGraphicControl;
        void WndProc(vcl::TMessage& m) override
        {
            if (m.Msg == vcl::RegisterWindowMessage("WM_SCOPERESIZED"))
                seen.push_back(m);
            vcl::TGraphicControl::WndProc(m);
        }
        std::vector<vcl::TMessage> seen;
    };
    auto* child = new Listener(g.get());
    child->SetParent(g.get());
    g->SetBounds(0, 0, 320, 240);
    ASSERT_FALSE(child->seen.empty());
    EXPECT_EQ(child->seen.back().WParam, 320u);
    EXPECT_EQ(child->seen.back().LParam, 240);
}

TEST_F(GraphTest, XYTraceJoinsAllButTheLastPoint)
{
    g->DisplayMode = dmXY;
    g->SetclBackColor(vcl::clBlack);
    g->lwNrXYPoints = 4;
    const int xs[] = {-20, 20, 20, -20};
    const int ys[] = {-20, -20, 20, 20};
    for (int k = 1; k <= 4; ++k) {
        g->daDraw[1][k] = xs[k - 1];
        g->daDraw[2][k] = ys[k - 1];
    }
    g->bNeedToDraw[1] = true;
    const QImage img = Snapshot(*g);
    const int cx = 200 / 2 - 1, cy = 100 / 2 - 1;
    EXPECT_EQ(PixelAt(img, cx, cy - 20), 0x00FF00); // top edge
    EXPECT_EQ(PixelAt(img, cx + 20, cy), 0x00FF00); // right edge
    EXPECT_NE(PixelAt(img, cx, cy + 20), 0x00FF00); // bottom edge: not joined
    g->lwNrXYPoints = TPointBuffer::kSize + 1;
    EXPECT_THROW(g->DrawXYSignal(1), std::out_of_range);
}

} // namespace
} // namespace display
