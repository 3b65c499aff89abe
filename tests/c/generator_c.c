/* The generator family through the public header, compiled as C, over generators on fake
 * hardware (full capabilities: ranges 0.12/1.2/12 V, +/-12 V output, 14-bit DAC, 1 kHz default). */
#include "libmorvakhw.h"

#include "check.h"
#include "fake_generator_handle.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

/* Reads the library's last status afresh wherever it stands, so it has to be evaluated before
   another library call is made. In the checks below && does this: the call on the left runs first,
   then its status is read. Put the other way round, a check would judge the status of the previous
   call. */
#define STATUS morvak_hw_get_last_status()
/* The low seven bits, the signal type mask given to the fake; masks() also opens one with 0, for
   an instrument without types. */
#define ALL_TYPES 0x7Fu

/* The caller owns the handle and closes it. The expected values in each test rest on a newly
   opened generator: sine, 1 V amplitude, 1000 Hz, continuous mode, output offset 0. */
static uint32_t open_all(void)
{
    return morvak_test_open_fake_generator(ALL_TYPES);
}

/* Mask arguments and results: one bit set, index in range, the "none" values. */
static void masks(void)
{
    uint32_t h = open_all();
    /* The order of rows matters. The four refused masks come while sine is still selected, so each
       returns sine, the unchanged type; after the PULSE row a refusal would return PULSE. DC stays
       last because the checks after the loop need it selected. */
    static const struct {
        uint32_t mask;
        int32_t status;
        uint32_t result;
    } types[] = {
        {0, MORVAK_HW_STATUS_INVALID_VALUE, MORVAK_HW_ST_SINE},
        {MORVAK_HW_ST_SINE | MORVAK_HW_ST_SQUARE, MORVAK_HW_STATUS_INVALID_VALUE, MORVAK_HW_ST_SINE},
        {MORVAK_HW_ST_NONE, MORVAK_HW_STATUS_INVALID_VALUE, MORVAK_HW_ST_SINE},
        {0x80000000u, MORVAK_HW_STATUS_INVALID_VALUE, MORVAK_HW_ST_SINE},
        {MORVAK_HW_ST_PULSE, MORVAK_HW_STATUS_SUCCESS, MORVAK_HW_ST_PULSE},
        {MORVAK_HW_ST_DC, MORVAK_HW_STATUS_SUCCESS, MORVAK_HW_ST_DC},
    };
    size_t i;
    for (i = 0; i < sizeof types / sizeof types[0]; ++i) {
        uint32_t result = morvak_hw_generator_set_signal_type(h, types[i].mask);
        CHECK(STATUS == types[i].status);
        CHECK(result == types[i].result);
    }
    /* DC has no frequency modes. */
    CHECK(morvak_hw_generator_get_frequency_mode(h) == 0 && STATUS == MORVAK_HW_STATUS_NOT_SUPPORTED);
    /* On the same DC signal the getter answers 0 and the setter 4; both report NOT_SUPPORTED. */
    CHECK(morvak_hw_generator_set_frequency_mode(h, MORVAK_HW_FM_SIGNAL_FREQUENCY) == 4
          && STATUS == MORVAK_HW_STATUS_NOT_SUPPORTED);
    /* With DC the mask of modes is 1, continuous alone. The two refusals that follow therefore
       return 1, the mode still set, and burst count is an invalid value here although other signal
       types offer it. */
    CHECK(morvak_hw_generator_get_modes(h) == 1
          && morvak_hw_generator_get_mode(h) == MORVAK_HW_GM_CONTINUOUS);
    CHECK(morvak_hw_generator_set_mode(h, MORVAK_HW_GM_NONE) == 1
          && STATUS == MORVAK_HW_STATUS_INVALID_VALUE);
    CHECK(morvak_hw_generator_set_mode(h, MORVAK_HW_GM_BURST_COUNT) == 1
          && STATUS == MORVAK_HW_STATUS_INVALID_VALUE);
    /* The _ex queries go by the type and frequency mode passed in, not by the selected ones: DC is
       still selected, yet arbitrary reports twelve modes (0xFFF). */
    CHECK(morvak_hw_generator_get_modes_ex(h, MORVAK_HW_ST_ARBITRARY, MORVAK_HW_FM_SAMPLE_FREQUENCY)
          == 0xFFF);
    /* 3 has two bits set, and the argument must name a single frequency mode. */
    CHECK(morvak_hw_generator_get_modes_ex(h, MORVAK_HW_ST_SINE, 3) == 0
          && STATUS == MORVAK_HW_STATUS_INVALID_VALUE);
    /* 0 is accepted as the frequency mode here because DC has none to name. */
    CHECK(morvak_hw_generator_get_modes_ex(h, MORVAK_HW_ST_DC, 0) == 1 && STATUS == MORVAK_HW_STATUS_SUCCESS);
    CHECK(morvak_hw_generator_get_frequency_modes_ex(h, MORVAK_HW_ST_ARBITRARY) == 3);
    CHECK(morvak_hw_generator_get_data_raw_type(h) == 0x20); /* 16-bit unsigned */
    CHECK(morvak_hw_generator_get_connector_type(h) == 1);
    morvak_hw_object_close(h);

    /* An instrument without signal types reports the "none" masks. */
    h = morvak_test_open_fake_generator(0);
    CHECK(morvak_hw_generator_get_signal_type(h) == MORVAK_HW_ST_NONE && STATUS == MORVAK_HW_STATUS_SUCCESS);
    CHECK(morvak_hw_generator_get_mode(h) == MORVAK_HW_GM_NONE);
    CHECK(morvak_hw_generator_get_modes(h) == 0);
    /* DC refused a mode with INVALID_VALUE; without signal types there is no mode to choose from
       at all, so even continuous gives NOT_SUPPORTED. */
    CHECK(morvak_hw_generator_set_mode(h, MORVAK_HW_GM_CONTINUOUS) == MORVAK_HW_GM_NONE
          && STATUS == MORVAK_HW_STATUS_NOT_SUPPORTED);
    CHECK(morvak_hw_generator_get_amplitude(h) == 0 && STATUS == MORVAK_HW_STATUS_NOT_SUPPORTED);
    morvak_hw_object_close(h);
}

