#include "morvak_tp.h"

#include <atomic>

namespace {
std::atomic<int64_t> g_initCount{0};
}

extern "C" uint32_t morvak_tp_init(void)
{
    g_initCount.fetch_add(1);
    return 0;
}

extern "C" uint32_t morvak_tp_fini(void)
{
    g_initCount.fetch_sub(1);
    return 0;
}
