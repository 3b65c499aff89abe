/*
 * Draws VCL-style lines, shapes, text and images into the 32-bit pixels of a QImage that the
 * canvas points to but does not own. Callers pass canvas coordinates; drawing adds the origin,
 * clips to both the attached clip and the image, changes the pixels and then reports the touched
 * area to OnDrawn in image coordinates. One-pixel lines are rasterised here, while wide lines and
 * outlined shapes are painted by Qt into a scratch layer and merged using the pen mode. Pen, brush
 * and font report real changes through OnChange. A bitmap owns its image and canvas, and attaches
 * them again whenever the image is replaced.
 */
#include "vcl/graphics.h"
#include "vcl/winapi.h"

#include "qstring_p.h"
#include "textmetrics_p.h"

#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QPolygon>

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>

namespace vcl {

namespace {

// Classic grey scheme for the system colours, indexed by the low byte.
TColor systemColor(int index)
{
    // The literals hold blue in the high byte and red in the low one, so 0x800000 is dark blue and
    // 0xE1FFFF a pale yellow. An index without a case falls back to silver.
    switch (index) {
    case 0:
        return 0xC8C8C8; // scroll bar
    case 1:
        return 0x808000; // desktop
    case 2:
        return 0x800000; // active caption
    case 3:
        return 0x808080; // inactive caption
    case 4:
        return clSilver; // menu
    case 5:
        return clWhite; // window
    case 6:
        return clBlack; // window frame
    case 7:
        return clBlack; // menu text
    case 8:
        return clBlack; // window text
    case 9:
        return clWhite; // caption text
    case 13:
        return 0x800000; // highlight
    case 14:
        return clWhite; // highlight text
    case 15:
        return clSilver; // button face
    case 16:
        return clGray; // button shadow
    case 17:
        return clGray; // grey text
    case 18:
        return clBlack; // button text
    case 20:
        return clWhite; // button highlight
    case 21:
        return clBlack; // 3D dark shadow
    case 22:
        return 0xDFDFDF; // 3D light
    case 23:
        return clBlack; // tooltip text
    case 24:
        return 0xE1FFFF; // tooltip background
    default:
        return clSilver;
    }
}

Qt::PenStyle qtPenStyle(TPenStyle s)
{
    switch (s) {
    case psDash:
        return Qt::DashLine;
    case psDot:
        return Qt::DotLine;
    case psDashDot:
        return Qt::DashDotLine;
    case psDashDotDot:
        return Qt::DashDotDotLine;
    case psClear:
        return Qt::NoPen;
    default:
        return Qt::SolidLine;
    }
}

Qt::BrushStyle qtBrushStyle(TBrushStyle s)
{
    switch (s) {
    case bsClear:
        return Qt::NoBrush;
    case bsHorizontal:
        return Qt::HorPattern;
    case bsVertical:
        return Qt::VerPattern;
    case bsFDiagonal:
        return Qt::FDiagPattern;
    case bsBDiagonal:
        return Qt::BDiagPattern;
    case bsCross:
        return Qt::CrossPattern;
    case bsDiagCross:
        return Qt::DiagCrossPattern;
    default:
        return Qt::SolidPattern;
    }
}

// On/off run lengths of the one-pixel pen styles, starting with "on".
const std::vector<int>& dashPattern(TPenStyle s)
{
    // Each list has an even number of entries, so a pattern ends on a gap and the next repeat
    // starts with "on" again. The empty list stands for a solid line.
    static const std::vector<int> solid {};
    static const std::vector<int> dash {6, 2};
    static const std::vector<int> dot {1, 1};
    static const std::vector<int> dashDot {6, 2, 1, 2};
    static const std::vector<int> dashDotDot {6, 2, 1, 2, 1, 2};
    switch (s) {
    case psDash:
        return dash;
    case psDot:
        return dot;
    case psDashDot:
        return dashDot;
    case psDashDotDot:
        return dashDotDot;
    default:
        return solid;
    }
}

// Tells whether the pixel at this distance along the line is drawn, by walking the runs until the
// phase falls inside one; even positions are "on". With dash {6, 2}, phase 7 skips the first run,
// leaves 1, lands in the second run and is off, while phase 8 wraps to 0 and is on. The phase must
// not be negative.
bool patternOn(const std::vector<int>& pattern, int phase)
{
    // This test also protects the modulo below from a zero total.
    if (pattern.empty())
        return true;
    int total = 0;
    for (int n : pattern)
        total += n;
    int p = phase % total;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (p < pattern[i])
            return i % 2 == 0;
        p -= pattern[i];
    }
    return true;
}

} // namespace

