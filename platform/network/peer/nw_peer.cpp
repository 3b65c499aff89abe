/*
 * Carries framed messages over TCP connections and answers DNS service questions over UDP.
 * Listener wraps an accepted socket in a PeerConnection; one thread calls receive, which gathers a
 * header and then its payload over as many reads as that takes, while other threads may send under
 * a separate lock. The frame budget can drop the payload buffer from another thread, so the
 * buffer's lock and the order of charging, freeing and releasing hold the receiving side together.
 * The DNS responder runs its own thread and takes a copy of its options per query, so they can
 * change while it runs.
 */
#include "nw_peer.h"

#include "dns.h"

#include "annotated_mutex.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace MorvakNwPeer {

using namespace MorvakNw;

// Takes both values in host order and converts them here, so a caller must not convert first:
// 0x7F000001 is stored as the bytes 127, 0, 0, 1.
sockaddr_in socketAddress(uint32_t address, uint16_t port)
{
    sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    sa.sin_port = htons(port);
    return sa;
}

namespace {

sockaddr_in loopback(uint16_t port)
{
    return socketAddress(INADDR_LOOPBACK, port);
}

// Turns a requested port 0 into the number the system picked, so it is called after bind. The
// structure starts zeroed: a failed getsockname gives 0.
uint16_t boundPort(int fd)
{
    sockaddr_in sa {};
    socklen_t length = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
    return ntohs(sa.sin_port);
}

// A negative time-out waits without a bound.
bool waitReadable(int fd, Milliseconds timeout)
{
    pollfd p {fd, POLLIN, 0};
    int ready;
    do
        ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    while (ready < 0 && errno == EINTR);
    // A hang-up or a socket error also gives a positive count, though POLLIN alone was asked for;
    // the caller's next read finds out which it was. A time-out and a poll failure other than
    // EINTR both give false.
    return ready > 0;
}

// Goes on after partial writes until the kernel has taken the last byte. False can come after some
// bytes went out, so the other end may then hold part of a frame.
bool writeAll(int fd, const iovec* parts, int count)
{
    std::vector<iovec> rest(parts, parts + count);
    std::size_t index = 0;
    while (index < rest.size()) {
        msghdr msg {};
        msg.msg_iov = rest.data() + index;
        msg.msg_iovlen = rest.size() - index;
        // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE; without it SIGPIPE
        // would by default end the process.
        const ssize_t written = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        auto left = static_cast<std::size_t>(written);
        // Skips the parts that went out whole and moves into the one cut short: with parts of 10
        // and 100 bytes and 60 written, the first is passed, 50 are left, and the second resumes
        // at offset 50 with 50 to go. An empty part is passed too, since 0 >= 0.
        while (index < rest.size() && left >= rest[index].iov_len) {
            left -= rest[index].iov_len;
            ++index;
        }
        if (index < rest.size()) {
            rest[index].iov_base = static_cast<uint8_t*>(rest[index].iov_base) + left;
            rest[index].iov_len -= left;
        }
    }
    return true;
}

// The first piece of a payload buffer, and the least it grows by: large frames double their
// buffer as their bytes arrive, so a header alone costs no more than this.
constexpr std::size_t PAYLOAD_STEP = 64 * 1024;
// The most one read of a payload takes in: payload bytes land in this piece of the stack first
// and are appended from there, so the buffer is never filled with zeros ahead of them.
constexpr std::size_t READ_PIECE = 64 * 1024;

} // namespace

