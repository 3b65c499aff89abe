// A 1 Mi-sample block of a served demo oscilloscope (two channels) fetched whole through
// morvak_hw_oscilloscope_get_data_raw from the instrument server program spawned on loopback,
// beside raw loopback TCP moving the same bytes (a 16-byte request, the block as reply) between
// two threads of one process, in the same run; the ratio is taken per byte.
//
// Two pairs: the steady state (one process reading block after block; each iteration of the
// remote benchmark first measures a new block, untimed), and the first block of a fresh process
// (each iteration a new server and a new client process that connects, opens and measures untimed,
// then times its first fetch; raw TCP likewise in a new process over a new connection). Only the
// fetch is timed.
#include "libmorvakhw.h"
#include "loopback_pair.h"
#include "nvsrv_peer_process.h"
#include "run_with_reporter.h"

#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

using NvsrvPeerTest::Clock;
using NvsrvPeerTest::ServingPeer;

constexpr uint64_t SAMPLES = 1 << 20;
constexpr uint16_t CHANNELS = 2;

const char* const REMOTE = "BM_RemoteBlockRaw";
const char* const LOOPBACK = "BM_RawLoopbackBlock";
const char* const FIRST_REMOTE = "BM_FirstRemoteBlock";
const char* const FIRST_LOOPBACK = "BM_FirstRawLoopbackBlock";
const char* const CHILD = "--first-block-child";

// The bytes of one block as the served oscilloscope delivers it, learnt by the remote run; the
// raw runs move as many.
uint64_t g_blockBytes = 0;

double secondsSince(Clock::time_point begin)
{
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

// The served demo, opened and set up for a block on both channels at its highest rate.
struct RemoteScope {
    uint32_t server = 0;
    uint32_t scope = 0;
    uint64_t bytesPerSample = 0;
    bool initialised = false;

    bool open(const std::string& url)
    {
        morvak_hw_init();
        initialised = true;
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
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (!morvak_hw_oscilloscope_is_data_ready(scope))
            if (Clock::now() > deadline)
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
        if (initialised)
            morvak_hw_fini();
    }
};

// The host's buffers for one block, touched as a host's buffers are before it reads into them.
struct BlockBuffers {
    std::vector<std::vector<uint8_t>> channels {CHANNELS, std::vector<uint8_t>(SAMPLES * 4, 1)};
    std::vector<void*> pointers {channels[0].data(), channels[1].data()};
};

// Raw TCP's side: a thread of this process answers each 16-byte request with `bytes` bytes.
class RawBlockServer {
public:
    explicit RawBlockServer(std::size_t bytes)
        : m_block(bytes, 0x5A), m_thread([this] {
              uint8_t request[16];
              while (LoopbackPair::readAll(m_pair.server, request, sizeof request)
                     && LoopbackPair::writeAll(m_pair.server, m_block.data(), m_block.size())) { }
          })
    {
    }
    ~RawBlockServer()
    {
        m_pair.shutDownClient();
        m_thread.join();
    }
    // One block fetched into `reply`; false when the connection failed.
    bool fetch(std::vector<uint8_t>& reply)
    {
        static const uint8_t request[16] = {1};
        return LoopbackPair::writeAll(m_pair.client, request, sizeof request)
            && LoopbackPair::readAll(m_pair.client, reply.data(), m_block.size());
    }

private:
    LoopbackPair m_pair;
    std::vector<uint8_t> m_block;
    std::thread m_thread;
};

void BM_RemoteBlockRaw(benchmark::State& state)
{
    ServingPeer peer("22");
    RemoteScope remote;
    if (peer.port == 0 || !remote.open(peer.url()) || !remote.measure()) {
        state.SkipWithError("the served oscilloscope did not measure");
        return;
    }
    g_blockBytes = SAMPLES * remote.bytesPerSample;
    BlockBuffers buffers;
    bool ready = true;
    for (auto _ : state) {
        if (!ready && !remote.measure()) {
            state.SkipWithError("no block");
            return;
        }
        const auto begin = Clock::now();
        const uint64_t read = morvak_hw_oscilloscope_get_data_raw(remote.scope, buffers.pointers.data(),
                                                                  CHANNELS, 0, SAMPLES);
        state.SetIterationTime(secondsSince(begin));
        if (read != SAMPLES) {
            state.SkipWithError("short read");
            return;
        }
        ready = false;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_blockBytes));
}

void BM_RawLoopbackBlock(benchmark::State& state)
{
    if (g_blockBytes == 0) {
        state.SkipWithError("the remote benchmark gave no block size");
        return;
    }
    RawBlockServer server(g_blockBytes);
    std::vector<uint8_t> reply(g_blockBytes);
    for (auto _ : state) {
        const auto begin = Clock::now();
        if (!server.fetch(reply)) {
            state.SkipWithError("loopback failed");
            break;
        }
        state.SetIterationTime(secondsSince(begin));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_blockBytes));
}