TColor ColorToRGB(TColor color)
{
    // Negative values are system colours, and only their low byte counts. The -1 that Pixel
    // returns for a point outside the clip therefore resolves to index 255 and comes out as
    // silver.
    if (color < 0)
        return systemColor(color & 0xFF);
    // The special values have to be recognised before the mask at the end, which would strip their
    // upper bits and turn them into ordinary colours.
    if (color == clNone)
        return clBlack;
    if (color == clDefault)
        return systemColor(5);
    return color & 0x00FFFFFF;
}

QColor ColorToQColor(TColor color)
{
    const TColor rgb = ColorToRGB(color);
    return QColor(GetRValue(rgb), GetGValue(rgb), GetBValue(rgb));
}

TColor QColorToColor(const QColor& color)
{
    const QColor c = color.toRgb();
    return RGB(Byte(c.red()), Byte(c.green()), Byte(c.blue()));
}

// Swaps red and blue on the way from TColor to the image's pixel layout and sets the top byte.
// Pure red, 0x0000FF as a TColor, becomes 0xFFFF0000. System and special colours are resolved
// first.
std::uint32_t ColorToPixel(TColor color)
{
    const TColor rgb = ColorToRGB(color);
    return 0xFF000000u | (std::uint32_t(GetRValue(rgb)) << 16) | (std::uint32_t(GetGValue(rgb)) << 8)
        | std::uint32_t(GetBValue(rgb));
}

// Inverse of ColorToPixel for plain colours; the top byte is dropped, so 0xFFFF0000 gives
// 0x0000FF.
TColor PixelToColor(std::uint32_t pixel)
{
    return RGB(Byte((pixel >> 16) & 0xFF), Byte((pixel >> 8) & 0xFF), Byte(pixel & 0xFF));
}

// ---------------------------------------------------------------- pen, brush, font

void TGraphicsObject::Changed()
{
    if (OnChange)
        OnChange(this);
}

void TPen::SetColor(TColor v)
{
    if (v != color_) {
        color_ = v;
        Changed();
    }
}
void TPen::SetWidth(int v)
{
    // Clamped before the comparison, so setting width 0 on a pen of width 1 is no change and sends
    // no notification.
    v = std::max(v, 1);
    if (v != width_) {
        width_ = v;
        Changed();
    }
}
void TPen::SetStyle(TPenStyle v)
{
    if (v != style_) {
        style_ = v;
        Changed();
    }
}
void TPen::SetMode(TPenMode v)
{
    if (v != mode_) {
        mode_ = v;
        Changed();
    }
}
void TPen::Assign(const TPen* s)
{
    if (!s || s == this)
        return;
    // All fields are compared first and copied together, so listeners get one notification for the
    // whole pen and none when nothing differs. OnChange itself stays with its own object.
    if (color_ == s->color_ && width_ == s->width_ && style_ == s->style_ && mode_ == s->mode_)
        return;
    color_ = s->color_;
    width_ = s->width_;
    style_ = s->style_;
    mode_ = s->mode_;
    Changed();
}

void TBrush::SetColor(TColor v)
{
    if (v != color_) {
        color_ = v;
        Changed();
    }
}
void TBrush::SetStyle(TBrushStyle v)
{
    if (v != style_) {
        style_ = v;
        Changed();
    }
}
void TBrush::Assign(const TBrush* s)
{
    if (!s || s == this)
        return;
    if (color_ == s->color_ && style_ == s->style_)
        return;
    color_ = s->color_;
    style_ = s->style_;
    Changed();
}