PeerConnection::PeerConnection(int fd) : m_fd(fd)
{
    // Turns off Nagle's algorithm, so a small reply does not wait for earlier data to be
    // acknowledged.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// No other thread may still be using the connection here: close() wakes a blocked one but does not
// wait for it, and the descriptor goes right after.
PeerConnection::~PeerConnection()
{
    close();
    releasePayload();
    m_account.reset(); // before the descriptor its taking back shuts goes
    ::close(m_fd);
}

void PeerConnection::limitFrames(uint32_t cap, std::shared_ptr<FrameBudget> budget)
{
    // What the old account holds is given back first, and the account goes before m_budget is
    // replaced, because it belongs to that budget. With a null budget the cap is the one limit
    // left.
    releasePayload();
    m_account.reset();
    m_cap = cap;
    m_budget = std::move(budget);
    if (m_budget) {
        // Taken back: the buffer is freed at once, by the thread that takes it back, so the budget
        // never counts free what is still held; the receiving thread wakes at the end of its
        // input and ends the frame. (The account goes before the connection does.)
        m_account = m_budget->open(remoteAddress(), [this] {
            // Only the reading side is shut after this, so an error reply can still be sent for
            // the frame that was dropped.
            dropPayload();
            ::shutdown(m_fd, SHUT_RD);
        });
    }
}

void PeerConnection::limitFrameTime(Milliseconds stall, Milliseconds grace, std::size_t bytesPerSecond)
{
    m_stall = stall;
    m_grace = grace;
    m_bytesPerSecond = bytesPerSecond;
}

// The swap under the lock is quick; the memory is freed when the local vector goes, after the
// unlock. With m_payloadReserved at 0, a later releasePayload releases 0 and the bytes are not
// uncharged twice.
void PeerConnection::dropPayload()
{
    std::vector<uint8_t> dropped;
    {
        Morvak::MutexLock lock(m_payloadMutex);
        dropped.swap(m_payload);
        m_payloadReserved = 0;
    }
}

// Reads and zeroes the size in one locked step, so a second call releases 0. Swapping with a
// temporary frees the memory, where clear() would keep the capacity.
void PeerConnection::releasePayload()
{
    std::size_t size;
    {
        Morvak::MutexLock lock(m_payloadMutex);
        size = m_payloadReserved;
        m_payloadReserved = 0;
        std::vector<uint8_t>().swap(m_payload);
    }
    // Freed before it counts free; a buffer taken back meanwhile was uncharged then.
    if (m_account)
        m_account->release(size);
}

std::optional<std::chrono::steady_clock::time_point> PeerConnection::frameDeadline() const
{
    // A stall limit of 0 turns off the rate limit as well.
    if (m_stall.count() <= 0 || (m_headerFilled == 0 && !m_inPayload))
        return std::nullopt;
    auto deadline = m_lastByte + m_stall;
    if (m_bytesPerSecond > 0) {
        // After the grace time, as long as the bytes so far average the rate from the first.
        const auto earned = std::chrono::milliseconds(m_frameBytes * 1000 / m_bytesPerSecond);
        // With a grace of 2000 ms and 1000 bytes a second, 5000 bytes allow 5000 ms from the first
        // byte, while 500 bytes would earn 500 ms and get the 2000 ms of grace. An earlier stall
        // deadline still wins.
        deadline = std::min(deadline, m_frameStart + std::max(m_grace, earned));
    }
    return deadline;
}

// The first reason stands, as later exchanges no longer find None. It is stored before m_ended, so
// a thread that sees ended() true can read why.
void PeerConnection::finish(End why)
{
    End none = End::None;
    m_end.compare_exchange_strong(none, why);
    m_ended = true;
    releasePayload();
}

bool PeerConnection::growPayload()
{
    // Only this thread grows the buffer; another may only drop it (taken back), and then the
    // account says so.
    std::size_t old;
    std::size_t filled;
    {
        Morvak::MutexLock lock(m_payloadMutex);
        old = m_payloadReserved;
        filled = m_payload.size();
    }
    // Either there is still room, or the buffer already has the frame's full length and needs no
    // more.
    if (filled < old || (old != 0 && old == m_header.payloadLength))
        return true;
    const std::size_t length = m_header.payloadLength;
    // A payload of 200000 bytes gets buffers of 65536, 131072 and then 200000 bytes, each larger
    // one asked for when the one before is full.
    const std::size_t size = std::min(length, std::max(PAYLOAD_STEP, 2 * old));
    // The old buffer stays beside the new one until its bytes have moved: both are charged.
    if (m_account && !m_account->charge(size - old, old))
        return false;
    {
        Morvak::MutexLock lock(m_payloadMutex);
        // The budget may take the account back between the charge and this lock. Installing the
        // new buffer then would hold memory that is no longer counted.
        if (m_account && m_account->takenBack())
            return false; // the old buffer went with it
        // Reserved, not sized: only the bytes that came are written, the rest stays untouched.
        std::vector<uint8_t> bigger;
        bigger.reserve(size);
        bigger.insert(bigger.end(), m_payload.begin(), m_payload.end());
        m_payload.swap(bigger);
        // Records the size asked for, not capacity(), which may be larger. receive fills no
        // further than this, so its insert does not reallocate behind the budget's back.
        m_payloadReserved = size;
    } // the old buffer is freed here, before its bytes count free
    if (m_account)
        m_account->release(old);
    return true;
}

bool PeerConnection::bytesWaiting() const
{
    int waiting = 0;
    return ::ioctl(m_fd, FIONREAD, &waiting) == 0 && waiting > 0;
}

// Progress is kept in members, so a time-out in mid-frame loses nothing: after 3 header bytes
// m_headerFilled stays 3 and the next call asks for the rest.
std::optional<PeerConnection::Received> PeerConnection::receive(Milliseconds timeout)
{
    const bool bounded = timeout >= Milliseconds(0);
    const auto deadline
        = bounded ? std::chrono::steady_clock::now() + timeout : std::chrono::steady_clock::time_point::max();
    for (;;) {
        const int fd = m_fd;
        // Looked at before anything is read, because taking back shuts the reading side, which
        // would otherwise pass for the other end closing.
        if (m_account && m_account->takenBack())
            finish(End::OverBudget);
        if (m_closed)
            finish(End::Closed);
        if (m_ended)
            return std::nullopt;
        if (m_inPayload && !growPayload()) {
            finish(End::OverBudget);
            return std::nullopt;
        }
        // Try first, wait only when nothing is there: a frame's payload usually is. The buffer
        // cannot be taken back (dropped) while bytes go into it.
        ssize_t got;
        bool wanted;
        int error = 0;
        std::size_t payloadFilled = 0;
        {
            Morvak::MutexLock lock(m_payloadMutex);
            if (!m_inPayload) {
                // Asks for the missing header bytes and no more, so the payload stays in the
                // socket until its header has been checked.
                const std::span<uint8_t> want(m_headerBytes + m_headerFilled,
                                              FRAME_HEADER_SIZE - m_headerFilled);
                wanted = !want.empty();
                got = wanted ? ::recv(fd, want.data(), want.size(), MSG_DONTWAIT) : 0;
                error = got < 0 ? errno : 0; // before the unlock
            } else {
                uint8_t piece[READ_PIECE];
                // If the buffer was dropped since growPayload, both sizes are 0 and so is the
                // room. The read is then skipped, `wanted` keeps the 0 in `got` from counting as
                // end of input, and the next round finds the account taken back.
                const std::size_t room = m_payloadReserved - std::min(m_payloadReserved, m_payload.size());
                wanted = room != 0;
                got = wanted ? ::recv(fd, piece, std::min(room, sizeof piece), MSG_DONTWAIT) : 0;
                error = got < 0 ? errno : 0;
                if (got > 0)
                    m_payload.insert(m_payload.end(), piece, piece + got);
                payloadFilled = m_payload.size();
            }
        }
        if (got < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)) {
            const auto now = std::chrono::steady_clock::now();
            auto until = deadline;
            if (const auto frame = frameDeadline()) {
                if (now >= *frame) {
                    finish(End::TooSlow);
                    return std::nullopt;
                }
                until = std::min(until, *frame);
            }
            // Rounded up, so that the wait does not end a fraction of a millisecond early and spin
            // with waits of 0.
            const auto left = until == std::chrono::steady_clock::time_point::max()
                ? Milliseconds(-1)
                : std::max(std::chrono::ceil<Milliseconds>(until - now), Milliseconds(0));
            // Gives up here only when the caller's own time ran out. If the frame's deadline came
            // first, say 200 ms against a time-out of 500 ms, the loop goes round, and finding
            // still no bytes it ends with TooSlow.
            if (!waitReadable(fd, left) && until == deadline && bounded)
                return std::nullopt;
            continue;
        }
        if (got <= 0 && wanted) {
            finish(m_account && m_account->takenBack() ? End::OverBudget : End::Closed);
            return std::nullopt;
        }
        const auto now = std::chrono::steady_clock::now();
        // The clock and the byte count start with a frame's first bytes, so idle time between
        // frames does not count against it.
        if (m_headerFilled == 0 && !m_inPayload) {
            m_frameStart = now;
            m_frameBytes = 0;
        }
        m_lastByte = now;
        m_frameBytes += static_cast<std::size_t>(got);
        if (!m_inPayload) {
            m_headerFilled += static_cast<std::size_t>(got);
            if (m_headerFilled < FRAME_HEADER_SIZE)
                continue;
            // Cleared already for the next frame; m_inPayload takes over as the sign that one is
            // under way. A refused header leaves both unset.
            m_headerFilled = 0;
            const HeaderCheck check = decodeHeader(m_headerBytes, m_cap, m_header);
            if (check != HeaderCheck::Ok) {
                finish(check == HeaderCheck::TooLong ? End::TooLong : End::Malformed);
                return std::nullopt;
            }
            m_inPayload = true;
            payloadFilled = 0;
        }
        // A frame with no payload passes here in the same round as its header, without a buffer.
        if (payloadFilled < m_header.payloadLength)
            continue;
        m_inPayload = false;
        // Uncharged first: an account that holds nothing is never taken back, so the buffer
        // is still there afterwards unless it was taken back before.
        std::size_t size;
        {
            Morvak::MutexLock lock(m_payloadMutex);
            size = m_payloadReserved;
        }
        if (m_account)
            m_account->release(size);
        std::vector<uint8_t> payload;
        {
            Morvak::MutexLock lock(m_payloadMutex);
            payload.swap(m_payload);
            m_payloadReserved = 0;
        }
        // A buffer dropped before the release leaves `payload` empty; without this check it would
        // be returned as a complete frame.
        if (m_account && m_account->takenBack()) {
            finish(End::OverBudget);
            return std::nullopt;
        }
        return Received {m_header.kind, m_header.command, m_header.requestId, std::move(payload),
                         m_header.errorCode};
    }
}

