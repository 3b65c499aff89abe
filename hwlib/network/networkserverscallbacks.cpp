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
    if (!callback) {
        m_callback.set(nullptr);
        return;
    }
    m_callback.set([host = std::move(callback)](const MakeHandle& makeHandle) { host(makeHandle()); });
}

void NetworkServersCallbacks::onServerAdded(const std::shared_ptr<AbstractNVLPServer>& server)
{
    // The handle is made inside the call, so without a host callback none is made: nobody
    // could close it.
    m_callback.call([&] { return m_handles.add(server); });
}

} // namespace Morvak
