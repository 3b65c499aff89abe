// Peers of libmorvak-nw, by default on 127.0.0.1 with ports the system picks: a listener whose
// connections receive requests and send replies, error replies, unsolicited messages or raw bytes,
// and a unicast DNS-SD responder answering the discovery client's questions. The instrument server
// program is built on them too: its connections bound the frames they accept (FrameBudget).
#pragma once

#include "dns.h"
#include "frame.h"

#include "annotated_mutex.h"

#include <netinet/in.h>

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

// An IPv4 socket address from a host-order address and port.
sockaddr_in socketAddress(uint32_t address, uint16_t port);

using Milliseconds = std::chrono::milliseconds;

// The memory that connections may hold together for frames not yet complete: the transport's own
// bound, with a share per client address. A connection charges it each time it grows a payload
// buffer (while the bytes move, the old buffer and the new one both), and releases it when the
// frame is complete or the connection ends, after the buffer is gone; when the budget takes its
// bytes back for another address's frame, the buffer is freed there and then and the connection
// ends (OverBudget). So the budget's limit bounds the memory those buffers hold, at every moment.
using FrameBudget = MorvakNw::FrameBudget;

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

    // Why receiving ended.
    enum class End {
        None,       // it has not
        Closed,     // the other end closed, or close() was called
        Malformed,  // a header that is no frame header
        TooLong,    // a payload length above the frame cap
        OverBudget, // the frame would have taken more than the budget had left, or its bytes
                    // were taken back for another address holding less
        TooSlow,    // a frame under way stalled or came too slowly (limitFrameTime)
    };

    // The largest payload accepted (FRAME_CAP by default), and the budget that the buffers of
    // incomplete frames are taken from (none by default). A payload buffer grows with the bytes
    // that arrive, never from the header's length alone. For the receiving thread, between
    // frames.
    void limitFrames(uint32_t cap, std::shared_ptr<FrameBudget> budget = nullptr);
    // A time limit for frames under way (none by default): from its first byte a frame ends the
    // connection (TooSlow) when no byte came for `stall`, or when, `grace` or more after its first
    // byte, fewer bytes arrived than `bytesPerSecond` for each second since that byte. A connection between
    // frames has no limit. For the receiving thread.
    void limitFrameTime(Milliseconds stall, Milliseconds grace, std::size_t bytesPerSecond);

    // The next frame; empty on time-out, a closed connection or a refused frame (the last two
    // make ended() true). With NO_TIME_OUT it waits until a frame came or receiving ended
    // (close() from another thread ends it), without waking in between.
    static constexpr Milliseconds NO_TIME_OUT {-1};
    std::optional<Received> receive(Milliseconds timeout);
    bool ended() const { return m_ended.load(); }
    // For the receiving thread: whether a frame is under way (some of it arrived), and when it
    // must have made progress by (none between frames or without a time limit). A thread that
    // watches many connections calls receive(0ms) on one that is readable or past its deadline.
    bool frameUnderWay() const { return m_headerFilled != 0 || m_inPayload; }
    std::optional<std::chrono::steady_clock::time_point> frameDeadline() const;
    // When the last byte of the frame under way came (for a thread choosing among many
    // connections which one has stalled); meaningless between frames.
    std::chrono::steady_clock::time_point lastByte() const { return m_lastByte; }
    // Whether bytes have arrived that receive has not read yet.
    bool bytesWaiting() const;
    // The socket, to wait on with others; it stays this connection's.
    int descriptor() const { return m_fd; }
    // After ended(): why; and for TooLong or OverBudget the refused frame's header, so that its
    // request can be answered before the connection closes (not for a frame taken back before
    // its header was whole).
    End end() const { return m_end.load(); }
    MorvakNw::FrameHeader refusedHeader() const { return m_header; }
    // The other end's address, "a.b.c.d"; empty when it cannot be read.
    std::string remoteAddress() const;
    bool reply(uint32_t id, uint16_t command, std::span<const uint8_t> payload = {});
    // A reply whose payload is the pieces one after another, sent from where they are.
    bool replyPieces(uint32_t id, uint16_t command, std::span<const std::span<const uint8_t>> pieces);
    bool errorReply(uint32_t id, uint16_t command, uint16_t code);
    bool push(uint16_t command, std::span<const uint8_t> payload = {});
    bool sendRaw(std::span<const uint8_t> bytes);
    void close();
    // Closes so that what was sent last still reaches the other end: sending ends first, and the
    // bytes that still arrive are read and dropped until the other end closes or `bound` passes
    // (closing with unread bytes would reset the connection, discarding what it had not read).
    void closeAfterSending(Milliseconds bound);
    // The same in steps, for a thread that watches many connections: stopSending() ends sending,
    // then drain() reads and drops what has arrived (at most DRAIN_STEP bytes a call, so that a
    // peer sending fast cannot hold the thread), true once the other end has closed (or the
    // connection failed); the destructor ends the rest.
    static constexpr std::size_t DRAIN_STEP = 64 * 1024;
    void stopSending();
    bool drain();

