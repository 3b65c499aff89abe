/* A QJ2 and a QJ9 on the drop-in (MORVAK_USB_SIM=qj2:27001,qj9:27000, one sine on both CH1 and a
 * faster one on both CH2) joined by the host: one cable combination, channels and contained serials
 * in serial-number order, the members' cable trigger input not offered, the members claimed while it
 * exists and free again once it is removed; joined again, with the units' trigger lines joined by a
 * cable (the drop-in's C control), one block in volts from both members; the master's trigger starts
 * the QJ9's record late and the combination's correction lines the records up (CH1 at 1 MHz, CH2 at
 * 50 MHz); then the QJ9 pulled out part-way through the next block. */
#include "check.h"
#include "dropin.h"
#include "libmorvakhw.h"
#include "morvak_usbsim.h"
#include "removals.h"
#include "road.h"

#include <math.h>
#include <stdint.h>

enum { QJ9_UNIT = 27000, QJ2_UNIT = 27001, CABLE_INPUT = 0x300100, LENGTH = 1000 };

/* A 1 kHz sine of 1 V peak: its peaks in the record. */
static void check_sine(const float* v)
{
    float lo = v[0], hi = v[0];
    for (int i = 0; i < LENGTH; ++i) {
        CHECK(isfinite(v[i]));
        lo = v[i] < lo ? v[i] : lo;
        hi = v[i] > hi ? v[i] : hi;
    }
    CHECK(fabsf(hi - 1.0f) < 0.05f);
    CHECK(fabsf(lo + 1.0f) < 0.05f);
}

/* A block of the combination at 1 MHz on each member's first channel (the QJ9's channel 0, the
 * QJ2's channel 4); `timeout` as the trigger's. */
static void setup_block(uint32_t h, double timeout)
{
    morvak_hw_oscilloscope_set_measure_mode(h, 2);
    morvak_hw_oscilloscope_set_resolution(h, 12);
    morvak_hw_oscilloscope_set_sample_rate(h, 1e6);
    morvak_hw_oscilloscope_set_record_length(h, LENGTH);
    morvak_hw_oscilloscope_trigger_set_timeout(h, timeout);
    for (uint16_t ch = 0; ch < 6; ++ch) {
        morvak_hw_oscilloscope_channel_set_enabled(h, ch, ch == 0 || ch == 4);
        morvak_hw_oscilloscope_channel_set_range(h, ch, 2.0);
    }
}

/* The lag of b against a (samples, within +-reach) at which the two records differ least. */
static int best_lag(const float* a, const float* b, int reach)
{
    int best = 0;
    double least = INFINITY;
    for (int lag = -reach; lag <= reach; ++lag) {
        double sum = 0.0;
        for (int i = reach; i < LENGTH - reach; ++i)
            sum += (a[i] - b[i + lag]) * (double)(a[i] - b[i + lag]);
        if (sum < least) {
            least = sum;
            best = lag;
        }
    }
    return best;
}

/* One block at rate over the QJ9's and the QJ2's channel `ch` (0 or 1), triggered by the master's
 * (the QJ2's) channel on a rising edge through 0 V: the QJ9 takes its trigger over the cable. The
 * records must agree within one sample; `reach` stays below half the signal's period. */
static void check_aligned(uint32_t h, double rate, uint16_t ch, int reach)
{
    static float qj9[LENGTH], qj2[LENGTH];
    float* buffers[6] = {NULL, NULL, NULL, NULL, NULL, NULL};
    int lag;
    setup_block(h, 0.1);
    morvak_hw_oscilloscope_set_sample_rate(h, rate);
    for (uint16_t c = 0; c < 6; ++c) {
        morvak_hw_oscilloscope_channel_set_enabled(h, c, c == ch || c == 4 + ch);
        morvak_hw_oscilloscope_channel_trigger_set_enabled(h, c, c == 4 + ch);
    }
    CHECK(morvak_hw_oscilloscope_channel_trigger_set_kind(h, 4 + ch, 1u << 0) == 1u << 0);
    morvak_hw_oscilloscope_channel_trigger_set_level(h, 4 + ch, 0, 0.5);
    CHECK(morvak_hw_oscilloscope_start(h));
    CHECK(wait_ready(h));
    buffers[ch] = qj9;
    buffers[4 + ch] = qj2;
    CHECK(morvak_hw_oscilloscope_get_data(h, buffers, 6, 0, LENGTH) == LENGTH);
    lag = best_lag(qj9, qj2, reach);
    if (lag < -1 || lag > 1)
        printf("at %g Hz channel %u: the QJ9's record lags the QJ2's by %d samples\n", rate, ch, lag);
    CHECK(lag >= -1 && lag <= 1);
}

/* Trigger inputs other than the cable's. */
static uint16_t own_inputs(uint32_t scope)
{
    uint16_t n = 0;
    const uint16_t count = morvak_hw_device_trigger_get_input_count(scope);
    for (uint16_t i = 0; i < count; ++i)
        n += (morvak_hw_device_trigger_input_get_id(scope, i) & 0xFFFFFF) == CABLE_INPUT ? 0 : 1;
    return n;
}

