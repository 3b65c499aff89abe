// Puts the simulator's devices on umockdev's testbed, so the production libusb backend meets
// the simulated controllers. Every device the simulated bus plugs in gets a sysfs entry (its
// descriptors) and a /dev/bus/usb node whose usbdevfs requests are answered by the SimDevice.
// umockdev's thread answers every request at once and never calls the device: a URB is queued, as
// the kernel queues it, and one worker per queue (each IN or OUT endpoint; control URBs share
// endpoint 0's) moves the queue's URBs in order, the device's call for each on the worker (the
// device's read may wait): so no request of the host, and no libusb event handling inside one, waits
// on the model. A CLEAR_HALT, a synchronous control transfer in the kernel, waits at most the
// kernel's 5 s for it. A bulk IN URB ends full or on a short packet, and what the model produces as
// it goes (a stream) never counts as one; as in usbfs no URB times out on its own (the host's
// time-out cancels it). A URB the host discards while its worker is in the device's call for it
// ends when that call returns, with what the device moved into it; what the device sends after
// that goes to the next URB. A device that leaves the simulated bus leaves the testbed with a
// "remove" uevent and its waiting URBs end with -ENODEV, as the kernel ends them; its node keeps
// answering until the end. The event pipe: the first interrupt URB on an IN endpoint turns the
// device's pipe on, and its events are served on that endpoint in our wire format (one LE uint32
// each); where the device's pipe lost messages to a failed transfer (its report, 259), one URB ends
// with -EPROTO in their place.
// A URB's memory belongs to umockdev's worker thread, which copies it to and from the client
// around every request it hands us: as the kernel does, an OUT URB's bytes are taken when it is
// submitted, and a URB's outcome (status, length, IN bytes) is kept aside when it ends and written
// into the URB only when the client reaps it, on that thread; the threads that serve the queues
// never touch a URB. As usbfs, a node is writable to poll only while an ended URB waits to be reaped
// or the device has gone (UmockdevUsbfs::ReapSignal), so the host's event handling sleeps until then.
#pragma once

#include "simbus.h"
#include "simdevice.h"
#include "umockdev_usbfs.h"
#include "usb_backend.h"

#include <gtest/gtest.h>
#include <umockdev.h>

#include <sys/ioctl.h>

#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace UmockdevSim {

int urbStatusOf(uint32_t status)
{
    switch (status) {
    case MORVAK_USB_SUCCESS:
        return 0;
    case MORVAK_USB_STATUS_STALL:
        return -EPIPE;
    case MORVAK_USB_STATUS_NO_DEVICE:
        return -ENODEV;
    case MORVAK_USB_STATUS_TIMEOUT:
        return -ETIMEDOUT;
    default:
        return -EPROTO;
    }
}

// Bytes the device moved in its latest transfer of this kind and endpoint (the host-side calls
// report only a status).
uint64_t lastActual(UsbSim::SimDevice& device, UsbSim::TransferKind kind, uint8_t endpoint)
{
    return device.lastMoved(kind, endpoint);
}

// One simulated device on the testbed.
class Node final : public MorvakUsb::DeviceEventSink {
public:
    Node(std::shared_ptr<UsbSim::SimDevice> device, std::string sysPath)
        : device(std::move(device)), sysPath(std::move(sysPath))
    {
    }
    ~Node() { stopWorkers(); }

    void deviceEvent(uint32_t event) override
    {
        if (event == MORVAK_USB_EVENT_DEVICE_REMOVED)
            return; // the testbed's "remove" stands for it
        std::lock_guard lock(mutex);
        if (!pipe)
            return;
        auto& bytes = left[*pipe];
        if (event == MORVAK_USB_EVENT_PIPE_TRANSFER_FAILED)
            failedAt[*pipe].push_back(bytes.size());
        else
            for (int shift = 0; shift < 32; shift += 8)
                bytes.push_back(static_cast<uint8_t>(event >> shift));
        changed.notify_all();
    }

