// The wireless combination's start over 2, 4 and 8 fake members whose module transfers take
// 200 us each (a slow I2C pass-through), beside the same module work of a start done member by
// member, in the same run. A later start (the modules configured, no synchronisation due) is
// what is timed; the module transfers of a first, a second (full synchronisation) and a later
// start are counted once before the runs.
//
// "Start with 8 members in at most 0.75 of the member-by-member time" is judged on the module
// transfers made one after another: a start's chain is its transfers on the calling thread plus the
// most any other thread made (each thread's transfers follow one another, the threads' run side by
// side), beside the member-by-member work's (all on one thread), medians over the runs' starts. A
// wall on a loaded machine is mostly the time the threads wait for a core, which the chain does not
// count; the wall ratio is printed beside it as information. MORVAK_BENCH_PLANT=wzcq plants a start
// that also does 0.75 of the member-by-member work (six of the eight members) on the calling thread,
// inside the timed start, which the rule fails.
#include "combined/hardware_oscilloscope_combined_wzcq.h"
#include "fake_wireless_member.h"
#include "instructions.h"
#include "morvak_tp.h"
#include "run_with_reporter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Morvak;
using Fakes::FakeWirelessMember;

constexpr std::chrono::microseconds TRANSFER_TIME {200};
constexpr int64_t FIXED_NOW = 1'000'000'000'000;

struct Transfers {
    std::size_t first = 0;
    std::size_t second = 0;
    std::size_t later = 0;
};
Transfers g_transfers;

constexpr double kBound = 0.75;
// The planted fault: the module work of this share of the members (six of eight) done on the
// calling thread.
constexpr double kPlantedShare = 0.75;

// The module transfers made one after another in each timed run of 8 members, by kind of work.
std::vector<double> g_startChains;
std::vector<double> g_serialChains;

std::vector<std::shared_ptr<FakeWirelessMember>> makeMembers(int count)
{
    std::vector<std::shared_ptr<FakeWirelessMember>> members;
    for (int i = 0; i < count; ++i) {
        members.push_back(FakeWirelessMember::create(static_cast<uint32_t>(27000 + i)));
        members.back()->setRegister(WirelessTriggerModuleBus::FPGA, 4, 1); // synchronises when asked
    }
    return members;
}

OscilloscopeSettings blockSettings(const AbstractHardwareOscilloscope& combined)
{
    OscilloscopeSettings s;
    s.measureMode = MeasureMode::BLOCK;
    s.resolution = 14;
    s.recordLength = 1000;
    s.sampleRate = 1e6;
    s.channels.resize(combined.capabilities().channels.size());
    for (auto& c : s.channels)
        c.enabled = 1;
    return s;
}

std::shared_ptr<HardwareOscilloscopeCombinedWZCQ>
makeCombination(const std::vector<std::shared_ptr<FakeWirelessMember>>& members)
{
    auto combined = HardwareOscilloscopeCombinedWZCQ::create({members.begin(), members.end()});
    combined->setClock([] { return FIXED_NOW; });
    return combined;
}

std::size_t takeTransfers(const std::vector<std::shared_ptr<FakeWirelessMember>>& members)
{
    std::size_t n = 0;
    for (const auto& member : members)
        n += member->takeTransfers().size();
    return n;
}

// The transfers made one after another since the last call: the calling thread's and the most of
// any other thread's, over every member's bus.
double takeChain(const std::vector<std::shared_ptr<FakeWirelessMember>>& members)
{
    std::map<std::thread::id, std::size_t> byThread;
    for (const auto& member : members)
        for (const auto& [thread, n] : member->takeTransferThreads())
            byThread[thread] += n;
    const auto self = std::this_thread::get_id();
    std::size_t own = 0, longest = 0;
    for (const auto& [thread, n] : byThread)
        if (thread == self)
            own = n;
        else
            longest = std::max(longest, n);
    return static_cast<double>(own + longest);
}

// The module work of a later start for the first `count` members (channel, identifier and
// serial, then roles), one member after the other on this thread.
void moduleWork(const std::vector<std::shared_ptr<FakeWirelessMember>>& members,
                const std::vector<std::unique_ptr<WirelessTriggerModule>>& modules, std::size_t count)
{
    const uint32_t serial = 10'027'000;
    for (std::size_t i = 0; i < count; ++i) {
        auto& m = *modules[i];
        m.setFrequencyChannel(HardwareOscilloscopeCombinedWZCQ::RADIO_CHANNEL);
        m.setNetworkId(serial);
        m.setCombinationSerial(serial);
        members[i]->setCombineMaster(i == 0);
        m.setSyncRole(i == 0);
        m.setTriggerMaster(i == 0);
    }
}

