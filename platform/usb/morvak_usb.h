/* libmorvak-usb: our stand-in for the maker's USB library. Plain C interface.
 *
 * One front (this interface) over one internal backend: libusb-1.0 in the production library,
 * the simulated bus of tools/usbsim in the drop-in build/<preset>/usbsim/libmorvak-usb.so and in
 * test programs. Everything below holds for both backends.
 *
 * Status: every call that returns uint32_t returns 0 (MORVAK_USB_SUCCESS) or one of the
 * MORVAK_USB_* status codes below; morvak_usb_get_status_str gives its text.
 *
 * Device list: morvak_usb_update_device_list rescans the bus; morvak_usb_get_device_list hands
 * out the devices known after the last rescan or hot-plug event. Every device has a 64-bit id
 * that is never reused while the library is initialised; a device that re-enumerates (firmware
 * load, morvak_usb_fx2_renumerate) leaves under its old id and comes back under a new one.
 *
 * Threads and callbacks:
 * - Device-list and device callbacks run on threads of the library, never on the caller's
 *   thread inside a call, and never while the library holds a lock of its own: a callback may
 *   call any function of this interface.
 * - No callback starts after morvak_usb_deregister_device_list_event_callback (for its
 *   registration) or morvak_usb_close (for its handle) has returned; a callback that is running
 *   when they are called has finished before they return. Called from inside that very
 *   callback, they return at once (the running callback is the last one).
 * - Devices already present are not replayed to a new registration; it hears only later events.
 *   Events come from hot-plug notices: a device that a rescan took into the list (or out of it)
 *   before its notice came is told when the notice comes, so a registration made in between may
 *   still hear that change; no change is told twice, and no rescan hides one.
 *
 * Device events (the callback given to morvak_usb_open):
 * - 1, 4-8, 257 and 258 come from the device's firmware on the event pipe and are delivered only
 *   while the pipe is on (morvak_usb_event_pipe_enable .. _disable). Our wire format on the
 *   event endpoint: one little-endian uint32 per message (a transfer may carry several; trailing
 *   bytes short of 4 are dropped). Values outside that set are dropped.
 * - 259 (MORVAK_USB_EVENT_PIPE_TRANSFER_FAILED): a transfer of the event pipe failed, so the
 *   messages it carried (none, one or several) are lost. It is delivered in their place, after
 *   every event of the transfers before it and before any of the transfers after it, while the
 *   pipe is on; a run of failed transfers with none completed between them gives one 259. What a
 *   lost message would have told (a data ready, a trigger, a generator's change) is unknown from
 *   then on: a driver asks the device or gives up what waited for it.
 * - 256 (MORVAK_USB_EVENT_DEVICE_REMOVED) is delivered exactly once when an opened device is
 *   unplugged, whether or not the pipe is on; from then on every call on the handle except
 *   morvak_usb_close fails with MORVAK_USB_STATUS_NO_DEVICE, and a transfer waiting at the moment
 *   of removal ends with that status.
 *
 * Transfers (control, bulk, interrupt) are synchronous. An IN transfer that the device ends
 * short (a short packet) succeeds: the bytes received are at the start of the buffer and the
 * rest of the buffer is left as it was. When the device sends more than the buffer holds, the
 * rest is not lost: it waits for the next read on that endpoint. A transfer that the device does
 * not complete within MORVAK_USB_TRANSFER_TIMEOUT_MS (on the simulated bus: of the simulated
 * clock) fails with MORVAK_USB_STATUS_TIMEOUT. A bulk or interrupt transfer of length 0 succeeds
 * without touching the bus (a control transfer of length 0 is a request without data stage).
 * Endpoint numbers carry the direction bit (0x80 = IN); a read on an OUT endpoint or a write on an
 * IN endpoint is an invalid argument.
 *
 * Firmware loads: after a successful morvak_usb_fx2_load_firmware / morvak_usb_fx3_load_firmware
 * the device leaves (device-list event 2 for the old id, device event 256 on its handle) and comes
 * back under a new id (device-list event 1) with the descriptor of the running firmware.
 * - FX2 image: a flat RAM image loaded from address 0 (at most 16384 bytes); the library holds
 *   the controller's CPU in reset while it writes, then lets it run.
 * - FX3 image: the controller boot-loader format: "CY", control byte, 0xB0, then sections
 *   {uint32 length in 32-bit words, uint32 address, data}, a section of length 0 whose address is
 *   the entry point, then a uint32 checksum (sum of all section data words); all little-endian.
 */
