#include "transport.h"

#include "annotated_mutex.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>

namespace MorvakNw {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
// Ids of given-up requests remembered so that their late replies are dropped; the oldest are
// forgotten beyond this many (their replies would then arrive as events).
constexpr std::size_t MAX_ABANDONED = 4096;
// A read into a payload buffer with at least this much room left waits until that much has
// arrived (or the connection ends, or the socket's buffer fills) instead of waking at every
// segment; at most READ_MARK_MAX is waited for at once.
constexpr std::size_t READ_MARK_MIN = 64u * 1024u;
constexpr std::size_t READ_MARK_MAX = 4u * 1024u * 1024u;
// A frame under way closes its connection when no byte arrived for FRAME_STALL seconds, or when,
// FRAME_GRACE seconds or more after its first byte, fewer than FRAME_RATE bytes per second since
// that byte arrived: a server cannot hold a frame's buffer by sending nothing or a trickle. (Under the
// time scale.)
constexpr double FRAME_STALL = 5.0;
constexpr double FRAME_GRACE = 10.0;
constexpr double FRAME_RATE = 16.0 * 1024.0;
// Reads in a row before the I/O thread turns to its other work, and the places one read fills
// at most (a placed reply is several: the caller's parts and the frame's own buffer between them).
constexpr int READS_PER_TURN = 16;
// Events waiting for the dispatch thread above which the reader stops; it starts again at half.
constexpr std::size_t EVENTS_HIGH = 1024;
constexpr std::size_t EVENT_BYTES_HIGH = 64u << 20;
constexpr std::size_t READ_PIECES = 16;
} // namespace

Connection::Connection(std::shared_ptr<asio::io_context> context, tcp::socket socket, uint32_t remoteAddress,
                       uint16_t remotePort)
    : m_context(std::move(context)), m_socket(std::move(socket)),
      // A server's share is per address and port. Taken back for another server's frame, the
      // connection closes (on the I/O thread: the budget's lock is held here).
      m_reader(frameCap(),
               frameBudget().open(ipv4Text(remoteAddress) + ":" + std::to_string(remotePort),
                                  [this] {
                                      asio::post(*m_context, [weak = weak_from_this()] {
                                          if (auto self = weak.lock())
                                              self->close();
                                      });
                                  })),
      m_frameTimer(m_socket.get_executor()), m_remoteAddress(remoteAddress), m_remotePort(remotePort),
      m_remoteText(ipv4Text(remoteAddress)), m_fd(m_socket.native_handle())
{
    // Called on the I/O thread, by the reader this connection owns.
    m_reader.setPlacer([this](const FrameHeader& header) { return placeReply(header); });
}

Connection::~Connection()
{
    if (m_dispatch.joinable())
        m_dispatch.detach();
}

void Connection::start()
{
    auto self = shared_from_this();
    {
        Morvak::MutexLock lock(m_mutex);
        m_dispatch = std::thread([self] { self->dispatchLoop(); });
        m_dispatchId = m_dispatch.get_id();
    }
    registerClosable(this, [weak = std::weak_ptr<Connection>(self)] {
        if (auto connection = weak.lock())
            connection->close();
    });
    readNext();
}

void Connection::setReadMark(std::size_t wanted)
{
    const int mark = wanted >= READ_MARK_MIN ? static_cast<int>(std::min(wanted, READ_MARK_MAX)) : 1;
    if (mark == m_readMark)
        return;
    boost::system::error_code ignored;
    m_socket.set_option(asio::socket_base::receive_low_watermark(mark), ignored);
    m_readMark = mark;
}

