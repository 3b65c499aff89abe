/* A combined instrument loses a member while another host thread reads a long record from it: the
 * host must hear OBJECT_REMOVED at once, not only when that read is over. A cable QJ6 pair on a
 * modelled USB 2 bus measures a long block with every channel on; a reader thread starts reading
 * it and, once the read is well under way, the slave is unplugged from a third thread. A round
 * counts only when the read was still going a good while after the unplug (a read that had not yet
 * begun is refused at once and judges nothing); in each such round the removal must come before
 * the read returns. Prints the removal's delay and how long the read went on after it. */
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
#include <time.h>

enum { ROUNDS = 3, SERIAL_BASE = 43000, COMBINED_OFFSET = 10000000, CHANNELS = 8 };
/* A round judges only a read that outlasted the unplug by this much. */
static const long long UNDER_WAY_US = 60000;

/* Microseconds on the monotonic clock (never 0 here: 0 means "not yet"). */
static long long now_us(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000 + 1;
}

static atomic_llong removed_at;
static atomic_llong read_ended_at;
static atomic_int read_begun;

static void on_event(void* data, uint32_t event, uint32_t value)
{
    (void)data;
    (void)value;
    if (event == MORVAK_HW_EVENT_OBJECT_REMOVED && atomic_load(&removed_at) == 0)
        atomic_store(&removed_at, now_us());
}

struct Read {
    uint32_t handle;
    uint64_t length;
    float* samples[CHANNELS];
};

static void* reader(void* arg)
{
    struct Read* read = arg;
    atomic_store(&read_begun, 1);
    morvak_hw_oscilloscope_get_data(read->handle, read->samples, CHANNELS, 0, read->length);
    atomic_store(&read_ended_at, now_us());
    return NULL;
}

static void* unplugger(void* serial)
{
    unplug(*(const uint32_t*)serial);
    return NULL;
}

/* One round: -1 when it failed before the removal could be judged, 0 when the read was not under
 * way long enough to judge, 1 when it was judged (its checks counted). */
static int round_of(uint32_t first, struct Read* read)
{
    const uint32_t second = first + 1;
    char devices[128];
    pthread_t reading, unplugging;
    int judged = 0;
    snprintf(devices, sizeof devices, "qj6:%u+ch1=sine:1000:1.0,qj6:%u+ch1=sine:1000:1.0", first, second);
    if (plug(devices) != MORVAK_USBSIM_OK || cable(first, 1, second, 0, 1) != MORVAK_USBSIM_OK)
        return -1;
    const uint32_t h = open_listed(first + COMBINED_OFFSET);
    if (!h)
        return -1;
    read->handle = h;
    const uint16_t channels = morvak_hw_oscilloscope_get_channel_count(h);
    morvak_hw_oscilloscope_set_measure_mode(h, 2);
    morvak_hw_oscilloscope_set_sample_rate(h, 1e8);
    morvak_hw_oscilloscope_set_record_length(h, read->length);
    morvak_hw_oscilloscope_trigger_set_timeout(h, 0.0); /* no trigger: the block is taken at once */
    for (uint16_t ch = 0; ch < channels; ++ch) {
        morvak_hw_oscilloscope_channel_set_enabled(h, ch, 1);
        morvak_hw_oscilloscope_channel_trigger_set_enabled(h, ch, 0);
    }
    morvak_hw_object_set_event_callback(h, on_event, NULL);
    if (!morvak_hw_oscilloscope_start(h) || !wait_ready(h)) {
        morvak_hw_object_close(h);
        unplug(first);
        unplug(second);
        return -1;
    }
    atomic_store(&removed_at, 0);
    atomic_store(&read_ended_at, 0);
    atomic_store(&read_begun, 0);
    pthread_create(&reading, NULL, reader, read);
    while (!atomic_load(&read_begun))
        pause_ms(1);
    pause_ms(20);
    const long long unplugged_at = now_us();
    pthread_create(&unplugging, NULL, unplugger, (void*)&second);
    pthread_join(reading, NULL);
    pthread_join(unplugging, NULL);
    /* The removal comes in the end either way (before the fix, once the read was over). */
    for (const double begun = now_seconds();
         atomic_load(&removed_at) == 0 && now_seconds() - begun < HANG_GUARD_SECONDS;)
        pause_ms(1);
    const long long removed = atomic_load(&removed_at), ended = atomic_load(&read_ended_at);
    CHECK(removed != 0);
    if (removed != 0 && ended - unplugged_at >= UNDER_WAY_US) {
        judged = 1;
        printf("removal heard %.1f ms after the unplug; the read ended %.1f ms after the unplug\n",
               (double)(removed - unplugged_at) / 1e3, (double)(ended - unplugged_at) / 1e3);
        CHECK(removed < ended);
    } else {
        printf("round not judged: the read ended %.1f ms after the unplug\n",
               (double)(ended - unplugged_at) / 1e3);
    }
    morvak_hw_object_close(h);
    unplug(first);
    return judged;
}

int main(void)
{
    struct Read read = {0, 0, {NULL}};
    int judged = 0;
    if (!dropin_found())
        return 1;
    read.length = 2000000;
    for (int i = 0; i < CHANNELS; ++i) {
        read.samples[i] = malloc(read.length * sizeof(float));
        if (!read.samples[i])
            return 1;
    }
    morvak_hw_init();
    for (int round = 0; round < ROUNDS; ++round) {
        const int result = round_of(SERIAL_BASE + 2u * (uint32_t)round, &read);
        CHECK(result >= 0);
        judged += result > 0;
    }
    morvak_hw_fini();
    /* A machine so loaded that no read outlasted its unplug judges nothing: said, not passed. */
    CHECK(judged > 0);
    for (int i = 0; i < CHANNELS; ++i)
        free(read.samples[i]);
    printf("%d of %d rounds judged; %d checks, %d failures\n", judged, ROUNDS, checks, failures);
    return failures != 0;
}
