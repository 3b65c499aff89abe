// A 1 Mi-sample block of a served demo oscilloscope (two channels) fetched whole through
// morvak_hw_oscilloscope_get_data_raw from the instrument server program spawned on loopback,
// beside raw loopback TCP moving the same bytes (a 16-byte request, the block as reply), in the
// same run; the ratio is taken per byte. Only the fetch is timed, on every side.
//
// The steady state is compared with raw TCP under the conditions of the remote fetch, on pairs: a
// remote fetch and a raw one (each after its own wait) in turn, PAIRS times, the order changing
// every pair. A wall time on loopback is mostly the two ends' CPU (the kernel's copies among it)
// and, on a loaded machine, their waits for a core, which decide a wall ratio (at a load of 38 on
// 8 cores it fell to 0.29 with most pairs' raw fetch an outlier). So the target is judged on what
// the waits do not stretch: the CPU time both ends spend on a fetch (this process's threads and
// its peer's, from the scheduler's account), raw over remote, the median of the pairs' ratios, the
// pairs whose raw CPU is an outlier (beyond OUTLIER times its median either way) dropped and at
// least half of the pairs kept; the two halves of a pair meet the same load. The wall ratio of the pairs
// (those whose raw fetch is no outlier: within OUTLIER times the raw median either way) is printed beside it,
// as are the two runs alone, their medians and means. MORVAK_BENCH_PLANT=nvsrv_block plants a remote fetch
// dearer by the size the target names: each timed remote fetch spends one raw fetch's CPU more on
// its own thread (the raw fetches' median so far): the remote fetch, near parity in CPU on 17
// December 2026, falls to about 0.5, below 0.6. A remote
// block can only be fetched after the server has measured it: each iteration first starts a
// measurement and waits, untimed, until the block is ready (about 0.1 s of the demo's sampling).
// The fetch then goes to a server thread that has waited for the request all that time, over a
// connection idle for as long. The raw baseline does the same: a separate process (this program
// run again) that, asked to start, waits as long as the remote measurements took on average and
// then says on the connection that it is ready; the client waits for that as the remote run waits
// for its data (polling, yielding in between), then times the fetch alone. Its server answers the
// request with one send of a block it already holds, its client reads straight into the final
// buffer: the bare transfer after the same idle gap. Both runs fetch a few blocks untimed first,
// so that neither counts the growth of a new connection's buffers. Raw TCP fetching a constant
// block back to back between two threads of one process is printed as well, labelled as such; it
// is not the target's baseline, since no remote fetch can be made under its conditions.
//
// The first block of a fresh process is its own pair: each iteration a new server and a new
// client process that connects, opens and measures untimed, then times its first fetch; raw TCP
// likewise in a new process over a new connection. Its rule ("at most 5 x raw TCP") is judged, as the
// steady state's, on the CPU time both ends spend on the fetch (the child's threads and the
// server's, from the scheduler's account), medians of the iterations; the wall ratio is printed
// beside it. MORVAK_BENCH_PLANT=nvsrv_block_first plants a first remote fetch dearer by the size the
// rule names: the child spends five raw first fetches' CPU more (a raw child run first, untimed,
// tells how much) inside its timed fetch.
#include "instructions.h"
#include "libmorvakhw.h"
#include "loopback_pair.h"
#include "nvsrv_peer_process.h"
#include "run_with_reporter.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using NvsrvPeerTest::Clock;
using NvsrvPeerTest::PeerProcess;
using NvsrvPeerTest::ServingPeer;

constexpr uint64_t SAMPLES = 1 << 20;
constexpr uint16_t CHANNELS = 2;
constexpr int ITERATIONS = 21;
// The pairs the target is judged on, and the spread of a pair's raw fetch beyond which it is dropped.
constexpr int PAIRS = 41;
constexpr double OUTLIER = 1.5;
// Untimed fetches (each after its measurement) before the timed ones, on both steady-state sides.
constexpr int WARM_UP = 5;

