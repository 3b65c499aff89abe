/* Two simulated QJ6 units on the drop-in (MORVAK_USB_SIM=qj6:27000,qj6:27001, each CH1 seeing one
 * 10 kHz sine) joined by a combining cable through the drop-in's C control: the list update offers
 * them as one combined instrument (serial 10,027,000) and claims both units, whose records of one
 * block agree; with the cable pulled the next update drops
 * it and the units open alone; joined again, a unit unplugged in the middle of a block removes the
 * combined instrument without a hang; a QJ6-QJ3-QJ6 chain is listed but refuses to open. */
#include "check.h"
#include "dropin.h"
#include "libmorvakhw.h"
#include "morvak_usbsim.h"
#include "removals.h"
#include "road.h"

#include <math.h>
#include <stdatomic.h>
#include <stdint.h>

enum { FIRST = 27000, SECOND = 27001, COMBINED = 10027000, RECORD = 1000 };

/* One forced block of 1000 samples at 1 MHz with each unit's CH1 on: the two records show the one
 * signal both units see, at most one timestamp step (8 samples in this clock mode) apart. */
static void block_from_the_shared_source(uint32_t h)
{
    static float first[RECORD], second[RECORD];
    float* buffers[4] = {first, NULL, second, NULL};
    float best = 1e9f;
    int best_lag = 0;

    morvak_hw_oscilloscope_set_measure_mode(h, 2);
    morvak_hw_oscilloscope_set_resolution(h, 8);
    morvak_hw_oscilloscope_set_sample_rate(h, 1e6);
    morvak_hw_oscilloscope_set_record_length(h, RECORD);
    morvak_hw_oscilloscope_trigger_set_timeout(h, 0.001);
    for (uint16_t ch = 0; ch < 4; ++ch) {
        morvak_hw_oscilloscope_channel_set_enabled(h, ch, ch % 2 == 0);
        morvak_hw_oscilloscope_channel_set_range(h, ch, 2.0);
        morvak_hw_oscilloscope_channel_trigger_set_enabled(h, ch, 0);
    }
    CHECK(morvak_hw_oscilloscope_start(h));
    CHECK(wait_ready(h));
    CHECK(morvak_hw_oscilloscope_get_data(h, buffers, 4, 0, RECORD) == RECORD);
    for (int lag = -16; lag <= 16; ++lag) {
        float largest = 0.0f;
        for (int i = 16; i < RECORD - 16; ++i) {
            const float d = fabsf(first[i] - second[i + lag]);
            largest = d > largest ? d : largest;
        }
        if (largest < best) {
            best = largest;
            best_lag = lag;
        }
    }
    CHECK(best < 0.05f); /* a few 8-bit codes of the 2 V range */
    CHECK(best_lag >= -8 && best_lag <= 8);
}

/* The listed entry that contains `first` as its first member, or 0. */
static uint32_t entry_starting_with(uint32_t first)
{
    const uint32_t count = morvak_hw_devicelist_get_count();
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t serials[4];
        const uint32_t item = morvak_hw_devicelist_get_item_by_index(i);
        if (item && morvak_hw_devicelistitem_get_contained_serial_numbers(item, serials, 4) > 0
            && serials[0] == first)
            return item;
        if (item)
            morvak_hw_object_close(item);
    }
    return 0;
}

/* The combined entry's handle after an update, or 0 when it is not listed. */
static uint32_t combined_after_update(void)
{
    morvak_hw_devicelist_update();
    return morvak_hw_devicelist_get_item_by_serial_number(COMBINED);
}

