// Stream data of a remote oscilloscope: messages of 2 channels x 1 MiB through the message
// handler into the rings and out by getData, beside memcpy of the same bytes in and out. The
// instrument is a real one over a scripted server; the messages are handed to its handler
// directly, so the figure is the client's path, not the network's. A counting allocator shows
// that the message path allocates nothing.
#include "drivers/families.h"
#include "network/hardware_oscilloscope_nvsrv.h"
#include "network/wire/commands.h"
#include "nvsrv_instrument_encoder.h"
#include "run_with_reporter.h"
#include "scripted_server.h"

#include "morvak_nw.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

std::atomic<uint64_t> g_allocations {0};

} // namespace

// The replacement pair below allocates with malloc and frees with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

using namespace Morvak;
using namespace Morvak::Testing;
namespace Enc = Morvak::Testing::Nvsrv;

constexpr uint32_t CHUNK_BYTES = 1u << 20;
constexpr uint32_t SAMPLES = CHUNK_BYTES / 2; // uint16 samples

// Reaches the handler the event loop would call.
class FedOscilloscope : public HardwareOscilloscopeNVSRV {
public:
    using HardwareOscilloscopeNVSRV::HardwareOscilloscopeNVSRV;
    // Handled as the event loop handles a message that arrived in the run started last.
    void feed(const Network::Message& message) { handleArrived(message, runTag()); }
};

Network::Message messageOf(uint32_t command, const Enc::Bytes& payload)
{
    morvak_nw_handle handle = 0;
    morvak_nw_message_new_request(command, static_cast<uint32_t>(payload.size()), payload.data(), &handle);
    return Network::Message(handle);
}

void BM_MemcpyInAndOut(benchmark::State& state)
{
    std::vector<uint8_t> message(2 * CHUNK_BYTES, 0x5A), ring(2 * CHUNK_BYTES), out(2 * CHUNK_BYTES);
    for (auto _ : state) {
        std::memcpy(ring.data(), message.data(), CHUNK_BYTES);
        std::memcpy(ring.data() + CHUNK_BYTES, message.data() + CHUNK_BYTES, CHUNK_BYTES);
        std::memcpy(out.data(), ring.data(), CHUNK_BYTES);
        std::memcpy(out.data() + CHUNK_BYTES, ring.data() + CHUNK_BYTES, CHUNK_BYTES);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 2 * CHUNK_BYTES);
}

void BM_StreamMessageIntoRingsAndOut(benchmark::State& state)
{
    morvak_nw_init();
    {
        ScriptedServer server;
        Enc::ScopeDescription d;
        d.capabilities.channels.resize(2);
        QJ6::buildCapabilitiesQJ6(d.capabilities, 22);
        server.setScript(
            0,
            {ScriptStep::reply(Network::Command::OSCILLOSCOPE_INFORMATION, Enc::scopeInformation({}, d)),
             ScriptStep::reply(Network::Command::SCP_START)});
        std::shared_ptr<Network::Connection> connection;
        Network::connectAndWait(server.url(), connection);
        auto scope = makeHardware<FedOscilloscope>(connection);
        connection.reset();
        OscilloscopeSettings settings;
        settings.measureMode = MeasureMode::STREAM;
        settings.recordLength = SAMPLES;
        settings.segmentCount = 1;
        settings.channels.resize(2);
        for (auto& channel : settings.channels) {
            channel.enabled = 1;
            channel.coupling = 0;
        }
        scope->start(settings, false);
        // The run's channel configuration, handled here before the data: its rings exist then.
        scope->feed(
            messageOf(Network::Command::SCP_CHANNEL_CONFIGURATION, Enc::channelConfiguration(0, {{}, {}})));
        if (scope->getDataRawType(0) != DataRawType::UINT16)
            state.SkipWithError("the channel configuration was not taken");

        const Network::Message message = messageOf(
            Network::Command::SCP_STREAM_DATA,
            Enc::samples(SAMPLES, {Enc::Bytes(CHUNK_BYTES, 0x5A), Enc::Bytes(CHUNK_BYTES, 0xA5)}));
        std::vector<uint8_t> a(CHUNK_BYTES), b(CHUNK_BYTES);
        void* buffers[2] = {a.data(), b.data()};
        uint64_t handlerAllocations = 0;
        uint64_t delivered = 0;
        for (auto _ : state) {
            const uint64_t before = g_allocations.load();
            scope->feed(message);
            handlerAllocations += g_allocations.load() - before;
            delivered += scope->getData(buffers, 2, 0, SAMPLES);
            benchmark::ClobberMemory();
        }
        if (delivered != uint64_t(state.iterations()) * SAMPLES)
            state.SkipWithError("a chunk went missing");
        state.counters["allocations_per_message"] = double(handlerAllocations) / double(state.iterations());
        state.SetBytesProcessed(int64_t(state.iterations()) * 2 * CHUNK_BYTES);
        scope.reset();
    }
    morvak_nw_fini();
}

BENCHMARK(BM_MemcpyInAndOut)->MinTime(0.5);
BENCHMARK(BM_StreamMessageIntoRingsAndOut)->MinTime(0.5);

class TargetReporter : public CollectingReporter {
    void printSummary() override
    {
        const double copy = cpuSecondsPerIteration("BM_MemcpyInAndOut/min_time:0.500");
        const double stream = cpuSecondsPerIteration("BM_StreamMessageIntoRingsAndOut/min_time:0.500");
        if (copy <= 0 || stream <= 0)
            return;
        const double ratio = copy / stream;
        std::printf("\nStream path speed / memcpy in and out: %.2f; allocations per message: %.0f\n", ratio,
                    counter("BM_StreamMessageIntoRingsAndOut/min_time:0.500", "allocations_per_message"));
        printTarget("stream path >= 0.5x memcpy in and out", ratio >= 0.5, ratio);
    }
};

} // namespace

int main(int argc, char** argv)
{
    morvak_nw_test_set_loopback_only(1);
    return runWithReporter<TargetReporter>(argc, argv);
}