// ---- the first block of a fresh process ----

// This program run again as a child ("<CHILD> remote URL" or "<CHILD> raw BYTES"): the seconds of
// its first fetch and the bytes moved, on one line; empty when it failed.
std::string runChild(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), "/proc/self/exe");
    const auto finished = NvsrvPeerTest::runProgram(std::move(arguments));
    return finished && finished->first == 0 ? finished->second : std::string();
}

void firstBlock(benchmark::State& state, const char* kind)
{
    const bool remote = std::strcmp(kind, "remote") == 0;
    if (!remote && g_blockBytes == 0) {
        state.SkipWithError("the remote benchmarks gave no block size");
        return;
    }
    for (auto _ : state) {
        std::unique_ptr<ServingPeer> peer;
        std::string argument = std::to_string(g_blockBytes);
        if (remote) {
            peer = std::make_unique<ServingPeer>("22");
            argument = peer->url();
        }
        const std::string line = runChild({CHILD, kind, argument});
        double seconds = 0;
        unsigned long long bytes = 0;
        if (std::sscanf(line.c_str(), "%lf %llu", &seconds, &bytes) != 2 || bytes == 0
            || (g_blockBytes != 0 && bytes != g_blockBytes)) {
            state.SkipWithError(("the child failed: " + line).c_str());
            return;
        }
        g_blockBytes = bytes;
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_blockBytes));
}

void BM_FirstRemoteBlock(benchmark::State& state)
{
    firstBlock(state, "remote");
}

void BM_FirstRawLoopbackBlock(benchmark::State& state)
{
    firstBlock(state, "raw");
}

int childMain(const std::string& kind, const std::string& argument)
{
    double seconds = 0;
    uint64_t bytes = 0;
    if (kind == "remote") {
        RemoteScope remote;
        if (!remote.open(argument) || !remote.measure())
            return 1;
        BlockBuffers buffers;
        const auto begin = Clock::now();
        const uint64_t read = morvak_hw_oscilloscope_get_data_raw(remote.scope, buffers.pointers.data(),
                                                                  CHANNELS, 0, SAMPLES);
        seconds = secondsSince(begin);
        if (read != SAMPLES)
            return 1;
        bytes = SAMPLES * remote.bytesPerSample;
    } else {
        bytes = std::stoull(argument);
        RawBlockServer server(bytes);
        std::vector<uint8_t> reply(bytes, 1);
        const auto begin = Clock::now();
        if (!server.fetch(reply))
            return 1;
        seconds = secondsSince(begin);
    }
    std::printf("%.9f %llu\n", seconds, static_cast<unsigned long long>(bytes));
    return 0;
}

BENCHMARK(BM_RemoteBlockRaw)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RawLoopbackBlock)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_FirstRemoteBlock)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FirstRawLoopbackBlock)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

class Reporter : public CollectingReporter {
    // Seconds per iteration of the run whose name starts with `prefix`.
    double seconds(const std::string& prefix) const
    {
        for (const auto& [name, run] : runs())
            if (name.rfind(prefix, 0) == 0)
                return run.realSecondsPerIteration;
        return 0.0;
    }

    // Both runs moved g_blockBytes per iteration: bytes per second of `remote` over those of `raw`.
    void compare(const char* what, const char* remoteName, const char* rawName, bool fasterIsBetter)
    {
        const double remote = seconds(remoteName);
        const double raw = seconds(rawName);
        if (remote <= 0.0 || raw <= 0.0) {
            std::printf("%s: no figures, a benchmark did not run\n", what);
            return;
        }
        const double bytes = static_cast<double>(g_blockBytes);
        const double remoteRate = bytes / remote;
        const double rawRate = bytes / raw;
        std::printf("%s: remote %.3f ms (%.0f MB/s), raw loopback %.3f ms (%.0f MB/s), %llu bytes each\n",
                    what, remote * 1e3, remoteRate / 1e6, raw * 1e3, rawRate / 1e6,
                    static_cast<unsigned long long>(g_blockBytes));
        if (fasterIsBetter) {
            const double ratio = remoteRate / rawRate;
            std::printf("  per byte: %.2fx of raw TCP\n", ratio);
            printTarget("1 Mi-sample remote block >= 0.5x raw loopback TCP, same bytes", ratio >= 0.5, ratio);
        } else {
            const double times = rawRate / remoteRate;
            std::printf("  per byte: %.1fx the time of raw TCP\n", times);
            printTarget("first remote block <= 5x raw TCP, same bytes", times <= 5.0, times, 1);
        }
    }

    void printSummary() override
    {
        compare("steady state", REMOTE, LOOPBACK, true);
        compare("first block of a fresh process", FIRST_REMOTE, FIRST_LOOPBACK, false);
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], CHILD) == 0)
        return childMain(argv[2], argv[3]);
    return runWithReporter<Reporter>(argc, argv);
}
