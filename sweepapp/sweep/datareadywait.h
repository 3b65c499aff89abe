// What the sweep's data-ready poll waits on between its turns: the library's object events of the
// oscilloscope (data ready, removed) wake it at once, so that a turn follows the event instead of
// a fixed sleep. It only wakes the poll: the poll still asks the library whether data is ready,
// and ends by its own time-out when no event comes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quibrel {

class DataReadyWait {
public:
    DataReadyWait() = default;
    ~DataReadyWait() { Unwatch(); }
    DataReadyWait(const DataReadyWait&) = delete;
    DataReadyWait& operator=(const DataReadyWait&) = delete;

    // Hears the events of `scope` from now on (0: none), those of an earlier one no more.
    void Watch(uint32_t scope);
    // Hears nothing any more; on return no event of the earlier scope runs or follows. Call it
    // before the scope's handle is closed: a later object may get the same handle.
    void Unwatch();

    // The wake-ups so far: a wait from this mark ends at the first event after it.
    uint64_t Mark();
    // Waits until an event after `mark` or until `ms` milliseconds have passed; true when an event
    // came.
    bool WaitFrom(uint64_t mark, uint32_t ms);
    // True once the watched scope has been reported removed.
    bool Removed();

private:
    static void onEvent(void* data, uint32_t event, uint32_t value);

    uint32_t scope_ = 0; // GUI thread only
    std::mutex mutex_;
    std::condition_variable woken_;
    uint64_t wakes_ = 0;
    bool removed_ = false;
};

} // namespace quibrel
