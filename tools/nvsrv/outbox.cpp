/*
 * Queues frames under m_mutex and sends them one at a time from a worker thread. The mutex is
 * released during each send, so queueing a frame does not wait on the network. m_wake tells the
 * worker of a new frame or the stop; m_room tells waiting callers that space was freed.
 */
#include "outbox.h"

#include "threads.h"

namespace Nvsrv {

using MorvakNwPeer::PeerConnection;

// run() may start before the constructor returns. m_thread is therefore declared after every
// member that run() uses.
Outbox::Outbox(std::shared_ptr<PeerConnection> connection, Bounds bounds)
    : m_connection(std::move(connection)), m_bounds(bounds), m_thread(makeThread([this] { run(); }))
{
}

Outbox::~Outbox()
{
    finish();
}

void Outbox::finish()
{
    std::call_once(m_finished, [this] {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_room.notify_all();
        // Joined without m_mutex, which run() needs to empty the queue. call_once keeps the
        // destructor from joining again after an explicit finish().
        m_thread.join();
    });
}

bool Outbox::waitForRoom(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    return m_room.wait_for(lock, timeout, [this] {
        // The frame being sent still counts: with roomFrames 256, 255 queued and one in flight
        // leave no room.
        return m_stop || (m_bytes < m_bounds.roomBytes && m_frames.size() + m_sending < m_bounds.roomFrames);
    });
}

void Outbox::waitForRoom()
{
    std::unique_lock lock(m_mutex);
    m_room.wait(lock, [this] {
        return m_stop || (m_bytes < m_bounds.roomBytes && m_frames.size() + m_sending < m_bounds.roomFrames);
    });
}

void Outbox::reply(uint32_t id, uint16_t command, Wire::Bytes payload)
{
    enqueue({Frame::Reply, id, command, 0, std::move(payload)});
}

void Outbox::replyNow(uint32_t id, uint16_t command, const Wire::Bytes& payload)
{
    m_connection->reply(id, command, payload);
}

void Outbox::replyNow(uint32_t id, uint16_t command, std::span<const std::span<const uint8_t>> pieces)
{
    m_connection->replyPieces(id, command, pieces);
}

void Outbox::errorReply(uint32_t id, uint16_t command, uint16_t code)
{
    enqueue({Frame::ErrorReply, id, command, code, {}});
}

void Outbox::push(uint16_t command, Wire::Bytes payload)
{
    // A client that lets its messages pile up this far is not reading: it hears of it as the
    // connection's end (the queue drains at once then).
    if (!enqueue({Frame::Push, 0, command, 0, std::move(payload)}))
        m_connection->close();
}

bool Outbox::enqueue(Frame frame)
{
    {
        std::lock_guard lock(m_mutex);
        // Only pushes are refused; replies always enter and are held back through waitForRoom().
        // With pushBytes at 262144 and 262000 bytes pending, a push of 144 bytes fits and one of
        // 145 does not.
        if (frame.kind == Frame::Push
            && (m_bytes + frame.payload.size() > m_bounds.pushBytes
                || m_frames.size() >= m_bounds.pushFrames))
            return false;
        m_bytes += frame.payload.size();
        m_frames.push_back(std::move(frame));
    }
    m_wake.notify_one();
    return true;
}

void Outbox::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stop || !m_frames.empty(); });
        if (m_frames.empty())
            return; // stopped, everything sent
        Frame frame = std::move(m_frames.front());
        m_frames.pop_front();
        m_sending = 1;
        lock.unlock();
        switch (frame.kind) {
        case Frame::Reply:
            m_connection->reply(frame.id, frame.command, frame.payload);
            break;
        case Frame::ErrorReply:
            m_connection->errorReply(frame.id, frame.command, frame.code);
            break;
        case Frame::Push:
            m_connection->push(frame.command, frame.payload);
            break;
        }
        // The size is taken before the frame is emptied. The payload is let go without the lock,
        // and only then does m_bytes stop counting it.
        const std::size_t sent = frame.payload.size();
        frame = {};
        lock.lock();
        m_bytes -= sent;
        m_sending = 0;
        m_room.notify_all();
    }
}

} // namespace Nvsrv
