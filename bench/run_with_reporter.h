// The main body shared by the benchmark programs whose reporter prints their targets once every
// run is in: parse the options, optionally register run-time benchmarks, run, shut down; and the
// line that reports one target.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

// "Target (<what>): met", or "Target (<what>): not met (<value>)" with the figure the target was
// judged by at `decimals` places.
inline void printTarget(const std::string& what, bool met, double value, int decimals = 2)
{
    if (met)
        std::printf("Target (%s): met\n", what.c_str());
    else
        std::printf("Target (%s): not met (%.*f)\n", what.c_str(), decimals, value);
}

template <class Reporter>
int runWithReporter(int argc, char** argv, void (*beforeRuns)() = nullptr)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (beforeRuns)
        beforeRuns();
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
