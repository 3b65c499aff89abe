/* Compiled as C: the library family, utilities and object family through the header only. */
#include "libmorvakhw.h"

#include "check.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

/* Exercises the library's C interface through one start and stop cycle after another and turns the
   tally of failed checks into the exit code. The order matters: main first makes calls with the
   library not started, then uses the functions that need no context, and only then initialises it.
   The same handle-taking calls run before, during and after initialisation, with the caller
   passing the status expected in that state. The detection checks rely on a fresh start and leave
   detection on, so that the last restart can show the setting did not survive. */
static void handle_taking_exports_report(int32_t expected, uint32_t handle)
{
    uint8_t byte = 1;
    morvak_hw_object_close(handle);
    CHECK_STATUS(expected);
    CHECK(!morvak_hw_object_is_removed(handle));
    CHECK_STATUS(expected);
    CHECK(morvak_hw_object_get_interfaces(handle) == 0);
    CHECK_STATUS(expected);
    morvak_hw_object_set_event_callback(handle, NULL, NULL);
    CHECK_STATUS(expected);
    /* Handle 0 is left out because the io call accepts it once the library is initialised, unlike
       the other calls here; main checks that case separately. */
    if (handle != 0) {
        CHECK(!morvak_hw_object_io(handle, 0x10001, &byte, 1, NULL, NULL));
        CHECK_STATUS(expected);
    }
}

static void spur_examples(void)
{
    double a[4] = {1, 3, 1, 3};
    double b[4] = {3, 0, -1, 0};
    double c[3] = {0.5, -2, 7};
    const double b_expected[4] = {3, -1.5, -1, -1.5};
    int i;
    /* The alternating 1, 3 flattens to its mean, 2. With the last two arguments swapped, the next
       call keeps samples 0 and 2 of b and lowers samples 1 and 3 from 0 to -1.5. Passing 1 for
       both leaves c unchanged. */
    morvak_hw_do_adc_spur_compensation(a, 4, 2, 0);
    for (i = 0; i < 4; ++i)
        CHECK(fabs(a[i] - 2.0) < 1e-12);
    morvak_hw_do_adc_spur_compensation(b, 4, 0, 2);
    for (i = 0; i < 4; ++i)
        CHECK(fabs(b[i] - b_expected[i]) < 1e-12);
    morvak_hw_do_adc_spur_compensation(c, 3, 1, 1);
    CHECK(fabs(c[0] - 0.5) < 1e-12 && fabs(c[1] + 2) < 1e-12 && fabs(c[2] - 7) < 1e-12);
}

/* Automatic detection of network servers. A host byte other than 0 means on. */
static void network_auto_detect(void)
{
    /* 2 and 0x80 have bit 0 clear, so a test of the lowest bit alone would wrongly read them as
       off. */
    static const uint8_t on[] = {1, 2, 0x80, 0xFF};
    size_t i;
    CHECK(!morvak_hw_network_get_auto_detect_enabled());
    CHECK_STATUS(MORVAK_HW_STATUS_SUCCESS);
    for (i = 0; i < sizeof on; ++i) {
        CHECK(morvak_hw_network_set_auto_detect_enabled(on[i]));
        CHECK_STATUS(MORVAK_HW_STATUS_SUCCESS);
        CHECK(morvak_hw_network_get_auto_detect_enabled());
        CHECK_STATUS(MORVAK_HW_STATUS_SUCCESS);
    }
    /* The setter returns the resulting state, not success, so switching off gives 0 and only the
       status tells that from a failure. */
    CHECK(!morvak_hw_network_set_auto_detect_enabled(0));
    CHECK_STATUS(MORVAK_HW_STATUS_SUCCESS);
    CHECK(!morvak_hw_network_get_auto_detect_enabled());
    CHECK_STATUS(MORVAK_HW_STATUS_SUCCESS);
    CHECK(!morvak_hw_network_set_auto_detect_enabled(0));
    CHECK_STATUS(MORVAK_HW_STATUS_SUCCESS);
    /* Left on: stopping the library switches it off. */
    CHECK(morvak_hw_network_set_auto_detect_enabled(1));
}