const char* const REMOTE = "BM_RemoteBlockRaw";
const char* const LOOPBACK = "BM_RawLoopbackBlockAfterWait";
const char* const BACK_TO_BACK = "BM_RawLoopbackBlockBackToBack";
const char* const FIRST_REMOTE = "BM_FirstRemoteBlock";
const char* const FIRST_LOOPBACK = "BM_FirstRawLoopbackBlock";
const char* const CHILD = "--first-block-child";
const char* const BLOCK_SERVER = "--block-server";

// The bytes of one block as the served oscilloscope delivers it, learnt by the remote run; the
// raw runs move as many.
uint64_t g_blockBytes = 0;
// The mean wait of the remote run for a measured block (start until data ready), in seconds; the
// raw run under the same conditions waits as long for its fresh block.
double g_measureSeconds = 0;

double secondsSince(Clock::time_point begin)
{
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

// The middle of the fetch times in milliseconds, beside the mean the table shows: a fetch that
// the shared machine delayed moves the mean of a few dozen fetches far more than the median.
double medianMilliseconds(std::vector<double> seconds)
{
    if (seconds.empty())
        return 0.0;
    const auto middle = seconds.begin() + static_cast<std::ptrdiff_t>(seconds.size() / 2);
    std::nth_element(seconds.begin(), middle, seconds.end());
    return *middle * 1e3;
}

// The CPU time all threads of this process have spent, in seconds.
double processCpuSeconds()
{
    timespec t {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The CPU time all threads of process `pid` have spent, in seconds, from the scheduler's account
// of each thread (nanoseconds, unlike the clock ticks of /proc/PID/stat); 0 when it cannot be read.
double peerCpuSeconds(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* folder = ::opendir(tasks.c_str());
    if (!folder)
        return 0.0;
    uint64_t nanoseconds = 0;
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream schedstat(tasks + "/" + entry->d_name + "/schedstat");
        uint64_t running = 0;
        if (schedstat >> running)
            nanoseconds += running;
    }
    ::closedir(folder);
    return static_cast<double>(nanoseconds) * 1e-9;
}

// The times the threads of this process went to sleep of their own accord (each one a wake-up
// later), summed over its threads; 0 when it cannot be read.
uint64_t processSleeps()
{
    DIR* folder = ::opendir("/proc/self/task");
    if (!folder)
        return 0;
    uint64_t sleeps = 0;
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                sleeps += std::stoull(line.substr(line.find(':') + 1));
    }
    ::closedir(folder);
    return sleeps;
}

// The CPU time one fetch costs both ends (this process and its peer), measured around the fetch
// alone: the companion of the wall ratio that the shared machine's load does not change. Beside
// it, the times this process's threads slept and were woken during the fetch, which the load
// does not change either.
class FetchCpu {
public:
    explicit FetchCpu(pid_t peer) : m_peer(peer) { }
    // The peer's account is read outside this process's span: reading it costs this process.
    // The sleeps are counted outside both.
    void begin()
    {
        m_sleeps = processSleeps();
        m_server = peerCpuSeconds(m_peer);
        m_client = processCpuSeconds();
    }
    void end()
    {
        clientSeconds.push_back(processCpuSeconds() - m_client);
        serverSeconds.push_back(peerCpuSeconds(m_peer) - m_server);
        clientSleeps.push_back(static_cast<double>(processSleeps() - m_sleeps));
    }
    // Medians in milliseconds (and of the sleeps) into the run's counters.
    void report(benchmark::State& state) const
    {
        state.counters["client_cpu_ms"] = medianMilliseconds(clientSeconds);
        state.counters["server_cpu_ms"] = medianMilliseconds(serverSeconds);
        state.counters["client_sleeps"] = medianMilliseconds(clientSleeps) / 1e3;
    }

    std::vector<double> clientSeconds;
    std::vector<double> serverSeconds;
    std::vector<double> clientSleeps;

private:
    pid_t m_peer;
    double m_client = 0;
    double m_server = 0;
    uint64_t m_sleeps = 0;
};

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
    double measuring = 0;
    int64_t measurements = 0;
    // A new block before each fetch but the first, its wait added up for the raw run.
    auto measure = [&] {
        const auto began = Clock::now();
        if (!remote.measure())
            return false;
        measuring += secondsSince(began);
        ++measurements;
        return true;
    };
    for (int i = 0; i < WARM_UP; ++i) {
        if ((i > 0 && !measure())
            || morvak_hw_oscilloscope_get_data_raw(remote.scope, buffers.pointers.data(), CHANNELS, 0,
                                                   SAMPLES)
                != SAMPLES) {
            state.SkipWithError("the warm-up fetch failed");
            return;
        }
    }
    std::vector<double> fetches;
    FetchCpu cpu(peer.process.pid());
    for (auto _ : state) {
        if (!measure()) {
            state.SkipWithError("no block");
            return;
        }
        cpu.begin();
        const auto begin = Clock::now();
        const uint64_t read = morvak_hw_oscilloscope_get_data_raw(remote.scope, buffers.pointers.data(),
                                                                  CHANNELS, 0, SAMPLES);
        fetches.push_back(secondsSince(begin));
        cpu.end();
        state.SetIterationTime(fetches.back());
        if (read != SAMPLES) {
            state.SkipWithError("short read");
            return;
        }
    }
    g_measureSeconds = measurements ? measuring / static_cast<double>(measurements) : 0.0;
    state.counters["measure_ms"] = g_measureSeconds * 1e3;
    state.counters["median_ms"] = medianMilliseconds(fetches);
    cpu.report(state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_blockBytes));
}

