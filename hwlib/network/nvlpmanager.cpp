#include "network/nvlpmanager.h"

#include "network/abstractnvlpserver.h"

namespace Morvak {

std::size_t NVLPServers::count() const
{
    std::lock_guard lock(m_mutex);
    return m_servers.size();
}

std::shared_ptr<AbstractNVLPServer> NVLPServers::getByIndex(std::size_t index) const
{
    std::lock_guard lock(m_mutex);
    return index < m_servers.size() ? m_servers[index] : nullptr;
}

NVLPManager::NVLPManager(DeviceList* list) : m_list(list) { }

NVLPManager::~NVLPManager()
{
    disableAutoDetect();
}

bool NVLPManager::getAutoDetectEnabled() const
{
    std::lock_guard lock(m_mutex);
    return m_autoDetect;
}

void NVLPManager::disableAutoDetect()
{
    std::lock_guard lock(m_mutex);
    m_autoDetect = false;
}

} // namespace Morvak
