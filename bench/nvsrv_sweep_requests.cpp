// Network requests of one sweep point against a remote oscilloscope and generator: the generator's
// frequency, the oscilloscope's sample rate (1000 x f) and record length (2,100 samples), start,
// wait for the data, read both channels as volts, as the sweep application does each point.
// Counted on the server's side, once with the server describing instruments whose Verify twins
// the library knows (verified locally) and once with twins it does not know (verified by the
// server). The server is a small responder in this program: it answers every request of the two
// device connections, echoing verify questions and finishing each start with its block. Last, the
// block-data requests of one float read of 1 Mi samples on two channels.
#include "hardware/hardware.h"
#include "instruments/generator.h"
#include "instruments/oscilloscope.h"
#include "instruments/oscilloscopechannel.h"
#include "network/hardware_generator_nvsrv.h"
#include "network/hardware_oscilloscope_nvsrv.h"
#include "network/wire/commands.h"
#include "network/wire/connection.h"

#include "drivers/families.h"
#include "morvak_nw.h"
#include "nvsrv_instrument_encoder.h"
#include "nw_peer.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace Morvak;
using namespace std::chrono_literals;
namespace Enc = Morvak::Testing::Nvsrv;
using Bytes = Enc::Bytes;

// At the sample rate of 1000 x f set for each point, 2,100 samples span 2.1 periods of the
// generator's signal.
constexpr uint32_t RECORD_LENGTH = 2100;
// Divides the counts in perPoint and breakdown, and spaces the frequencies by POINTS - 1, so it
// must be at least 2.
constexpr int POINTS = 20;

// Answers the device connections of one oscilloscope and one generator and counts their requests.
class Responder {
public:
    Responder(bool knownTwins) : m_knownTwins(knownTwins), m_thread([this] { accept(); }) { }
    // The accepting thread is joined first, because it alone appends to m_connections; the loop
    // below then walks a vector that no longer grows. Each serving thread sees m_stop when its
    // current receive returns.
    ~Responder()
    {
        m_stop = true;
        m_thread.join();
        for (auto& t : m_connections)
            t.join();
    }
    std::string url() const { return m_listener.url(); }
    // Requests since the last call, by command.
    std::map<uint16_t, uint64_t> take()
    {
        // The exchange leaves an empty map under the same lock that serve counts under, so a
        // request falls in exactly one interval between two calls.
        std::lock_guard lock(m_mutex);
        return std::exchange(m_requests, {});
    }

private:
    void accept()
    {
        while (!m_stop.load()) {
            // The thread's lambda holds its own copy of the connection pointer, since the local
            // one ends with this turn of the loop.
            if (auto connection = m_listener.accept(50ms))
                m_connections.emplace_back([this, connection] { serve(*connection); });
        }
    }
    void serve(MorvakNwPeer::PeerConnection& connection)
    {
        while (!m_stop.load()) {
            const auto request = connection.receive(50ms);
            // Nothing received means either a quiet interval or a closed peer. Only the closed
            // peer ends the thread; otherwise the loop goes round to look at m_stop again.
            if (!request) {
                if (connection.ended())
                    return;
                continue;
            }
            {
                // Counted before it is answered, so once a client has its reply the request is
                // already in the map and a take() that follows includes it. The lock is released
                // before the reply is sent.
                std::lock_guard lock(m_mutex);
                ++m_requests[request->command];
            }
            answer(connection, *request);
        }
    }
    void answer(MorvakNwPeer::PeerConnection& connection, const MorvakNwPeer::PeerConnection::Received& r)
    {
        const Bytes& p = r.payload;
        // Clamped to the payload's size: a question shorter than n bytes is echoed whole.
        const auto first = [&](std::size_t n) {
            return Bytes(p.begin(), p.begin() + std::ptrdiff_t(std::min(n, p.size())));
        };
        switch (r.command) {
        case Network::Command::OSCILLOSCOPE_INFORMATION: {
            // Both modes send the same description but for verify, which is emptied when the twins
            // are to be unknown to the client.
            Enc::ScopeDescription d = Enc::qj6Scope();
            if (!m_knownTwins)
                d.verify = {};
            Enc::Identity identity;
            identity.productId = 22;
            connection.reply(r.id, r.command, Enc::scopeInformation(identity, d));
            return;
        }
        case Network::Command::GENERATOR_INFORMATION: {
            Enc::GeneratorDescription d;
            QJ6::buildGeneratorCapabilitiesQJ6(d.capabilities);
            if (m_knownTwins)
                d.verify = Enc::describeTwin(*QJ6::createGeneratorVerifyQJ6(&d.capabilities));
            Enc::Identity identity;
            identity.productId = 22;
            connection.reply(r.id, r.command, Enc::generatorInformation(identity, d));
            return;
        }
        // Verify questions: the value asked is the answer.
        case Network::Command::SCP_VERIFY_RECORD_LENGTH:
        case Network::Command::SCP_VERIFY_SAMPLE_RATE:
        case Network::Command::SCP_VERIFY_TRIGGER_DELAY:
        case Network::Command::SCP_VERIFY_TRIGGER_TIMEOUT:
        case Network::Command::GEN_VERIFY_AMPLITUDE:
        case Network::Command::GEN_VERIFY_FREQUENCY:
        case Network::Command::GEN_VERIFY_OFFSET:
        case Network::Command::GEN_VERIFY_PHASE:
        case Network::Command::GEN_VERIFY_SYMMETRY:
        case Network::Command::GEN_VERIFY_WIDTH:
        case Network::Command::GEN_VERIFY_DATA_LENGTH:
            connection.reply(r.id, r.command, first(8));
            return;
        // The segment count is echoed as four bytes, where the questions above take eight.
        case Network::Command::SCP_VERIFY_SEGMENT_COUNT:
            connection.reply(r.id, r.command, first(4));
            return;
        case Network::Command::SCP_IS_CHANNEL_AVAILABLE:
        case Network::Command::SCP_IS_CHANNEL_TRIGGER_AVAILABLE:
            connection.reply(r.id, r.command, Bytes {1});
            return;
        case Network::Command::SCP_VERIFY_CHANNEL_TRIGGER_TIME:
            // The time asked stands behind six bytes of the question, in bytes 6 to 13. Unlike
            // first, this range is not clamped, so the payload must hold at least 14 bytes.
            connection.reply(r.id, r.command, Bytes(p.begin() + 6, p.begin() + 14));
            return;
        case Network::Command::SCP_VERIFY_SAMPLE_RATES: {
            // A count of four bytes leads the list and eight bytes follow for each rate; with n =
            // 3 the echo is 4 + 24 = 28 bytes.
            const auto n = static_cast<std::size_t>(Enc::get(p, 0, 4));
            connection.reply(r.id, r.command, first(4 + 8 * n));
            return;
        }
        case Network::Command::SCP_START: {
            // The reply goes out before the two pushed messages, which follow at once: no
            // acquisition time is simulated, so the client's wait measures no instrument.
            connection.reply(r.id, r.command);
            connection.push(Network::Command::SCP_TRIGGERED,
                            Enc::triggered(false, false, {true, false}, {false, false, false}));
            connection.push(Network::Command::SCP_CHANNEL_CONFIGURATION,
                            Enc::channelConfiguration(0, {Enc::ChannelFormat {}, Enc::ChannelFormat {}}));
            return;
        }
        case Network::Command::OSCILLOSCOPE_BLOCK_DATA: {
            // The number of samples asked is at offset 4. Two bytes go out per sample and channel,
            // so 2,100 samples make 4,200 bytes for each of the two channels.
            const auto count = static_cast<uint32_t>(Enc::get(p, 4, 4));
            connection.reply(r.id, r.command,
                             Enc::samples(count, {Bytes(count * 2u, 0x80), Bytes(count * 2u, 0x80)}));
            return;
        }
        default:
            // Every other command, the settings among them, gets an empty reply and is counted
            // like the rest.
            connection.reply(r.id, r.command);
            return;
        }
    }

