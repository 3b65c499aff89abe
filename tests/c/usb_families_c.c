/* Every record of the USB product table through the header, on the simulator's drop-in
 * libmorvak-usb.so with the library's own table. Per row: the row's simulated instrument (plugged
 * at run time through the simulator's C control, or, when MORVAK_USB_SIM lists it, found on the bus
 * from the start) is heard by the device-added callback and listed with the record's names and
 * product id, the board's serial and the row's device types; it opens with the product's channel
 * count; for the first product of each family a block of a known DC level is measured and checked
 * in volts (the stream-only QT960 through the virtual block mode it is opened in); unplugged, its
 * open handles hear OBJECT_REMOVED, the entry leaves the list and later calls on the handles are
 * refused. Per family, an instrument whose EEPROM reads fail is listed as an entry of the
 * invalid-EEPROM kind: its exports report that status, and opening it is refused. */
#define _POSIX_C_SOURCE 200809L
#include "check.h"
#include "dropin.h"
#include "libmorvakhw.h"
#include "morvak_usbsim.h"

#include <dlfcn.h>
#include <math.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>

enum { BLOCK_LENGTH = 1000 };

/* The DC level every measured row's first input sees, and what its volts may differ by (a few
 * codes of the coarsest family on the 2 V range; c_usb_family_levels holds every channel to two). */
static const double LEVEL = 0.5;
static const double LEVEL_TOLERANCE = 0.01;

struct row {
    const char* token; /* the simulator's device token */
    const char* name;
    const char* name_short;
    uint32_t product_id;
    uint32_t types;
    uint16_t channels;
    bool measured; /* the family's product whose block is checked in volts */
    /* For the family's product whose EEPROM read is made to fail, the fault that does it (FX2: the
     * controller answers the EEPROM read command with a failure; FX3: the EEPROM image read back
     * differs), else null. */
    const char* eeprom_fault;
};

#define SCOPE MORVAK_HW_DEVICETYPE_OSCILLOSCOPE
#define SCOPE_AND_GENERATOR (MORVAK_HW_DEVICETYPE_OSCILLOSCOPE | MORVAK_HW_DEVICETYPE_GENERATOR)

/* The table's 19 records in table order. */
static const struct row rows[] = {
    {"qp2", "Ostravel QP2", "QP2", 18, SCOPE, 1, true, "eeprom=1000"},
    {"qp2alt", "Ostravel QP2", "QP2", 18, SCOPE, 1, false, NULL},
    {"qj2", "Vantiqor QJ2", "QJ2", 13, SCOPE_AND_GENERATOR, 2, true, "eeprom=1000"},
    {"qj9", "Vantiqor QJ9", "QJ9", 15, SCOPE, 4, true, "eeprom=1000"},
    {"qj9d", "Vantiqor QJ9 DIFF", "QJ9D", 20, SCOPE, 4, false, NULL},
    {"qw9d", "Aerolanth QW9D", "QW9D", 39, SCOPE, 4, false, NULL},
    {"rqb6009dw", "RQB6009DW", "RQB6009DW", 40, SCOPE, 4, false, NULL},
    {"qj6", "Vantiqor QJ6", "QJ6", 22, SCOPE_AND_GENERATOR, 2, true, "eeprom=1000"},
    {"qw6", "Aerolanth QW6", "QW6", 35, SCOPE_AND_GENERATOR, 2, false, NULL},
    {"7860-80", "7860-80 Virtual Instrument", "7860-80", 33, SCOPE_AND_GENERATOR, 3, false, NULL},
    {"qj3", "Vantiqor QJ3", "QJ3", 24, SCOPE, 4, true, "eeprom=1000"},
    {"qw3", "Aerolanth QW3", "QW3", 34, SCOPE, 4, false, NULL},
    {"qj3d", "Vantiqor QJ3 DIFF", "QJ3D", 25, SCOPE, 4, false, NULL},
    {"qw3d", "Aerolanth QW3 DIFF", "QW3D", 36, SCOPE, 4, false, NULL},
    {"qt960", "Vantiqor QT960", "QT960", 19, SCOPE, 1, true, "eeprom=1000"},
    {"rqb370009d", "RQB370009D", "RQB370009D", 31, SCOPE, 4, false, NULL},
    {"rqb370009dw", "RQB370009DW", "RQB370009DW", 37, SCOPE, 4, false, NULL},
    {"rqb306009d", "RQB306009D", "RQB306009D", 32, SCOPE, 4, false, NULL},
    {"rqb306009dw", "RQB306009DW", "RQB306009DW", 38, SCOPE, 4, false, NULL},
};
enum { ROW_COUNT = sizeof rows / sizeof rows[0] };

