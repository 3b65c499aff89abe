// An instrument server reached over the network: an object with a host event callback, a
// connection state machine and its own io ids. A concrete server kind says what happens once the
// control connection is up (afterConnect), what happens when it goes down (onDisconnect), and
// names itself.
//
// Status changes only by compare-and-swap or exchange, so of two concurrent connects one proceeds,
// a disconnect claims the state once, and a disconnect during CONNECTING is never undone by the
// running attempt (CONNECTED is reached only from CONNECTING). Event SERVER_STATUS_CHANGED (8)
// follows every change, on the thread that made it, with no lock of the server held.
#pragma once

#include "core/runtime/annotatedmutex.h"
#include "core/runtime/object.h"
#include "core/runtime/version.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Morvak {

namespace Network {
class Connection;
class PendingConnect;
} // namespace Network

class AbstractNVLPServer : public EventObject {
public:
    enum Status : int { DISCONNECTED = 0, CONNECTING = 1, CONNECTED = 2, DISCONNECTING = 3 };
    enum Error : int { NONE = 0, CONNECT_FAILED = 1 };

    AbstractNVLPServer(std::string url, bool removeOnDisconnect);
    // Ends a connect thread still running (joined; detached when this runs on it). A concrete
    // server disconnects in its own destructor, while its onDisconnect still exists.
    ~AbstractNVLPServer() override;

    uint64_t interfaces() const override { return EventObject::interfaces() | Interface::SERVER; }

    // Starts an attempt from DISCONNECTED (false in any other state). Asynchronous: on a thread of
    // its own, true at once. Synchronous: waits until the attempt ends CONNECTED (true) or not
    // (false). Either way a server that does not finish within connectBound() is disconnected and
    // the attempt counts as failed (CONNECT_FAILED). `hold` is let go once the attempt has ended
    // and the network library has reported its connection attempt (what it stands for lasts as
    // long as the attempt's thread and socket do); at once when nothing is started.
    bool connect(bool asynchronous, std::shared_ptr<const void> hold = nullptr);
    // An asynchronous connect in two steps, for a caller that starts attempts in turn. The claim:
    // DISCONNECTED -> CONNECTING with its event, as connect makes it (0 where connect would
    // refuse). The start: that claim's attempt on a thread of its own, as connect(true) with
    // `hold`; false, with `hold` let go at once, when the claim has ended meanwhile (a disconnect,
    // which a removal makes too). Between the two the server is CONNECTING, as it is while the
    // network library connects: the host sees no step of its own.
    uint64_t claimConnect();
    bool startAttempt(uint64_t claim, std::shared_ptr<const void> hold = nullptr);
    // Whether `claim` is still the server's running attempt, started or not.
    bool isClaimCurrent(uint64_t claim) const { return isCurrentAttempt(claim); }
    // A claim that will never start ends as a failed attempt (DISCONNECTED, CONNECT_FAILED).
    void abandonClaim(uint64_t claim) { failAttempt(claim); }
    // Unless force, refused (false) while an instrument of this server is opened here.
    bool disconnect(bool force);
    // Unless force, refused while an instrument is in use. Marks the server removed (it leaves
    // the server list and the handle table), then disconnects it.
    bool remove(bool force);

    int getStatus() const { return m_status.load(); }
    int getLastError() const { return m_lastError.load(); }
    // Whether it was ever CONNECTED.
    bool hasConnected() const { return m_hasConnected.load(); }
    const std::string& getUrl() const { return m_url; }
    std::string getName() const EXCLUDES(m_mutex);
    // The control connection, empty while there is none.
    std::shared_ptr<Network::Connection> getConnection() const EXCLUDES(m_mutex);

    // Ends the server's use of the library's device list, after any change of it in progress: the
    // list may go once this returns, though a handler of the server's connection still runs.
    virtual void leaveDeviceList() { }

    virtual bool isDeviceInUse() const = 0;
    // The server kind, equal to the discovery service type.
    virtual std::string getId() const = 0;
    virtual Version getVersion() const = 0;
    virtual std::string getDescription() const = 0;
    // The server's own io ids; the base answers the remove-on-disconnect property
    // (0x9000A read, 0x9000B write) and 2 for every other id.
    virtual int io(uint32_t id, const void* in, uint32_t inLength, void* out, uint32_t* outLength);

    // The last fini: every connect ends now, failed, as at its bound (on its own thread), and
    // every connect until allowAllAttempts() fails at once, so the fini never waits for a server.
    static void abortAllAttempts() noexcept;
    // The end of the last fini: connects may run again.
    static void allowAllAttempts() noexcept;