    static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user)
    {
        auto* self = static_cast<Node*>(user);
        const auto handling = self->handling.hold();
        self->handle(client);
        return TRUE;
    }

    // The device left: URBs that wait end with -ENODEV (one the device is moving ends when that
    // call returns), new ones are refused.
    void unplugged()
    {
        std::lock_guard lock(mutex);
        gone = true;
        reapable.set(true);
        for (auto& [key, queue] : pending)
            endAllBut(queue, -ENODEV);
        changed.notify_all();
    }

    // After skip more IN transfers on the endpoint, the next one ends with a short packet after
    // bytes bytes (bytes short of a whole packet), as a device that flushes a part packet sends it.
    void shortenIn(uint8_t endpoint, uint64_t skip, uint64_t bytes)
    {
        std::lock_guard lock(mutex);
        shortNext[endpoint] = {skip, bytes};
    }

    bool waitForPipe()
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return pipe.has_value(); });
    }

    // The endpoints the host cleared (CLEAR_HALT), in order.
    std::vector<uint8_t> clearedHaltsSoFar()
    {
        std::lock_guard lock(mutex);
        return clearedHalts;
    }

    // URBs submitted on the endpoint so far, and DISCARDURB requests on the node.
    std::pair<uint64_t, uint64_t> urbCounts(uint8_t endpoint)
    {
        std::lock_guard lock(mutex);
        return {submitted[endpoint], discards};
    }

    // Makes the node's file (in the testbed's root) that the host opens.
    bool makeFile(const std::string& path)
    {
        std::lock_guard lock(mutex);
        return reapable.create(path);
    }

    void stopWorkers()
    {
        {
            std::lock_guard lock(mutex);
            stopping = true;
            changed.notify_all();
        }
        for (auto& [key, worker] : workers)
            if (worker.joinable())
                worker.join();
        std::lock_guard lock(mutex);
        for (auto& [key, queue] : pending) {
            for (Pending& p : queue) {
                if (p.urb)
                    umockdev_ioctl_data_unref(p.urb);
                else
                    p.halt->end(-ENODEV);
            }
        }
        pending.clear();
        for (Done& d : done)
            umockdev_ioctl_data_unref(d.urb);
        done.clear();
        changed.notify_all();
    }

    const std::shared_ptr<UsbSim::SimDevice> device;
    const std::string sysPath;
    UMockdevIoctlBase* handler = nullptr;
    // Held while a request is handled; drained before the handler's reference is dropped.
    UmockdevUsbfs::HandlingLock handling;

