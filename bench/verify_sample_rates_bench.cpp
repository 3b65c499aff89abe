// verifySampleRates of every family's Verify twin over 100,000 requested rates (log-spaced
// from 1 Hz to 2 GHz), beside a plain clamp of the same rates to the capability limits in
// the same run. Both copy the requests into the working array first. The counter
// per_rate is the time per requested rate.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "declared_families.h"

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

// A declared family's product, and the mode and resolution its rates are verified in.
struct Family {
    const char* family;
    uint32_t productId;
    std::size_t channels;
    int32_t mode;
    uint8_t resolution;
};

const std::vector<Family>& benchFamilies()
{
    static const std::vector<Family> families = TestFamilies::coveringEveryFamily(
        std::vector<Family> {
            {"QJ2", 13, 2, 1, 12},
            {"QJ9", 15, 4, 1, 12},
            {"QP2", 18, 1, 1, 10},
            {"QJ6", 22, 2, 1, 8},
            {"QJ3", 24, 4, 1, 8},
            {"QT960", 19, 1, 0, 16},
        },
        [](const Family& f) { return f.family; });
    return families;
}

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
    const FamilyDeclaration& family = TestFamilies::declaredFamily(f.family);
    family.buildCapabilities(caps, f.productId);
    const auto verify = family.createVerify(&caps, f.productId);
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

} // namespace

int main(int argc, char** argv)
{
    benchmark::RegisterBenchmark("BM_PlainClamp", BM_PlainClamp);
    for (const Family& f : benchFamilies())
        benchmark::RegisterBenchmark((std::string("BM_Verify") + f.family).c_str(),
                                     [f](benchmark::State& state) { verifyFamily(state, f); });
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
