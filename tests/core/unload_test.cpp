// Loads the shipped shared library at run time and unloads it without a matching fini: the
// context must be torn down during the unload, in the same order as by the last fini.
#include "outside_trace.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <thread>

#ifndef MORVAK_HW_LIBRARY_PATH
#error "MORVAK_HW_LIBRARY_PATH must name the built libmorvak-hw"
#endif

namespace {

using VoidFunction = void (*)();
using BoolFunction = bool (*)();

struct Library {
    void* handle = dlopen(MORVAK_HW_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);

    template <class F>
    F get(const char* name)
    {
        return reinterpret_cast<F>(dlsym(handle, name));
    }
};

bool isLoaded()
{
    void* probe = dlopen(MORVAK_HW_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (probe)
        dlclose(probe);
    return probe != nullptr;
}

} // namespace

TEST(Unload, ContextIsTornDownWhenTheLibraryIsUnloaded)
{
    ASSERT_FALSE(isLoaded());
    OutsideLibraryTrace trace;
    Library library;
    ASSERT_NE(library.handle, nullptr) << dlerror();
    auto init = library.get<VoidFunction>("morvak_hw_init");
    auto isInitialized = library.get<BoolFunction>("morvak_hw_is_initialized");
    ASSERT_NE(init, nullptr);
    ASSERT_NE(isInitialized, nullptr);
    // The calls run on a thread of their own that ends before the unload, as a host's worker
    // would; per-thread state of the library then holds nothing of it.
    std::thread([&] {
        init();
        init();
        EXPECT_TRUE(isInitialized());
    }).join();
    EXPECT_EQ(LifecycleOrder::take(trace), LifecycleOrder::start());

    ASSERT_EQ(dlclose(library.handle), 0) << dlerror();
    EXPECT_FALSE(isLoaded());
    EXPECT_EQ(LifecycleOrder::take(trace), LifecycleOrder::stop());
}

TEST(Unload, LoadInitFiniUnloadAgain)
{
    OutsideLibraryTrace trace;
    for (int round = 0; round < 2; ++round) {
        Library library;
        ASSERT_NE(library.handle, nullptr) << dlerror();
        auto init = library.get<VoidFunction>("morvak_hw_init");
        auto fini = library.get<VoidFunction>("morvak_hw_fini");
        std::thread([&] {
            init();
            fini();
        }).join();
        ASSERT_EQ(dlclose(library.handle), 0);
        EXPECT_FALSE(isLoaded());
        std::vector<std::string> expected = LifecycleOrder::start();
        expected.insert(expected.end(), LifecycleOrder::stop().begin(), LifecycleOrder::stop().end());
        EXPECT_EQ(LifecycleOrder::take(trace), expected) << "round " << round;
    }
}
