// The production backend of libmorvak-usb: real devices through libusb-1.0.
//
// Threads of the backend:
// - the libusb event thread: runs libusb's event handling (hot-plug notices, the stream's
//   asynchronous transfers) whenever no caller's synchronous transfer does, and wakes only for one
//   of them, at the end of a run of synchronous transfers, or for the destructor's
//   libusb_interrupt_event_handler: an idle process costs no wake-ups (who handles events when, and
//   why every wait ends: libusb_events.h);
// - the dispatch thread: libusb's hot-plug callback only queues; this thread gives the queued
//   arrivals and departures ids, keeps the device list and calls the front's sink, so no sink call
//   runs inside libusb's event handling;
// - one event-pipe delivery thread per open device, from its first pipe enable to its close: the
//   pipe's transfer is asynchronous and waits without a time-out, so the pipe costs no wake-up
//   between events; its completions (on the event thread) queue the events, this thread hands
//   them to the sink, so that the sink may make synchronous transfers.
//
// A command and its reply (bulkWriteRead) go to the bus together and their caller waits once for
// both: one completion wait for the exchange instead of one per transfer.
//
// A bulk or interrupt read asks the device for whole packets; a length that is not a whole number
// of packets goes through a bounce buffer, so a device that sends more than the caller wanted never
// overflows the caller's buffer: the rest is kept and served to the next read on that endpoint. A
// whole number of packets lands in the caller's buffer directly. The stream keeps a ring of
// asynchronous transfers in flight, one per block. FX2 firmware goes to RAM with the CPU held in
// reset (vendor request 0xA0, CPUCS at 0xE600); FX3 firmware goes to the boot loader section by
// section (0xA0 with the address in value/index), then a zero-length 0xA0 to the entry point.
//
// Not verified on real controllers: the tests run libusb against emulated device nodes.
#include "event_pipe.h"
#include "libusb_events.h"
#include "libusb_run_gap.h"
#include "usb_backend.h"

#include "annotated_mutex.h"

#include <libusb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace MorvakUsb {

namespace {

constexpr unsigned kTimeoutMs = MORVAK_USB_TRANSFER_TIMEOUT_MS;
constexpr uint8_t kFirmwareLoad = 0xA0;  // boot ROM / boot loader RAM write
constexpr uint16_t kFx2Cpucs = 0xE600;   // FX2 CPU control register: bit 0 holds the CPU in reset
constexpr uint8_t kFx2Renumerate = 0xA8; // our firmware's request to re-enumerate
constexpr std::size_t kLoadChunk = 4096; // largest RAM write per request
constexpr uint8_t kVendorOut = 0x40;     // bmRequestType: vendor, device, host to device
constexpr uint64_t kStreamMemoryMax = uint64_t {256} << 20;
constexpr uint64_t kLargestTransfer = uint64_t {1} << 30; // a longer write goes in pieces

uint32_t statusOf(int libusbError)
{
    switch (libusbError) {
    case LIBUSB_SUCCESS:
        return MORVAK_USB_SUCCESS;
    case LIBUSB_ERROR_TIMEOUT:
        return MORVAK_USB_STATUS_TIMEOUT;
    case LIBUSB_ERROR_PIPE:
        return MORVAK_USB_STATUS_STALL;
    case LIBUSB_ERROR_NO_DEVICE:
        return MORVAK_USB_STATUS_NO_DEVICE;
    case LIBUSB_ERROR_BUSY:
    case LIBUSB_ERROR_ACCESS:
        return MORVAK_USB_STATUS_BUSY;
    case LIBUSB_ERROR_NO_MEM:
        return MORVAK_USB_STATUS_NO_MEMORY;
    case LIBUSB_ERROR_INVALID_PARAM:
        return MORVAK_USB_STATUS_INVALID_ARGUMENT;
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return MORVAK_USB_STATUS_NOT_SUPPORTED;
    default:
        return MORVAK_USB_STATUS_IO;
    }
}

// How long the event thread stays out of libusb's event handling after a synchronous transfer of
// a run ended: longer than the host's work between the transfers of a measurement, short against
// a device event's own way (tests set it through setLibusbRunGapNs).
std::atomic<int64_t> g_runGapNs {200'000};
// The time-out of a synchronous transfer (tests shorten it through setLibusbTransferTimeoutMs).
std::atomic<unsigned> g_transferTimeoutMs {kTimeoutMs};

timeval timevalOf(int64_t ns)
{
    const int64_t us = std::max<int64_t>(0, ns / 1000);
    return {static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
}

// libusb's event handling, the gap timer (a timerfd) and the event thread's wake-up (an eventfd).
class LibusbLoop final : public EventLoop {
public:
    explicit LibusbLoop(libusb_context* context)
        : m_context(context), m_gapTimer(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)),
          m_wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
    }
    ~LibusbLoop()
    {
        if (m_gapTimer >= 0)
            ::close(m_gapTimer);
        if (m_wake >= 0)
            ::close(m_wake);
    }
    LibusbLoop(const LibusbLoop&) = delete;
    LibusbLoop& operator=(const LibusbLoop&) = delete;

    int64_t nowNs() override
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    bool tryLockEvents() override { return libusb_try_lock_events(m_context) == 0; }
    void unlockEvents() override { libusb_unlock_events(m_context); }
    bool eventHandlingOk() override { return libusb_event_handling_ok(m_context) != 0; }
    int handleEventsLocked(int64_t waitNs) override
    {
        timeval wait = timevalOf(waitNs);
        return libusb_handle_events_locked(m_context, &wait);
    }
    void lockEventWaiters() override { libusb_lock_event_waiters(m_context); }
    void unlockEventWaiters() override { libusb_unlock_event_waiters(m_context); }
    bool eventHandlerActive() override { return libusb_event_handler_active(m_context) != 0; }
    void waitForEvent(int64_t waitNs) override
    {
        timeval wait = timevalOf(waitNs);
        libusb_wait_for_event(m_context, &wait);
    }
    void handleEvents() override
    {
        timeval day {86400, 0}; // libusb's upper bound for one wait, not a poll
        libusb_handle_events_timeout_completed(m_context, &day, nullptr);
    }
    void interruptHandling() override { libusb_interrupt_event_handler(m_context); }
    void armGapTimer(int64_t ns) override
    {
        itimerspec spec {};
        spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        timerfd_settime(m_gapTimer, 0, &spec, nullptr);
    }
    void wake() override
    {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_wake, &one, sizeof one);
    }
    int sleepOut() override
    {
        pollfd fds[2] = {{m_gapTimer, POLLIN, 0}, {m_wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            return errno == EINTR ? 0 : -1;
        int woke = 0;
        uint64_t count = 0;
        if (fds[1].revents != 0) {
            [[maybe_unused]] const ssize_t n = ::read(m_wake, &count, sizeof count);
            woke |= kWoken;
        }
        // An end that set the timer again between the poll and this read took the run-out back.
        if (fds[0].revents != 0 && ::read(m_gapTimer, &count, sizeof count) == sizeof count)
            woke |= kTimerRanOut;
        return woke;
    }
    bool canStayOut() override { return m_gapTimer >= 0 && m_wake >= 0; }

private:
    libusb_context* const m_context;
    const int m_gapTimer; // runs out g_runGapNs after the last synchronous transfer ended
    const int m_wake;     // kick and stop
};

int errorOf(int status)
{
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return LIBUSB_SUCCESS;
    case LIBUSB_TRANSFER_TIMED_OUT:
        return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL:
        return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_OVERFLOW:
        return LIBUSB_ERROR_OVERFLOW;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_ERROR:
    case LIBUSB_TRANSFER_CANCELLED:
        return LIBUSB_ERROR_IO;
    default:
        return LIBUSB_ERROR_OTHER;
    }
}

// A caller's synchronous transfers in flight: one, or a command and its reply (the reply's time-out
// counted from the command's end; a command that fails cancels the reply).
class TransfersInFlight final : public Waited {
public:
    TransfersInFlight(libusb_transfer* const* transfers, int count, unsigned timeoutMs, int64_t nowNs)
        : m_count(count), m_timeoutNs(int64_t {timeoutMs} * 1'000'000)
    {
        for (int i = 0; i < count; ++i) {
            m_transfer[i] = transfers[i];
            m_transfer[i]->callback = &TransfersInFlight::onDone;
            m_transfer[i]->user_data = &m_done[i];
            m_transfer[i]->timeout = 0; // kept here, not by libusb (which would set a timer for each)
        }
        m_deadline[0] = nowNs + m_timeoutNs;
    }

