/* A combined instrument loses a member while another host thread reads its record: the host must
 * hear OBJECT_REMOVED at once, not only when that read is over. A cable QJ6 pair measures a block
 * with every channel on; then both units' bulk-in transfers are held (the simulator's
 * "hold=bulkin": the data does not come, the transfers stay pending) and a reader thread starts
 * reading the record. Once each unit holds one transfer, the read is inside them, and the slave
 * is unplugged (its held transfer ends as any transfer of a unit that went). The removal must be
 * heard while the master still holds the read's transfer, so while the read cannot have ended,
 * however the machine schedules the threads; only then is the master's data let come, and the read
 * ends without samples, failed by its member's loss. A removal that waited for the read
 * would never come while the transfer is held: the hang guard ends that wait and the round fails.
 * Several rounds, fresh units in each. */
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

enum { ROUNDS = 3, SERIAL_BASE = 43000, COMBINED_OFFSET = 10000000, CHANNELS = 8, LENGTH = 10000 };

static morvak_usbsim_held_transfers_fn held_transfers;

static atomic_int removed;
static atomic_int read_ended;

static void on_event(void* data, uint32_t event, uint32_t value)
{
    (void)data;
    (void)value;
    if (event == MORVAK_HW_EVENT_OBJECT_REMOVED)
        atomic_store(&removed, 1);
}

struct Read {
    uint32_t handle;
    uint16_t channels;
    float* samples[CHANNELS];
    uint64_t result;
    morvak_hw_status status;
};

static void* reader(void* arg)
{
    struct Read* read = arg;
    read->result = morvak_hw_oscilloscope_get_data(read->handle, read->samples, read->channels, 0, LENGTH);
    read->status = morvak_hw_get_last_status();
    atomic_store(&read_ended, 1);
    return NULL;
}

/* How many of the unit's bulk-in transfers the hold keeps waiting now (0 for a unit gone). */
static uint64_t held(uint32_t serial)
{
    uint64_t count = 0;
    return held_transfers(serial, &count) == MORVAK_USBSIM_OK ? count : 0;
}

/* Waits until both units hold a transfer, or the hang guard: whether they do. */
static int read_held(uint32_t first, uint32_t second)
{
    for (const double begun = now_seconds(); now_seconds() - begun < HANG_GUARD_SECONDS; pause_ms(1))
        if (held(first) > 0 && held(second) > 0)
            return 1;
    return 0;
}

/* Waits until the removal is heard, or the hang guard: whether it was. */
static int removal_heard(void)
{
    for (const double begun = now_seconds(); now_seconds() - begun < HANG_GUARD_SECONDS; pause_ms(1))
        if (atomic_load(&removed))
            return 1;
    return 0;
}

/* One round over fresh units; 0 when it could not measure the block the read is to take. */
static int round_of(uint32_t first, struct Read* read)
{
    const uint32_t second = first + 1;
    char devices[128];
    pthread_t reading;
    snprintf(devices, sizeof devices, "qj6:%u+ch1=sine:1000:1.0,qj6:%u+ch1=sine:1000:1.0", first, second);
    if (plug(devices) != MORVAK_USBSIM_OK || cable(first, 1, second, 0, 1) != MORVAK_USBSIM_OK)
        return 0;
    const uint32_t h = open_listed(first + COMBINED_OFFSET);
    if (!h)
        return 0;
    read->handle = h;
    const uint16_t channels = morvak_hw_oscilloscope_get_channel_count(h);
    CHECK(channels > 0 && channels <= CHANNELS);
    read->channels = channels;
    morvak_hw_oscilloscope_set_measure_mode(h, 2);
    morvak_hw_oscilloscope_set_record_length(h, LENGTH);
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
        return 0;
    }
    atomic_store(&removed, 0);
    atomic_store(&read_ended, 0);
    read->result = 0;
    read->status = MORVAK_HW_STATUS_SUCCESS;
    CHECK(set_fault(first, "hold=bulkin") == MORVAK_USBSIM_OK);
    CHECK(set_fault(second, "hold=bulkin") == MORVAK_USBSIM_OK);
    pthread_create(&reading, NULL, reader, read);
    const int inside = read_held(first, second);
    CHECK(inside);
    unplug(second);
    const int heard = removal_heard();
    /* Heard while the read's transfer on the master is still held: the read is still under way. */
    CHECK(heard);
    CHECK(!atomic_load(&read_ended));
    CHECK(held(first) == 1);
    printf("round %u: read inside its transfers %d, removal heard %d while the read %s\n", first, inside,
           heard, atomic_load(&read_ended) ? "had ended" : "was held");
    CHECK(set_fault(first, "hold=off") == MORVAK_USBSIM_OK);
    pthread_join(reading, NULL);
    /* A read whose member went under it gives no samples and fails. */
    CHECK(read->result == 0);
    CHECK(read->status < 0);
    /* The handle says so (asked once the read is over: calls on one handle take turns): removed,
     * or already erased after its removal. */
    CHECK(morvak_hw_object_is_removed(h) || morvak_hw_get_last_status() == MORVAK_HW_STATUS_INVALID_HANDLE);
    printf("round %u: the read gave %llu samples, status %d\n", first, (unsigned long long)read->result,
           (int)read->status);
    morvak_hw_object_close(h);
    unplug(first);
    return 1;
}

int main(void)
{
    struct Read read = {0, 0, {NULL}, 0, MORVAK_HW_STATUS_SUCCESS};
    find(&held_transfers, "morvak_usbsim_held_transfers");
    if (!dropin_found())
        return 1;
    for (int i = 0; i < CHANNELS; ++i) {
        read.samples[i] = malloc(LENGTH * sizeof(float));
        if (!read.samples[i])
            return 1;
    }
    morvak_hw_init();
    for (int round = 0; round < ROUNDS; ++round)
        CHECK(round_of(SERIAL_BASE + 2u * (uint32_t)round, &read));
    morvak_hw_fini();
    for (int i = 0; i < CHANNELS; ++i)
        free(read.samples[i]);
    printf("%d checks, %d failures\n", checks, failures);
    return failures != 0;
}
