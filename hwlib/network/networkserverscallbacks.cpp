#include "network/networkserverscallbacks.h"

#include "core/runtime/handlelist.h"
#include "network/abstractnvlpserver.h"
#include "network/nvlpmanager.h"

namespace Morvak {

NetworkServersCallbacks::NetworkServersCallbacks(HandleList& handles, NVLPServers& servers)
    : m_handles(handles)
{
    m_connection = servers.serverAdded().connect(
        [this](const std::shared_ptr<AbstractNVLPServer>& server) { onServerAdded(server); });
}

NetworkServersCallbacks::~NetworkServersCallbacks()
{
    {
        std::lock_guard lock(m_mutex);
        m_callback = nullptr;
    }
    m_connection.disconnect();
}

void NetworkServersCallbacks::setServerAddedCallback(Callback&& callback)
{
    std::lock_guard lock(m_mutex);
    Callback old = std::move(m_callback);
    m_callback = std::move(callback);
    old = nullptr;
}

void NetworkServersCallbacks::onServerAdded(const std::shared_ptr<AbstractNVLPServer>& server)
{
    const uint32_t handle = m_handles.add(server);
    std::lock_guard lock(m_mutex);
    if (m_callback)
        m_callback(handle);
}

} // namespace Morvak
