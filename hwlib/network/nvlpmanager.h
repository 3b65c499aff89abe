// The network part of the library context: the list of instrument servers and their discovery.
#pragma once

#include <boost/signals2/signal.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Morvak {

class AbstractNVLPServer;
class DeviceList;

class NVLPServers {
public:
    using ServerAddedSignal = boost::signals2::signal<void(const std::shared_ptr<AbstractNVLPServer>&)>;

    NVLPServers() = default;
    NVLPServers(const NVLPServers&) = delete;
    NVLPServers& operator=(const NVLPServers&) = delete;

    std::size_t count() const;
    // Empty past the end.
    std::shared_ptr<AbstractNVLPServer> getByIndex(std::size_t index) const;

    ServerAddedSignal& serverAdded() { return m_serverAdded; }

private:
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<AbstractNVLPServer>> m_servers;
    std::map<std::string, std::weak_ptr<AbstractNVLPServer>> m_byUrl;
    ServerAddedSignal m_serverAdded;
};

// A running discovery of instrument servers on the network. Destroying it ends the discovery:
// no report comes afterwards. The network library has no discovery client yet, so the one the
// manager starts by default finds nothing; the switch, its state and its failures are real.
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
    bool getAutoDetectEnabled() const;
    // Starts discovery when it is off, stops it when it is on; asking for the current state does
    // nothing. A failure to start throws and leaves detection off.
    void setAutoDetectEnabled(bool enabled);
    NVLPServers& servers() { return m_servers; }
    DeviceList* deviceList() const { return m_list; }

    // Test seam: how discovery is started from now on.
    void setDiscoveryStarter(DiscoveryStarter starter);

private:
    void disableAutoDetect();

    DeviceList* m_list;
    // Held for a whole switch, the start or the end of a discovery included, so one discovery
    // at most runs at any time. Taken before m_mutex.
    std::mutex m_switchMutex;
    // Guards the discovery pointer and the starter; held briefly, so reading the state never
    // waits for a discovery to start or end.
    mutable std::mutex m_mutex;
    DiscoveryStarter m_starter;
    std::unique_ptr<NetworkDiscovery> m_discovery;
    NVLPServers m_servers;
};

} // namespace Morvak