// Header and pieces go out under one hold of the lock, so frames from several threads do not mix.
// Nothing is copied: the pieces must stay valid until this returns.
bool PeerConnection::sendFrame(const FrameHeader& header, std::span<const std::span<const uint8_t>> pieces)
{
    uint8_t head[FRAME_HEADER_SIZE];
    encodeHeader(header, head);
    std::vector<iovec> parts {{head, FRAME_HEADER_SIZE}};
    for (const auto& piece : pieces)
        if (!piece.empty())
            parts.push_back({const_cast<uint8_t*>(piece.data()), piece.size()});
    Morvak::MutexLock lock(m_sendMutex);
    return !m_closed && writeAll(m_fd, parts.data(), static_cast<int>(parts.size()));
}

bool PeerConnection::reply(uint32_t id, uint16_t command, std::span<const uint8_t> payload)
{
    return replyPieces(id, command, {&payload, 1});
}

bool PeerConnection::replyPieces(uint32_t id, uint16_t command,
                                 std::span<const std::span<const uint8_t>> pieces)
{
    FrameHeader header;
    header.kind = FrameKind::Reply;
    header.command = command;
    header.requestId = id;
    std::size_t length = 0;
    for (const auto& piece : pieces)
        length += piece.size();
    header.payloadLength = static_cast<uint32_t>(length);
    return sendFrame(header, pieces);
}

