#include "network/wire/connection.h"

#include "network/wire/commands.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace Morvak::Network {

Message::~Message()
{
    if (m_handle)
        morvak_nw_message_delete(m_handle);
}

std::unique_ptr<Message> Message::newRequest(uint32_t command, uint32_t size, const void* data)
{
    morvak_nw_handle handle = 0;
    checkStatus(morvak_nw_message_new_request(command, size, data, &handle));
    return std::make_unique<Message>(handle);
}

uint32_t Message::command() const
{
    uint32_t value = 0;
    checkStatus(morvak_nw_message_command(m_handle, &value));
    return value;
}

bool Message::isError() const
{
    bool value = false;
    checkStatus(morvak_nw_message_is_error(m_handle, &value));
    return value;
}

uint16_t Message::errorCode() const
{
    uint16_t value = 0;
    checkStatus(morvak_nw_message_error_code(m_handle, &value));
    return value;
}

bool Message::empty() const
{
    bool value = true;
    morvak_nw_message_empty(m_handle, &value);
    return value;
}

uint32_t Message::dataSize() const
{
    uint32_t value = 0;
    morvak_nw_message_data_size(m_handle, &value);
    return value;
}

const uint8_t* Message::data() const
{
    const void* value = nullptr;
    morvak_nw_message_data(m_handle, &value);
    return static_cast<const uint8_t*>(value);
}

Connection::~Connection()
{
    if (m_handle)
        morvak_nw_connection_delete(m_handle);
    // m_handler goes after this body: no event can reach it any more.
}

void Connection::setEventHandler(EventHandler handler)
{
    checkStatus(morvak_nw_connection_set_event_callback(m_handle, nullptr, nullptr));
    m_handler = handler ? std::make_shared<const EventHandler>(std::move(handler)) : nullptr;
    if (m_handler)
        checkStatus(morvak_nw_connection_set_event_callback(m_handle, &connectionEventThunk, this));
}

std::unique_ptr<Message> Connection::sendMessageAndWaitForResponse(const Message& request,
                                                                   double timeoutSeconds) const
{
    morvak_nw_handle reply = 0;
    checkStatus(morvak_nw_connection_send_message_and_wait_for_response(m_handle, request.handle(), &reply,
                                                                        timeoutSeconds));
    return std::make_unique<Message>(reply);
}

std::unique_ptr<Message>
Connection::sendMessageAndWaitForResponseInto(const Message& request, double timeoutSeconds,
                                              uint32_t payloadSize,
                                              std::span<const morvak_nw_reply_part> parts, bool& placed) const
{
    morvak_nw_handle reply = 0;
    placed = false;
    checkStatus(morvak_nw_connection_send_message_and_wait_for_response_into(
        m_handle, request.handle(), &reply, timeoutSeconds, payloadSize, parts.data(),
        static_cast<uint32_t>(parts.size()), &placed));
    return std::make_unique<Message>(reply);
}

void Connection::sendMessage(std::unique_ptr<Message> request) const
{
    const Status status = morvak_nw_connection_send_message(m_handle, request->handle());
    request.reset();
    checkStatus(status);
}

void Connection::abort() const
{
    morvak_nw_connection_delete(m_handle);
}

std::string Connection::remoteAddress() const
{
    const char* text = nullptr;
    checkStatus(morvak_nw_connection_get_remote_address(m_handle, &text));
    return text ? std::string(text) : std::string {};
}

uint16_t Connection::remotePort() const
{
    uint16_t port = 0;
    checkStatus(morvak_nw_connection_get_remote_port(m_handle, &port));
    return port;
}

void connectionEventThunk(int32_t event, morvak_nw_handle message, void* user)
{
    try {
        // Owned from here on, whatever happens below.
        std::shared_ptr<const Message> owned = message ? std::make_shared<const Message>(message) : nullptr;
        const auto* connection = static_cast<const Connection*>(user);
        if (!connection)
            return;
        // The handler outlives this call even if it releases the connection.
        const std::shared_ptr<const Connection::EventHandler> handler = connection->m_handler;
        if (!handler || !*handler)
            return;
        Connection::Payload payload;
        if (event == static_cast<int32_t>(Connection::Event::MessageArrived) && owned)
            payload = owned;
        (*handler)(static_cast<Connection::Event>(event), payload);
    } catch (...) {
        // A failed handling ends with this one message; the connection stays up.
    }
}

