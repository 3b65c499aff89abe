/*
 * The C surface of the network library: argument checks and handle lookups in front of the
 * runtime, connection and discovery code, with outcomes given as status codes. Messages,
 * connections and discovery clients are shared objects behind handles; a call looks one up, holds
 * its own reference while it works, and a delete call takes the handle out of use. A request
 * message is built first, then sent on a connection, either without waiting or with a wait that
 * yields the reply under a new handle. The test entries at the end change process-wide settings or
 * read counters.
 */
#include "morvak_nw.h"

#include "discovery.h"
#include "runtime.h"
#include "trace_hook.h"
#include "transport.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

using namespace MorvakNw;

namespace {

// Told of morvak_nw_init and morvak_nw_fini, each time before the runtime does its part.
MorvakPlatform::TraceHook g_trace;

// The most parts one waiting request lends for its reply.
constexpr uint32_t MAX_REPLY_PARTS = 64;

// The shared body of the message getters. `field` is a plain function pointer, so the getters pass
// lambdas without captures, and they name Out themselves because it cannot be deduced from a
// lambda.
template <class Out>
int32_t readMessage(morvak_nw_handle handle, Out* out, Out (*field)(const MessageData&))
{
    // The output pointer is tested before the handle: a call with both wrong gets the null pointer
    // error. On either error `*out` keeps its old value.
    if (!out)
        return MORVAK_NW_ERROR_NULLPTR;
    // The local reference keeps the message alive through the read even if another thread deletes
    // its handle meanwhile.
    const MessagePtr message = findHandle<MessagePtr>(handle);
    if (!message)
        return MORVAK_NW_ERROR_INVALID_HANDLE;
    *out = field(*message);
    return MORVAK_NW_SUCCESS;
}

// "host:port" with a decimal port 1..65535 and no other characters.
bool splitUrl(const char* url, std::string& host, uint16_t& port)
{
    // `url` must not be null here, since a string cannot be built from a null pointer; the connect
    // call checks that first.
    const std::string text(url);
    // The last colon splits the text, so "a:b:80" gives the host "a:b", which is left for the
    // caller's host checks to judge.
    const std::size_t colon = text.rfind(':');
    // Both sides of the colon need at least one character. Five digits at most keep the value at
    // 99999 or less, so the sum below cannot overflow; "00080" still reads as 80, but "000080" is
    // refused for its length.
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size() || text.size() - colon - 1 > 5)
        return false;
    uint32_t value = 0;
    for (std::size_t i = colon + 1; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        // For "443" the value goes 4, 44, 443.
        value = value * 10 + static_cast<uint32_t>(text[i] - '0');
    }
    // Five digits can still exceed a port, as 70000 does; past this test the narrowing to 16 bits
    // loses nothing. `host` and `port` are written only once the whole text is accepted.
    if (value == 0 || value > 65535)
        return false;
    host = text.substr(0, colon);
    port = static_cast<uint16_t>(value);
    return true;
}

// A host name: labels of letters, digits and hyphens separated by single dots, at most 253 bytes.
bool isHostName(const std::string& host)
{
    // The test of the last character is needed because the loop notices an empty label only when
    // it meets a dot: "a." would otherwise pass.
    if (host.empty() || host.size() > 253 || host.front() == '.' || host.back() == '.')
        return false;
    // Length of the label under way, reset at each dot. In "a..b" the second dot finds it at 0 and
    // the name is refused.
    std::size_t label = 0;
    for (char c : host) {
        if (c == '.') {
            if (label == 0)
                return false;
            label = 0;
            continue;
        }
        const bool ok
            = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        // The count goes up only for an allowed character, and the 64th of one label refuses the
        // name. A hyphen may stand anywhere in a label.
        if (!ok || ++label > 63)
            return false;
    }
    return true;
}

} // namespace

extern "C" uint32_t morvak_nw_init(void)
{
    g_trace.report("morvak_nw_init");
    initRuntime();
    return 0;
}

