/* Pre-samples valid on every product of the USB product table, through the header and the
 * library's own table on the simulator's drop-in (first on the library path). Each row's
 * instrument is plugged at run time with a 1 kHz sine of 1.5 V on CH1 and measures a block of
 * 10,000 samples at 1 MS/s with half of it before a rising edge of CH1 at mid-range, with CH1 alone
 * and with every channel, pre-samples valid on and off. When the option is offered and taken, the
 * valid pre-sample count is the whole pre-trigger part before and after the read, and that part
 * holds the signal. Off, or not offered, the count is the same before and after the read, and the
 * pre-samples it leaves out read 0.0 V on every channel. */
#define _POSIX_C_SOURCE 200809L
#include "check.h"
#include "dropin.h"
#include "libmorvakhw.h"
#include "morvak_usbsim.h"
#include "road.h"

#include <math.h>
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>

enum { LENGTH = 10000, PRE = 5000, CHANNELS_MAX = 4, FIRST_SERIAL = 58100 };

struct row {
    const char* token; /* the simulator's device token */
};

/* Every product token the drop-in knows. */
static const struct row rows[] = {
    {"qp2"},   {"qp2alt"},     {"qj2"},         {"qj9"},        {"qj9d"},        {"qw9d"}, {"rqb6009dw"},
    {"qj6"},   {"qw6"},        {"7860-80"},     {"qj3"},        {"qw3"},         {"qj3d"}, {"qw3d"},
    {"qt960"}, {"rqb370009d"}, {"rqb370009dw"}, {"rqb306009d"}, {"rqb306009dw"},
};
enum { ROW_COUNT = sizeof rows / sizeof rows[0] };

static float samples[CHANNELS_MAX][LENGTH];

/* The span (maximum - minimum) of x[from, to). */
static double span(const float* x, unsigned from, unsigned to)
{
    float lo = x[from], hi = x[from];
    for (unsigned i = from; i < to; ++i) {
        lo = x[i] < lo ? x[i] : lo;
        hi = x[i] > hi ? x[i] : hi;
    }
    return (double)hi - (double)lo;
}

/* Whether every one of x[from, to) is exactly 0.0. */
static bool zeros(const float* x, unsigned from, unsigned to)
{
    for (unsigned i = from; i < to; ++i)
        if (x[i] != 0.0f)
            return false;
    return true;
}

/* Whether the pre-trigger samples of CH1 from `valid` on hold the sine: every whole 1,000 of them
 * (a period or more), counted back from the trigger, spans most of its 3 V from peak to peak. */
static bool holds_signal(const float* x, unsigned valid)
{
    bool all = true;
    for (unsigned end = PRE; end >= valid + 1000; end -= 1000)
        all = all && span(x, end - 1000, end) > 2.5;
    return all;
}