    // Submits them in order; a transfer that fails to go leaves the ones after it unsent. Returns
    // how many went.
    int submit(int* results)
    {
        for (int i = 0; i < m_count; ++i) {
            results[i] = libusb_submit_transfer(m_transfer[i]);
            if (results[i] != LIBUSB_SUCCESS) {
                for (int j = i; j < m_count; ++j)
                    m_done[j].store(true);
                return i;
            }
        }
        return m_count;
    }

    bool finished() override
    {
        for (int i = 0; i < m_count; ++i)
            if (!m_done[i].load(std::memory_order_acquire))
                return false;
        return true;
    }

    int64_t look(int64_t nowNs) override
    {
        int64_t waitNs = int64_t {60} * 1'000'000'000; // libusb's bound for a wait with no deadline
        for (int i = 0; i < m_count; ++i) {
            if (m_done[i].load(std::memory_order_acquire) || m_cancelled[i])
                continue;
            if (i > 0) {
                // The reply: cancelled when the command failed; its time-out runs from the
                // command's end.
                if (!m_done[i - 1].load(std::memory_order_acquire))
                    continue;
                if (m_cancelled[i - 1] || !completed(i - 1)) {
                    cancel(i);
                    continue;
                }
                if (m_deadline[i] == 0)
                    m_deadline[i] = nowNs + m_timeoutNs;
            }
            if (m_timeoutNs == 0)
                continue;
            if (nowNs >= m_deadline[i]) {
                cancel(i); // its end still comes through the events
                m_timedOut[i] = true;
                continue;
            }
            waitNs = std::min(waitNs, m_deadline[i] - nowNs);
        }
        return waitNs;
    }

    void handlingFailed() override
    {
        for (int i = 0; i < m_count; ++i)
            if (!m_done[i].load(std::memory_order_acquire) && !m_cancelled[i])
                cancel(i);
    }

    // Transfer i's outcome as libusb's synchronous calls give it (once finished).
    int result(int i) const
    {
        if (m_timedOut[i] && m_transfer[i]->status == LIBUSB_TRANSFER_CANCELLED)
            return LIBUSB_ERROR_TIMEOUT;
        return errorOf(m_transfer[i]->status);
    }

private:
    static void LIBUSB_CALL onDone(libusb_transfer* transfer)
    {
        static_cast<std::atomic<bool>*>(transfer->user_data)->store(true, std::memory_order_release);
    }

    bool completed(int i) const
    {
        return m_transfer[i]->status == LIBUSB_TRANSFER_COMPLETED
            && m_transfer[i]->actual_length == m_transfer[i]->length;
    }

    void cancel(int i)
    {
        libusb_cancel_transfer(m_transfer[i]);
        m_cancelled[i] = true;
    }

    libusb_transfer* m_transfer[2] = {};
    std::atomic<bool> m_done[2] = {false, false};
    bool m_cancelled[2] = {false, false};
    bool m_timedOut[2] = {false, false};
    int64_t m_deadline[2] = {0, 0};
    int m_count;
    int64_t m_timeoutNs;
};

// libusb's event handling, shared by the event thread and the callers of synchronous transfers
// (the policy: libusb_events.h).
class EventHandling {
public:
    explicit EventHandling(libusb_context* context) : m_loop(context), m_policy(m_loop, g_runGapNs) { }

    // Submits filled transfers (their callbacks and user data are set here; one, or a command and
    // its reply) and returns when they have ended, each with 0 or the libusb error of its end as
    // libusb's synchronous calls give it. A transfer that has not ended by its time-out is
    // cancelled and ends as timed out, with what it had moved, as libusb's own time-out ends it; a
    // command that fails has its reply cancelled. A transfer not submitted (one failed to go before
    // it) gives the submission's error or, behind a failed one, LIBUSB_ERROR_IO.
    void complete(libusb_transfer* const* transfers, int count, int* results)
    {
        const unsigned timeoutMs = g_transferTimeoutMs.load(std::memory_order_relaxed);
        const bool following = m_policy.begin();
        TransfersInFlight inFlight(transfers, count, timeoutMs, m_loop.nowNs());
        const int sent = inFlight.submit(results);
        if (sent > 0) {
            m_policy.submitted(following);
            m_policy.wait(inFlight);
        }
        m_policy.end();
        for (int i = 0; i < sent; ++i)
            results[i] = inFlight.result(i);
        for (int i = sent + 1; i < count; ++i)
            results[i] = LIBUSB_ERROR_IO;
    }

    int complete(libusb_transfer* transfer)
    {
        int result = LIBUSB_ERROR_OTHER;
        complete(&transfer, 1, &result);
        return result;
    }

    void serve() { m_policy.serve(); }
    void kick() { m_policy.kick(); }
    void stop() { m_policy.stop(); }
    uint64_t callerWaits() const { return m_policy.callerWaits(); }

private:
    LibusbLoop m_loop;
    EventPolicy m_policy;
};

// The running backend's event handling, for the test seam.
std::atomic<EventHandling*> g_events {nullptr};

uint32_t le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16
        | static_cast<uint32_t>(p[3]) << 24;
}

class LibusbBackend;

class LibusbDevice final : public Device {
public:
    LibusbDevice(libusb_device_handle* handle, DeviceEventSink& sink, EventHandling& events)
        : m_handle(handle), m_sink(sink), m_events(events), m_packetSizes(packetSizesOf(handle))
    {
    }

    ~LibusbDevice() override
    {
        closeGate();
        if (m_pipeTransfer)
            libusb_free_transfer(m_pipeTransfer); // handed back: closeGate turned the pipe off
        libusb_release_interface(m_handle, 0);
        libusb_close(m_handle);
    }

    // The front closed the handle: no notice reaches its sink from now on.
    void closeGate()
    {
        {
            Morvak::MutexLock lock(m_sinkMutex);
            m_closed = true;
        }
        eventPipeDisable();
        std::thread delivery;
        {
            Morvak::MutexLock lock(m_pipeMutex);
            m_pipeClosing = true;
            if (m_pipeThread.get_id() != std::this_thread::get_id())
                delivery = std::move(m_pipeThread);
        }
        m_pipeChanged.notify_all();
        if (delivery.joinable())
            delivery.join();
        streamStop();
    }

