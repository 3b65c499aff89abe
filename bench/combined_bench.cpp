// The combined getData over 2 and 4 members against its slowest member: each member waits 1 ms as
// a USB read does, then copies its samples. The members are read concurrently, so a combination
// should cost about what its slowest member costs. A sleep of 1 ms lasts 1.07 to 1.42 ms on a
// loaded machine, differently in every run, so a member read alone in another run is no baseline
// (it gave ratios down to 0.77, below what a combination can cost): each member measures its own
// wait, and every combined read is judged against the longest wait among its members in that same
// read (members_slowest_s), which it cannot beat. The member read alone is shown beside it. Also
// the combined stop in block mode, every member stopping at once.
#include "fake_member_scope.h"
#include "morvak_tp.h"
#include "run_with_reporter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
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

// Each member's last wait, as it measured it (written by the member's reading thread, read once
// the read has returned).
struct MemberWaits {
    explicit MemberWaits(int count) : seconds(static_cast<size_t>(count)) { }
    std::vector<std::atomic<double>> seconds;
    double slowest() const
    {
        double most = 0;
        for (const auto& s : seconds)
            most = std::max(most, s.load());
        return most;
    }
};

std::vector<std::shared_ptr<FakeMemberScope>> makeMembers(int count, MemberWaits* waits = nullptr)
{
    std::vector<std::shared_ptr<FakeMemberScope>> members;
    for (int i = 0; i < count; ++i) {
        members.push_back(FakeMemberScope::create(static_cast<uint32_t>(1000 + i), CHANNELS));
        std::atomic<double>* mine = waits ? &waits->seconds[static_cast<size_t>(i)] : nullptr;
        members.back()->setGetDataHook([mine] {
            const auto start = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (mine)
                mine->store(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        });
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
    MemberWaits waits(1);
    const auto members = makeMembers(1, &waits);
    Buffers buffers(CHANNELS, samples);
    double slowest = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(members[0]->getData(buffers.pointers.data(), CHANNELS, 0, samples));
        slowest += waits.slowest();
    }
    state.SetItemsProcessed(state.iterations() * samples * CHANNELS);
    state.counters["members_slowest_s"]
        = slowest / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}

void BM_Combined(benchmark::State& state)
{
    const auto samples = static_cast<uint32_t>(state.range(0));
    const int count = static_cast<int>(state.range(1));
    MemberWaits waits(count);
    const auto members = makeMembers(count, &waits);
    const auto combined = TestCombinedOscilloscope::create({members.begin(), members.end()});
    const auto channels = static_cast<uint16_t>(CHANNELS * count);
    Buffers buffers(channels, samples);
    double slowest = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(combined->getData(buffers.pointers.data(), channels, 0, samples));
        slowest += waits.slowest();
    }
    state.SetItemsProcessed(state.iterations() * samples * channels);
    state.counters["members_slowest_s"]
        = slowest / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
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
    // A read's wall time over the longest member wait in the same reads (median of the
    // repetitions); at least 1 by construction.
    double overSlowest(const std::string& run) const
    {
        const auto& r = runs();
        const auto found = r.find(run);
        if (found == r.end())
            return 0.0;
        const auto& walls = found->second.realRepetitions;
        const auto waits = found->second.counterRepetitions.find("members_slowest_s");
        if (waits == found->second.counterRepetitions.end() || waits->second.size() != walls.size())
            return 0.0;
        std::vector<double> ratios;
        for (size_t i = 0; i < walls.size(); ++i)
            if (waits->second[i] > 0)
                ratios.push_back(walls[i] / waits->second[i]);
        return median(ratios);
    }

    void printSummary() override
    {
        const double single = overSlowest("BM_SingleMember/2100/repeats:5/real_time");
        const double two = overSlowest("BM_Combined/2100/2/repeats:5/real_time");
        const double four = overSlowest("BM_Combined/2100/4/repeats:5/real_time");
        const double fourMi = overSlowest("BM_Combined/1048576/4/repeats:5/real_time");
        const double stop = realSecondsPerIteration("BM_CombinedStop/real_time");
        const double wait = medianCounter("BM_SingleMember/2100/repeats:5/real_time", "members_slowest_s");
        if (four <= 0)
            return;
        std::printf(
            "a member's 1 ms wait measured %.3f ms (median); each read over the longest member wait in "
            "the same reads (medians of 5):\n  one member alone, 2 x 2,100 samples: %.2f\n"
            "  combined, 2 x 2,100 samples: %.2f\n",
            wait * 1e3, single, two);
        std::printf("  combined, 4 x 2,100 samples: %.2f\n", four);
        const double alone = medianRealSecondsPerIteration("BM_SingleMember/2100/repeats:5/real_time");
        if (alone > 0)
            std::printf("  (against the member read alone in its own run instead: 2 members %.2f, 4 members "
                        "%.2f; shown only)\n",
                        medianRealSecondsPerIteration("BM_Combined/2100/2/repeats:5/real_time") / alone,
                        medianRealSecondsPerIteration("BM_Combined/2100/4/repeats:5/real_time") / alone);
        if (fourMi > 0)
            std::printf("  combined, 4 x 1 Mi samples: %.2f (the copies of 8 MiB included)\n", fourMi);
        if (stop > 0)
            std::printf("combined stop, 4 members in block mode: %.1f us\n", stop * 1e6);
        printTarget("combined getData, 4 x 2,100 samples, <= 1.2 x its slowest member", four <= 1.2, four);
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
