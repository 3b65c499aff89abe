// The two oscilloscope exports a sweep host calls at every point, through the whole C boundary
// (context pin, handle lookup, cast, status) over instruments on fake hardware opened through
// the device list:
// - morvak_hw_oscilloscope_is_data_ready on one and on eight threads, each thread polling its
//   own instrument, beside a bare function call on as many threads;
// - morvak_hw_oscilloscope_get_data_2ch of 2,100 int16 samples per channel in block mode (raw
//   read, auto-ranging's extremes, conversion to volts), beside memcpy of the same float bytes,
//   the two timed in turn inside every iteration on the thread's CPU clock so that the load of a
//   shared machine meets both alike (medians of five repetitions).
#include "api/librarycontext.h"
#include "devicelist/devicelist.h"
#include "fake_device_item.h"
#include "fake_devicelistitem.h"
#include "fake_hardware.h"

#include "libmorvakhw.h"

#include "run_with_reporter.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace Morvak;

namespace {

constexpr int kMaxThreads = 8;
constexpr uint64_t kSamples = 2100;
// Counts one block start makes readable: one per recorded segment.
constexpr uint32_t kSegments = 50'000;

// The library, one polled instrument per benchmark thread, and one instrument whose segmented
// block measurement supplies the data-ready counts the data getter takes.
struct Library {
    std::vector<uint32_t> polled;
    std::shared_ptr<Fakes::FakeHardwareOscilloscope> dataHardware;
    uint32_t data = 0;

    Library()
    {
        morvak_hw_init();
        for (uint32_t i = 0; i < kMaxThreads; ++i) {
            morvak_test_add_fake_item(9100 + i, 1, 0);
            const uint32_t item = morvak_hw_devicelist_get_item_by_serial_number(9100 + i);
            polled.push_back(morvak_hw_devicelistitem_open_oscilloscope(item));
            morvak_hw_object_close(item);
        }
        openDataInstrument();
    }
    ~Library()
    {
        for (const uint32_t h : polled)
            morvak_hw_object_close(h);
        morvak_hw_object_close(data);
        morvak_hw_fini();
    }

    void openDataInstrument()
    {
        dataHardware = Fakes::FakeHardwareOscilloscope::create(Fakes::fakeHardwareInfo(9200), 2);
        auto& caps = dataHardware->capabilities();
        caps.measureModes = 2;
        caps.resolutions = {16};
        caps.enhancedResolutions = {false};
        caps.recordLengthMax = {0, uint64_t {1} << 30};
        caps.sampleRateMaxBlock = {1e8};
        caps.sampleRateMinBlock = {1.0};
        caps.segmentCountMax = kSegments;
        for (auto& ch : caps.channels) {
            ch.couplings = 1;
            ch.ranges[0] = {0.2, 0.4, 0.8, 2, 4};
            ch.triggerKinds = 1;
            ch.triggerConditions.fill(1);
        }
        // A sine within the 2 V range.
        std::vector<int16_t> sine(kSamples);
        for (uint64_t i = 0; i < kSamples; ++i)
            sine[i] = static_cast<int16_t>(20000.0 * std::sin(static_cast<double>(i) * 0.01));
        for (uint16_t c = 0; c < 2; ++c) {
            dataHardware->setChannelSamples(c, DataRawType::INT16, sine);
            dataHardware->setRawLimits(c, static_cast<uint64_t>(int64_t {-32768}), 0, 32767, true);
        }
        dataHardware->setCompletedSegmentCount(kSegments);
        getLibraryContext()->getDeviceList()->add(
            makeObject<Morvak::Test::FakeHardwareDeviceListItem>(dataHardware, nullptr));
        const uint32_t item = morvak_hw_devicelist_get_item_by_serial_number(9200);
        data = morvak_hw_devicelistitem_open_oscilloscope(item);
        morvak_hw_object_close(item);
        morvak_hw_oscilloscope_set_record_length(data, kSamples);
        morvak_hw_oscilloscope_set_segment_count(data, kSegments);
        morvak_hw_oscilloscope_trigger_set_timeout(data, -1);
        for (uint16_t c = 0; c < 2; ++c) {
            morvak_hw_oscilloscope_channel_set_enabled(data, c, 1);
            morvak_hw_oscilloscope_channel_set_range(data, c, 2.0);
        }
    }

