// DemoSignalGenerator::generate for one channel, for sine, square, triangle, pattern and two
// recorded signals, noise off and on, in 8-bit and float raw formats. Buffers hold 100,000
// samples, the demo oscilloscope's trigger-search chunk. The signal runs at the highest demo
// sample rate (1 GS/s) with the default demo frequency there (400 kHz).
//
// The goal is that every fill keeps up with the highest demo sample rate on the processors the
// library runs on. A rate measured here says how fast this machine was at this moment (its
// processor class, its load), not whether the fills keep up on another; so the goal is judged on
// the instructions a fill takes per sample, counted by callgrind in a reduced run of this program
// (bench/instructions.h), with the x86-64-v3 (AVX2) clones libmorvak-m's loader chooses on a
// processor without AVX-512, the slowest class the fills are built for. The bound comes from the
// rate: a core of 3 GHz that retires 2 of these instructions a cycle (vector loops of loads,
// arithmetic and stores; 2 is below what current AVX2 cores sustain on them) makes 6e9 a second,
// so a fill keeps up with 1 GS/s at 6 instructions a sample.
// Beside it, as information: each fill's samples per second on the thread's CPU clock beside
// morvak_m_set_f32 over a buffer of the same sample count, the two timed in turn inside every
// iteration (medians of five repetitions), and the library and clones that ran.
// MORVAK_BENCH_PLANT=demo_signal plants a fault of the size the rule names: 2 instructions a
// sample more in every fill (a third of the bound), spent inside the counted fill.
// On a processor with AVX-512 the rates of the x86-64-v3 clones come from the build's library
// without the v4 clones:
//   LD_LIBRARY_PATH=<build>/lib/x86-64-v3 bench_demo_signal
#include "drivers/demo/signal_generator_demo.h"
#include "morvak_m.h"

#include "instructions.h"
#include "run_with_reporter.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int64_t kSamples = 100000;
constexpr double kTopDemoRate = 1e9;
// The clock and the instructions a cycle the bound is derived at (see above), and the bound.
constexpr double kStatedClockHz = 3e9;
constexpr double kStatedIpc = 2.0;
constexpr double kInstructionsPerSampleBound = kStatedClockHz * kStatedIpc / kTopDemoRate;
// The planted fault: instructions a sample more in every fill.
constexpr double kPlantedPerSample = 2.0;

struct Signal {
    const char* name;
    int32_t number;
};
const Signal kSignals[]
    = {{"sine", 1}, {"square", 3}, {"triangle", 2}, {"pattern", 5}, {"serial", 200}, {"bus", 100}};

template <typename T>
void configure(Morvak::Demo::DemoSignalGenerator& g, int32_t signal, bool noise)
{
    if constexpr (std::is_same_v<T, float>)
        g.setRawFormat(9, 0, 0, 0);
    else
        g.setRawFormat(5, 0, 128, 255);
    g.setSampleRate(kTopDemoRate);
    g.setValueRange(-8, 8);
    g.setFrequency(2 * kTopDemoRate / 5000);
    g.setSignal(signal);
    g.setAmplitude(2.0);
    g.setOffset(1.0);
    g.setSymmetry(0.5);
    g.setPhase(0);
    g.setNoiseEnabled(noise);
}

template <typename T>
void BM_Generate(benchmark::State& state, int32_t signal, bool noise)
{
    Morvak::Demo::DemoSignalGenerator g;
    configure<T>(g, signal, noise);
    std::vector<T> buffer(kSamples);
    std::vector<float> plain(kSamples);
    PairedCpu paired;
    for (auto _ : state) {
        paired.run(
            [&] {
                benchmark::DoNotOptimize(g.generate(buffer.data(), kSamples));
                benchmark::ClobberMemory();
            },
            [&] {
                if (morvak_m_set_f32(plain.data(), kSamples, 0.25f) != 0)
                    state.SkipWithError("set failed");
                benchmark::DoNotOptimize(plain.data());
                benchmark::ClobberMemory();
            });
    }
    paired.report(state);
}

std::string benchName(const Signal& s, const char* format, bool noise)
{
    return std::string("BM_Generate/") + s.name + "/" + format + (noise ? "/noise" : "/clean");
}

// The counting run: one fill of each kind after a first one (which sets up the generator's
// state), counted alone; and morvak_m_set_f32 over as many samples.
template <typename T>
void countFill(const Signal& s, const char* format, bool noise)
{
    Morvak::Demo::DemoSignalGenerator g;
    configure<T>(g, s.number, noise);
    std::vector<T> buffer(kSamples);
    g.generate(buffer.data(), kSamples);
    Instructions::Span span(benchName(s, format, noise));
    benchmark::DoNotOptimize(g.generate(buffer.data(), kSamples));
    if (Instructions::planted("demo_signal"))
        Instructions::burnInstructions(static_cast<uint64_t>(kPlantedPerSample * kSamples));
}

void countingRun()
{
    for (const Signal& s : kSignals)
        for (bool noise : {false, true}) {
            countFill<uint8_t>(s, "u8", noise);
            countFill<float>(s, "f32", noise);
        }
    std::vector<float> plain(kSamples);
    morvak_m_set_f32(plain.data(), kSamples, 0.25f);
    Instructions::Span span("set_f32");
    morvak_m_set_f32(plain.data(), kSamples, 0.25f);
    benchmark::DoNotOptimize(plain.data());
}