void TFont::SetName(const String& v)
{
    if (v != name_) {
        name_ = v;
        Changed();
    }
}
void TFont::SetSize(int v)
{
    if (v != size_) {
        size_ = v;
        Changed();
    }
}
// Converts points to pixels and returns them negated. Size 8 at 96 pixels per inch is 10.67, which
// rounds to 11 and gives -11.
int TFont::Height() const
{
    return -static_cast<int>(std::lround(double(size_) * ScreenPixelsPerInchForFonts() / 72.0));
}
// Only the point size is stored, so the height is rounded to whole points. At 96 pixels per inch,
// -11 becomes 8.25 and is kept as 8, which Height turns back into -11; a positive height is kept
// as a negative size.
void TFont::SetHeight(int v)
{
    SetSize(static_cast<int>(std::lround(-double(v) * 72.0 / ScreenPixelsPerInchForFonts())));
}
void TFont::SetColor(TColor v)
{
    if (v != color_) {
        color_ = v;
        Changed();
    }
}
void TFont::SetStyle(TFontStyles v)
{
    if (!(v == style_)) {
        style_ = v;
        Changed();
    }
}
void TFont::Assign(const TFont* s)
{
    if (!s || s == this)
        return;
    if (name_ == s->name_ && size_ == s->size_ && color_ == s->color_ && style_ == s->style_)
        return;
    name_ = s->name_;
    size_ = s->size_;
    color_ = s->color_;
    style_ = s->style_;
    Changed();
}
QFont TFont::ToQFont() const
{
    QFont f(qs(name_));
    // Qt needs a pixel size above zero, so size 0 still yields a one-pixel font. The absolute
    // value makes both signs of the height select the same glyph size.
    f.setPixelSize(std::max(1, std::abs(Height())));
    f.setBold(style_.Contains(fsBold));
    f.setItalic(style_.Contains(fsItalic));
    f.setUnderline(style_.Contains(fsUnderline));
    f.setStrikeOut(style_.Contains(fsStrikeOut));
    return f;
}

int ScreenPixelsPerInchForFonts()
{
    return ScreenSeam().PixelsPerInch();
}

// ---------------------------------------------------------------- canvas

TCanvas::TCanvas()
    : pen_(std::make_unique<TPen>()), brush_(std::make_unique<TBrush>()), font_(std::make_unique<TFont>())
{
}

TCanvas::~TCanvas() = default;

// Keeps the bare pointer, so the image must stay alive at that address while the canvas uses it.
// The origin is the image position of canvas point (0, 0), and the clip is already in image
// coordinates.
void TCanvas::Attach(QImage* image, TPoint origin, TRect clipInImage)
{
    image_ = image;
    origin_ = origin;
    clip_ = clipInImage;
}

TRect TCanvas::effectiveClip() const
{
    if (!HasSurface())
        return TRect {};
    // Intersecting with the current image size on each call keeps pixel writes inside the buffer
    // even when the clip was set for a larger image.
    return Intersection(clip_, TRect {0, 0, image_->width(), image_->height()});
}

TRect TCanvas::ClipRect() const
{
    // The clip is moved back by the origin because callers work in canvas coordinates. With origin
    // (10, 20), an image clip starting at (10, 20) is reported as starting at (0, 0).
    TRect c = effectiveClip();
    if (c.IsEmpty())
        return TRect {};
    return TRect {c.Left - origin_.X, c.Top - origin_.Y, c.Right - origin_.X, c.Bottom - origin_.Y};
}

void TCanvas::notify(const TRect& r)
{
    if (OnDrawn && !r.IsEmpty())
        OnDrawn(r);
}

// Changes one pixel and sends no notification; the caller has to do that. The clip test comes
// before the address is computed, since an outside point would address memory beyond the row.
void TCanvas::plot(int x, int y, std::uint32_t penPixel, TPenMode mode)
{
    const int ix = x + origin_.X;
    const int iy = y + origin_.Y;
    const TRect c = effectiveClip();
    if (!c.Contains(TPoint {ix, iy}))
        return;
    applyMode(reinterpret_cast<std::uint32_t*>(image_->scanLine(iy)) + ix, penPixel, mode);
}

// Xor and not leave the top byte at 0xFF, so the pixel stays opaque. Applying either one twice
// with the same pen restores the old colour, and not ignores the pen colour.
void TCanvas::applyMode(std::uint32_t* px, std::uint32_t penPixel, TPenMode mode)
{
    switch (mode) {
    case pmCopy:
        *px = penPixel;
        break;
    case pmXor:
        *px = (*px ^ (penPixel & 0x00FFFFFFu)) | 0xFF000000u;
        break;
    case pmNot:
        *px = ~*px | 0xFF000000u;
        break;
    }
}

void TCanvas::MoveTo(int x, int y)
{
    penPos_ = TPoint {x, y};
    // The dash pattern restarts only here. LineTo leaves the phase running, so dashes continue
    // smoothly around the corners of a connected path.
    patternPhase_ = 0;
}

