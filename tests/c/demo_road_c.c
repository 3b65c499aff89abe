/* Compiled as C: the whole road without hardware, through the public header only. Demo devices
 * are created and listed, opened as oscilloscope and generator, set up, measured, checked
 * against the simulated signal and closed; their serial numbers come back. Also the sweep
 * application's own settings (generator trigger input, no channel trigger, no time-out), which
 * wait until the host stops or closes. */
#define _POSIX_C_SOURCE 200809L

#include "libmorvakhw.h"

#include "check.h"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#define LENGTH 2000
#define RATE 1e6
#define SIGNAL_HZ 10e3
#define SIGNAL_VOLTS 1.5

static int wait_data_ready(uint32_t scp, double seconds)
{
    const double end = now_seconds() + seconds;
    while (now_seconds() < end) {
        if (morvak_hw_oscilloscope_is_data_ready(scp))
            return 1;
        pause_ms(1);
    }
    return 0;
}

/* The entry of a serial number, with the model and the name it should show. */
static void check_entry(uint32_t serial, uint32_t product_id, const char* short_name)
{
    char name[64];
    const uint32_t item = morvak_hw_devicelist_get_item_by_serial_number(serial);
    CHECK(item != 0);
    CHECK(morvak_hw_devicelistitem_get_serial_number(item) == serial);
    CHECK(morvak_hw_devicelistitem_get_product_id(item) == product_id);
    CHECK(morvak_hw_devicelistitem_is_demo(item));
    CHECK(morvak_hw_devicelistitem_get_types(item)
          == (MORVAK_HW_DEVICETYPE_OSCILLOSCOPE | MORVAK_HW_DEVICETYPE_GENERATOR));
    morvak_hw_devicelistitem_get_name_shortest(item, name, sizeof name);
    CHECK(strstr(name, short_name) != NULL);
    if (strstr(name, short_name) == NULL)
        fprintf(stderr, "name: %s\n", name);
    morvak_hw_object_close(item);
}

