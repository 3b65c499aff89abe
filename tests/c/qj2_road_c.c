/* One sweep point on a simulated QJ2 as the sweep application runs it, through the library's own
 * product table and the simulator's drop-in (first on the library path), with the default network
 * under test, a 10 kHz first-order low-pass between the generator and CH2: a 10 kHz sine, 1e7
 * samples per second, 2,100 samples triggered by the generator's new period with no time-out. At
 * the corner frequency CH2 is 3.01 dB down and 45 degrees behind CH1 (single-bin DFT over the
 * two whole periods of the record). Then the instrument is pulled out at the Nth transfer of a
 * measurement: both handles hear OBJECT_REMOVED and a later call says so. */
#include "check.h"
#include "dropin.h"
#include "libmorvakhw.h"
#include "morvak_usbsim.h"
#include "removals.h"
#include "road.h"

#include <dlfcn.h>
#include <math.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#define SERIAL 13001u
#define LENGTH 2100u
#define RATE 1e7
#define HZ 1e4
#define PERIODS_SAMPLES 2000u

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

    /* The generator as the application starts a sweep. */
    start_sweep_generator(gen, HZ);
    /* The phase accumulator's nearest frequency (10,001.66 Hz from the 50 MHz clock). */
    CHECK(fabs(morvak_hw_generator_set_frequency(gen, HZ) - HZ) < 1e-3 * HZ);
    pause_ms(20);

    /* The oscilloscope as it measures a point. */
    morvak_hw_oscilloscope_set_measure_mode(scp, 2);
    CHECK(morvak_hw_oscilloscope_set_sample_rate(scp, 1000.0 * HZ) == RATE);
    CHECK(morvak_hw_oscilloscope_set_record_length(scp, LENGTH) == LENGTH);
    const uint16_t input = morvak_hw_device_trigger_get_input_index_by_id(scp, 0x200002);
    CHECK(input != MORVAK_HW_TRIGGERIO_INDEX_INVALID);
    CHECK(morvak_hw_device_trigger_input_set_enabled(scp, input, 1));
    for (uint16_t ch = 0; ch < 2; ++ch) {
        morvak_hw_oscilloscope_channel_set_enabled(scp, ch, 1);
        morvak_hw_oscilloscope_channel_trigger_set_enabled(scp, ch, 0);
        morvak_hw_oscilloscope_channel_set_range(scp, ch, 4.0);
    }
    CHECK(morvak_hw_oscilloscope_trigger_set_timeout(scp, -1.0) == -1.0);

    static float ch1[LENGTH], ch2[LENGTH];
    /* The application polls round(15000 / f) ms for the data; the simulator's bus runs on real
     * time, so this waits longer on a loaded machine. */
    CHECK(measure_2ch(scp, ch1, ch2, LENGTH));
    double a1, gain, phase;
    sweep_point(ch1, ch2, PERIODS_SAMPLES, HZ, RATE, &a1, &gain, &phase);
    printf("qj2 point at %g Hz: CH1 %.4f V, gain %.3f dB, phase %.2f degrees\n", HZ, a1, gain, phase);
    CHECK(fabs(a1 - 2.0) < 0.05);
    CHECK(fabs(gain + 3.01) <= 0.1);
    CHECK(fabs(phase + 45.0) <= 1.0);
    /* The record starts at the generator's new period: CH1 rises through 0 V. */
    CHECK(fabsf(ch1[0]) < 0.05f);
    CHECK(ch1[50] > ch1[0]);

    /* Pulled out at the third transfer of the next measurement (after its acquisition packet and
     * reply: the first register read of the data-ready handler). */
    morvak_hw_object_set_event_callback(scp, count_removal, NULL);
    morvak_hw_object_set_event_callback(gen, count_removal, NULL);
    CHECK(set_fault(SERIAL, "remove@3") == MORVAK_USBSIM_OK);
    measure_2ch(scp, ch1, ch2, LENGTH);
    for (const double begun = now_seconds();
         removal_count() < 2 && now_seconds() - begun < HANG_GUARD_SECONDS;)
        pause_ms(10);
    CHECK(removal_count() == 2);
    /* Removed, or its handle already erased after the removal: either way a later call says so. */
    CHECK(!morvak_hw_oscilloscope_start(scp));
    const int32_t status = morvak_hw_get_last_status();
    if (status != MORVAK_HW_STATUS_OBJECT_GONE && status != MORVAK_HW_STATUS_INVALID_HANDLE)
        fprintf(stderr, "start after the removal: status %d\n", status);
    CHECK(morvak_hw_object_is_removed(scp) || morvak_hw_get_last_status() == MORVAK_HW_STATUS_INVALID_HANDLE);
    morvak_hw_object_set_event_callback(scp, NULL, NULL);
    morvak_hw_object_set_event_callback(gen, NULL, NULL);
    morvak_hw_object_close(gen);
    morvak_hw_object_close(scp);
    morvak_hw_fini();
    if (failures)
        fprintf(stderr, "%d failures\n", failures);
    return failures ? 1 : 0;
}
