// Counts the OBJECT_REMOVED events that reach one handle's event callback, for tests that pull an
// instrument out from under open handles.
#pragma once

#include "libmorvakhw.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

struct Removals {
    std::mutex mutex;
    std::condition_variable changed;
    int removed = 0;

    // For morvak_hw_object_set_event_callback, with a Removals as its data.
    static void callback(void* data, uint32_t event, uint32_t)
    {
        if (event != MORVAK_HW_EVENT_OBJECT_REMOVED)
            return;
        auto* self = static_cast<Removals*>(data);
        std::lock_guard lock(self->mutex);
        ++self->removed;
        self->changed.notify_all();
    }

    bool waitForRemoval()
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [this] { return removed > 0; });
    }
};
