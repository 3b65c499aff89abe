/* A slow edge watched at a high rate, through the header on the simulated libmorvak-usb.so with the
 * library's own product table, on the bus's real clock: a square of 1 V through 0 V on CH1, a
 * rising CH1 trigger at 0 V, record 10,000 with half of it before the trigger. A real instrument
 * triggers on the first edge after its arming however far off it lies, so every block ends on its
 * channel's trigger (neither forced nor timed out), with the edge in the middle of its record:
 * without a time-out, and with a time-out of several periods. The units alone, each at a rate whose
 * trigger search reach (the samples a simulated board once searched, 2^20 for the QJ2, 2^22 for
 * the QJ6, 4 x 10^6 for the QJ3) is shorter than the square's period, and once at a period shorter
 * than the reach. A block vouches only for the pre-samples its ring proves: the QJ6 and QJ3 tell
 * that their ring went round, so their blocks must hold the samples before the edge; the QJ2's
 * write position alone cannot, and a trigger that lands within 100 samples of its ring's start
 * after the ring went round has fewer than 100 valid pre-samples (about 1 block in 2,600). */
#define _POSIX_C_SOURCE 200809L
#include "check.h"
#include "dropin.h"
#include "libmorvakhw.h"
#include "morvak_usbsim.h"
#include "road.h"

#include <stdio.h>
#include <string.h>

static const struct {
    const char* token;
    double rate;
    double hz;       /* the square's frequency */
    int counts_wrap; /* whether the unit tells that its ring went round */
} rows[] = {
    {"qj2", 1e8, 50.0, 0}, /* 20 ms a period; 10.5 ms of search reach */
    {"qj2", 1e8, 400.0, 0},
    {"qj6", 2e8, 4.0, 1}, /* 250 ms a period; 21 ms of search reach */
    {"qj3", 1e8, 5.0, 1}, /* 200 ms a period; 40 ms of search reach */
};
enum { ROW_COUNT = sizeof rows / sizeof rows[0], FIRST_SERIAL = 58600, BLOCKS = 3, LENGTH = 10000 };

/* Data ready within ms milliseconds of the real clock. */
static int ready_within(uint32_t scope, int ms)
{
    for (int i = 0; i < ms; ++i) {
        if (morvak_hw_oscilloscope_is_data_ready(scope))
            return 1;
        pause_ms(1);
    }
    return 0;
}

static void set_block(uint32_t scope, double rate, double timeout)
{
    morvak_hw_oscilloscope_set_measure_mode(scope, 2);
    morvak_hw_oscilloscope_set_sample_rate(scope, rate);
    morvak_hw_oscilloscope_set_record_length(scope, LENGTH);
    morvak_hw_oscilloscope_set_pre_sample_ratio(scope, 0.5);
    const uint16_t n = morvak_hw_oscilloscope_get_channel_count(scope);
    for (uint16_t c = 0; c < n; ++c) {
        morvak_hw_oscilloscope_channel_set_enabled(scope, c, c == 0);
        morvak_hw_oscilloscope_channel_set_range(scope, c, 2.0);
        morvak_hw_oscilloscope_channel_trigger_set_enabled(scope, c, c == 0);
    }
    morvak_hw_oscilloscope_channel_trigger_set_kind(scope, 0, 1);
    morvak_hw_oscilloscope_channel_trigger_set_level_mode(scope, 0, 0);
    morvak_hw_oscilloscope_channel_trigger_set_level(scope, 0, 0, 0.5);
    morvak_hw_oscilloscope_trigger_set_timeout(scope, timeout);
}

/* The blocks of one row with one time-out; the blocks that did not end on their edge. */
static int blocks(uint32_t scope, int row, double timeout)
{
    static float ch1[LENGTH];
    int missed = 0;
    set_block(scope, rows[row].rate, timeout);
    /* Two periods, the record and the host's own turns (the bus's clock is the real one). */
    const int wait_ms = (int)(2000.0 / rows[row].hz) + 500;
    for (int block = 0; block < BLOCKS; ++block) {
        /* Armed at another phase of the square each time. */
        pause_ms((long)(1000.0 / rows[row].hz * (0.3 * block + 0.1)));
        CHECK(morvak_hw_oscilloscope_start(scope));
        const int ready = ready_within(scope, wait_ms);
        const uint64_t valid = ready ? morvak_hw_oscilloscope_get_valid_pre_sample_count(scope) : 0;
        /* The low half before the edge, where the block vouches for it. */
        const int before_seen = valid >= 100 || !rows[row].counts_wrap;
        const int on_edge = ready && !morvak_hw_oscilloscope_is_force_triggered(scope)
            && !morvak_hw_oscilloscope_is_timeout_triggered(scope)
            && morvak_hw_oscilloscope_get_data_1ch(scope, ch1, 0, LENGTH) == LENGTH && before_seen
            && (valid < 100 || ch1[LENGTH / 2 - 100] < -0.5f) && ch1[LENGTH / 2 + 100] > 0.5f;
        if (!on_edge) {
            ++missed;
            fprintf(stderr,
                    "%s at %.0f MS/s, %.0f Hz, time-out %.2f s, block %d: %s (%llu valid pre-samples)\n",
                    rows[row].token, rows[row].rate / 1e6, rows[row].hz, timeout, block,
                    ready ? "not triggered on the edge" : "no data ready", (unsigned long long)valid);
            morvak_hw_oscilloscope_stop(scope);
        }
    }
    return missed;
}

int main(int argc, char** argv)
{
    if (!dropin_start())
        return 1;
    for (int row = 0; row < ROW_COUNT; ++row) {
        /* A token given on the command line runs its rows alone. */
        if (argc > 1 && strcmp(argv[1], rows[row].token) != 0)
            continue;
        const uint32_t serial = FIRST_SERIAL + (uint32_t)row;
        char text[96];
        snprintf(text, sizeof text, "%s:%u+ch1=square:%g:1.0", rows[row].token, serial, rows[row].hz);
        CHECK(plug(text) == MORVAK_USBSIM_OK);
        const uint32_t scope = open_listed(serial);
        CHECK(scope != 0);
        if (scope) {
            CHECK(blocks(scope, row, -1.0) == 0);
            CHECK(blocks(scope, row, 5.0 / rows[row].hz) == 0);
            morvak_hw_object_close(scope);
        }
        CHECK(unplug(serial) == MORVAK_USBSIM_OK);
    }
    morvak_hw_fini();
    printf("%d checks, %d failures\n", checks, failures);
    return failures != 0;
}
