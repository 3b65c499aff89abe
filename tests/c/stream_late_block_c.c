/* A stream block that reaches the host late: the board announces it (data ready on the event
 * pipe) at once, but the host controller completes its transfer a second after its last packet,
 * far beyond the time a block takes. A read after the data ready waits for that block and delivers
 * it whole; it never answers 0 samples as a success. Rows: every simulated board whose
 * oscilloscope offers the stream mode, through the header on the simulated libmorvak-usb.so. */
#define _POSIX_C_SOURCE 200809L
#include "check.h"
#include "dropin.h"
#include "libmorvakhw.h"
#include "morvak_usbsim.h"
#include "road.h"

#include <string.h>

enum { LENGTH = 1000, LATE_MS = 1000 };

/* One stream chunk of LENGTH samples of channel 1 after its data ready, holding the board's 1 V
 * sine (1 when it does; 0 with the reason on stderr). */
static int chunk(uint32_t scope, const char* what)
{
    static float samples[LENGTH];
    memset(samples, 0, sizeof samples);
    if (!wait_ready(scope)) {
        fprintf(stderr, "%s: no data ready\n", what);
        return 0;
    }
    const uint64_t got = morvak_hw_oscilloscope_get_data_1ch(scope, samples, 0, LENGTH);
    const int status = (int)morvak_hw_get_last_status();
    float lo = samples[0], hi = samples[0];
    for (uint64_t i = 0; i < got && i < LENGTH; ++i) {
        lo = samples[i] < lo ? samples[i] : lo;
        hi = samples[i] > hi ? samples[i] : hi;
    }
    if (got != LENGTH || !(lo < -0.8f && lo > -1.2f && hi > 0.8f && hi < 1.2f)) {
        fprintf(stderr, "%s: %llu samples from %.3f to %.3f V, status %d\n", what, (unsigned long long)got,
                lo, hi, status);
        return 0;
    }
    return 1;
}

static void board_run(const char* board, uint32_t serial)
{
    char text[64];
    snprintf(text, sizeof text, "%s:%u+ch1=sine:1000:1", board, serial);
    CHECK(plug(text) == MORVAK_USBSIM_OK);
    const uint32_t scope = open_listed(serial);
    CHECK(scope != 0);
    if (!scope)
        return;
    if (morvak_hw_oscilloscope_get_measure_modes(scope) & 1u) {
        morvak_hw_oscilloscope_set_measure_mode(scope, 1);
        morvak_hw_oscilloscope_set_sample_rate(scope, 1e5);
        morvak_hw_oscilloscope_set_record_length(scope, LENGTH);
        morvak_hw_oscilloscope_channel_set_enabled(scope, 0, 1);
        morvak_hw_oscilloscope_channel_set_range(scope, 0, 2.0);
        char what[96];
        snprintf(what, sizeof what, "%s stream, blocks in time", board);
        CHECK(morvak_hw_oscilloscope_start(scope));
        CHECK(chunk(scope, what));
        morvak_hw_oscilloscope_stop(scope);

        snprintf(text, sizeof text, "late=%d", LATE_MS);
        CHECK(set_fault(serial, text) == MORVAK_USBSIM_OK);
        CHECK(morvak_hw_oscilloscope_start(scope));
        int whole = 0;
        for (int c = 0; c < 2; ++c) {
            snprintf(what, sizeof what, "%s stream, block %d late by %d ms", board, c + 1, LATE_MS);
            whole += chunk(scope, what);
        }
        fprintf(stderr, "%s stream, blocks late by %d ms: %d of 2 chunks whole\n", board, LATE_MS, whole);
        CHECK(whole == 2);
        morvak_hw_oscilloscope_stop(scope);
        CHECK(set_fault(serial, "late=0") == MORVAK_USBSIM_OK);
    }
    morvak_hw_object_close(scope);
    unplug(serial);
}

int main(void)
{
    if (!dropin_start())
        return 1;
    morvak_hw_devicelist_set_usb_hotplug_detect_enabled(0);
    static const char* const boards[] = {"qj2", "qj3", "qj6", "qj9", "qp2", "qt960"};
    for (size_t i = 0; i < sizeof boards / sizeof boards[0]; ++i)
        board_run(boards[i], 9700 + (uint32_t)i);
    morvak_hw_fini();
    printf("%d checks, %d failures\n", checks, failures);
    return failures == 0 ? 0 : 1;
}
