/* A combined instrument that loses a member, and the unit that stays, as a host would meet them
 * through the drop-in: two units joined into one instrument (a cable QJ6 pair found by the list
 * update, a QJ2 + QJ9 pair, a wireless QJ6 pair and a wireless QJ3 + QJ6 pair joined by the host)
 * measure a block; the master or the slave is pulled out (a "remove@2" fault, or an unplug
 * from another thread); once the combined handle reports the removal the host closes it, opens the
 * unit that stayed as soon as its entry lets it (no pause) and measures one short triggered block
 * with it alone, while its removal callback may still be busy. The unit must be a plain
 * instrument again by then: no stop or reset of the dying combination may reach it after that
 * open, and its block must come and hold the triggered record. Every row several times, fresh
 * units each time. With three arguments (pair 0-3, master 0 or 1, unplug 0 or 1) only that row
 * runs. */
#include "check.h"
#include "dropin.h"
#include "libmorvakhw.h"
#include "morvak_usbsim.h"
#include "road.h"

#include <math.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { REPETITIONS = 4, SERIAL_BASE = 41000, COMBINED_OFFSET = 10000000, SHORT_BLOCK = 2000 };

enum Pair { CABLE_QJ6, QJ2_QJ9, WIRELESS_QJ6, WIRELESS_QJ3_QJ6, PAIRS };
static const char* const PAIR_NAMES[PAIRS]
    = {"cable QJ6 pair", "QJ2 + QJ9", "wireless QJ6 pair", "wireless QJ3 + QJ6"};
/* The first (lower serial) and second unit of each pair; the second is the master throughout:
 * the middle member of a cable pair, and the wireless pair's member whose channel triggers. */
static const char* const FIRST_TOKEN[PAIRS] = {"qj6", "qj9", "qj6", "qj3"};
static const char* const SECOND_TOKEN[PAIRS] = {"qj6", "qj2", "qj6", "qj6"};
static const char* const OPTIONS[PAIRS] = {"", "", "+wtm", "+wtm"};

/* The host's removal callback of the combined handle: it counts the removal and returns only once
 * the unit that stayed has started its own block (or the round has given up on it), like a host
 * whose callback is still busy while its other thread carries on. Until it returns the library
 * keeps the combination's front object, which the host closes meanwhile from a thread of its own
 * (a close returns once the callback has). The unit's open and start must not wait for the
 * callback: one that did would hold the callback until the hang guard, which fails the round. */
static atomic_int removals;
static atomic_int survivor_started;
static atomic_int callback_gave_up;

static void on_removal(void* data, uint32_t event, uint32_t value)
{
    (void)data;
    (void)value;
    if (event != MORVAK_HW_EVENT_OBJECT_REMOVED)
        return;
    atomic_fetch_add(&removals, 1);
    const double begun = now_seconds();
    while (!atomic_load(&survivor_started)) {
        if (now_seconds() - begun >= HANG_GUARD_SECONDS) {
            atomic_store(&callback_gave_up, 1);
            return;
        }
        pause_ms(1);
    }
}

/* A unit alone: a block of 2,000 samples at 1 MHz on CH1 (a 1 kHz sine of 1 V), triggered by its
 * rising edge through the middle, with a 0.05 s time-out. Its data must come: 0, else what failed. */
static const char* short_block(uint32_t h)
{
    const uint16_t channels = morvak_hw_oscilloscope_get_channel_count(h);
    static float samples[SHORT_BLOCK];
    float* buffers[8] = {samples, NULL, NULL, NULL, NULL, NULL, NULL, NULL};
    int ready = 0;
    morvak_hw_oscilloscope_set_measure_mode(h, 2);
    morvak_hw_oscilloscope_set_sample_rate(h, 1e6);
    morvak_hw_oscilloscope_set_record_length(h, SHORT_BLOCK);
    morvak_hw_oscilloscope_set_pre_sample_ratio(h, 0.0);
    morvak_hw_oscilloscope_trigger_set_timeout(h, 0.05);
    for (uint16_t ch = 0; ch < channels && ch < 8; ++ch) {
        morvak_hw_oscilloscope_channel_set_enabled(h, ch, ch == 0);
        morvak_hw_oscilloscope_channel_set_range(h, ch, 2.0);
        morvak_hw_oscilloscope_channel_trigger_set_enabled(h, ch, ch == 0);
    }
    morvak_hw_oscilloscope_channel_trigger_set_kind(h, 0, 1);
    morvak_hw_oscilloscope_channel_trigger_set_level(h, 0, 0, 0.5);
    const int started = morvak_hw_oscilloscope_start(h);
    atomic_store(&survivor_started, 1);
    if (!started)
        return "survivor's start";
    /* The 0.05 s time-out is on the bus clock: the block ends however long the machine takes. */
    for (const double begun = now_seconds(); !ready && now_seconds() - begun < HANG_GUARD_SECONDS;) {
        ready = morvak_hw_oscilloscope_is_data_ready(h);
        if (!ready)
            pause_ms(1);
    }
    if (!ready) {
        morvak_hw_oscilloscope_stop(h);
        return "survivor's data ready";
    }
    const uint64_t got
        = morvak_hw_oscilloscope_get_data(h, buffers, channels < 8 ? channels : 8, 0, SHORT_BLOCK);
    if (got != SHORT_BLOCK) {
        fprintf(stderr, "read %llu samples, status %d\n", (unsigned long long)got,
                morvak_hw_get_last_status());
        return "survivor's read";
    }
    /* The record the trigger started: two periods from a rising zero crossing, both peaks in. A
     * block ended early by someone else's stop holds something else. */
    float lo = samples[0], hi = samples[0];
    for (int i = 0; i < SHORT_BLOCK; ++i) {
        lo = samples[i] < lo ? samples[i] : lo;
        hi = samples[i] > hi ? samples[i] : hi;
    }
    if (fabsf(samples[0]) < 0.1f && samples[50] > samples[0] && hi > 0.9f && lo < -0.9f)
        return NULL;
    fprintf(stderr, "a record from %g V (%g V 50 samples on), %g V .. %g V\n", samples[0], samples[50], lo,
            hi);
    return "survivor's record";
}

