/* One instrument of each USB family through the header, on the simulator's drop-in
 * libmorvak-usb.so with the library's own table: every channel sees a DC level of its own, and a
 * block and a stream of each family read those levels in volts within two codes of the channel's
 * range (the simulated front ends follow the calibration their EEPROMs hold, which the drivers
 * correct for). Then a QJ9 whose first two EEPROM reads fail: the driver moves on to the next
 * copies of its calibration block and the instrument opens with the third. */
#define _POSIX_C_SOURCE 200809L
#include "check.h"
#include "dropin.h"
#include "libmorvakhw.h"
#include "morvak_usbsim.h"
#include "road.h"

#include <dlfcn.h>
#include <math.h>
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>

enum { LENGTH = 1000, MAX_CHANNELS = 4 };

struct family {
    const char* token; /* the simulator's device token */
    uint32_t serial;
    bool block; /* offers block mode (the QT960 streams only) */
    /* Codes across the 2 V range when the resolution does not say: the QT960 scales its
     * calibration's codes at the 80 V limits (-30000 and 30000) down to the range; 0: 2^bits. */
    double codes;
};

static const struct family families[] = {
    {"qp2", 62001, true, 0}, {"qj2", 62002, true, 0}, {"qj9", 62003, true, 0},
    {"qj6", 62004, true, 0}, {"qj3", 62005, true, 0}, {"qt960", 62006, false, 1500},
};
enum { FAMILY_COUNT = sizeof families / sizeof families[0] };

/* Channel c's DC level: distinct per channel, inside the 2 V range, both signs. */
static double level_of(uint16_t c)
{
    return 0.7 - 0.45 * c;
}

/* One measurement of every channel in the measure mode (1 stream, 2 block) on the 2 V range (or
 * the family's nearest); each channel's mean is its level within two codes. */
static void levels_in_volts(const struct family* f, uint32_t scope, uint32_t mode)
{
    const uint16_t channels = morvak_hw_oscilloscope_get_channel_count(scope);
    CHECK(channels >= 1 && channels <= MAX_CHANNELS);
    if (channels < 1 || channels > MAX_CHANNELS)
        return;
    morvak_hw_oscilloscope_set_measure_mode(scope, mode);
    morvak_hw_oscilloscope_set_sample_rate(scope, 1e4);
    morvak_hw_oscilloscope_set_record_length(scope, LENGTH);
    if (mode == 2)
        morvak_hw_oscilloscope_trigger_set_timeout(scope, 0.0);
    for (uint16_t c = 0; c < channels; ++c) {
        morvak_hw_oscilloscope_channel_set_enabled(scope, c, 1);
        morvak_hw_oscilloscope_channel_trigger_set_enabled(scope, c, 0);
        morvak_hw_oscilloscope_channel_set_range(scope, c, 2.0);
    }
    CHECK(morvak_hw_oscilloscope_start(scope));
    CHECK(wait_ready(scope));
    static float samples[MAX_CHANNELS][LENGTH];
    float* buffers[MAX_CHANNELS] = {samples[0], samples[1], samples[2], samples[3]};
    CHECK(morvak_hw_oscilloscope_get_data(scope, buffers, channels, 0, LENGTH) == LENGTH);
    const uint8_t bits = morvak_hw_oscilloscope_get_resolution(scope);
    for (uint16_t c = 0; c < channels; ++c) {
        double sum = 0;
        bool finite = true;
        for (int i = 0; i < LENGTH; ++i) {
            finite = finite && isfinite(samples[c][i]);
            sum += samples[c][i];
        }
        const double mean = sum / LENGTH;
        const double range = morvak_hw_oscilloscope_channel_get_range(scope, c);
        const double code = 2.0 * range / (f->codes > 0 ? f->codes : ldexp(1.0, bits));
        fprintf(stderr, "%s %s CH%u: mean %.5f V, level %.2f V, %u bits on %g V (code %.6f V)\n", f->token,
                mode == 1 ? "stream" : "block", c + 1u, mean, level_of(c), bits, range, code);
        CHECK(finite);
        CHECK(fabs(mean - level_of(c)) <= 2.0 * code);
    }
    if (mode == 1)
        CHECK(morvak_hw_oscilloscope_stop(scope));
}

static void removed(uint32_t serial)
{
    CHECK(unplug(serial) == MORVAK_USBSIM_OK);
    uint32_t still = 1;
    for (const double begun = now_seconds(); still && now_seconds() - begun < HANG_GUARD_SECONDS;) {
        still = morvak_hw_devicelist_get_item_by_serial_number(serial);
        morvak_hw_object_close(still);
        if (still)
            pause_ms(1);
    }
    CHECK(still == 0);
}

static void run_family(const struct family* f)
{
    char text[160];
    int at = snprintf(text, sizeof text, "%s:%u", f->token, f->serial);
    for (uint16_t c = 0; c < MAX_CHANNELS; ++c)
        at += snprintf(text + at, sizeof text - (size_t)at, "+ch%u=dc:0:0:%.2f", c + 1u, level_of(c));
    CHECK(plug(text) == MORVAK_USBSIM_OK);
    const uint32_t item = listed(f->serial);
    CHECK(item != 0);
    if (!item)
        return;
    const uint32_t scope = morvak_hw_devicelistitem_open_oscilloscope(item);
    morvak_hw_object_close(item);
    CHECK(scope != 0);
    if (scope) {
        if (f->block)
            levels_in_volts(f, scope, 2);
        levels_in_volts(f, scope, 1);
        morvak_hw_object_close(scope);
    }
    removed(f->serial);
}

/* The QJ9 keeps its calibration block in four copies; the first two reads fail, so the copy at
 * address 1024 is the one read. */
static void qj9_third_copy(void)
{
    const uint32_t serial = 62013;
    char text[32];
    snprintf(text, sizeof text, "qj9:%u", serial);
    CHECK(plug(text) == MORVAK_USBSIM_OK);
    /* Armed while the controller runs its boot code: it waits for the firmware. */
    CHECK(set_fault(serial, "eeprom=2") == MORVAK_USBSIM_OK);
    const uint32_t item = listed(serial);
    CHECK(item != 0);
    if (!item)
        return;
    CHECK(morvak_hw_devicelistitem_get_types(item) == MORVAK_HW_DEVICETYPE_OSCILLOSCOPE);
    const uint32_t scope = morvak_hw_devicelistitem_open_oscilloscope(item);
    morvak_hw_object_close(item);
    CHECK(scope != 0);
    CHECK(morvak_hw_oscilloscope_get_channel_count(scope) == 4);
    morvak_hw_object_close(scope);
    removed(serial);
}

int main(void)
{
    if (!dropin_start())
        return 1;
    morvak_hw_devicelist_set_usb_hotplug_detect_enabled(0);
    for (int i = 0; i < FAMILY_COUNT; ++i)
        run_family(&families[i]);
    qj9_third_copy();
    morvak_hw_fini();
    printf("%d checks, %d failures\n", checks, failures);
    return failures == 0 ? 0 : 1;
}