bool PeerConnection::errorReply(uint32_t id, uint16_t command, uint16_t code)
{
    FrameHeader header;
    header.kind = FrameKind::ErrorReply;
    header.command = command;
    header.requestId = id;
    header.errorCode = code;
    return sendFrame(header, {});
}

bool PeerConnection::push(uint16_t command, std::span<const uint8_t> payload)
{
    FrameHeader header;
    header.kind = FrameKind::Unsolicited;
    header.command = command;
    header.payloadLength = static_cast<uint32_t>(payload.size());
    return sendFrame(header, {&payload, 1});
}

bool PeerConnection::sendRaw(std::span<const uint8_t> bytes)
{
    iovec part {const_cast<uint8_t*>(bytes.data()), bytes.size()};
    Morvak::MutexLock lock(m_sendMutex);
    return !m_closed && writeAll(m_fd, &part, 1);
}

void PeerConnection::close()
{
    // Shut down only: a thread blocked in receive or in a send wakes and sees the end, and the
    // descriptor cannot be reused under it; the destructor closes it. Not under the send lock,
    // which a send blocked on a client that does not read holds.
    if (!m_closed.exchange(true))
        ::shutdown(m_fd, SHUT_RDWR);
}

// Does its own full shutdown at the end, since stopSending has set m_closed and close() would then
// do nothing. Returns at once on a connection already closed.
void PeerConnection::closeAfterSending(Milliseconds bound)
{
    if (m_closed.load())
        return;
    stopSending();
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const auto left
            = std::chrono::duration_cast<Milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !waitReadable(m_fd, left) || drain())
            break;
    }
    ::shutdown(m_fd, SHUT_RDWR);
}

