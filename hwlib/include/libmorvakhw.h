/*
 * libmorvak-hw: access to the maker's measuring instruments through a plain C interface.
 *
 * Every function leaves a status in the calling thread (morvak_hw_get_last_status) unless its
 * description says otherwise. Handles are 32-bit numbers owned by the library; 0 means none.
 * Strings are copied into caller buffers, always ending in a zero byte and cut to fit. A string
 * getter returns the text's full length without that terminating zero, with or without a buffer:
 * allocate one byte more than it returns (a buffer of exactly that length loses the last character).
 * A yes/no argument from the host is one byte (uint8_t): 0 is false, any other value true.
 *
 * Threads. Every function may be called from any thread, also with the same handle from several
 * threads at once. Calls on one instrument handle (oscilloscope or generator, with its channels,
 * trigger inputs and outputs) run one at a time, each as a whole: of simultaneous starts exactly
 * one starts the measurement and the others report MEASUREMENT_RUNNING; a setter, start, stop or
 * data read never sees another half done. The oscilloscope's state queries (is_running,
 * is_triggered, is_timeout_triggered, is_force_triggered, is_data_ready, is_data_overflow) do not
 * wait for a call in progress; they answer from the state before or after it. A close may come
 * at any moment: calls already running on the handle finish, later ones get INVALID_HANDLE. A
 * host callback may call any function, also on its own handle. Calls on different handles, and
 * the library and device-list functions, run side by side.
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
/* -10001 to -10007: an instrument that failed to start, with the code of what failed (the
 * status text is "INITIALIZATION_FAILED" for each; INITIALIZATION_FAILED itself, -24, when the
 * failure has no code of its own). The device-list item functions marked "error kind" report them:
 *   -10001  its FPGA could not be configured
 *   -10002  its on-board controllers could not be reset
 *   -10003  its circuit board version is not one the library knows
 *   -10004  its USB controller failed to report its information
 *   -10005  its event endpoint could not be switched on
 *   -10006  its FPGA did not answer with the expected magic value
 *   -10007  an on-board controller could not be given its firmware */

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
 * event, with no lock of the library held: it may close the object's handle, and it may set or
 * clear the callback of the same object. Clearing or replacing a callback from outside every
 * callback returns once no call of the old one is running; from inside a callback it returns
 * at once. The old callback is never called after the setter returned. */
typedef void (*morvak_hw_event_callback)(void* data, uint32_t event, uint32_t value);

/* Library family. Counted: every init must be matched by one fini; the first init starts the
 * library, the last fini stops it. None of them sets a status unless it fails (UNSUCCESSFUL). A
 * fini without an init does nothing. Calls that arrive after the last fini answer
 * LIBRARY_NOT_INITIALIZED.
 * When the last fini is called outside every callback, it first ends every request that waits
 * for a remote instrument's reply and every connect to a server, synchronous or not, that waits
 * for the server (those calls fail, the server ends DISCONNECTED with last error 1), waits for
 * the calls still
 * running on other threads (and for the callbacks they are inside) to return, then stops every
 * instrument; when it returns, no callback is running or will be called, and no thread of the
 * library runs any more: the host may free what its callbacks use, unload the library or end
 * the process. Called from inside a callback, it cannot wait for that callback: it returns at
 * once, and the library is stopped on its own threads once the callback has returned (and the
 * calls still running then have returned); unloading the library waits for that. */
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
 * arguments; UNSUCCESSFUL when the command failed. On an instrument served by morvak-nvsrv only
 * the ids its server allows for the instrument's family and type reach it (README, "Trying the
 * network road"); any other answers NOT_SUPPORTED without reaching the instrument. */
MORVAK_HW_API bool morvak_hw_object_io(uint32_t handle, uint32_t id, const void* in, uint32_t in_length,
                                       void* out, uint32_t* out_length);
/* Closes one open of the handle; the handle goes when every open is closed. The close that
 * takes the handle away clears the object's event callback as a null set_event_callback does:
 * once it returns (outside every callback) no call of it is running nor starts, though the
 * object may live on a while (a notice already on its way). When the last one
 * of a remote instrument goes while a call on another thread still waits for the server (and no
 * other open of the same instrument lives), that call fails at once instead of at its
 * time-out. An instrument served by morvak-nvsrv whose last open here has been closed opens
 * again at once, here or on another client: its server answers an open that comes after the
 * close only once it has freed the instrument. */
