// The USB simulator's acquisition kit:
// - one sweep point: the generator's sine (1 kHz), CH1 directly and CH2 through the RC low-pass,
//   both channels' front ends (8-bit codes), the trigger on the generator's new period and the
//   fill of the circular sample memory, 2 x 2,100 samples; beside plain synthesis of the same
//   2 x 2,100 samples as codes with libmorvak-m's waveform function (CH2 at the network's gain
//   and phase computed once). Target: the kit point takes at most 3x the plain synthesis.
// - the kit's fill of 2 x 1 Mi samples, reported in MS/s (samples of both channels per second).
// - the trigger engine's search for an edge one second after the arming at 200 MS/s (2 x 10^8
//   samples of a 0.5 Hz square, looked at in the bounded looks a board spreads over its bus
//   clock), beside a plain loop that renders the same samples with the same signal source and
//   scans them for the edge, the two timed in turn inside every iteration on the thread's CPU
//   clock (medians of five repetitions). Target: the search takes at most 1.5x the plain loop.
#include "kit/acquisition.h"
#include "morvak_m.h"

#include "run_with_reporter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr uint64_t kPointSamples = 2100;
constexpr uint64_t kFillSamples = uint64_t {1} << 20;
constexpr double kFrequency = 1000.0;
constexpr double kSampleRate = kFrequency * 100.0; // 21 periods in a point
constexpr double kTargetRatio = 3.0;
constexpr double kSearchRate = 2e8;
constexpr uint64_t kSearchSamples = 200000000; // one second at kSearchRate
constexpr double kSearchTargetRatio = 1.5;
constexpr size_t kPlainChunk = 4096;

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

// A square low from the arming (t = 0) until its rising edge one second later.
UsbSim::SignalSpec secondSquare()
{
    UsbSim::SignalSpec spec;
    spec.shape = UsbSim::Waveform::Square;
    spec.frequency = 0.5;
    spec.phase = std::numbers::pi;
    return spec;
}

// The engine's search, look by look as a board's bus clock runs them: the edge's sample (0 when
// none was found) and the looks it took.
std::pair<uint64_t, uint64_t> engineSearch(UsbSim::AcquisitionKit& kit, UsbSim::TriggerEngine& engine)
{
    engine.arm(kit, nullptr, 0.0, kSearchRate);
    uint64_t looks = 0;
    while (!engine.look(kit, nullptr).complete && engine.nextLook())
        ++looks;
    const auto& found = engine.acquisition();
    if (!found.complete)
        return {0, looks + 1};
    return {static_cast<uint64_t>(std::llround(found.segments.front().triggerTime * kSearchRate)), looks + 1};
}

// The plain loop: the same samples from the same source, scanned for the first rising crossing of 0.
uint64_t plainSearch(UsbSim::SignalSource& source, std::vector<float>& chunk)
{
    bool low = false;
    for (uint64_t s = 0; s < 2 * kSearchSamples; s += kPlainChunk) {
        const double dt = 1.0 / kSearchRate;
        source.render(nullptr, double(s) * dt, dt, chunk.data(), kPlainChunk);
        for (size_t i = 0; i < kPlainChunk; ++i) {
            if (chunk[i] < 0.0f)
                low = true;
            else if (low)
                return s + i;
        }
    }
    return 0;
}

void BM_SecondSearch(benchmark::State& state)
{
    UsbSim::AcquisitionKit kit(1);
    kit.setInput(0, secondSquare());
    UsbSim::TriggerEngine engine;
    UsbSim::TriggerSettings ts;
    ts.recordLength = 1;
    ts.preSamples = 0;
    engine.configure(ts);
    UsbSim::SignalSource source(secondSquare());
    std::vector<float> chunk(kPlainChunk);
    PairedCpu paired;
    uint64_t looks = 0;
    for (auto _ : state) {
        paired.run(
            [&] {
                const auto [edge, n] = engineSearch(kit, engine);
                looks = n;
                if (edge < kSearchSamples || edge > kSearchSamples + 1)
                    state.SkipWithError("the search did not find the edge at one second");
            },
            [&] {
                const uint64_t edge = plainSearch(source, chunk);
                if (edge < kSearchSamples || edge > kSearchSamples + 1)
                    state.SkipWithError("the plain loop did not find the edge at one second");
            });
    }
    paired.report(state);
    state.counters["looks"] = double(looks);
}

BENCHMARK(BM_PlainSynthesis)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KitPoint)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KitFill)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SecondSearch)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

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
        const std::string search = "BM_SecondSearch/iterations:1/repeats:5";
        const double work = medianCounter(search, "work_cpu_s");
        const double plainLoop = medianCounter(search, "baseline_cpu_s");
        if (work > 0 && plainLoop > 0) {
            const double ratio = medianCounterRatio(search, "work_cpu_s", "baseline_cpu_s");
            std::printf("Search for an edge one second on at 200 MS/s: %.0f ms CPU (%.0f MS/s) in %.0f looks "
                        "of at most "
                        "%llu samples (%.2f ms CPU a look); plain loop over the same samples: %.0f ms "
                        "(medians of 5)\n",
                        work * 1e3, double(kSearchSamples) / work / 1e6, counter(search, "looks"),
                        static_cast<unsigned long long>(UsbSim::TriggerEngine::kLookSamples),
                        work * 1e3 / std::max(counter(search, "looks"), 1.0), plainLoop * 1e3);
            std::printf("Search / plain loop: %.2f\n", ratio);
            printTarget("one-second search <= 1.5x the plain loop", ratio <= kSearchTargetRatio, ratio);
        }
    }
};

} // namespace

int main(int argc, char** argv)
{
    return runWithReporter<KitReporter>(argc, argv);
}
