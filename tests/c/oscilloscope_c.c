/* Opening listed instruments and driving an oscilloscope through the public header only: the
 * device list holds entries on fake hardware (test support), everything else is the C API. */
#include "check.h"
#include "fake_device_item.h"
#include "libmorvakhw.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

/* Drives list entries and an oscilloscope on fake hardware through the C API, checking both the
   returned value and the last status. The entry point puts two fake instruments in the device
   list, one offering only an oscilloscope and one only a generator, and the routines look them up
   by serial number. A second plain open of an entry is refused, so each routine closes its
   instrument before the next one opens it again. The last status is shared by the API calls, so a
   status check has to follow directly on the call it judges. */
enum { SCOPE_SERIAL = 5001, GEN_SERIAL = 5002, RECORD = 2100 };

/* Looks the entry up anew at each call and returns a handle that the caller closes. Closing it
   leaves the instrument in the device list, so the next routine finds it again. */
static uint32_t item(uint32_t serial)
{
    return morvak_hw_devicelist_get_item_by_serial_number(serial);
}

/* What the fake measured: sample i of every channel is the unsigned byte i mod 256, with zero at
 * code 0x80 and the range at 0xFF (reachable), so it reads ((i mod 256) - 128) / 127 of the
 * channel's range. True when the first count samples all read so; else names the first that
 * does not. */
static int fake_volts(const char* name, const float* volts, double range, uint32_t count)
{
    uint32_t i;
    for (i = 0; i < count; ++i) {
        /* The mask repeats the pattern every 256 samples. On a 2 V range sample 0 wants -128 * 2 /
           127 = -2.0157 V, just past the range, sample 128 wants 0 V, sample 255 wants 2 V, and
           sample 256 starts over. */
        const double want = ((double)(i & 0xFFu) - 128.0) * range / 127.0;
        /* The comparison is negated so that a NaN sample fails too, since any comparison with NaN
           is false. The tolerance grows with the range because the samples are floats. */
        if (!(fabs(volts[i] - want) <= 1e-5 * range)) {
            fprintf(stderr, "%s sample %u: %.9g V, the fake's pattern gives %.9g V\n", name, (unsigned)i,
                    (double)volts[i], want);
            return 0;
        }
    }
    return 1;
}

