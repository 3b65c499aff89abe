#include "peer.h"

#include "instrument_session.h"
#include "io_allowlist.h"

#include "libmorvakhw.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <random>
#include <system_error>
#include <unordered_map>

namespace Nvsrv {

using MorvakNwPeer::PeerConnection;
using Received = PeerConnection::Received;
using namespace std::chrono_literals;

namespace {

// The error code of a first request refused because the server serves all it may: the
// protocol's error reply for any failure, so the client reports the connection or open failed.
constexpr uint16_t BUSY = Wire::FAILED;
// The largest io reply the server prepares; a client asking for more gets "invalid value".
constexpr uint32_t IO_REPLY_LIMIT = 16u << 20;
// How long an open waits for an instrument whose client has closed it to be freed.
constexpr auto FREE_WAIT = 10s;
// How long a refused connection's incoming bytes are read and dropped after the error reply, so
// that the reply is not lost to the reset that closing with unread bytes sends.
constexpr auto REFUSAL_LINGER = 500ms;

// The threads the server has running, and the most it may (PeerLimits::threads; 0: no bound of
// its own). One server per process.
std::atomic<std::size_t> g_threads {0};
std::atomic<std::size_t> g_threadLimit {0};

// A thread of the server; throws std::system_error, as std::thread does when the system has
// none to give, when the test bound is reached.
template <class F>
std::thread makeThread(F&& body)
{
    const std::size_t limit = g_threadLimit.load();
    if (g_threads.fetch_add(1) >= limit && limit != 0) {
        --g_threads;
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    try {
        return std::thread([body = std::forward<F>(body)]() mutable {
            body();
            --g_threads;
        });
    } catch (...) {
        --g_threads;
        throw;
    }
}

std::array<uint8_t, 16> randomUuid()
{
    std::random_device source;
    std::array<uint8_t, 16> uuid {};
    for (uint8_t& byte : uuid)
        byte = static_cast<uint8_t>(source());
    uuid[6] = static_cast<uint8_t>((uuid[6] & 0x0F) | 0x40); // version 4
    uuid[8] = static_cast<uint8_t>((uuid[8] & 0x3F) | 0x80); // variant 1
    return uuid;
}

std::string itemText(uint32_t (*getter)(uint32_t, char*, uint32_t), uint32_t item)
{
    return libraryText([&](char* buffer, uint32_t length) { return getter(item, buffer, length); });
}

std::string memberText(uint32_t (*getter)(uint32_t, uint32_t, char*, uint32_t), uint32_t item,
                       uint32_t serial)
{
    return libraryText([&](char* buffer, uint32_t length) { return getter(item, serial, buffer, length); });
}

// Whether the client has closed its end (its requests read or not): a connection whose client
// closed its device connection is about to free the instrument.
bool clientClosed(const PeerConnection& connection)
{
    if (connection.ended())
        return true;
    pollfd fd {connection.descriptor(), POLLRDHUP, 0};
    return ::poll(&fd, 1, 0) > 0 && (fd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

Wire::Version libraryVersion()
{
    const morvak_hw_version* v = morvak_hw_get_version();
    if (!v)
        return {};
    return {v->major, v->minor, v->release, v->build, v->extra ? v->extra : ""};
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
        m_thread.join();
    }

private:
    static void callback(void* data, uint32_t event, uint32_t value)
    {
        auto* self = static_cast<DeviceEvents*>(data);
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
            m_handler(event, value);
            lock.lock();
        }
    }

    uint32_t m_handle = 0;
    const Handler m_handler;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::pair<uint32_t, uint32_t>> m_events;
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace

std::string libraryText(const std::function<uint32_t(char*, uint32_t)>& getter)
{
    const uint32_t length = getter(nullptr, 0);
    if (length == 0)
        return {};
    std::string text(length + 1, '\0');
    getter(text.data(), length + 1);
    text.resize(length);
    return text;
}

Wire::Identity libraryIdentity(uint32_t handle)
{
    const uint32_t h = handle;
    const Wire::Names names = Wire::splitNames(
        libraryText([h](char* b, uint32_t n) { return morvak_hw_device_get_name(h, b, n); }),
        libraryText([h](char* b, uint32_t n) { return morvak_hw_device_get_name_short(h, b, n); }),
        libraryText([h](char* b, uint32_t n) { return morvak_hw_device_get_name_shortest(h, b, n); }));
    Wire::Identity identity;
    identity.serialNumber = morvak_hw_device_get_serial_number(h);
    identity.productId = morvak_hw_device_get_product_id(h);
    identity.name = names.name;
    identity.shortName = names.shortName;
    identity.nameSuffix = names.suffix;
    identity.calibrationDate = Wire::calibrationDateToWire(morvak_hw_device_get_calibration_date(h));
    return identity;
}

Wire::VerifyTwin libraryVerifyTwin(uint32_t handle, uint32_t stateLimit)
{
    Wire::VerifyTwin twin;
    twin.kind = ioValue<uint32_t>(handle, IO_VERIFY_KIND);
    twin.version = ioValue<uint32_t>(handle, IO_VERIFY_VERSION);
    uint32_t size = ioValue<uint32_t>(handle, IO_VERIFY_STATE_SIZE);
    if (size > stateLimit)
        return {};
    twin.state.resize(size);
    if (size != 0
        && (!morvak_hw_object_io(handle, IO_VERIFY_STATE, nullptr, 0, twin.state.data(), &size)
            || size != twin.state.size()))
        return {};
    return twin;
}

Outbox::Outbox(std::shared_ptr<PeerConnection> connection)
    : m_connection(std::move(connection)), m_thread(makeThread([this] { run(); }))
{
}

Outbox::~Outbox()
{
    finish();
}

void Outbox::finish()
{
    std::call_once(m_finished, [this] {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_room.notify_all();
        m_thread.join();
    });
}

bool Outbox::waitForRoom(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    return m_room.wait_for(lock, timeout, [this] {
        return m_stop || (m_bytes < ROOM_BYTES && m_frames.size() + m_sending < ROOM_FRAMES);
    });
}

void Outbox::waitForRoom()
{
    std::unique_lock lock(m_mutex);
    m_room.wait(lock, [this] {
        return m_stop || (m_bytes < ROOM_BYTES && m_frames.size() + m_sending < ROOM_FRAMES);
    });
}

void Outbox::reply(uint32_t id, uint16_t command, Wire::Bytes payload)
{
    enqueue({Frame::Reply, id, command, 0, std::move(payload)});
}

void Outbox::replyNow(uint32_t id, uint16_t command, const Wire::Bytes& payload)
{
    m_connection->reply(id, command, payload);
}

void Outbox::replyNow(uint32_t id, uint16_t command, std::span<const std::span<const uint8_t>> pieces)
{
    m_connection->replyPieces(id, command, pieces);
}

void Outbox::errorReply(uint32_t id, uint16_t command, uint16_t code)
{
    enqueue({Frame::ErrorReply, id, command, code, {}});
}

void Outbox::push(uint16_t command, Wire::Bytes payload)
{
    // A client that lets its messages pile up this far is not reading: it hears of it as the
    // connection's end (the queue drains at once then).
    if (!enqueue({Frame::Push, 0, command, 0, std::move(payload)}))
        m_connection->close();
}

bool Outbox::enqueue(Frame frame)
{
    {
        std::lock_guard lock(m_mutex);
        if (frame.kind == Frame::Push
            && (m_bytes + frame.payload.size() > PUSH_LIMIT_BYTES || m_frames.size() >= PUSH_LIMIT_FRAMES))
            return false;
        m_bytes += frame.payload.size();
        m_frames.push_back(std::move(frame));
    }
    m_wake.notify_one();
    return true;
}

void Outbox::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stop || !m_frames.empty(); });
        if (m_frames.empty())
            return; // stopped, everything sent
        Frame frame = std::move(m_frames.front());
        m_frames.pop_front();
        m_sending = 1;
        lock.unlock();
        switch (frame.kind) {
        case Frame::Reply:
            m_connection->reply(frame.id, frame.command, frame.payload);
            break;
        case Frame::ErrorReply:
            m_connection->errorReply(frame.id, frame.command, frame.code);
            break;
        case Frame::Push:
            m_connection->push(frame.command, frame.payload);
            break;
        }
        const std::size_t sent = frame.payload.size();
        frame = {};
        lock.lock();
        m_bytes -= sent;
        m_sending = 0;
        m_room.notify_all();
    }
}

