// The LED indicator and the readout bar of the plot: boxed text readouts, a
// trigger-kind symbol and an LED that shows whether the instrument triggered.
#pragma once

#include <array>

#include "global.h"
#include "overlay_support.h"
#include "readout_layout.h"
#include "vcl/extctrls.h"
#include "vcl/menus.h"
#include "vcl/stdctrls.h"

namespace display {

// A square indicator whose bulb and highlight are child shapes; only the ring around them is
// painted by the control itself. State changes recolour the bulb's brush, so no separate drawing
// code exists for lit and unlit.
class TLed : public vcl::TCustomControl {
public:
    explicit TLed(vcl::TComponent* AOwner);

    vcl::TColor BorderColor() const { return borderColor_; }
    void SetBorderColor(vcl::TColor c);
    vcl::TColor BorderShadowColor() const { return borderShadowColor_; }
    void SetBorderShadowColor(vcl::TColor c);
    vcl::TColor DisabledColor() const { return disabledColor_; }
    void SetDisabledColor(vcl::TColor c);
    vcl::TColor EnabledColor() const { return enabledColor_; }
    void SetEnabledColor(vcl::TColor c);
    bool bLedOn() const { return on_; }
    void SetbLedOn(bool b);
    // Read back from the highlight's brush; there is no field behind it, so SetBorderShadowColor
    // can change it as well.
    vcl::TColor LedBlinkColor() const { return LedShadow->Brush()->Color(); }
    void SetLedBlinkColor(vcl::TColor c);
    int RingWidth() const { return ring_; }
    void SetRingWidth(int r);
    // The LED is square: either side sets both; below 8 pixels is refused.
    void SetHeight(int v);
    void SetWidth(int v);
    void SetBounds(int ALeft, int ATop, int AWidth, int AHeight) override;

    vcl::TShape* LedBulb = nullptr;
    vcl::TShape* LedShadow = nullptr;

protected:
    void Paint() override;

private:
    // Recomputes both shapes from the current size and ring width; needed after a change to
    // either.
    void Arrange();
    // Repaints the control and both shapes, without moving anything.
    void Changed();
    vcl::TColor borderColor_ = vcl::clGray;
    vcl::TColor borderShadowColor_ = vcl::clSilver;
    vcl::TColor disabledColor_ = 0x808000;
    vcl::TColor enabledColor_ = vcl::clYellow;
    bool on_ = true;
    int ring_ = -1;
};

// The values index strings_, so a new entry needs a larger array there and a case in LabelOf.
enum TReadoutIndex { riSampleFreq, riRecLen, riMath, riTrigSource, riAveraging, riMisc };

// A panel with four boxes: LED, record length with sample frequency, trigger with math, and
// averaging with miscellaneous text. Set texts through SetReadoutString, because writing a caption
// directly leaves strings_ and the layout behind.
class TScopeReadoutBar : public vcl::TPanel {
public:
    explicit TScopeReadoutBar(vcl::TComponent* AOwner);

    vcl::TColor clBackColor() const { return backColor_; }
    void SetclBackColor(vcl::TColor c);
    TTrigKind tkTriggerKind() const { return kind_; }
    void SettkTriggerKind(TTrigKind k);
    int nDisplayWidth() const { return displayWidth_; }
    void SetnDisplayWidth(int w);
    bool Triggered() const { return triggered_; }
    void SetTriggered(bool b);
    vcl::TPopupMenu* HorPopupMenu() const { return horPopup_; }
    void SetHorPopupMenu(vcl::TPopupMenu* m);
    vcl::TPopupMenu* TrigPopupMenu() const { return trigPopup_; }
    void SetTrigPopupMenu(vcl::TPopupMenu* m);
    vcl::TPopupMenu* MathPopupMenu() const { return mathPopup_; }
    void SetMathPopupMenu(vcl::TPopupMenu* m);
    vcl::TPopupMenu* AveragingPopupMenu() const { return avgPopup_; }
    void SetAveragingPopupMenu(vcl::TPopupMenu* m);

    vcl::String GetReadoutString(TReadoutIndex i) const;
    void SetReadoutString(TReadoutIndex i, const vcl::String& s);
    // Safe to repeat: positions are derived afresh from the current widths, not from the previous
    // layout.
    void UpdateReadout();
    int LayoutCount() const { return layouts_; } // how often the layout ran

    // Inherited properties this control does not support.
    vcl::String Alignment() const { return kNotSupported; }
    // Hides the panel's own caption from callers of this class and returns a fixed text; the
    // constructor clears the real one.
    vcl::String Caption() const { return kNotSupported; }
    vcl::String Color() const { return kNotSupported; }
    vcl::String Cursor() const { return kNotSupported; }

    vcl::TLabel* SampleFreq = nullptr;
    vcl::TLabel* RecLen = nullptr;
    vcl::TLabel* Math = nullptr;
    vcl::TLabel* TrigSource = nullptr;
    vcl::TLabel* Averaging = nullptr;
    vcl::TLabel* Misc = nullptr;
    vcl::TPaintBox* TrigSym = nullptr;
    TLed* TrigLed = nullptr;
    vcl::TBevel* Bevel4 = nullptr;

private:
    vcl::TLabel* LabelOf(TReadoutIndex i) const;
    void PaintTrigSym();
    vcl::TBevel *Bevel1 = nullptr, *Bevel2 = nullptr, *Bevel3 = nullptr, *Bevel5 = nullptr;
    // Last text set per readout, compared to skip a layout when the same text arrives again.
    std::array<vcl::String, 6> strings_;
    vcl::TColor backColor_ = vcl::clWindowText;
    TTrigKind kind_ = tkRising;
    int displayWidth_ = 235;
    bool triggered_ = false;
    // The bar only hands these menus to its labels and symbol; it never frees them.
    vcl::TPopupMenu *horPopup_ = nullptr, *trigPopup_ = nullptr, *mathPopup_ = nullptr, *avgPopup_ = nullptr;
    int layouts_ = 0;
};

} // namespace display
