// Exported functions of the network part: automatic detection, the server list, and one server
// addressed by handle (a server's or a network entry's).
#include "api/exportframe.h"
#include "api/librarycontext.h"
#include "core/runtime/handlelist.h"
#include "network/networkserverscallbacks.h"
#include "network/nvlpmanager.h"
#include "network/server_nvsrv.h"
#include "network/wire/connection.h"

#include "libmorvakhw.h"

using namespace Morvak;

// The answer and the status travel separately: false with SUCCESS means that detection is off,
// while false with another status means that the question could not be answered, for instance
// because the library context was missing.
extern "C" MORVAK_HW_API bool morvak_hw_network_get_auto_detect_enabled(void)
{
    return withContext(false, [](LibraryContext& context) {
        // Set before the manager is asked, so an exception thrown by the getter still ends with
        // the frame's failure status and not with SUCCESS.
        setStatus(Status::SUCCESS);
        return context.getNVLPManager()->getAutoDetectEnabled();
    });
}

// A discovery that cannot start (any exception) gives UNSUCCESSFUL and false through the frame.
extern "C" MORVAK_HW_API bool morvak_hw_network_set_auto_detect_enabled(uint8_t value)
{
    return withContext(false, [value](LibraryContext& context) {
        NVLPManager& manager = *context.getNVLPManager();
        const bool requested = hostBool(value);
        manager.setAutoDetectEnabled(requested);
        // Read back instead of assuming that the request took effect, because the return value is
        // the state now in force and not a success flag. With value 0 and detection still on
        // afterwards, the caller gets true together with UNSUCCESSFUL.
        const bool enabled = manager.getAutoDetectEnabled();
        setStatus(enabled == requested ? Status::SUCCESS : Status::UNSUCCESSFUL);
        return enabled;
    });
}

namespace {

// Context and a server handle: the handle of a server, or of a network entry (its server).
// Anything else: INVALID_HANDLE and the failure value, the buffer untouched.
template <class Result, class Body>
Result withServer(uint32_t handle, Result failure, Body&& body) noexcept
{
    // The function is noexcept, so exceptions from the body have to be stopped inside withContext;
    // one that got past it would end the process through std::terminate.
    return withContext(failure, [&](LibraryContext& context) -> Result {
        std::shared_ptr<AbstractNVLPServer> server;
        // Handle 0 skips the lookup and leaves the pointer empty, so it takes the same
        // INVALID_HANDLE path as a handle whose object gives no server.
        if (handle != 0)
            server = toServer(Detail::lookUpHandle(context, handle));
        if (!server)
            return fail(Status::INVALID_HANDLE, failure);
        // Set before the body runs, so that a status the body sets itself, such as one from
        // copyStringOut, is the one the caller sees.
        setStatus(Status::SUCCESS);
        // The local shared_ptr keeps the server alive for the whole body, even when the body or
        // another thread takes it out of the list or the handle table meanwhile.
        return body(*server);
    });
}

// Shared path of the string getters. The reader is a plain function pointer, so the lambdas passed
// here must not capture anything. It returns its string by value, and that temporary lives until
// copyStringOut has finished with it.
uint32_t serverString(uint32_t handle, char* buffer, uint32_t length, bool emptyIsUnsupported,
                      std::string (*read)(const AbstractNVLPServer&))
{
    return withServer(handle, uint32_t {0}, [&](AbstractNVLPServer& server) {
        return copyStringOut(read(server), buffer, length, emptyIsUnsupported);
    });
}

// Common end of both lookups. Because they share it, a URL that finds no server is reported as
// INVALID_INDEX too, although no index was given. The empty pointer is turned away first so that
// it is not entered in the handle table.
uint32_t registered(LibraryContext& context, const std::shared_ptr<AbstractNVLPServer>& server)
{
    if (!server)
        return fail(Status::INVALID_INDEX, uint32_t {0});
    const uint32_t handle = context.getHandleList()->add(server);
    setStatus(Status::SUCCESS);
    return handle;
}

} // namespace

