/* A cable chain that loses a unit and is found again without it, as a host meets it through the
 * drop-in: three QJ6 units joined by cables are listed as one combined instrument; a second host
 * thread measures on it in a loop (every channel, 100,000 samples at 1 MS/s: mode, rate, length,
 * time-out, start, data ready polled, data read); 20 to 80 ms into that loop the first or the last
 * unit is pulled out, and the combined handle's removal callback closes the handle, which ends the
 * reader. After a list update the two units that stay are listed as a combined instrument again:
 * it must open with their four channels and measure (a block's data must come), whatever the dying
 * combination was still doing when the new one was made. Fresh units every round.
 *
 * Argument: the rounds (default 3); "36" with `taskset -c 3` is the manual run on one core. The
 * last line says in how many rounds the re-formed chain gave no data. */
#include "check.h"
#include "dropin.h"
#include "libmorvakhw.h"
#include "morvak_usbsim.h"
#include "road.h"

#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

enum { SERIAL_BASE = 45000, COMBINED_OFFSET = 10000000, LOOP_BLOCK = 100000, BLOCK = 10000, CHANNELS = 6 };

static atomic_uint combined;
static atomic_int removed;

/* The host's removal callback: it closes the combined handle. */
static void on_removal(void* data, uint32_t event, uint32_t value)
{
    (void)data;
    (void)value;
    if (event != MORVAK_HW_EVENT_OBJECT_REMOVED)
        return;
    const uint32_t h = atomic_exchange(&combined, 0);
    if (h)
        morvak_hw_object_close(h);
    atomic_store(&removed, 1);
}

/* A block over every channel of h, ended by its time-out (no trigger), started; 1 when the start
 * was taken. */
static int start_block(uint32_t h, uint64_t length)
{
    const uint16_t channels = morvak_hw_oscilloscope_get_channel_count(h);
    morvak_hw_oscilloscope_set_measure_mode(h, 2);
    morvak_hw_oscilloscope_set_sample_rate(h, 1e6);
    morvak_hw_oscilloscope_set_record_length(h, length);
    morvak_hw_oscilloscope_trigger_set_timeout(h, 0.01);
    for (uint16_t ch = 0; ch < channels; ++ch) {
        morvak_hw_oscilloscope_channel_set_enabled(h, ch, 1);
        morvak_hw_oscilloscope_channel_set_range(h, ch, 2.0);
        morvak_hw_oscilloscope_channel_trigger_set_enabled(h, ch, 0);
    }
    return morvak_hw_oscilloscope_start(h);
}

/* The second host thread: measures on the combined handle until a call finds it gone. */
static void* reader(void* unused)
{
    static float samples[CHANNELS][LOOP_BLOCK];
    float* buffers[CHANNELS];
    (void)unused;
    for (int c = 0; c < CHANNELS; ++c)
        buffers[c] = samples[c];
    for (;;) {
        const uint32_t h = atomic_load(&combined);
        if (!h || !start_block(h, LOOP_BLOCK))
            return NULL;
        int ready = 0;
        while (!ready) {
            ready = morvak_hw_oscilloscope_is_data_ready(h);
            if (morvak_hw_get_last_status() != MORVAK_HW_STATUS_SUCCESS)
                return NULL;
            if (!ready)
                pause_ms(1);
        }
        morvak_hw_oscilloscope_get_data(h, buffers, CHANNELS, 0, LOOP_BLOCK);
        if (morvak_hw_get_last_status() != MORVAK_HW_STATUS_SUCCESS)
            return NULL;
    }
}

/* The combined entry of the chain starting at `first`, opened once a list update offers it; 0
 * when it is not listed or does not open within about two seconds. */
static uint32_t open_chain(uint32_t first)
{
    for (int round = 0; round < 200; ++round) {
        morvak_hw_devicelist_update();
        const uint32_t item = morvak_hw_devicelist_get_item_by_serial_number(first + COMBINED_OFFSET);
        if (item) {
            const uint32_t h = morvak_hw_devicelistitem_can_open(item, MORVAK_HW_DEVICETYPE_OSCILLOSCOPE)
                ? morvak_hw_devicelistitem_open_oscilloscope(item)
                : 0;
            morvak_hw_object_close(item);
            if (h)
                return h;
        }
        pause_ms(10);
    }
    return 0;
}

/* One round; 0 when the re-formed chain measured, else the step that failed. */
static const char* round_of(int round, uint32_t first)
{
    char devices[200];
    const uint32_t gone = round % 2 ? first + 2 : first;
    const uint32_t stays = round % 2 ? first : first + 1;
    const char* failed = NULL;
    pthread_t thread;

    snprintf(devices, sizeof devices,
             "qj6:%u+ch1=sine:1000:1.0,qj6:%u+ch1=sine:1000:1.0,qj6:%u+ch1=sine:1000:1.0", first, first + 1,
             first + 2);
    if (plug(devices) != MORVAK_USBSIM_OK)
        return "plug";
    if (cable(first, 1, first + 1, 0, 1) != MORVAK_USBSIM_OK
        || cable(first + 1, 1, first + 2, 0, 1) != MORVAK_USBSIM_OK)
        return "cable";
    const uint32_t h = open_chain(first);
    if (!h)
        return "open the chain of three";
    atomic_store(&removed, 0);
    atomic_store(&combined, h);
    morvak_hw_object_set_event_callback(h, on_removal, NULL);
    pthread_create(&thread, NULL, reader, NULL);
    pause_ms(20 + (round * 17) % 61);
    unplug(gone);
    for (const double begun = now_seconds();
         !atomic_load(&removed) && now_seconds() - begun < HANG_GUARD_SECONDS;)
        pause_ms(1);
    if (!atomic_load(&removed))
        failed = "removal";
    /* The chain is looked for at once, while the reader may still be inside a call. */
    const uint32_t again = failed ? 0 : open_chain(stays);
    pthread_join(thread, NULL);
    const uint32_t left = atomic_exchange(&combined, 0);
    if (left)
        morvak_hw_object_close(left);

    if (!failed && !again)
        failed = "open the re-formed chain";
    if (again) {
        static float samples[4][BLOCK];
        float* buffers[4] = {samples[0], samples[1], samples[2], samples[3]};
        const uint16_t count = morvak_hw_oscilloscope_get_channel_count(again);
        if (count != 4) {
            fprintf(stderr, "round %d: the re-formed chain has %u channels\n", round, (unsigned)count);
            failed = "channel count";
        } else if (!start_block(again, BLOCK))
            failed = "start";
        else if (!wait_ready(again))
            failed = "data";
        else if (morvak_hw_oscilloscope_get_data(again, buffers, 4, 0, BLOCK) != BLOCK)
            failed = "read";
        morvak_hw_object_close(again);
    }
    unplug(first);
    unplug(first + 1);
    unplug(first + 2);
    return failed;
}

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? atoi(argv[1]) : 3;
    int without_data = 0;
    if (!dropin_start())
        return 1;
    for (int round = 0; round < rounds; ++round) {
        const char* failed = round_of(round, SERIAL_BASE + 3 * (uint32_t)round);
        CHECK(failed == NULL);
        if (failed) {
            ++without_data;
            fprintf(stderr, "round %d: %s failed\n", round, failed);
        }
    }
    morvak_hw_fini();
    printf("%d of %d rounds without data from the re-formed chain\n", without_data, rounds);
    printf("%d checks, %d failures\n", checks, failures);
    return failures != 0;
}
