// The trigger symbol control beside a plot: shows and adjusts the trigger
// level and hysteresis of one channel. The arithmetic and the figure are in
// TrigSymbolModel; this class ties them to a control, its mouse and wheel,
// and the "WM_TRIGGERRESIZE" message.
#pragma once

#include "overlay_support.h"
#include "trigsymbol_model.h"
#include "vcl/controls.h"

namespace display {

// Holds no settings of its own: the accessors pass to m_, which checks, stores and reports them.
// SetclBackColor and SetHintLevel are not inline because the base control keeps a copy that must
// follow. The hooks given to m_ capture this, so the model must not outlive or be moved away from
// its control.
class TTrigSymbol : public vcl::TCustomControl {
public:
    explicit TTrigSymbol(vcl::TComponent* AOwner);

    TTrigKind Kind() const { return m_.Kind(); }
    void SetKind(TTrigKind k) { m_.SetKind(k); }
    vcl::TColor clFrontColor() const { return m_.clFrontColor(); }
    void SetclFrontColor(vcl::TColor c) { m_.SetclFrontColor(c); }
    vcl::TColor clBackColor() const { return m_.clBackColor(); }
    void SetclBackColor(vcl::TColor c);
    double rLevel() const { return m_.rLevel(); }
    void SetrLevel(double v) { m_.SetrLevel(v); }
    double rHysteresis() const { return m_.rHysteresis(); }
    void SetrHysteresis(double v) { m_.SetrHysteresis(v); }
    vcl::String HintLevel() const { return m_.HintLevel(); }
    void SetHintLevel(const vcl::String& s);
    vcl::String HintHyst() const { return m_.HintHyst(); }
    void SetHintHyst(const vcl::String& s) { m_.SetHintHyst(s); }
    int wResolution() const { return m_.wResolution(); }
    void SetwResolution(int bits) { m_.SetwResolution(bits); }
    bool bHoldRePaint() const { return m_.bHoldRePaint(); }
    // Holds back the ordinary repaints of level, hysteresis, gain and offset; a new kind, colour
    // or size still repaints. Clearing it paints nothing by itself.
    void SetbHoldRePaint(bool b) { m_.SetbHoldRePaint(b); }
    // Called from inside the setter that made the change, so a handler that sets another value
    // re-enters the model.
    vcl::TNotifyEvent OnChange;

    double rSensitivity() const { return m_.rSensitivity(); }
    void SetrSensitivity(double v) { m_.SetrSensitivity(v); }
    void SetrOffset(double v) { m_.SetrOffset(v); }
    void SetrGain(double v) { m_.SetrGain(v); }
    void SetitInvert(TInvertType t) { m_.SetitInvert(t); }
    void SetbAutoLevel(bool b) { m_.SetbAutoLevel(b); }
    int nLevel() const { return m_.nLevel(); }
    int nHysteresis() const { return m_.nHysteresis(); }
    int nSymbolTop() const { return m_.nSymbolTop; }
    int nSymbolBottom() const { return m_.nSymbolBottom; }
    // Changes made from here on are only remembered; UpdateSettings reports them with a single
    // OnChange.
    void StopUpdating() { m_.StopUpdating(); }
    void UpdateSettings() { m_.UpdateSettings(); }

    // Inherited properties this control does not support.
    vcl::String Align() const { return kNotSupported; }
    // These getters only hide the base's names; the control itself still sets its pointer and hint
    // through the base setters.
    vcl::String Color() const { return kNotSupported; }
    vcl::String Cursor() const { return kNotSupported; }
    vcl::String DragCursor() const { return kNotSupported; }
    vcl::String DragMode() const { return kNotSupported; }
    vcl::String Font() const { return kNotSupported; }
    vcl::String Hint() const { return kNotSupported; }
    vcl::String ParentColor() const { return kNotSupported; }
    vcl::String ParentFont() const { return kNotSupported; }

    void WndProc(vcl::TMessage& Message) override;
    void MouseWheelHandler(vcl::TMessage& Message) override;

protected:
    void Paint() override;
    void MouseDown(vcl::TMouseButton Button, vcl::TShiftState Shift, int X, int Y) override;
    void MouseMove(vcl::TShiftState Shift, int X, int Y) override;
    void MouseUp(vcl::TMouseButton Button, vcl::TShiftState Shift, int X, int Y) override;
    void DblClick() override;

private:
    TrigSymbolModel m_;
    // The menu in use before the drag, null if there was none; it is put back on release and not
    // owned here.
    vcl::TPopupMenu* savedPopup_ = nullptr;
};

} // namespace display
