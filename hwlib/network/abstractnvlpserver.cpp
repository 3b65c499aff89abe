#include "network/abstractnvlpserver.h"

#include "network/wire/connection.h"

#include "core/runtime/handoff.h"

#include <cstring>

namespace Morvak {

AbstractNVLPServer::AbstractNVLPServer(std::string url, bool removeOnDisconnect)
    : m_url(std::move(url)), m_removeOnDisconnect(removeOnDisconnect)
{
}

AbstractNVLPServer::~AbstractNVLPServer()
{
    joinConnectThread();
    // The connection (if a concrete server left one) goes with the members.
}

std::chrono::milliseconds& AbstractNVLPServer::syncConnectBound()
{
    static std::chrono::milliseconds bound {30000};
    return bound;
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

void AbstractNVLPServer::reportConnected()
{
    int expected = CONNECTING;
    if (m_status.compare_exchange_strong(expected, CONNECTED))
        statusChanged();
}

void AbstractNVLPServer::afterConnect()
{
    reportConnected();
}

void AbstractNVLPServer::failAttempt()
{
    m_lastError = CONNECT_FAILED;
    // Only this attempt's own state: a disconnect that came first has already ended it.
    int expected = CONNECTING;
    if (m_status.compare_exchange_strong(expected, DISCONNECTED))
        statusChanged();
}

bool AbstractNVLPServer::attempt()
{
    m_lastError = NONE;
    try {
        std::shared_ptr<Network::Connection> connection;
        if (Network::connectAndWait(m_url, connection) != 0 || !connection) {
            failAttempt();
            return false;
        }
        {
            MutexLock lock(m_mutex);
            if (m_status.load() != CONNECTING)
                return false; // disconnected meanwhile; the new connection goes with this frame
            m_connection = connection;
        }
        afterConnect();
        return true;
    } catch (const std::exception&) {
        failAttempt();
        return false;
    }
}

bool AbstractNVLPServer::connect(bool asynchronous)
{
    int expected = DISCONNECTED;
    if (!m_status.compare_exchange_strong(expected, CONNECTING))
        return false;
    statusChanged();
    if (asynchronous) {
        try {
            joinConnectThread();
            auto self = std::static_pointer_cast<AbstractNVLPServer>(shared_from_this());
            MutexLock lock(m_threadMutex);
            m_connectThread = std::jthread([self] { self->attempt(); });
        } catch (const std::exception&) {
            updateStatus(DISCONNECTED);
            return false;
        }
        return true;
    }
    if (!attempt())
        return false;
    // Woken at every status change instead of polling.
    const auto deadline = std::chrono::steady_clock::now() + syncConnectBound();
    {
        MutexLock lock(m_statusMutex);
        while (m_status.load() == CONNECTING && std::chrono::steady_clock::now() < deadline)
            lock.waitUntil(m_statusCondition, deadline);
    }
    if (m_status.load() == CONNECTING) {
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
    int expected = CONNECTED;
    if (!m_status.compare_exchange_strong(expected, DISCONNECTING)) {
        expected = CONNECTING;
        if (!m_status.compare_exchange_strong(expected, DISCONNECTING))
            return false;
    }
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
