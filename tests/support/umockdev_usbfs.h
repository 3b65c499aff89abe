// The usbdevfs answers that every device node on umockdev's testbed gives alike, whatever stands
// behind it: the capabilities, the interface set-up a node takes without doing anything, and the
// hand-over of a reaped URB.
#pragma once

#include <glib.h>
#include <umockdev.h>

#include <sys/ioctl.h>

#include <linux/usbdevice_fs.h>

#include <cstdint>

namespace UmockdevUsbfs {

// Answers the capabilities request with `caps` (USBDEVFS_CAP_*).
inline void answerCapabilities(UMockdevIoctlClient* client, uint32_t caps)
{
    umockdev_ioctl_data_update(umockdev_ioctl_client_get_arg(client), 0, reinterpret_cast<guint8*>(&caps),
                               sizeof caps);
    umockdev_ioctl_client_complete(client, 0, 0);
}

// Answers a request of the interface set-up (claim, release, set interface, clear halt,
// disconnect-claim) with success; false, answering nothing, for any other request.
inline bool acknowledgeSetUp(UMockdevIoctlClient* client)
{
    switch (umockdev_ioctl_client_get_request(client)) {
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_DISCONNECT_CLAIM:
        umockdev_ioctl_client_complete(client, 0, 0);
        return true;
    default:
        return false;
    }
}

// Answers a reap request with `urb` (the client's pointer to it written back) and drops our
// reference to it.
inline void handReaped(UMockdevIoctlClient* client, UMockdevIoctlData* urb)
{
    GError* error = nullptr;
    UMockdevIoctlData* slot
        = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(void*), &error);
    umockdev_ioctl_data_set_ptr(slot, 0, urb);
    umockdev_ioctl_client_complete(client, 0, 0);
    umockdev_ioctl_data_unref(urb);
}

} // namespace UmockdevUsbfs
