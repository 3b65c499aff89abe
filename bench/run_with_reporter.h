// The main body shared by the benchmark programs whose reporter prints their targets once every
// run is in: parse the options, optionally register run-time benchmarks, run, shut down; the
// reporter base that keeps every run's figures for that summary; and the line that reports one
// target.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <sys/resource.h>

// "Target (<what>): met", or "Target (<what>): not met (<value>)" with the figure the target was
// judged by at `decimals` places.
inline void printTarget(const std::string& what, bool met, double value, int decimals = 2)
{
    if (met)
        std::printf("Target (%s): met\n", what.c_str());
    else
        std::printf("Target (%s): not met (%.*f)\n", what.c_str(), decimals, value);
}

// The calling thread's CPU time in seconds.
inline double threadCpuSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The time the calling thread has spent ready to run but waiting for a core, in seconds (the
// scheduler's account, /proc/thread-self/schedstat: run time, run-queue wait, time slices); 0 where
// it cannot be read. On a loaded machine a wall stretches by such waits, the oversleeps of a
// sleeping thread among them (its wake-up comes, the core does not): a wall less the waits of the
// thread that carries the work is what the work took when it had a core, the figure a wall rule
// of work done on one thread (synchronous transfers) is judged on.
inline double threadQueueWaitSeconds()
{
    std::FILE* file = std::fopen("/proc/thread-self/schedstat", "r");
    if (!file)
        return 0.0;
    unsigned long long running = 0, waiting = 0;
    const bool read = std::fscanf(file, "%llu %llu", &running, &waiting) == 2;
    std::fclose(file);
    return read ? static_cast<double>(waiting) * 1e-9 : 0.0;
}

// What the whole process has used so far, every thread together (those already ended too): CPU time
// and voluntary context switches. A voluntary switch is a thread going to sleep to wait for
// something, so their count is the wake-ups the work needed; neither figure grows because other
// programs share the cores (the time a thread waits for a core is not its CPU time, and a thread
// taken off its core by another is an involuntary switch). A span is the difference of two
// readings.
struct ProcessUsage {
    double cpuSeconds = 0;
    double wakeups = 0;

    static ProcessUsage now()
    {
        timespec cpu {};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
        rusage usage {};
        getrusage(RUSAGE_SELF, &usage);
        return {static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) * 1e-9,
                static_cast<double>(usage.ru_nvcsw)};
    }
    ProcessUsage operator-(const ProcessUsage& earlier) const
    {
        return {cpuSeconds - earlier.cpuSeconds, wakeups - earlier.wakeups};
    }
    ProcessUsage& operator+=(const ProcessUsage& span)
    {
        cpuSeconds += span.cpuSeconds;
        wakeups += span.wakeups;
        return *this;
    }
};

// A piece of work and its baseline timed in turn inside the same iterations of one benchmark, each
// on the thread's CPU clock. Load on a shared machine comes and goes: two benchmarks run one after
// the other may each meet a different share of the caches and cores, while the two halves of one
// iteration meet the same. Their order changes every iteration, so that neither always finds
// the caches as the other left them. report() sets the counters work_cpu_s and baseline_cpu_s
// (seconds per iteration); a reporter judges the median of their ratio over repetitions
// (CollectingReporter::medianCounterRatio).
class PairedCpu {
public:
    template <class Work, class Baseline>
    void run(Work&& work, Baseline&& baseline)
    {
        if (m_baselineFirst) {
            m_baseline += timed(baseline);
            m_work += timed(work);
        } else {
            m_work += timed(work);
            m_baseline += timed(baseline);
        }
        m_baselineFirst = !m_baselineFirst;
    }
    void report(benchmark::State& state) const
    {
        const auto n = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
        state.counters["work_cpu_s"] = m_work / n;
        state.counters["baseline_cpu_s"] = m_baseline / n;
    }

private:
    template <class F>
    static double timed(F& f)
    {
        const double start = threadCpuSeconds();
        f();
        return threadCpuSeconds() - start;
    }

    double m_work = 0;
    double m_baseline = 0;
    bool m_baselineFirst = true;
};

