// A 1 Mi-sample block of a served demo oscilloscope (two channels) fetched whole through
// morvak_hw_oscilloscope_get_data_raw from the instrument server program spawned on loopback,
// beside raw loopback TCP moving the same bytes (a 16-byte request, the block as reply) between
// two threads of this process, in the same run. Only the read is timed: each iteration of the
// remote benchmark first measures a new block, untimed.
#include "libmorvakhw.h"
#include "loopback_pair.h"
#include "nvsrv_peer_process.h"
#include "run_with_reporter.h"

#include <memory>
#include <thread>

namespace {

using NvsrvPeerTest::ServingPeer;

constexpr uint64_t SAMPLES = 1 << 20;
constexpr uint16_t CHANNELS = 2;

const char* const REMOTE = "BM_RemoteBlockRaw";
const char* const LOOPBACK = "BM_RawLoopbackBlock";

// The served demo, opened and set up for a block on both channels at its highest rate.
struct RemoteScope {
    std::unique_ptr<ServingPeer> peer;
    uint32_t server = 0;
    uint32_t scope = 0;
    uint64_t bytesPerSample = 0;

    bool open()
    {
        peer = std::make_unique<ServingPeer>("22");
        if (peer->port == 0)
            return false;
        morvak_hw_init();
        const std::string url = peer->url();
        if (!morvak_hw_network_servers_add(url.c_str(), 0, &server) || !morvak_hw_server_connect(server, 0))
            return false;
        const uint32_t count = morvak_hw_devicelist_get_count();
        for (uint32_t i = 0; i < count && scope == 0; ++i) {
            const uint32_t item = morvak_hw_devicelist_get_item_by_index(i);
            if (item && morvak_hw_devicelistitem_has_server(item))
                scope = morvak_hw_devicelistitem_open_oscilloscope(item);
            morvak_hw_object_close(item);
        }
        if (scope == 0)
            return false;
        morvak_hw_oscilloscope_set_measure_mode(scope, 2);
        morvak_hw_oscilloscope_set_sample_rate(scope, morvak_hw_oscilloscope_get_sample_rate_max(scope));
        for (uint16_t ch = 0; ch < CHANNELS; ++ch) {
            morvak_hw_oscilloscope_channel_set_enabled(scope, ch, 1);
            morvak_hw_oscilloscope_channel_trigger_set_enabled(scope, ch, 0);
        }
        return morvak_hw_oscilloscope_set_record_length(scope, SAMPLES) == SAMPLES;
    }

    bool measure()
    {
        if (!morvak_hw_oscilloscope_start(scope))
            return false;
        const auto deadline = NvsrvPeerTest::Clock::now() + std::chrono::seconds(30);
        while (!morvak_hw_oscilloscope_is_data_ready(scope))
            if (NvsrvPeerTest::Clock::now() > deadline)
                return false;
            else
                std::this_thread::yield();
        bytesPerSample = 0;
        for (uint16_t ch = 0; ch < CHANNELS; ++ch) {
            const uint32_t type = morvak_hw_oscilloscope_channel_get_data_raw_type(scope, ch);
            bytesPerSample += type == 1 || type == 16 ? 1 : type == 2 || type == 32 ? 2 : 4;
        }
        return true;
    }

    ~RemoteScope()
    {
        if (scope)
            morvak_hw_object_close(scope);
        if (server)
            morvak_hw_object_close(server);
        if (peer)
            morvak_hw_fini();
    }
};

void BM_RemoteBlockRaw(benchmark::State& state)
{
    RemoteScope remote;
    if (!remote.open() || !remote.measure()) {
        state.SkipWithError("the served oscilloscope did not measure");
        return;
    }
    std::vector<std::vector<uint8_t>> buffers(CHANNELS, std::vector<uint8_t>(SAMPLES * 4));
    std::vector<void*> pointers {buffers[0].data(), buffers[1].data()};
    bool ready = true;
    for (auto _ : state) {
        if (!ready && !remote.measure()) {
            state.SkipWithError("no block");
            return;
        }
        const auto begin = NvsrvPeerTest::Clock::now();
        const uint64_t read
            = morvak_hw_oscilloscope_get_data_raw(remote.scope, pointers.data(), CHANNELS, 0, SAMPLES);
        state.SetIterationTime(std::chrono::duration<double>(NvsrvPeerTest::Clock::now() - begin).count());
        if (read != SAMPLES) {
            state.SkipWithError("short read");
            return;
        }
        ready = false;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * SAMPLES * remote.bytesPerSample));
}

void BM_RawLoopbackBlock(benchmark::State& state)
{
    const std::size_t blockBytes = SAMPLES * CHANNELS * 2; // two 16-bit channels
    LoopbackPair pair;
    const int client = pair.client;
    const int server = pair.server;
    std::thread answering([&] {
        std::vector<uint8_t> block(blockBytes, 0x5A);
        uint8_t request[16];
        while (LoopbackPair::readAll(server, request, sizeof request)
               && LoopbackPair::writeAll(server, block.data(), block.size())) { }
    });
    std::vector<uint8_t> request(16, 1);
    std::vector<uint8_t> reply(blockBytes);
    for (auto _ : state) {
        const auto begin = NvsrvPeerTest::Clock::now();
        if (!LoopbackPair::writeAll(client, request.data(), request.size())
            || !LoopbackPair::readAll(client, reply.data(), reply.size())) {
            state.SkipWithError("loopback failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(NvsrvPeerTest::Clock::now() - begin).count());
    }
    pair.shutDownClient();
    answering.join();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * blockBytes));
}

BENCHMARK(BM_RemoteBlockRaw)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RawLoopbackBlock)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

class Reporter : public CollectingReporter {
    // Seconds per iteration of the run whose name starts with `prefix`.
    double seconds(const std::string& prefix) const
    {
        for (const auto& [name, run] : runs())
            if (name.rfind(prefix, 0) == 0)
                return run.realSecondsPerIteration;
        return 0.0;
    }

    void printSummary() override
    {
        const double remote = seconds(REMOTE);
        const double loopback = seconds(LOOPBACK);
        if (remote <= 0.0 || loopback <= 0.0) {
            std::printf("no figures: a benchmark did not run\n");
            return;
        }
        const double ratio = loopback / remote;
        std::printf("remote block %.2f ms, raw loopback %.2f ms: %.2fx\n", remote * 1e3, loopback * 1e3,
                    ratio);
        printTarget("1 Mi-sample remote block >= 0.5x raw loopback TCP", ratio >= 0.5, ratio);
    }
};

} // namespace

int main(int argc, char** argv)
{
    return runWithReporter<Reporter>(argc, argv);
}
