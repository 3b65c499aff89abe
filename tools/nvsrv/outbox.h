// A connection's outbox: every frame the server sends to a served connection leaves through it,
// so that callbacks of the library never wait on the network.
#pragma once

#include "wire.h"

#include "nw_peer.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

namespace Nvsrv {

// Sends a connection's frames in order on a thread of its own. Its queue is bounded: the owner
// waits for room before it reads the next request (waitForRoom), and unsolicited messages, which
// nobody can hold back, end the connection when they would pile up beyond a far larger bound.
class Outbox {
public:
    struct Bounds {
        // Queued frames above either of these hold the connection's next request back.
        std::size_t roomBytes;
        std::size_t roomFrames;
        // Unsolicited messages beyond this make the connection too slow to serve: it is closed.
        std::size_t pushBytes;
        std::size_t pushFrames;
    };
    // A device connection: its instrument's events and stream data are pushed.
    static constexpr Bounds DEVICE {4u << 20, 256, 64u << 20, 16384};
    // A control connection: its replies are small (the largest, a device or entry list, some
    // KiB), and its pushes are device-list changes of a few hundred bytes each.
    static constexpr Bounds CONTROL {256u << 10, 256, 256u << 10, 2048};

    // Throws std::system_error when its thread cannot be made.
    explicit Outbox(std::shared_ptr<MorvakNwPeer::PeerConnection> connection, Bounds bounds = DEVICE);
    ~Outbox();
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // Sends what is queued, then ends the thread; frames queued afterwards are dropped.
    void finish();

    void reply(uint32_t id, uint16_t command, Wire::Bytes payload = {});
    // Sends a reply on the calling thread, ahead of what is queued: for a large reply whose order
    // against the queued pushes does not matter to the client (block data), which then skips the
    // hand-over to the outbox's thread. Never from a library callback.
    void replyNow(uint32_t id, uint16_t command, const Wire::Bytes& payload);
    // The same with the payload in pieces, sent from where they are.
    void replyNow(uint32_t id, uint16_t command, std::span<const std::span<const uint8_t>> pieces);
    void errorReply(uint32_t id, uint16_t command, uint16_t code);
    void push(uint16_t command, Wire::Bytes payload);
    // True once the queue is within the room's bytes and frames (or the outbox is finished); false
    // when the time-out passed first. Without a time-out it waits for that alone.
    bool waitForRoom(std::chrono::milliseconds timeout);
    void waitForRoom();

private:
    struct Frame {
        enum Kind { Reply, ErrorReply, Push } kind;
        uint32_t id;
        uint16_t command;
        uint16_t code;
        Wire::Bytes payload;
    };
    // False, queueing nothing, when the frame is a push beyond the push limits.
    bool enqueue(Frame frame);
    void run();

    const std::shared_ptr<MorvakNwPeer::PeerConnection> m_connection;
    const Bounds m_bounds;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_room;
    std::deque<Frame> m_frames;
    std::size_t m_bytes = 0;   // of the payloads queued or being sent
    std::size_t m_sending = 0; // 1 while a frame taken from the queue is being sent
    bool m_stop = false;
    std::thread m_thread;
    std::once_flag m_finished;
};

} // namespace Nvsrv
