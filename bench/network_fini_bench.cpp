// The last morvak_hw_fini after a server listed N instruments (N = 0, 100, 500, 1,000): a scripted
// server answers the synchronous connect with a device list of N records, the list is waited for,
// and only the fini is measured (a fresh library each iteration): its wall time, the CPU time of
// the whole process over it and its wake-ups (voluntary context switches). The goal is that fini
// grows linearly in the instruments it lets go of.
//
// Most of a fini at these sizes is fixed: the library's threads are woken and joined (the task
// pool's workers, the USB event and dispatch threads, the network I/O and report threads, the
// event loop). On a loaded machine each join waits for its thread to be scheduled: the fixed
// part's wall time spreads by more than the whole growth at 1,000 instruments, so no rule on the
// wall time can tell growth from load. What grows with the instruments is work (records and
// objects let go of), which shows in the CPU time, and the CPU time does not count the waits for
// a core. So the goal is judged on the CPU time: its growth per instrument from 500 to 1,000
// listed is at most twice its growth per instrument from none to 500 (a linear fini gives 1, one
// whose cost per instrument grows with the list 3 and more). A shape alone passes a fini that is
// slower at every size alike, so beside it the CPU per listed instrument, from none to 1,000
// listed, has an absolute bound (kPerInstrumentBoundUs, below). Each figure is the median of
// fifteen repetitions of five finis. The wall times and the wake-ups are shown beside it. The
// library lets go of a server that lists more than 1,024 instruments, so 1,000 is the largest
// list a fini can meet.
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

constexpr int kRepetitions = 15;

void BM_FiniWithListedInstruments(benchmark::State& state)
{
    const auto instruments = static_cast<uint32_t>(state.range(0));
    const std::vector<ScriptStep> steps = greeting(instruments);
    ProcessUsage used;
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
        const ProcessUsage before = ProcessUsage::now();
        const auto start = Clock::now();
        morvak_hw_fini();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        used += ProcessUsage::now() - before;
        if (!connected || !listed) {
            state.SkipWithError("the server's instruments were not listed");
            break;
        }
    }
    const auto finis = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    state.counters["fini_cpu_ms"] = used.cpuSeconds * 1e3 / finis;
    state.counters["fini_wakeups"] = used.wakeups / finis;
}

BENCHMARK(BM_FiniWithListedInstruments)
    ->Arg(0)
    ->Arg(100)
    ->Arg(500)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(kRepetitions);

// A linear fini's CPU time grows as fast per instrument from 500 to 1,000 as from none to 500;
// this bound leaves room for the medians' error, and fails a growth per instrument that has
// doubled (a part quadratic in the instruments as large at 500 as the linear part).
constexpr double kGrowthLimit = 2.0;
// The medians' error on a growth per instrument over 500 instruments, in microseconds.
constexpr double kLowerFloorUs = 0.1;
// The fini's CPU per listed instrument from none to 1,000 listed, at most. Basis, 16 December 2026
// on this machine class (AVX2, 8 cores): 1.5 us measured from outside on a quiet machine; 4.2 us here
// at a load of 35 to 55 (one run; the fini's fixed CPU, about 10 ms there, spreads by a few ms,
// which is a few us an instrument over 1,000). The bound leaves room for that and still fails a
// fini 2.6 x as slow at 1,000 by a part that grows with the list (about 9.5 us an instrument on the
// quiet figures) and one 164 x as slow per instrument (about 250 us).
constexpr double kPerInstrumentBoundUs = 8.0;

class TargetReporter : public CollectingReporter {
    std::string runName(int instruments) const
    {
        return "BM_FiniWithListedInstruments/" + std::to_string(instruments)
            + "/iterations:5/repeats:" + std::to_string(kRepetitions) + "/manual_time";
    }

    void printSummary() override
    {
        const int sizes[] = {0, 100, 500, 1000};
        double wall[4] {}, cpu[4] {}, wakeups[4] {};
        for (int i = 0; i < 4; ++i) {
            wall[i] = medianRealSecondsPerIteration(runName(sizes[i])) * 1e3;
            cpu[i] = medianCounter(runName(sizes[i]), "fini_cpu_ms");
            wakeups[i] = medianCounter(runName(sizes[i]), "fini_wakeups");
        }
        std::printf(
            "\nfini (medians of %d repetitions of 5) with 0, 100, 500 and 1,000 instruments listed:\n"
            "  wall    %.3f, %.3f, %.3f, %.3f ms\n  CPU     %.3f, %.3f, %.3f, %.3f ms (the whole process)\n"
            "  wake-ups %.1f, %.1f, %.1f, %.1f\n",
            kRepetitions, wall[0], wall[1], wall[2], wall[3], cpu[0], cpu[1], cpu[2], cpu[3], wakeups[0],
            wakeups[1], wakeups[2], wakeups[3]);
        const char* what = "fini: CPU growth per instrument from 500 to 1,000 listed <= 2 x from none to 500";
        if (cpu[0] <= 0 || cpu[2] <= 0 || cpu[3] <= 0) {
            printTarget(what, false, 0.0);
            return;
        }
        const double lower = (cpu[2] - cpu[0]) / 500 * 1e3;
        const double upper = (cpu[3] - cpu[2]) / 500 * 1e3;
        const double wallLower = (wall[2] - wall[0]) / 500 * 1e3;
        const double wallUpper = (wall[3] - wall[2]) / 500 * 1e3;
        std::printf(
            "growth per instrument, none to 500 and 500 to 1,000: CPU %.2f and %.2f us; wall %.2f and "
            "%.2f us (shown only: the wall's fixed part spreads with the load)\n",
            lower, upper, wallLower, wallUpper);
        // A lower growth within the medians' error of none is taken as that error, so that a fini
        // that grows only above 500 still fails.
        const double ratio = upper / std::max(lower, kLowerFloorUs);
        printTarget(what, ratio <= kGrowthLimit, ratio);
        const double perInstrument = (cpu[3] - cpu[0]) / 1000 * 1e3;
        std::printf("CPU per listed instrument, none to 1,000 listed: %.2f us (bound %.1f us)\n",
                    perInstrument, kPerInstrumentBoundUs);
        printTarget("fini: CPU per listed instrument <= " + std::to_string(kPerInstrumentBoundUs).substr(0, 3)
                        + " us",
                    perInstrument <= kPerInstrumentBoundUs, perInstrument / kPerInstrumentBoundUs);
    }
};

} // namespace

int main(int argc, char** argv)
{
    morvak_nw_test_set_loopback_only(1);
    return runWithReporter<TargetReporter>(argc, argv);
}