/* Opening the same entry: a second plain open is refused; can_open and opened_by follow. */
static void open_rules(void)
{
    const uint32_t entry = item(SCOPE_SERIAL);
    char by[32];
    CHECK(entry != 0);
    CHECK(morvak_hw_devicelistitem_can_open(entry, 1));
    /* Nobody has the entry open, so the returned length is 0. */
    CHECK(morvak_hw_devicelistitem_opened_by(entry, 1, by, sizeof by) == 0);

    const uint32_t a = morvak_hw_devicelistitem_open_oscilloscope(entry);
    CHECK(a != 0 && morvak_hw_get_last_status() == MORVAK_HW_STATUS_SUCCESS);
    CHECK(!morvak_hw_devicelistitem_can_open(entry, 1));
    /* The length is that of "Local" without its terminator, hence 5. */
    CHECK(morvak_hw_devicelistitem_opened_by(entry, 1, by, sizeof by) == 5 && strcmp(by, "Local") == 0);
    /* Compared for equality rather than by mask, so an extra interface bit on the object fails as
       well. */
    CHECK(morvak_hw_object_get_interfaces(a)
          == (MORVAK_HW_INTERFACE_DEVICE | MORVAK_HW_INTERFACE_OSCILLOSCOPE));
    CHECK(morvak_hw_device_get_type(a) == 1);

    /* The refusal while a is open has its own status: UNSUCCESSFUL for an entry in use, against
       INVALID_VALUE below for a type the entry does not offer. */
    CHECK(morvak_hw_devicelistitem_open_oscilloscope(entry) == 0);
    CHECK_STATUS(MORVAK_HW_STATUS_UNSUCCESSFUL);
    /* The entry offers no generator. */
    CHECK(morvak_hw_devicelistitem_open_generator(entry) == 0);
    CHECK_STATUS(MORVAK_HW_STATUS_INVALID_VALUE);
    /* Type 1 is the oscilloscope and 2 the generator. The value 3 has both bits and names no
       single type, so it fails as a type before the entry's offer matters. */
    CHECK(morvak_hw_devicelistitem_open_device(entry, 3) == 0);
    CHECK_STATUS(MORVAK_HW_STATUS_INVALID_DEVICE_TYPE);
    CHECK(morvak_hw_devicelistitem_open_device(entry, 2) == 0);
    CHECK_STATUS(MORVAK_HW_STATUS_INVALID_VALUE);

    /* Closing the instrument releases the entry: it can be opened again and names no opener. */
    morvak_hw_object_close(a);
    CHECK(morvak_hw_devicelistitem_can_open(entry, 1));
    CHECK(morvak_hw_devicelistitem_opened_by(entry, 1, by, sizeof by) == 0);

    /* A new open makes a new object: a different handle than any still open. */
    const uint32_t b = morvak_hw_devicelistitem_open_device(entry, 1);
    CHECK(b != 0);
    const uint32_t gentry = item(GEN_SERIAL);
    const uint32_t g = morvak_hw_devicelistitem_open_generator(gentry);
    /* b is still open here, so the two live objects must have different handles. */
    CHECK(g != 0 && g != b);
    CHECK(morvak_hw_device_get_type(g) == 2);
    CHECK(morvak_hw_object_get_interfaces(g) == (MORVAK_HW_INTERFACE_DEVICE | MORVAK_HW_INTERFACE_GENERATOR));
    CHECK(morvak_hw_devicelistitem_open_generator(gentry) == 0);
    morvak_hw_object_close(g);
    morvak_hw_object_close(b);

    /* Not combined: the contained-device functions are not supported. */
    CHECK(morvak_hw_devicelistitemcombined_get_product_id(entry, SCOPE_SERIAL) == 0);
    CHECK_STATUS(MORVAK_HW_STATUS_NOT_SUPPORTED);
    morvak_hw_object_close(gentry);
    morvak_hw_object_close(entry);
}