/* The combination of the two units as the host gets it, or 0: a cable pair is found by the list
 * update, the other pairs are joined by the host. */
static uint32_t combine(enum Pair pair, uint32_t first, uint32_t second)
{
    if (pair == CABLE_QJ6) {
        if (cable(first, 1, second, 0, 1) != MORVAK_USBSIM_OK)
            return 0;
        return open_listed(first + COMBINED_OFFSET);
    }
    /* The QJ2 + QJ9 pair's trigger lines joined, so the QJ9 records with its master. */
    if (pair == QJ2_QJ9 && cable(first, 0, second, 1, 1) != MORVAK_USBSIM_OK)
        return 0;
    return combine_listed(first, second);
}

/* A block over the combination: 1,000 samples at 100 kHz after a rising edge on the master's CH1
 * (every member's channels on). A unit with a transfer fault goes with the transfers at its end. */
static int long_block(uint32_t h, uint16_t master_channel)
{
    const uint16_t channels = morvak_hw_oscilloscope_get_channel_count(h);
    morvak_hw_oscilloscope_set_measure_mode(h, 2);
    morvak_hw_oscilloscope_set_sample_rate(h, 1e5);
    morvak_hw_oscilloscope_set_record_length(h, 1000);
    morvak_hw_oscilloscope_set_pre_sample_ratio(h, 0.0);
    morvak_hw_oscilloscope_trigger_set_timeout(h, -1.0);
    for (uint16_t ch = 0; ch < channels; ++ch) {
        morvak_hw_oscilloscope_channel_set_enabled(h, ch, 1);
        morvak_hw_oscilloscope_channel_set_range(h, ch, 2.0);
        morvak_hw_oscilloscope_channel_trigger_set_enabled(h, ch, ch == master_channel);
    }
    morvak_hw_oscilloscope_channel_trigger_set_kind(h, master_channel, 1);
    morvak_hw_oscilloscope_channel_trigger_set_level(h, master_channel, 0, 0.5);
    return morvak_hw_oscilloscope_start(h);
}

/* Reads the combination's block (its result does not matter here). */
static void read_block(uint32_t h)
{
    static float samples[8][1000];
    float* buffers[8];
    const uint16_t channels = morvak_hw_oscilloscope_get_channel_count(h);
    for (int i = 0; i < 8; ++i)
        buffers[i] = samples[i];
    morvak_hw_oscilloscope_get_data(h, buffers, channels < 8 ? channels : 8, 0, 1000);
}

/* A call on a removed handle says so: OBJECT_GONE, or INVALID_HANDLE once the handle is erased. */
static int says_gone(void)
{
    const int status = morvak_hw_get_last_status();
    return status == MORVAK_HW_STATUS_OBJECT_GONE || status == MORVAK_HW_STATUS_INVALID_HANDLE;
}

/* The combined handle once its removal was heard: it says it is removed, and neither a setting,
 * a state query nor a start answers as if the instrument were there. */
static const char* removed_answers(uint32_t h)
{
    if (!morvak_hw_object_is_removed(h) && !says_gone())
        return "is_removed";
    morvak_hw_oscilloscope_channel_set_range(h, 0, 2.0);
    if (!says_gone())
        return "channel_set_range on the removed handle";
    if (morvak_hw_oscilloscope_is_data_ready(h) || !says_gone())
        return "is_data_ready on the removed handle";
    if (morvak_hw_oscilloscope_start(h) || !says_gone())
        return "start on the removed handle";
    return NULL;
}

static void* unplug_thread(void* serial)
{
    unplug(*(const uint32_t*)serial);
    return NULL;
}

static void* close_thread(void* handle)
{
    morvak_hw_object_close(*(const uint32_t*)handle);
    return NULL;
}

