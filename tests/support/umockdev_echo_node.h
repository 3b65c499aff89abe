// A usbdevfs device node on umockdev's testbed that answers every URB at once: a high-speed vendor
// device (4D56:0009) with bulk endpoints 0x01 and 0x81 of 512 bytes, whose bulk OUT URBs queue
// their bytes and whose bulk IN URBs take the queued bytes. The production libusb backend opens it
// as a real device; the requests come on umockdev's thread. Users adapt it by overriding:
// noteRequest() sees every request first, control() answers control URBs, and the node's
// unknownErrno is what a request other than the capabilities, the URBs and the interface
// set-up (claim, release, set interface, clear halt, disconnect-claim) gets (0: success). A test
// may have it refuse submissions or hold IN URBs until they are discarded (the knobs below).
// Needs the program to run under umockdev-wrapper.
#pragma once

#include "umockdev_usbfs.h"

#include <glib.h>
#include <umockdev.h>

#include <sys/ioctl.h>

#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace UmockdevEcho {

inline constexpr const char* kNodePath = "/dev/bus/usb/001/002";

class Node {
public:
    explicit Node(int unknownErrno) : unknownErrno_(unknownErrno) { }
    virtual ~Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user)
    {
        auto* self = static_cast<Node*>(user);
        const auto handling = self->handling.hold();
        self->noteRequest();
        if (UmockdevUsbfs::acknowledgeSetUp(client))
            return TRUE;
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        switch (umockdev_ioctl_client_get_request(client)) {
        case USBDEVFS_GET_CAPABILITIES:
            UmockdevUsbfs::answerCapabilities(
                client, USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM);
            return TRUE;
        case USBDEVFS_SUBMITURB:
            if (const int refused = self->submit(arg); refused != 0)
                umockdev_ioctl_client_complete(client, -1, refused);
            else
                umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        case USBDEVFS_DISCARDURB:
            umockdev_ioctl_client_complete(client, self->discard(pointerIn(arg)) ? 0 : -1, EINVAL);
            return TRUE;
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY: {
            UMockdevIoctlData* urb = nullptr;
            {
                std::lock_guard lock(self->mutex);
                if (!self->done.empty()) {
                    urb = self->done.front();
                    self->done.pop_front();
                }
            }
            if (!urb) {
                umockdev_ioctl_client_complete(client, -1, EAGAIN);
                return TRUE;
            }
            UmockdevUsbfs::handReaped(client, urb);
            return TRUE;
        }
        default:
            if (self->unknownErrno_ == 0)
                umockdev_ioctl_client_complete(client, 0, 0);
            else
                umockdev_ioctl_client_complete(client, -1, self->unknownErrno_);
            return TRUE;
        }
    }

    // Caller holds mutex: drops the held URBs' references (after the handler is gone).
    void dropHeld()
    {
        for (auto& [address, urb] : held)
            umockdev_ioctl_data_unref(urb);
        held.clear();
    }

    // Held while a request is handled; drained before the handler's references are dropped.
    UmockdevUsbfs::HandlingLock handling;
    // Guards done and echo (and what the overrides keep).
    std::mutex mutex;
    std::deque<UMockdevIoctlData*> done; // ended URBs, not reaped yet (a reference each)
    std::deque<uint8_t> echo;            // bytes written and not read yet
    // Failures a test asks for: after this many more URB submissions go, every later one is
    // refused with ENOMEM (negative: none is); a URB on the held endpoint (an IN one after taking
    // the bytes queued) does not end until it is discarded: a device that stops part-way.
    int submitsBeforeRefusal = -1;
    // How much of each OUT URB is queued for the IN side; the rest is taken and dropped (a command
    // whose reply is shorter).
    std::size_t echoedPerWrite = SIZE_MAX;
    std::set<uint8_t> heldEndpoints;
    uint64_t discards = 0; // DISCARDURB requests that found their URB

protected:
    // Called on umockdev's thread before each request is answered.
    virtual void noteRequest() { }
    // Answers a control URB under the mutex: fills the data stage after the 8 setup bytes of
    // buffer and sets the URB's actual length; false to treat it as a bulk URB of its endpoint.
    virtual bool control(usbdevfs_urb&, uint8_t*) { return false; }