/* The road a host takes: settings, start, data ready, read, close. */
static void road(void)
{
    const uint32_t entry = item(SCOPE_SERIAL);
    const uint32_t h = morvak_hw_devicelistitem_open_oscilloscope(entry);
    static float ch1[RECORD], ch2[RECORD];
    static uint8_t raw1[RECORD], raw2[RECORD];
    double ranges[16];
    uint32_t n;
    CHECK(h != 0);

    CHECK(morvak_hw_device_get_serial_number(h) == SCOPE_SERIAL);
    /* A NULL buffer of size 0 asks for the length alone. */
    CHECK(morvak_hw_device_get_name(h, NULL, 0) == strlen("Fake-1"));

    CHECK(morvak_hw_oscilloscope_set_record_length(h, RECORD) == RECORD);
    CHECK_STATUS(MORVAK_HW_STATUS_SUCCESS);
    /* The maximum is asked from the instrument and kept in rate, which the verify checks below use
       as their reference. */
    const double rate
        = morvak_hw_oscilloscope_set_sample_rate(h, morvak_hw_oscilloscope_get_sample_rate_max(h));
    CHECK(rate > 0 && morvak_hw_get_last_status() == MORVAK_HW_STATUS_SUCCESS);

    n = morvak_hw_oscilloscope_channel_get_ranges(h, 0, ranges, 16);
    CHECK(n > 1);
    /* ranges[0] and ranges[n - 1] are two different ranges only when there is more than one; the
       sample checks after the read repeat this guard because they scale by the same entries. */
    if (n > 1) {
        CHECK(morvak_hw_oscilloscope_channel_set_range(h, 0, ranges[0]) == ranges[0]);
        CHECK_STATUS(MORVAK_HW_STATUS_SUCCESS);
        /* The second channel on the largest range, so the two read apart. */
        CHECK(morvak_hw_oscilloscope_channel_set_range(h, 1, ranges[n - 1]) == ranges[n - 1]);
        CHECK_STATUS(MORVAK_HW_STATUS_SUCCESS);
    }
    CHECK(morvak_hw_oscilloscope_channel_set_enabled(h, 0, 1));
    CHECK(morvak_hw_oscilloscope_channel_set_enabled(h, 1, 1));
    if (morvak_hw_oscilloscope_channel_has_trigger(h, 0))
        CHECK(morvak_hw_oscilloscope_channel_trigger_set_enabled(h, 0, 1));
    /* A time-out of -1 means waiting for the trigger without limit; other negative values are
       refused, as hostile() checks with -0.5. */
    CHECK(morvak_hw_oscilloscope_trigger_set_timeout(h, -1) == -1);
    /* With ratio 0 the whole record lies after the trigger. */
    CHECK(morvak_hw_oscilloscope_set_pre_sample_ratio(h, 0) == 0);
    CHECK(morvak_hw_oscilloscope_get_channel_count(h) == 2);
    CHECK(morvak_hw_oscilloscope_get_measure_mode(h) == 2);

    /* A verify stores nothing: twice the maximum comes back as the maximum, modified. */
    CHECK(morvak_hw_oscilloscope_verify_sample_rate(h, 2 * rate) == rate);
    /* A verify reports MODIFIED for a rate above the maximum, where the setter given the same
       excess reports CLIPPED (see hostile()). */
    CHECK_STATUS(MORVAK_HW_STATUS_VALUE_MODIFIED);
    CHECK(morvak_hw_oscilloscope_verify_sample_rate(h, rate / 2) == rate / 2);
    CHECK_STATUS(MORVAK_HW_STATUS_SUCCESS);
    /* Neither verify above has changed the rate in force. */
    CHECK(morvak_hw_oscilloscope_get_sample_rate(h) == rate);
    /* This instrument has a trigger but no trigger delay. */
    CHECK(morvak_hw_oscilloscope_has_trigger(h));
    CHECK(!morvak_hw_oscilloscope_trigger_has_delay(h));
    /* "No delay" is a valid answer, so the status is SUCCESS; only using the missing delay gives
       NOT_SUPPORTED. */
    CHECK_STATUS(MORVAK_HW_STATUS_SUCCESS);
    CHECK(morvak_hw_oscilloscope_trigger_set_delay(h, 0.001) == 0);
    CHECK_STATUS(MORVAK_HW_STATUS_NOT_SUPPORTED);
    CHECK(morvak_hw_oscilloscope_trigger_verify_delay_ex(h, 0.001, 2, rate) == 0);
    CHECK_STATUS(MORVAK_HW_STATUS_NOT_SUPPORTED);

    CHECK(morvak_hw_oscilloscope_start(h));
    /* A second start is refused while the first measurement still runs, and that measurement goes
       on. */
    CHECK(!morvak_hw_oscilloscope_start(h));
    CHECK_STATUS(MORVAK_HW_STATUS_MEASUREMENT_RUNNING);
    CHECK(!morvak_hw_oscilloscope_is_data_ready(h));
    /* Reading before the data is ready yields no samples and UNSUCCESSFUL. */
    CHECK(morvak_hw_oscilloscope_get_data_2ch(h, ch1, ch2, 0, RECORD) == 0);
    CHECK_STATUS(MORVAK_HW_STATUS_UNSUCCESSFUL);

    /* Test support completes the measurement at this point, so the not-ready checks above do not
       race against it. */
    morvak_test_fake_oscilloscope_data_ready(h, RECORD);
    CHECK(morvak_hw_oscilloscope_is_data_ready(h));
    /* Refused reads take no data-ready count. */
    CHECK(morvak_hw_oscilloscope_get_data(h, NULL, 2, 0, RECORD) == 0);
    CHECK_STATUS(MORVAK_HW_STATUS_INVALID_VALUE);
    /* Start index RECORD is one past the last sample, so not even a single sample can be read. */
    CHECK(morvak_hw_oscilloscope_get_data_2ch(h, ch1, ch2, RECORD, 1) == 0);
    CHECK_STATUS(MORVAK_HW_STATUS_UNSUCCESSFUL);
    CHECK(morvak_hw_oscilloscope_is_data_ready(h));

    CHECK(morvak_hw_oscilloscope_get_data_2ch(h, ch1, ch2, 0, RECORD) == RECORD);
    CHECK_STATUS(MORVAK_HW_STATUS_SUCCESS);
    if (n > 1) {
        CHECK(fake_volts("channel 1", ch1, ranges[0], RECORD));
        CHECK(fake_volts("channel 2", ch2, ranges[n - 1], RECORD));
    }
    /* The successful read has used up the data-ready count, unlike the two refused ones. */
    CHECK(!morvak_hw_oscilloscope_is_data_ready(h));

    /* The same record as raw words: the fake's unsigned bytes as they are. */
    CHECK(morvak_hw_oscilloscope_start(h));
    morvak_test_fake_oscilloscope_data_ready(h, RECORD);
    CHECK(morvak_hw_oscilloscope_get_data_raw_2ch(h, NULL, NULL, 0, RECORD) == 0);
    CHECK_STATUS(MORVAK_HW_STATUS_INVALID_VALUE);
    CHECK(morvak_hw_oscilloscope_is_data_ready(h));
    /* Starting at sample 2000 only 100 of the 2100 samples asked for remain, so the read is
       shortened and says CLIPPED. */
    CHECK(morvak_hw_oscilloscope_get_data_raw_2ch(h, raw1, raw2, RECORD - 100, RECORD) == 100);
    CHECK_STATUS(MORVAK_HW_STATUS_VALUE_CLIPPED);
    /* Sample 2000 holds 2000 mod 256 = 208 and sample 2099 holds 51, which proves that the start
       index was applied on both channels. */
    CHECK(raw1[0] == (uint8_t)(RECORD - 100) && raw2[99] == (uint8_t)(RECORD - 1));
    /* The shortened read counts as a read: it took the data-ready count, so the same record cannot
       be fetched again. */
    CHECK(morvak_hw_oscilloscope_get_data_raw_2ch(h, raw1, raw2, 0, RECORD) == 0);
    CHECK_STATUS(MORVAK_HW_STATUS_UNSUCCESSFUL);

    morvak_hw_object_close(h);
    morvak_hw_object_close(entry);
}

