/*
 * Draws on small in-memory bitmaps and compares the resulting pixels, colours and change notices
 * with values worked out by hand. Most canvas tests follow one path: a new Surface is made, a
 * lambda or a few calls paint on its canvas, covered() turns the bitmap into a set of non-white
 * pixels, and that set is compared directly or reduced to its bounding box. The pixel set hides
 * colour and paint order, so tests that care about colour read single pixels or compare whole
 * images instead. The later tests leave Surface aside and check colour conversion, OnChange
 * notices and resizing.
 */
#include "vcl/graphics.h"

#include <gtest/gtest.h>

#include <QColor>

#include <functional>
#include <set>
#include <utility>

using namespace vcl;

namespace {

using PixelSet = std::set<std::pair<int, int>>;

// A white 16 x 16 bitmap with a black one-pixel pen and a clear brush.
struct Surface {
    TBitmap bmp;
    Surface()
    {
        bmp.SetSize(16, 16);
        bmp.Canvas()->Pen()->SetColor(clBlack);
        bmp.Canvas()->Brush()->SetStyle(bsClear);
    }
    TCanvas* c() { return bmp.Canvas(); }
    // A pixel counts as covered when it differs from white, so a black outline and a red interior
    // count alike, and anything painted white would go unseen.
    PixelSet covered() const
    {
        PixelSet s;
        for (int y = 0; y < bmp.Height(); ++y)
            for (int x = 0; x < bmp.Width(); ++x)
                if (bmp.Canvas()->Pixel(x, y) != clWhite)
                    s.insert({x, y});
        return s;
    }
};

// An inverted range, such as r < l, runs no loop and gives an empty set; outline() relies on this
// for boxes one or two pixels thick.
PixelSet box(int l, int t, int r, int b) // r, b inclusive
{
    PixelSet s;
    for (int y = t; y <= b; ++y)
        for (int x = l; x <= r; ++x)
            s.insert({x, y});
    return s;
}

// Takes the box and erases its interior. For outline(2, 2, 5, 4) the box has 4 x 3 = 12 pixels,
// the interior box(3, 3, 4, 3) has 2, and 10 remain.
PixelSet outline(int l, int t, int r, int b)
{
    PixelSet s = box(l, t, r, b);
    for (auto p : box(l + 1, t + 1, r - 1, b - 1))
        s.erase(p);
    return s;
}

// The result is half-open like a TRect passed to the canvas, hence the + 1: a lone pixel at (7, 8)
// gives (7, 8, 8, 9). An empty set leaves the start values 1000, 1000, -1, -1, which would pass
// the bounds checks below, so callers test for emptiness separately.
TRect bbox(const PixelSet& s)
{
    TRect r {1000, 1000, -1, -1};
    for (auto [x, y] : s) {
        r.Left = std::min(r.Left, x);
        r.Top = std::min(r.Top, y);
        r.Right = std::max(r.Right, x + 1);
        r.Bottom = std::max(r.Bottom, y + 1);
    }
    return r;
}

struct ExactCase {
    const char* name;
    std::function<void(TCanvas*)> draw;
    PixelSet expected;
};

} // namespace

