/*
 * Checks pixel results for the readout boxes, the LED shapes and the trigger kind symbols. The
 * layout functions return plain numbers, which are compared directly, while the symbols are drawn
 * through the painter interface into a PixelGrid and compared as rows of text. No test needs a
 * window or shares state with another.
 */
#include "readout_layout.h"

#include <gtest/gtest.h>

#include "pixel_grid.h"

using namespace display;
using display::test::PixelGrid;

TEST(ReadoutLayout, TextBoxesShareTheDisplayWidth)
{
    struct Case {
        int display;
        int w2, w3, w5;
    };
    // The middle text box is 9 pixels wider than its neighbours in each case. Going from 395 to
    // 398 gives one pixel more to each text box.
    for (Case c : {Case {235, 64, 73, 64}, Case {395, 117, 126, 117}, Case {398, 118, 127, 118}}) {
        const ReadoutBoxes b = LayoutReadoutBoxes(315, c.display);
        EXPECT_EQ(b.width[0], 30) << c.display;
        EXPECT_EQ(b.width[1], c.w2) << c.display;
        EXPECT_EQ(b.width[2], c.w3) << c.display;
        EXPECT_EQ(b.width[3], c.w5) << c.display;
        for (int i = 1; i < 4; ++i)
            EXPECT_EQ(b.left[i], b.left[i - 1] + b.width[i - 1] + 1);
    }
    EXPECT_EQ(LayoutReadoutBoxes(315, 235).left[0], 42);  // (315 - 235) / 2 + 2
    EXPECT_EQ(LayoutReadoutBoxes(200, 235).left[0], -15); // -35 / 2 is -17, toward zero
}

TEST(ReadoutLayout, BoxesTooNarrowForTheirTextsTakeWidthFromTheOthers)
{
    // Display 454: the shares are 136, 145 and 136 (417 in all).
    struct Case {
        const char* name;
        std::array<int, 4> needs;
        std::array<int, 4> widths;
    };
    // A need of 196 is 60 above the share of 136, so the other two give up 30 each: 145 - 30 = 115
    // and 136 - 30 = 106. When the next box needs 117, the last gets the rest, 417 - 196 - 117 =
    // 104.
    const Case cases[] {
        {"texts that fit keep the shares", {0, 130, 100, 90}, {30, 136, 145, 136}},
        {"a wide first box takes from both others", {0, 196, 100, 90}, {30, 196, 115, 106}},
        {"a second box that would fall short takes its need", {0, 196, 117, 96}, {30, 196, 117, 104}},
        {"texts wider than the span widen it", {0, 200, 150, 100}, {30, 200, 150, 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ReadoutBoxes b = LayoutReadoutBoxes(628, 454, c.needs);
        EXPECT_EQ(b.width, c.widths);
        // Even texts that need 450 instead of 417 do not move the start; the row grows to the
        // right.
        EXPECT_EQ(b.left[0], 89);
        for (int i = 1; i < 4; ++i)
            EXPECT_EQ(b.left[i], b.left[i - 1] + b.width[i - 1] + 1);
    }
}

TEST(LedLayout, BulbAndHighlightFollowTheRing)
{
    // A ring of -1 gives an inset of 6 here, and the bulb is 24 - 2 * 6 - 1 = 11 wide.
    LedShapes a = ArrangeLed(24, 24, -1);
    EXPECT_EQ(a.bulb, (BoxRect {6, 6, 11, 11}));
    EXPECT_EQ(a.highlight, (BoxRect {8, 8, 2, 2}));
    LedShapes b = ArrangeLed(20, 20, 0);
    EXPECT_EQ(b.bulb, (BoxRect {0, 0, 20, 20}));
    LedShapes c = ArrangeLed(30, 30, 3);
    EXPECT_EQ(c.bulb, (BoxRect {3, 3, 23, 23}));
    EXPECT_EQ(c.highlight, (BoxRect {3 + 3 + 1, 3 + 3 + 1, 5, 5}));
    const ArcPoints p = LedShadowArc(20, 20);
    EXPECT_EQ(p.x3, 4);
    EXPECT_EQ(p.y3, 1);
    EXPECT_EQ(p.x4, -1);
    EXPECT_EQ(p.y4, 4);
}

TEST(TrigKindSymbol, RisingEdgeWithAnUpArrow)
{
    PixelGrid g(8, 11, 0x123456);
    DrawTrigKindSymbol(g, tkRising, 8, 11, 0xFFFFFF, 0);
    EXPECT_EQ(g.Picture(0),
              "....###.\n"
              "....#...\n"
              "...###..\n"
              "...###..\n"
              "....#...\n"
              "....#...\n"
              "....#...\n"
              "....#...\n"
              "....#...\n"
              "....#...\n"
              "..###...\n");
    EXPECT_EQ(g.Count(0x123456), 0); // the whole box is filled first
}

TEST(TrigKindSymbol, WindowsAndUnknownKinds)
{
    PixelGrid in(8, 11), out(8, 11), other(8, 11);
    DrawTrigKindSymbol(in, tkInWindow, 8, 11, 0, 1);
    DrawTrigKindSymbol(out, tkOutWindow, 8, 11, 0, 1);
    DrawTrigKindSymbol(other, tkGlitch, 8, 11, 0, 1);
    // A row is 8 cells plus a line break, so 9 * 3 characters cover the top three rows.
    EXPECT_EQ(in.Picture(1).substr(0, 9 * 3), "..#####.\n...###..\n....#...\n");
    EXPECT_EQ(out.Picture(1).substr(0, 9 * 3), "....#...\n...###..\n..#####.\n");
    EXPECT_EQ(other.Count(1), 0);
}
