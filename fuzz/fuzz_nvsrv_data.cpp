// The data messages of a remote oscilloscope fed to a live HardwareOscilloscopeNVSRV: the pushes
// 0x40E, 0x415, 0x416, 0x418, 0x300 and 0x302 through the device connection's event bridge, and
// the replies to the block-data request (0x40D) and to device io (0x301) as its server sends them.
//
// A responder on a loopback listener plays the server: it answers the information request with
// the description of a two-channel QJ6 (the tests' instrument encoder), 0x40D and 0x301 with the
// reply the input chose, every other request with an empty reply. Per input the object is made
// over a new connection and started in the mode the input picks; each push is handled on the
// object's event loop before the next step runs, so an input runs the same way every time.
//
// Input: [mode u8: bit 0 stream, bit 1 an init-only start] then steps of
// [selector u8][length u16 little-endian][payload], to the end. selector % 8: 0 0x40E, 1 0x415,
// 2 0x416, 3 0x418, 4 0x300, 5 0x302 (pushes); 6 the 0x40D reply, then a read of
// 1 + (selector >> 3) x 33 samples of one or both channels; 7 the io reply (an error reply with
// the payload's first byte as code when selector bit 3 is set), then an io through the server.
#include "hardware/hardware.h"
#include "network/hardware_oscilloscope_nvsrv.h"
#include "network/wire/commands.h"
#include "network/wire/connection.h"

#include "morvak_nw.h"
#include "nvsrv_instrument_encoder.h"
#include "nw_messages.h"
#include "nw_peer.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
namespace Command = Morvak::Network::Command;

constexpr std::array<uint16_t, 6> PUSHES {0x40E, 0x415, 0x416, 0x418, 0x300, 0x302};
constexpr uint32_t MOST_SAMPLES = 1 + 31 * 33;

// The server's side of every device connection; the replies to 0x40D and 0x301 are set per step.
class Responder {
public:
    Responder()
        : m_thread([this] {
              while (!m_stop.load()) {
                  if (auto connection = m_listener.accept(50ms))
                      serve(*connection);
              }
          })
    {
    }
    ~Responder()
    {
        m_stop = true;
        m_thread.join();
    }
    std::string url() const { return m_listener.url(); }
    void setReply(Bytes payload, bool error = false, uint16_t code = 0)
    {
        std::lock_guard lock(m_mutex);
        m_reply = std::move(payload);
        m_error = error;
        m_code = code;
    }

private:
    // One connection at a time: the object of one input.
    void serve(MorvakNwPeer::PeerConnection& connection)
    {
        while (!m_stop.load() && !connection.ended()) {
            const auto request = connection.receive(50ms);
            if (!request)
                continue;
            if (request->command == Command::OSCILLOSCOPE_INFORMATION) {
                Morvak::Testing::Nvsrv::Identity identity;
                identity.productId = 22;
                connection.reply(request->id, request->command,
                                 Morvak::Testing::Nvsrv::scopeInformation(identity, m_description));
            } else if (request->command == Command::OSCILLOSCOPE_BLOCK_DATA
                       || request->command == Command::DEVICE_IO) {
                std::lock_guard lock(m_mutex);
                if (m_error)
                    connection.errorReply(request->id, request->command, m_code);
                else
                    connection.reply(request->id, request->command, m_reply);
            } else {
                connection.reply(request->id, request->command);
            }
        }
    }

    const Morvak::Testing::Nvsrv::ScopeDescription m_description = Morvak::Testing::Nvsrv::qj6Scope();
    MorvakNwPeer::Listener m_listener;
    std::atomic<bool> m_stop {false};
    std::mutex m_mutex;
    Bytes m_reply;
    bool m_error = false;
    uint16_t m_code = 0;
    std::thread m_thread;
};

Responder& responder()
{
    // Never destroyed; libFuzzer leaves through exit(), and the stand-in's threads end before
    // its own statics go.
    static Responder* r = [] {
        morvak_nw_init();
        morvak_nw_test_set_loopback_only(1);
        auto* made = new Responder;
        std::atexit([] { morvak_nw_fini(); });
        return made;
    }();
    return *r;
}

Morvak::OscilloscopeSettings settingsFor(const Morvak::OscilloscopeCapabilities& caps, bool stream)
{
    Morvak::OscilloscopeSettings settings;
    settings.measureMode = stream ? Morvak::MeasureMode::STREAM : Morvak::MeasureMode::BLOCK;
    settings.resolution = caps.resolutions.empty() ? 8 : caps.resolutions.front();
    settings.sampleRate = 1e6;
    settings.recordLength = stream ? 64 : MOST_SAMPLES;
    settings.segmentCount = 1;
    settings.channels.resize(caps.channels.size());
    for (auto& channel : settings.channels)
        channel.enabled = true;
    settings.triggerInputs.resize(caps.triggerInputs.size());
    settings.triggerOutputs.resize(caps.triggerOutputs.size());
    return settings;
}

// Runs on the object's loop after everything queued before it.
void drain(Morvak::HardwareOscilloscopeNVSRV& scope)
{
    std::promise<void> done;
    scope.eventLoop().post([&done] { done.set_value(); });
    done.get_future().wait();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    Responder& server = responder();
    std::shared_ptr<Morvak::Network::Connection> connection;
    if (Morvak::Network::connectAndWait(server.url(), connection) != 0)
        std::abort(); // the responder always listens
    auto scope = Morvak::makeHardware<Morvak::HardwareOscilloscopeNVSRV>(connection);
    scope->start(settingsFor(scope->capabilities(), data[0] & 1), (data[0] & 2) != 0);

    // Room for the longest read of the widest raw type on both channels.
    std::vector<uint8_t> a(MOST_SAMPLES * 8), b(MOST_SAMPLES * 8);
    std::size_t at = 1;
    while (at + 3 <= size) {
        const uint8_t selector = data[at];
        std::size_t length = std::size_t(data[at + 1]) | std::size_t(data[at + 2]) << 8;
        at += 3;
        length = std::min(length, size - at);
        const Bytes payload(data + at, data + at + length);
        at += length;
        // A malformed reply is the caller's error (std::out_of_range); anything else passing out
        // of the object, or a sanitizer report, is a finding.
        switch (selector % 8) {
        case 6:
            try {
                server.setReply(payload);
                void* buffers[] = {a.data(), b.data()};
                scope->getData(buffers, (selector & 4) ? 1 : 2, 0, 1 + (selector >> 3) * 33);
            } catch (const std::out_of_range&) {
            }
            break;
        case 7:
            try {
                server.setReply(payload, (selector & 8) != 0, payload.empty() ? 0 : payload[0]);
                uint8_t out[64];
                uint32_t outLength = sizeof out;
                scope->remoteIo(0x7001, payload.data(), payload.size(), (selector & 16) ? nullptr : out,
                                &outLength);
            } catch (const std::out_of_range&) {
            }
            break;
        default:
            Morvak::Network::connectionEventThunk(
                0, FuzzNw::makeMessage(PUSHES[selector % 8], false, payload.data(), payload.size()),
                connection.get());
            drain(*scope);
            break;
        }
    }
    scope->stop();
    scope.reset();
    connection.reset();
    return 0;
}
