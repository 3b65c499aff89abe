// Colours, pens, brushes, fonts, the canvas and bitmaps.
//
// A canvas draws into a persistent RGB32 raster image. Shapes follow the
// classic raster rules: a line does not paint its end point, and the right
// and bottom edges of a shape's bounding rectangle are exclusive. Pen modes
// act per pixel on the raster: pmXor drawn twice restores the picture
// exactly, pmNot likewise.
#pragma once

#include "vcl/types.h"

#include <QImage>

#include <memory>
#include <vector>

class QColor;
class QFont;

namespace vcl {

// 0x00BBGGRR for plain colours. System colours have the top bit set and the
// index of the system colour in the low byte; ColorToRGB resolves them.
using TColor = std::int32_t;

inline constexpr TColor clBlack = 0x000000;
inline constexpr TColor clMaroon = 0x000080;
inline constexpr TColor clGreen = 0x008000;
inline constexpr TColor clOlive = 0x008080;
inline constexpr TColor clNavy = 0x800000;
inline constexpr TColor clPurple = 0x800080;
inline constexpr TColor clTeal = 0x808000;
inline constexpr TColor clGray = 0x808080;
inline constexpr TColor clSilver = 0xC0C0C0;
inline constexpr TColor clRed = 0x0000FF;
inline constexpr TColor clLime = 0x00FF00;
inline constexpr TColor clYellow = 0x00FFFF;
inline constexpr TColor clBlue = 0xFF0000;
inline constexpr TColor clFuchsia = 0xFF00FF;
inline constexpr TColor clAqua = 0xFFFF00;
inline constexpr TColor clWhite = 0xFFFFFF;
inline constexpr TColor clNone = 0x1FFFFFFF;
inline constexpr TColor clDefault = 0x20000000;

inline constexpr TColor clSystemColor = static_cast<TColor>(0x80000000u);
inline constexpr TColor clScrollBar = clSystemColor | 0;
inline constexpr TColor clBackground = clSystemColor | 1;
inline constexpr TColor clActiveCaption = clSystemColor | 2;
inline constexpr TColor clInactiveCaption = clSystemColor | 3;
inline constexpr TColor clMenu = clSystemColor | 4;
inline constexpr TColor clWindow = clSystemColor | 5;
inline constexpr TColor clWindowFrame = clSystemColor | 6;
inline constexpr TColor clMenuText = clSystemColor | 7;
inline constexpr TColor clWindowText = clSystemColor | 8;
inline constexpr TColor clCaptionText = clSystemColor | 9;
inline constexpr TColor clHighlight = clSystemColor | 13;
inline constexpr TColor clHighlightText = clSystemColor | 14;
inline constexpr TColor clBtnFace = clSystemColor | 15;
inline constexpr TColor clBtnShadow = clSystemColor | 16;
inline constexpr TColor clGrayText = clSystemColor | 17;
inline constexpr TColor clBtnText = clSystemColor | 18;
inline constexpr TColor clBtnHighlight = clSystemColor | 20;
inline constexpr TColor cl3DDkShadow = clSystemColor | 21;
inline constexpr TColor cl3DLight = clSystemColor | 22;
inline constexpr TColor clInfoText = clSystemColor | 23;
inline constexpr TColor clInfoBk = clSystemColor | 24;

// System colours resolve to the classic grey scheme; plain colours pass
// through with the unused top byte cleared.
TColor ColorToRGB(TColor color);
// The one conversion between TColor and Qt colours.
QColor ColorToQColor(TColor color);
TColor QColorToColor(const QColor& color);
// The same for one pixel of an RGB32 image (0xFFRRGGBB).
std::uint32_t ColorToPixel(TColor color);
TColor PixelToColor(std::uint32_t pixel);
inline constexpr Byte GetRValue(TColor c)
{
    return static_cast<Byte>(c & 0xFF);
}
inline constexpr Byte GetGValue(TColor c)
{
    return static_cast<Byte>((c >> 8) & 0xFF);
}
inline constexpr Byte GetBValue(TColor c)
{
    return static_cast<Byte>((c >> 16) & 0xFF);
}
inline constexpr TColor RGB(Byte r, Byte g, Byte b)
{
    return TColor(r) | (TColor(g) << 8) | (TColor(b) << 16);
}

// Ordinal order matters: settings files store these as numbers.
enum TPenStyle { psSolid, psDash, psDot, psDashDot, psDashDotDot, psClear, psInsideFrame };
enum TPenMode { pmCopy, pmXor, pmNot };
enum TBrushStyle {
    bsSolid,
    bsClear,
    bsHorizontal,
    bsVertical,
    bsFDiagonal,
    bsBDiagonal,
    bsCross,
    bsDiagCross
};
enum TFontStyle { fsBold, fsItalic, fsUnderline, fsStrikeOut };

// A small set of font styles: TFontStyles() << fsBold << fsItalic.
class TFontStyles {
public:
    TFontStyles() = default;
    TFontStyles& operator<<(TFontStyle s)
    {
        bits_ |= 1u << s;
        return *this;
    }
    TFontStyles& operator>>(TFontStyle s)
    {
        bits_ &= ~(1u << s);
        return *this;
    }
    bool Contains(TFontStyle s) const { return (bits_ >> s) & 1u; }
    bool Empty() const { return bits_ == 0; }
    friend bool operator==(const TFontStyles&, const TFontStyles&) = default;

private:
    unsigned bits_ = 0;
};

// Common base of pens, brushes and fonts: OnChange fires on every real change.
class TGraphicsObject : public TObject {
public:
    TNotifyEvent OnChange;

protected:
    void Changed();
};

class TPen : public TGraphicsObject {
public:
    TColor Color() const { return color_; }
    void SetColor(TColor v);
    int Width() const { return width_; }
    void SetWidth(int v);
    TPenStyle Style() const { return style_; }
    void SetStyle(TPenStyle v);
    TPenMode Mode() const { return mode_; }
    void SetMode(TPenMode v);
    void Assign(const TPen* source);

private:
    TColor color_ = clBlack;
    int width_ = 1;
    TPenStyle style_ = psSolid;
    TPenMode mode_ = pmCopy;
};

class TBrush : public TGraphicsObject {
public:
    TColor Color() const { return color_; }
    void SetColor(TColor v);
    TBrushStyle Style() const { return style_; }
    void SetStyle(TBrushStyle v);
    void Assign(const TBrush* source);

private:
    TColor color_ = clWhite;
    TBrushStyle style_ = bsSolid;
};

// Size is in points; Height in pixels is -Size * PixelsPerInch / 72 with the
// layer's screen seam, so text extents do not depend on the Qt platform.
class TFont : public TGraphicsObject {
public:
    String Name() const { return name_; }
    void SetName(const String& v);
    int Size() const { return size_; }
    void SetSize(int v);
    int Height() const;
    void SetHeight(int v);
    TColor Color() const { return color_; }
    void SetColor(TColor v);
    TFontStyles Style() const { return style_; }
    void SetStyle(TFontStyles v);
    void Assign(const TFont* source);
    QFont ToQFont() const;

private:
    String name_ = "Arial";
    int size_ = 8;
    TColor color_ = clWindowText;
    TFontStyles style_;
};

// Draws into an RGB32 image that someone else keeps (a control's back buffer
// or a bitmap). Origin and clip let a graphic control draw on its parent's
// buffer in its own coordinates.
class TCanvas : public TObject {
public:
    TCanvas();
    ~TCanvas() override;

