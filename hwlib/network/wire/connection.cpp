#include "network/wire/connection.h"

#include "network/wire/commands.h"

#include <algorithm>
#include <atomic>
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

struct PendingConnect::State {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool cancelled = false;
    Status result = -1;
    // Written by the report before it finishes (the context's slot); the waiter's once finished.
    std::shared_ptr<Connection> connection;
    std::shared_ptr<const void> hold;
    // Its place among the attempts being waited for (under g_pendingMutex).
    State* previousWaiting = nullptr;
    State* nextWaiting = nullptr;
};

namespace {

// The attempts being waited for, so that the last fini reaches them, and whether connects are
// refused. Taken before a state's mutex. The list runs through the states themselves: it holds no
// memory of its own and has nothing to destroy, so neither the library's unloading nor a wait
// still under way at exit meets a list that is gone.
std::mutex g_pendingMutex;
PendingConnect::State* g_pendingFirst = nullptr;
std::atomic<bool> g_refused {false};

} // namespace

PendingConnect::PendingConnect(const std::string& url, std::shared_ptr<const void> hold)
    : m_state(std::make_shared<State>())
{
    if (g_refused.load()) {
        m_state->cancelled = true;
        return;
    }
    m_state->hold = std::move(hold);
    auto context = std::make_unique<ConnectContext>();
    context->slot = &m_state->connection;
    // The report's handler holds the state, so it may come after the waiter has gone.
    context->completion = [state = m_state](Status status) {
        // An intermediate report keeps the attempt (and the waiter) waiting.
        if (status > 0)
            return;
        std::shared_ptr<Connection> unwanted;
        std::shared_ptr<const void> hold;
        {
            std::lock_guard lock(state->mutex);
            state->result = status;
            state->finished = true;
            if (state->cancelled)
                unwanted = std::move(state->connection);
            hold = std::move(state->hold);
            state->done.notify_all();
        }
        // Closed and let go outside the lock.
    };
    morvak_nw_handle* handleField = &context->handle;
    const Status status = morvak_nw_client_connect_legacy(url.c_str(), &connectCompletionThunk, context.get(),
                                                          handleField, 0);
    // A refused call reports nothing: the context is still ours to free (unique_ptr).
    if (status < 0)
        m_state->hold.reset();
    checkStatus(status);
    context.release(); // the final report destroys it
}

PendingConnect::~PendingConnect()
{
    cancel();
}

void PendingConnect::cancel() noexcept
{
    std::shared_ptr<Connection> unwanted;
    std::lock_guard lock(m_state->mutex);
    m_state->cancelled = true;
    // A connection reported but not taken by the waiter goes too.
    if (m_state->finished)
        unwanted = std::move(m_state->connection);
    m_state->done.notify_all();
}

Status PendingConnect::wait(std::shared_ptr<Connection>& slot)
{
    {
        std::lock_guard lock(g_pendingMutex);
        if (g_refused.load())
            cancel();
        m_state->nextWaiting = g_pendingFirst;
        if (g_pendingFirst)
            g_pendingFirst->previousWaiting = m_state.get();
        g_pendingFirst = m_state.get();
    }
    Status result = MORVAK_NW_ERROR_UNSUCCESSFUL;
    {
        std::unique_lock lock(m_state->mutex);
        // No limit here: the network library bounds the attempt and reports exactly once.
        m_state->done.wait(lock, [&] { return m_state->finished || m_state->cancelled; });
        if (m_state->finished && !m_state->cancelled) {
            result = m_state->result;
            slot = std::move(m_state->connection);
        }
    }
    std::lock_guard lock(g_pendingMutex);
    State* const state = m_state.get();
    (state->previousWaiting ? state->previousWaiting->nextWaiting : g_pendingFirst) = state->nextWaiting;
    if (state->nextWaiting)
        state->nextWaiting->previousWaiting = state->previousWaiting;
    state->previousWaiting = state->nextWaiting = nullptr;
    return result;
}

void PendingConnect::cancelAll() noexcept
{
    std::lock_guard lock(g_pendingMutex);
    g_refused = true;
    for (State* state = g_pendingFirst; state; state = state->nextWaiting) {
        std::lock_guard stateLock(state->mutex);
        state->cancelled = true;
        state->done.notify_all();
    }
}

void PendingConnect::allowAll() noexcept
{
    g_refused = false;
}

bool PendingConnect::refused() noexcept
{
    return g_refused.load();
}

Status connectAndWait(const std::string& url, std::shared_ptr<Connection>& slot)
{
    PendingConnect pending(url);
    return pending.wait(slot);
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