// Draws one segment without moving the pen position; LineTo does that afterwards. Wide pens go
// through Qt, where the dashes come from the Qt pen style and the phase kept here is neither used
// nor advanced.
void TCanvas::lineRaw(int x0, int y0, int x1, int y1)
{
    if (pen_->Style() == psClear || !HasSurface())
        return;
    if (pen_->Width() > 1) {
        const int w = pen_->Width();
        // The margin of a full pen width leaves room for the half width and round caps beyond the
        // end points. The extra 1 is there because right and bottom are exclusive.
        TRect box {std::min(x0, x1) - w, std::min(y0, y1) - w, std::max(x0, x1) + w + 1,
                   std::max(y0, y1) + w + 1};
        drawShape(
            box, [&](QPainter& p) { p.drawLine(x0, y0, x1, y1); }, false);
        return;
    }
    // Bresenham, end point excluded so that joined segments touch each
    // pixel once (which keeps XOR polylines reversible).
    const std::uint32_t pix = ColorToPixel(pen_->Color());
    const TPenMode mode = pen_->Mode();
    const auto& pattern = dashPattern(pen_->Style());
    const TRect clip = effectiveClip();
    // The image detaches once here, not once per pixel through scanLine().
    uchar* const bits = image_->bits();
    const qsizetype stride = image_->bytesPerLine();
    const int dx = std::abs(x1 - x0), sx = x0 < x1 ? 1 : -1;
    const int dy = -std::abs(y1 - y0), sy = y0 < y1 ? 1 : -1;
    if (dx == 0 && pattern.empty()) {
        // A solid vertical line (a trace's column): the rows the loop below
        // would walk, y0 up to y1 excluded, clipped once instead of per pixel.
        const int ix = x0 + origin_.X;
        // Both directions become one ascending half-open range that holds y0 but not y1. Going up
        // from 5 to 2 with origin 0 gives 3 to 6, which are rows 3, 4 and 5; equal ends give an
        // empty range.
        const int from = (sy > 0 ? y0 : y1 + 1) + origin_.Y;
        const int to = (sy > 0 ? y1 : y0 + 1) + origin_.Y;
        if (ix >= clip.Left && ix < clip.Right)
            for (int iy = std::max(from, clip.Top); iy < std::min(to, clip.Bottom); ++iy)
                applyMode(reinterpret_cast<std::uint32_t*>(bits + iy * stride) + ix, pix, mode);
        // Advances by the full length, clipped rows included, just as the general loop does, so a
        // later segment finds the same phase whichever path was taken.
        patternPhase_ += -dy;
        notify(Intersection(
            TRect {ix, std::min(y0, y1) + origin_.Y, ix + 1, std::max(y0, y1) + origin_.Y + 1}, clip));
        return;
    }
    // The error term decides whether x, y or both advance. From (0, 0) to (3, 1) it starts at 3 -
    // 1 = 2, and the loop draws (0, 0), (1, 0) and (2, 1), then stops on reaching the end point.
    int err = dx + dy;
    int x = x0, y = y0;
    while (!(x == x1 && y == y1)) {
        const TPoint at {x + origin_.X, y + origin_.Y};
        if (clip.Contains(at) && patternOn(pattern, patternPhase_))
            applyMode(reinterpret_cast<std::uint32_t*>(bits + at.Y * stride) + at.X, pix, mode);
        // Counts clipped and "off" pixels too, so the dashes keep their place when only part of
        // the line is visible.
        ++patternPhase_;
        const int e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y += sy;
        }
    }
    notify(Intersection(TRect {std::min(x0, x1) + origin_.X, std::min(y0, y1) + origin_.Y,
                               std::max(x0, x1) + origin_.X + 1, std::max(y0, y1) + origin_.Y + 1},
                        effectiveClip()));
}

void TCanvas::LineTo(int x, int y)
{
    // The segment leaves out its end point, which the next LineTo then draws as its start. The
    // position moves on even if nothing was visible.
    lineRaw(penPos_.X, penPos_.Y, x, y);
    penPos_ = TPoint {x, y};
}

void TCanvas::Polyline(const std::vector<TPoint>& points)
{
    if (points.empty())
        return;
    // The caller's pen position is put back at the end because MoveTo and LineTo overwrite it. A
    // single point draws nothing, as there is no segment.
    const TPoint keep = penPos_;
    MoveTo(points[0].X, points[0].Y);
    for (std::size_t i = 1; i < points.size(); ++i)
        LineTo(points[i].X, points[i].Y);
    penPos_ = keep;
}

