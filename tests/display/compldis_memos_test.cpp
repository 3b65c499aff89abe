// The memo layer of the composite display, driven through the layer's mouse messages and the
// memo menu: adding, dragging, bringing to the top, the menu's edits with their dialogs, and
// deleting; what misses every memo reaches the cursors.
#include <gtest/gtest.h>

#include <optional>

#include "compldis.h"
#include "global.h"
#include "overlay_host.h"
#include "vcl/dialogs.h"

namespace display {
namespace {

using test::Move;
using test::Press;
using test::Release;

// Answers a modal dialog as it is shown: records what the display wrote, then gives its answer.
struct DialogAnswer {
    explicit DialogAnswer(vcl::TForm* f) : form(f)
    {
        form->OnShow = [this](vcl::TObject*) {
            seenCaption = form->Caption();
            seenTag = form->Tag;
            if (answerCaption)
                form->SetCaption(*answerCaption);
            if (answerTag)
                form->Tag = *answerTag;
            form->SetModalResult(result);
        };
    }
    vcl::TForm* form;
    vcl::TModalResult result = vcl::mrOk;
    std::optional<vcl::String> answerCaption;
    std::optional<std::intptr_t> answerTag;
    vcl::String seenCaption;
    std::intptr_t seenTag = -1;
};

struct MemoLayer : ::testing::Test {
    test::Host host {900, 500};
    vcl::TTestDialogResponder responder;
    TCompleteDisplay* d = nullptr;
    vcl::TPopupMenu* cursorMenu = nullptr;

    void SetUp() override
    {
        vcl::SetDialogService(&responder);
        d = new TCompleteDisplay(&host);
        d->SetParent(&host);
        d->SetBounds(0, 0, 600, 300);
        cursorMenu = new vcl::TPopupMenu(&host);
        cursorMenu->SetName("CursorMenu");
        d->SetCursorPopupMenu(cursorMenu);
        // The captions are the user's to choose; the responder picks items by them.
        const char* top[] = {"Text", "Shape", "Line", "End mark", "Colours", "-", "Delete"};
        for (int i = 0; i < 7; ++i)
            d->MemoMenu->Items()->Items(i)->SetCaption(top[i]);
        const char* shapes[] = {"Rectangle", "Round rectangle", "Ellipse"};
        for (int i = 0; i < 3; ++i)
            d->MemoMenu->Items()->Items(1)->Items(i)->SetCaption(shapes[i]);
        const char* marks[] = {"No mark", "No mark 2", "Arrow", "Circle", "Square", "Triangle"};
        for (int i = 0; i < 6; ++i)
            d->MemoMenu->Items()->Items(3)->Items(i)->SetCaption(marks[i]);
    }
    void TearDown() override { vcl::SetDialogService(nullptr); }