MORVAK_HW_API void morvak_hw_object_close(uint32_t handle);
/* True once the object is removed (for example an unplugged instrument). An oscilloscope or
 * generator handle is removed as soon as its instrument is; a combined instrument as soon as
 * one of its members goes, and its OBJECT_REMOVED comes without waiting for calls under way on
 * other threads (a long read goes on; the other members are stopped and taken out of the
 * combination once the last such call returns, and only then can their entries be opened alone
 * again). From then on every oscilloscope, channel, trigger and generator call on the handle
 * fails with OBJECT_GONE and its failure value; the object and device calls (close, is_removed,
 * the event callback, the identity) still answer. Once the handle is erased, calls give INVALID_HANDLE. */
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
 * before every addition. A can-open callback reports one device type. A callback may set or
 * clear any callback, its own kind included (the setters wait as the object event callback's).
 * A removal that the library's event-loop thread carries out calls its callbacks on that thread
 * (the device-removed callback, and the event callback's OBJECT_REMOVED of the handles it
 * removes): morvak_hw_devicelist_update called from such a callback does nothing (no rescan,
 * no change reported); call it from another thread. */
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
MORVAK_HW_API void morvak_hw_devicelist_remove_device(uint32_t serial_number, uint8_t force);
/* Removes every removable entry that is not opened. Sets no status when initialised. */
MORVAK_HW_API void morvak_hw_devicelist_remove_unused_devices(void);
/* Joins two or more opened oscilloscopes into one removable combined entry (QJ2/QJ9 through the
 * cable, QJ6/QJ3 each with a wireless trigger module), members ordered by serial number. The
 * members' handles are then removed (OBJECT_REMOVED) and their entries cannot be opened until
 * the combined entry is destroyed. Null array or count < 2: INVALID_VALUE; a handle unknown or
 * not an oscilloscope, or families mixed or unsuitable: INVALID_HANDLE; a member without a
 * wireless trigger module: WIRELESSTRIGGERMODULENOTCONNECTED; a member entry that cannot be
 * opened, or no combination for the family: UNSUCCESSFUL. Returns the new entry's serial number
 * (0 when the entry could not build its instrument, or on failure). QJ2/QJ9 members must be
 * joined by their cable: nothing can detect a missing one, and a block of such a combination then
 * never reports data ready (morvak_hw_oscilloscope_stop ends it). */
MORVAK_HW_API uint32_t morvak_hw_devicelist_create_combined_device(const uint32_t* handles, uint32_t count);
/* The same, then opens the new entry's oscilloscope: its handle, or 0. */
MORVAK_HW_API uint32_t morvak_hw_devicelist_create_and_open_combined_device(const uint32_t* handles,
                                                                            uint32_t count);
MORVAK_HW_API bool morvak_hw_devicelist_get_usb_hotplug_detect_enabled(void);
/* Returns the flag as stored. */
MORVAK_HW_API bool morvak_hw_devicelist_set_usb_hotplug_detect_enabled(uint8_t value);
/* A null callback clears it. */
MORVAK_HW_API void morvak_hw_devicelist_set_callback_device_added(morvak_hw_devicelist_callback callback,
                                                                  void* data);
MORVAK_HW_API void morvak_hw_devicelist_set_callback_device_removed(morvak_hw_devicelist_callback callback,
                                                                    void* data);
MORVAK_HW_API void
morvak_hw_devicelist_set_callback_device_can_open_changed(morvak_hw_devicelist_callback callback, void* data);

/* Demo devices: simulated instruments that are listed and opened like real ones. */
/* One model a demo device can be created of; the table ends with a record whose product id
 * is 0 and whose names are null. The names carry no "Demo " or "DI " prefix. */
typedef struct morvak_hw_demo_device_info {
    uint32_t product_id;
    const char* name;
    const char* name_short;
} morvak_hw_demo_device_info;
/* Creates a demo device of the model and adds it to the device list; returns its serial
 * number (1 to 999, the lowest free one) and sets no status. A product id without a demo:
 * INVALID_PRODUCT_ID and 0; every demo serial number in use: UNSUCCESSFUL and 0 (nothing is
 * created). The number is free again once the entry has left the list and its last handle is
 * closed. */
MORVAK_HW_API uint32_t morvak_hw_devicelist_create_demo_device(uint32_t product_id);
/* The table of models, owned by the library; SUCCESS, also before morvak_hw_init. */
MORVAK_HW_API const morvak_hw_demo_device_info* morvak_hw_devicelist_get_demo_device_info(void);

/* Device-list item family. The handle must name a device-list entry (else INVALID_HANDLE).
 * A device-type argument is exactly one of the MORVAK_HW_DEVICETYPE_ masks, else
 * INVALID_DEVICE_TYPE. Statuses marked "error kind" report why the instrument failed to start
 * when it did (INVALID_FIRMWARE, INVALID_EEPROM, INVALID_QJ63_COMBINED_DEVICE,
 * INITIALIZATION_FAILED or one of -10001 to -10007, UNSUCCESSFUL for another failure), else the
 * status given. */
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

/* Generator family. The handle must name a generator (else INVALID_HANDLE). Doubles must be
 * finite (else INVALID_VALUE). Setters return the value now in use and leave VALUE_CLIPPED or
 * VALUE_MODIFIED when it differs from the request; a setting the current signal type lacks gives
 * NOT_SUPPORTED; an instrument controlled by another party gives NOT_CONTROLLABLE. */
/* Signal types (masks). */
#define MORVAK_HW_ST_SINE 0x01
#define MORVAK_HW_ST_TRIANGLE 0x02
#define MORVAK_HW_ST_SQUARE 0x04
#define MORVAK_HW_ST_DC 0x08
#define MORVAK_HW_ST_NOISE 0x10
#define MORVAK_HW_ST_ARBITRARY 0x20
#define MORVAK_HW_ST_PULSE 0x40
#define MORVAK_HW_ST_NONE 0x80

/* Frequency modes (masks). */
#define MORVAK_HW_FM_SIGNAL_FREQUENCY 0x1
#define MORVAK_HW_FM_SAMPLE_FREQUENCY 0x2

/* Generator modes (64-bit masks). */
#define MORVAK_HW_GM_CONTINUOUS 0x1
#define MORVAK_HW_GM_BURST_COUNT 0x2
#define MORVAK_HW_GM_NONE 0x1000

/* Amplitude (signal types with an amplitude: all but DC). Volts. Requests must be finite and not
 * negative (INVALID_VALUE). verify_amplitude_ex: a range index of 0xFFFFFFFF means auto ranging.
 * get_amplitude_ranges copies up to length values and returns the full count. */
MORVAK_HW_API bool morvak_hw_generator_has_amplitude(uint32_t handle);
MORVAK_HW_API bool morvak_hw_generator_has_amplitude_ex(uint32_t handle, uint32_t type);
MORVAK_HW_API void morvak_hw_generator_get_amplitude_min_max_ex(uint32_t handle, uint32_t type, double* min,
                                                                double* max);
MORVAK_HW_API double morvak_hw_generator_get_amplitude_min(uint32_t handle);
MORVAK_HW_API double morvak_hw_generator_get_amplitude_max(uint32_t handle);
MORVAK_HW_API double morvak_hw_generator_get_amplitude(uint32_t handle);
MORVAK_HW_API double morvak_hw_generator_verify_amplitude(uint32_t handle, double x);
MORVAK_HW_API double morvak_hw_generator_verify_amplitude_ex(uint32_t handle, double x, uint32_t type,
                                                             uint32_t rangeIndex, double offset,
                                                             uint8_t outputInvert);
MORVAK_HW_API bool morvak_hw_generator_get_amplitude_auto_ranging(uint32_t handle);
MORVAK_HW_API bool morvak_hw_generator_set_amplitude_auto_ranging(uint32_t handle, uint8_t value);
MORVAK_HW_API uint32_t morvak_hw_generator_get_amplitude_ranges(uint32_t handle, double* list,
                                                                uint32_t length);
MORVAK_HW_API double morvak_hw_generator_get_amplitude_range(uint32_t handle);
MORVAK_HW_API double morvak_hw_generator_set_amplitude(uint32_t handle, double x);
MORVAK_HW_API double morvak_hw_generator_set_amplitude_range(uint32_t handle, double x);

/* Frequency (all but DC). Hertz, finite and above 0. A frequency mode is a mask: 1 the signal
 * frequency, 2 the sample frequency (arbitrary waveforms). In the _ex forms the frequency mode
 * mask comes before the signal type mask. set_frequency_mode returns 4 when the type has none. */
MORVAK_HW_API bool morvak_hw_generator_has_frequency(uint32_t handle);
MORVAK_HW_API bool morvak_hw_generator_has_frequency_ex(uint32_t handle, uint32_t frequencyMode,
                                                        uint32_t type);
MORVAK_HW_API void morvak_hw_generator_get_frequency_min_max_ex(uint32_t handle, uint32_t frequencyMode,
                                                                uint32_t type, double* min, double* max);
MORVAK_HW_API void morvak_hw_generator_get_frequency_min_max(uint32_t handle, uint32_t frequencyMode,
                                                             double* min, double* max);
MORVAK_HW_API double morvak_hw_generator_get_frequency_min(uint32_t handle);
MORVAK_HW_API double morvak_hw_generator_get_frequency_max(uint32_t handle);
MORVAK_HW_API double morvak_hw_generator_get_frequency(uint32_t handle);
MORVAK_HW_API double morvak_hw_generator_verify_frequency(uint32_t handle, double x);
MORVAK_HW_API double morvak_hw_generator_verify_frequency_ex(uint32_t handle, double x,
                                                             uint32_t frequencyMode, uint32_t type,
                                                             uint64_t dataLength, double width);
MORVAK_HW_API uint32_t morvak_hw_generator_get_frequency_modes(uint32_t handle);
MORVAK_HW_API uint32_t morvak_hw_generator_get_frequency_modes_ex(uint32_t handle, uint32_t type);
MORVAK_HW_API uint32_t morvak_hw_generator_get_frequency_mode(uint32_t handle);
MORVAK_HW_API double morvak_hw_generator_set_frequency(uint32_t handle, double x);
MORVAK_HW_API uint32_t morvak_hw_generator_set_frequency_mode(uint32_t handle, uint32_t frequencyMode);

/* Offset (volts, every type), phase (fraction of a period) and symmetry (0..1; 0.5 is returned
 * for types without symmetry, also on failure). */
MORVAK_HW_API bool morvak_hw_generator_has_offset(uint32_t handle);
MORVAK_HW_API bool morvak_hw_generator_has_phase(uint32_t handle);
MORVAK_HW_API bool morvak_hw_generator_has_symmetry(uint32_t handle);
MORVAK_HW_API bool morvak_hw_generator_has_offset_ex(uint32_t handle, uint32_t type);
MORVAK_HW_API bool morvak_hw_generator_has_phase_ex(uint32_t handle, uint32_t type);
MORVAK_HW_API bool morvak_hw_generator_has_symmetry_ex(uint32_t handle, uint32_t type);
MORVAK_HW_API void morvak_hw_generator_get_offset_min_max_ex(uint32_t handle, uint32_t type, double* min,
                                                             double* max);
MORVAK_HW_API void morvak_hw_generator_get_phase_min_max_ex(uint32_t handle, uint32_t type, double* min,
                                                            double* max);
MORVAK_HW_API void morvak_hw_generator_get_symmetry_min_max_ex(uint32_t handle, uint32_t type, double* min,
                                                               double* max);
MORVAK_HW_API double morvak_hw_generator_get_offset_min(uint32_t handle);
MORVAK_HW_API double morvak_hw_generator_get_offset_max(uint32_t handle);
MORVAK_HW_API double morvak_hw_generator_get_offset(uint32_t handle);
MORVAK_HW_API double morvak_hw_generator_get_phase_min(uint32_t handle);
MORVAK_HW_API double morvak_hw_generator_get_phase_max(uint32_t handle);
MORVAK_HW_API double morvak_hw_generator_get_phase(uint32_t handle);
MORVAK_HW_API double morvak_hw_generator_get_symmetry_min(uint32_t handle);
MORVAK_HW_API double morvak_hw_generator_get_symmetry_max(uint32_t handle);
MORVAK_HW_API double morvak_hw_generator_get_symmetry(uint32_t handle);
MORVAK_HW_API double morvak_hw_generator_verify_offset(uint32_t handle, double x);
MORVAK_HW_API double morvak_hw_generator_verify_phase(uint32_t handle, double x);
MORVAK_HW_API double morvak_hw_generator_verify_symmetry(uint32_t handle, double x);
MORVAK_HW_API double morvak_hw_generator_verify_offset_ex(uint32_t handle, double x, uint32_t type,
                                                          double amplitude, uint8_t outputInvert);
MORVAK_HW_API double morvak_hw_generator_verify_phase_ex(uint32_t handle, double x, uint32_t type);
MORVAK_HW_API double morvak_hw_generator_verify_symmetry_ex(uint32_t handle, double x, uint32_t type);
MORVAK_HW_API double morvak_hw_generator_set_offset(uint32_t handle, double x);
MORVAK_HW_API double morvak_hw_generator_set_phase(uint32_t handle, double x);
MORVAK_HW_API double morvak_hw_generator_set_symmetry(uint32_t handle, double x);

/* Pulse width (pulse signals only). Seconds, finite and not negative. */
MORVAK_HW_API bool morvak_hw_generator_has_width(uint32_t handle);
MORVAK_HW_API bool morvak_hw_generator_has_width_ex(uint32_t handle, uint32_t type);
MORVAK_HW_API void morvak_hw_generator_get_width_min_max_ex(uint32_t handle, uint32_t type, double frequency,
                                                            double* min, double* max);
MORVAK_HW_API double morvak_hw_generator_get_width_min(uint32_t handle);
MORVAK_HW_API double morvak_hw_generator_get_width_max(uint32_t handle);
MORVAK_HW_API double morvak_hw_generator_get_width(uint32_t handle);
MORVAK_HW_API double morvak_hw_generator_verify_width(uint32_t handle, double x);
MORVAK_HW_API double morvak_hw_generator_verify_width_ex(uint32_t handle, double x, uint32_t type,
                                                         double frequency);
MORVAK_HW_API double morvak_hw_generator_set_width(uint32_t handle, double x);

/* Leading and trailing edge times (pulse signals of instruments that offer them). Seconds. The
 * _ex forms take signal type, frequency, symmetry, width and the other edge time. */
MORVAK_HW_API bool morvak_hw_generator_has_edge_time(uint32_t handle);
MORVAK_HW_API bool morvak_hw_generator_has_edge_time_ex(uint32_t handle, uint32_t type);
MORVAK_HW_API double morvak_hw_generator_get_leading_edge_time_min(uint32_t handle);
MORVAK_HW_API double morvak_hw_generator_get_leading_edge_time_max(uint32_t handle);
MORVAK_HW_API double morvak_hw_generator_get_leading_edge_time(uint32_t handle);
MORVAK_HW_API double morvak_hw_generator_get_trailing_edge_time_min(uint32_t handle);
MORVAK_HW_API double morvak_hw_generator_get_trailing_edge_time_max(uint32_t handle);
MORVAK_HW_API double morvak_hw_generator_get_trailing_edge_time(uint32_t handle);
MORVAK_HW_API void morvak_hw_generator_get_leading_edge_time_min_max_ex(uint32_t handle, uint32_t type,
                                                                        double frequency, double symmetry,
                                                                        double width, double trailingEdgeTime,
                                                                        double* min, double* max);
MORVAK_HW_API void morvak_hw_generator_get_trailing_edge_time_min_max_ex(uint32_t handle, uint32_t type,
                                                                         double frequency, double symmetry,
                                                                         double width, double leadingEdgeTime,
                                                                         double* min, double* max);
MORVAK_HW_API double morvak_hw_generator_verify_leading_edge_time(uint32_t handle, double x);
MORVAK_HW_API double morvak_hw_generator_verify_trailing_edge_time(uint32_t handle, double x);
MORVAK_HW_API double morvak_hw_generator_verify_leading_edge_time_ex(uint32_t handle, double x, uint32_t type,
                                                                     double frequency, double symmetry,
                                                                     double width, double trailingEdgeTime);
MORVAK_HW_API double morvak_hw_generator_verify_trailing_edge_time_ex(uint32_t handle, double x,
                                                                      uint32_t type, double frequency,
                                                                      double symmetry, double width,
                                                                      double leadingEdgeTime);
MORVAK_HW_API double morvak_hw_generator_set_leading_edge_time(uint32_t handle, double x);
MORVAK_HW_API double morvak_hw_generator_set_trailing_edge_time(uint32_t handle, double x);

/* Signal type, generator mode, output and state. Signal types and modes travel as masks
 * (MORVAK_HW_ST_*, MORVAK_HW_GM_*); 0x80 is the "none" signal type and 0x1000 the "none" mode.
 * get_status: bit 1 << i of the instrument's state i (1 when stopped), 4 added while a burst runs. */
MORVAK_HW_API uint32_t morvak_hw_generator_get_signal_types(uint32_t handle);
MORVAK_HW_API uint32_t morvak_hw_generator_get_signal_type(uint32_t handle);
MORVAK_HW_API uint32_t morvak_hw_generator_set_signal_type(uint32_t handle, uint32_t type);
MORVAK_HW_API uint64_t morvak_hw_generator_get_modes(uint32_t handle);
MORVAK_HW_API uint64_t morvak_hw_generator_get_modes_ex(uint32_t handle, uint32_t type,
                                                        uint32_t frequencyMode);
MORVAK_HW_API uint64_t morvak_hw_generator_get_modes_native(uint32_t handle);
MORVAK_HW_API uint64_t morvak_hw_generator_get_mode(uint32_t handle);
MORVAK_HW_API uint64_t morvak_hw_generator_set_mode(uint32_t handle, uint64_t mode);
MORVAK_HW_API bool morvak_hw_generator_is_controllable(uint32_t handle);
MORVAK_HW_API bool morvak_hw_generator_is_running(uint32_t handle);
MORVAK_HW_API uint32_t morvak_hw_generator_get_status(uint32_t handle);
MORVAK_HW_API bool morvak_hw_generator_start(uint32_t handle);
MORVAK_HW_API bool morvak_hw_generator_stop(uint32_t handle);
MORVAK_HW_API bool morvak_hw_generator_get_output_enable(uint32_t handle);
MORVAK_HW_API bool morvak_hw_generator_set_output_enable(uint32_t handle, uint8_t value);
MORVAK_HW_API bool morvak_hw_generator_has_output_invert(uint32_t handle);
MORVAK_HW_API bool morvak_hw_generator_get_output_invert(uint32_t handle);
MORVAK_HW_API bool morvak_hw_generator_set_output_invert(uint32_t handle, uint8_t value);
MORVAK_HW_API bool morvak_hw_generator_is_burst_active(uint32_t handle);

/* Facts of the output. get_connector_type: a mask 1, 2 or 4. */
MORVAK_HW_API uint32_t morvak_hw_generator_get_connector_type(uint32_t handle);
MORVAK_HW_API bool morvak_hw_generator_is_differential(uint32_t handle);
MORVAK_HW_API double morvak_hw_generator_get_impedance(uint32_t handle);
MORVAK_HW_API uint8_t morvak_hw_generator_get_resolution(uint32_t handle);
MORVAK_HW_API double morvak_hw_generator_get_output_value_min(uint32_t handle);
MORVAK_HW_API double morvak_hw_generator_get_output_value_max(uint32_t handle);
MORVAK_HW_API void morvak_hw_generator_get_output_value_min_max(uint32_t handle, double* min, double* max);

/* Burst counts of the burst modes: count (mode 2 = MORVAK_HW_GM_BURST_COUNT), sample count
 * (modes 0x100, 0x200), segment count (modes 0x400, 0x800). They take effect at the next start. */
MORVAK_HW_API void morvak_hw_generator_get_burst_count_min_max_ex(uint32_t handle, uint64_t mode,
                                                                  uint64_t* min, uint64_t* max);
MORVAK_HW_API uint64_t morvak_hw_generator_get_burst_count(uint32_t handle);
MORVAK_HW_API uint64_t morvak_hw_generator_get_burst_count_max(uint32_t handle);
MORVAK_HW_API uint64_t morvak_hw_generator_get_burst_count_min(uint32_t handle);
MORVAK_HW_API uint64_t morvak_hw_generator_set_burst_count(uint32_t handle, uint64_t n);
MORVAK_HW_API void morvak_hw_generator_get_burst_sample_count_min_max_ex(uint32_t handle, uint64_t mode,
                                                                         uint64_t* min, uint64_t* max);
MORVAK_HW_API uint64_t morvak_hw_generator_get_burst_sample_count(uint32_t handle);
MORVAK_HW_API uint64_t morvak_hw_generator_get_burst_sample_count_max(uint32_t handle);
MORVAK_HW_API uint64_t morvak_hw_generator_get_burst_sample_count_min(uint32_t handle);
MORVAK_HW_API uint64_t morvak_hw_generator_set_burst_sample_count(uint32_t handle, uint64_t n);
MORVAK_HW_API void
morvak_hw_generator_get_burst_segment_count_min_max_ex(uint32_t handle, uint64_t mode, uint32_t type,
                                                       uint32_t frequencyMode, double frequency,
                                                       uint64_t dataLength, uint64_t* min, uint64_t* max);
MORVAK_HW_API uint64_t morvak_hw_generator_get_burst_segment_count(uint32_t handle);
MORVAK_HW_API uint64_t morvak_hw_generator_get_burst_segment_count_max(uint32_t handle);
MORVAK_HW_API uint64_t morvak_hw_generator_get_burst_segment_count_min(uint32_t handle);
MORVAK_HW_API uint64_t morvak_hw_generator_verify_burst_segment_count(uint32_t handle, uint64_t n);
MORVAK_HW_API uint64_t morvak_hw_generator_verify_burst_segment_count_ex(uint32_t handle, uint64_t n,
                                                                         uint64_t mode, uint32_t type,
                                                                         uint32_t frequencyMode,
                                                                         double frequency,
                                                                         uint64_t dataLength);
MORVAK_HW_API uint64_t morvak_hw_generator_set_burst_segment_count(uint32_t handle, uint64_t n);

/* Arbitrary waveform data. set_data scales floats to the instrument's raw codes, normalised to
 * the waveform's own peak; set_data_raw takes raw codes of get_data_raw_type. A null pointer with
 * count 0 clears the waveform; a pointer with count 0 or null with a count is INVALID_VALUE, and
 * so is a NaN or infinite sample (the previous waveform stays). VALUE_MODIFIED: the instrument
 * took another length (the waveform was resampled to it). */
MORVAK_HW_API bool morvak_hw_generator_has_data(uint32_t handle);
MORVAK_HW_API bool morvak_hw_generator_has_data_ex(uint32_t handle, uint32_t type);
MORVAK_HW_API uint32_t morvak_hw_generator_get_data_raw_type(uint32_t handle);
MORVAK_HW_API void morvak_hw_generator_get_data_raw_value_range(uint32_t handle, uint64_t* min,
                                                                uint64_t* zero, uint64_t* max);
MORVAK_HW_API uint64_t morvak_hw_generator_get_data_raw_value_min(uint32_t handle);
MORVAK_HW_API uint64_t morvak_hw_generator_get_data_raw_value_zero(uint32_t handle);
MORVAK_HW_API uint64_t morvak_hw_generator_get_data_raw_value_max(uint32_t handle);
MORVAK_HW_API void morvak_hw_generator_get_data_length_min_max_ex(uint32_t handle, uint32_t type,
                                                                  uint64_t* min, uint64_t* max);
MORVAK_HW_API uint64_t morvak_hw_generator_get_data_length_min(uint32_t handle);
MORVAK_HW_API uint64_t morvak_hw_generator_get_data_length_max(uint32_t handle);
MORVAK_HW_API uint64_t morvak_hw_generator_get_data_length(uint32_t handle);
MORVAK_HW_API uint64_t morvak_hw_generator_verify_data_length(uint32_t handle, uint64_t n);
MORVAK_HW_API uint64_t morvak_hw_generator_verify_data_length_ex(uint32_t handle, uint64_t n, uint32_t type);
MORVAK_HW_API void morvak_hw_generator_set_data(uint32_t handle, const float* data, uint64_t count);
MORVAK_HW_API void morvak_hw_generator_set_data_ex(uint32_t handle, const float* data, uint64_t count,
                                                   uint32_t type);
MORVAK_HW_API void morvak_hw_generator_set_data_raw(uint32_t handle, const void* data, uint64_t count);
MORVAK_HW_API void morvak_hw_generator_set_data_raw_ex(uint32_t handle, const void* data, uint64_t count,
                                                       uint32_t type);

/* ---- Network instrument servers ----
 * Automatic detection looks for instrument servers (DNS-SD service type "NVSRV") on the local
 * network while it is on, lists every server it finds and connects it: the server is listed
 * (and the server-added callback called) already CONNECTING, and its first status event is the
 * outcome of that connect; the device list update then also waits for servers that are still
 * connecting. It runs at most 8 connection attempts of one announced host (address) and 64 in
 * all at once, each from its start until the attempt has ended and its socket is closed; the
 * servers beyond wait their turn, listed and CONNECTING, with no event of their own.
 * Of the servers it found that never connected it keeps the 64 found last (the older ones are
 * removed, and a connect of theirs under way ends at once), and one of them leaves the list when
 * discovery no longer reports it there (a service that moved to another address of its host is
 * listed once, at the new one); a server that connected once stays listed until it is removed.
 * So an announcer of any number of servers costs the host a bounded number of threads and
 * sockets. Discovery itself keeps at most 256 announced services (a new one beyond takes the
 * place of the oldest not yet listed, else of the oldest listed, which leaves the list unless
 * it connected), and none longer than 75 minutes after it was last heard, whatever lifetime it
 * announced, so announcements at any rate cost the host bounded memory. Off after morvak_hw_init.
 * The protocol is unauthenticated cleartext and discovery connects to whatever answers as a
 * server: use it on trusted networks only.
 * A connected server lists its instruments in the device list (they leave it when the server
 * disconnects). Their entries open like local ones: each opened oscilloscope or generator talks
 * to the server over a connection of its own. A server that lists more than 1024 instruments is
 * disconnected with last error 1; a connection stops reading while 1024 of its messages (or
 * 64 MiB) wait to be handled, so a server sending faster than that waits rather than filling
 * the host's memory.
 * The instrument server morvak-nvsrv counts toward a client address's cap of 64 connections
 * only those that have not sent a whole first request; a new connection beyond it ends the
 * oldest such one of the address (idle ones first) rather than being refused, and one that
 * sent no byte for 10 s is closed, so idle connections from 127.0.0.1 do not shut out a local
 * host. */
MORVAK_HW_API bool morvak_hw_network_get_auto_detect_enabled(void);
/* Returns the state afterwards: SUCCESS when it is the one asked for, else UNSUCCESSFUL (also
 * when the discovery could not be started, which leaves detection off). */
MORVAK_HW_API bool morvak_hw_network_set_auto_detect_enabled(uint8_t value);
MORVAK_HW_API uint32_t morvak_hw_network_servers_get_count(void);
/* The listed server at index gets a handle (the same one again while it has one); at or past
 * the count: INVALID_INDEX and 0. */
MORVAK_HW_API uint32_t morvak_hw_network_servers_get_by_index(uint32_t index);
/* url: at most length bytes, ending at the first zero byte. None listed: INVALID_INDEX and 0. */
MORVAK_HW_API uint32_t morvak_hw_network_servers_get_by_url(const char* url, uint32_t length);
/* Removes the listed server (its handles become invalid, its instruments leave the device list).
 * No such server, or an instrument in use without force: UNSUCCESSFUL and false. */
MORVAK_HW_API bool morvak_hw_network_servers_remove(const char* url, uint32_t length, uint8_t force);
/* Lists a server, "a.b.c.d:port", without connecting it (see morvak_hw_server_connect). A
 * non-zero length bounds the url, 0 reads it to its terminating zero. When handle is not null
 * the server's handle is stored there. A url already listed, or a null url: UNSUCCESSFUL, false. */
MORVAK_HW_API bool morvak_hw_network_servers_add(const char* url, uint32_t length, uint32_t* handle);
/* Server-added callback: callback(data, server_handle) for every server that is listed, on the
 * thread that listed it (the host's for morvak_hw_network_servers_add, the discovery thread for
 * servers found). The handle is the host's to close. It may set any callback or switch detection
 * off. A null callback clears it; while none is set, listing a server makes no handle (the one
 * morvak_hw_network_servers_add stores is then the only one). */
typedef void (*morvak_hw_network_server_callback)(void* data, uint32_t server_handle);
MORVAK_HW_API void morvak_hw_network_servers_set_callback_added(morvak_hw_network_server_callback callback,
                                                                void* data);

/* Server family. The handle names a server or a network device-list entry (then its server);
 * anything else: INVALID_HANDLE and 0, false or an untouched buffer. A server's event callback
 * (morvak_hw_object_set_event_callback) hears MORVAK_HW_EVENT_SERVER_STATUS_CHANGED at every
 * status change. */
#define MORVAK_HW_SERVER_STATUS_DISCONNECTED 0
#define MORVAK_HW_SERVER_STATUS_CONNECTING 1
#define MORVAK_HW_SERVER_STATUS_CONNECTED 2
#define MORVAK_HW_SERVER_STATUS_DISCONNECTING 3
#define MORVAK_HW_SERVER_ERROR_NONE 0
#define MORVAK_HW_SERVER_ERROR_CONNECT_FAILED 1
/* Connects a DISCONNECTED server (any other state: false). Asynchronous: true at once, the
 * status follows. Synchronous: true once the server has sent its device list; false when the
 * attempt failed (last error 1), the server answered an opening request with an error reply or
 * closed the connection first (last error 0), or the server did not finish in 30 s (then it is
 * disconnected, last error 1). The status stays SUCCESS either way. The same 30 s bound holds
 * for an asynchronous connect: a server still CONNECTING 30 s after the call is disconnected
 * with last error 1. The bound is this library's deliberate choice: without it a server that
 * accepts the connection and never sends its device list would hold the calling thread, or stay
 * CONNECTING, for ever.
 * Last error (morvak_hw_server_get_last_error), of the last attempt: 1 CONNECT_FAILED, no
 * connection could be made (nothing listens at that port, the address cannot be reached, no
 * answer in time), or the server did not finish or misbehaved; else 0. A server that accepted
 * the connection and then refused this client with an error reply leaves 0 (morvak-nvsrv does
 * so when it serves all the clients it may, "server busy": try again later), unless its closing
 * of the connection came first and an opening request could not be sent (then 1). */
MORVAK_HW_API bool morvak_hw_server_connect(uint32_t handle, uint8_t asynchronous);
/* Without force refused (false) while an instrument of the server is opened here. */
MORVAK_HW_API bool morvak_hw_server_disconnect(uint32_t handle, uint8_t force);
/* As morvak_hw_network_servers_remove for this server. */
MORVAK_HW_API bool morvak_hw_server_remove(uint32_t handle, uint8_t force);
MORVAK_HW_API uint32_t morvak_hw_server_get_status(uint32_t handle);
MORVAK_HW_API uint32_t morvak_hw_server_get_last_error(uint32_t handle);
/* Texts: the full length is returned; empty gives NOT_SUPPORTED and 0, except the description
 * (SUCCESS). The name and versions arrive with the connection (0.0.0.0 before). */
MORVAK_HW_API uint32_t morvak_hw_server_get_url(uint32_t handle, char* buffer, uint32_t length);
MORVAK_HW_API uint32_t morvak_hw_server_get_id(uint32_t handle, char* buffer, uint32_t length);
MORVAK_HW_API uint32_t morvak_hw_server_get_name(uint32_t handle, char* buffer, uint32_t length);
MORVAK_HW_API uint32_t morvak_hw_server_get_description(uint32_t handle, char* buffer, uint32_t length);
MORVAK_HW_API uint32_t morvak_hw_server_get_version(uint32_t handle, char* buffer, uint32_t length);
/* Remote end of the control connection; none: 0, and for the address NOT_SUPPORTED. */
MORVAK_HW_API uint16_t morvak_hw_server_get_ip_port(uint32_t handle);
MORVAK_HW_API uint32_t morvak_hw_server_get_ip_address(uint32_t handle, char* buffer, uint32_t length);

/* ---- Opening a device-list entry ----
 * Each successful open makes a new object with a new handle; 0 on failure. An entry that does
 * not offer the type (an instrument that failed to start offers none): the two functions below
 * answer INVALID_VALUE, morvak_hw_devicelistitem_open_device the error kind (INVALID_VALUE for
 * an entry without error). An entry that offers the type but gives no object: its error kind
 * (an entry without error: UNSUCCESSFUL, e.g. already opened). */
MORVAK_HW_API uint32_t morvak_hw_devicelistitem_open_oscilloscope(uint32_t handle);
MORVAK_HW_API uint32_t morvak_hw_devicelistitem_open_generator(uint32_t handle);
/* device_type: one of the bits 1 (oscilloscope) and 2 (generator), else INVALID_DEVICE_TYPE. */
MORVAK_HW_API uint32_t morvak_hw_devicelistitem_open_device(uint32_t handle, uint32_t device_type);
/* Contained devices of combined and network entries, by serial number; other entries:
 * NOT_SUPPORTED and 0. */
MORVAK_HW_API uint32_t morvak_hw_devicelistitemcombined_get_product_id(uint32_t handle,
                                                                       uint32_t serial_number);
MORVAK_HW_API uint32_t morvak_hw_devicelistitemcombined_get_name(uint32_t handle, uint32_t serial_number,
                                                                 char* buffer, uint32_t length);
MORVAK_HW_API uint32_t morvak_hw_devicelistitemcombined_get_name_short(uint32_t handle,
                                                                       uint32_t serial_number, char* buffer,
                                                                       uint32_t length);
MORVAK_HW_API uint32_t morvak_hw_devicelistitemcombined_get_name_shortest(uint32_t handle,
                                                                          uint32_t serial_number,
                                                                          char* buffer, uint32_t length);
MORVAK_HW_API uint32_t morvak_hw_devicelistitemcombined_get_calibration_date(uint32_t handle,
                                                                             uint32_t serial_number);
MORVAK_HW_API uint16_t
morvak_hw_devicelistitemcombined_get_oscilloscope_channel_count(uint32_t handle, uint32_t serial_number);

/* ---- Opened devices (oscilloscopes and generators) ---- */
MORVAK_HW_API uint32_t morvak_hw_device_get_calibration_date(uint32_t handle);
MORVAK_HW_API uint32_t morvak_hw_device_get_serial_number(uint32_t handle);
MORVAK_HW_API uint32_t morvak_hw_device_get_product_id(uint32_t handle);
/* Names return the length of the whole text, also when the buffer is short or null. */
MORVAK_HW_API uint32_t morvak_hw_device_get_name(uint32_t handle, char* buffer, uint32_t length);
MORVAK_HW_API uint32_t morvak_hw_device_get_name_short(uint32_t handle, char* buffer, uint32_t length);
MORVAK_HW_API uint32_t morvak_hw_device_get_name_shortest(uint32_t handle, char* buffer, uint32_t length);
/* 1 oscilloscope, 2 generator. */
MORVAK_HW_API uint32_t morvak_hw_device_get_type(uint32_t handle);
/* Remote end of a network instrument; a local instrument: NOT_SUPPORTED (buffer untouched). */
MORVAK_HW_API uint32_t morvak_hw_device_get_ip_address(uint32_t handle, char* buffer, uint32_t length);
MORVAK_HW_API uint16_t morvak_hw_device_get_ip_port(uint32_t handle);
/* Battery: without one, or a value the instrument does not report: NOT_SUPPORTED and -1 (false
 * for the flags). Units are those the instrument reports. */
MORVAK_HW_API bool morvak_hw_device_has_battery(uint32_t handle);
MORVAK_HW_API int8_t morvak_hw_device_get_battery_charge(uint32_t handle);
MORVAK_HW_API int32_t morvak_hw_device_get_battery_time_to_empty(uint32_t handle);
MORVAK_HW_API int32_t morvak_hw_device_get_battery_time_to_full(uint32_t handle);
MORVAK_HW_API bool morvak_hw_device_is_battery_charger_connected(uint32_t handle);
MORVAK_HW_API bool morvak_hw_device_is_battery_charging(uint32_t handle);
MORVAK_HW_API bool morvak_hw_device_is_battery_broken(uint32_t handle);
/* True when the instrument's wireless trigger module answers. */
MORVAK_HW_API bool morvak_hw_device_has_wireless_trigger_module(uint32_t handle);

/* Trigger inputs and outputs, by index. A device without them: NOT_SUPPORTED; an index not below
 * the count: INVALID_INPUT (for outputs too). An input the oscilloscope cannot use in its
 * measure mode: NOT_AVAILABLE. Kinds and events cross as masks (1 << index); a rejected setting
 * leaves the entry as it was and the setter returns the current value. */
#ifndef MORVAK_HW_TRIGGERIO_INDEX_INVALID
#define MORVAK_HW_TRIGGERIO_INDEX_INVALID 0xFFFF
#endif
MORVAK_HW_API uint16_t morvak_hw_device_trigger_get_input_count(uint32_t handle);
/* MORVAK_HW_TRIGGERIO_INDEX_INVALID when no input has the id (id 0: INVALID_VALUE). */
MORVAK_HW_API uint16_t morvak_hw_device_trigger_get_input_index_by_id(uint32_t handle, uint32_t id);
MORVAK_HW_API bool morvak_hw_device_trigger_input_is_available(uint32_t handle, uint16_t input);
MORVAK_HW_API uint32_t morvak_hw_device_trigger_input_get_id(uint32_t handle, uint16_t input);
MORVAK_HW_API uint32_t morvak_hw_device_trigger_input_get_name(uint32_t handle, uint16_t input, char* buffer,
                                                               uint32_t length);
MORVAK_HW_API bool morvak_hw_device_trigger_input_get_enabled(uint32_t handle, uint16_t input);
MORVAK_HW_API bool morvak_hw_device_trigger_input_set_enabled(uint32_t handle, uint16_t input, uint8_t value);
MORVAK_HW_API uint64_t morvak_hw_device_trigger_input_get_kinds(uint32_t handle, uint16_t input);
/* An input without kinds: NOT_SUPPORTED and 0 (the setter too). */
MORVAK_HW_API uint64_t morvak_hw_device_trigger_input_get_kind(uint32_t handle, uint16_t input);
/* A mask that is not one kind (bits 0..14), or a kind the input lacks: INVALID_VALUE. */
MORVAK_HW_API uint64_t morvak_hw_device_trigger_input_set_kind(uint32_t handle, uint16_t input,
                                                               uint64_t kind);
/* Oscilloscope handles only. measure_mode: bit 0 stream, bit 1 block. */
MORVAK_HW_API bool morvak_hw_oscilloscope_trigger_input_is_triggered(uint32_t handle, uint16_t input);
MORVAK_HW_API bool morvak_hw_oscilloscope_trigger_input_is_available_ex(uint32_t handle, uint16_t input,
                                                                        uint32_t measure_mode);
MORVAK_HW_API uint64_t morvak_hw_oscilloscope_trigger_input_get_kinds_ex(uint32_t handle, uint16_t input,
                                                                         uint32_t measure_mode);
MORVAK_HW_API uint16_t morvak_hw_device_trigger_get_output_count(uint32_t handle);
/* MORVAK_HW_TRIGGERIO_INDEX_INVALID when no output has the id (id 0: INVALID_VALUE). */
MORVAK_HW_API uint16_t morvak_hw_device_trigger_get_output_index_by_id(uint32_t handle, uint32_t id);
MORVAK_HW_API uint32_t morvak_hw_device_trigger_output_get_id(uint32_t handle, uint16_t output);
MORVAK_HW_API uint32_t morvak_hw_device_trigger_output_get_name(uint32_t handle, uint16_t output,
                                                                char* buffer, uint32_t length);
MORVAK_HW_API bool morvak_hw_device_trigger_output_get_enabled(uint32_t handle, uint16_t output);
/* NOT_SUPPORTED when the instrument keeps the old value. */
MORVAK_HW_API bool morvak_hw_device_trigger_output_set_enabled(uint32_t handle, uint16_t output,
                                                               uint8_t value);
MORVAK_HW_API uint64_t morvak_hw_device_trigger_output_get_events(uint32_t handle, uint16_t output);
/* 1 << 6 for an output without events. */
MORVAK_HW_API uint64_t morvak_hw_device_trigger_output_get_event(uint32_t handle, uint16_t output);
/* A mask that is not one event (bits 0..5), or an event the output lacks: INVALID_VALUE. */
MORVAK_HW_API uint64_t morvak_hw_device_trigger_output_set_event(uint32_t handle, uint16_t output,
                                                                 uint64_t event);
/* Fires an output set to the manual event (5). Another event: NOT_SUPPORTED; the instrument
 * refused: UNSUCCESSFUL. */
MORVAK_HW_API bool morvak_hw_device_trigger_output_trigger(uint32_t handle, uint16_t output);

/* ---- Oscilloscope ----
 * Enumerated arguments are masks with exactly one bit set (1 << value); enumerated results are
 * 1 << value. Measure modes: 1 stream, 2 block. Auto resolution modes: 1 off, 2 highest native
 * resolution, 4 highest including enhanced ones. Clock sources: 1 external (has frequencies),
 * 2 internal. Clock outputs: 1 disabled, 2 and 4 (4 has frequencies). A channel set of the _ex
 * functions is one byte per channel (!= 0 enabled); missing entries and a null array count as
 * disabled, entries past the channel count are ignored. Doubles must be finite: NaN and
 * infinities give INVALID_VALUE and change nothing. Setters return the value stored afterwards,
 * also after an error. VALUE_CLIPPED: the request lay beyond the limit; VALUE_MODIFIED: the
 * instrument took another value. */
MORVAK_HW_API uint32_t morvak_hw_oscilloscope_get_measure_modes(uint32_t handle);
MORVAK_HW_API uint32_t morvak_hw_oscilloscope_get_measure_mode(uint32_t handle);
MORVAK_HW_API uint32_t morvak_hw_oscilloscope_set_measure_mode(uint32_t handle, uint32_t mode);
MORVAK_HW_API uint32_t morvak_hw_oscilloscope_get_auto_resolution_modes(uint32_t handle);
MORVAK_HW_API uint32_t morvak_hw_oscilloscope_get_auto_resolution_mode(uint32_t handle);
MORVAK_HW_API uint32_t morvak_hw_oscilloscope_set_auto_resolution_mode(uint32_t handle, uint32_t mode);
/* Resolutions in bits; returns the number of resolutions. */
MORVAK_HW_API uint32_t morvak_hw_oscilloscope_get_resolutions(uint32_t handle, uint8_t* list,
                                                              uint32_t length);
MORVAK_HW_API uint8_t morvak_hw_oscilloscope_get_resolution(uint32_t handle);
/* A resolution not listed: INVALID_VALUE. Switches auto resolution off. */
MORVAK_HW_API uint8_t morvak_hw_oscilloscope_set_resolution(uint32_t handle, uint8_t resolution);
MORVAK_HW_API bool morvak_hw_oscilloscope_is_resolution_enhanced(uint32_t handle);
MORVAK_HW_API bool morvak_hw_oscilloscope_is_resolution_enhanced_ex(uint32_t handle, uint8_t resolution);

/* Frequencies in Hz. Without a current source (output) that has frequencies: NOT_SUPPORTED. */
MORVAK_HW_API uint32_t morvak_hw_oscilloscope_get_clock_sources(uint32_t handle);
MORVAK_HW_API uint32_t morvak_hw_oscilloscope_get_clock_source(uint32_t handle);
MORVAK_HW_API uint32_t morvak_hw_oscilloscope_set_clock_source(uint32_t handle, uint32_t source);
MORVAK_HW_API double morvak_hw_oscilloscope_get_clock_source_frequency(uint32_t handle);
MORVAK_HW_API double morvak_hw_oscilloscope_set_clock_source_frequency(uint32_t handle, double hz);
MORVAK_HW_API uint32_t morvak_hw_oscilloscope_get_clock_source_frequencies(uint32_t handle, double* list,
                                                                           uint32_t length);
MORVAK_HW_API uint32_t morvak_hw_oscilloscope_get_clock_source_frequencies_ex(uint32_t handle,
                                                                              uint32_t source, double* list,
                                                                              uint32_t length);
MORVAK_HW_API uint32_t morvak_hw_oscilloscope_get_clock_outputs(uint32_t handle);
MORVAK_HW_API uint32_t morvak_hw_oscilloscope_get_clock_output(uint32_t handle);
MORVAK_HW_API uint32_t morvak_hw_oscilloscope_set_clock_output(uint32_t handle, uint32_t output);
MORVAK_HW_API double morvak_hw_oscilloscope_get_clock_output_frequency(uint32_t handle);
MORVAK_HW_API double morvak_hw_oscilloscope_set_clock_output_frequency(uint32_t handle, double hz);
MORVAK_HW_API uint32_t morvak_hw_oscilloscope_get_clock_output_frequencies(uint32_t handle, double* list,
                                                                           uint32_t length);
MORVAK_HW_API uint32_t morvak_hw_oscilloscope_get_clock_output_frequencies_ex(uint32_t handle,
                                                                              uint32_t output, double* list,
                                                                              uint32_t length);

/* Record length in samples per channel; 0 is INVALID_VALUE. */
MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_record_length_max(uint32_t handle);
MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_record_length_max_ex(uint32_t handle, uint32_t mode,
                                                                       uint8_t resolution);
MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_record_length(uint32_t handle);
MORVAK_HW_API uint64_t morvak_hw_oscilloscope_verify_record_length(uint32_t handle, uint64_t length);
MORVAK_HW_API uint64_t morvak_hw_oscilloscope_verify_record_length_ex(uint32_t handle, uint64_t length,
                                                                      uint32_t mode, uint8_t resolution,
                                                                      const uint8_t* channel_enabled,
                                                                      uint16_t channel_count);
MORVAK_HW_API uint64_t morvak_hw_oscilloscope_set_record_length(uint32_t handle, uint64_t length);
/* Sample rates in Hz; not above 0: INVALID_VALUE. A verify that finds no rate: INVALID_VALUE. */
MORVAK_HW_API double morvak_hw_oscilloscope_get_sample_rate_max(uint32_t handle);
MORVAK_HW_API double morvak_hw_oscilloscope_get_sample_rate(uint32_t handle);
MORVAK_HW_API double morvak_hw_oscilloscope_verify_sample_rate(uint32_t handle, double hz);
MORVAK_HW_API double morvak_hw_oscilloscope_verify_sample_rate_ex(uint32_t handle, double hz, uint32_t mode,
                                                                  uint8_t resolution,
                                                                  const uint8_t* channel_enabled,
                                                                  uint16_t channel_count);
/* Rewrites the rates in place; an entry that is not finite refuses the whole array. */
MORVAK_HW_API void
morvak_hw_oscilloscope_verify_sample_rates_ex(uint32_t handle, double* rates, uint32_t count, uint32_t mode,
                                              uint32_t auto_resolution_mode, uint8_t resolution,
                                              const uint8_t* channel_enabled, uint16_t channel_count);
MORVAK_HW_API double morvak_hw_oscilloscope_set_sample_rate(uint32_t handle, double hz);
/* Segments (block mode); an instrument without them: NOT_SUPPORTED (get_segment_count still
 * returns the count in use, as get_segment_count_max returns its maximum). */
MORVAK_HW_API uint32_t morvak_hw_oscilloscope_get_segment_count_max(uint32_t handle);
MORVAK_HW_API uint32_t morvak_hw_oscilloscope_get_segment_count_max_ex(uint32_t handle, uint32_t mode);
MORVAK_HW_API uint32_t morvak_hw_oscilloscope_get_segment_count(uint32_t handle);
MORVAK_HW_API uint32_t morvak_hw_oscilloscope_verify_segment_count(uint32_t handle, uint32_t count);
MORVAK_HW_API uint32_t morvak_hw_oscilloscope_verify_segment_count_ex(uint32_t handle, uint32_t count,
                                                                      uint32_t mode, uint64_t record_length,
                                                                      const uint8_t* channel_enabled,
                                                                      uint16_t channel_count);
MORVAK_HW_API uint32_t morvak_hw_oscilloscope_set_segment_count(uint32_t handle, uint32_t count);

/* Trigger (block mode only; otherwise NOT_SUPPORTED). */
MORVAK_HW_API bool morvak_hw_oscilloscope_has_trigger(uint32_t handle);
MORVAK_HW_API bool morvak_hw_oscilloscope_has_trigger_ex(uint32_t handle, uint32_t mode);
/* Ratio 0 to 1; outside: INVALID_VALUE. */
MORVAK_HW_API double morvak_hw_oscilloscope_get_pre_sample_ratio(uint32_t handle);
MORVAK_HW_API double morvak_hw_oscilloscope_set_pre_sample_ratio(uint32_t handle, double ratio);
/* Seconds; -1 waits for ever; other negative values: INVALID_VALUE. */
MORVAK_HW_API double morvak_hw_oscilloscope_trigger_get_timeout(uint32_t handle);
MORVAK_HW_API double morvak_hw_oscilloscope_trigger_verify_timeout(uint32_t handle, double seconds);
MORVAK_HW_API double morvak_hw_oscilloscope_trigger_verify_timeout_ex(uint32_t handle, double seconds,
                                                                      uint32_t mode, double sample_rate);
MORVAK_HW_API double morvak_hw_oscilloscope_trigger_set_timeout(uint32_t handle, double seconds);
/* Delay in seconds; negative: INVALID_VALUE; no delay: NOT_SUPPORTED. set_delay gives
 * INVALID_VALUE when the stored delay stays as it was. */
MORVAK_HW_API bool morvak_hw_oscilloscope_trigger_has_delay(uint32_t handle);
MORVAK_HW_API bool morvak_hw_oscilloscope_trigger_has_delay_ex(uint32_t handle, uint32_t mode);
MORVAK_HW_API double morvak_hw_oscilloscope_trigger_get_delay_max(uint32_t handle);
MORVAK_HW_API double morvak_hw_oscilloscope_trigger_get_delay_max_ex(uint32_t handle, uint32_t mode,
                                                                     double sample_rate);
MORVAK_HW_API double morvak_hw_oscilloscope_trigger_get_delay(uint32_t handle);
MORVAK_HW_API double morvak_hw_oscilloscope_trigger_verify_delay(uint32_t handle, double seconds);
MORVAK_HW_API double morvak_hw_oscilloscope_trigger_verify_delay_ex(uint32_t handle, double seconds,
                                                                    uint32_t mode, double sample_rate);
MORVAK_HW_API double morvak_hw_oscilloscope_trigger_set_delay(uint32_t handle, double seconds);
MORVAK_HW_API bool morvak_hw_oscilloscope_has_presamples_valid(uint32_t handle);
MORVAK_HW_API bool morvak_hw_oscilloscope_has_presamples_valid_ex(uint32_t handle, uint32_t mode);
MORVAK_HW_API bool morvak_hw_oscilloscope_get_presamples_valid(uint32_t handle);
MORVAK_HW_API bool morvak_hw_oscilloscope_set_presamples_valid(uint32_t handle, uint8_t value);

/* False with MEASUREMENT_RUNNING, SYNCHRONIZATION_FAILED or UNSUCCESSFUL. */
MORVAK_HW_API bool morvak_hw_oscilloscope_start(uint32_t handle);
MORVAK_HW_API bool morvak_hw_oscilloscope_stop(uint32_t handle);
/* Instruments without block mode: NOT_SUPPORTED. */
MORVAK_HW_API bool morvak_hw_oscilloscope_force_trigger(uint32_t handle);
MORVAK_HW_API bool morvak_hw_oscilloscope_is_running(uint32_t handle);
MORVAK_HW_API bool morvak_hw_oscilloscope_is_triggered(uint32_t handle);
MORVAK_HW_API bool morvak_hw_oscilloscope_is_timeout_triggered(uint32_t handle);
MORVAK_HW_API bool morvak_hw_oscilloscope_is_force_triggered(uint32_t handle);
MORVAK_HW_API bool morvak_hw_oscilloscope_is_data_ready(uint32_t handle);
MORVAK_HW_API bool morvak_hw_oscilloscope_is_data_overflow(uint32_t handle);
/* Samples written per buffer; each successful call takes one data-ready count. Nothing ready or
 * 0 samples read: UNSUCCESSFUL; fewer than length: VALUE_CLIPPED. Refused without taking the
 * count, so that a later read still gets the measurement: a null buffer array, channel count 0 or
 * no buffer for any of the instrument's channels (INVALID_VALUE), length 0 or a start at or past
 * the measured record length (UNSUCCESSFUL). A null buffer skips its channel; so does a channel
 * that was disabled at the start. A combined instrument reads its members together: channel_count
 * must reach at least one channel of every member (past the first channel of the last one);
 * with fewer it reads 0 samples (UNSUCCESSFUL) and the data-ready count is taken all the same.
 * The raw forms write each channel's raw sample type. */
MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_data(uint32_t handle, float** buffers,
                                                       uint16_t channel_count, uint64_t start,
                                                       uint64_t length);
MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_data_1ch(uint32_t handle, float* ch1, uint64_t start,
                                                           uint64_t length);
MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_data_2ch(uint32_t handle, float* ch1, float* ch2,
                                                           uint64_t start, uint64_t length);
MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_data_3ch(uint32_t handle, float* ch1, float* ch2,
                                                           float* ch3, uint64_t start, uint64_t length);
MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_data_4ch(uint32_t handle, float* ch1, float* ch2,
                                                           float* ch3, float* ch4, uint64_t start,
                                                           uint64_t length);
MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_data_5ch(uint32_t handle, float* ch1, float* ch2,
                                                           float* ch3, float* ch4, float* ch5, uint64_t start,
                                                           uint64_t length);
MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_data_6ch(uint32_t handle, float* ch1, float* ch2,
                                                           float* ch3, float* ch4, float* ch5, float* ch6,
                                                           uint64_t start, uint64_t length);
MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_data_7ch(uint32_t handle, float* ch1, float* ch2,
                                                           float* ch3, float* ch4, float* ch5, float* ch6,
                                                           float* ch7, uint64_t start, uint64_t length);
MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_data_8ch(uint32_t handle, float* ch1, float* ch2,
                                                           float* ch3, float* ch4, float* ch5, float* ch6,
                                                           float* ch7, float* ch8, uint64_t start,
                                                           uint64_t length);
MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_data_raw(uint32_t handle, void** buffers,
                                                           uint16_t channel_count, uint64_t start,
                                                           uint64_t length);
MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_data_raw_1ch(uint32_t handle, void* ch1, uint64_t start,
                                                               uint64_t length);
MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_data_raw_2ch(uint32_t handle, void* ch1, void* ch2,
                                                               uint64_t start, uint64_t length);
MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_data_raw_3ch(uint32_t handle, void* ch1, void* ch2,
                                                               void* ch3, uint64_t start, uint64_t length);
MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_data_raw_4ch(uint32_t handle, void* ch1, void* ch2,
                                                               void* ch3, void* ch4, uint64_t start,
                                                               uint64_t length);
MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_data_raw_5ch(uint32_t handle, void* ch1, void* ch2,
                                                               void* ch3, void* ch4, void* ch5,
                                                               uint64_t start, uint64_t length);
MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_data_raw_6ch(uint32_t handle, void* ch1, void* ch2,
                                                               void* ch3, void* ch4, void* ch5, void* ch6,
                                                               uint64_t start, uint64_t length);
MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_data_raw_7ch(uint32_t handle, void* ch1, void* ch2,
                                                               void* ch3, void* ch4, void* ch5, void* ch6,
                                                               void* ch7, uint64_t start, uint64_t length);
MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_data_raw_8ch(uint32_t handle, void* ch1, void* ch2,
                                                               void* ch3, void* ch4, void* ch5, void* ch6,
                                                               void* ch7, void* ch8, uint64_t start,
                                                               uint64_t length);
MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_valid_pre_sample_count(uint32_t handle);

/* Tenaxil probe test. Instruments without it: NOT_SUPPORTED. A start that fails (a measurement
 * running, no channel to test, the instrument refusing) gives UNSUCCESSFUL. start_tenaxil_ex
 * tests the channels set in the byte array that can run the test; a null array or count 0:
 * INVALID_VALUE. get_tenaxil_data takes the result of a completed test once: one byte per
 * channel (1 and 2 as the instrument reports them, anything else 0), returns the bytes written;
 * none waiting: UNSUCCESSFUL; a null buffer or length 0: INVALID_VALUE (the result stays). */
MORVAK_HW_API bool morvak_hw_oscilloscope_has_tenaxil(uint32_t handle);
MORVAK_HW_API bool morvak_hw_oscilloscope_start_tenaxil(uint32_t handle);
MORVAK_HW_API bool morvak_hw_oscilloscope_start_tenaxil_ex(uint32_t handle, const uint8_t* channel_enabled,
                                                           uint16_t channel_count);
MORVAK_HW_API bool morvak_hw_oscilloscope_is_tenaxil_completed(uint32_t handle);
MORVAK_HW_API uint16_t morvak_hw_oscilloscope_get_tenaxil_data(uint32_t handle, uint8_t* buffer,
                                                               uint16_t length);

/* ---- Oscilloscope channels (ch 0 = channel 1; past the count: INVALID_CHANNEL) ---- */
/* ---- Oscilloscope channels (ch 0 = channel 1; past the count: INVALID_CHANNEL) ----
 * Couplings, trigger kinds and conditions travel as masks 1 << index; a mask argument must have
 * exactly one bit set within the family's range, else INVALID_VALUE. Measure mode masks: bit 0
 * stream, bit 1 block. List getters copy at most `length` entries and return the full count. */
MORVAK_HW_API uint16_t morvak_hw_oscilloscope_get_channel_count(uint32_t handle);
MORVAK_HW_API bool morvak_hw_oscilloscope_channel_is_available(uint32_t handle, uint16_t ch);
/* channel_enabled: one byte per channel, missing bytes count as 0 (a null array: all 0). */
MORVAK_HW_API bool morvak_hw_oscilloscope_channel_is_available_ex(uint32_t handle, uint16_t ch,
                                                                  uint32_t measure_mode, double sample_rate,
                                                                  uint8_t resolution,
                                                                  const uint8_t* channel_enabled,
                                                                  uint16_t channel_count);
/* Connector kinds 1, 2, 3 as 1, 2, 4; an unknown kind: 0 with NOT_SUPPORTED. */
MORVAK_HW_API uint32_t morvak_hw_oscilloscope_channel_get_connector_type(uint32_t handle, uint16_t ch);
MORVAK_HW_API bool morvak_hw_oscilloscope_channel_is_differential(uint32_t handle, uint16_t ch);
MORVAK_HW_API bool morvak_hw_oscilloscope_channel_is_isolated(uint32_t handle, uint16_t ch);
/* Ohms; unknown (0): NOT_SUPPORTED. */
MORVAK_HW_API double morvak_hw_oscilloscope_channel_get_impedance(uint32_t handle, uint16_t ch);
MORVAK_HW_API bool morvak_hw_oscilloscope_channel_has_tenaxil(uint32_t handle, uint16_t ch);
MORVAK_HW_API bool morvak_hw_oscilloscope_channel_is_range_max_reachable(uint32_t handle, uint16_t ch);

MORVAK_HW_API bool morvak_hw_oscilloscope_channel_get_enabled(uint32_t handle, uint16_t ch);
MORVAK_HW_API bool morvak_hw_oscilloscope_channel_set_enabled(uint32_t handle, uint16_t ch, uint8_t value);
MORVAK_HW_API uint64_t morvak_hw_oscilloscope_channel_get_couplings(uint32_t handle, uint16_t ch);
MORVAK_HW_API uint64_t morvak_hw_oscilloscope_channel_get_coupling(uint32_t handle, uint16_t ch);
MORVAK_HW_API uint64_t morvak_hw_oscilloscope_channel_set_coupling(uint32_t handle, uint16_t ch,
                                                                   uint64_t coupling);
MORVAK_HW_API uint32_t morvak_hw_oscilloscope_channel_get_ranges(uint32_t handle, uint16_t ch, double* list,
                                                                 uint32_t length);
/* The ranges of one coupling; a coupling the channel lacks: INVALID_VALUE, 0. */
MORVAK_HW_API uint32_t morvak_hw_oscilloscope_channel_get_ranges_ex(uint32_t handle, uint16_t ch,
                                                                    uint64_t coupling, double* list,
                                                                    uint32_t length);
MORVAK_HW_API double morvak_hw_oscilloscope_channel_get_range(uint32_t handle, uint16_t ch);
/* A request within 1e-9 of a listed range takes it; else the next higher (VALUE_MODIFIED), or
 * the highest (VALUE_CLIPPED). */
MORVAK_HW_API double morvak_hw_oscilloscope_channel_set_range(uint32_t handle, uint16_t ch, double range);
MORVAK_HW_API bool morvak_hw_oscilloscope_channel_get_auto_ranging(uint32_t handle, uint16_t ch);
MORVAK_HW_API bool morvak_hw_oscilloscope_channel_set_auto_ranging(uint32_t handle, uint16_t ch,
                                                                   uint8_t value);
MORVAK_HW_API uint32_t morvak_hw_oscilloscope_channel_get_bandwidths(uint32_t handle, uint16_t ch,
                                                                     double* list, uint32_t length);
/* Hz; no bandwidth list: 0 with NOT_SUPPORTED. */
MORVAK_HW_API double morvak_hw_oscilloscope_channel_get_bandwidth(uint32_t handle, uint16_t ch);
/* The nearest listed bandwidth; halfway takes the higher. */
MORVAK_HW_API double morvak_hw_oscilloscope_channel_set_bandwidth(uint32_t handle, uint16_t ch, double hz);

/* Terrabel: without it NOT_SUPPORTED; changes while the oscilloscope runs: UNSUCCESSFUL. */
MORVAK_HW_API bool morvak_hw_oscilloscope_channel_has_terrabel(uint32_t handle, uint16_t ch);
MORVAK_HW_API bool morvak_hw_oscilloscope_channel_get_terrabel_enabled(uint32_t handle, uint16_t ch);
MORVAK_HW_API bool morvak_hw_oscilloscope_channel_set_terrabel_enabled(uint32_t handle, uint16_t ch,
                                                                       uint8_t value);
MORVAK_HW_API double morvak_hw_oscilloscope_channel_get_terrabel_threshold_min(uint32_t handle, uint16_t ch);
MORVAK_HW_API double morvak_hw_oscilloscope_channel_get_terrabel_threshold_max(uint32_t handle, uint16_t ch);
MORVAK_HW_API double morvak_hw_oscilloscope_channel_get_terrabel_threshold(uint32_t handle, uint16_t ch);
MORVAK_HW_API double morvak_hw_oscilloscope_channel_set_terrabel_threshold(uint32_t handle, uint16_t ch,
                                                                           double threshold);
MORVAK_HW_API double morvak_hw_oscilloscope_channel_verify_terrabel_threshold(uint32_t handle, uint16_t ch,
                                                                              double threshold);

/* The value range and raw codes of the last started measurement; null pointers are skipped. */
MORVAK_HW_API double morvak_hw_oscilloscope_channel_get_data_value_min(uint32_t handle, uint16_t ch);
MORVAK_HW_API double morvak_hw_oscilloscope_channel_get_data_value_max(uint32_t handle, uint16_t ch);
MORVAK_HW_API void morvak_hw_oscilloscope_channel_get_data_value_range(uint32_t handle, uint16_t ch,
                                                                       double* min, double* max);
/* Raw sample type 1..10 as 1 << (type - 1). */
MORVAK_HW_API uint32_t morvak_hw_oscilloscope_channel_get_data_raw_type(uint32_t handle, uint16_t ch);
MORVAK_HW_API uint64_t morvak_hw_oscilloscope_channel_get_data_raw_value_min(uint32_t handle, uint16_t ch);
MORVAK_HW_API uint64_t morvak_hw_oscilloscope_channel_get_data_raw_value_zero(uint32_t handle, uint16_t ch);
MORVAK_HW_API uint64_t morvak_hw_oscilloscope_channel_get_data_raw_value_max(uint32_t handle, uint16_t ch);
MORVAK_HW_API void morvak_hw_oscilloscope_channel_get_data_raw_value_range(uint32_t handle, uint16_t ch,
                                                                           uint64_t* min, uint64_t* zero,
                                                                           uint64_t* max);

/* ---- Channel trigger ----
 * It exists in block mode on channels that list trigger kinds; elsewhere every function but
 * has_trigger, the _ex forms, is_available and is_triggered gives NOT_SUPPORTED. Levels are
 * fractions of the range (relative mode) or range units (absolute mode); hystereses are
 * fractions of the range span; times are seconds. An index at or past its count: INVALID_INDEX. */
MORVAK_HW_API bool morvak_hw_oscilloscope_channel_has_trigger(uint32_t handle, uint16_t ch);
MORVAK_HW_API bool morvak_hw_oscilloscope_channel_has_trigger_ex(uint32_t handle, uint16_t ch,
                                                                 uint32_t measure_mode);
MORVAK_HW_API bool morvak_hw_oscilloscope_channel_trigger_is_available(uint32_t handle, uint16_t ch);
/* Both byte arrays hold `count` entries, one per channel; missing bytes count as 0. */
MORVAK_HW_API bool morvak_hw_oscilloscope_channel_trigger_is_available_ex(
    uint32_t handle, uint16_t ch, uint32_t measure_mode, double sample_rate, uint8_t resolution,
    const uint8_t* channel_enabled, const uint8_t* channel_trigger_enabled, uint16_t count);
MORVAK_HW_API bool morvak_hw_oscilloscope_channel_trigger_is_triggered(uint32_t handle, uint16_t ch);
MORVAK_HW_API bool morvak_hw_oscilloscope_channel_trigger_get_enabled(uint32_t handle, uint16_t ch);
/* A trigger that is not available keeps its flag: NOT_AVAILABLE. */
MORVAK_HW_API bool morvak_hw_oscilloscope_channel_trigger_set_enabled(uint32_t handle, uint16_t ch,
                                                                      uint8_t value);
MORVAK_HW_API uint64_t morvak_hw_oscilloscope_channel_trigger_get_kinds(uint32_t handle, uint16_t ch);
MORVAK_HW_API uint64_t morvak_hw_oscilloscope_channel_trigger_get_kinds_ex(uint32_t handle, uint16_t ch,
                                                                           uint32_t measure_mode);
MORVAK_HW_API uint64_t morvak_hw_oscilloscope_channel_trigger_get_kind(uint32_t handle, uint16_t ch);
MORVAK_HW_API uint64_t morvak_hw_oscilloscope_channel_trigger_set_kind(uint32_t handle, uint16_t ch,
                                                                       uint64_t kind);
/* Level modes: bit 0 relative, bit 1 absolute. */
MORVAK_HW_API uint32_t morvak_hw_oscilloscope_channel_trigger_get_level_modes(uint32_t handle, uint16_t ch);
MORVAK_HW_API uint32_t morvak_hw_oscilloscope_channel_trigger_get_level_mode(uint32_t handle, uint16_t ch);
MORVAK_HW_API uint32_t morvak_hw_oscilloscope_channel_trigger_set_level_mode(uint32_t handle, uint16_t ch,
                                                                             uint32_t mode);
MORVAK_HW_API uint32_t morvak_hw_oscilloscope_channel_trigger_get_level_count(uint32_t handle, uint16_t ch);
MORVAK_HW_API double morvak_hw_oscilloscope_channel_trigger_get_level(uint32_t handle, uint16_t ch,
                                                                      uint32_t index);
MORVAK_HW_API double morvak_hw_oscilloscope_channel_trigger_set_level(uint32_t handle, uint16_t ch,
                                                                      uint32_t index, double level);
MORVAK_HW_API uint32_t morvak_hw_oscilloscope_channel_trigger_get_hysteresis_count(uint32_t handle,
                                                                                   uint16_t ch);
MORVAK_HW_API double morvak_hw_oscilloscope_channel_trigger_get_hysteresis(uint32_t handle, uint16_t ch,
                                                                           uint32_t index);
MORVAK_HW_API double morvak_hw_oscilloscope_channel_trigger_set_hysteresis(uint32_t handle, uint16_t ch,
                                                                           uint32_t index, double hysteresis);
MORVAK_HW_API uint32_t morvak_hw_oscilloscope_channel_trigger_get_conditions(uint32_t handle, uint16_t ch);
MORVAK_HW_API uint32_t morvak_hw_oscilloscope_channel_trigger_get_conditions_ex(uint32_t handle, uint16_t ch,
                                                                                uint32_t measure_mode,
                                                                                uint64_t kind);
MORVAK_HW_API uint32_t morvak_hw_oscilloscope_channel_trigger_get_condition(uint32_t handle, uint16_t ch);
MORVAK_HW_API uint32_t morvak_hw_oscilloscope_channel_trigger_set_condition(uint32_t handle, uint16_t ch,
                                                                            uint32_t condition);
MORVAK_HW_API uint32_t morvak_hw_oscilloscope_channel_trigger_get_time_count(uint32_t handle, uint16_t ch);
MORVAK_HW_API double morvak_hw_oscilloscope_channel_trigger_get_time(uint32_t handle, uint16_t ch,
                                                                     uint32_t index);
/* Seconds; not greater than 0: INVALID_VALUE and the stored time. */
MORVAK_HW_API double morvak_hw_oscilloscope_channel_trigger_set_time(uint32_t handle, uint16_t ch,
                                                                     uint32_t index, double seconds);
MORVAK_HW_API double morvak_hw_oscilloscope_channel_trigger_verify_time(uint32_t handle, uint16_t ch,
                                                                        uint32_t index, double seconds);
MORVAK_HW_API double morvak_hw_oscilloscope_channel_trigger_verify_time_ex(uint32_t handle, uint16_t ch,
                                                                           uint32_t index, double seconds,
                                                                           uint32_t measure_mode,
                                                                           double sample_rate, uint64_t kind,
                                                                           uint32_t condition);

/* ---- Demo oscilloscopes: the simulated signal of each channel ----
 * The demo functions answer NOT_SUPPORTED (and 0 or false) for an oscilloscope that is not
 * simulated. Signal numbers: 0 none, 1 sine, 2 triangle, 3 square, 4 DC, 5 pattern, and the
 * recorded signals 100, 101, 200, 201, 300, 301, 400, 401, 500-502, 600-602, 700, 800; any number
 * is stored. A setter for a setting the signal does not have answers NOT_SUPPORTED and 0.
 * Amplitude (>= 0), frequency (> 0) and offset: INVALID_VALUE when refused or stored otherwise.
 * Symmetry and phase (0..1): VALUE_MODIFIED when stored rounded. Changes apply to the next
 * samples generated, also during a measurement. */
MORVAK_HW_API bool morvak_hw_oscilloscope_is_demo(uint32_t handle);
MORVAK_HW_API int32_t morvak_hw_oscilloscope_channel_demo_get_signal(uint32_t handle, uint16_t ch);
MORVAK_HW_API int32_t morvak_hw_oscilloscope_channel_demo_set_signal(uint32_t handle, uint16_t ch,
                                                                     int32_t signal);
MORVAK_HW_API bool morvak_hw_oscilloscope_channel_demo_has_amplitude(uint32_t handle, uint16_t ch);
MORVAK_HW_API double morvak_hw_oscilloscope_channel_demo_get_amplitude(uint32_t handle, uint16_t ch);
MORVAK_HW_API double morvak_hw_oscilloscope_channel_demo_set_amplitude(uint32_t handle, uint16_t ch,
                                                                       double volts);
MORVAK_HW_API bool morvak_hw_oscilloscope_channel_demo_has_frequency(uint32_t handle, uint16_t ch);
MORVAK_HW_API double morvak_hw_oscilloscope_channel_demo_get_frequency(uint32_t handle, uint16_t ch);
MORVAK_HW_API double morvak_hw_oscilloscope_channel_demo_set_frequency(uint32_t handle, uint16_t ch,
                                                                       double hz);
MORVAK_HW_API bool morvak_hw_oscilloscope_channel_demo_has_offset(uint32_t handle, uint16_t ch);
MORVAK_HW_API double morvak_hw_oscilloscope_channel_demo_get_offset(uint32_t handle, uint16_t ch);
MORVAK_HW_API double morvak_hw_oscilloscope_channel_demo_set_offset(uint32_t handle, uint16_t ch,
                                                                    double volts);
MORVAK_HW_API bool morvak_hw_oscilloscope_channel_demo_has_symmetry(uint32_t handle, uint16_t ch);
MORVAK_HW_API double morvak_hw_oscilloscope_channel_demo_get_symmetry(uint32_t handle, uint16_t ch);
MORVAK_HW_API double morvak_hw_oscilloscope_channel_demo_set_symmetry(uint32_t handle, uint16_t ch,
                                                                      double symmetry);
MORVAK_HW_API bool morvak_hw_oscilloscope_channel_demo_has_phase(uint32_t handle, uint16_t ch);
MORVAK_HW_API double morvak_hw_oscilloscope_channel_demo_get_phase(uint32_t handle, uint16_t ch);
MORVAK_HW_API double morvak_hw_oscilloscope_channel_demo_set_phase(uint32_t handle, uint16_t ch,
                                                                   double phase);
MORVAK_HW_API bool morvak_hw_oscilloscope_channel_demo_has_noise_enabled(uint32_t handle, uint16_t ch);
MORVAK_HW_API bool morvak_hw_oscilloscope_channel_demo_get_noise_enabled(uint32_t handle, uint16_t ch);
MORVAK_HW_API bool morvak_hw_oscilloscope_channel_demo_set_noise_enabled(uint32_t handle, uint16_t ch,
                                                                         uint8_t value);

#ifdef __cplusplus
}
#endif

#endif