private:
    // A CLEAR_HALT, which the kernel makes as a control transfer on endpoint 0 and waits for.
    struct Halt {
        bool done = false;
        int status = 0; // 0 or a negative errno
        void end(int result)
        {
            done = true;
            status = result;
        }
    };
    struct Pending {
        UMockdevIoctlData* urb;   // null: a CLEAR_HALT
        uint64_t address;         // the URB's address in the client, as DISCARDURB names it
        int type;                 // USBDEVFS_URB_TYPE_*
        uint8_t endpoint;         // the URB's, or the endpoint to clear
        uint64_t length;          // its buffer's
        std::vector<uint8_t> out; // a control URB's setup and data stage, an OUT URB's data
        std::shared_ptr<Halt> halt;
        bool serving = false; // its worker is in a device call for it: only that worker ends it
        int unlinked = 0;     // the host's discard (-ENOENT) or the unplug (-ENODEV) while served
    };
    // An ended URB waiting to be reaped, with its outcome.
    struct Done {
        UMockdevIoctlData* urb;
        int status;
        int actual;
        std::vector<uint8_t> bytes; // what goes back into its buffer (IN data; a control URB's setup first)
    };

    static uint64_t pointerIn(UMockdevIoctlData* arg)
    {
        uint64_t address = 0;
        std::memcpy(&address, arg->data, std::min<std::size_t>(sizeof address, arg->data_len));
        return address;
    }

    static usbdevfs_urb* urbOf(UMockdevIoctlData* urb) { return reinterpret_cast<usbdevfs_urb*>(urb->data); }

    // Caller holds mutex. Takes over the reference.
    void finish(UMockdevIoctlData* urb, int status, int actual, std::vector<uint8_t> bytes = {})
    {
        done.push_back({urb, status, actual, std::move(bytes)});
        reapable.set(true);
    }

    // Caller holds mutex. Ends every URB (and CLEAR_HALT) of the queue with status, except the one a
    // worker is moving: that one is marked and ends when the device call returns.
    void endAllBut(std::deque<Pending>& queue, int status)
    {
        for (auto it = queue.begin(); it != queue.end();) {
            if (it->serving) {
                if (!it->unlinked)
                    it->unlinked = status;
                ++it;
                continue;
            }
            if (it->urb)
                finish(it->urb, status, 0);
            else
                it->halt->end(status);
            it = queue.erase(it);
        }
    }

    // The queue a URB goes to: control URBs share endpoint 0's, in order, as the kernel's.
    static uint8_t keyOf(int type, uint8_t endpoint)
    {
        return type == USBDEVFS_URB_TYPE_CONTROL ? 0 : endpoint;
    }

    // Caller holds mutex.
    void enqueue(Pending p)
    {
        const uint8_t key = keyOf(p.type, p.endpoint);
        pending[key].push_back(std::move(p));
        if (!workers.count(key))
            workers.emplace(key, std::thread([this, key] { serve(key); }));
        changed.notify_all();
    }

    // umockdev's thread answers every request at once (a URB is only queued, as the kernel queues
    // it); it never calls the device, so no request waits on the model. A CLEAR_HALT, which the
    // kernel makes as a synchronous control transfer, waits at most the kernel's 5 s for it.
    void handle(UMockdevIoctlClient* client)
    {
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        if (umockdev_ioctl_client_get_request(client) == USBDEVFS_CLEAR_HALT) {
            // As the kernel does: the host's side cleared, and CLEAR_FEATURE(ENDPOINT_HALT) to the
            // device, which clears its own.
            unsigned endpoint = 0;
            GError* error = nullptr;
            if (UMockdevIoctlData* value = umockdev_ioctl_data_resolve(arg, 0, sizeof endpoint, &error))
                std::memcpy(&endpoint, value->data, std::min<std::size_t>(sizeof endpoint, value->data_len));
            g_clear_error(&error);
            const auto [result, errorNumber] = clearHalt(static_cast<uint8_t>(endpoint));
            umockdev_ioctl_client_complete(client, result, errorNumber);
            return;
        }
        if (UmockdevUsbfs::acknowledgeSetUp(client))
            return;
        switch (umockdev_ioctl_client_get_request(client)) {
        case USBDEVFS_GET_CAPABILITIES:
            UmockdevUsbfs::answerCapabilities(client,
                                              USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM
                                                  | USBDEVFS_CAP_REAP_AFTER_DISCONNECT);
            return;
        case USBDEVFS_SUBMITURB:
            umockdev_ioctl_client_complete(client, submit(arg) ? 0 : -1, ENODEV);
            return;
        case USBDEVFS_DISCARDURB:
            umockdev_ioctl_client_complete(client, discard(pointerIn(arg)) ? 0 : -1, EINVAL);
            return;
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY: {
            std::optional<Done> reaped;
            bool isGone = false;
            {
                std::lock_guard lock(mutex);
                if (!done.empty()) {
                    reaped = std::move(done.front());
                    done.pop_front();
                }
                isGone = gone;
                reapable.set(!done.empty() || gone);
            }
            if (!reaped) {
                umockdev_ioctl_client_complete(client, -1, isGone ? ENODEV : EAGAIN);
                return;
            }
            UMockdevIoctlData* urb = reaped->urb;
            urbOf(urb)->status = reaped->status;
            urbOf(urb)->actual_length = reaped->actual;
            if (!reaped->bytes.empty())
                std::copy(reaped->bytes.begin(), reaped->bytes.end(), bufferOf(urb)->data);
            UmockdevUsbfs::handReaped(client, urb);
            return;
        }
        default:
            umockdev_ioctl_client_complete(client, -1, ENOTTY);
            return;
        }
    }

    // The CLEAR_HALT's result as the ioctl gives it: 0, or -1 and the errno.
    std::pair<int, int> clearHalt(uint8_t endpoint)
    {
        auto halt = std::make_shared<Halt>();
        std::unique_lock lock(mutex);
        clearedHalts.push_back(endpoint);
        if (gone || stopping)
            return {-1, ENODEV};
        enqueue({nullptr, 0, USBDEVFS_URB_TYPE_CONTROL, endpoint, 0, {}, halt});
        if (!changed.wait_for(lock, std::chrono::seconds(5), [&] { return halt->done; })) {
            // The kernel's control transfer timed out: a CLEAR_HALT not yet begun is dropped, one
            // the device is moving ends unheard.
            auto& queue = pending[0];
            for (auto it = queue.begin(); it != queue.end(); ++it)
                if (it->halt == halt && !it->serving) {
                    queue.erase(it);
                    break;
                }
            return {-1, ETIMEDOUT};
        }
        return halt->status == 0 ? std::pair<int, int> {0, 0} : std::pair<int, int> {-1, -halt->status};
    }

    bool submit(UMockdevIoctlData* arg)
    {
        GError* error = nullptr;
        // The URB's address in the client, as DISCARDURB will name it: resolving replaces the
        // pointer in arg with the address of our copy.
        const uint64_t address = pointerIn(arg);
        UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
        if (!urbData)
            return false;
        usbdevfs_urb* urb = urbOf(urbData);
        UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(
            urbData, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(urb->buffer_length), &error);
        if (!buffer)
            return false;
        // What goes to the device is taken now, as the kernel copies an OUT URB's buffer at submit.
        std::vector<uint8_t> out;
        if (urb->type == USBDEVFS_URB_TYPE_CONTROL || !(urb->endpoint & 0x80))
            out.assign(buffer->data, buffer->data + urb->buffer_length);
        std::lock_guard lock(mutex);
        if (gone || stopping)
            return false;
        umockdev_ioctl_data_ref(urbData);
        ++submitted[urb->endpoint];
        enqueue({urbData, address, urb->type, urb->endpoint, static_cast<uint64_t>(urb->buffer_length),
                 std::move(out), nullptr});
        return true;
    }

    bool discard(uint64_t address)
    {
        std::lock_guard lock(mutex);
        ++discards;
        for (auto& [key, queue] : pending) {
            for (auto it = queue.begin(); it != queue.end(); ++it) {
                if (!it->urb || it->address != address || it->unlinked)
                    continue;
                if (it->serving) {
                    // The device is moving it: it ends, with what it moved, when that call returns.
                    it->unlinked = -ENOENT;
                } else {
                    finish(it->urb, -ENOENT, 0);
                    queue.erase(it);
                }
                changed.notify_all();
                return true;
            }
        }
        return false; // done already: libusb reaps it
    }

    // Serves the queue's URBs in order, one at a time: control and OUT ones by one device call,
    // IN ones on the pipe's endpoint from the events kept for it, on any other by the device's
    // read. The queue's front stays while its worker calls the device (only the worker ends it).
    void serve(uint8_t key)
    {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return stopping || !pending[key].empty(); });
            if (stopping)
                return;
            auto& queue = pending[key];
            if (queue.front().type == USBDEVFS_URB_TYPE_CONTROL || !(queue.front().endpoint & 0x80)) {
                serveOnce(lock, queue);
                continue;
            }
            const uint8_t endpoint = key;
            if (queue.front().type == USBDEVFS_URB_TYPE_INTERRUPT && !pipe && !pipeTried) {
                // The first interrupt URB on an IN endpoint turns the device's pipe on (the device
                // may deliver an event at once: outside our lock).
                pipeTried = true;
                lock.unlock();
                const uint32_t status = device->pipeEnable(endpoint);
                lock.lock();
                if (status == MORVAK_USB_SUCCESS)
                    pipe = endpoint;
                changed.notify_all();
                continue;
            }
            auto& kept = left[endpoint];
            auto& failures = failedAt[endpoint];
            if (!failures.empty() && failures.front() == 0) {
                // The transfer that lost messages: the bytes before it went out in earlier URBs.
                failures.pop_front();
                Pending p = std::move(queue.front());
                queue.pop_front();
                finish(p.urb, -EPROTO, 0);
                continue;
            }
            if (!kept.empty()) {
                Pending p = std::move(queue.front());
                queue.pop_front();
                auto n = std::min<std::size_t>(kept.size(), static_cast<std::size_t>(p.length));
                if (!failures.empty())
                    n = std::min(n, failures.front());
                std::vector<uint8_t> bytes(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(n));
                kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(n));
                for (std::size_t& at : failures)
                    at -= n;
                finish(p.urb, 0, static_cast<int>(n), std::move(bytes));
                continue;
            }
            if (pipe && *pipe == endpoint) {
                const uint64_t front = queue.front().address;
                changed.wait(lock, [&] {
                    return stopping || !left[endpoint].empty() || !failedAt[endpoint].empty() || queue.empty()
                        || queue.front().address != front;
                });
                continue;
            }
            serveIn(lock, queue, endpoint);
        }
    }

    // Caller holds mutex (through lock); the queue's front is a control or OUT URB, or a CLEAR_HALT.
    void serveOnce(std::unique_lock<std::mutex>& lock, std::deque<Pending>& queue)
    {
        Pending& p = queue.front();
        p.serving = true;
        const int type = p.type;
        const uint8_t endpoint = p.endpoint;
        const bool halt = p.urb == nullptr;
        std::vector<uint8_t> bytes = std::move(p.out);
        lock.unlock();
        uint32_t status = 0;
        uint64_t actual = 0;
        if (halt) {
            status = device->control(0x02, 1, 0, endpoint, nullptr, 0);
        } else if (type == USBDEVFS_URB_TYPE_CONTROL) {
            // Control transfers of the models never wait.
            const uint8_t* setup = bytes.data();
            const auto length = static_cast<uint16_t>(setup[6] | setup[7] << 8);
            status = device->control(setup[0], setup[1], static_cast<uint16_t>(setup[2] | setup[3] << 8),
                                     static_cast<uint16_t>(setup[4] | setup[5] << 8),
                                     length ? bytes.data() + 8 : nullptr, length);
            actual = status == 0 ? lastActual(*device, UsbSim::TransferKind::Control, 0) : 0;
            // An IN request's data goes back behind the setup packet; an OUT one's stays.
            bytes.resize((setup[0] & 0x80) ? 8 + static_cast<std::size_t>(actual) : 0);
        } else {
            status = device->write(type == USBDEVFS_URB_TYPE_INTERRUPT ? UsbSim::TransferKind::InterruptOut
                                                                       : UsbSim::TransferKind::BulkOut,
                                   endpoint, bytes.data(), bytes.size());
            actual = status == 0 ? bytes.size() : 0;
            bytes.clear();
        }
        lock.lock();
        Pending ended = std::move(queue.front());
        queue.pop_front();
        if (halt)
            ended.halt->end(status == 0 ? 0 : status == MORVAK_USB_STATUS_NO_DEVICE ? -ENODEV : -EPIPE);
        else
            finish(ended.urb, urbStatusOf(status), static_cast<int>(actual), std::move(bytes));
        changed.notify_all();
    }

    // Caller holds mutex (through lock); the queue's front is an IN URB of an endpoint that is not
    // the pipe's.
    void serveIn(std::unique_lock<std::mutex>& lock, std::deque<Pending>& queue, uint8_t endpoint)
    {
        queue.front().serving = true;
        const bool interrupt = queue.front().type == USBDEVFS_URB_TYPE_INTERRUPT;
        const uint64_t length = queue.front().length;
        const auto kind = interrupt ? UsbSim::TransferKind::InterruptIn : UsbSim::TransferKind::BulkIn;
        std::vector<uint8_t> bytes(static_cast<std::size_t>(length));
        uint64_t actual = 0;
        uint32_t status = 0;
        bool ended = false;
        // A bulk transfer ends when its buffer is full or a short packet comes, as on the bus:
        // whole packets the device has sent so far leave the URB waiting for the rest.
        const uint64_t cut = interrupt ? length : cutOf(endpoint, length);
        while (!ended) {
            lock.unlock();
            const uint32_t read = device->read(kind, endpoint, bytes.data() + actual, cut - actual);
            const uint64_t got = read == 0 ? lastActual(*device, kind, endpoint) : 0;
            // A continuous source (a stream) goes out in whole packets as they fill: what the
            // model produced short of a packet is no short packet, the rest follows.
            const bool produced = read == 0 && device->lastProduced(endpoint);
            lock.lock();
            actual += got;
            // usbdevfs gives a URB no time-out of its own: a device that sends nothing (yet, or no
            // more for now) leaves it waiting until it sends or the host cancels it.
            const bool waiting = read == MORVAK_USB_STATUS_TIMEOUT;
            if (read != 0 && !waiting && actual == 0)
                status = read;
            ended = stopping || (read != 0 && !waiting) || actual == cut
                || (read == 0 && (interrupt || got == 0 || (got % packetOf(endpoint) != 0 && !produced)));
            if (!ended && queue.front().unlinked) {
                // Cancelled (or the device left) while the device was read: what it had sent went
                // into this URB, as the kernel's controller moves it; what it sends from now on
                // stays with the device for the next URB.
                status = 0;
                break;
            }
        }
        Pending p = std::move(queue.front());
        queue.pop_front();
        bytes.resize(static_cast<std::size_t>(actual));
        const int urbStatus = !ended ? p.unlinked : urbStatusOf(status);
        finish(p.urb, urbStatus, static_cast<int>(actual), std::move(bytes));
        changed.notify_all();
    }

    // Caller holds mutex. Where the device ends this IN transfer at the latest: its length, or
    // the forced short packet's end.
    uint64_t cutOf(uint8_t endpoint, uint64_t length)
    {
        const auto it = shortNext.find(endpoint);
        if (it == shortNext.end())
            return length;
        if (it->second.first > 0) {
            --it->second.first;
            return length;
        }
        const uint64_t n = std::min(length, it->second.second);
        shortNext.erase(it);
        return n;
    }

    uint64_t packetOf(uint8_t endpoint) const
    {
        return std::max<uint64_t>(1, device->model().maxPacketSize(endpoint));
    }

    static UMockdevIoctlData* bufferOf(UMockdevIoctlData* urb)
    {
        GError* error = nullptr;
        return umockdev_ioctl_data_resolve(urb, offsetof(usbdevfs_urb, buffer),
                                           static_cast<gsize>(urbOf(urb)->buffer_length), &error);
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Done> done;
    UmockdevUsbfs::ReapSignal reapable; // what poll says of the node
    // Per queue (an IN or OUT endpoint; 0: control URBs and CLEAR_HALTs), oldest first.
    std::map<uint8_t, std::deque<Pending>> pending;
    std::map<uint8_t, std::deque<uint8_t>> left; // the pipe's events not yet handed out
    // Per endpoint, the places in `left` where the pipe's failed transfers stand, oldest first.
    std::map<uint8_t, std::deque<std::size_t>> failedAt;
    std::map<uint8_t, std::thread> workers;
    std::map<uint8_t, std::pair<uint64_t, uint64_t>> shortNext; // per endpoint: {skip, bytes}
    std::optional<uint8_t> pipe;
    bool pipeTried = false;
    std::map<uint8_t, uint64_t> submitted; // URBs per endpoint
    uint64_t discards = 0;
    std::vector<uint8_t> clearedHalts; // CLEAR_HALT requests, by endpoint
    bool gone = false;
    bool stopping = false;
};

