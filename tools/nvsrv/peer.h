// morvak-nvsrv's server: it serves the instruments of its own device list (libmorvak-hw's C
// interface only) to the clients that connect. A connection is typed by its first request: an
// open request (0x102, 0x103) makes it the device connection of the instrument it opens, anything
// else a control connection (server information, flags, entries, the device list and its
// changes). Every frame leaves through the connection's outbox, so callbacks of the library
// never wait on the network.
//
// What a client costs is bounded: a request larger than any the connection accepts is refused
// with an error reply and the connection closed, the buffers of incomplete requests grow with the
// bytes that arrived and share one budget, and a connection's requests are not read while its
// outbox is full, so a client that sends without reading is held back rather than queued for.
// The budget bounds the memory of those buffers at every moment: a growing buffer counts with its
// old one until the bytes have moved, and a buffer taken back is freed as it is taken back.
// What one client address can take from the others is bounded too (PeerLimits): its share of the
// budget, its number of connections waiting for their first request, and the time an incomplete
// request may take. When the budget is full, the request that needs more is served by taking back
// the largest incomplete request of the address that holds the most; only when that is the
// requester's own address is it refused. An address at its share takes back its own largest
// incomplete request for a smaller one.
//
// Until its first request is whole a connection has no thread: one thread accepts and watches all
// of them. A first request is at most FIRST_REQUEST_LIMIT bytes (a hello or an open needs a few
// hundred): a header announcing more ends its connection at once (after an error reply), so one
// pass over the waiting connections reads a bounded number of bytes from each, and no buffer is
// filled with zeros as it grows (its bytes are appended as they come). A frame a client marks as
// anything but a request ends its connection unanswered, first or later. Which connection is
// ended, or whether the newcomer hears "busy" (FAILED: "server busy"), is decided by the
// admission rules, written once in admission.h: Admission::waitingToEnd for a connection beyond
// those an address (connectionsPerAddress) or the server (waiting) may have waiting, and
// Admission::admit for a first request beyond the `sessions` client sessions served. Both checks
// are made in peer_accept.cpp; the peer only fills the records (an address, a kind decided once
// from the first request, whether an instrument is held, the last request and the last byte
// that arrived on the socket, read or not) and ends what the rules name.
//
// A served connection has two threads (its session and its outbox), an opened instrument a third
// (its events); each blocks until there is something to do. Making a thread may fail (a limit on
// processes, or memory) anywhere: the request that needed it gets an error reply (FAILED) and
// the server serves on.
//
// An instrument is free as soon as its client's close has returned: an open that finds it held by
// a session whose client has closed its device connection ends that connection and waits (at most
// 10 s) until the session has closed the instrument, instead of answering "in use"; one open at a
// time waits for an instrument, any other hears "in use" at once. Opens in progress are capped per
// address and in all (Admission::openRefused), and a device connection keeps its instrument until
// what was queued for it has gone, so every device connection without an instrument is an open
// in progress. What each wait may hold is listed in budget.h and the README's budget table. A client's io
// reaches the instrument only when the allow-list of its family allows it (io_allowlist.h).
#pragma once

#include "entries.h"
#include "io_allowlist.h"
#include "outbox.h"
#include "wire.h"

#include "nw_peer.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace Nvsrv {

// The bounds on what clients may hold. The defaults are the server's; tests lower them.
struct PeerLimits {
    // The largest request of a control connection or an oscilloscope: room for a verify of two
    // million sample rates, the only request whose size a host chooses (an io request's input
    // stays small). A generator's connection accepts its largest arbitrary waveform.
    uint32_t requestLimit = 16u << 20;
    // What the buffers of the incomplete requests of all connections may hold together (a growing
    // one with its old one), and of one address (not counting the old ones).
    std::size_t budget = 384u << 20;
    std::size_t addressShare = 96u << 20;
    // Connections waiting for their first request: of one address, and of all. A connection
    // beyond either ends another waiting one of that address, or of all (admission.h); one that
    // sent no byte for `idle` is ended.
    std::size_t connectionsPerAddress = 64;
    std::size_t waiting = 512;
    std::chrono::milliseconds idle {10000};
    // Client sessions being served (admission.h), and how long a request keeps its session from
    // being ended to make room.
    std::size_t sessions = 256;
    std::chrono::milliseconds recent {10000};
    // Opens in progress (admission.h): of one address, and of all.
    std::size_t opening = 8;
    std::size_t openingInAll = 64;
    // An incomplete request ends its connection when no byte came for `stall`, or when after
    // `grace` it arrives slower than `bytesPerSecond` on average.
    std::chrono::milliseconds stall {5000};
    std::chrono::milliseconds grace {10000};
    std::size_t bytesPerSecond = 16u << 10;
    // How long the entries set by an address stay once it has no session (entries.h).
    std::chrono::milliseconds entryKeep {60000};
    // How long a refused connection's incoming bytes are read and dropped after the error reply,
    // so that the reply is not lost to the reset that closing with unread bytes sends.
    std::chrono::milliseconds refusalLinger {500};
    // For tests only: the most threads the server may have running at once (0: the system's
    // limit alone); making one more fails as it does when the system has none to give.
    std::size_t threads = 0;
};

