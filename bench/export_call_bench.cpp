// Cost of the frame every handle-taking export goes through (context pin, handle lookup,
// type checks, status), against a plain function that only writes the thread's status; and
// how the aggregate call rate grows with threads that each use their own handle.
#include "core/runtime/handlelist.h"
#include "core/runtime/librarycontext.h"
#include "core/runtime/object.h"
#include "core/runtime/status.h"

#include "libmorvakhw.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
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
    for (auto _ : state)
        benchmark::DoNotOptimize(plainStatusOnly(handle));
    state.SetItemsProcessed(state.iterations());
}

void BM_ObjectGetInterfaces(benchmark::State& state)
{
    const uint32_t handle = library().handles[size_t(state.thread_index())];
    for (auto _ : state)
        benchmark::DoNotOptimize(morvak_hw_object_get_interfaces(handle));
    if (morvak_hw_get_last_status() != MORVAK_HW_STATUS_SUCCESS)
        state.SkipWithError("handle did not resolve");
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_PlainStatusWrite)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ObjectGetInterfaces)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

BENCHMARK_MAIN();
