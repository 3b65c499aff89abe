// The simulated bus: the devices plugged in, one thread that delivers hot-plug and device
// events in order, and the clock every model reads. Its devices reach it as their DeviceBus.
#pragma once

#include "bustiming.h"
#include "morvak_usb.h"
#include "simclock.h"
#include "simdevice.h"

#include "annotated_mutex.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace MorvakUsb {
class BusEventSink;
}

namespace UsbSim {

class SimBus final : public DeviceBus {
public:
    explicit SimBus(std::shared_ptr<SimClock> clock = std::make_shared<RealClock>());
    ~SimBus();
    SimBus(const SimBus&) = delete;
    SimBus& operator=(const SimBus&) = delete;

    SimClock& clock() override { return *m_clock; }
    // Whether the devices keep a transcript (on by default; applies to the devices on the bus too).
    void setRecording(bool on);
    bool recording() const override { return m_recording; }
    const std::shared_ptr<SimClock>& sharedClock() const { return m_clock; }

    // ---- modelled USB timing (bustiming.h; none by default) ----
    void setTiming(BusTiming timing) { m_timing = timing; }
    BusTiming timing() const { return m_timing; }
    // What the devices' transfers came to since the bus was made.
    BusAccount account() const;
    // A device ends a transfer that moved `bytes` and kept the device busy for `device` of its own
    // (its I2C transactions): counted, and the modelled times returned (both 0 without a timing).
    Charged charge(TransferKind kind, uint64_t bytes, bool fx3, Nanos device) override;
    // The CPU time a device spent serving a transfer on the calling thread joins the account.
    void chargeCpu(Nanos cpu) override;
    // The calling thread ends a transfer that it began at `start` on the bus clock, with no device
    // lock held. The bus is one host controller: its transfers take turns, each holding the bus for
    // its modelled time from when both the caller and the bus are free; the caller is held until
    // the bus has carried its transfer and the device has done its own part, or until the
    // simulator's own work on the transfer is done, whichever comes later (that work stands for
    // the instrument's, which a real instrument does inside the modelled time). So only what the
    // modelled time has left after the simulator's work is waited for. A simulated clock moves by
    // exactly that; on the real clock the wait is paid in sleeps of at least kPaceSlice, an
    // oversleep counting towards the next, so that the wall time follows the modelled time closely
    // however short the transfers are.
    void pace(Nanos start, Charged cost) override;
    // Pays what the calling thread still owes the real clock now (a benchmark closes a timed span
    // with it, so that the span's bus time is spent inside it and none of it in the next span).
    void settle();
    static constexpr Nanos kPaceSlice = std::chrono::milliseconds(1);

    // Plugs a device in; returns its id (never reused). Reported as an arrival to an attached sink.
    // The unit names the instrument (its serial, inputs and waiting faults) across re-enumerations.
    uint64_t plug(std::unique_ptr<DeviceModel> model, std::shared_ptr<SimUnit> unit = nullptr);
    // Unplugs a device: 256 to its open handle, then a departure; its unit's cables are pulled.
    // False for an unknown id.
    bool unplug(uint64_t id) override;
    // Unplugs the instrument with this serial, whichever of its devices is on the bus (also while
    // it re-enumerates); false when none is.
    bool unplugSerial(uint32_t serial);
    std::shared_ptr<SimDevice> find(uint64_t id);
    // The device on the bus whose unit has this serial; null when none. An instrument that
    // re-enumerates is found: the call waits for its next device.
    std::shared_ptr<SimDevice> findSerial(uint32_t serial);

    // ---- the combining cable (kit/cable.h) ----
    // Joins port portA of the instrument with serial a to port portB of the one with serial b
    // (joined true), or pulls that cable (false). False, with one line in error and nothing
    // changed, for a serial not on the bus, an instrument without combination ports, a port
    // above 1, a port that already carries a cable (joining) or a cable that is not there
    // (pulling). A cable stays joined through a unit's re-enumerations (firmware loads) and is
    // pulled when the unit is unplugged.
    bool cable(uint32_t a, size_t portA, uint32_t b, size_t portB, bool joined, std::string& error);
    std::vector<morvak_usb_device_list_entry> devices();

    // The backend's hot-plug sink; detach waits for a running delivery.
    void attach(MorvakUsb::BusEventSink* sink);
    void detach();

