/*
 * Keeps the scale settings of an axis within their limits and turns them into the values of the
 * division lines. The setters store a limited value and tell the axis whether there is a change to
 * announce. DragStep and WheelStep change nothing themselves; they propose a gain or offset that
 * comes back through the axis' setters. VoltLine and SpectrumLine derive step, centre and range
 * from the stored settings, and Label then sorts the nine values. The offset limits start at 0, so
 * they must be set before SetOffset can store another value.
 */
#include "axis_scale.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace display {

bool TAxisScale::SetSensitivity(double v)
{
    if (v == FSensitivity)
        return false;
    FSensitivity = v;
    // The step is derived from the full scale: 5 over the default offset step of 100 gives 0.05.
    UpdateOffsetChange();
    return true;
}

bool TAxisScale::SetOffset(double v)
{
    if (v == FOffset)
        return false;
    // Unlike std::clamp, this stays defined when the limits are crossed; the lower limit then
    // wins.
    FOffset = std::max(std::min(v, FMaxOffset), FMinOffset);
    return true;
}

bool TAxisScale::SetDClevel(double v)
{
    if (v == FDClevel)
        return false;
    FDClevel = v;
    return true;
}

bool TAxisScale::SetGain(double v)
{
    if (v == FGain)
        return false;
    FGain = std::clamp(v, MinGainLimit, MaxGainLimit);
    return true;
}

bool TAxisScale::SetInvert(TInvertType v)
{
    if (v == Invert())
        return false;
    FInvert = v == itInvertOn ? -1 : 1;
    return true;
}

bool TAxisScale::SetUnitsOffset(double v)
{
    if (v == FUnitsOffset)
        return false;
    FUnitsOffset = std::clamp(v, -1e9, 1e9);
    return true;
}

bool TAxisScale::SetUnitsGain(double v)
{
    if (v == FUnitsGain)
        return false;
    FUnitsGain = LimitUnitsGain(v);
    return true;
}

bool TAxisScale::SetOffsetStep(int v)
{
    if (v == FOffsetStep)
        return false;
    // The lower limit of 1 keeps the divisor of the offset and gain steps from becoming 0.
    FOffsetStep = std::clamp(v, 1, 1000);
    UpdateOffsetChange();
    return true;
}

bool TAxisScale::SetMouseSense(int v)
{
    if (v == FMouseSense)
        return false;
    FMouseSense = std::clamp(v, 1, 100);
    return true;
}

void TAxisScale::LimitOffsetToZoom()
{
    // A full scale of 5 at gain 4 allows offsets within 20; a gain below 1 does not narrow the
    // limits.
    FMaxOffset = FGain > 1 ? FSensitivity * FGain : FSensitivity;
    FMinOffset = -FMaxOffset;
}

void TAxisScale::ClampOffset()
{
    if (FOffset > FMaxOffset)
        FOffset = FMaxOffset;
    if (FOffset < FMinOffset)
        FOffset = FMinOffset;
}

TScaleStep TAxisScale::DragStep(int adjust, int moved) const
{
    // Beyond the mouse sense only the direction counts: with a sense of 2, moves of 3 and 30
    // pixels both give one step.
    if (std::abs(moved) <= FMouseSense)
        return {};
    const int dir = moved > 0 ? 1 : -1;
    switch (adjust) {
    case 1:
        return {TScaleStep::Gain, FGain + dir * GainStep()};
    case 2:
        return {TScaleStep::Gain, FGain - dir * GainStep()};
    case 3:
        return {TScaleStep::Offset, FOffset + dir * FOffsetChange};
    default:
        return {};
    }
}

TScaleStep TAxisScale::WheelStep(int delta, bool shift) const
{
    if (std::abs(delta) <= FMouseSense)
        return {};
    const int dir = delta > 0 ? 1 : -1;
    if (shift)
        return {TScaleStep::Gain, FGain + dir * GainStep()};
    return {TScaleStep::Offset, FOffset + dir * FOffsetChange};
}