    // The device left the bus: 256 once, waiting transfers end with NO_DEVICE (libusb's own).
    void gone()
    {
        // The front never destroys a device on this thread, so holding the gate cannot deadlock
        // against a close made from inside the notice.
        Morvak::MutexLock lock(m_sinkMutex);
        if (!m_gone.exchange(true) && !m_closed)
            m_sink.deviceEvent(MORVAK_USB_EVENT_DEVICE_REMOVED);
    }

    uint32_t deviceDescriptor(uint8_t (&descriptor)[18]) override
    {
        libusb_device_descriptor d {};
        const int r = libusb_get_device_descriptor(libusb_get_device(m_handle), &d);
        if (r != LIBUSB_SUCCESS)
            return statusOf(r);
        // libusb has converted the words to host order; the copy is little-endian as on the bus.
        const uint8_t bytes[18] = {d.bLength,
                                   d.bDescriptorType,
                                   static_cast<uint8_t>(d.bcdUSB),
                                   static_cast<uint8_t>(d.bcdUSB >> 8),
                                   d.bDeviceClass,
                                   d.bDeviceSubClass,
                                   d.bDeviceProtocol,
                                   d.bMaxPacketSize0,
                                   static_cast<uint8_t>(d.idVendor),
                                   static_cast<uint8_t>(d.idVendor >> 8),
                                   static_cast<uint8_t>(d.idProduct),
                                   static_cast<uint8_t>(d.idProduct >> 8),
                                   static_cast<uint8_t>(d.bcdDevice),
                                   static_cast<uint8_t>(d.bcdDevice >> 8),
                                   d.iManufacturer,
                                   d.iProduct,
                                   d.iSerialNumber,
                                   d.bNumConfigurations};
        std::memcpy(descriptor, bytes, sizeof bytes);
        return MORVAK_USB_SUCCESS;
    }

