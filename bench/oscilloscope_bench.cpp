// The oscilloscope front object's float data path (raw words lent by the instrument, auto-ranging,
// conversion to volts) for 1, 2 and 4 int16 channels, beside memcpy of the same float bytes, and
// the same path over an instrument that copies its words into the front's raw buffer. Bytes per
// second count the float bytes delivered.
//
// The goal is that a read keeps up with the fastest data any instrument delivers, on the processors
// the library runs on. A CPU time moves with the machine's load (a read against a memcpy timed beside
// it went from 0.67 to 0.58 of memcpy beside 24 CPU hogs with nothing changed), so the rules are judged
// on the instructions a read takes per sample delivered (all its channels together), counted by
// callgrind in a reduced run of this program (bench/instructions.h; the x86-64-v3 code paths). The
// bound comes from the rate: the fastest stream of any family is the QJ3's, 2e8 bytes a second, at one
// byte a sample 2e8 samples a second shared by its channels; a core of 3 GHz that retires 2 of these
// instructions a cycle (vector loops of loads, conversions and stores) makes 6e9 a second, so a read
// keeps up at 30 instructions a sample.
// Beside it, as information: the read and the memcpy timed in turn inside every iteration on the
// thread's CPU clock (PairedCpu: both meet the same load), the median of five repetitions' ratios; the
// memcpy benchmark's rates.
// MORVAK_BENCH_PLANT=oscilloscope plants a read slower by the size the rule names: 30 instructions a
// sample more in every read (in the timed reads too), spent inside the counted read.
#include "fake_hardware.h"
#include "instruments/oscilloscope.h"
#include "instruments/oscilloscopechannel.h"

#include "instructions.h"
#include "run_with_reporter.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace Morvak;

namespace {

constexpr int64_t kSmall = 2100;
constexpr int64_t kLarge = 1048576;
constexpr uint16_t kChannels = 4;
// The fastest any instrument streams, samples a second over all its channels, and the clock and
// the instructions a cycle the bound is derived at (see above).
constexpr double kTopStreamRate = 2e8;
constexpr double kStatedClockHz = 3e9;
constexpr double kStatedIpc = 2.0;
constexpr double kInstructionsPerSampleBound = kStatedClockHz * kStatedIpc / kTopStreamRate;
// The planted fault: instructions a sample more in every read, the whole bound.
constexpr double kPlantedPerSample = kInstructionsPerSampleBound;

struct Rig {
    std::shared_ptr<Fakes::FakeHardwareOscilloscope> hardware;
    std::shared_ptr<Oscilloscope> scope;

    explicit Rig(uint64_t samples)
    {
        hardware = Fakes::FakeHardwareOscilloscope::create(Fakes::fakeHardwareInfo(), kChannels);
        auto& caps = hardware->capabilities();
        caps.measureModes = 2;
        caps.resolutions = {16};
        caps.enhancedResolutions = {false};
        caps.recordLengthMax = {0, 1 << 24};
        caps.sampleRateMaxBlock = {1e8};
        caps.sampleRateMinBlock = {1.0};
        caps.segmentCountMax = 1;
        for (auto& ch : caps.channels) {
            ch.couplings = 1;
            ch.ranges[0] = {0.2, 0.4, 0.8, 2, 4};
        }
        // A sine within the 2 V range that auto-ranging leaves where it is.
        std::vector<int16_t> sine(samples);
        for (uint64_t i = 0; i < samples; ++i)
            sine[i] = static_cast<int16_t>(20000.0 * std::sin(static_cast<double>(i) * 0.01));
        for (uint16_t c = 0; c < kChannels; ++c) {
            hardware->setChannelSamples(c, DataRawType::INT16, sine);
            hardware->setRawLimits(c, static_cast<uint64_t>(int64_t {-32768}), 0, 32767, true);
        }
        scope = Oscilloscope::create(hardware);
        scope->setRecordLength(samples);
        for (uint16_t c = 0; c < kChannels; ++c)
            scope->getChannel(c)->setRange(2.0, false);
        scope->start();
    }
    ~Rig() { scope.reset(); }
};

void readData(benchmark::State& state, bool lends)
{
    const auto n = static_cast<uint64_t>(state.range(0));
    const auto channels = static_cast<uint16_t>(state.range(1));
    Rig rig(n);
    rig.hardware->setLendsRecord(lends);
    std::vector<std::vector<float>> out(channels, std::vector<float>(n, 1.0f));
    std::vector<float*> buffers;
    for (auto& o : out)
        buffers.push_back(o.data());
    const size_t bytes = n * channels * sizeof(float);
    std::vector<char> source(bytes, 1);
    std::vector<char> destination(bytes, 2);
    const bool planted = Instructions::planted("oscilloscope");
    PairedCpu paired;
    for (auto _ : state) {
        paired.run(
            [&] {
                if (rig.scope->readData(buffers.data(), channels, 0, n) != n)
                    state.SkipWithError("short read");
                if (planted)
                    Instructions::burnInstructions(static_cast<uint64_t>(kPlantedPerSample * n * channels));
                benchmark::ClobberMemory();
            },
            [&] {
                std::memcpy(destination.data(), source.data(), bytes);
                benchmark::DoNotOptimize(destination.data());
                benchmark::ClobberMemory();
            });
    }
    paired.report(state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n * channels * sizeof(float)));
}

