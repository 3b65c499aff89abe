// Init and fini of the five stand-ins as seen through the trace seam, and libmorvak-core's
// physical memory size with its test seam.
#include "outside_library_trace.h"

#include <gtest/gtest.h>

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

TEST(CorePhysicalMemory, RealSizeComesFromTheSystem)
{
    const uint64_t expected
        = static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    EXPECT_GT(expected, 0u);
    EXPECT_EQ(morvak_core_memory_get_physical_size(), expected);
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
