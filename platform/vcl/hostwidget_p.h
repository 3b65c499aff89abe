// Internal: the Qt widget classes behind windowed controls. One template
// forwards the Qt events of any widget class to its TWinControl.
#pragma once

#include "vcl/controls.h"

#include <QEnterEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QResizeEvent>
#include <QWheelEvent>
#include <QWidget>

#include <utility>

namespace vcl::detail {

enum MouseKind : unsigned { mkPress = 0, mkRelease = 1, mkMove = 2, mkDouble = 3 };

// Cleared by the control before it deletes the widget, so late Qt events
// during widget destruction do not reach a control that is going away.
struct HostLink {
    TWinControl* host = nullptr;
    // True for widgets that the layer paints from the back buffer; false for
    // Qt's own controls, which paint and handle input themselves first.
    bool custom = true;
    virtual ~HostLink() = default;
};

HostLink* LinkOf(QWidget* w);
TWinControl* HostOf(QWidget* w);

template <class Base>
class HostedWidget : public Base, public HostLink {
public:
    template <class... A>
    explicit HostedWidget(TWinControl* h, bool customPainted, A&&... args) : Base(std::forward<A>(args)...)
    {
        host = h;
        custom = customPainted;
        this->setMouseTracking(true);
        if (custom) {
            this->setAttribute(Qt::WA_OpaquePaintEvent);
            this->setAttribute(Qt::WA_NoSystemBackground);
        }
    }

protected:
    void mousePressEvent(QMouseEvent* e) override
    {
        if (!custom)
            Base::mousePressEvent(e);
        if (host)
            host->QtMouse(e, mkPress);
    }
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        if (!custom)
            Base::mouseReleaseEvent(e);
        if (host)
            host->QtMouse(e, mkRelease);
    }
    void mouseMoveEvent(QMouseEvent* e) override
    {
        if (!custom)
            Base::mouseMoveEvent(e);
        if (host)
            host->QtMouse(e, mkMove);
    }
    void mouseDoubleClickEvent(QMouseEvent* e) override
    {
        if (!custom)
            Base::mouseDoubleClickEvent(e);
        if (host)
            host->QtMouse(e, mkDouble);
    }
    void wheelEvent(QWheelEvent* e) override
    {
        if (host)
            host->QtWheel(e);
        else
            Base::wheelEvent(e);
    }
    void keyPressEvent(QKeyEvent* e) override
    {
        const int r = host ? host->QtKey(e, true) : 0;
        if (custom ? r == 0 : r != 2)
            Base::keyPressEvent(e);
    }
    void keyReleaseEvent(QKeyEvent* e) override
    {
        const int r = host ? host->QtKey(e, false) : 0;
        if (custom ? r == 0 : r != 2)
            Base::keyReleaseEvent(e);
    }
    void enterEvent(QEnterEvent* e) override
    {
        Base::enterEvent(e);
        if (host)
            host->QtEnterLeave(true);
    }
    void leaveEvent(QEvent* e) override
    {
        Base::leaveEvent(e);
        if (host)
            host->QtEnterLeave(false);
    }
    void paintEvent(QPaintEvent* e) override
    {
        if (custom && host)
            host->QtPaint(this, e->region());
        else
            Base::paintEvent(e);
    }
    void resizeEvent(QResizeEvent* e) override
    {
        Base::resizeEvent(e);
        if (host)
            host->QtResized(e->size().width(), e->size().height());
    }
    void focusInEvent(QFocusEvent* e) override
    {
        Base::focusInEvent(e);
        if (host)
            detail::Guarded(host, [&] { host->Perform(WM_SETFOCUS); });
    }
    void focusOutEvent(QFocusEvent* e) override
    {
        Base::focusOutEvent(e);
        if (host)
            detail::Guarded(host, [&] { host->Perform(WM_KILLFOCUS); });
    }
    bool event(QEvent* e) override
    {
        if (e->type() == QEvent::ToolTip && host) {
            host->QtTooltip(e);
            return true;
        }
        return Base::event(e);
    }
};

using CustomWidget = HostedWidget<QWidget>;

} // namespace vcl::detail
