// USBIO: the library's handle on one opened USB instrument, over libmorvak-usb (morvak_usb.h).
// Everything above it (the FX2 and FX3 command channels, the USB hardware bases, the USB
// device-list item) reaches the device only through a shared USBIO.
//
// Also here: the status-to-exception rule (MorvakUSBStatusError, core/runtime/exceptions.h),
// DataStreamBufferLock, and the sleeper seam through which the USB layer waits.
#pragma once

#include "core/runtime/exceptions.h"

#include "morvak_usb.h"

#include <boost/signals2/signal.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace Morvak {

// "USB Error: " and libmorvak-usb's text for status (empty for an unknown code).
MorvakUSBStatusError usbStatusError(uint32_t status);

// Throws usbStatusError(status) for a non-zero status.
void checkUsbStatus(uint32_t status);

class USBIO : public std::enable_shared_from_this<USBIO> {
public:
    // The device descriptor without its first two bytes (bcdUSB first), little-endian.
    using Descriptor = std::array<uint8_t, 16>;
    using DeviceEventSignal = boost::signals2::signal<void(uint32_t)>;

    // Opens the device of entry (morvak_usb_open with this object's event function), then reads
    // its descriptor. A failing status of either throws MorvakUSBStatusError; a device opened
    // before the descriptor failed is closed again.
    static std::shared_ptr<USBIO> open(const morvak_usb_device_list_entry& entry);

    // Closes the device (no event is delivered after that returns), then disconnects every slot.
    ~USBIO();
    USBIO(const USBIO&) = delete;
    USBIO& operator=(const USBIO&) = delete;

    morvak_usb_device_handle handle() const { return m_handle; }
    const Descriptor& descriptor() const { return m_descriptor; }
    uint16_t bcdUSB() const { return le16(0); }
    uint8_t deviceClass() const { return m_descriptor[2]; }
    uint16_t vendorId() const { return le16(6); }
    uint16_t productId() const { return le16(8); }
    uint16_t bcdDevice() const { return le16(10); }

    // Events of the device (MORVAK_USB_EVENT_*), emitted on a thread of libmorvak-usb outside the
    // signal's mutex; connecting and disconnecting while events are emitted is safe.
    DeviceEventSignal& deviceEventSignal() { return m_deviceEvent; }

    // Transfer wrappers: each passes the handle first and throws MorvakUSBStatusError on a
    // non-zero status. direction 0 out, 1 in; type 0 standard, 1 class, 2 vendor; recipient
    // 0 device, 1 interface. Endpoints carry the direction bit (0x80 = IN). A transfer that failed
    // on the bus (reachedBus) counts in failureEpoch; a bulk or interrupt one also marks its
    // endpoint out of step: the device may hold the rest of what it was sending, a half-received
    // data phase, or a halt. A status that touched nothing on the wire (a refused argument, a
    // state, a device gone) does neither.
    void controlTransfer(uint8_t direction, uint8_t type, uint8_t recipient, uint8_t request, uint16_t value,
                         uint16_t index, void* data, uint64_t length);
    void vendorRequestIn(uint8_t request, uint16_t value, uint16_t index, void* data, uint64_t length);
    void vendorRequestOut(uint8_t request, uint16_t value, uint16_t index, void* data, uint64_t length);
    void classRequestIn(uint8_t request, uint16_t value, uint16_t index, void* data, uint64_t length);
    void classRequestOut(uint8_t request, uint16_t value, uint16_t index, void* data, uint64_t length);
    void standardRequestIn(uint8_t request, uint16_t value, uint16_t index, void* data, uint64_t length);
    void bulkRead(uint8_t endpoint, void* data, uint64_t length);
    void bulkWrite(uint8_t endpoint, const void* data, uint64_t length);
    void interruptRead(uint8_t endpoint, void* data, uint64_t length);
    void interruptWrite(uint8_t endpoint, const void* data, uint64_t length);
    void enableEventEndpoint(uint8_t endpoint);
    void disableEventEndpoint();
    void startDataStream(uint8_t endpoint, uint64_t blockSize, uint64_t blockCount);
    void stopDataStream();
    uint64_t getDataStreamMemorySizeMax();
    // The unsigned rate converted to a double (values of 2^63 and above stay positive).
    double getDataStreamRateMax();
    uint16_t getMaxPacketSize(uint8_t endpoint);