/* The serial MORVAK_USB_SIM gives the token, 0 when it lists none. */
static uint32_t listed_at_start(const char* devices, const char* token)
{
    const size_t length = strlen(token);
    for (const char* p = devices; p && *p;) {
        if (strncmp(p, token, length) == 0 && p[length] == ':')
            return (uint32_t)strtoul(p + length + 1, NULL, 10);
        p = strchr(p, ',');
        if (p)
            ++p;
    }
    return 0;
}

/* The rows' serials: FIRST_SERIAL + 10 x row (the table's rows counted from 0), and 5 more for
 * the instrument with the unreadable EEPROM. */
enum { FIRST_SERIAL = 57100, SERIAL_SPAN = 10 * 19 };

/* The device types the device-added callback heard per serial (on the library's loop thread),
 * 0 while unheard. */
static atomic_uint heard_types[SERIAL_SPAN];
static void on_added(void* data, uint32_t types, uint32_t serial)
{
    (void)data;
    if (serial >= FIRST_SERIAL && serial < FIRST_SERIAL + SERIAL_SPAN)
        atomic_store(&heard_types[serial - FIRST_SERIAL], types | 0x100u);
}

static void count_removal(void* data, uint32_t event, uint32_t value)
{
    (void)value;
    if (event == MORVAK_HW_EVENT_OBJECT_REMOVED)
        atomic_fetch_add((atomic_int*)data, 1);
}

/* Updates until the serial is listed (the first update gives the board its firmware and waits
 * for its return). */
static uint32_t listed(uint32_t serial)
{
    for (int i = 0; i < 4; ++i) {
        morvak_hw_devicelist_update();
        const uint32_t item = morvak_hw_devicelist_get_item_by_serial_number(serial);
        if (item)
            return item;
        pause_ms(20);
    }
    return 0;
}

static bool wait_ready(uint32_t scope)
{
    for (int i = 0; i < 5000; ++i) {
        if (morvak_hw_oscilloscope_is_data_ready(scope))
            return true;
        if (morvak_hw_object_is_removed(scope))
            return false;
        pause_ms(1);
    }
    return false;
}

/* An untriggered block of the first input on its 2 V range: its mean is the DC level. */
static void measured_in_volts(const struct row* row, uint32_t scope)
{
    const uint16_t channels = morvak_hw_oscilloscope_get_channel_count(scope);
    morvak_hw_oscilloscope_set_measure_mode(scope, 2);
    morvak_hw_oscilloscope_set_sample_rate(scope, 1e5);
    morvak_hw_oscilloscope_set_record_length(scope, BLOCK_LENGTH);
    morvak_hw_oscilloscope_trigger_set_timeout(scope, 0.0);
    for (uint16_t c = 0; c < channels; ++c) {
        morvak_hw_oscilloscope_channel_set_enabled(scope, c, c == 0);
        morvak_hw_oscilloscope_channel_trigger_set_enabled(scope, c, 0);
    }
    morvak_hw_oscilloscope_channel_set_range(scope, 0, 2.0);
    CHECK(morvak_hw_oscilloscope_start(scope));
    CHECK(wait_ready(scope));
    static float samples[BLOCK_LENGTH];
    CHECK(morvak_hw_oscilloscope_get_data_1ch(scope, samples, 0, BLOCK_LENGTH) == BLOCK_LENGTH);
    double sum = 0;
    bool finite = true;
    for (int i = 0; i < BLOCK_LENGTH; ++i) {
        finite = finite && isfinite(samples[i]);
        sum += samples[i];
    }
    const double mean = sum / BLOCK_LENGTH;
    fprintf(stderr, "%s: CH1 mean %.4f V (source %.2f V)\n", row->token, mean, LEVEL);
    CHECK(finite);
    CHECK(fabs(mean - LEVEL) <= LEVEL_TOLERANCE);
}

