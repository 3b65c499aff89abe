// The last morvak_hw_fini after a server listed N instruments (N = 0, 100, 500, 1,000): a scripted
// server answers the synchronous connect with a device list of N records, the list is waited for,
// and only the fini is timed (manual time, a fresh library each iteration). The goal is that fini
// grows linearly: at ten times the instruments it takes at most ten times as long.
//
// Most of a fini at these sizes is fixed: the library's threads are woken and joined (the task
// pool's workers, the USB event and dispatch threads, the network I/O and report threads, the
// event loop). None of them waits out a time-out; on a loaded machine each join waits for the
// thread to be scheduled, which is the spread. Judged as a plain ratio of two finis, that fixed
// part would hide any growth (a fini at 1,000 that cost 1.2 x one at 100 says nothing about the
// instruments). So the fini with a server that lists none, in the same run, is the fixed part;
// what a fini at N costs beyond it is the part that grows, shown per listed instrument; and the goal
// is judged on that: the part that grows at 1,000 is at most ten times the one at 100, or within the
// spread of the fixed part's repetitions (growth the measurement cannot tell from the spread is
// none that it can show). The library
// lets go of a server that lists more than 1,024 instruments, so 1,000 is the largest list a fini
// can meet.
#include "libmorvakhw.h"
#include "morvak_nw.h"
#include "nvsrv_records.h"
#include "run_with_reporter.h"
#include "scripted_server.h"

#include <algorithm>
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
    ->Arg(0)
    ->Arg(100)
    ->Arg(500)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(7);

class TargetReporter : public CollectingReporter {
    void printSummary() override
    {
        // The fini waits for the network threads: medians of seven repetitions.
        const auto at = [this](const char* count) {
            return medianRealSecondsPerIteration(std::string("BM_FiniWithListedInstruments/") + count
                                                 + "/iterations:5/repeats:7/manual_time");
        };
        const double fixed = at("0");
        const double at100 = at("100");
        const double at500 = at("500");
        const double at1000 = at("1000");
        std::printf("\nfini with none listed (the fixed part): %.2f ms; at 100: %.2f ms, at 500: %.2f ms, "
                    "at 1,000: %.2f ms (medians of 7)\n",
                    fixed * 1e3, at100 * 1e3, at500 * 1e3, at1000 * 1e3);
        const char* what = "fini: the part beyond the fixed one at 1,000 listed instruments <= 10 x at 100";
        const auto fixedRun
            = runs().find("BM_FiniWithListedInstruments/0/iterations:5/repeats:7/manual_time");
        if (fixed <= 0 || at100 <= 0 || at500 <= 0 || at1000 <= 0 || fixedRun == runs().end()) {
            printTarget(what, false, 0.0);
            return;
        }
        const std::vector<double>& repetitions = fixedRun->second.realRepetitions;
        const double spread = *std::max_element(repetitions.begin(), repetitions.end())
            - *std::min_element(repetitions.begin(), repetitions.end());
        const auto beyond = [fixed](double fini) { return std::max(fini - fixed, 0.0); };
        std::printf("beyond the fixed part: %.2f ms at 100, %.2f ms at 500, %.2f ms at 1,000 (%.2f, %.2f and "
                    "%.2f us per instrument); spread of the fixed part: %.2f ms\n",
                    beyond(at100) * 1e3, beyond(at500) * 1e3, beyond(at1000) * 1e3, beyond(at100) / 100 * 1e6,
                    beyond(at500) / 500 * 1e6, beyond(at1000) / 1000 * 1e6, spread * 1e3);
        const double allowed = std::max(10.0 * beyond(at100), spread);
        printTarget(what, beyond(at1000) <= allowed, allowed > 0 ? beyond(at1000) / allowed : 0.0);
    }
};

} // namespace

int main(int argc, char** argv)
{
    morvak_nw_test_set_loopback_only(1);
    return runWithReporter<TargetReporter>(argc, argv);
}
