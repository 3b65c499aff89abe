// One USB instrument in the device list. Creating the item opens the device, gives the
// controller its firmware when it runs none (ENoFirmware: no item; the device comes back as a
// new one), and builds the instrument's hardware through its product record. An open that
// fails is recorded as the item's error kind instead of dropping the instrument; such an item
// lets the device go (usb() is null), so that a later rescan can try it again.
#pragma once

#include "devicelist/devicelistitem.h"
#include "usb/deviceinfo.h"

#include "morvak_usb.h"

#include <cstdint>
#include <memory>

namespace Morvak {

class USBIO;

class DeviceListItemUSB : public AbstractDeviceListItem {
public:
    // Throws MorvakUSBStatusError when the device cannot be opened and ENoFirmware when the
    // controller was given firmware (also after an open that found old firmware and reloaded
    // it: the device is re-enumerating and is listed when it returns).
    DeviceListItemUSB(const DeviceInfo& info, const morvak_usb_device_list_entry& entry);

    uint64_t usbDeviceId() const { return m_usbDeviceId; }
    const DeviceInfo& deviceInfo() const { return m_info; }
    const std::shared_ptr<USBIO>& usb() const { return m_usb; }

private:
    void open();
    // After a failed open: clears the endpoints its transfers left out of step and closes the
    // device.
    void letGo() noexcept;

    const DeviceInfo& m_info;
    std::shared_ptr<USBIO> m_usb;
    uint64_t m_usbDeviceId = 0;
};

} // namespace Morvak
