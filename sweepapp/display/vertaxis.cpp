/*
 * Keeps nine labels in step with the scale held in FScale and turns mouse and wheel input into
 * changes of that scale. Scale setters such as SetrGain hand the value to FScale and go through
 * ScaleChanged to ArrangeLabels, which places the labels and ends in Relabel, where offset limits,
 * captions, colours and the handle indices nHi and nLo are worked out. The mouse methods test
 * against those handles: a press fixes WhatToAdjust, moves apply steps to it, and the release
 * restores pointer and popup menu. Label rows rest on FDisplayHeight, so it must be current before
 * ArrangeLabels runs.
 */
#include "vertaxis.h"

#include <algorithm>
#include <cmath>

#include "overlay_support.h"
#include "vcl/forms.h"
#include "vcl/winapi.h"

namespace display {

TVerticalAxis::TVerticalAxis(vcl::TComponent* AOwner) : vcl::TPanel(AOwner), TAxisChangeNotices(this)
{
    InitGlobalValues();
    // Until the owner has configured the axis, relabelling computes only the offset limits.
    SetControlState(ControlState() | vcl::csCreating);
    vcl::TPanel::SetBounds(Left(), Top(), 45, 200);

    for (int i = -4; i <= 4; ++i) {
        auto* label = new vcl::TLabel(this);
        label->SetParent(this);
        label->SetAutoSize(true);
        label->Font()->SetColor(FAxisColor);
        label->Font()->SetSize(ScaledFontSize[8]);
        label->SetTransparent(false);
        label->Tag = 1;
        label->SetShowHint(false);
        label->SetParentShowHint(false);
        // A press on a label is a press on the axis at that point.
        label->OnMouseDown = [this, label](vcl::TObject*, vcl::TMouseButton b, vcl::TShiftState s, int x,
                                           int y) { MouseDown(b, s, x, y + label->Top()); };
        label->OnMouseMove = [this, label](vcl::TObject*, vcl::TShiftState s, int x, int y) {
            MouseMove(s, x, y + label->Top());
        };
        label->OnMouseUp = [this, label](vcl::TObject*, vcl::TMouseButton b, vcl::TShiftState s, int x,
                                         int y) { MouseUp(b, s, x, y + label->Top()); };
        label->OnDblClick = [this](vcl::TObject*) {
            if (OnDblClick)
                OnDblClick(this);
        };
        // ArrangeLabels gives every label the panel's width, so the caption must no longer decide
        // the size.
        label->SetAutoSize(false);
        FLabels[idx(i)] = label;
    }

    FAxisColor = vcl::clLime;
    FBackColor = vcl::clBlack;
    FKind = vcl::taRightJustify;
    // This must follow the loop, because it takes off the height of label 4 and ArrangeLabels
    // below reaches for all nine labels.
    RecalcDisplayHeight();
    SetCaption(" ");
    SetBevelOuter(vcl::bvNone);
    SetColor(FBackColor);
    SetCursor(vcl::crSizeNS);
    FScale.UpdateOffsetChange();
    ArrangeLabels();
    bUpdatingEnabled = true;
}

TVerticalAxis::~TVerticalAxis()
{
    for (auto*& label : FLabels) {
        delete label;
        label = nullptr;
    }
}

void TVerticalAxis::RecalcDisplayHeight()
{
    // Rows are the tops of labels, so one label height is kept free for the lowest. With a panel
    // of 200 and labels of 13 the display height is 187: label 4 starts at 0 and label -4 at 187,
    // ending at 200.
    FDisplayHeight = Height() - (FLabels[idx(4)] ? L(4)->Height() : 0);
}

// ---- properties

void TVerticalAxis::SetHeight(int v)
{
    if (v == Height() || v < kMinHeight)
        return;
    vcl::TPanel::SetHeight(v);
    RecalcDisplayHeight();
    ArrangeLabels();
    Invalidate();
}

void TVerticalAxis::SetWidth(int v)
{
    if (v == Width() || v < kMinWidth)
        return;
    vcl::TPanel::SetWidth(v);
    ArrangeLabels();
    Invalidate();
}

void TVerticalAxis::SetclAxisColor(vcl::TColor v)
{
    // Text in the background colour could not be read, so that value is refused as well as an
    // unchanged one.
    if (v == FAxisColor || v == FBackColor)
        return;
    FAxisColor = v;
    for (auto* label : FLabels)
        label->Font()->SetColor(v);
    // The loop above gave every label the new text colour. The two handles are inverted, so their
    // text goes back to the background colour and their own background takes the axis colour.
    for (int i : {nHi, nLo}) {
        L(i)->SetColor(v);
        L(i)->Font()->SetColor(FBackColor);
    }
}

void TVerticalAxis::SetclBackColor(vcl::TColor v)
{
    if (v == FBackColor)
        return;
    FBackColor = v;
    SetColor(v);
    for (int i : {nHi, nLo})
        L(i)->Font()->SetColor(v);
    ArrangeLabels();
}

void TVerticalAxis::SetKind(vcl::TAlignment v)
{
    if (v == FKind)
        return;
    FKind = v;
    ArrangeLabels();
}

void TVerticalAxis::SetatAxisType(TAxisType v)
{
    if (v == FAxisType)
        return;
    FAxisType = v;
    ArrangeLabels();
}

void TVerticalAxis::SetVisible(bool v)
{
    if (v == Visible())
        return;
    vcl::TPanel::SetVisible(v);
    // While hidden, Relabel stops after the offset limits, so captions and handles may be out of
    // date and are brought up to date on showing.
    Relabel();
}

void TVerticalAxis::SetNrSignificantFigures(std::uint8_t v)
{
    if (v == FNrSignificantFigures)
        return;
    FNrSignificantFigures = v;
    Relabel();
}

void TVerticalAxis::SethOffsetAdjustHint(const vcl::String& v)
{
    if (v == FhOffsetAdjustHint)
        return;
    FhOffsetAdjustHint = v;
    SetHint(v);
}

void TVerticalAxis::SethGainAdjustHint(const vcl::String& v)
{
    if (v == FhGainAdjustHint)
        return;
    FhGainAdjustHint = v;
    SetHint(v);
}

// A change of the scale rearranges the labels and is a change notice; a change of the
// user's units relabels only.
void TVerticalAxis::ScaleChanged(bool changed)
{
    if (!changed)
        return;
    // The labels come first because Relabel may also clamp the offset. A listener told by
    // SettingChanged then reads the settled values.
    ArrangeLabels();
    SettingChanged();
}

void TVerticalAxis::SetrSensitivity(double v)
{
    ScaleChanged(FScale.SetSensitivity(v));
}

void TVerticalAxis::SetrOffset(double v)
{
    ScaleChanged(FScale.SetOffset(v));
}

void TVerticalAxis::SetrDClevel(double v)
{
    ScaleChanged(FScale.SetDClevel(v));
}

void TVerticalAxis::SetrGain(double v)
{
    ScaleChanged(FScale.SetGain(v));
}

void TVerticalAxis::SetInvert(TInvertType v)
{
    ScaleChanged(FScale.SetInvert(v));
}

void TVerticalAxis::SetrUnitsOffset(double v)
{
    if (FScale.SetUnitsOffset(v))
        Relabel();
}

void TVerticalAxis::SetrUnitsGain(double v)
{
    if (FScale.SetUnitsGain(v))
        Relabel();
}

void TVerticalAxis::SetrAlignOffset(double v)
{
    if (v == FAlignOffset)
        return;
    FAlignOffset = v;
    // The alignment offset is kept here and not in FScale. It enters only the spectrum line, and
    // changing it sends no change notice.
    ArrangeLabels();
}

void TVerticalAxis::SetnOffsetStep(int v)
{
    FScale.SetOffsetStep(v);
}

void TVerticalAxis::SetnMouseSense(int v)
{
    FScale.SetMouseSense(v);
}

// ---- labels

void TVerticalAxis::ArrangeLabels()
{
    const double h = FDisplayHeight;
    for (int i = -4; i <= 4; ++i) {
        vcl::TLabel* label = L(i);
        label->SetTop(Round32(h / 2 - h / 8 * i));
        label->SetWidth(Width() - 2);
        label->SetLeft(1);
        label->SetAlignment(FKind);
    }
    Relabel();
}

void TVerticalAxis::Relabel()
{
    const double S = FScale.Sensitivity(), G = FScale.Gain();
    // The limits are computed before the test for visibility, so rMinOffset and rMaxOffset follow
    // the gain and sensitivity on a hidden axis too.
    switch (dtDevice) {
    case dtScope:
    case dtTrans:
        FScale.LimitOffsetToZoom();
        break;
    case dtSpectrum:
        // With S = 2 and G = 3 a linear axis allows offsets from -9 to 2 and the other kind from
        // -10 to 12. Below a gain of 1 both share one rule: G = 0.5 gives -1 to 2.
        if (G >= 1) {
            if (FAxisType == atLin)
                FScale.SetOffsetLimits(-1.5 * S * G, S);
            else
                FScale.SetOffsetLimits(-S * (2 * G - 1), 2 * G * S);
        } else {
            FScale.SetOffsetLimits(-S * G, S);
        }
        break;
    default:
        break;
    }

    if (!Visible() || (ControlState() & vcl::csCreating) != 0)
        return;
    // Reached only by a visible, configured axis. Until then an offset beyond the limits stays as
    // it was set, so gain, sensitivity and offset can be given in any order before the axis is
    // shown.
    FScale.ClampOffset();

    TScaleLine line;
    if (dtDevice == dtScope || dtDevice == dtTrans)
        line = FScale.VoltLine();
    else if (dtDevice == dtSpectrum)
        line = FScale.SpectrumLine(FAxisType, FAlignOffset);
    const TScaleLabels labels = TAxisScale::Label(line, FScale.UnitsGain() > 0, 3);
    // The mouse methods and SetclAxisColor use these indices between relabels, so they must be
    // stored before the loop that colours the handles.
    nHi = labels.Hi;
    nLo = labels.Lo;

    const int decimals = FNrSignificantFigures;
    for (int i = -4; i <= 4; ++i) {
        vcl::TLabel* label = L(i);
        FValues[idx(i)] = labels.Value(i);
        label->SetCaption(AxisValueText(labels.Value(i), decimals));
        label->Tag = labels.KindOf(i);
        label->SetVisible(labels.Shown(i));
        label->Font()->SetName(Font()->Name());
        const bool handle = i == nHi || i == nLo;
        label->SetColor(handle ? FAxisColor : FBackColor);
        label->Font()->SetColor(handle ? FBackColor : FAxisColor);
    }
    // A handle moved to a range end can overlap its neighbour and must stay readable and on top
    // for the mouse.
    L(nHi)->BringToFront();
    L(nLo)->BringToFront();

    // The handles mark where the range ends when their own division lies beyond it.
    const double h = FDisplayHeight;
    const int I = FScale.InvertFactor();
    // Shows the limit itself and moves the handle to its row. With h = 160 and a limit at division
    // 3.5 the row is 80 - 70 = 10. FValues keeps the value of the division, so Values() and the
    // caption differ for such a handle. A row that is not finite changes the caption only.
    const auto placeHandle = [&](int i, double limit) {
        L(i)->SetCaption(AxisValueText(limit, decimals));
        const double row = h / 2 - h / 8 * line.DivisionOf(limit);
        if (std::isfinite(row))
            L(i)->SetTop(Round32(row));
    };
    const double vHi = labels.Value(nHi);
    // On an inverted axis values fall towards the top, so the upper handle is then checked against
    // the bottom of the range and marks that end.
    if ((vHi > line.Top && I > 0) || (vHi < line.Bottom && I < 0))
        placeHandle(nHi, I > 0 ? line.Top : line.Bottom);
    const double vLo = labels.Value(nLo);
    if ((vLo < line.Bottom && I > 0) || (vLo > line.Top && I < 0))
        placeHandle(nLo, I > 0 ? line.Bottom : line.Top);
}

// ---- mouse

void TVerticalAxis::MouseDown(vcl::TMouseButton Button, vcl::TShiftState Shift, int X, int Y)
{
    vcl::TPanel::MouseDown(Button, Shift, X, Y);
    if (Button != vcl::mbLeft)
        return;
    // The menu is taken off for the length of the press. MouseUp puts it back, and bPressPending
    // tells it that there is one to put back.
    pmSavePopup = PopupMenu();
    SetPopupMenu(nullptr);
    bPressPending = true;
    DoStartAdjust();
    nXSave = X;
    vcl::TLabel* upper = L(nHi);
    vcl::TLabel* lower = L(nLo);
    // 1 is the upper handle, 2 the lower one, 3 the space between them and 0 anything else. The
    // upper handle is tested first and wins where the two overlap.
    if (Y >= upper->Top() && Y <= upper->Top() + upper->Height()) {
        WhatToAdjust = 1;
    } else if (Y >= lower->Top() && Y <= lower->Top() + lower->Height()) {
        WhatToAdjust = 2;
    } else if (Y > upper->Top() + upper->Height() && Y < lower->Top()) {
        WhatToAdjust = 3;
        // Remembers how far the press was from the midpoint of the two handle tops. With tops at
        // 40 and 120 a press at 90 stores 10; if the drag ends with tops at 30 and 110, MouseUp
        // puts the pointer at 70 + 10 = 80.
        nYReleaseOffset = Y - (upper->Top() + lower->Top()) / 2;
    } else {
        WhatToAdjust = 0;
    }
    if (WhatToAdjust != 0) {
        nYsave = Y;
        if (vcl::Screen)
            vcl::Screen->SetCursor(vcl::crNone);
    }
}

void TVerticalAxis::MouseMove(vcl::TShiftState Shift, int X, int Y)
{
    vcl::TPanel::MouseMove(Shift, X, Y);
    vcl::TLabel* upper = L(nHi);
    vcl::TLabel* lower = L(nLo);
    // Nothing is held, so the move only shows what a press here would do, using the same bounds as
    // MouseDown.
    if (WhatToAdjust == 0) {
        const bool onUpper = Y >= upper->Top() && Y <= upper->Top() + upper->Height();
        const bool onLower = Y >= lower->Top() && Y <= lower->Top() + lower->Height();
        if (onUpper || onLower) {
            SetHint(FhGainAdjustHint);
            SetCursor(vcl::crVSplit);
        } else if (Y > upper->Top() + upper->Height() && Y < lower->Top()) {
            SetHint(FhOffsetAdjustHint);
            SetCursor(vcl::crSizeNS);
        } else {
            SetHint("");
            SetCursor(vcl::crArrow);
        }
    } else if (const TScaleStep step = FScale.DragStep(WhatToAdjust, nYsave - Y);
               step.what != TScaleStep::None) {
        ApplyScaleStep(*this, step); // upwards is towards larger values
        // The reference row moves only when a step was made. Moves too small for a step therefore
        // add up until they give one.
        nYsave = Y;
    }
    // Keep the pointer off the screen's top and bottom rows so a drag can go on.
    vcl::TPoint p;
    vcl::GetCursorPos(&p);
    const int screenHeight = vcl::ScreenSeam().Height();
    if (p.Y <= 1) {
        vcl::SetCursorPos(p.X, 3);
        // The reference moves with the pointer, so the jump is not taken for a drag: from row 1 to
        // row 3 is 2 down, and nYsave grows by 2.
        nYsave += 2;
    } else if (p.Y >= screenHeight - 1) {
        vcl::SetCursorPos(p.X, screenHeight - 3);
        nYsave -= 2;
    }
}

void TVerticalAxis::MouseUp(vcl::TMouseButton Button, vcl::TShiftState Shift, int X, int Y)
{
    vcl::TPanel::MouseUp(Button, Shift, X, Y);
    // A release without a left press of our own must not restore a menu that was never saved or
    // send a stop without its start.
    if (Button != vcl::mbLeft || !bPressPending)
        return;
    bPressPending = false;
    if (WhatToAdjust != 0) {
        int y = 0;
        vcl::TLabel* upper = L(nHi);
        vcl::TLabel* lower = L(nLo);
        if (WhatToAdjust == 1)
            y = upper->Top() + upper->Height() / 2;
        else if (WhatToAdjust == 2)
            y = lower->Top() + lower->Height() / 2;
        else
            y = (upper->Top() + lower->Top()) / 2 + nYReleaseOffset;
        // The hidden pointer has wandered away from what it was moving. It reappears at the column
        // of the press and on the handle's new row, or at the same distance from the midpoint as
        // before.
        const vcl::TPoint p = ClientToScreen(vcl::Point(nXSave, y));
        vcl::SetCursorPos(p.X, p.Y);
        WhatToAdjust = 0;
        if (vcl::Screen)
            vcl::Screen->SetCursor(vcl::crDefault);
    }
    // Every press that set the menu aside gets it back, and its adjustment an end.
    SetPopupMenu(pmSavePopup);
    DoStopAdjust();
}

void TVerticalAxis::MouseWheelHandler(vcl::TMessage& Message)
{
    Message.Result = 1;
    // The low word of WParam carries the key flags and the high word the signed wheel movement.
    const bool shift = (vcl::LOWORD(Message.WParam) & vcl::MK_SHIFT) != 0;
    ApplyScaleStep(*this, FScale.WheelStep(vcl::GET_WHEEL_DELTA_WPARAM(Message.WParam), shift));
}

// ---- size, focus, messages

void TVerticalAxis::SetBounds(int ALeft, int ATop, int AWidth, int AHeight)
{
    vcl::TPanel::SetBounds(ALeft, ATop, AWidth, AHeight);
    // Only the display height follows here; the labels themselves are moved when WM_SIZE reaches
    // WndProc.
    if (FLabels[idx(4)])
        RecalcDisplayHeight();
}

void TVerticalAxis::Resize()
{
    vcl::TPanel::Resize();
    RecalcDisplayHeight();
}

void TVerticalAxis::WndProc(vcl::TMessage& Message)
{
    switch (Message.Msg) {
    case vcl::WM_SIZE:
        // Here a size that is too small is raised, not ignored as in SetHeight and SetWidth: 10 x
        // 80 becomes 20 x 80.
        if (Height() < kMinHeight || Width() < kMinWidth)
            vcl::TPanel::SetBounds(Left(), Top(), std::max(Width(), kMinWidth),
                                   std::max(Height(), kMinHeight));
        vcl::TPanel::WndProc(Message);
        RecalcDisplayHeight();
        // Label 4 is created last, so once it exists all nine do and ArrangeLabels can run.
        if (FLabels[idx(4)])
            ArrangeLabels();
        return;
    case vcl::WM_GETDLGCODE:
        vcl::TPanel::WndProc(Message);
        // Without this flag a dialog keeps the arrow keys for moving the focus. It is added to the
        // inherited answer, which must therefore be fetched first.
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
