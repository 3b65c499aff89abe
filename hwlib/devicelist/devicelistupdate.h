// The explicit refresh of the device list: USB rescan, the wait for network servers that are
// still connecting, the wait for USB instruments that restart after a firmware load, and the
// cable combiner, all in one update bracket so that the host hears one notice.
#pragma once

#include <chrono>
#include <cstdint>

namespace Morvak {

class DeviceList;

// What the refresh asks of the parts that feed the list.
class DeviceListUpdateSources {
public:
    virtual ~DeviceListUpdateSources() = default;
    // Rescans the USB bus; returns how many instruments received their controller firmware
    // and will come back through a hot-plug arrival.
    virtual uint32_t rescanUsb() = 0;
    virtual bool networkAutoDetectEnabled() = 0;
    // True when a known network server is still connecting.
    virtual bool networkServerConnecting() = 0;
    virtual void updateCombiner() = 0;
    // Waits, until the deadline at most, for the USB instruments whose creation is under way:
    // returning instruments that the wait for additions did not count (an addition of another
    // instrument may have counted in their place).
    virtual void waitForUsbCreations(std::chrono::steady_clock::time_point deadline) { (void)deadline; }
};

// Waits of the refresh. Tests lower them; the library never changes them.
struct DeviceListUpdateTiming {
    double networkStepSeconds = 1.0; // each wait for connecting servers
    int networkRounds = 10;          // further waits at most, after the first one
    double usbReturnSeconds = 10.0;  // longest wait for re-enumerated USB instruments
};
DeviceListUpdateTiming& deviceListUpdateTiming();

void updateDeviceList(DeviceList& list, DeviceListUpdateSources& sources);

} // namespace Morvak
