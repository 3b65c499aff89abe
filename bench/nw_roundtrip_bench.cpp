// Request-and-wait through libmorvak-nw (16-byte request, 16-byte reply) against an in-process
// peer, beside a raw loopback ping-pong of the same frame sizes over blocking sockets with
// TCP_NODELAY, in the same run. Each reports its median and 99th percentile round trip.
#include "loopback_pair.h"
#include "morvak_nw.h"
#include "nw_peer.h"
#include "run_with_reporter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t FRAME = 21 + 16;

void percentiles(benchmark::State& state, std::vector<double>& microseconds)
{
    if (microseconds.empty())
        return;
    std::sort(microseconds.begin(), microseconds.end());
    state.counters["p50_us"] = microseconds[microseconds.size() / 2];
    state.counters["p99_us"]
        = microseconds[std::min(microseconds.size() - 1, microseconds.size() * 99 / 100)];
}

void BM_RawLoopbackPingPong(benchmark::State& state)
{
    LoopbackPair pair;
    const int client = pair.client;
    const int server = pair.server;
    std::thread echo([server] {
        uint8_t buffer[FRAME];
        while (LoopbackPair::readAll(server, buffer, FRAME))
            ::send(server, buffer, FRAME, MSG_NOSIGNAL);
    });
    uint8_t buffer[FRAME] {};
    std::vector<double> times;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        ::send(client, buffer, FRAME, MSG_NOSIGNAL);
        LoopbackPair::readAll(client, buffer, FRAME);
        times.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    pair.shutDownClient();
    echo.join();
    percentiles(state, times);
}

void BM_RequestAndWait(benchmark::State& state)
{
    morvak_nw_init();
    MorvakNwPeer::Listener listener;
    std::atomic<bool> stop {false};
    std::thread peer([&] {
        auto connection = listener.accept(std::chrono::seconds(10));
        if (!connection)
            return;
        const std::vector<uint8_t> reply(16, 0x5A);
        while (!stop) {
            auto request = connection->receive(std::chrono::milliseconds(100));
            if (request)
                connection->reply(request->id, request->command, reply);
            else if (connection->ended())
                return;
        }
    });

    struct Report {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        int32_t status = 1;
    } report;
    morvak_nw_handle connection = 0;
    const std::string url = listener.url();
    morvak_nw_client_connect_legacy(
        url.c_str(),
        [](void* user, int32_t status) {
            auto* r = static_cast<Report*>(user);
            std::lock_guard lock(r->mutex);
            r->status = status;
            r->done = true;
            r->cv.notify_all();
        },
        &report, &connection, 0);
    {
        std::unique_lock lock(report.mutex);
        report.cv.wait(lock, [&] { return report.done; });
    }
    if (report.status != MORVAK_NW_SUCCESS) {
        state.SkipWithError("connect failed");
    } else {
        const uint8_t payload[16] {};
        std::vector<double> times;
        for (auto _ : state) {
            const auto start = std::chrono::steady_clock::now();
            morvak_nw_handle request = 0, reply = 0;
            morvak_nw_message_new_request(0x402, sizeof payload, payload, &request);
            const int32_t status
                = morvak_nw_connection_send_message_and_wait_for_response(connection, request, &reply, 30.0);
            morvak_nw_message_delete(request);
            uint32_t size = 0;
            const void* data = nullptr;
            morvak_nw_message_data_size(reply, &size);
            morvak_nw_message_data(reply, &data);
            benchmark::DoNotOptimize(data);
            morvak_nw_message_delete(reply);
            times.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
            if (status != MORVAK_NW_SUCCESS || size != 16) {
                state.SkipWithError("request failed");
                break;
            }
        }
        percentiles(state, times);
        morvak_nw_connection_delete(connection);
    }
    stop = true;
    peer.join();
    morvak_nw_fini();
}

BENCHMARK(BM_RawLoopbackPingPong)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RequestAndWait)->UseRealTime()->MinTime(1.0);

// Console output as usual, then the goal as the ratio of the medians of this run.
class TargetReporter : public CollectingReporter {
    void printSummary() override
    {
        const double raw = counter("BM_RawLoopbackPingPong/min_time:1.000/real_time", "p50_us");
        const double library = counter("BM_RequestAndWait/min_time:1.000/real_time", "p50_us");
        if (raw > 0 && library > 0) {
            const double ratio = library / raw;
            std::printf("\nRequest-and-wait / raw ping-pong (median round trip): %.2f\n", ratio);
            printTarget("request-and-wait round trip <= 3x raw loopback ping-pong", ratio <= 3.0, ratio);
        }
    }
};

} // namespace

int main(int argc, char** argv)
{
    morvak_nw_test_set_loopback_only(1);
    return runWithReporter<TargetReporter>(argc, argv);
}