// The console output as usual, and beside it every completed iteration run (no errored runs, no
// aggregates, none without iterations) under its benchmark name: its counters' final values (rates
// already divided by the time) and its times per iteration. Once every run is in, the subclass
// prints its figures and Target lines in printSummary(), below the console table.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    struct Recorded {
        std::map<std::string, double> counters;
        double cpuSecondsPerIteration = 0;   // summed over the run's threads
        double realSecondsPerIteration = 0;  // the manual time where the benchmark reports its own
        std::vector<double> realRepetitions; // every repetition's real seconds per iteration
        std::vector<double> cpuRepetitions;  // and its CPU seconds per iteration
        std::map<std::string, std::vector<double>> counterRepetitions; // every repetition's counters
    };

    void ReportRuns(const std::vector<Run>& runs) final
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration || run.iterations == 0)
                continue;
            Recorded& recorded = m_runs[run.benchmark_name()];
            for (const auto& [key, counter] : run.counters) {
                recorded.counters[key] = counter.value;
                recorded.counterRepetitions[key].push_back(counter.value);
            }
            const auto iterations = static_cast<double>(run.iterations);
            recorded.cpuSecondsPerIteration = run.cpu_accumulated_time / iterations;
            recorded.realSecondsPerIteration = run.real_accumulated_time / iterations;
            recorded.realRepetitions.push_back(recorded.realSecondsPerIteration);
            recorded.cpuRepetitions.push_back(recorded.cpuSecondsPerIteration);
        }
    }

    void Finalize() final
    {
        ConsoleReporter::Finalize();
        printSummary();
    }

protected:
    virtual void printSummary() = 0;

    // Every recorded run, ordered by name.
    const std::map<std::string, Recorded>& runs() const { return m_runs; }

    bool has(const std::string& name) const { return m_runs.count(name) != 0; }

    // The run's counter `key`, 0 where the run or its counter is missing.
    double counter(const std::string& name, const std::string& key) const
    {
        const auto run = m_runs.find(name);
        if (run == m_runs.end())
            return 0.0;
        const auto it = run->second.counters.find(key);
        return it == run->second.counters.end() ? 0.0 : it->second;
    }

    // Seconds per iteration, 0 where the run is missing.
    double cpuSecondsPerIteration(const std::string& name) const
    {
        const auto run = m_runs.find(name);
        return run == m_runs.end() ? 0.0 : run->second.cpuSecondsPerIteration;
    }

    double realSecondsPerIteration(const std::string& name) const
    {
        const auto run = m_runs.find(name);
        return run == m_runs.end() ? 0.0 : run->second.realSecondsPerIteration;
    }

    // The median over the run's repetitions (a ratio that load flips is judged on it); 0 where the
    // run is missing.
    double medianRealSecondsPerIteration(const std::string& name) const
    {
        const auto run = m_runs.find(name);
        return run == m_runs.end() ? 0.0 : median(run->second.realRepetitions);
    }

    double medianCpuSecondsPerIteration(const std::string& name) const
    {
        const auto run = m_runs.find(name);
        return run == m_runs.end() ? 0.0 : median(run->second.cpuRepetitions);
    }

    // The median over the run's repetitions of counter `key`, 0 where the run or counter is missing.
    double medianCounter(const std::string& name, const std::string& key) const
    {
        const auto run = m_runs.find(name);
        if (run == m_runs.end())
            return 0.0;
        const auto it = run->second.counterRepetitions.find(key);
        return it == run->second.counterRepetitions.end() ? 0.0 : median(it->second);
    }

    // The median over the run's repetitions of counter `numerator` / counter `denominator` (each
    // repetition's own ratio); 0 where the run or a counter is missing.
    double medianCounterRatio(const std::string& name, const std::string& numerator,
                              const std::string& denominator) const
    {
        const auto run = m_runs.find(name);
        if (run == m_runs.end())
            return 0.0;
        const auto top = run->second.counterRepetitions.find(numerator);
        const auto bottom = run->second.counterRepetitions.find(denominator);
        if (top == run->second.counterRepetitions.end() || bottom == run->second.counterRepetitions.end())
            return 0.0;
        std::vector<double> ratios;
        for (size_t i = 0; i < top->second.size() && i < bottom->second.size(); ++i)
            if (bottom->second[i] > 0)
                ratios.push_back(top->second[i] / bottom->second[i]);
        return median(ratios);
    }

    // The median of repetitions' figures, 0 for none.
    static double median(std::vector<double> times)
    {
        if (times.empty())
            return 0.0;
        std::sort(times.begin(), times.end());
        const size_t n = times.size();
        return n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2.0;
    }

private:
    std::map<std::string, Recorded> m_runs;
};

// Takes `flag` (for example "--long") out of the command line, so that Google Benchmark does not
// refuse it, and says whether it was there. The programs whose whole run would take minutes run a
// shorter form by default (fewer repetitions, smaller sizes) and the long form with --long; both
// print the same Target lines.
inline bool takeFlag(int& argc, char** argv, const char* flag)
{
    bool found = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == flag)
            found = true;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
    return found;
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
