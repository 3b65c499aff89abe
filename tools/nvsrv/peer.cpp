/*
 * Runs the server's life from start() to stop(), and the part of a session's work that device and
 * control connections share. Each session's thread runs serve(), which hands the first request to
 * the matching handler and then winds the connection down; next() yields one request, or nothing
 * once the session should end. The accepting thread calls reapSessions() to join finished
 * sessions. m_mutex guards the session list, while the atomic m_stop is read without it.
 */
#include "peer.h"

#include "peer_session.h"
#include "threads.h"

#include "libmorvakhw.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <random>
#include <set>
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
    // Only the top bits are replaced: a random 0xA7 in byte 6 becomes 0x47, and 0xF2 in byte 8
    // becomes 0xB2.
    uuid[6] = static_cast<uint8_t>((uuid[6] & 0x0F) | 0x40); // version 4
    uuid[8] = static_cast<uint8_t>((uuid[8] & 0x3F) | 0x80); // variant 1
    return uuid;
}

} // namespace

Peer::Peer(PeerOptions options)
    : m_options(std::move(options)), m_uuid(randomUuid()), m_listener(m_options.bindAddress, m_options.port),
      m_budget(std::make_shared<MorvakNwPeer::FrameBudget>(m_options.limits.budget,
                                                           m_options.limits.addressShare)),
      m_entries([this] {
          EntryLimits limits;
          limits.keep = m_options.limits.entryKeep;
          return limits;
      }())
{
    // The eventfd adds up writes, so several wake-ups before the accepting thread reads it cost a
    // single pass.
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeFd < 0)
        throw std::system_error(errno, std::generic_category(), "peer: eventfd");
    g_threadLimit = m_options.limits.threads;
}

Peer::~Peer()
{
    // Must come before the close: session threads write to m_wakeFd as they end, and stop() joins
    // them.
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
        // The callbacks hold this, so a failed start leaves neither of them registered.
        morvak_hw_devicelist_set_callback_device_added(nullptr, nullptr);
        morvak_hw_devicelist_set_callback_device_removed(nullptr, nullptr);
        throw;
    }
}

void Peer::stop()
{
    if (m_stop.exchange(true))
        return;
    // With no connection waiting or lingering, the accepting thread polls without a time-out, so
    // setting m_stop alone would not wake it.
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(m_wakeFd, &one, sizeof one);
    // Joined before the sessions are collected, because this thread is the one that adds them. It
    // is not joinable if start() was never called or failed.
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    // Waits for a running callback; none runs afterwards.
    morvak_hw_devicelist_set_callback_device_added(nullptr, nullptr);
    morvak_hw_devicelist_set_callback_device_removed(nullptr, nullptr);
    std::vector<std::shared_ptr<Session>> sessions;
    {
        std::lock_guard lock(m_mutex);
        // The list is taken out under the lock and joined without it, so a session thread that
        // needs m_mutex to finish cannot deadlock with the join.
        sessions.swap(m_sessions);
    }
    // All are closed before the first join, so the sessions wind down side by side instead of one
    // after another.
    for (const auto& session : sessions)
        session->connection->close();
    for (const auto& session : sessions)
        session->thread.join();
}

void Peer::reapSessions()
{
    std::vector<std::shared_ptr<Session>> finished;
    {
        std::lock_guard lock(m_mutex);
        // An address is seen with a session until its last one has ended, then its entries
        // start to age.
        if (std::any_of(m_sessions.begin(), m_sessions.end(), [](const auto& s) { return s->done.load(); }))
            expireEntriesLocked();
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
    // A session sets done just before its last write to m_wakeFd, so these joins are short.
    for (const auto& session : finished)
        session->thread.join();
}

void Peer::expireEntriesLocked()
{
    // Sessions that are done but not yet erased still count here, which is why reapSessions()
    // calls this before erasing them.
    std::set<std::string> addresses;
    for (const auto& session : m_sessions)
        addresses.insert(session->address);
    m_entries.expire([&](const std::string& address) { return addresses.count(address) != 0; },
                     std::chrono::steady_clock::now());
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
        // Nothing was received but the connection lives on: go round again, checking m_stop and
        // the outbox's room first.
        if (!connection.ended())
            continue;
        const PeerConnection::End end = connection.end();
        if (end == PeerConnection::End::TooLong || end == PeerConnection::End::OverBudget) {
            // The request is refused unread; the client hears why before the connection closes.
            const MorvakNw::FrameHeader refused = connection.refusedHeader();
            session.outbox->errorReply(refused.requestId, refused.command,
                                       end == PeerConnection::End::TooLong ? Wire::INVALID_VALUE
                                                                           : Wire::FAILED);
            // Makes serve() linger after finish() has sent the queued error reply, rather than
            // close at once.
            session.refused = true;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

void Peer::serve(const std::shared_ptr<Session>& session, std::optional<Received> first)
{
    // startSession() passes the request the accepting thread has already read; it must not be
    // waited for again.
    if (!first)
        first = next(*session);
    if (first) {
        if (session->device)
            serveDevice(*session, *first);
        else
            serveControl(*session, std::move(*first));
    }
    // finish() has to come before either close, since it returns only when the outbox's thread has
    // worked through its queue, a refusal's error reply included.
    session->control = false;
    session->outbox->finish(); // what was queued still goes out
    if (session->refused)
        session->connection->closeAfterSending(m_options.limits.refusalLinger);
    else
        session->connection->close();
}

} // namespace Nvsrv