    uint32_t controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                             uint8_t* data, uint16_t length) override
    {
        if (m_gone)
            return MORVAK_USB_STATUS_NO_DEVICE;
        if (requestType == 0x02 && request == 1 && value == 0 && length == 0) {
            // CLEAR_FEATURE(ENDPOINT_HALT): through the clear-halt call, which resets the host's
            // data toggle of the endpoint too; data kept from the endpoint's longer reads is
            // dropped with the device's FIFO.
            {
                Morvak::MutexLock lock(m_leftMutex);
                m_left.erase(static_cast<uint8_t>(index));
            }
            return statusOf(libusb_clear_halt(m_handle, static_cast<unsigned char>(index)));
        }
        // The setup packet and the data stage in one buffer, as the control transfer carries them.
        std::vector<uint8_t> buffer(LIBUSB_CONTROL_SETUP_SIZE + std::size_t {length});
        libusb_fill_control_setup(buffer.data(), requestType, request, value, index, length);
        const bool in = (requestType & LIBUSB_ENDPOINT_IN) != 0;
        if (!in && length > 0)
            std::memcpy(buffer.data() + LIBUSB_CONTROL_SETUP_SIZE, data, length);
        libusb_transfer* transfer = libusb_alloc_transfer(0);
        if (!transfer)
            return MORVAK_USB_STATUS_NO_MEMORY;
        libusb_fill_control_transfer(transfer, m_handle, buffer.data(), nullptr, nullptr, 0);
        const int r = m_events.complete(transfer);
        if (r == LIBUSB_SUCCESS && in)
            std::memcpy(data, libusb_control_transfer_get_data(transfer),
                        std::min<std::size_t>(length, static_cast<std::size_t>(transfer->actual_length)));
        libusb_free_transfer(transfer);
        return statusOf(r);
    }

    uint32_t bulkRead(uint8_t endpoint, uint8_t* data, uint64_t length) override
    {
        return read(endpoint, data, length, false);
    }
    uint32_t bulkWrite(uint8_t endpoint, const uint8_t* data, uint64_t length) override
    {
        return write(endpoint, data, length, false);
    }
    // The command and its reply go to the bus together; the caller waits once for both. A reply
    // kept from a longer transfer, or a command too long for one transfer, takes the two calls'
    // way (the same outcome).
    uint32_t bulkWriteRead(uint8_t outEndpoint, const uint8_t* out, uint64_t outLength, uint8_t inEndpoint,
                           uint8_t* in, uint64_t inLength) override
    {
        if (m_gone)
            return MORVAK_USB_STATUS_NO_DEVICE;
        if (outLength > kLargestTransfer || hasKept(inEndpoint))
            return Device::bulkWriteRead(outEndpoint, out, outLength, inEndpoint, in, inLength);
        ReadPlan plan;
        if (!planRead(inEndpoint, in, inLength, plan))
            return MORVAK_USB_STATUS_INVALID_ARGUMENT;
        libusb_transfer* transfers[2]
            = {fill(outEndpoint, const_cast<uint8_t*>(out), static_cast<int>(outLength), false),
               fill(inEndpoint, plan.target, static_cast<int>(plan.whole), false)};
        uint32_t status = MORVAK_USB_STATUS_NO_MEMORY;
        if (transfers[0] && transfers[1]) {
            int results[2] = {};
            m_events.complete(transfers, 2, results);
            if (results[0] != LIBUSB_SUCCESS)
                status = statusOf(results[0]);
            else if (transfers[0]->actual_length != transfers[0]->length)
                status = MORVAK_USB_STATUS_IO; // the device took part of the command
            else if (results[1] != LIBUSB_SUCCESS)
                status = statusOf(results[1]);
            else {
                finishRead(inEndpoint, in, inLength, plan, transfers[1]->actual_length);
                status = MORVAK_USB_SUCCESS;
            }
        }
        for (libusb_transfer* t : transfers)
            if (t)
                libusb_free_transfer(t);
        return status;
    }
    uint32_t interruptRead(uint8_t endpoint, uint8_t* data, uint64_t length) override
    {
        return read(endpoint, data, length, true);
    }
    uint32_t interruptWrite(uint8_t endpoint, const uint8_t* data, uint64_t length) override
    {
        return write(endpoint, data, length, true);
    }

    uint32_t eventPipeEnable(uint8_t endpoint) override
    {
        Morvak::MutexLock lock(m_pipeMutex);
        if (m_pipeOn)
            return MORVAK_USB_STATUS_WRONG_STATE;
        if (m_gone)
            return MORVAK_USB_STATUS_NO_DEVICE;
        if (packetSize(endpoint) <= 0)
            return MORVAK_USB_STATUS_INVALID_ARGUMENT;
        if (!m_pipeTransfer && !(m_pipeTransfer = libusb_alloc_transfer(0)))
            return MORVAK_USB_STATUS_NO_MEMORY;
        // No time-out: the transfer waits for the device's next event however long it takes, and a
        // disable cancels it.
        libusb_fill_interrupt_transfer(m_pipeTransfer, m_handle, endpoint, m_pipeBuffer.data(),
                                       static_cast<int>(m_pipeBuffer.size()), &LibusbDevice::onPipeDone, this,
                                       0);
        const int r = libusb_submit_transfer(m_pipeTransfer);
        if (r != LIBUSB_SUCCESS)
            return statusOf(r);
        m_pipeInFlight = true;
        m_pipeOn = true;
        m_pipeFailures.reset();
        m_pipeEndpoint = endpoint;
        if (!m_pipeThread.joinable())
            m_pipeThread = std::thread([this] { deliverPipeEvents(); });
        return MORVAK_USB_SUCCESS;
    }

    uint32_t eventPipeDisable() override
    {
        Morvak::MutexLock lock(m_pipeMutex);
        if (!m_pipeOn)
            return MORVAK_USB_STATUS_WRONG_STATE;
        m_pipeOn = false;
        m_pipeEvents.clear();
        if (m_pipeInFlight) {
            libusb_cancel_transfer(m_pipeTransfer);
            m_events.kick();
        }
        // The event thread hands the cancelled transfer back (a device that left ends it as well),
        // and a delivery that is running ends, unless this is called from inside it: no event
        // starts after this.
        const bool inside = m_pipeThread.get_id() == std::this_thread::get_id();
        lock.wait(m_pipeChanged, [&] { return !m_pipeInFlight && (inside || !m_pipeDelivering); });
        return MORVAK_USB_SUCCESS;
    }

    uint32_t streamStart(uint8_t endpoint, uint64_t blockSize, uint64_t blockCount) override;
    uint32_t streamStop() override;
    void endStream(Morvak::MutexLock& lock);
    uint32_t streamMemorySizeMax(uint64_t& size) override
    {
        size = kStreamMemoryMax;
        return MORVAK_USB_SUCCESS;
    }
    uint32_t streamRateMax(uint64_t& bytesPerSecond) override
    {
        switch (libusb_get_device_speed(libusb_get_device(m_handle))) {
        case LIBUSB_SPEED_SUPER:
        case LIBUSB_SPEED_SUPER_PLUS:
            bytesPerSecond = 400'000'000;
            break;
        case LIBUSB_SPEED_HIGH:
            bytesPerSecond = 40'000'000;
            break;
        default:
            bytesPerSecond = 1'000'000;
            break;
        }
        return MORVAK_USB_SUCCESS;
    }
    uint32_t streamLock(uint8_t*& data, uint64_t& size) override;
    uint32_t streamUnlock() override;

    uint32_t maxPacketSize(uint8_t endpoint, uint16_t& size) override
    {
        const int r = packetSize(endpoint);
        if (r <= 0)
            return MORVAK_USB_STATUS_INVALID_ARGUMENT;
        size = static_cast<uint16_t>(r);
        return MORVAK_USB_SUCCESS;
    }

    // A pipe reset (morvak_usb.h): every endpoint of interface 0 has its halt and data toggle
    // cleared and the data kept for later reads dropped, except the running stream's endpoint and
    // the event pipe's, whose transfers stay in flight. The device stays enumerated (never a port
    // reset).
    uint32_t fx2Reset() override
    {
        if (m_gone)
            return MORVAK_USB_STATUS_NO_DEVICE;
        {
            Morvak::MutexLock lock(m_leftMutex);
            m_left.clear();
        }
        int streamEndpoint = -1;
        int pipeEndpoint = -1;
        {
            Morvak::MutexLock lock(m_streamMutex);
            if (m_streaming)
                streamEndpoint = m_streamEndpoint;
        }
        {
            Morvak::MutexLock lock(m_pipeMutex);
            if (m_pipeOn)
                pipeEndpoint = m_pipeEndpoint;
        }
        libusb_config_descriptor* config = nullptr;
        if (libusb_get_active_config_descriptor(libusb_get_device(m_handle), &config) != LIBUSB_SUCCESS)
            return MORVAK_USB_STATUS_IO;
        uint32_t status = MORVAK_USB_SUCCESS;
        if (config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0) {
            const libusb_interface_descriptor& alt = config->interface[0].altsetting[0];
            for (uint8_t i = 0; i < alt.bNumEndpoints && status == MORVAK_USB_SUCCESS; ++i) {
                const uint8_t endpoint = alt.endpoint[i].bEndpointAddress;
                if (endpoint != streamEndpoint && endpoint != pipeEndpoint)
                    status = statusOf(libusb_clear_halt(m_handle, endpoint));
            }
        }
        libusb_free_config_descriptor(config);
        return status;
    }

    uint32_t fx2Renumerate() override
    {
        return controlTransfer(kVendorOut, kFx2Renumerate, 0, 0, nullptr, 0);
    }

    uint32_t fx2LoadFirmware(const uint8_t* image, uint64_t size) override
    {
        if (size > 16384)
            return MORVAK_USB_STATUS_INVALID_ARGUMENT;
        uint8_t reset = 1;
        uint32_t status = ramWrite(kFx2Cpucs, 0, &reset, 1);
        for (uint64_t at = 0; status == MORVAK_USB_SUCCESS && at < size; at += kLoadChunk) {
            const auto n = static_cast<uint16_t>(std::min<uint64_t>(kLoadChunk, size - at));
            status = ramWrite(static_cast<uint16_t>(at), 0, image + at, n);
        }
        if (status != MORVAK_USB_SUCCESS)
            return status == MORVAK_USB_STATUS_STALL ? MORVAK_USB_STATUS_NOT_SUPPORTED : status;
        reset = 0;
        // The CPU starts and the device re-enumerates; it may be gone before the status stage.
        const uint32_t run = ramWrite(kFx2Cpucs, 0, &reset, 1);
        return run == MORVAK_USB_STATUS_NO_DEVICE || run == MORVAK_USB_STATUS_IO ? MORVAK_USB_SUCCESS : run;
    }

    uint32_t fx3LoadFirmware(const uint8_t* image, uint64_t size) override
    {
        if (size < 8 || image[0] != 'C' || image[1] != 'Y' || image[3] != 0xB0)
            return MORVAK_USB_STATUS_INVALID_ARGUMENT;
        // Check the whole image before anything is written.
        uint64_t at = 4;
        uint32_t sum = 0;
        uint32_t entry = 0;
        for (;;) {
            if (size - at < 8)
                return MORVAK_USB_STATUS_INVALID_ARGUMENT;
            const uint64_t words = le32(image + at);
            const uint32_t address = le32(image + at + 4);
            at += 8;
            if (words == 0) {
                entry = address;
                break;
            }
            if ((size - at) / 4 < words)
                return MORVAK_USB_STATUS_INVALID_ARGUMENT;
            for (uint64_t w = 0; w < words; ++w)
                sum += le32(image + at + 4 * w);
            at += 4 * words;
        }
        if (size - at < 4 || le32(image + at) != sum)
            return MORVAK_USB_STATUS_INVALID_ARGUMENT;
        at = 4;
        for (;;) {
            const uint64_t bytes = 4 * uint64_t {le32(image + at)};
            uint32_t address = le32(image + at + 4);
            at += 8;
            if (bytes == 0)
                break;
            for (uint64_t done = 0; done < bytes; done += kLoadChunk) {
                const auto n = static_cast<uint16_t>(std::min<uint64_t>(kLoadChunk, bytes - done));
                const uint32_t status = ramWrite(static_cast<uint16_t>(address),
                                                 static_cast<uint16_t>(address >> 16), image + at + done, n);
                if (status != MORVAK_USB_SUCCESS)
                    return status == MORVAK_USB_STATUS_STALL ? MORVAK_USB_STATUS_NOT_SUPPORTED : status;
                address += n;
            }
            at += bytes;
        }
        const uint32_t jump
            = ramWrite(static_cast<uint16_t>(entry), static_cast<uint16_t>(entry >> 16), nullptr, 0);
        return jump == MORVAK_USB_STATUS_NO_DEVICE || jump == MORVAK_USB_STATUS_IO ? MORVAK_USB_SUCCESS
                                                                                   : jump;
    }

