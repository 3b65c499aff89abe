// The library's own CPU time over a span of work on the simulated bus, per transfer the span moved:
// the process's CPU time less what the bus account says the simulator spent (serving the transfers
// and on its own threads). Load stretches a wall time (a thread waits for a core) but not this:
// beside a wall ratio it tells a regression of the library from a busy machine. The wake-ups
// (voluntary context switches of the whole process, the simulator's pacing of the modelled time
// among them) are shown beside it.
#pragma once

#include "instructions.h"
#include "run_with_reporter.h"

#include "simbus.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

struct LibraryCpu {
    double cpuSeconds = 0;
    double simulatorSeconds = 0;
    double wakeups = 0;
    double transfers = 0;

    // A reading at one moment; a span is added as the difference of two.
    struct Reading {
        ProcessUsage process;
        UsbSim::BusAccount account;
    };
    static Reading now(const UsbSim::SimBus& bus) { return {ProcessUsage::now(), bus.account()}; }

    void add(const Reading& start, const Reading& end)
    {
        const UsbSim::BusAccount span = end.account - start.account;
        const ProcessUsage used = end.process - start.process;
        cpuSeconds += used.cpuSeconds - std::chrono::duration<double>(span.cpuTime).count();
        simulatorSeconds += std::chrono::duration<double>(span.cpuTime).count();
        wakeups += used.wakeups;
        transfers += static_cast<double>(span.totalTransfers());
    }

    // The counters a reporter judges (medianCounter over repetitions): library CPU microseconds
    // and wake-ups per transfer.
    void report(benchmark::State& state) const
    {
        const double n = std::max(transfers, 1.0);
        state.counters["lib_cpu_us_per_transfer"] = cpuSeconds * 1e6 / n;
        state.counters["sim_cpu_us_per_transfer"] = simulatorSeconds * 1e6 / n;
        state.counters["wakeups_per_transfer"] = wakeups / n;
        state.counters["transfers_per_iteration"]
            = transfers / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    }
};

// The figure and its Target line beside a wall ratio: `cpuUs` and `wakeups` per transfer (medians
// of the repetitions), judged against `boundUs`, a bound set from measured figures with a margin.
inline void printLibraryCpuTarget(const std::string& what, double cpuUs, double wakeups, double boundUs)
{
    std::printf("%s: library CPU %.2f us per transfer, %.2f wake-ups per transfer (medians)\n", what.c_str(),
                cpuUs, wakeups);
    printTarget(what + ", library CPU <= " + std::to_string(static_cast<int>(boundUs)) + " us per transfer",
                cpuUs > 0 && cpuUs <= boundUs, cpuUs);
}

// ---- the same figure in instructions ----
// The library's CPU time per transfer moves with the machine's load (caches and cores shared with
// other programs); the instructions per transfer do not. A counting run under callgrind
// (instructions.h) counts the process's instructions over a span of work, every thread's: the
// library's and the simulated device's serving of each transfer together (the simulator's part is
// the same for the same transfers, so a change in the count is the library's), divided by the
// span's transfers.

// A span of library work in the counting run, `name` its name; its transfers are noted beside it.
// `planted` names a fault (MORVAK_BENCH_PLANT) that spends `plantedPerTransfer` instructions more
// a transfer inside the span.
class LibrarySpan {
public:
    LibrarySpan(const std::string& name, const UsbSim::SimBus& bus, const char* planted = nullptr,
                double plantedPerTransfer = 0)
        : m_name(name), m_bus(bus), m_start(bus.account().totalTransfers()), m_span(name),
          m_planted(planted && Instructions::planted(planted)), m_plantedPerTransfer(plantedPerTransfer)
    {
    }
    ~LibrarySpan()
    {
        if (m_planted) {
            // The transfers are read before the fault's work, which is the span's all the same.
            const double moved = static_cast<double>(m_bus.account().totalTransfers() - m_start);
            Instructions::burnInstructions(static_cast<uint64_t>(moved * m_plantedPerTransfer));
        }
        m_span.end();
        Instructions::note("transfers/" + m_name,
                           static_cast<double>(m_bus.account().totalTransfers() - m_start));
    }
    LibrarySpan(const LibrarySpan&) = delete;
    LibrarySpan& operator=(const LibrarySpan&) = delete;

private:
    std::string m_name;
    const UsbSim::SimBus& m_bus;
    uint64_t m_start;
    Instructions::Span m_span;
    bool m_planted;
    double m_plantedPerTransfer;
};

// The span's instructions per transfer (the least of its spans), 0 where it did not run.
inline double libraryInstructionsPerTransfer(const Instructions::Counts& counts, const std::string& name)
{
    const double transfers = counts.noted("transfers/" + name);
    return transfers > 0 ? counts.least(name) / transfers : 0.0;
}

inline constexpr double kStatedInstructionsPerSecond = Instructions::kStatedPerSecond;

// A wall as load does not change it: less the time the thread that carries the work (its
// transfers are synchronous) waited for a core, and with the library's CPU time (which load
// stretches: caches and cores shared) replaced by the counted instructions at the stated rate (the
// simulator's among them: a little more than the library's). What is left beside the modelled time
// is the library's work at that rate and every wait it makes of its own.
inline double wallAsStated(double wallSeconds, double queuedSeconds, double libraryCpuSeconds,
                           double instructions)
{
    return wallSeconds - queuedSeconds - libraryCpuSeconds + instructions / kStatedInstructionsPerSecond;
}

// The figure and its Target line: at most `bound` instructions per transfer.
inline void printLibraryInstructionTarget(const std::string& what, const Instructions::Counts& counts,
                                          const std::string& name, double bound)
{
    const double perTransfer = libraryInstructionsPerTransfer(counts, name);
    std::printf("%s: instructions per transfer %.0f over %.0f transfers (callgrind, the library's and the "
                "simulator's together; bound %.0f)\n",
                what.c_str(), perTransfer, counts.noted("transfers/" + name), bound);
    Instructions::printInstructionTarget(
        what + ", instructions per transfer <= " + std::to_string(static_cast<long long>(bound)), counts,
        perTransfer, bound);
}
