/* For C test programs: puts an instrument on fake hardware into the running library's device
 * list, as a USB entry would appear, so tests open real handles through the item exports. Link
 * with morvak_test_support and the static library (the list lives in that copy). */
#ifndef MORVAK_TESTS_FAKE_DEVICE_ITEM_H
#define MORVAK_TESTS_FAKE_DEVICE_ITEM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Adds an entry with the given serial number offering an oscilloscope (two channels, block and
 * stream mode), a generator, or both. Returns 1 when added, 0 without a library. */
uint8_t morvak_test_add_fake_item(uint32_t serial_number, uint8_t oscilloscope, uint8_t generator);
/* Gives every channel of the opened oscilloscope `count` 8-bit samples and raises data ready
 * on the instrument's loop; waits until the front object has counted it. */
void morvak_test_fake_oscilloscope_data_ready(uint32_t handle, uint32_t count);

#ifdef __cplusplus
}
#endif

#endif