int main(void)
{
    uint32_t entry, h, serials[3];
    atomic_int removals;

    if (!dropin_found())
        return 1;

    morvak_hw_init();
    CHECK(listed(FIRST) != 0 && listed(SECOND) != 0);
    CHECK(combined_after_update() == 0); /* no cable yet */

    CHECK(cable(FIRST, 1, SECOND, 0, 1) == MORVAK_USBSIM_OK);
    entry = combined_after_update();
    CHECK(entry != 0);
    CHECK(morvak_hw_devicelistitem_get_contained_serial_numbers(entry, serials, 3) == 2);
    CHECK(serials[0] == FIRST && serials[1] == SECOND);
    CHECK(!can_open(FIRST) && !can_open(SECOND));
    h = entry ? morvak_hw_devicelistitem_open_oscilloscope(entry) : 0;
    CHECK(h != 0);
    CHECK(morvak_hw_oscilloscope_get_channel_count(h) == 4);
    if (h)
        block_from_the_shared_source(h);
    morvak_hw_object_close(h);
    morvak_hw_object_close(entry);

    /* The cable pulled: the entry goes at the next update and the units are free again. */
    CHECK(cable(FIRST, 1, SECOND, 0, 0) == MORVAK_USBSIM_OK);
    CHECK(combined_after_update() == 0);
    CHECK(can_open(FIRST) && can_open(SECOND));
    h = open_listed(SECOND);
    CHECK(h != 0 && morvak_hw_oscilloscope_get_channel_count(h) == 2);
    morvak_hw_object_close(h);

    /* Joined again; a unit pulled out while a long block runs. */
    CHECK(cable(FIRST, 1, SECOND, 0, 1) == MORVAK_USBSIM_OK);
    entry = combined_after_update();
    CHECK(entry != 0);
    h = entry ? morvak_hw_devicelistitem_open_oscilloscope(entry) : 0;
    CHECK(h != 0);
    if (entry)
        morvak_hw_object_close(entry);
    if (h) {
        atomic_init(&removals, 0);
        morvak_hw_object_set_event_callback(h, count_removal, &removals);
        morvak_hw_oscilloscope_set_measure_mode(h, 2);
        morvak_hw_oscilloscope_set_sample_rate(h, 1e4);
        morvak_hw_oscilloscope_set_record_length(h, 50000);
        morvak_hw_oscilloscope_trigger_set_timeout(h, -1.0);
        CHECK(morvak_hw_oscilloscope_start(h));
        CHECK(unplug(SECOND) == MORVAK_USBSIM_OK);
        for (const double begun = now_seconds();
             atomic_load(&removals) == 0 && now_seconds() - begun < HANG_GUARD_SECONDS;)
            pause_ms(1);
        CHECK(atomic_load(&removals) == 1);
        /* Removed, or its handle already erased by the library's loop. */
        CHECK(morvak_hw_object_is_removed(h)
              || morvak_hw_get_last_status() == MORVAK_HW_STATUS_INVALID_HANDLE);
        CHECK(!morvak_hw_oscilloscope_is_data_ready(h));
        morvak_hw_object_close(h);
    }
    /* The entry leaves once the library's loop has handed the units back, which a loaded
     * machine may take a moment over after the removal notice. */
    for (const double begun = now_seconds();
         combined_after_update() != 0 && now_seconds() - begun < HANG_GUARD_SECONDS;)
        pause_ms(1);
    CHECK(combined_after_update() == 0);

    /* A mixed chain with QJ6 units at both ends is listed, without a serial number, and refuses
     * to open. Both cables go in before the units are listed: a list notice delivered between
     * the two would rightly combine the first two units, and a listed combination keeps its
     * members out of any longer chain. */
    CHECK(plug("qj6:27010,qj3:27011,qj6:27012") == MORVAK_USBSIM_OK);
    CHECK(cable(27010, 1, 27011, 0, 1) == MORVAK_USBSIM_OK
          && cable(27011, 1, 27012, 0, 1) == MORVAK_USBSIM_OK);
    CHECK(listed(27010) != 0 && listed(27011) != 0 && listed(27012) != 0);
    morvak_hw_devicelist_update();
    entry = entry_starting_with(27010);
    CHECK(entry != 0);
    if (entry) {
        CHECK(morvak_hw_devicelistitem_get_serial_number(entry) == 0);
        CHECK(morvak_hw_devicelistitem_open_oscilloscope(entry) == 0);
        CHECK_STATUS(MORVAK_HW_STATUS_INVALID_QJ63_COMBINED_DEVICE);
        morvak_hw_object_close(entry);
    }

    morvak_hw_fini();
    printf("%d checks, %d failures\n", checks, failures);
    return failures != 0;
}
