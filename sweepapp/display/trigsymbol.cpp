/*
 * Ties TrigSymbolModel to a window. Mouse, wheel and size events go into the model, and its hooks
 * come back as Invalidate, OnChange, a pointer change or a popup menu set aside during a drag.
 * Painting hands the model a CanvasPainter. Rows depend on the control's height, so both size
 * messages resize the model before the base class sees them.
 */
#include "trigsymbol.h"

#include "vcl/messages.h"
#include "vcl/winapi.h"

namespace display {

TTrigSymbol::TTrigSymbol(vcl::TComponent* AOwner) : vcl::TCustomControl(AOwner)
{
    // While csCreating is set the onRepaint hook does nothing, so the colour and size calls below
    // cannot invalidate a half-built control.
    SetControlState(ControlState() | vcl::csCreating);
    m_.onChange = [this](TrigSymbolModel&) {
        if (OnChange)
            OnChange(this);
    };
    m_.onRepaint = [this] {
        if (!(ControlState() & vcl::csCreating) && !Destroying())
            Invalidate();
    };
    m_.onScreenCursor = [](Pointer p) { SetScreenPointer(p); };
    m_.onDragPopup = [this](bool aside) {
        if (aside) {
            savedPopup_ = PopupMenu();
            SetPopupMenu(nullptr);
        } else {
            SetPopupMenu(savedPopup_);
        }
    };
    vcl::TCustomControl::SetColor(m_.clBackColor());
    SetWidth(8);
    m_.Resize(Width(), Height());
    SetControlState(ControlState() & ~vcl::csCreating);
}

void TTrigSymbol::SetclBackColor(vcl::TColor c)
{
    m_.SetclBackColor(c);
    // The platform's erase uses the control colour: keep it the figure's background.
    vcl::TCustomControl::SetColor(c);
}

void TTrigSymbol::SetHintLevel(const vcl::String& s)
{
    m_.SetHintLevel(s);
    // The model changes its current hint only when the text differs; copying it back keeps the
    // control's hint equal to the model's in both cases.
    SetHint(m_.Hint());
}

void TTrigSymbol::Paint()
{
    if (!Visible())
        return;
    CanvasPainter p(Canvas());
    m_.Draw(p);
}

void TTrigSymbol::WndProc(vcl::TMessage& Message)
{
    // Looked up by name each time, as the sender registers it under that name.
    if (Message.Msg == vcl::RegisterWindowMessage("WM_TRIGGERRESIZE")) {
        m_.Resize(Width(), Height());
        Invalidate();
        vcl::TCustomControl::WndProc(Message);
        return;
    }
    switch (Message.Msg) {
    case vcl::WM_SIZE:
        m_.Resize(Width(), Height());
        vcl::TCustomControl::WndProc(Message);
        Repaint();
        Message.Result = 1;
        return;
    case vcl::WM_GETDLGCODE:
        vcl::TCustomControl::WndProc(Message);
        // Added after the base call so that the dialog code bits it returned are kept.
        Message.Result |= vcl::DLGC_WANTARROWS;
        return;
    case vcl::CM_MOUSEENTER:
        // Takes the arrow keys while the pointer is over it, when its form is the active one.
        TakeFocusOnMouseEnter(this);
        break;
    case vcl::CM_MOUSELEAVE:
        ReturnFocusOnMouseLeave(this);
        break;
    default:
        break;
    }
    vcl::TCustomControl::WndProc(Message);
}

void TTrigSymbol::MouseDown(vcl::TMouseButton Button, vcl::TShiftState Shift, int X, int Y)
{
    vcl::TCustomControl::MouseDown(Button, Shift, X, Y);
    m_.MouseDown(Button == vcl::mbLeft, Y);
}

void TTrigSymbol::MouseMove(vcl::TShiftState Shift, int X, int Y)
{
    vcl::TCustomControl::MouseMove(Shift, X, Y);
    // A held left button without an accepted press, such as the second press of a double click,
    // must not drag anything.
    if ((Shift & vcl::ssLeft) != 0) {
        if (!m_.LeftPressed())
            return;
        vcl::TPoint screen {};
        vcl::GetCursorPos(&screen);
        // A row of -1 means the pointer may stay; otherwise only its screen row is changed, to
        // give the drag room at the screen edge.
        const int row = m_.DragStep(Y, screen.Y, vcl::ScreenSeam().Height());
        if (row >= 0)
            vcl::SetCursorPos(screen.X, row);
        // Paints at once, so the figure keeps up with the drag instead of waiting for the message
        // queue to empty.
        Update();
        return;
    }
    m_.MouseMove(Y);
    SetCursor(ToCursor(m_.Cursor()));
    SetHint(m_.Hint());
}

void TTrigSymbol::MouseUp(vcl::TMouseButton Button, vcl::TShiftState Shift, int X, int Y)
{
    vcl::TCustomControl::MouseUp(Button, Shift, X, Y);
    const TrigSymbolModel::Point p = m_.MouseUp(Button == vcl::mbLeft, Y);
    // A negative x is the model's sign that this release ended no drag, so the pointer stays put.
    if (p.x < 0)
        return;
    const vcl::TPoint s = ClientToScreen(vcl::TPoint {p.x, p.y});
    vcl::SetCursorPos(s.X, s.Y);
}

void TTrigSymbol::DblClick()
{
    vcl::TCustomControl::DblClick();
    m_.DblClick();
    Update();
}

void TTrigSymbol::MouseWheelHandler(vcl::TMessage& Message)
{
    Message.Result = 1;
    // The low word of WParam carries the key flags, the high word the signed wheel delta.
    const bool shift = (Message.WParam & 0xFFFF & vcl::MK_SHIFT) != 0;
    m_.Wheel(vcl::GET_WHEEL_DELTA_WPARAM(Message.WParam), shift);
    Update();
}

} // namespace display