// The largest first request of a connection (a hello, an open, an entry: a few hundred bytes).
constexpr uint32_t FIRST_REQUEST_LIMIT = 4096;

struct PeerOptions {
    uint32_t bindAddress = 0x7F000001; // host order
    uint16_t port = 0;
    std::string name = "morvak-nvsrv";
    std::string description;
    PeerLimits limits;
};

class Peer {
public:
    // Listens at once (throws std::runtime_error when it cannot); serves after start().
    explicit Peer(PeerOptions options);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    uint16_t port() const { return m_listener.port(); }
    // Installs the device-list callbacks and starts accepting; throws std::system_error when the
    // accepting thread cannot be made.
    void start();
    // Stops accepting, ends every connection (closing what they opened) and removes the callbacks.
    void stop();

private:
    struct Session;
    struct Opened {
        uint32_t handle = 0;
        std::string opener;
        std::shared_ptr<MorvakNwPeer::PeerConnection> connection; // of the session holding it
    };

    struct Waiting;
    struct Lingering;
    // Accepts connections and watches those waiting for their first request.
    void acceptLoop();
    void admit(std::vector<Waiting>& waiting, std::shared_ptr<MorvakNwPeer::PeerConnection> connection);
    // Serves a connection whose first request came, or answers it "busy" (then it lingers); in
    // peer_accept.cpp beside the admission of waiting connections.
    void startSession(const Waiting& waiting, MorvakNwPeer::PeerConnection::Received first,
                      std::vector<Lingering>& lingering);
    // Adds a refused connection to those lingering, the oldest closed first when they are at their
    // cap: never more linger than may wait, not even for a moment.
    void linger(std::vector<Lingering>& lingering,
                std::shared_ptr<MorvakNwPeer::PeerConnection> connection) const;
    // With m_mutex held: the sessions to end so that the newcomer fits (empty when it fits as it
    // is), or nullopt when none may be ended for it (Admission::admit). A device connection's
    // possible owners are set here.
    std::optional<std::vector<std::shared_ptr<Session>>> makeRoomLocked(Session& newcomer);
    // Joins the sessions that have ended.
    void reapSessions();
    // With m_mutex held: removes the entries of addresses that have had no session for a while.
    void expireEntriesLocked();
    void serve(const std::shared_ptr<Session>& session,
               std::optional<MorvakNwPeer::PeerConnection::Received> first);
    void serveControl(Session& session, MorvakNwPeer::PeerConnection::Received first);
    void answerControl(Session& session, const MorvakNwPeer::PeerConnection::Received& request);
    void serveDevice(Session& session, const MorvakNwPeer::PeerConnection::Received& open);
    void answerIo(Session& session, uint32_t handle, IoFamily family, bool generator,
                  const MorvakNwPeer::PeerConnection::Received& request);
    std::optional<MorvakNwPeer::PeerConnection::Received> next(Session& session);
    // Sends to every control connection; the Locked form with m_mutex held. The frames are only
    // queued (Outbox), so nothing waits on the network under the lock.
    void broadcast(uint16_t command, const Wire::Bytes& payload);
    void broadcastLocked(uint16_t command, const Wire::Bytes& payload);
    Wire::Bytes deviceListReply();
    // The record of one device-list entry as the client reads it.
    Wire::DeviceRecord recordOf(uint32_t item);

    static void deviceAdded(void* data, uint32_t types, uint32_t serialNumber);
    static void deviceRemoved(void* data, uint32_t types, uint32_t serialNumber);

    const PeerOptions m_options;
    const std::array<uint8_t, 16> m_uuid;
    MorvakNwPeer::Listener m_listener;
    // Shared by the incomplete requests of every connection.
    const std::shared_ptr<MorvakNwPeer::FrameBudget> m_budget;
    std::atomic<bool> m_stop {false};
    // Wakes the accepting thread (stop, a session ended).
    int m_wakeFd = -1;
    std::thread m_acceptThread;

    std::mutex m_mutex;
    std::vector<std::shared_ptr<Session>> m_sessions;
    // Instrument opened by a client: (serial number, type index) -> its handle and opener.
    std::map<std::pair<uint32_t, unsigned>, Opened> m_opened;
    // Notified whenever an instrument leaves m_opened.
    std::condition_variable m_freed;
    // The instruments an open waits for (at most one open each).
    std::set<std::pair<uint32_t, unsigned>> m_awaited;
    // The entry table of 0x10A-0x10D, bounded (entries.h); the current entry is the one set last.
    EntryTable m_entries;
};

// Test seam (--test-usbsim): while held, the instruments' events wait in their queues before
// they are handled, as events a busy server has not come to yet; released, they are handled in
// order. heldDataReadyEvents: the data-ready events that have come from the library and are not
// handled yet (waiting in a queue or the hold, or being handled).
void holdEvents(bool held);
uint64_t heldDataReadyEvents();

} // namespace Nvsrv