void PeerConnection::stopSending()
{
    if (!m_closed.exchange(true))
        ::shutdown(m_fd, SHUT_WR);
}

// An interrupted read counts as nothing there yet, not as the end. The limit is tested before a
// read, so four full reads of 16384 bytes end the call.
bool PeerConnection::drain()
{
    uint8_t dropped[16384];
    for (std::size_t taken = 0; taken < DRAIN_STEP;) {
        const ssize_t got = ::recv(m_fd, dropped, sizeof dropped, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return true;
        if (got < 0)
            return false;
        taken += static_cast<std::size_t>(got);
    }
    return false;
}

Listener::Listener() : Listener(INADDR_LOOPBACK, 0) { }

Listener::Listener(uint32_t address, uint16_t port)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    const sockaddr_in sa = socketAddress(address, port);
    // The chain stops at the first call that fails, so errno is that call's. It is saved before
    // ::close can change it, and the descriptor is closed by hand because a constructor that
    // throws gets no destructor.
    if (m_fd < 0 || ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0
        || ::bind(m_fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0
        || ::listen(m_fd, SOMAXCONN) != 0) {
        const int error = errno;
        if (m_fd >= 0)
            ::close(m_fd);
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
        throw std::runtime_error("peer: cannot listen on " + std::string(text) + ":" + std::to_string(port)
                                 + ": " + std::strerror(error));
    }
    m_port = boundPort(m_fd);
}

std::string PeerConnection::remoteAddress() const
{
    sockaddr_in sa {};
    socklen_t length = sizeof sa;
    if (::getpeername(m_fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0 || sa.sin_family != AF_INET)
        return {};
    char text[INET_ADDRSTRLEN] = {};
    return ::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text) ? std::string(text) : std::string {};
}

Listener::~Listener()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// Null also stands for a failed accept4. The new socket is a blocking one, which writeAll relies
// on: it takes EAGAIN as a failure.
std::shared_ptr<PeerConnection> Listener::accept(Milliseconds timeout)
{
    if (!waitReadable(m_fd, timeout))
        return nullptr;
    const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return nullptr;
    return std::make_shared<PeerConnection>(fd);
}

DnsSdResponder::DnsSdResponder() : DnsSdResponder(0) { }

DnsSdResponder::DnsSdResponder(uint16_t port)
{
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC);
    const sockaddr_in sa = loopback(port);
    if (m_fd < 0 || m_wakeFd < 0 || ::bind(m_fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        if (m_fd >= 0)
            ::close(m_fd);
        if (m_wakeFd >= 0)
            ::close(m_wakeFd);
        throw std::runtime_error("peer: cannot open a DNS-SD responder on 127.0.0.1");
    }
    m_port = boundPort(m_fd);
    // Started last, since run uses both descriptors at once.
    m_thread = std::thread([this] { run(); });
}

// The wake descriptor is not read anywhere, so it stays readable and ends both the wait for a
// query and a delay before an answer. The join comes before the descriptors are closed.
DnsSdResponder::~DnsSdResponder()
{
    m_stop = true;
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(m_wakeFd, &one, sizeof one);
    m_thread.join();
    ::close(m_fd);
    ::close(m_wakeFd);
}

void DnsSdResponder::setOptions(const Options& options)
{
    Morvak::MutexLock lock(m_mutex);
    m_options = options;
    m_rotation = 0;
}

std::optional<MorvakNw::Dns::Message> DnsSdResponder::lastQuery() const
{
    Morvak::MutexLock lock(m_mutex);
    return m_lastQuery;
}

DnsSdResponder::Options DnsSdResponder::options() const
{
    Morvak::MutexLock lock(m_mutex);
    return m_options;
}

void DnsSdResponder::run()
{
    std::vector<uint8_t> buffer(9000);
    while (!m_stop) {
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) <= 0 || m_stop)
            continue;
        sockaddr_in from {};
        socklen_t fromLength = sizeof from;
        const ssize_t size = ::recvfrom(m_fd, buffer.data(), buffer.size(), 0,
                                        reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (size <= 0)
            continue;
        const auto query = Dns::decode({buffer.data(), static_cast<std::size_t>(size)});
        // The top bit of the flags marks a response; those and undecodable datagrams are neither
        // counted nor answered.
        if (!query || (query->flags & 0x8000) != 0)
            continue;
        {
            Morvak::MutexLock lock(m_mutex);
            // Stored before the count goes up, so whoever sees the new count finds this query or a
            // later one. Dropped queries are recorded too.
            m_lastQuery = query;
        }
        ++m_queries;
        const Options o = options();
        if (o.drop)
            continue;
        if (o.delay.count() > 0) {
            pollfd wake {m_wakeFd, POLLIN, 0};
            if (::poll(&wake, 1, static_cast<int>(o.delay.count())) > 0)
                continue;
        }
        std::vector<uint8_t> answer = o.raw;
        if (answer.empty()) {
            const Dns::Name service {"_" + o.serviceType, "_tcp", "local"};
            Dns::Name instance {o.instance};
            // The instance name stays one label, spaces and dots included, in front of the
            // service's: "Test server", "_nvsrv", "_tcp", "local".
            instance.insert(instance.end(), service.begin(), service.end());
            const Dns::Name host = Dns::nameFromText(o.host);
            const auto record = [&o](const Dns::Name& name, uint16_t type) {
                Dns::Record r;
                r.name = name;
                r.type = type;
                r.ttl = o.ttl;
                return r;
            };
            Dns::Record ptr = record(service, Dns::TYPE_PTR);
            ptr.target = instance;
            Dns::Record srv = record(instance, Dns::TYPE_SRV);
            srv.target = host;
            srv.port = o.port;
            // DNS-SD requires a TXT record beside the SRV; ours has nothing to say in it.
            Dns::Record txt = record(instance, Dns::TYPE_TXT);
            txt.texts = {std::string()};
            std::vector<uint32_t> addresses
                = o.addresses.empty() ? std::vector<uint32_t> {o.address} : o.addresses;
            // Moves on once per query, not per question: three addresses go out as first, second,
            // third, first. setOptions starts the turn over.
            if (o.rotate && addresses.size() > 1)
                addresses = {addresses[m_rotation++ % addresses.size()]};
            std::vector<Dns::Record> as;
            for (uint32_t address : addresses) {
                Dns::Record a = record(host, Dns::TYPE_A);
                a.ipv4 = {static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
                          static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
                as.push_back(std::move(a));
            }
            Dns::Message reply;
            reply.id = query->id;
            reply.flags = Dns::FLAG_RESPONSE;
            // Several questions in one query are answered in one reply; a question of another type
            // adds nothing to it.
            for (const Dns::Question& question : query->questions) {
                if (question.type == Dns::TYPE_PTR) {
                    reply.answers.push_back(ptr);
                    if (o.additionals) {
                        reply.additionals.push_back(srv);
                        reply.additionals.push_back(txt);
                        reply.additionals.insert(reply.additionals.end(), as.begin(), as.end());
                    }
                } else if (question.type == Dns::TYPE_SRV) {
                    reply.answers.push_back(srv);
                } else if (question.type == Dns::TYPE_TXT) {
                    reply.answers.push_back(txt);
                } else if (question.type == Dns::TYPE_A) {
                    reply.answers.insert(reply.answers.end(), as.begin(), as.end());
                }
            }
            if (auto bytes = Dns::encode(reply))
                answer = std::move(*bytes);
        }
        ::sendto(m_fd, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&from), fromLength);
    }
}

} // namespace MorvakNwPeer