/* One round of a row; 0 when it went as it should, else the step that failed. */
static const char* round_of(enum Pair pair, int master_goes, int by_unplug, uint32_t first)
{
    const uint32_t second = first + 1;
    const uint32_t gone = master_goes ? second : first;
    const uint32_t stays = master_goes ? first : second;
    char devices[200];
    uint32_t h, survivor, probe;
    uint16_t first_channels;
    pthread_t thread, closing;
    const char* failed = NULL;

    snprintf(devices, sizeof devices, "%s:%u+ch1=sine:1000:1.0%s,%s:%u+ch1=sine:1000:1.0%s",
             FIRST_TOKEN[pair], first, OPTIONS[pair], SECOND_TOKEN[pair], second, OPTIONS[pair]);
    if (plug(devices) != MORVAK_USBSIM_OK)
        return "plug";
    probe = open_listed(first);
    if (!probe)
        return "list";
    first_channels = morvak_hw_oscilloscope_get_channel_count(probe);
    morvak_hw_object_close(probe);

    h = combine(pair, first, second);
    if (!h)
        failed = "combine";
    else if (!long_block(h, first_channels))
        failed = "combined start";
    if (!failed) {
        atomic_store(&removals, 0);
        atomic_store(&survivor_started, 0);
        atomic_store(&callback_gave_up, 0);
        morvak_hw_object_set_event_callback(h, on_removal, NULL);
        if (by_unplug)
            pthread_create(&thread, NULL, unplug_thread, (void*)&gone);
        else
            set_fault(gone, "remove@2"); /* the transfers at the block's end pull it out */
        /* However long a loaded machine takes over the removal (only a hang fails). */
        const double begun = now_seconds();
        for (int i = 0; atomic_load(&removals) == 0 && now_seconds() - begun < HANG_GUARD_SECONDS; ++i) {
            /* A unit with a fault goes at its next transfers. On a loaded machine the block can
             * have ended before the fault was armed: the host then reads it, and those transfers
             * take the unit out. A block that has not ended is stopped, which makes them too; a
             * stop may be a single transfer, so the host stops again each second. */
            if (i > 0 && i % 200 == 0 && i <= 3000) {
                if (morvak_hw_oscilloscope_is_data_ready(h))
                    read_block(h);
                else if (i % 1000 == 0)
                    morvak_hw_oscilloscope_stop(h);
            }
            /* Should the transfers still not come, the unit is pulled out instead, so the round
             * still judges the unit that stays. */
            if (i == 4000 && !by_unplug) {
                fprintf(stderr,
                        "round on %u: the fault's transfers did not come (running %d, triggered %d, data "
                        "ready %d); unit pulled out\n",
                        first, morvak_hw_oscilloscope_is_running(h), morvak_hw_oscilloscope_is_triggered(h),
                        morvak_hw_oscilloscope_is_data_ready(h));
                unplug(gone);
            }
            pause_ms(1);
        }
        if (atomic_load(&removals) == 0)
            failed = "removal";
        else
            failed = removed_answers(h);
        if (by_unplug)
            pthread_join(thread, NULL);
    }
    /* The close waits for the removal callback, which waits for the survivor's start: a round that
     * goes no further lets the callback go first. */
    const int closes_aside = failed == NULL && pthread_create(&closing, NULL, close_thread, &h) == 0;
    if (!closes_aside) {
        atomic_store(&survivor_started, 1);
        morvak_hw_object_close(h);
    }
    if (!failed) {
        survivor = open_at_once(stays);
        if (!survivor)
            failed = "reopen";
        else
            failed = short_block(survivor);
        morvak_hw_object_close(survivor);
    }
    atomic_store(&survivor_started, 1);
    if (closes_aside)
        pthread_join(closing, NULL);
    if (!failed && atomic_load(&callback_gave_up))
        failed = "the survivor's start while the removal callback ran";
    unplug(first);
    unplug(second);
    return failed;
}

int main(int argc, char** argv)
{
    uint32_t serial = SERIAL_BASE;
    const int only = argc == 4;
    if (!dropin_start())
        return 1;
    for (int pair = 0; pair < PAIRS; ++pair)
        for (int master_goes = 0; master_goes < 2; ++master_goes)
            for (int by_unplug = 0; by_unplug < 2; ++by_unplug) {
                int bad = 0;
                if (only
                    && (pair != atoi(argv[1]) || master_goes != atoi(argv[2]) || by_unplug != atoi(argv[3])))
                    continue;
                for (int round = 0; round < REPETITIONS; ++round, serial += 2) {
                    const char* failed = round_of((enum Pair)pair, master_goes, by_unplug, serial);
                    CHECK(failed == NULL);
                    if (failed) {
                        ++bad;
                        fprintf(stderr, "%s, %s removed by %s, round %d: %s failed\n", PAIR_NAMES[pair],
                                master_goes ? "master" : "slave", by_unplug ? "unplug" : "remove@2", round,
                                failed);
                    }
                }
                printf("%-20s %-6s %-8s: %d of %d rounds failed\n", PAIR_NAMES[pair],
                       master_goes ? "master" : "slave", by_unplug ? "unplug" : "remove@2", bad, REPETITIONS);
                fflush(stdout);
            }
    morvak_hw_fini();
    printf("%d checks, %d failures\n", checks, failures);
    return failures != 0;
}
