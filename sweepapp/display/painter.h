// The few drawing calls the overlay figures need, so that the figures can be
// drawn on a control's canvas or, in tests, on a plain pixel grid.
#pragma once

#include <cstdint>

namespace display {

using Colour = std::int32_t; // 0x00BBGGRR, as the canvas takes it

class FigurePainter {
public:
    virtual ~FigurePainter() = default;
    // Fills [left, right) x [top, bottom).
    virtual void FillRect(int left, int top, int right, int bottom, Colour c) = 0;
    // A pen line from (x0, y0) to (x1, y1); the end point is not painted.
    virtual void Line(int x0, int y0, int x1, int y1, Colour c) = 0;
    virtual void Pixel(int x, int y, Colour c) = 0;
};

// Pointer shapes the overlays ask for; the controls map them onto the platform.
enum class Pointer { Default, SizeNS, VSplit, HSplit, SizeAll, None };

} // namespace display
