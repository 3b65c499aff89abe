#include "morvak_usb.h"

#include "trace_hook.h"
#include <atomic>
#include <map>
#include <mutex>
#include <utility>

namespace {
MorvakPlatform::TraceHook g_trace;
MorvakPlatform::InitCount g_initCount;
} // namespace

extern "C" uint32_t morvak_usb_init(void)
{
    g_trace.report("morvak_usb_init");
    g_initCount.up();
    return 0;
}

extern "C" uint32_t morvak_usb_fini(void)
{
    g_trace.report("morvak_usb_fini");
    g_initCount.down();
    return 0;
}

extern "C" void morvak_usb_test_set_trace_hook(void (*hook)(const char* call, void* user), void* user)
{
    g_trace.set(hook, user);
}

namespace {

struct Registrations {
    std::mutex mutex; // held while a callback runs, so deregistration waits for it
    uint32_t next = 1;
    std::map<uint32_t, std::pair<morvak_usb_device_list_event_callback, void*>> callbacks;
};

Registrations& registrations()
{
    static Registrations r;
    return r;
}

} // namespace

extern "C" uint32_t
morvak_usb_register_device_list_event_callback(morvak_usb_device_list_event_callback callback, void* user,
                                               uint32_t* id)
{
    if (!callback || !id)
        return 1;
    auto& r = registrations();
    std::lock_guard lock(r.mutex);
    uint32_t assigned = r.next++;
    if (assigned == 0)
        assigned = r.next++;
    r.callbacks[assigned] = {callback, user};
    *id = assigned;
    return 0;
}

extern "C" uint32_t morvak_usb_deregister_device_list_event_callback(uint32_t id)
{
    auto& r = registrations();
    std::lock_guard lock(r.mutex);
    return r.callbacks.erase(id) == 1 ? 0 : 1;
}