// Mirrors a SimBus onto a testbed: its arrivals and departures become testbed devices and
// uevents, which libusb sees through umockdev's udev.
class Bridge final : public MorvakUsb::BusEventSink {
public:
    Bridge(UMockdevTestbed* testbed, UsbSim::SimBus& bus) : m_testbed(testbed), m_bus(bus)
    {
        for (const auto& entry : bus.devices())
            add(entry.device_id, false);
        bus.attach(this);
    }
    ~Bridge()
    {
        for (const auto& entry : m_bus.devices())
            m_bus.unplug(entry.device_id);
        m_bus.drain();
        m_bus.detach();
        std::lock_guard lock(m_mutex);
        for (auto& node : m_nodes) {
            node->stopWorkers();
            node->handling.drain();
            g_object_unref(node->handler);
        }
    }

    void deviceListEvent(uint32_t event, const morvak_usb_device_list_entry& entry) override
    {
        if (event == MORVAK_USB_DEVICE_ARRIVED)
            add(entry.device_id, true);
        else
            remove(entry.device_id);
    }

    // Waits until the host's event pipe reads the simulated device (its events flow from then).
    bool waitForPipe(uint64_t id)
    {
        std::shared_ptr<Node> node;
        {
            std::lock_guard lock(m_mutex);
            for (auto& n : m_nodes)
                if (n->device->id() == id)
                    node = n;
        }
        return node && node->waitForPipe();
    }