    const bool m_knownTwins;
    MorvakNwPeer::Listener m_listener;
    std::atomic<bool> m_stop {false};
    // Guards m_requests, which the serving threads and the caller of take() share.
    std::mutex m_mutex;
    std::map<uint16_t, uint64_t> m_requests;
    std::vector<std::thread> m_connections;
    // Declared last because members are constructed in this order: the thread enters accept() at
    // once and uses the listener, the stop flag and the vector above.
    std::thread m_thread;
};

// Totals of a whole sweep by command; perPoint and breakdown divide them by POINTS.
struct Figure {
    std::map<uint16_t, uint64_t> scope;
    std::map<uint16_t, uint64_t> generator;
};

double perPoint(const std::map<uint16_t, uint64_t>& requests)
{
    uint64_t total = 0;
    for (const auto& [command, count] : requests)
        total += count;
    return double(total) / POINTS;
}

std::string breakdown(const std::map<uint16_t, uint64_t>& requests)
{
    std::string text;
    // Room for the longest item, such as ", 0xFFFF x 1.2e+02"; two significant digits turn 30
    // requests over 20 points into "1.5".
    char item[32];
    for (const auto& [command, count] : requests) {
        std::snprintf(item, sizeof item, "%s0x%X x %.2g", text.empty() ? "" : ", ", command,
                      double(count) / POINTS);
        text += item;
    }
    return text;
}

