#include "usb/usbio.h"

#include "core/runtime/annotatedmutex.h"
#include "core/runtime/handoff.h"

#include <thread>
#include <utility>

namespace Morvak {

MorvakUSBStatusError usbStatusError(uint32_t status)
{
    return MorvakUSBStatusError(morvak_usb_get_status_str(status));
}

void checkUsbStatus(uint32_t status)
{
    if (status != MORVAK_USB_SUCCESS)
        throw usbStatusError(status);
}

std::shared_ptr<USBIO> USBIO::open(const morvak_usb_device_list_entry& entry)
{
    auto usb = std::make_shared<USBIO>(Token {});
    // The context is the raw object: libmorvak-usb calls no event function after close returned,
    // and the destructor closes before any member goes.
    checkUsbStatus(morvak_usb_open(&entry, &USBIO::onDeviceEvent, usb.get(), &usb->m_handle));
    checkUsbStatus(
        morvak_usb_get_device_descriptor(usb->m_handle, usb->m_descriptor.data(), usb->m_descriptor.size()));
    return usb;
}

USBIO::~USBIO()
{
    if (m_handle)
        morvak_usb_close(m_handle);
    m_deviceEvent.disconnect_all_slots();
}

void USBIO::onDeviceEvent(uint32_t event, void* context)
{
    // Nothing with a thread of its own may be destroyed on this thread (libmorvak-usb's close
    // would wait for it): hardware released here is destroyed on a hand-off thread.
    const HandOffThreadScope mark;
    auto* usb = static_cast<USBIO*>(context);
    // Empty while the object is being built or destroyed: its destructor's close then waits for
    // this call, and no slot can be reached anyway.
    const std::shared_ptr<USBIO> self = usb->weak_from_this().lock();
    if (self)
        self->m_deviceEvent(event);
}

void USBIO::controlTransfer(uint8_t direction, uint8_t type, uint8_t recipient, uint8_t request,
                            uint16_t value, uint16_t index, void* data, uint64_t length)
{
    checkTransfer(0,
                  morvak_usb_control_transfer(m_handle, direction, type, recipient, request, value, index,
                                              data, length));
}

void USBIO::vendorRequestIn(uint8_t request, uint16_t value, uint16_t index, void* data, uint64_t length)
{
    controlTransfer(1, 2, 0, request, value, index, data, length);
}

void USBIO::vendorRequestOut(uint8_t request, uint16_t value, uint16_t index, void* data, uint64_t length)
{
    controlTransfer(0, 2, 0, request, value, index, data, length);
}

void USBIO::classRequestIn(uint8_t request, uint16_t value, uint16_t index, void* data, uint64_t length)
{
    controlTransfer(1, 1, 1, request, value, index, data, length);
}

void USBIO::classRequestOut(uint8_t request, uint16_t value, uint16_t index, void* data, uint64_t length)
{
    controlTransfer(0, 1, 1, request, value, index, data, length);
}

void USBIO::standardRequestIn(uint8_t request, uint16_t value, uint16_t index, void* data, uint64_t length)
{
    controlTransfer(1, 0, 0, request, value, index, data, length);
}

void USBIO::checkTransfer(uint8_t endpoint, uint32_t status)
{
    if (status == MORVAK_USB_SUCCESS)
        return;
    if (reachedBus(status)) {
        // The control endpoint needs no re-synchronising: its next setup packet starts afresh.
        if ((endpoint & 0x7F) != 0)
            m_outOfStep.fetch_or(uint32_t {1} << ((endpoint & 0x0F) | (endpoint & 0x80 ? 16 : 0)));
        m_failures.fetch_add(1, std::memory_order_acq_rel);
    }
    throw usbStatusError(status);
}

void USBIO::bulkRead(uint8_t endpoint, void* data, uint64_t length)
{
    checkTransfer(endpoint, morvak_usb_bulk_read(m_handle, endpoint, data, length));
}

void USBIO::bulkWrite(uint8_t endpoint, const void* data, uint64_t length)
{
    checkTransfer(endpoint, morvak_usb_bulk_write(m_handle, endpoint, data, length));
}

void USBIO::interruptRead(uint8_t endpoint, void* data, uint64_t length)
{
    checkTransfer(endpoint, morvak_usb_interrupt_read(m_handle, endpoint, data, length));
}

void USBIO::interruptWrite(uint8_t endpoint, const void* data, uint64_t length)
{
    checkTransfer(endpoint, morvak_usb_interrupt_write(m_handle, endpoint, data, length));
}

void USBIO::clearEndpoint(uint8_t endpoint)
{
    // Standard request CLEAR_FEATURE (1) of feature ENDPOINT_HALT (0), to an endpoint.
    controlTransfer(0, 0, 2, 1, 0, endpoint, nullptr, 0);
}

void USBIO::enableEventEndpoint(uint8_t endpoint)
{
    checkUsbStatus(morvak_usb_event_pipe_enable(m_handle, endpoint));
}

void USBIO::disableEventEndpoint()
{
    checkUsbStatus(morvak_usb_event_pipe_disable(m_handle));
}

void USBIO::startDataStream(uint8_t endpoint, uint64_t blockSize, uint64_t blockCount)
{
    checkUsbStatus(morvak_usb_data_stream_start(m_handle, endpoint, blockSize, blockCount));
}

void USBIO::stopDataStream()
{
    checkUsbStatus(morvak_usb_data_stream_stop(m_handle));
}

uint64_t USBIO::getDataStreamMemorySizeMax()
{
    uint64_t size = 0;
    checkUsbStatus(morvak_usb_data_stream_memory_size_max(m_handle, &size));
    return size;
}

double USBIO::getDataStreamRateMax()
{
    uint64_t rate = 0;
    checkUsbStatus(morvak_usb_data_stream_rate_max(m_handle, &rate));
    return static_cast<double>(rate);
}

uint16_t USBIO::getMaxPacketSize(uint8_t endpoint)
{
    uint16_t size = 0;
    checkUsbStatus(morvak_usb_get_max_packet_size(m_handle, endpoint, &size));
    return size;
}

DataStreamBufferLock::DataStreamBufferLock(USBIO& usb) : m_usb(usb)
{
    const uint32_t status = morvak_usb_data_stream_buffer_lock(usb.handle(), &m_data, &m_size);
    if (status != MORVAK_USB_SUCCESS) {
        m_data = nullptr;
        m_size = 0;
        // A refused lock holds nothing, so nothing is unlocked either.
        throw usbStatusError(status);
    }
}

DataStreamBufferLock::~DataStreamBufferLock()
{
    morvak_usb_data_stream_buffer_unlock(m_usb.handle());
}

namespace {

Mutex g_sleeperMutex;
std::shared_ptr<const UsbSleeper> g_sleeper GUARDED_BY(g_sleeperMutex); // empty: real sleep

} // namespace

void usbSleep(std::chrono::microseconds duration)
{
    std::shared_ptr<const UsbSleeper> sleeper;
    {
        MutexLock lock(g_sleeperMutex);
        sleeper = g_sleeper;
    }
    if (sleeper)
        (*sleeper)(duration);
    else
        std::this_thread::sleep_for(duration); // resumed after signals, never shorter
}

void setUsbSleeper(UsbSleeper sleeper)
{
    auto next = sleeper ? std::make_shared<const UsbSleeper>(std::move(sleeper)) : nullptr;
    MutexLock lock(g_sleeperMutex);
    g_sleeper.swap(next); // the previous sleeper is released after unlocking
}

} // namespace Morvak
