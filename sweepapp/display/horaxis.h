// The scale strip under a graph panel: eleven labels for the ten horizontal divisions.
// Three labelling rules: time (or frequency) per division, logarithmic frequency marks,
// and in XY mode volts like a vertical axis laid on its side, with gain and offset dragging.
#pragma once

#include <array>
#include <cstdint>

#include "axis_notices.h"
#include "axis_scale.h"
#include "global.h"
#include "vcl/controls.h"
#include "vcl/extctrls.h"
#include "vcl/stdctrls.h"

namespace display {

class THorizontalAxis : public vcl::TPanel, public TAxisChangeNotices {
public:
    explicit THorizontalAxis(vcl::TComponent* AOwner);
    ~THorizontalAxis() override;

    // The smallest size the axis takes.
    static constexpr int kMinHeight = 14;
    static constexpr int kMinWidth = 100;

    // Published properties.
    void SetHeight(int v); // ignored when unchanged or below kMinHeight
    void SetWidth(int v);  // ignored when unchanged or below kMinWidth
    vcl::TColor clAxisColor() const { return FAxisColor; }
    void SetclAxisColor(vcl::TColor v);
    vcl::TColor clBackColor() const { return FBackColor; }
    void SetclBackColor(vcl::TColor v);
    THorAxisFormat LabelFormat() const { return FLabelFormat; }
    void SetLabelFormat(THorAxisFormat v);
    TDisplayMode displayMode() const { return FDisplayMode; }
    void SetdisplayMode(TDisplayMode v);
    double StartTime() const { return FStartTime; }
    void SetStartTime(double v);
    TSpectrumAxisType atAxisType() const { return FAxisType; }
    void SetatAxisType(TSpectrumAxisType v);
    double rLoFreq() const { return FLoFreq; }
    void SetrLoFreq(double v);
    double rHiFreq() const { return FHiFreq; }
    void SetrHiFreq(double v);
    vcl::String sUnit() const;
    void SetsUnit(const vcl::String& v);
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
    std::uint8_t NrSignificantFigures() const { return FNrSignificantFigures; }
    void SetNrSignificantFigures(std::uint8_t v);
    int nOffsetStep() const { return FScale.OffsetStep(); }
    void SetnOffsetStep(int v);
    int nMouseSense() const { return FScale.MouseSense(); }
    void SetnMouseSense(int v);
    // OnChange, OnStartAdjust and OnStopAdjust come from TAxisChangeNotices.

    // Public properties.
    int nDisplayWidth() const { return FDisplayWidth; }
    double rSampleFreq() const { return FSampleFreq; }
    void SetrSampleFreq(double v);
    int lRecLen() const { return FRecLen; }
    void SetlRecLen(int v);
    int lPostSamples() const { return FPostSamples; }
    void SetlPostSamples(int v);
    // Both lengths of a new record, labelled once: set one after the other, the first would
    // lay the labels out for a record that never exists.
    void SetRecordLengths(int recLen, int postSamples);
    double rHorGain() const { return FHorGain; }
    void SetrHorGain(double v);
    int lHorOffset() const { return FHorOffset; }
    void SetlHorOffset(int v);
    // Date format in the high byte, time format in the low byte (see DateTimeLabel).
    std::uint16_t wDateTimeFormatIndex = 0;

    // StopUpdating and UpdateSettings come from TAxisChangeNotices.

    vcl::TLabel* Labels(int i) const { return FLabels.at(static_cast<std::size_t>(i)); }
    double Values(int i) const { return FValues.at(static_cast<std::size_t>(i)); }
    double LogAxisValues(int n) const { return FLogAxisValues.at(static_cast<std::size_t>(n - 1)); }
    const TLogAxisPositions& LogAxisPosArray() const { return FLogAxisPosArray; }
    double rMaxOffset() const { return FScale.MaxOffset(); }
    double rMinOffset() const { return FScale.MinOffset(); }
    int UpperHandle() const { return nHi; }
    int LowerHandle() const { return nLo; }

    void WndProc(vcl::TMessage& Message) override;
    void MouseWheelHandler(vcl::TMessage& Message) override;

protected:
    void Paint() override;
    void MouseDown(vcl::TMouseButton Button, vcl::TShiftState Shift, int X, int Y) override;
    void MouseMove(vcl::TShiftState Shift, int X, int Y) override;
    void MouseUp(vcl::TMouseButton Button, vcl::TShiftState Shift, int X, int Y) override;

private:
    vcl::TLabel* L(int i) const { return FLabels[static_cast<std::size_t>(i)]; }
    void ArrangeLabels();
    void LabelTimeAxis();
    void LabelLogAxis();
    void LabelXYAxis();
    void SetAllAutoSize(bool on);
    void ScaleChanged(bool changed);

    bool bCreating = true;
    bool bArranging = false;
    vcl::TColor FAxisColor = vcl::clLime;
    vcl::TColor FBackColor = vcl::clBlack;
    THorAxisFormat FLabelFormat = afSampleTime;
    TDisplayMode FDisplayMode = dmYt;
    double FStartTime = 0;
    TSpectrumAxisType FAxisType = atLinear;
    double FLoFreq = 10;
    double FHiFreq = 10000;
    vcl::String FUnit = "s";
    std::uint8_t FNrSignificantFigures = 2;
    int FDisplayWidth = 0;
    double FSampleFreq = 50000000.0;
    int FRecLen = 132000;
    int FPostSamples = 12345;
    double FHorGain = 1.0;
    int FHorOffset = 10;

    TAxisScale FScale {8.0};
    std::array<vcl::TLabel*, 11> FLabels {};
    std::array<double, 11> FValues {};
    std::array<double, 70> FLogAxisValues {};
    TLogAxisPositions FLogAxisPosArray;
    int FnNormalLabelWidth = 0;
    int FnDateTimeLabelWidth = 0;
    int FnNormalXYWidth = 0;
    int nHi = 8;
    int nLo = 0;
    int WhatToAdjust = 0;
    int nXSave = 0;
    int nXReleaseOffset = 0;
    vcl::TPopupMenu* pmSavePopup = nullptr;
    bool bPressPending = false; // a left press set the popup menu aside
};

} // namespace display