    // A block measurement whose data-ready event makes kSegments reads possible.
    bool refill()
    {
        if (!morvak_hw_oscilloscope_start(data))
            return false;
        dataHardware->raiseDataReady();
        dataHardware->waitForEventLoop();
        return morvak_hw_oscilloscope_is_data_ready(data);
    }
};

Library& library()
{
    static Library instance;
    return instance;
}

[[gnu::noinline]] bool bareCall(uint32_t handle)
{
    benchmark::DoNotOptimize(handle);
    return handle != 0;
}

void BM_BareCall(benchmark::State& state)
{
    const uint32_t handle = library().polled[size_t(state.thread_index())];
    for (auto _ : state)
        benchmark::DoNotOptimize(bareCall(handle));
    state.SetItemsProcessed(state.iterations());
}

void BM_IsDataReady(benchmark::State& state)
{
    const uint32_t handle = library().polled[size_t(state.thread_index())];
    for (auto _ : state)
        benchmark::DoNotOptimize(morvak_hw_oscilloscope_is_data_ready(handle));
    if (morvak_hw_get_last_status() != MORVAK_HW_STATUS_SUCCESS)
        state.SkipWithError("handle did not resolve");
    state.SetItemsProcessed(state.iterations());
}

void BM_GetData2ch(benchmark::State& state)
{
    Library& lib = library();
    const size_t bytes = kSamples * sizeof(float);
    std::vector<float> copy1(kSamples), copy2(kSamples);
    std::vector<float> ch1(kSamples), ch2(kSamples);
    PairedCpu paired;
    uint32_t left = 0;
    for (auto _ : state) {
        if (left == 0) {
            state.PauseTiming();
            const bool ready = lib.refill();
            state.ResumeTiming();
            if (!ready) {
                state.SkipWithError("no data ready");
                break;
            }
            left = kSegments;
        }
        // The baseline copies the floats of the call before.
        uint64_t got = 0;
        paired.run(
            [&] {
                got = morvak_hw_oscilloscope_get_data_2ch(lib.data, ch1.data(), ch2.data(), 0, kSamples);
                benchmark::ClobberMemory();
            },
            [&] {
                std::memcpy(copy1.data(), ch1.data(), bytes);
                std::memcpy(copy2.data(), ch2.data(), bytes);
                benchmark::DoNotOptimize(copy1.data());
                benchmark::DoNotOptimize(copy2.data());
                benchmark::ClobberMemory();
            });
        if (got != kSamples) {
            state.SkipWithError("short read");
            break;
        }
        --left;
    }
    paired.report(state);
}

BENCHMARK(BM_BareCall)->Threads(1)->Threads(kMaxThreads)->UseRealTime();
BENCHMARK(BM_IsDataReady)->Threads(1)->Threads(kMaxThreads)->UseRealTime();
BENCHMARK(BM_GetData2ch)->MinTime(0.2)->Repetitions(5);

// Console output as usual, then the two goals as ratios of this run. Times are CPU time per
// call summed over the threads, so other work on the machine does not count against the
// library while contention between its own threads still does, as extra CPU time.
class TargetReporter : public CollectingReporter {
    void printSummary() override
    {
        const std::string threads8 = "/real_time/threads:" + std::to_string(kMaxThreads);
        const double bare = cpuSecondsPerIteration("BM_BareCall/real_time/threads:1");
        const double one = cpuSecondsPerIteration("BM_IsDataReady/real_time/threads:1");
        const double eight = cpuSecondsPerIteration("BM_IsDataReady" + threads8);
        std::printf("\nns per call (CPU time):\n");
        std::printf("  bare function call, 1 thread:        %8.1f\n", bare * 1e9);
        std::printf("  bare function call, %d threads:       %8.1f\n", kMaxThreads,
                    cpuSecondsPerIteration("BM_BareCall" + threads8) * 1e9);
        std::printf("  is_data_ready, 1 thread:             %8.1f\n", one * 1e9);
        std::printf("  is_data_ready, %d threads:            %8.1f\n", kMaxThreads, eight * 1e9);
        const std::string getData = "BM_GetData2ch/min_time:0.200/repeats:5";
        const double copy = medianCounter(getData, "baseline_cpu_s");
        const double read = medianCounter(getData, "work_cpu_s");
        std::printf("  memcpy of 2 x %llu floats:          %8.1f\n",
                    static_cast<unsigned long long>(kSamples), copy * 1e9);
        std::printf("  get_data_2ch of 2 x %llu samples:    %8.1f\n",
                    static_cast<unsigned long long>(kSamples), read * 1e9);

        if (one > 0 && eight > 0) {
            // Calls per CPU-second on eight threads at once against one thread alone.
            const double speedup = kMaxThreads * one / eight;
            const double wall = realSecondsPerIteration("BM_IsDataReady/real_time/threads:1")
                / realSecondsPerIteration("BM_IsDataReady" + threads8);
            std::printf(
                "is_data_ready, %d threads / one thread: %.2f (CPU-time rate), %.2f (wall-clock rate)\n",
                kMaxThreads, speedup, wall);
            printTarget("is_data_ready 8 threads >= 3x one thread", speedup >= 3.0, speedup);
        }
        if (copy > 0 && read > 0) {
            const double limit = 2.0 * copy + 1e-6;
            const double ratio = read / limit;
            std::printf("get_data_2ch / (2 x memcpy + 1 us): %.2f (medians of 5)\n", ratio);
            printTarget("get_data_2ch 2100 samples <= 2x memcpy + 1 us", ratio <= 1.0, ratio);
        }
    }
};

} // namespace

int main(int argc, char** argv)
{
    return runWithReporter<TargetReporter>(argc, argv);
}
