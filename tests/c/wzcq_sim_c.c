/* The wireless combination through the drop-in (MORVAK_USB_SIM=<qj6 or qj3>:27000+wtm+ch1=<sine>,
 * <qj6 or qj3>:27001+wtm+ch1=<the same sine>,qj6:27002): both modules are found, the plain unit is
 * refused by name, the two units become one instrument 10,027,000 whose starts configure and
 * synchronise the simulated modules; a block triggered on the second member reaches the first by
 * radio, and the two CH1 records of the one sine agree within a sample once aligned; io gives NaN
 * for the master's link and the module's value for the other; a block triggered on the first
 * member reaches the second (long before the second's own time-out), or, from a QJ3 master to a
 * QJ6 slave whose wireless margin is not yet recorded, is lost, never misaligned; unplugging a
 * member removes it. */
#include "check.h"
#include "dropin.h"
#include "libmorvakhw.h"
#include "morvak_usbsim.h"
#include "road.h"

#include <math.h>
#include <stdatomic.h>
#include <stdint.h>
#include <string.h>

enum { FIRST = 27000, SECOND = 27001, PLAIN = 27002, COMBINED = 10027000 };
enum { IO_LINK_VALUE = 0x1080001, IO_CLOCK_CORRECTED = 0x1080002 };
enum { LENGTH = 4000, LIMIT = 50 };

/* Events the combination reported, by kind. */
static atomic_int events[16];

static void count_event(void* data, uint32_t event, uint32_t value)
{
    (void)data;
    (void)value;
    if (event < 16)
        atomic_fetch_add(&events[event], 1);
}

/* The link value the combination reports for a serial; status failure gives -1e300. */
static double link_value(uint32_t h, uint32_t serial)
{
    double value = -1e300;
    uint32_t length = sizeof value;
    if (!morvak_hw_object_io(h, IO_LINK_VALUE, (const uint8_t*)&serial, sizeof serial, &value, &length))
        return -1e300;
    return value;
}

/* One block start until its data: exactly one TRIGGERED and one DATA_READY, no abort. */
static void run_block(uint32_t h)
{
    int i;
    for (i = 0; i < 16; ++i) /* whatever earlier starts reported */
        atomic_store(&events[i], 0);
    CHECK(morvak_hw_oscilloscope_start(h));
    CHECK(wait_ready(h));
    /* The host hears the events on the library's delivery thread, maybe after the data flag. */
    for (const double begun = now_seconds();
         atomic_load(&events[MORVAK_HW_EVENT_DATA_READY]) == 0 && now_seconds() - begun < HANG_GUARD_SECONDS;)
        pause_ms(1);
    CHECK(atomic_load(&events[MORVAK_HW_EVENT_TRIGGERED]) == 1);
    CHECK(atomic_load(&events[MORVAK_HW_EVENT_DATA_READY]) == 1);
    CHECK(atomic_load(&events[MORVAK_HW_EVENT_MEASUREMENT_ABORTED]) == 0);
}

/* One block start that may be lost: 1 with its data (checked as run_block), 0 when it ended with
 * MEASUREMENT_ABORTED and neither TRIGGERED nor DATA_READY. */
static int run_block_or_lost(uint32_t h)
{
    int i;
    for (i = 0; i < 16; ++i)
        atomic_store(&events[i], 0);
    CHECK(morvak_hw_oscilloscope_start(h));
    for (const double begun = now_seconds(); !morvak_hw_oscilloscope_is_data_ready(h)
         && atomic_load(&events[MORVAK_HW_EVENT_MEASUREMENT_ABORTED]) == 0
         && now_seconds() - begun < HANG_GUARD_SECONDS;)
        pause_ms(1);
    if (atomic_load(&events[MORVAK_HW_EVENT_MEASUREMENT_ABORTED]) > 0) {
        pause_ms(100); /* nothing of that block may follow */
        CHECK(!morvak_hw_oscilloscope_is_data_ready(h));
        CHECK(atomic_load(&events[MORVAK_HW_EVENT_TRIGGERED]) == 0);
        CHECK(atomic_load(&events[MORVAK_HW_EVENT_DATA_READY]) == 0);
        return 0;
    }
    CHECK(morvak_hw_oscilloscope_is_data_ready(h));
    for (const double begun = now_seconds();
         atomic_load(&events[MORVAK_HW_EVENT_DATA_READY]) == 0 && now_seconds() - begun < HANG_GUARD_SECONDS;)
        pause_ms(1);
    CHECK(atomic_load(&events[MORVAK_HW_EVENT_TRIGGERED]) == 1);
    CHECK(atomic_load(&events[MORVAK_HW_EVENT_DATA_READY]) == 1);
    return 1;
}

