// Counts a window's updates: each one Qt delivers paints what is due and flushes the window once.
// The headless run reports them per sweep; the engine's tests judge a frame's flushes by them.
#pragma once

#include <QEvent>
#include <QObject>
#include <QWidget>

#include <cstdint>

class UpdateCounter : public QObject {
public:
    explicit UpdateCounter(QWidget* window) : window_(window) { window_->installEventFilter(this); }
    ~UpdateCounter() override { window_->removeEventFilter(this); }
    UpdateCounter(const UpdateCounter&) = delete;
    UpdateCounter& operator=(const UpdateCounter&) = delete;
    uint32_t count = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == window_ && event->type() == QEvent::UpdateRequest)
            ++count;
        return false;
    }

private:
    QWidget* window_;
};