/* Every later call on a handle of a removed instrument is refused. */
static void refused(uint32_t handle, bool generator)
{
    if (!handle)
        return;
    CHECK(morvak_hw_object_is_removed(handle)
          || morvak_hw_get_last_status() == MORVAK_HW_STATUS_INVALID_HANDLE);
    const bool started = generator ? morvak_hw_generator_start(handle) : morvak_hw_oscilloscope_start(handle);
    CHECK(!started);
    CHECK(morvak_hw_get_last_status() < 0);
}

static void run_row(const struct row* row, uint32_t serial, bool at_start)
{
    const uint32_t types = row->types;
    fprintf(stderr, "%s (serial %u)\n", row->token, serial);
    if (!at_start) {
        char text[96];
        snprintf(text, sizeof text, "%s:%u+ch1=dc:0:0:%.2f", row->token, serial, LEVEL);
        CHECK(plug(text) == MORVAK_USBSIM_OK);
    }
    const uint32_t item = listed(serial);
    CHECK(item != 0);
    if (!item)
        return;
    /* The callback runs on the library's loop, possibly after the update returned. */
    atomic_uint* heard = &heard_types[serial - FIRST_SERIAL];
    for (const double begun = now_seconds();
         atomic_load(heard) == 0 && now_seconds() - begun < HANG_GUARD_SECONDS;)
        pause_ms(2);
    CHECK(atomic_load(heard) == (types | 0x100u));

    char text[128] = "";
    morvak_hw_devicelistitem_get_name(item, text, sizeof text);
    CHECK(strncmp(text, row->name, strlen(row->name)) == 0);
    morvak_hw_devicelistitem_get_name_shortest(item, text, sizeof text);
    CHECK(strcmp(text, row->name_short) == 0);
    CHECK(morvak_hw_devicelistitem_get_product_id(item) == row->product_id);
    CHECK(morvak_hw_devicelistitem_get_serial_number(item) == serial);
    CHECK(morvak_hw_devicelistitem_get_types(item) == types);

    const uint32_t scope = morvak_hw_devicelistitem_open_oscilloscope(item);
    CHECK(scope != 0);
    const uint32_t generator
        = (types & MORVAK_HW_DEVICETYPE_GENERATOR) ? morvak_hw_devicelistitem_open_generator(item) : 0;
    CHECK((generator != 0) == ((types & MORVAK_HW_DEVICETYPE_GENERATOR) != 0));
    morvak_hw_object_close(item);
    atomic_int removals[2];
    atomic_init(&removals[0], 0);
    atomic_init(&removals[1], 0);
    morvak_hw_object_set_event_callback(scope, count_removal, &removals[0]);
    morvak_hw_object_set_event_callback(generator, count_removal, &removals[1]);
    CHECK(morvak_hw_oscilloscope_get_channel_count(scope) == row->channels);
    if (scope && row->measured)
        measured_in_volts(row, scope);

    CHECK(unplug(serial) == MORVAK_USBSIM_OK);
    const uint32_t handles[2] = {scope, generator};
    for (int h = 0; h < 2; ++h) {
        if (!handles[h])
            continue;
        for (const double begun = now_seconds();
             atomic_load(&removals[h]) == 0 && now_seconds() - begun < HANG_GUARD_SECONDS;)
            pause_ms(1);
        CHECK(atomic_load(&removals[h]) == 1);
        refused(handles[h], h == 1);
    }
    uint32_t still = 1;
    for (const double begun = now_seconds(); still && now_seconds() - begun < HANG_GUARD_SECONDS;) {
        still = morvak_hw_devicelist_get_item_by_serial_number(serial);
        if (still) {
            morvak_hw_object_close(still);
            pause_ms(1);
        }
    }
    CHECK(still == 0);
    for (int h = 0; h < 2; ++h) {
        morvak_hw_object_set_event_callback(handles[h], NULL, NULL);
        morvak_hw_object_close(handles[h]);
    }
}

