// Counts the data-ready and triggered events an instrument emits, from whichever thread emits
// them, for as long as the counter lives.
#pragma once

#include "hardware/hardware.h"

#include <boost/signals2/connection.hpp>

#include <atomic>

namespace Morvak::Testing {

struct EventCount {
    explicit EventCount(AbstractHardware& hardware)
    {
        connection = hardware.eventSignal().connect([this](Event e, uint32_t) {
            if (e == Event::DATA_READY)
                ++dataReady;
            if (e == Event::TRIGGERED)
                ++triggered;
        });
    }
    std::atomic<int> dataReady {0};
    std::atomic<int> triggered {0};
    boost::signals2::scoped_connection connection;
};

} // namespace Morvak::Testing