int main(void)
{
    static const uint8_t config[22] = {0x7e, 0x83, 0xa3, 0x5c, 0x62, 0x13, 0xba, 0xc1, 0x00, 0x00, 0x02,
                                       0x01, 0x80, 0xd0, 0xc6, 0x23, 0x0a, 0x00, 0x00, 0x43, 0x3b, 0x80};
    uint8_t buffer[32];
    const morvak_hw_version* version;
    morvak_hw_pointerarray array;
    int value = 0;
    uint8_t one = 1;

    /* Before init. */
    CHECK(!morvak_hw_is_initialized());
    /* Handles 1 and 0 give the same status here, so the missing initialisation takes precedence
       over an invalid handle. */
    handle_taking_exports_report(MORVAK_HW_STATUS_LIBRARY_NOT_INITIALIZED, 1);
    handle_taking_exports_report(MORVAK_HW_STATUS_LIBRARY_NOT_INITIALIZED, 0);
    CHECK(!morvak_hw_object_io(0, 0x10001, &one, 1, NULL, NULL));
    CHECK_STATUS(MORVAK_HW_STATUS_LIBRARY_NOT_INITIALIZED);
    CHECK(!morvak_hw_network_get_auto_detect_enabled());
    CHECK_STATUS(MORVAK_HW_STATUS_LIBRARY_NOT_INITIALIZED);
    CHECK(!morvak_hw_network_set_auto_detect_enabled(1));
    CHECK_STATUS(MORVAK_HW_STATUS_LIBRARY_NOT_INITIALIZED);

    /* Functions that need no context. */
    version = morvak_hw_get_version();
    CHECK(version->major == 1 && version->minor == 2 && version->release == 5 && version->build == 3);
    CHECK(version->extra != NULL && version->extra[0] == 0);
    CHECK(morvak_hw_get_config(NULL, 0) == 22);
    /* The return value is the full size, 22, whatever the capacity. The 0xEE fill exposes
       overruns: with capacity 10, byte 10 must still be 0xEE, where a full copy would have put
       0x02. */
    memset(buffer, 0xEE, sizeof buffer);
    CHECK(morvak_hw_get_config(buffer, 10) == 22);
    CHECK(memcmp(buffer, config, 10) == 0 && buffer[10] == 0xEE);
    CHECK(morvak_hw_get_config(buffer, sizeof buffer) == 22);
    CHECK(memcmp(buffer, config, 22) == 0 && buffer[22] == 0xEE);

    CHECK(morvak_hw_pointerarray_new(0) == NULL);
    CHECK_STATUS(MORVAK_HW_STATUS_INVALID_VALUE);
    CHECK(morvak_hw_pointerarray_new(256) == NULL);
    CHECK_STATUS(MORVAK_HW_STATUS_INVALID_VALUE);
    array = morvak_hw_pointerarray_new(2);
    CHECK(array != NULL && array[0] == NULL && array[1] == NULL);
    morvak_hw_pointerarray_set(array, 1, &value);
    CHECK_STATUS(MORVAK_HW_STATUS_SUCCESS);
    CHECK(array[1] == &value);
    /* Index 2 is one past the end of a two-entry array, and it is refused through the status
       alone. */
    morvak_hw_pointerarray_set(array, 2, &value);
    CHECK_STATUS(MORVAK_HW_STATUS_INVALID_VALUE);
    morvak_hw_pointerarray_delete(array);
    CHECK_STATUS(MORVAK_HW_STATUS_SUCCESS);

    spur_examples();

    /* Initialised. */
    morvak_hw_init();
    CHECK(morvak_hw_is_initialized());
    handle_taking_exports_report(MORVAK_HW_STATUS_INVALID_HANDLE, 0);
    handle_taking_exports_report(MORVAK_HW_STATUS_INVALID_HANDLE, 7);
    CHECK(morvak_hw_object_io(0, MORVAK_HW_IO_FX3_SECOND_FIRMWARE_IMAGE, &one, 1, NULL, NULL));
    CHECK_STATUS(MORVAK_HW_STATUS_SUCCESS);
    CHECK(!morvak_hw_object_io(0, 0x7777, NULL, 0, NULL, NULL));
    CHECK_STATUS(MORVAK_HW_STATUS_NOT_SUPPORTED);
    /* A known request with no data is an invalid value, while the unknown request above is
       reported as unsupported. */
    CHECK(!morvak_hw_object_io(0, MORVAK_HW_IO_FX3_SECOND_FIRMWARE_IMAGE, &one, 0, NULL, NULL));
    CHECK_STATUS(MORVAK_HW_STATUS_INVALID_VALUE);
    network_auto_detect();

    /* Starts are counted: this second one raises the count to 2, so the first fini leaves the
       library running and the next one stops it. */
    morvak_hw_init();
    morvak_hw_fini();
    CHECK(morvak_hw_is_initialized());
    morvak_hw_fini();
    CHECK(!morvak_hw_is_initialized());
    morvak_hw_fini(); /* unmatched: ignored */
    CHECK(!morvak_hw_is_initialized());
    handle_taking_exports_report(MORVAK_HW_STATUS_LIBRARY_NOT_INITIALIZED, 1);
    CHECK(!morvak_hw_network_set_auto_detect_enabled(0));
    CHECK_STATUS(MORVAK_HW_STATUS_LIBRARY_NOT_INITIALIZED);

    /* A new start begins with detection off. */
    morvak_hw_init();
    CHECK(!morvak_hw_network_get_auto_detect_enabled());
    CHECK_STATUS(MORVAK_HW_STATUS_SUCCESS);
    morvak_hw_fini();

    printf("%d passed, %d failed\n", checks - failures, failures);
    return failures == 0 ? 0 : 1;
}