// ---- raw TCP under the remote fetch's conditions ----

// The peer process of the raw run after a wait ("<BLOCK_SERVER> BYTES WAIT_MICROSECONDS"): it
// listens on loopback, prints "listening on 127.0.0.1:PORT" and serves one client with a block of
// BYTES bytes that it holds from the start. A 16-byte request starting with 'S' starts a
// "measurement": a thread of its own waits WAIT_MICROSECONDS and sends one byte to say it is
// ready. One starting with 'G' is answered with the block, in one send. It ends when the client
// closes.
int blockServerMain(const std::string& bytesArgument, const std::string& waitArgument)
{
    const std::size_t bytes = std::stoull(bytesArgument);
    const auto wait = std::chrono::microseconds(std::stoll(waitArgument));
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof sa;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0
        || ::listen(listener, 1) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &length) != 0)
        return 1;
    std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(ntohs(sa.sin_port)));
    std::fflush(stdout);
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    if (fd < 0)
        return 1;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    const std::vector<uint8_t> block(bytes, 0x5A);
    std::mutex mutex;
    std::condition_variable started;
    bool start = false;
    bool stop = false;
    std::thread measuring([&] {
        for (;;) {
            {
                std::unique_lock lock(mutex);
                started.wait(lock, [&] { return start || stop; });
                if (stop)
                    return;
                start = false;
            }
            std::this_thread::sleep_for(wait);
            const uint8_t ready = 1;
            if (!LoopbackPair::writeAll(fd, &ready, 1))
                return;
        }
    });
    uint8_t request[16];
    while (LoopbackPair::readAll(fd, request, sizeof request)) {
        if (request[0] == 'S') {
            std::lock_guard lock(mutex);
            start = true;
            started.notify_one();
        } else if (!LoopbackPair::writeAll(fd, block.data(), block.size())) {
            break;
        }
    }
    {
        std::lock_guard lock(mutex);
        stop = true;
        started.notify_one();
    }
    measuring.join();
    ::close(fd);
    return 0;
}

