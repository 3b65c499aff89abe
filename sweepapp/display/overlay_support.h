// Glue between the overlay logic and the GUI layer: a figure painter over a
// canvas and the mapping of pointer shapes onto the layer's cursors.
#pragma once

#include "painter.h"
#include "vcl/controls.h"
#include "vcl/graphics.h"

namespace display {

class CanvasPainter : public FigurePainter {
public:
    explicit CanvasPainter(vcl::TCanvas* canvas) : c_(canvas) { }
    void FillRect(int left, int top, int right, int bottom, Colour c) override;
    void Line(int x0, int y0, int x1, int y1, Colour c) override;
    void Pixel(int x, int y, Colour c) override;

private:
    vcl::TCanvas* c_;
};

vcl::TCursor ToCursor(Pointer p);
Pointer FromCursor(vcl::TCursor c);

// The screen-wide pointer (hidden while a line follows the mouse).
void SetScreenPointer(Pointer p);
// The form that holds the control is the active one.
bool ParentFormActive(vcl::TControl* c);
// A control that takes the arrow keys while the pointer is over it: on CM_MOUSEENTER it
// takes the focus when its form is the active one, on CM_MOUSELEAVE it hands the focus
// back to its parent.
void TakeFocusOnMouseEnter(vcl::TWinControl* c);
void ReturnFocusOnMouseLeave(vcl::TWinControl* c);
// The form that holds the control is minimised (nothing to draw on).
bool ParentFormMinimised(vcl::TControl* c);

// Text the inherited properties read that these controls do not support.
inline constexpr const char* kNotSupported = "nvt";

} // namespace display