TEST(Canvas, PrimitivesPaintExactlyTheExpectedPixels)
{
    const ExactCase cases[] = {
        {"horizontal line excludes end point",
         [](TCanvas* c) {
             c->MoveTo(2, 2);
             c->LineTo(6, 2);
         },
         {{2, 2}, {3, 2}, {4, 2}, {5, 2}}},
        {"vertical line upwards",
         [](TCanvas* c) {
             // Direction decides which end is dropped: going up from y = 4 to y = 1 paints 4, 3
             // and 2, while the next case, going down, paints 1, 2 and 3.
             c->MoveTo(3, 4);
             c->LineTo(3, 1);
         },
         {{3, 4}, {3, 3}, {3, 2}}},
        {"vertical line downwards",
         [](TCanvas* c) {
             c->MoveTo(3, 1);
             c->LineTo(3, 4);
         },
         {{3, 1}, {3, 2}, {3, 3}}},
        {"vertical lines cut by the surface's edges",
         [](TCanvas* c) {
             // Clipping must not move the excluded end. From y = -4 to 2 the visible rows are 0
             // and 1; from 20 to 13 they are 15 and 14; the column x = -1 lies wholly outside and
             // adds nothing.
             c->MoveTo(3, -4);
             c->LineTo(3, 2);
             c->MoveTo(4, 20);
             c->LineTo(4, 13);
             c->MoveTo(-1, 2);
             c->LineTo(-1, 6);
         },
         {{3, 0}, {3, 1}, {4, 15}, {4, 14}}},
        {"dotted vertical line",
         [](TCanvas* c) {
             // The dots count from the starting point, not from the top of the line: starting at y
             // = 5, rows 5, 3 and 1 are painted and 4 and 2 are skipped.
             c->Pen()->SetStyle(psDot);
             c->MoveTo(1, 5);
             c->LineTo(1, 0);
         },
         {{1, 5}, {1, 3}, {1, 1}}},
        {"diagonal line",
         [](TCanvas* c) {
             c->MoveTo(0, 0);
             c->LineTo(3, 3);
         },
         {{0, 0}, {1, 1}, {2, 2}}},
        {"zero-length line paints nothing",
         [](TCanvas* c) {
             c->MoveTo(5, 5);
             c->LineTo(5, 5);
         },
         {}},
        {"rectangle right and bottom exclusive", [](TCanvas* c) { c->Rectangle(2, 2, 6, 5); },
         outline(2, 2, 5, 4)},
        {"swapped rectangle corners", [](TCanvas* c) { c->Rectangle(6, 5, 2, 2); }, outline(2, 2, 5, 4)},
        {"filled rectangle",
         [](TCanvas* c) {
             c->Brush()->SetStyle(bsSolid);
             c->Brush()->SetColor(clRed);
             // Right and bottom are exclusive, so columns 1 to 4 and rows 1 to 3 are covered, with
             // the black pen on the rim and the red brush inside.
             c->Rectangle(1, 1, 5, 4);
         },
         box(1, 1, 4, 3)},
        {"fill rect",
         [](TCanvas* c) {
             c->Brush()->SetStyle(bsSolid);
             c->Brush()->SetColor(clBlue);
             // Uses the brush alone: the next case repeats the call with a clear brush and expects
             // no pixels although the pen is still black.
             c->FillRect(Rect(1, 1, 4, 3));
         },
         box(1, 1, 3, 2)},
        {"fill rect with clear brush", [](TCanvas* c) { c->FillRect(Rect(1, 1, 4, 3)); }, {}},
        {"pixel", [](TCanvas* c) { c->SetPixel(7, 8, clGreen); }, {{7, 8}}},
        {"clear pen draws no line",
         [](TCanvas* c) {
             c->Pen()->SetStyle(psClear);
             c->MoveTo(0, 0);
             c->LineTo(9, 0);
         },
         {}},
        {"dotted line",
         [](TCanvas* c) {
             c->Pen()->SetStyle(psDot);
             c->MoveTo(0, 0);
             c->LineTo(6, 0);
         },
         {{0, 0}, {2, 0}, {4, 0}}},
    };
    for (const auto& k : cases) {
        // A new surface for each case keeps pen, brush and pen position changes from leaking into
        // the next one.
        Surface s;
        k.draw(s.c());
        EXPECT_EQ(s.covered(), k.expected) << k.name;
    }
}

