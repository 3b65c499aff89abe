// A top-level host control for the overlay controls in tests, and fakes of
// the pointer seam, so that the controls run headless.
#pragma once

#include <vector>

#include "vcl/controls.h"
#include "vcl/messages.h"
#include "vcl/winapi.h"

namespace display::test {

class Host : public vcl::TCustomControl {
public:
    explicit Host(int w = 400, int h = 300) : vcl::TCustomControl(nullptr)
    {
        SetBounds(0, 0, w, h);
        Handle()->show(); // on screen (offscreen platform): its children are showing
    }

protected:
    bool IsTopLevel() const override { return true; }
};

class FakePointer : public vcl::PointerSeam {
public:
    FakePointer() { vcl::SetPointer(this); }
    ~FakePointer() override { vcl::SetPointer(nullptr); }
    vcl::TPoint Pos() const override { return pos; }
    void SetPos(vcl::TPoint p) override
    {
        pos = p;
        moves.push_back(p);
    }
    vcl::TPoint pos {100, 100};
    std::vector<vcl::TPoint> moves;
};

// Mouse messages as the platform would deliver them to a control.
inline void Press(vcl::TControl* c, int x, int y, bool right = false)
{
    c->Perform(right ? vcl::WM_RBUTTONDOWN : vcl::WM_LBUTTONDOWN, right ? vcl::MK_RBUTTON : vcl::MK_LBUTTON,
               vcl::MAKELPARAM(x, y));
}
inline void Move(vcl::TControl* c, int x, int y, bool held)
{
    c->Perform(vcl::WM_MOUSEMOVE, held ? vcl::MK_LBUTTON : 0, vcl::MAKELPARAM(x, y));
}
inline void Release(vcl::TControl* c, int x, int y, bool right = false)
{
    c->Perform(right ? vcl::WM_RBUTTONUP : vcl::WM_LBUTTONUP, 0, vcl::MAKELPARAM(x, y));
}
inline void Wheel(vcl::TControl* c, int delta, bool shift)
{
    c->Perform(vcl::WM_MOUSEWHEEL, (vcl::WPARAM(delta & 0xFFFF) << 16) | (shift ? vcl::MK_SHIFT : 0), 0);
}

} // namespace display::test