extern "C" uint32_t morvak_nw_fini(void)
{
    g_trace.report("morvak_nw_fini");
    return finiRuntime() ? 0u : static_cast<uint32_t>(MORVAK_NW_ERROR_UNSUCCESSFUL);
}

extern "C" void morvak_nw_test_set_trace_hook(void (*hook)(const char* call, void* user), void* user)
{
    g_trace.set(hook, user);
}

extern "C" const char* morvak_nw_get_status_str(morvak_nw_status status)
{
    // The texts are string literals, so the pointer stays valid for good and the caller must not
    // free it. A value without a case gets a text too, never null.
    switch (status) {
    case MORVAK_NW_SUCCESS:
        return "Success";
    case MORVAK_NW_ERROR_UNKNOWN:
        return "Unknown error";
    case MORVAK_NW_ERROR_INVALID_HANDLE:
        return "Invalid handle";
    case MORVAK_NW_ERROR_NULLPTR:
        return "Null pointer argument";
    case MORVAK_NW_ERROR_CALLBACK_NOT_SET:
        return "Callback not set";
    case MORVAK_NW_ERROR_TIMEOUT:
        return "Timed out";
    case MORVAK_NW_ERROR_NAME_NOT_RESOLVED:
        return "Host name not resolved";
    case MORVAK_NW_ERROR_ASYNC_CONNECT_FAILED:
        return "Connection attempt failed";
    case MORVAK_NW_ERROR_STRING_LENGTH:
        return "Text too long";
    case MORVAK_NW_ERROR_CONNECTION_REFUSED:
        return "Connection refused";
    case MORVAK_NW_ERROR_TLS:
        return "TLS failure";
    case MORVAK_NW_ERROR_NOT_SUPPORTED:
        return "Not supported";
    case MORVAK_NW_ERROR_UNSUCCESSFUL:
        return "Unsuccessful";
    case MORVAK_NW_ERROR_CONNECTION_ALREADY_STARTED:
        return "Connection already started";
    case MORVAK_NW_ERROR_CONNECTION_NOT_STARTED:
        return "Network library not started";
    case MORVAK_NW_ERROR_CONNECTION_ALREADY_STOPPED:
        return "Connection closed";
    case MORVAK_NW_ERROR_ADDRESS_IN_USE:
        return "Address already in use";
    case MORVAK_NW_ERROR_HOST_NOT_FOUND:
        return "Host not found";
    case MORVAK_NW_ERROR_MESSAGE_TOO_LARGE:
        return "Message larger than the frame limit";
    case MORVAK_NW_ERROR_INVALID_ARGUMENT:
        return "Invalid argument";
    default:
        return "Unknown status";
    }
}

extern "C" morvak_nw_status morvak_nw_message_new_request(uint32_t command, uint32_t size, const void* data,
                                                          morvak_nw_handle* message)
{
    // Null data is accepted when the size is 0, which makes a request with an empty payload.
    if (!message || (size > 0 && !data))
        return MORVAK_NW_ERROR_NULLPTR;
    // The command is kept in 16 bits; without this test 0x10001 would silently become command 1.
    if (command > 0xFFFF)
        return MORVAK_NW_ERROR_INVALID_ARGUMENT;
    // Tested before the payload is allocated, so an oversized request costs no memory. The cap is
    // the one in force now; a message made earlier is not measured again here when the cap
    // changes.
    if (size > frameCap())
        return MORVAK_NW_ERROR_MESSAGE_TOO_LARGE;
    auto request = std::make_shared<MessageData>();
    request->kind = FrameKind::Request;
    request->command = static_cast<uint16_t>(command);
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Sized, then one memcpy: the payload's allocator leaves bytes unset and copies them one by one.
    request->payload.resize(size);
    // Skipped for an empty request, because memcpy must not be given a null pointer even for 0
    // bytes. After the copy the caller may reuse or free its data.
    if (size > 0)
        std::memcpy(request->payload.data(), bytes, size);
    *message = addHandle(MessagePtr(std::move(request)));
    return MORVAK_NW_SUCCESS;
}

