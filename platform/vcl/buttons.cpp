/*
 * Draws and runs a push button that has no window of its own, alone or in an exclusive group. A
 * left press sets dragging_ and pressed_, moves switch pressed_ as the pointer leaves and
 * re-enters, and the release toggles down_ for a grouped button and calls Click. Group members are
 * found by walking the parent's controls for the same non-zero groupIndex_, so grouping has no
 * effect until there is a parent.
 */
#include "vcl/buttons.h"
#include "vcl/extctrls.h"

namespace vcl {

TSpeedButton::TSpeedButton(TComponent* AOwner) : TGraphicControl(AOwner)
{
    // With both styles off, TControl::mouseMessage neither calls Click itself nor reports a double
    // click: the second press arrives as a plain MouseDown, and the call to Click comes from
    // MouseUp below.
    controlStyle_ &= ~(csClickEvents | csDoubleClicks);
    SetBounds(0, 0, 23, 22);
    SetParentColor(false);
    SetColor(clBtnFace);
}

void TSpeedButton::SetDown(bool v)
{
    if (groupIndex_ == 0)
        v = false;
    if (v == down_)
        return;
    // In a group without allowAllUp_ a pressed button refuses to come up here; it comes up when a
    // neighbour goes down, through updateExclusive.
    if (down_ && !allowAllUp_)
        return;
    down_ = v;
    Invalidate();
    if (v)
        updateExclusive();
}

void TSpeedButton::SetGroupIndex(int v)
{
    if (v == groupIndex_)
        return;
    groupIndex_ = v;
    if (groupIndex_ == 0 && down_) {
        down_ = false;
        Invalidate();
    }
    updateExclusive();
}

void TSpeedButton::SetAllowAllUp(bool v)
{
    if (v == allowAllUp_)
        return;
    allowAllUp_ = v;
    updateExclusive();
}

void TSpeedButton::SetFlat(bool v)
{
    if (v == flat_)
        return;
    flat_ = v;
    Invalidate();
}

void TSpeedButton::updateExclusive()
{
    if (groupIndex_ == 0 || !Parent())
        return;
    for (int i = 0; i < Parent()->ControlCount(); ++i) {
        auto* other = dynamic_cast<TSpeedButton*>(Parent()->Controls(i));
        if (!other || other == this || other->groupIndex_ != groupIndex_)
            continue;
        if (down_ && other->down_) {
            // Written directly, since SetDown(false) would refuse while allowAllUp_ is false.
            other->down_ = false;
            other->Invalidate();
        }
        // The button that calls this imposes its own setting on the group.
        other->allowAllUp_ = allowAllUp_;
    }
}

void TSpeedButton::Click()
{
    TGraphicControl::Click();
}

void TSpeedButton::MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y)
{
    TGraphicControl::MouseDown(Button, Shift, X, Y);
    if (Button != mbLeft || !Enabled())
        return;
    pressed_ = true;
    dragging_ = true;
    Repaint();
}

void TSpeedButton::MouseMove(TShiftState Shift, int X, int Y)
{
    TGraphicControl::MouseMove(Shift, X, Y);
    if (!dragging_)
        return;
    const bool inside = ClientRect().Contains(TPoint {X, Y});
    if (inside != pressed_) {
        pressed_ = inside;
        Invalidate();
    }
}

void TSpeedButton::MouseUp(TMouseButton Button, TShiftState Shift, int X, int Y)
{
    TGraphicControl::MouseUp(Button, Shift, X, Y);
    if (!dragging_ || Button != mbLeft)
        return;
    dragging_ = false;
    pressed_ = false;
    const bool doClick = X >= 0 && X < Width() && Y >= 0 && Y <= Height();
    // down_ changes before Click runs, so an OnClick handler reads the new state.
    if (groupIndex_ != 0 && doClick)
        SetDown(!down_);
    Invalidate();
    if (doClick)
        Click();
}

void TSpeedButton::DefaultHandler(TMessage& Message)
{
    if (Message.Msg == CM_MOUSEENTER || Message.Msg == CM_MOUSELEAVE) {
        hot_ = Message.Msg == CM_MOUSEENTER;
        if (flat_)
            Invalidate();
    }
    TGraphicControl::DefaultHandler(Message);
}

void TSpeedButton::Paint()
{
    TCanvas* c = Canvas();
    TRect r = ClientRect();
    const bool sunk = down_ || pressed_;
    if (!flat_ || sunk || hot_) {
        if (sunk)
            Frame3D(c, r, clBtnShadow, clBtnHighlight, 1);
        else
            Frame3D(c, r, clBtnHighlight, clBtnShadow, 1);
    }
    c->Brush()->SetStyle(bsSolid);
    c->Brush()->SetColor(down_ && !pressed_ ? cl3DLight : Color());
    c->FillRect(r);
    if (Caption().empty())
        return;
    c->SetFont(Font());
    if (!Enabled())
        c->Font()->SetColor(clGrayText);
    c->Brush()->SetStyle(bsClear);
    const TPoint ext = c->TextExtent(Caption());
    // A sunk button moves its label by one pixel: in a width of 23, text 11 wide starts at 6, or
    // at 7 when sunk.
    const int shift = sunk ? 1 : 0;
    c->TextOut((Width() - ext.X) / 2 + shift, (Height() - ext.Y) / 2 + shift, Caption());
}

} // namespace vcl
