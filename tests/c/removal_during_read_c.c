/* An instrument is removed while another host thread reads its record: the host must hear
 * OBJECT_REMOVED at once, not only when that read is over, and the read must end as every failed
 * read does. Two units joined into one instrument measure a block with every channel on; then both
 * units' bulk-in transfers are held (the simulator's "hold=bulkin": the data does not come, the
 * transfers stay pending) and a reader thread starts reading the record. Once each unit holds one
 * transfer, the read is inside them, and one unit is unplugged (its held transfer ends as any
 * transfer of a unit that went). The removal must be heard while the unit that stays still holds
 * the read's transfer, so while the read cannot have ended, however the machine schedules the
 * threads; only then is that unit's data let come, and the read ends without samples, failed by
 * its member's loss. A removal that waited for the read would never come while the transfer is
 * held: the hang guard ends that wait and the round fails. Every kind of combination the library
 * makes, so every member family's read (a cable QJ6 pair and a cable QJ3 pair found by the list
 * update, a QJ2 + QJ9 pair on trigger lines, a wireless QJ6 pair and a wireless QJ3 + QJ6 pair
 * joined by the host); each member goes in turn (one member's part of the read runs on the
 * calling thread, the other's on a task of the combination's own), fresh units every round. Then
 * a lone unit of every family those pairs are made of, read and unplugged the same way.
 *
 * How the read ends is the same on every row: 0 samples and UNSUCCESSFUL, as any read that failed
 * under way, so that a host handles a combination that lost a member under a read as it handles a
 * lone unit that did. OBJECT_GONE is the refusal of a call made after the removal; this read was
 * under way before it. With one argument (a row: pair * 2 + member for the pairs, then the lone
 * families in the order they first appear) only that row runs. */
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
#include <string.h>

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

/* Waits until each of the units holds a transfer, or the hang guard: whether they do. */
static int read_held(const uint32_t* units, int count)
{
    for (const double begun = now_seconds(); now_seconds() - begun < HANG_GUARD_SECONDS; pause_ms(1)) {
        int holding = 0;
        while (holding < count && held(units[holding]) > 0)
            ++holding;
        if (holding == count)
            return 1;
    }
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

/* Measures a block with every channel on and, once it is ready, holds the units' bulk-in and
 * starts reading it on another thread, which is then inside the units' held transfers; 0 (the
 * handle closed, the units unplugged) when the block was not measured. */
static int read_into_hold(uint32_t h, const uint32_t* units, int count, struct Read* read, pthread_t* reading)
{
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
        for (int i = 0; i < count; ++i)
            unplug(units[i]);
        return 0;
    }
    atomic_store(&removed, 0);
    atomic_store(&read_ended, 0);
    read->result = 0;
    read->status = MORVAK_HW_STATUS_SUCCESS;
    for (int i = 0; i < count; ++i)
        CHECK(set_fault(units[i], "hold=bulkin") == MORVAK_USBSIM_OK);
    pthread_create(reading, NULL, reader, read);
    CHECK(read_held(units, count));
    return 1;
}

/* The end of a read the removal went through: no samples, the status of a read that failed, and
 * the handle removed (asked once the read is over: calls on one handle take turns), or already
 * erased after its removal. */
static void judge_read_end(pthread_t reading, const struct Read* read)
{
    pthread_join(reading, NULL);
    CHECK(read->result == 0);
    CHECK(read->status == MORVAK_HW_STATUS_UNSUCCESSFUL);
    CHECK(morvak_hw_object_is_removed(read->handle)
          || morvak_hw_get_last_status() == MORVAK_HW_STATUS_INVALID_HANDLE);
    printf("the read gave %llu samples, status %d\n", (unsigned long long)read->result, (int)read->status);
    morvak_hw_object_close(read->handle);
}

/* One round over fresh units of a pair, the member at `goes` (0 or 1, by serial) unplugged; 0 when
 * it could not measure the block the read is to take. */
static int round_of(const struct Pair* pair, uint32_t first, int goes, struct Read* read)
{
    const uint32_t units[MEMBERS] = {first, first + 1};
    const uint32_t gone = units[goes], stays = units[!goes];
    pthread_t reading;
    const uint32_t h = combine(pair, units[0], units[1]);
    if (!h) {
        unplug(units[0]);
        unplug(units[1]);
        return 0;
    }
    if (!read_into_hold(h, units, MEMBERS, read, &reading))
        return 0;
    unplug(gone);
    const int heard = removal_heard();
    /* Heard while the read's transfer on the unit that stays is still held: the read is still
     * under way. */
    CHECK(heard);
    CHECK(!atomic_load(&read_ended));
    CHECK(held(stays) == 1);
    printf("%s, units %u and %u, %u unplugged: removal heard %d while the read %s\n", pair->name, units[0],
           units[1], gone, heard, atomic_load(&read_ended) ? "had ended" : "was held");
    CHECK(set_fault(stays, "hold=off") == MORVAK_USBSIM_OK);
    judge_read_end(reading, read);
    unplug(stays);
    return 1;
}

/* One round over a fresh lone unit of the family, unplugged while the read holds its transfer; 0
 * when it could not measure the block. */
static int lone_round_of(const char* family, uint32_t serial, struct Read* read)
{
    char device[64];
    pthread_t reading;
    snprintf(device, sizeof device, "%s:%u+ch1=sine:1000:1.0", family, serial);
    if (plug(device) != MORVAK_USBSIM_OK)
        return 0;
    const uint32_t h = open_listed(serial);
    if (!h) {
        unplug(serial);
        return 0;
    }
    if (!read_into_hold(h, &serial, 1, read, &reading))
        return 0;
    unplug(serial);
    const int heard = removal_heard();
    CHECK(heard);
    printf("lone %s, unit %u unplugged: removal heard %d\n", family, serial, heard);
    judge_read_end(reading, read);
    return 1;
}

/* The families the pairs are made of, each once, in the order they first appear; their count. */
static int families_of_pairs(const char** families)
{
    int count = 0;
    for (int p = 0; p < PAIR_COUNT; ++p) {
        const char* members[MEMBERS] = {PAIRS[p].first, PAIRS[p].second};
        for (int m = 0; m < MEMBERS; ++m) {
            int known = 0;
            for (int f = 0; f < count; ++f)
                known |= strcmp(families[f], members[m]) == 0;
            if (!known)
                families[count++] = members[m];
        }
    }
    return count;
}

int main(int argc, char** argv)
{
    const char* families[PAIR_COUNT * MEMBERS];
    const int family_count = families_of_pairs(families);
    const int rows = PAIR_COUNT * MEMBERS + family_count;
    const int only = argc == 2 ? atoi(argv[1]) : -1;
    if (argc > 2 || (argc == 2 && (only < 0 || only >= rows)))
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
    for (int row = 0; row < rows; ++row) {
        if (only >= 0 && row != only)
            continue;
        const uint32_t serial = SERIAL_BASE + 2u * (uint32_t)row;
        if (row < PAIR_COUNT * MEMBERS)
            CHECK(round_of(&PAIRS[row / MEMBERS], serial, row % MEMBERS, &read));
        else
            CHECK(lone_round_of(families[row - PAIR_COUNT * MEMBERS], serial, &read));
    }
    morvak_hw_fini();
    for (int i = 0; i < CHANNELS; ++i)
        free(read.samples[i]);
    printf("%d checks, %d failures\n", checks, failures);
    return failures != 0;
}
