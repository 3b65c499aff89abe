// The cursor overlays as paint boxes on a plot panel. The published
// properties are those of the cursor logic, reached through Cursors(); the
// control adds painting, the mouse and the "WM_SCOPERESIZED" message.
#pragma once

#include <memory>
#include <type_traits>

#include "cursors_model.h"
#include "overlay_support.h"
#include "vcl/controls.h"
#include "vcl/extctrls.h"
#include "vcl/winapi.h"

namespace display {

// What the cursor logic needs, taken from a graphic control.
class ControlSurface : public CursorSurface {
public:
    explicit ControlSurface(vcl::TPaintBox* c) : c_(c) { }
    int Width() const override { return c_->Width(); }
    int Height() const override { return c_->Height(); }
    void SetSize(int w, int h) override { c_->SetBounds(c_->Left(), c_->Top(), w, h); }
    vcl::TCanvas* Canvas() override { return c_->Canvas(); }
    bool CanDraw() const override;
    bool Enabled() const override { return c_->Enabled(); }
    bool Visible() const override { return c_->Visible(); }
    void SetVisible(bool v) override { c_->SetVisible(v); }
    Pointer ControlPointer() const override { return FromCursor(c_->Cursor()); }
    void SetControlPointer(Pointer p) override { c_->SetCursor(ToCursor(p)); }
    void SetScreenPointer(Pointer p) override { display::SetScreenPointer(p); }
    void Refresh() override { c_->Repaint(); }

private:
    vcl::TPaintBox* c_;
};

template <class Logic>
class TCursorControl : public vcl::TPaintBox {
public:
    explicit TCursorControl(vcl::TComponent* AOwner)
        : vcl::TPaintBox(AOwner), surface_(this), logic_((SetBounds(0, 0, 105, 105), surface_))
    {
        // A paint box's size (105 x 105) when the sample numbers are first taken;
        // created invisible, the owner shows it.
        SetVisible(false);
    }
    Logic& Cursors() { return logic_; }
    const Logic& Cursors() const { return logic_; }

    // Inherited properties the cursors manage themselves.
    static constexpr const char* kDoNotUse = "Do not use this property";
    vcl::String Color() const { return kDoNotUse; }
    vcl::String DragCursor() const { return kDoNotUse; }
    vcl::String DragMode() const { return kDoNotUse; }
    vcl::String Font() const { return kDoNotUse; }
    vcl::String ParentColor() const { return kDoNotUse; }
    vcl::String ParentFont() const { return kDoNotUse; }
    vcl::String Canvas() const { return kDoNotUse; }

    void WndProc(vcl::TMessage& Message) override
    {
        // The panel announces its new size under this registered name.
        if (Message.Msg == vcl::RegisterWindowMessage("WM_SCOPERESIZED"))
            logic_.ScopeResized(static_cast<int>(Message.WParam), static_cast<int>(Message.LParam));
        vcl::TPaintBox::WndProc(Message);
    }

protected:
    // The platform repainted the panel under us.
    void Paint() override { logic_.SystemPaint(); }
    void MouseDown(vcl::TMouseButton Button, vcl::TShiftState Shift, int X, int Y) override
    {
        if constexpr (!kOwnMouse)
            vcl::TPaintBox::MouseDown(Button, Shift, X, Y);
        logic_.MouseDown(Map(Button), X, Y);
    }
    void MouseMove(vcl::TShiftState Shift, int X, int Y) override
    {
        if constexpr (!kOwnMouse)
            vcl::TPaintBox::MouseMove(Shift, X, Y);
        logic_.MouseMove(X, Y);
    }
    void MouseUp(vcl::TMouseButton Button, vcl::TShiftState Shift, int X, int Y) override
    {
        if constexpr (!kOwnMouse)
            vcl::TPaintBox::MouseUp(Button, Shift, X, Y);
        logic_.MouseUp(Map(Button), X, Y);
    }

private:
    // The volt cursors replace the mouse handling entirely, events included.
    static constexpr bool kOwnMouse = std::is_base_of_v<VoltSampleCursors, Logic>;
    static TMouseButtonKind Map(vcl::TMouseButton b)
    {
        return b == vcl::mbLeft ? mbLeftButton : b == vcl::mbRight ? mbRightButton : mbMiddleButton;
    }
    ControlSurface surface_;
    Logic logic_;
};

using TRangeCursors = TCursorControl<RangeCursors>;
using TSampleRangeCursors = TCursorControl<SampleRangeCursors>;
using TVoltSampleCursors = TCursorControl<VoltSampleCursors>;

} // namespace display
