// A comment memo: a few lines of text in a frame, an optional leader line from the frame to a
// point of interest and an optional mark at its end. The memo is not a control: it paints
// itself onto the paint box it is given, tests whether a point hits it by drawing itself on a
// test bitmap, copies itself from another memo and keeps its settings in an INI section.
// The sample memo adds fractional positions so that rescaling does not accumulate rounding.
#pragma once

#include <memory>

#include "commemo_geometry.h"
#include "vcl/classes.h"
#include "vcl/extctrls.h"
#include "vcl/graphics.h"
#include "vcl/inifiles.h"
#include "vcl/menus.h"

namespace display {

class TCommentMemo : public vcl::TComponent {
public:
    explicit TCommentMemo(vcl::TComponent* AOwner);
    ~TCommentMemo() override;

    vcl::TStringList* Caption() const { return FCaption.get(); }
    void SetCaption(const vcl::TStringList* v);
    vcl::TPaintBox* DrawingCanvas() const { return FDrawingCanvas; }
    void SetDrawingCanvas(vcl::TPaintBox* v);
    bool DrawIndicator = false;
    TEndPointShape EndPointShape() const { return FEndPointShape; }
    void SetEndPointShape(TEndPointShape v);
    vcl::TFont* Font() const { return FFont.get(); }
    void SetFont(const vcl::TFont* v);
    vcl::TBrush* LineBrush() const { return FLineBrush.get(); }
    vcl::TPen* LinePen() const { return FLinePen.get(); }
    vcl::TBrush* ShapeBrush() const { return FShapeBrush.get(); }
    vcl::TPen* ShapePen() const { return FShapePen.get(); }
    virtual int LineHeight() const { return FLineHeight; }
    virtual void SetLineHeight(int v);
    virtual int LineWidth() const { return FLineWidth; }
    virtual void SetLineWidth(int v);
    int LineLeft() const { return FLineLeft; }
    int LineTop() const { return FLineTop; }
    TStartPoint LineStartPoint() const { return FLineStartPoint; }
    void SetLineStartPoint(TStartPoint v);
    vcl::TPopupMenu* PopupMenu = nullptr;
    vcl::TShapeType Shape() const { return FShape; }
    void SetShape(vcl::TShapeType v);
    int ShapeHeight() const { return FShapeHeight; }
    void SetShapeHeight(int v);
    int ShapeWidth() const { return FShapeWidth; }
    void SetShapeWidth(int v);
    virtual int ShapeLeft() const { return FShapeLeft; }
    virtual void SetShapeLeft(int v);
    virtual int ShapeTop() const { return FShapeTop; }
    virtual void SetShapeTop(int v);
    bool Visible() const { return FVisible; }
    void SetVisible(bool v) { FVisible = v; }
    vcl::TNotifyEvent OnPosChanged;

    vcl::TBitmap* MouseTestBitmap() const { return FMouseTestBitmap; }
    void SetMouseTestBitmap(vcl::TBitmap* v) { FMouseTestBitmap = v; }
    int wMaxLengthIndex = 0; // 1-based index of the widest caption line, 0 unmeasured

    // Draws the memo on the drawing canvas (when visible and given one).
    void Paint();
    // 0 miss, 1 frame, text or corner mark, 2 leader line or its end mark.
    int MouseInMemo(int X, int Y);
    virtual void AssignMemo(const TCommentMemo* DataMemo);

    virtual void LoadSettings(const vcl::String& FileName, const vcl::String& Section);
    virtual void SaveSettings(const vcl::String& FileName, const vcl::String& Section) const;
    // True when the section held at least one caption line.
    virtual bool LoadSmallSettings(const vcl::String& FileName, const vcl::String& Section);
    virtual void SaveSmallSettings(const vcl::String& FileName, const vcl::String& Section) const;

    void Notification(vcl::TComponent* AComponent, vcl::TOperation Operation) override;

protected:
    void DoPosChanged();
    void PlaceLineStart();
    void CaptionChanged();
    void AdjustShapeSize();
    // Writes without the setters' side effects.
    void StorePosition(int shapeLeft, int shapeTop, int lineWidth, int lineHeight);

private:
    void DrawShapeAndText(vcl::TCanvas* c) const;
    void DrawLeaderLine(vcl::TCanvas* c) const;
    void DrawCornerMark(vcl::TCanvas* c) const;
    int ReadCaption(const vcl::TIniFile& ini, const vcl::String& Section);
    void WriteCaption(vcl::TIniFile& ini, const vcl::String& Section) const;

    std::unique_ptr<vcl::TStringList> FCaption;
    std::unique_ptr<vcl::TFont> FFont;
    std::unique_ptr<vcl::TBrush> FLineBrush, FShapeBrush;
    std::unique_ptr<vcl::TPen> FLinePen, FShapePen;
    vcl::TPaintBox* FDrawingCanvas = nullptr;
    vcl::TBitmap* FMouseTestBitmap = nullptr;
    TEndPointShape FEndPointShape = epsNone;
    TStartPoint FLineStartPoint = spNone;
    vcl::TShapeType FShape = vcl::stRectangle;
    int FLineHeight = 0, FLineWidth = 0, FLineLeft = 0, FLineTop = 0;
    int FShapeHeight = 20, FShapeWidth = 20, FShapeLeft = 0, FShapeTop = 0;
    bool FVisible = false;
    bool FAdjusting = false;
};

class TSampleCommentMemo : public TCommentMemo {
public:
    using TCommentMemo::TCommentMemo;

    double PreciseLineWidth() const { return FPreciseLineWidth; }
    void SetPreciseLineWidth(double v);
    double PreciseLineHeight() const { return FPreciseLineHeight; }
    void SetPreciseLineHeight(double v);
    double PreciseShapeLeft() const { return FPreciseShapeLeft; }
    void SetPreciseShapeLeft(double v);
    double PreciseShapeTop() const { return FPreciseShapeTop; }
    void SetPreciseShapeTop(double v);

    void SetLineWidth(int v) override;
    void SetLineHeight(int v) override;
    void SetShapeLeft(int v) override;
    void SetShapeTop(int v) override;

    void AssignMemo(const TCommentMemo* DataMemo) override;
    void LoadSettings(const vcl::String& FileName, const vcl::String& Section) override;
    bool LoadSmallSettings(const vcl::String& FileName, const vcl::String& Section) override;

private:
    void TakePrecisePositions();
    double FPreciseLineWidth = 0, FPreciseLineHeight = 0, FPreciseShapeLeft = 0, FPreciseShapeTop = 0;
};

} // namespace display