void Connection::readNext()
{
    for (int round = 0; round < READS_PER_TURN; ++round) {
        if (!m_socket.is_open() || stopReading())
            return;
        // A large reply arrives in many segments: woken for each, the I/O thread spends more on
        // waking than on reading. It is woken once the bytes have arrived that take the frame's
        // buffer to its whole length (a placed reply: the whole payload), and once the rest has;
        // it then reads what is there without waiting, and the buffer grows (charged to the
        // frame budget) at the same points as before. A header, a small frame or the end of the
        // connection wakes it at once.
        setReadMark(m_reader.bytesBeforeWork());
        int error = 0;
        const ssize_t got = receive(error);
        if (got < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
            m_socket.async_wait(tcp::socket::wait_read,
                                [self = shared_from_this()](const boost::system::error_code& failure) {
                                    if (failure)
                                        self->close();
                                    else
                                        self->readNext();
                                });
            return;
        }
        if (got <= 0) {
            close();
            return;
        }
        if (!onBytes(static_cast<std::size_t>(got)))
            return;
    }
    asio::post(*m_context, [self = shared_from_this()] { self->readNext(); });
}

bool Connection::stopReading()
{
    if (!m_readPaused.load() || m_reader.inFrame())
        return false;
    Morvak::MutexLock lock(m_mutex);
    if (!m_readPaused.load())
        return false;
    m_readStopped = true;
    return true;
}

void Connection::resumeReadingLocked()
{
    m_readPaused = false;
    if (!m_readStopped)
        return;
    m_readStopped = false;
    asio::post(*m_context, [self = shared_from_this()] { self->readNext(); });
}

ssize_t Connection::receive(int& error)
{
    if (m_placement && m_reader.placing()) {
        Morvak::MutexLock lock(m_placement->mutex);
        if (m_placement->withdrawn)
            m_reader.dropParts();
        return receiveInto(error);
    }
    return receiveInto(error);
}

ssize_t Connection::receiveInto(int& error)
{
    std::array<std::span<uint8_t>, READ_PIECES> pieces;
    const std::size_t count = m_reader.wantPieces(pieces);
    if (count == 0) {
        // Only a reader in error wants nothing; its connection is closing.
        error = EINVAL;
        return -1;
    }
    std::array<iovec, READ_PIECES> parts;
    for (std::size_t i = 0; i < count; ++i)
        parts[i] = {pieces[i].data(), pieces[i].size()};
    msghdr message {};
    message.msg_iov = parts.data();
    message.msg_iovlen = count;
    ssize_t got;
    do
        got = ::recvmsg(m_socket.native_handle(), &message, MSG_DONTWAIT);
    while (got < 0 && errno == EINTR);
    error = got < 0 ? errno : 0;
    return got;
}

bool Connection::onBytes(std::size_t count)
{
    const bool wasInFrame = m_reader.inFrame();
    const FrameReader::Result result = m_reader.commit(count);
    switch (result) {
    case FrameReader::Result::Error:
        close();
        return false;
    case FrameReader::Result::FrameReady:
        m_placement.reset();
        onFrame(m_reader.take());
        break;
    case FrameReader::Result::NeedMore:
        noteFrameProgress(count, wasInFrame);
        break;
    }
    return true;
}

std::span<const PayloadPart> Connection::placeReply(const FrameHeader& header)
{
    m_placement.reset();
    if (header.kind != FrameKind::Reply)
        return {};
    Morvak::MutexLock lock(m_mutex);
    const auto waiter = m_waiters.find(header.requestId);
    if (waiter == m_waiters.end() || !waiter->second->placement
        || waiter->second->placement->payloadSize != header.payloadLength)
        return {};
    m_placement = waiter->second->placement;
    return m_placement->parts;
}

void Connection::noteFrameProgress(std::size_t count, bool wasInFrame)
{
    const auto now = std::chrono::steady_clock::now();
    if (!wasInFrame) {
        m_frameStart = now;
        m_frameBytes = 0;
    }
    m_lastProgress = now;
    m_frameBytes += count;
    m_frameWaiting = 0;
    // Armed once at a time, not at every read: at its deadline it looks again and moves on if the
    // frame did.
    if (m_reader.inFrame() && !m_frameTimerArmed)
        armFrameTimer();
}

