#include "network/nvlpmanager.h"

#include "network/abstractnvlpserver.h"
#include "network/server_nvsrv.h"
#include "network/wire/connection.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>
#include <utility>

namespace Morvak {

namespace {

// The report being delivered on this thread, and a client record that was ended from inside it:
// it is freed once the report has returned, never while its handler still runs.
thread_local const Network::DiscoveryClient* t_reportingClient = nullptr;
thread_local std::unique_ptr<Network::DiscoveryClient> t_endedClient;
// The manager whose report runs on this thread.
thread_local const NVLPManager* t_reportingManager = nullptr;

void discoveryReport(void* user, const morvak_nw_discovery_client_callback_data* data)
{
    t_reportingClient = static_cast<const Network::DiscoveryClient*>(user);
    Network::discoveryThunk(user, data);
    t_reportingClient = nullptr;
    t_endedClient.reset();
}

// The network library's discovery client for one service type, reporting to the manager.
class NetworkDiscoveryClient : public NetworkDiscovery {
public:
    NetworkDiscoveryClient(NVLPManager& manager, const char* serviceType)
        : m_client(std::make_unique<Network::DiscoveryClient>())
    {
        const morvak_nw_discovery_client_settings settings {serviceType, 0};
        Network::checkStatus(morvak_nw_discovery_client_new(&settings, &m_client->handle));
        try {
            Network::checkStatus(morvak_nw_discovery_client_set_callback(m_client->handle, nullptr, nullptr));
            m_client->handler = [&manager](const morvak_nw_discovery_client_callback_data* report) {
                manager.onServerFound(report);
            };
            Network::checkStatus(
                morvak_nw_discovery_client_set_callback(m_client->handle, &discoveryReport, m_client.get()));
        } catch (...) {
            morvak_nw_discovery_client_delete(m_client->handle);
            throw;
        }
    }

    // Deletes the client once; no report comes afterwards.
    ~NetworkDiscoveryClient() override
    {
        morvak_nw_discovery_client_set_callback(m_client->handle, nullptr, nullptr);
        morvak_nw_discovery_client_delete(m_client->handle);
        if (t_reportingClient == m_client.get())
            t_endedClient = std::move(m_client);
    }

private:
    std::unique_ptr<Network::DiscoveryClient> m_client;
};

} // namespace

// Detection's connects, started on a thread of their own at most DETECTED_CONNECTS_PER_HOST per
// host and DETECTED_CONNECTS_IN_ALL in all at once. Each is claimed before it is asked for, so its
// server is CONNECTING while it waits here; the claim's attempt starts in its turn. A connect's
// hold gives its place back; it may be let go on a thread of the network library, so it only
// counts: the next connect starts here.
class DetectedConnects : public std::enable_shared_from_this<DetectedConnects> {
public:
    // The attempt of the server's claim `claim` (claimConnect) starts in its turn; a claim that
    // ends before (a disconnect or a removal) is skipped.
    void request(const std::shared_ptr<AbstractNVLPServer>& server, uint64_t claim, const std::string& host)
        EXCLUDES(m_mutex)
    {
        {
            MutexLock lock(m_mutex);
            if (!m_stopped) {
                // Entries whose claim ended meanwhile go first: the queue holds no more than the
                // list does.
                std::erase_if(m_waiting, [](const Waiting& w) {
                    const auto listed = w.server.lock();
                    return !listed || listed->isRemoved() || !listed->isClaimCurrent(w.claim);
                });
                m_waiting.push_back({server, claim, host});
                if (!m_thread.joinable())
                    m_thread = std::thread([self = shared_from_this()] { self->run(); });
                m_wake.notify_all();
                return;
            }
        }
        // Stopped: no turn comes, so the server does not stay CONNECTING.
        server->abandonClaim(claim);
    }

    std::size_t underWay(const std::string& host) const EXCLUDES(m_mutex)
    {
        MutexLock lock(m_mutex);
        const auto it = m_underWay.find(host);
        return it == m_underWay.end() ? 0 : it->second;
    }

