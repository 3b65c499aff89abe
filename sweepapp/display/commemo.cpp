/*
 * Sizes, paints and hit-tests a framed text with a leader line, and stores it in a section of an
 * INI file. The frame follows from caption, font, shape and pen width in AdjustShapeSize, and
 * PlaceLineStart then keeps the line attached to it. Changes to caption and font arrive through
 * handlers hooked up in the constructor. MouseInMemo uses the painting routines on a bitmap and
 * looks at a single pixel. The sample memo adds fractional positions to the whole pixels, so that
 * repeated rescaling does not pile up rounding errors.
 */
#include "commemo.h"

#include <algorithm>

#include "global.h"
#include "vcl/inifiles.h"

namespace display {

namespace {

constexpr vcl::TColor kWhite = 0xFFFFFF;

// An ordinal read from a file: the low byte, and `fallback` when it names no value.
template <class Enum>
Enum EnumFrom(int v, int last, Enum fallback)
{
    // The mask makes the number non-negative, so one comparison is enough for these small enums:
    // 257 reads as 1, while -1 becomes 255 and gives the fallback.
    const int b = v & 0xFF;
    return b <= last ? static_cast<Enum>(b) : fallback;
}

int ColorInt(vcl::TColor c)
{
    return static_cast<int>(c);
}

} // namespace

TCommentMemo::TCommentMemo(vcl::TComponent* AOwner)
    : vcl::TComponent(AOwner), FCaption(std::make_unique<vcl::TStringList>()),
      FFont(std::make_unique<vcl::TFont>()), FLineBrush(std::make_unique<vcl::TBrush>()),
      FShapeBrush(std::make_unique<vcl::TBrush>()), FLinePen(std::make_unique<vcl::TPen>()),
      FShapePen(std::make_unique<vcl::TPen>())
{
    FCaption->OnChange = [this](vcl::TObject*) { CaptionChanged(); };
    FFont->OnChange = [this](vcl::TObject*) { AdjustShapeSize(); };
}

TCommentMemo::~TCommentMemo()
{
    // Unhooked first, because the handlers capture this memo and must not run while its members
    // are being destroyed.
    FCaption->OnChange = nullptr;
    FFont->OnChange = nullptr;
}

// ---- properties

void TCommentMemo::SetCaption(const vcl::TStringList* v)
{
    // The memo's own list is turned away, since clearing it would empty the source before the
    // copy. A null list just empties the caption.
    if (v == FCaption.get())
        return;
    FCaption->Clear();
    if (v)
        for (int i = 0; i < v->Count(); ++i)
            FCaption->Add(v->Strings(i));
}

void TCommentMemo::SetDrawingCanvas(vcl::TPaintBox* v)
{
    if (v == FDrawingCanvas)
        return;
    // Told when the paint box goes, so that no dangling reference is kept.
    if (FDrawingCanvas)
        RemoveFreeNotification(FDrawingCanvas);
    FDrawingCanvas = v;
    if (v)
        FreeNotification(v);
}

void TCommentMemo::Notification(vcl::TComponent* AComponent, vcl::TOperation Operation)
{
    vcl::TComponent::Notification(AComponent, Operation);
    // Without a canvas, painting, sizing and hit-testing do nothing, as each checks for it first.
    if (Operation == vcl::opRemove && AComponent == FDrawingCanvas)
        FDrawingCanvas = nullptr;
    if (Operation == vcl::opRemove && AComponent == PopupMenu)
        PopupMenu = nullptr;
}

void TCommentMemo::SetEndPointShape(TEndPointShape v)
{
    if (v == FEndPointShape)
        return;
    FEndPointShape = v;
    PlaceLineStart();
}

void TCommentMemo::SetFont(const vcl::TFont* v)
{
    // Sizing is not called here; it follows from the font's OnChange handler.
    if (v != FFont.get() && v)
        FFont->Assign(v);
}

void TCommentMemo::SetLineHeight(int v)
{
    if (v == FLineHeight)
        return;
    // Line height and width are signed distances from the line's start to its end point, so the
    // frame needs no new size.
    FLineHeight = v;
    DoPosChanged();
}

void TCommentMemo::SetLineWidth(int v)
{
    if (v == FLineWidth)
        return;
    FLineWidth = v;
    DoPosChanged();
}

void TCommentMemo::SetLineStartPoint(TStartPoint v)
{
    // An unchanged start point still places the line again, which brings it up to date after frame
    // fields were stored directly.
    if (v == FLineStartPoint) {
        PlaceLineStart();
        return;
    }
    FLineStartPoint = v;
    PlaceLineStart();
    AdjustShapeSize();
    DoPosChanged();
}

void TCommentMemo::SetShape(vcl::TShapeType v)
{
    if (v == FShape)
        return;
    FShape = v;
    AdjustShapeSize();
}

void TCommentMemo::SetShapeHeight(int v)
{
    if (v == FShapeHeight)
        return;
    // With a drawing canvas, AdjustShapeSize normally replaces this height by one measured from
    // the caption; without a canvas the value set here stands. The width behaves the same way.
    FShapeHeight = v;
    PlaceLineStart();
    AdjustShapeSize();
}

void TCommentMemo::SetShapeWidth(int v)
{
    if (v == FShapeWidth)
        return;
    FShapeWidth = v;
    PlaceLineStart();
    AdjustShapeSize();
}

void TCommentMemo::SetShapeLeft(int v)
{
    if (v == FShapeLeft)
        return;
    // The line keeps its width and height, so its end point moves along with its start.
    FShapeLeft = v;
    PlaceLineStart();
    DoPosChanged();
}

void TCommentMemo::SetShapeTop(int v)
{
    if (v == FShapeTop)
        return;
    FShapeTop = v;
    PlaceLineStart();
    DoPosChanged();
}

void TCommentMemo::StorePosition(int shapeLeft, int shapeTop, int lineWidth, int lineHeight)
{
    // Plain stores: no notice goes out, and the line's start is out of date until PlaceLineStart
    // runs.
    FShapeLeft = shapeLeft;
    FShapeTop = shapeTop;
    FLineWidth = lineWidth;
    FLineHeight = lineHeight;
}

void TCommentMemo::DoPosChanged()
{
    if (OnPosChanged)
        OnPosChanged(this);
}

void TCommentMemo::PlaceLineStart()
{
    // The line's start is derived from the frame, so this has to run after each change of the
    // frame's position or size.
    const vcl::TPoint p = LineStartOf(FLineStartPoint, FShapeLeft, FShapeTop, FShapeWidth, FShapeHeight,
                                      {FLineLeft, FLineTop});
    FLineLeft = p.X;
    FLineTop = p.Y;
}

// ---- text and size

void TCommentMemo::CaptionChanged()
{
    // 0 means that no line has been measured, for want of a canvas or of text; AdjustShapeSize
    // then falls back to a fixed size.
    wMaxLengthIndex = 0;
    if (FDrawingCanvas && FCaption->Count() > 0) {
        vcl::TCanvas* c = FDrawingCanvas->Canvas();
        c->SetFont(FFont.get());
        wMaxLengthIndex = 1;
        // The index counts from 1, and the first of equally wide lines wins: widths of 30, 50 and
        // 50 give 2.
        for (int i = 1; i <= FCaption->Count(); ++i)
            if (c->TextWidth(FCaption->Strings(i - 1)) > c->TextWidth(FCaption->Strings(wMaxLengthIndex - 1)))
                wMaxLengthIndex = i;
    }
    AdjustShapeSize();
}

void TCommentMemo::AdjustShapeSize()
{
    // The flag stops a change raised during sizing or painting from starting the sizing again.
    if (!FDrawingCanvas || FAdjusting)
        return;
    FAdjusting = true;
    vcl::TCanvas* c = FDrawingCanvas->Canvas();
    // The index may stem from a longer caption, so it is checked against the present count before
    // use.
    const bool measured = wMaxLengthIndex != 0 && wMaxLengthIndex <= FCaption->Count();
    double width = 20, height = 20;
    vcl::TFont saved;
    if (measured) {
        // Measured with the memo's own font, so that a font change resizes the frame too.
        saved.Assign(c->Font());
        c->SetFont(FFont.get());
        width = c->TextWidth(FCaption->Strings(wMaxLengthIndex - 1)) + FShapePen->Width();
        height = 2.0 * FShapePen->Width();
        // The W gives an empty line a height too. DrawShapeAndText adds up the lines in the same
        // way, and both must agree for the text to fit its frame.
        for (int i = 0; i < FCaption->Count(); ++i)
            height += c->TextHeight("W" + FCaption->Strings(i)) + 1;
    }
    switch (FShape) {
    case vcl::stRectangle:
    case vcl::stRoundRect:
        width = static_cast<double>(Round(width * 1.2));
        height = static_cast<double>(Round(height * 1.2));
        break;
    case vcl::stEllipse:
        width = static_cast<double>(Round(width * 1.5));
        height = static_cast<double>(Round(height * 1.2));
        break;
    // The remaining shapes keep the bare text size.
    default:
        break;
    }
    FShapeWidth = static_cast<int>(width);
    FShapeHeight = static_cast<int>(height);
    PlaceLineStart();
    if (measured) {
        c->SetFont(&saved);
        Paint();
    } else {
        try {
            Paint();
        } catch (...) {
            // A memo without text may be sized before its surface can be painted.
        }
    }
    FAdjusting = false;
}

// ---- painting

void TCommentMemo::Paint()
{
    if (!FVisible || !FDrawingCanvas)
        return;
    ++Tag;
    vcl::TCanvas* c = FDrawingCanvas->Canvas();
    // Each part is drawn with its own pen and brush, so they are set anew before the line and
    // again before the corner mark. The line comes after the frame and lies on top of it.
    c->SetPen(FShapePen.get());
    c->SetBrush(FShapeBrush.get());
    c->SetFont(FFont.get());
    DrawShapeAndText(c);
    c->SetPen(FLinePen.get());
    c->SetBrush(FLineBrush.get());
    DrawLeaderLine(c);
    c->SetPen(FShapePen.get());
    c->SetBrush(FShapeBrush.get());
    // The corner mark inverts what is under it: a second paint takes it away.
    c->Pen()->SetMode(vcl::pmNot);
    c->Pen()->SetColor(FShapePen->Color());
    DrawCornerMark(c);
    // Back to plain copying, or later drawing with this pen would invert the picture as well.
    c->Pen()->SetMode(vcl::pmCopy);
}

void TCommentMemo::DrawShapeAndText(vcl::TCanvas* c) const
{
    const int L = FShapeLeft, T = FShapeTop, W = FShapeWidth, H = FShapeHeight;
    const int s = std::min(W, H), r = s / 2;
    // The width in which the text is centred: the shorter side for the square shapes and the
    // circle, else the full width.
    int w = W;
    // With both brush and pen clear, only the text appears, and in the hit test only the text
    // counts.
    const bool drawn = !(c->Brush()->Style() == vcl::bsClear && c->Pen()->Style() == vcl::psClear);
    switch (FShape) {
    case vcl::stSquare:
        w = s;
        if (drawn)
            c->Rectangle(L, T, L + s - 1, T + s - 1);
        break;
    case vcl::stRoundRect:
        if (drawn)
            c->RoundRect(L, T, L + W - 1, T + H - 1, r, r);
        break;
    case vcl::stRoundSquare:
        w = s;
        if (drawn)
            c->RoundRect(L, T, L + s - 1, T + s - 1, r, r);
        break;
    case vcl::stEllipse:
        if (drawn)
            c->Ellipse(L, T, L + W - 1, T + H - 1);
        break;
    case vcl::stCircle:
        w = s;
        if (drawn)
            c->Ellipse(L, T, L + s - 1, T + s - 1);
        break;
    default:
        if (drawn)
            c->Rectangle(L, T, L + W - 1, T + H - 1);
        break;
    }
    if (FCaption->Count() == 0)
        return;
    int block = 0;
    for (int i = 0; i < FCaption->Count(); ++i)
        block += c->TextHeight("W" + FCaption->Strings(i)) + 1;
    // Two lines of 13 pixels take 28, so in a frame 36 high the first starts at 4 and the second
    // at 18.
    int y = (H - block) / 2;
    for (int i = 0; i < FCaption->Count(); ++i) {
        const vcl::String& line = FCaption->Strings(i);
        c->TextOut((w - c->TextWidth(line)) / 2 + L, T + y, line);
        y += c->TextHeight("W" + line) + 1;
    }
}

void TCommentMemo::DrawLeaderLine(vcl::TCanvas* c) const
{
    if (FLineStartPoint == spNone)
        return;
    // A negative width or height puts the end point to the left of the start or above it.
    const int ex = FLineLeft + FLineWidth, ey = FLineTop + FLineHeight;
    c->MoveTo(ex, ey);
    c->LineTo(FLineLeft, FLineTop);
    // End marks grow with the line: a circle is 8 pixels across at width 1 and 16 at width 2. The
    // width comes from the memo's own pen, so the wider pen of the hit test does not enlarge the
    // mark's geometry.
    const int u = FLinePen->Width();
    switch (FEndPointShape) {
    case epsCircle:
        c->Ellipse(ex - 4 * u, ey - 4 * u, ex + 4 * u, ey + 4 * u);
        break;
    case epsSquare:
        c->Rectangle(ex - 4 * u, ey - 4 * u, ex + 4 * u, ey + 4 * u);
        break;
    case epsTriangle:
        c->Polygon({{ex, ey - 4 * u}, {ex - 4 * u, ey + 2 * u}, {ex + 4 * u, ey + 2 * u}});
        break;
    case epsArrow: {
        const auto [a, b] = ArrowCorners(ex, ey, FLineWidth, FLineHeight, u);
        c->Polygon({{ex, ey}, a, b});
        break;
    }
    default:
        break;
    }
}

void TCommentMemo::DrawCornerMark(vcl::TCanvas* c) const
{
    if (!DrawIndicator)
        return;
    c->MoveTo(FShapeLeft, FShapeTop + 4);
    c->LineTo(FShapeLeft, FShapeTop);
    c->LineTo(FShapeLeft + 5, FShapeTop);
}

int TCommentMemo::MouseInMemo(int X, int Y)
{
    // The result is 2 on the line, 1 on the frame, text or corner mark, and 0 elsewhere. Without a
    // canvas or a test bitmap nothing can be hit.
    if (!FVisible || !FDrawingCanvas || !FMouseTestBitmap)
        return 0;
    // The memo drawn in black on white, with lines and borders 4 pixels wider than its own.
    vcl::TCanvas* b = FMouseTestBitmap->Canvas();
    // The bitmap has the size of the paint box, so X and Y address the same spot in both.
    FMouseTestBitmap->SetSize(FDrawingCanvas->Width(), FDrawingCanvas->Height());
    b->SetPen(FShapePen.get());
    b->Pen()->SetMode(vcl::pmCopy);
    b->Pen()->SetStyle(vcl::psSolid);
    b->Pen()->SetColor(kWhite);
    b->SetBrush(FShapeBrush.get());
    b->Brush()->SetStyle(vcl::bsSolid);
    b->Brush()->SetColor(kWhite);
    // Wipes out what an earlier test drew; a leftover would count as a hit.
    b->Rectangle(0, 0, FMouseTestBitmap->Width(), FMouseTestBitmap->Height());
    b->SetFont(FFont.get());
    b->Pen()->SetColor(vcl::clBlack);
    // A pen of width 1 becomes 5 wide, so a click up to 2 pixels beside the line still finds it.
    b->Pen()->SetWidth(FLinePen->Width() + 4);
    b->Pen()->SetStyle(FLinePen->Style());
    b->Brush()->SetColor(vcl::clBlack);
    b->Brush()->SetStyle(FLineBrush->Style());
    b->Font()->SetColor(vcl::clBlack);
    // Smoothed text leaves grey pixels: anything not white counts as drawn.
    const auto hit = [&] {
        const vcl::TColor p = b->Pixel(X, Y);
        // A point outside the bitmap reads as -1, which must not count as drawn.
        return p != kWhite && p != vcl::TColor(-1);
    };
    if (FLineStartPoint != spNone) {
        DrawLeaderLine(b);
        // Asked before the frame is drawn, so the line wins where the two overlap.
        if (hit())
            return 2;
    }
    b->Pen()->SetStyle(FShapePen->Style());
    b->Pen()->SetWidth(FShapePen->Width() + 4);
    // The memo's own brush style stays in force, so a frame with a clear brush is hit on its
    // border and text but not in its empty inside.
    b->Brush()->SetStyle(FShapeBrush->Style());
    DrawShapeAndText(b);
    DrawCornerMark(b);
    // The line is still in the bitmap, but it has already missed this pixel, so a hit now belongs
    // to the frame, text or corner mark.
    return hit() ? 1 : 0;
}

void TCommentMemo::AssignMemo(const TCommentMemo* d)
{
    // Copying from itself would clear the caption before reading it.
    if (!d || d == this)
        return;
    FShapeBrush->Assign(d->FShapeBrush.get());
    FLineBrush->Assign(d->FLineBrush.get());
    // Goes through the setter, so that this memo too is told when the paint box is freed.
    SetDrawingCanvas(d->FDrawingCanvas);
    DrawIndicator = d->DrawIndicator;
    // The position fields are stored past their setters, so no position notice goes out for a
    // half-copied memo; the call at the end covers them all. OnPosChanged and PopupMenu are not
    // copied.
    FEndPointShape = d->FEndPointShape;
    FShapeTop = d->FShapeTop;
    FShapeLeft = d->FShapeLeft;
    FShapeHeight = d->FShapeHeight;
    FShapeWidth = d->FShapeWidth;
    FFont->Assign(d->FFont.get());
    FLineStartPoint = d->FLineStartPoint;
    FLineTop = d->FLineTop;
    FLineLeft = d->FLineLeft;
    FLineHeight = d->FLineHeight;
    FLineWidth = d->FLineWidth;
    // Both memos then use the same bitmap, which works because each test repaints it from scratch.
    FMouseTestBitmap = d->FMouseTestBitmap;
    FShapePen->Assign(d->FShapePen.get());
    FLinePen->Assign(d->FLinePen.get());
    FShape = d->FShape;
    FCaption->Clear();
    for (int i = 0; i < d->FCaption->Count(); ++i)
        FCaption->Add(d->FCaption->Strings(i));
    FVisible = d->FVisible;
    wMaxLengthIndex = d->wMaxLengthIndex;
    DoPosChanged();
}

// ---- settings

int TCommentMemo::ReadCaption(const vcl::TIniFile& ini, const vcl::String& Section)
{
    FCaption->Clear();
    for (int n = 1;; ++n) {
        const vcl::String v = ini.ReadString(Section, "Line " + std::to_string(n), "");
        if (v.empty())
            break;
        // Removes the dot that WriteCaption puts in front. The dot keeps an empty caption line
        // from looking like the end of the list.
        FCaption->Add(v.substr(1));
    }
    return FCaption->Count();
}

void TCommentMemo::WriteCaption(vcl::TIniFile& ini, const vcl::String& Section) const
{
    // Removes the lines of a longer caption saved earlier. The whole section goes, so the caption
    // has to be written before the other keys.
    ini.EraseSection(Section);
    for (int i = 0; i < FCaption->Count(); ++i)
        ini.WriteString(Section, "Line " + std::to_string(i + 1), "." + FCaption->Strings(i));
}

void TCommentMemo::SaveSettings(const vcl::String& FileName, const vcl::String& Section) const
{
    vcl::TIniFile ini(FileName);
    WriteCaption(ini, Section);
    ini.WriteInteger(Section, "Draw indicator", DrawIndicator ? 1 : 0);
    ini.WriteInteger(Section, "End point shape", FEndPointShape);
    ini.WriteInteger(Section, "Font color", ColorInt(FFont->Color()));
    ini.WriteString(Section, "Font name", FFont->Name());
    ini.WriteInteger(Section, "Font size", FFont->Size());
    ini.WriteString(Section, "Font style", FontStyleText(FFont->Style()));
    ini.WriteInteger(Section, "Line brush color", ColorInt(FLineBrush->Color()));
    ini.WriteInteger(Section, "Line brush style", FLineBrush->Style());
    // Positions are stored as whole pixels; the fractions of a sample memo are not kept in the
    // file.
    ini.WriteInteger(Section, "Line height", LineHeight());
    ini.WriteInteger(Section, "Line pen color", ColorInt(FLinePen->Color()));
    ini.WriteInteger(Section, "Line pen style", FLinePen->Style());
    ini.WriteInteger(Section, "Line pen width", FLinePen->Width());
    ini.WriteInteger(Section, "Line start point", FLineStartPoint);
    ini.WriteInteger(Section, "Line width", LineWidth());
    ini.WriteInteger(Section, "Shape", FShape);
    ini.WriteInteger(Section, "Shape brush color", ColorInt(FShapeBrush->Color()));
    ini.WriteInteger(Section, "Shape brush style", FShapeBrush->Style());
    ini.WriteInteger(Section, "Shape height", FShapeHeight);
    ini.WriteInteger(Section, "Shape left", ShapeLeft());
    ini.WriteInteger(Section, "Shape pen color", ColorInt(FShapePen->Color()));
    ini.WriteInteger(Section, "Shape pen style", FShapePen->Style());
    ini.WriteInteger(Section, "Shape pen width", FShapePen->Width());
    ini.WriteInteger(Section, "Shape top", ShapeTop());
    ini.WriteInteger(Section, "Shape width", FShapeWidth);
    ini.WriteInteger(Section, "Visible", FVisible ? 1 : 0);
}

void TCommentMemo::LoadSettings(const vcl::String& FileName, const vcl::String& Section)
{
    const vcl::TIniFile ini(FileName);
    ReadCaption(ini, Section);
    // A missing key yields the default given with it, so a section with few entries still sets
    // each field below.
    const auto num = [&](const char* key, int def) { return ini.ReadInteger(Section, key, def); };
    DrawIndicator = num("Draw indicator", 0) != 0;
    FEndPointShape = EnumFrom(num("End point shape", 0), epsArrow, epsNone);
    FFont->SetColor(static_cast<vcl::TColor>(num("Font color", 0)));
    FFont->SetName(ini.ReadString(Section, "Font name", "Arial"));
    FFont->SetSize(num("Font size", 8));
    FFont->SetStyle(FontStyleFromText(ini.ReadString(Section, "Font style", "")));
    FLineBrush->SetColor(static_cast<vcl::TColor>(num("Line brush color", 0xFFFFFF)));
    FLineBrush->SetStyle(EnumFrom(num("Line brush style", 0), vcl::bsDiagCross, vcl::bsSolid));
    FLinePen->SetColor(static_cast<vcl::TColor>(num("Line pen color", 0)));
    FLinePen->SetStyle(EnumFrom(num("Line pen style", 0), vcl::psInsideFrame, vcl::psSolid));
    FLinePen->SetWidth(num("Line pen width", 1));
    SetLineStartPoint(EnumFrom(num("Line start point", 1), spBottom, spLeft));
    FShape = EnumFrom(num("Shape", 0), vcl::stCircle, vcl::stRectangle);
    FShapeBrush->SetColor(static_cast<vcl::TColor>(num("Shape brush color", 0xFFFFFF)));
    FShapeBrush->SetStyle(EnumFrom(num("Shape brush style", 0), vcl::bsDiagCross, vcl::bsSolid));
    FShapePen->SetColor(static_cast<vcl::TColor>(num("Shape pen color", 0)));
    FShapePen->SetStyle(EnumFrom(num("Shape pen style", 0), vcl::psInsideFrame, vcl::psSolid));
    FShapePen->SetWidth(num("Shape pen width", 1));
    // The saved size matters when there is no drawing canvas; with one, the frame is measured
    // again from the caption.
    SetShapeHeight(num("Shape height", 10));
    SetShapeWidth(num("Shape width", 10));
    FVisible = num("Visible", 1) != 0;
    SetShapeLeft(num("Shape left", 0));
    SetShapeTop(num("Shape top", 0));
    SetLineHeight(num("Line height", 0));
    SetLineWidth(num("Line width", 0));
    // The caption was read before the font, so the widest line has to be found again with the font
    // now loaded.
    CaptionChanged();
}

void TCommentMemo::SaveSmallSettings(const vcl::String& FileName, const vcl::String& Section) const
{
    vcl::TIniFile ini(FileName);
    WriteCaption(ini, Section);
    // The short form stores shape, marks, two colours and the position; LoadSmallSettings fills in
    // the rest with fixed values.
    ini.WriteInteger(Section, "Shape", FShape);
    ini.WriteInteger(Section, "Draw indicator", DrawIndicator ? 1 : 0);
    ini.WriteInteger(Section, "End point shape", FEndPointShape);
    ini.WriteInteger(Section, "Line start point", FLineStartPoint);
    ini.WriteInteger(Section, "Shape pen color", ColorInt(FShapePen->Color()));
    ini.WriteInteger(Section, "Shape brush color", ColorInt(FShapeBrush->Color()));
    ini.WriteInteger(Section, "Shape left", ShapeLeft());
    ini.WriteInteger(Section, "Shape top", ShapeTop());
    ini.WriteInteger(Section, "Line height", LineHeight());
    ini.WriteInteger(Section, "Line width", LineWidth());
}

bool TCommentMemo::LoadSmallSettings(const vcl::String& FileName, const vcl::String& Section)
{
    const vcl::TIniFile ini(FileName);
    // Without caption lines the result is false, yet the fields below are still set from defaults,
    // so the caller has to discard the memo.
    const bool found = ReadCaption(ini, Section) > 0;
    const auto num = [&](const char* key, int def) { return ini.ReadInteger(Section, key, def); };
    FShape = EnumFrom(num("Shape", 0), vcl::stCircle, vcl::stRectangle);
    DrawIndicator = num("Draw indicator", 0) != 0;
    FEndPointShape = EnumFrom(num("End point shape", 0), epsArrow, epsNone);
    // One pen colour serves frame, line and text, and one brush colour serves frame and end mark.
    // Colours that differed before a short save come back equal.
    const auto pen = static_cast<vcl::TColor>(num("Shape pen color", 0));
    const auto brush = static_cast<vcl::TColor>(num("Shape brush color", 0xFFFFFF));
    FShapePen->SetColor(pen);
    FShapeBrush->SetColor(brush);
    FLinePen->SetColor(pen);
    SetLineStartPoint(EnumFrom(num("Line start point", 1), spBottom, spLeft));
    FFont->SetColor(pen);
    FLineBrush->SetColor(brush);
    FFont->SetName("Arial");
    FFont->SetSize(8);
    FFont->SetStyle(vcl::TFontStyles());
    FLineBrush->SetStyle(vcl::bsSolid);
    FShapeBrush->SetStyle(vcl::bsSolid);
    for (vcl::TPen* p : {FLinePen.get(), FShapePen.get()}) {
        p->SetStyle(vcl::psSolid);
        p->SetWidth(1);
    }
    FVisible = true;
    SetShapeLeft(num("Shape left", 0));
    SetShapeTop(num("Shape top", 0));
    SetLineHeight(num("Line height", 0));
    SetLineWidth(num("Line width", 0));
    // Needed after the font was reset, since the widest line depends on it.
    CaptionChanged();
    return found;
}

// ---- sample memo

void TSampleCommentMemo::SetPreciseShapeLeft(double v)
{
    FPreciseShapeLeft = v;
    // The base setter is named explicitly: this class's own SetShapeLeft would overwrite the
    // precise value with the rounded one. So 12.4 is painted at 12 and stays 12.4 for the next
    // rescale.
    TCommentMemo::SetShapeLeft(Round32(v));
    // Sent even when the whole pixel stays the same, so that a move by a fraction is announced
    // too. If the pixel changed, the base setter has already sent one notice.
    DoPosChanged();
}

void TSampleCommentMemo::SetPreciseShapeTop(double v)
{
    FPreciseShapeTop = v;
    TCommentMemo::SetShapeTop(Round32(v));
    DoPosChanged();
}

void TSampleCommentMemo::SetPreciseLineWidth(double v)
{
    FPreciseLineWidth = v;
    // Unlike the shape position, a line size is announced only when its whole pixel value changes.
    TCommentMemo::SetLineWidth(Round32(v));
}

void TSampleCommentMemo::SetPreciseLineHeight(double v)
{
    FPreciseLineHeight = v;
    TCommentMemo::SetLineHeight(Round32(v));
}

void TSampleCommentMemo::SetShapeLeft(int v)
{
    // Setting the pixel already shown keeps the fraction: a precise 12.4 survives a request for
    // 12, while a request for 13 makes it exactly 13.
    if (v == ShapeLeft())
        return;
    TCommentMemo::SetShapeLeft(v);
    FPreciseShapeLeft = v;
}

void TSampleCommentMemo::SetShapeTop(int v)
{
    if (v == ShapeTop())
        return;
    TCommentMemo::SetShapeTop(v);
    FPreciseShapeTop = v;
}

void TSampleCommentMemo::SetLineWidth(int v)
{
    if (v == LineWidth())
        return;
    TCommentMemo::SetLineWidth(v);
    FPreciseLineWidth = v;
}

void TSampleCommentMemo::SetLineHeight(int v)
{
    if (v == LineHeight())
        return;
    TCommentMemo::SetLineHeight(v);
    FPreciseLineHeight = v;
}

void TSampleCommentMemo::TakePrecisePositions()
{
    // The setters skip a value equal to the present one, so an old fraction could outlast a load.
    // Setting the precise values from the whole pixels removes it.
    SetPreciseShapeLeft(ShapeLeft());
    SetPreciseShapeTop(ShapeTop());
    SetPreciseLineWidth(LineWidth());
    SetPreciseLineHeight(LineHeight());
}

void TSampleCommentMemo::AssignMemo(const TCommentMemo* DataMemo)
{
    TCommentMemo::AssignMemo(DataMemo);
    // The precise values start from whole pixels even when the source is a sample memo, so its
    // fractions are not taken over.
    FPreciseShapeLeft = ShapeLeft();
    FPreciseShapeTop = ShapeTop();
    FPreciseLineWidth = LineWidth();
    FPreciseLineHeight = LineHeight();
    // The base class sent its notice before the precise values were in step, so another one
    // follows.
    DoPosChanged();
}

void TSampleCommentMemo::LoadSettings(const vcl::String& FileName, const vcl::String& Section)
{
    TCommentMemo::LoadSettings(FileName, Section);
    TakePrecisePositions();
    DoPosChanged();
}

bool TSampleCommentMemo::LoadSmallSettings(const vcl::String& FileName, const vcl::String& Section)
{
    // The precise values are brought into step whether or not a caption was found.
    const bool found = TCommentMemo::LoadSmallSettings(FileName, Section);
    TakePrecisePositions();
    DoPosChanged();
    return found;
}

} // namespace display
