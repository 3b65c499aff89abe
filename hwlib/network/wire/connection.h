// The two handle wrappers of libmorvak-nw (Message, Connection), the three bridges through which
// the network library calls back, and the connect-and-wait and request-and-wait exchanges.
// No exception leaves a bridge: the network library's threads never see one.
#pragma once

#include "network/wire/datapacker.h"
#include "network/wire/status.h"

#include "morvak_nw.h"

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace Morvak::Network {

class Message {
public:
    // Takes ownership of the handle (deleted by the destructor unless 0).
    explicit Message(morvak_nw_handle handle) : m_handle(handle) { }
    ~Message();
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    // A request without payload passes size 0 and null.
    static std::unique_ptr<Message> newRequest(uint32_t command, uint32_t size, const void* data);
    static std::unique_ptr<Message> newRequest(uint32_t command, const DataPacker& payload)
    {
        return newRequest(command, payload.size(), payload.size() ? payload.data() : nullptr);
    }

    morvak_nw_handle handle() const { return m_handle; }
    uint32_t command() const;
    bool isError() const;
    uint16_t errorCode() const;
    // The last three read the library's answer without checking its status.
    bool empty() const;
    uint32_t dataSize() const;
    const uint8_t* data() const;
    DataUnpacker unpacker() const { return DataUnpacker(data(), dataSize()); }

private:
    morvak_nw_handle m_handle;
};

class Connection {
public:
    enum class Event : int { MessageArrived = 0, Closed = 1 };
    using Payload = std::variant<std::monostate, std::shared_ptr<const Message>>;
    using EventHandler = std::function<void(Event, const Payload&)>;

    // Takes ownership of the handle.
    explicit Connection(morvak_nw_handle handle) : m_handle(handle) { }
    // Deletes the handle first (no event arrives afterwards), then the handler.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    morvak_nw_handle handle() const { return m_handle; }
    // Removes the bridge (waiting for a running call of it), stores the handler, and installs the
    // bridge with this object as user pointer; an empty handler leaves the bridge removed.
    void setEventHandler(EventHandler handler);

    // Blocks until the reply to this request arrives; the caller reads its error flag.
    std::unique_ptr<Message> sendMessageAndWaitForResponse(const Message& request,
                                                           double timeoutSeconds) const;
    // The same, lending `parts` of the host's memory for a reply whose payload has exactly
    // `payloadSize` bytes: `placed` tells whether their bytes went there (the message then holds
    // only the others). The parts are never written once this returns.
    std::unique_ptr<Message> sendMessageAndWaitForResponseInto(const Message& request, double timeoutSeconds,
                                                               uint32_t payloadSize,
                                                               std::span<const morvak_nw_reply_part> parts,
                                                               bool& placed) const;
    // Sends without waiting and deletes the request; the reply arrives as an event.
    void sendMessage(std::unique_ptr<Message> request) const;
    // Ends the connection at once, from any thread but its handler's: every waiting request
    // fails, no event follows, every later call on it fails (handles are never reused, so the
    // destructor's delete then finds nothing).
    void abort() const;
    std::string remoteAddress() const;
    uint16_t remotePort() const;

private:
    friend void connectionEventThunk(int32_t event, morvak_nw_handle message, void* user);

    morvak_nw_handle m_handle;
    // Shared so that a call in progress keeps its handler alive even when the handler releases
    // this connection (and with it the member) while it runs.
    std::shared_ptr<const EventHandler> m_handler;
};

// The holder a discovery client reports to (the user pointer of discoveryThunk).
struct DiscoveryClient {
    morvak_nw_handle handle = 0;
    std::function<void(const morvak_nw_discovery_client_callback_data*)> handler;
};

// The heap record of one connection attempt.
struct ConnectContext {
    uint8_t flag = 0;
    morvak_nw_handle handle = 0; // written by the network library
    std::shared_ptr<Connection>* slot = nullptr;
    std::function<void(Status)> completion;
};

// The bridges. Each catches every exception.
void connectionEventThunk(int32_t event, morvak_nw_handle message, void* user);
// Status 0: a new Connection owning the context's handle goes into the slot; then the completion
// runs; a status of 0 or below destroys the context afterwards (a positive one keeps it).
void connectCompletionThunk(void* user, int32_t status);
// Calls the holder's handler; an empty handler (std::bad_function_call) is dropped like any other
// exception.
void discoveryThunk(void* user, const morvak_nw_discovery_client_callback_data* data);

// One connection attempt of the network library, whose waiter can give it up. The library has no
// way to end an attempt before its report: a waiter that gave up returns at once, and a connection
// the report brings later is closed then.
class PendingConnect {
public:
    // Starts connecting to url ("a.b.c.d:port"); the call's own failure throws (checkStatus) and
    // then no report comes. `hold` is let go when the report has come (whatever the waiter did),
    // so what it stands for lasts as long as the network library's attempt. While connects are
    // refused (cancelAll) nothing is started and the wait fails at once.
    explicit PendingConnect(const std::string& url, std::shared_ptr<const void> hold = nullptr);
    // Gives the attempt up.
    ~PendingConnect();
    PendingConnect(const PendingConnect&) = delete;
    PendingConnect& operator=(const PendingConnect&) = delete;

    // Blocks until the report or a cancel: 0 with the new connection in `slot`, the report's
    // failure, or MORVAK_NW_ERROR_UNSUCCESSFUL when given up first. Intermediate (positive) reports
    // do not end the wait. Once only.
    Status wait(std::shared_ptr<Connection>& slot);
    // From any thread, also before or after the wait: the wait ends now with a failure.
    void cancel() noexcept;

    // The last fini: every waiting attempt is given up, and every one made until allowAll()
    // fails at once, so that no call waits for a server after the fini began.
    static void cancelAll() noexcept;
    static void allowAll() noexcept;
    static bool refused() noexcept;

    struct State; // shared with the report's handler

private:
    std::shared_ptr<State> m_state;
};

// Connects to url and blocks until the network library reports (PendingConnect's start and wait):
// the network library's bound on the attempt, or the last fini, ends the wait. Returns the final
// status: 0 with the new connection in `slot`, or the failure.
Status connectAndWait(const std::string& url, std::shared_ptr<Connection>& slot);

// Request and reply: the time-out of a waiting request, 30 s, 120 s for the block-data request.
double requestTimeout(uint32_t command);
// Builds the request, sends it, waits (requestTimeout), deletes the request and returns the reply;
// failures of the network library throw (checkStatus). The caller reads the reply's error flag.
std::unique_ptr<Message> requestAndWait(const Connection& connection, uint32_t command,
                                        const DataPacker* payload = nullptr);
// requestAndWait with parts of the host's memory lent for the reply (sendMessageAndWaitForResponseInto).
std::unique_ptr<Message> requestAndWaitInto(const Connection& connection, uint32_t command,
                                            const DataPacker& payload, uint32_t replySize,
                                            std::span<const morvak_nw_reply_part> parts, bool& placed);
// The whole payload of a placed reply: its own bytes with the parts' bytes put back between them.
std::vector<uint8_t> joinPlacedPayload(const Message& reply, uint32_t payloadSize,
                                       std::span<const morvak_nw_reply_part> parts);

} // namespace Morvak::Network