/* has / has_ex / get / min_max_ex by gate. */
static void gates(void)
{
    uint32_t h = open_all();
    /* -1 is a value neither amplitude limit takes, so the first check of 0 and 12 also shows that
       both were written. */
    double min = -1, max = -1;
    CHECK(morvak_hw_generator_has_amplitude(h) && morvak_hw_generator_has_symmetry(h));
    /* For a has query "no" is a proper answer and leaves SUCCESS. Reading the same missing
       property with get_width below is a failure, NOT_SUPPORTED. */
    CHECK(!morvak_hw_generator_has_width(h) && STATUS == MORVAK_HW_STATUS_SUCCESS);
    CHECK(morvak_hw_generator_has_width_ex(h, MORVAK_HW_ST_PULSE));
    CHECK(!morvak_hw_generator_has_amplitude_ex(h, MORVAK_HW_ST_DC) && STATUS == MORVAK_HW_STATUS_SUCCESS);
    /* Mask 0 names no signal type, so the question itself is invalid, unlike the "no" for DC
       above. */
    CHECK(!morvak_hw_generator_has_phase_ex(h, 0) && STATUS == MORVAK_HW_STATUS_INVALID_VALUE);
    CHECK(morvak_hw_generator_get_width(h) == 0 && STATUS == MORVAK_HW_STATUS_NOT_SUPPORTED);

    morvak_hw_generator_get_amplitude_min_max_ex(h, MORVAK_HW_ST_SQUARE, &min, &max);
    CHECK(STATUS == MORVAK_HW_STATUS_SUCCESS && min == 0 && max == 12);
    morvak_hw_generator_get_amplitude_min_max_ex(h, MORVAK_HW_ST_DC, &min, &max);
    CHECK(STATUS == MORVAK_HW_STATUS_NOT_SUPPORTED);
    morvak_hw_generator_get_offset_min_max_ex(h, MORVAK_HW_ST_DC, NULL, &max); /* a null pointer is skipped */
    CHECK(STATUS == MORVAK_HW_STATUS_SUCCESS && max == 12);
    morvak_hw_generator_get_width_min_max_ex(h, MORVAK_HW_ST_PULSE, NAN, &min, &max);
    CHECK(STATUS == MORVAK_HW_STATUS_INVALID_VALUE);
    morvak_hw_generator_get_width_min_max_ex(h, MORVAK_HW_ST_PULSE, 1e6, &min, &max);
    /* At 1 MHz the period is 1e-6 s. The shortest pulse is 20 ns and the longest leaves 20 ns of
       the period, 980 ns. The maximum is compared with a tolerance because the subtraction may
       round. */
    CHECK(STATUS == MORVAK_HW_STATUS_SUCCESS && min == 2e-8 && fabs(max - (1e-6 - 2e-8)) < 1e-18);
    morvak_hw_generator_get_frequency_min_max_ex(h, MORVAK_HW_FM_SAMPLE_FREQUENCY, MORVAK_HW_ST_SINE, &min,
                                                 &max);
    CHECK(STATUS == MORVAK_HW_STATUS_INVALID_VALUE); /* sine has no sample frequency */
    /* Without _ex the signal type is the selected one, still sine. */
    morvak_hw_generator_get_frequency_min_max(h, MORVAK_HW_FM_SIGNAL_FREQUENCY, &min, &max);
    CHECK(STATUS == MORVAK_HW_STATUS_SUCCESS && min == 0.001 && max == 40e6);

    /* Symmetry has 0.5 as its failure value. */
    morvak_hw_generator_set_signal_type(h, MORVAK_HW_ST_PULSE);
    CHECK(morvak_hw_generator_get_symmetry(h) == 0.5 && STATUS == MORVAK_HW_STATUS_NOT_SUPPORTED);
    CHECK(morvak_hw_generator_verify_symmetry(h, 0.2) == 0.5 && STATUS == MORVAK_HW_STATUS_NOT_SUPPORTED);
    CHECK(morvak_hw_generator_has_edge_time(h));
    CHECK(morvak_hw_generator_get_leading_edge_time(h) == 8e-9);
    morvak_hw_object_close(h);

    /* The failure value is 0.5 even when the handle leads to no generator. */
    CHECK(morvak_hw_generator_get_symmetry(0) == 0.5 && STATUS == MORVAK_HW_STATUS_INVALID_HANDLE);
}

