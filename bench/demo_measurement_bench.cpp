// The demo oscilloscope's measurement thread in real time.
// - Block latency: demo 13 (two channels, 8 bits, rising-edge trigger on channel 1 at the default
//   signals), a 2,100-sample block at 1 MS/s and at 100 MS/s, from start to the data-ready event,
//   beside the record's own duration (the baseline: a real instrument needs at least that).
//   Goal: ready within 2 ms plus the duration. The wall moves with the machine's load (the
//   demo's thread, the event loop's and this one each wait for a core), so the goal is judged on
//   what load does not move: the record's duration (the demo keeps real time, as an instrument
//   does) plus the instructions every thread of the process retires from the start to the event
//   (counted by callgrind in a reduced run of this program, bench/instructions.h, the least of
//   its blocks) at the stated rate; the wall is shown beside it. MORVAK_BENCH_PLANT=demo_block
//   plants a fault of the size the goal names: 2 ms of instructions at that rate in each block.
// - Stream: demo 15 (four channels, 8 bits) at 100 MS/s in chunks of 100,000 samples, read by a
//   host thread as fast as they come, on 1 and 4 channels: samples per second delivered per
//   channel beside the requested sample rate (the baseline: real time).
#include "demo_oscilloscope.h"
#include "morvak_tp.h"

#include "instructions.h"
#include "run_with_reporter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

using namespace Morvak;
using Morvak::Test::makeDemoOscilloscope;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kBlockLength = 2100;
constexpr double kBudget = 2e-3;
constexpr uint64_t kStreamChunk = 100000;
constexpr double kStreamRate = 1e8;
constexpr double kBlockRates[] = {1e6, 1e8};
// Blocks a rate in the counting run.
constexpr int kCountedBlocks = 8;

// Counts data-ready events and lets one thread wait for the next. A run that ends without data
// (aborted, or a stream that overflowed) ends the wait at once. The minute is only a guard against
// a hang: the demo's trigger time-out (1 s) ends every block, and a stream chunk comes every
// millisecond while it is read and released.
struct DataReady {
    std::mutex mutex;
    std::condition_variable cv;
    uint64_t count = 0;
    bool ended = false;

    void attach(Demo::HardwareOscilloscopeDemo& scope)
    {
        scope.eventSignal().connect([this](Event event, uint32_t) {
            if (event != Event::DATA_READY && event != Event::MEASUREMENT_ABORTED
                && event != Event::DATA_OVERFLOW)
                return;
            {
                std::lock_guard lock(mutex);
                if (event == Event::DATA_READY)
                    ++count;
                else
                    ended = true;
            }
            cv.notify_all();
        });
    }
    // Empty when the n-th data ready came, else why not.
    const char* waitFor(uint64_t n)
    {
        std::unique_lock lock(mutex);
        if (!cv.wait_for(lock, std::chrono::minutes(1), [&] { return count >= n || ended; }))
            return "no data within a minute";
        return count >= n ? nullptr : "the run ended without data";
    }
};

OscilloscopeSettings settingsFor(const Demo::HardwareOscilloscopeDemo& scope, int32_t mode, uint64_t length,
                                 double rate, uint16_t enabled)
{
    const OscilloscopeCapabilities& caps = scope.capabilities();
    OscilloscopeSettings s;
    s.measureMode = mode;
    s.resolution = 8;
    s.recordLength = length;
    s.sampleRate = rate;
    s.segmentCount = mode == 1 ? 1 : 0;
    s.triggerTimeout = 1.0;
    s.triggerInputs.resize(caps.triggerInputs.size());
    for (std::size_t c = 0; c < caps.channels.size(); ++c) {
        OscilloscopeChannelSettings cs;
        cs.coupling = 0;
        const auto& ranges = caps.channels[c].ranges[0];
        cs.rangeIndex
            = std::find_if(ranges.begin(), ranges.end(), [](double r) { return r >= 4.0; }) - ranges.begin();
        cs.enabled = c < enabled;
        cs.triggerEnabled = c == 0;
        cs.triggerKind = 0;
        cs.levels = {0.5, 0.5};
        cs.hystereses = {0.05, 0.05};
        s.channels.push_back(cs);
    }
    return s;
}

void BM_BlockLatency(benchmark::State& state)
{
    const double rate = static_cast<double>(state.range(0));
    morvak_tp_init();
    {
        auto scope = makeDemoOscilloscope(13);
        DataReady ready;
        ready.attach(*scope);
        const OscilloscopeSettings s = settingsFor(*scope, 1, kBlockLength, rate, 2);
        std::vector<uint8_t> a(kBlockLength), b(kBlockLength);
        void* buffers[2] = {a.data(), b.data()};
        uint64_t n = 0;
        for (auto _ : state) {
            const auto began = Clock::now();
            if (!scope->start(s, false)) {
                state.SkipWithError("not started");
                break;
            }
            if (const char* error = ready.waitFor(++n)) {
                state.SkipWithError(error);
                break;
            }
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
            state.PauseTiming();
            scope->getData(buffers, 2, 0, kBlockLength);
            scope->releaseRecord();
            state.ResumeTiming();
        }
        state.counters["record_duration_us"] = static_cast<double>(kBlockLength) / rate * 1e6;
    }
    morvak_tp_fini();
}

