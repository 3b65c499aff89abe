// Cost of the frame every handle-taking export goes through (context pin, handle lookup,
// type checks, status), against a plain function that only writes the thread's status; and
// how the aggregate call rate grows with threads that each use their own handle.
#include "api/librarycontext.h"
#include "core/runtime/handlelist.h"
#include "core/runtime/object.h"
#include "core/runtime/status.h"

#include "libmorvakhw.h"

#include "run_with_reporter.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

struct BenchObject : Morvak::EventObject { };

constexpr int kMaxThreads = 8;

// One live handle per benchmark thread, in a library initialised for the whole run.
struct Library {
    std::vector<std::shared_ptr<BenchObject>> objects;
    std::vector<uint32_t> handles;

    Library()
    {
        morvak_hw_init();
        auto context = Morvak::getLibraryContext();
        for (int i = 0; i < kMaxThreads; ++i) {
            objects.push_back(Morvak::makeObject<BenchObject>());
            handles.push_back(context->getHandleList()->add(objects.back()));
        }
    }
    ~Library() { morvak_hw_fini(); }
};

Library& library()
{
    static Library instance;
    return instance;
}

[[gnu::noinline]] uint64_t plainStatusOnly(uint32_t handle)
{
    Morvak::setStatus(Morvak::Status::SUCCESS);
    return handle;
}

void BM_PlainStatusWrite(benchmark::State& state)
{
    const uint32_t handle = library().handles[size_t(state.thread_index())];
    for (auto _ : state) {
        benchmark::DoNotOptimize(plainStatusOnly(handle));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ObjectGetInterfaces(benchmark::State& state)
{
    const uint32_t handle = library().handles[size_t(state.thread_index())];
    for (auto _ : state) {
        benchmark::DoNotOptimize(morvak_hw_object_get_interfaces(handle));
    }
    if (morvak_hw_get_last_status() != MORVAK_HW_STATUS_SUCCESS)
        state.SkipWithError("handle did not resolve");
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PlainStatusWrite)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ObjectGetInterfaces)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// Console output as usual, then the two goals as ratios of this run. Times are CPU time per
// call (summed over the threads), so a machine busy with other work does not count against
// the library; contention between the library's own threads still does, as extra CPU time.
class TargetReporter : public CollectingReporter {
    void printSummary() override
    {
        const double plain = cpuSecondsPerIteration("BM_PlainStatusWrite/real_time/threads:1");
        const double one = cpuSecondsPerIteration("BM_ObjectGetInterfaces/real_time/threads:1");
        const double eight = cpuSecondsPerIteration("BM_ObjectGetInterfaces/real_time/threads:8");
        if (one > 0) {
            // The bare status write takes a few nanoseconds, so the ratio mostly shows the noise
            // of its denominator; the call's own cost is judged absolutely beside it.
            std::printf("\nOne call %.1f ns, bare status write %.1f ns (CPU time, one thread)\n", one * 1e9,
                        plain * 1e9);
            printTarget("one call <= 100 ns, one thread", one <= 100e-9, one * 1e9, 1);
        }
        if (plain > 0 && one > 0) {
            const double ratio = one / plain;
            std::printf("One call / bare status write (CPU time, one thread): %.1f\n", ratio);
            printTarget("one call <= 25 bare status writes, one thread", ratio <= 25.0, ratio);
        }
        if (one > 0 && eight > 0) {
            // Calls per CPU-second on eight threads at once against one thread alone.
            const double speedup = 8.0 * one / eight;
            std::printf("Eight threads on their own handles / one thread (CPU-time rate): %.2f\n", speedup);
            printTarget("8 threads on separate handles >= 6x one thread", speedup >= 6.0, speedup);
        }
    }
};

} // namespace

int main(int argc, char** argv)
{
    return runWithReporter<TargetReporter>(argc, argv);
}
