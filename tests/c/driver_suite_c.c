/* The driver suite through the header, with the simulated libmorvak-usb.so on the library path
 * and the devices MORVAK_USB_SIM plugs at start ("board:serial,..."): for every suite row whose
 * board is plugged, the device is listed with the record's name, product id and serial, its
 * oscilloscope (and generator, where its family has one) opens with its family's channel count
 * and Verify twin, one block comes from the board, and the objects go while a stream posts its
 * events. The rows and the dummy product table come from the suite's rows (driver_suite_rows.h);
 * this program links the library's static copy, since the dummy table is installed through a
 * hidden seam. */
#include "check.h"
#include "driver_suite_rows.h"
#include "libmorvakhw.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static void sleep_ms(long ms)
{
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

/* The serial MORVAK_USB_SIM gives the board, 0 when it plugs none. */
static uint32_t plugged_serial(const char* devices, const char* board)
{
    const size_t length = strlen(board);
    const char* p = devices;
    while (p && *p) {
        if (strncmp(p, board, length) == 0 && p[length] == ':')
            return (uint32_t)strtoul(p + length + 1, NULL, 10);
        p = strchr(p, ',');
        if (p)
            ++p;
    }
    return 0;
}

/* Updates until the serial is listed (the first update gives a board its firmware). */
static uint32_t listed(uint32_t serial)
{
    for (int i = 0; i < 4; ++i) {
        morvak_hw_devicelist_update();
        uint32_t item = morvak_hw_devicelist_get_item_by_serial_number(serial);
        if (item)
            return item;
        sleep_ms(50);
    }
    return 0;
}

static uint32_t twin_kind(uint32_t handle)
{
    uint32_t kind = 0;
    uint32_t length = sizeof kind;
    if (!morvak_hw_object_io(handle, 79, NULL, 0, &kind, &length))
        return 0;
    return kind;
}

static void one_block(uint32_t scope)
{
    enum { LENGTH = 256 };
    float samples[LENGTH];
    const uint16_t channels = morvak_hw_oscilloscope_get_channel_count(scope);
    morvak_hw_oscilloscope_set_measure_mode(scope, 2);
    morvak_hw_oscilloscope_set_sample_rate(scope, 1e5);
    morvak_hw_oscilloscope_set_record_length(scope, LENGTH);
    for (uint16_t c = 0; c < channels; ++c) {
        morvak_hw_oscilloscope_channel_set_enabled(scope, c, c == 0);
        morvak_hw_oscilloscope_channel_trigger_set_enabled(scope, c, 0); /* untriggered: any raw type */
    }
    CHECK(morvak_hw_oscilloscope_start(scope));
    int ready = 0;
    for (int i = 0; i < 5000 && !ready; ++i) {
        ready = morvak_hw_oscilloscope_is_data_ready(scope);
        if (!ready)
            sleep_ms(1);
    }
    CHECK(ready);
    CHECK(morvak_hw_oscilloscope_get_record_length(scope) == LENGTH);
    CHECK(morvak_hw_oscilloscope_get_data_1ch(scope, samples, 0, LENGTH) == LENGTH);
    float low = samples[0], high = samples[0];
    int finite = 1;
    for (int i = 0; i < LENGTH; ++i) {
        finite = finite && isfinite(samples[i]);
        low = samples[i] < low ? samples[i] : low;
        high = samples[i] > high ? samples[i] : high;
    }
    CHECK(finite);
    CHECK(low < high); /* the board's samples vary */
}

static void run_row(const driver_suite_c_row* row, uint32_t serial)
{
    fprintf(stderr, "driver suite: %s (serial %u)\n", row->board, serial);
    const uint32_t item = listed(serial);
    CHECK(item != 0);
    if (!item)
        return;
    char name[128] = "";
    morvak_hw_devicelistitem_get_name(item, name, sizeof name);
    CHECK(strncmp(name, row->name, strlen(row->name)) == 0);
    CHECK(morvak_hw_devicelistitem_get_product_id(item) == row->product_id);
    CHECK(morvak_hw_devicelistitem_get_serial_number(item) == serial);
    CHECK(morvak_hw_devicelistitem_can_open(item, MORVAK_HW_DEVICETYPE_GENERATOR)
          == (row->has_generator != 0));

    const uint32_t scope = morvak_hw_devicelistitem_open_oscilloscope(item);
    CHECK(scope != 0);
    const uint32_t generator = row->has_generator ? morvak_hw_devicelistitem_open_generator(item) : 0;
    CHECK((generator != 0) == (row->has_generator != 0));
    if (scope) {
        CHECK(morvak_hw_oscilloscope_get_channel_count(scope) == row->channels);
        CHECK(twin_kind(scope) == row->scope_twin_kind);
        one_block(scope);
    }
    if (generator)
        CHECK(twin_kind(generator) == row->generator_twin_kind);
    morvak_hw_object_close(generator);
    morvak_hw_object_close(scope);

    /* Let go while a stream posts its data events to the instrument's loop. */
    for (int round = 0; round < 10; ++round) {
        const uint32_t streaming = morvak_hw_devicelistitem_open_oscilloscope(item);
        CHECK(streaming != 0);
        morvak_hw_oscilloscope_set_measure_mode(streaming, 1);
        morvak_hw_oscilloscope_set_sample_rate(streaming, 1e6);
        morvak_hw_oscilloscope_set_record_length(streaming, 1000);
        morvak_hw_oscilloscope_channel_set_enabled(streaming, 0, 1);
        morvak_hw_oscilloscope_start(streaming);
        sleep_ms(round % 3);
        morvak_hw_object_close(streaming);
    }
    morvak_hw_object_close(item);
}

int main(void)
{
    const char* devices = getenv("MORVAK_USB_SIM");
    CHECK(devices != NULL);
    driver_suite_c_install_dummy_table();
    morvak_hw_init();
    CHECK(morvak_hw_is_initialized());
    morvak_hw_devicelist_set_usb_hotplug_detect_enabled(0);
    int rows = 0;
    for (uint32_t i = 0; i < driver_suite_c_row_count(); ++i) {
        const driver_suite_c_row* row = driver_suite_c_row_at(i);
        const uint32_t serial = devices ? plugged_serial(devices, row->board) : 0;
        if (serial) {
            run_row(row, serial);
            ++rows;
        }
    }
    CHECK(rows >= 1);
    morvak_hw_fini();
    printf("%d checks, %d failures\n", checks, failures);
    return failures == 0 ? 0 : 1;
}