    // Nothing starts afterwards; the starter thread is joined.
    void stop() EXCLUDES(m_mutex)
    {
        std::thread thread;
        {
            MutexLock lock(m_mutex);
            m_stopped = true;
            m_waiting.clear();
            thread = std::move(m_thread);
            m_wake.notify_all();
        }
        if (thread.joinable()) {
            if (thread.get_id() == std::this_thread::get_id())
                thread.detach();
            else
                thread.join();
        }
    }

private:
    struct Waiting {
        std::weak_ptr<AbstractNVLPServer> server;
        uint64_t claim;
        std::string host;
    };

    void run() EXCLUDES(m_mutex)
    {
        MutexLock lock(m_mutex);
        while (!m_stopped) {
            auto next = m_waiting.end();
            for (auto it = m_waiting.begin(); it != m_waiting.end() && next == m_waiting.end(); ++it) {
                const auto host = m_underWay.find(it->host);
                if (host == m_underWay.end() || host->second < NVLPManager::DETECTED_CONNECTS_PER_HOST)
                    next = it;
            }
            if (next == m_waiting.end() || m_inAll >= NVLPManager::DETECTED_CONNECTS_IN_ALL) {
                lock.wait(m_wake);
                continue;
            }
            const std::shared_ptr<AbstractNVLPServer> server = next->server.lock();
            const uint64_t claim = next->claim;
            const std::string host = next->host;
            m_waiting.erase(next);
            if (!server || server->isRemoved() || !server->isClaimCurrent(claim))
                continue;
            ++m_underWay[host];
            ++m_inAll;
            lock.unlock();
            {
                // Released when the connect is over, or at once when it does not start.
                std::shared_ptr<const void> hold(
                    nullptr, [self = shared_from_this(), host](const void*) { self->giveBack(host); });
                server->startAttempt(claim, std::move(hold));
            }
            lock.lock();
        }
    }

    void giveBack(const std::string& host) EXCLUDES(m_mutex)
    {
        MutexLock lock(m_mutex);
        if (--m_underWay[host] == 0)
            m_underWay.erase(host);
        --m_inAll;
        m_wake.notify_all();
    }