std::vector<std::unique_ptr<WirelessTriggerModule>>
modulesOf(const std::vector<std::shared_ptr<FakeWirelessMember>>& members)
{
    std::vector<std::unique_ptr<WirelessTriggerModule>> modules;
    for (const auto& member : members)
        modules.push_back(std::make_unique<WirelessTriggerModule>(member));
    return modules;
}

void countTransfers()
{
    const auto members = makeMembers(8);
    const auto combined = makeCombination(members);
    const auto settings = blockSettings(*combined);
    combined->start(settings, false);
    g_transfers.first = takeTransfers(members);
    combined->start(settings, false);
    g_transfers.second = takeTransfers(members);
    combined->start(settings, false);
    g_transfers.later = takeTransfers(members);
}

void BM_WZCQStart(benchmark::State& state)
{
    const auto members = makeMembers(static_cast<int>(state.range(0)));
    const auto combined = makeCombination(members);
    const auto settings = blockSettings(*combined);
    // The first start configures the modules, the second synchronises them: neither is timed.
    combined->start(settings, false);
    combined->start(settings, false);
    const auto planted = Instructions::planted("wzcq") ? modulesOf(members) : decltype(modulesOf(members)) {};
    for (const auto& member : members)
        member->setTransferTime(TRANSFER_TIME);
    const bool judged = members.size() == 8;
    std::vector<double> chains;
    takeChain(members);
    for (auto _ : state) {
        benchmark::DoNotOptimize(combined->start(settings, false));
        if (!planted.empty())
            moduleWork(members, planted,
                       static_cast<std::size_t>(kPlantedShare * static_cast<double>(members.size())));
        state.PauseTiming();
        chains.push_back(takeChain(members));
        state.ResumeTiming();
    }
    for (const auto& member : members)
        member->setTransferTime(std::chrono::microseconds {0});
    if (judged)
        g_startChains = chains;
}

// The module work of a later start (channel, identifier and serial, then roles), one member
// after the other on this thread, over modules configured the same way before.
void BM_ModuleWorkMemberByMember(benchmark::State& state)
{
    const auto members = makeMembers(static_cast<int>(state.range(0)));
    const auto modules = modulesOf(members);
    moduleWork(members, modules, modules.size());
    for (const auto& member : members)
        member->setTransferTime(TRANSFER_TIME);
    std::vector<double> chains;
    takeChain(members);
    for (auto _ : state) {
        moduleWork(members, modules, modules.size());
        state.PauseTiming();
        chains.push_back(takeChain(members));
        state.ResumeTiming();
    }
    for (const auto& member : members)
        member->setTransferTime(std::chrono::microseconds {0});
    g_serialChains = chains;
}

BENCHMARK(BM_WZCQStart)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ModuleWorkMemberByMember)->Arg(8)->Unit(benchmark::kMicrosecond)->UseRealTime();

class WZCQReporter : public CollectingReporter {
protected:
    void printSummary() override
    {
        std::printf("module transfers, 8 members: first start %zu, second start (full synchronisation) %zu, "
                    "later start %zu\n",
                    g_transfers.first, g_transfers.second, g_transfers.later);
        for (const int n : {2, 4, 8}) {
            const double t = realSecondsPerIteration("BM_WZCQStart/" + std::to_string(n) + "/real_time");
            if (t > 0)
                std::printf("WZCQ start latency, %d members, 200 us per transfer: %.0f us\n", n, t * 1e6);
        }
        const double start = realSecondsPerIteration("BM_WZCQStart/8/real_time");
        const double serial = realSecondsPerIteration("BM_ModuleWorkMemberByMember/8/real_time");
        if (start <= 0 || serial <= 0)
            return;
        std::printf("module work member by member, 8 members: %.0f us\n", serial * 1e6);
        std::printf(
            "WZCQ start, 8 members: wall %.2f x the member-by-member work (information: the load moves "
            "it)\n",
            start / serial);
        const double startChain = median(g_startChains), serialChain = median(g_serialChains);
        const double ratio = serialChain > 0 ? startChain / serialChain : 0.0;
        std::printf("WZCQ start, 8 members: %.0f module transfers one after another, member by member %.0f: "
                    "%.2f x (medians)\n",
                    startChain, serialChain, ratio);
        printTarget("WZCQ start, 8 members, in transfers one after another", ratio > 0 && ratio <= kBound,
                    ratio);
    }
};

} // namespace

int main(int argc, char** argv)
{
    morvak_tp_init();
    const int result = runWithReporter<WZCQReporter>(argc, argv, &countTransfers);
    morvak_tp_fini();
    return result;
}
