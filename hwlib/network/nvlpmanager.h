// The network part of the library context: the list of instrument servers and their discovery.
#pragma once

#include "core/runtime/annotatedmutex.h"

#include "morvak_nw.h"

#include <boost/signals2/signal.hpp>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Morvak {

class AbstractNVLPServer;
class DeviceList;
class DetectedConnects;

class NVLPServers {
public:
    using ServerAddedSignal = boost::signals2::signal<void(const std::shared_ptr<AbstractNVLPServer>&)>;

    NVLPServers() = default;
    NVLPServers(const NVLPServers&) = delete;
    NVLPServers& operator=(const NVLPServers&) = delete;

    // Removes every listed server (forced), so that none outlives the library's list.
    ~NVLPServers();

    std::size_t count() const EXCLUDES(m_mutex);
    // Empty past the end.
    std::shared_ptr<AbstractNVLPServer> getByIndex(std::size_t index) const EXCLUDES(m_mutex);
    // The listed server whose url equals this one byte for byte; empty when none.
    std::shared_ptr<AbstractNVLPServer> getByUrl(const std::string& url) const EXCLUDES(m_mutex);
    // Lists the server unless its url is listed already (false); a listed server leaves the
    // list when it is marked removed. serverAdded follows, outside the lock, on this thread.
    bool add(const std::shared_ptr<AbstractNVLPServer>& server) EXCLUDES(m_mutex);
    // The server's own remove(force); false when no server has that url.
    bool remove(const std::string& url, bool force) EXCLUDES(m_mutex);

    ServerAddedSignal& serverAdded() { return m_serverAdded; }

private:
    void erase(const AbstractNVLPServer* server) EXCLUDES(m_mutex);

    mutable Mutex m_mutex;
    std::vector<std::shared_ptr<AbstractNVLPServer>> m_servers GUARDED_BY(m_mutex);
    std::map<const AbstractNVLPServer*, boost::signals2::scoped_connection>
        m_removalConnections GUARDED_BY(m_mutex);
    ServerAddedSignal m_serverAdded;
};

// A running discovery of instrument servers on the network. Destroying it ends the discovery:
// no report comes afterwards. The manager's default is a discovery client of the network library
// looking for service type "NVSRV".
class NetworkDiscovery {
public:
    NetworkDiscovery() = default;
    virtual ~NetworkDiscovery() = default;
    NetworkDiscovery(const NetworkDiscovery&) = delete;
    NetworkDiscovery& operator=(const NetworkDiscovery&) = delete;
};

class NVLPManager {
public:
    // Starts a discovery; throws when the network library refuses (detection then stays off).
    using DiscoveryStarter = std::function<std::unique_ptr<NetworkDiscovery>()>;

    // Auto-detection off, no discovery client, an empty server list.
    explicit NVLPManager(DeviceList* list);
    // Switches auto-detection off, then destroys the server list.
    ~NVLPManager();
    NVLPManager(const NVLPManager&) = delete;
    NVLPManager& operator=(const NVLPManager&) = delete;

    // On exactly while a discovery runs.
    bool getAutoDetectEnabled() const EXCLUDES(m_mutex);
    // Starts discovery when it is off, stops it when it is on; asking for the current state does
    // nothing. A failure to start throws and leaves detection off.
    void setAutoDetectEnabled(bool enabled) EXCLUDES(m_switchMutex, m_mutex);
    NVLPServers& servers() { return m_servers; }
    DeviceList* deviceList() const { return m_list; }

    // Test seam: how discovery is started from now on.
    void setDiscoveryStarter(DiscoveryStarter starter) EXCLUDES(m_mutex);
    // Test seam: detection's connects under way now to servers of this announced host (address).
    std::size_t detectedConnectsUnderWay(const std::string& host) const;

    // Of the servers detection listed, those that never connected are kept to this many, the
    // ones found last: an announcer naming servers without end, or a server restarting on new
    // ports, cannot grow the list without bound. A server that connected once stays listed until
    // it is removed; one dropped from the list is removed, and its connect under way ends at once.
    static constexpr std::size_t MAX_DETECTED_UNCONNECTED = 64;
    // Detection's connects under way at once: of one announced host (address), and in all. One is
    // under way from its start until its attempt has ended and the network library has reported
    // its connection attempt; the others wait, listed and already CONNECTING (to the host a
    // server waiting for its turn is connecting, and the first change it sees is the connect's
    // outcome), and start in the order they were asked for. So an announcer of any number of
    // servers costs the host a bounded number of threads and sockets.
    static constexpr std::size_t DETECTED_CONNECTS_PER_HOST = 8;
    static constexpr std::size_t DETECTED_CONNECTS_IN_ALL = 64;

    // A discovery report, on the network library's discovery thread: a server of a kind this
    // library knows that is found (state 0 or 1) is listed CONNECTING and its attempt asked for;
    // a listed one that is DISCONNECTED becomes CONNECTING and its attempt is asked for. A server
    // detection listed that never connected is removed when it is reported gone (state 2;
    // discovery reports a service that moved to another address of its host as gone at the old
    // one and found at the new one). Reports without address or service type are ignored.
    void onServerFound(const morvak_nw_discovery_client_callback_data* report);
    // Lists a new server of that kind (only "NVSRV") at address:port, CONNECTING already, and asks
    // for its attempt; empty when not.
    std::shared_ptr<AbstractNVLPServer> createServer(const std::string& kind, const std::string& address,
                                                     uint16_t port);

private:
    // Counts a report from its start to its end, for the destructor.
    class ReportInProgress {
    public:
        explicit ReportInProgress(NVLPManager& manager);
        ~ReportInProgress();
        ReportInProgress(const ReportInProgress&) = delete;
        ReportInProgress& operator=(const ReportInProgress&) = delete;

    private:
        NVLPManager& m_manager;
        const NVLPManager* m_outer;
    };

    void disableAutoDetect() EXCLUDES(m_switchMutex, m_mutex);

    DeviceList* m_list;
    // Held for a whole switch, the start or the end of a discovery included, so one discovery
    // at most runs at any time. Taken before m_mutex.
    Mutex m_switchMutex ACQUIRED_BEFORE(m_mutex);
    // Guards the discovery pointer and the starter; held briefly, so reading the state never
    // waits for a discovery to start or end.
    mutable Mutex m_mutex;
    DiscoveryStarter m_starter GUARDED_BY(m_mutex);
    std::unique_ptr<NetworkDiscovery> m_discovery GUARDED_BY(m_mutex);
    // The servers detection listed, oldest first (the discovery thread's, under m_detectedMutex).
    Mutex m_detectedMutex;
    std::vector<std::weak_ptr<AbstractNVLPServer>> m_detected GUARDED_BY(m_detectedMutex);
    // The reports running now; the last one to end wakes the destructor.
    Mutex m_reportMutex;
    std::condition_variable m_reportsEnded;
    std::size_t m_reports GUARDED_BY(m_reportMutex) = 0;
    // Shared with the holds of the connects under way, which may end after the manager.
    std::shared_ptr<DetectedConnects> m_connects;
    NVLPServers m_servers;
};

} // namespace Morvak
