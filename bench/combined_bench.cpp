// The combined getData over 2 and 4 members against its slowest member: each member waits 1 ms as
// a USB read does, then copies its samples. The members are read concurrently, so a combination
// should cost about what its slowest member costs. A sleep of 1 ms lasts 1.07 to 1.42 ms on a
// loaded machine, differently in every run, so a member read alone in another run is no baseline
// (it gave ratios down to 0.77, below what a combination can cost): each member measures its own
// wait, and every combined read is judged against the longest wait among its members in that same
// read (members_slowest_s), which it cannot beat. The member read alone is shown beside it. Also
// the combined stop in block mode, every member stopping at once.
//
// What a combined read adds to its slowest member is two hand-offs between threads: the pool's
// threads wake for the members' reads, and the caller wakes when the last of them ends. Each is a
// scheduler's wake-up, which load stretches (at load 40 on 8 cores 356 us to the last member's
// start and 137 us from its end to the return, a read 1.32 x its slowest member). The rules are
// judged on what load does not change: the wake-ups of a read (each member's own wait, the
// hand-off to each member but the last, which the caller reads itself, and the join: 2 n, with
// half a wake-up of room), and the threads its members read on at once (n, one each, less a little on a
// loaded machine, where the caller reads a member itself when no thread of the pool has taken it yet: at
// least n - 0.5 on average; a read that took its members one after another would wake no more, but read them
// on one); the wall ratio is printed beside them. MORVAK_BENCH_PLANT=combined plants a read that hands each
// member's wait on to a thread of its own once more (a wake-up more a member),
// MORVAK_BENCH_PLANT=combined_serial a read that reads its members one after another on the caller's thread,
// each of which a rule fails.
#include "fake_member_scope.h"
#include "instructions.h"
#include "morvak_tp.h"
#include "run_with_reporter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

namespace {

using namespace Morvak;
using Fakes::FakeMemberScope;
using Fakes::TestCombinedOscilloscope;

constexpr uint16_t CHANNELS = 2;
// The members of the combination the rules judge, and the wake-ups a read may make: 2 n (each
// member's wait, a hand-off each but the caller's, the join; 7.3 to 7.9 at load 25 to 40 on 8
// cores, where the join nearly always waits) and half a wake-up more on average for a thread of the
// pool woken for a task another took; a member handed on once more adds n.
constexpr int kJudgedMembers = 4;
constexpr double kWakeUpsBound = 2 * kJudgedMembers + 0.5;

double secondsNow()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Each member's last wait, as it measured it, and when it began and ended (written by the member's
// reading thread, read once the read has returned).
struct MemberWaits {
    explicit MemberWaits(int count)
        : seconds(static_cast<size_t>(count)), begins(static_cast<size_t>(count)),
          ends(static_cast<size_t>(count)), threads(static_cast<size_t>(count))
    {
    }
    std::vector<std::atomic<double>> seconds;
    std::vector<std::atomic<double>> begins;
    std::vector<std::atomic<double>> ends;
    std::vector<std::atomic<size_t>> threads; // the thread each member read on (a hash of its id)
    double distinctThreads() const
    {
        std::set<size_t> seen;
        for (const auto& t : threads)
            seen.insert(t.load());
        return static_cast<double>(seen.size());
    }
    double slowest() const
    {
        double most = 0;
        for (const auto& s : seconds)
            most = std::max(most, s.load());
        return most;
    }
    double latest(const std::vector<std::atomic<double>>& times) const
    {
        double last = 0;
        for (const auto& t : times)
            last = std::max(last, t.load());
        return last;
    }
};

// What a combined read spends beside its members' waits, summed over the reads: from the call to
// the last member's wait beginning (the hand-off to the pool's threads), from the last member's
// wait ending to the return (the join), and the wake-ups of the process's threads (voluntary
// context switches: each member's wait is one, each hand-off and the join at most one more).
struct ReadOverhead {
    double handOff = 0;
    double join = 0;
    double wakeUps = 0;
    double threads = 0;

