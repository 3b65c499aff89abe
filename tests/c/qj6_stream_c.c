/* A QJ6 streaming through the library's own product table on the simulator's drop-in
 * libmorvak-usb.so (MORVAK_USB_SIM=qj6:60002+ch1=dc...+ch2=sine...): blocks of one channel and
 * of two channels read in volts, each block a data-ready of its own. */
#include "check.h"
#include "libmorvakhw.h"
#include "road.h"

#include <math.h>

enum { SERIAL = 60002, LENGTH = 2000, STREAM = 1 };

/* 1 MHz, 12 bits, the 2 V range on both channels, a block of LENGTH samples. */
static void setup(uint32_t scope, int second)
{
    CHECK(morvak_hw_oscilloscope_set_measure_mode(scope, STREAM) == STREAM);
    morvak_hw_oscilloscope_set_resolution(scope, 12);
    morvak_hw_oscilloscope_set_sample_rate(scope, 1e6);
    morvak_hw_oscilloscope_set_record_length(scope, LENGTH);
    morvak_hw_oscilloscope_channel_set_enabled(scope, 0, 1);
    morvak_hw_oscilloscope_channel_set_enabled(scope, 1, second);
    morvak_hw_oscilloscope_channel_set_range(scope, 0, 2.0);
    morvak_hw_oscilloscope_channel_set_range(scope, 1, 2.0);
}

/* CH1 carries 0.5 V. */
static void check_level(const float* v)
{
    for (int i = 0; i < LENGTH; ++i)
        if (!(fabsf(v[i] - 0.5f) < 0.002f)) {
            CHECK(fabsf(v[i] - 0.5f) < 0.002f);
            return;
        }
}

/* CH2 carries a 1 kHz sine of 1 V: two whole periods in a block, peaks at +-1 V. */
static void check_sine(const float* v)
{
    float lo = v[0], hi = v[0];
    for (int i = 0; i < LENGTH; ++i) {
        lo = v[i] < lo ? v[i] : lo;
        hi = v[i] > hi ? v[i] : hi;
    }
    CHECK(fabsf(hi - 1.0f) < 0.01f);
    CHECK(fabsf(lo + 1.0f) < 0.01f);
}

int main(void)
{
    morvak_hw_init();
    uint32_t scope = 0;
    if (!open_road(SERIAL, &scope, NULL)) {
        morvak_hw_fini();
        return 1;
    }

    static float a[LENGTH], b[LENGTH];
    /* One channel: two blocks one after the other. */
    setup(scope, 0);
    CHECK(morvak_hw_oscilloscope_start(scope));
    for (int block = 0; block < 2; ++block) {
        CHECK(wait_ready(scope));
        CHECK(morvak_hw_oscilloscope_get_data_1ch(scope, a, 0, LENGTH) == LENGTH);
        check_level(a);
    }
    CHECK(morvak_hw_oscilloscope_stop(scope));

    /* Both channels, each in its own buffer. */
    setup(scope, 1);
    CHECK(morvak_hw_oscilloscope_start(scope));
    for (int block = 0; block < 2; ++block) {
        CHECK(wait_ready(scope));
        CHECK(morvak_hw_oscilloscope_get_data_2ch(scope, a, b, 0, LENGTH) == LENGTH);
        check_level(a);
        check_sine(b);
    }
    CHECK(morvak_hw_oscilloscope_stop(scope));

    morvak_hw_object_close(scope);
    morvak_hw_fini();
    if (failures)
        fprintf(stderr, "%d of %d checks failed\n", failures, checks);
    return failures == 0 ? 0 : 1;
}
