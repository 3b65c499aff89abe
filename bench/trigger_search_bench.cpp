// libmorvak-m trigger searches over 1,048,576 samples that hold no trigger, beside a
// vectorised scan that compares every sample of the same bytes with one threshold (what
// memchr does for bytes), the two timed in turn inside every iteration on the thread's CPU
// clock, so that the load of a shared machine meets both alike. After the runs every search's
// share of the scan's rate is printed (median of five repetitions), with the goal for the edge
// and window searches.
#include "morvak_m_trigger_table.h"

#include "run_with_reporter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

namespace {

constexpr uint64_t kSamples = 1048576;

// The baseline: does any sample exceed the threshold? One compare per sample, OR-reduced,
// no early exit, so the compiler vectorises it to the full vector width.
template <typename T>
__attribute__((noinline)) bool anyAbove(const T* __restrict samples, uint64_t count, T threshold)
{
    using M = std::conditional_t<std::is_same_v<T, float>, uint32_t, T>;
    M any = 0;
    for (uint64_t i = 0; i < count; ++i)
        any |= static_cast<M>(samples[i] > threshold);
    return any != 0;
}

// Samples cycling through [lo, hi], so no search sees constant data.
template <typename T>
std::vector<T> band(double lo, double hi)
{
    std::vector<T> v(kSamples);
    const auto span = static_cast<uint64_t>(hi - lo) + 1;
    for (uint64_t i = 0; i < kSamples; ++i)
        v[i] = static_cast<T>(lo + static_cast<double>((i * 7) % span));
    return v;
}

using namespace MorvakTrigger;

// Each search's arguments: levels 60 and 40, arms at 70/30 (enter) or 55/45 (exit), pulse
// widths "longer than 10 samples".
template <typename T>
Arguments<T> arguments(Kind kind)
{
    switch (kind) {
    case EDGE_RISING:
        return {{40, 60}, 0, 0, 0};
    case WINDOW_ENTER:
        return {{70, 60, 30, 40}, 0, 0, 0};
    case WINDOW_EXIT:
        return {{55, 60, 45, 40}, 0, 0, 0};
    case PULSE_WIDTH_POSITIVE:
    case PULSE_WIDTH_NEGATIVE:
        return {{60, 40}, 2, 10, 0};
    default:
        return {{60, 40}, 0, 0, 0};
    }
}

// Samples with no trigger for the kind's thresholds (60 and 40, arms at 70/30 or 55/45):
// each search spends the whole block waiting in one phase.
template <typename T>
std::vector<T> quietSamples(Kind kind)
{
    switch (kind) {
    case WINDOW_INSIDE:
    case PULSE_WIDTH_NEGATIVE:
        return band<T>(65, 80); // above the window, or resting high
    case PULSE_WIDTH_POSITIVE:
    case RUNT_PULSE_POSITIVE:
    case RUNT_PULSE_NEGATIVE:
    case RUNT_PULSE_ANY:
        return band<T>(20, 35); // resting low
    default:
        return band<T>(45, 55); // between the levels, never armed (exit: armed, never leaving)
    }
}

template <typename T>
void BM_Search(benchmark::State& state)
{
    const auto kind = static_cast<Kind>(state.range(0));
    const auto samples = quietSamples<T>(kind);
    const Arguments<T> args = arguments<T>(kind);
    void* searchState = nullptr;
    PairedCpu paired;
    for (auto _ : state) {
        paired.run(
            [&] {
                uint64_t result = 0;
                if (search(kind, samples.data(), kSamples, args, &result, &searchState) != 0
                    || result != kSamples)
                    state.SkipWithError("search failed or found a trigger");
                benchmark::DoNotOptimize(result);
            },
            [&] { benchmark::DoNotOptimize(anyAbove<T>(samples.data(), kSamples, T(100))); });
    }
    morvak_m_state_free(&searchState);
    paired.report(state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSamples * sizeof(T)));
}

void kinds(benchmark::internal::Benchmark* b)
{
    for (uint32_t k = 0; k < KIND_COUNT; ++k)
        b->Arg(k);
}

// A fixed number of iterations, the same bytes for every type (256 MiB searched and scanned a
// repetition): with a minimum time instead the library first tries growing counts until one lasts
// it, and on a loaded machine, whose CPU time grows slowly, the 195 runs then took 100 s. These
// took 6 s at a load of 44 on 8 cores (with a minimum time: 30 s at load 16, 100 s at a higher one).
constexpr int64_t kBytesPerRepetition = int64_t(256) << 20;
template <typename T>
constexpr int64_t kIterations = kBytesPerRepetition / static_cast<int64_t>(kSamples * sizeof(T));

BENCHMARK(BM_Search<uint8_t>)
    ->Name("BM_Search_u8")
    ->Apply(kinds)
    ->Iterations(kIterations<uint8_t>)
    ->Repetitions(5);
BENCHMARK(BM_Search<uint16_t>)
    ->Name("BM_Search_u16")
    ->Apply(kinds)
    ->Iterations(kIterations<uint16_t>)
    ->Repetitions(5);
BENCHMARK(BM_Search<float>)
    ->Name("BM_Search_f32")
    ->Apply(kinds)
    ->Iterations(kIterations<float>)
    ->Repetitions(5);

class RatioReporter : public CollectingReporter {
    static std::string iterationsOf(const std::string& type)
    {
        return std::to_string(type == "u8"        ? kIterations<uint8_t>
                                  : type == "u16" ? kIterations<uint16_t>
                                                  : kIterations<float>);
    }

    void printSummary() override
    {
        std::printf("\nTrigger searches without a trigger, %llu samples: bytes/s as a share of the threshold "
                    "scan of the same bytes (1.00 = as fast as the scan; medians of 5)\n",
                    static_cast<unsigned long long>(kSamples));
        std::printf("  %-22s %6s %6s %6s\n", "search", "u8", "u16", "f32");
        double worstGoal = 1e300;
        bool complete = true;
        for (uint32_t k = 0; k < KIND_COUNT; ++k) {
            std::printf("  %-22s", NAMES[k]);
            for (const char* type : {"u8", "u16", "f32"}) {
                const std::string name = std::string("BM_Search_") + type + "/" + std::to_string(k);
                const double share
                    = medianCounterRatio(name + "/iterations:" + iterationsOf(type) + "/repeats:5",
                                         "baseline_cpu_s", "work_cpu_s");
                if (share > 0) {
                    std::printf(" %6.2f", share);
                    if (k <= WINDOW_EXIT)
                        worstGoal = std::min(worstGoal, share);
                } else {
                    std::printf(" %6s", "-");
                    if (k <= WINDOW_EXIT)
                        complete = false;
                }
            }
            std::printf("\n");
        }
        if (!complete)
            std::printf("Target (edge and window searches >= 0.50 of the threshold scan, u8/u16/f32): not "
                        "measured (run every benchmark)\n");
        else if (worstGoal >= 0.50)
            std::printf("Target (edge and window searches >= 0.50 of the threshold scan, u8/u16/f32): met\n");
        else
            std::printf(
                "Target (edge and window searches >= 0.50 of the threshold scan, u8/u16/f32): not met "
                "(%.2f)\n",
                worstGoal);
    }
};

} // namespace

int main(int argc, char** argv)
{
    return runWithReporter<RatioReporter>(argc, argv);
}
