// What a simulated device asks of the bus it is plugged into, and nothing more: the clock, its
// transfers charged and paced, its lines in the bus transcript, its events delivered in order,
// and its leaving (a removal fault, a re-enumeration). SimBus is the one implementation; the
// device sees only this, so it stands below the bus that holds it.
#pragma once

#include "simclock.h"
#include "transcript.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace UsbSim {

class DeviceModel;
class SimDevice;

class DeviceBus {
public:
    // The modelled times of one transfer: the bus's and the device's own (both 0 without a
    // timing).
    struct Charged {
        Nanos bus {0};
        Nanos device {0};
    };
    // The calling thread's CPU clock.
    static Nanos threadCpu();
    // What one read of it costs the calling thread (measured at its first call).
    static Nanos threadCpuReadCost();
    // For tests: the calling thread reads `clock` as its CPU clock from now on (nullptr: its own
    // again), and a read's cost is measured on it. What the account makes of the reads is then
    // exact, whatever the machine's load or the build's instrumentation.
    static void useThreadCpuClock(Nanos (*clock)());

    virtual SimClock& clock() = 0;
    // Whether a device made now keeps a transcript.
    virtual bool recording() const = 0;
    // The next place in the bus's order of transcript lines.
    virtual uint64_t nextSequence() = 0;

    // A device ends a transfer that moved `bytes` and kept the device busy for `device` of its own
    // (its I2C transactions): counted, and the modelled times returned.
    virtual Charged charge(TransferKind kind, uint64_t bytes, bool fx3, Nanos device) = 0;
    // The CPU time a device spent serving a transfer on the calling thread joins the account.
    virtual void chargeCpu(Nanos cpu) = 0;
    // The calling thread ends a transfer it began at `start` on the bus clock, no device lock held.
    virtual void pace(Nanos start, Charged cost) = 0;

    // A line about a device (arrival, removal, an event it sent), stamped with the bus clock.
    virtual void note(const SimDevice& device, std::string text) = 0;
    // Runs job on the bus's event thread after everything posted before it.
    virtual void post(std::function<void()> job) = 0;
    // The device's transcript entries, kept in the bus transcript once the device is destroyed.
    virtual void archive(const SimDevice& device, std::vector<TranscriptEntry> entries) = 0;

    // Unplugs the device with this id; false for an unknown id.
    virtual bool unplug(uint64_t id) = 0;
    // The device leaves and next comes back as a new device, the same unit.
    virtual void reenumerate(const std::shared_ptr<SimDevice>& device, std::unique_ptr<DeviceModel> next) = 0;

protected:
    DeviceBus() = default;
    ~DeviceBus() = default;
    DeviceBus(const DeviceBus&) = delete;
    DeviceBus& operator=(const DeviceBus&) = delete;
};

} // namespace UsbSim