/* A sine on channel 1 sampled with a rising-edge trigger on it: amplitude and frequency as set. */
static void measure_sine(uint32_t scp)
{
    static float ch1[LENGTH], ch2[LENGTH];
    float lo = 1e9f, hi = -1e9f;
    int crossings = 0, below = 0, first = -1, last = -1;
    int i;

    CHECK(morvak_hw_oscilloscope_is_demo(scp));
    CHECK_STATUS(MORVAK_HW_STATUS_SUCCESS);
    CHECK(morvak_hw_oscilloscope_channel_demo_set_signal(scp, 0, 1) == 1);
    CHECK(morvak_hw_oscilloscope_channel_demo_set_amplitude(scp, 0, SIGNAL_VOLTS) == SIGNAL_VOLTS);
    CHECK(morvak_hw_oscilloscope_channel_demo_set_offset(scp, 0, 0.0) == 0.0);
    CHECK(morvak_hw_oscilloscope_channel_demo_set_frequency(scp, 0, SIGNAL_HZ) == SIGNAL_HZ);
    CHECK_STATUS(MORVAK_HW_STATUS_SUCCESS);

    CHECK(morvak_hw_oscilloscope_set_record_length(scp, LENGTH) == LENGTH);
    CHECK(morvak_hw_oscilloscope_set_sample_rate(scp, RATE) == RATE);
    /* One segment only: not supported, but the count is reported. */
    CHECK(morvak_hw_oscilloscope_get_segment_count(scp) == 1);
    CHECK_STATUS(MORVAK_HW_STATUS_NOT_SUPPORTED);
    CHECK(morvak_hw_oscilloscope_set_pre_sample_ratio(scp, 0.0) == 0.0);
    CHECK(morvak_hw_oscilloscope_trigger_set_timeout(scp, 1.0) == 1.0);
    CHECK(morvak_hw_oscilloscope_channel_set_enabled(scp, 0, 1));
    CHECK(morvak_hw_oscilloscope_channel_set_enabled(scp, 1, 1));
    CHECK(morvak_hw_oscilloscope_channel_set_range(scp, 0, 4.0) == 4.0);
    CHECK(morvak_hw_oscilloscope_channel_set_range(scp, 1, 4.0) == 4.0);
    CHECK(morvak_hw_oscilloscope_channel_trigger_set_enabled(scp, 0, 1));
    CHECK(!morvak_hw_oscilloscope_channel_trigger_set_enabled(scp, 1, 0));

    CHECK(morvak_hw_oscilloscope_start(scp));
    CHECK_STATUS(MORVAK_HW_STATUS_SUCCESS);
    CHECK(wait_data_ready(scp, 3.0));
    CHECK(morvak_hw_oscilloscope_is_triggered(scp));
    CHECK(morvak_hw_oscilloscope_get_data_2ch(scp, ch1, ch2, 0, LENGTH) == LENGTH);
    CHECK_STATUS(MORVAK_HW_STATUS_SUCCESS);
    CHECK(!morvak_hw_oscilloscope_is_running(scp));

    /* The record starts at the trigger: the signal rises through 0 V at sample 0. */
    CHECK(fabsf(ch1[0]) < 0.25f);
    CHECK(ch1[5] > ch1[0]);
    for (i = 0; i < LENGTH; ++i) {
        lo = ch1[i] < lo ? ch1[i] : lo;
        hi = ch1[i] > hi ? ch1[i] : hi;
        /* Rising crossings of 0 V with a hysteresis of 0.5 V against the noise. */
        if (ch1[i] < -0.5f)
            below = 1;
        else if (below && ch1[i] > 0.5f) {
            below = 0;
            ++crossings;
            last = i;
            if (first < 0)
                first = i;
        }
    }
    CHECK(fabs((hi - lo) / 2.0 - SIGNAL_VOLTS) < 0.15 * SIGNAL_VOLTS);
    CHECK(crossings >= 18 && crossings <= 21);
    if (crossings > 1) {
        const double hz = (crossings - 1) * RATE / (double)(last - first);
        CHECK(fabs(hz - SIGNAL_HZ) < 0.02 * SIGNAL_HZ);
    }
}

/* The sweep application's settings: the generator's "new period" trigger input, no channel
 * trigger, no time-out. Nothing ever fires; stop and close end the wait. */
static void sweep_settings_wait_until_stopped(uint32_t item)
{
    uint32_t scp = morvak_hw_devicelistitem_open_oscilloscope(item);
    uint16_t input;
    double began;
    CHECK(scp != 0);
    input = morvak_hw_device_trigger_get_input_index_by_id(scp, 0x200002);
    CHECK(input != MORVAK_HW_TRIGGERIO_INDEX_INVALID);
    CHECK(morvak_hw_device_trigger_input_set_enabled(scp, input, 1));
    CHECK(!morvak_hw_oscilloscope_channel_trigger_set_enabled(scp, 0, 0));
    CHECK(!morvak_hw_oscilloscope_channel_trigger_set_enabled(scp, 1, 0));
    CHECK(morvak_hw_oscilloscope_trigger_set_timeout(scp, -1.0) == -1.0);
    CHECK(morvak_hw_oscilloscope_set_record_length(scp, LENGTH) == LENGTH);
    CHECK(morvak_hw_oscilloscope_set_sample_rate(scp, RATE) == RATE);

    CHECK(morvak_hw_oscilloscope_start(scp));
    pause_ms(50);
    CHECK(!morvak_hw_oscilloscope_is_data_ready(scp));
    CHECK(morvak_hw_oscilloscope_is_running(scp));
    /* The trigger never comes (no time-out): a stop or close that waited for it would never
       return, so a bound far above any machine's delay tells it without timing the library. */
    began = now_seconds();
    CHECK(morvak_hw_oscilloscope_stop(scp));
    CHECK(now_seconds() - began < 10.0);
    CHECK(!morvak_hw_oscilloscope_is_running(scp));

    /* Started again and closed while it waits: the close ends the measurement. */
    CHECK(morvak_hw_oscilloscope_start(scp));
    pause_ms(10);
    began = now_seconds();
    morvak_hw_object_close(scp);
    CHECK(now_seconds() - began < 10.0);

    /* The instrument is idle again: a new open measures at once. */
    scp = morvak_hw_devicelistitem_open_oscilloscope(item);
    CHECK(scp != 0);
    measure_sine(scp);
    morvak_hw_object_close(scp);
}