int main(void)
{
    uint32_t handles[2], h, i, channels, other;
    char said[160];
    uint8_t corrected = 0xFF;
    uint32_t length = 1;
    static float first[LENGTH], second[LENGTH];
    float* buffers[8] = {first, NULL, NULL, NULL, NULL, NULL, NULL, NULL};
    int lag, taken;

    for (i = 0; i < 16; ++i)
        atomic_init(&events[i], 0);
    if (!dropin_start())
        return 1;

    /* A unit without a module is named as the host's short name and serial number give it. */
    handles[0] = open_listed(FIRST);
    handles[1] = open_listed(PLAIN);
    CHECK(handles[0] != 0 && handles[1] != 0);
    CHECK(morvak_hw_device_has_wireless_trigger_module(handles[0]));
    CHECK(!morvak_hw_device_has_wireless_trigger_module(handles[1]));
    CHECK(morvak_hw_devicelist_create_and_open_combined_device(handles, 2) == 0);
    CHECK_STATUS(MORVAK_HW_STATUS_WIRELESSTRIGGERMODULENOTCONNECTED);
    snprintf(said, sizeof said, "%s", morvak_hw_get_last_status_str());
    CHECK(strcmp(said, "Wireless trigger module not found in QJ6(27002)") == 0);
    morvak_hw_object_close(handles[1]);

    handles[1] = open_listed(SECOND);
    CHECK(handles[1] != 0 && morvak_hw_device_has_wireless_trigger_module(handles[1]));
    /* The second member's CH1 follows the first member's channels. */
    other = morvak_hw_oscilloscope_get_channel_count(handles[0]);
    channels = other + morvak_hw_oscilloscope_get_channel_count(handles[1]);
    CHECK(other >= 2 && channels <= 8);
    if (other < 2 || channels > 8)
        return 1;
    buffers[other] = second;
    h = morvak_hw_devicelist_create_and_open_combined_device(handles, 2);
    CHECK(h != 0);
    if (!h)
        return 1;
    morvak_hw_object_close(handles[0]);
    morvak_hw_object_close(handles[1]);
    CHECK(morvak_hw_device_get_serial_number(h) == COMBINED);
    CHECK(morvak_hw_oscilloscope_get_channel_count(h) == channels);
    morvak_hw_object_set_event_callback(h, count_event, NULL);

    /* Two block starts: the first configures the modules, the second synchronises them over the
     * radio; neither fails on the simulated modules. Nothing triggers them (no channel trigger,
     * no time-out), so no record of theirs is still on its way when the next start comes. */
    CHECK(morvak_hw_oscilloscope_set_measure_mode(h, 2) == 2); /* block */
    for (i = 0; i < channels; ++i)
        morvak_hw_oscilloscope_channel_trigger_set_enabled(h, (uint16_t)i, 0);
    morvak_hw_oscilloscope_trigger_set_timeout(h, -1.0);
    for (i = 0; i < 2; ++i) {
        CHECK(morvak_hw_oscilloscope_start(h));
        CHECK(morvak_hw_oscilloscope_stop(h) || morvak_hw_get_last_status() == MORVAK_HW_STATUS_SUCCESS);
    }

    /* The master (the first member: no channel trigger was set) has no link of its own. */
    CHECK(isnan(link_value(h, FIRST)));
    CHECK(link_value(h, SECOND) == -42.0); /* what a simulated module reports */

    /* A block triggered on the second member's CH1: that member becomes master, its trigger
     * reaches the first member by radio 500 us later, and the records of the one sine both
     * members see are laid over each other by the master module's latency. */
    CHECK(morvak_hw_oscilloscope_set_resolution(h, 14) == 14);
    morvak_hw_oscilloscope_set_sample_rate(h, 1e6);
    morvak_hw_oscilloscope_set_record_length(h, LENGTH);
    morvak_hw_oscilloscope_set_pre_sample_ratio(h, 0.5);
    /* Each member records its pre-trigger samples before it takes a trigger: the slaves, armed
     * first, are filled when the master's trigger reaches them. */
    if (morvak_hw_oscilloscope_has_presamples_valid(h))
        CHECK(morvak_hw_oscilloscope_set_presamples_valid(h, 1));
    morvak_hw_oscilloscope_trigger_set_timeout(h, 1.0);
    for (i = 0; i < channels; ++i) {
        morvak_hw_oscilloscope_channel_set_enabled(h, (uint16_t)i, i == 0 || i == other);
        morvak_hw_oscilloscope_channel_set_range(h, (uint16_t)i, 2.0);
    }
    morvak_hw_oscilloscope_channel_trigger_set_enabled(h, 0, 0); /* triggers stay on one member */
    CHECK(morvak_hw_oscilloscope_channel_trigger_set_enabled(h, (uint16_t)other, 1));
    morvak_hw_oscilloscope_channel_trigger_set_kind(h, (uint16_t)other, 1);
    morvak_hw_oscilloscope_channel_trigger_set_level(h, (uint16_t)other, 0, 0.5);
    run_block(h);
    CHECK(morvak_hw_oscilloscope_get_data(h, buffers, (uint16_t)channels, 0, LENGTH) == LENGTH);
    lag = best_shift(second, first, LENGTH, LIMIT);
    CHECK(lag >= -1 && lag <= 1);
    CHECK(isnan(link_value(h, SECOND)));
    CHECK(link_value(h, FIRST) == -42.0);
    CHECK(link_value(h, 12345) == -1e300);
    CHECK(morvak_hw_object_io(h, IO_CLOCK_CORRECTED, NULL, 0, &corrected, &length) && corrected == 0);

    /* The other way round: a block triggered on the first member, whose radio trigger must reach
     * the second long before the second's own time-out (5 s, beyond the combination's 2 s wait). */
    morvak_hw_oscilloscope_trigger_set_timeout(h, 5.0);
    morvak_hw_oscilloscope_channel_trigger_set_enabled(h, (uint16_t)other, 0);
    CHECK(morvak_hw_oscilloscope_channel_trigger_set_enabled(h, 0, 1));
    morvak_hw_oscilloscope_channel_trigger_set_kind(h, 0, 1);
    morvak_hw_oscilloscope_channel_trigger_set_level(h, 0, 0, 0.5);
    /* A QJ6 slave takes no edge before its memory holds the samples that precede a trigger (the
     * wireless margin and the pre-trigger samples); a QJ3 master triggers once its own
     * pre-trigger samples are there, which is mostly before a QJ6 slave, armed just before it,
     * has its margin. That slave then drops the edge and the block is lost (MEASUREMENT_ABORTED
     * after the combination's wait); a block that arrives is aligned like any other. */
    if (other == 4 && channels - other == 2) {
        taken = run_block_or_lost(h);
    } else {
        run_block(h);
        taken = 1;
    }
    CHECK(isnan(link_value(h, FIRST)));
    if (taken) {
        CHECK(morvak_hw_oscilloscope_get_data(h, buffers, (uint16_t)channels, 0, LENGTH) == LENGTH);
        lag = best_shift(second, first, LENGTH, LIMIT);
        CHECK(lag >= -1 && lag <= 1);
    }

    CHECK(unplug(SECOND) == MORVAK_USBSIM_OK);
    for (const double begun = now_seconds(); atomic_load(&events[MORVAK_HW_EVENT_OBJECT_REMOVED]) == 0
         && now_seconds() - begun < HANG_GUARD_SECONDS;)
        pause_ms(5);
    CHECK(atomic_load(&events[MORVAK_HW_EVENT_OBJECT_REMOVED]) > 0);
    CHECK(morvak_hw_object_is_removed(h) || morvak_hw_get_last_status() == MORVAK_HW_STATUS_INVALID_HANDLE);
    morvak_hw_object_set_event_callback(h, NULL, NULL);
    morvak_hw_object_close(h);

    morvak_hw_fini();
    printf("%d checks, %d failures\n", checks, failures);
    return failures != 0;
}
