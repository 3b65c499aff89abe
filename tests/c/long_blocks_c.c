/* Long blocks through the header, on the simulator's drop-in libmorvak-usb.so with the library's
 * own product table: every row's instrument, plugged at run time with a DC level on each of its
 * first two inputs, measures blocks of a read piece's length less one and one more (the library
 * reads a block in volts in pieces of 256 KiB of raw words) and a long block (the record-length
 * maximum, at most half a million samples or half a second of samples), each once in
 * volts and once in raw codes. Every read gives the whole block; every volt is the channel's
 * level; every raw code lies within a few codes of the channel's mean code, which converted by the
 * channel's zero and maximum codes gives the volts' mean. */
#define _POSIX_C_SOURCE 200809L
#include "dropin.h"
#include "morvak_usbsim.h"
#include "road.h"

#include <dlfcn.h>
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>

static const char* const tokens[]
    = {"qp2",   "qp2alt",     "qj2",         "qj9",        "qj9d",       "qw9d", "rqb6009dw",
       "qj6",   "qw6",        "7860-80",     "qj3",        "qw3",        "qj3d", "qw3d",
       "qt960", "rqb370009d", "rqb370009dw", "rqb306009d", "rqb306009dw"};
/* The long block: the C++ driver suite reads a million samples; here half as many keep the run
 * over every row short under ASan. */
enum {
    ROW_COUNT = sizeof tokens / sizeof tokens[0],
    FIRST_SERIAL = 58100,
    PIECE_BYTES = 256 * 1024,
    LONGEST = 500000
};

/* The DC level of the first and second input, and how far the simulated boards' volts may lie
 * from it (they do not apply the units' gain calibration the drivers read). */
static const double LEVELS[2] = {0.5, -0.3};
static const double LEVEL_TOLERANCE = 0.05;
static const double RANGE = 2.0;

static uint64_t raw_size(uint32_t type)
{
    static const uint64_t sizes[] = {0, 1, 2, 4, 8, 1, 2, 4, 8, 4, 8};
    return type < sizeof sizes / sizeof sizes[0] ? sizes[type] : 0;
}

/* Raw sample i of an integer raw type as a number. */
static double raw_code(const void* words, uint32_t type, uint64_t i)
{
    switch (type) {
    case 1:
        return ((const int8_t*)words)[i];
    case 2:
        return ((const int16_t*)words)[i];
    case 3:
        return ((const int32_t*)words)[i];
    case 5:
        return ((const uint8_t*)words)[i];
    case 6:
        return ((const uint16_t*)words)[i];
    case 7:
        return ((const uint32_t*)words)[i];
    default:
        return NAN;
    }
}

static bool measure(uint32_t scope)
{
    if (!morvak_hw_oscilloscope_start(scope))
        return false;
    return wait_ready(scope) != 0;
}

