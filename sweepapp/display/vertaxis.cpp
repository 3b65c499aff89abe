#include "vertaxis.h"

#include <algorithm>
#include <cmath>

#include "overlay_support.h"
#include "vcl/forms.h"
#include "vcl/winapi.h"

namespace display {

namespace {

constexpr int kMinHeight = 50;
constexpr int kMinWidth = 20;

} // namespace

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
        label->SetAutoSize(false);
        FLabels[idx(i)] = label;
    }

    FAxisColor = vcl::clLime;
    FBackColor = vcl::clBlack;
    FKind = vcl::taRightJustify;
    RecalcDisplayHeight();
    SetCaption(" ");
    SetBevelOuter(vcl::bvNone);
    SetColor(FBackColor);
    SetCursor(vcl::crSizeNS);
    rOffsetChange = FSensitivity / FOffsetStep;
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
    if (v == FAxisColor || v == FBackColor)
        return;
    FAxisColor = v;
    for (auto* label : FLabels)
        label->Font()->SetColor(v);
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

void TVerticalAxis::SetrSensitivity(double v)
{
    if (v == FSensitivity)
        return;
    FSensitivity = v;
    rOffsetChange = v / FOffsetStep;
    ArrangeLabels();
    SettingChanged();
}

void TVerticalAxis::SetrOffset(double v)
{
    if (v == FOffset)
        return;
    FOffset = std::max(std::min(v, FMaxOffset), FMinOffset);
    ArrangeLabels();
    SettingChanged();
}

void TVerticalAxis::SetrDClevel(double v)
{
    if (v == FDClevel)
        return;
    FDClevel = v;
    ArrangeLabels();
    SettingChanged();
}

void TVerticalAxis::SetrGain(double v)
{
    if (v == FGain)
        return;
    FGain = std::clamp(v, MinGainLimit, MaxGainLimit);
    ArrangeLabels();
    SettingChanged();
}

void TVerticalAxis::SetInvert(TInvertType v)
{
    if (v == Invert())
        return;
    FInvert = v == itInvertOn ? -1 : 1;
    ArrangeLabels();
    SettingChanged();
}

void TVerticalAxis::SetrUnitsOffset(double v)
{
    if (v == FUnitsOffset)
        return;
    FUnitsOffset = std::clamp(v, -1e9, 1e9);
    Relabel();
}

void TVerticalAxis::SetrUnitsGain(double v)
{
    if (v == FUnitsGain)
        return;
    FUnitsGain = LimitUnitsGain(v);
    Relabel();
}

void TVerticalAxis::SetrAlignOffset(double v)
{
    if (v == FAlignOffset)
        return;
    FAlignOffset = v;
    ArrangeLabels();
}

void TVerticalAxis::SetnOffsetStep(int v)
{
    if (v == FOffsetStep)
        return;
    FOffsetStep = std::clamp(v, 1, 1000);
    rOffsetChange = FSensitivity / FOffsetStep;
}

void TVerticalAxis::SetnMouseSense(int v)
{
    if (v == FMouseSense)
        return;
    FMouseSense = std::clamp(v, 1, 100);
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
    const double S = FSensitivity, G = FGain, UG = FUnitsGain, UO = FUnitsOffset;
    const double DC = FDClevel, A = FAlignOffset;
    const int I = FInvert;

    switch (dtDevice) {
    case dtScope:
    case dtTrans:
        FMaxOffset = G > 1 ? S * G : S;
        FMinOffset = -FMaxOffset;
        break;
    case dtSpectrum:
        if (G >= 1) {
            if (FAxisType == atLin) {
                FMaxOffset = S;
                FMinOffset = -1.5 * S * G;
            } else {
                FMaxOffset = 2 * G * S;
                FMinOffset = -S * (2 * G - 1);
            }
        } else {
            FMaxOffset = S;
            FMinOffset = -S * G;
        }
        break;
    default:
        break;
    }

    if (!Visible() || (ControlState() & vcl::csCreating) != 0)
        return;

    if (FOffset > FMaxOffset)
        FOffset = FMaxOffset;
    if (FOffset < FMinOffset)
        FOffset = FMinOffset;
    const double O = FOffset;

    double step = 1, centre = 0, top = 0, bottom = 0;
    if (dtDevice == dtScope || dtDevice == dtTrans) {
        step = UG * S / 4;
        centre = UO + DC;
        top = centre + 4 * step;
        bottom = centre - 4 * step;
        if (G != 0 && S != 0) {
            step = UG * (S / 4) / (G * I);
            centre = UO + (-O / S) * step * 4 + DC;
        }
    } else if (dtDevice == dtSpectrum && FAxisType == atLin) {
        if (G != 0 && S != 0) {
            top = 2 * UG * S + UO;
            bottom = UO;
            step = UG * S / (4 * G);
            centre = UG * (S - O) / G + UO;
        }
    } else if (dtDevice == dtSpectrum && FAxisType == atLog) {
        if (G != 0 && S != 0 && UG != 0) {
            top = 20 * std::log10(UG) + 20 * std::log10(S) + 40 + UO;
            if (std::fabs(A) >= 1e-9)
                top = static_cast<double>(Round(top / 5) * 5);
            bottom = top - 180;
            step = 10 / G;
            centre = 20 * std::log10(UG) + UO + 20 * std::log10(S) - (80 / G) * ((G - 1) / 2)
                - (O + A) * 4 / S * step;
        }
    }

    const int decimals = FNrSignificantFigures;
    const auto outside = [&](double v) { return UG > 0 ? (v > top || v < bottom) : (v > bottom || v < top); };
    for (int i = -4; i <= 4; ++i) {
        const double v = i * step + centre;
        FValues[idx(i)] = v;
        L(i)->SetCaption(AxisValueText(v, decimals));
        L(i)->Tag = outside(v) ? 2 : 1;
    }

    int hi = 4;
    while (hi > -3 && L(hi)->Tag != 1)
        --hi;
    int lo = -4;
    while (lo < 3 && L(lo)->Tag != 1)
        ++lo;
    for (int i = -4; i <= 4; ++i) {
        if (i >= lo && i <= hi) {
            L(i)->SetVisible(true);
        } else {
            L(i)->SetVisible(false);
            L(i)->Tag = 3;
        }
    }

    for (auto* label : FLabels) {
        label->Font()->SetName(Font()->Name());
        label->SetColor(FBackColor);
        label->Font()->SetColor(FAxisColor);
    }

    lo = -4;
    while (lo < 4 && !L(lo)->Visible())
        ++lo;
    nLo = std::max(lo - 1, -4);
    hi = 4;
    while (hi > -4 && !L(hi)->Visible())
        --hi;
    nHi = std::min(hi + 1, 4);
    for (int i : {nHi, nLo}) {
        L(i)->SetVisible(true);
        L(i)->SetColor(FAxisColor);
        L(i)->Font()->SetColor(FBackColor);
        L(i)->BringToFront();
    }

    // The handles mark where the range ends when their own division lies beyond it.
    const double h = FDisplayHeight;
    const auto placeHandle = [&](int i, double limit) {
        L(i)->SetCaption(AxisValueText(limit, decimals));
        const double f = (limit - centre) / step;
        const double row = h / 2 - h / 8 * f;
        if (std::isfinite(row))
            L(i)->SetTop(Round32(row));
    };
    const double vHi = FValues[idx(nHi)];
    if ((vHi > top && I > 0) || (vHi < bottom && I < 0))
        placeHandle(nHi, I > 0 ? top : bottom);
    const double vLo = FValues[idx(nLo)];
    if ((vLo < bottom && I > 0) || (vLo > top && I < 0))
        placeHandle(nLo, I > 0 ? bottom : top);
}

