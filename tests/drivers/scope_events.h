// An opened instrument's events as the driver suites on the simulated bus count them: data ready,
// triggered and data overflow notices, and the waits on them. A fixture takes it as a second base
// and calls watch() on the instrument it opens.
#pragma once

#include "hardware/hardware.h"

#include <boost/signals2/connection.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace Morvak::Testing {

class ScopeEvents {
protected:
    struct ReadyCounter {
        std::mutex mutex;
        std::condition_variable changed;
        int ready = 0;
        int triggered = 0;
        int overflows = 0;
    };

    void watch(AbstractHardware& instrument)
    {
        // The counter is shared with the slot: an event delivered while the instrument goes after
        // the test must find it alive.
        connection = instrument.eventSignal().connect([counter = counter](Event event, uint32_t) {
            std::lock_guard lock(counter->mutex);
            if (event == Event::DATA_READY)
                ++counter->ready;
            else if (event == Event::TRIGGERED)
                ++counter->triggered;
            else if (event == Event::DATA_OVERFLOW)
                ++counter->overflows;
            counter->changed.notify_all();
        });
    }

    bool waitForData(int count)
    {
        std::unique_lock lock(counter->mutex);
        return counter->changed.wait_for(lock, std::chrono::seconds(5),
                                         [&] { return counter->ready >= count; });
    }
    // `raiseOverflow` raises a data overflow behind the notices the test raised; this waits until
    // the instrument's loop has handled it: the loop handles a device's notices in order, so by then
    // it has handled those too.
    bool overflowHandled(const std::function<void()>& raiseOverflow)
    {
        int before = 0;
        {
            std::lock_guard lock(counter->mutex);
            before = counter->overflows;
        }
        raiseOverflow();
        std::unique_lock lock(counter->mutex);
        return counter->changed.wait_for(lock, std::chrono::seconds(5),
                                         [&] { return counter->overflows > before; });
    }
    int triggeredCount()
    {
        std::lock_guard lock(counter->mutex);
        return counter->triggered;
    }
    int readyCount()
    {
        std::lock_guard lock(counter->mutex);
        return counter->ready;
    }

    boost::signals2::scoped_connection connection;
    std::shared_ptr<ReadyCounter> counter = std::make_shared<ReadyCounter>();
};

} // namespace Morvak::Testing