static void blocks_of(const char* token, uint32_t scope)
{
    const uint16_t n = morvak_hw_oscilloscope_get_channel_count(scope) < 2 ? 1 : 2;
    morvak_hw_oscilloscope_set_measure_mode(scope, 2);
    morvak_hw_oscilloscope_set_sample_rate(scope, 1e7);
    morvak_hw_oscilloscope_trigger_set_timeout(scope, 0.0);
    for (uint16_t c = 0; c < morvak_hw_oscilloscope_get_channel_count(scope); ++c) {
        morvak_hw_oscilloscope_channel_set_enabled(scope, c, c < n);
        morvak_hw_oscilloscope_channel_trigger_set_enabled(scope, c, 0);
        if (c < n)
            morvak_hw_oscilloscope_channel_set_range(scope, c, RANGE);
    }
    /* The raw types are the instrument's once it measured with these settings. */
    morvak_hw_oscilloscope_set_record_length(scope, 1000);
    CHECK(measure(scope));
    uint64_t word_bytes = 0;
    uint32_t types[2] = {0, 0};
    for (uint16_t c = 0; c < n; ++c) {
        /* The export answers a mask: bit t - 1 for raw type t. */
        const uint32_t mask = morvak_hw_oscilloscope_channel_get_data_raw_type(scope, c);
        for (uint32_t t = 1; t <= 10; ++t)
            if (mask == 1u << (t - 1))
                types[c] = t;
        word_bytes += raw_size(types[c]);
    }
    CHECK(word_bytes > 0);
    if (word_bytes == 0)
        return;
    const uint64_t piece = PIECE_BYTES / word_bytes;
    /* The boards record in real time: the long block lasts at most half a second. */
    const double rate = morvak_hw_oscilloscope_get_sample_rate(scope);
    uint64_t longest = (uint64_t)(rate / 2);
    longest = longest < piece + 2 ? piece + 2 : longest > LONGEST ? LONGEST : longest;
    const uint64_t asked[] = {piece - 1, piece + 1, longest};
    for (size_t k = 0; k < sizeof asked / sizeof asked[0]; ++k) {
        const uint64_t length = morvak_hw_oscilloscope_set_record_length(scope, asked[k]);
        fprintf(stderr, "%s: %llu samples of %u channel(s)\n", token, (unsigned long long)length, n);
        CHECK(length == asked[k] || k == 2);
        float* volts[2] = {NULL, NULL};
        void* raw[2] = {NULL, NULL};
        for (uint16_t c = 0; c < n; ++c) {
            volts[c] = malloc(length * sizeof(float));
            raw[c] = malloc(length * raw_size(types[c]));
        }
        CHECK(measure(scope));
        CHECK(morvak_hw_oscilloscope_get_data(scope, volts, n, 0, length) == length);
        CHECK_STATUS(MORVAK_HW_STATUS_SUCCESS);
        CHECK(measure(scope));
        CHECK(morvak_hw_oscilloscope_get_data_raw(scope, raw, n, 0, length) == length);
        CHECK_STATUS(MORVAK_HW_STATUS_SUCCESS);
        for (uint16_t c = 0; c < n; ++c) {
            const double zero = (double)morvak_hw_oscilloscope_channel_get_data_raw_value_zero(scope, c);
            const double top = (double)morvak_hw_oscilloscope_channel_get_data_raw_value_max(scope, c)
                + (morvak_hw_oscilloscope_channel_is_range_max_reachable(scope, c) ? 0.0 : 1.0);
            const double code_volts = RANGE / (top - zero);
            double volt_sum = 0.0, code_sum = 0.0;
            uint64_t off_level = 0;
            for (uint64_t i = 0; i < length; ++i) {
                volt_sum += volts[c][i];
                code_sum += raw_code(raw[c], types[c], i);
                if (!(fabs(volts[c][i] - LEVELS[c]) <= LEVEL_TOLERANCE))
                    ++off_level;
            }
            const double volt_mean = volt_sum / (double)length, code_mean = code_sum / (double)length;
            uint64_t off_code = 0;
            for (uint64_t i = 0; i < length; ++i)
                if (!(fabs(raw_code(raw[c], types[c], i) - code_mean) <= 3.0))
                    ++off_code;
            fprintf(stderr, "  CH%u: mean %.4f V, mean code %.2f\n", c + 1u, volt_mean, code_mean);
            CHECK(off_level == 0);
            CHECK(off_code == 0);
            CHECK(fabs((code_mean - zero) * code_volts - volt_mean) <= 2.0 * code_volts);
        }
        for (uint16_t c = 0; c < n; ++c) {
            free(volts[c]);
            free(raw[c]);
        }
    }
}

/* With arguments, only the rows of the tokens given (a short run of the drivers whose start raced
 * the previous run's late events, under the thread sanitizer). */
int main(int argc, char** argv)
{
    const char* const* rows = tokens;
    uint32_t row_count = ROW_COUNT;
    if (argc > 1) {
        rows = (const char* const*)(argv + 1);
        row_count = (uint32_t)(argc - 1);
    }
    if (!dropin_start())
        return 1;
    morvak_hw_devicelist_set_usb_hotplug_detect_enabled(0);
    for (uint32_t row = 0; row < row_count; ++row) {
        const uint32_t serial = FIRST_SERIAL + 10 * row;
        char text[128];
        snprintf(text, sizeof text, "%s:%u+ch1=dc:0:0:%.2f+ch2=dc:0:0:%.2f", rows[row], serial, LEVELS[0],
                 LEVELS[1]);
        CHECK(plug(text) == MORVAK_USBSIM_OK);
        const uint32_t item = listed(serial);
        CHECK(item != 0);
        const uint32_t scope = item ? morvak_hw_devicelistitem_open_oscilloscope(item) : 0;
        CHECK(scope != 0);
        morvak_hw_object_close(item);
        if (scope)
            blocks_of(rows[row], scope);
        morvak_hw_object_close(scope);
        CHECK(unplug(serial) == MORVAK_USBSIM_OK);
    }
    morvak_hw_fini();
    printf("%d checks, %d failures\n", checks, failures);
    return failures == 0 ? 0 : 1;
}
