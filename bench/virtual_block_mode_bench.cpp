// The virtual block mode's chunk handler, per chunk, against the time the chunk covers: at
// 1e6 to 1e9 samples per second a chunk holds 100 ms of samples, so the handler keeps up while
// it needs less than 100 ms. Steady state of a measurement waiting for its trigger: every
// chunk is read and searched in full and its newest pre-samples are stored. The instrument
// below hands out its samples with one copy per channel, as a driver copying out of its
// transfer buffers would.
#include "hardware/virtual_block_mode.h"

#include "run_with_reporter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace Morvak;

class CopyingStreamInstrument : public AbstractHardwareOscilloscope {
public:
    explicit CopyingStreamInstrument(uint64_t samples) : AbstractHardwareOscilloscope(1), m_source(samples)
    {
        auto& caps = capabilities();
        caps.measureModes = 1;
        caps.resolutions = {16};
        caps.enhancedResolutions = {false};
        caps.recordLengthMax = {1'000'000'000, 0};
        caps.sampleRateMaxStream = {1e9};
        caps.sampleRateMinStream = {1.0};
        caps.channels[0].triggerKinds = 0xF;
        // A signal that stays above the arm level: searched in full, never triggered.
        for (uint64_t i = 0; i < samples; ++i)
            m_source[i] = static_cast<int16_t>(1000 + (i * 7) % 5000);
        startEventLoop();
    }
    ~CopyingStreamInstrument() override { stopEventLoop(); }

    // One chunk: data ready on the calling thread, so the handler runs right here.
    void deliverChunk() { eventDataReady(); }

    bool start(const OscilloscopeSettings&, bool) override { return true; }
    StopResult stop() override { return StopResult::stopped(); }
    bool forceTrigger() override { return false; }
    uint32_t getData(void** buffers, uint16_t channelCount, uint32_t, uint32_t count) override
    {
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(count, m_source.size()));
        if (channelCount > 0 && buffers[0] != nullptr)
            std::memcpy(buffers[0], m_source.data(), n * sizeof(int16_t));
        return n;
    }
    uint64_t getValidPreSampleCount() override { return 0; }
    uint64_t getDataRawMin(uint16_t) override { return static_cast<uint64_t>(int64_t {-32768}); }
    uint64_t getDataRawZero(uint16_t) override { return 0; }
    uint64_t getDataRawMax(uint16_t) override { return 32767; }
    bool isRangeMaxReachable(uint16_t) override { return true; }
    DataRawType getDataRawType(uint16_t) override { return DataRawType::INT16; }
    uint64_t getSampleCounterModulus() override { return 0; }
    uint64_t getSampleCounter() override { return 0; }
    void setSampleCounter(uint64_t) override { }

private:
    std::vector<int16_t> m_source;
};

void BM_ChunkHandler(benchmark::State& state)
{
    const double rate = static_cast<double>(state.range(0));
    const auto chunk = static_cast<uint64_t>(rate / 10);
    auto instrument = makeHardware<CopyingStreamInstrument>(chunk);
    auto wrapper = HardwareOscilloscopeVirtualBlockMode::create(
        std::shared_ptr<AbstractHardwareOscilloscope>(instrument));

    OscilloscopeSettings s;
    s.measureMode = 1;
    s.resolution = 16;
    s.recordLength = 100000;
    s.sampleRate = rate;
    s.preSampleRatio = 0.5;
    s.triggerTimeout = -1.0;
    s.channels.resize(1);
    s.channels[0].enabled = 1;
    s.channels[0].triggerEnabled = 1;
    s.channels[0].triggerKind = 0;
    s.channels[0].levels = {0.5, 0.5};
    s.channels[0].hystereses = {0.01, 0.01};
    if (!wrapper->start(s, false)) {
        state.SkipWithError("start refused");
        return;
    }
    instrument->deliverChunk(); // the first chunk sets up rings and triggers
    for (auto _ : state)
        instrument->deliverChunk();
    state.counters["chunk_s"] = 0.1;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * chunk));
    wrapper->stop();
}

BENCHMARK(BM_ChunkHandler)
    ->Arg(1'000'000)
    ->Arg(10'000'000)
    ->Arg(100'000'000)
    ->Arg(1'000'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->UseRealTime();

class RatioReporter : public CollectingReporter {
    void printSummary() override
    {
        std::printf("\nChunk handler time per chunk as a share of the chunk's duration (100 ms):\n");
        double worst = 0.0;
        bool complete = true;
        for (const char* rate : {"1000000", "10000000", "100000000", "1000000000"}) {
            const std::string name = std::string("BM_ChunkHandler/") + rate + "/repeats:5/real_time";
            if (!has(name)) {
                complete = false;
                continue;
            }
            // The handler runs beside the stream's own thread: the median of five repetitions.
            const double seconds = medianRealSecondsPerIteration(name);
            const double share = seconds / 0.1;
            worst = std::max(worst, share);
            std::printf("  %10s S/s: %8.3f ms per chunk, %6.3f of the chunk's duration\n", rate,
                        seconds * 1e3, share);
        }
        if (!complete)
            std::printf("Target (chunk handler keeps up with the stream, 1e6..1e9 S/s): not measured\n");
        else if (worst < 1.0)
            std::printf("Target (chunk handler keeps up with the stream, 1e6..1e9 S/s): met\n");
        else
            std::printf("Target (chunk handler keeps up with the stream, 1e6..1e9 S/s): not met (%.2f)\n",
                        worst);
    }
};

} // namespace

int main(int argc, char** argv)
{
    return runWithReporter<RatioReporter>(argc, argv);
}
