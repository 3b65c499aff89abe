// Enters every newly listed instrument server in the handle table and tells the host.
#pragma once

#include <boost/signals2/connection.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace Morvak {

class AbstractNVLPServer;
class HandleList;
class NVLPServers;

class NetworkServersCallbacks {
public:
    using Callback = std::function<void(uint32_t handle)>;

    NetworkServersCallbacks(HandleList& handles, NVLPServers& servers);
    // Clears the host callback under its mutex, then disconnects.
    ~NetworkServersCallbacks();
    NetworkServersCallbacks(const NetworkServersCallbacks&) = delete;
    NetworkServersCallbacks& operator=(const NetworkServersCallbacks&) = delete;

    // Empty clears it. The callback runs with the mutex held: it must not set the callback.
    void setServerAddedCallback(Callback&& callback);

private:
    void onServerAdded(const std::shared_ptr<AbstractNVLPServer>& server);

    HandleList& m_handles;
    std::mutex m_mutex;
    Callback m_callback;
    boost::signals2::scoped_connection m_connection;
};

} // namespace Morvak