    mutable Mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Waiting> m_waiting GUARDED_BY(m_mutex);
    std::map<std::string, std::size_t> m_underWay GUARDED_BY(m_mutex);
    std::size_t m_inAll GUARDED_BY(m_mutex) = 0;
    bool m_stopped GUARDED_BY(m_mutex) = false;
    std::thread m_thread GUARDED_BY(m_mutex);
};

NVLPServers::~NVLPServers()
{
    std::map<const AbstractNVLPServer*, boost::signals2::scoped_connection> connections;
    std::vector<std::shared_ptr<AbstractNVLPServer>> servers;
    {
        MutexLock lock(m_mutex);
        connections.swap(m_removalConnections);
        servers.swap(m_servers);
    }
    connections.clear(); // removals no longer reach the list
    for (const auto& server : servers) {
        server->remove(true);
        // A handler of its connection may be sweeping its entries out of the list right now, and
        // holds the server: the list goes after this.
        server->leaveDeviceList();
    }
    servers.clear();
    m_serverAdded.disconnect_all_slots();
}

std::size_t NVLPServers::count() const
{
    MutexLock lock(m_mutex);
    return m_servers.size();
}

std::shared_ptr<AbstractNVLPServer> NVLPServers::getByIndex(std::size_t index) const
{
    MutexLock lock(m_mutex);
    return index < m_servers.size() ? m_servers[index] : nullptr;
}

std::shared_ptr<AbstractNVLPServer> NVLPServers::getByUrl(const std::string& url) const
{
    MutexLock lock(m_mutex);
    for (const auto& server : m_servers)
        if (server->getUrl() == url)
            return server;
    return nullptr;
}

bool NVLPServers::add(const std::shared_ptr<AbstractNVLPServer>& server)
{
    if (!server)
        return false;
    boost::signals2::scoped_connection replaced;
    {
        MutexLock lock(m_mutex);
        for (const auto& listed : m_servers)
            if (listed->getUrl() == server->getUrl())
                return false;
        const AbstractNVLPServer* key = server.get();
        boost::signals2::scoped_connection removal = server->removed().connect([this, key] { erase(key); });
        auto it = m_removalConnections.find(key);
        if (it != m_removalConnections.end()) {
            replaced = std::move(it->second);
            it->second = std::move(removal);
        } else {
            m_removalConnections.emplace(key, std::move(removal));
        }
        m_servers.push_back(server);
    }
    // A server removed before its slot was connected would stay listed for ever.
    if (server->isRemoved())
        erase(server.get());
    else
        m_serverAdded(server);
    return true;
}

void NVLPServers::erase(const AbstractNVLPServer* server)
{
    boost::signals2::scoped_connection connection;
    std::vector<std::shared_ptr<AbstractNVLPServer>> erased;
    {
        MutexLock lock(m_mutex);
        auto it = m_removalConnections.find(server);
        if (it != m_removalConnections.end()) {
            connection = std::move(it->second);
            m_removalConnections.erase(it);
        }
        for (auto listed = m_servers.begin(); listed != m_servers.end();) {
            if (listed->get() == server) {
                erased.push_back(std::move(*listed));
                listed = m_servers.erase(listed);
            } else {
                ++listed;
            }
        }
    }
    // Released here, outside the lock.
}

bool NVLPServers::remove(const std::string& url, bool force)
{
    const std::shared_ptr<AbstractNVLPServer> server = getByUrl(url);
    return server && server->remove(force);
}

NVLPManager::NVLPManager(DeviceList* list)
    : m_list(list),
      m_starter([this] { return std::make_unique<NetworkDiscoveryClient>(*this, NVSRVServer::KIND); }),
      m_connects(std::make_shared<DetectedConnects>())
{
}

NVLPManager::~NVLPManager()
{
    disableAutoDetect();
    // A report that switched detection off from inside (a host callback it ran) is not waited for
    // by the end of the discovery, and still acts on this manager: the manager goes after it. The
    // report of this very thread, when it is the one destroying, cannot be waited for.
    {
        MutexLock lock(m_reportMutex);
        const std::size_t own = t_reportingManager == this ? 1 : 0;
        lock.wait(m_reportsEnded, [&]() NO_THREAD_SAFETY_ANALYSIS { return m_reports <= own; });
    }
    m_connects->stop();
}

NVLPManager::ReportInProgress::ReportInProgress(NVLPManager& manager)
    : m_manager(manager), m_outer(t_reportingManager)
{
    MutexLock lock(m_manager.m_reportMutex);
    ++m_manager.m_reports;
    t_reportingManager = &m_manager;
}

NVLPManager::ReportInProgress::~ReportInProgress()
{
    t_reportingManager = m_outer;
    MutexLock lock(m_manager.m_reportMutex);
    --m_manager.m_reports;
    m_manager.m_reportsEnded.notify_all();
}

std::size_t NVLPManager::detectedConnectsUnderWay(const std::string& host) const
{
    return m_connects->underWay(host);
}

bool NVLPManager::getAutoDetectEnabled() const
{
    MutexLock lock(m_mutex);
    return m_discovery != nullptr;
}

void NVLPManager::setAutoDetectEnabled(bool enabled)
{
    if (!enabled) {
        disableAutoDetect();
        return;
    }
    MutexLock switching(m_switchMutex);
    DiscoveryStarter starter;
    {
        MutexLock lock(m_mutex);
        if (m_discovery)
            return;
        starter = m_starter;
    }
    std::unique_ptr<NetworkDiscovery> started = starter();
    MutexLock lock(m_mutex);
    m_discovery = std::move(started);
}

void NVLPManager::setDiscoveryStarter(DiscoveryStarter starter)
{
    MutexLock lock(m_mutex);
    m_starter = std::move(starter);
}

void NVLPManager::disableAutoDetect()
{
    MutexLock switching(m_switchMutex);
    std::unique_ptr<NetworkDiscovery> stopped;
    {
        MutexLock lock(m_mutex);
        stopped = std::move(m_discovery);
    }
    // Ended here, under the switch but not under the state mutex: the end of a discovery
    // waits for a report still being delivered, which may read the state.
    stopped.reset();
}

void NVLPManager::onServerFound(const morvak_nw_discovery_client_callback_data* report)
{
    const ReportInProgress inProgress(*this);
    if (!report || !report->address || !report->service_type)
        return;
    // 0 first sighting, 1 seen again, 2 gone; anything else changes nothing.
    if (report->state > MORVAK_NW_DISCOVERY_GONE)
        return;
    const std::string address = report->address;
    const std::string url = address + ":" + std::to_string(report->port);
    const std::shared_ptr<AbstractNVLPServer> server = m_servers.getByUrl(url);
    if (report->state == MORVAK_NW_DISCOVERY_GONE) {
        // A service discovery no longer reports there: it left, or it moved to another address of
        // its host (answers from several interfaces, the first naming one this host cannot
        // reach). A server detection listed there that never connected leaves the list with it,
        // so a moved service is listed once, where it moved; one that connected stays.
        if (server && !server->hasConnected()) {
            bool detected = false;
            {
                MutexLock lock(m_detectedMutex);
                detected = std::any_of(
                    m_detected.begin(), m_detected.end(),
                    [&](const std::weak_ptr<AbstractNVLPServer>& weak) { return weak.lock() == server; });
            }
            if (detected)
                server->remove(true);
        }
        return;
    }
    if (!server) {
        if (report->service_type != std::string(NVSRVServer::KIND))
            return;
        // Makes room among the detected servers that never connected: the oldest goes. (Reports
        // come from one discovery thread at a time; the lock only hands the record over.)
        std::vector<std::weak_ptr<AbstractNVLPServer>> detected;
        {
            MutexLock lock(m_detectedMutex);
            detected.swap(m_detected);
        }
        std::erase_if(detected, [this](const std::weak_ptr<AbstractNVLPServer>& weak) {
            const auto listed = weak.lock();
            return !listed || listed->hasConnected() || m_servers.getByUrl(listed->getUrl()) != listed;
        });
        if (detected.size() >= MAX_DETECTED_UNCONNECTED) {
            if (const auto dropped = detected.front().lock())
                dropped->remove(true);
            detected.erase(detected.begin());
        }
        if (auto created = createServer(report->service_type, address, report->port))
            detected.push_back(created);
        MutexLock lock(m_detectedMutex);
        m_detected.swap(detected);
    } else if (const uint64_t claim = server->claimConnect()) {
        // Reported again while DISCONNECTED: CONNECTING at once (claimConnect refuses any other
        // state), connected in its turn.
        m_connects->request(server, claim, address);
    }
}

std::shared_ptr<AbstractNVLPServer> NVLPManager::createServer(const std::string& kind,
                                                              const std::string& address, uint16_t port)
{
    if (kind != NVSRVServer::KIND)
        return nullptr;
    auto server = makeObject<NVSRVServer>(address + ":" + std::to_string(port), m_list);
    // Claimed before it is listed, so the host finds it CONNECTING from the first, and the first
    // change it sees is that connect's outcome; the attempt itself starts in its turn.
    const uint64_t claim = server->claimConnect();
    if (claim == 0)
        return nullptr;
    if (!m_servers.add(server)) {
        // Listed meanwhile by the host: this one must not fill the device list.
        server->remove(true);
        return nullptr;
    }
    m_connects->request(server, claim, address);
    return server;
}

} // namespace Morvak