// The client's side of that run.
class AfterWaitClient {
public:
    AfterWaitClient(std::size_t bytes, double waitSeconds)
        : m_process(
            "/proc/self/exe",
            {BLOCK_SERVER, std::to_string(bytes), std::to_string(static_cast<long long>(waitSeconds * 1e6))}),
          m_bytes(bytes)
    {
        const uint16_t port = m_process.readPort("listening on ");
        if (port == 0)
            return;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(port);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            if (fd >= 0)
                ::close(fd);
            return;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        m_fd = fd;
    }
    ~AfterWaitClient()
    {
        // Its peer ends when the connection does; one never connected is killed with the process.
        if (m_fd >= 0) {
            ::close(m_fd);
            m_process.waitExit(std::chrono::seconds(10));
        }
    }
    AfterWaitClient(const AfterWaitClient&) = delete;
    AfterWaitClient& operator=(const AfterWaitClient&) = delete;

    bool connected() const { return m_fd >= 0; }
    pid_t peer() const { return m_process.pid(); }

    // Starts a measurement and waits until its block is ready, polling and yielding in between
    // as the remote run waits for its data; false on a failed connection or after 30 s.
    bool measure()
    {
        const uint8_t request[16] = {'S'};
        if (!LoopbackPair::writeAll(m_fd, request, sizeof request))
            return false;
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        uint8_t ready = 0;
        for (;;) {
            const ssize_t got = ::recv(m_fd, &ready, 1, MSG_DONTWAIT);
            if (got == 1)
                return true;
            if ((got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) || got == 0
                || Clock::now() > deadline)
                return false;
            std::this_thread::yield();
        }
    }

    // The block fetched into `reply`; false when the connection failed.
    bool fetch(std::vector<uint8_t>& reply)
    {
        const uint8_t request[16] = {'G'};
        return LoopbackPair::writeAll(m_fd, request, sizeof request)
            && LoopbackPair::readAll(m_fd, reply.data(), m_bytes);
    }

private:
    PeerProcess m_process;
    std::size_t m_bytes;
    int m_fd = -1;
};

void BM_RawLoopbackBlockAfterWait(benchmark::State& state)
{
    if (g_blockBytes == 0 || g_measureSeconds <= 0.0) {
        state.SkipWithError("the remote benchmark gave no block size or wait");
        return;
    }
    AfterWaitClient client(g_blockBytes, g_measureSeconds);
    if (!client.connected()) {
        state.SkipWithError("the raw block server did not start");
        return;
    }
    std::vector<uint8_t> reply(g_blockBytes, 1);
    for (int i = 0; i < WARM_UP; ++i) {
        if (!client.measure() || !client.fetch(reply)) {
            state.SkipWithError("the warm-up fetch failed");
            return;
        }
    }
    std::vector<double> fetches;
    FetchCpu cpu(client.peer());
    for (auto _ : state) {
        if (!client.measure()) {
            state.SkipWithError("no block");
            return;
        }
        cpu.begin();
        const auto begin = Clock::now();
        if (!client.fetch(reply)) {
            state.SkipWithError("loopback failed");
            return;
        }
        fetches.push_back(secondsSince(begin));
        cpu.end();
        state.SetIterationTime(fetches.back());
    }
    state.counters["median_ms"] = medianMilliseconds(fetches);
    cpu.report(state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_blockBytes));
}

// ---- pairs: a remote fetch and a raw one in turn ----

struct FetchPair {
    double remote = 0;
    double raw = 0;
    double remoteCpu = 0; // both ends' CPU seconds
    double rawCpu = 0;
};

// Spins on the calling thread until it has spent `seconds` of CPU (a planted fault's work).
void spendCpu(double seconds)
{
    const auto thread = [] {
        timespec t {};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    };
    const double until = thread() + seconds;
    while (thread() < until)
        Instructions::burnInstructions(3000);
}
std::vector<FetchPair> g_pairs;

