// Objects opened and let go while a simulated instrument floods its events in (each posted to the
// instrument's loop): the last handle may go with events queued for it.
#pragma once

#include "removal_count.h"
#include "simdevice.h"

#include "libmorvakhw.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

// Raises the firmware's events (data ready, overflow, triggered, a fourth, two of no meaning) on
// the device from a thread of its own, until it goes out of scope.
class EventFlood {
public:
    explicit EventFlood(std::shared_ptr<UsbSim::SimDevice> device)
        : m_thread([this, device = std::move(device)] {
              while (!m_stop)
                  for (uint32_t event : {4u, 5u, 6u, 7u, 257u, 258u})
                      device->raiseEvent(event);
          })
    {
    }
    ~EventFlood()
    {
        m_stop = true;
        m_thread.join();
    }
    EventFlood(const EventFlood&) = delete;
    EventFlood& operator=(const EventFlood&) = delete;

private:
    std::atomic<bool> m_stop {false};
    std::thread m_thread;
};

// During a flood on the entry's device, `rounds` times: the oscilloscope (and the generator, when
// asked) opened, given a removal counter as its event callback and closed. Each open follows the
// previous close at once and succeeds: a closed object still finishing a delivery is waited for.
inline void openAndCloseDuringAFlood(std::shared_ptr<UsbSim::SimDevice> device, uint32_t item, int rounds,
                                     bool withGenerator)
{
    ASSERT_NE(device, nullptr);
    const EventFlood flood(std::move(device));
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        const uint32_t scope = morvak_hw_devicelistitem_open_oscilloscope(item);
        EXPECT_NE(scope, 0u) << morvak_hw_get_last_status();
        const uint32_t generator = withGenerator ? morvak_hw_devicelistitem_open_generator(item) : 0;
        EXPECT_EQ(generator != 0, withGenerator) << morvak_hw_get_last_status();
        Removals removals;
        morvak_hw_object_set_event_callback(scope, &Removals::callback, &removals);
        morvak_hw_object_set_event_callback(generator, &Removals::callback, &removals);
        morvak_hw_object_close(scope);
        morvak_hw_object_close(generator);
    }
}
