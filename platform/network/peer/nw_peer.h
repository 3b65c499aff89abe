// Test peers of libmorvak-nw, all on 127.0.0.1 with ports the system picks: a listener whose
// connections receive requests and send replies, error replies, unsolicited messages or raw bytes,
// and a unicast DNS-SD responder answering the discovery client's questions.
#pragma once

#include "frame.h"

#include "annotated_mutex.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace MorvakNwPeer {

using Milliseconds = std::chrono::milliseconds;

// One accepted connection. Sending is thread-safe; receive is for one thread at a time.
class PeerConnection {
public:
    struct Received {
        MorvakNw::FrameKind kind;
        uint16_t command;
        uint32_t id;
        std::vector<uint8_t> payload;
        int32_t errorCode = 0; // of an error reply
    };

    explicit PeerConnection(int fd);
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    // The next frame; empty on time-out, a closed connection or a malformed frame (the last two
    // make ended() true).
    std::optional<Received> receive(Milliseconds timeout);
    bool ended() const { return m_ended.load(); }
    // The other end's address, "a.b.c.d"; empty when it cannot be read.
    std::string remoteAddress() const;
    bool reply(uint32_t id, uint16_t command, std::span<const uint8_t> payload = {});
    bool errorReply(uint32_t id, uint16_t command, uint16_t code);
    bool push(uint16_t command, std::span<const uint8_t> payload = {});
    bool sendRaw(std::span<const uint8_t> bytes);
    void close();

private:
    bool sendFrame(const MorvakNw::FrameHeader& header, std::span<const uint8_t> payload);

    Morvak::Mutex m_sendMutex;
    const int m_fd;
    std::atomic<bool> m_closed {false};
    std::atomic<bool> m_ended {false};
    MorvakNw::FrameReader m_reader {MorvakNw::DEFAULT_FRAME_CAP};
};

class Listener {
public:
    // Listens on 127.0.0.1 at a port the system picks; throws std::runtime_error when it cannot.
    Listener();
    // Listens on address (host order) at port, 0 for one the system picks; throws
    // std::runtime_error when it cannot.
    Listener(uint32_t address, uint16_t port);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    uint16_t port() const { return m_port; }
    std::string url() const { return "127.0.0.1:" + std::to_string(m_port); }
    // The next connection, or null after the time-out.
    std::shared_ptr<PeerConnection> accept(Milliseconds timeout);

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// Answers DNS questions sent to 127.0.0.1:port(): a PTR question with the PTR of its instance,
// adding the SRV and A records unless told not to; an SRV question with the SRV; an A question
// with the A record. The name asked is not checked, so a responder set to another service type
// answers with records the client must ignore.
class DnsSdResponder {
public:
    struct Options {
        std::string instance = "Test server";
        std::string serviceType = "nvsrv"; // "_nvsrv._tcp.local"
        std::string host = "testhost.local";
        uint16_t port = 5025;
        uint32_t address = 0x7F000001; // host order
        uint32_t ttl = 120;
        bool additionals = true;  // SRV and A beside the PTR answer
        Milliseconds delay {0};   // before each answer
        bool drop = false;        // answer nothing
        std::vector<uint8_t> raw; // when not empty: sent as the answer instead
    };

    DnsSdResponder();
    // On 127.0.0.1:port, 0 for a port the system picks; throws std::runtime_error when it cannot.
    explicit DnsSdResponder(uint16_t port);
    ~DnsSdResponder();
    DnsSdResponder(const DnsSdResponder&) = delete;
    DnsSdResponder& operator=(const DnsSdResponder&) = delete;

    uint16_t port() const { return m_port; }
    void setOptions(const Options& options);
    Options options() const;
    // Questions received so far.
    int queries() const { return m_queries.load(); }

private:
    void run();

    int m_fd = -1;
    int m_wakeFd = -1;
    uint16_t m_port = 0;
    mutable Morvak::Mutex m_mutex;
    Options m_options;
    std::atomic<int> m_queries {0};
    std::atomic<bool> m_stop {false};
    std::thread m_thread;
};

} // namespace MorvakNwPeer