/* verify against set: verify stores nothing; both judge the value the same way. */
static void verify_and_set(void)
{
    uint32_t h = open_all();
    /* The result column is what verify returns. A refused request gives 0 there, while set returns
       the value already stored, so the second loop uses the column only for rows that do not fail. */
    static const struct {
        double request;
        double result;
        int32_t status;
    } amplitudes[] = {
        {2.0, 2.0, MORVAK_HW_STATUS_SUCCESS},
        {20.0, 12.0, MORVAK_HW_STATUS_VALUE_CLIPPED},
        {-1.0, 0.0, MORVAK_HW_STATUS_INVALID_VALUE},
        {NAN, 0.0, MORVAK_HW_STATUS_INVALID_VALUE},
        {INFINITY, 0.0, MORVAK_HW_STATUS_INVALID_VALUE},
    };
    size_t i;
    for (i = 0; i < sizeof amplitudes / sizeof amplitudes[0]; ++i) {
        double result = morvak_hw_generator_verify_amplitude(h, amplitudes[i].request);
        CHECK(STATUS == amplitudes[i].status);
        CHECK(result == amplitudes[i].result);
        /* The default 1 V must survive every row, the accepted ones included. */
        CHECK(morvak_hw_generator_get_amplitude(h) == 1.0);
    }
    for (i = 0; i < sizeof amplitudes / sizeof amplitudes[0]; ++i) {
        /* Read anew for each row, since set moves it: the first row leaves 2, the second clips 20
           to 12, and the three refused rows must then each return 12. */
        double before = morvak_hw_generator_get_amplitude(h);
        double result = morvak_hw_generator_set_amplitude(h, amplitudes[i].request);
        /* Failures have negative status codes. VALUE_CLIPPED is not one of them: the clipped value
           is stored and returned. */
        int failed = amplitudes[i].status < 0;
        CHECK(STATUS == amplitudes[i].status);
        CHECK(result == (failed ? before : amplitudes[i].result));
        CHECK(morvak_hw_generator_get_amplitude(h) == result);
    }

    /* Frequency 0 and non-finite values are refused; the current value is returned. */
    CHECK(morvak_hw_generator_set_frequency(h, 0) == 1000 && STATUS == MORVAK_HW_STATUS_INVALID_VALUE);
    CHECK(morvak_hw_generator_set_frequency(h, NAN) == 1000 && STATUS == MORVAK_HW_STATUS_INVALID_VALUE);
    CHECK(morvak_hw_generator_set_frequency(h, 1e9) == 40e6 && STATUS == MORVAK_HW_STATUS_VALUE_CLIPPED);
    /* A refused verify returns 0, not the 40 MHz now stored. */
    CHECK(morvak_hw_generator_verify_frequency(h, -INFINITY) == 0
          && STATUS == MORVAK_HW_STATUS_INVALID_VALUE);
    /* The limit comes from the arguments: 240 MHz for arbitrary in sample frequency mode, though
       the selected sine stops at 40 MHz. */
    CHECK(morvak_hw_generator_verify_frequency_ex(h, 5e8, MORVAK_HW_FM_SAMPLE_FREQUENCY,
                                                  MORVAK_HW_ST_ARBITRARY, 1000, 0)
              == 240e6
          && STATUS == MORVAK_HW_STATUS_VALUE_CLIPPED);
    CHECK(morvak_hw_generator_set_offset(h, INFINITY) == 0 && STATUS == MORVAK_HW_STATUS_INVALID_VALUE);
    CHECK(morvak_hw_generator_verify_phase(h, NAN) == 0 && STATUS == MORVAK_HW_STATUS_INVALID_VALUE);
    CHECK(morvak_hw_generator_set_phase(h, 0.25) == 0.25 && STATUS == MORVAK_HW_STATUS_SUCCESS);
    CHECK(morvak_hw_generator_verify_offset_ex(h, 0, MORVAK_HW_ST_SINE, 13, 0) == 0
          && STATUS == MORVAK_HW_STATUS_INVALID_VALUE); /* amplitude above its maximum */
    /* Range 0 holds 0.12 V; the limits of the value rule follow the current auto ranging (12 V). */
    CHECK(morvak_hw_generator_verify_amplitude_ex(h, 5, MORVAK_HW_ST_SINE, 0, 0, 0) == 0.12
          && STATUS == MORVAK_HW_STATUS_VALUE_MODIFIED);
    /* 0xFFFFFFFF in the place of the range index picks none of the three ranges, so the 0.12 V
       limit of the check above does not apply. */
    CHECK(morvak_hw_generator_verify_amplitude_ex(h, 5, MORVAK_HW_ST_SINE, 0xFFFFFFFFu, 10, 0) == 2
          && STATUS == MORVAK_HW_STATUS_VALUE_MODIFIED); /* offset 10 leaves 2 V below the 12 V limit */

    /* Ranges: a short list gets what fits, the count is always the full one. */
    {
        /* The zeros show which entries were written: with room for one, the second must stay 0. */
        double ranges[3] = {0, 0, 0};
        CHECK(morvak_hw_generator_get_amplitude_ranges(h, ranges, 1) == 3);
        CHECK(ranges[0] == 0.12 && ranges[1] == 0);
        /* A null list of length 0 asks for the count alone. */
        CHECK(morvak_hw_generator_get_amplitude_ranges(h, NULL, 0) == 3);
        /* A request between two ranges goes up to the one that holds it: 5 gives 12, not the
           nearer 1.2. Above the largest, 50 is clipped to 12, and 0 is refused with the range left
           at 12. */
        CHECK(morvak_hw_generator_set_amplitude_range(h, 5) == 12
              && STATUS == MORVAK_HW_STATUS_VALUE_MODIFIED);
        CHECK(morvak_hw_generator_set_amplitude_range(h, 50) == 12
              && STATUS == MORVAK_HW_STATUS_VALUE_CLIPPED);
        CHECK(morvak_hw_generator_set_amplitude_range(h, 0) == 12
              && STATUS == MORVAK_HW_STATUS_INVALID_VALUE);
        /* Choosing a range has switched auto ranging off. */
        CHECK(!morvak_hw_generator_get_amplitude_auto_ranging(h));
        /* Any nonzero byte means on; 0x80 would be lost if only the lowest bit were looked at. */
        CHECK(morvak_hw_generator_set_amplitude_auto_ranging(h, 0x80) && STATUS == MORVAK_HW_STATUS_SUCCESS);
    }

    /* Counts. */
    CHECK(morvak_hw_generator_get_burst_count(h) == 0 && STATUS == MORVAK_HW_STATUS_NOT_SUPPORTED);
    morvak_hw_generator_set_mode(h, MORVAK_HW_GM_BURST_COUNT);
    CHECK(morvak_hw_generator_set_burst_count(h, 0) == 1 && STATUS == MORVAK_HW_STATUS_INVALID_VALUE);
    /* 2^40 has its low 32 bits clear, so cutting it to 32 bits would give 0. It has to be clipped
       to 2^32 - 1 instead. */
    CHECK(morvak_hw_generator_set_burst_count(h, 1ull << 40) == 0xFFFFFFFFu
          && STATUS == MORVAK_HW_STATUS_VALUE_CLIPPED);
    CHECK(morvak_hw_generator_set_burst_count(h, 3) == 3 && STATUS == MORVAK_HW_STATUS_SUCCESS);
    /* The value is judged before the support: 0 is invalid even though this mode has no segment
       count, while the valid 4 below gets NOT_SUPPORTED. */
    CHECK(morvak_hw_generator_verify_burst_segment_count(h, 0) == 0
          && STATUS == MORVAK_HW_STATUS_INVALID_VALUE);
    CHECK(morvak_hw_generator_verify_burst_segment_count(h, 4) == 0
          && STATUS == MORVAK_HW_STATUS_NOT_SUPPORTED);
    /* Everything the answer depends on is passed in, so the selected sine does not matter. With
       1000 samples of data 7 becomes 8; the same request with a data length of 0 is refused. */
    CHECK(morvak_hw_generator_verify_burst_segment_count_ex(h, 7, 0x400, MORVAK_HW_ST_ARBITRARY,
                                                            MORVAK_HW_FM_SAMPLE_FREQUENCY, 1e6, 1000)
              == 8
          && STATUS == MORVAK_HW_STATUS_VALUE_MODIFIED);
    CHECK(morvak_hw_generator_verify_burst_segment_count_ex(h, 7, 0x400, MORVAK_HW_ST_ARBITRARY,
                                                            MORVAK_HW_FM_SAMPLE_FREQUENCY, 1e6, 0)
              == 0
          && STATUS == MORVAK_HW_STATUS_INVALID_VALUE);
    CHECK(morvak_hw_generator_verify_data_length_ex(h, 0, MORVAK_HW_ST_ARBITRARY) == 0
          && STATUS == MORVAK_HW_STATUS_INVALID_VALUE);
    /* 67108864 is 2^26 samples. */
    CHECK(morvak_hw_generator_verify_data_length_ex(h, 1ull << 40, MORVAK_HW_ST_ARBITRARY) == 67108864
          && STATUS == MORVAK_HW_STATUS_VALUE_CLIPPED);
    morvak_hw_object_close(h);
}

