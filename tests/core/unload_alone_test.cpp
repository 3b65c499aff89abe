// The shipped shared library loaded and unloaded by a program that links none of its outside
// libraries, so they are loaded and unloaded with it: neither may leave anything behind (the
// leak check of the sanitizer builds sees what they would).
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <thread>

#ifndef MORVAK_HW_LIBRARY_PATH
#error "MORVAK_HW_LIBRARY_PATH must name the built libmorvak-hw"
#endif

namespace {

using VoidFunction = void (*)();

// Loads, runs init (and fini when asked) on a thread that ends before the unload, unloads.
void roundTrip(bool withFini)
{
    void* handle = dlopen(MORVAK_HW_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto init = reinterpret_cast<VoidFunction>(dlsym(handle, "morvak_hw_init"));
    auto fini = reinterpret_cast<VoidFunction>(dlsym(handle, "morvak_hw_fini"));
    ASSERT_NE(init, nullptr);
    ASSERT_NE(fini, nullptr);
    std::thread([&] {
        init();
        if (withFini)
            fini();
    }).join();
    ASSERT_EQ(dlclose(handle), 0) << dlerror();
    void* probe = dlopen(MORVAK_HW_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(probe, nullptr);
    if (probe)
        dlclose(probe);
}

TEST(UnloadAlone, TheLibraryAndItsOutsideLibrariesGoWithoutATrace)
{
    for (bool withFini : {true, false, true})
        roundTrip(withFini);
}

} // namespace