int main(void)
{
    uint32_t handles[2], serials[4], entry, h, in_count, i;
    uint16_t expected_inputs;

    morvak_hw_init();
    handles[0] = open_listed(QJ2_UNIT);
    handles[1] = open_listed(QJ9_UNIT);
    CHECK(handles[0] != 0 && handles[1] != 0);
    expected_inputs = (uint16_t)(own_inputs(handles[0]) + own_inputs(handles[1]));

    h = morvak_hw_devicelist_create_and_open_combined_device(handles, 2);
    CHECK(h != 0);
    CHECK(morvak_hw_device_get_serial_number(h) == 10027000u);
    CHECK(morvak_hw_oscilloscope_get_channel_count(h) == 6); /* the QJ9's four, then the QJ2's two */
    CHECK(!can_open(QJ9_UNIT) && !can_open(QJ2_UNIT));
    in_count = morvak_hw_device_trigger_get_input_count(h);
    CHECK(in_count == expected_inputs);
    CHECK(in_count > 0);
    /* The QJ9 offers no input besides the cable's: every combined input is the QJ2's (member 2). */
    for (i = 0; i < in_count; ++i) {
        const uint32_t id = morvak_hw_device_trigger_input_get_id(h, (uint16_t)i);
        CHECK((id & 0xFFFFFF) != CABLE_INPUT && id >> 24 == 2);
    }

    entry = morvak_hw_devicelist_get_item_by_serial_number(10027000u);
    CHECK(entry != 0);
    CHECK(morvak_hw_devicelistitem_get_contained_serial_numbers(entry, serials, 4) == 2);
    CHECK(serials[0] == QJ9_UNIT && serials[1] == QJ2_UNIT);
    morvak_hw_object_close(entry);

    morvak_hw_object_close(h);
    morvak_hw_object_close(handles[0]);
    morvak_hw_object_close(handles[1]);
    morvak_hw_devicelist_remove_device(10027000u, 0);
    CHECK(morvak_hw_devicelist_get_item_by_serial_number(10027000u) == 0);
    CHECK(can_open(QJ9_UNIT) && can_open(QJ2_UNIT));
    h = open_listed(QJ2_UNIT);
    CHECK(h != 0 && morvak_hw_oscilloscope_get_channel_count(h) == 2);
    morvak_hw_object_close(h);

    /* Joined again: one block, both members' records in volts. */
    morvak_usbsim_unplug_fn unplug = NULL;
    find(&unplug, "morvak_usbsim_unplug");
    CHECK(unplug != NULL);
    handles[0] = open_listed(QJ2_UNIT);
    handles[1] = open_listed(QJ9_UNIT);
    h = morvak_hw_devicelist_create_and_open_combined_device(handles, 2);
    CHECK(h != 0);
    if (h && unplug) {
        static float qj9[LENGTH], qj2[LENGTH];
        float* buffers[6] = {qj9, NULL, NULL, NULL, qj2, NULL};
        atomic_int removals = 0;
        /* The trigger lines joined (the drop-in's C control): without them the members' records
         * are no one measurement, and the combination re-arms instead of delivering them. */
        morvak_usbsim_cable_fn cable = NULL;
        find(&cable, "morvak_usbsim_cable");
        CHECK(cable != NULL);
        if (cable)
            CHECK(cable(QJ9_UNIT, 0, QJ2_UNIT, 1, 1) == MORVAK_USBSIM_OK);
        setup_block(h, 0.001);
        CHECK(morvak_hw_oscilloscope_start(h));
        CHECK(wait_ready(h));
        CHECK(morvak_hw_oscilloscope_get_data(h, buffers, 6, 0, LENGTH) == LENGTH);
        check_sine(qj9);
        check_sine(qj2);

        /* The members measure as one. */
        if (cable) {
            check_aligned(h, 1e6, 0, 100);
            check_aligned(h, 5e7, 1, 40);
            morvak_hw_oscilloscope_channel_trigger_set_enabled(h, 5, 0);
        }

        /* Untriggered, the next block waits; the QJ9 leaves meanwhile. */
        morvak_hw_object_set_event_callback(h, count_removal, &removals);
        setup_block(h, -1.0);
        CHECK(morvak_hw_oscilloscope_start(h));
        CHECK(unplug(QJ9_UNIT) == MORVAK_USBSIM_OK);
        for (const double begun = now_seconds();
             atomic_load(&removals) == 0 && now_seconds() - begun < HANG_GUARD_SECONDS;)
            pause_ms(10);
        CHECK(atomic_load(&removals) > 0);
        CHECK(!morvak_hw_oscilloscope_start(h));
        CHECK(morvak_hw_get_last_status() < 0); /* the removed handle is erased: INVALID_HANDLE */
        morvak_hw_object_set_event_callback(h, NULL, NULL);
    }
    if (h)
        morvak_hw_object_close(h);
    morvak_hw_object_close(handles[0]);
    morvak_hw_object_close(handles[1]);

    morvak_hw_fini();
    printf("%d checks, %d failures\n", checks, failures);
    return failures != 0;
}