struct Peer::Session {
    std::shared_ptr<PeerConnection> connection;
    std::string address;
    std::unique_ptr<Outbox> outbox;
    std::atomic<bool> control {false};
    std::atomic<bool> done {false};
    // When its last request came, in steady-clock ticks.
    std::atomic<std::chrono::steady_clock::rep> lastActive {0};
    // A device connection (its first request is an open), and the control session of its
    // address that it belongs to (none: it counts as a client session of its own). Both are set
    // before the session is listed; the owner is read under m_mutex.
    bool device = false;
    std::weak_ptr<Session> owner;
    // While it has an instrument open.
    std::atomic<bool> holdsInstrument {false};
    bool ended = false;   // ended to make room for another (m_mutex)
    bool refused = false; // its last request was refused unread (session thread only)
    std::thread thread;

    void touch() { lastActive = std::chrono::steady_clock::now().time_since_epoch().count(); }
};

struct Peer::Waiting {
    std::shared_ptr<PeerConnection> connection;
    std::string address;
    std::chrono::steady_clock::time_point since;
};

// A refused connection, read and dropped until the client closes or its time is up, so that the
// error reply is not lost to the reset that closing with unread bytes sends.
struct Peer::Lingering {
    std::shared_ptr<PeerConnection> connection;
    std::chrono::steady_clock::time_point until;
};

