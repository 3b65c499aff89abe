#include "network/abstractnvlpserver.h"

#include "network/wire/connection.h"

#include "core/runtime/handoff.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace Morvak {

namespace {

std::atomic<void (*)(AbstractNVLPServer&)> g_attemptWaitHook {nullptr};

// The servers whose connect waits for its attempt to end, so that the last fini wakes them.
Mutex g_waitingMutex;
std::vector<AbstractNVLPServer*> g_waiting GUARDED_BY(g_waitingMutex);

} // namespace

void AbstractNVLPServer::abortAllAttempts() noexcept
{
    Network::PendingConnect::cancelAll();
    MutexLock lock(g_waitingMutex);
    for (AbstractNVLPServer* server : g_waiting) {
        MutexLock statusLock(server->m_statusMutex);
        server->m_statusCondition.notify_all();
    }
}

void AbstractNVLPServer::allowAllAttempts() noexcept
{
    Network::PendingConnect::allowAll();
}

AbstractNVLPServer::AbstractNVLPServer(std::string url, bool removeOnDisconnect)
    : m_url(std::move(url)), m_removeOnDisconnect(removeOnDisconnect)
{
}

AbstractNVLPServer::~AbstractNVLPServer()
{
    joinConnectThread();
    // The connection (if a concrete server left one) goes with the members.
}

std::chrono::milliseconds& AbstractNVLPServer::connectBound()
{
    static std::chrono::milliseconds bound {30000};
    return bound;
}

void AbstractNVLPServer::setAttemptWaitHook(void (*hook)(AbstractNVLPServer& server))
{
    g_attemptWaitHook.store(hook);
}

void AbstractNVLPServer::joinConnectThread()
{
    std::jthread thread;
    {
        MutexLock lock(m_threadMutex);
        thread = std::move(m_connectThread);
    }
    if (!thread.joinable())
        return;
    // The thread holds a reference to its server, so the last one can be dropped on it; it must
    // not join itself. A recorded thread joins it instead, so fini and unloading wait for the
    // rest of this destruction (a detached thread could outlive the library's statics). When no
    // thread can be made, the handle is leaked rather than destroyed joinable here.
    if (thread.get_id() == std::this_thread::get_id()) {
        auto* pending = new std::jthread(std::move(thread));
        handOff([pending] {
            pending->join();
            delete pending;
        });
    } else {
        thread.request_stop(); // the jthread joins as it goes
    }
}

std::string AbstractNVLPServer::getName() const
{
    MutexLock lock(m_mutex);
    return m_name;
}

void AbstractNVLPServer::setName(std::string name)
{
    MutexLock lock(m_mutex);
    m_name = std::move(name);
}

std::shared_ptr<Network::Connection> AbstractNVLPServer::getConnection() const
{
    MutexLock lock(m_mutex);
    return m_connection;
}

std::shared_ptr<Network::Connection> AbstractNVLPServer::takeConnection()
{
    MutexLock lock(m_mutex);
    return std::move(m_connection);
}

void AbstractNVLPServer::statusChanged()
{
    if (!isRemoved() && !m_destroying.load()) {
        emitEvent(Event::SERVER_STATUS_CHANGED, 0);
        if (m_status.load() == DISCONNECTED && m_removeOnDisconnect.load())
            markRemoved();
    }
    // Woken after the host heard the change: a synchronous connect returns after its event.
    MutexLock lock(m_statusMutex);
    m_statusCondition.notify_all();
}

void AbstractNVLPServer::updateStatus(Status status)
{
    if (m_status.exchange(status) == status)
        return;
    statusChanged();
}

bool AbstractNVLPServer::enterConnected()
{
    int expected = CONNECTING;
    if (!m_status.compare_exchange_strong(expected, CONNECTED))
        return false;
    m_hasConnected = true;
    return true;
}

void AbstractNVLPServer::reportConnected()
{
    if (enterConnected())
        statusChanged();
}

void AbstractNVLPServer::afterConnect()
{
    reportConnected();
}

void AbstractNVLPServer::onFailedStart(const Network::Connection* connection)
{
    std::shared_ptr<Network::Connection> taken;
    {
        MutexLock lock(m_mutex);
        if (m_connection.get() == connection)
            taken = std::move(m_connection);
    }
}

uint64_t AbstractNVLPServer::claimConnecting()
{
    MutexLock lock(m_claimMutex);
    int expected = DISCONNECTED;
    if (!m_status.compare_exchange_strong(expected, CONNECTING))
        return 0;
    return ++m_claim;
}

bool AbstractNVLPServer::isCurrentAttempt(uint64_t claim) const
{
    MutexLock lock(m_claimMutex);
    return m_claim == claim && m_status.load() == CONNECTING;
}

void AbstractNVLPServer::failAttempt(uint64_t claim)
{
    // Only this attempt's own state: a disconnect that came first has already ended it, and a
    // later connect's attempt is not this one's to end.
    {
        MutexLock lock(m_claimMutex);
        if (m_claim != claim)
            return;
        m_lastError = CONNECT_FAILED;
        int expected = CONNECTING;
        if (!m_status.compare_exchange_strong(expected, DISCONNECTED))
            return;
    }
    statusChanged();
}

