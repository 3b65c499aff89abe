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

#ifdef __cplusplus
}
#endif

#endif
