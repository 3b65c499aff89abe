/*
 * Counts the library's events so that a poll can sleep until the next one. Take Mark before asking
 * the library for data, then give it to WaitFrom: an event that came in between has already moved
 * the counter, and the wait returns at once.
 */
#include "datareadywait.h"

#include "libmorvakhw.h"

#include <chrono>

namespace quibrel {

void DataReadyWait::Watch(uint32_t scope)
{
    // The old callback must be off first, or it could set removed_ again after the reset.
    Unwatch();
    {
        std::lock_guard lock(mutex_);
        removed_ = false;
    }
    if (scope == 0)
        return;
    scope_ = scope;
    morvak_hw_object_set_event_callback(scope, &DataReadyWait::onEvent, this);
}

void DataReadyWait::Unwatch()
{
    if (scope_ == 0)
        return;
    // The library waits for a callback that runs, so none reaches this object afterwards.
    morvak_hw_object_set_event_callback(scope_, nullptr, nullptr);
    scope_ = 0;
}

uint64_t DataReadyWait::Mark()
{
    std::lock_guard lock(mutex_);
    return wakes_;
}

bool DataReadyWait::WaitFrom(uint64_t mark, uint32_t ms)
{
    std::unique_lock lock(mutex_);
    // The predicate also absorbs spurious wake-ups.
    return woken_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return wakes_ != mark; });
}

bool DataReadyWait::Removed()
{
    std::lock_guard lock(mutex_);
    return removed_;
}

void DataReadyWait::onEvent(void* data, uint32_t event, uint32_t)
{
    if (event != MORVAK_HW_EVENT_DATA_READY && event != MORVAK_HW_EVENT_OBJECT_REMOVED)
        return;
    auto* self = static_cast<DataReadyWait*>(data);
    {
        std::lock_guard lock(self->mutex_);
        ++self->wakes_;
        self->removed_ = self->removed_ || event == MORVAK_HW_EVENT_OBJECT_REMOVED;
    }
    self->woken_.notify_all();
}

} // namespace quibrel
