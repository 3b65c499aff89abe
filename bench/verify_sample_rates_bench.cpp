// verifySampleRates of every family's Verify twin over 100,000 requested rates (log-spaced
// from 1 Hz to 2 GHz), beside a plain clamp of the same rates to the capability limits in
// the same run. Both copy the requests into the working array first. The counter
// per_rate is the time per requested rate.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "drivers/families.h"

using namespace Morvak;

namespace {

constexpr std::size_t RATES = 100'000;

std::vector<double> requests()
{
    std::vector<double> rates(RATES);
    for (std::size_t i = 0; i < RATES; ++i)
        rates[i] = std::pow(10.0, 9.3 * static_cast<double>(i) / RATES);
    return rates;
}

void perRate(benchmark::State& state)
{
    // Seconds per rate, printed with its SI prefix (n for nanoseconds).
    state.counters["per_rate"]
        = benchmark::Counter(static_cast<double>(RATES),
                             benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

struct Family {
    OscilloscopeCapabilityBuilder builder;
    OscilloscopeVerifyCreator creator;
    uint32_t productId;
    std::size_t channels;
    int32_t mode;
    uint8_t resolution;
};

void BM_PlainClamp(benchmark::State& state)
{
    const std::vector<double> source = requests();
    std::vector<double> rates(RATES);
    const double lo = 1.0;
    const double hi = 5e8;
    for (auto _ : state) {
        std::memcpy(rates.data(), source.data(), RATES * sizeof(double));
        for (double& r : rates)
            r = std::clamp(r, lo, hi);
        benchmark::ClobberMemory();
    }
    perRate(state);
}

void verifyFamily(benchmark::State& state, const Family& f)
{
    OscilloscopeCapabilities caps;
    caps.channels.resize(f.channels);
    f.builder(caps, f.productId);
    const auto verify = f.creator(&caps, f.productId);
    std::vector<bool> channels(f.channels, false);
    channels[0] = true;
    const std::vector<double> source = requests();
    std::vector<double> rates(RATES);
    for (auto _ : state) {
        std::memcpy(rates.data(), source.data(), RATES * sizeof(double));
        verify->verifySampleRates(rates, f.mode, 0, f.resolution, channels);
        benchmark::ClobberMemory();
    }
    perRate(state);
}

void BM_VerifyQJ2(benchmark::State& state)
{
    verifyFamily(state, {QJ2::buildCapabilitiesQJ2, QJ2::createVerifyQJ2, 13, 2, 1, 12});
}
void BM_VerifyQJ9(benchmark::State& state)
{
    verifyFamily(state, {QJ9::buildCapabilitiesQJ9, QJ9::createVerifyQJ9, 15, 4, 1, 12});
}
void BM_VerifyQP2(benchmark::State& state)
{
    verifyFamily(state, {QP2::buildCapabilitiesQP2, QP2::createVerifyQP2, 18, 1, 1, 10});
}
void BM_VerifyQJ6(benchmark::State& state)
{
    verifyFamily(state, {QJ6::buildCapabilitiesQJ6, QJ6::createVerifyQJ6, 22, 2, 1, 8});
}
void BM_VerifyQJ3(benchmark::State& state)
{
    verifyFamily(state, {QJ3::buildCapabilitiesQJ3, QJ3::createVerifyQJ3, 24, 4, 1, 8});
}
void BM_VerifyQT960(benchmark::State& state)
{
    verifyFamily(state, {QT960::buildCapabilitiesQT960, QT960::createVerifyQT960, 19, 1, 0, 16});
}

} // namespace

BENCHMARK(BM_PlainClamp);
BENCHMARK(BM_VerifyQJ2);
BENCHMARK(BM_VerifyQJ9);
BENCHMARK(BM_VerifyQP2);
BENCHMARK(BM_VerifyQJ6);
BENCHMARK(BM_VerifyQJ3);
BENCHMARK(BM_VerifyQT960);

BENCHMARK_MAIN();
