/* A QJ3 on the simulator's drop-in libmorvak-usb.so (MORVAK_USB_SIM=qj3:30011+ch1=...), through
 * the library's own product table and the exports: a triggered block on four channels in volts, a
 * stream on two, and a removal part-way through a block measurement (through the drop-in's C
 * control). */
#include "check.h"
#include "dropin.h"
#include "libmorvakhw.h"
#include "morvak_usbsim.h"
#include "removals.h"
#include "road.h"

#include <dlfcn.h>
#include <math.h>
#include <string.h>

enum { SERIAL = 30011, LENGTH = 2000 };

/* The amplitudes the test's environment gives CH1 to CH4 (1 kHz sines). */
static const float amplitude[4] = {1.0f, 0.5f, 0.8f, 0.25f};

/* Block mode, 12 bits at 1 MHz, every channel on the 2 V range, a rising edge through 0 V on CH1
 * with half the record before it. The pre-trigger half must be recorded before the edge counts:
 * otherwise an edge just after the start leaves it (rightly) invalid, shown as zeros. */
static void setup_block(uint32_t scope)
{
    morvak_hw_oscilloscope_set_measure_mode(scope, 2);
    CHECK(morvak_hw_oscilloscope_set_presamples_valid(scope, 1));
    morvak_hw_oscilloscope_set_resolution(scope, 12);
    morvak_hw_oscilloscope_set_sample_rate(scope, 1e6);
    morvak_hw_oscilloscope_set_record_length(scope, LENGTH);
    morvak_hw_oscilloscope_set_pre_sample_ratio(scope, 0.5);
    morvak_hw_oscilloscope_trigger_set_timeout(scope, 1.0);
    for (uint16_t c = 0; c < 4; ++c) {
        morvak_hw_oscilloscope_channel_set_enabled(scope, c, 1);
        morvak_hw_oscilloscope_channel_set_range(scope, c, 2.0);
        morvak_hw_oscilloscope_channel_trigger_set_enabled(scope, c, c == 0);
    }
    morvak_hw_oscilloscope_channel_trigger_set_kind(scope, 0, 1);
    morvak_hw_oscilloscope_channel_trigger_set_level(scope, 0, 0, 0.5);
}

/* Two whole periods of a 1 kHz sine at 1 MHz: the peaks are the amplitude. */
static void check_peaks(const float* v, uint64_t n, float a)
{
    float lo = v[0], hi = v[0];
    for (uint64_t i = 0; i < n; ++i) {
        CHECK(isfinite(v[i]));
        lo = v[i] < lo ? v[i] : lo;
        hi = v[i] > hi ? v[i] : hi;
    }
    CHECK(fabsf(hi - a) < 0.01f);
    CHECK(fabsf(lo + a) < 0.01f);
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
    CHECK(morvak_hw_oscilloscope_get_channel_count(scope) == 4);

    /* A triggered block of all four channels in volts, the edge at the pre-samples' end. */
    static float v[4][LENGTH];
    setup_block(scope);
    CHECK(morvak_hw_oscilloscope_start(scope));
    CHECK(wait_ready(scope));
    CHECK(morvak_hw_oscilloscope_get_data_4ch(scope, v[0], v[1], v[2], v[3], 0, LENGTH) == LENGTH);
    for (int c = 0; c < 4; ++c)
        check_peaks(v[c], LENGTH, amplitude[c]);
    CHECK(v[0][LENGTH / 2 - 4] < 0.0f);
    CHECK(v[0][LENGTH / 2 + 4] > 0.0f);
    CHECK(morvak_hw_oscilloscope_channel_trigger_is_triggered(scope, 0));

    /* A stream of CH1 and CH3, 8 bits at 100 kHz: blocks of 200 samples, each two periods. */
    morvak_hw_oscilloscope_set_measure_mode(scope, 1);
    morvak_hw_oscilloscope_set_resolution(scope, 8);
    morvak_hw_oscilloscope_set_sample_rate(scope, 1e5);
    morvak_hw_oscilloscope_set_record_length(scope, 200);
    for (uint16_t c = 0; c < 4; ++c) {
        morvak_hw_oscilloscope_channel_set_enabled(scope, c, c == 0 || c == 2);
        morvak_hw_oscilloscope_channel_trigger_set_enabled(scope, c, 0);
    }
    CHECK(morvak_hw_oscilloscope_start(scope));
    int blocks = 0;
    for (const double begun = now_seconds(); blocks < 3 && now_seconds() - begun < HANG_GUARD_SECONDS;) {
        if (morvak_hw_oscilloscope_is_data_ready(scope)) {
            const uint64_t n = morvak_hw_oscilloscope_get_data_3ch(scope, v[0], NULL, v[2], 0, 200);
            if (n == 200) {
                /* 8 bits on the 2 V range: a code is about 20 mV. */
                float hi0 = -10, hi2 = -10;
                for (int k = 0; k < 200; ++k) {
                    CHECK(isfinite(v[0][k]) && isfinite(v[2][k]));
                    hi0 = v[0][k] > hi0 ? v[0][k] : hi0;
                    hi2 = v[2][k] > hi2 ? v[2][k] : hi2;
                }
                CHECK(fabsf(hi0 - amplitude[0]) < 0.05f);
                CHECK(fabsf(hi2 - amplitude[2]) < 0.05f);
                ++blocks;
            }
        } else {
            pause_ms(1);
        }
    }
    CHECK(blocks == 3);
    CHECK(morvak_hw_oscilloscope_stop(scope));

    /* Pulled out at the tenth transfer after the start's first. */
    morvak_hw_object_set_event_callback(scope, count_removal, NULL);
    setup_block(scope);
    CHECK(set_fault(SERIAL, "remove@10") == MORVAK_USBSIM_OK);
    measure_into_removal(scope, v[0], LENGTH);
    morvak_hw_object_set_event_callback(scope, NULL, NULL);
    morvak_hw_object_close(scope);

    morvak_hw_fini();
    if (failures)
        fprintf(stderr, "%d of %d checks failed\n", failures, checks);
    return failures == 0 ? 0 : 1;
}