    TPen* Pen() const { return pen_.get(); }
    TBrush* Brush() const { return brush_.get(); }
    TFont* Font() const { return font_.get(); }
    void SetPen(const TPen* p) { pen_->Assign(p); }
    void SetBrush(const TBrush* b) { brush_->Assign(b); }
    void SetFont(const TFont* f) { font_->Assign(f); }

    TPoint PenPos() const { return penPos_; }
    void SetPenPos(TPoint p) { penPos_ = p; }

    void MoveTo(int x, int y);
    void LineTo(int x, int y);
    void Polyline(const std::vector<TPoint>& points);
    void Rectangle(int x1, int y1, int x2, int y2);
    void Rectangle(const TRect& r) { Rectangle(r.Left, r.Top, r.Right, r.Bottom); }
    void RoundRect(int x1, int y1, int x2, int y2, int x3, int y3);
    void Ellipse(int x1, int y1, int x2, int y2);
    void Ellipse(const TRect& r) { Ellipse(r.Left, r.Top, r.Right, r.Bottom); }
    // Counter-clockwise from the radial through (x3, y3) to the one through
    // (x4, y4); coinciding radials give the whole ellipse.
    void Pie(int x1, int y1, int x2, int y2, int x3, int y3, int x4, int y4);
    void Polygon(const std::vector<TPoint>& points);
    // Fills with the brush in copy mode, whatever the pen mode.
    void FillRect(const TRect& r);
    void FrameRect(const TRect& r);
    // Text is drawn in copy mode; with a solid brush its cell is filled first.
    void TextOut(int x, int y, const String& text);
    void TextRect(const TRect& r, int x, int y, const String& text);
    int TextWidth(const String& text) const;
    int TextHeight(const String& text) const;
    TPoint TextExtent(const String& text) const;
    // -1 (CLR_INVALID) outside the surface.
    TColor Pixel(int x, int y) const;
    void SetPixel(int x, int y, TColor c);
    void Draw(int x, int y, const class TBitmap* bitmap);
    void CopyRect(const TRect& dest, const TCanvas* source, const TRect& src);

