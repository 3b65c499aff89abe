// Keeps the device list in step with the USB bus: registers for the USB library's device-list
// events for as long as it lives, recognises the maker's instruments through the product lookup
// it is given (the product table of the drivers, handed in by the library context; this layer
// lies below the drivers and does not include them) and enters one DeviceListItemUSB per
// instrument.
//
// Item creation (which may load firmware, configure an FPGA and read an EEPROM) runs under the
// watcher's mutex on the calling thread: the USB library's event thread for hot-plug, the
// caller's for a rescan. Removal takes only the device list's mutex (and, briefly, the
// pending-creation mutex, ordered before the list's).
#pragma once

#include "morvak_usb.h"

#include "core/runtime/annotatedmutex.h"

#include <cstdint>
#include <optional>

namespace Morvak {

class DeviceList;
struct DeviceInfo;

class DeviceListUSB {
public:
    // The record of a USB product id, or null for a product the library does not know. Called
    // on the threads that enter items; the records it returns outlive the watcher.
    using ProductLookup = const DeviceInfo* (*)(uint16_t usbProductId);

    // Initialises the USB library once more (nested) and registers for its device-list events.
    // productLookup must not be null.
    DeviceListUSB(DeviceList* list, ProductLookup productLookup);
    // Deregisters, then finalises the USB library once. Never throws.
    ~DeviceListUSB();
    DeviceListUSB(const DeviceListUSB&) = delete;
    DeviceListUSB& operator=(const DeviceListUSB&) = delete;

    // Rescans the bus inside one update batch of the list and enters the maker's instruments
    // not listed yet; returns how many were given firmware (they come back as new devices).
    uint32_t update() EXCLUDES(m_mutex, m_pendingMutex);

    // Enters the instrument of entry: ignored for another vendor, an unknown USB product id or
    // a device id already listed. Exceptions of the item's creation (ENoFirmware among them)
    // leave it.
    void addDevice(const morvak_usb_device_list_entry& entry) EXCLUDES(m_mutex, m_pendingMutex);

    DeviceList* deviceList() const { return m_list; }
    bool isRegistered() const { return m_registrationId != 0; }

    // Called on the USB library's thread: MORVAK_USB_DEVICE_ARRIVED (only while USB hot-plug
    // detection is on; failures swallowed), MORVAK_USB_DEVICE_GONE (always), others ignored.
    void onDeviceListEvent(uint32_t event, const morvak_usb_device_list_entry& entry)
        EXCLUDES(m_mutex, m_pendingMutex);

private:
    static void eventCallback(void* user, uint32_t event, const morvak_usb_device_list_entry* entry);
    void removeDevice(uint64_t deviceId) EXCLUDES(m_pendingMutex);
    bool isListed(uint64_t deviceId) const;

    DeviceList* m_list;
    ProductLookup m_productLookup;
    uint32_t m_registrationId = 0;
    Mutex m_mutex ACQUIRED_BEFORE(m_pendingMutex); // serialises this watcher's creation of items
    // The device whose item is being created, and whether its removal arrived meanwhile (a
    // rescan racing hot-plug): such an item is not entered.
    Mutex m_pendingMutex;
    std::optional<uint64_t> m_pendingDevice GUARDED_BY(m_pendingMutex);
    bool m_pendingRemoved GUARDED_BY(m_pendingMutex) = false;
};

} // namespace Morvak