    // URBs submitted on the device's endpoint so far, and the device's DISCARDURB requests.
    std::pair<uint64_t, uint64_t> urbCounts(uint64_t id, uint8_t endpoint)
    {
        std::lock_guard lock(m_mutex);
        for (auto& n : m_nodes)
            if (n->device->id() == id)
                return n->urbCounts(endpoint);
        return {};
    }

    // After skip more IN transfers on the device's endpoint, the next one ends short after bytes.
    // The endpoints the host cleared on the device so far (empty for an unknown id).
    std::vector<uint8_t> clearedHalts(uint64_t id)
    {
        std::lock_guard lock(m_mutex);
        for (auto& n : m_nodes)
            if (n->device->id() == id)
                return n->clearedHaltsSoFar();
        return {};
    }

    bool shortenIn(uint64_t id, uint8_t endpoint, uint64_t skip, uint64_t bytes)
    {
        std::lock_guard lock(m_mutex);
        for (auto& n : m_nodes)
            if (n->device->id() == id) {
                n->shortenIn(endpoint, skip, bytes);
                return true;
            }
        return false;
    }

    // The usbdevfs path of a simulated device.
    static std::string devName(uint64_t id)
    {
        char name[32];
        std::snprintf(name, sizeof name, "/dev/bus/usb/001/%03u", static_cast<unsigned>(id + 1));
        return name;
    }

private:
    // A configuration with interface 0 holding every endpoint the model has.
    static std::vector<guint8> descriptorsOf(UsbSim::SimDevice& device)
    {
        const auto d = device.descriptor();
        std::vector<guint8> endpoints;
        for (uint8_t number = 1; number < 16; ++number) {
            for (uint8_t address : {number, static_cast<uint8_t>(number | 0x80)}) {
                const uint16_t packet = device.model().maxPacketSize(address);
                if (packet != 0)
                    endpoints.insert(
                        endpoints.end(),
                        {7, 5, address, 2, static_cast<guint8>(packet), static_cast<guint8>(packet >> 8), 0});
            }
        }
        const auto total = static_cast<uint16_t>(18 + endpoints.size());
        std::vector<guint8> bytes(d.begin(), d.end());
        bytes.insert(bytes.end(),
                     {9, 2, static_cast<guint8>(total), static_cast<guint8>(total >> 8), 1, 1, 0, 0x80, 50, 9,
                      4, 0, 0, static_cast<guint8>(endpoints.size() / 7), 0xFF, 0, 0, 0});
        bytes.insert(bytes.end(), endpoints.begin(), endpoints.end());
        return bytes;
    }