Peer::Peer(PeerOptions options)
    : m_options(std::move(options)), m_uuid(randomUuid()), m_listener(m_options.bindAddress, m_options.port),
      m_budget(
          std::make_shared<MorvakNwPeer::FrameBudget>(m_options.limits.budget, m_options.limits.addressShare))
{
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeFd < 0)
        throw std::system_error(errno, std::generic_category(), "peer: eventfd");
    g_threadLimit = m_options.limits.threads;
}

Peer::~Peer()
{
    stop();
    ::close(m_wakeFd);
}

void Peer::start()
{
    morvak_hw_devicelist_set_callback_device_added(&Peer::deviceAdded, this);
    morvak_hw_devicelist_set_callback_device_removed(&Peer::deviceRemoved, this);
    try {
        m_acceptThread = makeThread([this] { acceptLoop(); });
    } catch (...) {
        morvak_hw_devicelist_set_callback_device_added(nullptr, nullptr);
        morvak_hw_devicelist_set_callback_device_removed(nullptr, nullptr);
        throw;
    }
}

void Peer::stop()
{
    if (m_stop.exchange(true))
        return;
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(m_wakeFd, &one, sizeof one);
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    // Waits for a running callback; none runs afterwards.
    morvak_hw_devicelist_set_callback_device_added(nullptr, nullptr);
    morvak_hw_devicelist_set_callback_device_removed(nullptr, nullptr);
    std::vector<std::shared_ptr<Session>> sessions;
    {
        std::lock_guard lock(m_mutex);
        sessions.swap(m_sessions);
    }
    for (const auto& session : sessions)
        session->connection->close();
    for (const auto& session : sessions)
        session->thread.join();
}

