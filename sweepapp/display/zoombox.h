// The zoom box as a transparent paint box over a plot panel: the rubber band
// is drawn with a dotted XOR pen; the results are on the model (Zoom()).
#pragma once

#include "overlay_support.h"
#include "vcl/controls.h"
#include "vcl/extctrls.h"
#include "zoombox_model.h"

namespace display {

class TZoomBox : public vcl::TPaintBox {
public:
    explicit TZoomBox(vcl::TComponent* AOwner);
    ZoomBoxModel& Zoom() { return m_; }
    const ZoomBoxModel& Zoom() const { return m_; }

    vcl::TNotifyEvent OnStartAdjust;
    vcl::TNotifyEvent OnStopAdjust;

    // Property writes below 200 x 150 are refused; resizes are held at that size.
    void SetWidth(int v);
    void SetHeight(int v);
    void SetBounds(int ALeft, int ATop, int AWidth, int AHeight) override;

    // Inherited properties the zoom box does not support.
    vcl::String Alignment() const { return kNotSupported; }
    vcl::String Caption() const { return kNotSupported; }
    vcl::String Color() const { return kNotSupported; }
    vcl::String Font() const { return kNotSupported; }
    vcl::String ParentColor() const { return kNotSupported; }
    vcl::String ParentFont() const { return kNotSupported; }

    void WndProc(vcl::TMessage& Message) override;

protected:
    void Paint() override;
    void MouseDown(vcl::TMouseButton Button, vcl::TShiftState Shift, int X, int Y) override;
    void MouseMove(vcl::TShiftState Shift, int X, int Y) override;
    void MouseUp(vcl::TMouseButton Button, vcl::TShiftState Shift, int X, int Y) override;

private:
    void XorRect(int x1, int y1, int x2, int y2);
    ZoomBoxModel m_;
    bool syncing_ = false;
};

} // namespace display
