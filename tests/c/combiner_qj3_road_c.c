/* Three simulated QJ3 units on the drop-in joined in a chain from the start (MORVAK_USB_SIM_CABLE,
 * each CH1 seeing one 10 kHz sine): the list update offers them as one combined instrument
 * (serial 10,027,000); the second block at 1 MHz runs the synchronisation measurement first and
 * the three records agree; with the synchronisation signal kept from the last unit (the
 * simulator's sync=never fault) a start that needs a synchronisation fails with
 * SYNCHRONIZATION_FAILED after the combination's two-second wait, and the next start, the signal
 * back, synchronises and measures. */
#include "check.h"
#include "dropin.h"
#include "libmorvakhw.h"
#include "morvak_usbsim.h"
#include "road.h"

#include <math.h>
#include <stdint.h>
#include <time.h>

enum { FIRST = 27000, LAST = 27002, COMBINED = 10027000, RECORD = 1000, CHANNELS = 12 };

/* A block of 1000 samples at `rate`, timed out at once, with each unit's CH1 on. */
static void setup_block(uint32_t h, double rate)
{
    morvak_hw_oscilloscope_set_measure_mode(h, 2);
    morvak_hw_oscilloscope_set_resolution(h, 8);
    morvak_hw_oscilloscope_set_sample_rate(h, rate);
    morvak_hw_oscilloscope_set_record_length(h, RECORD);
    morvak_hw_oscilloscope_trigger_set_timeout(h, 0.001);
    for (uint16_t ch = 0; ch < CHANNELS; ++ch) {
        morvak_hw_oscilloscope_channel_set_enabled(h, ch, ch % 4 == 0);
        morvak_hw_oscilloscope_channel_set_range(h, ch, 2.0);
        morvak_hw_oscilloscope_channel_trigger_set_enabled(h, ch, 0);
    }
}

/* The measured block: the three units' CH1 records show the one signal at the same samples. */
static void check_records_agree(uint32_t h)
{
    static float data[3][RECORD];
    float* buffers[CHANNELS] = {NULL};
    for (int k = 0; k < 3; ++k)
        buffers[4 * k] = data[k];
    CHECK(wait_ready(h));
    CHECK(morvak_hw_oscilloscope_get_data(h, buffers, CHANNELS, 0, RECORD) == RECORD);
    float largest = 0.0f, peak = 0.0f;
    for (int i = 0; i < RECORD; ++i) {
        for (int k = 1; k < 3; ++k) {
            const float d = fabsf(data[0][i] - data[k][i]);
            largest = d > largest ? d : largest;
        }
        peak = fabsf(data[0][i]) > peak ? fabsf(data[0][i]) : peak;
    }
    CHECK(largest < 0.05f); /* a few 8-bit codes of the 2 V range */
    CHECK(peak > 0.7f);     /* the sine itself, not an empty record */
}

int main(void)
{
    uint32_t entry, h = 0, serials[4];

    if (!dropin_found())
        return 1;

    morvak_hw_init();
    for (uint32_t s = FIRST; s <= LAST; ++s)
        CHECK(listed(s) != 0);
    morvak_hw_devicelist_update();
    entry = morvak_hw_devicelist_get_item_by_serial_number(COMBINED);
    CHECK(entry != 0);
    if (entry) {
        CHECK(morvak_hw_devicelistitem_get_contained_serial_numbers(entry, serials, 4) == 3);
        CHECK(serials[0] == FIRST && serials[1] == FIRST + 1 && serials[2] == LAST);
        h = morvak_hw_devicelistitem_open_oscilloscope(entry);
        morvak_hw_object_close(entry);
    }
    CHECK(h != 0);
    if (h) {
        CHECK(morvak_hw_oscilloscope_get_channel_count(h) == CHANNELS);
        /* The first start has no recorded rate; the second synchronises first. */
        setup_block(h, 1e6);
        CHECK(morvak_hw_oscilloscope_start(h));
        check_records_agree(h);
        CHECK(morvak_hw_oscilloscope_start(h));
        check_records_agree(h);

        /* A new rate needs a synchronisation, which the last unit never completes. */
        CHECK(set_fault(LAST, "sync=never") == MORVAK_USBSIM_OK);
        setup_block(h, 2e6);
        const double started = now_seconds();
        CHECK(!morvak_hw_oscilloscope_start(h));
        CHECK_STATUS(MORVAK_HW_STATUS_SYNCHRONIZATION_FAILED);
        CHECK(now_seconds() - started < 2.5);

        CHECK(set_fault(LAST, "sync=ready") == MORVAK_USBSIM_OK);
        CHECK(morvak_hw_oscilloscope_start(h));
        check_records_agree(h);
        morvak_hw_object_close(h);
    }

    morvak_hw_fini();
    printf("%d checks, %d failures\n", checks, failures);
    return failures != 0;
}