TEST(Canvas, CurvedShapesStayInsideTheirExclusiveBounds)
{
    const std::pair<const char*, std::function<void(TCanvas*)>> cases[] = {
        {"ellipse", [](TCanvas* c) { c->Ellipse(2, 3, 12, 10); }},
        {"round rect", [](TCanvas* c) { c->RoundRect(2, 3, 12, 10, 4, 4); }},
        {"pie, half",
         [](TCanvas* c) {
             c->Brush()->SetStyle(bsSolid);
             c->Pie(2, 3, 12, 10, 12, 6, 2, 6);
         }},
        {"filled ellipse",
         [](TCanvas* c) {
             c->Brush()->SetStyle(bsSolid);
             c->Brush()->SetColor(clRed);
             c->Ellipse(2, 3, 12, 10);
         }},
    };
    for (const auto& [name, draw] : cases) {
        Surface s;
        draw(s.c());
        const TRect r = bbox(s.covered());
        EXPECT_GE(r.Left, 2) << name;
        EXPECT_GE(r.Top, 3) << name;
        EXPECT_LE(r.Right, 12) << name;
        EXPECT_LE(r.Bottom, 10) << name;
        // Needed beside the bounds checks, since a shape that painted nothing would satisfy all
        // four of them.
        EXPECT_FALSE(s.covered().empty()) << name;
    }
    Surface full;
    // Staying inside the bounds would also hold for an ellipse that is too small, so here the box
    // must match exactly: leftmost pixel 2, rightmost 11, top 3, bottom 9.
    full.c()->Ellipse(2, 3, 12, 10);
    EXPECT_EQ(bbox(full.covered()), Rect(2, 3, 12, 10)) << "the ellipse touches all four exclusive edges";
}

// Both radials run to (14, 6), so the sweep could be read as nothing or as a full turn; the full
// turn is expected. As the brush is clear, equal pixel sets also mean that no radius line shows
// inside the ellipse.
TEST(Canvas, PieWithCoincidingRadialsIsTheWholeEllipse)
{
    Surface pie, ellipse;
    pie.c()->Pie(1, 1, 14, 12, 14, 6, 14, 6);
    ellipse.c()->Ellipse(1, 1, 14, 12);
    EXPECT_EQ(pie.covered(), ellipse.covered());
}

// Drawing the same shape twice in an inverting mode must cancel out bit for bit. That needs both
// passes to hit the same pixels with the same values, so blended edges or a dot pattern that
// shifts between passes would show up as a difference.
TEST(Canvas, XorAndNotTwiceRestoreThePictureExactly)
{
    const std::pair<const char*, std::function<void(TCanvas*)>> shapes[] = {
        {"polyline with shared corners",
         [](TCanvas* c) {
             // The path returns to its first point, so each corner belongs to two segments.
             c->Polyline({{1, 1}, {14, 1}, {14, 14}, {1, 14}, {1, 1}});
         }},
        {"crossing lines",
         [](TCanvas* c) {
             c->MoveTo(0, 0);
             c->LineTo(15, 15);
             c->MoveTo(15, 0);
             c->LineTo(0, 15);
         }},
        {"filled rectangle",
         [](TCanvas* c) {
             c->Brush()->SetStyle(bsSolid);
             c->Rectangle(2, 2, 13, 11);
         }},
        {"dotted rectangle, black brush",
         [](TCanvas* c) {
             c->Pen()->SetStyle(psDot);
             c->Brush()->SetStyle(bsSolid);
             c->Brush()->SetColor(clBlack);
             c->Rectangle(1, 1, 15, 12);
         }},
        {"filled ellipse",
         [](TCanvas* c) {
             c->Brush()->SetStyle(bsSolid);
             c->Ellipse(0, 0, 16, 13);
         }},
        {"round rect", [](TCanvas* c) { c->RoundRect(1, 2, 15, 14, 5, 5); }},
        {"pie",
         [](TCanvas* c) {
             c->Brush()->SetStyle(bsSolid);
             c->Pie(0, 0, 16, 16, 16, 8, 8, 0);
         }},
        {"polygon",
         [](TCanvas* c) {
             c->Brush()->SetStyle(bsSolid);
             c->Polygon({{1, 14}, {8, 1}, {14, 14}});
         }},
        {"wide line",
         [](TCanvas* c) {
             c->Pen()->SetWidth(4);
             c->MoveTo(2, 3);
             c->LineTo(13, 11);
         }},
        {"line partly outside",
         [](TCanvas* c) {
             c->MoveTo(-5, 3);
             c->LineTo(30, 9);
         }},
    };
    for (TPenMode mode : {pmXor, pmNot}) {
        for (const auto& [name, draw] : shapes) {
            Surface s;
            // A picture with many colours so that every bit matters.
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 16; ++x)
                    s.c()->SetPixel(x, y, RGB(Byte(x * 16), Byte(y * 16), Byte((x ^ y) * 13)));
            // copy() gives the reference its own pixel data, so the painting that follows cannot
            // change it.
            const QImage before = s.bmp.Image().copy();
            s.c()->Pen()->SetMode(mode);
            // Mode and colours are set before the first pass and stay in force for both, except
            // where a shape sets its own, as the dotted rectangle does with its black brush.
            s.c()->Pen()->SetColor(0x3355AA);
            s.c()->Brush()->SetColor(0x0F0F0F);
            draw(s.c());
            // Without this check a shape that painted nothing would pass the restore check below.
            EXPECT_NE(s.bmp.Image(), before) << name << " changed nothing";
            draw(s.c());
            EXPECT_EQ(s.bmp.Image(), before) << name << (mode == pmXor ? " (xor)" : " (not)");
        }
    }
}

