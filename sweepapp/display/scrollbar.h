// A horizontal scroll bar whose slider can be resized as well as moved: the
// slider's place gives the first shown sample, its width the zoom. The rules
// are in ScrollBarModel; these panels show them and feed it the mouse.
#pragma once

#include "overlay_support.h"
#include "scrollbar_model.h"
#include "vcl/extctrls.h"

namespace display {

// Declared ahead because the slider and its edges point to the bar while the bar points to the
// slider.
class TSizableScrollBar;

// One end strip of the slider. It reports drags to the model and is placed by the bar's
// SyncGeometry.
class TSliderEdge : public vcl::TPanel {
public:
    TSliderEdge(vcl::TComponent* AOwner, TSizableScrollBar* bar, TSliderEdgeKind kind);
    TSliderEdgeKind Kind;
    // Column of marker 1 and marker 2 within this edge, or -1 if it is shown elsewhere; refreshed
    // in Paint, so it can lag behind the model until then.
    int nCursorPos[2] = {-1, -1};

protected:
    void Paint() override;
    void MouseDown(vcl::TMouseButton Button, vcl::TShiftState Shift, int X, int Y) override;
    void MouseMove(vcl::TShiftState Shift, int X, int Y) override;
    void MouseUp(vcl::TMouseButton Button, vcl::TShiftState Shift, int X, int Y) override;
    void DblClick() override;

private:
    // Not owned, and used without a null test.
    TSizableScrollBar* bar_;
};

class TSlider : public vcl::TPanel {
public:
    TSlider(vcl::TComponent* AOwner, TSizableScrollBar* bar);
    // Filled in by the bar's constructor right after the slider is made; the mouse handlers rely
    // on them.
    TSliderEdge* LeftEdge = nullptr;
    TSliderEdge* RightEdge = nullptr;

protected:
    void Paint() override;
    void MouseDown(vcl::TMouseButton Button, vcl::TShiftState Shift, int X, int Y) override;
    void MouseMove(vcl::TShiftState Shift, int X, int Y) override;
    void MouseUp(vcl::TMouseButton Button, vcl::TShiftState Shift, int X, int Y) override;
    void DblClick() override;

private:
    TSizableScrollBar* bar_;
};

class TSizableScrollBar : public vcl::TPanel {
public:
    explicit TSizableScrollBar(vcl::TComponent* AOwner);

    int nMax() const { return m_.nMax(); }
    // The setters below pass through the model's rules, which may ignore or limit a value without
    // an error; read it back to know what was taken.
    void SetnMax(int v) { m_.SetnMax(v); }
    int nPosition() const { return m_.nPosition(); }
    void SetnPosition(int v) { m_.SetnPosition(v); }
    double rGain() const { return m_.rGain(); }
    void SetrGain(double g) { m_.SetrGain(g); }
    int nFine() const { return m_.nFine(); }
    void SetnFine(int v) { m_.SetnFine(v); }
    int nCourse() const { return m_.nCourse(); }
    void SetnCourse(int v) { m_.SetnCourse(v); }
    double rMaxGain() const { return m_.rMaxGain(); }
    bool bSettingChanged() const { return m_.bSettingChanged(); }
    // Property writes outside the limits are refused; window resizes are clamped.
    void SetHeight(int v);
    void SetWidth(int v);
    void SetBounds(int ALeft, int ATop, int AWidth, int AHeight) override;
    void SetHintTotal(const vcl::String& s);
    void SetHintSldr(const vcl::String& s);
    void SetHintSldrEdge(const vcl::String& s);
    void SetHintBtn(const vcl::String& s);
    // Markers are numbered 1 and 2. Any other index reads as -1 and is ignored on writing.
    int GetCursorPos(int index) const { return m_.GetCursorPos(index); }
    void SetCursorPos(int index, int value) { m_.SetCursorPos(index, value); }
    void StopUpdating() { m_.StopUpdating(); }
    // Turns notices on again and sends a single OnChange if a change is still pending.
    void UpdateScrollBar() { m_.UpdateScrollBar(); }

    vcl::TNotifyEvent OnChange;
    vcl::TNotifyEvent OnStartAdjust;
    vcl::TNotifyEvent OnStopAdjust;

    // These hide the panel's own getters, so code that needs the real values must name
    // vcl::TPanel.
    vcl::String Caption() const { return kNotSupported; }
    vcl::String Color() const { return kNotSupported; }
    vcl::String Hint() const { return kNotSupported; }

    TSlider* Slider = nullptr;
    vcl::TPanel* LeftButton = nullptr;
    vcl::TPanel* RightButton = nullptr;
    vcl::TTimer* ScrollTimer = nullptr;
    const ScrollBarModel& Model() const { return m_; }

    void MouseWheelHandler(vcl::TMessage& Message) override;
    void WndProc(vcl::TMessage& Message) override;

protected:
    void Paint() override;
    void MouseDown(vcl::TMouseButton Button, vcl::TShiftState Shift, int X, int Y) override;
    void MouseUp(vcl::TMouseButton Button, vcl::TShiftState Shift, int X, int Y) override;

private:
    // The child panels need StartAdjust, StopAdjust and the writable model; other code gets the
    // const Model().
    friend class TSlider;
    friend class TSliderEdge;
    void SyncGeometry();
    void StartAdjust();
    void StopAdjust();
    ScrollBarModel& M() { return m_; }
    void TimerFired();
    ScrollBarModel m_;
    // Clock and model count when the timer was last switched, the base for TimerFired.
    vcl::DWORD timerStart_ = 0;
    int timerStartCount_ = 0;
    // The menu put aside between StartAdjust and StopAdjust.
    vcl::TPopupMenu* savedPopup_ = nullptr;
    // False during construction, while the children must not be touched by callbacks.
    bool ready_ = false;
    bool resized_ = false; // the button fonts follow the new size at the next paint
};

} // namespace display
