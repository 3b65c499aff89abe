// The last morvak_hw_fini after a server listed N instruments (N = 100, 500, 1,000): a scripted
// server answers the synchronous connect with a device list of N records, the list is waited for,
// and only the fini is timed (manual time, a fresh library each iteration). Beside it, in the same
// run, the baseline is the same fini at 100; the goal is that fini grows linearly: at ten times the
// instruments it takes at most ten times as long. The library lets go of a server that lists more
// than 1,024 instruments, so 1,000 is the largest list a fini can meet.
//
// Most of a fini at these sizes is fixed: the library's threads are woken and joined (the task
// pool's workers, the USB event and dispatch threads, the network I/O and report threads, the
// event loop). None of them waits out a time-out; on a loaded machine each join waits for the
// thread to be scheduled, which is the baseline's spread.
#include "libmorvakhw.h"
#include "morvak_nw.h"
#include "nvsrv_records.h"
#include "run_with_reporter.h"
#include "scripted_server.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace Rec = Morvak::Testing::Nvsrv;
using Morvak::Testing::ScriptStep;

std::vector<ScriptStep> greeting(uint32_t instruments)
{
    std::vector<Rec::Bytes> records;
    records.reserve(instruments);
    for (uint32_t i = 0; i < instruments; ++i) {
        Rec::DeviceRecord record;
        record.serialNumber = 100000 + i;
        records.push_back(Rec::deviceRecord(record));
    }
    return {ScriptStep::reply(0x105, Rec::serverInformation({})), ScriptStep::reply(0x109, {1}),
            ScriptStep::reply(0x10E, {0}), ScriptStep::reply(0x101),
            ScriptStep::reply(0x207, Rec::deviceList(records))};
}

void BM_FiniWithListedInstruments(benchmark::State& state)
{
    const auto instruments = static_cast<uint32_t>(state.range(0));
    const std::vector<ScriptStep> steps = greeting(instruments);
    for (auto _ : state) {
        Morvak::Testing::ScriptedServer server;
        server.setScript(0, steps);
        morvak_hw_init();
        uint32_t handle = 0;
        morvak_hw_network_servers_add(server.url().c_str(), 0, &handle);
        const bool connected = morvak_hw_server_connect(handle, 0);
        morvak_hw_object_close(handle);
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (connected && morvak_hw_devicelist_get_count() < instruments && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const bool listed = morvak_hw_devicelist_get_count() >= instruments;
        const auto start = Clock::now();
        morvak_hw_fini();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        if (!connected || !listed) {
            state.SkipWithError("the server's instruments were not listed");
            break;
        }
    }
}

BENCHMARK(BM_FiniWithListedInstruments)
    ->Arg(100)
    ->Arg(500)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(5);

class TargetReporter : public CollectingReporter {
    void printSummary() override
    {
        // The fini waits for the network threads: medians of five repetitions.
        const auto at = [this](const char* count) {
            return medianRealSecondsPerIteration(std::string("BM_FiniWithListedInstruments/") + count
                                                 + "/iterations:3/repeats:5/manual_time");
        };
        const double at100 = at("100");
        const double at500 = at("500");
        const double at1000 = at("1000");
        std::printf("\nfini at 100: %.2f ms, at 500: %.2f ms, at 1,000: %.2f ms (medians of 5)\n",
                    at100 * 1e3, at500 * 1e3, at1000 * 1e3);
        if (at100 > 0 && at1000 > 0) {
            const double ratio = at1000 / at100;
            std::printf("fini at 1,000 / fini at 100: %.2f\n", ratio);
            printTarget("fini of 1,000 listed network instruments <= 10x fini of 100", ratio <= 10.0, ratio);
        } else {
            printTarget("fini of 1,000 listed network instruments <= 10x fini of 100", false, 0.0);
        }
    }
};

} // namespace

int main(int argc, char** argv)
{
    morvak_nw_test_set_loopback_only(1);
    return runWithReporter<TargetReporter>(argc, argv);
}
