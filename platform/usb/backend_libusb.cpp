// The production backend of libmorvak-usb: real devices through libusb-1.0.
//
// Threads of the backend:
// - the libusb event thread: runs libusb's event handling (hot-plug notices, the stream's
//   asynchronous transfers) whenever no caller's synchronous transfer does (below), and wakes only
//   for one of them, at the end of a run of synchronous transfers, or for the destructor's
//   libusb_interrupt_event_handler: an idle process costs no wake-ups;
// - the dispatch thread: libusb's hot-plug callback only queues; this thread gives the queued
//   arrivals and departures ids, keeps the device list and calls the front's sink, so no sink call
//   runs inside libusb's event handling;
// - one event-pipe delivery thread per open device, from its first pipe enable to its close: the
//   pipe's transfer is asynchronous and waits without a time-out, so the pipe costs no wake-up
//   between events; its completions (on the event thread) queue the events, this thread hands
//   them to the sink, so that the sink may make synchronous transfers.
//
// Transfers are synchronous, and a caller completes its own: it handles libusb's events itself
// while it can take libusb's event handling, as libusb's own synchronous calls do, so a transfer
// costs no hand-off between threads (the event thread would wake for the completion and then wake
// the caller). Only while another thread handles events does the caller wait for it. While
// synchronous transfers follow each other closely, the event thread stays out of the event handling
// (it would otherwise be the one polling when the next transfer starts) until none has been under
// way for 200 us, or a thread waits for a cancelled transfer to come back: events of the pipe, the
// stream and hot-plug wait at most that gap after a run of transfers. A transfer's time-out is kept
// by its caller (its waits end at the deadline, then it cancels), so that libusb sets and clears no
// timer for it (the backend's own gap timer still stops at a transfer's begin and starts at its end).
//
// Why every wait ends:
// - a caller handling events waits at most until its deadline, then cancels; the cancelled
//   transfer comes back through the same handling (usbfs hands back a discarded request at once,
//   a device that left ends every request);
// - events of the pipe, the stream and hot-plug that come during a run are handled by the callers'
//   handling (libusb's whole event handling, not only their own transfers');
// - a caller waiting as an event waiter is woken by the handler at every transfer's end and when
//   the handler leaves the handling (libusb's waiter condition, checked under its lock, so no
//   wake-up is lost), and at its deadline; the handler is a caller (which leaves the handling once
//   its own transfer ended, and the waiter takes it over) or the event thread, which handles events
//   whenever it is not staying out; it stays out only after leaving the handling;
// - the stayed-out event thread comes back when the gap timer runs out with no transfer under way
//   (every end starts it again after counting down, so the last end's timer finds none), at once
//   when the gap has passed already, at a kick, or at the destructor's stop;
// - a pipe disable or stream stop cancels its transfers and kicks the event thread back into the
//   handling, which hands them back (a removal mid-transfer ends them with NO_DEVICE the same way);
// - the destructor's stop wakes the event thread both out of staying out (the kick) and out of the
//   handling (libusb's interrupt), and the thread leaves its loop before it waits again.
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

