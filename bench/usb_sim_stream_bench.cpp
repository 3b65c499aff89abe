// Stream blocks per second through the USB oscilloscope base on the simulator: the two-channel
// FX2 test driver streams one-byte samples from fx2test (transcripts off, real-time clock, a
// rate the board never falls behind on, so the simulator's producer and the stream ring set the
// pace) and each iteration reads one whole block through getData (the fixed two-way splitter).
// Beside it memcpy of the same block bytes. Reported, not judged: the figure is the simulator's.
#include "morvak_tp.h"
#include "usb_test_drivers.h"

#include "fx2test_sim.h"
#include "run_with_reporter.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint16_t kChannels = 2;
// The highest rate the configure packet carries: samples are always due.
constexpr double kRate = 4e9;

void BM_SimStreamBlocks(benchmark::State& state)
{
    const auto length = static_cast<uint64_t>(state.range(0));
    Fx2TestSim sim;
    if (!sim.ready || !sim.fx->enableEventEndpoint()) {
        state.SkipWithError("simulator not ready");
        return;
    }
    auto scope = Morvak::makeHardware<Morvak::Test::TestOscilloscopeFX2>(sim.fx, kChannels);
    Morvak::OscilloscopeSettings settings;
    settings.measureMode = Morvak::AbstractHardwareOscilloscopeUSB::MODE_STREAM;
    settings.recordLength = length;
    settings.sampleRate = kRate;
    settings.channels.resize(kChannels);
    for (auto& channel : settings.channels)
        channel.enabled = 1;
    if (!scope->start(settings, false)) {
        state.SkipWithError("stream did not start");
        return;
    }
    std::vector<std::vector<uint8_t>> storage(kChannels, std::vector<uint8_t>(length));
    void* buffers[kChannels] = {storage[0].data(), storage[1].data()};
    for (auto _ : state) {
        while (scope->getData(buffers, kChannels, 0, static_cast<uint32_t>(length)) == 0) { }
        benchmark::ClobberMemory();
    }
    scope->stop();
    scope.reset();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length * kChannels));
}

void BM_MemcpyBlock(benchmark::State& state)
{
    const auto bytes = static_cast<size_t>(state.range(0)) * kChannels;
    std::vector<char> source(bytes, 1), destination(bytes, 2);
    for (auto _ : state) {
        std::memcpy(destination.data(), source.data(), bytes);
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

constexpr int64_t kLengths[] = {1000, 100000};

BENCHMARK(BM_SimStreamBlocks)->Arg(kLengths[0])->Arg(kLengths[1])->UseRealTime();
BENCHMARK(BM_MemcpyBlock)->Arg(kLengths[0])->Arg(kLengths[1]);

class SimStreamReporter : public CollectingReporter {
    void printSummary() override
    {
        std::printf("\nStream blocks per second on the simulator (2 channels, 1-byte samples):\n");
        for (int64_t length : kLengths) {
            const std::string arg = std::to_string(length);
            const double blocks = counter("BM_SimStreamBlocks/" + arg + "/real_time", "items_per_second");
            const double copies = counter("BM_MemcpyBlock/" + arg, "items_per_second");
            if (blocks > 0)
                std::printf("  %7lld samples per channel: %10.0f blocks/s (%.1f MB/s); memcpy of the block: "
                            "%.0f/s\n",
                            static_cast<long long>(length), blocks, blocks * double(length * kChannels) / 1e6,
                            copies);
        }
    }
};

} // namespace

int main(int argc, char** argv)
{
    morvak_tp_init();
    const int result = runWithReporter<SimStreamReporter>(argc, argv);
    morvak_tp_fini();
    return result;
}
