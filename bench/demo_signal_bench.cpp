// DemoSignalGenerator::generate in samples per second for one channel, for sine, square,
// triangle, pattern and two recorded signals, noise off and on, in 8-bit and float raw
// formats, beside morvak_m_set_f32 over a buffer of the same sample count, the two timed in turn
// inside every iteration on the thread's CPU clock so that the load of a shared machine meets
// both alike (medians of five repetitions).
// Buffers hold 100,000 samples, the demo oscilloscope's trigger-search chunk. The signal runs
// at the highest demo sample rate (1 GS/s) with the default demo frequency there (400 kHz).
// After the runs the program prints the rates and the two goals: the noiseless sine at
// least a quarter of the plain fill's rate, and every fill faster than 1 GS/s.
// libmorvak-m's loops are chosen by the processor (x86-64-v4 with AVX-512, else x86-64-v3 with
// AVX2); the program says which library and which clones ran. On a processor with AVX-512 the
// x86-64-v3 figures come from the build's library without the v4 clones:
//   LD_LIBRARY_PATH=<build>/lib/x86-64-v3 bench_demo_signal
#include "drivers/demo/signal_generator_demo.h"
#include "morvak_m.h"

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

struct Signal {
    const char* name;
    int32_t number;
};
const Signal kSignals[]
    = {{"sine", 1}, {"square", 3}, {"triangle", 2}, {"pattern", 5}, {"serial", 200}, {"bus", 100}};

template <typename T>
void BM_Generate(benchmark::State& state, int32_t signal, bool noise)
{
    Morvak::Demo::DemoSignalGenerator g;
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
        if (plain <= 0 || slowest.empty())
            return;
        for (const char* format : {"u8", "f32"}) {
            const double ratio = share[benchName(kSignals[0], format, false)];
            std::printf("Sine without noise (%s) / morvak_m_set_f32: %.2f\n", format, ratio);
            if (ratio >= 0.25)
                std::printf("Target (sine without noise, %s, >= 25%% of morvak_m_set_f32 samples/s): met\n",
                            format);
            else
                std::printf("Target (sine without noise, %s, >= 25%% of morvak_m_set_f32 samples/s): not met "
                            "(%.2f)\n",
                            format, ratio);
        }
        const double margin = slowestRate / kTopDemoRate;
        std::printf("Slowest fill: %s at %.0f MS/s, %.2fx the highest demo sample rate (1000 MS/s)\n",
                    slowest.c_str(), slowestRate / 1e6, margin);
        if (margin > 1.0)
            std::printf("Target (every fill faster than the highest demo sample rate): met\n");
        else
            std::printf("Target (every fill faster than the highest demo sample rate): not met (%.2f)\n",
                        margin);
    }
};

} // namespace

int main(int argc, char** argv)
{
    return runWithReporter<TargetReporter>(argc, argv, registerAll);
}
