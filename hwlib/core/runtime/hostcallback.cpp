#include "core/runtime/hostcallback.h"

#include <atomic>

namespace Morvak {

namespace {
thread_local int t_depth = 0;

// Every event of every instrument passes here, so the count is a lone atomic rather than a
// process-wide lock; only the step to zero wakes a waiting fini.
std::atomic<uint64_t> g_deliveries {0};
} // namespace

HostCallbackDelivery::HostCallbackDelivery()
{
    g_deliveries.fetch_add(1);
}

HostCallbackDelivery::~HostCallbackDelivery()
{
    if (g_deliveries.fetch_sub(1) == 1)
        g_deliveries.notify_all();
}

void waitForHostCallbackDeliveries()
{
    for (uint64_t count = g_deliveries.load(); count != 0; count = g_deliveries.load())
        g_deliveries.wait(count);
}

int hostCallbackDepth()
{
    return t_depth;
}

Detail::HostCallbackScope::HostCallbackScope()
{
    ++t_depth;
}

Detail::HostCallbackScope::~HostCallbackScope()
{
    --t_depth;
}

} // namespace Morvak