extern "C" morvak_nw_status morvak_nw_message_command(morvak_nw_handle message, uint32_t* command)
{
    return readMessage<uint32_t>(message, command,
                                 [](const MessageData& m) -> uint32_t { return m.command; });
}

extern "C" morvak_nw_status morvak_nw_message_is_error(morvak_nw_handle message, bool* isError)
{
    return readMessage<bool>(message, isError,
                             [](const MessageData& m) { return m.kind == FrameKind::ErrorReply; });
}

extern "C" morvak_nw_status morvak_nw_message_error_code(morvak_nw_handle message, uint16_t* code)
{
    return readMessage<uint16_t>(message, code, [](const MessageData& m) {
        // For a message that is not an error reply the call succeeds with code 0, so a caller
        // tells the two apart with morvak_nw_message_is_error.
        return m.kind == FrameKind::ErrorReply ? m.errorCode : uint16_t {0};
    });
}

extern "C" morvak_nw_status morvak_nw_message_empty(morvak_nw_handle message, bool* empty)
{
    return readMessage<bool>(message, empty, [](const MessageData& m) { return m.payload.empty(); });
}

extern "C" morvak_nw_status morvak_nw_message_data_size(morvak_nw_handle message, uint32_t* size)
{
    return readMessage<uint32_t>(
        message, size, [](const MessageData& m) { return static_cast<uint32_t>(m.payload.size()); });
}

extern "C" morvak_nw_status morvak_nw_message_data(morvak_nw_handle message, const void** data)
{
    // The pointer leads into the message's own buffer, and the reference held here ends with the
    // call: the caller keeps the handle until it is done reading. An empty payload succeeds with a
    // null pointer, as data() of an empty vector promises nothing useful.
    return readMessage<const void*>(message, data, [](const MessageData& m) -> const void* {
        return m.payload.empty() ? nullptr : m.payload.data();
    });
}

extern "C" morvak_nw_status morvak_nw_message_delete(morvak_nw_handle message)
{
    // This drops the handle's reference only; a call that already looked the message up keeps it
    // until it finishes.
    return takeHandle<MessagePtr>(message) ? MORVAK_NW_SUCCESS : MORVAK_NW_ERROR_INVALID_HANDLE;
}

extern "C" morvak_nw_status morvak_nw_client_connect_legacy(const char* url,
                                                            morvak_nw_connect_callback callback, void* user,
                                                            morvak_nw_handle* connection, uint32_t flags)
{
    if (!url || !callback || !connection)
        return MORVAK_NW_ERROR_NULLPTR;
    // No flag is accepted, so any bit set is an error. The length bound leaves room for the
    // longest valid text, 253 bytes of host, a colon and 5 digits, 259 in all, and is tested
    // before the string is copied.
    if (flags != 0 || std::strlen(url) > 300)
        return MORVAK_NW_ERROR_INVALID_ARGUMENT;
    std::string host;
    uint16_t port = 0;
    if (!splitUrl(url, host, port))
        return MORVAK_NW_ERROR_INVALID_ARGUMENT;
    // A numeric address is tried first; only text that is not one has to pass as a host name.
    const auto address = parseIPv4(host);
    if (address) {
        if (loopbackOnly() && !isLoopback(*address))
            return MORVAK_NW_ERROR_INVALID_ARGUMENT;
    } else if (loopbackOnly() || !isHostName(host)) {
        // In loopback-only mode a name is refused without being looked up, even "localhost", since
        // the address it leads to is not known at this point.
        return MORVAK_NW_ERROR_INVALID_ARGUMENT;
    }
    // For a host name `address` is empty here, which is how the two cases stay distinct further
    // on.
    return startConnect(host, address, port, callback, user, connection);
}

