/* A stop the instrument never hears, on the FX2 stream instruments (the QT960, stream-only, whose
 * blocks come from the virtual block mode, and the QP2's stream), through the header on the
 * simulated libmorvak-usb.so: the stop's command transfer fails (a fault armed through the
 * simulator's control just before it: the QT960's own stop when its block is complete, a host's
 * stop of a stream), and the unit must measure on: the next start is taken and each of the four
 * measurements after the fault delivers every sample of the board's sine. A stream stop whose
 * command failed says so (false, UNSUCCESSFUL) and ends the run all the same. */
#define _POSIX_C_SOURCE 200809L
#include "check.h"
#include "dropin.h"
#include "libmorvakhw.h"
#include "morvak_usbsim.h"
#include "road.h"

#include <math.h>
#include <string.h>

enum { LENGTH = 1000, AFTER = 4 };

/* One measurement of LENGTH samples of channel 1: started, read in full and holding the board's
 * 1 V sine (1 when it does; 0 with the reason on stderr). */
static int measured(uint32_t scope, const char* what)
{
    static float samples[LENGTH];
    if (!morvak_hw_oscilloscope_start(scope)) {
        fprintf(stderr, "%s: start refused (status %d)\n", what, (int)morvak_hw_get_last_status());
        return 0;
    }
    if (!wait_ready(scope)) {
        fprintf(stderr, "%s: no data ready\n", what);
        return 0;
    }
    const uint64_t got = morvak_hw_oscilloscope_get_data_1ch(scope, samples, 0, LENGTH);
    float lo = samples[0], hi = samples[0];
    for (uint64_t i = 0; i < got; ++i) {
        lo = samples[i] < lo ? samples[i] : lo;
        hi = samples[i] > hi ? samples[i] : hi;
    }
    if (got != LENGTH || !(lo < -0.8f && lo > -1.2f && hi > 0.8f && hi < 1.2f)) {
        fprintf(stderr, "%s: %llu samples from %.3f to %.3f V (status %d, overflow %d)\n", what,
                (unsigned long long)got, lo, hi, (int)morvak_hw_get_last_status(),
                (int)morvak_hw_oscilloscope_is_data_overflow(scope));
        return 0;
    }
    return 1;
}

struct row {
    const char* board;
    uint32_t serial;
    uint32_t mode;     /* 1 stream, 2 block */
    const char* fault; /* the stop's command transfer */
};

static void row_run(const struct row* row)
{
    char text[64];
    snprintf(text, sizeof text, "%s:%u+ch1=sine:1000:1", row->board, row->serial);
    CHECK(plug(text) == MORVAK_USBSIM_OK);
    const uint32_t scope = open_listed(row->serial);
    CHECK(scope != 0);
    if (!scope)
        return;
    morvak_hw_oscilloscope_set_measure_mode(scope, row->mode);
    morvak_hw_oscilloscope_set_sample_rate(scope, 1e5);
    morvak_hw_oscilloscope_set_record_length(scope, LENGTH);
    morvak_hw_oscilloscope_trigger_set_timeout(scope, 0.0);
    morvak_hw_oscilloscope_channel_set_enabled(scope, 0, 1);
    morvak_hw_oscilloscope_channel_trigger_set_enabled(scope, 0, 0);
    morvak_hw_oscilloscope_channel_set_range(scope, 0, 2.0);
    char what[96];
    snprintf(what, sizeof what, "%s %s before the fault", row->board, row->mode == 1 ? "stream" : "block");
    CHECK(measured(scope, what));
    if (row->mode == 1) {
        /* The host's stop of the stream: its command transfer fails. */
        CHECK(set_fault(row->serial, row->fault) == MORVAK_USBSIM_OK);
        /* The stop says it failed, and the run is over all the same: nothing refuses the next
         * start. */
        CHECK(!morvak_hw_oscilloscope_stop(scope));
        CHECK(morvak_hw_get_last_status() == MORVAK_HW_STATUS_UNSUCCESSFUL);
        CHECK(!morvak_hw_oscilloscope_is_running(scope));
    } else {
        /* The block's own stop once it is complete: the block itself is whole. */
        CHECK(set_fault(row->serial, row->fault) == MORVAK_USBSIM_OK);
        snprintf(what, sizeof what, "%s block the fault hit", row->board);
        CHECK(measured(scope, what));
    }
    CHECK(unmet_faults(row->serial) == 0);
    int full = 0;
    for (int m = 0; m < AFTER; ++m) {
        snprintf(what, sizeof what, "%s %s %d after the fault", row->board,
                 row->mode == 1 ? "stream" : "block", m + 1);
        full += measured(scope, what);
        if (row->mode == 1)
            morvak_hw_oscilloscope_stop(scope);
    }
    fprintf(stderr, "%s %s, %s at the stop: %d of %d measurements after it full\n", row->board,
            row->mode == 1 ? "stream" : "block", row->fault, full, AFTER);
    CHECK(full == AFTER);
    morvak_hw_object_close(scope);
}

int main(void)
{
    if (!dropin_start())
        return 1;
    morvak_hw_devicelist_set_usb_hotplug_detect_enabled(0);
    /* The QT960's block: the configure packet is its first bulk-out, the stop at its end the
     * second. The QP2's stop sends the read-done command first, then the stop. */
    static const struct row rows[] = {
        {"qt960", 9601, 2, "fail=bulkout@2"},
        {"qt960", 9602, 1, "fail=bulkout@1"},
        {"qp2", 9603, 1, "fail=bulkout@2"},
        /* The QJ3's stream stop: two register packets, then the stream-stop request. */
        {"qj3", 9604, 1, "fail=control@1"},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i)
        row_run(&rows[i]);
    morvak_hw_fini();
    printf("%d checks, %d failures\n", checks, failures);
    return failures == 0 ? 0 : 1;
}
