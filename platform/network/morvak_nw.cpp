#include "morvak_nw.h"

#include "trace_hook.h"

namespace {
MorvakPlatform::TraceHook g_trace;
MorvakPlatform::InitCount g_initCount;
} // namespace

extern "C" uint32_t morvak_nw_init(void)
{
    g_trace.report("morvak_nw_init");
    g_initCount.up();
    return 0;
}

extern "C" uint32_t morvak_nw_fini(void)
{
    g_trace.report("morvak_nw_fini");
    g_initCount.down();
    return 0;
}

extern "C" void morvak_nw_test_set_trace_hook(void (*hook)(const char* call, void* user), void* user)
{
    g_trace.set(hook, user);
}
