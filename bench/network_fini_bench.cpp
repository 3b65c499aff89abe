// The last morvak_hw_fini after a server listed N instruments (N = 0, 100, 500, 1,000): a scripted
// server answers the synchronous connect with a device list of N records, the list is waited for,
// and only the fini is measured (a fresh library each iteration): its wall time, the CPU time of
// the whole process over it and its wake-ups (voluntary context switches). The goal is that fini
// grows linearly in the instruments it lets go of.
//
// Most of a fini at these sizes is fixed: the library's threads are woken and joined (the task
// pool's workers, the USB event and dispatch threads, the network I/O and report threads, the
// event loop). On a loaded machine each join waits for its thread to be scheduled, and even the CPU
// time of the same work moves with the load (caches and cores shared with other programs): the
// fixed part's spread is more than the whole growth at 1,000 instruments. What grows with the
// instruments is work (records and objects let go of), and the instructions that work takes do
// not move with the load. So the goal is judged on the instructions of the whole process over the
// fini, counted by callgrind in a reduced run of this program (bench/instructions.h; the least of
// three finis at each size): their growth per instrument from 500 to 1,000 listed is at most twice
// their growth per instrument from none to 500 (a linear fini gives 1, one whose cost per
// instrument grows with the list 3 and more), and the instructions per listed instrument, from
// none to 1,000 listed, have an absolute bound (kPerInstrumentBound, below). The wall times, the
// CPU times and the wake-ups (medians of fifteen repetitions of five finis) are shown beside them.
// The library lets go of a server that lists more than 1,024 instruments, so 1,000 is the largest
// list a fini can meet.
// MORVAK_BENCH_PLANT=network_fini plants a fault of the size the bound names: a fini that spends
// kPlantedPerInstrument instructions more per listed instrument (work done inside the counted fini).
#include "instructions.h"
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

// A library initialised and connected to `server`, which lists `instruments`; false where the list
// did not come.
bool connectAndList(Morvak::Testing::ScriptedServer& server, uint32_t instruments)
{
    morvak_hw_init();
    uint32_t handle = 0;
    morvak_hw_network_servers_add(server.url().c_str(), 0, &handle);
    const bool connected = morvak_hw_server_connect(handle, 0);
    morvak_hw_object_close(handle);
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (connected && morvak_hw_devicelist_get_count() < instruments && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return connected && morvak_hw_devicelist_get_count() >= instruments;
}

void BM_FiniWithListedInstruments(benchmark::State& state)
{
    const auto instruments = static_cast<uint32_t>(state.range(0));
    const std::vector<ScriptStep> steps = greeting(instruments);
    ProcessUsage used;
    for (auto _ : state) {
        Morvak::Testing::ScriptedServer server;
        server.setScript(0, steps);
        const bool listed = connectAndList(server, instruments);
        const bool connected = listed;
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

// The counting run: three finis at each size, each counted alone.
constexpr int kCountedSizes[] = {0, 500, 1000};
constexpr int kCountedFinis = 3;
// The planted fault's instructions per listed instrument (see kPerInstrumentBound).
constexpr double kPlantedPerInstrument = 4000;

std::string spanName(int instruments)
{
    return "fini/" + std::to_string(instruments);
}

void countingRun()
{
    for (const int instruments : kCountedSizes) {
        const std::vector<ScriptStep> steps = greeting(static_cast<uint32_t>(instruments));
        for (int i = 0; i < kCountedFinis; ++i) {
            Morvak::Testing::ScriptedServer server;
            server.setScript(0, steps);
            if (!connectAndList(server, static_cast<uint32_t>(instruments))) {
                std::fprintf(stderr, "the server's %d instruments were not listed\n", instruments);
                std::exit(1);
            }
            Instructions::Span span(spanName(instruments));
            morvak_hw_fini();
            if (Instructions::planted("network_fini"))
                Instructions::burnInstructions(static_cast<uint64_t>(kPlantedPerInstrument * instruments));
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
    ->Repetitions(kRepetitions);

// A linear fini grows as fast per instrument from 500 to 1,000 as from none to 500; this bound
// fails a growth per instrument that has doubled (a part quadratic in the instruments as large at
// 500 as the linear part). The counts vary by a few thousand instructions from fini to fini (a
// thread that wakes once more), a few instructions an instrument over 500 instruments.
constexpr double kGrowthLimit = 2.0;
// The growth per instrument over 500 instruments within that spread of none.
constexpr double kLowerFloor = 20;
// The fini's instructions per listed instrument from none to 1,000 listed, at most: 9,939 counted
// here on 17 December 2026 (89,293, 5,062,832 and 10,027,877 instructions at 0, 500 and 1,000
// listed); the bound, 1.25 x that, fails a fini that spends kPlantedPerInstrument (4,000) more an
// instrument. The CPU time per instrument it replaces, bound 8 us, was 1.5 us on a quiet machine,
// 8.25 us at a load of 25 to 38 with no fault.
constexpr double kPerInstrumentBound = 12500;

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
        if (cpu[0] > 0 && cpu[2] > 0 && cpu[3] > 0)
            std::printf(
                "CPU growth per instrument, none to 500 and 500 to 1,000: %.2f and %.2f us; wall %.2f "
                "and %.2f us (information: both move with the load)\n",
                (cpu[2] - cpu[0]) / 500 * 1e3, (cpu[3] - cpu[2]) / 500 * 1e3, (wall[2] - wall[0]) / 500 * 1e3,
                (wall[3] - wall[2]) / 500 * 1e3);

        const Instructions::Counts counts = Instructions::countInReducedRun();
        double least[3] {};
        for (int i = 0; i < 3; ++i)
            least[i] = counts.least(spanName(kCountedSizes[i]));
        std::printf("\nfini instructions (callgrind, the whole process, least of %d) with 0, 500 and 1,000 "
                    "listed: %.0f, %.0f, %.0f\n",
                    kCountedFinis, least[0], least[1], least[2]);
        const double lower = (least[1] - least[0]) / 500;
        const double upper = (least[2] - least[1]) / 500;
        const double ratio = upper / std::max(lower, kLowerFloor);
        std::printf("growth per instrument, none to 500 and 500 to 1,000: %.0f and %.0f instructions\n",
                    lower, upper);
        // A lower growth within the counts' spread of none is taken as that spread, so that a fini
        // that grows only above 500 still fails.
        Instructions::printInstructionTarget(
            "fini: instructions' growth per instrument from 500 to 1,000 listed <= 2 x from none to 500",
            counts, least[0] > 0 ? ratio : 0.0, kGrowthLimit);
        const double perInstrument = (least[2] - least[0]) / 1000;
        std::printf("instructions per listed instrument, none to 1,000 listed: %.0f (bound %.0f)\n",
                    perInstrument, kPerInstrumentBound);
        Instructions::printInstructionTarget("fini: instructions per listed instrument <= "
                                                 + std::to_string(static_cast<int>(kPerInstrumentBound)),
                                             counts, least[0] > 0 ? perInstrument : 0.0, kPerInstrumentBound);
    }
};

} // namespace

int main(int argc, char** argv)
{
    morvak_nw_test_set_loopback_only(1);
    if (Instructions::inCountingRun()) {
        countingRun();
        return 0;
    }
    return runWithReporter<TargetReporter>(argc, argv);
}