constexpr double kMinTime = 0.1;
constexpr int kRepetitions = 5;
const std::string kRunSuffix = "/min_time:0.100/repeats:5";

void registerAll()
{
    for (const Signal& s : kSignals) {
        for (bool noise : {false, true}) {
            benchmark::RegisterBenchmark(
                benchName(s, "u8", noise).c_str(),
                [s, noise](benchmark::State& st) { BM_Generate<uint8_t>(st, s.number, noise); })
                ->MinTime(kMinTime)
                ->Repetitions(kRepetitions);
            benchmark::RegisterBenchmark(
                benchName(s, "f32", noise).c_str(),
                [s, noise](benchmark::State& st) { BM_Generate<float>(st, s.number, noise); })
                ->MinTime(kMinTime)
                ->Repetitions(kRepetitions);
        }
    }
}

class TargetReporter : public CollectingReporter {
    void printSummary() override
    {
        // Each fill's rate, and its share of the plain fill's measured beside it.
        std::map<std::string, double> rate, share;
        std::vector<double> plainTimes;
        for (const Signal& s : kSignals)
            for (const char* format : {"u8", "f32"})
                for (bool noise : {false, true}) {
                    const std::string name = benchName(s, format, noise);
                    const std::string run = name + kRunSuffix;
                    if (!has(run))
                        continue;
                    const double perFill = medianCounter(run, "work_cpu_s");
                    if (perFill > 0)
                        rate[name] = static_cast<double>(kSamples) / perFill;
                    share[name] = medianCounterRatio(run, "baseline_cpu_s", "work_cpu_s");
                    plainTimes.push_back(medianCounter(run, "baseline_cpu_s"));
                }
        const double plainTime = median(plainTimes);
        const double plain = plainTime > 0 ? static_cast<double>(kSamples) / plainTime : 0.0;
        Dl_info where {};
        const bool found = dladdr(reinterpret_cast<void*>(&morvak_m_set_f32), &where) != 0 && where.dli_fname;
        const std::string library = found ? where.dli_fname : "libmorvak-m (not found)";
        const bool v4 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")
            && library.find("x86-64-v3") == std::string::npos;
        std::printf("\n%s: the %s clones\n", library.c_str(),
                    v4 ? "x86-64-v4 (AVX-512)"
                       : (__builtin_cpu_supports("avx2") ? "x86-64-v3 (AVX2)" : "baseline x86-64"));
        std::printf("Samples per second per channel (MS/s), %lld samples a fill; morvak_m_set_f32: %.0f "
                    "(medians of 5)\n",
                    static_cast<long long>(kSamples), plain / 1e6);
        std::string slowest;
        double slowestRate = 0;
        for (const auto& [name, samplesPerSecond] : rate) {
            std::printf("  %-32s %9.0f MS/s  %5.2f of set_f32  %6.1fx the top demo rate\n", name.c_str(),
                        samplesPerSecond / 1e6, share[name], samplesPerSecond / kTopDemoRate);
            if (slowest.empty() || samplesPerSecond < slowestRate) {
                slowest = name;
                slowestRate = samplesPerSecond;
            }
        }
        if (plain > 0 && !slowest.empty()) {
            for (const char* format : {"u8", "f32"})
                std::printf("Sine without noise (%s) / morvak_m_set_f32 samples/s: %.2f (information)\n",
                            format, share[benchName(kSignals[0], format, false)]);
            std::printf(
                "Slowest fill here: %s at %.0f MS/s, %.2fx the highest demo sample rate (information: "
                "this machine, this load)\n",
                slowest.c_str(), slowestRate / 1e6, slowestRate / kTopDemoRate);
        }

        // The goal, on the instructions a sample of the x86-64-v3 clones.
        const Instructions::Counts counts = Instructions::countInReducedRun();
        std::printf(
            "\nInstructions a sample (callgrind, x86-64-v3 clones, %lld samples a fill); bound %.1f = "
            "%.0f GHz x %.0f instructions a cycle / %.0f GS/s:\n",
            static_cast<long long>(kSamples), kInstructionsPerSampleBound, kStatedClockHz / 1e9, kStatedIpc,
            kTopDemoRate / 1e9);
        std::string most;
        double mostPerSample = 0;
        for (const Signal& s : kSignals)
            for (const char* format : {"u8", "f32"})
                for (bool noise : {false, true}) {
                    const std::string name = benchName(s, format, noise);
                    const double perSample = counts.total(name) / static_cast<double>(kSamples);
                    std::printf("  %-32s %6.2f\n", name.c_str(), perSample);
                    if (most.empty() || perSample > mostPerSample) {
                        most = name;
                        mostPerSample = perSample;
                    }
                }
        std::printf("  %-32s %6.2f\n", "morvak_m_set_f32",
                    counts.total("set_f32") / static_cast<double>(kSamples));
        std::printf("Most instructions a sample: %s, %.2f\n", most.c_str(), mostPerSample);
        char what[160];
        std::snprintf(what, sizeof what,
                      "every fill keeps up with the highest demo sample rate: <= %.1f instructions a sample",
                      kInstructionsPerSampleBound);
        Instructions::printInstructionTarget(what, counts, mostPerSample, kInstructionsPerSampleBound);
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (Instructions::inCountingRun()) {
        countingRun();
        return 0;
    }
    return runWithReporter<TargetReporter>(argc, argv, registerAll);
}
