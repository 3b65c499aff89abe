// A board's inbox for carried triggers (kit/carriage.h): it remembers the device incarnation that
// last armed the board and hands each carried trigger to the board on the bus clock's thread,
// under that device's model lock. carryTrigger runs inside the sender's device lock, so the
// receiving board never takes its own lock there; a radio trigger is handed over at its arrival
// (an input edge at that bus time), a cable's at once.
#pragma once

#include "kit/carriage.h"
#include "simdevice.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

namespace UsbSim {

class TriggerInbox {
public:
    // At each arming: the incarnation whose clock and lock a carried trigger uses.
    void remember(SimDevice& device)
    {
        std::lock_guard lock(m_mutex);
        m_device = device.shared_from_this();
    }

    // Schedules (board.*take)(device, carried) on the bus clock; nothing once the board or the
    // device has gone.
    template <class Board>
    void deliver(const std::shared_ptr<Board>& board, const CarriedTrigger& carried,
                 void (Board::*take)(SimDevice&, const CarriedTrigger&))
    {
        std::shared_ptr<SimDevice> device;
        {
            std::lock_guard lock(m_mutex);
            device = m_device.lock();
        }
        if (!device)
            return;
        // A cable's trigger is taken at once, but never later on the bus clock than it arrives: a
        // sender that ran late (its job on a starved clock thread) must not place it after what the
        // receiver does meanwhile (its time-out), which the clock runs in bus-time order.
        const Nanos arrives = std::chrono::duration_cast<Nanos>(std::chrono::duration<double>(carried.at));
        const Nanos when
            = carried.medium == TriggerMedium::Radio ? arrives : std::min(arrives, device->clock().now());
        std::weak_ptr<SimDevice> weakDevice = device;
        std::weak_ptr<Board> weakBoard = board;
        device->clock().schedule(when, [weakDevice, weakBoard, carried, take] {
            auto d = weakDevice.lock();
            auto b = weakBoard.lock();
            if (d && b)
                d->withModel<DeviceModel>([&](DeviceModel&) { ((*b).*take)(*d, carried); });
        });
    }

private:
    std::mutex m_mutex; // a leaf: carried triggers come from other boards' threads
    std::weak_ptr<SimDevice> m_device;
};

} // namespace UsbSim
