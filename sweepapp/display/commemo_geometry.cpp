/*
 * Works out the numbers behind a memo's frame, leader line and arrow head, and converts captions,
 * font styles and colours between forms. The functions keep no state between calls. The leader
 * line functions build on each other: ReattachLeaderLine turns a stored vector into an end point,
 * lets NearestSide compare the SideMiddle points, and measures the vector again from LineStartOf.
 */
#include "commemo_geometry.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "global.h"

namespace display {

// The 2 taken off W and H keeps the start inside the edge: a 20 by 20 frame at (0, 0) gives (18,
// 9) for spRight and (9, 18) for spBottom.
vcl::TPoint LineStartOf(TStartPoint where, int L, int T, int W, int H, vcl::TPoint current)
{
    switch (where) {
    case spLeft:
        return {L, T + (H - 2) / 2};
    case spTop:
        return {L + (W - 2) / 2, T};
    case spRight:
        return {L + W - 2, T + (H - 2) / 2};
    case spBottom:
        return {L + (W - 2) / 2, T + H - 2};
    default:
        return current;
    }
}

std::pair<vcl::TPoint, vcl::TPoint> ArrowCorners(int ex, int ey, int lw, int lh, int u)
{
    // A flat line is handled apart because the slope below divides by lh. A line of zero length
    // also lands here and gets a head pointing right.
    if (lh == 0) {
        const int k = lw < 0 ? 8 : -8;
        return {{ex + k * u, ey - 4 * u}, {ex + k * u, ey + 4 * u}};
    }
    if (lw == 0) {
        const int k = lh < 0 ? 8 : -8;
        return {{ex - 4 * u, ey + k * u}, {ex + 4 * u, ey + k * u}};
    }
    const double a = std::atan(static_cast<double>(lw) / lh) * 180 / M_PI;
    // atan covers only half a turn, so the sign of lw picks the other half. For (3, 4) a is about
    // 36.9 and e 306.9, which puts the base of the head at (ex - 4.8u, ey - 6.4u), 8u back along
    // the line; the sine is added because y grows downwards.
    const double e = (a < 0 && lw >= 0) || (a >= 0 && lw < 0) ? a + 90 : a + 270;
    const double g = e * M_PI / 180;
    const double bx = ex - 8 * u * std::cos(g), by = ey + 8 * u * std::sin(g);
    const auto corner = [&](double turn) {
        return vcl::TPoint {Round32(bx - 4 * u * std::cos(g + turn)),
                            Round32(by + 4 * u * std::sin(g + turn))};
    };
    return {corner(M_PI / 2), corner(-M_PI / 2)};
}

vcl::TPoint SideMiddle(int side, int L, int T, int W, int H)
{
    switch (side) {
    case 1:
        return {L, T + H / 2};
    case 2:
        return {L + W / 2, T};
    case 3:
        return {L + W, T + H / 2};
    default:
        return {L + W / 2, T + H};
    }
}

int NearestSide(vcl::TPoint end, int L, int T, int W, int H)
{
    int best = 1;
    double bestLength = std::numeric_limits<double>::infinity();
    for (int side = 1; side <= 4; ++side) {
        const vcl::TPoint m = SideMiddle(side, L, T, W, H);
        const double length = std::hypot(double(end.X) - m.X, double(end.Y) - m.Y);
        if (length < bestLength) {
            best = side;
            bestLength = length;
        }
    }
    return best;
}

TLeaderLine ReattachLeaderLine(TLeaderLine line, int L, int T, int W, int H)
{
    if (line.Side < 1 || line.Side > 4)
        return line;
    // The vector runs from where the memo draws the line's start, a pixel inside the frame's
    // edge; measuring it from the side's middle instead would move the end by that pixel each
    // time the line changes sides.
    const vcl::TPoint start = LineStartOf(static_cast<TStartPoint>(line.Side), L, T, W, H, {});
    // With a 100 by 50 frame at (0, 0), side 1 and vector (150, 0), the start is (0, 24) and the
    // end (150, 24). Side 3 is nearest, its start is (98, 24), and the result is side 3 with
    // vector (52, 0).
    const vcl::TPoint end {start.X + line.Width, start.Y + line.Height};
    const int side = NearestSide(end, L, T, W, H);
    const vcl::TPoint m = LineStartOf(static_cast<TStartPoint>(side), L, T, W, H, {});
    return {side, end.X - m.X, end.Y - m.Y};
}

int KeepFrameInside(int wanted, int size, int panelSize)
{
    if (wanted <= 0)
        return 1;
    // A wanted position of 90 with size 20 in a panel of 100 becomes 79, so the far edge ends at
    // 99.
    if (wanted + size >= panelSize)
        return panelSize - size - 1;
    return wanted;
}

std::string CaptionToDialogText(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "|";
    return text;
}

std::vector<std::string> DialogTextToCaption(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t bar = text.find('|'); bar != std::string::npos; bar = text.find('|', start)) {
        lines.push_back(text.substr(start, bar - start));
        start = bar + 1;
    }
    return lines;
}

namespace {

struct StyleWord {
    vcl::TFontStyle style;
    const char* word;
};
// Both directions use this table; changing a word would stop FontStyleFromText from recognising
// styles already written with the old one.
constexpr std::array<StyleWord, 4> kStyleWords {{{vcl::fsBold, "Bold"},
                                                 {vcl::fsStrikeOut, "Strikeout"},
                                                 {vcl::fsItalic, "Italic"},
                                                 {vcl::fsUnderline, "Underline"}}};

std::string Upper(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

std::string FontStyleText(vcl::TFontStyles styles)
{
    std::string text;
    for (const StyleWord& w : kStyleWords)
        if (styles.Contains(w.style))
            text += std::string(w.word) + " ";
    return text;
}

vcl::TFontStyles FontStyleFromText(const std::string& text)
{
    const std::string upper = Upper(text);
    vcl::TFontStyles styles;
    for (const StyleWord& w : kStyleWords)
        if (upper.find(Upper(w.word)) != std::string::npos)
            styles << w.style;
    return styles;
}

int BasicColorIndex(vcl::TColor color)
{
    const vcl::TColor c = vcl::ColorToRGB(color);
    int best = 0;
    long bestDistance = std::numeric_limits<long>::max();
    for (std::size_t i = 0; i < BasicColors.size(); ++i) {
        const vcl::TColor b = BasicColors[i];
        const long dr = long(vcl::GetRValue(c)) - vcl::GetRValue(b);
        const long dg = long(vcl::GetGValue(c)) - vcl::GetGValue(b);
        const long db = long(vcl::GetBValue(c)) - vcl::GetBValue(b);
        const long d = dr * dr + dg * dg + db * db;
        // An exact match has distance 0 and cannot be replaced; on equal distances the lower index
        // stays.
        if (d < bestDistance) {
            best = static_cast<int>(i);
            bestDistance = d;
        }
    }
    return best;
}

} // namespace display
