#include "core/runtime/hostcallback.h"

namespace Morvak {

namespace {
thread_local int t_depth = 0;

Mutex g_deliveriesMutex;
std::condition_variable g_deliveriesEnded;
uint64_t g_deliveries GUARDED_BY(g_deliveriesMutex) = 0;
} // namespace

HostCallbackDelivery::HostCallbackDelivery()
{
    MutexLock lock(g_deliveriesMutex);
    ++g_deliveries;
}

HostCallbackDelivery::~HostCallbackDelivery()
{
    MutexLock lock(g_deliveriesMutex);
    if (--g_deliveries == 0)
        g_deliveriesEnded.notify_all();
}

void waitForHostCallbackDeliveries()
{
    MutexLock lock(g_deliveriesMutex);
    while (g_deliveries != 0)
        lock.wait(g_deliveriesEnded);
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
