// Helpers shared by the axis tests: a pointer that stays where tests put it, and real Qt
// mouse events sent to a control's widget (so the layer's hit-testing and capture run).
#pragma once

#include <QApplication>
#include <QMouseEvent>
#include <QWheelEvent>

#include <string>
#include <vector>

#include "vcl/controls.h"
#include "vcl/winapi.h"

namespace display::test {

class FakePointer : public vcl::PointerSeam {
public:
    vcl::TPoint Pos() const override { return pos; }
    void SetPos(vcl::TPoint p) override
    {
        pos = p;
        moves.push_back(p);
    }
    vcl::TRect ClipRect() const override { return clip; }
    vcl::TPoint pos {500, 400};
    vcl::TRect clip {0, 0, 1024, 768};
    std::vector<vcl::TPoint> moves;
};

struct PointerGuard {
    explicit PointerGuard(vcl::PointerSeam* p) { vcl::SetPointer(p); }
    ~PointerGuard() { vcl::SetPointer(nullptr); }
};

inline void SendMouse(vcl::TWinControl* c, QEvent::Type type, int x, int y,
                      Qt::MouseButton button = Qt::LeftButton, Qt::KeyboardModifiers mods = Qt::NoModifier)
{
    const QPointF local(x, y);
    const Qt::MouseButtons held
        = type == QEvent::MouseButtonRelease ? Qt::MouseButtons() : Qt::MouseButtons(button);
    QMouseEvent e(type, local, local, type == QEvent::MouseMove ? Qt::NoButton : button, held, mods);
    QApplication::sendEvent(c->Handle(), &e);
}

inline void Press(vcl::TWinControl* c, int x, int y)
{
    SendMouse(c, QEvent::MouseButtonPress, x, y);
}
inline void Move(vcl::TWinControl* c, int x, int y)
{
    SendMouse(c, QEvent::MouseMove, x, y);
}
inline void Release(vcl::TWinControl* c, int x, int y)
{
    SendMouse(c, QEvent::MouseButtonRelease, x, y);
}

// A wheel message as the layer delivers it to the control under focus.
inline void Wheel(vcl::TControl* c, int delta, bool shift)
{
    const vcl::WPARAM wp
        = (static_cast<vcl::WPARAM>(static_cast<std::uint16_t>(delta)) << 16) | (shift ? vcl::MK_SHIFT : 0);
    c->Perform(vcl::WM_MOUSEWHEEL, wp, 0);
}

// Records the order of a component's notices.
struct EventLog {
    std::vector<std::string> events;
    template <class Axis>
    void Attach(Axis& a)
    {
        a.OnStartAdjust = [this](vcl::TObject*) { events.push_back("start"); };
        a.OnChange = [this](vcl::TObject*) { events.push_back("change"); };
        a.OnStopAdjust = [this](vcl::TObject*) { events.push_back("stop"); };
    }
};

} // namespace display::test