TEST(Canvas, XorShowsPenColourXorBackground)
{
    Surface s;
    s.c()->Brush()->SetStyle(bsSolid);
    s.c()->Brush()->SetColor(clBlack);
    // The surface starts white. Black is zero in every bit, so the first XOR yields the pen colour
    // itself.
    s.c()->FillRect(Rect(0, 0, 16, 16));
    s.c()->Pen()->SetMode(pmXor);
    s.c()->Pen()->SetColor(clLime);
    s.c()->MoveTo(0, 5);
    s.c()->LineTo(10, 5);
    EXPECT_EQ(s.c()->Pixel(3, 5), clLime);
    s.c()->Pen()->SetColor(clWhite);
    s.c()->MoveTo(0, 5);
    s.c()->LineTo(10, 5);
    // The second line meets the lime left by the first: 0x00FF00 ^ 0xFFFFFF = 0xFF00FF.
    EXPECT_EQ(s.c()->Pixel(3, 5), clLime ^ clWhite);
}

TEST(Canvas, TextHasExtentAndPaintsInsideIt)
{
    Surface s;
    s.c()->Font()->SetSize(10);
    s.c()->Font()->SetColor(clBlack);
    const TPoint ext = s.c()->TextExtent("W");
    EXPECT_GT(ext.X, 0);
    EXPECT_GT(ext.Y, 0);
    EXPECT_GT(s.c()->TextWidth("WW"), s.c()->TextWidth("W"));
    EXPECT_EQ(s.c()->TextWidth(""), 0);
    s.c()->TextOut(1, 1, "W");
    const auto covered = s.covered();
    // Stops the test here, because the bounding box of an empty set would pass the checks below.
    ASSERT_FALSE(covered.empty());
    const TRect r = bbox(covered);
    EXPECT_GE(r.Left, 1);
    // One extra pixel is allowed on the right for a glyph that reaches past its measured width;
    // the bottom gets no such slack.
    EXPECT_LE(r.Right, 1 + ext.X + 1);
    EXPECT_LE(r.Bottom, 1 + ext.Y);
    // TextOut moves the pen to the right end of the text and keeps the top as y: with an extent 9
    // wide, the pen ends at (10, 1).
    EXPECT_EQ(s.c()->PenPos(), Point(1 + ext.X, 1));
}