// libusb's event handling, shared by the event thread and the callers of synchronous transfers.
class EventHandling {
public:
    explicit EventHandling(libusb_context* context)
        : m_context(context), m_gapTimer(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)),
          m_wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
    }
    ~EventHandling()
    {
        if (m_gapTimer >= 0)
            ::close(m_gapTimer);
        if (m_wake >= 0)
            ::close(m_wake);
    }
    EventHandling(const EventHandling&) = delete;
    EventHandling& operator=(const EventHandling&) = delete;

    // Submits a filled transfer (its callback and user data are set here) and returns when it has
    // ended: 0, or the libusb error of its end as libusb's synchronous calls give it. The transfer's
    // time-out is kept here, not by libusb (which would set and clear its timer for each transfer):
    // a transfer that has not ended by then is cancelled and ends as timed out, with what it had
    // moved, as libusb's own time-out ends it.
    int complete(libusb_transfer* transfer)
    {
        std::atomic<bool> done {false};
        transfer->callback = &EventHandling::onDone;
        transfer->user_data = &done;
        const unsigned timeoutMs = transfer->timeout;
        transfer->timeout = 0;
        const bool following = begin();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        int r = libusb_submit_transfer(transfer);
        if (r != LIBUSB_SUCCESS) {
            end();
            return r;
        }
        // While transfers follow each other, the event thread leaves the handling to their callers
        // the next time it comes out of it: when it has handled this transfer's end, or when this
        // caller's handling wakes it as a waiter.
        if (following)
            m_runWanted.store(true, std::memory_order_relaxed);
        bool cancelled = false;
        bool timedOut = false;
        // How long one wait may last: until the deadline (then the transfer is cancelled and its
        // end waited for without one), or libusb's bound for a wait when there is none.
        const auto waitFor = [&] {
            timeval wait {60, 0};
            if (timeoutMs != 0 && !cancelled) {
                const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count();
                const auto us = std::max<int64_t>(0, left);
                wait = {static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
            }
            return wait;
        };
        const auto cancelIfLate = [&] {
            if (timeoutMs != 0 && !cancelled && std::chrono::steady_clock::now() >= deadline) {
                libusb_cancel_transfer(transfer); // its end still comes through the events
                cancelled = timedOut = true;
            }
        };
        while (!done.load(std::memory_order_acquire)) {
            if (libusb_try_lock_events(m_context) == 0) {
                while (!done.load(std::memory_order_acquire) && libusb_event_handling_ok(m_context)) {
                    timeval wait = waitFor();
                    r = libusb_handle_events_locked(m_context, &wait);
                    if (r < 0 && r != LIBUSB_ERROR_INTERRUPTED && !cancelled) {
                        libusb_cancel_transfer(transfer);
                        cancelled = true;
                    }
                    if (!done.load(std::memory_order_acquire))
                        cancelIfLate();
                }
                libusb_unlock_events(m_context);
                continue;
            }
            // Another thread handles events: it ends this transfer (and its cancel), and wakes the
            // waiters at each transfer's end and when it leaves the handling.
            libusb_lock_event_waiters(m_context);
            if (!done.load(std::memory_order_acquire) && libusb_event_handler_active(m_context)) {
                timeval wait = waitFor();
                libusb_wait_for_event(m_context, &wait);
            }
            libusb_unlock_event_waiters(m_context);
            if (!done.load(std::memory_order_acquire))
                cancelIfLate();
        }
        end();
        if (timedOut && transfer->status == LIBUSB_TRANSFER_CANCELLED)
            return LIBUSB_ERROR_TIMEOUT;
        return errorOf(transfer->status);
    }

    // The event thread's loop, until stop().
    void serve()
    {
        while (!m_ending.load()) {
            timeval day {86400, 0}; // libusb's upper bound for one wait, not a poll
            libusb_handle_events_timeout_completed(m_context, &day, nullptr);
            // Without its timer and wake-up the thread never stays out.
            if (m_runWanted.exchange(false, std::memory_order_relaxed) && m_gapTimer >= 0 && m_wake >= 0)
                stayOut();
        }
    }

    // Somebody waits for a transfer that only the event handling ends (a cancelled pipe or stream
    // transfer): the event thread handles events again at once.
    void kick()
    {
        m_kicked.store(true);
        signal();
    }

    void stop()
    {
        m_ending = true;
        kick();
        libusb_interrupt_event_handler(m_context); // wakes the event thread at once
    }

private:
    static void LIBUSB_CALL onDone(libusb_transfer* transfer)
    {
        static_cast<std::atomic<bool>*>(transfer->user_data)->store(true, std::memory_order_release);
    }

    static int errorOf(int status)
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

    void signal()
    {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_wake, &one, sizeof one);
    }

    // A synchronous transfer begins: the gap timer stops while it runs (it handles events itself
    // or another thread does). Left running, the timer would wake the event thread once in every
    // transfer longer than the gap. Tells whether one ended less than the gap ago.
    bool begin()
    {
        m_inside.fetch_add(1);
        armGap(0);
        return nowNs() - m_lastEnd.load(std::memory_order_relaxed)
            < g_runGapNs.load(std::memory_order_relaxed);
    }

    // It ended: the gap timer runs again, so that a stayed-out event thread comes back once the
    // run has ended.
    void end()
    {
        m_lastEnd.store(nowNs(), std::memory_order_relaxed);
        m_inside.fetch_sub(1);
        armGap(g_runGapNs.load(std::memory_order_relaxed));
    }

    void armGap(int64_t nanoseconds)
    {
        itimerspec spec {};
        spec.it_value.tv_sec = static_cast<time_t>(nanoseconds / 1'000'000'000);
        spec.it_value.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
        timerfd_settime(m_gapTimer, 0, &spec, nullptr);
    }

    static int64_t nowNs()
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    // The event thread keeps out of the event handling while a run of synchronous transfers goes
    // on: it sleeps until the gap timer runs out with no transfer under way (a transfer stops the
    // timer and starts it again when it ends), or a kick. One wake-up at the run's end, none per transfer. It
    // does not sleep at all when the gap since the last end has passed already: a run request can outlive its
    // run (set while the thread stayed out for an earlier one), and the timer has then run out and been read,
    // so nothing would wake the thread.
    void stayOut()
    {
        for (;;) {
            if (m_kicked.exchange(false))
                return;
            if (m_inside.load() == 0
                && nowNs() - m_lastEnd.load(std::memory_order_relaxed)
                    >= g_runGapNs.load(std::memory_order_relaxed))
                return;
            pollfd fds[2] = {{m_gapTimer, POLLIN, 0}, {m_wake, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                return;
            uint64_t count = 0;
            if (fds[1].revents != 0) {
                [[maybe_unused]] const ssize_t n = ::read(m_wake, &count, sizeof count);
            }
            if (fds[0].revents != 0) {
                [[maybe_unused]] const ssize_t n = ::read(m_gapTimer, &count, sizeof count);
                // A transfer under way has its end start the timer again.
                if (m_inside.load() == 0)
                    return;
            }
        }
    }

    libusb_context* const m_context;
    const int m_gapTimer; // runs out g_runGapNs after the last synchronous transfer ended
    const int m_wake;     // kick and stop
    std::atomic<bool> m_ending {false};
    std::atomic<bool> m_runWanted {false};
    std::atomic<bool> m_kicked {false};
    std::atomic<int> m_inside {0}; // synchronous transfers under way
    std::atomic<int64_t> m_lastEnd {0};
};

uint32_t le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16
        | static_cast<uint32_t>(p[3]) << 24;
}

class LibusbBackend;

class LibusbDevice final : public Device {
public:
    LibusbDevice(libusb_device_handle* handle, DeviceEventSink& sink, EventHandling& events)
        : m_handle(handle), m_sink(sink), m_events(events)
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
        libusb_fill_control_transfer(transfer, m_handle, buffer.data(), nullptr, nullptr, kTimeoutMs);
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
        if (libusb_get_max_packet_size(libusb_get_device(m_handle), endpoint) <= 0)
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
        const int r = libusb_get_max_packet_size(libusb_get_device(m_handle), endpoint);
        if (r <= 0)
            return MORVAK_USB_STATUS_INVALID_ARGUMENT;
        size = static_cast<uint16_t>(r);
        return MORVAK_USB_SUCCESS;
    }

    // A pipe reset: every endpoint of interface 0 has its halt and data toggle cleared, data kept
    // for later reads is dropped. The device stays enumerated (never a port reset).
    uint32_t fx2Reset() override
    {
        if (m_gone)
            return MORVAK_USB_STATUS_NO_DEVICE;
        {
            Morvak::MutexLock lock(m_leftMutex);
            m_left.clear();
        }
        libusb_config_descriptor* config = nullptr;
        if (libusb_get_active_config_descriptor(libusb_get_device(m_handle), &config) != LIBUSB_SUCCESS)
            return MORVAK_USB_STATUS_IO;
        uint32_t status = MORVAK_USB_SUCCESS;
        if (config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0) {
            const libusb_interface_descriptor& alt = config->interface[0].altsetting[0];
            for (uint8_t i = 0; i < alt.bNumEndpoints && status == MORVAK_USB_SUCCESS; ++i)
                status = statusOf(libusb_clear_halt(m_handle, alt.endpoint[i].bEndpointAddress));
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

    int transfer(uint8_t endpoint, uint8_t* data, int length, int* actual, bool interrupt, unsigned timeout)
    {
        *actual = 0;
        libusb_transfer* t = libusb_alloc_transfer(0);
        if (!t)
            return LIBUSB_ERROR_NO_MEM;
        if (interrupt)
            libusb_fill_interrupt_transfer(t, m_handle, endpoint, data, length, nullptr, nullptr, timeout);
        else
            libusb_fill_bulk_transfer(t, m_handle, endpoint, data, length, nullptr, nullptr, timeout);
        const int r = m_events.complete(t);
        *actual = t->actual_length;
        libusb_free_transfer(t);
        return r;
    }

    uint32_t read(uint8_t endpoint, uint8_t* data, uint64_t length, bool interrupt)
    {
        if (m_gone)
            return MORVAK_USB_STATUS_NO_DEVICE;
        {
            // The rest of a longer device transfer comes first.
            Morvak::MutexLock lock(m_leftMutex);
            auto& left = m_left[endpoint];
            if (!left.empty()) {
                const auto n = static_cast<std::size_t>(std::min<uint64_t>(length, left.size()));
                std::copy_n(left.begin(), n, data);
                left.erase(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(n));
                return MORVAK_USB_SUCCESS;
            }
        }
        const int packet = std::max(1, libusb_get_max_packet_size(libusb_get_device(m_handle), endpoint));
        const uint64_t whole = (length + static_cast<uint64_t>(packet) - 1) / static_cast<uint64_t>(packet)
            * static_cast<uint64_t>(packet);
        if (whole > static_cast<uint64_t>(INT32_MAX))
            return MORVAK_USB_STATUS_INVALID_ARGUMENT;
        int actual = 0;
        if (whole == length) {
            // Whole packets: the device cannot send more than asked, so no bounce buffer is needed.
            const int r = transfer(endpoint, data, static_cast<int>(whole), &actual, interrupt, kTimeoutMs);
            return r != LIBUSB_SUCCESS && !(r == LIBUSB_ERROR_TIMEOUT && actual > 0) ? statusOf(r)
                                                                                     : MORVAK_USB_SUCCESS;
        }
        std::vector<uint8_t> bounce(static_cast<std::size_t>(whole));
        const int r
            = transfer(endpoint, bounce.data(), static_cast<int>(whole), &actual, interrupt, kTimeoutMs);
        if (r != LIBUSB_SUCCESS && !(r == LIBUSB_ERROR_TIMEOUT && actual > 0))
            return statusOf(r);
        const auto got = static_cast<uint64_t>(actual);
        std::copy_n(bounce.begin(), std::min(got, length), data);
        if (got > length) {
            Morvak::MutexLock lock(m_leftMutex);
            auto& left = m_left[endpoint];
            left.insert(left.end(), bounce.begin() + static_cast<std::ptrdiff_t>(length),
                        bounce.begin() + static_cast<std::ptrdiff_t>(got));
        }
        return MORVAK_USB_SUCCESS;
    }

    uint32_t write(uint8_t endpoint, const uint8_t* data, uint64_t length, bool interrupt)
    {
        if (m_gone)
            return MORVAK_USB_STATUS_NO_DEVICE;
        uint64_t done = 0;
        while (done < length) {
            const int n = static_cast<int>(std::min<uint64_t>(length - done, 1u << 30));
            int actual = 0;
            const int r
                = transfer(endpoint, const_cast<uint8_t*>(data + done), n, &actual, interrupt, kTimeoutMs);
            if (r != LIBUSB_SUCCESS)
                return statusOf(r);
            done += static_cast<uint64_t>(actual);
        }
        return MORVAK_USB_SUCCESS;
    }

    // On the event thread: queues the transfer's events and sends it out again while the pipe is
    // on; a device that left or a cancel ends it.
    static void LIBUSB_CALL onPipeDone(libusb_transfer* transfer)
    {
        auto* self = static_cast<LibusbDevice*>(transfer->user_data);
        Morvak::MutexLock lock(self->m_pipeMutex);
        self->m_pipeInFlight = false;
        if (self->m_pipeOn) {
            if (transfer->status == LIBUSB_TRANSFER_COMPLETED || transfer->status == LIBUSB_TRANSFER_OVERFLOW)
                decodeEventPipe(transfer->buffer, static_cast<std::size_t>(transfer->actual_length),
                                [self](uint32_t value) { self->m_pipeEvents.push_back(value); });
            if (transfer->status != LIBUSB_TRANSFER_NO_DEVICE
                && transfer->status != LIBUSB_TRANSFER_CANCELLED)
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

    libusb_device_handle* m_handle;
    DeviceEventSink& m_sink;
    EventHandling& m_events;
    std::atomic<bool> m_gone {false};
    Morvak::Mutex m_sinkMutex; // the removal notice against closing
    bool m_closed = false;

    Morvak::Mutex m_leftMutex;
    std::map<uint8_t, std::deque<uint8_t>> m_left; // per endpoint: the rest of longer transfers

    Morvak::Mutex m_pipeMutex;
    std::condition_variable m_pipeChanged;
    bool m_pipeOn = false;
    bool m_pipeInFlight = false;   // the pipe's transfer is with libusb
    bool m_pipeDelivering = false; // the delivery thread is in the sink
    bool m_pipeClosing = false;    // the device closes: the delivery thread ends
    libusb_transfer* m_pipeTransfer = nullptr;
    std::array<uint8_t, 512> m_pipeBuffer {};
    std::deque<uint32_t> m_pipeEvents; // decoded, not yet delivered
    std::thread m_pipeThread;

    Morvak::Mutex m_streamMutex;
    std::condition_variable m_streamChanged;
    bool m_streaming = false;
    std::vector<Block> m_blocks;
    std::deque<std::size_t> m_full; // blocks in the order they filled
    bool m_broken = false;          // a transfer ended short: no block after it is handed out
    std::size_t m_locked = SIZE_MAX;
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
    m_blocks.clear();
    m_blocks.resize(static_cast<std::size_t>(blockCount));
    for (Block& b : m_blocks) {
        b.data.resize(static_cast<std::size_t>(blockSize));
        b.transfer = libusb_alloc_transfer(0);
        if (!b.transfer)
            return MORVAK_USB_STATUS_NO_MEMORY;
        libusb_fill_bulk_transfer(b.transfer, m_handle, endpoint, b.data.data(), static_cast<int>(blockSize),
                                  &LibusbDevice::onBlockDone, this, 0);
    }
    m_full.clear();
    m_locked = SIZE_MAX;
    m_broken = false;
    m_streaming = true;
    for (Block& b : m_blocks) {
        const uint32_t status = submit(b);
        if (status != MORVAK_USB_SUCCESS)
            return status;
    }
    return MORVAK_USB_SUCCESS;
}

uint32_t LibusbDevice::streamStop()
{
    Morvak::MutexLock lock(m_streamMutex);
    if (!m_streaming)
        return MORVAK_USB_STATUS_WRONG_STATE;
    m_streaming = false;
    for (Block& b : m_blocks)
        if (b.state == Block::State::InFlight)
            libusb_cancel_transfer(b.transfer);
    m_events.kick();
    // The event thread hands every cancelled transfer back before it can be freed.
    lock.wait(m_streamChanged, [this] {
        return std::none_of(m_blocks.begin(), m_blocks.end(),
                            [](const Block& b) { return b.state == Block::State::InFlight; });
    });
    for (Block& b : m_blocks)
        libusb_free_transfer(b.transfer);
    m_blocks.clear();
    m_full.clear();
    m_locked = SIZE_MAX;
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
            // Sleeps until libusb has something to do: a hot-plug notice, a transfer that ended or
            // timed out (libusb arms its own timer for the earliest time-out and takes it into
            // account here), or the wake-up of the destructor.
            m_eventThread = std::thread([this] { m_events->serve(); });
        }
    }

    ~LibusbBackend() override
    {
        stop();
        if (m_events)
            m_events->stop();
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

std::unique_ptr<Backend> createBackend()
{
    return std::make_unique<LibusbBackend>();
}

} // namespace MorvakUsb
