/* A combined instrument loses a member while another host thread reads its record: the host must
 * hear OBJECT_REMOVED at once, not only when that read is over. Two units joined into one
 * instrument measure a block with every channel on; then both units' bulk-in transfers are held
 * (the simulator's "hold=bulkin": the data does not come, the transfers stay pending) and a reader
 * thread starts reading the record. Once each unit holds one transfer, the read is inside them,
 * and one unit is unplugged (its held transfer ends as any transfer of a unit that went). The
 * removal must be heard while the unit that stays still holds the read's transfer, so while the
 * read cannot have ended, however the machine schedules the threads; only then is that unit's
 * data let come, and the read ends without samples, failed by its member's loss. A removal that
 * waited for the read would never come while the transfer is held: the hang guard ends that wait
 * and the round fails. Every kind of combination the library makes, so every member family's
 * read (a cable QJ6 pair and a cable QJ3 pair found by the list update, a QJ2 + QJ9 pair on
 * trigger lines, a wireless QJ6 pair and a wireless QJ3 + QJ6 pair joined by the host); each
 * member goes in turn (one member's part of the read runs on the calling thread, the other's on a
 * task of the combination's own), fresh units every round. With two arguments (pair 0-4, member
 * 0 or 1) only that round runs. */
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

enum { MEMBERS = 2, SERIAL_BASE = 43000, COMBINED_OFFSET = 10000000, CHANNELS = 8, LENGTH = 10000 };

/* How the host gets the pair as one instrument: a cable between combination ports, found by the
 * list update; trigger lines, or nothing (a radio), and joined by the host. */
enum Joined { BY_CABLE, BY_TRIGGER_LINES, BY_HOST };
static const struct Pair {
    const char* name;
    const char* first;
    const char* second;
    const char* options;
    enum Joined joined;
} PAIRS[] = {
    {"cable QJ6 pair", "qj6", "qj6", "", BY_CABLE},
    {"cable QJ3 pair", "qj3", "qj3", "", BY_CABLE},
    {"QJ2 + QJ9 on trigger lines", "qj9", "qj2", "", BY_TRIGGER_LINES},
    {"wireless QJ6 pair", "qj6", "qj6", "+wtm", BY_HOST},
    {"wireless QJ3 + QJ6", "qj3", "qj6", "+wtm", BY_HOST},
};
enum { PAIR_COUNT = sizeof PAIRS / sizeof PAIRS[0] };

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

/* The pair plugged and joined as the host gets it, or 0. */
static uint32_t combine(const struct Pair* pair, uint32_t first, uint32_t second)
{
    char devices[128];
    snprintf(devices, sizeof devices, "%s:%u+ch1=sine:1000:1.0%s,%s:%u+ch1=sine:1000:1.0%s", pair->first,
             first, pair->options, pair->second, second, pair->options);
    if (plug(devices) != MORVAK_USBSIM_OK)
        return 0;
    if (pair->joined == BY_CABLE)
        return cable(first, 1, second, 0, 1) == MORVAK_USBSIM_OK ? open_listed(first + COMBINED_OFFSET) : 0;
    if (pair->joined == BY_TRIGGER_LINES && cable(first, 0, second, 1, 1) != MORVAK_USBSIM_OK)
        return 0;
    return combine_listed(first, second);
}

/* One round over fresh units of a pair, the member at `goes` (0 or 1, by serial) unplugged; 0 when
 * it could not measure the block the read is to take. */
static int round_of(const struct Pair* pair, uint32_t first, int goes, struct Read* read)
{
    const uint32_t second = first + 1;
    const uint32_t gone = goes ? second : first, stays = goes ? first : second;
    pthread_t reading;
    const uint32_t h = combine(pair, first, second);
    if (!h) {
        unplug(first);
        unplug(second);
        return 0;
    }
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
    unplug(gone);
    const int heard = removal_heard();
    /* Heard while the read's transfer on the unit that stays is still held: the read is still
     * under way. */
    CHECK(heard);
    CHECK(!atomic_load(&read_ended));
    CHECK(held(stays) == 1);
    printf("%s, units %u and %u, %u unplugged: read inside its transfers %d, removal heard %d while the "
           "read %s\n",
           pair->name, first, second, gone, inside, heard,
           atomic_load(&read_ended) ? "had ended" : "was held");
    CHECK(set_fault(stays, "hold=off") == MORVAK_USBSIM_OK);
    pthread_join(reading, NULL);
    /* A read whose member went under it gives no samples and fails. */
    CHECK(read->result == 0);
    CHECK(read->status < 0);
    /* The handle says so (asked once the read is over: calls on one handle take turns): removed,
     * or already erased after its removal. */
    CHECK(morvak_hw_object_is_removed(h) || morvak_hw_get_last_status() == MORVAK_HW_STATUS_INVALID_HANDLE);
    printf("the read gave %llu samples, status %d\n", (unsigned long long)read->result, (int)read->status);
    morvak_hw_object_close(h);
    unplug(stays);
    return 1;
}

int main(int argc, char** argv)
{
    const int only = argc == 3;
    const int only_pair = only ? atoi(argv[1]) : 0, only_member = only ? atoi(argv[2]) : 0;
    if (only && (only_pair < 0 || only_pair >= PAIR_COUNT || only_member < 0 || only_member >= MEMBERS))
        return 2;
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
    for (int round = 0; round < PAIR_COUNT * MEMBERS; ++round) {
        const int pair = round / MEMBERS, member = round % MEMBERS;
        if (!only || (pair == only_pair && member == only_member))
            CHECK(round_of(&PAIRS[pair], SERIAL_BASE + 2u * (uint32_t)round, member, &read));
    }
    morvak_hw_fini();
    for (int i = 0; i < CHANNELS; ++i)
        free(read.samples[i]);
    printf("%d checks, %d failures\n", checks, failures);
    return failures != 0;
}