void Connection::armFrameTimer()
{
    m_frameTimerArmed = true;
    m_frameTimer.expires_at(frameDeadline());
    m_frameTimer.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
        self->m_frameTimerArmed = false;
        if (!error)
            self->checkFrameTime();
    });
}

std::chrono::steady_clock::time_point Connection::frameDeadline() const
{
    const double arrived = static_cast<double>(m_frameBytes + m_frameWaiting);
    return std::min(m_lastProgress + scaled(FRAME_STALL),
                    m_frameStart + scaled(std::max(FRAME_GRACE, arrived / FRAME_RATE)));
}

void Connection::checkFrameTime()
{
    if (!m_reader.inFrame() || !m_socket.is_open())
        return;
    boost::system::error_code ignored;
    const std::size_t waiting = m_socket.available(ignored);
    const auto now = std::chrono::steady_clock::now();
    if (waiting > m_frameWaiting) {
        m_frameWaiting = waiting;
        m_lastProgress = now;
    }
    if (now >= frameDeadline()) {
        close();
        return;
    }
    armFrameTimer();
}

void Connection::onFrame(Frame frame)
{
    auto message = std::make_shared<MessageData>();
    message->kind = frame.header.kind;
    message->command = frame.header.command;
    message->errorCode = static_cast<uint16_t>(frame.header.errorCode);
    message->payload = std::move(frame.payload);
    message->placed = frame.placed;
    const bool reply = frame.header.kind == FrameKind::Reply || frame.header.kind == FrameKind::ErrorReply;

    Morvak::MutexLock lock(m_mutex);
    if (reply) {
        const auto waiter = m_waiters.find(frame.header.requestId);
        if (waiter != m_waiters.end()) {
            waiter->second->reply = std::move(message);
            waiter->second->done = true;
            waiter->second->cv.notify_one();
            m_waiters.erase(waiter);
            return;
        }
        if (m_abandoned.erase(frame.header.requestId) > 0)
            return;
    }
    // A placed reply whose wait gave up holds only part of its payload: never an event.
    if (m_destroyed || frame.placed)
        return;
    m_eventBytes += message->payload.size();
    m_events.push_back({MORVAK_NW_EVENT_MESSAGE, std::move(message)});
    if ((m_events.size() >= EVENTS_HIGH || m_eventBytes >= EVENT_BYTES_HIGH) && m_waiters.empty())
        m_readPaused = true;
    m_dispatchCv.notify_all();
}

void Connection::close()
{
    {
        Morvak::MutexLock lock(m_writeMutex);
        if (m_fd < 0)
            return;
        m_fd = -1;
    }
    {
        Morvak::MutexLock lock(m_mutex);
        m_closed = true;
        for (auto& [id, waiter] : m_waiters) {
            waiter->status = MORVAK_NW_ERROR_CONNECTION_ALREADY_STOPPED;
            waiter->done = true;
            waiter->cv.notify_one();
        }
        m_waiters.clear();
        m_abandoned.clear();
        m_abandonedOrder.clear();
        if (!m_destroyed)
            m_events.push_back({MORVAK_NW_EVENT_CLOSED, nullptr});
        m_dispatchCv.notify_all();
    }
    auto closeSocket = [self = shared_from_this()] {
        boost::system::error_code ignored;
        self->m_socket.shutdown(tcp::socket::shutdown_both, ignored);
        self->m_socket.close(ignored);
        self->m_frameTimer.cancel();
    };
    // The socket belongs to the I/O thread, so the task goes to its own context, also once the
    // last fini has begun: a connection destroyed on another thread meanwhile may have left the
    // list the fini closes before the fini took it, and the socket's pending read keeps the I/O
    // thread running until that task has run. (After the fini, every connection is closed
    // already and this point is never reached.)
    if (m_context->get_executor().running_in_this_thread())
        closeSocket();
    else
        boost::asio::post(*m_context, std::move(closeSocket));
}

