// The instrument side of a device connection: once the open request has succeeded, the session of
// the opened family answers that family's requests (description, settings, start and stop, data,
// verify questions) for the handle and pushes its events through the connection's outbox. Device io
// (0x301) stays with the peer, which filters it for every family alike, and so do the events every
// instrument has: the peer owns the handle's event callback, sends the Terrabel error (event 9) and
// battery changes (event 11) itself and hands every other event to the session.
#pragma once

#include "outbox.h"
#include "wire.h"

#include "libmorvakhw.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace Nvsrv {

// Io of the instrument's Verify twin, alike for both families: version, state, state size and kind.
constexpr uint32_t IO_VERIFY_VERSION = 76;
constexpr uint32_t IO_VERIFY_STATE = 77;
constexpr uint32_t IO_VERIFY_STATE_SIZE = 78;
constexpr uint32_t IO_VERIFY_KIND = 79;

class InstrumentSession {
public:
    virtual ~InstrumentSession() = default;
    // Answers one request of the family; false when the command is none of the family's, so the
    // peer answers it as unsupported. Runs on the connection's thread, one request at a time.
    virtual bool answer(const MorvakNwPeer::PeerConnection::Received& request) = 0;
    // An event of the handle (other than 9 and 11), on the connection's event thread, one at a
    // time in the order raised; never on the library's callback thread, so it may read data and
    // call the library at leisure. It runs beside answer(): shared state needs a lock.
    virtual void onEvent(uint32_t event, uint32_t value)
    {
        (void)event;
        (void)value;
    }
    // True once the family's description has been answered; no push of the device goes out
    // before, since the client reads its pushes against that description.
    bool described() const { return m_described.load(); }

protected:
    // Called right after the description's reply has been queued.
    void markDescribed() { m_described = true; }

private:
    std::atomic<bool> m_described {false};
};

// A text of the library's: its length asked first, then the text into a buffer that holds it.
std::string libraryText(const std::function<uint32_t(char*, uint32_t)>& getter);
// The identity of an open instrument as its information reply carries it: names split as the wire
// wants them and the calibration date in the instrument's packing.
Wire::Identity libraryIdentity(uint32_t handle);
// A value of the instrument's io (a plain number of its own size); zero when the io fails or
// answers another length.
template <class T>
T ioValue(uint32_t handle, uint32_t id)
{
    T value {};
    uint32_t length = sizeof value;
    uint8_t bytes[sizeof value] {};
    if (morvak_hw_object_io(handle, id, nullptr, 0, bytes, &length) && length == sizeof value)
        std::memcpy(&value, bytes, sizeof value);
    return value;
}
// The instrument's Verify twin through io 76-79. None (all zero) when the state cannot be read
// whole or is larger than `stateLimit`: the client then has no local twin and asks this server.
Wire::VerifyTwin libraryVerifyTwin(uint32_t handle, uint32_t stateLimit);

// The sessions of the two families; the handle stays open while the session lives (the peer
// destroys the session before it closes the handle).
std::unique_ptr<InstrumentSession> makeOscilloscopeSession(uint32_t handle, Outbox& out);
std::unique_ptr<InstrumentSession> makeGeneratorSession(uint32_t handle, Outbox& out);
// The largest request a generator's session takes: a start request with the largest arbitrary
// waveform of the generator.
uint64_t generatorRequestLimit(uint32_t handle);

} // namespace Nvsrv
