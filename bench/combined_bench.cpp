// The combined getData over 2 and 4 members against the slowest member read alone, in the same
// run: each member waits 1 ms as a USB read does, then copies its samples. The members are read
// concurrently, so a combination should cost about what its slowest member costs. Also the
// combined stop in block mode, every member stopping at once.
#include "fake_member_scope.h"
#include "morvak_tp.h"
#include "run_with_reporter.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Morvak;
using Fakes::FakeMemberScope;
using Fakes::TestCombinedOscilloscope;

constexpr uint16_t CHANNELS = 2;

std::vector<std::shared_ptr<FakeMemberScope>> makeMembers(int count)
{
    std::vector<std::shared_ptr<FakeMemberScope>> members;
    for (int i = 0; i < count; ++i) {
        members.push_back(FakeMemberScope::create(static_cast<uint32_t>(1000 + i), CHANNELS));
        members.back()->setGetDataHook([] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    }
    return members;
}

struct Buffers {
    Buffers(std::size_t channels, std::size_t samples) : storage(channels, std::vector<uint16_t>(samples))
    {
        for (auto& s : storage)
            pointers.push_back(s.data());
    }
    std::vector<std::vector<uint16_t>> storage;
    std::vector<void*> pointers;
};

void BM_SingleMember(benchmark::State& state)
{
    const auto samples = static_cast<uint32_t>(state.range(0));
    const auto members = makeMembers(1);
    Buffers buffers(CHANNELS, samples);
    for (auto _ : state)
        benchmark::DoNotOptimize(members[0]->getData(buffers.pointers.data(), CHANNELS, 0, samples));
    state.SetItemsProcessed(state.iterations() * samples * CHANNELS);
}

void BM_Combined(benchmark::State& state)
{
    const auto samples = static_cast<uint32_t>(state.range(0));
    const int count = static_cast<int>(state.range(1));
    const auto members = makeMembers(count);
    const auto combined = TestCombinedOscilloscope::create({members.begin(), members.end()});
    const auto channels = static_cast<uint16_t>(CHANNELS * count);
    Buffers buffers(channels, samples);
    for (auto _ : state)
        benchmark::DoNotOptimize(combined->getData(buffers.pointers.data(), channels, 0, samples));
    state.SetItemsProcessed(state.iterations() * samples * channels);
}

// From the stop call to its return, four members in block mode stopping at once.
void BM_CombinedStop(benchmark::State& state)
{
    const auto members = makeMembers(4);
    for (const auto& member : members)
        member->setGetDataHook({});
    const auto combined = TestCombinedOscilloscope::create({members.begin(), members.end()});
    OscilloscopeSettings settings;
    settings.measureMode = MeasureMode::BLOCK;
    settings.channels.resize(combined->capabilities().channels.size());
    settings.triggerInputs.resize(combined->capabilities().triggerInputs.size());
    settings.triggerOutputs.resize(combined->capabilities().triggerOutputs.size());
    for (auto _ : state) {
        state.PauseTiming();
        combined->start(settings, false);
        state.ResumeTiming();
        benchmark::DoNotOptimize(combined->stop());
    }
}

// The members' reads run on threads of their own: the ratios are judged on the median of five
// repetitions, which load on the machine moves less than one mean.
BENCHMARK(BM_SingleMember)
    ->Arg(2100)
    ->Arg(1 << 20)
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Combined)
    ->Args({2100, 2})
    ->Args({2100, 4})
    ->Args({1 << 20, 4})
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CombinedStop)->Unit(benchmark::kMicrosecond)->UseRealTime();

class CombinedReporter : public CollectingReporter {
protected:
    void printSummary() override
    {
        const double single = medianRealSecondsPerIteration("BM_SingleMember/2100/repeats:5/real_time");
        const double two = medianRealSecondsPerIteration("BM_Combined/2100/2/repeats:5/real_time");
        const double four = medianRealSecondsPerIteration("BM_Combined/2100/4/repeats:5/real_time");
        const double singleMi = medianRealSecondsPerIteration("BM_SingleMember/1048576/repeats:5/real_time");
        const double fourMi = medianRealSecondsPerIteration("BM_Combined/1048576/4/repeats:5/real_time");
        const double stop = realSecondsPerIteration("BM_CombinedStop/real_time");
        if (single <= 0 || four <= 0)
            return;
        std::printf("combined getData, 2 x 2,100 samples: %.2f x the slowest member alone (medians of 5)\n",
                    two / single);
        if (singleMi > 0 && fourMi > 0)
            std::printf("combined getData, 4 x 1 Mi samples: %.2f x the slowest member alone\n",
                        fourMi / singleMi);
        if (stop > 0)
            std::printf("combined stop, 4 members in block mode: %.1f us\n", stop * 1e6);
        const double ratio = four / single;
        printTarget("combined getData, 4 x 2,100 samples", ratio <= 1.2, ratio);
    }
};

} // namespace

int main(int argc, char** argv)
{
    morvak_tp_init();
    const int result = runWithReporter<CombinedReporter>(argc, argv);
    morvak_tp_fini();
    return result;
}