#ifndef MORVAK_USB_H
#define MORVAK_USB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The maker's USB vendor id: our own placeholder value, shared by the library, the drivers'
 * firmware tests and the simulator. */
#define MORVAK_USB_VENDOR_ID 0x4D56u

/* A transfer that the device does not complete within this many milliseconds fails with
 * MORVAK_USB_STATUS_TIMEOUT. */
#define MORVAK_USB_TRANSFER_TIMEOUT_MS 5000u

/* Status codes. morvak_usb_get_status_str maps each to its text. */
#define MORVAK_USB_SUCCESS 0u
#define MORVAK_USB_STATUS_INVALID_ARGUMENT 1u /* null pointer, bad direction/type/endpoint, size */
#define MORVAK_USB_STATUS_NOT_INITIALISED 2u  /* a device call before the first morvak_usb_init */
#define MORVAK_USB_STATUS_NO_DEVICE 3u        /* the device is gone (unplugged, re-enumerated) */
#define MORVAK_USB_STATUS_BUSY 4u             /* the device is already open */
#define MORVAK_USB_STATUS_TIMEOUT 5u          /* the device did not complete the transfer in time */
#define MORVAK_USB_STATUS_STALL 6u            /* the device refused the request (endpoint stall) */
#define MORVAK_USB_STATUS_IO 7u               /* any other transfer failure */
#define MORVAK_USB_STATUS_NOT_SUPPORTED 8u    /* the device cannot do this (e.g. FX2 load on FX3) */
#define MORVAK_USB_STATUS_NO_MEMORY 9u        /* buffers could not be allocated */
#define MORVAK_USB_STATUS_INVALID_HANDLE 10u  /* not a handle of an open device */
#define MORVAK_USB_STATUS_WRONG_STATE 11u     /* pipe/stream already on or off, unlock without lock */

/* Device-list events (the callback registered below). */
#define MORVAK_USB_DEVICE_ARRIVED 1u
#define MORVAK_USB_DEVICE_GONE 2u

/* Device events (the callback given to morvak_usb_open). */
#define MORVAK_USB_EVENT_CONTROLLER_STATUS 1u
#define MORVAK_USB_EVENT_DATA_READY 4u
#define MORVAK_USB_EVENT_DATA_OVERFLOW 5u
#define MORVAK_USB_EVENT_TRIGGERED 6u
#define MORVAK_USB_EVENT_GENERATOR_BURST_COMPLETED 7u
#define MORVAK_USB_EVENT_MODEL_SPECIFIC 8u
#define MORVAK_USB_EVENT_DEVICE_REMOVED 256u
#define MORVAK_USB_EVENT_GENERATOR_LOST 257u
#define MORVAK_USB_EVENT_GENERATOR_REGAINED 258u
#define MORVAK_USB_EVENT_PIPE_TRANSFER_FAILED 259u

/* Nestable: every init must be matched by one fini; the library is live while more inits
 * than finis have been made. Both return 0; a fini without a matching init is ignored.
 * The first init starts the backend (hot-plug detection); the last fini stops hot-plug
 * delivery. Handles still open at the last fini stay usable until closed. */
uint32_t morvak_usb_init(void);
uint32_t morvak_usb_fini(void);

/* Test seam: while a hook is set, morvak_usb_init and morvak_usb_fini call
 * hook("morvak_usb_init" or "morvak_usb_fini", user) on the calling thread before they
 * do anything else (see morvak_m_test_set_trace_hook; all five stand-ins have it). Pass a
 * null hook to remove it. Not for production use. */
void morvak_usb_test_set_trace_hook(void (*hook)(const char* call, void* user), void* user);

/* One entry of the USB device list. Layout fixed: id at byte 0, vendor id at 8, product id at 10. */
typedef struct morvak_usb_device_list_entry {
    uint64_t device_id;
    uint16_t vendor_id;
    uint16_t product_id;
} morvak_usb_device_list_entry;

