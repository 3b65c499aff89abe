/* The driver suite through the header, with the simulated libmorvak-usb.so on the library path.
 * The device MORVAK_USB_SIM plugs at start ("board:serial") is listed by the first update. Then
 * for every suite row, through the simulator's C control: its board plugged at run time is heard
 * by the device-list callbacks and listed with the record's name, product id and serial; its
 * oscilloscope (and generator, where its family has one) opens with its family's channel count
 * and Verify twin; one block comes from the board; the objects go while a stream posts its
 * events; objects are opened and closed again while the board raises its events (each open
 * succeeds); and a board pulled out at its N-th transfer, for every N until the road runs clear,
 * reaches every handle open by then as OBJECT_REMOVED. The rows and the dummy product table come
 * from the suite's rows (driver_suite_rows.h); this program links the library's static copy, since
 * the dummy table is installed through a hidden seam. */
#include "check.h"
#include "driver_suite_rows.h"
#include "dropin.h"
#include "libmorvakhw.h"
#include "morvak_usbsim.h"
#include "removals.h"

#include <dlfcn.h>
#include <math.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { BLOCK_LENGTH = 256, MAX_REMOVAL_TRANSFER = 4000 };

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

/* What the device-added callback heard last (on the library's loop thread). */
static atomic_uint added_serial;
static atomic_uint added_types;
static void on_added(void* data, uint32_t types, uint32_t serial)
{
    (void)data;
    atomic_store(&added_types, types);
    atomic_store(&added_serial, serial);
}

/* Updates until the serial is listed (the first update gives a board its firmware). */
static uint32_t listed(uint32_t serial)
{
    for (int i = 0; i < 4; ++i) {
        morvak_hw_devicelist_update();
        uint32_t item = morvak_hw_devicelist_get_item_by_serial_number(serial);
        if (item)
            return item;
        pause_ms(50);
    }
    return 0;
}

static char* board_text(char* text, size_t size, const char* board, uint32_t serial)
{
    /* A sine on input 1, so that the block of a board that measures its inputs varies. */
    snprintf(text, size, "%s:%u+ch1=sine:1000:1", board, serial);
    return text;
}

static uint32_t twin_kind(uint32_t handle)
{
    uint32_t kind = 0;
    uint32_t length = sizeof kind;
    if (!morvak_hw_object_io(handle, 79, NULL, 0, &kind, &length))
        return 0;
    return kind;
}

/* One untriggered block of channel 0 into samples; the samples read, 0 when the start failed, no
 * data came within wait_ms or the instrument was removed meanwhile. */
static uint64_t block_of(uint32_t scope, float* samples, int wait_ms)
{
    const uint16_t channels = morvak_hw_oscilloscope_get_channel_count(scope);
    morvak_hw_oscilloscope_set_measure_mode(scope, 2);
    morvak_hw_oscilloscope_set_sample_rate(scope, 1e5);
    morvak_hw_oscilloscope_set_record_length(scope, BLOCK_LENGTH);
    for (uint16_t c = 0; c < channels; ++c) {
        morvak_hw_oscilloscope_channel_set_enabled(scope, c, c == 0);
        morvak_hw_oscilloscope_channel_trigger_set_enabled(scope, c, 0); /* untriggered: any raw type */
    }
    if (!morvak_hw_oscilloscope_start(scope))
        return 0;
    int ready = 0;
    for (int i = 0; i < wait_ms && !ready && !morvak_hw_object_is_removed(scope); ++i) {
        ready = morvak_hw_oscilloscope_is_data_ready(scope);
        if (!ready)
            pause_ms(1);
    }
    if (!ready || morvak_hw_oscilloscope_get_record_length(scope) != BLOCK_LENGTH)
        return 0;
    return morvak_hw_oscilloscope_get_data_1ch(scope, samples, 0, BLOCK_LENGTH);
}

static void one_block(uint32_t scope)
{
    float samples[BLOCK_LENGTH];
    CHECK(block_of(scope, samples, 5000) == BLOCK_LENGTH);
    float low = samples[0], high = samples[0];
    int finite = 1;
    for (int i = 0; i < BLOCK_LENGTH; ++i) {
        finite = finite && isfinite(samples[i]);
        low = samples[i] < low ? samples[i] : low;
        high = samples[i] > high ? samples[i] : high;
    }
    CHECK(finite);
    CHECK(low < high); /* the board's samples vary */
}