extern "C" morvak_nw_status morvak_nw_connection_set_event_callback(morvak_nw_handle connection,
                                                                    morvak_nw_event_callback callback,
                                                                    void* user)
{
    const auto object = findHandle<std::shared_ptr<Connection>>(connection);
    if (!object)
        return MORVAK_NW_ERROR_INVALID_HANDLE;
    return object->setCallback(callback, user);
}

namespace {
// Messages handed to a connection to send, for the test seam.
std::atomic<uint64_t> messagesSent {0};
} // namespace

extern "C" morvak_nw_status morvak_nw_connection_send_message(morvak_nw_handle connection,
                                                              morvak_nw_handle request)
{
    const auto object = findHandle<std::shared_ptr<Connection>>(connection);
    const MessagePtr message = findHandle<MessagePtr>(request);
    if (!object || !message)
        return MORVAK_NW_ERROR_INVALID_HANDLE;
    // Counted before the send, so a send that then fails is counted too, while one with a bad
    // handle is not. Relaxed order is enough for a counter that guards no other data.
    messagesSent.fetch_add(1, std::memory_order_relaxed);
    // The request's handle is looked up, not taken: it stays the caller's to delete, whatever the
    // result.
    return object->send(message);
}

extern "C" morvak_nw_status
morvak_nw_connection_send_message_and_wait_for_response(morvak_nw_handle connection, morvak_nw_handle request,
                                                        morvak_nw_handle* reply, double timeout_s)
{
    if (!reply)
        return MORVAK_NW_ERROR_NULLPTR;
    const auto object = findHandle<std::shared_ptr<Connection>>(connection);
    const MessagePtr message = findHandle<MessagePtr>(request);
    if (!object || !message)
        return MORVAK_NW_ERROR_INVALID_HANDLE;
    MessagePtr answer;
    messagesSent.fetch_add(1, std::memory_order_relaxed);
    const int32_t status = object->sendAndWait(message, answer, timeout_s);
    // On failure `*reply` is left untouched, so there is nothing to delete. On success the reply
    // has a handle of its own, which the caller deletes apart from the request's.
    if (status != MORVAK_NW_SUCCESS)
        return status;
    *reply = addHandle(std::move(answer));
    return MORVAK_NW_SUCCESS;
}

extern "C" morvak_nw_status morvak_nw_connection_send_message_and_wait_for_response_into(
    morvak_nw_handle connection, morvak_nw_handle request, morvak_nw_handle* reply, double timeout_s,
    uint32_t payload_size, const morvak_nw_reply_part* parts, uint32_t part_count, bool* placed)
{
    if (!reply || !parts || !placed)
        return MORVAK_NW_ERROR_NULLPTR;
    // Bounds the loop below, which reads `part_count` entries of the caller's array.
    if (part_count == 0 || part_count > MAX_REPLY_PARTS)
        return MORVAK_NW_ERROR_INVALID_ARGUMENT;
    // Shared, so that the connection can hold the placement as well. The part list is copied and
    // the caller's array is not needed later, but the destinations are the caller's own memory and
    // must stay valid while the call waits.
    auto placement = std::make_shared<ReplyPlacement>();
    placement->payloadSize = payload_size;
    for (uint32_t i = 0; i < part_count; ++i)
        placement->parts.push_back(
            {parts[i].offset, parts[i].size, static_cast<uint8_t*>(parts[i].destination)});
    // For a payload of 100000 bytes, parts [0, 60000) and [70000, 100000) leave 10000 bytes
    // outside, within PLACED_REST_MAX (65536); a single part of 1000 bytes would leave 99000 and
    // be refused. Null destinations are left to this check too. It comes before the handle
    // lookups, so a bad placement is reported even when a handle is also invalid.
    if (!validPlacement(placement->parts, payload_size))
        return MORVAK_NW_ERROR_INVALID_ARGUMENT;
    const auto object = findHandle<std::shared_ptr<Connection>>(connection);
    const MessagePtr message = findHandle<MessagePtr>(request);
    if (!object || !message)
        return MORVAK_NW_ERROR_INVALID_HANDLE;
    MessagePtr answer;
    messagesSent.fetch_add(1, std::memory_order_relaxed);
    const int32_t status = object->sendAndWait(message, answer, timeout_s, placement);
    // On failure neither output is written. On success `placed` is read before the answer is moved
    // into its handle, as the move leaves `answer` empty. When it is false, the parts were not
    // used and the payload is to be read from the reply.
    if (status != MORVAK_NW_SUCCESS)
        return status;
    *placed = answer->placed;
    *reply = addHandle(std::move(answer));
    return MORVAK_NW_SUCCESS;
}

