#include "network/nvlpmanager.h"

#include "network/abstractnvlpserver.h"

namespace Morvak {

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

NVLPManager::NVLPManager(DeviceList* list)
    : m_list(list), m_starter([] { return std::make_unique<NetworkDiscovery>(); })
{
}

NVLPManager::~NVLPManager()
{
    disableAutoDetect();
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

} // namespace Morvak
