#include "instrument_session.h"

namespace Nvsrv {

namespace {

// Answers nothing yet: every request of the family is refused as unsupported.
class OscilloscopeSession final : public InstrumentSession {
public:
    bool answer(const MorvakNwPeer::PeerConnection::Received&) override { return false; }
};

} // namespace

std::unique_ptr<InstrumentSession> makeOscilloscopeSession(uint32_t, Outbox&)
{
    return std::make_unique<OscilloscopeSession>();
}

} // namespace Nvsrv
