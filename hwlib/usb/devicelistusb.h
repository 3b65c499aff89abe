// Keeps the device list in step with the USB bus: registers for the USB library's device-list
// events for as long as it lives.
#pragma once

#include "morvak_usb.h"

#include "core/runtime/annotatedmutex.h"

#include <cstdint>

namespace Morvak {

class DeviceList;

class DeviceListUSB {
public:
    // Initialises the USB library once more (nested) and registers for its device-list events.
    explicit DeviceListUSB(DeviceList* list);
    // Deregisters, then finalises the USB library once. Never throws.
    ~DeviceListUSB();
    DeviceListUSB(const DeviceListUSB&) = delete;
    DeviceListUSB& operator=(const DeviceListUSB&) = delete;

    // Rescans the bus and enters the maker's instruments; returns how many are still loading
    // their controller firmware. No USB instrument is recognised yet, so none is entered.
    uint32_t update();

    DeviceList* deviceList() const { return m_list; }
    bool isRegistered() const { return m_registrationId != 0; }

    // Called on the USB library's thread.
    void onDeviceListEvent(uint32_t event, const morvak_usb_device_list_entry& entry);

private:
    static void eventCallback(void* user, uint32_t event, const morvak_usb_device_list_entry* entry);

    DeviceList* m_list;
    uint32_t m_registrationId = 0;
    Mutex m_mutex; // serialises this watcher's own creation of entries
};

} // namespace Morvak