/* Hostile doubles, channel numbers and trigger-input ids. */
static void hostile(void)
{
    const uint32_t entry = item(SCOPE_SERIAL);
    const uint32_t h = morvak_hw_devicelistitem_open_oscilloscope(entry);
    const double bad[] = {NAN, INFINITY, -INFINITY};
    unsigned i;
    for (i = 0; i < sizeof bad / sizeof bad[0]; ++i) {
        /* Read before each attempt, because a refused setter must return the value still in force. */
        const double rate = morvak_hw_oscilloscope_get_sample_rate(h);
        CHECK(morvak_hw_oscilloscope_set_sample_rate(h, bad[i]) == rate);
        CHECK_STATUS(MORVAK_HW_STATUS_INVALID_VALUE);
        morvak_hw_oscilloscope_set_pre_sample_ratio(h, bad[i]);
        CHECK_STATUS(MORVAK_HW_STATUS_INVALID_VALUE);
        morvak_hw_oscilloscope_trigger_set_timeout(h, bad[i]);
        CHECK_STATUS(MORVAK_HW_STATUS_INVALID_VALUE);
        morvak_hw_oscilloscope_channel_set_range(h, 0, bad[i]);
        CHECK_STATUS(MORVAK_HW_STATUS_INVALID_VALUE);
        /* A verify has no stored value to fall back on and returns 0 for a number that is not
           finite. */
        CHECK(morvak_hw_oscilloscope_verify_sample_rate(h, bad[i]) == 0);
        CHECK_STATUS(MORVAK_HW_STATUS_INVALID_VALUE);
        CHECK(morvak_hw_oscilloscope_trigger_verify_timeout(h, bad[i]) == 0);
        CHECK_STATUS(MORVAK_HW_STATUS_INVALID_VALUE);
    }
    CHECK(morvak_hw_oscilloscope_set_record_length(h, 0) != 0);
    CHECK_STATUS(MORVAK_HW_STATUS_INVALID_VALUE);
    morvak_hw_oscilloscope_trigger_set_timeout(h, -0.5);
    CHECK_STATUS(MORVAK_HW_STATUS_INVALID_VALUE);
    morvak_hw_oscilloscope_set_sample_rate(h, 2 * morvak_hw_oscilloscope_get_sample_rate_max(h));
    CHECK_STATUS(MORVAK_HW_STATUS_VALUE_CLIPPED);

    /* Measure mode masks with 0 and 2 bits. */
    CHECK(morvak_hw_oscilloscope_set_measure_mode(h, 0) == 2);
    CHECK_STATUS(MORVAK_HW_STATUS_INVALID_VALUE);
    CHECK(morvak_hw_oscilloscope_set_measure_mode(h, 3) == 2);
    CHECK_STATUS(MORVAK_HW_STATUS_INVALID_VALUE);

    /* The instrument has two channels, so index 2 is the first one past the end. */
    CHECK(!morvak_hw_oscilloscope_channel_set_enabled(h, 2, 1));
    CHECK_STATUS(MORVAK_HW_STATUS_INVALID_CHANNEL);
    /* Coupling masks with 0 and 2 bits and past the last index. */
    {
        const uint64_t before = morvak_hw_oscilloscope_channel_get_coupling(h, 0);
        const uint64_t masks[] = {0, 3, 1ull << 5};
        for (i = 0; i < 3; ++i) {
            CHECK(morvak_hw_oscilloscope_channel_set_coupling(h, 0, masks[i]) == before);
            CHECK_STATUS(MORVAK_HW_STATUS_INVALID_VALUE);
        }
    }

    CHECK(morvak_hw_device_trigger_get_input_index_by_id(h, 0) == MORVAK_HW_TRIGGERIO_INDEX_INVALID);
    CHECK_STATUS(MORVAK_HW_STATUS_INVALID_VALUE);
    /* An id that no input has is a question answered with "no index", so the status stays SUCCESS;
       id 0 above is itself an invalid argument. */
    CHECK(morvak_hw_device_trigger_get_input_index_by_id(h, 0xDEAD) == MORVAK_HW_TRIGGERIO_INDEX_INVALID);
    CHECK_STATUS(MORVAK_HW_STATUS_SUCCESS);
    /* The count used as an index is the first input past the end. */
    CHECK(!morvak_hw_device_trigger_input_set_enabled(h, morvak_hw_device_trigger_get_input_count(h), 1));
    CHECK_STATUS(MORVAK_HW_STATUS_INVALID_INPUT);

    /* Closed and unknown handles. */
    morvak_hw_object_close(h);
    CHECK(!morvak_hw_oscilloscope_is_data_ready(h));
    CHECK_STATUS(MORVAK_HW_STATUS_INVALID_HANDLE);
    /* The entry is still open, but it is a list entry and not an oscilloscope, so its handle is
       invalid for this call. */
    CHECK(morvak_hw_oscilloscope_channel_get_range(entry, 0) == 0);
    CHECK_STATUS(MORVAK_HW_STATUS_INVALID_HANDLE);
    CHECK(morvak_hw_devicelistitem_open_oscilloscope(0) == 0);
    CHECK_STATUS(MORVAK_HW_STATUS_INVALID_HANDLE);
    morvak_hw_object_close(entry);
}

