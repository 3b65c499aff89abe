// What the parts of the server (peer*.cpp) share: the record of a served connection, of one
// waiting for its first request and of a refused one lingering, and the constants of refusal.
#pragma once

#include "outbox.h"
#include "peer.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Nvsrv {

// The error code of a first request refused because the server serves all it may: the
// protocol's error reply for any failure, so the client reports the connection or open failed.
constexpr uint16_t BUSY = Wire::FAILED;
// A client sends requests only: a frame it marks otherwise (a reply, an error reply, an
// unsolicited message) is a bad frame, which ends its connection unanswered, as a bad header does.
inline bool isRequest(const MorvakNwPeer::PeerConnection::Received& frame)
{
    return frame.kind == MorvakNw::FrameKind::Request;
}

// Whether a first request makes its connection a device connection: an open. Asked once, when
// the connection is admitted; the session keeps the answer.
inline bool isOpen(uint16_t command)
{
    return command == Wire::OPEN_OSCILLOSCOPE || command == Wire::OPEN_GENERATOR;
}

struct Peer::Session {
    std::shared_ptr<MorvakNwPeer::PeerConnection> connection;
    std::string address;
    std::unique_ptr<Outbox> outbox;
    std::atomic<bool> control {false};
    std::atomic<bool> done {false};
    // When its last request came, in steady-clock ticks.
    std::atomic<std::chrono::steady_clock::rep> lastActive {0};
    // A device connection (its first request is an open, decided once when it is admitted), and
    // the control sessions it may belong to, newest first (none: it counts as a client session
    // of its own; admission.h). Both are set before the session is listed; the owners are read
    // under m_mutex.
    bool device = false;
    std::vector<std::weak_ptr<Session>> owners;
    // While it has an instrument open.
    std::atomic<bool> holdsInstrument {false};
    bool ended = false;   // ended to make room for another (m_mutex)
    bool refused = false; // its last request was refused unread (session thread only)
    std::thread thread;

    void touch() { lastActive = std::chrono::steady_clock::now().time_since_epoch().count(); }
};

struct Peer::Waiting {
    std::shared_ptr<MorvakNwPeer::PeerConnection> connection;
    std::string address;
    std::chrono::steady_clock::time_point since;
};

// A refused connection, read and dropped until the client closes or its time is up, so that the
// error reply is not lost to the reset that closing with unread bytes sends.
struct Peer::Lingering {
    std::shared_ptr<MorvakNwPeer::PeerConnection> connection;
    std::chrono::steady_clock::time_point until;
};

} // namespace Nvsrv