void Peer::acceptLoop()
{
    // The connections waiting for their first request, oldest first. They have no thread of their
    // own: this one reads them as their bytes come (a first request is small, so a pass reads
    // little from each), and an idle connection costs a socket and a few hundred bytes.
    std::vector<Waiting> waiting;
    std::vector<Lingering> lingering;
    std::vector<pollfd> fds;
    while (!m_stop.load()) {
        reapSessions();
        // Sleeps until a socket has something, a time limit falls due, or a wake-up.
        fds.assign({pollfd {m_listener.descriptor(), POLLIN, 0}, pollfd {m_wakeFd, POLLIN, 0}});
        auto due = std::chrono::steady_clock::time_point::max();
        for (const Waiting& w : waiting) {
            fds.push_back({w.connection->descriptor(), POLLIN, 0});
            const auto deadline = w.connection->frameDeadline();
            due = std::min(due, deadline ? *deadline : w.since + m_options.limits.idle);
        }
        for (const Lingering& l : lingering) {
            fds.push_back({l.connection->descriptor(), POLLIN, 0});
            due = std::min(due, l.until);
        }
        int timeout = -1;
        if (due != std::chrono::steady_clock::time_point::max())
            timeout = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
                std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now()).count(),
                0, 60000));
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
            std::this_thread::sleep_for(10ms);
        if (fds[1].revents != 0) {
            uint64_t count = 0;
            [[maybe_unused]] const auto read = ::read(m_wakeFd, &count, sizeof count);
        }
        const auto now = std::chrono::steady_clock::now();
        constexpr std::size_t FIRST = 2; // the waiting connections' place in fds
        for (std::size_t i = lingering.size(); i-- > 0;) {
            const bool gone
                = fds[FIRST + waiting.size() + i].revents != 0 && lingering[i].connection->drain();
            if (gone || now >= lingering[i].until)
                lingering.erase(lingering.begin() + static_cast<std::ptrdiff_t>(i));
        }
        std::vector<Waiting> still;
        still.reserve(waiting.size() + 1);
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            Waiting& w = waiting[i];
            PeerConnection& connection = *w.connection;
            const auto deadline = connection.frameDeadline();
            if (fds[FIRST + i].revents != 0 || (deadline && now >= *deadline)) {
                if (auto first = connection.receive(0ms)) {
                    startSession(w, std::move(*first), lingering);
                    continue;
                }
                if (connection.ended()) {
                    const PeerConnection::End end = connection.end();
                    if (end == PeerConnection::End::TooLong || end == PeerConnection::End::OverBudget) {
                        // The refused request is answered here (nothing was sent on this
                        // connection before, so the reply goes at once), and the connection
                        // lingers so that the reply is not lost to a reset.
                        const MorvakNw::FrameHeader refused = connection.refusedHeader();
                        connection.errorReply(refused.requestId, refused.command,
                                              end == PeerConnection::End::TooLong ? Wire::INVALID_VALUE
                                                                                  : Wire::FAILED);
                        connection.stopSending();
                        lingering.push_back({w.connection, now + REFUSAL_LINGER});
                    } else {
                        connection.close();
                    }
                    continue;
                }
            }
            if (!connection.frameUnderWay() && now - w.since >= m_options.limits.idle) {
                connection.close(); // not a byte since it was accepted
                continue;
            }
            still.push_back(std::move(w));
        }
        waiting.swap(still);
        // Refused connections linger at most as many as may wait: beyond, the oldest goes.
        if (lingering.size() > m_options.limits.waiting)
            lingering.erase(lingering.begin(),
                            lingering.begin()
                                + static_cast<std::ptrdiff_t>(lingering.size() - m_options.limits.waiting));
        if (fds[0].revents == 0)
            continue;
        // A few at a time, so that the waiting ones are read between bursts.
        for (int i = 0; i < 64; ++i) {
            std::shared_ptr<PeerConnection> connection = m_listener.accept(0ms);
            if (!connection)
                break;
            admit(waiting, std::move(connection));
        }
    }
    for (const Waiting& w : waiting)
        w.connection->close();
}