private:
    bool sendFrame(const MorvakNw::FrameHeader& header, std::span<const std::span<const uint8_t>> pieces);
    void finish(End why);
    // Makes room for the next payload bytes; false when the budget refused or took the buffer.
    bool growPayload();
    // Frees the payload buffer: releasePayload also uncharges it; dropPayload is the budget's,
    // whose taking back has uncharged it already.
    void releasePayload();
    void dropPayload();

    Morvak::Mutex m_sendMutex;
    const int m_fd;
    std::atomic<bool> m_closed {false};
    std::atomic<bool> m_ended {false};
    std::atomic<End> m_end {End::None};
    // Receiving thread only.
    uint32_t m_cap = MorvakNw::DEFAULT_FRAME_CAP;
    std::shared_ptr<FrameBudget> m_budget;
    std::unique_ptr<FrameBudget::Account> m_account; // of m_budget, which outlives it
    Milliseconds m_stall {0};                        // 0: no time limit
    Milliseconds m_grace {0};
    std::size_t m_bytesPerSecond = 0;
    std::chrono::steady_clock::time_point m_frameStart {};
    std::chrono::steady_clock::time_point m_lastByte {};
    std::size_t m_frameBytes = 0; // of the frame under way, header included
    uint8_t m_headerBytes[MorvakNw::FRAME_HEADER_SIZE] {};
    std::size_t m_headerFilled = 0;
    bool m_inPayload = false;
    MorvakNw::FrameHeader m_header;
    // Its capacity (m_payloadReserved) is what the budget holds for it, its size the bytes that
    // came: it grows by reserving, so no byte of it is written before one arrives for it. The
    // receiving thread alone grows it and appends to it; the budget may drop it from another
    // thread (taken back), so every touch of it is under m_payloadMutex, which is never held
    // while calling the budget.
    Morvak::Mutex m_payloadMutex;
    std::vector<uint8_t> m_payload;
    std::size_t m_payloadReserved = 0;
};

class Listener {
public:
    // Listens on 127.0.0.1 at a port the system picks; throws std::runtime_error when it cannot.
    Listener();
    // Listens on address (host order) at port, 0 for one the system picks; throws
    // std::runtime_error when it cannot, saying the address, the port and the system's reason
    // ("peer: cannot listen on 127.0.0.1:5025: Address already in use").
    Listener(uint32_t address, uint16_t port);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    uint16_t port() const { return m_port; }
    std::string url() const { return "127.0.0.1:" + std::to_string(m_port); }
    // The next connection, or null after the time-out.
    std::shared_ptr<PeerConnection> accept(Milliseconds timeout);
    // The listening socket, to wait on with others.
    int descriptor() const { return m_fd; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// Answers DNS questions sent to 127.0.0.1:port(): a PTR question with the PTR of its instance,
// adding the SRV, TXT and A records (one per address) unless told not to; an SRV question with the SRV; a TXT
// question with the TXT (one empty text); an A question with the A record. The name asked is not checked, so
// a responder set to another service type answers with records the client must ignore.
class DnsSdResponder {
public:
    struct Options {
        std::string instance = "Test server";
        std::string serviceType = "nvsrv"; // "_nvsrv._tcp.local"
        std::string host = "testhost.local";
        uint16_t port = 5025;
        uint32_t address = 0x7F000001; // host order
        // When not empty, the host's addresses in place of `address`: all of them in each answer,
        // or with `rotate` one per answer in turn (as a host's answers coming in on two
        // interfaces, each naming its own).
        std::vector<uint32_t> addresses;
        bool rotate = false;
        uint32_t ttl = 120;
        bool additionals = true;  // SRV, TXT and A beside the PTR answer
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
    // Questions received so far, and the last of them.
    int queries() const { return m_queries.load(); }
    std::optional<MorvakNw::Dns::Message> lastQuery() const;

private:
    void run();

    int m_fd = -1;
    int m_wakeFd = -1;
    uint16_t m_port = 0;
    mutable Morvak::Mutex m_mutex;
    Options m_options;
    std::optional<MorvakNw::Dns::Message> m_lastQuery GUARDED_BY(m_mutex);
    std::atomic<int> m_queries {0};
    std::atomic<std::size_t> m_rotation {0}; // the next of the rotated addresses
    std::atomic<bool> m_stop {false};
    std::thread m_thread;
};

} // namespace MorvakNwPeer