void BM_Stream(benchmark::State& state)
{
    const auto channels = static_cast<uint16_t>(state.range(0));
    morvak_tp_init();
    {
        auto scope = makeDemoOscilloscope(15);
        DataReady ready;
        ready.attach(*scope);
        const OscilloscopeSettings s = settingsFor(*scope, 0, kStreamChunk, kStreamRate, channels);
        std::vector<std::vector<uint8_t>> data(4, std::vector<uint8_t>(kStreamChunk));
        void* buffers[4] = {data[0].data(), data[1].data(), data[2].data(), data[3].data()};
        if (!scope->start(s, false))
            state.SkipWithError("not started");
        uint64_t n = 0;
        for (auto _ : state) {
            if (const char* error = ready.waitFor(++n)) {
                state.SkipWithError(error);
                break;
            }
            // Read and released, as the front does: the instrument fills a released chunk again.
            scope->getData(buffers, 4, 0, static_cast<uint32_t>(kStreamChunk));
            scope->releaseRecord();
        }
        scope->stop();
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kStreamChunk));
    }
    morvak_tp_fini();
}

std::string blockSpan(double rate)
{
    return "block/" + std::to_string(static_cast<uint64_t>(rate));
}

// The counting run: blocks at each rate, each counted from the start to its data-ready event.
void countingRun()
{
    morvak_tp_init();
    {
        auto scope = makeDemoOscilloscope(13);
        DataReady ready;
        ready.attach(*scope);
        std::vector<uint8_t> a(kBlockLength), b(kBlockLength);
        void* buffers[2] = {a.data(), b.data()};
        uint64_t n = 0;
        for (const double rate : kBlockRates) {
            const OscilloscopeSettings s = settingsFor(*scope, 1, kBlockLength, rate, 2);
            for (int i = 0; i < kCountedBlocks; ++i) {
                {
                    Instructions::Span span(blockSpan(rate));
                    if (!scope->start(s, false) || ready.waitFor(++n))
                        return;
                    if (Instructions::planted("demo_block"))
                        Instructions::burnInstructions(
                            static_cast<uint64_t>(kBudget * Instructions::kStatedPerSecond));
                }
                scope->getData(buffers, 2, 0, kBlockLength);
                scope->releaseRecord();
            }
        }
    }
    morvak_tp_fini();
}

class TargetReporter : public CollectingReporter {
    void printSummary() override
    {
        const Instructions::Counts counts = Instructions::countInReducedRun();
        for (const auto& [name, run] : runs()) {
            if (name.rfind("BM_BlockLatency", 0) != 0)
                continue;
            // The block is made on the demo instrument's thread: the median of five repetitions.
            const double seconds = median(run.realRepetitions);
            const double rate = name.find("100000000") != std::string::npos ? 1e8 : 1e6;
            const double duration = static_cast<double>(kBlockLength) / rate;
            std::printf("\nBlock of %llu samples at %.0f MS/s: ready %.3f ms after start (median of 5); "
                        "record duration "
                        "%.3f ms; beyond the duration %.3f ms; wall / (2 ms + duration) %.2f (information: "
                        "moves with the load)\n",
                        static_cast<unsigned long long>(kBlockLength), rate / 1e6, seconds * 1e3,
                        duration * 1e3, (seconds - duration) * 1e3, seconds / (kBudget + duration));
            const double instructions = counts.least(blockSpan(rate));
            const double stated = duration + instructions / Instructions::kStatedPerSecond;
            const double ratio = stated / (kBudget + duration);
            std::printf(
                "  counted: %.0f instructions from start to data ready (every thread, the least of %d "
                "blocks), %.3f ms at %.0f G a second; the duration and them / (2 ms + duration): "
                "%.2f\n",
                instructions, kCountedBlocks, instructions / Instructions::kStatedPerSecond * 1e3,
                Instructions::kStatedPerSecond / 1e9, ratio);
            char what[80];
            std::snprintf(what, sizeof what, "2100-sample block ready within 2 ms + its duration, %.0f MS/s",
                          rate / 1e6);
            if (!counts.error.empty())
                std::printf("Target (%s): not met (not counted: %s)\n", what, counts.error.c_str());
            else
                printTarget(what, instructions > 0 && ratio <= 1.0, ratio);
        }
        for (const auto& [name, run] : runs()) {
            const auto it = run.counters.find("items_per_second");
            if (it == run.counters.end())
                continue;
            const double rate = it->second;
            std::printf("\nStream %s: %.1f MS/s per channel delivered, %.2f of the requested %.0f MS/s\n",
                        name.c_str(), rate / 1e6, rate / kStreamRate, kStreamRate / 1e6);
        }
    }
};

void registerAll()
{
    benchmark::RegisterBenchmark("BM_BlockLatency", BM_BlockLatency)
        ->Arg(1000000)
        ->Arg(100000000)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.5)
        ->Repetitions(5);
    benchmark::RegisterBenchmark("BM_Stream", BM_Stream)
        ->Arg(1)
        ->Arg(4)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.5);
}

} // namespace

int main(int argc, char** argv)
{
    if (Instructions::inCountingRun()) {
        countingRun();
        return 0;
    }
    return runWithReporter<TargetReporter>(argc, argv, registerAll);
}
