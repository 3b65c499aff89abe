// Mouse events sent straight to a control's widget, as Qt would deliver them.
#pragma once

#include "vcl/controls.h"

#include <QCoreApplication>
#include <QMouseEvent>

namespace vcltest {

// One mouse event of the given type at (x, y) of the control's client area.
inline void mouse(vcl::TWinControl* c, QEvent::Type type, int x, int y, Qt::MouseButton button,
                  Qt::MouseButtons buttons)
{
    QMouseEvent e(type, QPointF(x, y), QPointF(c->Handle()->mapToGlobal(QPoint(x, y))), button, buttons,
                  Qt::NoModifier);
    QCoreApplication::sendEvent(c->Handle(), &e);
}

} // namespace vcltest
