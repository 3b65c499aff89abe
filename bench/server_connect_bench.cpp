// A synchronous server connect (morvak_hw_server_connect(h, false)) against a scripted server that
// answers every request at once, beside the same exchange made raw through libmorvak-nw in the same
// run: connect and wait for the report, send the five opening requests, wait for the five replies,
// close. Each reports its median; the goal is the ratio of the medians.
#include "libmorvakhw.h"
#include "morvak_nw.h"
#include "run_with_reporter.h"
#include "scripted_server.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Sorts the samples in place and publishes the middle one. An even count takes the upper of the
// two middle values: with 4 samples, index 2 is the third smallest.
void median(benchmark::State& state, std::vector<double>& microseconds)
{
    // With no samples, as when the first connect fails, there is no element 0 to read, so p50_us
    // is left unset.
    if (microseconds.empty())
        return;
    std::sort(microseconds.begin(), microseconds.end());
    state.counters["p50_us"] = microseconds[microseconds.size() / 2];
}

double since(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// What the raw exchange waits for: the connect report, then five replies.
struct RawExchange {
    // Guards the three fields below, which the callbacks write and the benchmark's waits read.
    std::mutex mutex;
    std::condition_variable cv;
    bool reported = false;
    // Starts nonzero because 0 means connected; the value counts only once reported is true.
    int32_t status = 1;
    int replies = 0;

    static void onReport(void* user, int32_t status)
    {
        auto* self = static_cast<RawExchange*>(user);
        std::lock_guard lock(self->mutex);
        self->reported = true;
        self->status = status;
        self->cv.notify_all();
    }
    static void onEvent(int32_t event, morvak_nw_handle message, void* user)
    {
        auto* self = static_cast<RawExchange*>(user);
        // Released before the event is looked at, so a message that comes with an event other than
        // 0 is freed too.
        if (message)
            morvak_nw_message_delete(message);
        if (event != 0)
            return;
        std::lock_guard lock(self->mutex);
        ++self->replies;
        self->cv.notify_all();
    }
};

// The number of entries must match the 5 in the reply wait: with fewer requests answered once
// each, that wait would not end.
constexpr uint32_t OPENING[] = {0x105, 0x109, 0x10E, 0x101, 0x207};

void BM_RawExchange(benchmark::State& state)
{
    morvak_nw_init();
    Morvak::Testing::ScriptedServer server;
    const std::string url = server.url();
    std::vector<double> times;
    for (auto _ : state) {
        RawExchange exchange;
        morvak_nw_handle connection = 0;
        const auto start = Clock::now();
        morvak_nw_client_connect_legacy(url.c_str(), &RawExchange::onReport, &exchange, &connection, 0);
        {
            std::unique_lock lock(exchange.mutex);
            // The predicate is checked before sleeping, so a report that came before this wait is
            // not lost.
            exchange.cv.wait(lock, [&] { return exchange.reported; });
        }
        if (exchange.status != 0) {
            state.SkipWithError("connect failed");
            break;
        }
        // Installed before the first send, so that even an immediate reply is counted.
        morvak_nw_connection_set_event_callback(connection, &RawExchange::onEvent, &exchange);
        for (uint32_t command : OPENING) {
            morvak_nw_handle request = 0;
            morvak_nw_message_new_request(command, 0, nullptr, &request);
            morvak_nw_connection_send_message(connection, request);
            morvak_nw_message_delete(request);
        }
        {
            std::unique_lock lock(exchange.mutex);
            exchange.cv.wait(lock, [&] { return exchange.replies == 5; });
        }
        // The sample ends at the fifth reply; deleting the connection stays outside p50_us.
        times.push_back(since(start));
        // Done while exchange is still in scope, since the event callback holds its address.
        morvak_nw_connection_delete(connection);
    }
    median(state, times);
    morvak_nw_fini();
}

void BM_ServerConnect(benchmark::State& state)
{
    morvak_hw_init();
    Morvak::Testing::ScriptedServer server; // echoes: every request answered at once
    uint32_t handle = 0;
    morvak_hw_network_servers_add(server.url().c_str(), 0, &handle);
    std::vector<double> times;
    for (auto _ : state) {
        const auto start = Clock::now();
        const bool connected = morvak_hw_server_connect(handle, 0);
        // Taken before the disconnect, so closing is left out here as in the raw exchange.
        times.push_back(since(start));
        morvak_hw_server_disconnect(handle, 1);
        if (!connected) {
            state.SkipWithError("connect failed");
            break;
        }
    }
    median(state, times);
    morvak_hw_fini();
}

// UseRealTime and MinTime add suffixes to the benchmark's name, and TargetReporter looks it up by
// that full name; a change here needs the same change there.
BENCHMARK(BM_RawExchange)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ServerConnect)->UseRealTime()->MinTime(1.0);

class TargetReporter : public CollectingReporter {
    void printSummary() override
    {
        const double raw = counter("BM_RawExchange/min_time:1.000/real_time", "p50_us");
        const double library = counter("BM_ServerConnect/min_time:1.000/real_time", "p50_us");
        // The ratio needs both medians above zero; otherwise no target is printed. For example,
        // 200 us raw and 300 us library give 1.50, within the 2.0 limit.
        if (raw > 0 && library > 0) {
            const double ratio = library / raw;
            std::printf("\nSynchronous connect / raw exchange (median): %.2f\n", ratio);
            printTarget("synchronous connect <= 2x raw exchange", ratio <= 2.0, ratio);
        }
    }
};

} // namespace

int main(int argc, char** argv)
{
    // Set before the runner starts, so it precedes the init calls inside both benchmarks.
    morvak_nw_test_set_loopback_only(1);
    return runWithReporter<TargetReporter>(argc, argv);
}