    // Test seam: how long a connect, synchronous or not, waits for the server to finish (30 s).
    static std::chrono::milliseconds& connectBound();
    // Test seam: `hook` is called each time a connect's wait for its attempt to end is about to
    // look at the status again (before the first look too), on the waiting thread with no lock
    // held (nullptr: none). A test can disconnect and connect the server there.
    static void setAttemptWaitHook(void (*hook)(AbstractNVLPServer& server));

protected:
    // On the connecting thread once the control connection exists; the base reports CONNECTED.
    virtual void afterConnect();
    // During DISCONNECTING.
    virtual void onDisconnect() { }
    // When afterConnect threw after the attempt kept `connection`: takes back what the start made
    // while `connection` is still the current one (a disconnect may have swept it already, and a
    // later attempt's connection is not this one's to take). The base takes the connection; the
    // connection is released outside every lock.
    virtual void onFailedStart(const Network::Connection* connection) EXCLUDES(m_mutex);

    // Any state change but the two claims of connect and disconnect.
    void updateStatus(Status status);
    // CONNECTING -> CONNECTED; nothing when a disconnect came first.
    void reportConnected();
    // The same in two steps, for a server that decides under its own lock whether the attempt
    // is still its own: the change alone (true when made; no lock taken, nothing emitted), then,
    // with no lock held, statusChanged().
    bool enterConnected();
    // After status moved: event 8, the waiters woken, and removal when flagged.
    void statusChanged();
    void setName(std::string name) EXCLUDES(m_mutex);
    // For a server that ends a connection its peer misused (then disconnects it).
    void setLastError(Error error) { m_lastError = error; }
    // For a concrete server's destructor, before its final disconnect: no removal on
    // disconnect and no event to a host that can no longer hold this object.
    void beginDestruction()
    {
        m_removeOnDisconnect = false;
        m_destroying = true;
    }
    // Moves the control connection out (released by the caller, outside every lock).
    std::shared_ptr<Network::Connection> takeConnection() EXCLUDES(m_mutex);

    // The server mutex: guards the name and the connection here, and the concrete server's
    // texts, versions, flags and devices. Never held across an emit, a device-list change, a
    // removal or a network call.
    mutable Mutex m_mutex;
    std::shared_ptr<Network::Connection> m_connection GUARDED_BY(m_mutex);

private:
    // The attempt of claim `claim`, on the caller's or the connect thread.
    bool attempt(uint64_t claim, const std::shared_ptr<const void>& hold) EXCLUDES(m_mutex, m_claimMutex);
    // After a started attempt: waits until it ends, at most connectBound(), then disconnects a
    // server that did not finish. True when it ended CONNECTED. The wait ends as soon as `claim`
    // is no longer the running attempt, also when a later connect's claim has made the status
    // CONNECTING again: that connect waits for this thread before it starts its own.
    bool boundAttempt(uint64_t claim) EXCLUDES(m_claimMutex, m_statusMutex, m_mutex);
    // Connect's claim: DISCONNECTED -> CONNECTING, numbered; 0 when refused.
    uint64_t claimConnecting() EXCLUDES(m_claimMutex);
    // True while `claim` is the running attempt (CONNECTING under that number).
    bool isCurrentAttempt(uint64_t claim) const EXCLUDES(m_claimMutex);
    void failAttempt(uint64_t claim) EXCLUDES(m_claimMutex);
    void joinConnectThread() EXCLUDES(m_threadMutex);

    const std::string m_url;
    std::atomic<int> m_status {DISCONNECTED};
    // Every claim of CONNECTING and of DISCONNECTING takes the next number, under this leaf
    // mutex together with its status change: an attempt that a disconnect overtook (and that a
    // later connect's claim would otherwise let pass as CONNECTING again) knows it is stale.
    mutable Mutex m_claimMutex;
    uint64_t m_claim GUARDED_BY(m_claimMutex) = 0;
    // The network library's attempt of the running claim while its report is awaited: a
    // disconnect gives it up, so that the attempt's thread ends at once.
    std::shared_ptr<Network::PendingConnect> m_pendingConnect GUARDED_BY(m_claimMutex);
    std::atomic<int> m_lastError {NONE};
    std::atomic<bool> m_hasConnected {false};
    std::atomic<bool> m_removeOnDisconnect;
    std::atomic<bool> m_destroying {false};
    std::string m_name GUARDED_BY(m_mutex);

    // Wakes a waiting connect at each status change. The waiter asks whether its attempt is still
    // the running one under it (the claim mutex inside), so no change between its look and its
    // wait goes unseen.
    Mutex m_statusMutex ACQUIRED_BEFORE(m_claimMutex);
    std::condition_variable m_statusCondition;

    Mutex m_threadMutex;
    std::jthread m_connectThread GUARDED_BY(m_threadMutex);
};

} // namespace Morvak
