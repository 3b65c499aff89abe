// The library's own CPU time over a span of work on the simulated bus, per transfer the span moved:
// the process's CPU time less what the bus account says the simulator spent (serving the transfers
// and on its own threads). Load stretches a wall time (a thread waits for a core) but not this:
// beside a wall ratio it tells a regression of the library from a busy machine. The wake-ups
// (voluntary context switches of the whole process, the simulator's pacing of the modelled time
// among them) are shown beside it.
#pragma once

#include "run_with_reporter.h"

#include "simbus.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

struct LibraryCpu {
    double cpuSeconds = 0;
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
        wakeups += used.wakeups;
        transfers += static_cast<double>(span.totalTransfers());
    }

    // The counters a reporter judges (medianCounter over repetitions): library CPU microseconds
    // and wake-ups per transfer.
    void report(benchmark::State& state) const
    {
        const double n = std::max(transfers, 1.0);
        state.counters["lib_cpu_us_per_transfer"] = cpuSeconds * 1e6 / n;
        state.counters["wakeups_per_transfer"] = wakeups / n;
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