extern "C" morvak_nw_status morvak_nw_connection_get_remote_address(morvak_nw_handle connection,
                                                                    const char** address)
{
    if (!address)
        return MORVAK_NW_ERROR_NULLPTR;
    // The caller gets a pointer, not a copy, and this reference ends with the call, so the
    // connection must not be deleted while the text is in use.
    const auto object = findHandle<std::shared_ptr<Connection>>(connection);
    if (!object)
        return MORVAK_NW_ERROR_INVALID_HANDLE;
    *address = object->remoteAddressText().c_str();
    return MORVAK_NW_SUCCESS;
}

extern "C" morvak_nw_status morvak_nw_connection_get_remote_port(morvak_nw_handle connection, uint16_t* port)
{
    if (!port)
        return MORVAK_NW_ERROR_NULLPTR;
    const auto object = findHandle<std::shared_ptr<Connection>>(connection);
    if (!object)
        return MORVAK_NW_ERROR_INVALID_HANDLE;
    *port = object->remotePort();
    return MORVAK_NW_SUCCESS;
}

extern "C" morvak_nw_status morvak_nw_connection_delete(morvak_nw_handle connection)
{
    // Taking the handle first means later calls no longer find the connection while it is being
    // ended; the local reference keeps the object alive for destroy().
    const auto object = takeHandle<std::shared_ptr<Connection>>(connection);
    if (!object)
        return MORVAK_NW_ERROR_INVALID_HANDLE;
    // Dropping the reference would not be enough, since other threads or callbacks may still hold
    // the connection.
    object->destroy();
    return MORVAK_NW_SUCCESS;
}

extern "C" morvak_nw_status
morvak_nw_discovery_client_new(const morvak_nw_discovery_client_settings* settings, morvak_nw_handle* client)
{
    if (!settings || !settings->service_type || !client)
        return MORVAK_NW_ERROR_NULLPTR;
    if (settings->flags != 0)
        return MORVAK_NW_ERROR_INVALID_ARGUMENT;
    // The length is tested first, so serviceName() sees 15 bytes at most.
    if (std::strlen(settings->service_type) > 15 || !serviceName(settings->service_type))
        return MORVAK_NW_ERROR_INVALID_ARGUMENT;
    // Comes after the argument checks, so wrong settings are reported as such whether or not the
    // library runs.
    if (!running())
        return MORVAK_NW_ERROR_CONNECTION_NOT_STARTED;
    // Filled by create() with the reason when it returns no object.
    int32_t status = MORVAK_NW_SUCCESS;
    auto object = DiscoveryClient::create(settings->service_type, status);
    if (!object)
        return status;
    *client = addHandle(std::move(object));
    return MORVAK_NW_SUCCESS;
}

extern "C" morvak_nw_status morvak_nw_discovery_client_set_callback(morvak_nw_handle client,
                                                                    morvak_nw_discovery_callback callback,
                                                                    void* user)
{
    const auto object = findHandle<std::shared_ptr<DiscoveryClient>>(client);
    if (!object)
        return MORVAK_NW_ERROR_INVALID_HANDLE;
    return object->setCallback(callback, user);
}

