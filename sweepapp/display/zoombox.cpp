/*
 * Connects a ZoomBoxModel to a paint box: mouse events, resizes and repaints go into the model,
 * and its callbacks come back as notices, pointer changes, XOR drawing and invalidation. Corners
 * and press state live in the model, while this side keeps only the canvas work and the syncing_
 * flag. The mouse handlers run the inherited one first, and press and release then copy the
 * model's hint to the control.
 */
#include "zoombox.h"

#include <algorithm>

#include "vcl/winapi.h"

namespace display {

TZoomBox::TZoomBox(vcl::TComponent* AOwner) : vcl::TPaintBox(AOwner), m_(105, 105)
{
    // A paint box starts at 105 x 105; the minimum applies from the first resize on.
    vcl::TPaintBox::SetBounds(0, 0, 105, 105);
    m_.onStartAdjust = [this] {
        if (OnStartAdjust)
            OnStartAdjust(this);
    };
    m_.onStopAdjust = [this] {
        if (OnStopAdjust)
            OnStopAdjust(this);
    };
    m_.onScreenCursor = [](Pointer p) { SetScreenPointer(p); };
    m_.onXorRect = [this](int x1, int y1, int x2, int y2) { XorRect(x1, y1, x2, y2); };
    m_.onRepaint = [this] {
        if (!syncing_)
            Invalidate();
    };
}

void TZoomBox::SetBounds(int ALeft, int ATop, int AWidth, int AHeight)
{
    // A resize from outside (alignment, the panel) holds the smallest box.
    AWidth = std::max(AWidth, ZoomBoxModel::kMinWidth);
    AHeight = std::max(AHeight, ZoomBoxModel::kMinHeight);
    vcl::TPaintBox::SetBounds(ALeft, ATop, AWidth, AHeight);
    // Resize calls onRepaint; the flag mutes it so that the single Invalidate below does the
    // repaint.
    syncing_ = true;
    m_.Resize(Width(), Height());
    syncing_ = false;
    Invalidate();
}

void TZoomBox::SetWidth(int v)
{
    if (v != Width() && v >= ZoomBoxModel::kMinWidth)
        SetBounds(Left(), Top(), v, Height());
}

void TZoomBox::SetHeight(int v)
{
    if (v != Height() && v >= ZoomBoxModel::kMinHeight)
        SetBounds(Left(), Top(), Width(), v);
}

void TZoomBox::WndProc(vcl::TMessage& Message)
{
    // The system gives the same number for this name to every caller, so it cannot be a case label
    // and is compared at run time.
    if (Message.Msg == vcl::RegisterWindowMessage("WM_SCOPERESIZED"))
        m_.RecalcCorners();
    vcl::TPaintBox::WndProc(Message);
}

void TZoomBox::XorRect(int x1, int y1, int x2, int y2)
{
    vcl::TCanvas* c = Canvas();
    if (c == nullptr)
        return;
    c->Pen()->SetMode(vcl::pmXor);
    c->Pen()->SetStyle(vcl::psDot);
    c->Pen()->SetColor(vcl::ColorToRGB(m_.clFrontColor()));
    // An outline only: every pixel once, so that drawing it again takes it away.
    c->MoveTo(x1, y1);
    c->LineTo(x2, y1);
    c->LineTo(x2, y2);
    c->LineTo(x1, y2);
    c->LineTo(x1, y1);
    // Solid and copy are put back so that later drawing with this pen does not invert the plot.
    c->Pen()->SetStyle(vcl::psSolid);
    c->Pen()->SetMode(vcl::pmCopy);
}

void TZoomBox::Paint()
{
    vcl::TPaintBox::Paint();
    m_.Paint();
}

void TZoomBox::MouseDown(vcl::TMouseButton Button, vcl::TShiftState Shift, int X, int Y)
{
    vcl::TPaintBox::MouseDown(Button, Shift, X, Y);
    m_.MouseDown(Button == vcl::mbLeft, X, Y);
    SetHint(m_.Hint());
}

void TZoomBox::MouseMove(vcl::TShiftState Shift, int X, int Y)
{
    vcl::TPaintBox::MouseMove(Shift, X, Y);
    m_.MouseMove(X, Y);
}

void TZoomBox::MouseUp(vcl::TMouseButton Button, vcl::TShiftState Shift, int X, int Y)
{
    vcl::TPaintBox::MouseUp(Button, Shift, X, Y);
    m_.MouseUp(Button == vcl::mbLeft, X, Y);
    SetHint(m_.Hint());
}

} // namespace display
