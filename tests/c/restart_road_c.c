/* A run stopped early and the next one that cannot end by itself, through the header on the
 * simulated libmorvak-usb.so with the library's own product table, on every product token. Run A:
 * a block without a trigger, 100,000 samples at 1 MS/s (20,000 where the block is shorter), CH1 at
 * +0.5 V DC, stopped 2 to 5 ms after its start. Run B: CH1 at -0.5 V DC, a rising CH1 trigger at
 * 95 % of the range, which that never reaches, and no time-out. Until A's record would long have
 * been done no unit may report data ready for B: a notice of A taken for B hands out a record of
 * neither run. Several rounds per product, each token's unit plugged at run time. */
#define _POSIX_C_SOURCE 200809L
#include "check.h"
#include "dropin.h"
#include "libmorvakhw.h"
#include "morvak_usbsim.h"
#include "road.h"

#include <stdio.h>
#include <string.h>

static const char* const tokens[]
    = {"qp2",   "qp2alt",     "qj2",         "qj9",        "qj9d",       "qw9d", "rqb6009dw",
       "qj6",   "qw6",        "7860-80",     "qj3",        "qw3",        "qj3d", "qw3d",
       "qt960", "rqb370009d", "rqb370009dw", "rqb306009d", "rqb306009dw"};
enum { ROW_COUNT = sizeof tokens / sizeof tokens[0], FIRST_SERIAL = 58300, ROUNDS = 6 };

static morvak_usbsim_plug_fn plug;
static morvak_usbsim_unplug_fn unplug;
static morvak_usbsim_set_signal_fn set_signal;

/* Whether data ready comes within ms milliseconds. */
static int ready_within(uint32_t scope, int ms)
{
    for (int i = 0; i < ms; ++i) {
        if (morvak_hw_oscilloscope_is_data_ready(scope))
            return 1;
        pause_ms(1);
    }
    return 0;
}

static void channels(uint32_t scope, int trigger)
{
    const uint16_t n = morvak_hw_oscilloscope_get_channel_count(scope);
    for (uint16_t c = 0; c < n; ++c) {
        morvak_hw_oscilloscope_channel_set_enabled(scope, c, c == 0);
        morvak_hw_oscilloscope_channel_set_range(scope, c, 2.0);
        morvak_hw_oscilloscope_channel_trigger_set_enabled(scope, c, trigger && c == 0);
    }
    if (trigger) {
        morvak_hw_oscilloscope_channel_trigger_set_kind(scope, 0, 1);
        morvak_hw_oscilloscope_channel_trigger_set_level(scope, 0, 0, 0.95);
    }
}

/* The rounds on one unit; the rounds whose run B reported data ready. */
static int rounds(const char* token, uint32_t serial, uint32_t scope)
{
    int late = 0;
    morvak_hw_oscilloscope_set_measure_mode(scope, 2);
    morvak_hw_oscilloscope_set_sample_rate(scope, 1e6);
    if (morvak_hw_oscilloscope_set_record_length(scope, 100000) != 100000)
        morvak_hw_oscilloscope_set_record_length(scope, 20000);
    const uint64_t length = morvak_hw_oscilloscope_get_record_length(scope);
    /* How long A's record takes, and a margin for its notice to come. */
    const int record_ms = (int)(length / 1000) + 60;
    for (int round = 0; round < ROUNDS; ++round) {
        CHECK(set_signal(serial, 1, "dc", 0.0, 0.0, 0.5) == MORVAK_USBSIM_OK);
        channels(scope, 0);
        morvak_hw_oscilloscope_trigger_set_timeout(scope, 0.0);
        CHECK(morvak_hw_oscilloscope_start(scope));
        pause_ms(2 + round % 4);
        /* False when a loaded machine let A end first: then it has no notice left to come. */
        morvak_hw_oscilloscope_stop(scope);

        CHECK(set_signal(serial, 1, "dc", 0.0, 0.0, -0.5) == MORVAK_USBSIM_OK);
        channels(scope, 1);
        morvak_hw_oscilloscope_trigger_set_timeout(scope, -1.0);
        CHECK(morvak_hw_oscilloscope_start(scope));
        if (ready_within(scope, record_ms)) {
            ++late;
            fprintf(stderr, "%s round %d: run B reported data ready\n", token, round);
        }
        CHECK(morvak_hw_oscilloscope_stop(scope));
    }
    return late;
}

int main(int argc, char** argv)
{
    find(&plug, "morvak_usbsim_plug");
    find(&unplug, "morvak_usbsim_unplug");
    find(&set_signal, "morvak_usbsim_set_signal");
    if (dropin_missing())
        return 1;
    morvak_hw_init();
    for (int row = 0; row < ROW_COUNT; ++row) {
        /* A token given on the command line runs that row alone. */
        if (argc > 1 && strcmp(argv[1], tokens[row]) != 0)
            continue;
        const uint32_t serial = FIRST_SERIAL + (uint32_t)row;
        char text[64];
        snprintf(text, sizeof text, "%s:%u+ch1=dc:0:0:0.5", tokens[row], serial);
        CHECK(plug(text) == MORVAK_USBSIM_OK);
        const uint32_t scope = open_listed(serial);
        CHECK(scope != 0);
        if (scope) {
            const int late = rounds(tokens[row], serial, scope);
            CHECK(late == 0);
            morvak_hw_object_close(scope);
        }
        CHECK(unplug(serial) == MORVAK_USBSIM_OK);
    }
    morvak_hw_fini();
    printf("%d checks, %d failures\n", checks, failures);
    return failures != 0;
}