/* One triggered block; `all` enables every channel (else CH1 alone), `asked` asks pre-samples valid. */
static void measure(const struct row* row, uint32_t scope, bool all, bool asked)
{
    const uint16_t channels = morvak_hw_oscilloscope_get_channel_count(scope);
    CHECK(channels >= 1 && channels <= CHANNELS_MAX);
    if (channels < 1 || channels > CHANNELS_MAX)
        return;
    morvak_hw_oscilloscope_set_measure_mode(scope, 2);
    morvak_hw_oscilloscope_set_sample_rate(scope, 1e6);
    morvak_hw_oscilloscope_set_record_length(scope, LENGTH);
    morvak_hw_oscilloscope_set_pre_sample_ratio(scope, 0.5);
    morvak_hw_oscilloscope_trigger_set_timeout(scope, 1.0);
    for (uint16_t c = 0; c < channels; ++c) {
        morvak_hw_oscilloscope_channel_set_enabled(scope, c, all || c == 0);
        morvak_hw_oscilloscope_channel_set_range(scope, c, 2.0);
        morvak_hw_oscilloscope_channel_trigger_set_enabled(scope, c, c == 0);
    }
    morvak_hw_oscilloscope_channel_trigger_set_kind(scope, 0, 1);
    morvak_hw_oscilloscope_channel_trigger_set_level(scope, 0, 0, 0.5);
    const bool offered = morvak_hw_oscilloscope_has_presamples_valid(scope);
    const bool taken = morvak_hw_oscilloscope_set_presamples_valid(scope, asked);
    CHECK(taken == (offered && asked));
    /* 1 MS/s, or the fastest rate below it (the QT960's): a millisecond is 250 samples or more. */
    const double rate = morvak_hw_oscilloscope_get_sample_rate(scope);
    CHECK(rate >= 2.5e5 && rate <= 1e6);
    CHECK(morvak_hw_oscilloscope_get_record_length(scope) == LENGTH);

    CHECK(morvak_hw_oscilloscope_start(scope));
    const int ready = wait_ready(scope);
    CHECK(ready);
    if (!ready) {
        morvak_hw_oscilloscope_stop(scope);
        return;
    }
    const uint64_t before = morvak_hw_oscilloscope_get_valid_pre_sample_count(scope);
    float* buffers[CHANNELS_MAX] = {NULL};
    for (uint16_t c = 0; c < channels; ++c) {
        buffers[c] = samples[c];
        memset(samples[c], 0x7F, sizeof samples[c]); /* no 0.0 until the read writes one */
    }
    CHECK(morvak_hw_oscilloscope_get_data(scope, buffers, channels, 0, LENGTH) == LENGTH);
    const uint64_t after = morvak_hw_oscilloscope_get_valid_pre_sample_count(scope);
    fprintf(stderr, "%s, %s, pre-samples valid %s%s: %llu valid before the read, %llu after\n", row->token,
            all ? "every channel" : "CH1", asked ? "on" : "off", offered ? "" : " (not offered)",
            (unsigned long long)before, (unsigned long long)after);

    CHECK(before == after);
    CHECK(before <= PRE);
    /* After the trigger, CH1 holds its sine (3 V from peak to peak), rising through 0 V at it. */
    CHECK(span(samples[0], PRE, LENGTH) > 2.5);
    const double rise = 2 * 3.14159265358979323846 * 1000.0 * 1.5 / rate; /* volts per sample */
    CHECK(fabs(samples[0][PRE]) <= 2 * rise);
    CHECK(samples[0][PRE + 10] > samples[0][PRE - 10]);
    if (taken) {
        CHECK(before == PRE);
        CHECK(holds_signal(samples[0], 0));
        return;
    }
    const unsigned invalid = before <= PRE ? (unsigned)(PRE - before) : 0;
    for (uint16_t c = 0; c < channels; ++c)
        if (all || c == 0)
            CHECK(zeros(samples[c], 0, invalid));
    CHECK(holds_signal(samples[0], invalid));
}

static void run_row(const struct row* row, uint32_t serial)
{
    char text[96];
    snprintf(text, sizeof text, "%s:%u+ch1=sine:1000:1.5", row->token, serial);
    CHECK(plug(text) == MORVAK_USBSIM_OK);
    const uint32_t scope = open_listed(serial);
    CHECK(scope != 0);
    if (scope) {
        for (int all = 0; all < 2; ++all)
            for (int asked = 1; asked >= 0; --asked)
                measure(row, scope, all, asked);
        morvak_hw_object_close(scope);
    }
    CHECK(unplug(serial) == MORVAK_USBSIM_OK);
}

int main(int argc, char** argv)
{
    if (!dropin_start())
        return 1;
    morvak_hw_devicelist_set_usb_hotplug_detect_enabled(0);
    /* A token on the command line runs that row alone. */
    for (uint32_t i = 0; i < ROW_COUNT; ++i)
        if (argc < 2 || strcmp(argv[1], rows[i].token) == 0)
            run_row(&rows[i], FIRST_SERIAL + 10 * i);
    morvak_hw_fini();
    printf("%d checks, %d failures\n", checks, failures);
    return failures == 0 ? 0 : 1;
}