/* The channel trigger through the header: kind, level mode, level and hysteresis. */
static void channel_trigger(void)
{
    const uint32_t entry = item(SCOPE_SERIAL);
    const uint32_t h = morvak_hw_devicelistitem_open_oscilloscope(entry);
    CHECK(h != 0);
    CHECK(morvak_hw_oscilloscope_get_channel_count(h) == 2);
    CHECK(morvak_hw_oscilloscope_channel_has_trigger(h, 0));

    CHECK(morvak_hw_oscilloscope_channel_trigger_set_kind(h, 0, 1u << 1) == 1u << 1); /* falling edge */
    CHECK_STATUS(MORVAK_HW_STATUS_SUCCESS);
    CHECK(morvak_hw_oscilloscope_channel_trigger_get_level_count(h, 0) == 1);
    CHECK(morvak_hw_oscilloscope_channel_trigger_set_level(h, 0, 0, 0.25) == 0.25);
    CHECK_STATUS(MORVAK_HW_STATUS_SUCCESS);
    /* Relative levels run from 0 to 1, so 1.5 is clipped to 1.0 and stored. */
    CHECK(morvak_hw_oscilloscope_channel_trigger_set_level(h, 0, 0, 1.5) == 1.0);
    CHECK_STATUS(MORVAK_HW_STATUS_VALUE_CLIPPED);
    /* This kind has one level, so index 1 does not exist. */
    CHECK(morvak_hw_oscilloscope_channel_trigger_set_level(h, 0, 1, 0.5) == 0);
    CHECK_STATUS(MORVAK_HW_STATUS_INVALID_INDEX);
    CHECK(morvak_hw_oscilloscope_channel_trigger_set_hysteresis(h, 0, 0, 0.1) == 0.1);
    CHECK_STATUS(MORVAK_HW_STATUS_SUCCESS);
    /* NaN is refused and the hysteresis set just before stays in force. */
    CHECK(morvak_hw_oscilloscope_channel_trigger_set_hysteresis(h, 0, 0, NAN) == 0.1);
    CHECK_STATUS(MORVAK_HW_STATUS_INVALID_VALUE);

    /* Absolute levels are in range units: 1 V at the 2 V range. */
    CHECK(morvak_hw_oscilloscope_channel_set_range(h, 0, 2) == 2);
    /* Level mode 2 is absolute and 1 is relative. */
    CHECK(morvak_hw_oscilloscope_channel_trigger_set_level_mode(h, 0, 2) == 2);
    CHECK(morvak_hw_oscilloscope_channel_trigger_set_level(h, 0, 0, 1.0) == 1.0);
    CHECK_STATUS(MORVAK_HW_STATUS_SUCCESS);
    CHECK(morvak_hw_oscilloscope_channel_trigger_set_level_mode(h, 0, 1) == 1);
    /* Switching the mode converts the stored level. The 2 V range spans -2 V to 2 V, so 1 V lies
       at (1 + 2) / 4 = 0.75 of it. */
    CHECK(morvak_hw_oscilloscope_channel_trigger_get_level(h, 0, 0) == 0.75);

    morvak_hw_object_close(h);
    morvak_hw_object_close(entry);
}

int main(void)
{
    morvak_hw_init();
    /* The last two arguments say whether the entry offers an oscilloscope and a generator;
       open_rules() relies on each entry offering just one. */
    CHECK(morvak_test_add_fake_item(SCOPE_SERIAL, 1, 0));
    CHECK(morvak_test_add_fake_item(GEN_SERIAL, 0, 1));
    open_rules();
    road();
    channel_trigger();
    hostile();
    morvak_hw_fini();
    printf("%d checks, %d failures\n", checks, failures);
    return failures != 0;
}