TScaleLine TAxisScale::VoltLine() const
{
    const double S = FSensitivity, G = FGain;
    TScaleLine l;
    // The range comes from the step without zoom, so Top and Bottom must be set before the step is
    // divided by the gain. With full scale 5, gain 2, offset 2.5 and neutral units, the range is
    // -5 to 5, the step 0.625 and the centre -1.25.
    l.Step = FUnitsGain * S / 4;
    l.Centre = FUnitsOffset + FDClevel;
    l.Top = l.Centre + 4 * l.Step;
    l.Bottom = l.Centre - 4 * l.Step;
    if (G != 0 && S != 0) {
        l.Step /= G * FInvert;
        l.Centre = FUnitsOffset + (-FOffset / S) * l.Step * 4 + FDClevel;
    }
    return l;
}

TScaleLine TAxisScale::SpectrumLine(TAxisType type, double alignOffset) const
{
    const double S = FSensitivity, G = FGain, UG = FUnitsGain, UO = FUnitsOffset, O = FOffset;
    TScaleLine l;
    if (G == 0 || S == 0)
        return l;
    if (type == atLin) {
        // At gain 1 and offset 0 the nine lines run from 0 to twice the full scale, in steps of a
        // quarter of it.
        l.Top = 2 * UG * S + UO;
        l.Bottom = UO;
        l.Step = UG * S / (4 * G);
        l.Centre = UG * (S - O) / G + UO;
    } else if (UG != 0) {
        l.Top = 20 * std::log10(UG) + 20 * std::log10(S) + 40 + UO;
        if (std::fabs(alignOffset) >= 1e-9)
            l.Top = static_cast<double>(Round(l.Top / 5) * 5);
        // Taken after the rounding, so the range stays 180 dB high.
        l.Bottom = l.Top - 180;
        l.Step = 10 / G;
        l.Centre = 20 * std::log10(UG) + UO + 20 * std::log10(S) - (80 / G) * ((G - 1) / 2)
            - (O + alignOffset) * 4 / S * l.Step;
    }
    return l;
}

TScaleLabels TAxisScale::Label(const TScaleLine& line, bool unitsAscending, int highestLowerStart)
{
    TScaleLabels r;
    const auto at = [](int i) { return static_cast<std::size_t>(i + 4); };
    const auto outside = [&](double v) {
        return unitsAscending ? (v > line.Top || v < line.Bottom) : (v > line.Bottom || v < line.Top);
    };
    for (int i = -4; i <= 4; ++i) {
        const double v = line.ValueAt(i);
        r.Values[at(i)] = v;
        r.Kinds[at(i)] = outside(v) ? TScaleLabels::OutOfRange : TScaleLabels::InRange;
    }
    const auto inRange = [&](int i) { return i <= 4 && r.Kinds[at(i)] == TScaleLabels::InRange; };
    // The shown run: from the lowest to the highest label in range.
    int hi = 4;
    while (hi > -3 && !inRange(hi))
        --hi;
    int lo = -4;
    while (lo < highestLowerStart && !inRange(lo))
        ++lo;
    for (int i = -4; i <= 4; ++i)
        if (i < lo || i > hi)
            r.Kinds[at(i)] = TScaleLabels::Hidden;
    // One label beyond each end of the run stays as a handle.
    const auto hidden = [&](int i) { return r.Kinds[at(i)] == TScaleLabels::Hidden; };
    // The handles lie next to the shown run: with -2 to 3 in range, Lo becomes -3 and Hi 4.
    lo = -4;
    while (lo < 4 && hidden(lo))
        ++lo;
    r.Lo = std::max(lo - 1, -4);
    hi = 4;
    while (hi > -4 && hidden(hi))
        --hi;
    r.Hi = std::min(hi + 1, 4);
    return r;
}

} // namespace display
