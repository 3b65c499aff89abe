// A TCP connection of the stand-in: reads frames on the I/O thread, pairs replies with waiting
// requests by request id, queues everything else as events for its own dispatch thread, and
// writes each frame with one gather write (from the sending thread when the socket takes it at
// once, else from the I/O thread).
#pragma once

#include "morvak_nw.h"
#include "runtime.h"

#include "annotated_mutex.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <thread>

namespace MorvakNw {

// A caller's memory lent for the reply to one waiting request: a reply of exactly `payloadSize`
// bytes has the bytes of `parts` received straight into it. The I/O thread writes there only while
// it holds `mutex` and the parts are not withdrawn; the waiting call withdraws them under the
// mutex before it returns, whatever ended the wait (reply, time-out, close), so that nothing is
// written there afterwards: a read under way is waited for, and the bytes still to come are
// dropped.
struct ReplyPlacement {
    uint32_t payloadSize = 0;
    std::vector<PayloadPart> parts; // fixed once the request is sent
    Morvak::Mutex mutex;
    bool withdrawn GUARDED_BY(mutex) = false;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    // Takes a connected socket of `context`; start() must follow on the I/O thread.
    Connection(std::shared_ptr<boost::asio::io_context> context, boost::asio::ip::tcp::socket socket,
               uint32_t remoteAddress, uint16_t remotePort);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // On the I/O thread: starts the dispatch thread and the reader.
    void start();

    int32_t setCallback(morvak_nw_event_callback callback, void* user);
    int32_t send(const MessagePtr& request);
    // With a placement, the reply may be received into it (the reply is then marked placed).
    int32_t sendAndWait(const MessagePtr& request, MessagePtr& reply, double timeoutSeconds,
                        const std::shared_ptr<ReplyPlacement>& placement = nullptr);
    // The handle is gone: stop delivering, close, end the dispatch thread (waiting for a running
    // callback unless called from it).
    void destroy();

    const std::string& remoteAddressText() const { return m_remoteText; }
    uint16_t remotePort() const { return m_remotePort; }

private:
    struct Waiter {
        std::condition_variable cv;
        bool done = false;
        int32_t status = 0;
        MessagePtr reply;
        std::shared_ptr<ReplyPlacement> placement;
    };
    struct Event {
        int32_t kind;
        MessagePtr message;
    };
    struct Pending {
        uint8_t header[FRAME_HEADER_SIZE];
        MessagePtr message;
        std::size_t sent = 0;
    };

    int32_t sendFrame(FrameKind kind, uint32_t requestId, const MessagePtr& message);
    void writeNext(); // I/O thread
    int32_t exchange(const MessagePtr& request, Waiter& waiter, double timeoutSeconds);
    void readNext(); // I/O thread
    // One non-blocking read into the reader's next places; the placement's lock is held while
    // they are lent memory. Returns what recvmsg returned, its errno in `error` (I/O thread).
    ssize_t receive(int& error);
    ssize_t receiveInto(int& error);
    // `count` bytes were read: false when the connection closed over them (I/O thread).
    bool onBytes(std::size_t count);
    // The reader's placer: the parts of a waiting request's placement that fits the reply.
    std::span<const PayloadPart> placeReply(const FrameHeader& header); // I/O thread
    void onFrame(Frame frame);                                          // I/O thread
    // Any thread; the socket itself is closed on the I/O thread.
    void close();
    void dispatchLoop();
    // Sets how many bytes must have arrived before the reader is woken (I/O thread).
    void setReadMark(std::size_t wanted);
    // The time limit of a frame under way (I/O thread): `count` bytes were read; the check at
    // its deadline closes a frame that stalled or came too slowly.
    void noteFrameProgress(std::size_t count, bool wasInFrame);
    std::chrono::steady_clock::time_point frameDeadline() const;
    void armFrameTimer();
    void checkFrameTime();
    // True (the reader then stops) when reading is paused; on the I/O thread.
    bool stopReading() EXCLUDES(m_mutex);
    // Starts a stopped reader again; with m_mutex held.
    void resumeReadingLocked() REQUIRES(m_mutex);

    // The context the socket and the timer were made on: held until they are gone (its descriptors
    // close with the last holder).
    const std::shared_ptr<boost::asio::io_context> m_context;
    boost::asio::ip::tcp::socket m_socket; // I/O thread only
    FrameReader m_reader;                  // I/O thread only
    // The placement the frame under way is received into, if any (I/O thread only).
    std::shared_ptr<ReplyPlacement> m_placement;
    int m_readMark = 1; // I/O thread only
    // The frame under way (I/O thread only): when it began, when bytes last arrived, how many
    // were read, and how many waited unread in the socket at the last check (a raised read mark
    // leaves arrived bytes there).
    boost::asio::steady_timer m_frameTimer;
    bool m_frameTimerArmed = false;
    std::chrono::steady_clock::time_point m_frameStart {};
    std::chrono::steady_clock::time_point m_lastProgress {};
    std::size_t m_frameBytes = 0;
    std::size_t m_frameWaiting = 0;
    const uint32_t m_remoteAddress;
    const uint16_t m_remotePort;
    const std::string m_remoteText;
    std::atomic<uint32_t> m_nextRequestId {1};

    Morvak::Mutex m_writeMutex;
    int m_fd = -1;                                   // -1 once closed
    bool m_writing GUARDED_BY(m_writeMutex) = false; // the I/O thread owns the queue's front
    std::deque<Pending> m_queue GUARDED_BY(m_writeMutex);

    Morvak::Mutex m_mutex;
    bool m_closed GUARDED_BY(m_mutex) = false;
    bool m_destroyed GUARDED_BY(m_mutex) = false;
    std::map<uint32_t, Waiter*> m_waiters GUARDED_BY(m_mutex);
    // Ids of requests whose wait gave up; their late replies are dropped, not delivered.
    std::set<uint32_t> m_abandoned GUARDED_BY(m_mutex);
    std::deque<uint32_t> m_abandonedOrder GUARDED_BY(m_mutex);
    std::deque<Event> m_events GUARDED_BY(m_mutex);
    // Back-pressure from the dispatch thread to the reader: with too many events waiting for the
    // callback, the reader stops between frames (m_readStopped once it has), and the dispatch
    // thread starts it again when it has worked them down, so that a peer sending faster than
    // its messages are handled waits in its socket instead of filling memory. Not while a reply
    // is awaited on this connection.
    std::size_t m_eventBytes GUARDED_BY(m_mutex) = 0;
    std::atomic<bool> m_readPaused {false};
    bool m_readStopped GUARDED_BY(m_mutex) = false;
    morvak_nw_event_callback m_callback GUARDED_BY(m_mutex) = nullptr;
    void* m_user GUARDED_BY(m_mutex) = nullptr;
    bool m_inCallback GUARDED_BY(m_mutex) = false;
    std::condition_variable m_dispatchCv;
    std::condition_variable m_idleCv;
    std::thread m_dispatch;
    std::thread::id m_dispatchId;
};

// The connect call after its arguments were checked: address in host order, or a host name.
int32_t startConnect(const std::string& host, std::optional<uint32_t> address, uint16_t port,
                     morvak_nw_connect_callback callback, void* user, morvak_nw_handle* out);

} // namespace MorvakNw