    // The rectangle drawing is limited to, in canvas coordinates.
    TRect ClipRect() const;

    // Wiring used by controls and bitmaps.
    void Attach(QImage* image, TPoint origin, TRect clipInImage);
    void Detach() { image_ = nullptr; }
    void SetClipInImage(TRect clip) { clip_ = clip; }
    bool HasSurface() const { return image_ != nullptr && !image_->isNull(); }
    // Called after every drawing call that touched the surface.
    std::function<void(const TRect& imageRect)> OnDrawn;

private:
    void plot(int x, int y, std::uint32_t penPixel, TPenMode mode);
    static void applyMode(std::uint32_t* px, std::uint32_t penPixel, TPenMode mode);
    void lineRaw(int x0, int y0, int x1, int y1);
    void drawShape(const TRect& box, const std::function<void(class QPainter&)>& paint, bool usesBrush);
    void notify(const TRect& r);
    TRect effectiveClip() const;

    std::unique_ptr<TPen> pen_;
    std::unique_ptr<TBrush> brush_;
    std::unique_ptr<TFont> font_;
    TPoint penPos_;
    QImage* image_ = nullptr;
    TPoint origin_;
    TRect clip_;
    int patternPhase_ = 0;
};

class TBitmap : public TObject {
public:
    TBitmap();
    ~TBitmap() override;
    int Width() const { return image_.width(); }
    int Height() const { return image_.height(); }
    void SetWidth(int w) { SetSize(w, Height()); }
    void SetHeight(int h) { SetSize(Width(), h); }
    // Keeps the picture's top-left part; new area is white.
    void SetSize(int w, int h);
    TCanvas* Canvas() const { return canvas_.get(); }
    void Assign(const TBitmap* source);
    bool LoadFromFile(const String& fileName);
    bool SaveToFile(const String& fileName) const;
    const QImage& Image() const { return image_; }
    bool Empty() const { return image_.isNull(); }

private:
    QImage image_;
    std::unique_ptr<TCanvas> canvas_;
};

// Resizes a back buffer in place (same QImage object), keeping the top-left
// content and filling new area with the given colour.
void ResizeImage(QImage& image, int w, int h, TColor fill);

// The screen resolution the layer uses for point sizes; see vcl/winapi.h.
int ScreenPixelsPerInchForFonts();

} // namespace vcl
