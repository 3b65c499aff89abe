/* A run stopped early and the next one that cannot end by itself, through the header on the
 * simulated libmorvak-usb.so with the library's own product table, on every product token. Run A:
 * a block without a trigger, 100,000 samples at 1 MS/s (20,000 where the block is shorter), CH1 at
 * +0.5 V DC, stopped 2 to 5 ms after its start. Run B: CH1 at -0.5 V DC, a rising CH1 trigger at
 * 95 % of the range, which that never reaches, and no time-out. Until A's record would long have
 * been done no unit may report data ready for B, nor a trigger: a notice of A taken for B hands
 * out a record of neither run, or makes B triggered, so that a force is refused and B never ends.
 * A's triggered notice, sent just before the stop reached the unit, comes so late only now and
 * then; the unit sends one more after B's start in every round whose stop came while A still
 * recorded, as such a late one would come.
 * Then a force ends B (its record is short, so its data ready comes soon). Several rounds per
 * product, each token's unit plugged at run time. */
#define _POSIX_C_SOURCE 200809L
#include "check.h"
#include "dropin.h"
#include "libmorvakhw.h"
#include "morvak_usbsim.h"
#include "road.h"

#include <stdio.h>
#include <string.h>

/* Each token, and whether its firmware sends a block's triggered notice (event 6); the others
 * report a trigger otherwise, and get none after B's start. */
static const struct {
    const char* token;
    int sends_triggered;
} rows_of_tokens[]
    = {{"qp2", 1},        {"qp2alt", 1},      {"qj2", 1},        {"qj9", 1},        {"qj9d", 1},
       {"qw9d", 1},       {"rqb6009dw", 1},   {"qj6", 1},        {"qw6", 1},        {"7860-80", 1},
       {"qj3", 0},        {"qw3", 0},         {"qj3d", 0},       {"qw3d", 0},       {"qt960", 0},
       {"rqb370009d", 0}, {"rqb370009dw", 0}, {"rqb306009d", 0}, {"rqb306009dw", 0}};
enum {
    ROW_COUNT = sizeof rows_of_tokens / sizeof rows_of_tokens[0],
    FIRST_SERIAL = 58300,
    ROUNDS = 6,
    EVENT_DATA_OVERFLOW = 5,
    EVENT_TRIGGERED = 6
};

enum { LENGTH_B = 1000 };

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

/* The rounds on one unit; the rounds whose run B reported data ready or a trigger before the force
 * (each counted once). */
static int rounds(const char* token, int sends_triggered, uint32_t serial, uint32_t scope)
{
    int late = 0;
    morvak_hw_oscilloscope_set_measure_mode(scope, 2);
    morvak_hw_oscilloscope_set_sample_rate(scope, 1e6);
    for (int round = 0; round < ROUNDS; ++round) {
        if (morvak_hw_oscilloscope_set_record_length(scope, 100000) != 100000)
            morvak_hw_oscilloscope_set_record_length(scope, 20000);
        const uint64_t length = morvak_hw_oscilloscope_get_record_length(scope);
        /* How long A's record takes, and a margin for its notice to come. */
        const int record_ms = (int)(length / 1000) + 60;
        CHECK(set_signal(serial, 1, "dc", 0.0, 0.0, 0.5) == MORVAK_USBSIM_OK);
        channels(scope, 0);
        morvak_hw_oscilloscope_trigger_set_timeout(scope, 0.0);
        const double started = now_seconds();
        CHECK(morvak_hw_oscilloscope_start(scope));
        pause_ms(2 + round % 4);
        /* False when a loaded machine let A end first: then it has no notice left to come. */
        morvak_hw_oscilloscope_stop(scope);
        /* A stop that returned before A's record could be full reached the unit while A still
         * recorded: A has no data ready, so a triggered notice after B's start can only be A's, and
         * the unit may send one. A later stop may have found A ended by itself, its data ready
         * handled before B's start, and its triggered notice with it: a unit sends none after that,
         * and the driver rightly takes one as B's. */
        const int a_cut_short
            = now_seconds() - started < 0.8 * (double)length / morvak_hw_oscilloscope_get_sample_rate(scope);

        CHECK(set_signal(serial, 1, "dc", 0.0, 0.0, -0.5) == MORVAK_USBSIM_OK);
        channels(scope, 1);
        morvak_hw_oscilloscope_trigger_set_timeout(scope, -1.0);
        morvak_hw_oscilloscope_set_record_length(scope, LENGTH_B);
        CHECK(morvak_hw_oscilloscope_start(scope));
        /* A late triggered notice, then an overflow behind it: once the host hears of the overflow,
         * the unit's notices before it have been handled too. */
        if (sends_triggered && a_cut_short)
            CHECK(raise_event(serial, EVENT_TRIGGERED) == MORVAK_USBSIM_OK);
        CHECK(raise_event(serial, EVENT_DATA_OVERFLOW) == MORVAK_USBSIM_OK);
        if (ready_within(scope, record_ms)) {
            ++late;
            fprintf(stderr, "%s round %d: run B reported data ready\n", token, round);
            CHECK(morvak_hw_oscilloscope_stop(scope));
            continue;
        }
        for (const double begun = now_seconds();
             !morvak_hw_oscilloscope_is_data_overflow(scope) && now_seconds() - begun < HANG_GUARD_SECONDS;)
            pause_ms(1);
        CHECK(morvak_hw_oscilloscope_is_data_overflow(scope));
        if (morvak_hw_oscilloscope_is_triggered(scope)) {
            ++late;
            fprintf(stderr, "%s round %d: run B reported a trigger\n", token, round);
        }
        /* A force ends B: its short record is taken at once, and its data ready comes. */
        const int forced = morvak_hw_oscilloscope_force_trigger(scope);
        CHECK(forced);
        if (!forced || !ready_within(scope, 5000)) {
            fprintf(stderr, "%s round %d: a force did not end run B\n", token, round);
            CHECK(0);
            morvak_hw_oscilloscope_stop(scope);
        }
    }
    return late;
}

int main(int argc, char** argv)
{
    if (!dropin_start())
        return 1;
    for (int row = 0; row < ROW_COUNT; ++row) {
        /* A token given on the command line runs that row alone. */
        const char* const token = rows_of_tokens[row].token;
        if (argc > 1 && strcmp(argv[1], token) != 0)
            continue;
        const uint32_t serial = FIRST_SERIAL + (uint32_t)row;
        char text[64];
        snprintf(text, sizeof text, "%s:%u+ch1=dc:0:0:0.5", token, serial);
        CHECK(plug(text) == MORVAK_USBSIM_OK);
        const uint32_t scope = open_listed(serial);
        CHECK(scope != 0);
        if (scope) {
            const int late = rounds(token, rows_of_tokens[row].sends_triggered, serial, scope);
            CHECK(late == 0);
            morvak_hw_object_close(scope);
        }
        CHECK(unplug(serial) == MORVAK_USBSIM_OK);
    }
    morvak_hw_fini();
    printf("%d checks, %d failures\n", checks, failures);
    return failures != 0;
}