// Renders a shape with Qt into a scratch layer (no anti-aliasing, so every
// pixel is either covered or not) and then applies the pen mode per covered
// pixel. Outline and fill share the layer, so each pixel is changed once.
void TCanvas::drawShape(const TRect& box, const std::function<void(QPainter&)>& paint, bool usesBrush)
{
    if (!HasSurface())
        return;
    const TRect inImage {box.Left + origin_.X, box.Top + origin_.Y, box.Right + origin_.X,
                         box.Bottom + origin_.Y};
    // Only the visible part gets a layer, so a huge shape costs no more memory than the clip area.
    const TRect region = Intersection(inImage, effectiveClip());
    if (region.IsEmpty())
        return;
    QImage layer(region.Width(), region.Height(), QImage::Format_ARGB32);
    // A zero alpha marks pixels that the shape does not touch; the merge below depends on it.
    layer.fill(0);
    {
        // The inner scope ends the painter before the layer's pixels are read.
        QPainter p(&layer);
        p.setRenderHint(QPainter::Antialiasing, false);
        // Lets the callbacks draw in canvas coordinates. With origin 10 and a region starting at
        // image column 15, canvas x 5 lands in layer column 0.
        p.translate(origin_.X - region.Left, origin_.Y - region.Top);
        if (pen_->Style() == psClear) {
            p.setPen(Qt::NoPen);
        } else {
            QPen qp(ColorToQColor(pen_->Color()));
            qp.setWidth(pen_->Width());
            qp.setStyle(qtPenStyle(pen_->Style()));
            qp.setCapStyle(Qt::RoundCap);
            qp.setJoinStyle(Qt::MiterJoin);
            p.setPen(qp);
        }
        if (usesBrush && brush_->Style() != bsClear)
            p.setBrush(QBrush(ColorToQColor(brush_->Color()), qtBrushStyle(brush_->Style())));
        else
            p.setBrush(Qt::NoBrush);
        paint(p);
    }
    const TPenMode mode = pen_->Mode();
    for (int y = 0; y < layer.height(); ++y) {
        const auto* src = reinterpret_cast<const std::uint32_t*>(layer.constScanLine(y));
        auto* dst = reinterpret_cast<std::uint32_t*>(image_->scanLine(region.Top + y)) + region.Left;
        for (int x = 0; x < layer.width(); ++x) {
            const std::uint32_t s = src[x];
            // Pixels with less than half alpha count as uncovered. This also leaves the background
            // visible between the lines of a hatched brush.
            if ((s >> 24) < 0x80)
                continue;
            switch (mode) {
            case pmCopy:
                dst[x] = s | 0xFF000000u;
                break;
            case pmXor:
                dst[x] = (dst[x] ^ (s & 0x00FFFFFFu)) | 0xFF000000u;
                break;
            case pmNot:
                dst[x] = ~dst[x] | 0xFF000000u;
                break;
            }
        }
    }
    notify(region);
}

namespace {
// Puts the corners in ascending order, so callers may pass any two opposite corners and later code
// can rely on non-negative widths.
void normalise(int& x1, int& y1, int& x2, int& y2)
{
    if (x2 < x1)
        std::swap(x1, x2);
    if (y2 < y1)
        std::swap(y1, y2);
}
TRect inflated(int x1, int y1, int x2, int y2, int by)
{
    return TRect {x1 - by, y1 - by, x2 + by, y2 + by};
}
} // namespace

void TCanvas::Rectangle(int x1, int y1, int x2, int y2)
{
    normalise(x1, y1, x2, y2);
    if (x2 == x1 || y2 == y1)
        return;
    // Right and bottom are exclusive, and Qt's one-pixel outline reaches one pixel past the
    // rectangle's width, hence the -1. From 0 to 10 the QRect is 9 wide and the outline covers
    // columns 0 to 9.
    drawShape(
        inflated(x1, y1, x2, y2, pen_->Width()),
        [&](QPainter& p) { p.drawRect(QRect(x1, y1, x2 - x1 - 1, y2 - y1 - 1)); }, true);
}

void TCanvas::RoundRect(int x1, int y1, int x2, int y2, int x3, int y3)
{
    normalise(x1, y1, x2, y2);
    if (x2 == x1 || y2 == y1)
        return;
    drawShape(
        inflated(x1, y1, x2, y2, pen_->Width()),
        [&](QPainter& p) {
            // The last two arguments are the full width and height of the corner ellipse, while Qt
            // expects radii, so they are halved.
            p.drawRoundedRect(QRect(x1, y1, x2 - x1 - 1, y2 - y1 - 1), x3 / 2.0, y3 / 2.0, Qt::AbsoluteSize);
        },
        true);
}

