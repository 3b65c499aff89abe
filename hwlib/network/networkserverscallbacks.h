// Tells the host of every newly listed instrument server with a handle, made only when a host
// callback is installed (the host closes it).
#pragma once

#include "core/runtime/hostcallback.h"

#include <boost/signals2/connection.hpp>

#include <cstdint>
#include <functional>
#include <memory>

namespace Morvak {

class AbstractNVLPServer;
class HandleList;
class NVLPServers;

class NetworkServersCallbacks {
public:
    using Callback = std::function<void(uint32_t handle)>;

    NetworkServersCallbacks(HandleList& handles, NVLPServers& servers);
    // Clears the host callback, then disconnects.
    ~NetworkServersCallbacks();
    NetworkServersCallbacks(const NetworkServersCallbacks&) = delete;
    NetworkServersCallbacks& operator=(const NetworkServersCallbacks&) = delete;

    // Empty clears it. No lock is held while the callback runs (HostCallback).
    void setServerAddedCallback(Callback&& callback);

private:
    void onServerAdded(const std::shared_ptr<AbstractNVLPServer>& server);

    HandleList& m_handles;
    // Registers the server in the handle table; called by the installed function only.
    using MakeHandle = std::function<uint32_t()>;
    HostCallback<const MakeHandle&> m_callback;
    boost::signals2::scoped_connection m_connection;
};

} // namespace Morvak
