#include "peer.h"

#include "instrument_session.h"
#include "io_allowlist.h"
#include "peer_session.h"
#include "threads.h"

#include "libmorvakhw.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>

namespace Nvsrv {

using MorvakNwPeer::PeerConnection;
using Received = PeerConnection::Received;
using namespace std::chrono_literals;

namespace {

// The largest io reply the server prepares; a client asking for more gets "invalid value".
constexpr uint32_t IO_REPLY_LIMIT = 16u << 20;
// How long an open waits for an instrument whose client has closed it to be freed.
constexpr auto FREE_WAIT = 10s;

// Whether the client has closed its end (its requests read or not): a connection whose client
// closed its device connection is about to free the instrument.
bool clientClosed(const PeerConnection& connection)
{
    if (connection.ended())
        return true;
    pollfd fd {connection.descriptor(), POLLRDHUP, 0};
    return ::poll(&fd, 1, 0) > 0 && (fd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

Wire::Battery batteryOf(uint32_t handle)
{
    Wire::Battery battery;
    battery.present = morvak_hw_device_has_battery(handle);
    if (!battery.present)
        return battery;
    battery.charge = morvak_hw_device_get_battery_charge(handle);
    battery.timeToEmpty = morvak_hw_device_get_battery_time_to_empty(handle);
    battery.timeToFull = morvak_hw_device_get_battery_time_to_full(handle);
    battery.charging = morvak_hw_device_is_battery_charging(handle);
    battery.broken = morvak_hw_device_is_battery_broken(handle);
    battery.chargerConnected = morvak_hw_device_is_battery_charger_connected(handle);
    return battery;
}

// The hold of holdEvents: one for every instrument's events.
struct EventHold {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    uint64_t dataReady = 0; // come from the library and not handled yet
};

EventHold& eventHold()
{
    static EventHold hold;
    return hold;
}

// The event callback of an opened handle. The library calls it on the instrument's own thread,
// which must not wait for the network or for a long read: it only queues, and a thread of the
// connection hands the events on in order. The thread is made first (it may fail:
// std::system_error) and the handle attached once it is open, so a failure leaves nothing to undo.
class DeviceEvents {
public:
    using Handler = std::function<void(uint32_t event, uint32_t value)>;

    explicit DeviceEvents(Handler handler)
        : m_handler(std::move(handler)), m_thread(makeThread([this] { run(); }))
    {
    }
    void attach(uint32_t handle)
    {
        m_handle = handle;
        morvak_hw_object_set_event_callback(m_handle, &DeviceEvents::callback, this);
    }
    ~DeviceEvents() { stop(); }
    DeviceEvents(const DeviceEvents&) = delete;
    DeviceEvents& operator=(const DeviceEvents&) = delete;

    // No event is handled once this returns; events still queued are dropped.
    void stop()
    {
        if (!m_thread.joinable())
            return;
        // Returns once no call of the callback runs; none follows.
        if (m_handle != 0)
            morvak_hw_object_set_event_callback(m_handle, nullptr, nullptr);
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        {
            std::lock_guard held(eventHold().mutex);
            m_stopping = true;
        }
        eventHold().changed.notify_all();
        m_thread.join();
        // The data-ready events dropped with the queue are no longer on their way.
        handledDataReady(
            static_cast<uint64_t>(std::count_if(m_events.begin(), m_events.end(), [](const auto& e) {
                return e.first == MORVAK_HW_EVENT_DATA_READY;
            })));
    }

private:
    static void callback(void* data, uint32_t event, uint32_t value)
    {
        auto* self = static_cast<DeviceEvents*>(data);
        if (event == MORVAK_HW_EVENT_DATA_READY) {
            std::lock_guard lock(eventHold().mutex);
            ++eventHold().dataReady;
        }
        {
            std::lock_guard lock(self->m_mutex);
            self->m_events.emplace_back(event, value);
        }
        self->m_wake.notify_one();
    }

    void run()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_stop || !m_events.empty(); });
            if (m_stop)
                return;
            const auto [event, value] = m_events.front();
            m_events.pop_front();
            lock.unlock();
            waitWhileHeld();
            m_handler(event, value);
            if (event == MORVAK_HW_EVENT_DATA_READY)
                handledDataReady(1);
            lock.lock();
        }
    }

