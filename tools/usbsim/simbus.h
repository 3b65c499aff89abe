// The simulated bus: the devices plugged in, one thread that delivers hot-plug and device
// events in order, and the clock every model reads.
#pragma once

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
#include <thread>
#include <vector>

namespace MorvakUsb {
class BusEventSink;
}

namespace UsbSim {

class SimBus {
public:
    explicit SimBus(std::shared_ptr<SimClock> clock = std::make_shared<RealClock>());
    ~SimBus();
    SimBus(const SimBus&) = delete;
    SimBus& operator=(const SimBus&) = delete;

    SimClock& clock() { return *m_clock; }
    // Whether devices plugged from now on keep a transcript (on by default).
    void setRecording(bool on) { m_recording = on; }
    bool recording() const { return m_recording; }
    const std::shared_ptr<SimClock>& sharedClock() const { return m_clock; }

    // Plugs a device in; returns its id (never reused). Reported as an arrival to an attached sink.
    uint64_t plug(std::unique_ptr<DeviceModel> model);
    // Unplugs a device: 256 to its open handle, then a departure. False for an unknown id.
    bool unplug(uint64_t id);
    std::shared_ptr<SimDevice> find(uint64_t id);
    std::vector<morvak_usb_device_list_entry> devices();

    // The backend's hot-plug sink; detach waits for a running delivery.
    void attach(MorvakUsb::BusEventSink* sink);
    void detach();

    // Runs job on the event thread after everything posted before it.
    void post(std::function<void()> job);
    // Waits until the event thread has run everything posted so far (tests). Not on that thread.
    void drain();
    bool onEventThread() const { return std::this_thread::get_id() == m_thread.get_id(); }

    // The device leaves and next comes back as a new device (firmware load, renumeration).
    void reenumerate(const std::shared_ptr<SimDevice>& device, std::unique_ptr<DeviceModel> next);

private:
    void run();
    void reportListEvent(uint32_t event, const morvak_usb_device_list_entry& entry);

    std::shared_ptr<SimClock> m_clock;
    Morvak::Mutex m_mutex;
    std::vector<std::shared_ptr<SimDevice>> m_devices GUARDED_BY(m_mutex);
    uint64_t m_nextId GUARDED_BY(m_mutex) = 1;
    std::atomic<bool> m_recording {true};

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