private:
    struct Block {
        libusb_transfer* transfer = nullptr;
        std::vector<uint8_t> data;
        enum class State { Idle, InFlight, Full, Locked } state = State::Idle;
    };

    uint32_t ramWrite(uint16_t value, uint16_t index, const uint8_t* data, uint16_t length)
    {
        return controlTransfer(kVendorOut, kFirmwareLoad, value, index, const_cast<uint8_t*>(data), length);
    }

    libusb_transfer* fill(uint8_t endpoint, uint8_t* data, int length, bool interrupt)
    {
        libusb_transfer* t = libusb_alloc_transfer(0);
        if (!t)
            return nullptr;
        if (interrupt)
            libusb_fill_interrupt_transfer(t, m_handle, endpoint, data, length, nullptr, nullptr, 0);
        else
            libusb_fill_bulk_transfer(t, m_handle, endpoint, data, length, nullptr, nullptr, 0);
        return t;
    }

    int transfer(uint8_t endpoint, uint8_t* data, int length, int* actual, bool interrupt)
    {
        *actual = 0;
        libusb_transfer* t = fill(endpoint, data, length, interrupt);
        if (!t)
            return LIBUSB_ERROR_NO_MEM;
        const int r = m_events.complete(t);
        *actual = t->actual_length;
        libusb_free_transfer(t);
        return r;
    }

    // The rest of a longer device transfer comes first: true when some was kept for the endpoint
    // (and has been served).
    bool serveKept(uint8_t endpoint, uint8_t* data, uint64_t length)
    {
        Morvak::MutexLock lock(m_leftMutex);
        const auto it = m_left.find(endpoint);
        if (it == m_left.end() || it->second.empty())
            return false;
        auto& left = it->second;
        const auto n = static_cast<std::size_t>(std::min<uint64_t>(length, left.size()));
        std::copy_n(left.begin(), n, data);
        left.erase(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(n));
        return true;
    }

    // A read asks the device for whole packets: into the caller's buffer when the length is a whole
    // number of them (the device cannot send more than asked), else into a bounce buffer whose
    // rest beyond the length is kept for the next read.
    struct ReadPlan {
        uint64_t whole = 0;
        std::vector<uint8_t> bounce;
        uint8_t* target = nullptr;
    };
    bool hasKept(uint8_t endpoint)
    {
        Morvak::MutexLock lock(m_leftMutex);
        const auto it = m_left.find(endpoint);
        return it != m_left.end() && !it->second.empty();
    }
    bool planRead(uint8_t endpoint, uint8_t* data, uint64_t length, ReadPlan& plan)
    {
        const int packet = std::max(1, packetSize(endpoint));
        plan.whole = (length + static_cast<uint64_t>(packet) - 1) / static_cast<uint64_t>(packet)
            * static_cast<uint64_t>(packet);
        if (plan.whole > static_cast<uint64_t>(INT32_MAX))
            return false;
        if (plan.whole != length)
            plan.bounce.resize(static_cast<std::size_t>(plan.whole));
        plan.target = plan.bounce.empty() ? data : plan.bounce.data();
        return true;
    }
    void finishRead(uint8_t endpoint, uint8_t* data, uint64_t length, const ReadPlan& plan, int actual)
    {
        if (plan.bounce.empty())
            return;
        const auto got = static_cast<uint64_t>(actual);
        std::copy_n(plan.bounce.begin(), std::min(got, length), data);
        if (got > length) {
            Morvak::MutexLock lock(m_leftMutex);
            auto& left = m_left[endpoint];
            left.insert(left.end(), plan.bounce.begin() + static_cast<std::ptrdiff_t>(length),
                        plan.bounce.begin() + static_cast<std::ptrdiff_t>(got));
        }
    }

    uint32_t read(uint8_t endpoint, uint8_t* data, uint64_t length, bool interrupt)
    {
        if (m_gone)
            return MORVAK_USB_STATUS_NO_DEVICE;
        if (serveKept(endpoint, data, length))
            return MORVAK_USB_SUCCESS;
        ReadPlan plan;
        if (!planRead(endpoint, data, length, plan))
            return MORVAK_USB_STATUS_INVALID_ARGUMENT;
        int actual = 0;
        const int r = transfer(endpoint, plan.target, static_cast<int>(plan.whole), &actual, interrupt);
        // A read that timed out fails whatever it had moved: the device did not complete it.
        if (r != LIBUSB_SUCCESS)
            return statusOf(r);
        finishRead(endpoint, data, length, plan, actual);
        return MORVAK_USB_SUCCESS;
    }

    uint32_t write(uint8_t endpoint, const uint8_t* data, uint64_t length, bool interrupt)
    {
        if (m_gone)
            return MORVAK_USB_STATUS_NO_DEVICE;
        uint64_t done = 0;
        while (done < length) {
            const int n = static_cast<int>(std::min<uint64_t>(length - done, kLargestTransfer));
            int actual = 0;
            const int r = transfer(endpoint, const_cast<uint8_t*>(data + done), n, &actual, interrupt);
            if (r != LIBUSB_SUCCESS)
                return statusOf(r);
            done += static_cast<uint64_t>(actual);
        }
        return MORVAK_USB_SUCCESS;
    }

    // On the event thread: queues the transfer's events (or, for a transfer that failed, the report
    // of its lost messages) and sends it out again while the pipe is on; a device that left or a
    // cancel ends it.
    static void LIBUSB_CALL onPipeDone(libusb_transfer* transfer)
    {
        auto* self = static_cast<LibusbDevice*>(transfer->user_data);
        Morvak::MutexLock lock(self->m_pipeMutex);
        self->m_pipeInFlight = false;
        if (self->m_pipeOn) {
            const bool ended = transfer->status == LIBUSB_TRANSFER_NO_DEVICE
                || transfer->status == LIBUSB_TRANSFER_CANCELLED;
            if (transfer->status == LIBUSB_TRANSFER_COMPLETED
                || transfer->status == LIBUSB_TRANSFER_OVERFLOW) {
                self->m_pipeFailures.completed();
                decodeEventPipe(transfer->buffer, static_cast<std::size_t>(transfer->actual_length),
                                [self](uint32_t value) { self->m_pipeEvents.push_back(value); });
            } else if (!ended && self->m_pipeFailures.failed()) {
                self->m_pipeEvents.push_back(MORVAK_USB_EVENT_PIPE_TRANSFER_FAILED);
            }
            if (!ended)
                self->m_pipeInFlight = libusb_submit_transfer(transfer) == LIBUSB_SUCCESS;
        }
        // Under the lock: once a disable sees the transfer back, the device may go.
        self->m_pipeChanged.notify_all();
    }

    // The delivery thread: hands the queued events to the sink, in order, while the pipe is on.
    void deliverPipeEvents()
    {
        Morvak::MutexLock lock(m_pipeMutex);
        for (;;) {
            lock.wait(m_pipeChanged, [this] { return m_pipeClosing || (m_pipeOn && !m_pipeEvents.empty()); });
            if (m_pipeClosing)
                return;
            const uint32_t value = m_pipeEvents.front();
            m_pipeEvents.pop_front();
            m_pipeDelivering = true;
            lock.unlock();
            m_sink.deviceEvent(value);
            lock.lock();
            m_pipeDelivering = false;
            m_pipeChanged.notify_all();
        }
    }

    static void LIBUSB_CALL onBlockDone(libusb_transfer* transfer)
    {
        auto* self = static_cast<LibusbDevice*>(transfer->user_data);
        Morvak::MutexLock lock(self->m_streamMutex);
        for (std::size_t i = 0; i < self->m_blocks.size(); ++i) {
            Block& b = self->m_blocks[i];
            if (b.transfer != transfer)
                continue;
            b.state = Block::State::Idle;
            if (!self->m_streaming || self->m_broken)
                continue;
            if (transfer->status != LIBUSB_TRANSFER_COMPLETED) {
                // A failed transfer leaves a gap in the data as a short one does: no block after
                // it is handed out (a cancel is a stop, not a gap).
                if (transfer->status != LIBUSB_TRANSFER_CANCELLED)
                    self->m_broken = true;
                continue;
            }
            if (transfer->actual_length != transfer->length) {
                // A short packet ended the transfer: the block is not whole, and the blocks in
                // flight behind it no longer start where a block should. The stream ends here;
                // the blocks filled before are still handed out.
                self->m_broken = true;
                continue;
            }
            b.state = Block::State::Full;
            self->m_full.push_back(i);
        }
        self->m_streamChanged.notify_all();
    }

    uint32_t submit(Block& b)
    {
        b.state = Block::State::InFlight;
        const int r = libusb_submit_transfer(b.transfer);
        if (r != LIBUSB_SUCCESS) {
            b.state = Block::State::Idle;
            return statusOf(r);
        }
        return MORVAK_USB_SUCCESS;
    }

    // Every endpoint's wMaxPacketSize in the active configuration, by endpoint number (IN ones
    // from 16 on), 0 for none: read once at the open, because libusb reads the active
    // configuration's number from sysfs (an open, reads and a close) at every look, and a read
    // plans its packets at every transfer. The configuration stays while the handle is open (the
    // backend never sets another; a firmware load re-enumerates as a new device).
    using PacketSizes = std::array<uint16_t, 32>;
    static PacketSizes packetSizesOf(libusb_device_handle* handle)
    {
        PacketSizes sizes {};
        libusb_config_descriptor* config = nullptr;
        if (libusb_get_active_config_descriptor(libusb_get_device(handle), &config) != LIBUSB_SUCCESS)
            return sizes;
        // The first one of an address counts, as libusb's own look finds it.
        std::array<bool, 32> seen {};
        for (uint8_t i = 0; i < config->bNumInterfaces; ++i) {
            const libusb_interface& interface = config->interface[i];
            for (int a = 0; a < interface.num_altsetting; ++a) {
                const libusb_interface_descriptor& alt = interface.altsetting[a];
                for (uint8_t e = 0; e < alt.bNumEndpoints; ++e) {
                    const uint8_t address = alt.endpoint[e].bEndpointAddress;
                    const std::size_t at = (address & 0x0F) + ((address & 0x80) ? 16 : 0);
                    if (!seen[at]) {
                        seen[at] = true;
                        sizes[at] = alt.endpoint[e].wMaxPacketSize;
                    }
                }
            }
        }
        libusb_free_config_descriptor(config);
        return sizes;
    }
    // The endpoint's wMaxPacketSize, 0 when the configuration has no such endpoint.
    int packetSize(uint8_t endpoint) const
    {
        if ((endpoint & 0x70) != 0)
            return 0;
        return m_packetSizes[(endpoint & 0x0F) + ((endpoint & 0x80) ? 16 : 0)];
    }

    libusb_device_handle* m_handle;
    DeviceEventSink& m_sink;
    EventHandling& m_events;
    const PacketSizes m_packetSizes;
    std::atomic<bool> m_gone {false};
    Morvak::Mutex m_sinkMutex; // the removal notice against closing
    bool m_closed = false;

    Morvak::Mutex m_leftMutex;
    std::map<uint8_t, std::deque<uint8_t>> m_left; // per endpoint: the rest of longer transfers

    Morvak::Mutex m_pipeMutex;
    std::condition_variable m_pipeChanged;
    bool m_pipeOn = false;
    uint8_t m_pipeEndpoint = 0;    // while m_pipeOn
    bool m_pipeInFlight = false;   // the pipe's transfer is with libusb
    bool m_pipeDelivering = false; // the delivery thread is in the sink
    bool m_pipeClosing = false;    // the device closes: the delivery thread ends
    libusb_transfer* m_pipeTransfer = nullptr;
    std::array<uint8_t, 512> m_pipeBuffer {};
    std::deque<uint32_t> m_pipeEvents; // decoded, not yet delivered
    PipeFailures m_pipeFailures;       // under m_pipeMutex
    std::thread m_pipeThread;

    Morvak::Mutex m_streamMutex;
    std::condition_variable m_streamChanged;
    bool m_streaming = false;
    std::vector<Block> m_blocks;
    std::deque<std::size_t> m_full; // blocks in the order they filled
    bool m_broken = false;          // a transfer ended short: no block after it is handed out
    std::size_t m_locked = SIZE_MAX;
    uint8_t m_streamEndpoint = 0; // while m_streaming
};