/* Plugged at run time: the added callback hears the serial with the row's device types. */
static uint32_t plugged_and_heard(const driver_suite_c_row* row, uint32_t serial)
{
    char text[64];
    atomic_store(&added_serial, 0);
    CHECK(plug(board_text(text, sizeof text, row->board, serial)) == MORVAK_USBSIM_OK);
    const uint32_t item = listed(serial);
    CHECK(item != 0);
    /* The callback runs on the library's loop, possibly after the update returned. */
    for (const double begun = now_seconds();
         atomic_load(&added_serial) != serial && now_seconds() - begun < HANG_GUARD_SECONDS;)
        pause_ms(10);
    CHECK(atomic_load(&added_serial) == serial);
    const uint32_t types
        = MORVAK_HW_DEVICETYPE_OSCILLOSCOPE | (row->has_generator ? MORVAK_HW_DEVICETYPE_GENERATOR : 0);
    CHECK(atomic_load(&added_types) == types);
    return item;
}

static void listed_opened_and_measured(const driver_suite_c_row* row, uint32_t item, uint32_t serial)
{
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
        pause_ms(round % 3);
        morvak_hw_object_close(streaming);
    }
}

/* The board's firmware raising its events (data ready, overflow, triggered, a fourth, two of no
 * meaning) until stopped. */
struct flood {
    uint32_t serial;
    atomic_int stop;
};

static void* flood_events(void* argument)
{
    struct flood* f = argument;
    static const uint32_t events[] = {4, 5, 6, 7, 257, 258};
    while (!atomic_load(&f->stop))
        for (size_t i = 0; i < sizeof events / sizeof events[0]; ++i)
            raise_event(f->serial, events[i]);
    return NULL;
}

static void ignore_event(void* data, uint32_t event, uint32_t value)
{
    (void)data;
    (void)event;
    (void)value;
}

static void opened_and_closed_during_events(const driver_suite_c_row* row, uint32_t item, uint32_t serial)
{
    CHECK(raise_event(serial, 4) == MORVAK_USBSIM_OK);
    struct flood f = {serial, 0};
    pthread_t thread;
    CHECK(pthread_create(&thread, NULL, flood_events, &f) == 0);
    for (int round = 0; round < 20; ++round) {
        const uint32_t scope = morvak_hw_devicelistitem_open_oscilloscope(item);
        CHECK(scope != 0); /* also right after the previous round's close */
        const uint32_t generator = row->has_generator ? morvak_hw_devicelistitem_open_generator(item) : 0;
        CHECK((generator != 0) == (row->has_generator != 0));
        morvak_hw_object_set_event_callback(scope, ignore_event, NULL);
        morvak_hw_object_set_event_callback(generator, ignore_event, NULL);
        morvak_hw_object_close(generator);
        morvak_hw_object_close(scope);
    }
    atomic_store(&f.stop, 1);
    pthread_join(thread, NULL);
}

/* OBJECT_REMOVED events one handle heard. */
/* The board leaves at its n-th transfer from plugging (firmware, listing, opening, one block), for
 * n from first_n on, ever more sparsely, until the road runs clear: every handle open by then hears
 * OBJECT_REMOVED and a later call on it says so. The C++ suite pulls each board out at every
 * transfer; here the points are spread over the road, because a removal during the firmware load
 * costs the update its whole wait for the instrument's return, and one during the block costs the
 * wait for data that no transfer will bring while hot-plug detection is off. */
