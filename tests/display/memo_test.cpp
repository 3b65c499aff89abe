// Comment memos and their collection: geometry, sizing, hit test, the fractional positions,
// rescaling with the plot, and the INI form with its save and load.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include "cmemcomp.h"
#include "commemo.h"
#include "global.h"
#include "overlay_host.h"

namespace display {
namespace {

TEST(MemoGeometry, LineStartsOnTheFrame)
{
    // Starts lie slightly inside the frame: the right side gives 10 + 40 - 2 = 48 and the bottom 5
    // + 20 - 2 = 23. The middles are 5 + 20 / 2 - 1 = 14 and 10 + 40 / 2 - 1 = 29. With spNone the
    // last argument comes back unchanged.
    EXPECT_EQ(LineStartOf(spRight, 10, 5, 40, 20, {}).X, 48);
    EXPECT_EQ(LineStartOf(spBottom, 10, 5, 40, 20, {}).Y, 23);
    EXPECT_EQ(LineStartOf(spLeft, 10, 5, 40, 20, {}), (vcl::TPoint {10, 14}));
    EXPECT_EQ(LineStartOf(spTop, 10, 5, 40, 20, {}), (vcl::TPoint {29, 5}));
    EXPECT_EQ(LineStartOf(spNone, 10, 5, 40, 20, {7, 8}), (vcl::TPoint {7, 8}));
}

TEST(MemoGeometry, ArrowCornersLieBehindTheTip)
{
    // Arguments are the tip, the line's width and height, and the pen width. For pen width 1 the
    // corners are 8 back and 4 aside; width 2 doubles both, and as that line runs upwards, its
    // corners lie 16 below the tip.
    auto [a, b] = ArrowCorners(100, 50, 30, 0, 1);
    EXPECT_EQ(a, (vcl::TPoint {92, 46}));
    EXPECT_EQ(b, (vcl::TPoint {92, 54}));
    std::tie(a, b) = ArrowCorners(100, 50, 0, -30, 2);
    EXPECT_EQ(a, (vcl::TPoint {92, 66}));
    EXPECT_EQ(b, (vcl::TPoint {108, 66}));
    // A diagonal line: both corners 8 back along the line and 4 to either side of it.
    std::tie(a, b) = ArrowCorners(100, 100, 30, 30, 1);
    for (const vcl::TPoint p : {a, b}) {
        // Projects the vector from corner to tip onto the diagonal's unit vector, which gives the
        // distance back along the line. The tolerance of 1 allows for corners rounded to whole
        // pixels.
        const double along = ((100 - p.X) + (100 - p.Y)) / std::sqrt(2.0);
        EXPECT_NEAR(along, 8, 1);
        EXPECT_NEAR(std::hypot(100 - p.X, 100 - p.Y), std::hypot(8.0, 4.0), 1);
    }
}

TEST(MemoGeometry, NearestSideAndTiesGoToTheLowerSide)
{
    // Frame (10, 10) 40 x 20: middles left (10, 20), top (30, 10), right (50, 20), bottom (30, 30).
    EXPECT_EQ(NearestSide({0, 20}, 10, 10, 40, 20), 1);
    EXPECT_EQ(NearestSide({30, 0}, 10, 10, 40, 20), 2);
    EXPECT_EQ(NearestSide({60, 22}, 10, 10, 40, 20), 3);
    EXPECT_EQ(NearestSide({30, 50}, 10, 10, 40, 20), 4);
    // (20, 15) is as far from the left middle as from the top middle.
    EXPECT_EQ(NearestSide({20, 15}, 10, 10, 40, 20), 1);
}

TEST(MemoGeometry, LeaderLineMovesToTheSideNearestItsEnd)
{
    // Frame (100, 100) 40 x 20; a line drawn from the bottom (119, 118) to (59, 108): left of
    // the frame, so it re-attaches to the left, drawn from (100, 109), and keeps its end.
    const TLeaderLine l = ReattachLeaderLine({4, -60, -10}, 100, 100, 40, 20);
    EXPECT_EQ(l, (TLeaderLine {1, -41, -1}));
    // Already on the nearest side: unchanged.
    EXPECT_EQ(ReattachLeaderLine({4, 0, 30}, 100, 100, 40, 20), (TLeaderLine {4, 0, 30}));
    // No line: nothing to do.
    EXPECT_EQ(ReattachLeaderLine({0, 5, 5}, 100, 100, 40, 20), (TLeaderLine {0, 5, 5}));
}

TEST(MemoGeometry, DialogTextDropsWhatFollowsTheLastBar)
{
    // A bar ends a line rather than separating two, so text without a closing bar is dropped,
    // while two bars in a row keep an empty line. The reverse function therefore writes a bar
    // after the last line as well.
    EXPECT_EQ(DialogTextToCaption("one|two|three"), (std::vector<std::string> {"one", "two"}));
    EXPECT_EQ(DialogTextToCaption("a||b|"), (std::vector<std::string> {"a", "", "b"}));
    EXPECT_EQ(CaptionToDialogText({"a", "", "b"}), "a||b|");
}

TEST(MemoGeometry, FontStyleWordsInAnyCaseAndOrder)
{
    // The style words are picked out from among other words, whatever their case.
    const vcl::TFontStyles s = FontStyleFromText("x iTaLiC y bOlD z");
    EXPECT_TRUE(s.Contains(vcl::fsBold));
    EXPECT_TRUE(s.Contains(vcl::fsItalic));
    EXPECT_FALSE(s.Contains(vcl::fsUnderline));
    // The text has a fixed order, Bold before Italic, whichever was added first, and a space
    // follows each word.
    EXPECT_EQ(FontStyleText(vcl::TFontStyles() << vcl::fsItalic << vcl::fsBold), "Bold Italic ");
}

TEST(MemoGeometry, ColourOutsideTheBasicColoursMapsToTheNearest)
{
    // Each palette entry must map to its own index, which also requires that no colour occurs
    // twice in the palette.
    for (std::size_t i = 0; i < BasicColors.size(); ++i)
        EXPECT_EQ(BasicColorIndex(BasicColors[i]), static_cast<int>(i));
    const vcl::TColor almostRed = vcl::RGB(250, 5, 5);
    const int k = BasicColorIndex(almostRed);
    // The bounds are asserted first because a negative index cast to size_t would read far outside
    // the palette.
    ASSERT_GE(k, 0);
    ASSERT_LT(k, 16);
    EXPECT_EQ(BasicColors[static_cast<std::size_t>(k)], vcl::clRed);
    // A system colour resolves first.
    EXPECT_EQ(BasicColors[static_cast<std::size_t>(BasicColorIndex(vcl::clWindow))], vcl::clWhite);
}

TEST(MemoGeometry, DraggedFrameStaysInsideThePanel)
{
    // The frame keeps one pixel free at either end: the lowest position is 1 and the highest 200 -
    // 20 - 1 = 179.
    EXPECT_EQ(KeepFrameInside(-5, 20, 200), 1);
    EXPECT_EQ(KeepFrameInside(190, 20, 200), 179);
    EXPECT_EQ(KeepFrameInside(50, 20, 200), 50);
}

struct MemoOnABox : ::testing::Test {
    test::Host host {300, 200};
    vcl::TPaintBox* box = nullptr;
    vcl::TBitmap bitmap;
    void SetUp() override
    {
        // The host owns the box and frees it, so the fixture has no TearDown; a test may also
        // delete the box earlier.
        box = new vcl::TPaintBox(&host);
        box->SetParent(&host);
        box->SetBounds(0, 0, 300, 200);
    }
};

TEST_F(MemoOnABox, FreshMemoIsInvisible)
{
    // Surface and bitmap are both set, so being hidden is what keeps the memo from painting and
    // from being hit. Tag counts the paints.
    TCommentMemo memo(nullptr);
    memo.SetDrawingCanvas(box);
    memo.SetMouseTestBitmap(&bitmap);
    memo.Paint();
    EXPECT_EQ(memo.Tag, 0);
    EXPECT_EQ(memo.MouseInMemo(5, 5), 0);
}

TEST_F(MemoOnABox, FrameFollowsTheTextAndTheShape)
{
    TCommentMemo memo(nullptr);
    memo.SetDrawingCanvas(box);
    EXPECT_EQ(memo.ShapeWidth(), 20);
    // The 50 asked for is not kept: the call makes the memo work out its size from the text. The
    // factors seen here are 1.2 for the rectangle, 1.5 for the ellipse and 1 for the circle.
    memo.SetShapeWidth(50); // no caption: 20 x 20 before the shape's factor
    EXPECT_EQ(memo.ShapeWidth(), 24);
    EXPECT_EQ(memo.ShapeHeight(), 24);
    memo.SetShape(vcl::stEllipse);
    EXPECT_EQ(memo.ShapeWidth(), 30);
    memo.SetShape(vcl::stCircle);
    EXPECT_EQ(memo.ShapeWidth(), 20);
    memo.SetShape(vcl::stRectangle);

    memo.Caption()->Add("short");
    memo.Caption()->Add("a longer line");
    memo.Caption()->Add("");
    // Counted from 1, so 2 is the second line, the longest.
    EXPECT_EQ(memo.wMaxLengthIndex, 2);
    memo.SetShapeWidth(100);
    vcl::TCanvas* c = box->Canvas();
    // The expected size has to be measured in the memo's own font, or the text widths would not
    // match.
    c->SetFont(memo.Font());
    const int wide = c->TextWidth("a longer line") + memo.ShapePen()->Width();
    EXPECT_EQ(memo.ShapeWidth(), static_cast<int>(Round(wide * 1.2)));
    // The empty line keeps the height of a line.
    int h = 2 * memo.ShapePen()->Width();
    for (const char* s : {"Wshort", "Wa longer line", "W"})
        h += c->TextHeight(s) + 1;
    EXPECT_EQ(memo.ShapeHeight(), static_cast<int>(Round(h * 1.2)));
}

TEST_F(MemoOnABox, HitTestFindsFrameTextAndLine)
{
    TCommentMemo memo(nullptr);
    memo.SetDrawingCanvas(box);
    memo.SetMouseTestBitmap(&bitmap);
    memo.SetVisible(true);
    memo.SetShapeLeft(100);
    memo.SetShapeTop(50);
    memo.SetShape(vcl::stSquare); // not scaled: stays 20 x 20
    memo.ShapeBrush()->SetStyle(vcl::bsClear);
    EXPECT_EQ(memo.MouseInMemo(110, 60), 0) << "inside a frame with a clear brush";
    EXPECT_EQ(memo.MouseInMemo(100, 60), 1) << "on the border";
    memo.ShapeBrush()->SetStyle(vcl::bsSolid);
    EXPECT_EQ(memo.MouseInMemo(110, 60), 1) << "inside a filled frame";
    // From the frame at (100, 50), 20 x 20, the start is 100 + 10 - 1 = 109 and 50 + 20 - 2 = 68.
    // A height of 40 takes the line down to y = 108.
    memo.SetLineStartPoint(spBottom); // starts at (109, 68)
    memo.SetLineHeight(40);
    EXPECT_EQ(memo.MouseInMemo(109, 90), 2) << "on the leader line";
    // This point is one pixel above the line's start and inside the filled frame, so both could
    // claim it; the result 2 shows that the line takes precedence.
    EXPECT_EQ(memo.MouseInMemo(109, 67), 2) << "the line wins where it crosses the frame";
    EXPECT_EQ(memo.MouseInMemo(250, 150), 0);
}

TEST_F(MemoOnABox, PaintCountsAndTheCornerMarkInvertsTwice)
{
    TCommentMemo memo(nullptr);
    memo.SetDrawingCanvas(box);
    memo.SetVisible(true);
    memo.SetShapeLeft(20);
    memo.SetShapeTop(20);
    memo.DrawIndicator = true;
    // Read before the first paint, from a pixel on the frame's top edge two to the right of its
    // corner, so the comparison shows that painting changed it.
    const vcl::TColor before = box->Canvas()->Pixel(22, 20);
    memo.Paint();
    const vcl::TColor marked = box->Canvas()->Pixel(22, 20);
    EXPECT_NE(marked, before);
    EXPECT_EQ(memo.Tag, 1);
    memo.Paint();
    EXPECT_EQ(memo.Tag, 2);
}

TEST_F(MemoOnABox, FreedPaintBoxIsForgotten)
{
    TCommentMemo memo(nullptr);
    memo.SetDrawingCanvas(box);
    delete box;
    // Clears the fixture's own pointer, which nothing else resets after the delete.
    box = nullptr;
    EXPECT_EQ(memo.DrawingCanvas(), nullptr);
    // The memo is made visible so that a Tag of 0 can come only from the lost surface.
    memo.SetVisible(true);
    memo.Paint(); // nothing to paint on, and no dangling surface
    EXPECT_EQ(memo.Tag, 0);
}

TEST(SampleMemo, PreciseLeftMovesTheFrameOnlyWhenItsPixelChanges)
{
    TSampleCommentMemo memo(nullptr);
    memo.SetShapeLeft(10);
    int notices = 0;
    memo.OnPosChanged = [&](vcl::TObject*) { ++notices; };
    memo.SetPreciseShapeLeft(10.4);
    EXPECT_EQ(memo.ShapeLeft(), 10);
    // A change within the pixel gives one notice. Going to 10.6 rounds to pixel 11 and gives two
    // more, hence 3 in all.
    EXPECT_EQ(notices, 1);
    memo.SetPreciseShapeLeft(10.6);
    EXPECT_EQ(memo.ShapeLeft(), 11);
    EXPECT_EQ(notices, 3);
    memo.SetShapeLeft(20);
    // It works the other way too: a whole position set directly replaces the fractional one.
    EXPECT_DOUBLE_EQ(memo.PreciseShapeLeft(), 20);
}

// ---- collection

TEST(MemoList, IndicesOutsideTheListAreIgnored)
{
    TCommentMemoComponent list(nullptr);
    list.Add(nullptr);
    list.Add(nullptr);
    // Indices run from 1, so with two memos both 0 and 3 are outside: Delete does nothing and Get
    // returns null.
    list.Delete(0);
    list.Delete(3);
    EXPECT_EQ(list.NumberOfElementsInList(), 2);
    EXPECT_EQ(list.Get(0), nullptr);
    EXPECT_EQ(list.Get(3), nullptr);
    TSampleCommentMemo* second = list.Get(2);
    list.Delete(1);
    // Deleting closes the gap, so a memo's index is not a lasting handle to it.
    EXPECT_EQ(list.Get(1), second);
    EXPECT_EQ(list.Get(1)->ShapeHeight(), 1);
}

TEST(MemoList, MemoFreedByItsOwnerLeavesTheList)
{
    vcl::TComponent owner(nullptr);
    TCommentMemoComponent list(nullptr);
    TSampleCommentMemo* a = list.Add(&owner);
    TSampleCommentMemo* b = list.Add(&owner);
    // The list has to hear of the deletion by itself, or Get would hand out a dangling pointer;
    // the remaining memo moves up to index 1.
    delete a; // its owner's business, not the list's
    EXPECT_EQ(list.NumberOfElementsInList(), 1);
    EXPECT_EQ(list.Get(1), b);
    owner.DestroyComponents();
    EXPECT_EQ(list.NumberOfElementsInList(), 0);
}

struct Scaled : ::testing::Test {
    TCommentMemoComponent list {nullptr};
    TSampleCommentMemo* m = nullptr;
    void SetUp() override
    {
        list.SetHorizontalOffset(0);
        list.SetHorizontalGain(1);
        list.SetTotalSamples(1000);
        list.SetVerticalOffset(0);
        list.SetVerticalGain(1);
        list.SetSensitivity(8);
        list.SetScreenWidth(402);
        list.SetScreenHeight(202);
        // Added after the scales are set, so the setters above have no memo to move and the
        // positions below hold for exactly these scales.
        m = list.Add(nullptr);
        m->SetPreciseShapeLeft(100);
        m->SetPreciseShapeTop(50);
    }
};

TEST_F(Scaled, MemosKeepTheirSampleAndVoltage)
{
    // Two pixels of the screen size do not count: 400 usable pixels become 200, so 100 moves to
    // 50. For the height, 200 become 400 and 50 moves to 100.
    list.SetScreenWidth(202);
    EXPECT_DOUBLE_EQ(m->PreciseShapeLeft(), 50);
    list.SetScreenHeight(402);
    EXPECT_DOUBLE_EQ(m->PreciseShapeTop(), 100);
    list.SetHorizontalGain(2); // zoomed in twice about sample 0
    EXPECT_DOUBLE_EQ(m->PreciseShapeLeft(), 100);
}

TEST_F(Scaled, TinyOffsetChangeMovesNothing)
{
    // The stored offset stays at 0 as well, so the next change is still measured from the old
    // value.
    list.SetVerticalOffset(1e-7);
    EXPECT_DOUBLE_EQ(m->PreciseShapeTop(), 50);
    EXPECT_DOUBLE_EQ(list.VerticalOffset(), 0);
}

TEST_F(Scaled, UnusableScalesLeaveTheMemosWhereTheyAre)
{
    // Zero samples, zero sensitivity, a usable width of 2 - 2 = 0 and a height below the 2 px
    // margin cannot serve as divisors, so the positions must be left alone.
    list.SetTotalSamples(0);
    list.SetSensitivity(0);
    list.SetScreenWidth(2);
    list.SetScreenHeight(1);
    EXPECT_DOUBLE_EQ(m->PreciseShapeLeft(), 100);
    EXPECT_DOUBLE_EQ(m->PreciseShapeTop(), 50);
    EXPECT_EQ(m->ShapeLeft(), 100);
}

struct MemoFile : ::testing::Test {
    QTemporaryDir dir;
    vcl::String file;
    TCommentMemo templ {nullptr};
    void SetUp() override { file = (dir.path() + "/memos.ini").toStdString(); }
    void Fill(TCommentMemoComponent& list, int n)
    {
        // Empties the list first, so that one list can be filled again with fewer memos. Caption
        // and left position both carry the number i, which lets a test tell which memo it got
        // back.
        list.DeleteAll();
        for (int i = 1; i <= n; ++i) {
            TSampleCommentMemo* m = list.Add(nullptr);
            m->Caption()->Add("memo " + std::to_string(i));
            m->SetShapeLeft(10 * i);
        }
    }
};

TEST_F(MemoFile, SavingFewerMemosErasesTheSectionsAboveTheCount)
{
    TCommentMemoComponent list(nullptr);
    list.SetScreenWidth(400);
    list.SetScreenHeight(200);
    Fill(list, 5);
    list.SaveSettings("Size", file, "Memo");
    Fill(list, 3);
    list.SaveSettings("Size", file, "Memo");

    TCommentMemoComponent loaded(nullptr);
    // The same screen size as the saving list, so the third memo is expected at its original 30.
    loaded.SetScreenWidth(400);
    loaded.SetScreenHeight(200);
    loaded.LoadSettings("Size", file, "Memo", nullptr, &templ);
    ASSERT_EQ(loaded.NumberOfElementsInList(), 3);
    EXPECT_EQ(loaded.Get(3)->Caption()->Strings(0), "memo 3");
    EXPECT_EQ(loaded.Get(3)->ShapeLeft(), 30);
    // Sections are named by the prefix and the index. Three memos saved over five must remove the
    // fourth section, or old memos would linger in the file.
    EXPECT_FALSE(vcl::TIniFile(file).SectionExists("Memo4"));

    Fill(list, 0);
    list.SaveSettings("Size", file, "Memo");
    // The list still holds three memos here: loading a count of zero must empty it, yet leave its
    // screen size alone.
    loaded.LoadSettings("Size", file, "Memo", nullptr, &templ);
    EXPECT_EQ(loaded.NumberOfElementsInList(), 0);
    EXPECT_EQ(loaded.ScreenWidth(), 400);
}

TEST_F(MemoFile, FullFormKeepsEveryKeyAndAnEmptyMiddleLine)
{
    TCommentMemo a(nullptr);
    a.Caption()->Add("first");
    a.Caption()->Add("");
    a.Caption()->Add("third");
    // Ellipse, triangle and top all differ from what loading falls back to (rectangle, arrow,
    // left), so a key lost on the way would show.
    a.SetShape(vcl::stEllipse);
    a.SetEndPointShape(epsTriangle);
    a.SetLineStartPoint(spTop);
    a.SetShapeLeft(12);
    a.SetShapeTop(34);
    a.SetLineWidth(-7);
    a.SetLineHeight(9);
    a.Font()->SetStyle(vcl::TFontStyles() << vcl::fsBold << vcl::fsUnderline);
    a.Font()->SetSize(11);
    a.ShapeBrush()->SetColor(vcl::clAqua);
    a.LinePen()->SetWidth(3);
    a.DrawIndicator = true;
    a.SaveSettings(file, "M");

    TCommentMemo b(nullptr);
    b.LoadSettings(file, "M");
    ASSERT_EQ(b.Caption()->Count(), 3);
    EXPECT_EQ(b.Caption()->Strings(1), "");
    EXPECT_EQ(b.Caption()->Strings(2), "third");
    EXPECT_EQ(b.Shape(), vcl::stEllipse);
    EXPECT_EQ(b.EndPointShape(), epsTriangle);
    EXPECT_EQ(b.LineStartPoint(), spTop);
    EXPECT_EQ(b.ShapeLeft(), 12);
    EXPECT_EQ(b.ShapeTop(), 34);
    EXPECT_EQ(b.LineWidth(), -7);
    EXPECT_EQ(b.LineHeight(), 9);
    EXPECT_TRUE(b.Font()->Style() == (vcl::TFontStyles() << vcl::fsBold << vcl::fsUnderline));
    EXPECT_EQ(b.Font()->Size(), 11);
    EXPECT_EQ(b.ShapeBrush()->Color(), vcl::clAqua);
    EXPECT_EQ(b.LinePen()->Width(), 3);
    EXPECT_TRUE(b.DrawIndicator);
    EXPECT_FALSE(b.Visible()) << "saved hidden, loaded hidden (the key's default would be visible)";
}

TEST_F(MemoFile, OrdinalsThatNameNothingFallBackToTheDefaults)
{
    {
        vcl::TIniFile ini(file);
        // Gives the section a caption line and real contents; loading then reports true, whereas
        // the section that does not exist reports false.
        ini.WriteString("M", "Line 1", ".x");
        ini.WriteInteger("M", "Shape", 9);
        ini.WriteInteger("M", "End point shape", 0x104); // low byte 4: the arrow
        // Neither 77 here nor the 9 above names a value of its type, so the left side and the
        // rectangle are taken instead of an invalid enumerator.
        ini.WriteInteger("M", "Line start point", 77);
    }
    TCommentMemo m(nullptr);
    EXPECT_TRUE(m.LoadSmallSettings(file, "M"));
    EXPECT_EQ(m.Shape(), vcl::stRectangle);
    EXPECT_EQ(m.EndPointShape(), epsArrow);
    EXPECT_EQ(m.LineStartPoint(), spLeft);
    TCommentMemo empty(nullptr);
    EXPECT_FALSE(empty.LoadSmallSettings(file, "Nothing"));
}

} // namespace
} // namespace display