uint32_t LibusbDevice::streamStart(uint8_t endpoint, uint64_t blockSize, uint64_t blockCount)
{
    Morvak::MutexLock lock(m_streamMutex);
    if (m_streaming)
        return MORVAK_USB_STATUS_WRONG_STATE;
    if (m_gone)
        return MORVAK_USB_STATUS_NO_DEVICE;
    if (blockSize == 0 || blockCount == 0 || blockSize > kStreamMemoryMax / blockCount
        || blockSize > static_cast<uint64_t>(INT32_MAX))
        return MORVAK_USB_STATUS_INVALID_ARGUMENT;
    m_blocks.resize(static_cast<std::size_t>(blockCount));
    m_full.clear();
    m_locked = SIZE_MAX;
    m_broken = false;
    m_streaming = true;
    m_streamEndpoint = endpoint;
    // A start that fails part-way is undone whole: the transfers that went are cancelled and
    // waited for, every one is freed, and no stream runs.
    uint32_t status = MORVAK_USB_SUCCESS;
    for (Block& b : m_blocks) {
        b.data.resize(static_cast<std::size_t>(blockSize));
        b.transfer = libusb_alloc_transfer(0);
        if (!b.transfer) {
            status = MORVAK_USB_STATUS_NO_MEMORY;
            break;
        }
        libusb_fill_bulk_transfer(b.transfer, m_handle, endpoint, b.data.data(), static_cast<int>(blockSize),
                                  &LibusbDevice::onBlockDone, this, 0);
    }
    for (std::size_t i = 0; status == MORVAK_USB_SUCCESS && i < m_blocks.size(); ++i)
        status = submit(m_blocks[i]);
    if (status != MORVAK_USB_SUCCESS)
        endStream(lock);
    return status;
}

// Caller holds m_streamMutex (through lock) with a stream marked running: cancels its transfers in
// flight, waits until the event handling has handed every one back, frees them; no stream runs.
void LibusbDevice::endStream(Morvak::MutexLock& lock)
{
    m_streaming = false;
    for (Block& b : m_blocks)
        if (b.state == Block::State::InFlight)
            libusb_cancel_transfer(b.transfer);
    m_events.kick();
    lock.wait(m_streamChanged, [this] {
        return std::none_of(m_blocks.begin(), m_blocks.end(),
                            [](const Block& b) { return b.state == Block::State::InFlight; });
    });
    for (Block& b : m_blocks)
        if (b.transfer)
            libusb_free_transfer(b.transfer);
    m_blocks.clear();
    m_full.clear();
    m_locked = SIZE_MAX;
}