void Peer::admit(std::vector<Waiting>& waiting, std::shared_ptr<PeerConnection> connection)
{
    const PeerLimits& limits = m_options.limits;
    std::string address = connection->remoteAddress();
    const auto now = std::chrono::steady_clock::now();
    // The waiting connection to end for the newcomer, among those `within` takes: see the header.
    // Nothing here looks at an address's text but to tell addresses apart.
    const auto victim = [&](const auto& within) -> std::optional<std::size_t> {
        // One that has sent nothing: no byte read. Whether bytes arrived unread is asked only of
        // the one that would be chosen, and one that has them is passed over.
        const auto isSilent = [&](const Waiting& w) {
            return within(w) && !w.connection->frameUnderWay() && now - w.since >= FIRST_BYTE_GRACE;
        };
        std::unordered_map<std::string, std::size_t> silent;
        for (const Waiting& w : waiting)
            if (isSilent(w))
                ++silent[w.address];
        std::vector<bool> passed(waiting.size(), false);
        for (;;) {
            std::optional<std::size_t> pick;
            for (std::size_t i = 0; i < waiting.size(); ++i) {
                const Waiting& w = waiting[i];
                if (passed[i] || !isSilent(w))
                    continue;
                // The address holding most first; a tie goes against the newest (the later).
                if (!pick || silent[w.address] >= silent[waiting[*pick].address])
                    pick = i;
            }
            if (!pick)
                break;
            if (!waiting[*pick].connection->bytesWaiting())
                return pick;
            passed[*pick] = true;
            --silent[waiting[*pick].address];
        }
        // Then the one whose last sign of life (its last byte, or its accepting when it sent none
        // yet) is oldest, so a request arriving steadily goes after every one that stalled, and
        // a connection just accepted after those that came before it.
        const auto lastSign = [](const Waiting& w) {
            return w.connection->frameUnderWay() ? w.connection->lastByte() : w.since;
        };
        std::optional<std::size_t> stalest;
        for (std::size_t i = 0; i < waiting.size(); ++i)
            if (within(waiting[i]) && (!stalest || lastSign(waiting[i]) < lastSign(waiting[*stalest])))
                stalest = i;
        return stalest;
    };
    // Ends the chosen one; false when there is none (a cap of 0).
    const auto makeRoom = [&](const auto& within) {
        const std::optional<std::size_t> pick = victim(within);
        if (!pick)
            return false;
        waiting[*pick].connection->close();
        waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(*pick));
        return true;
    };
    const auto sameAddress = [&](const Waiting& w) { return w.address == address; };
    if (static_cast<std::size_t>(std::count_if(waiting.begin(), waiting.end(), sameAddress))
            >= limits.connectionsPerAddress
        && !makeRoom(sameAddress)) {
        connection->close();
        return;
    }
    if (waiting.size() >= limits.waiting && !makeRoom([](const Waiting&) { return true; })) {
        connection->close();
        return;
    }
    connection->limitFrames(FIRST_REQUEST_LIMIT, m_budget);
    connection->limitFrameTime(limits.stall, limits.grace, limits.bytesPerSecond);
    waiting.push_back({std::move(connection), std::move(address), now});
}

std::optional<std::vector<std::shared_ptr<Peer::Session>>> Peer::makeRoomLocked()
{
    using Clock = std::chrono::steady_clock;
    const Clock::rep now = Clock::now().time_since_epoch().count();
    const Clock::rep recent = std::chrono::duration_cast<Clock::duration>(m_options.limits.recent).count();
    const auto live = [](const Session& s) { return !s.done.load() && !s.ended; };
    // The client sessions: a control connection, or a device connection without one, with the
    // device connections that belong to it.
    struct Client {
        std::vector<std::shared_ptr<Session>> members;
        Clock::rep lastActive = 0;
        bool holdsInstrument = false;
    };
    std::vector<Client> clients;
    std::unordered_map<const Session*, std::size_t> clientOf;
    const auto ownerOf = [&](const Session& s) -> const Session* {
        const std::shared_ptr<Session> owner = s.owner.lock();
        return owner && live(*owner) ? owner.get() : nullptr;
    };
    for (const auto& s : m_sessions)
        if (live(*s) && !ownerOf(*s)) {
            clientOf[s.get()] = clients.size();
            clients.push_back({{s}, s->lastActive.load(), s->holdsInstrument.load()});
        }
    for (const auto& s : m_sessions)
        if (live(*s))
            if (const Session* owner = ownerOf(*s)) {
                Client& client = clients[clientOf.at(owner)];
                client.members.push_back(s);
                client.lastActive = std::max(client.lastActive, s->lastActive.load());
                client.holdsInstrument = client.holdsInstrument || s->holdsInstrument.load();
            }
    std::vector<std::shared_ptr<Session>> ended;
    for (std::size_t count = clients.size(); count >= m_options.limits.sessions; --count) {
        // The one idle longest; a tie goes to the one listed first (the older).
        Client* idle = nullptr;
        for (Client& client : clients)
            if (!client.members.empty() && !client.holdsInstrument && now - client.lastActive >= recent
                && (!idle || client.lastActive < idle->lastActive))
                idle = &client;
        if (!idle)
            return std::nullopt;
        ended.insert(ended.end(), idle->members.begin(), idle->members.end());
        idle->members.clear();
    }
    return ended;
}

