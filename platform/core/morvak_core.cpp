#include "morvak_core.h"

#include <atomic>

namespace {
std::atomic<int64_t> g_initCount{0};
}

extern "C" uint32_t morvak_core_init(void)
{
    g_initCount.fetch_add(1);
    return 0;
}

extern "C" uint32_t morvak_core_fini(void)
{
    g_initCount.fetch_sub(1);
    return 0;
}