    // Waits while events are held (or until this object stops).
    void waitWhileHeld()
    {
        EventHold& hold = eventHold();
        std::unique_lock lock(hold.mutex);
        hold.changed.wait(lock, [&] { return !hold.held || m_stopping.load(); });
    }
    static void handledDataReady(uint64_t count)
    {
        EventHold& hold = eventHold();
        {
            std::lock_guard lock(hold.mutex);
            hold.dataReady -= count;
        }
        hold.changed.notify_all();
    }

    uint32_t m_handle = 0;
    const Handler m_handler;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::pair<uint32_t, uint32_t>> m_events;
    bool m_stop = false;
    std::atomic<bool> m_stopping {false}; // for a wait of the hold
    std::thread m_thread;
};

} // namespace

void Peer::serveDevice(Session& session, const Received& open)
{
    Outbox& out = *session.outbox;
    const std::optional<uint32_t> serialNumber = Wire::readOpenRequest(open.payload);
    if (!serialNumber) {
        out.errorReply(open.id, open.command, Wire::INVALID_VALUE);
        return;
    }
    const unsigned type = open.command == Wire::OPEN_OSCILLOSCOPE ? 0 : 1;
    const auto key = std::make_pair(*serialNumber, type);
    uint32_t handle = 0;
    std::unique_ptr<InstrumentSession> instrument;
    // The events every instrument has are sent here; the family's own go to its session. Its
    // thread is made before anything is opened, so that when none can be made the open is
    // refused with nothing to undo.
    std::optional<DeviceEvents> events;
    try {
        events.emplace([&](uint32_t event, uint32_t value) {
            switch (event) {
            case MORVAK_HW_EVENT_OBJECT_REMOVED:
                session.connection->close(); // the client hears of it as the connection's end
                break;
            case MORVAK_HW_EVENT_OSCILLOSCOPE_TERRABEL_ERROR:
                if (instrument->described())
                    out.push(Wire::DEVICE_EVENT, Wire::deviceEvent(event, value));
                break;
            case MORVAK_HW_EVENT_BATTERY_STATUS_CHANGED:
                if (instrument->described())
                    out.push(Wire::DEVICE_BATTERY_STATE, Wire::batteryState(batteryOf(handle)));
                break;
            default:
                instrument->onEvent(event, value);
                break;
            }
        });
    } catch (const std::system_error&) {
        out.errorReply(open.id, open.command, Wire::FAILED);
        return;
    }
    const uint32_t item = morvak_hw_devicelist_get_item_by_serial_number(*serialNumber);
    if (item == 0) {
        out.errorReply(open.id, open.command, Wire::DEVICE_GONE);
        return;
    }
    {
        std::unique_lock lock(m_mutex);
        // An instrument whose client has closed it is free as far as clients can tell: its
        // session is closing it, and the open waits for that instead of refusing.
        // One open at a time waits for an instrument, so the opens waiting are never more than the
        // instruments; any other is answered at once. The holder's client has said it sends
        // nothing more: its connection is ended now, so that a session held by replies its client
        // does not read ends too, and the wait is for a session really ending.
        const auto held = m_opened.find(key);
        if (held != m_opened.end() && held->second.connection && clientClosed(*held->second.connection)
            && m_awaited.insert(key).second) {
            held->second.connection->close();
            m_freed.wait_for(lock, FREE_WAIT, [&] { return !m_opened.count(key) || m_stop.load(); });
            m_awaited.erase(key);
        }
        if (m_opened.count(key)) {
            morvak_hw_object_close(item);
            out.errorReply(open.id, open.command, Wire::IN_USE);
            return;
        }
        m_opened[key] = {0, session.address, session.connection}; // taken while it opens
    }
    handle = type == 0 ? morvak_hw_devicelistitem_open_oscilloscope(item)
                       : morvak_hw_devicelistitem_open_generator(item);
    const IoFamily family = morvak_hw_devicelistitem_is_demo(item)
        ? IoFamily::Demo
        : ioFamilyOfProduct(morvak_hw_devicelistitem_get_product_id(item));
    morvak_hw_object_close(item);
    if (handle == 0) {
        {
            std::lock_guard lock(m_mutex);
            m_opened.erase(key);
            m_freed.notify_all();
        }
        out.errorReply(open.id, open.command, Wire::FAILED);
        return;
    }
    session.holdsInstrument = true;
    out.reply(open.id, open.command);
    {
        // The notice is queued with the change it reports, so that the notices of one entry's
        // opens and closes leave in the order of the changes.
        std::lock_guard lock(m_mutex);
        m_opened[key].handle = handle;
        broadcastLocked(Wire::DEVICE_OPENED, Wire::openedChange(*serialNumber, type, false, session.address));
    }

    if (type == 1) {
        const uint64_t limit
            = std::max<uint64_t>(m_options.limits.requestLimit, generatorRequestLimit(handle));
        session.connection->limitFrames(static_cast<uint32_t>(std::min<uint64_t>(
                                            {limit, MorvakNw::DEFAULT_FRAME_CAP, m_budget->share()})),
                                        m_budget);
    }
    instrument = type == 0 ? makeOscilloscopeSession(handle, out) : makeGeneratorSession(handle, out);
    events->attach(handle);
    bool described = false;
    while (const auto request = next(session)) {
        if (request->command == Wire::DEVICE_IO)
            answerIo(session, handle, family, type == 1, *request);
        else if (!instrument->answer(*request))
            out.errorReply(request->id, request->command, Wire::NOT_SUPPORTED);
        // The client knows a battery only from its state message: the first follows the
        // description, later ones each change.
        if (!described && instrument->described()) {
            described = true;
            if (morvak_hw_device_has_battery(handle))
                out.push(Wire::DEVICE_BATTERY_STATE, Wire::batteryState(batteryOf(handle)));
        }
    }

    // The connection's end closes what it opened, after its session has let go of the handle.
    events->stop();
    instrument.reset();
    morvak_hw_object_close(handle);
    // The instrument stays this connection's until what was queued for it has gone: a device
    // connection without an instrument is then only ever one being opened, answered at once, or
    // the one open waiting for it, never one left sending to a client that does not read. The
    // open that waits for the instrument ends the connection if its client has closed it.
    out.finish();
    std::lock_guard lock(m_mutex);
    m_opened.erase(key);
    m_freed.notify_all();
    session.holdsInstrument = false;
    broadcastLocked(Wire::DEVICE_OPENED, Wire::openedChange(*serialNumber, type, true, {}));
}

