// The USB stream data path: libmorvak-m's fixed de-interleavers for 2 to 6 channels of one-
// and two-byte samples over a 4 MiB block, beside memcpy of the same bytes in the same run.
// After the runs: the ratio table and one Target line per sample size, judged on the worst
// channel count. Also post-processing (shift and clip of uint16 codes) of four channels of
// 2,100 and 10^7 samples, one pool task per channel against all four inline, which is what the
// USB oscilloscope base's inline threshold is chosen from.
#include "core/runtime/threadpooltask.h"
#include "morvak_m.h"
#include "morvak_tp.h"

#include "run_with_reporter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr size_t kBlockBytes = 4u << 20;

template <typename T>
uint32_t split(int ways, const T* s, uint64_t total, T* const* d)
{
    if constexpr (sizeof(T) == 1) {
        switch (ways) {
        case 2:
            return morvak_m_deinterleave2_u8(s, total, d[0], d[1]);
        case 3:
            return morvak_m_deinterleave3_u8(s, total, d[0], d[1], d[2]);
        case 4:
            return morvak_m_deinterleave4_u8(s, total, d[0], d[1], d[2], d[3]);
        case 5:
            return morvak_m_deinterleave5_u8(s, total, d[0], d[1], d[2], d[3], d[4]);
        default:
            return morvak_m_deinterleave6_u8(s, total, d[0], d[1], d[2], d[3], d[4], d[5]);
        }
    } else {
        switch (ways) {
        case 2:
            return morvak_m_deinterleave2_u16(s, total, d[0], d[1]);
        case 3:
            return morvak_m_deinterleave3_u16(s, total, d[0], d[1], d[2]);
        case 4:
            return morvak_m_deinterleave4_u16(s, total, d[0], d[1], d[2], d[3]);
        case 5:
            return morvak_m_deinterleave5_u16(s, total, d[0], d[1], d[2], d[3], d[4]);
        default:
            return morvak_m_deinterleave6_u16(s, total, d[0], d[1], d[2], d[3], d[4], d[5]);
        }
    }
}

template <typename T>
void BM_Deinterleave(benchmark::State& state)
{
    const int ways = static_cast<int>(state.range(0));
    const uint64_t total = kBlockBytes / sizeof(T);
    std::vector<T> source(total);
    for (uint64_t i = 0; i < total; ++i)
        source[i] = static_cast<T>(i * 7919u);
    std::vector<std::vector<T>> out(ways, std::vector<T>(total / ways + 1));
    T* d[6] = {};
    for (int c = 0; c < ways; ++c)
        d[c] = out[c].data();
    for (auto _ : state) {
        if (split<T>(ways, source.data(), total, d) != 0)
            state.SkipWithError("de-interleave failed");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBlockBytes));
}

void BM_Memcpy(benchmark::State& state)
{
    std::vector<char> source(kBlockBytes, 1), destination(kBlockBytes, 2);
    for (auto _ : state) {
        std::memcpy(destination.data(), source.data(), kBlockBytes);
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBlockBytes));
}

// Four channels of uint16 codes shifted and clipped in place, in pool tasks (range(1) = 1) or on
// this thread.
void BM_PostProcess(benchmark::State& state)
{
    const auto n = static_cast<uint64_t>(state.range(0));
    const bool pool = state.range(1) != 0;
    std::vector<std::vector<uint16_t>> channels(4, std::vector<uint16_t>(n, 0x1234));
    auto step = [](std::vector<uint16_t>& data) {
        return morvak_m_shr_clip_u16(data.data(), data.data(), data.size(), 2, 100, 4000);
    };
    using Task = Morvak::ThreadPool::TaskFunctionHelper<uint32_t, decltype(step), std::vector<uint16_t>>;
    for (auto _ : state) {
        if (pool) {
            std::vector<std::unique_ptr<Task>> tasks;
            std::vector<Morvak::ThreadPool::AbstractTask*> started;
            for (auto& channel : channels) {
                tasks.push_back(std::make_unique<Task>(step, channel));
                tasks.back()->start();
                started.push_back(tasks.back().get());
            }
            Morvak::ThreadPool::waitAll(started);
        } else {
            for (auto& channel : channels)
                step(channel);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(4 * n));
}

// The de-interleavers run right after their memcpy baseline, before the pool's threads have
// run anything that could still share the core with them.
BENCHMARK(BM_Memcpy);
BENCHMARK(BM_Deinterleave<uint8_t>)->Name("BM_Deinterleave_u8")->DenseRange(2, 6);
BENCHMARK(BM_Deinterleave<uint16_t>)->Name("BM_Deinterleave_u16")->DenseRange(2, 6);
BENCHMARK(BM_PostProcess)->ArgsProduct({{2100, 10000000}, {0, 1}})->UseRealTime();

class StreamReporter : public CollectingReporter {
    void printSummary() override
    {
        const double copy = counter("BM_Memcpy", "bytes_per_second");
        std::printf("\nDe-interleave of 4 MiB against memcpy of the same bytes (1.00 = as fast):\n");
        for (const char* type : {"u8", "u16"}) {
            double worst = 1e300;
            for (int ways = 2; ways <= 6; ++ways) {
                const double rate = counter(
                    std::string("BM_Deinterleave_") + type + "/" + std::to_string(ways), "bytes_per_second");
                if (copy > 0 && rate > 0) {
                    std::printf("  %-4s %d ways: %5.2f\n", type, ways, rate / copy);
                    worst = std::min(worst, rate / copy);
                }
            }
            if (worst < 1e300)
                printTarget(std::string("de-interleave ") + type + " vs memcpy", worst >= 0.5, worst);
        }
        std::printf(
            "\nPost-processing of 4 channels, pool tasks against inline (above 1 = the pool is faster):\n");
        for (const char* n : {"2100", "10000000"}) {
            const double inlineTime
                = realSecondsPerIteration(std::string("BM_PostProcess/") + n + "/0/real_time");
            const double poolTime
                = realSecondsPerIteration(std::string("BM_PostProcess/") + n + "/1/real_time");
            if (inlineTime > 0 && poolTime > 0)
                std::printf("  %8s samples per channel: %.2f (inline %.1f us, pool %.1f us)\n", n,
                            inlineTime / poolTime, inlineTime * 1e6, poolTime * 1e6);
        }
    }
};

} // namespace

int main(int argc, char** argv)
{
    morvak_tp_init();
    const int result = runWithReporter<StreamReporter>(argc, argv);
    morvak_tp_fini();
    return result;
}
