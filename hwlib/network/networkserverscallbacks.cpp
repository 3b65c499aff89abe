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
    m_callback.set(nullptr);
    m_connection.disconnect();
}

void NetworkServersCallbacks::setServerAddedCallback(Callback&& callback)
{
    m_callback.set(std::move(callback));
}

void NetworkServersCallbacks::onServerAdded(const std::shared_ptr<AbstractNVLPServer>& server)
{
    const uint32_t handle = m_handles.add(server);
    m_callback.call(handle);
}

} // namespace Morvak
