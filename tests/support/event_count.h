// Counts the data-ready and triggered events an instrument emits, from whichever thread emits
// them, for as long as the counter lives.
#pragma once

#include "hardware/hardware.h"

#include <boost/signals2/connection.hpp>

#include <atomic>
#include <memory>

namespace Morvak::Testing {

struct EventCount {
    // The counts outlive the counter while its slot still runs on another thread (a disconnect
    // does not wait for a slot under way).
    struct Counts {
        std::atomic<int> dataReady {0};
        std::atomic<int> triggered {0};
    };
    explicit EventCount(AbstractHardware& hardware)
    {
        connection = hardware.eventSignal().connect([counts = counts](Event e, uint32_t) {
            if (e == Event::DATA_READY)
                ++counts->dataReady;
            if (e == Event::TRIGGERED)
                ++counts->triggered;
        });
    }
    std::shared_ptr<Counts> counts = std::make_shared<Counts>();
    std::atomic<int>& dataReady = counts->dataReady;
    std::atomic<int>& triggered = counts->triggered;
    boost::signals2::scoped_connection connection;
};

} // namespace Morvak::Testing
