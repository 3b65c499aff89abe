/*
 * Lets the library's backend and device interfaces run against a simulated bus. The backend finds
 * and claims a SimDevice by id and wraps it in a device object that forwards each call, adding
 * little more than the transfer kind or a check that the device is still there. Claim and release
 * are paired through that wrapper's lifetime. List events reach the library's sink from start()
 * until stop() or destruction, whichever comes first.
 */
#include "simbackend.h"

namespace UsbSim {

namespace {

using MorvakUsb::Device;

class SimBackendDevice final : public Device {
public:
    SimBackendDevice(std::shared_ptr<SimDevice> device) : m_device(std::move(device)) { }
    // Gives back the claim that open() took, so the device can be opened again once the library
    // drops this object.
    ~SimBackendDevice() override { m_device->release(); }

    uint32_t deviceDescriptor(uint8_t (&descriptor)[18]) override
    {
        // A device that has gone leaves the caller's buffer untouched.
        if (m_device->gone())
            return MORVAK_USB_STATUS_NO_DEVICE;
        const auto d = m_device->descriptor();
        std::copy(d.begin(), d.end(), descriptor);
        return MORVAK_USB_SUCCESS;
    }
    uint32_t controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                             uint8_t* data, uint16_t length) override
    {
        return m_device->control(requestType, request, value, index, data, length);
    }
    uint32_t bulkRead(uint8_t endpoint, uint8_t* data, uint64_t length) override
    {
        // Bulk and interrupt transfers share the device's read() and write(); the kind passed
        // along is what tells them apart.
        return m_device->read(TransferKind::BulkIn, endpoint, data, length);
    }
    uint32_t bulkWrite(uint8_t endpoint, const uint8_t* data, uint64_t length) override
    {
        return m_device->write(TransferKind::BulkOut, endpoint, data, length);
    }
    uint32_t interruptRead(uint8_t endpoint, uint8_t* data, uint64_t length) override
    {
        return m_device->read(TransferKind::InterruptIn, endpoint, data, length);
    }
    uint32_t interruptWrite(uint8_t endpoint, const uint8_t* data, uint64_t length) override
    {
        return m_device->write(TransferKind::InterruptOut, endpoint, data, length);
    }
    uint32_t eventPipeEnable(uint8_t endpoint) override { return m_device->pipeEnable(endpoint); }
    uint32_t eventPipeDisable() override { return m_device->pipeDisable(); }
    uint32_t streamStart(uint8_t endpoint, uint64_t blockSize, uint64_t blockCount) override
    {
        return m_device->streamStart(endpoint, blockSize, blockCount);
    }
    uint32_t streamStop() override { return m_device->streamStop(); }
    uint32_t streamMemorySizeMax(uint64_t& size) override
    {
        // The size is filled in even for a device that has gone, so callers must go by the status
        // and not by the value.
        size = m_device->streamMemoryMax();
        return m_device->gone() ? MORVAK_USB_STATUS_NO_DEVICE : MORVAK_USB_SUCCESS;
    }
    uint32_t streamRateMax(uint64_t& bytesPerSecond) override
    {
        bytesPerSecond = m_device->streamRateMax();
        return m_device->gone() ? MORVAK_USB_STATUS_NO_DEVICE : MORVAK_USB_SUCCESS;
    }
    uint32_t streamLock(uint8_t*& data, uint64_t& size) override { return m_device->streamLock(data, size); }
    uint32_t streamUnlock() override { return m_device->streamUnlock(); }
    uint32_t maxPacketSize(uint8_t endpoint, uint16_t& size) override
    {
        return m_device->maxPacketSize(endpoint, size);
    }
    uint32_t fx2Reset() override { return m_device->fx2Reset(); }
    uint32_t fx2Renumerate() override { return m_device->fx2Renumerate(); }
    uint32_t fx2LoadFirmware(const uint8_t* image, uint64_t size) override
    {
        return m_device->fx2Load(image, size);
    }
    uint32_t fx3LoadFirmware(const uint8_t* image, uint64_t size) override
    {
        return m_device->fx3Load(image, size);
    }

private:
    // Shared with the bus: an unplug takes the device off the bus's list, but the object lives on
    // until the library closes it, and calls made meanwhile still have a target.
    std::shared_ptr<SimDevice> m_device;
};

class SimBackend final : public MorvakUsb::Backend {
public:
    SimBackend(std::shared_ptr<SimBus> bus, std::function<void()> atEnd)
        : m_bus(std::move(bus)), m_atEnd(std::move(atEnd))
    {
    }
    ~SimBackend() override
    {
        // Detaching comes before atEnd because it waits for a sink call in progress, except on the
        // event thread itself. The callback may therefore tear down what the sink relied on.
        m_bus->detach();
        if (m_atEnd)
            m_atEnd();
    }

    uint32_t start(MorvakUsb::BusEventSink& sink) override
    {
        // Drain first so that devices plugged before the start are not reported as arrivals.
        m_bus->drain();
        // From here on, queued list events find this sink when their turn comes; those drained
        // above ran before it was set.
        m_bus->attach(&sink);
        return MORVAK_USB_SUCCESS;
    }
    void stop() override { m_bus->detach(); }
    // There is nothing to refresh, since deviceList() asks the bus anew on each call.
    uint32_t updateDeviceList() override { return MORVAK_USB_SUCCESS; }
    uint32_t deviceList(std::vector<morvak_usb_device_list_entry>& devices) override
    {
        devices = m_bus->devices();
        return MORVAK_USB_SUCCESS;
    }
    uint32_t open(uint64_t deviceId, MorvakUsb::DeviceEventSink& sink,
                  std::unique_ptr<Device>& device) override
    {
        auto simDevice = m_bus->find(deviceId);
        if (!simDevice || simDevice->gone())
            return MORVAK_USB_STATUS_NO_DEVICE;
        // The claim must succeed before the sink is attached. Otherwise a second open, which ends
        // in BUSY, would already have replaced the sink of the current holder.
        if (!simDevice->claim())
            return MORVAK_USB_STATUS_BUSY;
        simDevice->attachSink(&sink);
        // From here the wrapper owns the claim and its destructor releases it.
        device = std::make_unique<SimBackendDevice>(std::move(simDevice));
        return MORVAK_USB_SUCCESS;
    }

private:
    std::shared_ptr<SimBus> m_bus;
    std::function<void()> m_atEnd;
};

} // namespace

std::unique_ptr<MorvakUsb::Backend> makeSimBackend(std::shared_ptr<SimBus> bus, std::function<void()> atEnd)
{
    return std::make_unique<SimBackend>(std::move(bus), std::move(atEnd));
}

} // namespace UsbSim
