#include "usb/devicelistusb.h"

namespace Morvak {

DeviceListUSB::DeviceListUSB(DeviceList* list) : m_list(list)
{
    morvak_usb_init();
    uint32_t id = 0;
    if (morvak_usb_register_device_list_event_callback(&DeviceListUSB::eventCallback, this, &id) == 0)
        m_registrationId = id;
}

DeviceListUSB::~DeviceListUSB()
{
    if (m_registrationId != 0)
        morvak_usb_deregister_device_list_event_callback(m_registrationId);
    morvak_usb_fini();
}

uint32_t DeviceListUSB::update()
{
    return 0;
}

void DeviceListUSB::eventCallback(void* user, uint32_t event, const morvak_usb_device_list_entry* entry)
{
    if (user && entry)
        static_cast<DeviceListUSB*>(user)->onDeviceListEvent(event, *entry);
}

void DeviceListUSB::onDeviceListEvent(uint32_t /*event*/, const morvak_usb_device_list_entry& /*entry*/)
{
    // Arrivals and removals of the maker's instruments are entered in the device list once
    // the USB transport recognises them; until then every event is ignored.
}

} // namespace Morvak