// The count holds only for the moment of the call. The add and remove exports change the same
// list, so a loop over the indices must be ready for INVALID_INDEX below a count it read earlier.
extern "C" MORVAK_HW_API uint32_t morvak_hw_network_servers_get_count(void)
{
    return withContext(uint32_t {0}, [](LibraryContext& context) {
        setStatus(Status::SUCCESS);
        return static_cast<uint32_t>(context.getNVLPManager()->servers().count());
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_network_servers_get_by_index(uint32_t index)
{
    return withContext(uint32_t {0}, [index](LibraryContext& context) {
        return registered(context, context.getNVLPManager()->servers().getByIndex(index));
    });
}

// The length goes to stringFromBuffer as given; the rule that 0 means "read to the terminator" is
// made by the add export for itself and is not applied here.
extern "C" MORVAK_HW_API uint32_t morvak_hw_network_servers_get_by_url(const char* url, uint32_t length)
{
    return withContext(uint32_t {0}, [&](LibraryContext& context) {
        return registered(context,
                          context.getNVLPManager()->servers().getByUrl(stringFromBuffer(url, length)));
    });
}

extern "C" MORVAK_HW_API bool morvak_hw_network_servers_remove(const char* url, uint32_t length,
                                                               uint8_t force)
{
    // A failure while removing (an exception included, through the frame) is UNSUCCESSFUL and false.
    return withContext(false, [&](LibraryContext& context) {
        const bool removed
            = context.getNVLPManager()->servers().remove(stringFromBuffer(url, length), hostBool(force));
        // A plain false from remove carries no reason, so the caller sees UNSUCCESSFUL whatever
        // stopped the removal.
        setStatus(removed ? Status::SUCCESS : Status::UNSUCCESSFUL);
        return removed;
    });
}

// Writes the handle only once the list has accepted the server; on failure the caller's variable
// keeps its old value. A null handle pointer is allowed, and the server is then added without this
// function entering it in the handle table.
extern "C" MORVAK_HW_API bool morvak_hw_network_servers_add(const char* url, uint32_t length,
                                                            uint32_t* handle)
{
    return withContext(false, [&](LibraryContext& context) {
        // Has to come before the string is built: with length 0 the std::string constructor reads
        // from the pointer directly, which is undefined for null.
        if (!url)
            return fail(Status::UNSUCCESSFUL, false);
        // A non-zero length bounds the read like the other url arguments; 0 reads to the terminator.
        std::string text = length ? stringFromBuffer(url, length) : std::string(url);
        NVLPManager& manager = *context.getNVLPManager();
        // Held by shared_ptr from the start, because the server list and the handle table are both
        // given the same object.
        auto server = makeObject<NVSRVServer>(std::move(text), manager.deviceList());
        // The server-added callback (if any) runs inside add, on this thread, before the handle
        // below: both get the same handle.
        if (!manager.servers().add(server))
            return fail(Status::UNSUCCESSFUL, false);
        if (handle)
            *handle = context.getHandleList()->add(server);
        setStatus(Status::SUCCESS);
        return true;
    });
}

extern "C" MORVAK_HW_API void
morvak_hw_network_servers_set_callback_added(morvak_hw_network_server_callback callback, void* data)
{
    withContext([&](LibraryContext& context) {
        NetworkServersCallbacks::Callback function;
        // Pointer and data are captured by value, so the host must keep what data points to valid
        // for as long as the callback is set. The host function takes data first and the handle
        // second. With a null callback the function stays empty, and that empty function is what
        // gets set.
        if (callback)
            function = [callback, data](uint32_t handle) { callback(data, handle); };
        context.getNetworkServersCallbacks()->setServerAddedCallback(std::move(function));
        setStatus(Status::SUCCESS);
    });
}

extern "C" MORVAK_HW_API bool morvak_hw_server_connect(uint32_t handle, uint8_t asynchronous)
{
    return withServer(handle, false,
                      [&](AbstractNVLPServer& server) { return server.connect(hostBool(asynchronous)); });
}

extern "C" MORVAK_HW_API bool morvak_hw_server_disconnect(uint32_t handle, uint8_t force)
{
    return withServer(handle, false,
                      [&](AbstractNVLPServer& server) { return server.disconnect(hostBool(force)); });
}

// Asks the server to remove itself, whereas morvak_hw_network_servers_remove goes through the list
// by URL. The reference held in withServer outlasts the call, so the object is still there when
// remove returns.
extern "C" MORVAK_HW_API bool morvak_hw_server_remove(uint32_t handle, uint8_t force)
{
    return withServer(handle, false,
                      [&](AbstractNVLPServer& server) { return server.remove(hostBool(force)); });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_server_get_status(uint32_t handle)
{
    return withServer(handle, uint32_t {0},
                      [](AbstractNVLPServer& server) { return static_cast<uint32_t>(server.getStatus()); });
}

// This is the server's own error, returned as the value. The calling thread's status says only
// whether the handle led to a server.
extern "C" MORVAK_HW_API uint32_t morvak_hw_server_get_last_error(uint32_t handle)
{
    return withServer(handle, uint32_t {0}, [](AbstractNVLPServer& server) {
        return static_cast<uint32_t>(server.getLastError());
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_server_get_url(uint32_t handle, char* buffer, uint32_t length)
{
    return serverString(handle, buffer, length, true, [](const AbstractNVLPServer& s) { return s.getUrl(); });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_server_get_id(uint32_t handle, char* buffer, uint32_t length)
{
    return serverString(handle, buffer, length, true, [](const AbstractNVLPServer& s) { return s.getId(); });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_server_get_name(uint32_t handle, char* buffer, uint32_t length)
{
    return serverString(handle, buffer, length, true,
                        [](const AbstractNVLPServer& s) { return s.getName(); });
}

// The one string getter here that passes false for emptyIsUnsupported: a server without a
// description is an ordinary case.
extern "C" MORVAK_HW_API uint32_t morvak_hw_server_get_description(uint32_t handle, char* buffer,
                                                                   uint32_t length)
{
    return serverString(handle, buffer, length, false,
                        [](const AbstractNVLPServer& s) { return s.getDescription(); });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_server_get_version(uint32_t handle, char* buffer, uint32_t length)
{
    return serverString(handle, buffer, length, true,
                        [](const AbstractNVLPServer& s) { return s.getVersion().toString(); });
}

// A failure of the network library while reading the remote end gives UNSUCCESSFUL and 0
// through the frame.
extern "C" MORVAK_HW_API uint16_t morvak_hw_server_get_ip_port(uint32_t handle)
{
    return withServer(handle, uint16_t {0}, [](AbstractNVLPServer& server) -> uint16_t {
        // Fetched once into a local, so the test and the use concern the same connection. Without
        // a connection the port is 0 and the status stays SUCCESS, which tells it apart from the 0
        // of an invalid handle.
        const auto connection = server.getConnection();
        return connection ? connection->remotePort() : 0;
    });
}

extern "C" MORVAK_HW_API uint32_t morvak_hw_server_get_ip_address(uint32_t handle, char* buffer,
                                                                  uint32_t length)
{
    return serverString(handle, buffer, length, true, [](const AbstractNVLPServer& s) {
        const auto connection = s.getConnection();
        // No connection becomes an empty string, which the true passed above hands to
        // copyStringOut as an unsupported value, unlike the port getter, which leaves SUCCESS.
        return connection ? connection->remoteAddress() : std::string {};
    });
}
