// A scripted instrument server on 127.0.0.1 for tests of the network transport and of everything
// above it: each accepted connection (numbered from 0 in order of arrival) runs its own script of
// steps, and every frame that arrives is recorded. When a connection's script is done it echoes:
// each request gets a reply with the request's command and payload. Raw steps send bytes made by
// this file's own frame writer, so malformed frames do not depend on the codec under test.
#pragma once

#include "nw_peer.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Morvak::Testing {

struct ScriptStep {
    enum class Action {
        Reply,      // wait for a request with `command`, reply with `payload` (after `delay`)
        ErrorReply, // ... reply as an error with `errorCode`
        CutReply,   // ... send the reply frame's first `cutAt` bytes, then close
        Silence,    // ... answer nothing
        LateReply,  // wait for a request with `command`; answer the one the last Silence step left
                    // unanswered with `payload`, then this one with its own payload
        Gather,     // wait for `count` requests with `command`, then reply to them last first, each
                    // with its request's payload
        Push,       // send an unsolicited frame `command` with `payload` (after `delay`)
        Raw,        // send `payload` as it is (after `delay`)
        Close,      // close the connection (after `delay`)
        Flood,      // send the frames `frames` makes for 0, 1, 2, ... as fast as the client takes
                    // them, until it ends the connection or the server stops
    };
    Action action = Action::Reply;
    uint16_t command = 0;
    std::vector<uint8_t> payload;
    uint16_t errorCode = 0;
    std::size_t cutAt = 0;
    std::size_t count = 0;
    std::chrono::milliseconds delay {0};
    std::function<std::vector<uint8_t>(uint64_t)> frames;
    // An unsolicited frame: its command and payload.
    using Frame = std::pair<uint16_t, std::vector<uint8_t>>;
    // Of a reply or a refusal: unsolicited frames sent once its request has arrived, ahead of it.
    std::vector<Frame> ahead;

    static ScriptStep reply(uint16_t command, std::vector<uint8_t> payload = {},
                            std::chrono::milliseconds delay = {});
    // Waits for a request with `command`, sends the frames `ahead` unsolicited, then replies.
    static ScriptStep replyBehind(uint16_t command, std::vector<Frame> ahead);
    static ScriptStep errorReply(uint16_t command, uint16_t code);
    // Waits for a request with `command`, sends the frames `ahead` unsolicited, then refuses it.
    static ScriptStep errorReplyBehind(uint16_t command, uint16_t code, std::vector<Frame> ahead);
    static ScriptStep cutReply(uint16_t command, std::vector<uint8_t> payload, std::size_t cutAt);
    static ScriptStep silence(uint16_t command);
    static ScriptStep lateReply(uint16_t command, std::vector<uint8_t> payload);
    static ScriptStep gather(uint16_t command, std::size_t count);
    static ScriptStep push(uint16_t command, std::vector<uint8_t> payload = {},
                           std::chrono::milliseconds delay = {});
    static ScriptStep raw(std::vector<uint8_t> bytes, std::chrono::milliseconds delay = {});
    static ScriptStep close(std::chrono::milliseconds delay = {});
    static ScriptStep flood(std::function<std::vector<uint8_t>(uint64_t)> frames);
};

// One frame as this file writes it, every header field free, so tests can break any of them.
struct RawFrame {
    uint32_t magic = 0x4B56524Du;
    uint16_t version = 1;
    uint8_t kind = 4; // unsolicited
    uint16_t command = 0;
    uint32_t requestId = 0;
    int32_t errorCode = 0;
    // The length written in the header; the payload's own size when empty.
    std::optional<uint32_t> length;
    std::vector<uint8_t> payload;
    // Only the first cutAt bytes of the frame, when set.
    std::optional<std::size_t> cutAt;

    std::vector<uint8_t> bytes() const;
};

class ScriptedServer {
public:
    // The error code of the reply to a request whose command is not the one its step expects
    // (the step is used up).
    static constexpr uint16_t UNEXPECTED_COMMAND = 0xFFFF;

    struct Arrived {
        std::size_t connection;
        uint8_t kind;
        uint16_t command;
        uint32_t id;
        std::vector<uint8_t> payload;
    };

    ScriptedServer();
    // Closes every connection and stops.
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    uint16_t port() const { return m_listener.port(); }
    std::string url() const { return m_listener.url(); }

    // The script of the connection that will be accepted as number `connection`.
    void setScript(std::size_t connection, std::vector<ScriptStep> steps);
    // The script of every connection that has none of its own (none at first: it echoes).
    void setDefaultScript(std::vector<ScriptStep> steps);
    void addStep(std::size_t connection, ScriptStep step);
    std::vector<Arrived> arrived() const;
    // Waits until at least n frames arrived (all connections together).
    bool waitForArrivals(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    std::size_t connectionsAccepted() const;
    // The threads of accepted connections not yet joined, running or ended. A connection the
    // client closed is let go when its script ends, its descriptor with it, and its thread is
    // joined soon after, so that a test may make any number of connections; one that went quiet
    // or that its script closed stays until the server stops.
    std::size_t threadsHeld() const;
    // Waits until connection `connection` was closed by the client.
    bool waitClosedByClient(std::size_t connection,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    // How a connection's script ended: whether the client closed the connection (it is let go),
    // and whether waiters for the client's close are told (also when a step's wait ran out).
    struct Outcome {
        bool over;
        bool markClosed;
    };
    void acceptLoop();
    void serve(std::size_t index, std::shared_ptr<MorvakNwPeer::PeerConnection> connection);
    Outcome runConnection(std::size_t index, MorvakNwPeer::PeerConnection& connection);
    void record(std::size_t index, const MorvakNwPeer::PeerConnection::Received& frame);

    MorvakNwPeer::Listener m_listener;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::map<std::size_t, std::vector<ScriptStep>> m_scripts;
    std::vector<ScriptStep> m_defaultScript;
    std::vector<Arrived> m_arrived;
    // Empty once over.
    std::vector<std::shared_ptr<MorvakNwPeer::PeerConnection>> m_connections;
    std::map<std::size_t, bool> m_closedByClient;
    bool m_stop = false;
    std::map<std::size_t, std::thread> m_threads;
    std::vector<std::size_t> m_ended; // of m_threads, to join
    std::thread m_acceptThread;
};

} // namespace Morvak::Testing

// The record behind the C shim's handle (scripted_server_c.h), shared by the C helpers.
struct scripted_server {
    Morvak::Testing::ScriptedServer server;
};
