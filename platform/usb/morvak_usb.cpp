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

// Stub bodies until the front lands: argument-free answers that keep the library linkable.
extern "C" uint32_t morvak_usb_update_device_list(void)
{
    return MORVAK_USB_STATUS_NOT_SUPPORTED;
}
extern "C" uint32_t morvak_usb_get_device_list(morvak_usb_device_list_entry***, uint32_t)
{
    return MORVAK_USB_STATUS_NOT_SUPPORTED;
}
extern "C" void morvak_usb_free_device_list(morvak_usb_device_list_entry**) { }
extern "C" uint32_t morvak_usb_open(const morvak_usb_device_list_entry*, morvak_usb_device_event_callback,
                                    void*, morvak_usb_device_handle*)
{
    return MORVAK_USB_STATUS_NOT_SUPPORTED;
}
extern "C" uint32_t morvak_usb_close(morvak_usb_device_handle)
{
    return MORVAK_USB_STATUS_INVALID_HANDLE;
}
extern "C" uint32_t morvak_usb_get_device_descriptor(morvak_usb_device_handle, void*, uint64_t)
{
    return MORVAK_USB_STATUS_INVALID_HANDLE;
}
extern "C" const char* morvak_usb_get_status_str(uint32_t)
{
    return "";
}
extern "C" uint32_t morvak_usb_control_transfer(morvak_usb_device_handle, uint8_t, uint8_t, uint8_t, uint8_t,
                                                uint16_t, uint16_t, void*, uint64_t)
{
    return MORVAK_USB_STATUS_INVALID_HANDLE;
}
extern "C" uint32_t morvak_usb_bulk_read(morvak_usb_device_handle, uint8_t, void*, uint64_t)
{
    return MORVAK_USB_STATUS_INVALID_HANDLE;
}
extern "C" uint32_t morvak_usb_bulk_write(morvak_usb_device_handle, uint8_t, const void*, uint64_t)
{
    return MORVAK_USB_STATUS_INVALID_HANDLE;
}
extern "C" uint32_t morvak_usb_interrupt_read(morvak_usb_device_handle, uint8_t, void*, uint64_t)
{
    return MORVAK_USB_STATUS_INVALID_HANDLE;
}
extern "C" uint32_t morvak_usb_interrupt_write(morvak_usb_device_handle, uint8_t, const void*, uint64_t)
{
    return MORVAK_USB_STATUS_INVALID_HANDLE;
}
extern "C" uint32_t morvak_usb_event_pipe_enable(morvak_usb_device_handle, uint8_t)
{
    return MORVAK_USB_STATUS_INVALID_HANDLE;
}
extern "C" uint32_t morvak_usb_event_pipe_disable(morvak_usb_device_handle)
{
    return MORVAK_USB_STATUS_INVALID_HANDLE;
}
extern "C" uint32_t morvak_usb_data_stream_start(morvak_usb_device_handle, uint8_t, uint64_t, uint64_t)
{
    return MORVAK_USB_STATUS_INVALID_HANDLE;
}
extern "C" uint32_t morvak_usb_data_stream_stop(morvak_usb_device_handle)
{
    return MORVAK_USB_STATUS_INVALID_HANDLE;
}
extern "C" uint32_t morvak_usb_data_stream_memory_size_max(morvak_usb_device_handle, uint64_t*)
{
    return MORVAK_USB_STATUS_INVALID_HANDLE;
}
extern "C" uint32_t morvak_usb_data_stream_rate_max(morvak_usb_device_handle, uint64_t*)
{
    return MORVAK_USB_STATUS_INVALID_HANDLE;
}
extern "C" uint32_t morvak_usb_data_stream_buffer_lock(morvak_usb_device_handle, void**, uint64_t*)
{
    return MORVAK_USB_STATUS_INVALID_HANDLE;
}
extern "C" uint32_t morvak_usb_data_stream_buffer_unlock(morvak_usb_device_handle)
{
    return MORVAK_USB_STATUS_INVALID_HANDLE;
}
extern "C" uint32_t morvak_usb_get_max_packet_size(morvak_usb_device_handle, uint8_t, uint16_t*)
{
    return MORVAK_USB_STATUS_INVALID_HANDLE;
}
extern "C" uint32_t morvak_usb_fx2_reset(morvak_usb_device_handle)
{
    return MORVAK_USB_STATUS_INVALID_HANDLE;
}
extern "C" uint32_t morvak_usb_fx2_renumerate(morvak_usb_device_handle)
{
    return MORVAK_USB_STATUS_INVALID_HANDLE;
}
extern "C" uint32_t morvak_usb_fx2_load_firmware(morvak_usb_device_handle, const void*, uint64_t)
{
    return MORVAK_USB_STATUS_INVALID_HANDLE;
}
extern "C" uint32_t morvak_usb_fx3_load_firmware(morvak_usb_device_handle, const void*, uint64_t)
{
    return MORVAK_USB_STATUS_INVALID_HANDLE;
}