void connectCompletionThunk(void* user, int32_t status)
{
    auto* context = static_cast<ConnectContext*>(user);
    if (!context)
        return;
    // Destroyed on leaving unless the report is an intermediate one.
    std::unique_ptr<ConnectContext> owner(status <= 0 ? context : nullptr);
    try {
        if (status == 0 && context->slot) {
            try {
                *context->slot = std::make_shared<Connection>(context->handle);
            } catch (...) {
                // No wrapper owns the handle: free it and report the attempt as failed.
                morvak_nw_connection_delete(context->handle);
                status = MORVAK_NW_ERROR_UNSUCCESSFUL;
            }
        }
        if (context->completion)
            context->completion(status);
    } catch (...) {
        // Nothing crosses into the network library's thread.
    }
}

void discoveryThunk(void* user, const morvak_nw_discovery_client_callback_data* data)
{
    try {
        auto* holder = static_cast<DiscoveryClient*>(user);
        if (holder)
            holder->handler(data); // empty: std::bad_function_call, dropped below
    } catch (...) {
    }
}

Status connectAndWait(const std::string& url, std::shared_ptr<Connection>& slot)
{
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    Status result = -1;
    auto context = std::make_unique<ConnectContext>();
    context->slot = &slot;
    context->completion = [&](Status status) {
        // An intermediate report keeps the attempt (and this frame) waiting.
        if (status > 0)
            return;
        std::lock_guard lock(mutex);
        result = status;
        finished = true;
        done.notify_all();
    };
    morvak_nw_handle* handleField = &context->handle;
    const Status status = morvak_nw_client_connect_legacy(url.c_str(), &connectCompletionThunk, context.get(),
                                                          handleField, 0);
    // A refused call reports nothing: the context is still ours to free (unique_ptr), and the
    // completion can never touch this frame after it is gone.
    checkStatus(status);
    context.release(); // the final report destroys it
    std::unique_lock lock(mutex);
    // No limit here: the network library bounds the attempt and reports exactly once.
    done.wait(lock, [&] { return finished; });
    return result;
}

double requestTimeout(uint32_t command)
{
    return command == Command::OSCILLOSCOPE_BLOCK_DATA ? 120.0 : 30.0;
}

std::unique_ptr<Message> requestAndWait(const Connection& connection, uint32_t command,
                                        const DataPacker* payload)
{
    std::unique_ptr<Message> request
        = payload ? Message::newRequest(command, *payload) : Message::newRequest(command, 0, nullptr);
    std::unique_ptr<Message> reply
        = connection.sendMessageAndWaitForResponse(*request, requestTimeout(command));
    request.reset();
    return reply;
}

std::unique_ptr<Message> requestAndWaitInto(const Connection& connection, uint32_t command,
                                            const DataPacker& payload, uint32_t replySize,
                                            std::span<const morvak_nw_reply_part> parts, bool& placed)
{
    std::unique_ptr<Message> request = Message::newRequest(command, payload);
    std::unique_ptr<Message> reply = connection.sendMessageAndWaitForResponseInto(
        *request, requestTimeout(command), replySize, parts, placed);
    request.reset();
    return reply;
}

std::vector<uint8_t> joinPlacedPayload(const Message& reply, uint32_t payloadSize,
                                       std::span<const morvak_nw_reply_part> parts)
{
    std::vector<uint8_t> whole(payloadSize);
    const uint8_t* own = reply.data();
    const uint32_t ownSize = reply.dataSize();
    uint32_t at = 0;
    uint32_t taken = 0;
    // The message's bytes fill the gaps before, between and after the parts, in order.
    const auto fillTo = [&](uint32_t end) {
        const uint32_t size = std::min(end - at, ownSize - taken);
        if (size)
            std::memcpy(whole.data() + at, own + taken, size);
        taken += size;
        at = end;
    };
    for (const morvak_nw_reply_part& part : parts) {
        fillTo(part.offset);
        std::memcpy(whole.data() + part.offset, part.destination, part.size);
        at = part.offset + part.size;
    }
    fillTo(payloadSize);
    return whole;
}

} // namespace Morvak::Network
