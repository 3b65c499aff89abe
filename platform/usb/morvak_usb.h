/* libmorvak-usb: our stand-in for the maker's library. Plain C interface. */
#ifndef MORVAK_USB_H
#define MORVAK_USB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Nestable: every init must be matched by one fini; the library is live while more inits
 * than finis have been made. Both return 0; a fini without a matching init is ignored. */
uint32_t morvak_usb_init(void);
uint32_t morvak_usb_fini(void);

/* Test seam: while a hook is set, morvak_usb_init and morvak_usb_fini call
 * hook("morvak_usb_init" or "morvak_usb_fini", user) on the calling thread before they
 * do anything else (see morvak_m_test_set_trace_hook; all five stand-ins have it). Pass a
 * null hook to remove it. Not for production use. */
void morvak_usb_test_set_trace_hook(void (*hook)(const char* call, void* user), void* user);
/* One entry of the USB device list. */
typedef struct morvak_usb_device_list_entry {
    uint64_t device_id;
    uint16_t vendor_id;
    uint16_t product_id;
} morvak_usb_device_list_entry;

/* Device-list events. */
#define MORVAK_USB_DEVICE_ARRIVED 1
#define MORVAK_USB_DEVICE_GONE 2

/* Called on the library's own thread for every device-list event while registered. */
typedef void (*morvak_usb_device_list_event_callback)(void* user, uint32_t event,
                                                      const morvak_usb_device_list_entry* entry);

/* Registers a device-list event callback and stores its registration id (never 0) in *id.
 * Returns 0, or 1 when callback or id is null. */
uint32_t morvak_usb_register_device_list_event_callback(morvak_usb_device_list_event_callback callback,
                                                        void* user, uint32_t* id);
/* Removes a registration; when it returns, the callback is not running and is not called again.
 * Returns 0, or 1 for an unknown id. */
uint32_t morvak_usb_deregister_device_list_event_callback(uint32_t id);

#ifdef __cplusplus
}
#endif

#endif