void TCanvas::Ellipse(int x1, int y1, int x2, int y2)
{
    normalise(x1, y1, x2, y2);
    if (x2 == x1 || y2 == y1)
        return;
    drawShape(
        inflated(x1, y1, x2, y2, pen_->Width()),
        [&](QPainter& p) { p.drawEllipse(QRect(x1, y1, x2 - x1 - 1, y2 - y1 - 1)); }, true);
}

void TCanvas::Pie(int x1, int y1, int x2, int y2, int x3, int y3, int x4, int y4)
{
    normalise(x1, y1, x2, y2);
    if (x2 == x1 || y2 == y1)
        return;
    const QRect r(x1, y1, x2 - x1 - 1, y2 - y1 - 1);
    // The centre lies midway between the first and last covered pixel: 0 to 10 covers 0 to 9 and
    // gives 4.5.
    const double cx = (x1 + x2 - 1) / 2.0, cy = (y1 + y2 - 1) / 2.0;
    // Screen y grows downwards, so it is subtracted from the centre to get the counter-clockwise
    // angles that Qt uses.
    const double a3 = std::atan2(cy - y3, x3 - cx) * 180.0 / M_PI;
    const double a4 = std::atan2(cy - y4, x4 - cx) * 180.0 / M_PI;
    double span = a4 - a3;
    // The slice runs counter-clockwise from the first point to the second. From 90 to 0 degrees
    // the difference is -90, which becomes 270; two equal angles become 360 and select the whole
    // ellipse.
    while (span <= 0)
        span += 360.0;
    while (span > 360.0)
        span -= 360.0;
    const bool full = std::abs(span - 360.0) < 1e-9;
    drawShape(
        inflated(x1, y1, x2, y2, pen_->Width()),
        [&](QPainter& p) {
            if (full)
                p.drawEllipse(r);
            else
                p.drawPie(r, int(std::lround(a3 * 16)), int(std::lround(span * 16)));
        },
        true);
}

void TCanvas::Polygon(const std::vector<TPoint>& points)
{
    if (points.size() < 2)
        return;
    QPolygon poly;
    int l = points[0].X, t = points[0].Y, r = l, b = t;
    for (const auto& pt : points) {
        poly << QPoint(pt.X, pt.Y);
        l = std::min(l, pt.X);
        t = std::min(t, pt.Y);
        r = std::max(r, pt.X);
        b = std::max(b, pt.Y);
    }
    // The extremes are covered pixels, so 1 is added to make right and bottom exclusive before the
    // pen margin is applied. Qt closes the outline from the last point to the first.
    drawShape(
        inflated(l, t, r + 1, b + 1, pen_->Width()), [&](QPainter& p) { p.drawPolygon(poly); }, true);
}

// Fills without an outline and ignores the pen and its mode. Swapped corners are accepted, and a
// clear brush draws nothing.
void TCanvas::FillRect(const TRect& rc)
{
    if (!HasSurface() || brush_->Style() == bsClear)
        return;
    TRect r = rc;
    normalise(r.Left, r.Top, r.Right, r.Bottom);
    const TRect region = Intersection(
        TRect {r.Left + origin_.X, r.Top + origin_.Y, r.Right + origin_.X, r.Bottom + origin_.Y},
        effectiveClip());
    if (region.IsEmpty())
        return;
    if (brush_->Style() == bsSolid) {
        const std::uint32_t pix = ColorToPixel(brush_->Color());
        for (int y = region.Top; y < region.Bottom; ++y) {
            auto* dst = reinterpret_cast<std::uint32_t*>(image_->scanLine(y));
            std::fill(dst + region.Left, dst + region.Right, pix);
        }
    } else {
        // A hatch needs Qt's painter, which leaves the pixels between the hatch lines as they
        // were.
        QPainter p(image_);
        p.fillRect(QRect(region.Left, region.Top, region.Width(), region.Height()),
                   QBrush(ColorToQColor(brush_->Color()), qtBrushStyle(brush_->Style())));
    }
    notify(region);
}

void TCanvas::FrameRect(const TRect& rc)
{
    if (rc.IsEmpty())
        return;
    // Each fill below may run an OnDrawn handler, so the copy keeps all four edges consistent even
    // if the handler changes the caller's rectangle.
    const TRect saved = rc;
    // A one-pixel frame in the brush colour, copy mode.
    FillRect(TRect {saved.Left, saved.Top, saved.Right, saved.Top + 1});
    FillRect(TRect {saved.Left, saved.Bottom - 1, saved.Right, saved.Bottom});
    FillRect(TRect {saved.Left, saved.Top, saved.Left + 1, saved.Bottom});
    FillRect(TRect {saved.Right - 1, saved.Top, saved.Right, saved.Bottom});
}

