/*
 * A first program with libmorvak-hw: measure one block with a demo oscilloscope.
 *
 * Demo devices are simulated instruments that the library lists and opens like real ones,
 * so this program runs without hardware. It creates a demo device, opens it as an
 * oscilloscope, measures one block of 1000 samples at 1 MS/s on channel 1 and prints a few
 * of its volts, then closes everything again.
 *
 * Build it against an installed copy of the library:
 *   cc demo_scope.c $(pkg-config --cflags --libs morvak-hw) \
 *      -Wl,-rpath,$(pkg-config --variable=libdir morvak-hw) -o demo_scope
 * or with CMake: find_package(morvak-hw) and link morvak-hw::morvak-hw (CMakeLists.txt here).
 */
#define _POSIX_C_SOURCE 200809L

#include <libmorvakhw.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

/* The demo model to create: product id 13 is a two-channel oscilloscope with a generator. */
#define DEMO_PRODUCT_ID 13
#define RECORD_LENGTH 1000
#define SAMPLE_RATE 1e6

/* Every call leaves a status; a negative one is an error, described by get_last_status_str. */
static int failed(const char* what)
{
    const morvak_hw_status status = morvak_hw_get_last_status();
    if (status >= MORVAK_HW_STATUS_SUCCESS)
        return 0;
    fprintf(stderr, "demo_scope: %s failed: %s (%d)\n", what, morvak_hw_get_last_status_str(), (int)status);
    return 1;
}

static void sleep_ms(long ms)
{
    struct timespec delay;
    delay.tv_sec = ms / 1000;
    delay.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&delay, NULL);
}

/* Sets up, starts and reads one block into data; 0 on success. */
static int measure(uint32_t scope, float* data)
{
    int waited_ms;

    morvak_hw_oscilloscope_set_record_length(scope, RECORD_LENGTH);
    if (failed("set_record_length"))
        return 1;
    morvak_hw_oscilloscope_set_sample_rate(scope, SAMPLE_RATE);
    if (failed("set_sample_rate"))
        return 1;
    morvak_hw_oscilloscope_channel_set_enabled(scope, 0, 1);
    if (failed("channel_set_enabled"))
        return 1;
    morvak_hw_oscilloscope_channel_set_range(scope, 0, 8.0);
    if (failed("channel_set_range"))
        return 1;
    /* Measure after at most 0.1 s even when the signal never crosses the trigger level. */
    morvak_hw_oscilloscope_trigger_set_timeout(scope, 0.1);
    if (failed("trigger_set_timeout"))
        return 1;

    morvak_hw_oscilloscope_start(scope);
    if (failed("start"))
        return 1;
    for (waited_ms = 0; !morvak_hw_oscilloscope_is_data_ready(scope); ++waited_ms) {
        if (failed("is_data_ready"))
            return 1;
        if (waited_ms == 5000) {
            fprintf(stderr, "demo_scope: no data after 5 s\n");
            morvak_hw_oscilloscope_stop(scope);
            return 1;
        }
        sleep_ms(1);
    }
    if (morvak_hw_oscilloscope_get_data_1ch(scope, data, 0, RECORD_LENGTH) != RECORD_LENGTH) {
        failed("get_data");
        return 1;
    }
    return failed("get_data");
}

int main(void)
{
    static float data[RECORD_LENGTH];
    const morvak_hw_version* version = morvak_hw_get_version();
    uint32_t serial;
    uint32_t item;
    uint32_t scope;
    int result = EXIT_FAILURE;
    int i;

    printf("libmorvak-hw %u.%u.%u.%u\n", (unsigned)version->major, (unsigned)version->minor,
           (unsigned)version->release, (unsigned)version->build);
    morvak_hw_init();

    serial = morvak_hw_devicelist_create_demo_device(DEMO_PRODUCT_ID);
    if (serial == 0) {
        failed("create_demo_device");
        morvak_hw_fini();
        return EXIT_FAILURE;
    }
    /* The device list hands out an item handle; opening it gives the oscilloscope's handle. */
    item = morvak_hw_devicelist_get_item_by_serial_number(serial);
    if (failed("get_item_by_serial_number")) {
        morvak_hw_fini();
        return EXIT_FAILURE;
    }
    scope = morvak_hw_devicelistitem_open_oscilloscope(item);
    failed("open_oscilloscope");
    morvak_hw_object_close(item);

    if (scope != 0) {
        if (measure(scope, data) == 0) {
            float lowest = data[0];
            float highest = data[0];
            for (i = 1; i < RECORD_LENGTH; ++i) {
                lowest = data[i] < lowest ? data[i] : lowest;
                highest = data[i] > highest ? data[i] : highest;
            }
            printf("demo oscilloscope %u, channel 1, %d samples at %.0f S/s\n", (unsigned)serial,
                   RECORD_LENGTH, SAMPLE_RATE);
            for (i = 0; i < 5; ++i)
                printf("  sample %d: %+.4f V\n", i, (double)data[i]);
            printf("  lowest %+.4f V, highest %+.4f V\n", (double)lowest, (double)highest);
            result = EXIT_SUCCESS;
        }
        morvak_hw_object_close(scope);
    }
    morvak_hw_fini();
    return result;
}
