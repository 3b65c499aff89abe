// A 1 Mi-sample block of a served demo oscilloscope (two channels) fetched whole through
// morvak_hw_oscilloscope_get_data_raw from the instrument server program spawned on loopback,
// beside raw loopback TCP moving the same bytes (a 16-byte request, the block as reply), in the
// same run; the ratio is taken per byte. Only the fetch is timed, on every side.
//
// Both rules (the steady state at least 0.6 x raw TCP per byte, the first block of a fresh process
// at most 5 x) are judged on instructions, system calls and page faults, which the machine's load
// does not change: a counting run under callgrind counts both ends of a fetch, the remote one and
// raw TCP's, the timed runs count both ends' page faults, and the kernel's part, the same bytes on
// both sides, is priced as two copies of the block (see countingRun). A
// time, even a CPU time, moves with the load: the CPU ratio below went from 0.81-0.88 on a quiet
// machine to 0.58 beside a CPU hog with nothing changed. The times are printed beside the rules as
// information. MORVAK_BENCH_PLANT=nvsrv_block plants a remote fetch dearer by the size the steady
// rule names: two copies of the block more, as a fetch that copied it once more at each end would
// (remote at about 0.5 of raw TCP; copied in the timed pairs, their instructions at the kernel's
// copy price in the counting run); MORVAK_BENCH_PLANT=nvsrv_block_first ten copies' instructions
// more in the first remote fetch, five raw first fetches' price.
//
// The steady state's times are taken under the conditions of the remote fetch, on pairs: a remote
// fetch and a raw one (each after its own wait) in turn, PAIRS times, the order changing every pair.
// A wall time on loopback is mostly the two ends' CPU (the kernel's copies among it) and, on a
// loaded machine, their waits for a core, which decide a wall ratio (at a load of 38 on 8 cores it
// fell to 0.29 with most pairs' raw fetch an outlier). Shown: the CPU time both ends spend on a
// fetch (this process's threads and its peer's, from the scheduler's account), raw over remote, the
// median of the pairs' ratios, the pairs whose raw CPU is an outlier (beyond OUTLIER times its
// median either way) dropped; the wall ratio of the pairs (those whose raw fetch is no outlier);
// the two runs alone, their medians and means. A remote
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
// likewise in a new process over a new connection. Shown: its wall and the CPU time both ends
// spend on the fetch (the child's threads and the server's, from the scheduler's account), medians
// of the iterations. With MORVAK_BENCH_PLANT=nvsrv_block_first the child spends five raw first
// fetches' CPU more (a raw child run first, untimed, tells how much) inside its timed fetch.
#include "instructions.h"
#include "libmorvakhw.h"
#include "loopback_pair.h"
#include "nvsrv_peer_process.h"
#include "run_with_reporter.h"

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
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

