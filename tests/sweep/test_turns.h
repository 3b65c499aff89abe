// Acting from the event loop once the program has reached a state. The program's own waits
// handle messages too (the start-up search wait among them), so a plain zero timer set before a
// call may fire inside such a wait, before the dialog or the state it is meant for exists.
#pragma once

#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>

namespace sweeptest {

// Runs `action` at the first turn of the event loop at which `ready` holds; after `turns` turns
// without it, runs it anyway, so that a test whose state never comes fails on its checks
// instead of hanging.
inline void WhenReady(std::function<bool()> ready, std::function<void()> action, int turns = 100'000)
{
    auto* timer = new QTimer;
    timer->setInterval(0);
    auto left = std::make_shared<int>(turns);
    QObject::connect(timer, &QTimer::timeout,
                     [timer, left, ready = std::move(ready), action = std::move(action)] {
                         if (!ready() && --*left > 0)
                             return;
                         timer->stop();
                         timer->deleteLater();
                         action();
                     });
    timer->start();
}

} // namespace sweeptest
