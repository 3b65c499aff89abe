/*
 * Shows a ScrollBarModel as nested panels and feeds it the mouse. A press, move or release goes
 * from a panel to the model, which works out the new state and calls back: onGeometry places the
 * child panels, onMarkers repaints, onChange reaches the owner and onTimer switches the repeat
 * timer. The panels therefore do not move themselves. Each left button press that begins an
 * adjustment calls StartAdjust, and the matching release calls StopAdjust after the model has been
 * told.
 */
#include "scrollbar.h"

#include <cmath>

#include "global.h"
#include "vcl/messages.h"
#include "vcl/winapi.h"

namespace display {

namespace {

// Sets the whole pen state itself, so the caller's pen does not matter. LineTo leaves out its end
// point, so bottom is exclusive and a call with 0 and Height() covers the full height.
void DrawMarker(vcl::TCanvas* c, int x, int top, int bottom)
{
    c->Pen()->SetMode(vcl::pmCopy);
    c->Pen()->SetStyle(vcl::psSolid);
    c->Pen()->SetColor(vcl::clRed);
    c->MoveTo(x, top);
    c->LineTo(x, bottom);
}

vcl::TPanel* MakeButton(TSizableScrollBar* bar, const char* caption)
{
    auto* b = new vcl::TPanel(bar);
    b->SetParent(bar);
    b->SetCaption(caption);
    b->Font()->SetName("Arial");
    const int ppi = vcl::ScreenSeam().PixelsPerInch();
    // Point sizes grow with the screen resolution; dividing by it keeps the caption about equally
    // large in pixels: 8 at 96 dpi, 5 at 144. A resolution of 0 falls back to 8 instead of
    // dividing by it.
    b->Font()->SetSize(ppi == 0 ? 8 : Round32(8 * 96.0 / ppi));
    b->SetAlignment(vcl::taCenter);
    b->SetBorderStyle(vcl::bsSingle);
    return b;
}

} // namespace

// ------------------------------------------------------------ TSliderEdge

TSliderEdge::TSliderEdge(vcl::TComponent* AOwner, TSizableScrollBar* bar, TSliderEdgeKind kind)
    : vcl::TPanel(AOwner), Kind(kind), bar_(bar)
{
    SetCursor(vcl::crSizeWE);
    SetBevelOuter(vcl::bvNone);
    SetBevelInner(vcl::bvNone);
    SetBorderStyle(vcl::bsNone);
    SetColor(kind == skLeft ? vcl::clBtnHighlight : vcl::clBtnShadow);
}

void TSliderEdge::Paint()
{
    vcl::TPanel::Paint();
    for (int i = 1; i <= 2; ++i) {
        const MarkerSpot s = bar_->Model().MarkerAt(i);
        const bool mine = (Kind == skLeft && s.place == MarkerPlace::LeftEdge)
            || (Kind == skRight && s.place == MarkerPlace::RightEdge);
        // Set on each paint for both markers, so a marker that has left this edge goes back to -1.
        nCursorPos[i - 1] = mine ? s.x : -1;
        if (mine)
            DrawMarker(Canvas(), s.x, 0, Height());
    }
}

void TSliderEdge::MouseDown(vcl::TMouseButton Button, vcl::TShiftState Shift, int X, int Y)
{
    vcl::TPanel::MouseDown(Button, Shift, X, Y);
    if (Button != vcl::mbLeft)
        return;
    // Comes before the model call, so the owner's OnStartAdjust has run before the drag can change
    // a setting.
    bar_->StartAdjust();
    // Flat while an edge is dragged.
    bar_->Slider->SetBevelOuter(vcl::bvNone);
    // Both edges take the slider's face colour, which hides them until MouseUp gives them back
    // their highlight and shadow.
    bar_->Slider->LeftEdge->SetColor(bar_->Slider->vcl::TPanel::Color());
    bar_->Slider->RightEdge->SetColor(bar_->Slider->vcl::TPanel::Color());
    bar_->M().EdgePress(Kind, X);
}

void TSliderEdge::MouseMove(vcl::TShiftState Shift, int X, int Y)
{
    vcl::TPanel::MouseMove(Shift, X, Y);
    if ((Shift & vcl::ssLeft) == 0)
        return;
    // X counts from the edge, which itself moves during the drag. The model also needs the screen
    // column to tell a real pointer movement from one that the shifted edge merely seems to make.
    const vcl::TPoint screen = ClientToScreen(vcl::TPoint {X, Y});
    // Y relative to the bar: the edge sits one row below the slider's top (-1).
    bar_->M().EdgeMove(Kind, X, Y, screen.X);
}

void TSliderEdge::MouseUp(vcl::TMouseButton Button, vcl::TShiftState Shift, int X, int Y)
{
    vcl::TPanel::MouseUp(Button, Shift, X, Y);
    if (Button != vcl::mbLeft)
        return;
    bar_->M().EdgeRelease();
    bar_->Slider->SetBevelOuter(vcl::bvRaised);
    bar_->Slider->LeftEdge->SetColor(vcl::clBtnHighlight);
    bar_->Slider->RightEdge->SetColor(vcl::clBtnShadow);
    bar_->StopAdjust();
}

void TSliderEdge::DblClick()
{
    // The model is told first, so its state is up to date when the owner's handler runs.
    bar_->M().DoubleClicked();
    if (bar_->OnDblClick)
        bar_->OnDblClick(bar_);
}

// ---------------------------------------------------------------- TSlider

TSlider::TSlider(vcl::TComponent* AOwner, TSizableScrollBar* bar) : vcl::TPanel(AOwner), bar_(bar)
{
    SetColor(vcl::clBtnFace);
    SetBevelOuter(vcl::bvRaised);
    SetBevelInner(vcl::bvNone);
    SetBevelWidth(1);
    SetBorderStyle(vcl::bsSingle);
    SetCaption("");
}

void TSlider::Paint()
{
    vcl::TPanel::Paint();
    for (int i = 1; i <= 2; ++i) {
        const MarkerSpot s = bar_->Model().MarkerAt(i);
        // The painter of each marker is chosen by MarkerAt: an edge, the slider or the bar. The
        // three Paint methods test different places, so a marker is drawn by one of them.
        if (s.place == MarkerPlace::Slider)
            DrawMarker(Canvas(), s.x, 1, Height() - 3);
    }
}

void TSlider::MouseDown(vcl::TMouseButton Button, vcl::TShiftState Shift, int X, int Y)
{
    vcl::TPanel::MouseDown(Button, Shift, X, Y);
    if (Button != vcl::mbLeft)
        return;
    bar_->StartAdjust();
    SetBevelOuter(vcl::bvLowered);
    // Swapping the two edge colours matches the lowered bevel; MouseUp must undo both.
    LeftEdge->SetColor(vcl::clBtnShadow);
    RightEdge->SetColor(vcl::clBtnHighlight);
    bar_->M().SliderPress(X);
}

void TSlider::MouseMove(vcl::TShiftState Shift, int X, int Y)
{
    vcl::TPanel::MouseMove(Shift, X, Y);
    // Adding Top() turns the slider's row into a row of the bar, which the model's drag band test
    // works with. X stays relative to the slider, as SliderPress saved it.
    if ((Shift & vcl::ssLeft) != 0)
        bar_->M().SliderMove(X, Y + Top());
}

void TSlider::MouseUp(vcl::TMouseButton Button, vcl::TShiftState Shift, int X, int Y)
{
    vcl::TPanel::MouseUp(Button, Shift, X, Y);
    if (Button != vcl::mbLeft)
        return;
    bar_->M().SliderRelease();
    SetBevelOuter(vcl::bvRaised);
    LeftEdge->SetColor(vcl::clBtnHighlight);
    RightEdge->SetColor(vcl::clBtnShadow);
    bar_->StopAdjust();
}

void TSlider::DblClick()
{
    bar_->M().DoubleClicked();
    if (bar_->OnDblClick)
        bar_->OnDblClick(bar_);
}

// ------------------------------------------------------- TSizableScrollBar

TSizableScrollBar::TSizableScrollBar(vcl::TComponent* AOwner) : vcl::TPanel(AOwner)
{
    vcl::TPanel::SetCaption(" ");
    vcl::TPanel::SetColor(vcl::clBtnShadow);
    SetBevelOuter(vcl::bvNone);
    SetBevelInner(vcl::bvNone);
    SetBevelWidth(1);
    SetBorderStyle(vcl::bsSingle);
    SetParentBackground(false);

    // Everything created here has the bar or the slider as owner, and the owner frees it.
    Slider = new TSlider(this, this);
    Slider->SetParent(this);
    Slider->LeftEdge = new TSliderEdge(Slider, this, skLeft);
    Slider->LeftEdge->SetParent(Slider);
    Slider->RightEdge = new TSliderEdge(Slider, this, skRight);
    Slider->RightEdge->SetParent(Slider);

    LeftButton = MakeButton(this, "<");
    RightButton = MakeButton(this, ">");
    for (vcl::TPanel* b : {LeftButton, RightButton}) {
        const bool right = b == RightButton;
        // A click makes one fine step. The press below starts the repeat, which waits six timer
        // counts, so a short click does not step twice.
        b->OnClick = [this, right](vcl::TObject*) { m_.ButtonClick(right); };
        // b and right are captured by value because both are gone once the loop ends.
        b->OnMouseDown
            = [this, b, right](vcl::TObject*, vcl::TMouseButton button, vcl::TShiftState, int, int) {
                  if (button != vcl::mbLeft)
                      return;
                  StartAdjust();
                  b->SetBevelOuter(vcl::bvLowered);
                  m_.ButtonPress(right);
              };
        b->OnMouseUp = [this, b](vcl::TObject*, vcl::TMouseButton button, vcl::TShiftState, int, int) {
            if (button != vcl::mbLeft)
                return;
            b->SetBevelOuter(vcl::bvRaised);
            m_.ButtonRelease();
            StopAdjust();
        };
    }

    ScrollTimer = new vcl::TTimer(this);
    ScrollTimer->SetEnabled(false);
    ScrollTimer->SetInterval(ScrollBarModel::kTimerIntervalMs);
    ScrollTimer->OnTimer = [this](vcl::TObject*) { TimerFired(); };

    // The model sets its count before this call, so the clock and the count are taken at the same
    // moment. TimerFired measures from this pair.
    m_.onTimer = [this](bool on) {
        timerStart_ = vcl::GetTickCount();
        timerStartCount_ = m_.TimerCount();
        ScrollTimer->SetEnabled(on);
    };
    m_.onGeometry = [this] { SyncGeometry(); };
    // A marker can move from one panel to another, so all four are repainted: the old place must
    // be cleared as well as the new one drawn.
    m_.onMarkers = [this] {
        if (!ready_)
            return;
        Invalidate();
        Slider->Invalidate();
        Slider->LeftEdge->Invalidate();
        Slider->RightEdge->Invalidate();
    };
    m_.onChange = [this] {
        if (OnChange)
            OnChange(this);
    };
    // The model callbacks do nothing to the panels before this point; the two calls below then
    // bring the panels to the state the model already has.
    ready_ = true;
    // The base call is named so that the model's size is taken over without going through Resize
    // again.
    vcl::TPanel::SetBounds(Left(), Top(), m_.Width(), m_.Height());
    SyncGeometry();
}

// The repeat follows the clock, not the number of timer events: a late or
// early event neither stretches nor hurries the 600 ms / 100 ms rhythm.
void TSizableScrollBar::TimerFired()
{
    const vcl::DWORD elapsed = vcl::GetTickCount() - timerStart_; // wraps safely
    // Whole intervals since the start: an event 3.5 intervals after a button press asks for a
    // count of 3.
    const int due = timerStartCount_ + static_cast<int>(elapsed / ScrollBarModel::kTimerIntervalMs);
    // Catches up on missed counts one by one. TimerRunning is tested each time because a tick can
    // call the owner, and the repeat may be stopped from there.
    while (m_.TimerRunning() && m_.TimerCount() < due)
        m_.TimerTick();
}

void TSizableScrollBar::SyncGeometry()
{
    if (!ready_)
        return;
    const int h = m_.Height();
    LeftButton->SetBounds(m_.LeftButtonLeft(), -1, h, h);
    RightButton->SetBounds(m_.RightButtonLeft(), -1, h, h);
    Slider->SetBounds(m_.SliderLeft(), -1, m_.SliderWidth(), h);
    Slider->LeftEdge->SetBounds(0, 1, 2, h - 4);
    // The offset of 4 is also used by ScrollBarModel::MarkerAt to find the right edge; change both
    // together.
    Slider->RightEdge->SetBounds(m_.SliderWidth() - 4, 1, 2, h - 4);
}

void TSizableScrollBar::SetBounds(int ALeft, int ATop, int AWidth, int AHeight)
{
    // The model corrects the size first, and the panel then takes the corrected values, so the two
    // agree.
    m_.Resize(AWidth, AHeight);
    vcl::TPanel::SetBounds(ALeft, ATop, m_.Width(), m_.Height());
    SyncGeometry();
    resized_ = true;
}

void TSizableScrollBar::SetHeight(int v)
{
    // A refused height leaves model and panel as they were.
    if (m_.SetHeight(v))
        vcl::TPanel::SetBounds(Left(), Top(), Width(), v);
}

void TSizableScrollBar::SetWidth(int v)
{
    if (m_.SetWidth(v))
        vcl::TPanel::SetBounds(Left(), Top(), v, Height());
}

void TSizableScrollBar::SetHintTotal(const vcl::String& s)
{
    vcl::TPanel::SetHint(s);
}
void TSizableScrollBar::SetHintSldr(const vcl::String& s)
{
    Slider->SetHint(s);
}
void TSizableScrollBar::SetHintSldrEdge(const vcl::String& s)
{
    Slider->LeftEdge->SetHint(s);
    Slider->RightEdge->SetHint(s);
}
void TSizableScrollBar::SetHintBtn(const vcl::String& s)
{
    LeftButton->SetHint(s);
    RightButton->SetHint(s);
}

// Calls must pair with StopAdjust: a second start would save the null menu set here and lose the
// real one.
void TSizableScrollBar::StartAdjust()
{
    if (OnStartAdjust)
        OnStartAdjust(this);
    savedPopup_ = PopupMenu();
    // Without a menu, none can pop up in the middle of an adjustment.
    SetPopupMenu(nullptr);
}

void TSizableScrollBar::StopAdjust()
{
    // Restored before the event, so an OnStopAdjust handler sees the bar's own menu.
    SetPopupMenu(savedPopup_);
    if (OnStopAdjust)
        OnStopAdjust(this);
    Invalidate();
}

void TSizableScrollBar::Paint()
{
    vcl::TPanel::Paint();
    if (resized_) {
        // The arrows keep their share of the button height at any screen resolution.
        resized_ = false;
        const int ppi = vcl::ScreenSeam().PixelsPerInch();
        const int h = LeftButton->Height();
        // A button 20 pixels high gets size 10 at 96 dpi and 5 at 192 dpi.
        const int size = ppi == 0 ? h / 2 : Round32(h / 2.0 * 96.0 / ppi);
        LeftButton->Font()->SetSize(size);
        RightButton->Font()->SetSize(size);
    }
    for (int i = 1; i <= 2; ++i) {
        const MarkerSpot s = m_.MarkerAt(i);
        if (s.place == MarkerPlace::Track)
            DrawMarker(Canvas(), s.x, 0, Height());
    }
}

void TSizableScrollBar::MouseDown(vcl::TMouseButton Button, vcl::TShiftState Shift, int X, int Y)
{
    vcl::TPanel::MouseDown(Button, Shift, X, Y);
    if (Button != vcl::mbLeft)
        return;
    StartAdjust();
    m_.TrackPress(X);
}

void TSizableScrollBar::MouseUp(vcl::TMouseButton Button, vcl::TShiftState Shift, int X, int Y)
{
    vcl::TPanel::MouseUp(Button, Shift, X, Y);
    if (Button != vcl::mbLeft)
        return;
    m_.TrackRelease();
    StopAdjust();
}

void TSizableScrollBar::WndProc(vcl::TMessage& Message)
{
    switch (Message.Msg) {
    case vcl::WM_GETDLGCODE:
        // The base fills in Result first, then the arrow key flag is added; the return keeps the
        // base from handling the message twice and overwriting it.
        vcl::TPanel::WndProc(Message);
        Message.Result |= vcl::DLGC_WANTARROWS;
        return;
    case vcl::CM_MOUSEENTER:
        // The wheel and the arrow keys reach the bar while the pointer is over it.
        TakeFocusOnMouseEnter(this);
        break;
    case vcl::CM_MOUSELEAVE:
        ReturnFocusOnMouseLeave(this);
        break;
    default:
        break;
    }
    vcl::TPanel::WndProc(Message);
}

void TSizableScrollBar::MouseWheelHandler(vcl::TMessage& Message)
{
    // Marks the message as handled.
    Message.Result = 1;
    // The low word of WParam holds the key flags, the high word the signed wheel delta.
    const bool shift = (Message.WParam & 0xFFFF & vcl::MK_SHIFT) != 0;
    m_.Wheel(vcl::GET_WHEEL_DELTA_WPARAM(Message.WParam), shift);
}

} // namespace display