int32_t Connection::sendFrame(FrameKind kind, uint32_t requestId, const MessagePtr& message)
{
    if (loopbackOnly() && !isLoopback(m_remoteAddress))
        return MORVAK_NW_ERROR_INVALID_ARGUMENT;
    Pending pending;
    FrameHeader header;
    header.kind = kind;
    header.command = message->command;
    header.requestId = requestId;
    header.payloadLength = static_cast<uint32_t>(message->payload.size());
    encodeHeader(header, pending.header);
    pending.message = message;

    Morvak::MutexLock lock(m_writeMutex);
    if (m_fd < 0)
        return MORVAK_NW_ERROR_CONNECTION_ALREADY_STOPPED;
    if (!m_writing && m_queue.empty()) {
        // The common case: the socket takes the whole frame at once, written from this thread
        // without waking the I/O thread.
        iovec parts[2] = {{pending.header, FRAME_HEADER_SIZE},
                          {const_cast<uint8_t*>(message->payload.data()), message->payload.size()}};
        msghdr msg {};
        msg.msg_iov = parts;
        msg.msg_iovlen = message->payload.empty() ? 1 : 2;
        const std::size_t total = FRAME_HEADER_SIZE + message->payload.size();
        ssize_t written;
        do {
            written = ::sendmsg(m_fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (written < 0 && errno == EINTR);
        if (written == static_cast<ssize_t>(total))
            return MORVAK_NW_SUCCESS;
        if (written < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return MORVAK_NW_ERROR_CONNECTION_ALREADY_STOPPED; // the reader sees the close
            written = 0;
        }
        pending.sent = static_cast<std::size_t>(written);
    }
    m_queue.push_back(std::move(pending));
    if (!m_writing) {
        m_writing = true;
        if (!postIo([self = shared_from_this()] { self->writeNext(); }))
            m_writing = false;
    }
    return MORVAK_NW_SUCCESS;
}

void Connection::writeNext()
{
    std::array<asio::const_buffer, 2> buffers;
    {
        Morvak::MutexLock lock(m_writeMutex);
        if (m_fd < 0)
            m_queue.clear();
        if (m_queue.empty()) {
            m_writing = false;
            return;
        }
        const Pending& front = m_queue.front();
        const PayloadBytes& payload = front.message->payload;
        if (front.sent < FRAME_HEADER_SIZE) {
            buffers[0] = asio::buffer(front.header + front.sent, FRAME_HEADER_SIZE - front.sent);
            buffers[1] = asio::buffer(payload.data(), payload.size());
        } else {
            const std::size_t done = front.sent - FRAME_HEADER_SIZE;
            buffers[0] = asio::buffer(payload.data() + done, payload.size() - done);
            buffers[1] = asio::const_buffer();
        }
    }
    asio::async_write(m_socket, buffers,
                      [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                          if (error) {
                              self->close();
                          } else {
                              Morvak::MutexLock lock(self->m_writeMutex);
                              self->m_queue.pop_front();
                          }
                          self->writeNext();
                      });
}

int32_t Connection::send(const MessagePtr& request)
{
    uint32_t id;
    do
        id = m_nextRequestId.fetch_add(1);
    while (id == 0);
    return sendFrame(FrameKind::Request, id, request);
}

int32_t Connection::sendAndWait(const MessagePtr& request, MessagePtr& reply, double timeoutSeconds,
                                const std::shared_ptr<ReplyPlacement>& placement)
{
    if (!std::isfinite(timeoutSeconds) || timeoutSeconds <= 0)
        return MORVAK_NW_ERROR_INVALID_ARGUMENT;
    Waiter waiter;
    waiter.placement = placement;
    const int32_t status = exchange(request, waiter, timeoutSeconds);
    // Whatever ended the wait, the waiter is no longer listed, so no new frame takes the
    // placement; a read into it under way ends before this lock is had, and none follows.
    if (placement) {
        Morvak::MutexLock lock(placement->mutex);
        placement->withdrawn = true;
    }
    if (status == MORVAK_NW_SUCCESS)
        reply = std::move(waiter.reply);
    return status;
}

int32_t Connection::exchange(const MessagePtr& request, Waiter& waiter, double timeoutSeconds)
{
    uint32_t id;
    do
        id = m_nextRequestId.fetch_add(1);
    while (id == 0);
    {
        Morvak::MutexLock lock(m_mutex);
        if (m_closed)
            return MORVAK_NW_ERROR_CONNECTION_ALREADY_STOPPED;
        m_waiters[id] = &waiter;
        // A reply is awaited: it must not wait behind the events (the thread that would work
        // them down may be the one waiting, or wait for it).
        resumeReadingLocked();
    }
    const auto deadline = std::chrono::steady_clock::now() + scaled(timeoutSeconds);
    const int32_t sent = sendFrame(FrameKind::Request, id, request);
    Morvak::MutexLock lock(m_mutex);
    if (sent != MORVAK_NW_SUCCESS) {
        m_waiters.erase(id);
        return sent;
    }
    if (!lock.waitUntil(waiter.cv, deadline, [&] { return waiter.done; })) {
        m_waiters.erase(id);
        if (!m_closed) {
            m_abandoned.insert(id);
            m_abandonedOrder.push_back(id);
            if (m_abandonedOrder.size() > MAX_ABANDONED) {
                m_abandoned.erase(m_abandonedOrder.front());
                m_abandonedOrder.pop_front();
            }
        }
        return MORVAK_NW_ERROR_TIMEOUT;
    }
    return waiter.status;
}

int32_t Connection::setCallback(morvak_nw_event_callback callback, void* user)
{
    Morvak::MutexLock lock(m_mutex);
    m_callback = callback;
    m_user = callback ? user : nullptr;
    if (callback)
        m_dispatchCv.notify_all();
    else if (std::this_thread::get_id() != m_dispatchId)
        while (m_inCallback)
            lock.wait(m_idleCv);
    return MORVAK_NW_SUCCESS;
}

void Connection::dispatchLoop()
{
    Morvak::MutexLock lock(m_mutex);
    for (;;) {
        while (!m_destroyed && !(m_callback && !m_events.empty()))
            lock.wait(m_dispatchCv);
        if (m_destroyed)
            break;
        Event event = std::move(m_events.front());
        m_events.pop_front();
        if (event.message)
            m_eventBytes -= event.message->payload.size();
        if (m_readPaused.load() && m_events.size() <= EVENTS_HIGH / 2 && m_eventBytes <= EVENT_BYTES_HIGH / 2)
            resumeReadingLocked();
        const morvak_nw_event_callback callback = m_callback;
        void* const user = m_user;
        m_inCallback = true;
        lock.unlock();
        if (const double delay = dispatchDelay(); delay > 0.0)
            std::this_thread::sleep_for(std::chrono::duration<double>(delay));
        const uint64_t handle = event.message ? addHandle(std::move(event.message)) : 0;
        callback(event.kind, handle, user);
        lock.lock();
        m_inCallback = false;
        m_idleCv.notify_all();
    }
    m_events.clear();
}

void Connection::destroy()
{
    unregisterClosable(this);
    bool fromCallback;
    {
        Morvak::MutexLock lock(m_mutex);
        m_destroyed = true;
        m_events.clear();
        fromCallback = std::this_thread::get_id() == m_dispatchId;
        m_dispatchCv.notify_all();
    }
    close();
    if (fromCallback)
        m_dispatch.detach(); // the loop ends when the running callback returns
    else if (m_dispatch.joinable())
        m_dispatch.join();
}

namespace {

// One connection attempt, alive until its one report is posted and its handlers have run.
class Attempt : public std::enable_shared_from_this<Attempt> {
public:
    Attempt(std::shared_ptr<asio::io_context> context, std::string host, std::optional<uint32_t> address,
            uint16_t port, morvak_nw_connect_callback callback, void* user, morvak_nw_handle* out)
        : m_host(std::move(host)), m_address(address), m_port(port), m_callback(callback), m_user(user),
          m_out(out), m_context(std::move(context))
    {
    }

    void begin()
    {
        auto self = shared_from_this();
        registerClosable(this, [weak = std::weak_ptr<Attempt>(self)] {
            if (auto attempt = weak.lock())
                attempt->fail(MORVAK_NW_ERROR_UNSUCCESSFUL);
        });
        m_timer.expires_after(scaled(10.0));
        m_timer.async_wait([self](const boost::system::error_code& error) {
            if (!error)
                self->fail(MORVAK_NW_ERROR_TIMEOUT);
        });
        if (m_address) {
            connectTo(tcp::endpoint(asio::ip::address_v4(*m_address), m_port));
            return;
        }
        m_resolver.async_resolve(
            m_host, std::to_string(m_port),
            [self](const boost::system::error_code& error, tcp::resolver::results_type results) {
                if (self->m_done)
                    return;
                if (!error) {
                    for (const auto& entry : results) {
                        const auto address = entry.endpoint().address();
                        if (address.is_v4()) {
                            self->m_address = address.to_v4().to_uint();
                            self->connectTo(entry.endpoint());
                            return;
                        }
                    }
                }
                self->fail(MORVAK_NW_ERROR_NAME_NOT_RESOLVED);
            });
    }

private:
    void connectTo(const tcp::endpoint& endpoint)
    {
        m_socket.async_connect(endpoint, [self = shared_from_this()](const boost::system::error_code& error) {
            if (self->m_done)
                return;
            if (error == asio::error::connection_refused)
                self->fail(MORVAK_NW_ERROR_CONNECTION_REFUSED);
            else if (error)
                self->fail(MORVAK_NW_ERROR_ASYNC_CONNECT_FAILED);
            else
                self->succeed();
        });
    }

    void finish()
    {
        m_done = true;
        unregisterClosable(this);
        m_timer.cancel();
        m_resolver.cancel();
    }

    void fail(int32_t status)
    {
        if (m_done)
            return;
        finish();
        boost::system::error_code ignored;
        m_socket.close(ignored);
        postReport([callback = m_callback, user = m_user, status] { callback(user, status); });
    }

    void succeed()
    {
        finish();
        boost::system::error_code ignored;
        m_socket.set_option(tcp::no_delay(true), ignored);
        auto connection = std::make_shared<Connection>(m_context, std::move(m_socket), *m_address, m_port);
        connection->start();
        const uint64_t handle = addHandle(connection);
        postReport([callback = m_callback, user = m_user, out = m_out, handle] {
            *out = handle;
            callback(user, MORVAK_NW_SUCCESS);
        });
    }

    std::string m_host;
    std::optional<uint32_t> m_address;
    uint16_t m_port;
    morvak_nw_connect_callback m_callback;
    void* m_user;
    morvak_nw_handle* m_out;
    bool m_done = false;
    const std::shared_ptr<asio::io_context> m_context; // outlives the three below
    tcp::socket m_socket {*m_context};
    asio::steady_timer m_timer {*m_context};
    tcp::resolver m_resolver {*m_context};
};

} // namespace

int32_t startConnect(const std::string& host, std::optional<uint32_t> address, uint16_t port,
                     morvak_nw_connect_callback callback, void* user, morvak_nw_handle* out)
{
    auto context = ioContext();
    if (!context)
        return MORVAK_NW_ERROR_CONNECTION_NOT_STARTED;
    const asio::io_context* const run = context.get();
    auto attempt = std::make_shared<Attempt>(std::move(context), host, address, port, callback, user, out);
    // Begun on the context its socket was made on, or not at all (a fini and an init came between).
    if (!postIo([attempt] { attempt->begin(); }, run))
        return MORVAK_NW_ERROR_CONNECTION_NOT_STARTED;
    return MORVAK_NW_SUCCESS;
}

} // namespace MorvakNw
