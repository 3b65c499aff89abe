/*
 * libmorvak-hw: access to the maker's measuring instruments through a plain C interface.
 *
 * Every function leaves a status in the calling thread (morvak_hw_get_last_status) unless its
 * description says otherwise. Handles are 32-bit numbers owned by the library; 0 means none.
 * Strings are copied into caller buffers; a call without a buffer returns the length to allocate.
 */
#ifndef LIBMORVAKHW_H
#define LIBMORVAKHW_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(MORVAK_HW_BUILDING)
#define MORVAK_HW_API __attribute__((visibility("default")))
#else
#define MORVAK_HW_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes. */
#define MORVAK_HW_STATUS_VALUE_MODIFIED 2
#define MORVAK_HW_STATUS_VALUE_CLIPPED 1
#define MORVAK_HW_STATUS_SUCCESS 0
#define MORVAK_HW_STATUS_UNSUCCESSFUL (-1)
#define MORVAK_HW_STATUS_NOT_SUPPORTED (-2)
#define MORVAK_HW_STATUS_INVALID_HANDLE (-3)
#define MORVAK_HW_STATUS_INVALID_VALUE (-4)
#define MORVAK_HW_STATUS_INVALID_CHANNEL (-5)
#define MORVAK_HW_STATUS_INVALID_TRIGGER_SOURCE (-6)
#define MORVAK_HW_STATUS_INVALID_DEVICE_TYPE (-7)
#define MORVAK_HW_STATUS_INVALID_DEVICE_INDEX (-8)
#define MORVAK_HW_STATUS_INVALID_PRODUCT_ID (-9)
#define MORVAK_HW_STATUS_INVALID_DEVICE_SERIALNUMBER (-10)
#define MORVAK_HW_STATUS_OBJECT_GONE (-11)
#define MORVAK_HW_STATUS_INTERNAL_ADDRESS (-12)
#define MORVAK_HW_STATUS_NOT_CONTROLLABLE (-13)
#define MORVAK_HW_STATUS_BIT_ERROR (-14)
#define MORVAK_HW_STATUS_NO_ACKNOWLEDGE (-15)
#define MORVAK_HW_STATUS_INVALID_CONTAINED_DEVICE_SERIALNUMBER (-16)
#define MORVAK_HW_STATUS_INVALID_INPUT (-17)
#define MORVAK_HW_STATUS_INVALID_OUTPUT (-18)
#define MORVAK_HW_STATUS_NOT_AVAILABLE (-20)
#define MORVAK_HW_STATUS_INVALID_FIRMWARE (-21)
#define MORVAK_HW_STATUS_INVALID_INDEX (-22)
#define MORVAK_HW_STATUS_INVALID_EEPROM (-23)
#define MORVAK_HW_STATUS_INITIALIZATION_FAILED (-24)
#define MORVAK_HW_STATUS_LIBRARY_NOT_INITIALIZED (-25)
#define MORVAK_HW_STATUS_NO_TRIGGER_ENABLED (-26)
#define MORVAK_HW_STATUS_SYNCHRONIZATION_FAILED (-29)
#define MORVAK_HW_STATUS_INVALID_QJ63_COMBINED_DEVICE (-30)
#define MORVAK_HW_STATUS_MEASUREMENT_RUNNING (-31)
#define MORVAK_HW_STATUS_WIRELESSTRIGGERMODULENOTCONNECTED (-32)

typedef int32_t morvak_hw_status;

/* Status family. */
MORVAK_HW_API morvak_hw_status morvak_hw_get_last_status(void);
MORVAK_HW_API const char* morvak_hw_get_last_status_str(void);

/* Events delivered to an object's event callback as (event, value). */
#define MORVAK_HW_EVENT_OBJECT_REMOVED 1
#define MORVAK_HW_EVENT_DATA_READY 2
#define MORVAK_HW_EVENT_DATA_OVERFLOW 3
#define MORVAK_HW_EVENT_OSCILLOSCOPE_TENAXIL_COMPLETED 4
#define MORVAK_HW_EVENT_TRIGGERED 5
#define MORVAK_HW_EVENT_GENERATOR_BURST_COMPLETED 6
#define MORVAK_HW_EVENT_GENERATOR_CONTROLLABLE_CHANGED 7
#define MORVAK_HW_EVENT_SERVER_STATUS_CHANGED 8
#define MORVAK_HW_EVENT_OSCILLOSCOPE_TERRABEL_ERROR 9 /* value: the channel */
#define MORVAK_HW_EVENT_BATTERY_STATUS_CHANGED 11
#define MORVAK_HW_EVENT_MEASUREMENT_ABORTED 12

/* Interface bits of an object (morvak_hw_object_get_interfaces). */
#define MORVAK_HW_INTERFACE_DEVICE 1
#define MORVAK_HW_INTERFACE_OSCILLOSCOPE 2
#define MORVAK_HW_INTERFACE_GENERATOR 4
#define MORVAK_HW_INTERFACE_SERVER 16

