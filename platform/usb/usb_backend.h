// The one internal interface between libmorvak-usb's C front (morvak_usb.cpp) and its backends:
// libusb-1.0 for real instruments, the simulated bus of tools/usbsim for simulated ones.
//
// Division of work:
// - The front checks every argument (null pointers, direction and type ranges, endpoint direction,
//   length limits, zero lengths), keeps the table of open handles, counts init/fini, keeps the
//   device-list registrations and owns the callback guarantees of morvak_usb.h (no callback under
//   a lock, none after close/deregister, close/deregister inside a callback return at once, 256
//   exactly once and NO_DEVICE afterwards). A backend therefore only ever sees valid arguments.
// - A backend finds devices, does the transfers, runs the event pipe and the stream, and reports
//   hot-plug and device events to the sinks below from threads of its own.
//
// Choosing the backend: each build of the front links exactly one definition of createBackend()
// (the production library the libusb one, the drop-in and test programs the simulator's, which
// reads MORVAK_USB_SIM). The front calls it at the first morvak_usb_init. A test program may
// instead hand the front a backend of its choice with installBackend before that init.
#pragma once

#include "morvak_usb.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace MorvakUsb {

// Receives the events of one open device. Implemented by the front.
class DeviceEventSink {
public:
    // Any MORVAK_USB_EVENT_* value: pipe events only while the pipe is on, 256 when the device
    // is unplugged. Called on a backend thread, never while the backend holds a lock that its
    // device calls need (the front may call back into the same Device from here).
    virtual void deviceEvent(uint32_t event) = 0;

protected:
    ~DeviceEventSink() = default;
};

// Receives hot-plug events. Implemented by the front.
class BusEventSink {
public:
    // MORVAK_USB_DEVICE_ARRIVED or MORVAK_USB_DEVICE_GONE. Same threading rule as above.
    virtual void deviceListEvent(uint32_t event, const morvak_usb_device_list_entry& entry) = 0;

protected:
    ~BusEventSink() = default;
};

// One open device. Every operation returns a MORVAK_USB_* status. Arguments are already checked
// by the front: pointers are valid for the given lengths, bulk and interrupt lengths are non-zero
// (a control transfer may have none), IN operations get
// IN endpoints (0x80 set), OUT operations OUT endpoints.
class Device {
public:
    // Closing: stops the pipe and the stream and releases the device. When the destructor returns,
    // no DeviceEventSink call is running or will start. The front never destroys a Device on one
    // of the backend's own threads.
    virtual ~Device() = default;

    // The full 18-byte standard device descriptor.
    virtual uint32_t deviceDescriptor(uint8_t (&descriptor)[18]) = 0;

    // bmRequestType as on the bus (direction bit 0x80, type << 5, recipient).
    virtual uint32_t controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                     uint8_t* data, uint16_t length)
        = 0;
    // Short and long device transfers as morvak_usb.h fixes them.
    virtual uint32_t bulkRead(uint8_t endpoint, uint8_t* data, uint64_t length) = 0;
    virtual uint32_t bulkWrite(uint8_t endpoint, const uint8_t* data, uint64_t length) = 0;
    // A command and its reply (morvak_usb_bulk_write_read; both lengths non-zero). Its meaning is
    // the write followed by the read, which this default does; a backend that can hand both to the
    // bus together and wait once does so, with the same outcome.
    virtual uint32_t bulkWriteRead(uint8_t outEndpoint, const uint8_t* out, uint64_t outLength,
                                   uint8_t inEndpoint, uint8_t* in, uint64_t inLength)
    {
        const uint32_t status = bulkWrite(outEndpoint, out, outLength);
        return status != MORVAK_USB_SUCCESS ? status : bulkRead(inEndpoint, in, inLength);
    }
    virtual uint32_t interruptRead(uint8_t endpoint, uint8_t* data, uint64_t length) = 0;
    virtual uint32_t interruptWrite(uint8_t endpoint, const uint8_t* data, uint64_t length) = 0;

    virtual uint32_t eventPipeEnable(uint8_t endpoint) = 0;
    virtual uint32_t eventPipeDisable() = 0;

    virtual uint32_t streamStart(uint8_t endpoint, uint64_t blockSize, uint64_t blockCount) = 0;
    virtual uint32_t streamStop() = 0;
    virtual uint32_t streamMemorySizeMax(uint64_t& size) = 0;
    virtual uint32_t streamRateMax(uint64_t& bytesPerSecond) = 0;
    virtual uint32_t streamLock(uint8_t*& data, uint64_t& size) = 0;
    virtual uint32_t streamUnlock() = 0;

    virtual uint32_t maxPacketSize(uint8_t endpoint, uint16_t& size) = 0;

    virtual uint32_t fx2Reset() = 0;
    virtual uint32_t fx2Renumerate() = 0;
    virtual uint32_t fx2LoadFirmware(const uint8_t* image, uint64_t size) = 0;
    virtual uint32_t fx3LoadFirmware(const uint8_t* image, uint64_t size) = 0;
};

class Backend {
public:
    // Destroyed after stop(), never on one of its own threads.
    virtual ~Backend() = default;

    // First init: start hot-plug detection, reporting to sink until stop() returns. Devices present
    // now are part of the first device list but are not reported as arrivals.
    virtual uint32_t start(BusEventSink& sink) = 0;
    // Last fini: when it returns no BusEventSink call runs or will start. Open devices stay usable.
    virtual void stop() = 0;

    virtual uint32_t updateDeviceList() = 0;
    // The devices known after the last rescan or hot-plug event, in bus order.
    virtual uint32_t deviceList(std::vector<morvak_usb_device_list_entry>& devices) = 0;

    // BUSY when the device is open already, NO_DEVICE when it is not (or no longer) on the bus.
    virtual uint32_t open(uint64_t deviceId, DeviceEventSink& sink, std::unique_ptr<Device>& device) = 0;
};

// Defined once per build of the front (see above).
std::unique_ptr<Backend> createBackend();

// Test seam: the backend the next first morvak_usb_init uses instead of createBackend()'s.
// Returns false (and drops the backend) while the library is initialised.
bool installBackend(std::unique_ptr<Backend> backend);

} // namespace MorvakUsb
