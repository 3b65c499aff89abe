// Measurement cursors over a plot panel: two vertical lines (RangeCursors),
// tied to sample numbers of a zoomed and scrolled record (SampleRangeCursors),
// plus horizontal lines at voltages with a cross where a pair meets
// (VoltSampleCursors). Everything is drawn with an XOR pen on the panel's
// surface, so moving a cursor never repaints the signals under it.
//
// The logic lives here, apart from the paint-box controls, and reaches its
// control through CursorSurface; tests give it a bitmap instead.
#pragma once

#include <functional>

#include "global.h"
#include "painter.h"
#include "vcl/graphics.h"

namespace display {

// What the cursors need of the control they live in.
class CursorSurface {
public:
    virtual ~CursorSurface() = default;
    virtual int Width() const = 0;
    virtual int Height() const = 0;
    virtual void SetSize(int width, int height) = 0;
    // The canvas drawn on; its pixels are those of the panel under the cursors.
    virtual vcl::TCanvas* Canvas() = 0;
    // Visible, enabled, parent showing and the owner form not minimised.
    virtual bool CanDraw() const = 0;
    virtual bool Enabled() const = 0;
    virtual bool Visible() const = 0;
    virtual void SetVisible(bool v) = 0;
    // The control's own pointer and the screen-wide one.
    virtual Pointer ControlPointer() const = 0;
    virtual void SetControlPointer(Pointer p) = 0;
    virtual void SetScreenPointer(Pointer p) = 0;
    // Repaint from scratch (the panel under it, then the cursors).
    virtual void Refresh() = 0;
};

enum TSelectedCursor { scNone, scLeft, scRight };
enum TMouseButtonKind { mbLeftButton, mbRightButton, mbMiddleButton };

// Straight strokes as XORed on the surface, at most one per cursor. Two
// cursors whose strokes coincide share one: XORed twice they would take each
// other away while both are still set.
struct CursorStroke {
    int x0, y0, x1, y1; // line ends exclusive, as on the canvas
    bool operator==(const CursorStroke&) const = default;
};
struct CursorStrokes {
    CursorStroke at[2] {};
    int count = 0;
    void Add(const CursorStroke& s);
    bool Has(const CursorStroke& s) const;
};

class RangeCursors {
public:
    explicit RangeCursors(CursorSurface& surface);
    virtual ~RangeCursors() = default;

    std::function<void()> OnChange;

    int LeftCursorPos() const { return left_; }
    int RightCursorPos() const { return right_; }
    virtual void SetLeftCursorPos(int v);
    virtual void SetRightCursorPos(int v);
    vcl::TColor CursorColor() const { return cursorColor_; }
    void SetCursorColor(vcl::TColor c);
    vcl::TColor BackgroundColor() const { return backColor_; }
    void SetBackgroundColor(vcl::TColor c);
    vcl::TColor DrawingColor() const { return drawingColor_; }
    bool DrawingColorSaved() const { return drawingColorSaved_; }

    void StopUpdating() { updateEnabled_ = false; }
    void UpdateSettings();

    // A paint requested by the cursors themselves (after a move) ...
    virtual void Paint();
    // ... and one after the platform repainted the panel under them: nothing
    // old is on the surface any more, so the lines are drawn without erasing.
    void SystemPaint();

    virtual void MouseDown(TMouseButtonKind button, int x, int y);
    virtual void MouseMove(int x, int y);
    virtual void MouseUp(TMouseButtonKind button, int x, int y);

    TSelectedCursor SelectedCursor() const { return selected_; }

protected:
    virtual void DoChange();
    void SetLeftRaw(int v); // the plain pixel setters, without sample bookkeeping
    void SetRightRaw(int v);
    void LearnDrawingColour();
    CursorStroke VerticalStroke(int x, int row) const;
    CursorStrokes VerticalStrokes() const;
    void Xor(const CursorStrokes& strokes);
    // Takes away what `from` has and `to` has not, and adds what only `to` has.
    void XorChange(const CursorStrokes& from, const CursorStrokes& to);
    void NotifyPointer(Pointer p);

    CursorSurface& surface_;
    int left_ = 10, right_ = 20;
    vcl::TColor cursorColor_ = 0;
    vcl::TColor backColor_ = vcl::clBtnFace;
    bool updateEnabled_ = true;
    bool drawingColorInitialized_ = true;
    bool drawingColorSaved_ = false;
    vcl::TColor drawingColor_ = 0;
    bool cursorChanged_ = false;
    TSelectedCursor selected_ = scNone;
    bool repaintCanvas_ = false;
    bool changeCalled_ = false;
    bool drawSmall_ = false;
    int mouseLeft_ = 0, mouseRight_ = 0;
    int currentArea_ = 1;
    int leftVert_ = 10, rightVert_ = 20;
    bool forceRepaint_ = false;
    bool linesShown_ = false; // shownLines_ are on the surface now
    CursorStrokes shownLines_;
};

class SampleRangeCursors : public RangeCursors {
public:
    explicit SampleRangeCursors(CursorSurface& surface);

