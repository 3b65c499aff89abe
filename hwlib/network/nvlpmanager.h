// The network part of the library context: the list of instrument servers and their discovery.
#pragma once

#include <boost/signals2/signal.hpp>

#include <cstddef>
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

class NVLPManager {
public:
    // Auto-detection off, no discovery client, an empty server list.
    explicit NVLPManager(DeviceList* list);
    // Switches auto-detection off, then destroys the server list.
    ~NVLPManager();
    NVLPManager(const NVLPManager&) = delete;
    NVLPManager& operator=(const NVLPManager&) = delete;

    bool getAutoDetectEnabled() const;
    NVLPServers& servers() { return m_servers; }
    DeviceList* deviceList() const { return m_list; }

private:
    void disableAutoDetect();

    DeviceList* m_list;
    mutable std::mutex m_mutex;
    bool m_autoDetect = false;
    NVLPServers m_servers;
};

} // namespace Morvak