    // A memo made from the display's template, as the application adds one.
    TCommentMemo* AddMemo(const char* text, int left, int top)
    {
        TSampleCommentMemo* m = d->MemoList->Add(d->Memos);
        m->AssignMemo(d->CommentMemo);
        m->Caption()->Add(text);
        m->SetShapeLeft(left);
        m->SetShapeTop(top);
        m->SetVisible(true);
        d->RePaintGraphComponents();
        return m;
    }
    TCommentMemo* Last() const { return d->MemoList->Get(d->MemoList->NumberOfElementsInList()); }
    // A point inside the frame, away from the text.
    static vcl::TPoint InFrame(const TCommentMemo* m) { return {m->ShapeLeft() + 3, m->ShapeTop() + 3}; }
    static vcl::TPoint LineEnd(const TCommentMemo* m)
    {
        return {m->LineLeft() + m->LineWidth(), m->LineTop() + m->LineHeight()};
    }
    void RightClick(vcl::TPoint p, const vcl::String& choice)
    {
        responder.menuAnswers.push_back(choice);
        Press(d->Memos, p.X, p.Y, true);
        Release(d->Memos, p.X, p.Y, true);
    }
};

TEST_F(MemoLayer, IsOffUntilAMemoExistsAndCoversTheGraphPanel)
{
    EXPECT_FALSE(d->Memos->Visible());
    EXPECT_FALSE(d->Memos->Enabled());
    EXPECT_EQ(d->Memos->Parent(), d->Screen);
    EXPECT_EQ(d->Screen->PopupMenu(), cursorMenu);
    d->SetBounds(0, 0, 700, 400);
    EXPECT_EQ(d->Memos->BoundsRect(), (vcl::TRect {0, 0, d->Screen->Width(), d->Screen->Height()}));
    EXPECT_EQ(d->MemoList->ScreenWidth(), d->Screen->Width());
    EXPECT_EQ(d->MemoList->ScreenHeight(), d->Screen->Height());
    // The template sits in the middle with a leader line from its bottom.
    EXPECT_EQ(d->CommentMemo->LineStartPoint(), spBottom);
    EXPECT_EQ(d->CommentMemo->EndPointShape(), epsArrow);
    EXPECT_EQ(d->CommentMemo->MouseTestBitmap(), d->MouseBitmap);

    AddMemo("note", 100, 50);
    EXPECT_TRUE(d->Memos->Visible());
    EXPECT_TRUE(d->Memos->Enabled());
    EXPECT_EQ(d->Screen->PopupMenu(), nullptr) << "right clicks must reach the layer";
}

// A press brings the memo to the top as a copy: the dragged memo is always the last.
TEST_F(MemoLayer, DraggingAFrameMovesItAndKeepsTheLineEnd)
{
    const vcl::TPoint end = LineEnd(AddMemo("note", 200, 100));
    const vcl::TPoint grip = InFrame(Last());
    ASSERT_EQ(Last()->MouseInMemo(grip.X, grip.Y), 1);
    Press(d->Memos, grip.X, grip.Y);
    Move(d->Memos, grip.X + 20, grip.Y - 10, true);
    Release(d->Memos, grip.X + 20, grip.Y - 10);
    EXPECT_EQ(Last()->ShapeLeft(), 220);
    EXPECT_EQ(Last()->ShapeTop(), 90);
    EXPECT_EQ(LineEnd(Last()), end);
    EXPECT_EQ(Last()->LineStartPoint(), spBottom);

    // Far to the right: the end now lies left of the frame, so the line starts on the left.
    Press(d->Memos, 223, 93);
    Move(d->Memos, 323, 103, true);
    Release(d->Memos, 323, 103);
    EXPECT_EQ(Last()->ShapeLeft(), 320);
    EXPECT_EQ(Last()->ShapeTop(), 100);
    EXPECT_EQ(Last()->LineStartPoint(), spLeft);
    EXPECT_EQ(LineEnd(Last()), end);

    // Past the panel's edges: the frame stays inside.
    Press(d->Memos, 323, 103);
    Move(d->Memos, -50, -50, true);
    Release(d->Memos, -50, -50);
    EXPECT_EQ(Last()->ShapeLeft(), 1);
    EXPECT_EQ(Last()->ShapeTop(), 1);
    EXPECT_EQ(LineEnd(Last()), end);
    const vcl::TPoint corner = InFrame(Last());
    Press(d->Memos, corner.X, corner.Y);
    Move(d->Memos, 5000, 5000, true);
    Release(d->Memos, 5000, 5000);
    EXPECT_EQ(Last()->ShapeLeft() + Last()->ShapeWidth(), d->Screen->Width() - 1);
    EXPECT_EQ(Last()->ShapeTop() + Last()->ShapeHeight(), d->Screen->Height() - 1);
    EXPECT_EQ(d->MemoList->NumberOfElementsInList(), 1);
}

TEST_F(MemoLayer, DraggingTheLineEndMovesOnlyTheEnd)
{
    const vcl::TPoint end = LineEnd(AddMemo("note", 200, 100));
    ASSERT_EQ(Last()->MouseInMemo(end.X, end.Y - 3), 2);
    Press(d->Memos, end.X, end.Y - 3);
    Move(d->Memos, end.X + 30, end.Y + 40, true);
    Release(d->Memos, end.X + 30, end.Y + 40);
    EXPECT_EQ(Last()->ShapeLeft(), 200);
    EXPECT_EQ(Last()->ShapeTop(), 100);
    EXPECT_EQ(LineEnd(Last()), (vcl::TPoint {end.X + 30, end.Y + 40}));
}

TEST_F(MemoLayer, PressingTheLowerOfTwoMemosBringsItToTheTop)
{
    TCommentMemo* lower = AddMemo("lower", 100, 100);
    AddMemo("upper", lower->ShapeLeft() + lower->ShapeWidth() / 2, lower->ShapeTop() + 4);
    ASSERT_EQ(d->MemoList->NumberOfElementsInList(), 2);
    const vcl::TPoint grip = InFrame(lower);
    Press(d->Memos, grip.X, grip.Y);
    ASSERT_EQ(d->MemoList->NumberOfElementsInList(), 2);
    EXPECT_EQ(d->MemoList->Get(1)->Caption()->Strings(0), "upper");
    EXPECT_EQ(Last()->Caption()->Strings(0), "lower");
    // The drag goes on with the copy at the top.
    Move(d->Memos, grip.X + 10, grip.Y, true);
    Release(d->Memos, grip.X + 10, grip.Y);
    EXPECT_EQ(Last()->ShapeLeft(), 110);
}

TEST_F(MemoLayer, ClicksThatMissEveryMemoReachTheCursors)
{
    AddMemo("note", 300, 150);
    VoltSampleCursors& c = d->Cursors->Cursors();
    c.SetVisible(true);
    c.SetRightCursorPosHor(300);
    c.SetLeftCursorPosHor(10);
    Move(d->Memos, 10, 50, false);
    Press(d->Memos, 10, 50);
    Move(d->Memos, 100, 75, true);
    Release(d->Memos, 100, 75);
    EXPECT_EQ(c.LeftCursorPosHor(), 100);
    EXPECT_EQ(Last()->ShapeLeft(), 300);

    // A right click beside the memos opens the cursors' menu.
    RightClick({10, 10}, "");
    ASSERT_FALSE(responder.shown.empty());
    EXPECT_EQ(responder.shown.back().caption, "CursorMenu");
    EXPECT_EQ(cursorMenu->PopupComponent(), d->Screen);
}

TEST_F(MemoLayer, DeletingTheLastMemoSwitchesTheLayerOff)
{
    const vcl::TPoint first = InFrame(AddMemo("first", 50, 50));
    AddMemo("second", 300, 150);
    RightClick(first, "Delete");
    ASSERT_EQ(d->MemoList->NumberOfElementsInList(), 1);
    EXPECT_EQ(Last()->Caption()->Strings(0), "second");
    EXPECT_TRUE(d->Memos->Visible());
    EXPECT_EQ(responder.shown.back().text, "Text|Shape|Line|End mark|Colours|-|Delete");

    RightClick(InFrame(Last()), "Delete");
    EXPECT_EQ(d->MemoList->NumberOfElementsInList(), 0);
    EXPECT_FALSE(d->Memos->Visible());
    EXPECT_FALSE(d->Memos->Enabled());
    EXPECT_EQ(d->Screen->PopupMenu(), cursorMenu);
}

TEST_F(MemoLayer, TextDialogEditsTheCaptionAndKeepsTheLineEnd)
{
    vcl::TForm dialog(nullptr);
    d->TextDialog = &dialog;
    DialogAnswer answer(&dialog);
    answer.answerCaption = "a much longer first line|two|dropped";
    AddMemo("note", 200, 100);
    const vcl::TPoint end = LineEnd(Last());
    const int width = Last()->ShapeWidth();
    RightClick(InFrame(Last()), "Text");
    EXPECT_EQ(answer.seenCaption, "note|");
    ASSERT_EQ(Last()->Caption()->Count(), 2);
    EXPECT_EQ(Last()->Caption()->Strings(0), "a much longer first line");
    EXPECT_EQ(Last()->Caption()->Strings(1), "two");
    EXPECT_GT(Last()->ShapeWidth(), width);
    EXPECT_EQ(LineEnd(Last()), end);

    // Cancelled: nothing changes.
    answer.result = vcl::mrCancel;
    answer.answerCaption = "other|";
    RightClick(InFrame(Last()), "Text");
    EXPECT_EQ(Last()->Caption()->Count(), 2);
}

TEST_F(MemoLayer, ColourDialogWorksWithBasicColourIndices)
{
    vcl::TForm dialog(nullptr);
    d->ColorDialog = &dialog;
    DialogAnswer answer(&dialog);
    AddMemo("note", 200, 100);
    // Red pen is basic colour 9; a brush just off yellow (11) is taken as its nearest.
    Last()->ShapeBrush()->SetColor(vcl::TColor(0x00F0FE));
    answer.answerTag = (3 << 4) | 12;
    RightClick(InFrame(Last()), "Colours");
    EXPECT_EQ(answer.seenTag, 9 * 16 + 11);
    for (vcl::TColor c : {Last()->ShapePen()->Color(), Last()->LinePen()->Color(), Last()->Font()->Color()})
        EXPECT_EQ(c, BasicColors[3]);
    for (vcl::TColor c : {Last()->ShapeBrush()->Color(), Last()->LineBrush()->Color()})
        EXPECT_EQ(c, BasicColors[12]);

    answer.result = vcl::mrCancel;
    answer.answerTag = 0;
    RightClick(InFrame(Last()), "Colours");
    EXPECT_EQ(answer.seenTag, 3 * 16 + 12);
    EXPECT_EQ(Last()->ShapePen()->Color(), BasicColors[3]);
}

TEST_F(MemoLayer, MenuShowsAndSetsShapeLineAndEndMark)
{
    AddMemo("note", 200, 100);
    vcl::TMenuItem* items = d->MemoMenu->Items();
    RightClick(InFrame(Last()), "Ellipse");
    EXPECT_EQ(Last()->Shape(), vcl::stEllipse);
    EXPECT_TRUE(items->Items(1)->Items(2)->Checked());
    EXPECT_FALSE(items->Items(1)->Items(1)->Checked());

    RightClick(InFrame(Last()), "Square");
    EXPECT_EQ(Last()->EndPointShape(), epsSquare);
    RightClick(InFrame(Last()), "No mark 2");
    EXPECT_EQ(Last()->EndPointShape(), epsNone);

    // The popup reflects the memo: the arrow checked, end marks enabled with a line.
    Last()->SetEndPointShape(epsArrow);
    RightClick(InFrame(Last()), "");
    EXPECT_TRUE(items->Items(3)->Items(2)->Checked());
    EXPECT_TRUE(items->Items(2)->Checked());
    EXPECT_TRUE(items->Items(3)->Enabled());

    RightClick(InFrame(Last()), "Line");
    EXPECT_EQ(Last()->LineStartPoint(), spNone);
    RightClick(InFrame(Last()), "");
    EXPECT_FALSE(items->Items(2)->Checked());
    EXPECT_FALSE(items->Items(3)->Enabled());

    // Back on: attached at the bottom, then moved to the side nearest its old end vector.
    Last()->SetLineWidth(-80);
    Last()->SetLineHeight(-15);
    RightClick(InFrame(Last()), "Line");
    EXPECT_EQ(Last()->LineStartPoint(), spLeft);
}

} // namespace
} // namespace display