uint32_t LibusbDevice::streamStop()
{
    Morvak::MutexLock lock(m_streamMutex);
    if (!m_streaming)
        return MORVAK_USB_STATUS_WRONG_STATE;
    endStream(lock);
    return MORVAK_USB_SUCCESS;
}

uint32_t LibusbDevice::streamLock(uint8_t*& data, uint64_t& size)
{
    Morvak::MutexLock lock(m_streamMutex);
    if (m_locked != SIZE_MAX)
        return MORVAK_USB_STATUS_WRONG_STATE;
    data = nullptr;
    size = 0;
    if (!m_streaming)
        return MORVAK_USB_SUCCESS;
    if (m_full.empty())
        return m_broken ? MORVAK_USB_STATUS_IO : MORVAK_USB_SUCCESS;
    m_locked = m_full.front();
    m_full.pop_front();
    Block& b = m_blocks[m_locked];
    b.state = Block::State::Locked;
    data = b.data.data();
    size = b.data.size();
    return MORVAK_USB_SUCCESS;
}

uint32_t LibusbDevice::streamUnlock()
{
    Morvak::MutexLock lock(m_streamMutex);
    if (m_locked == SIZE_MAX)
        return MORVAK_USB_STATUS_WRONG_STATE;
    Block& b = m_blocks[m_locked];
    m_locked = SIZE_MAX;
    if (m_broken) {
        b.state = Block::State::Idle;
        return MORVAK_USB_SUCCESS;
    }
    return submit(b); // back into the ring
}

class LibusbBackend final : public Backend {
public:
    LibusbBackend()
    {
        if (libusb_init(&m_context) != LIBUSB_SUCCESS)
            m_context = nullptr;
        if (m_context) {
            m_events = std::make_unique<EventHandling>(m_context);
            g_events = m_events.get();
            // Sleeps until libusb has something to do: a hot-plug notice, a transfer that ended or
            // timed out (libusb arms its own timer for the earliest time-out and takes it into
            // account here), or the wake-up of the destructor.
            m_eventThread = std::thread([this] { m_events->serve(); });
        }
    }

    ~LibusbBackend() override
    {
        stop();
        if (m_events) {
            EventHandling* ours = m_events.get();
            g_events.compare_exchange_strong(ours, nullptr);
            m_events->stop();
        }
        if (m_eventThread.joinable())
            m_eventThread.join();
        Morvak::MutexLock lock(m_mutex);
        for (auto* devices : {&m_known, &m_leaving}) {
            for (auto& [id, known] : *devices)
                libusb_unref_device(known.device);
            devices->clear();
        }
        if (m_context)
            libusb_exit(m_context);
    }

    uint32_t start(BusEventSink& sink) override
    {
        if (!m_context)
            return MORVAK_USB_STATUS_IO;
        {
            Morvak::MutexLock lock(m_mutex);
            m_sink = &sink;
            m_stopping = false;
        }
        updateDeviceList();
        m_dispatch = std::thread([this] { dispatch(); });
        if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
            libusb_hotplug_register_callback(
                m_context,
                static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED
                                                  | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
                static_cast<libusb_hotplug_flag>(0), LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                LIBUSB_HOTPLUG_MATCH_ANY, &LibusbBackend::onHotplug, this, &m_hotplug);
            m_hasHotplug = true;
        }
        return MORVAK_USB_SUCCESS;
    }

    void stop() override
    {
        if (m_hasHotplug) {
            libusb_hotplug_deregister_callback(m_context, m_hotplug);
            m_hasHotplug = false;
        }
        {
            Morvak::MutexLock lock(m_mutex);
            m_stopping = true;
        }
        m_queueChanged.notify_all();
        if (m_dispatch.joinable())
            m_dispatch.join();
        Morvak::MutexLock lock(m_mutex);
        for (auto& [device, event] : m_queue)
            libusb_unref_device(device);
        m_queue.clear();
        m_sink = nullptr;
    }

    // Adds the devices that appeared and drops the ones that left since the last look. While
    // hot-plug notices come, a device that the rescan meets before its notice has been handed on
    // is still told by the dispatch thread when the notice comes: the rescan takes nothing away
    // from the list's events, and the dispatch tells no change twice.
    uint32_t updateDeviceList() override
    {
        if (!m_context)
            return MORVAK_USB_STATUS_IO;
        // The dispatch thread hands on no notice while the list is read and merged, so every
        // notice it has handed on was for a change that the list read here already shows.
        Morvak::MutexLock lock(m_mutex);
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(m_context, &list);
        if (n < 0)
            return statusOf(static_cast<int>(n));
        const bool notices = m_hasHotplug.load();
        std::map<uint64_t, Known> next;
        for (ssize_t i = 0; i < n; ++i) {
            uint64_t id = idOf(list[i]);
            if (id == 0) {
                id = addKnown(list[i], next);
                next.at(id).announced = !notices; // its arrival notice is on its way
            } else {
                next.emplace(id, m_known.at(id));
                m_known.erase(id);
            }
        }
        for (auto& [id, known] : m_known) {
            if (notices)
                m_leaving.emplace(id, known); // its departure notice is on its way
            else
                libusb_unref_device(known.device);
        }
        m_known.swap(next);
        libusb_free_device_list(list, 1);
        return MORVAK_USB_SUCCESS;
    }

    uint32_t deviceList(std::vector<morvak_usb_device_list_entry>& devices) override
    {
        Morvak::MutexLock lock(m_mutex);
        devices.clear();
        for (const auto& [id, known] : m_known)
            devices.push_back(known.entry);
        return MORVAK_USB_SUCCESS;
    }

    uint32_t open(uint64_t deviceId, DeviceEventSink& sink, std::unique_ptr<Device>& device) override
    {
        libusb_device* usb = nullptr;
        {
            Morvak::MutexLock lock(m_mutex);
            auto it = m_known.find(deviceId);
            if (it == m_known.end())
                return MORVAK_USB_STATUS_NO_DEVICE;
            if (!it->second.open.expired())
                return MORVAK_USB_STATUS_BUSY;
            usb = libusb_ref_device(it->second.device);
        }
        libusb_device_handle* handle = nullptr;
        int r = libusb_open(usb, &handle);
        libusb_unref_device(usb);
        if (r != LIBUSB_SUCCESS)
            return statusOf(r);
        libusb_set_auto_detach_kernel_driver(handle, 1);
        r = libusb_claim_interface(handle, 0);
        if (r != LIBUSB_SUCCESS && r != LIBUSB_ERROR_NOT_FOUND) {
            libusb_close(handle);
            return statusOf(r);
        }
        auto opened = std::make_shared<LibusbDevice>(handle, sink, *m_events);
        Morvak::MutexLock lock(m_mutex);
        auto it = m_known.find(deviceId);
        if (it == m_known.end())
            return MORVAK_USB_STATUS_NO_DEVICE; // left meanwhile; opened closes on the way out
        it->second.open = opened;
        device = std::make_unique<OpenDevice>(std::move(opened));
        return MORVAK_USB_SUCCESS;
    }

