// The arithmetic of comment memos, without any window: where a leader line starts on a
// frame, the corners of its arrow head, the side a line end is nearest to, the frame's size
// factors, the dialog and INI text forms, and the colour index the colour dialog works with.
#pragma once

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "vcl/graphics.h"
#include "vcl/types.h"

namespace display {

enum TEndPointShape { epsNone, epsCircle, epsSquare, epsTriangle, epsArrow };
enum TStartPoint { spNone, spLeft, spTop, spRight, spBottom };

// Where the leader line starts on a frame at (L, T) of W x H; spNone keeps `current`.
vcl::TPoint LineStartOf(TStartPoint where, int L, int T, int W, int H, vcl::TPoint current);

// The two back corners of an arrow head at the end (ex, ey) of a line of vector (lw, lh),
// u being the pen width: 8u back along the line and 4u to either side.
std::pair<vcl::TPoint, vcl::TPoint> ArrowCorners(int ex, int ey, int lw, int lh, int u);

// The middle of side 1 (left), 2 (top), 3 (right) or 4 (bottom) of a frame, as the memo layer
// re-attaches leader lines to it.
vcl::TPoint SideMiddle(int side, int L, int T, int W, int H);
// The side whose middle is nearest to `end`; on equal distances the lower number wins.
int NearestSide(vcl::TPoint end, int L, int T, int W, int H);

// A leader line re-attached to the side of its frame nearest to its end: the end stays where
// it is, the line starts on the nearest side (the side judged by its middle, the vector taken
// from where LineStartOf puts the line's start). Side 0 (no line) stays as it is.
struct TLeaderLine {
    int Side = 0;  // 0 none, 1 left, 2 top, 3 right, 4 bottom
    int Width = 0; // vector from the side's middle to the end
    int Height = 0;
    friend bool operator==(const TLeaderLine&, const TLeaderLine&) = default;
};
TLeaderLine ReattachLeaderLine(TLeaderLine line, int L, int T, int W, int H);

// A frame dragged to `wanted` stays inside the panel: left and top at least 1, right and
// bottom edges inside.
int KeepFrameInside(int wanted, int size, int panelSize);

// The text dialog's form of a caption: each line followed by "|".
std::string CaptionToDialogText(const std::vector<std::string>& lines);
// Back from the dialog: the parts before each "|"; text after the last "|" is dropped.
std::vector<std::string> DialogTextToCaption(const std::string& text);

// "Font style" in a memo section: the words of the styles present, each followed by a space.
std::string FontStyleText(vcl::TFontStyles styles);
// Each style whose word occurs anywhere in the text, in any letter case.
vcl::TFontStyles FontStyleFromText(const std::string& text);

// The index of a colour among the 16 basic colours; a colour that is not one of them gives
// the index of the nearest (by the sum of squared channel differences).
int BasicColorIndex(vcl::TColor color);

} // namespace display
