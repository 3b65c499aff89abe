#include "compldis_layout.h"

#include <algorithm>

namespace display {

namespace {

// Places of an axis in the table of visible axes.
enum Place : char {
    kKeep = 0, // not named by the table: stays where it is
    kL0,       // outer left
    kL2,       // inner left
    kR0,       // outer right
    kR1,       // inner right
};

// Places of a trigger symbol in that table.
enum TrigPlace : char {
    kDefault = 0, // the default place beside the panel
    kLeftOfS,
    kRightOfS,
    kAfterOuterLeftAxis, // just right of the axis at the outer left
    kBeforeOuterRight,   // just left of the axis at the outer right
};

struct Row {
    std::array<Place, 4> axis;
    std::array<TrigPlace, 4> trig;
};

// Indexed by the mask of visible axes (axis 1 = 1, axis 2 = 2, axis 3 = 4, axis 4 = 8).
// Mask 2 (axis 2 alone) has a second form, chosen in LayOutCompleteDisplay.
constexpr std::array<Row, 16> kTable {{
    {{kKeep, kKeep, kKeep, kKeep}, {kDefault, kDefault, kDefault, kDefault}},              // none
    {{kL0, kR0, kR0, kR0}, {kLeftOfS, kDefault, kDefault, kDefault}},                      // 1
    {{kL0, kR0, kR0, kR0}, {kDefault, kLeftOfS, kDefault, kDefault}},                      // 2
    {{kL0, kR0, kR0, kR0}, {kLeftOfS, kRightOfS, kDefault, kDefault}},                     // 1 2
    {{kR0, kR0, kL0, kR0}, {kDefault, kDefault, kLeftOfS, kDefault}},                      // 3
    {{kL0, kKeep, kR0, kKeep}, {kLeftOfS, kDefault, kRightOfS, kDefault}},                 // 1 3
    {{kKeep, kL0, kR0, kKeep}, {kDefault, kLeftOfS, kRightOfS, kDefault}},                 // 2 3
    {{kL0, kL2, kR0, kKeep}, {kAfterOuterLeftAxis, kLeftOfS, kRightOfS, kDefault}},        // 1 2 3
    {{kR0, kR0, kR0, kL0}, {kDefault, kDefault, kDefault, kLeftOfS}},                      // 4
    {{kL0, kKeep, kKeep, kR0}, {kLeftOfS, kDefault, kDefault, kRightOfS}},                 // 1 4
    {{kKeep, kL0, kKeep, kR0}, {kDefault, kLeftOfS, kDefault, kRightOfS}},                 // 2 4
    {{kL0, kL2, kKeep, kR0}, {kAfterOuterLeftAxis, kLeftOfS, kDefault, kRightOfS}},        // 1 2 4
    {{kKeep, kKeep, kL0, kR0}, {kDefault, kDefault, kLeftOfS, kRightOfS}},                 // 3 4
    {{kL0, kKeep, kL2, kR0}, {kAfterOuterLeftAxis, kDefault, kLeftOfS, kRightOfS}},        // 1 3 4
    {{kKeep, kL0, kL2, kR0}, {kDefault, kAfterOuterLeftAxis, kLeftOfS, kRightOfS}},        // 2 3 4
    {{kL0, kL2, kR1, kR0}, {kAfterOuterLeftAxis, kLeftOfS, kRightOfS, kBeforeOuterRight}}, // all
}};

} // namespace

TCompleteLayout LayOutCompleteDisplay(const TCompleteLayoutInput& in)
{
    TCompleteLayout out;
    const int W = in.Width;
    const int w1 = in.AxisWidth[0];
    const int ts = in.TrigWidth[0];
    const int L0 = 0, L2 = w1 + ts + 2, R0 = W - w1, R1 = R0 - ts - w1 - 2;

    // Every axis is as high as whole divisions allow: 8k + 2 pixels between its end labels.
    int count = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const int lh = in.AxisLabelHeight[i];
        // On the smallest displays the panel's minimum height wins over the room left.
        const int k = std::max((in.Height - in.StripHeight - lh) / 8, (kGraphMinHeight - 2 + 7) / 8);
        out.AxisHeight[i] = k * 8 + lh + 2;
        out.AxisDisplayHeight[i] = k * 8 + 2;
        if (in.AxisVisible[i]) {
            out.VisibleAxes |= 1 << i;
            ++count;
        }
    }