private:
    struct Known {
        libusb_device* device = nullptr; // one reference held
        morvak_usb_device_list_entry entry {};
        std::weak_ptr<LibusbDevice> open;
        bool announced = true; // false: found by a rescan, its arrival notice not yet handed on
    };

    // What the front holds. The dispatch thread may hold the device a moment longer to tell it
    // that it left; the device's own gate keeps that notice from reaching a closed handle.
    class OpenDevice final : public Device {
    public:
        explicit OpenDevice(std::shared_ptr<LibusbDevice> device) : m_device(std::move(device)) { }
        ~OpenDevice() override { m_device->closeGate(); }
        uint32_t deviceDescriptor(uint8_t (&d)[18]) override { return m_device->deviceDescriptor(d); }
        uint32_t controlTransfer(uint8_t t, uint8_t r, uint16_t v, uint16_t i, uint8_t* d,
                                 uint16_t l) override
        {
            return m_device->controlTransfer(t, r, v, i, d, l);
        }
        uint32_t bulkRead(uint8_t e, uint8_t* d, uint64_t l) override { return m_device->bulkRead(e, d, l); }
        uint32_t bulkWrite(uint8_t e, const uint8_t* d, uint64_t l) override
        {
            return m_device->bulkWrite(e, d, l);
        }
        uint32_t bulkWriteRead(uint8_t oe, const uint8_t* o, uint64_t ol, uint8_t ie, uint8_t* i,
                               uint64_t il) override
        {
            return m_device->bulkWriteRead(oe, o, ol, ie, i, il);
        }
        uint32_t interruptRead(uint8_t e, uint8_t* d, uint64_t l) override
        {
            return m_device->interruptRead(e, d, l);
        }
        uint32_t interruptWrite(uint8_t e, const uint8_t* d, uint64_t l) override
        {
            return m_device->interruptWrite(e, d, l);
        }
        uint32_t eventPipeEnable(uint8_t e) override { return m_device->eventPipeEnable(e); }
        uint32_t eventPipeDisable() override { return m_device->eventPipeDisable(); }
        uint32_t streamStart(uint8_t e, uint64_t s, uint64_t c) override
        {
            return m_device->streamStart(e, s, c);
        }
        uint32_t streamStop() override { return m_device->streamStop(); }
        uint32_t streamMemorySizeMax(uint64_t& s) override { return m_device->streamMemorySizeMax(s); }
        uint32_t streamRateMax(uint64_t& r) override { return m_device->streamRateMax(r); }
        uint32_t streamLock(uint8_t*& d, uint64_t& s) override { return m_device->streamLock(d, s); }
        uint32_t streamUnlock() override { return m_device->streamUnlock(); }
        uint32_t maxPacketSize(uint8_t e, uint16_t& s) override { return m_device->maxPacketSize(e, s); }
        uint32_t fx2Reset() override { return m_device->fx2Reset(); }
        uint32_t fx2Renumerate() override { return m_device->fx2Renumerate(); }
        uint32_t fx2LoadFirmware(const uint8_t* i, uint64_t s) override
        {
            return m_device->fx2LoadFirmware(i, s);
        }
        uint32_t fx3LoadFirmware(const uint8_t* i, uint64_t s) override
        {
            return m_device->fx3LoadFirmware(i, s);
        }

    private:
        std::shared_ptr<LibusbDevice> m_device;
    };

    // Called inside libusb's event handling: only queues.
    static int LIBUSB_CALL onHotplug(libusb_context*, libusb_device* device, libusb_hotplug_event event,
                                     void* user)
    {
        auto* self = static_cast<LibusbBackend*>(user);
        {
            Morvak::MutexLock lock(self->m_mutex);
            if (self->m_stopping)
                return 0;
            self->m_queue.emplace_back(libusb_ref_device(device), event);
        }
        self->m_queueChanged.notify_all();
        return 0;
    }

    void dispatch()
    {
        Morvak::MutexLock lock(m_mutex);
        for (;;) {
            lock.wait(m_queueChanged, [this] { return m_stopping || !m_queue.empty(); });
            if (m_stopping)
                return;
            auto [device, event] = m_queue.front();
            m_queue.pop_front();
            morvak_usb_device_list_entry entry {};
            uint32_t listEvent = 0;
            std::shared_ptr<LibusbDevice> left;
            if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) {
                uint64_t id = idOf(device);
                if (id == 0)
                    id = addKnown(device, m_known);
                else if (m_known.at(id).announced)
                    id = 0; // told already
                if (id != 0) {
                    m_known.at(id).announced = true;
                    entry = m_known.at(id).entry;
                    listEvent = MORVAK_USB_DEVICE_ARRIVED;
                }
            } else {
                std::map<uint64_t, Known>* from = &m_known;
                uint64_t id = idOf(device);
                if (id == 0) {
                    from = &m_leaving;
                    for (const auto& [leaving, known] : m_leaving)
                        if (known.device == device)
                            id = leaving;
                }
                if (id != 0) {
                    Known known = from->at(id);
                    from->erase(id);
                    libusb_unref_device(known.device);
                    entry = known.entry;
                    left = known.open.lock();
                    listEvent = MORVAK_USB_DEVICE_GONE;
                }
            }
            libusb_unref_device(device);
            BusEventSink* sink = m_sink;
            lock.unlock();
            // The sinks run without the backend's lock; an open device's handle hears 256 first.
            if (left)
                left->gone();
            left.reset(); // may be the last reference: the device closes here, outside the lock
            if (listEvent != 0 && sink)
                sink->deviceListEvent(listEvent, entry);
            lock.lock();
        }
    }

    // Caller holds m_mutex.
    uint64_t idOf(libusb_device* device) const
    {
        for (const auto& [id, known] : m_known)
            if (known.device == device)
                return id;
        return 0;
    }

    // Caller holds m_mutex. Takes a reference to device.
    uint64_t addKnown(libusb_device* device, std::map<uint64_t, Known>& into)
    {
        libusb_device_descriptor d {};
        libusb_get_device_descriptor(device, &d);
        const uint64_t id = ++m_lastId;
        Known known;
        known.device = libusb_ref_device(device);
        known.entry = {id, d.idVendor, d.idProduct};
        into.emplace(id, known);
        return id;
    }

    libusb_context* m_context = nullptr;
    std::unique_ptr<EventHandling> m_events;
    std::thread m_eventThread;
    libusb_hotplug_callback_handle m_hotplug {};
    std::atomic<bool> m_hasHotplug {false};

    Morvak::Mutex m_mutex; // the known devices, the queue, the sink
    std::condition_variable m_queueChanged;
    std::map<uint64_t, Known> m_known;
    std::map<uint64_t, Known> m_leaving; // dropped by a rescan, their departure notices on the way
    std::deque<std::pair<libusb_device*, libusb_hotplug_event>> m_queue;
    BusEventSink* m_sink = nullptr;
    bool m_stopping = false;
    uint64_t m_lastId = 0;
    std::thread m_dispatch;
};

} // namespace

int64_t setLibusbRunGapNs(int64_t nanoseconds)
{
    return g_runGapNs.exchange(nanoseconds);
}

unsigned setLibusbTransferTimeoutMs(unsigned milliseconds)
{
    return g_transferTimeoutMs.exchange(milliseconds);
}

uint64_t libusbCompletionWaits()
{
    EventHandling* events = g_events.load();
    return events ? events->callerWaits() : 0;
}

std::unique_ptr<Backend> createBackend()
{
    return std::make_unique<LibusbBackend>();
}

} // namespace MorvakUsb