private:
    static uint64_t pointerIn(UMockdevIoctlData* arg)
    {
        uint64_t address = 0;
        std::memcpy(&address, arg->data, std::min<std::size_t>(sizeof address, arg->data_len));
        return address;
    }

    // 0, or the errno the submission is refused with.
    int submit(UMockdevIoctlData* arg)
    {
        GError* error = nullptr;
        // The URB's address in the client, as DISCARDURB names it (resolving replaces it).
        const uint64_t address = pointerIn(arg);
        {
            std::lock_guard lock(mutex);
            if (submitsBeforeRefusal == 0)
                return ENOMEM;
            if (submitsBeforeRefusal > 0)
                --submitsBeforeRefusal;
        }
        UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
        auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
        UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(
            urbData, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(urb->buffer_length), &error);
        std::lock_guard lock(mutex);
        urb->status = 0;
        if (urb->type == USBDEVFS_URB_TYPE_CONTROL && control(*urb, buffer->data)) {
            // answered by the override
        } else if (heldEndpoints.count(urb->endpoint) != 0 && !(urb->endpoint & 0x80)) {
            urb->actual_length = 0;
            held.emplace_back(address, umockdev_ioctl_data_ref(urbData));
            return 0;
        } else if (!(urb->endpoint & 0x80)) {
            const auto queued
                = std::min<std::size_t>(echoedPerWrite, static_cast<std::size_t>(urb->buffer_length));
            echo.insert(echo.end(), buffer->data, buffer->data + queued);
            urb->actual_length = urb->buffer_length;
        } else {
            const int n = std::min<int>(urb->buffer_length, static_cast<int>(echo.size()));
            std::copy_n(echo.begin(), n, buffer->data);
            echo.erase(echo.begin(), echo.begin() + n);
            urb->actual_length = n;
            if (heldEndpoints.count(urb->endpoint) != 0) {
                held.emplace_back(address, umockdev_ioctl_data_ref(urbData));
                return 0;
            }
        }
        done.push_back(umockdev_ioctl_data_ref(urbData));
        return 0;
    }

    // A held URB ends as the kernel ends a discarded one (with what it had moved); false when it
    // is not held (it ended already: the client reaps it).
    bool discard(uint64_t address)
    {
        std::lock_guard lock(mutex);
        for (auto it = held.begin(); it != held.end(); ++it) {
            if (it->first == address) {
                reinterpret_cast<usbdevfs_urb*>(it->second->data)->status = -ENOENT;
                done.push_back(it->second);
                held.erase(it);
                ++discards;
                return true;
            }
        }
        return false;
    }

    std::deque<std::pair<uint64_t, UMockdevIoctlData*>> held; // URBs on the held endpoint, by address

    const int unknownErrno_;
};

// Puts the device on the testbed (sysfs entry and descriptors) and its node at kNodePath, answered
// by node through handler; false when a step fails.
inline bool addDevice(UMockdevTestbed* testbed, UMockdevIoctlBase* handler, Node& node)
{
    gchar* sys = umockdev_testbed_add_device(
        testbed, "usb", "1-1", nullptr, "busnum", "1", "devnum", "2", "speed", "480", "bConfigurationValue",
        "1", "idVendor", "4d56", "idProduct", "0009", "dev", "189:1", nullptr, "DEVNAME", kNodePath,
        "DEVTYPE", "usb_device", "BUSNUM", "001", "DEVNUM", "002", nullptr);
    if (!sys)
        return false;
    // device, configuration, interface, endpoints 0x01 and 0x81 (bulk, 512)
    guint8 descriptors[]
        = {18, 1, 0x00, 0x02, 0,    0, 0,    64,   0x56, 0x4D, 0x09, 0x00, 0x01, 0xA0, 0,    0,    0,
           1,  9, 2,    32,   0,    1, 1,    0,    0x80, 50,   9,    4,    0,    0,    2,    0xFF, 0,
           0,  0, 7,    5,    0x01, 2, 0x00, 0x02, 0,    7,    5,    0x81, 2,    0x00, 0x02, 0};
    umockdev_testbed_set_attribute_binary(testbed, sys, "descriptors", descriptors, sizeof descriptors);
    g_free(sys);
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(&Node::onIoctl), &node);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed, kNodePath, handler, &error)) {
        g_clear_error(&error);
        return false;
    }
    // libusb opens /dev/bus/usb/BBB/DDD; the preload redirects the open only where the testbed
    // has a node of that name.
    gchar* root = umockdev_testbed_get_root_dir(testbed);
    const std::string path = std::string(root) + kNodePath;
    g_free(root);
    if (g_mkdir_with_parents(path.substr(0, path.rfind('/')).c_str(), 0755) != 0)
        return false;
    return g_file_set_contents(path.c_str(), "", 0, nullptr);
}

// Drops the test's references to the handler and the testbed, once no request is being handled
// (called when the program's clients of the node are gone: no request can come).
inline void dropTestbed(UMockdevTestbed* testbed, UMockdevIoctlBase* handler, Node& node)
{
    node.handling.drain();
    g_object_unref(handler);
    g_object_unref(testbed);
}

// Drops the references of the URBs nobody reaped (after the handler is gone).
inline void dropUnreaped(Node& node)
{
    std::lock_guard lock(node.mutex);
    for (auto* urb : node.done)
        umockdev_ioctl_data_unref(urb);
    node.done.clear();
    node.dropHeld();
}

} // namespace UmockdevEcho
