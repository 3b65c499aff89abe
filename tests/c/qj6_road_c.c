/* A QJ6 on the simulator's drop-in libmorvak-usb.so (MORVAK_USB_SIM=qj6:60001+ch1=...), through
 * the library's own product table: a triggered block in volts, two segments, the Tenaxil probe
 * test, and a removal part-way through a block measurement (through the drop-in's C control). */
#include "check.h"
#include "dropin.h"
#include "libmorvakhw.h"
#include "morvak_usbsim.h"
#include "removals.h"
#include "road.h"

#include <dlfcn.h>
#include <math.h>
#include <stdatomic.h>
#include <string.h>

enum { SERIAL = 60001, LENGTH = 2000 };

/* The 2 V range, 1 MHz, channel 1 only, a rising-edge trigger at mid-level. */
static void setup(uint32_t scope, uint32_t segments)
{
    morvak_hw_oscilloscope_set_measure_mode(scope, 2);
    morvak_hw_oscilloscope_set_resolution(scope, 12);
    morvak_hw_oscilloscope_set_sample_rate(scope, 1e6);
    morvak_hw_oscilloscope_set_record_length(scope, LENGTH);
    morvak_hw_oscilloscope_set_segment_count(scope, segments);
    morvak_hw_oscilloscope_trigger_set_timeout(scope, 1.0);
    morvak_hw_oscilloscope_channel_set_enabled(scope, 0, 1);
    morvak_hw_oscilloscope_channel_set_enabled(scope, 1, 0);
    morvak_hw_oscilloscope_channel_set_range(scope, 0, 2.0);
    morvak_hw_oscilloscope_channel_trigger_set_enabled(scope, 0, 1);
    morvak_hw_oscilloscope_channel_trigger_set_kind(scope, 0, 1);
    morvak_hw_oscilloscope_channel_trigger_set_level(scope, 0, 0, 0.5);
}

/* The input is a 1 kHz sine of 1 V: two whole periods, peaks at +-1 V. */
static void check_sine(const float* v)
{
    float lo = v[0], hi = v[0];
    for (int i = 0; i < LENGTH; ++i) {
        CHECK(isfinite(v[i]));
        lo = v[i] < lo ? v[i] : lo;
        hi = v[i] > hi ? v[i] : hi;
    }
    CHECK(fabsf(hi - 1.0f) < 0.01f);
    CHECK(fabsf(lo + 1.0f) < 0.01f);
}

int main(void)
{
    if (!dropin_start())
        return 1;
    uint32_t scope = 0;
    if (!open_road(SERIAL, &scope, NULL)) {
        morvak_hw_fini();
        return 1;
    }
    CHECK(morvak_hw_oscilloscope_get_channel_count(scope) == 2);

    /* A triggered block in volts. */
    static float v[LENGTH];
    setup(scope, 1);
    CHECK(morvak_hw_oscilloscope_start(scope));
    CHECK(wait_ready(scope));
    CHECK(morvak_hw_oscilloscope_get_data_1ch(scope, v, 0, LENGTH) == LENGTH);
    check_sine(v);

    /* Two segments, read one after the other. */
    setup(scope, 2);
    CHECK(morvak_hw_oscilloscope_start(scope));
    CHECK(wait_ready(scope));
    for (int k = 0; k < 2; ++k) {
        memset(v, 0, sizeof v);
        CHECK(morvak_hw_oscilloscope_get_data_1ch(scope, v, 0, LENGTH) == LENGTH);
        check_sine(v);
    }

    /* The probe test: both channels judged, the result taken once. */
    CHECK(morvak_hw_oscilloscope_has_tenaxil(scope));
    CHECK(morvak_hw_oscilloscope_start_tenaxil(scope));
    int done = 0;
    for (const double begun = now_seconds(); !done && now_seconds() - begun < HANG_GUARD_SECONDS;) {
        done = morvak_hw_oscilloscope_is_tenaxil_completed(scope);
        if (!done)
            pause_ms(1);
    }
    CHECK(done);
    uint8_t results[2] = {0, 0};
    CHECK(morvak_hw_oscilloscope_get_tenaxil_data(scope, results, 2) == 2);
    CHECK(results[0] == 1 && results[1] == 1);

    /* Pulled out at the tenth transfer after the start's first. */
    morvak_hw_object_set_event_callback(scope, count_removal, NULL);
    setup(scope, 1);
    CHECK(set_fault(SERIAL, "remove@10") == MORVAK_USBSIM_OK);
    measure_into_removal(scope, v, LENGTH);
    morvak_hw_object_set_event_callback(scope, NULL, NULL);
    morvak_hw_object_close(scope);

    morvak_hw_fini();
    if (failures)
        fprintf(stderr, "%d of %d checks failed\n", failures, checks);
    return failures == 0 ? 0 : 1;
}