extern "C" morvak_nw_status morvak_nw_discovery_client_delete(morvak_nw_handle client)
{
    // Same order as for a connection: out of the handle table first, then destroy() on the
    // reference still held.
    const auto object = takeHandle<std::shared_ptr<DiscoveryClient>>(client);
    if (!object)
        return MORVAK_NW_ERROR_INVALID_HANDLE;
    object->destroy();
    return MORVAK_NW_SUCCESS;
}

extern "C" void morvak_nw_test_set_loopback_only(int on)
{
    // The connect call and the discovery target setter read this mode when they are called;
    // turning it on does not recheck here what they accepted before.
    setLoopbackOnly(on != 0);
}

extern "C" morvak_nw_status morvak_nw_test_set_time_scale(double scale)
{
    // The finite test also catches NaN, for which `scale <= 0` is false.
    if (!std::isfinite(scale) || scale <= 0)
        return MORVAK_NW_ERROR_INVALID_ARGUMENT;
    setTimeScale(scale);
    return MORVAK_NW_SUCCESS;
}

extern "C" double morvak_nw_test_get_time_scale(void)
{
    return timeScale();
}

extern "C" morvak_nw_status morvak_nw_test_set_discovery_target(const char* address, uint16_t port,
                                                                uint32_t interval_ms)
{
    // A null address clears the target, and the port and interval are then ignored.
    if (!address) {
        setDiscoveryTarget(std::nullopt);
        return MORVAK_NW_SUCCESS;
    }
    const auto parsed = parseIPv4(address);
    // `parsed` is tested first because the loopback check dereferences it.
    if (!parsed || port == 0 || interval_ms == 0 || (loopbackOnly() && !isLoopback(*parsed)))
        return MORVAK_NW_ERROR_INVALID_ARGUMENT;
    setDiscoveryTarget(DiscoveryTarget {*parsed, port, interval_ms});
    return MORVAK_NW_SUCCESS;
}

extern "C" uint64_t morvak_nw_test_discovery_wake_ups(void)
{
    return discoveryWakeUps();
}

extern "C" uint64_t morvak_nw_test_messages_sent(void)
{
    return messagesSent.load(std::memory_order_relaxed);
}

extern "C" uint64_t morvak_nw_test_discovery_records(void)
{
    return discoveryRecordsHeld();
}

extern "C" morvak_nw_status morvak_nw_test_set_frame_cap(uint32_t bytes)
{
    // A cap of 0 would let only empty requests through.
    if (bytes == 0)
        return MORVAK_NW_ERROR_INVALID_ARGUMENT;
    setFrameCap(bytes);
    return MORVAK_NW_SUCCESS;
}

extern "C" morvak_nw_status morvak_nw_test_set_dispatch_delay(double seconds)
{
    // Unlike the time scale, 0 is valid here and means no delay.
    if (!std::isfinite(seconds) || seconds < 0.0)
        return MORVAK_NW_ERROR_INVALID_ARGUMENT;
    setDispatchDelay(seconds);
    return MORVAK_NW_SUCCESS;
}

extern "C" morvak_nw_status morvak_nw_test_set_frame_budget(uint64_t bytes)
{
    // Where size_t has 32 bits the cast would shorten the value, 4294967297 becoming 1; comparing
    // it with the original refuses that.
    if (bytes == 0 || static_cast<std::size_t>(bytes) != bytes)
        return MORVAK_NW_ERROR_INVALID_ARGUMENT;
    frameBudget().setLimit(static_cast<std::size_t>(bytes));
    // A limit smaller than SERVER_SHARES divides to 0, and with a share of 0 no peer could hold a
    // single byte, so it is at least 1. Limit and share are set by separate calls: a charge made
    // between them meets the new limit with the old share.
    frameBudget().setShare(std::max<std::size_t>(1, static_cast<std::size_t>(bytes) / SERVER_SHARES));
    return MORVAK_NW_SUCCESS;
}