    Row row = kTable[static_cast<std::size_t>(out.VisibleAxes)];
    if (out.VisibleAxes == 2 && in.NrChannels > 2 && in.ScreenInYt)
        row.axis = {kR0, kL0, kR0, kR0};
    if (in.HorAxisInXY)
        row.axis = {kL0, kR0, kR0, kR0};
    for (std::size_t i = 0; i < 4; ++i) {
        switch (row.axis[i]) {
        case kL0:
            out.AxisLeft[i] = L0;
            break;
        case kL2:
            out.AxisLeft[i] = L2;
            break;
        case kR0:
            out.AxisLeft[i] = R0;
            break;
        case kR1:
            out.AxisLeft[i] = R1;
            break;
        default:
            out.AxisLeft[i] = in.AxisLeft[i];
            break;
        }
    }

    // The horizontal axis: its divisions span N whole division widths plus 2.
    const int n = std::max(1, in.NumberHorDivs);
    int available = 0;
    if (in.RealTimeLabels) {
        available = W - 4;
    } else {
        const int k = in.HorAxisInXY ? 3 : count == 3 ? 5 : count == 4 ? 7 : 3;
        available = W - (k * w1) / 2;
    }
    const int l1 = in.HorLabelWidth;
    // Whole division widths, but never fewer pixels than the graph panel accepts.
    const int division = std::max((available - l1) / n, (kGraphMinWidth - 2 + n - 1) / n);
    const int horWidth = l1 + n * division + 2;
    int horLeft = W / 2 - horWidth / 2;
    if (count == 3)
        horLeft += (w1 + ts) / 2;
    out.HorAxis = vcl::Bounds(horLeft, 0, horWidth, in.HorAxisHeight);
    out.HorDisplayWidth = horWidth - l1;

    // The graph panel under the divisions of both axes.
    std::size_t first = 0;
    while (first < 4 && !in.AxisVisible[first])
        ++first;
    if (first == 4)
        first = 0;
    int screenLeft = (W - out.HorDisplayWidth) / 2;
    if (count == 3)
        screenLeft += w1 / 2;
    if (count == 0)
        screenLeft = horLeft;
    const int screenTop = (out.AxisHeight[first] - out.AxisDisplayHeight[first]) / 2;
    out.Screen = vcl::Bounds(screenLeft, screenTop, out.HorDisplayWidth, out.AxisDisplayHeight[first]);

    // Trigger symbols: 1 and 3 left of the panel, 2 and 4 right of it, unless the table says
    // otherwise.
    const vcl::TRect& S = out.Screen;
    for (std::size_t i = 0; i < 4; ++i) {
        const int w = in.TrigWidth[i];
        const int leftOfS = S.Left - w - 1, rightOfS = S.Right + 1;
        int left = i % 2 == 0 ? leftOfS : rightOfS;
        switch (row.trig[i]) {
        case kLeftOfS:
            left = leftOfS;
            break;
        case kRightOfS:
            left = rightOfS;
            break;
        case kAfterOuterLeftAxis:
            // The axis at the outer left is axis 1, or axis 2 when axis 1 is hidden.
            left = L0 + (out.VisibleAxes & 1 ? w1 : in.AxisWidth[1]) + 1;
            break;
        case kBeforeOuterRight:
            left = R0 - ts - 1;
            break;
        default:
            break;
        }
        out.Trig[i] = vcl::Bounds(left, S.Top, w, S.Height());
    }
    return out;
}

} // namespace display