bool AbstractNVLPServer::attempt(uint64_t claim, const std::shared_ptr<const void>& hold)
{
    m_lastError = NONE;
    // Declared first, so released last: after the server mutex below. A connection is never
    // destroyed under a lock that its own handler takes (the handler would wait for the lock
    // while the destruction waits for the handler).
    std::shared_ptr<Network::Connection> connection;
    std::shared_ptr<Network::Connection> replaced;
    bool kept = false;
    try {
        auto pending = std::make_shared<Network::PendingConnect>(m_url, hold);
        bool current;
        {
            MutexLock lock(m_claimMutex);
            current = m_claim == claim;
            if (current)
                m_pendingConnect = pending;
        }
        if (!current)
            pending->cancel(); // a disconnect came first
        const Network::Status status = pending->wait(connection);
        {
            MutexLock lock(m_claimMutex);
            if (m_pendingConnect == pending)
                m_pendingConnect.reset();
        }
        if (status != 0 || !connection) {
            failAttempt(claim);
            return false;
        }
        {
            MutexLock lock(m_mutex);
            // Disconnected meanwhile (perhaps connecting again under a newer claim), or
            // removed: this attempt's connection goes with this frame, outside the lock.
            if (isCurrentAttempt(claim) && !isRemoved()) {
                replaced = std::exchange(m_connection, connection);
                kept = true;
            }
        }
        replaced.reset();
        if (!kept) {
            failAttempt(claim);
            return false;
        }
        afterConnect();
        return true;
    } catch (const std::exception&) {
        // A start that failed after keeping its connection (a send on a connection that has just
        // closed) leaves nothing behind: no connection and no entries until the next connect.
        if (kept)
            onFailedStart(connection.get());
        failAttempt(claim);
        return false;
    }
}

bool AbstractNVLPServer::connect(bool asynchronous, std::shared_ptr<const void> hold)
{
    const uint64_t claim = claimConnect();
    if (claim == 0)
        return false;
    if (asynchronous)
        return startAttempt(claim, std::move(hold));
    if (!attempt(claim, hold))
        return false;
    return boundAttempt(claim);
}

uint64_t AbstractNVLPServer::claimConnect()
{
    // A removed server stays disconnected: nobody could disconnect it any more. A removal
    // after this check is seen by the attempt before it keeps its connection.
    if (isRemoved())
        return 0;
    const uint64_t claim = claimConnecting();
    if (claim != 0)
        statusChanged();
    return claim;
}

bool AbstractNVLPServer::startAttempt(uint64_t claim, std::shared_ptr<const void> hold)
{
    // A disconnect after this look is seen by the attempt, which then ends at once.
    if (!isCurrentAttempt(claim))
        return false;
    try {
        joinConnectThread();
        auto self = std::static_pointer_cast<AbstractNVLPServer>(shared_from_this());
        MutexLock lock(m_threadMutex);
        m_connectThread = std::jthread([self, claim, hold = std::move(hold)]() mutable {
            if (self->attempt(claim, hold))
                self->boundAttempt(claim);
            hold.reset(); // the attempt has ended
        });
    } catch (const std::exception&) {
        failAttempt(claim);
        return false;
    }
    return true;
}

bool AbstractNVLPServer::boundAttempt(uint64_t claim)
{
    // Woken at every status change instead of polling. It waits for its own attempt, not for
    // the bare status: after a disconnect and a later connect's claim the status is CONNECTING
    // again, and that connect joins this thread before it starts its own attempt, so waiting on
    // would hold the host's connect call for the whole bound.
    const auto deadline = std::chrono::steady_clock::now() + connectBound();
    {
        MutexLock lock(g_waitingMutex);
        g_waiting.push_back(this);
    }
    bool waiting = true;
    while (waiting) {
        if (auto* hook = g_attemptWaitHook.load())
            hook(*this);
        MutexLock lock(m_statusMutex);
        // The last fini ends the wait as the bound would.
        waiting = isCurrentAttempt(claim) && std::chrono::steady_clock::now() < deadline
            && !Network::PendingConnect::refused();
        if (waiting)
            lock.waitUntil(m_statusCondition, deadline);
    }
    {
        MutexLock lock(g_waitingMutex);
        std::erase(g_waiting, this);
    }
    if (isCurrentAttempt(claim)) {
        // The server never finished: give up rather than wait for ever.
        disconnect(true);
        m_lastError = CONNECT_FAILED;
        return false;
    }
    return m_status.load() == CONNECTED;
}

bool AbstractNVLPServer::disconnect(bool force)
{
    if (!force && isDeviceInUse())
        return false;
    std::shared_ptr<Network::PendingConnect> pending;
    {
        MutexLock lock(m_claimMutex);
        int expected = CONNECTED;
        if (!m_status.compare_exchange_strong(expected, DISCONNECTING)) {
            expected = CONNECTING;
            if (!m_status.compare_exchange_strong(expected, DISCONNECTING))
                return false;
        }
        ++m_claim;
        pending = std::move(m_pendingConnect);
    }
    // The attempt of the claim just ended stops waiting for the network library.
    if (pending)
        pending->cancel();
    statusChanged();
    onDisconnect();
    // Whatever onDisconnect left, the connection does not outlive the disconnect.
    takeConnection().reset();
    updateStatus(DISCONNECTED);
    return true;
}

bool AbstractNVLPServer::remove(bool force)
{
    if (!force && isDeviceInUse())
        return false;
    // Keep this object alive through its own removal: the list and the handle table drop theirs.
    auto self = shared_from_this();
    markRemoved();
    // A removed server keeps no connection open.
    disconnect(true);
    return true;
}

int AbstractNVLPServer::io(uint32_t id, const void* in, uint32_t inLength, void* out, uint32_t* outLength)
{
    switch (id) {
    case 0x9000A:
        if (in || inLength || !out || !outLength || *outLength < 1)
            return 4;
        static_cast<uint8_t*>(out)[0] = m_removeOnDisconnect.load() ? 1 : 0;
        *outLength = 1;
        return 0;
    case 0x9000B:
        if (!in || inLength != 1)
            return 4;
        if (out || outLength)
            return 5;
        m_removeOnDisconnect = static_cast<const uint8_t*>(in)[0] != 0;
        return 0;
    default:
        return 2;
    }
}

} // namespace Morvak