/* Library-level io commands (morvak_hw_object_io with handle 0). */
#define MORVAK_HW_IO_OPEN_OSCILLOSCOPE_BY_SERIAL 0x50
#define MORVAK_HW_IO_FX3_SECOND_FIRMWARE_IMAGE 0x10001

/* Version of the library: four parts and an extra text. */
typedef struct morvak_hw_version {
    uint16_t major;
    uint16_t minor;
    uint16_t release;
    uint16_t build;
    const char* extra;
} morvak_hw_version;

/* An array of 1 to 255 buffer pointers for the multi-channel data functions. */
typedef void** morvak_hw_pointerarray;

/* Object event callback: called as callback(data, event, value) on the thread that raises the
 * event. It must not set the callback of the same object. */
typedef void (*morvak_hw_event_callback)(void* data, uint32_t event, uint32_t value);

/* Library family. Counted: every init must be matched by one fini; the first init starts the
 * library, the last fini stops it (once no call is still running). None of them sets a status
 * unless it fails (UNSUCCESSFUL). A fini without an init does nothing. */
MORVAK_HW_API void morvak_hw_init(void);
MORVAK_HW_API void morvak_hw_fini(void);
MORVAK_HW_API bool morvak_hw_is_initialized(void);
/* A constant record that lives as long as the library. Sets no status. */
MORVAK_HW_API const morvak_hw_version* morvak_hw_get_version(void);
/* Copies up to length bytes of the 22-byte configuration block; returns 22. Sets no status. */
MORVAK_HW_API uint32_t morvak_hw_get_config(uint8_t* buffer, uint32_t length);

/* Pointer arrays. new: length 1 to 255 (else null and INVALID_VALUE), all entries null.
 * set: an index at or past the length gives INVALID_VALUE and writes nothing; a null array
 * gives UNSUCCESSFUL. delete accepts null. */
MORVAK_HW_API morvak_hw_pointerarray morvak_hw_pointerarray_new(uint32_t length);
MORVAK_HW_API void morvak_hw_pointerarray_set(morvak_hw_pointerarray array, uint32_t index, void* pointer);
MORVAK_HW_API void morvak_hw_pointerarray_delete(morvak_hw_pointerarray array);

/* ADC spur compensation in place: removes the offset of each of offset_interleave phases and
 * scales each of gain_interleave phases to the mean absolute level of the first phase with
 * signal, keeping the overall mean. 0 skips a step. Sets no status. */
MORVAK_HW_API void morvak_hw_do_adc_spur_compensation(double* data, uint64_t count,
                                                      uint16_t offset_interleave, uint16_t gain_interleave);

/* Object family. */
/* Raw io by command id; handle 0 reaches library-level commands. in and in_length are both
 * given or both absent; out and out_length likewise, with *out_length the capacity (not 0).
 * True and SUCCESS when done; NOT_SUPPORTED for an unknown id; INVALID_VALUE for bad
 * arguments; UNSUCCESSFUL when the command failed. */
MORVAK_HW_API bool morvak_hw_object_io(uint32_t handle, uint32_t id, const void* in, uint32_t in_length,
                                       void* out, uint32_t* out_length);
/* Closes one open of the handle; the handle goes when every open is closed. */
MORVAK_HW_API void morvak_hw_object_close(uint32_t handle);
/* True once the object is removed (for example an unplugged instrument). */
MORVAK_HW_API bool morvak_hw_object_is_removed(uint32_t handle);
MORVAK_HW_API uint64_t morvak_hw_object_get_interfaces(uint32_t handle);
/* A null callback clears it. */
MORVAK_HW_API void morvak_hw_object_set_event_callback(uint32_t handle, morvak_hw_event_callback callback,
                                                       void* data);

/* Device types of a device-list item, as masks. */
#define MORVAK_HW_DEVICETYPE_OSCILLOSCOPE 1
#define MORVAK_HW_DEVICETYPE_GENERATOR 2

/* Device-list callback: called as callback(data, device_types, serial_number) on the library's
 * event-loop thread, one call at a time. Within one change of the list every removal is reported
 * before every addition. A can-open callback reports one device type. A callback must not set
 * the callback of its own kind. */
typedef void (*morvak_hw_devicelist_callback)(void* data, uint32_t device_types, uint32_t serial_number);

/* Device-list family. Entries are named by handles: a lookup of the same entry returns the same
 * handle again, and every successful lookup is balanced by one morvak_hw_object_close. */
/* Rescans USB (and waits for instruments that restart after a firmware load, at most 10 s),
 * waits for network servers that are still connecting (at most 11 s) and looks for combined
 * instruments; the host hears one batch of changes. */
