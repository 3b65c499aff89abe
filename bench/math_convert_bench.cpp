// Conversion of raw samples to float (libmorvak-m) beside memcpy of the same destination
// bytes, measured in the same run. Bytes per second count the float destination bytes for
// both, so the ratio says how close a conversion comes to merely writing its output.
// After the runs a table of the ratios is printed.
#include "morvak_m.h"

#include "run_with_reporter.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Both sizes count samples, not bytes: as float output they come to 8,400 and 4,194,304 bytes. The
// registrations and the summary share them, so the looked-up run names follow a change here.
constexpr int64_t kSmall = 2100;
constexpr int64_t kLarge = 1048576;

// The sample type picks the library call at compile time, and any type other than uint8_t and
// int16_t falls to the double branch. The library's status is passed through, and BM_Convert takes
// nonzero as failure.
template <typename S>
uint32_t convert(const S* s, float* d, uint64_t n)
{
    if constexpr (std::is_same_v<S, uint8_t>)
        return morvak_m_convert_u8f32(s, d, n, 0.0078125f, -1.0f);
    else if constexpr (std::is_same_v<S, int16_t>)
        return morvak_m_convert_i16f32(s, d, n, 0.0003125f, 0.25f);
    else
        return morvak_m_convert_f64f32(s, d, n, 1.0f, 0.0f);
}

template <typename S>
void BM_Convert(benchmark::State& state)
{
    const auto n = static_cast<size_t>(state.range(0));
    std::vector<S> source(n);
    // The cast wraps the products into the narrow types: for uint8_t, i = 1 gives 7919 mod 256 =
    // 239 and i = 2 gives 222. Doubles hold the products unwrapped.
    for (size_t i = 0; i < n; ++i)
        source[i] = static_cast<S>(i * 7919u);
    std::vector<float> destination(n, 1.0f);
    for (auto _ : state) {
        if (convert(source.data(), destination.data(), n) != 0)
            state.SkipWithError("conversion failed");
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations())
                            * static_cast<int64_t>(n * sizeof(float)));
}

void BM_Memcpy(benchmark::State& state)
{
    // The argument is a sample count here too, so equal arguments mean equal output bytes in both
    // benchmarks.
    const auto bytes = static_cast<size_t>(state.range(0)) * sizeof(float);
    std::vector<char> source(bytes, 1);
    std::vector<char> destination(bytes, 2);
    for (auto _ : state) {
        std::memcpy(destination.data(), source.data(), bytes);
        // Nothing reads the destination, so without this pair the compiler could drop the copy as
        // dead work.
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

BENCHMARK(BM_Memcpy)->Arg(kSmall)->Arg(kLarge);
// The summary finds runs by this name plus the argument, as in "BM_Convert_u8f32/2100", so a
// rename must be made in RatioReporter as well.
BENCHMARK(BM_Convert<uint8_t>)->Name("BM_Convert_u8f32")->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_Convert<int16_t>)->Name("BM_Convert_i16f32")->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_Convert<double>)->Name("BM_Convert_f64f32")->Arg(kSmall)->Arg(kLarge);

// Console output as usual, plus the ratio of every conversion to memcpy of its size.
class RatioReporter : public CollectingReporter {
    void printSummary() override
    {
        std::printf("\nRatio to memcpy of the same destination bytes (1.00 = as fast as memcpy):\n");
        for (const char* name : {"BM_Convert_u8f32", "BM_Convert_i16f32", "BM_Convert_f64f32"}) {
            for (int64_t n : {kSmall, kLarge}) {
                const std::string size = std::to_string(n);
                const double convert = counter(std::string(name) + "/" + size, "bytes_per_second");
                const double copy = counter("BM_Memcpy/" + size, "bytes_per_second");
                // A pair without two positive rates gets no row, which also keeps zero out of the
                // divisor.
                if (copy > 0 && convert > 0)
                    std::printf("  %-18s %8s samples: %5.2f\n", name, size.c_str(), convert / copy);
            }
        }
        const double i16 = counter("BM_Convert_i16f32/" + std::to_string(kLarge), "bytes_per_second");
        const double copy = counter("BM_Memcpy/" + std::to_string(kLarge), "bytes_per_second");
        if (copy > 0 && i16 > 0) {
            const double ratio = i16 / copy;
            // The unrounded ratio decides, so 0.597 misses the target though it prints as 0.60.
            // The verdict is only printed.
            if (ratio >= 0.60)
                std::printf("Target (int16, %lld samples, >= 0.60): met\n", static_cast<long long>(kLarge));
            else
                std::printf("Target (int16, %lld samples, >= 0.60): not met (%.2f)\n",
                            static_cast<long long>(kLarge), ratio);
        }
    }
};

} // namespace

int main(int argc, char** argv)
{
    return runWithReporter<RatioReporter>(argc, argv);
}