void BM_ReadData(benchmark::State& state)
{
    readData(state, true);
}

void BM_ReadDataCopied(benchmark::State& state)
{
    readData(state, false);
}

void BM_Memcpy(benchmark::State& state)
{
    const auto bytes = static_cast<size_t>(state.range(0) * state.range(1)) * sizeof(float);
    std::vector<char> source(bytes, 1);
    std::vector<char> destination(bytes, 2);
    for (auto _ : state) {
        std::memcpy(destination.data(), source.data(), bytes);
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void sizes(benchmark::internal::Benchmark* b)
{
    for (int64_t n : {kSmall, kLarge})
        for (int64_t c : {1, 2, 4})
            b->Args({n, c});
}

std::string spanName(int64_t channels)
{
    return "readData/" + std::to_string(channels);
}

// The counting run: for each channel count, one read of kLarge samples a channel after a first one
// (which sets up the front's buffers), counted alone.
void countingRun()
{
    for (int64_t c : {1, 2, 4}) {
        const auto channels = static_cast<uint16_t>(c);
        Rig rig(kLarge);
        rig.hardware->setLendsRecord(true);
        std::vector<std::vector<float>> out(channels, std::vector<float>(kLarge, 1.0f));
        std::vector<float*> buffers;
        for (auto& o : out)
            buffers.push_back(o.data());
        rig.scope->readData(buffers.data(), channels, 0, kLarge);
        Instructions::Span span(spanName(c));
        benchmark::DoNotOptimize(rig.scope->readData(buffers.data(), channels, 0, kLarge));
        if (Instructions::planted("oscilloscope"))
            Instructions::burnInstructions(static_cast<uint64_t>(kPlantedPerSample * kLarge * c));
    }
}

BENCHMARK(BM_Memcpy)->Apply(sizes);
BENCHMARK(BM_ReadData)->Apply(sizes)->Repetitions(5);
BENCHMARK(BM_ReadDataCopied)->Apply(sizes)->Repetitions(5);

class RatioReporter : public CollectingReporter {
    void printSummary() override
    {
        std::printf("\nreadData against memcpy of the same float bytes timed beside it (1.00 = as fast as "
                    "memcpy; medians of 5; information: it moves with the load):\n");
        for (int64_t n : {kSmall, kLarge}) {
            for (int64_t c : {1, 2, 4}) {
                const std::string key = "/" + std::to_string(n) + "/" + std::to_string(c);
                const std::string read = "BM_ReadData" + key + "/repeats:5";
                if (!has(read))
                    continue;
                const double ratio = medianCounterRatio(read, "baseline_cpu_s", "work_cpu_s");
                const double copied = medianCounterRatio("BM_ReadDataCopied" + key + "/repeats:5",
                                                         "baseline_cpu_s", "work_cpu_s");
                std::printf("  %7lld samples x %lld channels: %5.2f (copying instrument: %4.2f)\n",
                            static_cast<long long>(n), static_cast<long long>(c), ratio, copied);
            }
        }

        // The goal, on the instructions a sample delivered.
        const Instructions::Counts counts = Instructions::countInReducedRun();
        std::printf("\nInstructions a sample delivered (callgrind, %lld samples a channel, all channels "
                    "together); bound %.1f = %.0f GHz x %.0f instructions a cycle / %.0f MS/s, the fastest "
                    "stream of any instrument:\n",
                    static_cast<long long>(kLarge), kInstructionsPerSampleBound, kStatedClockHz / 1e9,
                    kStatedIpc, kTopStreamRate / 1e6);
        for (int64_t c : {1, 2, 4}) {
            const double perSample = counts.total(spanName(c)) / static_cast<double>(kLarge * c);
            std::printf("  %lld channels: %.2f\n", static_cast<long long>(c), perSample);
            char what[160];
            std::snprintf(what, sizeof what,
                          "readData, %lld channels, %lld samples, keeps up with the fastest stream: <= %.1f "
                          "instructions a sample",
                          static_cast<long long>(c), static_cast<long long>(kLarge),
                          kInstructionsPerSampleBound);
            Instructions::printInstructionTarget(what, counts, perSample, kInstructionsPerSampleBound);
        }
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (Instructions::inCountingRun()) {
        countingRun();
        return 0;
    }
    return runWithReporter<RatioReporter>(argc, argv);
}