// Requests per point, averaged over a logarithmic sweep.
Figure requestsPerPoint(bool knownTwins)
{
    // One server per instrument keeps the two counts apart. Both are declared before the
    // connections and instruments, so they are destroyed after them and still answer while those
    // close.
    Responder scopeServer(knownTwins);
    Responder generatorServer(knownTwins);
    std::shared_ptr<Network::Connection> scopeConnection, generatorConnection;
    if (Network::connectAndWait(scopeServer.url(), scopeConnection) != 0
        || Network::connectAndWait(generatorServer.url(), generatorConnection) != 0)
        throw std::runtime_error("no connection");
    auto scope = Oscilloscope::create(makeHardware<HardwareOscilloscopeNVSRV>(scopeConnection));
    auto generator = Generator::create(makeHardware<HardwareGeneratorNVSRV>(generatorConnection));

    // Set up once, as the sweep does before its first point.
    generator->setSignalType(SignalType::SINE);
    generator->setAmplitude(1.0);
    generator->setOffset(0.0);
    generator->setOutputEnable(true);
    generator->start();
    scope->setMeasureMode(MeasureMode::BLOCK);
    for (uint16_t c = 0; c < scope->getChannelCount(); ++c)
        scope->getChannel(c)->setEnabled(true);
    // Drops the requests of connecting and setting up, so that only the points are counted.
    scopeServer.take();
    generatorServer.take();

    std::vector<float> a(RECORD_LENGTH), b(RECORD_LENGTH);
    float* buffers[] = {a.data(), b.data()};
    for (int point = 0; point < POINTS; ++point) {
        // Two decades in equal ratios: point 0 gives 100 Hz and point 19 gives 10 kHz, so the
        // sample rate set below runs from 100 kHz to 10 MHz.
        const double frequency = 100.0 * std::pow(10.0, 2.0 * point / (POINTS - 1));
        generator->setFrequency(frequency);
        scope->setSampleRate(1000.0 * frequency);
        scope->setRecordLength(RECORD_LENGTH);
        scope->start();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // Any request a poll made would be counted with the point's others.
        while (!scope->isDataReady()) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("no data");
            std::this_thread::sleep_for(1ms);
        }
        if (scope->getData(buffers, 2, 0, RECORD_LENGTH) != RECORD_LENGTH)
            throw std::runtime_error("short read");
    }
    // Scope first, then generator, as Figure declares them. Both are taken before the instruments
    // are destroyed, so closing them adds nothing.
    return {scopeServer.take(), generatorServer.take()};
}

// Block-data requests of one float read of 1 Mi samples on both channels, as the volts path
// makes them (the whole range in one exchange, or one per conversion piece).
uint64_t requestsPerLargeRead()
{
    constexpr uint32_t SAMPLES = 1u << 20;
    Responder server(true);
    std::shared_ptr<Network::Connection> connection;
    if (Network::connectAndWait(server.url(), connection) != 0)
        throw std::runtime_error("no connection");
    auto scope = Oscilloscope::create(makeHardware<HardwareOscilloscopeNVSRV>(connection));
    scope->setMeasureMode(MeasureMode::BLOCK);
    for (uint16_t c = 0; c < scope->getChannelCount(); ++c)
        scope->getChannel(c)->setEnabled(true);
    scope->setRecordLength(SAMPLES);
    // Read back because the record length may be set lower than asked, and the count would then
    // describe a smaller read.
    if (scope->getRecordLength() < SAMPLES)
        throw std::runtime_error("record length below 1 Mi samples");
    scope->start();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!scope->isDataReady()) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("no data");
        std::this_thread::sleep_for(1ms);
    }
    // Drops everything up to the finished start, leaving getData's requests alone to be counted.
    server.take();
    std::vector<float> a(SAMPLES), b(SAMPLES);
    float* buffers[] = {a.data(), b.data()};
    if (scope->getData(buffers, 2, 0, SAMPLES) != SAMPLES)
        throw std::runtime_error("short read");
    // A command that was never received yields 0 here, as the map's operator[] creates the entry.
    return server.take()[Network::Command::OSCILLOSCOPE_BLOCK_DATA];
}

} // namespace

int main()
{
    morvak_nw_init();
    morvak_nw_test_set_loopback_only(1);
    int status = 0;
    try {
        for (bool known : {true, false}) {
            const Figure f = requestsPerPoint(known);
            std::printf("Requests per sweep point, %s: %.1f (oscilloscope %.1f: %s; generator %.1f: %s)\n",
                        known ? "with local twins" : "without local twins (the server verifies)",
                        perPoint(f.scope) + perPoint(f.generator), perPoint(f.scope),
                        breakdown(f.scope).c_str(), perPoint(f.generator), breakdown(f.generator).c_str());
        }
        std::printf("Requests per float read of 1 Mi samples x 2 channels: %llu\n",
                    static_cast<unsigned long long>(requestsPerLargeRead()));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        status = 1;
    }
    // The servers, connections and instruments are locals of the functions called above, so they
    // are gone by now, also after an exception.
    morvak_nw_fini();
    return status;
}
