/* Sweep points on a simulated QJ6 as the sweep application measures them, through the shipped
 * library with its own product table and the simulator's drop-in first on the library path: the
 * QJ6's generator plays a 2 V sine into CH1 and, through the default network under test (a
 * 10 kHz first-order low-pass), into CH2; the oscilloscope takes 2,100 samples at 1,000 samples
 * per period, triggered by the generator's new period. Each point's gain and phase (single-bin
 * DFT over two whole periods) lie within 0.1 dB of -10 log10(1 + (f / fc)^2) and 1 degree of
 * -atan(f / fc). Then the instrument is pulled out during a measurement: both handles hear
 * OBJECT_REMOVED and a later call says so. */
#include "check.h"
#include "dropin.h"
#include "libmorvakhw.h"
#include "morvak_usbsim.h"
#include "removals.h"
#include "road.h"

#include <dlfcn.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#define SERIAL 27000u
#define LENGTH 2100u
#define CORNER 1e4

int main(void)
{
    if (!dropin_start())
        return 1;
    morvak_hw_devicelist_set_usb_hotplug_detect_enabled(0);
    uint32_t scp = 0, gen = 0;
    if (!open_road(SERIAL, &scp, &gen)) {
        morvak_hw_fini();
        return 1;
    }

    start_sweep_generator(gen, CORNER);

    morvak_hw_oscilloscope_set_measure_mode(scp, 2);
    CHECK(morvak_hw_oscilloscope_set_record_length(scp, LENGTH) == LENGTH);
    const uint16_t input = morvak_hw_device_trigger_get_input_index_by_id(scp, 0x200002);
    CHECK(input != MORVAK_HW_TRIGGERIO_INDEX_INVALID);
    CHECK(morvak_hw_device_trigger_input_set_enabled(scp, input, 1));
    for (uint16_t ch = 0; ch < 2; ++ch) {
        morvak_hw_oscilloscope_channel_set_enabled(scp, ch, 1);
        morvak_hw_oscilloscope_channel_trigger_set_enabled(scp, ch, 0);
        morvak_hw_oscilloscope_channel_set_range(scp, ch, 4.0);
    }
    morvak_hw_oscilloscope_trigger_set_timeout(scp, -1.0);

    static float ch1[LENGTH], ch2[LENGTH];
    const double points[] = {1e3, 1e4, 5e4};
    for (unsigned k = 0; k < sizeof points / sizeof points[0]; ++k) {
        const double hz = morvak_hw_generator_set_frequency(gen, points[k]);
        CHECK(fabs(hz - points[k]) < 1e-6 * points[k]);
        const double rate = morvak_hw_oscilloscope_set_sample_rate(scp, 1000.0 * hz);
        const unsigned perPeriod = (unsigned)lround(rate / hz);
        CHECK(measure_2ch(scp, ch1, ch2, LENGTH));
        double a1, gain, phase;
        sweep_point(ch1, ch2, 2 * perPeriod, hz, rate, &a1, &gain, &phase);
        const double x = hz / CORNER;
        const double expectedGain = -10.0 * log10(1.0 + x * x);
        const double expectedPhase = -atan(x) * 180.0 / M_PI;
        printf(
            "qj6 point at %g Hz (%g samples/s): CH1 %.4f V, gain %.3f dB (%.3f), phase %.2f degrees (%.2f)\n",
            hz, rate, a1, gain, expectedGain, phase, expectedPhase);
        CHECK(fabs(a1 - 2.0) < 0.02);
        CHECK(fabs(gain - expectedGain) <= 0.1);
        CHECK(fabs(phase - expectedPhase) <= 1.0);
        /* The record starts at the generator's new period: CH1 rises through 0 V within the
         * first 2 % of a period (the board places the trigger a few samples off). */
        CHECK(fabsf(ch1[0]) < 0.25f);
        CHECK(ch1[perPeriod / 8] > ch1[0]);
    }

    /* Pulled out at the third transfer of the next measurement. */
    morvak_hw_object_set_event_callback(scp, count_removal, NULL);
    morvak_hw_object_set_event_callback(gen, count_removal, NULL);
    CHECK(set_fault(SERIAL, "remove@3") == MORVAK_USBSIM_OK);
    measure_2ch(scp, ch1, ch2, LENGTH);
    for (const double begun = now_seconds();
         removal_count() < 2 && now_seconds() - begun < HANG_GUARD_SECONDS;)
        pause_ms(10);
    CHECK(removal_count() == 2);
    CHECK(!morvak_hw_oscilloscope_start(scp));
    CHECK(morvak_hw_object_is_removed(scp) || morvak_hw_get_last_status() == MORVAK_HW_STATUS_INVALID_HANDLE);
    morvak_hw_object_set_event_callback(scp, NULL, NULL);
    morvak_hw_object_set_event_callback(gen, NULL, NULL);
    morvak_hw_object_close(gen);
    morvak_hw_object_close(scp);
    morvak_hw_fini();
    if (failures)
        fprintf(stderr, "%d of %d checks failed\n", failures, checks);
    return failures ? 1 : 0;
}
