// Raw sample buffer routines over one record of 1,048,576 samples, each beside
// a memcpy of the same bytes measured in the same run.
#include "core/samples/rawtypes.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

using namespace Morvak;

namespace {

// Measures the throughput of clamping, right-shifting and linear resampling on raw sample buffers
// against plain copies of equal size. The template helpers build a sine record before the timed
// loop, so its cost stays out of the figures, and the loop then runs one routine over whole
// buffers. Results are given as bytes per second, which lets a 16-bit case be read against the 2
// MiB copy and a float case against the 4 MiB one.
constexpr size_t SAMPLES = 1048576;
// Resampling fits a 3/4-length source to the full record.
constexpr size_t RESAMPLE_SOURCE = SAMPLES / 4 * 3;

template <typename T>
std::vector<T> wave(size_t count)
{
    std::vector<T> samples(count);
    // The argument is in radians, so one period spans about 6,283 samples and a full record holds
    // roughly 167 of them.
    for (size_t i = 0; i < count; ++i)
        samples[i] = static_cast<T>(30000.0 + 25000.0 * std::sin(static_cast<double>(i) * 0.001));
    return samples;
}

template <typename T>
void memcpyBaseline(benchmark::State& state)
{
    const std::vector<T> src = wave<T>(SAMPLES);
    // The vector zeroes its elements here, so the destination has been written once before timing
    // starts.
    std::vector<T> dst(SAMPLES);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), SAMPLES * sizeof(T));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * SAMPLES * sizeof(T)));
}

void BM_Memcpy_2MiB(benchmark::State& state)
{
    memcpyBaseline<uint16_t>(state);
}
void BM_Memcpy_4MiB(benchmark::State& state)
{
    memcpyBaseline<float>(state);
}

void BM_ClampInt16_IntegerLimits(benchmark::State& state)
{
    std::vector<int16_t> data = wave<int16_t>(SAMPLES);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            clampSamples(data.data(), DataRawType::INT16, SAMPLES, int64_t {-1000}, int64_t {31000}));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * SAMPLES * sizeof(int16_t)));
}

void BM_ClampFloat32_DoubleLimits(benchmark::State& state)
{
    // The wave swings between 5,000 and 55,000, so the limits of 10,000 and 50,000 cut both its
    // peaks and its troughs. The buffer is not refilled between iterations.
    std::vector<float> data = wave<float>(SAMPLES);
    for (auto _ : state) {
        benchmark::DoNotOptimize(clampSamples(data.data(), DataRawType::FLOAT32, SAMPLES, 10000.0, 50000.0));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * SAMPLES * sizeof(float)));
}

void BM_ShiftRightUInt16(benchmark::State& state)
{
    std::vector<uint16_t> data = wave<uint16_t>(SAMPLES);
    for (auto _ : state) {
        // The work per sample does not depend on its value, so shifting the
        // same buffer again is representative.
        benchmark::DoNotOptimize(shiftSamplesRight(data.data(), DataRawType::UINT16, SAMPLES, 1));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * SAMPLES * sizeof(uint16_t)));
}

// T sets the element size of both buffers while type tells the routine how to read them, so the
// two must agree.
template <typename T>
void resample(benchmark::State& state, DataRawType type)
{
    const std::vector<T> src = wave<T>(RESAMPLE_SOURCE);
    std::vector<T> dst(SAMPLES);
    for (auto _ : state) {
        benchmark::DoNotOptimize(resampleLinear(type, src.data(), RESAMPLE_SOURCE, dst.data(), SAMPLES));
        benchmark::ClobberMemory();
    }
    // Counts output bytes alone: for uint16_t, 2 MiB written, although only 1.5 MiB of source is
    // read.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * SAMPLES * sizeof(T)));
}

void BM_ResampleUInt16(benchmark::State& state)
{
    resample<uint16_t>(state, DataRawType::UINT16);
}
void BM_ResampleFloat32(benchmark::State& state)
{
    resample<float>(state, DataRawType::FLOAT32);
}

} // namespace

BENCHMARK(BM_Memcpy_2MiB);
BENCHMARK(BM_ClampInt16_IntegerLimits);
BENCHMARK(BM_ShiftRightUInt16);
BENCHMARK(BM_ResampleUInt16);
BENCHMARK(BM_Memcpy_4MiB);
BENCHMARK(BM_ClampFloat32_DoubleLimits);
BENCHMARK(BM_ResampleFloat32);

BENCHMARK_MAIN();