void Peer::answerIo(Session& session, uint32_t handle, IoFamily family, bool generator,
                    const Received& request)
{
    Outbox& out = *session.outbox;
    Wire::IoRequest io;
    try {
        io = Wire::readIoRequest(request.payload);
    } catch (const Wire::ShortPayload&) {
        out.errorReply(request.id, request.command, Wire::INVALID_VALUE);
        return;
    }
    // Only what the family's allow-list holds reaches the instrument (io_allowlist.h).
    if (!ioForwarded(family, generator, io.id, io.input)) {
        out.errorReply(request.id, request.command, Wire::NOT_SUPPORTED);
        return;
    }
    if (io.replyLimit > IO_REPLY_LIMIT) {
        out.errorReply(request.id, request.command, Wire::INVALID_VALUE);
        return;
    }
    Wire::Bytes output(io.replyLimit);
    uint32_t outputLength = io.replyLimit;
    const bool done = morvak_hw_object_io(
        handle, io.id, io.input.empty() ? nullptr : io.input.data(), static_cast<uint32_t>(io.input.size()),
        io.replyLimit ? output.data() : nullptr, io.replyLimit ? &outputLength : nullptr);
    if (!done) {
        const int32_t status = morvak_hw_get_last_status();
        out.errorReply(request.id, request.command,
                       status == MORVAK_HW_STATUS_NOT_SUPPORTED       ? Wire::NOT_SUPPORTED
                           : status == MORVAK_HW_STATUS_INVALID_VALUE ? Wire::INVALID_VALUE
                                                                      : Wire::FAILED);
        return;
    }
    output.resize(io.replyLimit ? std::min(outputLength, io.replyLimit) : 0);
    out.reply(request.id, request.command, Wire::ioReply(output));
}

void holdEvents(bool held)
{
    EventHold& hold = eventHold();
    {
        std::lock_guard lock(hold.mutex);
        hold.held = held;
    }
    hold.changed.notify_all();
}

uint64_t heldDataReadyEvents()
{
    EventHold& hold = eventHold();
    std::lock_guard lock(hold.mutex);
    return hold.dataReady;
}

} // namespace Nvsrv