void BM_RemoteAndRawPairs(benchmark::State& state)
{
    if (g_blockBytes == 0 || g_measureSeconds <= 0.0) {
        state.SkipWithError("the remote benchmark gave no block size or wait");
        return;
    }
    ServingPeer peer("22");
    RemoteScope remote;
    if (peer.port == 0 || !remote.open(peer.url()) || !remote.measure()
        || SAMPLES * remote.bytesPerSample != g_blockBytes) {
        state.SkipWithError("the served oscilloscope did not measure");
        return;
    }
    AfterWaitClient client(g_blockBytes, g_measureSeconds);
    if (!client.connected()) {
        state.SkipWithError("the raw block server did not start");
        return;
    }
    BlockBuffers buffers;
    std::vector<uint8_t> reply(g_blockBytes, 1);
    double remoteSeconds = 0, rawSeconds = 0;
    FetchCpu remoteCpu(peer.process.pid());
    FetchCpu rawCpu(client.peer());
    const auto remoteFetch = [&](double planted) {
        if (!remote.measure())
            return false;
        remoteCpu.begin();
        const auto begin = Clock::now();
        const uint64_t read = morvak_hw_oscilloscope_get_data_raw(remote.scope, buffers.pointers.data(),
                                                                  CHANNELS, 0, SAMPLES);
        if (planted > 0)
            spendCpu(planted);
        remoteSeconds = secondsSince(begin);
        remoteCpu.end();
        return read == SAMPLES;
    };
    const auto rawFetch = [&] {
        if (!client.measure())
            return false;
        rawCpu.begin();
        const auto begin = Clock::now();
        const bool fetched = client.fetch(reply);
        rawSeconds = secondsSince(begin);
        rawCpu.end();
        return fetched;
    };
    for (int i = 0; i < WARM_UP; ++i) {
        if (!remoteFetch(0) || !rawFetch()) {
            state.SkipWithError("the warm-up fetch failed");
            return;
        }
    }
    const auto both = [](const FetchCpu& cpu) { return cpu.clientSeconds.back() + cpu.serverSeconds.back(); };
    const bool planting = Instructions::planted("nvsrv_block");
    std::vector<double> rawCpuSoFar;
    for (size_t i = 0; i < rawCpu.clientSeconds.size(); ++i)
        rawCpuSoFar.push_back(rawCpu.clientSeconds[i] + rawCpu.serverSeconds[i]);
    bool rawFirst = false;
    for (auto _ : state) {
        const double planted = planting ? medianMilliseconds(rawCpuSoFar) * 1e-3 : 0.0;
        const bool fetched
            = rawFirst ? rawFetch() && remoteFetch(planted) : remoteFetch(planted) && rawFetch();
        rawFirst = !rawFirst;
        if (!fetched) {
            state.SkipWithError("a fetch failed");
            return;
        }
        g_pairs.push_back({remoteSeconds, rawSeconds, both(remoteCpu), both(rawCpu)});
        rawCpuSoFar.push_back(both(rawCpu));
        state.SetIterationTime(remoteSeconds + rawSeconds);
    }
}

// ---- raw TCP back to back, within one process ----