/* Waveform uploads: pointer/count pairs, non-finite samples, clearing. */
static void waveforms(void)
{
    uint32_t h = open_all();
    static const float wave[4] = {0, 1, -1, 0.5f};
    /* The NAN sits in the middle, so a look at the first or last sample alone would miss it. */
    const float bad[3] = {0, NAN, 1};
    CHECK(!morvak_hw_generator_has_data(h));
    /* Sine is selected and takes no data; the _ex call below names arbitrary and is accepted while
       sine stays selected. */
    morvak_hw_generator_set_data(h, wave, 4);
    CHECK(STATUS == MORVAK_HW_STATUS_NOT_SUPPORTED);
    morvak_hw_generator_set_data_ex(h, wave, 4, MORVAK_HW_ST_ARBITRARY);
    CHECK(STATUS == MORVAK_HW_STATUS_SUCCESS);
    CHECK(morvak_test_fake_generator_call_count(h, "setData") == 0); /* stored, not played */

    morvak_hw_generator_set_signal_type(h, MORVAK_HW_ST_ARBITRARY);
    CHECK(morvak_hw_generator_get_data_length(h) == 4);
    /* Pointer and count must agree: null with 5 samples and a pointer with 0 are both refused.
       Null with 0, further down, is the request to clear. */
    morvak_hw_generator_set_data(h, NULL, 5);
    CHECK(STATUS == MORVAK_HW_STATUS_INVALID_VALUE);
    morvak_hw_generator_set_data(h, wave, 0);
    CHECK(STATUS == MORVAK_HW_STATUS_INVALID_VALUE);
    morvak_hw_generator_set_data(h, bad, 3);
    CHECK(STATUS == MORVAK_HW_STATUS_INVALID_VALUE);
    /* Three refused uploads have left the four stored samples in place. */
    CHECK(morvak_hw_generator_get_data_length(h) == 4);
    morvak_hw_generator_set_data(h, NULL, 0);
    CHECK(STATUS == MORVAK_HW_STATUS_SUCCESS);
    /* A cleared waveform reports a length of 1, not 0. */
    CHECK(morvak_hw_generator_get_data_length(h) == 1);
    {
        /* The element type matches the raw type that masks() checks, 16-bit unsigned; the count is
           in samples, not bytes. */
        const uint16_t raw[2] = {0x8000, 0xFFFF};
        morvak_hw_generator_set_data_raw(h, raw, 2);
        CHECK(STATUS == MORVAK_HW_STATUS_SUCCESS && morvak_hw_generator_get_data_length(h) == 2);
        /* The type passed in decides here too: sine is refused although arbitrary is selected. */
        morvak_hw_generator_set_data_raw_ex(h, raw, 2, MORVAK_HW_ST_SINE);
        CHECK(STATUS == MORVAK_HW_STATUS_NOT_SUPPORTED);
    }
    /* Counted since the handle was opened: 0 while sine was selected, two after the switch to
       arbitrary and the calls that followed. */
    CHECK(morvak_test_fake_generator_call_count(h, "setData") == 2);
    morvak_hw_object_close(h);
}

