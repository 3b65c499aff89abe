/*
 * Computes pixel boxes for an LED and for the four boxes of a readout bar, and paints a small
 * trigger symbol. The functions keep no state between calls: each takes sizes and returns a
 * struct, or draws on the painter it is given. The bar layout settles the widths before the lefts,
 * because each left is built from the box before it.
 */
#include "readout_layout.h"

#include <algorithm>
#include <cmath>

namespace display {

LedShapes ArrangeLed(int w, int h, int ring)
{
    LedShapes s;
    BoxRect& b = s.bulb;
    if (ring == -1) {
        b.left = h / 4;
        b.top = w / 4;
        b.height = h - 2 * b.top - 1;
        b.width = w - 2 * b.left - 1;
    } else if (ring == 0) {
        b = {0, 0, w, h};
    } else {
        b = {ring, ring, w - 2 * ring - 1, h - 2 * ring - 1};
    }
    // Taken from the finished bulb, so it follows any ring width. A ring of 2 on a 20 x 20 LED
    // gives a 15 x 15 bulb at (2, 2) and a 3 x 3 highlight at (5, 5).
    s.highlight = {b.width / 6 + b.left + 1, b.height / 6 + b.top + 1, b.width / 4, b.height / 4};
    return s;
}

ArcPoints LedShadowArc(int w, int h)
{
    // 120 and 150 degrees in radians.
    const double a120 = 2.0943951023931953, a150 = 2.6179938779914944;
    const double rx = (w - 2) / 2.0, ry = (h - 2) / 2.0;
    return {static_cast<int>(std::trunc(rx * -std::cos(a120))),
            static_cast<int>(std::trunc(ry * (1 - std::sin(a120)))),
            static_cast<int>(std::trunc(rx * (-1 - std::cos(a150)))),
            static_cast<int>(std::trunc(ry * (1 - std::sin(a150))))};
}

ReadoutBoxes LayoutReadoutBoxes(int barWidth, int displayWidth, const std::array<int, 4>& needs)
{
    ReadoutBoxes r;
    int sum = 0;
    for (int b : kReadoutBaseWidths)
        sum += b;
    // The 5 pixels are the 2 before the first box and the 3 gaps between boxes. The base widths
    // sum to 390, so a displayWidth of 425 gives 10; below 393 the result is negative and the
    // boxes shrink.
    r.extra = (displayWidth - sum - 5) / 3; // toward zero, as integer division is
    // The first box takes no part in the sharing: a need above 30 moves the others to the right.
    r.width[0] = std::max(kReadoutBaseWidths[0], needs[0]);
    for (std::size_t i = 1; i < 4; ++i)
        r.width[i] = kReadoutBaseWidths[i] + r.extra;
    // Boxes too narrow for their texts take their need; the others share the
    // rest of the span, base width plus an equal share, as long as that share
    // still holds their own texts (else they take their need as well).
    int span = 0;
    for (std::size_t i = 1; i < 4; ++i)
        span += r.width[i];
    std::array<bool, 4> fixed {};
    // A repeat needs a newly fixed box and none is freed again, so the loop ends. With an extra of
    // 10 the span is 390; a need of 141 in box 1 fixes it, and the next pass splits 249 - 243 = 6
    // into 3 each: 141 + 129 + 120 = 390.
    for (bool changed = true; changed;) {
        changed = false;
        int rest = span, baseOfFree = 0, free = 0;
        for (std::size_t i = 1; i < 4; ++i) {
            if (fixed[i]) {
                rest -= needs[i];
            } else {
                baseOfFree += kReadoutBaseWidths[i];
                ++free;
            }
        }
        if (free == 0)
            break;
        const int share = (rest - baseOfFree) / free;
        for (std::size_t i = 1; i < 4; ++i) {
            if (fixed[i])
                continue;
            r.width[i] = kReadoutBaseWidths[i] + share;
            if (r.width[i] < needs[i]) {
                fixed[i] = true;
                changed = true;
            }
        }
    }
    // A fixed box still holds the share that proved too narrow.
    for (std::size_t i = 1; i < 4; ++i)
        if (fixed[i])
            r.width[i] = needs[i];
    r.left[0] = (barWidth - displayWidth) / 2 + 2;
    for (std::size_t i = 1; i < 4; ++i)
        r.left[i] = r.left[i - 1] + r.width[i - 1] + 1;
    return r;
}

void DrawTrigKindSymbol(FigurePainter& p, TTrigKind kind, int w, int h, Colour back, Colour ink)
{
    const int m = w / 2;
    if (w != 0 && h != 0)
        p.FillRect(0, 0, w, h, back);
    // Mirrors a pixel about the centre column, which keeps the arrow heads symmetric.
    auto both = [&](int dx, int y, Colour c) {
        p.Pixel(m - dx, y, c);
        p.Pixel(m + dx, y, c);
    };
    switch (kind) {
    case tkRising:
        p.Line(m, 0, w - 1, 0, ink);
        p.Line(m, h - 1, 1, h - 1, ink);
        p.Line(m, 0, m, h - 1, ink);
        both(1, 2, ink);
        both(1, 3, ink);
        break;
    case tkFalling:
        p.Line(m, 0, 1, 0, ink);
        p.Line(m, h - 1, w - 1, h - 1, ink);
        p.Line(m, 0, m, h - 1, ink);
        both(1, h - 3, ink);
        both(1, h - 4, ink);
        break;
    case tkInWindow:
        for (int y = 0; y < h; ++y)
            p.Pixel(m, y, ink);
        // The outermost rows are the widest, so both heads point inward; tkOutWindow reverses the
        // rows and they point outward.
        both(1, 1, ink);
        both(1, 2, back);
        both(2, 2, back);
        both(1, 0, ink);
        both(2, 0, ink);
        both(1, h - 2, ink);
        both(1, h - 3, back);
        both(2, h - 3, back);
        both(1, h - 1, ink);
        both(2, h - 1, ink);
        break;
    case tkOutWindow:
        for (int y = 0; y < h; ++y)
            p.Pixel(m, y, ink);
        both(1, 1, ink);
        both(1, 0, back);
        both(2, 0, back);
        both(1, 2, ink);
        both(2, 2, ink);
        both(1, h - 2, ink);
        both(1, h - 1, back);
        both(2, h - 1, back);
        both(1, h - 3, ink);
        both(2, h - 3, ink);
        break;
    default:
        break; // other kinds show an empty box
    }
}

} // namespace display