/* The entry of the product that carries no serial (its EEPROM never read), 0 when none. */
static uint32_t entry_without_serial(uint32_t product_id)
{
    const uint32_t count = morvak_hw_devicelist_get_count();
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t item = morvak_hw_devicelist_get_item_by_index(i);
        if (item && morvak_hw_devicelistitem_get_product_id(item) == product_id
            && morvak_hw_devicelistitem_get_types(item) == 0)
            return item;
        morvak_hw_object_close(item);
    }
    return 0;
}

static void eeprom_unreadable(const struct row* row, uint32_t serial)
{
    fprintf(stderr, "%s with an unreadable EEPROM (serial %u)\n", row->token, serial);
    char text[64];
    snprintf(text, sizeof text, "%s:%u", row->token, serial);
    CHECK(plug(text) == MORVAK_USBSIM_OK);
    /* Armed while the controller runs its boot code: it waits for the firmware. */
    CHECK(set_fault(serial, row->eeprom_fault) == MORVAK_USBSIM_OK);
    uint32_t item = 0;
    for (int i = 0; i < 4 && !item; ++i) {
        morvak_hw_devicelist_update();
        item = entry_without_serial(row->product_id);
    }
    CHECK(item != 0);
    if (item) {
        CHECK(morvak_hw_devicelistitem_get_types(item) == 0);
        CHECK_STATUS(MORVAK_HW_STATUS_INVALID_EEPROM);
        CHECK(!morvak_hw_devicelistitem_can_open(item, MORVAK_HW_DEVICETYPE_OSCILLOSCOPE));
        CHECK_STATUS(MORVAK_HW_STATUS_INVALID_EEPROM);
        CHECK(morvak_hw_devicelistitem_get_serial_number(item) == 0);
        CHECK_STATUS(MORVAK_HW_STATUS_INVALID_EEPROM);
        /* The opening function refuses an entry that offers no type before it looks at why; the
         * entry's own exports above report the kind. */
        CHECK(morvak_hw_devicelistitem_open_oscilloscope(item) == 0);
        CHECK_STATUS(MORVAK_HW_STATUS_INVALID_VALUE);
        morvak_hw_object_close(item);
    }
    const uint32_t before = morvak_hw_devicelist_get_count();
    CHECK(unplug(serial) == MORVAK_USBSIM_OK);
    uint32_t after = before;
    for (const double begun = now_seconds(); after == before && now_seconds() - begun < HANG_GUARD_SECONDS;) {
        after = morvak_hw_devicelist_get_count();
        if (after == before)
            pause_ms(1);
    }
    CHECK(after + 1 == before);
}

int main(void)
{
    if (!dropin_found())
        return 1;
    const char* devices = getenv("MORVAK_USB_SIM");
    morvak_hw_init();
    CHECK(morvak_hw_is_initialized());
    morvak_hw_devicelist_set_usb_hotplug_detect_enabled(0);
    morvak_hw_devicelist_set_callback_device_added(on_added, NULL);

    int ran = 0;
    for (uint32_t i = 0; i < ROW_COUNT; ++i) {
        const uint32_t serial = FIRST_SERIAL + 10 * i;
        const uint32_t at_start = listed_at_start(devices, rows[i].token);
        CHECK(at_start == 0 || at_start == serial);
        run_row(&rows[i], serial, at_start != 0);
        if (rows[i].eeprom_fault)
            eeprom_unreadable(&rows[i], serial + 5);
        ++ran;
    }
    fprintf(stderr, "%d rows\n", ran);
    CHECK(ran == ROW_COUNT);
    morvak_hw_devicelist_set_callback_device_added(NULL, NULL);
    morvak_hw_fini();
    printf("%d checks, %d failures\n", checks, failures);
    return failures == 0 ? 0 : 1;
}
