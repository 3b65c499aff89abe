// The value scale of an axis: full scale, offset, DC level, zoom gain, inversion and the
// user's units, the offset limits and the steps that one mouse or wheel step takes, and the
// labelling of the nine division lines from the middle line outwards. The vertical axis and
// the horizontal axis in XY mode share it; it needs no window, so its rules are tested alone.
#pragma once

#include <array>

#include "global.h"

namespace display {

// Values along an axis: division i (-4..4 from the middle) reads Centre + i * Step, and the
// instrument's range runs from Bottom to Top.
struct TScaleLine {
    double Step = 1;
    double Centre = 0;
    double Top = 0;
    double Bottom = 0;
    double ValueAt(int division) const { return division * Step + Centre; }
    // Divisions from the middle line at which a value lies (not finite when Step is 0).
    double DivisionOf(double value) const { return (value - Centre) / Step; }
};

// The nine division labels, index -4..4 (stored at i + 4).
struct TScaleLabels {
    enum Kind { InRange = 1, OutOfRange = 2, Hidden = 3 };
    std::array<double, 9> Values {};
    std::array<int, 9> Kinds {};
    // The two labels drawn inverted that serve as handles: one beyond each end of the shown ones.
    int Hi = 4;
    int Lo = -4;
    double Value(int i) const { return Values[static_cast<std::size_t>(i + 4)]; }
    int KindOf(int i) const { return Kinds[static_cast<std::size_t>(i + 4)]; }
    bool Shown(int i) const { return KindOf(i) != Hidden || i == Hi || i == Lo; }
};

// What one drag or wheel step asks of the scale; the axis applies it through its own setters,
// so that limits and change notices hold as for any other change.
struct TScaleStep {
    enum What { None, Gain, Offset };
    What what = None;
    double value = 0;
};

class TAxisScale {
public:
    explicit TAxisScale(double sensitivity) : FSensitivity(sensitivity) { }

    // Each setter applies its limits; it returns whether the stored value changed hands
    // (false when the value asked for equals the stored one).
    double Sensitivity() const { return FSensitivity; }
    bool SetSensitivity(double v);
    double Offset() const { return FOffset; }
    bool SetOffset(double v); // within the offset limits
    double DClevel() const { return FDClevel; }
    bool SetDClevel(double v);
    double Gain() const { return FGain; }
    bool SetGain(double v); // within MinGainLimit .. MaxGainLimit
    int InvertFactor() const { return FInvert; }
    TInvertType Invert() const { return FInvert < 0 ? itInvertOn : itInvertOff; }
    bool SetInvert(TInvertType v);
    double UnitsOffset() const { return FUnitsOffset; }
    bool SetUnitsOffset(double v); // within +-1e9
    double UnitsGain() const { return FUnitsGain; }
    bool SetUnitsGain(double v); // LimitUnitsGain
    int OffsetStep() const { return FOffsetStep; }
    bool SetOffsetStep(int v); // 1 .. 1000
    int MouseSense() const { return FMouseSense; }
    bool SetMouseSense(int v); // 1 .. 100

    // The offset one mouse or wheel step adds: full scale over the offset step, learned when
    // either of them is set (or by UpdateOffsetChange).
    double OffsetChange() const { return FOffsetChange; }
    void UpdateOffsetChange() { FOffsetChange = FSensitivity / FOffsetStep; }
    // The gain one mouse or wheel step adds.
    double GainStep() const { return 1.0 / FOffsetStep; }

    // A drag of `moved` pixels towards larger values while adjusting `adjust` (1 gain by the
    // upper handle, 2 gain by the lower handle, 3 offset); nothing within the mouse sense.
    TScaleStep DragStep(int adjust, int moved) const;
    // A wheel turn: with Shift the gain, else the offset; nothing within the mouse sense.
    TScaleStep WheelStep(int delta, bool shift) const;

    double MaxOffset() const { return FMaxOffset; }
    double MinOffset() const { return FMinOffset; }
    void SetOffsetLimits(double min, double max)
    {
        FMinOffset = min;
        FMaxOffset = max;
    }
    // The limits of a scope's volt scale: the full scale, or more when zoomed in.
    void LimitOffsetToZoom();
    // Brings the offset inside its limits without counting as a change.
    void ClampOffset();

    // The volt scale of a scope (and of the horizontal axis in XY mode): without zoom the
    // divisions cover the full scale in the user's units; zoom and offset move the shown part.
    TScaleLine VoltLine() const;
    // The scale of a spectrum: linear from 0 up, or decibels with the top mark rounded to
    // 5 dB when an alignment offset is in use.
    TScaleLine SpectrumLine(TAxisType type, double alignOffset) const;

    // Which division labels are shown, out of range or hidden, and which two are handles.
    // unitsAscending: values grow towards the top (a negative units gain turns the scale).
    // highestLowerStart: the search for the lowest shown label stops there.
    static TScaleLabels Label(const TScaleLine& line, bool unitsAscending, int highestLowerStart);

private:
    double FSensitivity;
    double FOffset = 0;
    double FDClevel = 0;
    double FGain = 1;
    int FInvert = 1;
    double FUnitsOffset = 0;
    double FUnitsGain = 1;
    int FOffsetStep = 100;
    int FMouseSense = 2;
    double FOffsetChange = 0;
    double FMaxOffset = 0;
    double FMinOffset = 0;
};

// Hands a step to the axis' own gain or offset setter.
template <class Axis>
void ApplyScaleStep(Axis& axis, const TScaleStep& step)
{
    if (step.what == TScaleStep::Gain)
        axis.SetrGain(step.value);
    else if (step.what == TScaleStep::Offset)
        axis.SetrOffset(step.value);
}

} // namespace display
