// The memo layer of the composite display: a transparent paint box over the graph panel that
// paints the comment memos, lets the user drag a frame or a leader-line end, and offers the
// memo menu. What misses every memo goes on to the cursors underneath.
#include <vector>

#include "compldis.h"
#include "global.h"
#include "overlay_support.h"

namespace display {

namespace {

// Positions in MemoMenu's top level. CreateMemoLayer adds the items in this order and
// MemoMenuItemClick tells them apart with IndexOf, so an item inserted or moved there needs these
// constants changed too.
constexpr int kItemText = 0, kItemShape = 1, kItemLine = 2, kItemEndMark = 3, kItemColours = 4,
              kItemDelete = 6;
constexpr int kMemoMenuItems = 7;
constexpr int kShapeItems = 3, kEndMarkItems = 6;

// The owner passed in owns the item; adding it to a menu is left to the caller.
vcl::TMenuItem* NewItem(vcl::TComponent* owner)
{
    auto* item = new vcl::TMenuItem(owner);
    item->SetCaption("text");
    return item;
}

void UncheckAll(vcl::TMenuItem* parent)
{
    for (int i = 0; i < parent->Count(); ++i)
        parent->Items(i)->SetChecked(false);
}

// Returns the first checked position, or -1 when nothing is checked, so callers must handle -1
// before using the result as an index.
int CheckedIndex(const vcl::TMenuItem* parent)
{
    for (int i = 0; i < parent->Count(); ++i)
        if (parent->Items(i)->Checked())
            return i;
    return -1;
}

TMouseButtonKind CursorButton(vcl::TMouseButton b)
{
    return b == vcl::mbLeft ? mbLeftButton : b == vcl::mbRight ? mbRightButton : mbMiddleButton;
}

} // namespace

// Needs Screen and Cursors to exist already: the paint box becomes a child of Screen, and the
// pointer callback is hung on Cursors.
void TCompleteDisplay::CreateMemoLayer()
{
    Memos = new vcl::TPaintBox(this);
    Memos->SetParent(Screen);
    // Filling the panel from (0, 0) makes the layer's mouse coordinates equal the panel's, so they
    // can be passed to the cursors unchanged. The list and the template below read their sizes
    // from these bounds.
    Memos->SetBounds(0, 0, Screen->Width(), Screen->Height());
    Memos->SetVisible(false);
    Memos->SetEnabled(false);
    Memos->OnPaint = [this](vcl::TObject*) { MemosPaint(); };
    Memos->OnMouseDown = [this](vcl::TObject*, vcl::TMouseButton b, vcl::TShiftState s, int x, int y) {
        MemosMouseDown(b, s, x, y);
    };
    Memos->OnMouseMove = [this](vcl::TObject*, vcl::TShiftState s, int x, int y) { MemosMouseMove(s, x, y); };
    Memos->OnMouseUp = [this](vcl::TObject*, vcl::TMouseButton b, vcl::TShiftState s, int x, int y) {
        MemosMouseUp(b, s, x, y);
    };
    // While the layer is on, it lies over the panel and receives the mouse, so the pointer shape
    // the cursors ask for has to be set on the layer.
    Cursors->Cursors().OnMouseCursorShapeChange = [this](Pointer p) { Memos->SetCursor(ToCursor(p)); };

    // Created without an owner, unlike the components around it, so no owning component frees it.
    MouseBitmap = new vcl::TBitmap();

    MemoList = new TCommentMemoComponent(this);
    MemoList->SetHorizontalOffset(0);
    MemoList->SetHorizontalGain(1);
    MemoList->SetVerticalOffset(0);
    MemoList->SetVerticalGain(1);
    MemoList->SetTotalSamples(1000);
    MemoList->SetSensitivity(8);
    MemoList->SetScreenHeight(Memos->Height());
    MemoList->SetScreenWidth(Memos->Width());

    CommentMemo = new TCommentMemo(this);
    CommentMemo->SetDrawingCanvas(Memos);
    CommentMemo->SetEndPointShape(epsArrow);
    // TColor holds blue, green, red from the high byte down, so 0x0000FF is red and 0x00FFFF below
    // is yellow.
    CommentMemo->Font()->SetColor(vcl::TColor(0x0000FF));
    CommentMemo->Font()->SetName("Arial");
    CommentMemo->Font()->SetSize(8);
    CommentMemo->Font()->SetStyle({});
    CommentMemo->LineBrush()->SetColor(vcl::TColor(0x00FFFF));
    CommentMemo->SetLineHeight(20);
    CommentMemo->LinePen()->SetColor(vcl::TColor(0x0000FF));
    CommentMemo->SetLineStartPoint(spBottom);
    CommentMemo->SetLineWidth(0);
    CommentMemo->SetShape(vcl::stRoundRect);
    CommentMemo->ShapeBrush()->SetColor(vcl::TColor(0x00FFFF));
    CommentMemo->SetShapeHeight(20);
    CommentMemo->SetShapeWidth(50);
    // Centres the 50 pixel frame across the panel and puts its lower edge at half height. On a 202
    // x 102 layer the frame starts at (76, 31) and ends at y = 51, where the leader line starts
    // downwards.
    CommentMemo->SetShapeLeft((Memos->Width() - 50) / 2);
    CommentMemo->SetShapeTop(Memos->Height() / 2 - 20);
    CommentMemo->ShapePen()->SetColor(vcl::TColor(0x0000FF));
    CommentMemo->SetVisible(false);
    CommentMemo->SetMouseTestBitmap(MouseBitmap);

    MemoMenu = new vcl::TPopupMenu(this);
    MemoMenu->OnPopup = [this](vcl::TObject*) { MemoMenuPopup(); };
    for (int i = 0; i < kMemoMenuItems; ++i) {
        vcl::TMenuItem* item = NewItem(MemoMenu);
        item->OnClick = [this](vcl::TObject* Sender) { MemoMenuItemClick(Sender); };
        MemoMenu->Items()->Add(item);
    }
    vcl::TMenuItem* shapes = MemoMenu->Items()->Items(kItemShape);
    for (int i = 0; i < kShapeItems; ++i) {
        vcl::TMenuItem* item = NewItem(shapes);
        item->OnClick = [this](vcl::TObject* Sender) { ShapeItemClick(Sender); };
        shapes->Add(item);
    }
    vcl::TMenuItem* marks = MemoMenu->Items()->Items(kItemEndMark);
    for (int i = 0; i < kEndMarkItems; ++i) {
        vcl::TMenuItem* item = NewItem(marks);
        item->OnClick = [this](vcl::TObject* Sender) { EndMarkItemClick(Sender); };
        marks->Add(item);
    }
}

// Paints from the bottom up: panel, cursors, memos. An empty list leaves the layer as it is;
// switching it off is done by SwitchMemoLayerOff when the last memo is deleted.
void TCompleteDisplay::RePaintGraphComponents()
{
    Screen->Repaint();
    Cursors->Repaint();
    if (MemoList->NumberOfElementsInList() > 0) {
        Memos->SetVisible(true);
        Memos->SetEnabled(true);
        Memos->Repaint();
        // Right clicks must reach the layer, not the panel's menu.
        Screen->SetPopupMenu(nullptr);
    }
}

// Undoes what RePaintGraphComponents switched on, and gives the panel back the menu that was taken
// from it there.
void TCompleteDisplay::SwitchMemoLayerOff()
{
    Memos->SetVisible(false);
    Memos->SetEnabled(false);
    Screen->SetPopupMenu(FCursorPopupMenu);
}

// ---- painting and hit test

void TCompleteDisplay::ReattachMemoLine(TCommentMemo* m)
{
    // A memo without a leader line has nothing to attach, and a null memo is accepted.
    if (!m || m->LineStartPoint() == spNone)
        return;
    const TLeaderLine l
        = ReattachLeaderLine({m->LineStartPoint(), m->LineWidth(), m->LineHeight()}, m->ShapeLeft(),
                             m->ShapeTop(), m->ShapeWidth(), m->ShapeHeight());
    // The offsets returned belong to the returned side, so all three values must be stored
    // together. Callers that move or resize the frame first correct the offsets for the old side,
    // then call this.
    m->SetLineStartPoint(static_cast<TStartPoint>(l.Side));
    m->SetLineWidth(l.Width);
    m->SetLineHeight(l.Height);
}

void TCompleteDisplay::MemosPaint()
{
    for (int k = 1; k <= MemoList->NumberOfElementsInList(); ++k) {
        TCommentMemo* m = MemoList->Get(k);
        // Reattaching before each paint means that painting can change a memo's leader side and
        // offsets.
        ReattachMemoLine(m);
        m->Paint();
    }
}

// Sets drag flags but never clears them, so the caller has to reset both first. MouseInMemo's 1
// starts a frame drag, its 2 a drag of the leader-line end.
int TCompleteDisplay::HitMemo(int X, int Y)
{
    for (int k = MemoList->NumberOfElementsInList(); k >= 1; --k) {
        TCommentMemo* m = MemoList->Get(k);
        const int where = m->MouseInMemo(X, Y);
        if (where == 1) {
            bMemoDragAllowed = true;
            // Keeps the grip point under the pointer: a frame at 60 pressed at X = 75 gives -15,
            // and a later move to X = 100 puts the frame at 85.
            Point = vcl::TPoint {m->ShapeLeft() - X, m->ShapeTop() - Y};
            return k;
        }
        if (where == 2) {
            bLineDragAllowed = true;
            return k;
        }
    }
    return 0;
}

// ---- mouse

void TCompleteDisplay::MemosMouseDown(vcl::TMouseButton Button, vcl::TShiftState, int X, int Y)
{
    bLeftPressed = false;
    bMemoDragAllowed = false;
    bLineDragAllowed = false;
    wMemoIndex = HitMemo(X, Y);
    // A left press that misses the memos belongs to the cursors. bLeftPressed then sends the moves
    // to them until the release, even when the pointer crosses a memo.
    if (Button == vcl::mbLeft && wMemoIndex == 0) {
        Cursors->Cursors().MouseDown(mbLeftButton, X, Y);
        bLeftPressed = true;
        return;
    }
    if (wMemoIndex != 0) {
        // Bring the memo to the top: a copy goes to the end of the list, the original goes.
        TSampleCommentMemo* top = MemoList->Add(Memos);
        // The copy must be made before the delete. With three memos and a hit on 1, the copy
        // becomes 4, deleting 1 shifts it down to 3, and the new count is its index.
        top->AssignMemo(MemoList->Get(wMemoIndex));
        MemoList->Delete(wMemoIndex);
        wMemoIndex = MemoList->NumberOfElementsInList();
        Memos->Repaint();
    }
    if (Button == vcl::mbRight) {
        // A right click opens a menu, so the flags HitMemo set are dropped; otherwise the next
        // move would drag the memo.
        bMemoDragAllowed = false;
        bLineDragAllowed = false;
        const vcl::TPoint at = Memos->ClientToScreen(vcl::TPoint {X, Y});
        if (wMemoIndex != 0) {
            // The Tag has to be set before Popup, because the OnPopup handler finds the memo
            // through it.
            MemoMenu->Tag = wMemoIndex;
            MemoMenu->SetPopupComponent(Memos);
            MemoMenu->Popup(at.X, at.Y);
        } else if (FCursorPopupMenu) {
            FCursorPopupMenu->SetPopupComponent(Screen);
            FCursorPopupMenu->Popup(at.X, at.Y);
        }
    }
}

void TCompleteDisplay::MemosMouseMove(vcl::TShiftState, int X, int Y)
{
    if (bLeftPressed) {
        Cursors->Cursors().MouseMove(X, Y);
        return;
    }
    if (!bLineDragAllowed && !bMemoDragAllowed) {
        // Tests the memos directly instead of through HitMemo, which would start a drag on mere
        // hovering.
        bool over = false;
        for (int k = MemoList->NumberOfElementsInList(); k >= 1 && !over; --k)
            over = MemoList->Get(k)->MouseInMemo(X, Y) != 0;
        if (!over) {
            Memos->SetHint("");
            Cursors->Cursors().MouseMove(X, Y);
            return;
        }
    }
    Memos->SetHint(hMemosHint);
    Memos->SetCursor(vcl::crArrow);
    TCommentMemo* m = MemoList->Get(wMemoIndex);
    // Hovering over a memo ends here, with the hint and the arrow set; what follows is dragging.
    if (!m || (!bLineDragAllowed && !bMemoDragAllowed))
        return;
    if (bLineDragAllowed) {
        // Line width and height are signed offsets from the line's start to its end, so the end
        // lands on the pointer.
        m->SetLineWidth(X - m->LineLeft());
        m->SetLineHeight(Y - m->LineTop());
    } else {
        // The stored grip offset gives the wanted place, and KeepFrameInside limits it to the
        // panel's size.
        const int x = KeepFrameInside(X + Point.X, m->ShapeWidth(), Screen->Width());
        const int y = KeepFrameInside(Y + Point.Y, m->ShapeHeight(), Screen->Height());
        // The leader-line end stays where it is.
        m->SetLineWidth(m->LineWidth() + m->ShapeLeft() - x);
        m->SetLineHeight(m->LineHeight() + m->ShapeTop() - y);
        // The frame moves last, since the offsets above are worked out from its old place. Moving
        // from 40 to 55 turns a line width of 10 into -5, which leaves the end at the same pixel.
        m->SetShapeLeft(x);
        m->SetShapeTop(y);
    }
    ReattachMemoLine(m);
    Memos->Repaint();
}

void TCompleteDisplay::MemosMouseUp(vcl::TMouseButton Button, vcl::TShiftState, int X, int Y)
{
    bLeftPressed = false;
    // The release that ends a drag is kept from the cursors, which never saw its press. Without a
    // drag, the release is passed on for whichever button it was.
    if (bLineDragAllowed || bMemoDragAllowed) {
        bLineDragAllowed = false;
        bMemoDragAllowed = false;
        if (TCommentMemo* m = MemoList->Get(wMemoIndex))
            m->DrawIndicator = false;
        Memos->Repaint();
        return;
    }
    Cursors->Cursors().MouseUp(CursorButton(Button), X, Y);
}

// ---- memo menu

TCommentMemo* TCompleteDisplay::MenuMemo() const
{
    // The Tag is a list index and not a pointer, so it names the right memo only as long as the
    // list's order stays unchanged.
    return MemoList->Get(static_cast<int>(MemoMenu->Tag));
}

// Brings the check marks in line with the memo each time the menu opens, as one menu serves all
// memos.
void TCompleteDisplay::MemoMenuPopup()
{
    TCommentMemo* m = MenuMemo();
    if (!m)
        return;
    vcl::TMenuItem* items = MemoMenu->Items();
    vcl::TMenuItem* shapes = items->Items(kItemShape);
    UncheckAll(shapes);
    switch (m->Shape()) {
    case vcl::stRectangle:
        shapes->Items(0)->SetChecked(true);
        break;
    case vcl::stRoundRect:
        shapes->Items(1)->SetChecked(true);
        break;
    case vcl::stEllipse:
        shapes->Items(2)->SetChecked(true);
        break;
    default:
        break;
    }
    const bool line = m->LineStartPoint() != spNone;
    items->Items(kItemLine)->SetChecked(line);
    // Without a leader line there is no end to mark, so the submenu is disabled.
    items->Items(kItemEndMark)->SetEnabled(line);
    vcl::TMenuItem* marks = items->Items(kItemEndMark);
    UncheckAll(marks);
    switch (m->EndPointShape()) {
    case epsNone:
        marks->Items(0)->SetChecked(true);
        break;
    case epsArrow:
        marks->Items(2)->SetChecked(true);
        break;
    case epsCircle:
        marks->Items(3)->SetChecked(true);
        break;
    case epsSquare:
        marks->Items(4)->SetChecked(true);
        break;
    case epsTriangle:
        marks->Items(5)->SetChecked(true);
        break;
    }
}

// Dereferences the dialog, so callers check it for null first. An owner that is not a control is
// passed on as null.
bool TCompleteDisplay::ShowMemoDialog(vcl::TForm* dialog)
{
    auto* ownerControl = dynamic_cast<vcl::TControl*>(Owner());
    PlaceFormAtControl(ownerControl, dialog);
    return dialog->ShowModal() == vcl::mrOk;
}

// Cases that change the memo break to the shared repaint at the end; a missing or cancelled dialog
// returns early and leaves the memo as it was.
void TCompleteDisplay::MemoMenuItemClick(vcl::TObject* Sender)
{
    TCommentMemo* m = MenuMemo();
    auto* item = dynamic_cast<vcl::TMenuItem*>(Sender);
    if (!m || !item)
        return;
    switch (MemoMenu->Items()->IndexOf(item)) {
    case kItemText: {
        if (!TextDialog)
            return;
        // The line's start is noted before the text changes, because a resized frame can shift it.
        // A start going from 80 to 95 turns width 10 into 80 + 10 - 95 = -5, so the end stays at
        // 90.
        const int left = m->LineLeft(), top = m->LineTop();
        std::vector<std::string> lines;
        for (int i = 0; i < m->Caption()->Count(); ++i)
            lines.push_back(m->Caption()->Strings(i));
        TextDialog->SetCaption(CaptionToDialogText(lines));
        if (!ShowMemoDialog(TextDialog))
            return;
        m->Caption()->Clear();
        for (const std::string& line : DialogTextToCaption(TextDialog->Caption()))
            m->Caption()->Add(line);
        // The new text may have resized the frame; the leader-line end stays put.
        m->SetLineWidth(left + m->LineWidth() - m->LineLeft());
        m->SetLineHeight(top + m->LineHeight() - m->LineTop());
        ReattachMemoLine(m);
        break;
    }
    case kItemLine:
        if (m->LineStartPoint() != spNone) {
            m->SetLineStartPoint(spNone);
        } else {
            // The line comes back with the width and height it had before; the bottom is just a
            // first side, which the reattaching may replace.
            m->SetLineStartPoint(spBottom);
            ReattachMemoLine(m);
        }
        break;
    case kItemColours: {
        if (!ColorDialog)
            return;
        const int pen = BasicColorIndex(m->ShapePen()->Color());
        const int brush = BasicColorIndex(m->ShapeBrush()->Color());
        // Packs both indices into one byte: pen 1 and brush 11 give 27, which the code below
        // splits into 27 >> 4 = 1 and 27 & 15 = 11.
        ColorDialog->Tag = (pen * 16 + brush) & 0xFF;
        if (!ShowMemoDialog(ColorDialog))
            return;
        const auto tag = static_cast<std::size_t>(ColorDialog->Tag);
        const vcl::TColor front = BasicColors[(tag >> 4) & 0x0F];
        const vcl::TColor back = BasicColors[tag & 0x0F];
        // One colour serves outline, leader line and text, the other both fills, so a memo's parts
        // stay matched.
        m->ShapePen()->SetColor(front);
        m->LinePen()->SetColor(front);
        m->Font()->SetColor(front);
        m->ShapeBrush()->SetColor(back);
        m->LineBrush()->SetColor(back);
        break;
    }
    case kItemDelete:
        // After this m no longer names a listed memo, so the case does its own repaint and
        // returns.
        MemoList->Delete(static_cast<int>(MemoMenu->Tag));
        Memos->Repaint();
        if (MemoList->NumberOfElementsInList() == 0)
            SwitchMemoLayerOff();
        return;
    // Reached by the two submenu parents, by position 5, and by an item that is not at the top
    // level (IndexOf gives -1).
    default:
        return;
    }
    Memos->Repaint();
}

void TCompleteDisplay::ShapeItemClick(vcl::TObject* Sender)
{
    TCommentMemo* m = MenuMemo();
    auto* item = dynamic_cast<vcl::TMenuItem*>(Sender);
    if (!m || !item)
        return;
    vcl::TMenuItem* shapes = MemoMenu->Items()->Items(kItemShape);
    UncheckAll(shapes);
    // Checking the clicked item after clearing the rest lets CheckedIndex report its position.
    item->SetChecked(true);
    // Noted before SetShape, since another shape can move the line's start; the offsets are then
    // corrected as after a text change.
    const int left = m->LineLeft(), top = m->LineTop();
    const int checked = CheckedIndex(shapes);
    m->SetShape(checked == 1 ? vcl::stRoundRect : checked == 2 ? vcl::stEllipse : vcl::stRectangle);
    m->SetLineWidth(left + m->LineWidth() - m->LineLeft());
    m->SetLineHeight(top + m->LineHeight() - m->LineTop());
    ReattachMemoLine(m);
    Memos->Repaint();
}

void TCompleteDisplay::EndMarkItemClick(vcl::TObject* Sender)
{
    TCommentMemo* m = MenuMemo();
    auto* item = dynamic_cast<vcl::TMenuItem*>(Sender);
    if (!m || !item)
        return;
    vcl::TMenuItem* marks = MemoMenu->Items()->Items(kItemEndMark);
    UncheckAll(marks);
    item->SetChecked(true);
    // Indexed by position in the submenu, so its order must match the items. Positions 0 and 1
    // both mean no mark.
    static constexpr TEndPointShape kMarks[kEndMarkItems]
        = {epsNone, epsNone, epsArrow, epsCircle, epsSquare, epsTriangle};
    const int checked = CheckedIndex(marks);
    // The test for a negative value keeps -1 from indexing the table when the clicked item is not
    // in this submenu.
    m->SetEndPointShape(checked < 0 ? epsNone : kMarks[checked]);
    Memos->Repaint();
}

} // namespace display