void Peer::startSession(const Waiting& waiting, Received first, std::vector<Lingering>& lingering)
{
    auto session = std::make_shared<Session>();
    session->connection = waiting.connection;
    session->address = waiting.address;
    session->device = first.command == Wire::OPEN_OSCILLOSCOPE || first.command == Wire::OPEN_GENERATOR;
    session->touch();
    std::vector<std::shared_ptr<Session>> displaced;
    bool busy = false;
    {
        std::lock_guard lock(m_mutex);
        if (session->device) {
            // Its client's control connection: the one of its address active last.
            std::shared_ptr<Session> owner;
            for (const auto& other : m_sessions)
                if (!other->device && !other->done.load() && !other->ended
                    && other->address == session->address
                    && (!owner || other->lastActive.load() >= owner->lastActive.load()))
                    owner = other;
            session->owner = owner;
        }
        if (!session->owner.lock()) {
            std::optional<std::vector<std::shared_ptr<Session>>> room = makeRoomLocked();
            if (room) {
                displaced = std::move(*room);
                for (const auto& other : displaced)
                    other->ended = true;
            } else {
                busy = true;
            }
        }
    }
    for (const auto& other : displaced)
        other->connection->close();
    if (busy) {
        // Every session is in use: the newcomer hears so, and the served keep their service.
        session->connection->errorReply(first.id, first.command, BUSY);
        session->connection->stopSending();
        lingering.push_back({session->connection, std::chrono::steady_clock::now() + REFUSAL_LINGER});
        return;
    }
    // What the refusal below answers, should it come to that.
    const uint32_t requestId = first.id;
    const uint16_t command = first.command;
    // Served, its requests may be as large as the server accepts.
    session->connection->limitFrames(m_options.limits.requestLimit, m_budget);
    try {
        session->outbox = std::make_unique<Outbox>(session->connection);
        session->thread
            = makeThread([this, weak = std::weak_ptr<Session>(session), first = std::move(first)]() mutable {
                  // The list holds the session until this thread has been joined.
                  const std::shared_ptr<Session> self = weak.lock();
                  serve(self, std::move(first));
                  self->done = true;
                  const uint64_t one = 1; // to be joined
                  [[maybe_unused]] const auto written = ::write(m_wakeFd, &one, sizeof one);
              });
    } catch (const std::system_error&) {
        // No thread to be had (a limit on processes, or memory): the request is refused and the
        // connection closed; the server serves on.
        session->outbox.reset();
        session->connection->errorReply(requestId, command, Wire::FAILED);
        session->connection->close();
        return;
    }
    std::lock_guard lock(m_mutex);
    m_sessions.push_back(std::move(session));
}