/* Called on a thread of the library for every device-list event while registered. The entry
 * is valid only during the call. */
typedef void (*morvak_usb_device_list_event_callback)(void* user, uint32_t event,
                                                      const morvak_usb_device_list_entry* entry);

/* Registers a device-list event callback and stores its registration id (never 0) in *id.
 * Returns 0, or MORVAK_USB_STATUS_INVALID_ARGUMENT when callback or id is null. */
uint32_t morvak_usb_register_device_list_event_callback(morvak_usb_device_list_event_callback callback,
                                                        void* user, uint32_t* id);
/* Removes a registration; when it returns, the callback is not running (unless this is called
 * from inside it) and is not called again. Returns 0, or MORVAK_USB_STATUS_INVALID_ARGUMENT for
 * an unknown id. */
uint32_t morvak_usb_deregister_device_list_event_callback(uint32_t id);

/* Rescans the bus. NOT_INITIALISED before init. */
uint32_t morvak_usb_update_device_list(void);
/* Stores in *list a newly allocated array of entry pointers ended by a null pointer (the devices
 * known after the last rescan or hot-plug event, possibly none); free it with
 * morvak_usb_free_device_list. flags is reserved and must be 0. */
uint32_t morvak_usb_get_device_list(morvak_usb_device_list_entry*** list, uint32_t flags);
/* Frees a list from morvak_usb_get_device_list; null is ignored. */
void morvak_usb_free_device_list(morvak_usb_device_list_entry** list);

/* Opaque handle of an open device. */
typedef struct morvak_usb_device* morvak_usb_device_handle;

/* Called on a thread of the library with one device event (MORVAK_USB_EVENT_*). */
typedef void (*morvak_usb_device_event_callback)(uint32_t event, void* context);

/* Opens the device of entry (only its device_id is read) and stores the handle in *handle.
 * callback may be null (no events). A device that is already open gives BUSY; a device that is
 * gone gives NO_DEVICE. */
uint32_t morvak_usb_open(const morvak_usb_device_list_entry* entry, morvak_usb_device_event_callback callback,
                         void* context, morvak_usb_device_handle* handle);
/* Stops the event pipe and the stream, releases the device and frees the handle (see the callback
 * guarantee above). INVALID_HANDLE for a value that is not an open handle. */
uint32_t morvak_usb_close(morvak_usb_device_handle handle);

/* Copies min(size, 16) bytes of the standard device descriptor without its first two bytes
 * (bcdUSB first). size 0 or data null: INVALID_ARGUMENT. */
uint32_t morvak_usb_get_device_descriptor(morvak_usb_device_handle handle, void* data, uint64_t size);

/* The text of a status code; never null ("" for an unknown code). */
const char* morvak_usb_get_status_str(uint32_t status);

/* direction 0 out, 1 in; type 0 standard, 1 class, 2 vendor; recipient 0 device, 1 interface,
 * 2 endpoint, 3 other; length at most 65535. The standard CLEAR_FEATURE(ENDPOINT_HALT) (out,
 * standard, endpoint, request 1, value 0, index the endpoint, no data) clears the endpoint's halt
 * and data toggle on both sides and drops the data its FIFO held: what a host does after a failed
 * transfer on it. */
uint32_t morvak_usb_control_transfer(morvak_usb_device_handle handle, uint8_t direction, uint8_t type,
                                     uint8_t recipient, uint8_t request, uint16_t value, uint16_t index,
                                     void* data, uint64_t length);
uint32_t morvak_usb_bulk_read(morvak_usb_device_handle handle, uint8_t endpoint, void* data, uint64_t length);
uint32_t morvak_usb_bulk_write(morvak_usb_device_handle handle, uint8_t endpoint, const void* data,
                               uint64_t length);
/* A command and its reply as one exchange: what bulk_write(out_endpoint, out, out_length) followed by
 * bulk_read(in_endpoint, in, in_length) does, with both transfers handed to the bus together and one
 * wait for the pair (the read waits on the bus for the device's reply, as any read does). Each keeps
 * its own time-out, the read's counted from the write's end. When the write fails the read is
 * cancelled and the write's status is returned (what in holds is then undefined, as after any failed
 * read); otherwise the read's status, as bulk_read gives it. Arguments as for the two calls; a length
 * of 0 skips that transfer. */
