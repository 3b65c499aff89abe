// Where the composite display puts its children on every resize: the vertical axes by which
// of them are visible, the horizontal axis and the graph panel so that every grid division is
// a whole number of pixels, and the trigger symbols beside the panel. Plain arithmetic on the
// children's sizes, so the layout table is tested without windows.
#pragma once

#include <array>

#include "vcl/types.h"

namespace display {

// What the layout reads of the display and its children. Axis and symbol arrays are indexed
// 0..3 for axis or symbol 1..4.
struct TCompleteLayoutInput {
    int Width = 311; // the display's size (at least 311 x 134)
    int Height = 134;
    int StripHeight = 14; // the strip at the bottom that holds the horizontal axis
    std::array<bool, 4> AxisVisible {};
    std::array<int, 4> AxisWidth {};
    std::array<int, 4> AxisLabelHeight {}; // height of each axis' labels
    std::array<int, 4> AxisLeft {};        // current places: kept where the table says nothing
    std::array<int, 4> TrigWidth {};
    std::array<int, 4> TrigLeft {};
    int NrChannels = 0;
    bool ScreenInYt = true;      // the graph panel shows time (not XY)
    bool HorAxisInXY = false;    // the horizontal axis labels volts
    bool RealTimeLabels = false; // the horizontal axis shows dates and times
    int NumberHorDivs = 10;
    int HorLabelWidth = 0; // width of the horizontal axis' label 1
    int HorAxisHeight = 14;
};

struct TCompleteLayout {
    std::array<int, 4> AxisLeft {};
    std::array<int, 4> AxisHeight {};
    std::array<int, 4> AxisDisplayHeight {}; // the span of the eight divisions: 8k + 2
    vcl::TRect HorAxis;                      // inside the strip
    int HorDisplayWidth = 0;                 // the span of the divisions: N d + 2
    vcl::TRect Screen;                       // the graph panel
    std::array<vcl::TRect, 4> Trig;
    int VisibleAxes = 0; // bit 0 for axis 1 .. bit 3 for axis 4
};

// The smallest size the display takes.
inline constexpr int kMinCompleteWidth = 311;
inline constexpr int kMinCompleteHeight = 134;
// The graph panel refuses to be smaller; the layout never asks less of it.
inline constexpr int kGraphMinWidth = 200;
inline constexpr int kGraphMinHeight = 100;

TCompleteLayout LayOutCompleteDisplay(const TCompleteLayoutInput& in);

} // namespace display
