/* A wireless combination of a QJ3 (the master: the block triggers on its CH1) and a QJ6 through the
 * drop-in (MORVAK_USB_SIM=qj3:27100+wtm+ch1=<signal>,qj6:27101+wtm+ch1=<the same signal>), with
 * pre-samples valid on: blocks of 10,000 samples, half before the trigger, at the rate given (1 MS/s
 * without one). A 200 Hz triangle gives the QJ3 an edge every 5 ms. The QJ6 takes the radio's
 * trigger once its memory holds what its packet asks for before a trigger; armed before the master,
 * which itself waits for its pre-trigger samples and whose edge the radio brings 500 us later, it
 * always holds them here. So every block ends with both CH1 records of the one signal aligned
 * within a sample, or is lost (aborted, no data) only where the host cannot align what the slave
 * holds; none is delivered misaligned, and none is lost for an edge the slave dropped. */
#include "check.h"
#include "dropin.h"
#include "libmorvakhw.h"
#include "morvak_usbsim.h"
#include "road.h"

#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>

enum { MASTER = 27100, SLAVE = 27101, LENGTH = 10000, LIMIT = 400, BLOCKS = 12 };

static atomic_int aborted;

static void count_abort(void* data, uint32_t event, uint32_t value)
{
    (void)data;
    (void)value;
    if (event == MORVAK_HW_EVENT_MEASUREMENT_ABORTED)
        atomic_fetch_add(&aborted, 1);
}

/* Data ready (1), the block aborted (0), or neither within about five seconds (-1). */
static int outcome(uint32_t h)
{
    for (int i = 0; i < 5000; ++i) {
        if (morvak_hw_oscilloscope_is_data_ready(h))
            return 1;
        if (atomic_load(&aborted) > 0)
            return 0;
        pause_ms(1);
    }
    return -1;
}

int main(int argc, char** argv)
{
    static float first[LENGTH], second[LENGTH];
    float* buffers[8] = {first};
    uint32_t handles[2];
    int aligned = 0, lost = 0;

    atomic_init(&aborted, 0);
    if (!dropin_start())
        return 1;
    handles[0] = open_listed(MASTER);
    handles[1] = open_listed(SLAVE);
    CHECK(handles[0] != 0 && handles[1] != 0);
    const uint32_t h
        = handles[0] && handles[1] ? morvak_hw_devicelist_create_and_open_combined_device(handles, 2) : 0;
    CHECK(h != 0);
    morvak_hw_object_close(handles[0]);
    morvak_hw_object_close(handles[1]);
    if (!h) {
        morvak_hw_fini();
        return 1;
    }
    morvak_hw_object_set_event_callback(h, count_abort, NULL);
    const uint16_t channels = morvak_hw_oscilloscope_get_channel_count(h);
    const uint16_t other = 4; /* the QJ6's CH1 follows the QJ3's four channels */
    CHECK(channels == 6);
    buffers[other] = second;

    morvak_hw_oscilloscope_set_measure_mode(h, 2);
    CHECK(morvak_hw_oscilloscope_set_resolution(h, 14) == 14);
    morvak_hw_oscilloscope_set_sample_rate(h, argc > 1 ? atof(argv[1]) : 1e6);
    morvak_hw_oscilloscope_set_record_length(h, LENGTH);
    morvak_hw_oscilloscope_set_pre_sample_ratio(h, 0.5);
    CHECK(morvak_hw_oscilloscope_has_presamples_valid(h));
    CHECK(morvak_hw_oscilloscope_set_presamples_valid(h, 1));
    morvak_hw_oscilloscope_trigger_set_timeout(h, 0.1);
    for (uint16_t c = 0; c < channels; ++c) {
        morvak_hw_oscilloscope_channel_set_enabled(h, c, c == 0 || c == other);
        morvak_hw_oscilloscope_channel_set_range(h, c, 2.0);
        morvak_hw_oscilloscope_channel_trigger_set_enabled(h, c, c == 0);
    }
    morvak_hw_oscilloscope_channel_trigger_set_kind(h, 0, 1);
    morvak_hw_oscilloscope_channel_trigger_set_level(h, 0, 0, 0.5);

    for (int block = 0; block < BLOCKS; ++block) {
        atomic_store(&aborted, 0);
        CHECK(morvak_hw_oscilloscope_start(h));
        const int result = outcome(h);
        CHECK(result >= 0);
        if (result <= 0) {
            ++lost;
            morvak_hw_oscilloscope_stop(h);
            continue;
        }
        CHECK(morvak_hw_oscilloscope_get_data(h, buffers, channels, 0, LENGTH) == LENGTH);
        const int lag = best_shift(second, first, LENGTH, LIMIT);
        fprintf(stderr, "block %d: the QJ6 record lies %d samples off the QJ3's\n", block, lag);
        CHECK(lag >= -1 && lag <= 1);
        aligned += lag >= -1 && lag <= 1;
    }
    fprintf(stderr, "%d blocks aligned, %d lost\n", aligned, lost);
    /* The host aligns a record that holds what the slave's packet asked for. */
    CHECK(lost == 0);

    morvak_hw_object_set_event_callback(h, NULL, NULL);
    morvak_hw_object_close(h);
    morvak_hw_fini();
    printf("%d checks, %d failures\n", checks, failures);
    return failures != 0;
}