    // Runs job on the event thread after everything posted before it.
    void post(std::function<void()> job) override;
    // Waits until the event thread has run everything posted so far (tests). Not on that thread.
    void drain();
    bool onEventThread() const { return std::this_thread::get_id() == m_thread.get_id(); }

    // The device leaves and next comes back as a new device (firmware load, renumeration), the same
    // unit with the faults not yet met.
    void reenumerate(const std::shared_ptr<SimDevice>& device, std::unique_ptr<DeviceModel> next) override;

    // ---- the bus transcript (kept while recording) ----
    uint64_t nextSequence() override { return ++m_sequence; }
    // A line about a device (arrival, removal, an event it sent), stamped with the bus clock.
    void note(const SimDevice& device, std::string text) override;
    // A device's transcript when the device is destroyed, so that the bus transcript keeps it.
    void archive(const SimDevice& device, std::vector<TranscriptEntry> entries) override;
    // Every recorded transfer (decoded) and device line of every device so far, in bus order:
    // "<seconds> <token>:<serial> #<device id> <line>" (time with microseconds; devices without
    // a unit read "-" for token:serial).
    std::vector<std::string> transcriptLines();

private:
    // Off the bus: the device marked gone, its departure reported; null for an unknown id.
    std::shared_ptr<SimDevice> takeOut(uint64_t id) REQUIRES(m_enumMutex);
    uint64_t plugLocked(std::unique_ptr<DeviceModel> model, std::shared_ptr<SimUnit> unit)
        REQUIRES(m_enumMutex);
    // Its cables pulled when the instrument leaves.
    static void unplugged(const SimDevice& device);
    void run();
    void reportListEvent(uint32_t event, const morvak_usb_device_list_entry& entry);

    std::shared_ptr<SimClock> m_clock;
    // One change of the device list at a time (plug, unplug, re-enumeration), so that an
    // instrument between the two devices of a re-enumeration is still found by its serial. Taken
    // before any device's lock, never under one.
    Morvak::Mutex m_enumMutex;
    Morvak::Mutex m_mutex;
    std::vector<std::shared_ptr<SimDevice>> m_devices GUARDED_BY(m_mutex);
    uint64_t m_nextId GUARDED_BY(m_mutex) = 1;
    std::atomic<bool> m_recording {true};
    std::atomic<uint64_t> m_sequence {0};
    std::atomic<BusTiming> m_timing {BusTiming::None};
    mutable Morvak::Mutex m_accountMutex; // a leaf: taken inside device locks
    BusAccount m_account GUARDED_BY(m_accountMutex);
    std::atomic<int64_t> m_cpuTime {0};
    // The event thread's own CPU (its jobs less the host's sinks).
    std::atomic<int64_t> m_threadCpuTime {0};
    Morvak::Mutex m_paceMutex; // a leaf
    // The bus clock's time at which the bus has carried every transfer begun so far.
    Nanos m_busFree GUARDED_BY(m_paceMutex) {0};

    struct Line {
        uint64_t sequence;
        Nanos time;
        std::string text;
    };
    struct Archived {
        uint64_t id;
        std::string name;
        bool fx3;
        std::vector<TranscriptEntry> entries;
    };
    Morvak::Mutex m_logMutex; // a leaf: taken inside device locks
    std::vector<Line> m_notes GUARDED_BY(m_logMutex);
    std::vector<Archived> m_archive GUARDED_BY(m_logMutex);

    Morvak::Mutex m_sinkMutex;
    std::condition_variable m_sinkIdle;
    MorvakUsb::BusEventSink* m_sink GUARDED_BY(m_sinkMutex) = nullptr;
    int m_sinkRunning GUARDED_BY(m_sinkMutex) = 0;

    Morvak::Mutex m_jobsMutex;
    std::condition_variable m_jobsChanged;
    std::deque<std::function<void()>> m_jobs GUARDED_BY(m_jobsMutex);
    uint64_t m_posted GUARDED_BY(m_jobsMutex) = 0;
    uint64_t m_done GUARDED_BY(m_jobsMutex) = 0;
    bool m_stop GUARDED_BY(m_jobsMutex) = false;
    std::thread m_thread;
};

} // namespace UsbSim