MORVAK_HW_API void morvak_hw_devicelist_update(void);
MORVAK_HW_API uint32_t morvak_hw_devicelist_get_count(void);
/* Past the end: INVALID_DEVICE_INDEX and 0. */
MORVAK_HW_API uint32_t morvak_hw_devicelist_get_item_by_index(uint32_t index);
/* None, or product id 0: INVALID_PRODUCT_ID and 0. */
MORVAK_HW_API uint32_t morvak_hw_devicelist_get_item_by_product_id(uint32_t product_id);
/* None, or serial number 0: INVALID_DEVICE_SERIALNUMBER and 0. */
MORVAK_HW_API uint32_t morvak_hw_devicelist_get_item_by_serial_number(uint32_t serial_number);
/* No such entry: INVALID_DEVICE_SERIALNUMBER; an entry that cannot be removed (network):
 * NOT_SUPPORTED; an opened entry without force: UNSUCCESSFUL. Handles of the entry stay valid. */
MORVAK_HW_API void morvak_hw_devicelist_remove_device(uint32_t serial_number, bool force);
/* Removes every removable entry that is not opened. Sets no status when initialised. */
MORVAK_HW_API void morvak_hw_devicelist_remove_unused_devices(void);
MORVAK_HW_API bool morvak_hw_devicelist_get_usb_hotplug_detect_enabled(void);
/* Returns the flag as stored. */
MORVAK_HW_API bool morvak_hw_devicelist_set_usb_hotplug_detect_enabled(bool value);
/* A null callback clears it. */
MORVAK_HW_API void morvak_hw_devicelist_set_callback_device_added(morvak_hw_devicelist_callback callback,
                                                                  void* data);
MORVAK_HW_API void morvak_hw_devicelist_set_callback_device_removed(morvak_hw_devicelist_callback callback,
                                                                    void* data);
MORVAK_HW_API void
morvak_hw_devicelist_set_callback_device_can_open_changed(morvak_hw_devicelist_callback callback, void* data);

/* Device-list item family. The handle must name a device-list entry (else INVALID_HANDLE).
 * A device-type argument is exactly one of the MORVAK_HW_DEVICETYPE_ masks, else
 * INVALID_DEVICE_TYPE. Statuses marked "error kind" report why the instrument failed to start
 * (INVALID_FIRMWARE, INVALID_EEPROM, ...) when it did, else the status given. */
/* 0: NOT_SUPPORTED. */
MORVAK_HW_API uint32_t morvak_hw_devicelistitem_get_product_id(uint32_t handle);
/* Name followed by the model variant text; both empty: NOT_SUPPORTED. */
MORVAK_HW_API uint32_t morvak_hw_devicelistitem_get_name(uint32_t handle, char* buffer, uint32_t length);
/* Short name followed by the model variant text; both empty: NOT_SUPPORTED. */
MORVAK_HW_API uint32_t morvak_hw_devicelistitem_get_name_short(uint32_t handle, char* buffer,
                                                               uint32_t length);
/* Short name alone; empty: NOT_SUPPORTED. */
MORVAK_HW_API uint32_t morvak_hw_devicelistitem_get_name_shortest(uint32_t handle, char* buffer,
                                                                  uint32_t length);
/* None: NOT_SUPPORTED and 0. */
MORVAK_HW_API uint32_t morvak_hw_devicelistitem_get_calibration_date(uint32_t handle);
/* 0: error kind, else NOT_SUPPORTED. */
MORVAK_HW_API uint32_t morvak_hw_devicelistitem_get_serial_number(uint32_t handle);
/* Mask of the device types offered; 0: error kind, else SUCCESS. */
MORVAK_HW_API uint32_t morvak_hw_devicelistitem_get_types(uint32_t handle);
/* True when the entry offers the type and it is not opened; a type not offered gives false and
 * the error kind, else SUCCESS. */
MORVAK_HW_API bool morvak_hw_devicelistitem_can_open(uint32_t handle, uint32_t device_type);
/* Who opened the type: empty when not opened, "Local", a client name or "Unknown". A type not
 * offered: error kind, else INVALID_VALUE. */
MORVAK_HW_API uint32_t morvak_hw_devicelistitem_opened_by(uint32_t handle, uint32_t device_type, char* buffer,
                                                          uint32_t length);
MORVAK_HW_API bool morvak_hw_devicelistitem_is_demo(uint32_t handle);
/* Serial numbers of the instruments a combined or network entry stands for; other entries:
 * NOT_SUPPORTED and 0. Returns the full count. */
MORVAK_HW_API uint32_t morvak_hw_devicelistitem_get_contained_serial_numbers(uint32_t handle,
                                                                             uint32_t* buffer,
                                                                             uint32_t count);
MORVAK_HW_API bool morvak_hw_devicelistitem_has_server(uint32_t handle);
/* The server of a network entry gets a handle; no server: NOT_SUPPORTED and 0. */
MORVAK_HW_API uint32_t morvak_hw_devicelistitem_get_server(uint32_t handle);
/* The server connection's remote end; no server: NOT_SUPPORTED. */
MORVAK_HW_API uint16_t morvak_hw_devicelistitem_get_ip_port(uint32_t handle);
MORVAK_HW_API uint32_t morvak_hw_devicelistitem_get_ip_address(uint32_t handle, char* buffer,
                                                               uint32_t length);

#ifdef __cplusplus
}
#endif

#endif
