// The scale beside a graph panel: nine labels for the eight vertical divisions. Labels
// whose value lies outside the instrument's range are hidden; the outermost visible ones
// are drawn inverted and serve as handles: dragging one changes the zoom gain, dragging
// between them shifts the offset, and the wheel does the same.
#pragma once

#include <array>

#include "axis_notices.h"
#include "axis_scale.h"
#include "global.h"
#include "vcl/controls.h"
#include "vcl/extctrls.h"
#include "vcl/stdctrls.h"

namespace display {

class TVerticalAxis : public vcl::TPanel, public TAxisChangeNotices {
public:
    explicit TVerticalAxis(vcl::TComponent* AOwner);
    ~TVerticalAxis() override;

    // The smallest size the axis takes.
    static constexpr int kMinHeight = 50;
    static constexpr int kMinWidth = 20;

    // Published properties.
    void SetHeight(int v); // ignored unless changed and at least kMinHeight
    void SetWidth(int v);  // ignored unless changed and at least kMinWidth
    vcl::TColor clAxisColor() const { return FAxisColor; }
    void SetclAxisColor(vcl::TColor v);
    vcl::TColor clBackColor() const { return FBackColor; }
    void SetclBackColor(vcl::TColor v);
    vcl::TAlignment Kind() const { return FKind; }
    void SetKind(vcl::TAlignment v);
    TAxisType atAxisType() const { return FAxisType; }
    void SetatAxisType(TAxisType v);
    void SetVisible(bool v);
    std::uint8_t NrSignificantFigures() const { return FNrSignificantFigures; }
    void SetNrSignificantFigures(std::uint8_t v);
    vcl::String hOffsetAdjustHint() const { return FhOffsetAdjustHint; }
    void SethOffsetAdjustHint(const vcl::String& v);
    vcl::String hGainAdjustHint() const { return FhGainAdjustHint; }
    void SethGainAdjustHint(const vcl::String& v);
    double rSensitivity() const { return FScale.Sensitivity(); }
    void SetrSensitivity(double v);
    double rOffset() const { return FScale.Offset(); }
    void SetrOffset(double v);
    double rDClevel() const { return FScale.DClevel(); }
    void SetrDClevel(double v);
    double rGain() const { return FScale.Gain(); }
    void SetrGain(double v);
    TInvertType Invert() const { return FScale.Invert(); }
    void SetInvert(TInvertType v);
    double rUnitsOffset() const { return FScale.UnitsOffset(); }
    void SetrUnitsOffset(double v);
    double rUnitsGain() const { return FScale.UnitsGain(); }
    void SetrUnitsGain(double v);
    double rAlignOffset() const { return FAlignOffset; }
    void SetrAlignOffset(double v);
    int nDisplayHeight() const { return FDisplayHeight; }
    int nOffsetStep() const { return FScale.OffsetStep(); }
    void SetnOffsetStep(int v);
    int nMouseSense() const { return FScale.MouseSense(); }
    void SetnMouseSense(int v);
    // OnChange, OnStartAdjust and OnStopAdjust come from TAxisChangeNotices.

    // Change notices are held back until UpdateSettings, which delivers one if any is pending
    // (StopUpdating and UpdateSettings come from TAxisChangeNotices).

    // Label i (-4..4) belongs to division line i, 4 at the top; Tag after a relabel:
    // 1 value within the range, 2 outside it, 3 hidden.
    vcl::TLabel* Labels(int i) const { return FLabels.at(idx(i)); }
    double Values(int i) const { return FValues.at(idx(i)); }
    TDeviceType dtDevice = dtScope;

    // Offset limits, recomputed by every relabel.
    double rMaxOffset() const { return FScale.MaxOffset(); }
    double rMinOffset() const { return FScale.MinOffset(); }
    // Indices of the upper and lower handle labels.
    int UpperHandle() const { return nHi; }
    int LowerHandle() const { return nLo; }

    void SetBounds(int ALeft, int ATop, int AWidth, int AHeight) override;
    void WndProc(vcl::TMessage& Message) override;
    void MouseWheelHandler(vcl::TMessage& Message) override;

protected:
    void MouseDown(vcl::TMouseButton Button, vcl::TShiftState Shift, int X, int Y) override;
    void MouseMove(vcl::TShiftState Shift, int X, int Y) override;
    void MouseUp(vcl::TMouseButton Button, vcl::TShiftState Shift, int X, int Y) override;
    void Resize() override;

private:
    static std::size_t idx(int i)
    {
        if (i < -4 || i > 4)
            throw std::out_of_range("axis label index out of range");
        return static_cast<std::size_t>(i + 4);
    }
    vcl::TLabel* L(int i) const { return FLabels[idx(i)]; }
    void ArrangeLabels();
    void Relabel();
    void RecalcDisplayHeight();
    void ScaleChanged(bool changed);

    int WhatToAdjust = 0;
    int nXSave = 0;
    int nYsave = 0;
    int nYReleaseOffset = 0;
    vcl::TPopupMenu* pmSavePopup = nullptr;
    bool bPressPending = false; // a left press set the popup menu aside
    int nHi = 4;
    int nLo = -4;
    vcl::TColor FAxisColor = vcl::clLime;
    vcl::TColor FBackColor = vcl::clBlack;
    vcl::TAlignment FKind = vcl::taRightJustify;
    TAxisType FAxisType = atLin;
    double FAlignOffset = 0;
    vcl::String FhOffsetAdjustHint;
    vcl::String FhGainAdjustHint;
    std::uint8_t FNrSignificantFigures = 2;
    int FDisplayHeight = 0;
    TAxisScale FScale {4};
    std::array<vcl::TLabel*, 9> FLabels {};
    std::array<double, 9> FValues {};
};

} // namespace display
