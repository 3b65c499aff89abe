#include "usb/devicelistitem_usb.h"

#include "core/runtime/exceptions.h"
#include "usb/usbio.h"

namespace Morvak {

DeviceListItemUSB::DeviceListItemUSB(const DeviceInfo& info, const morvak_usb_device_list_entry& entry)
    : AbstractDeviceListItem(true), m_info(info)
{
    m_usb = USBIO::open(entry);
    m_usbDeviceId = entry.device_id;
    m_productId = info.productId;
    m_name = info.name;
    m_shortName = info.nameShort;

    const DeviceInfoUSB& usbPart = *info.usb;
    if (usbPart.isFirmwareRunning && !usbPart.isFirmwareRunning(m_usb) && usbPart.loadFirmware) {
        usbPart.loadFirmware(m_usb); // the controller re-enumerates whatever the result
        throw ENoFirmware(ENoFirmware::NO_FIRMWARE);
    }
    open();
    if (m_errorKind == ErrorKind::NONE)
        readHardwareInfo();
    else
        letGo();
}

void DeviceListItemUSB::letGo() noexcept
{
    // The next open starts from a device in step: a transfer that failed may have left an
    // endpoint halted or holding part of what it moved, and only this handle knows which.
    const uint32_t outOfStep = m_usb->takeEndpointsOutOfStep();
    for (uint32_t bit = 0; bit < 32; ++bit) {
        if ((outOfStep & (1u << bit)) == 0)
            continue;
        try {
            m_usb->clearEndpoint(static_cast<uint8_t>((bit & 0x0F) | (bit >= 16 ? 0x80 : 0)));
        } catch (...) {
            // A device that answers nothing now is opened afresh by the next rescan, or not at all.
        }
    }
    m_usb.reset(); // the unit is not held: a later rescan opens it again
}

void DeviceListItemUSB::open()
{
    const DeviceInfoUSB& usbPart = *m_info.usb;
    HardwarePair pair;
    try {
        try {
            if (usbPart.open)
                usbPart.open(m_usb, m_info, pair);
        } catch (const EInvalidFirmwareVersion&) {
            // Old firmware: reload it. A successful load re-enumerates the device, so opening
            // again here would talk to a device that is leaving; it is listed when it returns.
            if (usbPart.loadFirmware && usbPart.loadFirmware(m_usb))
                throw ENoFirmware(ENoFirmware::OLD_FIRMWARE);
            throw;
        }
        m_oscilloscope = std::move(pair.oscilloscope);
        m_generator = std::move(pair.generator);
    } catch (const ENoFirmware&) {
        throw;
    } catch (const EInvalidFirmwareVersion& e) {
        m_errorKind = ErrorKind::INVALID_FIRMWARE;
        m_version = e.getFound();
    } catch (const EInvalidEeprom&) {
        m_errorKind = ErrorKind::INVALID_EEPROM;
    } catch (const EInitializationError& e) {
        m_errorKind = ErrorKind::INITIALIZATION_FAILED;
        m_errorCode = static_cast<uint32_t>(e.getCode());
    } catch (const std::exception&) {
        m_errorKind = ErrorKind::OTHER;
    }
}

} // namespace Morvak