// The rectangle limits both the background and the glyphs, while x and y give the top left of the
// text independently of it. A clear brush keeps the existing background.
void TCanvas::TextRect(const TRect& rc, int x, int y, const String& text)
{
    if (!HasSurface())
        return;
    const TRect region = Intersection(
        TRect {rc.Left + origin_.X, rc.Top + origin_.Y, rc.Right + origin_.X, rc.Bottom + origin_.Y},
        effectiveClip());
    if (region.IsEmpty())
        return;
    QPainter p(image_);
    p.setClipRect(QRect(region.Left, region.Top, region.Width(), region.Height()));
    p.setFont(font_->ToQFont());
    if (brush_->Style() != bsClear)
        p.fillRect(QRect(region.Left, region.Top, region.Width(), region.Height()),
                   ColorToQColor(brush_->Color()));
    p.setPen(ColorToQColor(font_->Color()));
    // Qt positions text by its baseline, so the ascent is added to get from the top of the text to
    // there.
    p.drawText(QPoint(x + origin_.X, y + origin_.Y + detail::MeasureText(*font_, text).ascent), qs(text));
    notify(region);
}

namespace detail {

namespace {
thread_local std::size_t measurements = 0;
} // namespace

// Counts the cache misses of the calling thread, that is, how often Qt really had to measure.
std::size_t TextMeasurements()
{
    return measurements;
}

// Looks up the size by font and text and asks Qt only on a miss. Cache and counter are per thread,
// so no locking is needed.
TextMetrics MeasureText(const TFont& font, const String& text)
{
    struct Cache {
        std::unordered_map<std::string, TextMetrics> texts;
        std::string key;
    };
    thread_local Cache cache;
    std::string& key = cache.key;
    const TFontStyles style = font.Style();
    // The key holds whatever affects the size: name, pixel height, the four style flags and the
    // text. Colour is left out because it does not. Using the height rather than the point size
    // means a changed screen resolution gets new entries. Reusing the string avoids an allocation
    // on most lookups.
    key.assign(font.Name());
    key += '\x1f';
    key += std::to_string(font.Height());
    key += '\x1f';
    for (TFontStyle s : {fsBold, fsItalic, fsUnderline, fsStrikeOut})
        key += style.Contains(s) ? '1' : '0';
    key += '\x1f';
    key += text;
    if (const auto found = cache.texts.find(key); found != cache.texts.end())
        return found->second;
    ++measurements;
    const QFontMetrics fm(font.ToQFont());
    const TextMetrics measured {fm.horizontalAdvance(qs(text)), fm.height(), fm.ascent()};
    // A full cache is emptied completely rather than entry by entry, which bounds its memory
    // without tracking use.
    if (cache.texts.size() >= kCachedTexts)
        cache.texts.clear();
    cache.texts.emplace(key, measured);
    return measured;
}

} // namespace detail

// The background covers exactly the measured extent. Afterwards the pen stands at the right end of
// the text on the same y, so another TextOut from there continues the line.
void TCanvas::TextOut(int x, int y, const String& text)
{
    const TPoint ext = TextExtent(text);
    TextRect(TRect {x, y, x + ext.X, y + ext.Y}, x, y, text);
    penPos_ = TPoint {x + ext.X, y};
}

TPoint TCanvas::TextExtent(const String& text) const
{
    const detail::TextMetrics m = detail::MeasureText(*font_, text);
    return TPoint {m.width, m.height};
}

int TCanvas::TextWidth(const String& text) const
{
    return TextExtent(text).X;
}
int TCanvas::TextHeight(const String& text) const
{
    return TextExtent(text).Y;
}

TColor TCanvas::Pixel(int x, int y) const
{
    const TPoint p {x + origin_.X, y + origin_.Y};
    // The answer outside the clip is -1, which no pixel can produce, since PixelToColor yields
    // only 24-bit colours.
    if (!effectiveClip().Contains(p))
        return -1;
    return PixelToColor(reinterpret_cast<const std::uint32_t*>(image_->constScanLine(p.Y))[p.X]);
}

void TCanvas::SetPixel(int x, int y, TColor c)
{
    // Uses copy mode whatever the pen mode is, so the pixel takes exactly the given colour.
    plot(x, y, ColorToPixel(c), pmCopy);
    notify(Intersection(TRect {x + origin_.X, y + origin_.Y, x + origin_.X + 1, y + origin_.Y + 1},
                        effectiveClip()));
}

