/*
 * Draws and operates the horizontal scale of a plot with eleven labels: times in linear mode,
 * frequencies at log marks, or the values of an XY axis. Property setters store a value and then
 * call either ArrangeLabels, which sets widths and positions before it picks a labelling method,
 * or a labelling method directly. In XY mode two labels, nHi and nLo, serve as handles: the mouse
 * methods turn drags and wheel turns into scale steps, and ApplyScaleStep carries them out on the
 * axis. FDisplayWidth, the panel width less the width of label 1, is the measure that all the
 * placing shares, so label widths must be right before it is computed.
 */
#include "horaxis.h"

#include <algorithm>
#include <cmath>

#include "overlay_support.h"
#include "vcl/forms.h"
#include "vcl/winapi.h"

namespace display {

namespace {

// Counted in characters rather than bytes, so a unit such as "µs" fits although it takes three
// bytes.
constexpr std::size_t kMaxUnitChars = 2;

// The first n characters of a UTF-8 text.
vcl::String Utf8Prefix(const vcl::String& s, std::size_t n)
{
    std::size_t i = 0;
    std::size_t chars = 0;
    while (i < s.size() && chars < n) {
        // The lead byte gives the length of the character: below 0x80 one byte, 110xxxxx two,
        // 1110xxxx three, anything else four. The min keeps a sequence cut off at the end of the
        // text from pushing i past it.
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
        i = std::min(s.size(), i + len);
        ++chars;
    }
    return s.substr(0, i);
}

// Scales a positive frequency into [1, 10): returns the leading digit, and the decade in d.
// Bounded, and with a little slack so that 6 x 0.01 counts as a 6.
int LeadingDigit(double v, double& d)
{
    // 300 ends as 3 with d = 100, and 0.06 as 6 with d = 0.01. The bound of 400 steps is more than
    // the decades a double can span, and it also ends the loops for zero and infinity, which no
    // amount of scaling brings into range.
    d = 1;
    for (int i = 0; i < 400 && v >= 10; ++i)
        v /= 10, d *= 10;
    for (int i = 0; i < 400 && v < 1; ++i)
        v *= 10, d /= 10;
    return static_cast<int>(std::trunc(v + 1e-9));
}

// Thins the marks as the range widens; ratio is the high frequency over the low one. From 10 to
// 10000 the ratio is 1000, so the digits 1 and 3 are labelled: 30, 100, 300, 1000 and 3000 inside
// the range.
bool DigitAccepted(int digit, double ratio)
{
    if (ratio < 10)
        return digit >= 1 && digit <= 9;
    if (ratio < 100)
        return digit == 1 || digit == 2 || digit == 3 || digit == 6;
    if (ratio < 1000)
        return digit == 1 || digit == 2 || digit == 5;
    if (ratio < 10000)
        return digit == 1 || digit == 3;
    return digit == 1;
}

vcl::String PrefixText(double v)
{
    int exponent = 0;
    return FloatToPrefixStr(v, 2, exponent);
}

} // namespace

THorizontalAxis::THorizontalAxis(vcl::TComponent* AOwner) : vcl::TPanel(AOwner), TAxisChangeNotices(this)
{
    InitGlobalValues();
    // The base class method is called because this class's own SetWidth and SetHeight arrange the
    // labels, which do not exist yet.
    vcl::TPanel::SetBounds(Left(), Top(), kMinWidth, kMinHeight);

    for (int i = 0; i <= 10; ++i) {
        auto* label = new vcl::TLabel(this);
        label->SetParent(this);
        label->SetAutoSize(true);
        label->SetParentFont(false);
        label->Font()->SetColor(FAxisColor);
        label->Font()->SetName("Arial");
        label->Font()->SetSize(ScaledFontSize[8]);
        label->Font()->SetStyle(vcl::TFontStyles());
        // Opaque, because LabelXYAxis marks the two handles by their background colour.
        label->SetTransparent(false);
        label->SetShowHint(false);
        label->SetParentShowHint(false);
        label->SetAlignment(vcl::taCenter);
        // A long sample text: with autosizing on, the width it produces is read below as the
        // normal label width.
        label->SetCaption("-100." + std::to_string(i + 30) + "MHz");
        // A press on a label acts as a press on the axis at that point.
        label->OnMouseDown = [this, label](vcl::TObject*, vcl::TMouseButton b, vcl::TShiftState s, int x,
                                           int y) { MouseDown(b, s, x + label->Left(), y); };
        label->OnMouseMove = [this, label](vcl::TObject*, vcl::TShiftState s, int x, int y) {
            MouseMove(s, x + label->Left(), y);
        };
        label->OnMouseUp = [this, label](vcl::TObject*, vcl::TMouseButton b, vcl::TShiftState s, int x,
                                         int y) { MouseUp(b, s, x + label->Left(), y); };
        FLabels[static_cast<std::size_t>(i)] = label;
    }

    // Three sample texts are measured while the labels still size themselves: a normal value, a
    // full date and time, and an XY value. ArrangeLabels later uses these widths as fixed ones, so
    // a change of label font or size has to come before this point.
    FnNormalLabelWidth = L(1)->Width();
    L(2)->SetCaption("25 sep 1996 23:58:43.00");
    FnDateTimeLabelWidth = L(2)->Width();
    L(3)->SetCaption("-0.2000");
    FnNormalXYWidth = L(3)->Width();
    for (auto* label : FLabels) {
        label->SetAutoSize(true);
        label->SetWidth(FnNormalLabelWidth);
    }

    FUnit = "s";
    FLabelFormat = afSampleTime;
    FAxisColor = vcl::clLime;
    FBackColor = vcl::clBlack;
    SetCaption(" ");
    SetBevelOuter(vcl::bvNone);
    SetColor(FBackColor);
    FDisplayWidth = Width() - L(1)->Width();
    ArrangeLabels();
    // Cleared after the first layout, because LabelXYAxis returns early while it is set.
    bCreating = false;
    bUpdatingEnabled = true;
}

THorizontalAxis::~THorizontalAxis()
{
    for (auto*& label : FLabels) {
        delete label;
        label = nullptr;
    }
}

// ---- properties

void THorizontalAxis::SetHeight(int v)
{
    // A height that is too small is ignored here, not raised to the minimum; the WM_SIZE branch of
    // WndProc is the place that raises it.
    if (v == Height() || v < kMinHeight)
        return;
    vcl::TPanel::SetHeight(v);
    ArrangeLabels();
    Invalidate();
}

void THorizontalAxis::SetWidth(int v)
{
    if (v == Width() || v < kMinWidth)
        return;
    vcl::TPanel::SetWidth(v);
    FDisplayWidth = Width() - L(1)->Width();
    ArrangeLabels();
    Invalidate();
}

void THorizontalAxis::SetclAxisColor(vcl::TColor v)
{
    // An axis colour equal to the background would make the labels unreadable, so it is refused.
    if (v == FAxisColor || v == FBackColor)
        return;
    FAxisColor = v;
    for (auto* label : FLabels)
        label->Font()->SetColor(v);
    // The loop above gave all labels the same font colour, but in XY mode the two handles have
    // font and background swapped; arranging restores that.
    if (FDisplayMode == dmXY)
        ArrangeLabels();
}

void THorizontalAxis::SetclBackColor(vcl::TColor v)
{
    if (v == FBackColor)
        return;
    FBackColor = v;
    SetColor(v);
    ArrangeLabels();
}

void THorizontalAxis::SetLabelFormat(THorAxisFormat v)
{
    if (v == FLabelFormat)
        return;
    FLabelFormat = v;
    ArrangeLabels();
}

void THorizontalAxis::SetAllAutoSize(bool on)
{
    for (auto* label : FLabels)
        label->SetAutoSize(on);
}

void THorizontalAxis::SetdisplayMode(TDisplayMode v)
{
    if (v == FDisplayMode)
        return;
    FDisplayMode = v;
    if (v == dmXY) {
        // XY labels get a fixed width, so that a handle does not change size while its value is
        // dragged.
        for (auto* label : FLabels) {
            label->SetAutoSize(false);
            label->SetWidth(FnNormalXYWidth);
        }
    } else {
        // MouseMove leaves the cursor alone outside XY mode, so a resize cursor set there would
        // otherwise remain.
        SetCursor(vcl::crArrow);
        SetAllAutoSize(true);
    }
    ArrangeLabels();
}

void THorizontalAxis::SetStartTime(double v)
{
    if (v == FStartTime)
        return;
    FStartTime = v;
    LabelTimeAxis();
}

void THorizontalAxis::SetatAxisType(TSpectrumAxisType v)
{
    if (v == FAxisType)
        return;
    FAxisType = v;
    // Log labels take the width of their text, which the overlap test in LabelLogAxis relies on;
    // linear labels get a common width from ArrangeLabels.
    SetAllAutoSize(v != atLinear);
    ArrangeLabels();
}

void THorizontalAxis::SetrLoFreq(double v)
{
    if (v == FLoFreq)
        return;
    FLoFreq = v;
    LabelTimeAxis();
}

void THorizontalAxis::SetrHiFreq(double v)
{
    if (v == FHiFreq)
        return;
    FHiFreq = v;
    LabelTimeAxis();
}

vcl::String THorizontalAxis::sUnit() const
{
    // Date and time texts carry no unit. FUnit itself is kept and shows again when the format
    // changes back.
    return FLabelFormat == afRealTime ? "" : FUnit;
}

void THorizontalAxis::SetsUnit(const vcl::String& v)
{
    // Cut before the comparison, so setting "secs" while the unit is "se" counts as no change.
    const vcl::String unit = Utf8Prefix(v, kMaxUnitChars);
    if (unit == FUnit)
        return;
    FUnit = unit;
    LabelTimeAxis();
}

// A change of the scale rearranges the labels and is a change notice; a change of the
// user's units relabels by the XY rule only.
void THorizontalAxis::ScaleChanged(bool changed)
{
    if (!changed)
        return;
    ArrangeLabels();
    SettingChanged();
}

void THorizontalAxis::SetrSensitivity(double v)
{
    ScaleChanged(FScale.SetSensitivity(v));
}

void THorizontalAxis::SetrOffset(double v)
{
    ScaleChanged(FScale.SetOffset(v));
}

void THorizontalAxis::SetrDClevel(double v)
{
    ScaleChanged(FScale.SetDClevel(v));
}

void THorizontalAxis::SetrGain(double v)
{
    if (!FScale.SetGain(v))
        return;
    // Here the limits follow the gain also below 1; the XY rule narrows them again.
    const double limit = FScale.Sensitivity() * FScale.Gain();
    // The limits are set before ScaleChanged, because the relabelling it starts in XY mode clamps
    // the offset against them.
    FScale.SetOffsetLimits(-limit, limit);
    ScaleChanged(true);
}

void THorizontalAxis::SetInvert(TInvertType v)
{
    ScaleChanged(FScale.SetInvert(v));
}

void THorizontalAxis::SetrUnitsOffset(double v)
{
    if (FScale.SetUnitsOffset(v))
        LabelXYAxis();
}

void THorizontalAxis::SetrUnitsGain(double v)
{
    if (FScale.SetUnitsGain(v))
        LabelXYAxis();
}

void THorizontalAxis::SetNrSignificantFigures(std::uint8_t v)
{
    if (v == FNrSignificantFigures)
        return;
    FNrSignificantFigures = v;
    LabelXYAxis();
}

void THorizontalAxis::SetnOffsetStep(int v)
{
    FScale.SetOffsetStep(v);
}

void THorizontalAxis::SetnMouseSense(int v)
{
    FScale.SetMouseSense(v);
}

void THorizontalAxis::SetrSampleFreq(double v)
{
    if (v == FSampleFreq)
        return;
    FSampleFreq = v;
    LabelTimeAxis();
}

void THorizontalAxis::SetlRecLen(int v)
{
    if (v == FRecLen)
        return;
    FRecLen = v;
    LabelTimeAxis();
}

void THorizontalAxis::SetlPostSamples(int v)
{
    if (v == FPostSamples)
        return;
    FPostSamples = v;
    LabelTimeAxis();
}

void THorizontalAxis::SetRecordLengths(int recLen, int postSamples)
{
    if (recLen == FRecLen && postSamples == FPostSamples)
        return;
    // Both values are stored before the one relabelling. Going from 1000/500 to 2000/1000 through
    // the single setters would briefly label 2000/500, a pre-trigger part of 75 % instead of 50 %.
    FRecLen = recLen;
    FPostSamples = postSamples;
    LabelTimeAxis();
}

void THorizontalAxis::SetrHorGain(double v)
{
    if (v == FHorGain)
        return;
    FHorGain = v;
    LabelTimeAxis();
}

void THorizontalAxis::SetlHorOffset(int v)
{
    if (v == FHorOffset)
        return;
    FHorOffset = v;
    LabelTimeAxis();
}

// ---- labelling

void THorizontalAxis::ArrangeLabels()
{
    // Widths come first, since FDisplayWidth below is derived from the width of label 1.
    if (FAxisType == atLinear) {
        int w = FnNormalLabelWidth;
        if (FLabelFormat == afRealTime)
            w = FnDateTimeLabelWidth;
        else if (FDisplayMode == dmXY)
            w = FnNormalXYWidth;
        for (auto* label : FLabels)
            label->SetWidth(w);
    }
    // One label width is held back so that the last label ends at the right edge. With a panel of
    // 600 and labels of 60 this is 540: label 5 starts at 270 and its middle is at 300, the middle
    // of the panel.
    FDisplayWidth = Width() - L(1)->Width();
    const int divisions = FDisplayMode == dmXY ? 8 : 10;
    for (int i = 0; i <= divisions; ++i) {
        L(i)->SetTop(0);
        L(i)->SetLeft(Round32(static_cast<double>(i) * FDisplayWidth / divisions));
    }
    if (FAxisType == atLinear) {
        // Adds the widths and one pixel between neighbours. For labels of 60, all eleven need 670
        // pixels and the six even ones 365, so a panel of 400 shows the even ones and a panel of
        // 300 just 0, 5 and 10.
        const auto fits = [&](std::initializer_list<int> which) {
            int sum = 0;
            for (int i : which)
                sum += L(i)->Width();
            return sum + static_cast<int>(which.size()) - 1 <= Width();
        };
        const bool evensFit = fits({0, 2, 4, 6, 8, 10});
        const bool allFit = fits({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
        for (int i = 0; i <= 10; ++i) {
            bool show = true;
            if (!evensFit)
                show = i == 0 || i == 5 || i == 10;
            else if (!allFit)
                show = i % 2 == 0;
            L(i)->SetVisible(show);
        }
    }
    if (FDisplayMode == dmYt)
        LabelTimeAxis();
    else
        LabelXYAxis();
}

void THorizontalAxis::LabelTimeAxis()
{
    // A record without samples has no pre-trigger part.
    const double pre = FRecLen != 0 ? static_cast<double>(FRecLen - FPostSamples) / FRecLen * 100 : 0.0;
    for (int i = 0; i <= 10; ++i) {
        // The position in samples, relative to the end of the pre-trigger part, still multiplied
        // by the gain. With 1000 samples, 500 of them post samples, gain 1, no offset and 1000 Hz,
        // the ends are -500 and 500 samples, or -0.5 s and 0.5 s. With gain 2 they become -0.5 s
        // and 0 s, half the span.
        double t = (10.0 * i - pre * FHorGain) * (FRecLen / 100.0) + FHorGain * FHorOffset;
        // With a sample frequency of zero the result stays in samples; a gain of zero likewise
        // skips its division.
        if (FSampleFreq != 0)
            t /= FSampleFreq;
        if (FHorGain != 0)
            t /= FHorGain;
        // Removes rounding residue around zero, which could otherwise show as a tiny time or, when
        // negative, miss the t >= 0 test for real time below.
        if (std::fabs(t) < 1e-10)
            t = 0;
        vcl::String text;
        if (FLabelFormat == afSampleTime)
            text = PrefixText(t) + FUnit;
        else
            text = t >= 0 ? DateTimeLabel(FStartTime + t / 86400, wDateTimeFormatIndex) : "0";
        vcl::TLabel* label = L(i);
        label->Font()->SetName(Font()->Name());
        label->Font()->SetColor(FAxisColor);
        label->SetColor(FBackColor);
        label->SetCaption(text);
    }
    // Runs after the loop because it replaces the time captions with frequencies, while the fonts
    // and colours set above stay.
    if (FAxisType == atLogarithmic)
        LabelLogAxis();
    // Label 10 may size itself to its caption, so it is aligned to the right edge once the caption
    // is final.
    L(10)->SetLeft(Width() - L(10)->Width());
}

void THorizontalAxis::LabelLogAxis()
{
    TLogAxisPositions& pos = FLogAxisPosArray;
    // One frequency spans no decade: both ends show it and nothing lies
    // between them, rather than the marks of the range before.
    if (LogRangeIsDegenerate(FLoFreq, FHiFreq))
        pos.a.fill(0);
    // The clamp matters because the width is narrowed to 16 bits: a negative one would wrap, -1
    // becoming 65535.
    CalcLogAxisPositions(FLoFreq, FHiFreq, static_cast<std::uint16_t>(std::clamp(FDisplayWidth, 0, 0xFFFF)),
                         &pos);
    // Zero means that a mark has no value to show; the labelling loop below skips such marks.
    FLogAxisValues.fill(0);
    // Frequencies that are not positive have no decades to mark.
    const bool usable = std::isfinite(FLoFreq) && std::isfinite(FHiFreq) && FLoFreq > 0 && FHiFreq > 0;

    // Each mark inside the axis takes the value it stands for, from its own decade and digit:
    // counting the marks that fall inside would shift every value by one whenever a mark at
    // the low end rounds onto the first column inside.
    if (usable) {
        for (int n = 1; n <= TLogAxisPositions::kCount; ++n)
            if (pos[n] > 0 && pos[n] < FDisplayWidth)
                FLogAxisValues[static_cast<std::size_t>(n - 1)] = LogMarkValue(FLoFreq, n);
    }

    int j = 1;
    while (j < TLogAxisPositions::kCount && pos[j] == 0)
        ++j;
    const double ratio = usable ? FHiFreq / FLoFreq : 0;
    int k = 1;
    for (int n = j; n < TLogAxisPositions::kCount && k <= 9; ++n) {
        const double value = FLogAxisValues[static_cast<std::size_t>(n - 1)];
        if (value == 0)
            continue;
        double d = 1;
        if (!DigitAccepted(LeadingDigit(value, d), ratio))
            continue;
        // The label is moved before it is accepted. If its position proves unusable, k stays put
        // and the next mark reuses the same label, so accepted labels are numbered without gaps
        // from left to right.
        L(k)->SetLeft(pos[n]);
        if (L(k)->Left() > 0 && L(k)->Left() < FDisplayWidth) {
            L(k)->SetCaption(PrefixText(value));
            ++k;
        }
    }
    const bool noMark = k == 1;
    // Position 0 marks a label as unused: the visibility pass and the search for the last label
    // below both test for it.
    for (; k <= 9; ++k) {
        L(k)->SetCaption("");
        L(k)->SetLeft(0);
    }
    // A range with no mark inside it (one frequency, or less than a step
    // between two marks) still lays the display out as any log axis does:
    // label 1's width is the display's measure of a label, and an empty one
    // would widen the panel over the vertical axes. Label 1 holds the range's
    // frequency text then, hidden as every label at the left end is.
    if (noMark)
        L(1)->SetCaption(PrefixText(FLoFreq));

    L(0)->SetCaption(PrefixText(FLoFreq));
    L(10)->SetCaption(PrefixText(FHiFreq));
    L(0)->SetVisible(true);
    L(10)->SetVisible(true);
    // Goes from left to right, since whether a label shows depends on whether its left neighbour
    // does; a hidden neighbour blocks nothing. A visible label at 100 with width 30 hides a next
    // one at 131 but not one at 132.
    for (int i = 1; i <= 9; ++i) {
        vcl::TLabel* left = L(i - 1);
        const bool overlaps = left->Visible() && left->Left() + left->Width() + 1 >= L(i)->Left();
        L(i)->SetVisible(!(overlaps || L(i)->Left() == 0));
    }
    // The high end keeps its label: if the last label in use runs into label 10, it is the inner
    // one that is hidden.
    int last = 9;
    while (last > 0 && L(last)->Left() == 0)
        --last;
    if (last > 0 && L(last)->Visible() && L(last)->Left() + L(last)->Width() + 1 >= L(10)->Left())
        L(last)->SetVisible(false);
}

void THorizontalAxis::LabelXYAxis()
{
    // Done before the early return, so the offset limits follow the zoom even while the axis is
    // hidden or being built.
    FScale.LimitOffsetToZoom();
    if (!Visible() || bCreating)
        return;
    FScale.ClampOffset();

    // Labels 0..8 are divisions -4..4; labels 9 and 10 are spare under this rule.
    const TScaleLine line = FScale.VoltLine();
    const TScaleLabels labels = TAxisScale::Label(line, true, 5);
    // Shifts divisions -4..4 to label indexes 0..8. The mouse methods use nHi and nLo to find the
    // handles.
    nHi = labels.Hi + 4;
    nLo = labels.Lo + 4;
    const int decimals = FNrSignificantFigures;
    for (int i = 0; i <= 10; ++i) {
        vcl::TLabel* label = L(i);
        if (i > 8) {
            label->SetVisible(false);
            label->Tag = TScaleLabels::Hidden;
            continue;
        }
        const int division = i - 4;
        FValues[static_cast<std::size_t>(i)] = labels.Value(division);
        label->SetCaption(AxisValueText(labels.Value(division), decimals));
        label->SetVisible(labels.Shown(division));
        label->Tag
            = labels.KindOf(division) == TScaleLabels::Hidden ? TScaleLabels::Hidden : TScaleLabels::InRange;
        // Swapped colours make the two handles stand out. The others are set back explicitly,
        // since a label may have been a handle before.
        const bool handle = i == nHi || i == nLo;
        label->SetColor(handle ? FAxisColor : FBackColor);
        label->Font()->SetColor(handle ? FBackColor : FAxisColor);
    }
    // The handles are moved off the regular division positions below and can cover a neighbour, so
    // they go in front.
    L(nHi)->BringToFront();
    L(nLo)->BringToFront();

    const double w = FDisplayWidth;
    const auto place = [&](int i, double v) {
        L(i)->SetCaption(AxisValueText(v, decimals));
        // Division 0 lies at w / 2 and a division is w / 8 wide, matching ArrangeLabels: with w =
        // 400, division 2 falls at 300, where label 6 is put. If the result is not finite, the
        // label stays where it was.
        const double left = w / 2 + (w / 8) * line.DivisionOf(v);
        if (std::isfinite(left))
            L(i)->SetLeft(Round32(left));
    };
    // On an inverted scale the high handle takes the bottom value of the line and the low handle
    // the top one.
    const bool upright = FScale.InvertFactor() > 0;
    place(nHi, upright ? line.Top : line.Bottom);
    place(nLo, upright ? line.Bottom : line.Top);
}

void THorizontalAxis::Paint()
{
    vcl::TPanel::Paint();
    // Arranging changes labels, which asks for another paint; once is enough.
    if (FDisplayMode == dmYt && FAxisType == atLinear && !bArranging) {
        bArranging = true;
        ArrangeLabels();
        bArranging = false;
    }
}

// ---- mouse

void THorizontalAxis::MouseDown(vcl::TMouseButton Button, vcl::TShiftState Shift, int X, int Y)
{
    vcl::TPanel::MouseDown(Button, Shift, X, Y);
    if (FDisplayMode != dmXY || Button != vcl::mbLeft)
        return;
    // The popup menu is set aside for the length of the press; bPressPending tells MouseUp that
    // there is a menu to restore and an adjustment to end, even if the press hit nothing.
    pmSavePopup = PopupMenu();
    SetPopupMenu(nullptr);
    bPressPending = true;
    DoStartAdjust();
    vcl::TLabel* hiLabel = L(nHi);
    vcl::TLabel* loLabel = L(nLo);
    // 1 is the high handle, 2 the low one, 3 the space between them and 0 nothing. The high handle
    // is tested first and wins where the two overlap.
    if (X >= hiLabel->Left() && X <= hiLabel->Left() + hiLabel->Width()) {
        WhatToAdjust = 1;
    } else if (X >= loLabel->Left() && X <= loLabel->Left() + loLabel->Width()) {
        WhatToAdjust = 2;
    } else if (X > loLabel->Left() + loLabel->Width() && X < hiLabel->Left()) {
        WhatToAdjust = 3;
        // Remembers the press relative to the midpoint of the handles' left edges, so MouseUp can
        // put the pointer back at the same place between them. With edges at 100 and 300, a press
        // at 220 gives 20; once they have moved to 140 and 340, the pointer returns at 260.
        nXReleaseOffset = X - (hiLabel->Left() + loLabel->Left()) / 2;
    } else {
        WhatToAdjust = 0;
    }
    if (WhatToAdjust != 0) {
        // Start of the distance that MouseMove passes to DragStep.
        nXSave = X;
        if (vcl::Screen)
            vcl::Screen->SetCursor(vcl::crNone);
    }
}

void THorizontalAxis::MouseMove(vcl::TShiftState Shift, int X, int Y)
{
    vcl::TPanel::MouseMove(Shift, X, Y);
    if (FDisplayMode != dmXY)
        return;
    vcl::TLabel* hiLabel = L(nHi);
    vcl::TLabel* loLabel = L(nLo);
    // No drag is under way, so the move just picks the cursor that shows what a press here would
    // take hold of.
    if (WhatToAdjust == 0) {
        const bool onHi = X >= hiLabel->Left() && X <= hiLabel->Left() + hiLabel->Width();
        const bool onLo = X >= loLabel->Left() && X <= loLabel->Left() + loLabel->Width();
        if (onHi || onLo) {
            SetCursor(vcl::crHSplit);
        } else if (X > loLabel->Left() + loLabel->Width() && X < hiLabel->Left()) {
            SetCursor(vcl::crSizeWE);
        } else {
            SetCursor(vcl::crArrow);
            SetHint("");
        }
    } else if (const TScaleStep step = FScale.DragStep(WhatToAdjust, X - nXSave);
               step.what != TScaleStep::None) {
        ApplyScaleStep(*this, step);
        // Moves up when a step was taken and not before, so small movements add up until they are
        // enough for one.
        nXSave = X;
    }
    // Keep the pointer off the sides of the usable screen so a drag can go on.
    vcl::TPoint p;
    vcl::GetCursorPos(&p);
    if (p.X <= ScreenClipRect.Left) {
        vcl::SetCursorPos(ScreenClipRect.Left + 3, p.Y);
        // The reference moves along with the pointer, so that the jump is not taken for a drag in
        // the opposite direction.
        nXSave += 2;
    } else if (p.X >= ScreenClipRect.Right - 1) {
        vcl::SetCursorPos(ScreenClipRect.Right - 3, p.Y);
        nXSave -= 2;
    }
}

void THorizontalAxis::MouseUp(vcl::TMouseButton Button, vcl::TShiftState Shift, int X, int Y)
{
    vcl::TPanel::MouseUp(Button, Shift, X, Y);
    // A release without a recorded press must stop here, or it would install a stale popup menu
    // and end an adjustment that was not started.
    if (Button != vcl::mbLeft || !bPressPending)
        return;
    bPressPending = false;
    if (WhatToAdjust != 0) {
        vcl::TLabel* hiLabel = L(nHi);
        vcl::TLabel* loLabel = L(nLo);
        // The pointer was hidden during the drag and may have been shifted at the screen edge, so
        // it is put back on the part that was adjusted, at its present position.
        int x = 0;
        if (WhatToAdjust == 1)
            x = hiLabel->Left() + hiLabel->Width() / 2;
        else if (WhatToAdjust == 2)
            x = loLabel->Left() + loLabel->Width() / 2;
        else
            x = (hiLabel->Left() + loLabel->Left()) / 2 + nXReleaseOffset;
        const int y = loLabel->Top() + loLabel->Height() / 2;
        const vcl::TPoint p = ClientToScreen(vcl::Point(x, y));
        vcl::SetCursorPos(p.X, p.Y);
        WhatToAdjust = 0;
        if (vcl::Screen)
            vcl::Screen->SetCursor(vcl::crDefault);
    }
    // Every press that set the menu aside gets it back, and its adjustment an end.
    SetPopupMenu(pmSavePopup);
    DoStopAdjust();
}

void THorizontalAxis::MouseWheelHandler(vcl::TMessage& Message)
{
    // Reports the wheel message as handled.
    Message.Result = 1;
    const bool shift = (vcl::LOWORD(Message.WParam) & vcl::MK_SHIFT) != 0;
    // The high word of WParam is the signed wheel movement, the low word the key flags tested
    // above.
    ApplyScaleStep(*this, FScale.WheelStep(vcl::GET_WHEEL_DELTA_WPARAM(Message.WParam), shift));
}

// ---- size, focus, messages

void THorizontalAxis::WndProc(vcl::TMessage& Message)
{
    switch (Message.Msg) {
    case vcl::WM_SIZE:
        // Raises a size below the minimum, whichever way it was set, before the labels are laid
        // out for it.
        if (Height() < kMinHeight || Width() < kMinWidth)
            vcl::TPanel::SetBounds(Left(), Top(), std::max(Width(), kMinWidth),
                                   std::max(Height(), kMinHeight));
        vcl::TPanel::WndProc(Message);
        // A size message can arrive before the labels exist, for instance from the SetBounds call
        // in the constructor.
        if (FLabels[1]) {
            FDisplayWidth = Width() - L(1)->Width();
            ArrangeLabels();
        }
        return;
    case vcl::WM_GETDLGCODE:
        vcl::TPanel::WndProc(Message);
        // Added to the base class's answer, so that a dialog leaves the arrow keys to the axis
        // instead of moving the focus with them.
        Message.Result |= vcl::DLGC_WANTARROWS;
        return;
    case vcl::CM_MOUSEENTER:
        vcl::TPanel::WndProc(Message);
        TakeFocusOnMouseEnter(this);
        return;
    case vcl::CM_MOUSELEAVE:
        vcl::TPanel::WndProc(Message);
        ReturnFocusOnMouseLeave(this);
        return;
    default:
        vcl::TPanel::WndProc(Message);
    }
}

} // namespace display