/* State: start, stop, status, controllable, bool bytes. */
static void state(void)
{
    uint32_t h = open_all();
    CHECK(morvak_hw_generator_get_status(h) == 1 && STATUS == MORVAK_HW_STATUS_SUCCESS);
    /* Starting a running generator succeeds and reaches the hardware again, hence the two calls
       counted below. */
    CHECK(morvak_hw_generator_start(h) && morvak_hw_generator_start(h));
    CHECK(morvak_test_fake_generator_call_count(h, "start") == 2);
    CHECK(morvak_hw_generator_get_status(h) == 0 && STATUS == MORVAK_HW_STATUS_NOT_SUPPORTED);
    /* The fake's number is not passed on as it is: 2 comes out as 4, which is 1 << 2, and 40, a
       shift too far for 32 bits, comes out as 0. */
    morvak_test_fake_generator_set_status(h, 2);
    CHECK(morvak_hw_generator_get_status(h) == 4 && STATUS == MORVAK_HW_STATUS_SUCCESS);
    morvak_test_fake_generator_set_status(h, 40);
    CHECK(morvak_hw_generator_get_status(h) == 0);
    CHECK(morvak_hw_generator_stop(h) && !morvak_hw_generator_is_running(h));

    morvak_hw_generator_set_mode(h, 4); /* a triggered mode */
    CHECK(!morvak_hw_generator_start(h) && STATUS == MORVAK_HW_STATUS_NO_TRIGGER_ENABLED);
    /* Back to continuous, so that the refused start further down can only be due to the lost
       control, not to a missing trigger. */
    morvak_hw_generator_set_mode(h, MORVAK_HW_GM_CONTINUOUS);

    CHECK(morvak_hw_generator_set_output_enable(h, 2) && STATUS == MORVAK_HW_STATUS_SUCCESS);
    CHECK(morvak_hw_generator_get_output_enable(h));
    CHECK(morvak_hw_generator_set_output_invert(h, 0x80) && morvak_hw_generator_get_output_invert(h));

    /* Without control each setter returns the value still in force: 1 V, sine, output on. */
    morvak_test_fake_generator_set_controllable(h, 0);
    CHECK(!morvak_hw_generator_is_controllable(h));
    CHECK(morvak_hw_generator_set_amplitude(h, 3) == 1 && STATUS == MORVAK_HW_STATUS_NOT_CONTROLLABLE);
    CHECK(morvak_hw_generator_set_signal_type(h, MORVAK_HW_ST_SQUARE) == MORVAK_HW_ST_SINE
          && STATUS == MORVAK_HW_STATUS_NOT_CONTROLLABLE);
    CHECK(!morvak_hw_generator_start(h) && STATUS == MORVAK_HW_STATUS_NOT_CONTROLLABLE);
    CHECK(!morvak_hw_generator_stop(h) && STATUS == MORVAK_HW_STATUS_NOT_CONTROLLABLE);
    /* The true result is the output's state, still enabled, not a sign of success. Once control is
       back the same call returns 0, the new state. */
    CHECK(morvak_hw_generator_set_output_enable(h, 0) && STATUS == MORVAK_HW_STATUS_NOT_CONTROLLABLE);
    morvak_test_fake_generator_set_controllable(h, 1);
    CHECK(!morvak_hw_generator_set_output_enable(h, 0) && STATUS == MORVAK_HW_STATUS_SUCCESS);
    morvak_hw_object_close(h);

    /* The handle was closed just above, and a closed handle must be refused. */
    CHECK(!morvak_hw_generator_start(h) && STATUS == MORVAK_HW_STATUS_INVALID_HANDLE);
}

int main(void)
{
    /* This has to run before morvak_hw_init(): the missing library is reported ahead of any
       judgement of the handle. */
    CHECK(!morvak_hw_generator_is_running(1) && STATUS == MORVAK_HW_STATUS_LIBRARY_NOT_INITIALIZED);
    morvak_hw_init();
    masks();
    gates();
    verify_and_set();
    waveforms();
    state();
    /* Each test has closed its own handles by now. */
    morvak_hw_fini();
    printf("%d checks, %d failures\n", checks, failures);
    /* The count itself is not returned, since an exit status keeps only its low 8 bits and 256
       failures would read as 0. */
    return failures == 0 ? 0 : 1;
}
