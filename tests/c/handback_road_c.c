/* A QJ9 handed back by a dying QJ2 + QJ9 combination, through the header on the simulated
 * libmorvak-usb.so: the pair (trigger lines cabled) measures a slow block (130,000 samples at
 * 100 kHz, 1.3 s) triggered on the QJ2's CH1; the QJ2 is pulled out 50 ms in; once the combined
 * handle reports the removal the host closes it and opens the QJ9 at once, and starts a block that
 * cannot end by itself (a rising CH1 trigger at 95 % of the range, above its 1 V sine, no
 * time-out). Until the combination's block would long have been done the QJ9 must not report data
 * ready: a notice of the combination's run taken for the unit's own hands out a record of neither.
 * Several rounds, fresh units each. */
#define _POSIX_C_SOURCE 200809L
#include "check.h"
#include "dropin.h"
#include "libmorvakhw.h"
#include "morvak_usbsim.h"
#include "road.h"

#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

enum { ROUNDS = 4, SERIAL_BASE = 43000, SLOW_BLOCK = 130000 };

static atomic_int removals;

static void on_removal(void* data, uint32_t event, uint32_t value)
{
    (void)data;
    (void)value;
    if (event == MORVAK_HW_EVENT_OBJECT_REMOVED)
        atomic_fetch_add(&removals, 1);
}

static void block(uint32_t h, uint64_t length, double rate, uint16_t trigger_channel, double level,
                  double timeout)
{
    const uint16_t channels = morvak_hw_oscilloscope_get_channel_count(h);
    morvak_hw_oscilloscope_set_measure_mode(h, 2);
    morvak_hw_oscilloscope_set_sample_rate(h, rate);
    morvak_hw_oscilloscope_set_record_length(h, length);
    morvak_hw_oscilloscope_set_pre_sample_ratio(h, 0.0);
    morvak_hw_oscilloscope_trigger_set_timeout(h, timeout);
    for (uint16_t ch = 0; ch < channels; ++ch) {
        morvak_hw_oscilloscope_channel_set_enabled(h, ch, ch == 0 || ch == trigger_channel);
        morvak_hw_oscilloscope_channel_set_range(h, ch, 2.0);
        morvak_hw_oscilloscope_channel_trigger_set_enabled(h, ch, ch == trigger_channel);
    }
    morvak_hw_oscilloscope_channel_trigger_set_kind(h, trigger_channel, 1);
    morvak_hw_oscilloscope_channel_trigger_set_level(h, trigger_channel, 0, level);
}

/* One round; 0 when it went as it should, else the step that failed. */
static const char* round_of(uint32_t qj9)
{
    const uint32_t qj2 = qj9 + 1;
    char devices[160];
    const char* failed = NULL;
    snprintf(devices, sizeof devices, "qj9:%u+ch1=sine:1000:1.0,qj2:%u+ch1=sine:1000:1.0", qj9, qj2);
    if (plug(devices) != MORVAK_USBSIM_OK)
        return "plug";
    if (cable(qj9, 0, qj2, 1, 1) != MORVAK_USBSIM_OK)
        return "cable";
    const uint32_t h = combine_listed(qj9, qj2);
    if (!h) {
        failed = "combine";
    } else {
        /* The QJ9's four channels come first, then the QJ2's: its CH1 triggers. */
        block(h, SLOW_BLOCK, 1e5, 4, 0.5, -1.0);
        atomic_store(&removals, 0);
        morvak_hw_object_set_event_callback(h, on_removal, NULL);
        if (!morvak_hw_oscilloscope_start(h))
            failed = "combined start";
        pause_ms(50);
        unplug(qj2);
        for (const double begun = now_seconds();
             atomic_load(&removals) == 0 && now_seconds() - begun < HANG_GUARD_SECONDS;)
            pause_ms(1);
        if (!failed && atomic_load(&removals) == 0)
            failed = "removal";
        morvak_hw_object_close(h);
    }
    if (!failed) {
        const uint32_t scope = open_at_once(qj9);
        if (!scope) {
            failed = "reopen";
        } else {
            block(scope, 1000, 1e5, 0, 0.95, -1.0);
            if (!morvak_hw_oscilloscope_start(scope))
                failed = "start";
            /* The combination's block would have ended 1.3 s after its start. */
            for (int i = 0; i < 1600 && !failed; ++i) {
                if (morvak_hw_oscilloscope_is_data_ready(scope))
                    failed = "no data ready";
                pause_ms(1);
            }
            morvak_hw_oscilloscope_stop(scope);
            morvak_hw_object_close(scope);
        }
    }
    unplug(qj9);
    unplug(qj2);
    return failed;
}

int main(void)
{
    if (!dropin_start())
        return 1;
    for (int round = 0; round < ROUNDS; ++round) {
        const char* failed = round_of(SERIAL_BASE + 2 * (uint32_t)round);
        CHECK(failed == NULL);
        if (failed)
            fprintf(stderr, "round %d: %s failed\n", round, failed);
    }
    morvak_hw_fini();
    printf("%d checks, %d failures\n", checks, failures);
    return failures != 0;
}
