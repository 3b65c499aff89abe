// Init and fini of the five stand-ins as seen through the trace seam, and libmorvak-core's
// physical memory size with its test seam.
#include "outside_library_trace.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using Calls = std::vector<std::string>;

TEST(OutsideLibraryTrace, RecordsEveryInitAndFiniAcrossTheFiveLibrariesInCallOrder)
{
    OutsideLibraryTrace trace;
    morvak_core_init();
    morvak_usb_init();
    morvak_nw_init();
    morvak_m_init();
    morvak_tp_init();
    morvak_usb_init(); // nested, as a second user of the USB library does
    morvak_usb_fini();
    morvak_tp_fini();
    morvak_m_fini();
    morvak_nw_fini();
    morvak_usb_fini();
    morvak_core_fini();
    EXPECT_EQ(trace.calls(),
              (Calls {"morvak_core_init", "morvak_usb_init", "morvak_nw_init", "morvak_m_init",
                      "morvak_tp_init", "morvak_usb_init", "morvak_usb_fini", "morvak_tp_fini",
                      "morvak_m_fini", "morvak_nw_fini", "morvak_usb_fini", "morvak_core_fini"}));
}

TEST(OutsideLibraryTrace, NothingIsRecordedOnceTheRecorderIsGone)
{
    {
        OutsideLibraryTrace first;
        morvak_nw_init();
        morvak_nw_fini();
        EXPECT_EQ(first.calls().size(), 2u);
    }
    morvak_core_init(); // no hook set: must not reach the destroyed recorder
    morvak_core_fini();
    OutsideLibraryTrace second;
    morvak_m_init();
    morvak_m_fini();
    EXPECT_EQ(second.calls(), (Calls {"morvak_m_init", "morvak_m_fini"}));
}

// The kernel's own count of the memory it manages, in bytes, or 0 when it cannot be read.
uint64_t kernelMemTotal()
{
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    uint64_t kibibytes = 0;
    std::string unit;
    while (meminfo >> key >> kibibytes >> unit) {
        if (key == "MemTotal:")
            return kibibytes * 1024;
    }
    return 0;
}

// Checked against a second source, not the sysconf product the stand-in computes: a size in
// kibibytes or pages, or the free or available memory instead of the whole, would fall
// short of the kernel's total. A container may show a smaller total in /proc/meminfo, never
// a larger one.
TEST(CorePhysicalMemory, RealSizeIsWholePagesAndNoLessThanTheKernelsTotal)
{
    const uint64_t total = kernelMemTotal();
    if (total == 0)
        GTEST_SKIP() << "no MemTotal in /proc/meminfo";
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const uint64_t size = morvak_core_memory_get_physical_size();
    EXPECT_EQ(size % page, 0u) << size;
    EXPECT_GE(size, total / page * page) << "the kernel counts " << total << " bytes";
}

TEST(CorePhysicalMemory, TestSeamPretendsAnySizeUntilCleared)
{
    const uint64_t real = morvak_core_memory_get_physical_size();
    for (uint64_t pretended : {uint64_t(0), uint64_t(512) << 20, uint64_t(1) << 30, ~uint64_t(0)}) {
        morvak_core_test_set_physical_memory_size(pretended);
        EXPECT_EQ(morvak_core_memory_get_physical_size(), pretended);
    }
    morvak_core_test_clear_physical_memory_size();
    EXPECT_EQ(morvak_core_memory_get_physical_size(), real);
}

} // namespace