void BM_RawLoopbackBlockBackToBack(benchmark::State& state)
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
    // The planted fault's CPU: five raw first fetches', from a raw child run untimed (of the block's
    // size, which an untimed remote child tells where no other benchmark has yet).
    double planted = 0;
    if (remote && Instructions::planted("nvsrv_block_first")) {
        double seconds = 0, cpu = 0;
        unsigned long long bytes = g_blockBytes;
        if (bytes == 0) {
            ServingPeer peer("22");
            const std::string line
                = runChild({CHILD, "remote", peer.url(), std::to_string(peer.process.pid()), "0"});
            if (std::sscanf(line.c_str(), "%lf %llu %lf", &seconds, &bytes, &cpu) != 3)
                bytes = 0;
        }
        const std::string line = runChild({CHILD, "raw", std::to_string(bytes), "0", "0"});
        if (bytes != 0 && std::sscanf(line.c_str(), "%lf %llu %lf", &seconds, &bytes, &cpu) == 3)
            planted = 5.0 * cpu;
    }
    std::vector<double> cpus;
    for (auto _ : state) {
        std::unique_ptr<ServingPeer> peer;
        std::string argument = std::to_string(g_blockBytes);
        std::string server = "0";
        if (remote) {
            peer = std::make_unique<ServingPeer>("22");
            argument = peer->url();
            server = std::to_string(peer->process.pid());
        }
        char plantedText[32];
        std::snprintf(plantedText, sizeof plantedText, "%.9f", planted);
        const std::string line = runChild({CHILD, kind, argument, server, plantedText});
        double seconds = 0, cpu = 0;
        unsigned long long bytes = 0;
        if (std::sscanf(line.c_str(), "%lf %llu %lf", &seconds, &bytes, &cpu) != 3 || bytes == 0
            || (g_blockBytes != 0 && bytes != g_blockBytes)) {
            state.SkipWithError(("the child failed: " + line).c_str());
            return;
        }
        g_blockBytes = bytes;
        cpus.push_back(cpu);
        state.SetIterationTime(seconds);
    }
    state.counters["both_cpu_ms"] = medianMilliseconds(cpus);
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

// The child's first fetch: "<seconds> <bytes> <CPU seconds of both ends>" on one line. The remote
// child is told the server's process (its CPU is the other end's) and the CPU to spend more when a
// fault is planted.
int childMain(const std::string& kind, const std::string& argument, pid_t server, double plantedSeconds)
{
    double seconds = 0;
    double cpu = 0;
    uint64_t bytes = 0;
    if (kind == "remote") {
        RemoteScope remote;
        if (!remote.open(argument) || !remote.measure())
            return 1;
        BlockBuffers buffers;
        FetchCpu fetchCpu(server);
        fetchCpu.begin();
        const auto begin = Clock::now();
        const uint64_t read = morvak_hw_oscilloscope_get_data_raw(remote.scope, buffers.pointers.data(),
                                                                  CHANNELS, 0, SAMPLES);
        if (plantedSeconds > 0)
            spendCpu(plantedSeconds);
        seconds = secondsSince(begin);
        fetchCpu.end();
        if (read != SAMPLES)
            return 1;
        bytes = SAMPLES * remote.bytesPerSample;
        cpu = fetchCpu.clientSeconds.back() + fetchCpu.serverSeconds.back();
    } else {
        // Both ends are threads of this process.
        bytes = std::stoull(argument);
        RawBlockServer rawServer(bytes);
        std::vector<uint8_t> reply(bytes, 1);
        const double cpuBegin = processCpuSeconds();
        const auto begin = Clock::now();
        if (!rawServer.fetch(reply))
            return 1;
        seconds = secondsSince(begin);
        cpu = processCpuSeconds() - cpuBegin;
    }
    std::printf("%.9f %llu %.9f\n", seconds, static_cast<unsigned long long>(bytes), cpu);
    return 0;
}