uint32_t morvak_usb_bulk_write_read(morvak_usb_device_handle handle, uint8_t out_endpoint, const void* out,
                                    uint64_t out_length, uint8_t in_endpoint, void* in, uint64_t in_length);
uint32_t morvak_usb_interrupt_read(morvak_usb_device_handle handle, uint8_t endpoint, void* data,
                                   uint64_t length);
uint32_t morvak_usb_interrupt_write(morvak_usb_device_handle handle, uint8_t endpoint, const void* data,
                                    uint64_t length);

/* Starts delivering the device's events read from the IN endpoint (see device events above).
 * WRONG_STATE when the pipe is already on. Disable: WRONG_STATE when it is off; after it returns
 * no pipe event starts. */
uint32_t morvak_usb_event_pipe_enable(morvak_usb_device_handle handle, uint8_t endpoint);
uint32_t morvak_usb_event_pipe_disable(morvak_usb_device_handle handle);

/* Data stream: the library keeps reading the IN endpoint into a ring of block_count blocks of
 * block_size bytes each (both at least 1; their product at most the memory size max). When every
 * block is full the device's data waits. WRONG_STATE when a stream already runs / none runs. */
uint32_t morvak_usb_data_stream_start(morvak_usb_device_handle handle, uint8_t endpoint, uint64_t block_size,
                                      uint64_t block_count);
uint32_t morvak_usb_data_stream_stop(morvak_usb_device_handle handle);
/* The largest block_size * block_count a stream may use, in bytes. */
uint32_t morvak_usb_data_stream_memory_size_max(morvak_usb_device_handle handle, uint64_t* size);
/* The highest data rate the stream can sustain, in bytes per second. */
uint32_t morvak_usb_data_stream_rate_max(morvak_usb_device_handle handle, uint64_t* rate);
/* Hands out the oldest full block not yet handed out: *data and *size (block_size), or null and 0
 * when none is full (or no stream runs). The block stays unchanged until the matching unlock, which
 * gives it back to the ring. A second lock before the unlock: WRONG_STATE. Unlock without a lock:
 * WRONG_STATE. Stopping the stream also releases a held block. A transfer the device ends short
 * (a short packet), or one that fails, is never handed out as a block: the blocks full before it
 * still are, then every lock gives IO until the stream is stopped. */
uint32_t morvak_usb_data_stream_buffer_lock(morvak_usb_device_handle handle, void** data, uint64_t* size);
uint32_t morvak_usb_data_stream_buffer_unlock(morvak_usb_device_handle handle);

/* Largest packet of the endpoint (512 at high speed, 64 at full speed for bulk endpoints);
 * INVALID_ARGUMENT for an endpoint the device does not have. */
uint32_t morvak_usb_get_max_packet_size(morvak_usb_device_handle handle, uint8_t endpoint, uint16_t* size);

/* FX2 controller operations. Reset is a pipe reset, never a port reset: the device stays
 * enumerated. It clears the stall and data toggle of every endpoint of the device and drops the data
 * pending on it, except the endpoints the library keeps reading on its own: a running stream's
 * endpoint and the event pipe's endpoint keep their transfers in flight and their data, so a stream
 * that runs through a reset goes on without a gap (a stall or data toggle reset under it would lose
 * or repeat a packet that no block could show) and no event is lost; a stream that is to be cleared
 * is stopped first.
 * Renumerate asks the running firmware to re-enumerate. Load: see firmware loads above;
 * NOT_SUPPORTED when the device is not an FX2 in its boot ROM. */
uint32_t morvak_usb_fx2_reset(morvak_usb_device_handle handle);
uint32_t morvak_usb_fx2_renumerate(morvak_usb_device_handle handle);
uint32_t morvak_usb_fx2_load_firmware(morvak_usb_device_handle handle, const void* image, uint64_t size);
/* FX3 boot-loader download; NOT_SUPPORTED when the device is not an FX3 in its boot loader,
 * INVALID_ARGUMENT for an image that is not in the boot-loader format (or has a bad checksum). */
uint32_t morvak_usb_fx3_load_firmware(morvak_usb_device_handle handle, const void* image, uint64_t size);

#ifdef __cplusplus
}
#endif

#endif