void Peer::reapSessions()
{
    std::vector<std::shared_ptr<Session>> finished;
    {
        std::lock_guard lock(m_mutex);
        // Sessions that have ended are joined here, so a long run does not gather them.
        for (auto it = m_sessions.begin(); it != m_sessions.end();) {
            if ((*it)->done.load()) {
                finished.push_back(*it);
                it = m_sessions.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& session : finished)
        session->thread.join();
}

std::optional<Received> Peer::next(Session& session)
{
    PeerConnection& connection = *session.connection;
    while (!m_stop.load()) {
        // Back-pressure: the next request waits until the client has taken enough replies. Both
        // waits block until there is something to do: the connection's end wakes them too.
        session.outbox->waitForRoom();
        if (auto request = connection.receive(PeerConnection::NO_TIME_OUT)) {
            session.touch();
            return request;
        }
        if (!connection.ended())
            continue;
        const PeerConnection::End end = connection.end();
        if (end == PeerConnection::End::TooLong || end == PeerConnection::End::OverBudget) {
            // The request is refused unread; the client hears why before the connection closes.
            const MorvakNw::FrameHeader refused = connection.refusedHeader();
            session.outbox->errorReply(refused.requestId, refused.command,
                                       end == PeerConnection::End::TooLong ? Wire::INVALID_VALUE
                                                                           : Wire::FAILED);
            session.refused = true;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

void Peer::serve(const std::shared_ptr<Session>& session, std::optional<Received> first)
{
    if (!first)
        first = next(*session);
    if (first) {
        if (first->command == Wire::OPEN_OSCILLOSCOPE || first->command == Wire::OPEN_GENERATOR)
            serveDevice(*session, *first);
        else
            serveControl(*session, std::move(*first));
    }
    session->control = false;
    session->outbox->finish(); // what was queued still goes out
    if (session->refused)
        session->connection->closeAfterSending(REFUSAL_LINGER);
    else
        session->connection->close();
}

void Peer::serveControl(Session& session, Received first)
{
    session.control = true;
    std::optional<Received> request = std::move(first);
    while (request) {
        answerControl(session, *request);
        request = next(session);
    }
}

void Peer::answerControl(Session& session, const Received& request)
{
    Outbox& out = *session.outbox;
    switch (request.command) {
    case Wire::SERVER_HELLO:
        out.reply(request.id, request.command);
        break;
    case Wire::SERVER_INFORMATION: {
        Wire::ServerInformation info;
        info.version = libraryVersion();
        info.secondVersion = info.version;
        info.name = m_options.name;
        info.description = m_options.description;
        info.uuid = m_uuid;
        out.reply(request.id, request.command, Wire::serverInformation(info));
        break;
    }
    case Wire::SERVER_FLAG_1:
    case Wire::SERVER_FLAG_2:
        out.reply(request.id, request.command, {0});
        break;
    case Wire::DEVICE_LIST:
        out.reply(request.id, request.command, deviceListReply());
        break;
    case Wire::ENTRY_SET: {
        Wire::Entry entry;
        try {
            entry = Wire::readEntrySet(request.payload);
        } catch (const Wire::ShortPayload&) {
            out.errorReply(request.id, request.command, Wire::INVALID_VALUE);
            break;
        }
        {
            std::lock_guard lock(m_mutex);
            std::erase_if(m_entries, [&](const Wire::Entry& e) { return e.first == entry.first; });
            m_entries.push_back(std::move(entry));
        }
        out.reply(request.id, request.command);
        break;
    }
    case Wire::ENTRY_LIST: {
        std::lock_guard lock(m_mutex);
        out.reply(request.id, request.command, Wire::entryList(m_entries));
        break;
    }
    case Wire::ENTRY_GET: {
        std::lock_guard lock(m_mutex);
        out.reply(request.id, request.command,
                  Wire::singleEntry(m_entries.empty() ? std::nullopt : std::optional(m_entries.back())));
        break;
    }
    case Wire::ENTRY_CLEAR: {
        std::lock_guard lock(m_mutex);
        if (!m_entries.empty())
            m_entries.pop_back();
        out.reply(request.id, request.command);
        break;
    }
    default:
        out.errorReply(request.id, request.command, Wire::NOT_SUPPORTED);
        break;
    }
}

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
        const auto held = m_opened.find(key);
        if (held != m_opened.end() && held->second.connection && clientClosed(*held->second.connection))
            m_freed.wait_for(lock, FREE_WAIT, [&] { return !m_opened.count(key) || m_stop.load(); });
        if (m_opened.count(key)) {
            morvak_hw_object_close(item);
            out.errorReply(open.id, open.command, Wire::IN_USE);
            return;
        }
        m_opened[key] = {0, session.address, session.connection}; // taken while it opens
    }
    handle = type == 0 ? morvak_hw_devicelistitem_open_oscilloscope(item)
                       : morvak_hw_devicelistitem_open_generator(item);
    const IoFamily family = ioFamilyOf(item);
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

void Peer::broadcast(uint16_t command, const Wire::Bytes& payload)
{
    std::lock_guard lock(m_mutex);
    broadcastLocked(command, payload);
}

void Peer::broadcastLocked(uint16_t command, const Wire::Bytes& payload)
{
    for (const auto& session : m_sessions)
        if (session->control.load() && session->outbox)
            session->outbox->push(command, payload);
}

Wire::Bytes Peer::deviceListReply()
{
    std::vector<Wire::Bytes> records;
    const uint32_t count = morvak_hw_devicelist_get_count();
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t item = morvak_hw_devicelist_get_item_by_index(i);
        if (item == 0)
            continue; // left the list meanwhile
        records.push_back(Wire::deviceRecord(recordOf(item)));
        morvak_hw_object_close(item);
    }
    return Wire::deviceList(records);
}

Wire::DeviceRecord Peer::recordOf(uint32_t item)
{
    Wire::DeviceRecord record;
    record.identity.serialNumber = morvak_hw_devicelistitem_get_serial_number(item);
    record.identity.productId = morvak_hw_devicelistitem_get_product_id(item);
    // The item functions append the model variant text to the name and the short name; the
    // record carries it once, as its own field.
    const std::string name = itemText(morvak_hw_devicelistitem_get_name, item);
    const std::string shortName = itemText(morvak_hw_devicelistitem_get_name_short, item);
    const std::string shortest = itemText(morvak_hw_devicelistitem_get_name_shortest, item);
    Wire::Names names = Wire::splitNames(name, shortName, shortest);
    record.identity.name = std::move(names.name);
    record.identity.shortName = std::move(names.shortName);
    record.identity.nameSuffix = std::move(names.suffix);
    record.identity.calibrationDate
        = Wire::calibrationDateToWire(morvak_hw_devicelistitem_get_calibration_date(item));
    record.typeMask = morvak_hw_devicelistitem_get_types(item);
    for (unsigned type = 0; type < 2; ++type) {
        const uint32_t bit = uint32_t(1) << type;
        if (!(record.typeMask & bit))
            continue;
        std::optional<std::string> opener;
        {
            std::lock_guard lock(m_mutex);
            const auto it = m_opened.find({record.identity.serialNumber, type});
            if (it != m_opened.end())
                opener = it->second.opener;
        }
        if (!opener && morvak_hw_devicelistitem_can_open(item, bit))
            record.availableMask |= bit;
        else
            record.openers.push_back(opener ? *opener : libraryText([&](char* buffer, uint32_t length) {
                return morvak_hw_devicelistitem_opened_by(item, bit, buffer, length);
            }));
    }
    if (record.identity.productId == 2) {
        const uint32_t count = morvak_hw_devicelistitem_get_contained_serial_numbers(item, nullptr, 0);
        std::vector<uint32_t> serials(count);
        if (count)
            morvak_hw_devicelistitem_get_contained_serial_numbers(item, serials.data(), count);
        for (uint32_t serial : serials) {
            Wire::Member member;
            member.serialNumber = serial;
            member.productId = morvak_hw_devicelistitemcombined_get_product_id(item, serial);
            member.name = memberText(morvak_hw_devicelistitemcombined_get_name, item, serial);
            member.shortName = memberText(morvak_hw_devicelistitemcombined_get_name_short, item, serial);
            member.shortestName
                = memberText(morvak_hw_devicelistitemcombined_get_name_shortest, item, serial);
            member.calibrationDate = Wire::calibrationDateToWire(
                morvak_hw_devicelistitemcombined_get_calibration_date(item, serial));
            member.channelCount
                = morvak_hw_devicelistitemcombined_get_oscilloscope_channel_count(item, serial);
            record.members.push_back(std::move(member));
        }
    }
    return record;
}

void Peer::deviceAdded(void* data, uint32_t, uint32_t serialNumber)
{
    auto* self = static_cast<Peer*>(data);
    const uint32_t item = morvak_hw_devicelist_get_item_by_serial_number(serialNumber);
    if (item == 0)
        return; // gone again before this notice
    const Wire::Bytes record = Wire::deviceRecord(self->recordOf(item));
    morvak_hw_object_close(item);
    self->broadcast(Wire::DEVICE_ADDED, record);
}

void Peer::deviceRemoved(void* data, uint32_t, uint32_t serialNumber)
{
    Wire::Writer payload;
    payload.u32(serialNumber);
    static_cast<Peer*>(data)->broadcast(Wire::DEVICE_REMOVED, payload.bytes());
}

} // namespace Nvsrv