/* Creates a demo device of the model until it gets the expected serial number; the number of a
 * removed entry comes back once the library has let go of the entry. */
static int create_with_serial(uint32_t product_id, uint32_t expected)
{
    int attempt;
    for (attempt = 0; attempt < 200; ++attempt) {
        const uint32_t serial = morvak_hw_devicelist_create_demo_device(product_id);
        if (serial == expected)
            return 1;
        if (serial != 0)
            morvak_hw_devicelist_remove_device(serial, 1);
        pause_ms(10);
    }
    return 0;
}

int main(void)
{
    uint32_t s13, s22, s35, item, scp, gen;

    morvak_hw_init();
    s13 = morvak_hw_devicelist_create_demo_device(13);
    s22 = morvak_hw_devicelist_create_demo_device(22);
    s35 = morvak_hw_devicelist_create_demo_device(35);
    CHECK(s13 == 1 && s22 == 2 && s35 == 3);
    CHECK(morvak_hw_devicelist_get_count() == 3);
    check_entry(s13, 13, "QJ2");
    check_entry(s22, 22, "QJ6");
    check_entry(s35, 35, "QW6");

    /* Oscilloscope and generator of one demo device. */
    item = morvak_hw_devicelist_get_item_by_serial_number(s13);
    scp = morvak_hw_devicelistitem_open_oscilloscope(item);
    gen = morvak_hw_devicelistitem_open_generator(item);
    CHECK(scp != 0 && gen != 0);
    CHECK(!morvak_hw_devicelistitem_can_open(item, MORVAK_HW_DEVICETYPE_OSCILLOSCOPE));
    CHECK(morvak_hw_generator_set_frequency(gen, SIGNAL_HZ) > 0.0);
    CHECK(morvak_hw_generator_set_output_enable(gen, 1));
    CHECK(morvak_hw_generator_start(gen));
    measure_sine(scp);
    CHECK(morvak_hw_generator_stop(gen));
    morvak_hw_object_close(gen);
    morvak_hw_object_close(scp);

    /* The other models measure the same way. */
    {
        const uint32_t serials[2] = {s22, s35};
        int i;
        for (i = 0; i < 2; ++i) {
            const uint32_t other = morvak_hw_devicelist_get_item_by_serial_number(serials[i]);
            const uint32_t o = morvak_hw_devicelistitem_open_oscilloscope(other);
            CHECK(o != 0);
            measure_sine(o);
            morvak_hw_object_close(o);
            morvak_hw_object_close(other);
        }
    }

    sweep_settings_wait_until_stopped(item);
    CHECK(morvak_hw_devicelistitem_can_open(item, MORVAK_HW_DEVICETYPE_OSCILLOSCOPE));
    morvak_hw_object_close(item);

    /* The serial number of a removed device is given to the next one. */
    morvak_hw_devicelist_remove_device(s13, 0);
    CHECK_STATUS(MORVAK_HW_STATUS_SUCCESS);
    CHECK(morvak_hw_devicelist_get_count() == 2);
    CHECK(create_with_serial(22, s13));
    CHECK(morvak_hw_devicelist_get_count() == 3);

    morvak_hw_fini();
    printf("%d checks, %d failures\n", checks, failures);
    return failures == 0 ? 0 : 1;
}
