#include "peer.h"

#include "admission.h"
#include "peer_session.h"
#include "threads.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

namespace Nvsrv {

using MorvakNwPeer::PeerConnection;
using Received = PeerConnection::Received;
using namespace std::chrono_literals;

namespace {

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
                    if (isRequest(*first))
                        startSession(w, std::move(*first), lingering);
                    else
                        connection.close();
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
                        linger(lingering, w.connection);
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
    // The waiting connection to end for the newcomer, among those `within` takes (admission.h).
    const auto victim = [&](const auto& within) {
        std::vector<Admission::WaitingRecord> records;
        records.reserve(waiting.size());
        for (const Waiting& w : waiting)
            records.push_back({w.address, w.since, w.connection->frameUnderWay(),
                               w.connection->frameUnderWay() ? w.connection->lastByte() : w.since});
        return Admission::waitingToEnd(
            records, within, [&](std::size_t i) { return waiting[i].connection->bytesWaiting(); }, now);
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
    const auto sameAddress = [&](const Admission::WaitingRecord& w) { return w.address == address; };
    if (static_cast<std::size_t>(std::count_if(waiting.begin(), waiting.end(),
                                               [&](const Waiting& w) { return w.address == address; }))
            >= limits.connectionsPerAddress
        && !makeRoom(sameAddress)) {
        connection->close();
        return;
    }
    if (waiting.size() >= limits.waiting && !makeRoom([](const Admission::WaitingRecord&) { return true; })) {
        connection->close();
        return;
    }
    connection->limitFrames(FIRST_REQUEST_LIMIT, m_budget);
    connection->limitFrameTime(limits.stall, limits.grace, limits.bytesPerSecond);
    waiting.push_back({std::move(connection), std::move(address), now});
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
    const Admission::Limits limits {m_options.limits.sessions, m_options.limits.recent,
                                    m_options.limits.opening, m_options.limits.openingInAll};
    if (newcomer.device && Admission::openRefused(records, newcomer.address, limits))
        return std::nullopt;
    if (newcomer.device)
        for (std::size_t i : Admission::possibleOwners(records, newcomer.address))
            newcomer.owners.push_back(live[i]);
    const Admission::Verdict verdict
        = Admission::admit(records, newcomer.address, newcomer.owners.empty(), now, limits);
    if (verdict.busy)
        return std::nullopt;
    std::vector<std::shared_ptr<Session>> ended;
    for (std::size_t i : verdict.toEnd)
        ended.push_back(live[i]);
    return ended;
}

void Peer::linger(std::vector<Lingering>& lingering, std::shared_ptr<PeerConnection> connection) const
{
    // Refused connections linger at most as many as may wait: at the cap, the oldest goes first.
    const std::size_t cap = m_options.limits.waiting;
    if (cap == 0)
        return; // closed as it goes
    if (lingering.size() >= cap)
        lingering.erase(lingering.begin(),
                        lingering.begin() + static_cast<std::ptrdiff_t>(lingering.size() - cap + 1));
    lingering.push_back(
        {std::move(connection), std::chrono::steady_clock::now() + m_options.limits.refusalLinger});
}

void Peer::startSession(const Waiting& waiting, Received first, std::vector<Lingering>& lingering)
{
    auto session = std::make_shared<Session>();
    session->connection = waiting.connection;
    session->address = waiting.address;
    session->device = isOpen(first.command); // decided here once, from its first request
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
        linger(lingering, session->connection);
        return;
    }
    // What the refusal below answers, should it come to that.
    const uint32_t requestId = first.id;
    const uint16_t command = first.command;
    // Served, its requests may be as large as the server accepts.
    session->connection->limitFrames(m_options.limits.requestLimit, m_budget);
    try {
        session->outbox = std::make_unique<Outbox>(session->connection,
                                                   session->device ? Outbox::DEVICE : Outbox::CONTROL);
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

} // namespace Nvsrv
