// The library functions Quibrel calls. The public header declares the library
// family, the device list and its items; the functions of the network part,
// of opened devices, oscilloscopes and generators are declared here with the
// signatures the library gives them, until the public header carries them
// (a declaration repeated there with the same signature is harmless, a
// different one fails to compile, which is what we want).
#pragma once

#include "libmorvakhw.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Network part. */
MORVAK_HW_API bool morvak_hw_network_set_auto_detect_enabled(bool value);

/* Opening a device-list entry: 0 on failure, with the entry's error kind as status. */
MORVAK_HW_API uint32_t morvak_hw_devicelistitem_open_oscilloscope(uint32_t handle);
MORVAK_HW_API uint32_t morvak_hw_devicelistitem_open_generator(uint32_t handle);

/* Opened devices. */
MORVAK_HW_API uint32_t morvak_hw_device_get_serial_number(uint32_t handle);
MORVAK_HW_API uint32_t morvak_hw_device_get_name(uint32_t handle, char* buffer, uint32_t length);
/* 0xFFFF when the device has no input with that id. */
#ifndef MORVAK_HW_TRIGGERIO_INDEX_INVALID
#define MORVAK_HW_TRIGGERIO_INDEX_INVALID 0xFFFF
#endif
MORVAK_HW_API uint16_t morvak_hw_device_trigger_get_input_index_by_id(uint32_t handle, uint32_t id);
MORVAK_HW_API bool morvak_hw_device_trigger_input_set_enabled(uint32_t handle, uint16_t input, bool value);

/* Oscilloscope channels (0 = channel 1). */
MORVAK_HW_API bool morvak_hw_oscilloscope_channel_set_enabled(uint32_t handle, uint16_t ch, bool value);
MORVAK_HW_API bool morvak_hw_oscilloscope_channel_set_auto_ranging(uint32_t handle, uint16_t ch, bool value);
MORVAK_HW_API uint64_t morvak_hw_oscilloscope_channel_set_coupling(uint32_t handle, uint16_t ch,
                                                                   uint64_t coupling);
MORVAK_HW_API uint32_t morvak_hw_oscilloscope_channel_get_ranges(uint32_t handle, uint16_t ch, double* list,
                                                                 uint32_t length);
MORVAK_HW_API double morvak_hw_oscilloscope_channel_get_range(uint32_t handle, uint16_t ch);
MORVAK_HW_API double morvak_hw_oscilloscope_channel_set_range(uint32_t handle, uint16_t ch, double range);
MORVAK_HW_API bool morvak_hw_oscilloscope_channel_trigger_set_enabled(uint32_t handle, uint16_t ch,
                                                                      bool value);

/* Oscilloscope. */
MORVAK_HW_API uint64_t morvak_hw_oscilloscope_set_record_length(uint32_t handle, uint64_t length);
MORVAK_HW_API double morvak_hw_oscilloscope_set_pre_sample_ratio(uint32_t handle, double ratio);
MORVAK_HW_API double morvak_hw_oscilloscope_trigger_set_timeout(uint32_t handle, double seconds);
MORVAK_HW_API double morvak_hw_oscilloscope_set_sample_rate(uint32_t handle, double hz);
MORVAK_HW_API double morvak_hw_oscilloscope_get_sample_rate(uint32_t handle);
MORVAK_HW_API bool morvak_hw_oscilloscope_start(uint32_t handle);
MORVAK_HW_API bool morvak_hw_oscilloscope_is_data_ready(uint32_t handle);
MORVAK_HW_API uint64_t morvak_hw_oscilloscope_get_data_2ch(uint32_t handle, float* ch1, float* ch2,
                                                           uint64_t start, uint64_t length);

/* Generator. */
MORVAK_HW_API uint32_t morvak_hw_generator_set_signal_type(uint32_t handle, uint32_t type);
MORVAK_HW_API double morvak_hw_generator_set_symmetry(uint32_t handle, double value);
MORVAK_HW_API double morvak_hw_generator_set_frequency(uint32_t handle, double hz);
MORVAK_HW_API double morvak_hw_generator_verify_frequency(uint32_t handle, double hz);
MORVAK_HW_API double morvak_hw_generator_set_amplitude(uint32_t handle, double volts);
MORVAK_HW_API double morvak_hw_generator_set_offset(uint32_t handle, double volts);
MORVAK_HW_API bool morvak_hw_generator_set_output_enable(uint32_t handle, uint8_t value);
MORVAK_HW_API bool morvak_hw_generator_start(uint32_t handle);

#ifdef __cplusplus
}
#endif