    void add(uint64_t id, bool announce)
    {
        auto device = m_bus.find(id);
        if (!device || !device->claim())
            return;
        const std::string devnum = std::to_string(id + 1);
        const std::string name = devName(id);
        const auto d = device->descriptor();
        char vendor[8], product[8];
        std::snprintf(vendor, sizeof vendor, "%04x", d[8] | d[9] << 8);
        std::snprintf(product, sizeof product, "%04x", d[10] | d[11] << 8);
        const std::string dev = "189:" + std::to_string(id);
        char busDevnum[8];
        std::snprintf(busDevnum, sizeof busDevnum, "%03u", static_cast<unsigned>(id + 1));
        gchar* sys = umockdev_testbed_add_device(
            m_testbed, "usb", ("1-" + devnum).c_str(), nullptr, "busnum", "1", "devnum", devnum.c_str(),
            "speed", "480", "bConfigurationValue", "1", "idVendor", vendor, "idProduct", product, "dev",
            dev.c_str(), nullptr, "DEVNAME", name.c_str(), "DEVTYPE", "usb_device", "BUSNUM", "001", "DEVNUM",
            busDevnum, nullptr);
        auto descriptors = descriptorsOf(*device);
        umockdev_testbed_set_attribute_binary(m_testbed, sys, "descriptors", descriptors.data(),
                                              descriptors.size());
        auto node = std::make_shared<Node>(device, sys);
        g_free(sys);
        device->attachSink(node.get());
        node->handler = umockdev_ioctl_base_new();
        g_signal_connect(node->handler, "handle-ioctl", G_CALLBACK(&Node::onIoctl), node.get());
        GError* error = nullptr;
        if (!umockdev_testbed_attach_ioctl(m_testbed, name.c_str(), node->handler, &error)) {
            ADD_FAILURE() << "attach_ioctl " << name << ": " << (error ? error->message : "?");
            g_clear_error(&error);
        }
        // The preload redirects the open only where the testbed has a node of that name.
        gchar* root = umockdev_testbed_get_root_dir(m_testbed);
        const std::string path = std::string(root) + name;
        g_free(root);
        g_mkdir_with_parents(path.substr(0, path.rfind('/')).c_str(), 0755);
        if (!node->makeFile(path))
            ADD_FAILURE() << "no FIFO for " << name << ": " << std::strerror(errno);
        if (announce)
            umockdev_testbed_uevent(m_testbed, node->sysPath.c_str(), "add");
        std::lock_guard lock(m_mutex);
        m_nodes.push_back(std::move(node));
    }

    void remove(uint64_t id)
    {
        std::shared_ptr<Node> node;
        {
            std::lock_guard lock(m_mutex);
            for (auto& n : m_nodes)
                if (n->device->id() == id)
                    node = n;
        }
        if (!node)
            return;
        node->unplugged();
        node->device->attachSink(nullptr);
        umockdev_testbed_uevent(m_testbed, node->sysPath.c_str(), "remove");
        // The device's sysfs entry stays, and with it the node's answers: libusb may still have
        // the node open and reap on it until the host closes it, and usbfs answers a removed
        // device's requests (ENODEV) until then. A request to a node the testbed no longer serves
        // is never answered: libusb's event handling would wait inside it for good.
    }

    UMockdevTestbed* m_testbed;
    UsbSim::SimBus& m_bus;
    std::mutex m_mutex;
    std::vector<std::shared_ptr<Node>> m_nodes; // kept until the end: libusb may still hold their fds
};

} // namespace UmockdevSim
