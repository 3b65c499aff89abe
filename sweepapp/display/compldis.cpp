/*
 * Builds and runs a panel that combines four vertical axes, a horizontal axis, a graph, four
 * trigger symbols, cursors, a zoom box and a memo layer. The constructor creates the children and
 * routes their events to the panel's own handlers; colour and menu setters store a value and pass
 * it on to the children it concerns. Resize leads to LayOut, which takes a snapshot with
 * LayoutInput, has LayOutCompleteDisplay compute the rectangles and then applies them. The
 * bResizing flag blocks a new layout while the panel is built, laid out or destroyed.
 */
#include "compldis.h"

#include <stdexcept>

#include "overlay_support.h"
#include "vcl/winapi.h"

namespace display {

namespace {

constexpr int kStripHeight = 14;

// Turns a numbered position into an array offset, so 4 in the range 1 to 4 gives 3. A number
// outside first to last throws std::out_of_range with the given text before an array is touched.
std::size_t Index(int i, int first, int last, const char* what)
{
    if (i < first || i > last)
        throw std::out_of_range(what);
    return static_cast<std::size_t>(i - first);
}

} // namespace

TCompleteDisplay::TCompleteDisplay(vcl::TComponent* AOwner) : vcl::TPanel(AOwner)
{
    bResizing = true; // no layout until every child exists
    FChRefColor.fill(vcl::clNavy);
    SetBevelInner(vcl::bvNone);
    SetBevelOuter(vcl::bvNone);
    vcl::TPanel::SetBounds(Left(), Top(), 315, 250);
    SetColor(FBackColor);
    SetCaption("");

    HorAsPanel = new vcl::TPanel(this);
    HorAsPanel->SetParent(this);
    HorAsPanel->SetHeight(kStripHeight);
    HorAsPanel->SetAlign(vcl::alBottom);
    HorAsPanel->SetBevelInner(vcl::bvNone);
    HorAsPanel->SetBevelOuter(vcl::bvNone);
    HorAsPanel->SetColor(Color());
    HorAsPanel->SetCaption("");

    const vcl::TColor axisColours[4] = {FChRefColor[0], FChRefColor[1], vcl::clYellow, vcl::clFuchsia};
    for (std::size_t i = 0; i < 4; ++i) {
        auto* axis = new TVerticalAxis(this);
        axis->SetParent(this);
        axis->SetAlign(vcl::alNone);
        axis->SetShowHint(false);
        axis->SetclBackColor(Color());
        axis->SetclAxisColor(axisColours[i]);
        if (i != 1) // axis 2 keeps the size and place it was created with
            axis->SetBounds(0, 0, axis->Width(), Height() - HorAsPanel->Height());
        // The handlers look up the panel's event when they run, so it may be assigned or cleared
        // after construction. Change and double click pass on the axis as Sender; start and stop
        // of an adjustment report the panel itself.
        axis->OnChange = [this](vcl::TObject* Sender) {
            if (OnVertAxisChange)
                OnVertAxisChange(Sender);
        };
        axis->OnStartAdjust = [this](vcl::TObject*) {
            if (OnStartAdjust)
                OnStartAdjust(this);
        };
        axis->OnStopAdjust = [this](vcl::TObject*) {
            if (OnStopAdjust)
                OnStopAdjust(this);
        };
        axis->OnDblClick = [this](vcl::TObject* Sender) {
            if (OnDblClick)
                OnDblClick(Sender);
        };
        axis->SetControlState(axis->ControlState() & ~vcl::csCreating);
        FAxes[i] = axis;
    }
    VerticalAxis1 = FAxes[0];
    VerticalAxis2 = FAxes[1];
    VerticalAxis3 = FAxes[2];
    VerticalAxis4 = FAxes[3];

    HorAxis = new THorizontalAxis(this);
    HorAxis->SetParent(HorAsPanel);
    const int w = VerticalAxis1->Width();
    // A provisional place until LayOut runs: with an axis width of 60 and the panel at 315 it asks
    // for left 40 and width 225.
    HorAxis->SetBounds(2 * w / 3, 0, Width() - 3 * w / 2, kStripHeight);
    HorAxis->SetclAxisColor(FHorColor);
    HorAxis->SetclBackColor(Color());
    HorAxis->SetLabelFormat(afSampleTime);
    HorAxis->OnChange = [this](vcl::TObject* Sender) {
        if (OnVertAxisChange)
            OnVertAxisChange(Sender);
    };
    // These copies work only because the loop above has already filled VerticalAxis1's handlers;
    // they still report the panel as Sender.
    HorAxis->OnStartAdjust = VerticalAxis1->OnStartAdjust;
    HorAxis->OnStopAdjust = VerticalAxis1->OnStopAdjust;

    Screen = new TGraphDisplay(this);
    Screen->SetParent(this);
    Screen->SetclBackColor(Color());
    Screen->SetclGridColor(FGridColor);
    // The graph takes the display lengths of the two axes, so both axes must have their bounds
    // before this.
    Screen->SetBounds((Width() - HorAxis->nDisplayWidth()) / 2,
                      (VerticalAxis1->Height() - VerticalAxis1->nDisplayHeight()) / 2,
                      HorAxis->nDisplayWidth(), VerticalAxis1->nDisplayHeight());

    for (std::size_t i = 0; i < 4; ++i) {
        auto* sym = new TTrigSymbol(this);
        sym->SetParent(this);
        sym->SetLeft(i == 0 ? Screen->Left() - sym->Width() - 1 : Screen->Left() + Screen->Width() + 1);
        sym->SetclBackColor(Color());
        sym->SetclFrontColor(FTrigColor);
        sym->SetrLevel(0);
        sym->OnChange = [this](vcl::TObject* Sender) {
            if (OnTrigChange)
                OnTrigChange(Sender);
        };
        // One event serves the four symbols, so Tag carries the number that TrigSymbol(i) takes
        // and tells them apart.
        sym->Tag = static_cast<std::intptr_t>(i + 1);
        FTrigs[i] = sym;
    }
    Trigsymbol1 = FTrigs[0];
    Trigsymbol2 = FTrigs[1];
    Trigsymbol3 = FTrigs[2];
    TrigSymbol4 = FTrigs[3];

    // The cursors belong to the display's owner, as the application expects, but the display
    // frees them before its graph panel goes.
    Cursors = new TVoltSampleCursors(AOwner);
    Cursors->SetParent(Screen);
    Cursors->SetAlign(vcl::alClient);
    Cursors->Cursors().SetCursorType(ctHorizontalVertical);
    Cursors->Cursors().OnChange = [this] {
        if (OnCursorsChange)
            OnCursorsChange(this);
    };

    ZoomBox = new TZoomBox(this);
    ZoomBox->SetParent(Screen);
    ZoomBox->SetAlign(vcl::alClient);
    ZoomBox->OnStartAdjust = [this](vcl::TObject*) {
        if (OnStartZoom)
            OnStartZoom(this);
    };
    ZoomBox->OnStopAdjust = [this](vcl::TObject*) {
        if (OnStopZoom)
            OnStopZoom(this);
    };

    // LayOut uses Memos and MemoList, so the memo layer has to exist before the guard is dropped
    // and the first layout runs.
    CreateMemoLayer();

    bResizing = false;
    LayOut();
}

TCompleteDisplay::~TCompleteDisplay()
{
    bResizing = true; // nothing is laid out while the children go
    for (vcl::TControl* c : {static_cast<vcl::TControl*>(ZoomBox), static_cast<vcl::TControl*>(Cursors),
                             static_cast<vcl::TControl*>(HorAxis), static_cast<vcl::TControl*>(Screen),
                             static_cast<vcl::TControl*>(HorAsPanel)})
        c->SetAlign(vcl::alNone);
    delete MemoMenu;
    delete CommentMemo;
    delete MouseBitmap;
    delete MemoList; // frees the memos
    delete Memos;
    // Children go before the controls they sit in: the zoom box and cursors before Screen, the
    // horizontal axis before HorAsPanel. A VCL component that is deleted takes itself off its
    // owner's list, so the owner does not free it a second time.
    delete ZoomBox;
    delete Cursors;
    for (int i = 3; i >= 0; --i)
        delete FTrigs[static_cast<std::size_t>(i)];
    delete Screen;
    delete HorAxis;
    for (int i = 3; i >= 0; --i)
        delete FAxes[static_cast<std::size_t>(i)];
    delete HorAsPanel;
}

// ---- colours

void TCompleteDisplay::SetclBackColor(vcl::TColor v)
{
    if (v == FBackColor)
        return;
    FBackColor = v;
    SetColor(v);
    Screen->SetclBackColor(v);
    HorAsPanel->SetColor(v);
    for (auto* axis : FAxes)
        axis->SetclBackColor(v);
    for (auto* sym : FTrigs)
        sym->SetclBackColor(v);
    HorAxis->SetclBackColor(v);
}

void TCompleteDisplay::SetclGridColor(vcl::TColor v)
{
    if (v == FGridColor)
        return;
    FGridColor = v;
    Screen->SetclGridColor(v);
}

void TCompleteDisplay::SetclMathColor(vcl::TColor v)
{
    if (v == FMathColor)
        return;
    FMathColor = v;
    // Graph colours share one numbering in Screen: 1 to 4 from SetclChColor, 5 to 8 from
    // SetclRefColor, and 9 here.
    Screen->SetGraphColor(9, v);
}

void TCompleteDisplay::SetclTrigColor(vcl::TColor v)
{
    if (v == FTrigColor)
        return;
    FTrigColor = v;
    for (auto* sym : FTrigs)
        sym->SetclFrontColor(v);
}

void TCompleteDisplay::SetclHorColor(vcl::TColor v)
{
    if (v == FHorColor)
        return;
    FHorColor = v;
    HorAxis->SetclAxisColor(v);
}

void TCompleteDisplay::SetclCursorColor(vcl::TColor v)
{
    if (v == FCursorColor)
        return;
    FCursorColor = v;
    Cursors->Cursors().SetCursorColor(v);
}

void TCompleteDisplay::SetclZoomboxColor(vcl::TColor v)
{
    if (v == FZoomboxColor)
        return;
    FZoomboxColor = v;
    ZoomBox->Zoom().SetclFrontColor(v);
}

vcl::TColor TCompleteDisplay::clChColor(int i) const
{
    return FChRefColor[Index(i, 1, 4, "channel colour index")];
}

void TCompleteDisplay::SetclChColor(int i, vcl::TColor v)
{
    const std::size_t k = Index(i, 1, 4, "channel colour index");
    if (v == FChRefColor[k])
        return;
    FChRefColor[k] = v;
    FAxes[k]->SetclAxisColor(v);
    Screen->SetGraphColor(i, v);
}

vcl::TColor TCompleteDisplay::clRefColor(int i) const
{
    return FChRefColor[4 + Index(i, 5, 8, "reference colour index")];
}

void TCompleteDisplay::SetclRefColor(int i, vcl::TColor v)
{
    // Reference colours fill the upper half of the array that starts with the channel colours: 5
    // goes to offset 4 and 8 to offset 7, while Screen still gets the number unchanged.
    const std::size_t k = 4 + Index(i, 5, 8, "reference colour index");
    if (v == FChRefColor[k])
        return;
    FChRefColor[k] = v;
    Screen->SetGraphColor(i, v);
}

// ---- popup menus

vcl::TPopupMenu* TCompleteDisplay::VertPopupMenu(int i) const
{
    return FVertPopupMenu[Index(i, 1, 4, "axis index")];
}

void TCompleteDisplay::SetVertPopupMenu(int i, vcl::TPopupMenu* m)
{
    const std::size_t k = Index(i, 1, 4, "axis index");
    if (m == FVertPopupMenu[k])
        return;
    FVertPopupMenu[k] = m;
    FAxes[k]->SetPopupMenu(m);
}

void TCompleteDisplay::SetHorPopupMenu(vcl::TPopupMenu* m)
{
    if (m == FHorPopupMenu)
        return;
    FHorPopupMenu = m;
    HorAxis->SetPopupMenu(m);
}

vcl::TPopupMenu* TCompleteDisplay::TrigPopupMenu(int i) const
{
    return FTrigPopupMenu[Index(i, 1, 4, "trigger symbol index")];
}

void TCompleteDisplay::SetTrigPopupMenu(int i, vcl::TPopupMenu* m)
{
    const std::size_t k = Index(i, 1, 4, "trigger symbol index");
    if (m == FTrigPopupMenu[k])
        return;
    FTrigPopupMenu[k] = m;
    FTrigs[k]->SetPopupMenu(m);
}

void TCompleteDisplay::SetCursorPopupMenu(vcl::TPopupMenu* m)
{
    if (m == FCursorPopupMenu)
        return;
    FCursorPopupMenu = m;
    Cursors->SetPopupMenu(m);
    if (!Memos->Visible()) // while the memo layer is on, right clicks go to it
        Screen->SetPopupMenu(m);
}

TVerticalAxis* TCompleteDisplay::VerticalAxis(int i) const
{
    return FAxes[Index(i, 1, 4, "axis index")];
}

TTrigSymbol* TCompleteDisplay::TrigSymbol(int i) const
{
    return FTrigs[Index(i, 1, 4, "trigger symbol index")];
}

// ---- layout

TCompleteLayoutInput TCompleteDisplay::LayoutInput() const
{
    TCompleteLayoutInput in;
    in.Width = Width();
    in.Height = Height();
    in.StripHeight = HorAsPanel->Height();
    for (std::size_t i = 0; i < 4; ++i) {
        in.AxisVisible[i] = FAxes[i]->Visible();
        in.AxisWidth[i] = FAxes[i]->Width();
        in.AxisLabelHeight[i] = FAxes[i]->Labels(-4)->Height();
        in.AxisLeft[i] = FAxes[i]->Left();
        in.TrigWidth[i] = FTrigs[i]->Width();
        in.TrigLeft[i] = FTrigs[i]->Left();
    }
    in.NrChannels = nNrChannels;
    in.ScreenInYt = Screen->DisplayMode == dmYt;
    in.HorAxisInXY = HorAxis->displayMode() == dmXY;
    in.RealTimeLabels = HorAxis->LabelFormat() == afRealTime;
    in.NumberHorDivs = Screen->NumberHorDivs();
    in.HorLabelWidth = HorAxis->Labels(1)->Width();
    in.HorAxisHeight = HorAxis->Height();
    return in;
}

void TCompleteDisplay::LayOut()
{
    if (bResizing)
        return;
    // A Resize or LayOut call that arrives while the children are being moved returns early
    // because of this flag.
    bResizing = true;
    Screen->bResizing = true;
    ++FLayoutCount;
    const TCompleteLayout l = LayOutCompleteDisplay(LayoutInput());
    for (std::size_t i = 0; i < 4; ++i) {
        TVerticalAxis* axis = FAxes[i];
        // Only left and height come from the layout; top and width stay as the axis has them, and
        // the width was itself an input to the calculation.
        axis->SetBounds(l.AxisLeft[i], axis->Top(), axis->Width(), l.AxisHeight[i]);
    }
    HorAxis->SetBounds(l.HorAxis.Left, l.HorAxis.Top, l.HorAxis.Width(), l.HorAxis.Height());
    Screen->SetBounds(l.Screen.Left, l.Screen.Top, l.Screen.Width(), l.Screen.Height());
    // The memo layer copies the graph's size, so this has to follow Screen's new bounds; MemoList
    // then gets the size that Memos ended up with.
    Memos->SetBounds(0, 0, Screen->Width(), Screen->Height());
    MemoList->SetScreenHeight(Memos->Height());
    MemoList->SetScreenWidth(Memos->Width());
    for (std::size_t i = 0; i < 4; ++i)
        FTrigs[i]->SetBounds(l.Trig[i].Left, l.Trig[i].Top, l.Trig[i].Width(), l.Trig[i].Height());
    // The trigger symbols re-lay their figures out on this notice.
    vcl::TMessage m {};
    // Windows returns the same number for the same string throughout a session, so a receiver that
    // registers this name gets a matching message. It carries the top and height of symbol 1, read
    // after the new bounds are set.
    m.Msg = vcl::RegisterWindowMessage("WM_TRIGGERRESIZE");
    m.WParam = static_cast<vcl::WPARAM>(Trigsymbol1->Top());
    m.LParam = Trigsymbol1->Height();
    Broadcast(m);
    // Both flags are cleared before OnLayOut, so a handler that resizes the panel gets a fresh
    // layout. That also runs the handler again, so it must stop once nothing is left to change.
    Screen->bResizing = false;
    bResizing = false;
    if (OnLayOut)
        OnLayOut(this);
}

void TCompleteDisplay::Resize()
{
    vcl::TPanel::Resize();
    if (bResizing)
        return;
    if (Width() < kMinCompleteWidth || Height() < kMinCompleteHeight) {
        // The size message that follows lays out at the allowed size.
        SetBounds(Left(), Top(), std::max(Width(), kMinCompleteWidth),
                  std::max(Height(), kMinCompleteHeight));
        return;
    }
    LayOut();
}

void TCompleteDisplay::WndProc(vcl::TMessage& Message)
{
    if (Message.Msg == vcl::WM_GETDLGCODE) {
        vcl::TPanel::WndProc(Message);
        // The base class fills in Result first, so the bit is added to its answer. With it, the
        // arrow keys reach the panel instead of moving the focus in a dialog.
        Message.Result |= vcl::DLGC_WANTARROWS;
        return;
    }
    vcl::TPanel::WndProc(Message);
}

void TCompleteDisplay::MouseMove(vcl::TShiftState Shift, int X, int Y)
{
    vcl::TPanel::MouseMove(Shift, X, Y);
    // Beside means left of axis 1's right edge or right of axis 2's left edge: with axis 1 at 0 to
    // 60 and axis 2 from 255, X = 30 counts and X = 100 does not. Elsewhere the hint is emptied,
    // so it does not linger over the graph.
    const bool besideAxes = X < VerticalAxis1->Left() + VerticalAxis1->Width() || X > VerticalAxis2->Left();
    const bool belowAxes = Y > VerticalAxis1->Top() + VerticalAxis1->Height();
    SetHint(besideAxes && !belowAxes ? FhDblClickHint : vcl::String());
}

} // namespace display