static void removed_along_the_road(const driver_suite_c_row* row, uint32_t first_serial, uint32_t first_n)
{
    int removed_on_the_road = 0;
    int clear = 0;
    for (uint32_t n = first_n; n <= MAX_REMOVAL_TRANSFER && !clear; n += n < 6 ? 1 : n / 3) {
        const uint32_t serial = first_serial + n;
        char text[64];
        char fault[32];
        snprintf(fault, sizeof fault, "remove@%u", n);
        CHECK(plug(board_text(text, sizeof text, row->board, serial)) == MORVAK_USBSIM_OK);
        CHECK(set_fault(serial, fault) == MORVAK_USBSIM_OK);
        const uint32_t item = listed(serial);
        uint32_t handles[2] = {0, 0};
        atomic_int removals[2];
        atomic_init(&removals[0], 0);
        atomic_init(&removals[1], 0);
        if (item) {
            handles[0] = morvak_hw_devicelistitem_open_oscilloscope(item);
            handles[1] = row->has_generator ? morvak_hw_devicelistitem_open_generator(item) : 0;
            morvak_hw_object_close(item);
            for (int h = 0; h < 2; ++h)
                morvak_hw_object_set_event_callback(handles[h], count_removal, &removals[h]);
            if (handles[0]) {
                float samples[BLOCK_LENGTH];
                block_of(handles[0], samples, 1000);
            }
        }
        clear = unplug(serial) == MORVAK_USBSIM_OK;
        removed_on_the_road += !clear;
        for (int h = 0; h < 2; ++h) {
            if (!handles[h])
                continue;
            for (const double begun = now_seconds();
                 atomic_load(&removals[h]) == 0 && now_seconds() - begun < HANG_GUARD_SECONDS;)
                pause_ms(5);
            if (atomic_load(&removals[h]) == 0)
                fprintf(stderr, "%s: no removal at transfer %u, handle %d\n", row->board, n, h);
            CHECK(atomic_load(&removals[h]) > 0);
            /* Removed, or its handle already erased after the removal: either way a call says so. */
            CHECK(morvak_hw_object_is_removed(handles[h])
                  || morvak_hw_get_last_status() == MORVAK_HW_STATUS_INVALID_HANDLE);
            morvak_hw_object_set_event_callback(handles[h], NULL, NULL);
            morvak_hw_object_close(handles[h]);
        }
        if (clear)
            fprintf(stderr, "%s: the road ran clear at transfer %u, %d removals on it\n", row->board, n,
                    removed_on_the_road);
    }
    CHECK(clear);
    CHECK(removed_on_the_road > 5);
}

/* A removal at the very first transfer is the library's case, not a family's: the first row
 * alone starts there. */
static void run_row(const driver_suite_c_row* row, uint32_t serial, uint32_t first_removal)
{
    fprintf(stderr, "driver suite: %s (serial %u)\n", row->board, serial);
    const uint32_t item = plugged_and_heard(row, serial);
    if (!item)
        return;
    listed_opened_and_measured(row, item, serial);
    opened_and_closed_during_events(row, item, serial);
    morvak_hw_object_close(item);
    CHECK(unplug(serial) == MORVAK_USBSIM_OK);
    removed_along_the_road(row, serial + 1000, first_removal);
}

int main(void)
{
    if (!dropin_found())
        return 1;
    driver_suite_c_install_dummy_table();
    driver_suite_c_skip_sleeps();
    morvak_hw_init();
    CHECK(morvak_hw_is_initialized());
    morvak_hw_devicelist_set_usb_hotplug_detect_enabled(0);
    morvak_hw_devicelist_set_callback_device_added(on_added, NULL);

    /* The device plugged at start. */
    const char* devices = getenv("MORVAK_USB_SIM");
    CHECK(devices != NULL);
    int at_start = 0;
    for (uint32_t i = 0; i < driver_suite_c_row_count(); ++i) {
        const driver_suite_c_row* row = driver_suite_c_row_at(i);
        const uint32_t serial = devices ? plugged_serial(devices, row->board) : 0;
        if (!serial)
            continue;
        const uint32_t item = listed(serial);
        CHECK(item != 0);
        CHECK(morvak_hw_devicelistitem_get_product_id(item) == row->product_id);
        morvak_hw_object_close(item);
        ++at_start;
    }
    CHECK(at_start == 1);

    CHECK(driver_suite_c_row_count() >= 2);
    for (uint32_t i = 0; i < driver_suite_c_row_count(); ++i)
        run_row(driver_suite_c_row_at(i), 100000 * (i + 1), i == 0 ? 1 : 2);
    morvak_hw_devicelist_set_callback_device_added(NULL, NULL);
    morvak_hw_fini();
    printf("%d checks, %d failures\n", checks, failures);
    return failures == 0 ? 0 : 1;
}