// The page faults process `pid` (0: this one) has taken, minor and major, from the kernel's
// account (/proc/PID/stat); 0 when it cannot be read. A fault on a page not yet touched costs the
// kernel a page cleared: a count the load does not change, which instructions do not show.
uint64_t processFaults(pid_t pid)
{
    std::ifstream stat(pid == 0 ? std::string("/proc/self/stat") : "/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 1));
    // From the state on: state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt.
    std::string field;
    uint64_t minor = 0, major = 0;
    for (int i = 0; i < 10 && fields >> field; ++i)
        if (i == 7)
            minor = std::stoull(field);
        else if (i == 9)
            major = std::stoull(field);
    return minor + major;
}

// The CPU time one fetch costs both ends (this process and its peer), measured around the fetch
// alone (information: the load stretches it less than the wall, but it moves), the page faults
// both ends took (a count the load does not change), and the times this process's threads slept
// and were woken during the fetch.
class FetchCpu {
public:
    explicit FetchCpu(pid_t peer) : m_peer(peer) { }
    // The peer's account is read outside this process's span: reading it costs this process.
    // The sleeps are counted outside both.
    void begin()
    {
        m_sleeps = processSleeps();
        m_faults = processFaults(m_peer) + processFaults(0);
        m_server = peerCpuSeconds(m_peer);
        m_client = processCpuSeconds();
    }
    void end()
    {
        clientSeconds.push_back(processCpuSeconds() - m_client);
        serverSeconds.push_back(peerCpuSeconds(m_peer) - m_server);
        faults.push_back(static_cast<double>(processFaults(0) + processFaults(m_peer) - m_faults));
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
    std::vector<double> faults; // both ends'

private:
    pid_t m_peer;
    double m_client = 0;
    double m_server = 0;
    uint64_t m_sleeps = 0;
    uint64_t m_faults = 0;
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

    // A block measured within `bound` (the counting run's server runs under callgrind, and on a busy
    // machine slowly).
    bool measure(std::chrono::seconds bound = std::chrono::seconds(30))
    {
        if (!morvak_hw_oscilloscope_start(scope))
            return false;
        const auto deadline = Clock::now() + bound;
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
    double remoteFaults = 0; // both ends' page faults
    double rawFaults = 0;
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

// A planted fault's work: the fetched block copied `times` times more (into `spare`, as large as
// the block), as a fetch that copied it once more at each end would.
constexpr int PLANTED_COPIES = 2;
void copyBlock(const BlockBuffers& buffers, std::vector<uint8_t>& spare, int times)
{
    const std::size_t half = spare.size() / CHANNELS;
    for (int i = 0; i < times; ++i)
        for (uint16_t ch = 0; ch < CHANNELS; ++ch)
            std::memcpy(spare.data() + ch * half, buffers.channels[ch].data(), half);
    asm volatile("" : : "r"(spare.data()) : "memory");
}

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
    const bool planting = Instructions::planted("nvsrv_block");
    std::vector<uint8_t> spare(planting ? g_blockBytes : 0);
    const auto remoteFetch = [&](bool planted) {
        if (!remote.measure())
            return false;
        remoteCpu.begin();
        const auto begin = Clock::now();
        const uint64_t read = morvak_hw_oscilloscope_get_data_raw(remote.scope, buffers.pointers.data(),
                                                                  CHANNELS, 0, SAMPLES);
        if (planted)
            copyBlock(buffers, spare, PLANTED_COPIES);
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
        if (!remoteFetch(false) || !rawFetch()) {
            state.SkipWithError("the warm-up fetch failed");
            return;
        }
    }
    const auto both = [](const FetchCpu& cpu) { return cpu.clientSeconds.back() + cpu.serverSeconds.back(); };
    bool rawFirst = false;
    for (auto _ : state) {
        const bool fetched
            = rawFirst ? rawFetch() && remoteFetch(planting) : remoteFetch(planting) && rawFetch();
        rawFirst = !rawFirst;
        if (!fetched) {
            state.SkipWithError("a fetch failed");
            return;
        }
        g_pairs.push_back({remoteSeconds, rawSeconds, both(remoteCpu), both(rawCpu), remoteCpu.faults.back(),
                           rawCpu.faults.back()});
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
    std::vector<double> cpus, faults;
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
        double seconds = 0, cpu = 0, faultCount = 0;
        unsigned long long bytes = 0;
        if (std::sscanf(line.c_str(), "%lf %llu %lf %lf", &seconds, &bytes, &cpu, &faultCount) != 4
            || bytes == 0 || (g_blockBytes != 0 && bytes != g_blockBytes)) {
            state.SkipWithError(("the child failed: " + line).c_str());
            return;
        }
        g_blockBytes = bytes;
        cpus.push_back(cpu);
        faults.push_back(faultCount);
        state.SetIterationTime(seconds);
    }
    state.counters["both_cpu_ms"] = medianMilliseconds(cpus);
    state.counters["both_faults"] = medianMilliseconds(faults) / 1e3;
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

// The child's first fetch: "<seconds> <bytes> <CPU seconds of both ends> <page faults of both
// ends>" on one line. The remote
// child is told the server's process (its CPU is the other end's) and the CPU to spend more when a
// fault is planted.
int childMain(const std::string& kind, const std::string& argument, pid_t server, double plantedSeconds)
{
    double seconds = 0;
    double cpu = 0;
    double faults = 0;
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
        faults = fetchCpu.faults.back();
    } else {
        // Both ends are threads of this process.
        bytes = std::stoull(argument);
        RawBlockServer rawServer(bytes);
        std::vector<uint8_t> reply(bytes, 1);
        const uint64_t faultsBegin = processFaults(0);
        const double cpuBegin = processCpuSeconds();
        const auto begin = Clock::now();
        if (!rawServer.fetch(reply))
            return 1;
        seconds = secondsSince(begin);
        cpu = processCpuSeconds() - cpuBegin;
        faults = static_cast<double>(processFaults(0) - faultsBegin);
    }
    std::printf("%.9f %llu %.9f %.0f\n", seconds, static_cast<unsigned long long>(bytes), cpu, faults);
    return 0;
}

// ---- the counting run: the instructions both ends spend on a fetch ----
//
// Callgrind (instructions.h) counts what each end does in user space: this process's threads (the
// caller and the library's connection thread) inside a span around the fetch, and the server's
// threads while they answer a request (the server runs under callgrind too, counting only there;
// its measurements, read on its event thread, and the rest are left out). The kernel's work is not
// counted: raw TCP and the remote fetch move the same bytes through it, at least two copies of
// them (into the socket and out of it), priced at KERNEL_COPY_PRICE instructions a byte each (a
// string copy, as the kernel's copy routine makes, counts one a byte; this machine's memcpy is
// counted beside it as information). So a fetch is priced as its counted instructions plus those
// two copies, and the rules compare raw TCP's price with the remote fetch's: what the remote ends
// do beyond moving the bytes (another copy of the block, a conversion or a scan of every sample)
// raises its price, and the load does not change any of it. So do the system calls (reading the
// block in small pieces), counted by callgrind at both ends too (the server's in its replies to
// block requests: their answers' other calls, the starts' among them, differ from server to server
// with the fetches made) and each priced at SYSTEM_CALL_PRICE, and a page fault (a buffer not touched before,
// which the kernel clears): the timed runs count both ends' faults on each fetch (medians), each priced as a
// page copied. The same bytes cost the kernel a little more than two such copies on loopback, so the rules
// are a little stricter than the CPU times they replace: the scan for a block's extremes (auto ranging) is a
// tenth of raw TCP's price here and a tenth of its CPU on a quiet machine. Each counted server measures
// COUNTED_MEASURES blocks for the same requests; one answers no fetch, one only this process's first, one
// every block: the differences of their counts are the server's first fetch and its steady ones.

constexpr int COUNTED_WARM_UP = 2;
// How long a step of a counted server may take: under callgrind beside other work it is slow.
constexpr std::chrono::seconds COUNTED_BOUND {600};
constexpr int COUNTED_MEASURES = 6;
constexpr double KERNEL_COPY_PRICE = 1.0;
constexpr double PAGE_BYTES = 4096;
constexpr double SYSTEM_CALL_PRICE = Instructions::kSystemCallPrice;
// MORVAK_BENCH_PLANT=nvsrv_block_first: the first remote fetch spends this many copies of the
// block more, five raw first fetches' price (two copies each) and so the size its rule names.
constexpr int PLANTED_FIRST_COPIES = 10;

// A planted fault's instructions in the counting run: `copies` copies of `bytes` at the price.
void burnCopies(std::size_t bytes, int copies)
{
    Instructions::burnInstructions(
        static_cast<uint64_t>(static_cast<double>(bytes) * copies * KERNEL_COPY_PRICE));
}

const char* const SPAN_COPY = "copy";
const char* const SPAN_RAW_FIRST = "raw_first";
const char* const SPAN_REMOTE_FIRST = "remote_first";
const char* const SPAN_RAW = "raw";
const char* const SPAN_REMOTE = "remote";
const char* const NOTE_SERVER_FIRST = "server_first";
const char* const NOTE_SERVER_STEADY = "server_steady";
const char* const NOTE_SERVER_FIRST_CALLS = "server_first_calls";
const char* const NOTE_SERVER_STEADY_CALLS = "server_steady_calls";
const char* const NOTE_SERVER_CLOCK_READS = "server_clock_reads";
const char* const NOTE_BYTES = "bytes";

// The server serving the demo under callgrind, counting its answers to block requests only.
class CountedServer {
public:
    explicit CountedServer(std::string outFile)
        : m_outFile(std::move(outFile)), m_process("/bin/sh", arguments(m_outFile))
    {
        // Under valgrind it starts slowly.
        const std::string line = m_process.readLine(COUNTED_BOUND);
        const std::string prefix = "listening on 127.0.0.1:";
        if (line.rfind(prefix, 0) == 0)
            port = static_cast<uint16_t>(std::stoul(line.substr(prefix.size())));
    }
    std::string url() const { return "127.0.0.1:" + std::to_string(port); }
    // What the server counted: every answer's instructions, and the system calls of its replies to
    // block requests (the one reply sent from the record, in pieces); none where it did not end.
    struct Counted {
        Instructions::Dump answers;
        Instructions::CallsCost blockReplies;
        // Its readings of the clock in all its counted answers (system calls under valgrind).
        Instructions::CallsCost clockReads;
    };
    // Ends the server and reads its count.
    Counted finish()
    {
        m_process.signal(SIGTERM);
        if (!m_process.waitExit(COUNTED_BOUND))
            return {};
        return {Instructions::readDump(m_outFile),
                Instructions::costOfCallsInto(m_outFile, {"Nvsrv::Outbox::replyNow(", "std::span"}),
                Instructions::costOfCallsInto(m_outFile, {"clock_gettime"})};
    }

    uint16_t port = 0;

private:
    static std::vector<std::string> arguments(const std::string& outFile)
    {
        std::vector<std::string> arguments {"-c", "exec valgrind \"$@\"", "valgrind"};
        for (std::string& argument :
             Instructions::peerCountingArguments(outFile, {"*OscilloscopeSession::answerOrThrow*"}, true))
            arguments.push_back(std::move(argument));
        for (const char* argument : {MORVAK_NVSRV_PATH, "--port", "0", "--mdns-port", "0", "--demo", "22"})
            arguments.emplace_back(argument);
        return arguments;
    }

    std::string m_outFile;
    PeerProcess m_process;
};

// One served session of the counting run: a fresh counted server, COUNTED_MEASURES blocks
// measured, the first `fetches` of them fetched; `atFetch` is called around each fetch (its index,
// and whether it is before or after it). The server's count, -1 where it failed.
template <class AtFetch>
CountedServer::Counted countedSession(const std::filesystem::path& outFile, int fetches,
                                      BlockBuffers& buffers, std::size_t& bytes, AtFetch&& atFetch)
{
    CountedServer server(outFile.string());
    {
        RemoteScope remote;
        if (server.port == 0 || !remote.open(server.url()))
            return {};
        for (int i = 0; i < COUNTED_MEASURES; ++i) {
            if (!remote.measure(COUNTED_BOUND))
                return {};
            bytes = SAMPLES * remote.bytesPerSample;
            if (i >= fetches)
                continue;
            atFetch(i, true);
            const bool fetched = morvak_hw_oscilloscope_get_data_raw(remote.scope, buffers.pointers.data(),
                                                                     CHANNELS, 0, SAMPLES)
                == SAMPLES;
            atFetch(i, false);
            if (!fetched)
                return {};
        }
    }
    return server.finish();
}

int countingRun()
{
    char pattern[] = "/tmp/morvak-nvsrv-block-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const std::filesystem::path dir(pattern);
    BlockBuffers buffers;
    std::size_t bytes = 0;
    std::optional<Instructions::Span> span;
    // This process's first fetch through the library; before it, the price of a copy and raw TCP's
    // first fetch over a new connection.
    const CountedServer::Counted serverFirst
        = countedSession(dir / "first", 1, buffers, bytes, [&](int, bool before) {
              if (before) {
                  std::vector<uint8_t> spare(bytes, 2);
                  {
                      Instructions::Span copy(SPAN_COPY);
                      copyBlock(buffers, spare, 1);
                  }
                  RawBlockServer raw(bytes);
                  std::vector<uint8_t> reply(bytes, 1);
                  Instructions::Span rawFirst(SPAN_RAW_FIRST);
                  raw.fetch(reply);
                  rawFirst.end();
                  span.emplace(SPAN_REMOTE_FIRST);
              } else {
                  if (Instructions::planted("nvsrv_block_first"))
                      burnCopies(bytes, PLANTED_FIRST_COPIES);
                  span.reset();
              }
          });
    const CountedServer::Counted serverNone
        = countedSession(dir / "none", 0, buffers, bytes, [](int, bool) {});
    const bool planted = Instructions::planted("nvsrv_block");
    const CountedServer::Counted serverAll
        = countedSession(dir / "all", COUNTED_MEASURES, buffers, bytes, [&](int i, bool before) {
              if (i < COUNTED_WARM_UP)
                  return;
              if (before) {
                  span.emplace(SPAN_REMOTE);
              } else {
                  if (planted)
                      burnCopies(bytes, PLANTED_COPIES);
                  span.reset();
              }
          });
    {
        RawBlockServer raw(bytes);
        std::vector<uint8_t> reply(bytes, 1);
        for (int i = 0; i < COUNTED_MEASURES; ++i) {
            if (i >= COUNTED_WARM_UP)
                span.emplace(SPAN_RAW);
            const bool fetched = raw.fetch(reply);
            span.reset();
            if (!fetched)
                return 2;
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    // Each server's replies to block requests: as many as it answered.
    if (serverFirst.answers.total < 0 || serverNone.answers.total < 0 || serverAll.answers.total < 0
        || serverFirst.blockReplies.calls != 1 || serverAll.blockReplies.calls != COUNTED_MEASURES
        || serverAll.blockReplies.systemCalls < 0)
        return 3;
    Instructions::note(NOTE_SERVER_FIRST, serverFirst.answers.total - serverNone.answers.total);
    Instructions::note(NOTE_SERVER_STEADY,
                       (serverAll.answers.total - serverFirst.answers.total) / (COUNTED_MEASURES - 1));
    Instructions::note(NOTE_SERVER_FIRST_CALLS, serverFirst.blockReplies.systemCalls);
    Instructions::note(NOTE_SERVER_STEADY_CALLS,
                       (serverAll.blockReplies.systemCalls - serverFirst.blockReplies.systemCalls)
                           / (COUNTED_MEASURES - 1));
    Instructions::note(NOTE_SERVER_CLOCK_READS, serverAll.clockReads.systemCalls);
    Instructions::note(NOTE_BYTES, static_cast<double>(bytes));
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

    enum class Judge { Steady, First, Shown };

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
        case Judge::Steady: {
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
            showPairs();
            break;
        }
        case Judge::Shown:
            std::printf("  per byte: %.2fx of raw TCP\n", remoteRate / rawRate);
            break;
        case Judge::First: {
            const double times = rawRate / remoteRate;
            std::printf("  per byte: %.1fx the time of raw TCP (information: the waits for a core decide it "
                        "on a loaded machine)\n",
                        times);
            const double remoteCpu = counterOf(remoteName, "both_cpu_ms");
            const double rawCpu = counterOf(rawName, "both_cpu_ms");
            const double cpuTimes = rawCpu > 0 ? remoteCpu / rawCpu : 0.0;
            std::printf(
                "  both ends' CPU on the first fetch (medians): remote %.3f ms, raw %.3f ms: per byte "
                "%.1fx raw TCP's (information: the CPU moves with the load)\n",
                remoteCpu, rawCpu, cpuTimes);
            break;
        }
        }
    }

    // The target, on the pairs' CPU: the median of their ratios; beside it the wall ratio of the
    // pairs whose raw fetch is no outlier.
    static void showPairs()
    {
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
        std::printf(
            "  (information: the CPU moves with the load, caches and cores shared with other programs; "
            "the rule is judged on instructions below)\n");
    }

    void printSummary() override
    {
        std::printf("remote measurement before each fetch: %.1f ms on average (untimed); the raw run after "
                    "a wait waits as long\n",
                    g_measureSeconds * 1e3);
        compare("steady state", REMOTE, LOOPBACK,
                "raw loopback after the same wait, block held by another process", Judge::Steady);
        compare("steady state, shown only (not the target's baseline)", REMOTE, BACK_TO_BACK,
                "raw loopback back to back within one process", Judge::Shown);
        compare("first block of a fresh process", FIRST_REMOTE, FIRST_LOOPBACK, "raw loopback", Judge::First);
        judgeInstructions();
    }

    // The rules, on the counting run's instructions (see countingRun).
    void judgeInstructions() const
    {
        // Under valgrind a reading of the clock is a system call, natively none (the kernel's vDSO
        // answers it in the process): the remote end reads the clock around its waits, raw TCP hardly,
        // so they are left out of both ends' calls, and shown.
        Instructions::Counting counting;
        counting.systemCalls = true;
        counting.clockReadsInProcess = true;
        const Instructions::Counts counts = Instructions::countInReducedRun(counting);
        const double bytes = std::max(counts.noted(NOTE_BYTES), 1.0);
        const double copy = counts.least(SPAN_COPY);
        const double kernel = 2 * KERNEL_COPY_PRICE * bytes;
        const double serverFirst = counts.noted(NOTE_SERVER_FIRST);
        const double serverSteady = counts.noted(NOTE_SERVER_STEADY);
        // The page faults both ends took on a fetch, in the timed runs: medians of the pairs, and of
        // the first fetches.
        std::vector<double> remoteFaults, rawFaults;
        for (const FetchPair& pair : g_pairs) {
            remoteFaults.push_back(pair.remoteFaults);
            rawFaults.push_back(pair.rawFaults);
        }
        const double faultsRemote = median(remoteFaults), faultsRaw = median(rawFaults);
        const double faultsRemoteFirst = counterOf(FIRST_REMOTE, "both_faults");
        const double faultsRawFirst = counterOf(FIRST_LOOPBACK, "both_faults");
        const double page = PAGE_BYTES * KERNEL_COPY_PRICE;
        std::printf("\npage faults a fetch at both ends (medians; each priced as a page's copy, %.0f "
                    "instructions): steady remote %.0f, raw TCP %.0f; first remote %.0f, raw TCP %.0f\n",
                    page, faultsRemote, faultsRaw, faultsRemoteFirst, faultsRawFirst);
        // The system calls both ends made on a fetch, in the counting run.
        const double callsRemote
            = counts.systemCallsOfLeast(SPAN_REMOTE) + counts.noted(NOTE_SERVER_STEADY_CALLS);
        const double callsRaw = counts.systemCallsOfLeast(SPAN_RAW);
        const double callsRemoteFirst
            = counts.systemCallsOfLeast(SPAN_REMOTE_FIRST) + counts.noted(NOTE_SERVER_FIRST_CALLS);
        const double callsRawFirst = counts.systemCallsOfLeast(SPAN_RAW_FIRST);
        std::printf("system calls a fetch at both ends (callgrind; each priced at %.0f instructions): steady "
                    "remote %.0f, raw TCP %.0f; first remote %.0f, raw TCP %.0f\n",
                    SYSTEM_CALL_PRICE, callsRemote, callsRaw, callsRemoteFirst, callsRawFirst);
        std::printf("  readings of the clock left out of them (system calls under valgrind only; this "
                    "process's): steady remote %.0f, raw TCP %.0f; first remote %.0f, raw TCP %.0f; the "
                    "server's in all its counted answers of %d blocks: %.0f (its block replies' calls "
                    "are judged)\n",
                    counts.clockReadsOfLeast(SPAN_REMOTE), counts.clockReadsOfLeast(SPAN_RAW),
                    counts.clockReadsOfLeast(SPAN_REMOTE_FIRST), counts.clockReadsOfLeast(SPAN_RAW_FIRST),
                    COUNTED_MEASURES, counts.noted(NOTE_SERVER_CLOCK_READS));
        const double remote = counts.least(SPAN_REMOTE) + serverSteady + faultsRemote * page
            + callsRemote * SYSTEM_CALL_PRICE;
        const double raw = counts.least(SPAN_RAW) + faultsRaw * page + callsRaw * SYSTEM_CALL_PRICE;
        const double remoteFirst = counts.total(SPAN_REMOTE_FIRST) + serverFirst + faultsRemoteFirst * page
            + callsRemoteFirst * SYSTEM_CALL_PRICE;
        const double rawFirst
            = counts.total(SPAN_RAW_FIRST) + faultsRawFirst * page + callsRawFirst * SYSTEM_CALL_PRICE;
        std::printf(
            "instructions a fetch of %.0f bytes (callgrind; this process's threads, and the server's in "
            "its "
            "answers to block requests); the kernel's two copies priced at %.1f a byte each (memcpy of the "
            "block here: %.3f a byte, information)\n",
            bytes, KERNEL_COPY_PRICE, copy / bytes);
        std::printf("  steady: remote %.0f (client %.0f, server %.0f, faults, calls), raw TCP %.0f (both "
                    "ends, faults, calls): "
                    "with the kernel's copies %.3f and %.3f a byte\n",
                    remote, counts.least(SPAN_REMOTE), serverSteady, raw, (remote + kernel) / bytes,
                    (raw + kernel) / bytes);
        std::printf("  first fetch: remote %.0f (client %.0f, server %.0f, faults, calls), raw TCP %.0f "
                    "(faults, calls): with "
                    "the kernel's copies %.3f and %.3f a byte\n",
                    remoteFirst, counts.total(SPAN_REMOTE_FIRST), serverFirst, rawFirst,
                    (remoteFirst + kernel) / bytes, (rawFirst + kernel) / bytes);
        const bool priced
            = counts.noted(NOTE_BYTES) > 0 && counts.least(SPAN_RAW) > 0 && counts.least(SPAN_REMOTE) > 0;
        const double steadyRatio = priced ? (raw + kernel) / (remote + kernel) : 0.0;
        const double firstTimes = priced && rawFirst > 0 ? (remoteFirst + kernel) / (rawFirst + kernel) : 0.0;
        std::printf("  per byte: steady remote %.3fx raw TCP (bound >= 0.6), first remote %.3fx the "
                    "instructions of raw TCP (bound <= 5)\n",
                    steadyRatio, firstTimes);
        Instructions::printInstructionTargetAtLeast(
            "1 Mi-sample remote block >= 0.6x raw loopback TCP, same bytes (instructions, system calls and "
            "page faults of both ends, the kernel's copies priced)",
            counts, steadyRatio, 0.6);
        Instructions::printInstructionTarget(
            "first remote block <= 5x raw TCP, same bytes (instructions, system calls and page faults of "
            "both ends, the kernel's copies priced)",
            counts, firstTimes, 5.0);
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (Instructions::inCountingRun())
        return countingRun();
    if (argc == 6 && std::strcmp(argv[1], CHILD) == 0)
        return childMain(argv[2], argv[3], static_cast<pid_t>(std::atol(argv[4])), std::atof(argv[5]));
    if (argc == 4 && std::strcmp(argv[1], BLOCK_SERVER) == 0)
        return blockServerMain(argv[2], argv[3]);
    return runWithReporter<Reporter>(argc, argv);
}