    template <class Read>
    void measure(const MemberWaits& waits, Read&& read)
    {
        rusage before {};
        getrusage(RUSAGE_SELF, &before);
        const double begin = secondsNow();
        read();
        const double end = secondsNow();
        rusage after {};
        getrusage(RUSAGE_SELF, &after);
        handOff += waits.latest(waits.begins) - begin;
        join += end - waits.latest(waits.ends);
        wakeUps += static_cast<double>(after.ru_nvcsw - before.ru_nvcsw);
        threads += waits.distinctThreads();
    }
    void report(benchmark::State& state) const
    {
        const auto n = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
        state.counters["hand_off_s"] = handOff / n;
        state.counters["join_s"] = join / n;
        state.counters["wakeups"] = wakeUps / n;
        state.counters["threads"] = threads / n;
    }
};

std::vector<std::shared_ptr<FakeMemberScope>> makeMembers(int count, MemberWaits* waits = nullptr)
{
    std::vector<std::shared_ptr<FakeMemberScope>> members;
    for (int i = 0; i < count; ++i) {
        members.push_back(FakeMemberScope::create(static_cast<uint32_t>(1000 + i), CHANNELS));
        const auto at = static_cast<size_t>(i);
        const bool planted = Instructions::planted("combined");
        members.back()->setGetDataHook([waits, at, planted] {
            const double start = secondsNow();
            if (planted)
                std::thread([] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }).join();
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const double end = secondsNow();
            if (waits) {
                waits->seconds[at].store(end - start);
                waits->begins[at].store(start);
                waits->ends[at].store(end);
                waits->threads[at].store(std::hash<std::thread::id> {}(std::this_thread::get_id()));
            }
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
    ReadOverhead overhead;
    for (auto _ : state) {
        overhead.measure(waits, [&] {
            benchmark::DoNotOptimize(members[0]->getData(buffers.pointers.data(), CHANNELS, 0, samples));
        });
        slowest += waits.slowest();
    }
    overhead.report(state);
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
    ReadOverhead overhead;
    const bool serial = Instructions::planted("combined_serial");
    for (auto _ : state) {
        overhead.measure(waits, [&] {
            if (!serial) {
                benchmark::DoNotOptimize(combined->getData(buffers.pointers.data(), channels, 0, samples));
                return;
            }
            // The planted fault: each member read in turn on this thread, as a combination that
            // did not read them at once would.
            for (int i = 0; i < count; ++i)
                benchmark::DoNotOptimize(members[static_cast<size_t>(i)]->getData(
                    buffers.pointers.data() + i * CHANNELS, CHANNELS, 0, samples));
        });
        slowest += waits.slowest();
    }
    overhead.report(state);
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
        for (const char* run :
             {"BM_SingleMember/2100/repeats:5/real_time", "BM_Combined/2100/2/repeats:5/real_time",
              "BM_Combined/2100/4/repeats:5/real_time"})
            std::printf("  %s: hand-off %.1f us, join %.1f us, wake-ups %.2f a read (medians)\n", run,
                        medianCounter(run, "hand_off_s") * 1e6, medianCounter(run, "join_s") * 1e6,
                        medianCounter(run, "wakeups"));
        if (stop > 0)
            std::printf("combined stop, 4 members in block mode: %.1f us\n", stop * 1e6);
        const std::string judged = "BM_Combined/2100/4/repeats:5/real_time";
        const double wakeUps = medianCounter(judged, "wakeups");
        const double threads = medianCounter(judged, "threads");
        std::printf("combined getData, 4 x 2,100 samples: %.2f x its slowest member (wall; information: the "
                    "hand-offs' wake-ups decide it, and load stretches them); %.2f wake-ups a read (bound "
                    "%.1f), its members read on %.2f threads at once (medians of 5)\n",
                    four, wakeUps, kWakeUpsBound, threads);
        printTarget("combined getData, 4 x 2,100 samples, wake-ups a read <= 2 x the members + 0.5 (each "
                    "member's wait, a hand-off each but the caller's, the join)",
                    wakeUps > 0 && wakeUps <= kWakeUpsBound, wakeUps);
        printTarget("combined getData, 4 x 2,100 samples, its members read on >= 3.5 threads at once",
                    threads >= kJudgedMembers - 0.5, threads);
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
