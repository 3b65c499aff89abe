#include "simbus.h"

#include "usb_backend.h"

#include "annotated_mutex.h"

#include <algorithm>

namespace UsbSim {

SimBus::SimBus(std::shared_ptr<SimClock> clock) : m_clock(std::move(clock))
{
    m_thread = std::thread([this] { run(); });
}

SimBus::~SimBus()
{
    {
        Morvak::MutexLock lock(m_jobsMutex);
        m_stop = true;
        m_jobsChanged.notify_all();
    }
    m_thread.join();
    Morvak::MutexLock lock(m_mutex);
    m_devices.clear();
}

void SimBus::run()
{
    Morvak::MutexLock lock(m_jobsMutex);
    for (;;) {
        while (!m_stop && m_jobs.empty())
            lock.wait(m_jobsChanged);
        if (m_jobs.empty())
            return;
        auto job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        job();
        lock.lock();
        ++m_done;
        m_jobsChanged.notify_all();
    }
}

void SimBus::post(std::function<void()> job)
{
    Morvak::MutexLock lock(m_jobsMutex);
    m_jobs.push_back(std::move(job));
    ++m_posted;
    m_jobsChanged.notify_all();
}

void SimBus::drain()
{
    Morvak::MutexLock lock(m_jobsMutex);
    const uint64_t target = m_posted;
    while (m_done < target && !m_stop)
        lock.wait(m_jobsChanged);
}

void SimBus::attach(MorvakUsb::BusEventSink* sink)
{
    Morvak::MutexLock lock(m_sinkMutex);
    m_sink = sink;
}

void SimBus::detach()
{
    Morvak::MutexLock lock(m_sinkMutex);
    m_sink = nullptr;
    if (!onEventThread())
        while (m_sinkRunning != 0)
            lock.wait(m_sinkIdle);
}

void SimBus::reportListEvent(uint32_t event, const morvak_usb_device_list_entry& entry)
{
    post([this, event, entry] {
        MorvakUsb::BusEventSink* sink;
        {
            Morvak::MutexLock lock(m_sinkMutex);
            sink = m_sink;
            if (!sink)
                return;
            ++m_sinkRunning;
        }
        sink->deviceListEvent(event, entry);
        Morvak::MutexLock lock(m_sinkMutex);
        --m_sinkRunning;
        m_sinkIdle.notify_all();
    });
}

uint64_t SimBus::plug(std::unique_ptr<DeviceModel> model)
{
    morvak_usb_device_list_entry entry;
    {
        Morvak::MutexLock lock(m_mutex);
        auto device = std::make_shared<SimDevice>(*this, m_nextId++, std::move(model));
        entry = device->entry();
        m_devices.push_back(std::move(device));
    }
    reportListEvent(MORVAK_USB_DEVICE_ARRIVED, entry);
    return entry.device_id;
}

bool SimBus::unplug(uint64_t id)
{
    std::shared_ptr<SimDevice> device;
    {
        Morvak::MutexLock lock(m_mutex);
        auto it = std::find_if(m_devices.begin(), m_devices.end(), [&](auto& d) { return d->id() == id; });
        if (it == m_devices.end())
            return false;
        device = *it;
        m_devices.erase(it);
    }
    device->markGone();
    reportListEvent(MORVAK_USB_DEVICE_GONE, device->entry());
    return true;
}

void SimBus::reenumerate(const std::shared_ptr<SimDevice>& device, std::unique_ptr<DeviceModel> next)
{
    if (unplug(device->id()))
        plug(std::move(next));
}

std::shared_ptr<SimDevice> SimBus::find(uint64_t id)
{
    Morvak::MutexLock lock(m_mutex);
    for (auto& device : m_devices)
        if (device->id() == id)
            return device;
    return nullptr;
}

std::vector<morvak_usb_device_list_entry> SimBus::devices()
{
    Morvak::MutexLock lock(m_mutex);
    std::vector<morvak_usb_device_list_entry> entries;
    for (auto& device : m_devices)
        entries.push_back(device->entry());
    return entries;
}

} // namespace UsbSim
