// The usbdevfs answers that every device node on umockdev's testbed gives alike, whatever stands
// behind it: the capabilities, the interface set-up a node takes without doing anything, and the
// hand-over of a reaped URB; the lock that orders a node's handling of requests before the end of
// its handler; and the node's readiness to poll.
#pragma once

#include <glib.h>
#include <umockdev.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/usbdevice_fs.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace UmockdevUsbfs {

// umockdev's thread calls a node's request handler through a GLib signal closure, whose
// marshaller copies the closure's user data just before the call. The closure is freed with the
// handler's last reference, on whichever thread drops it. When the test's thread drops it, after
// the last request was answered, only GLib's reference counts and locks order the free after that
// copy, and the thread checker does not see them (GLib is built without it): it reported a race in
// the runs where umockdev's thread had let go of the handler first. So a node handles every
// request under its HandlingLock, and the test passes the lock (drain) before it drops a reference
// to the handler or to the testbed: whatever umockdev's thread did for a request, that copy
// included, is then seen to come before the free.
class HandlingLock {
public:
    // Held by the handler for the whole of one request.
    [[nodiscard]] std::unique_lock<std::mutex> hold() { return std::unique_lock(m_mutex); }
    // Returns once no request is being handled; called when no client is left to send one.
    void drain() { const std::lock_guard lock(m_mutex); }

private:
    std::mutex m_mutex;
};

// What poll says of a node, as usbfs says it: writable while an ended URB waits to be reaped or the
// device has gone (the reap then fails with ENODEV), not otherwise. umockdev's preload forwards a
// node's requests to the handler but leaves poll to the file the client opened; an ordinary file
// is always writable, so libusb's event handling would never sleep: it would reap in a loop, each
// reap a round trip to umockdev's thread, for as long as it handles events. So the node is a FIFO
// of one page that we keep full while nothing is to be reaped (no room: not writable) and empty
// while something is.
class ReapSignal {
public:
    ReapSignal() = default;
    ReapSignal(const ReapSignal&) = delete;
    ReapSignal& operator=(const ReapSignal&) = delete;
    ~ReapSignal()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // Makes `path` (the node's file in the testbed's root) such a FIFO, with nothing to reap.
    bool create(const std::string& path)
    {
        ::unlink(path.c_str());
        if (::mkfifo(path.c_str(), 0666) != 0)
            return false;
        m_fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (m_fd < 0 || ::fcntl(m_fd, F_SETPIPE_SZ, 4096) < 0)
            return false;
        m_ready = true;
        set(false);
        return true;
    }

    // Whether something is to be reaped; the caller orders the calls (the node's lock).
    void set(bool ready)
    {
        if (m_fd < 0 || ready == m_ready)
            return;
        m_ready = ready;
        // One byte takes the pipe's only page; reading it frees the page again.
        uint8_t byte = 0;
        [[maybe_unused]] const ssize_t n = ready ? ::read(m_fd, &byte, 1) : ::write(m_fd, &byte, 1);
    }

private:
    int m_fd = -1;
    bool m_ready = false;
};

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
