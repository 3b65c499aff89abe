// The USB simulator's acquisition kit:
// - one sweep point: the generator's sine (1 kHz), CH1 directly and CH2 through the RC low-pass,
//   both channels' front ends (8-bit codes), the trigger on the generator's new period and the
//   fill of the circular sample memory, 2 x 2,100 samples; beside plain synthesis of the same
//   2 x 2,100 samples as codes with libmorvak-m's waveform function (CH2 at the network's gain
//   and phase computed once). Target: the kit point takes at most 3x the plain synthesis.
// - the kit's fill of 2 x 1 Mi samples, reported in MS/s (samples of both channels per second).
#include "kit/acquisition.h"
#include "morvak_m.h"

#include "run_with_reporter.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <vector>

namespace {

constexpr uint64_t kPointSamples = 2100;
constexpr uint64_t kFillSamples = uint64_t {1} << 20;
constexpr double kFrequency = 1000.0;
constexpr double kSampleRate = kFrequency * 100.0; // 21 periods in a point
constexpr double kTargetRatio = 3.0;

struct Kit {
    UsbSim::AcquisitionKit kit;
    UsbSim::TriggerEngine engine;
    UsbSim::SampleMemory memory;

    explicit Kit(uint64_t length) : memory(2, length)
    {
        kit.network() = {UsbSim::NetworkModel::LowPass, 10000.0};
        UsbSim::SignalSpec spec;
        spec.frequency = kFrequency;
        spec.amplitude = 0.8;
        kit.generator().setSignal(spec);
        UsbSim::FrontEndSettings fe;
        fe.range = 1.0;
        kit.frontEnd(0).configure(fe);
        kit.frontEnd(1).configure(fe);
        UsbSim::TriggerSettings ts;
        ts.kind = UsbSim::TriggerKind::External;
        ts.recordLength = length;
        ts.preSamples = length / 10;
        engine.configure(ts);
    }

    // A point: the generator starts, the record is acquired; false when it did not complete.
    bool point(double now)
    {
        kit.generator().run(now);
        return engine.acquire(kit, memory, now, kSampleRate).complete;
    }
};

void BM_KitPoint(benchmark::State& state)
{
    Kit k(kPointSamples);
    double now = 0.0;
    for (auto _ : state) {
        if (!k.point(now)) {
            state.SkipWithError("the point did not complete");
            break;
        }
        benchmark::DoNotOptimize(k.memory.data(1));
        benchmark::ClobberMemory();
        now += 0.5;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 2 * kPointSamples));
}

void BM_PlainSynthesis(benchmark::State& state)
{
    std::vector<uint16_t> ch1(kPointSamples), ch2(kPointSamples);
    const UsbSim::NetworkModel network {UsbSim::NetworkModel::LowPass, 10000.0};
    const std::complex<double> h = network.response(kFrequency);
    const double period = kSampleRate / kFrequency;
    const double codesPerVolt = 128.0;
    for (auto _ : state) {
        double phase1 = 0.75; // the sine's zero crossing in the cosine's phase
        double phase2 = 0.75 + std::arg(h) / (2 * std::numbers::pi);
        phase2 -= std::floor(phase2);
        morvak_m_waveform_cosine_u16(ch1.data(), kPointSamples, period, 0.8 * codesPerVolt, 128.0, &phase1,
                                     0.5, 0, 255);
        morvak_m_waveform_cosine_u16(ch2.data(), kPointSamples, period, 0.8 * std::abs(h) * codesPerVolt,
                                     128.0, &phase2, 0.5, 0, 255);
        benchmark::DoNotOptimize(ch1.data());
        benchmark::DoNotOptimize(ch2.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 2 * kPointSamples));
}

void BM_KitFill(benchmark::State& state)
{
    Kit k(kFillSamples);
    double now = 0.0;
    for (auto _ : state) {
        if (!k.point(now)) {
            state.SkipWithError("the fill did not complete");
            break;
        }
        benchmark::DoNotOptimize(k.memory.data(1));
        benchmark::ClobberMemory();
        now += 20.0;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 2 * kFillSamples));
}

BENCHMARK(BM_PlainSynthesis)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KitPoint)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KitFill)->Unit(benchmark::kMillisecond);

class KitReporter : public CollectingReporter {
    void printSummary() override
    {
        const double kit = cpuSecondsPerIteration("BM_KitPoint");
        const double plain = cpuSecondsPerIteration("BM_PlainSynthesis");
        if (kit > 0 && plain > 0) {
            const double ratio = kit / plain;
            std::printf("\nKit point (2 x 2,100 samples) / plain synthesis of the same samples: %.2f\n",
                        ratio);
            printTarget("kit point <= 3x plain synthesis", ratio <= kTargetRatio, ratio);
        }
        const double fill = counter("BM_KitFill", "items_per_second");
        if (fill > 0)
            std::printf("Kit fill of 2 x 1 Mi samples: %.1f MS/s\n", fill / 1e6);
    }
};

} // namespace

int main(int argc, char** argv)
{
    return runWithReporter<KitReporter>(argc, argv);
}