void TCanvas::Draw(int x, int y, const TBitmap* bitmap)
{
    if (!bitmap || bitmap->Empty())
        return;
    CopyRect(Bounds(x, y, bitmap->Width(), bitmap->Height()), bitmap->Canvas(),
             TRect {0, 0, bitmap->Width(), bitmap->Height()});
}

// Scales when the two rectangles differ in size. Pen mode and brush play no part, and the source
// canvas contributes its origin but not its clip.
void TCanvas::CopyRect(const TRect& dest, const TCanvas* source, const TRect& src)
{
    if (!HasSurface() || !source || !source->HasSurface())
        return;
    const TRect region = Intersection(
        TRect {dest.Left + origin_.X, dest.Top + origin_.Y, dest.Right + origin_.X, dest.Bottom + origin_.Y},
        effectiveClip());
    if (region.IsEmpty())
        return;
    // Copy first when drawing from the same surface.
    const QImage from = source->image_->copy(src.Left + source->origin_.X, src.Top + source->origin_.Y,
                                             src.Width(), src.Height());
    QPainter p(image_);
    p.setClipRect(QRect(region.Left, region.Top, region.Width(), region.Height()));
    // The full destination is drawn and the painter's clip trims it; passing the clipped region
    // here instead would change the scale.
    p.drawImage(QRect(dest.Left + origin_.X, dest.Top + origin_.Y, dest.Width(), dest.Height()), from);
    notify(region);
}

// ---------------------------------------------------------------- bitmap and buffers

void ResizeImage(QImage& image, int w, int h, TColor fill)
{
    w = std::max(w, 0);
    h = std::max(h, 0);
    // Nothing is touched when the size already matches, so the existing pixels stay and the fill
    // colour is not applied.
    if (image.width() == w && image.height() == h && !image.isNull())
        return;
    if (w == 0 || h == 0) {
        image = QImage();
        return;
    }
    QImage n(w, h, QImage::Format_RGB32);
    n.fill(ColorToPixel(fill));
    if (!image.isNull()) {
        // The overlap at the top left survives and the rest keeps the fill colour. Going from
        // 10x10 to 12x8 copies 10 columns of 8 rows and leaves columns 10 and 11 filled.
        const int cw = std::min(w, image.width()), ch = std::min(h, image.height());
        for (int y = 0; y < ch; ++y)
            std::copy_n(reinterpret_cast<const std::uint32_t*>(image.constScanLine(y)), cw,
                        reinterpret_cast<std::uint32_t*>(n.scanLine(y)));
    }
    image = std::move(n);
}

TBitmap::TBitmap() : canvas_(std::make_unique<TCanvas>())
{
    // The canvas points at the member itself, so the address stays valid when the image is
    // replaced. The clip is empty until a size is set, and until then nothing is drawn.
    canvas_->Attach(&image_, TPoint {}, TRect {});
}

TBitmap::~TBitmap() = default;

void TBitmap::SetSize(int w, int h)
{
    ResizeImage(image_, w, h, clWhite);
    // The clip was set for the old size, so it has to be renewed after each resize or the added
    // area could not be drawn on.
    canvas_->Attach(&image_, TPoint {}, TRect {0, 0, image_.width(), image_.height()});
}

void TBitmap::Assign(const TBitmap* source)
{
    if (!source || source == this)
        return;
    // A deep copy, so drawing on either bitmap leaves the other unchanged. The source canvas's
    // pen, brush and font are not taken over.
    image_ = source->image_.copy();
    canvas_->Attach(&image_, TPoint {}, TRect {0, 0, image_.width(), image_.height()});
}

bool TBitmap::LoadFromFile(const String& fileName)
{
    // Loading into a temporary keeps the current picture intact when the file cannot be read.
    QImage loaded;
    if (!loaded.load(qs(fileName)))
        return false;
    // The pixel code treats each row as 32-bit words, so other formats have to be converted before
    // the canvas may use them.
    image_ = loaded.convertToFormat(QImage::Format_RGB32);
    canvas_->Attach(&image_, TPoint {}, TRect {0, 0, image_.width(), image_.height()});
    return true;
}

bool TBitmap::SaveToFile(const String& fileName) const
{
    // Qt picks the format from the file name's suffix, and the result is false if writing fails.
    return image_.save(qs(fileName));
}

} // namespace vcl