// ---- mouse

void TVerticalAxis::MouseDown(vcl::TMouseButton Button, vcl::TShiftState Shift, int X, int Y)
{
    vcl::TPanel::MouseDown(Button, Shift, X, Y);
    if (Button != vcl::mbLeft)
        return;
    pmSavePopup = PopupMenu();
    SetPopupMenu(nullptr);
    bPressPending = true;
    DoStartAdjust();
    nXSave = X;
    vcl::TLabel* upper = L(nHi);
    vcl::TLabel* lower = L(nLo);
    if (Y >= upper->Top() && Y <= upper->Top() + upper->Height()) {
        WhatToAdjust = 1;
    } else if (Y >= lower->Top() && Y <= lower->Top() + lower->Height()) {
        WhatToAdjust = 2;
    } else if (Y > upper->Top() + upper->Height() && Y < lower->Top()) {
        WhatToAdjust = 3;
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
    } else if (std::abs(Y - nYsave) > FMouseSense) {
        const bool down = Y - nYsave > FMouseSense;
        const double gainStep = 1.0 / FOffsetStep;
        switch (WhatToAdjust) {
        case 1:
            SetrGain(down ? FGain - gainStep : FGain + gainStep);
            break;
        case 2:
            SetrGain(down ? FGain + gainStep : FGain - gainStep);
            break;
        case 3:
            SetrOffset(down ? FOffset - rOffsetChange : FOffset + rOffsetChange);
            break;
        default:
            break;
        }
        nYsave = Y;
    }
    // Keep the pointer off the screen's top and bottom rows so a drag can go on.
    vcl::TPoint p;
    vcl::GetCursorPos(&p);
    const int screenHeight = vcl::ScreenSeam().Height();
    if (p.Y <= 1) {
        vcl::SetCursorPos(p.X, 3);
        nYsave += 2;
    } else if (p.Y >= screenHeight - 1) {
        vcl::SetCursorPos(p.X, screenHeight - 3);
        nYsave -= 2;
    }
}

void TVerticalAxis::MouseUp(vcl::TMouseButton Button, vcl::TShiftState Shift, int X, int Y)
{
    vcl::TPanel::MouseUp(Button, Shift, X, Y);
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
    const int delta = vcl::GET_WHEEL_DELTA_WPARAM(Message.WParam);
    const bool shift = (vcl::LOWORD(Message.WParam) & vcl::MK_SHIFT) != 0;
    int dir = 0;
    if (delta > FMouseSense)
        dir = 1;
    else if (delta < -FMouseSense)
        dir = -1;
    if (dir == 0)
        return;
    if (shift)
        SetrGain(FGain + dir * (1.0 / FOffsetStep));
    else
        SetrOffset(FOffset + dir * rOffsetChange);
}

// ---- size, focus, messages

void TVerticalAxis::SetBounds(int ALeft, int ATop, int AWidth, int AHeight)
{
    vcl::TPanel::SetBounds(ALeft, ATop, AWidth, AHeight);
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
        if (Height() < kMinHeight || Width() < kMinWidth)
            vcl::TPanel::SetBounds(Left(), Top(), std::max(Width(), kMinWidth),
                                   std::max(Height(), kMinHeight));
        vcl::TPanel::WndProc(Message);
        RecalcDisplayHeight();
        if (FLabels[idx(4)])
            ArrangeLabels();
        return;
    case vcl::WM_GETDLGCODE:
        vcl::TPanel::WndProc(Message);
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