    // Whether a transfer that ended with status went out on the bus and failed there (TIMEOUT,
    // STALL, IO): the device may have taken part of it.
    static bool reachedBus(uint32_t status)
    {
        return status == MORVAK_USB_STATUS_TIMEOUT || status == MORVAK_USB_STATUS_STALL
            || status == MORVAK_USB_STATUS_IO;
    }
    // How many transfers failed on the bus so far. Whatever the host believes the device holds
    // from before one is unknown from then on (DeviceShadow compares this).
    uint64_t failureEpoch() const { return m_failures.load(std::memory_order_acquire); }

    // The endpoints marked out of step since the last call (bit (endpoint & 15), plus 16 for an
    // IN endpoint), cleared: a command channel that finds any re-synchronises before its next
    // exchange, and takes them under its exchange lock.
    uint32_t takeEndpointsOutOfStep()
    {
        // Every command asks; almost always nothing failed, so a load spares the exchange.
        return m_outOfStep.load(std::memory_order_relaxed) == 0 ? 0 : m_outOfStep.exchange(0);
    }
    // Marks them again (a re-synchronisation that failed is tried again before the next exchange).
    void markOutOfStep(uint32_t endpoints) { m_outOfStep.fetch_or(endpoints); }
    // The standard CLEAR_FEATURE(ENDPOINT_HALT) of one endpoint: its halt and data toggle
    // cleared, what its FIFO held dropped. Throws MorvakUSBStatusError.
    void clearEndpoint(uint8_t endpoint);

    // The plain function given to morvak_usb_open; context is the USBIO. Emits the event to the
    // slots while holding a reference to the USBIO, so a slot may drop the last other reference.
    static void onDeviceEvent(uint32_t event, void* context);

private:
    struct Token { };

public:
    explicit USBIO(Token) { }

private:
    uint16_t le16(std::size_t at) const
    {
        return static_cast<uint16_t>(m_descriptor[at] | m_descriptor[at + 1] << 8);
    }

    // Throws for a non-zero status; a failure on the bus first counts (and, for endpoint 0x80 or
    // another than 0, marks the endpoint out of step).
    void checkTransfer(uint8_t endpoint, uint32_t status);

    DeviceEventSignal m_deviceEvent;
    std::atomic<uint32_t> m_outOfStep {0};
    std::atomic<uint64_t> m_failures {0};
    morvak_usb_device_handle m_handle = nullptr;
    Descriptor m_descriptor {};
};

// Holds the oldest full block of the device's data stream for as long as it lives.
class DataStreamBufferLock {
public:
    // morvak_usb_data_stream_buffer_lock; a failing status throws MorvakUSBStatusError (and
    // nothing is held).
    explicit DataStreamBufferLock(USBIO& usb);
    // morvak_usb_data_stream_buffer_unlock, whose status is ignored. Never throws.
    ~DataStreamBufferLock();
    DataStreamBufferLock(const DataStreamBufferLock&) = delete;
    DataStreamBufferLock& operator=(const DataStreamBufferLock&) = delete;

    // Null and 0 when no block was full: the lock holds no samples.
    const uint8_t* data() const { return static_cast<const uint8_t*>(m_data); }
    uint64_t size() const { return m_size; }
    bool holdsSamples() const { return m_data != nullptr && m_size != 0; }

private:
    USBIO& m_usb;
    void* m_data = nullptr;
    uint64_t m_size = 0;
};

// The sleeper seam: every wait of the USB layer (poll sleeps of the command channels, page
// waits of EEPROM writes, settling sleeps of the open functions) goes through usbSleep.
// Production sleeps on the steady clock; a test installs its own sleeper (e.g. one that
// advances a simulated clock) and removes it with an empty function. Safe to call from any
// thread; a sleep already running finishes with the sleeper it started with.
using UsbSleeper = std::function<void(std::chrono::microseconds)>;
void usbSleep(std::chrono::microseconds duration);
void setUsbSleeper(UsbSleeper sleeper);

} // namespace Morvak
