// Geometry of the LED and of the readout bar, and the small trigger-kind
// symbol of the bar: plain arithmetic, kept apart from the controls.
#pragma once

#include <array>

#include "global.h"
#include "painter.h"

namespace display {

struct BoxRect {
    int left = 0, top = 0, width = 0, height = 0;
    friend bool operator==(const BoxRect&, const BoxRect&) = default;
};

// Bulb and highlight of an LED of W x H pixels with the given ring width
// (-1 automatic, 0 no ring).
struct LedShapes {
    BoxRect bulb, highlight;
};
LedShapes ArrangeLed(int width, int height, int ringWidth);
// Start and end points of the ring's shadow arc over (1, 1, W - 2, H - 2).
struct ArcPoints {
    int x3, y3, x4, y4;
};
ArcPoints LedShadowArc(int width, int height);

// The boxes of the readout bar: Bevel1 (LED), Bevel2, Bevel3, Bevel5 (texts),
// their lefts and widths for a bar of barWidth pixels centring displayWidth.
// Each box is its base width plus an equal share of what displayWidth leaves.
// `needs` are the widths the texts of each box take (0: none): a box whose
// share is narrower than that gets its need, and the others share what is
// left (never below their own need), so that no text runs into the next box.
// Texts wider than the whole span widen it to the right.
inline constexpr std::array<int, 4> kReadoutBaseWidths = {30, 117, 126, 117};
struct ReadoutBoxes {
    std::array<int, 4> left {}; // Bevel1, Bevel2, Bevel3, Bevel5
    std::array<int, 4> width {};
    int extra = 0;
};
ReadoutBoxes LayoutReadoutBoxes(int barWidth, int displayWidth, const std::array<int, 4>& needs = {});

// The trigger-kind symbol of the readout bar in a w x h box.
void DrawTrigKindSymbol(FigurePainter& p, TTrigKind kind, int w, int h, Colour back, Colour ink);

} // namespace display