    void SetLeftCursorPos(int v) override;
    void SetRightCursorPos(int v) override;
    int LeftCursorSampleNr() const { return leftNr_; }
    int RightCursorSampleNr() const { return rightNr_; }
    void SetLeftCursorSampleNr(int s);
    void SetRightCursorSampleNr(int s);
    double GainFactor() const { return gain_; }
    void SetGainFactor(double g);
    int SamplesOffset() const { return offset_; }
    void SetSamplesOffset(int o);
    int SamplesTotal() const { return total_; }
    void SetSamplesTotal(int n);
    TDisplayMode DisplayMode() const { return mode_; }
    void SetDisplayMode(TDisplayMode m);

    int PosToSampleNr(int x) const;
    int SampleNrToPos(int s) const;
    virtual void RecalcCursorPositions();
    // The registered message "WM_SCOPERESIZED" from the panel.
    virtual void ScopeResized(int width, int height);

    void MouseMove(int x, int y) override;
    void MouseUp(TMouseButtonKind button, int x, int y) override;

protected:
    void MoveLinesToSamples();

    int leftNr_ = 0, rightNr_ = 0;
    double gain_ = 1.0;
    int offset_ = 0;
    int total_ = 1000;
    TDisplayMode mode_ = dmYt;
};

enum TCursorType { ctVertical, ctHorizontalVertical };
enum TCursorSelect { csNone, csLeftHor, csLeftVert, csLeft, csRightHor, csRightVert, csRight };

class VoltSampleCursors : public SampleRangeCursors {
public:
    explicit VoltSampleCursors(CursorSurface& surface);

    std::function<void(Pointer)> OnMouseCursorShapeChange;
    bool AutoTrackingCursors = false;

    int LeftCursorPosHor() const { return LeftCursorPos(); }
    void SetLeftCursorPosHor(int v) { SetLeftCursorPos(v); }
    int RightCursorPosHor() const { return RightCursorPos(); }
    void SetRightCursorPosHor(int v) { SetRightCursorPos(v); }
    int LeftCursorPosVert() const { return leftVert_; }
    void SetLeftCursorPosVert(int y);
    int RightCursorPosVert() const { return rightVert_; }
    void SetRightCursorPosVert(int y);
    double GainFactorHor() const { return GainFactor(); }
    void SetGainFactorHor(double g) { SetGainFactor(g); }
    int SamplesOffsetHor() const { return SamplesOffset(); }
    void SetSamplesOffsetHor(int o) { SetSamplesOffset(o); }
    int SamplesTotalHor() const { return SamplesTotal(); }
    void SetSamplesTotalHor(int n) { SetSamplesTotal(n); }
    TCursorType CursorType() const { return type_; }
    void SetCursorType(TCursorType t);
    bool DrawSmallCursors() const { return drawSmall_; }
    void SetDrawSmallCursors(bool b);
    double GainFactorVert() const { return gainVert_; }
    void SetGainFactorVert(double g);
    double VoltOffsetVert() const { return offsetVert_; }
    void SetVoltOffsetVert(double o);
    double Sensitivity() const { return sens_; }
    void SetSensitivity(double s);
    double LeftCursorVoltValue() const { return leftVolt_; }
    void SetLeftCursorVoltValue(double v);
    double RightCursorVoltValue() const { return rightVolt_; }
    void SetRightCursorVoltValue(double v);
    bool Visible() const { return surface_.Visible(); }
    void SetVisible(bool v);

    double VoltToPosVert(double v) const;
    double PosVertToVolt(double y) const;

    void Paint() override;
    void RecalcCursorPositions() override;
    void ScopeResized(int width, int height) override;
    void MouseDown(TMouseButtonKind button, int x, int y) override;
    void MouseMove(int x, int y) override;
    void MouseUp(TMouseButtonKind button, int x, int y) override;

    TCursorSelect Selected() const { return sel_; }
    TCursorSelect ShadowSelected() const { return shadow_; }
    int MaxMouseOffset() const { return maxOffset_; }

protected:
    void DoChange() override;

private:
    void PlaceRowsFromVolts();
    void SetPointer(Pointer p);
    void Hover(int x, int y);
    bool EdgePickUp(int x, int y, TCursorSelect& sel, Pointer& ptr) const;
    void Drag(int x, int y);
    CursorStrokes HorizontalStrokes() const;
    // The two strokes of each cross, as they are XORed.
    CursorStrokes CrossStrokes(bool vertical) const;
    vcl::TColor CrossColour() const { return vcl::ColorToRGB(cursorColor_) ^ 0xFF7FFF; }

    TCursorType type_ = ctVertical;
    double gainVert_ = 1.0, offsetVert_ = 0.0, sens_ = 8.0;
    double leftVolt_ = 4.0, rightVolt_ = -4.0;
    double rLeftVert_ = 10.0, rRightVert_ = 20.0;
    TCursorSelect shadow_ = csNone, sel_ = csNone;
    vcl::TColor crossColour_ = 0;
    bool horShown_ = false; // the shown horizontal lines and crosses are on the surface now
    CursorStrokes shownHor_, shownCrossV_, shownCrossH_;
    int maxOffset_ = 8;
    bool calculateVoltage_ = true;
    vcl::TPoint prevValuesLeft_ {}, prevValuesRight_ {};
};

} // namespace display
