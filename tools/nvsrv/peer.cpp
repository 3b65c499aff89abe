#include "peer.h"

#include "admission.h"
#include "peer_session.h"
#include "threads.h"

#include "libmorvakhw.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <random>
#include <system_error>

namespace Nvsrv {

using MorvakNwPeer::PeerConnection;
using Received = PeerConnection::Received;

namespace {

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

// How long ago the last byte arrived on the connection's socket, read or not (a request under
// way, or one not read yet), as the system keeps it; none when it cannot be asked.
std::optional<std::chrono::milliseconds> sinceLastArrival(const PeerConnection& connection)
{
    tcp_info info {};
    socklen_t length = sizeof info;
    if (::getsockopt(connection.descriptor(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0
        || length < offsetof(tcp_info, tcpi_last_data_recv) + sizeof info.tcpi_last_data_recv)
        return std::nullopt;
    return std::chrono::milliseconds(info.tcpi_last_data_recv);
}

} // namespace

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

std::optional<std::vector<std::shared_ptr<Peer::Session>>> Peer::makeRoomLocked(Session& newcomer)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    // The records of the sessions served (admission.h), in the order they came.
    std::vector<std::shared_ptr<Session>> live;
    for (const auto& s : m_sessions)
        if (!s->done.load() && !s->ended)
            live.push_back(s);
    // Below the cap nobody is ended: the sockets need not be asked when their last byte came.
    const bool full = live.size() >= m_options.limits.sessions;
    std::vector<Admission::SessionRecord> records;
    records.reserve(live.size());
    for (const auto& s : live) {
        Admission::SessionRecord record;
        record.address = s->address;
        record.control = !s->device;
        record.holdsInstrument = s->holdsInstrument.load();
        record.lastActive = Clock::time_point(Clock::duration(s->lastActive.load()));
        if (full)
            if (const std::optional<std::chrono::milliseconds> since = sinceLastArrival(*s->connection))
                record.lastByte = now - *since;
        for (const auto& weak : s->owners)
            if (const std::shared_ptr<Session> owner = weak.lock())
                for (std::size_t i = 0; i < live.size(); ++i)
                    if (live[i] == owner)
                        record.owners.push_back(i);
        records.push_back(std::move(record));
    }
    if (newcomer.device)
        for (std::size_t i : Admission::possibleOwners(records, newcomer.address))
            newcomer.owners.push_back(live[i]);
    const Admission::Verdict verdict
        = Admission::admit(records, newcomer.address, newcomer.owners.empty(), now,
                           {m_options.limits.sessions, m_options.limits.recent});
    if (verdict.busy)
        return std::nullopt;
    std::vector<std::shared_ptr<Session>> ended;
    for (std::size_t i : verdict.toEnd)
        ended.push_back(live[i]);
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
        std::optional<std::vector<std::shared_ptr<Session>>> room = makeRoomLocked(*session);
        if (room) {
            displaced = std::move(*room);
            for (const auto& other : displaced)
                other->ended = true;
        } else {
            busy = true;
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
            if (!isRequest(*request)) {
                connection.close();
                return std::nullopt;
            }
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

} // namespace Nvsrv
