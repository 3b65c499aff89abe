// The instrument side of a device connection: once the open request has succeeded, the session of
// the opened family answers that family's requests (description, settings, start and stop, data,
// verify questions) for the handle and pushes its events through the connection's outbox. Device io
// (0x301) stays with the peer, which filters it for every family alike.
#pragma once

#include "peer.h"

#include <cstdint>
#include <memory>

namespace Nvsrv {

class InstrumentSession {
public:
    virtual ~InstrumentSession() = default;
    // Answers one request of the family; false when the command is none of the family's, so the
    // peer answers it as unsupported. Runs on the connection's thread, one request at a time.
    virtual bool answer(const MorvakNwPeer::PeerConnection::Received& request) = 0;
    // An event of the handle, passed on by the handle's one event callback. Runs on the
    // instrument's event-loop thread, beside answer(): it only queues frames, and calls no export
    // on the handle (the callback's owner may be clearing it under the handle's call lock).
    virtual void onEvent(uint32_t /*event*/, uint32_t /*value*/) { }
};

// The sessions of the two families; the handle stays open while the session lives (the peer
// destroys the session before it closes the handle).
std::unique_ptr<InstrumentSession> makeOscilloscopeSession(uint32_t handle, Outbox& out);
std::unique_ptr<InstrumentSession> makeGeneratorSession(uint32_t handle, Outbox& out);

} // namespace Nvsrv