// Each remote and after-wait iteration waits about 0.1 s for its block: few iterations keep the
// program within seconds.
BENCHMARK(BM_RemoteBlockRaw)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(ITERATIONS);
BENCHMARK(BM_RawLoopbackBlockAfterWait)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(ITERATIONS);
BENCHMARK(BM_RemoteAndRawPairs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(PAIRS);
BENCHMARK(BM_RawLoopbackBlockBackToBack)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.2);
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

    // A counter of the run whose name starts with `prefix` (such as the median fetch time in
    // milliseconds, "median_ms"), 0 where it was not recorded.
    double counterOf(const std::string& prefix, const char* counter = "median_ms") const
    {
        for (const auto& [name, run] : runs())
            if (name.rfind(prefix, 0) == 0) {
                const auto found = run.counters.find(counter);
                return found == run.counters.end() ? 0.0 : found->second;
            }
        return 0.0;
    }

    enum class Judge { SteadyTarget, FirstTarget, Shown };

    // Both runs moved g_blockBytes per iteration: bytes per second of `remote` over those of `raw`.
    void compare(const char* what, const char* remoteName, const char* rawName, const char* rawWhat,
                 Judge judge)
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
        std::printf("%s: remote %.3f ms (%.0f MB/s), %s %.3f ms (%.0f MB/s), %llu bytes each\n", what,
                    remote * 1e3, remoteRate / 1e6, rawWhat, raw * 1e3, rawRate / 1e6,
                    static_cast<unsigned long long>(g_blockBytes));
        switch (judge) {
        case Judge::SteadyTarget: {
            // Judged on the medians; the means are shown beside them.
            std::printf("  means: per byte %.2fx of raw TCP (shown only)\n", remoteRate / rawRate);
            const double remoteMedian = counterOf(remoteName);
            const double rawMedian = counterOf(rawName);
            if (remoteMedian <= 0.0 || rawMedian <= 0.0) {
                std::printf("  medians: not recorded\n");
                break;
            }
            const double ratio = rawMedian / remoteMedian;
            std::printf("  medians of %d fetches: remote %.3f ms, raw %.3f ms, per byte %.2fx of raw TCP\n",
                        ITERATIONS, remoteMedian, rawMedian, ratio);
            // The companion: the CPU time both ends spend on a fetch (medians of the same fetches),
            // which a loaded machine does not stretch as it stretches the wall.
            const double remoteClient = counterOf(remoteName, "client_cpu_ms");
            const double remoteServer = counterOf(remoteName, "server_cpu_ms");
            const double rawClient = counterOf(rawName, "client_cpu_ms");
            const double rawServer = counterOf(rawName, "server_cpu_ms");
            const double remoteCpu = remoteClient + remoteServer;
            const double rawCpu = rawClient + rawServer;
            std::printf("  CPU per fetch (medians): remote %.3f ms (client %.3f, server %.3f), raw %.3f ms "
                        "(client %.3f, server %.3f): per byte %.2fx of raw TCP's CPU\n",
                        remoteCpu, remoteClient, remoteServer, rawCpu, rawClient, rawServer,
                        remoteCpu > 0 ? rawCpu / remoteCpu : 0.0);
            std::printf("  client sleeps per fetch (medians, each a wake-up): remote %.0f, raw %.0f\n",
                        counterOf(remoteName, "client_sleeps"), counterOf(rawName, "client_sleeps"));
            judgePairs();
            break;
        }
        case Judge::Shown:
            std::printf("  per byte: %.2fx of raw TCP\n", remoteRate / rawRate);
            break;
        case Judge::FirstTarget: {
            const double times = rawRate / remoteRate;
            std::printf("  per byte: %.1fx the time of raw TCP (information: the waits for a core decide it "
                        "on a loaded machine)\n",
                        times);
            const double remoteCpu = counterOf(remoteName, "both_cpu_ms");
            const double rawCpu = counterOf(rawName, "both_cpu_ms");
            const double cpuTimes = rawCpu > 0 ? remoteCpu / rawCpu : 0.0;
            std::printf(
                "  both ends' CPU on the first fetch (medians): remote %.3f ms, raw %.3f ms: per byte "
                "%.1fx raw TCP's\n",
                remoteCpu, rawCpu, cpuTimes);
            printTarget("first remote block <= 5x raw TCP, same bytes (both ends' CPU)",
                        cpuTimes > 0 && cpuTimes <= 5.0, cpuTimes, 1);
            break;
        }
        }
    }

    // The target, on the pairs' CPU: the median of their ratios; beside it the wall ratio of the
    // pairs whose raw fetch is no outlier.
    static void judgePairs()
    {
        const char* what
            = "1 Mi-sample remote block >= 0.6x raw loopback TCP, same bytes (both ends' CPU, median "
              "of pairs)";
        std::vector<double> raws;
        for (const FetchPair& pair : g_pairs)
            raws.push_back(pair.raw);
        const double rawMedian = median(raws);
        std::vector<double> ratios, keptRemote, keptRaw;
        for (const FetchPair& pair : g_pairs)
            if (pair.remote > 0 && pair.raw <= rawMedian * OUTLIER && pair.raw >= rawMedian / OUTLIER) {
                ratios.push_back(pair.raw / pair.remote);
                keptRemote.push_back(pair.remote);
                keptRaw.push_back(pair.raw);
            }
        std::printf("  kept pairs' medians: remote %.3f ms, raw %.3f ms\n", median(keptRemote) * 1e3,
                    median(keptRaw) * 1e3);
        std::printf(
            "  pairs of a remote and a raw fetch in turn: %zu, %zu dropped (raw fetch beyond %.1fx or "
            "below 1/%.1f of the raw median, %.3f ms); median of the kept pairs' wall ratios: per byte "
            "%.2fx of raw TCP (information: the waits for a core decide it on a loaded machine)\n",
            g_pairs.size(), g_pairs.size() - ratios.size(), OUTLIER, OUTLIER, rawMedian * 1e3,
            median(ratios));
        // The CPU ratios likewise only of the pairs whose raw CPU is no outlier: a raw fetch that met
        // a cold cache or a migration on a loaded machine would give its pair an impossible ratio.
        std::vector<double> rawCpus;
        for (const FetchPair& pair : g_pairs)
            if (pair.rawCpu > 0)
                rawCpus.push_back(pair.rawCpu);
        const double rawCpuMedian = median(rawCpus);
        std::vector<double> cpuRatios, remoteCpu, rawCpu;
        for (const FetchPair& pair : g_pairs)
            if (pair.remoteCpu > 0 && pair.rawCpu > 0 && pair.rawCpu <= rawCpuMedian * OUTLIER
                && pair.rawCpu >= rawCpuMedian / OUTLIER) {
                cpuRatios.push_back(pair.rawCpu / pair.remoteCpu);
                remoteCpu.push_back(pair.remoteCpu);
                rawCpu.push_back(pair.rawCpu);
            }
        const double ratio = median(cpuRatios);
        std::printf(
            "  both ends' CPU per fetch over %zu pairs, %zu dropped (raw CPU beyond %.1fx or below 1/%.1f "
            "of its median, %.3f ms) (medians): remote %.3f ms, raw %.3f ms; median of the kept pairs' "
            "ratios: per byte %.2fx of raw TCP's\n",
            cpuRatios.size(), g_pairs.size() - cpuRatios.size(), OUTLIER, OUTLIER, rawCpuMedian * 1e3,
            median(remoteCpu) * 1e3, median(rawCpu) * 1e3, ratio);
        // Judged only on enough kept pairs: at least half of them.
        const bool enough = cpuRatios.size() * 2 >= g_pairs.size() && !cpuRatios.empty();
        printTarget(what, enough && ratio >= 0.6, ratio);
    }

    void printSummary() override
    {
        std::printf("remote measurement before each fetch: %.1f ms on average (untimed); the raw run after "
                    "a wait waits as long\n",
                    g_measureSeconds * 1e3);
        compare("steady state", REMOTE, LOOPBACK,
                "raw loopback after the same wait, block held by another process", Judge::SteadyTarget);
        compare("steady state, shown only (not the target's baseline)", REMOTE, BACK_TO_BACK,
                "raw loopback back to back within one process", Judge::Shown);
        compare("first block of a fresh process", FIRST_REMOTE, FIRST_LOOPBACK, "raw loopback",
                Judge::FirstTarget);
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (argc == 6 && std::strcmp(argv[1], CHILD) == 0)
        return childMain(argv[2], argv[3], static_cast<pid_t>(std::atol(argv[4])), std::atof(argv[5]));
    if (argc == 4 && std::strcmp(argv[1], BLOCK_SERVER) == 0)
        return blockServerMain(argv[2], argv[3]);
    return runWithReporter<Reporter>(argc, argv);
}