TEST(Canvas, PixelOutsideTheSurfaceIsInvalid)
{
    Surface s;
    // -1 lies outside the range 0 to 0xFFFFFF of plain colours, so it cannot be mistaken for a
    // pixel's value.
    EXPECT_EQ(s.c()->Pixel(-1, 0), -1);
    EXPECT_EQ(s.c()->Pixel(16, 0), -1);
    s.c()->SetPixel(16, 0, clRed); // ignored, no crash
    // A bitmap that was never given a size still hands out a canvas; drawing on it is harmless and
    // every position counts as outside.
    TBitmap empty;
    empty.Canvas()->Rectangle(0, 0, 5, 5);
    EXPECT_EQ(empty.Canvas()->Pixel(0, 0), -1);
}

TEST(Colors, ConversionToAndFromQtKeepsTheByteOrder)
{
    EXPECT_EQ(ColorToQColor(clRed), QColor(255, 0, 0));
    // Red sits in the lowest byte: 0x0080FF is red 0xFF, green 0x80, blue 0x00. Three different
    // byte values are used so that a swap of channels cannot go unnoticed.
    EXPECT_EQ(ColorToQColor(0x0080FF), QColor(255, 128, 0));
    EXPECT_EQ(QColorToColor(QColor(1, 2, 3)), 0x030201);
    EXPECT_EQ(QColorToColor(ColorToQColor(0x123456)), 0x123456);
    EXPECT_EQ(ColorToRGB(clBtnFace), clSilver);
    EXPECT_EQ(ColorToRGB(clBtnShadow), clGray);
    EXPECT_EQ(ColorToRGB(clWindowText), clBlack);
    EXPECT_EQ(ColorToQColor(clBtnHighlight), QColor(255, 255, 255));
}

TEST(GraphicsObjects, OnChangeFiresOncePerRealChange)
{
    int pen = 0, brush = 0, font = 0;
    TPen p;
    p.OnChange = [&](TObject*) { ++pen; };
    p.SetColor(clRed);
    p.SetColor(clRed);
    p.SetMode(pmXor);
    TPen q;
    q.Assign(&p);
    p.Assign(&q); // same values: no notice
    // One notice for the first SetColor and one for SetMode; the repeated colour and the Assign of
    // equal values add none.
    EXPECT_EQ(pen, 2);
    EXPECT_EQ(q.Color(), clRed);
    EXPECT_EQ(q.Mode(), pmXor);

    TBrush b;
    b.OnChange = [&](TObject*) { ++brush; };
    b.SetStyle(bsClear);
    b.SetStyle(bsClear);
    EXPECT_EQ(brush, 1);

    TFont f;
    f.OnChange = [&](TObject*) { ++font; };
    f.SetStyle(TFontStyles() << fsBold << fsItalic);
    f.SetName("Arial");
    // Only the style change counts, so this relies on a new TFont already being named Arial.
    EXPECT_EQ(font, 1);
    EXPECT_TRUE(f.Style().Contains(fsItalic));
    EXPECT_FALSE(f.Style().Contains(fsUnderline));
}

TEST(Bitmap, ResizeKeepsTheTopLeftPicture)
{
    TBitmap b;
    b.SetSize(4, 4);
    EXPECT_EQ(b.Canvas()->Pixel(3, 3), clWhite);
    b.Canvas()->SetPixel(1, 1, clRed);
    // Grows the width and cuts the height at once: (1, 1) survives, the new column 7 is white, and
    // row 3 no longer exists.
    b.SetSize(8, 2);
    EXPECT_EQ(b.Canvas()->Pixel(1, 1), clRed);
    EXPECT_EQ(b.Canvas()->Pixel(7, 1), clWhite);
    EXPECT_EQ(b.Canvas()->Pixel(1, 3), -1);
    TBitmap c;
    c.SetSize(8, 8);
    c.Canvas()->Draw(2, 2, &b);
    // The red pixel at (1, 1) of b lands at (1 + 2, 1 + 2).
    EXPECT_EQ(c.Canvas()->Pixel(3, 3), clRed);
}
