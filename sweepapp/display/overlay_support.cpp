/*
 * Carries drawing calls, pointer shapes and focus rules over to the VCL layer. CanvasPainter sets
 * the brush or pen before each fill or line, so whatever state other drawing left on the canvas
 * does not leak into a figure. ToCursor and FromCursor undo each other for the shapes they list
 * and fall back to the default for the rest. The focus helpers work as a pair for mouse enter and
 * leave, and both act only while the parent form is active.
 */
#include "overlay_support.h"

#include "vcl/forms.h"

namespace display {

void CanvasPainter::FillRect(int left, int top, int right, int bottom, Colour c)
{
    c_->Brush()->SetStyle(vcl::bsSolid);
    c_->Brush()->SetColor(c);
    c_->FillRect(vcl::Rect(left, top, right, bottom));
}

void CanvasPainter::Line(int x0, int y0, int x1, int y1, Colour c)
{
    c_->Pen()->SetMode(vcl::pmCopy);
    c_->Pen()->SetStyle(vcl::psSolid);
    c_->Pen()->SetColor(c);
    c_->MoveTo(x0, y0);
    c_->LineTo(x1, y1);
}

void CanvasPainter::Pixel(int x, int y, Colour c)
{
    c_->SetPixel(x, y, c);
}

vcl::TCursor ToCursor(Pointer p)
{
    switch (p) {
    case Pointer::SizeNS:
        return vcl::crSizeNS;
    case Pointer::VSplit:
        return vcl::crVSplit;
    case Pointer::HSplit:
        return vcl::crHSplit;
    case Pointer::SizeAll:
        return vcl::crSizeAll;
    case Pointer::None:
        return vcl::crNone;
    case Pointer::Default:
        break;
    }
    return vcl::crDefault;
}

Pointer FromCursor(vcl::TCursor c)
{
    switch (c) {
    case vcl::crSizeNS:
        return Pointer::SizeNS;
    case vcl::crVSplit:
        return Pointer::VSplit;
    case vcl::crHSplit:
        return Pointer::HSplit;
    case vcl::crSizeAll:
        return Pointer::SizeAll;
    case vcl::crNone:
        return Pointer::None;
    // Several cursors collapse into Default here, so a cursor sent through FromCursor and back
    // through ToCursor can come out as crDefault.
    default:
        return Pointer::Default;
    }
}

void SetScreenPointer(Pointer p)
{
    if (vcl::Screen != nullptr)
        vcl::Screen->SetCursor(ToCursor(p));
}

bool ParentFormActive(vcl::TControl* c)
{
    vcl::TForm* f = vcl::GetParentForm(c);
    return f != nullptr && f->Active();
}

void TakeFocusOnMouseEnter(vcl::TWinControl* c)
{
    // CanFocus comes first because SetFocus in the VCL raises an exception on a hidden or disabled
    // window.
    if (!(c->ComponentState() & vcl::csDesigning) && ParentFormActive(c) && c->CanFocus())
        c->SetFocus();
}

void ReturnFocusOnMouseLeave(vcl::TWinControl* c)
{
    // Focus is handed back only if this control still holds it, so focus that has already moved
    // elsewhere stays there.
    if (ParentFormActive(c) && c->Focused() && c->Parent() != nullptr && c->Parent()->CanFocus())
        c->Parent()->SetFocus();
}

bool ParentFormMinimised(vcl::TControl* c)
{
    vcl::TForm* f = vcl::GetParentForm(c);
    return f != nullptr && f->WindowState() == vcl::wsMinimized;
}

} // namespace display
