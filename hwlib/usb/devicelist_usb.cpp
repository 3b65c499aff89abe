#include "usb/devicelist_usb.h"

#include "core/runtime/exceptions.h"
#include "devicelist/devicelist.h"
#include "usb/deviceinfo.h"
#include "usb/devicelistitem_usb.h"

#include <exception>

namespace Morvak {

DeviceListUSB::DeviceListUSB(DeviceList* list, ProductLookup productLookup)
    : m_list(list), m_productLookup(productLookup)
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

void DeviceListUSB::eventCallback(void* user, uint32_t event, const morvak_usb_device_list_entry* entry)
{
    if (user && entry)
        static_cast<DeviceListUSB*>(user)->onDeviceListEvent(event, *entry);
}

bool DeviceListUSB::isListed(uint64_t deviceId) const
{
    DeviceList::Lock lock(*m_list);
    for (const auto& item : m_list->items(lock)) {
        auto usbItem = std::dynamic_pointer_cast<const DeviceListItemUSB>(item);
        if (usbItem && usbItem->usbDeviceId() == deviceId)
            return true;
    }
    return false;
}

void DeviceListUSB::addDevice(const morvak_usb_device_list_entry& entry)
{
    if (entry.vendor_id != MORVAK_USB_VENDOR_ID)
        return;
    const DeviceInfo* info = m_productLookup(entry.product_id);
    if (!info)
        return;
    MutexLock lock(m_mutex);
    if (isListed(entry.device_id))
        return;
    {
        MutexLock pending(m_pendingMutex);
        m_pendingDevice = entry.device_id;
        m_pendingRemoved = false;
    }
    struct ClearPending {
        DeviceListUSB& watcher;
        ~ClearPending()
        {
            MutexLock pending(watcher.m_pendingMutex);
            watcher.m_pendingDevice.reset();
        }
    } clearPending {*this};
    auto item = makeObject<DeviceListItemUSB>(*info, entry);
    MutexLock pending(m_pendingMutex);
    if (m_pendingRemoved)
        return; // the device left while its item was being made
    m_list->add(item);
}

void DeviceListUSB::removeDevice(uint64_t deviceId)
{
    MutexLock pending(m_pendingMutex);
    if (m_pendingDevice == deviceId)
        m_pendingRemoved = true;
    DeviceList::Lock lock(*m_list);
    auto& items = m_list->items(lock);
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto usbItem = std::dynamic_pointer_cast<const DeviceListItemUSB>(items[i]);
        if (usbItem && usbItem->usbDeviceId() == deviceId) {
            m_list->erase(lock, i);
            return;
        }
    }
}

void DeviceListUSB::onDeviceListEvent(uint32_t event, const morvak_usb_device_list_entry& entry)
{
    switch (event) {
    case MORVAK_USB_DEVICE_ARRIVED:
        if (!m_list->getUsbHotplugDetectEnabled())
            return;
        try {
            addDevice(entry);
        } catch (const std::exception&) {
        }
        return;
    case MORVAK_USB_DEVICE_GONE:
        removeDevice(entry.device_id);
        return;
    default:
        return;
    }
}

uint32_t DeviceListUSB::update()
{
    DeviceList::Update batch(*m_list);
    if (morvak_usb_update_device_list() != MORVAK_USB_SUCCESS)
        return 0;
    morvak_usb_device_list_entry** list = nullptr;
    if (morvak_usb_get_device_list(&list, 0) != MORVAK_USB_SUCCESS || !list)
        return 0;
    uint32_t givenFirmware = 0;
    for (morvak_usb_device_list_entry** at = list; *at; ++at) {
        try {
            addDevice(**at);
        } catch (const ENoFirmware&) {
            ++givenFirmware;
        } catch (const std::exception&) {
        }
    }
    morvak_usb_free_device_list(list);
    return givenFirmware;
}

} // namespace Morvak
