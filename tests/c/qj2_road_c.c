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

/* Starts a measurement and waits for its data (the application polls round(15000 / f) ms; the
 * simulator's bus runs on real time, so this waits longer on a loaded machine). */
static int measure(uint32_t scp, float* ch1, float* ch2)
{
    if (!morvak_hw_oscilloscope_start(scp))
        return 0;
    if (!wait_ready(scp))
        return 0;
    return morvak_hw_oscilloscope_get_data_2ch(scp, ch1, ch2, 0, LENGTH) == LENGTH;
}

int main(void)
{
    morvak_usbsim_set_fault_fn setFault = NULL;
    find(&setFault, "morvak_usbsim_set_fault");
    if (dropin_missing())
        return 1;
    morvak_hw_init();
    morvak_hw_devicelist_set_usb_hotplug_detect_enabled(0);
    const uint32_t item = listed(SERIAL);
    CHECK(item != 0);
    const uint32_t scp = item ? morvak_hw_devicelistitem_open_oscilloscope(item) : 0;
    const uint32_t gen = item ? morvak_hw_devicelistitem_open_generator(item) : 0;
    CHECK(scp != 0);
    CHECK(gen != 0);
    if (item)
        morvak_hw_object_close(item);
    if (!scp || !gen) {
        morvak_hw_fini();
        return 1;
    }

    /* The generator as the application starts a sweep. */
    CHECK(morvak_hw_generator_set_signal_type(gen, MORVAK_HW_ST_SINE) == MORVAK_HW_ST_SINE);
    morvak_hw_generator_set_frequency(gen, HZ);
    morvak_hw_generator_set_amplitude(gen, 2.0);
    morvak_hw_generator_set_offset(gen, 0.0);
    CHECK(morvak_hw_generator_set_output_enable(gen, 1));
    CHECK(morvak_hw_generator_start(gen));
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
    CHECK(measure(scp, ch1, ch2));
    double a1, p1, a2, p2;
    dft_bin(ch1, PERIODS_SAMPLES, HZ, RATE, &a1, &p1);
    dft_bin(ch2, PERIODS_SAMPLES, HZ, RATE, &a2, &p2);
    const double gain = 20.0 * log10(a2 / a1);
    double phase = (p2 - p1) * 180.0 / M_PI;
    while (phase > 180.0)
        phase -= 360.0;
    while (phase <= -180.0)
        phase += 360.0;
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
    CHECK(setFault(SERIAL, "remove@3") == MORVAK_USBSIM_OK);
    measure(scp, ch1, ch2);
    for (int i = 0; i < 500 && removal_count() < 2; ++i)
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
