// The main body shared by the benchmark programs whose reporter prints their targets once every
// run is in: parse the options, optionally register run-time benchmarks, run, shut down.
#pragma once

#include <benchmark/benchmark.h>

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
