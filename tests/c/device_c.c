/* The device and trigger input/output exports through the public header only: an oscilloscope
 * opened from a listed entry on fake hardware, a generator whose fake has two trigger inputs
 * ("EXT 1", "EXT 2") and one output ("EXT 3", events 0 and 5), and demo instruments with and
 * without a simulated battery. */
#include "check.h"
#include "fake_device_item.h"
#include "fake_generator_handle.h"
#include "libmorvakhw.h"

#include <stdint.h>
#include <string.h>

enum { SCOPE_SERIAL = 6001 };

/* An instrument without calibration date, battery or network connection: each reads as not
 * supported, while asking whether it has a battery succeeds. */
static void check_plain_instrument(uint32_t h)
{
    CHECK(morvak_hw_device_get_calibration_date(h) == 0);
    CHECK_STATUS(MORVAK_HW_STATUS_NOT_SUPPORTED);
    CHECK(!morvak_hw_device_has_battery(h));
    CHECK_STATUS(MORVAK_HW_STATUS_SUCCESS);
    CHECK(morvak_hw_device_get_battery_charge(h) == -1);
    CHECK_STATUS(MORVAK_HW_STATUS_NOT_SUPPORTED);
    CHECK(morvak_hw_device_get_ip_port(h) == 0);
    CHECK_STATUS(MORVAK_HW_STATUS_NOT_SUPPORTED);
}

static void device(void)
{
    const uint32_t entry = morvak_hw_devicelist_get_item_by_serial_number(SCOPE_SERIAL);
    const uint32_t h = morvak_hw_devicelistitem_open_oscilloscope(entry);
    char name[4] = {'#', '#', '#', '#'};
    CHECK(h != 0);

    CHECK(morvak_hw_device_get_name(h, name, 3) == strlen("Fake-1"));
    CHECK(strcmp(name, "Fa") == 0 && name[3] == '#');
    /* The fake carries no calibration date, no battery and no network connection. */
    check_plain_instrument(h);
    CHECK(!morvak_hw_device_has_wireless_trigger_module(h));
    CHECK_STATUS(MORVAK_HW_STATUS_SUCCESS);

    /* An entry handle is no device. */
    CHECK(morvak_hw_device_get_battery_time_to_empty(entry) == -1);
    CHECK_STATUS(MORVAK_HW_STATUS_INVALID_HANDLE);
    CHECK(!morvak_hw_device_has_wireless_trigger_module(0));
    CHECK_STATUS(MORVAK_HW_STATUS_INVALID_HANDLE);
    morvak_hw_object_close(h);
    morvak_hw_object_close(entry);
}

static void trigger_io(void)
{
    const uint32_t g = morvak_test_open_fake_generator(0);
    char name[8];
    uint16_t ext2;
    CHECK(g != 0);

    CHECK(morvak_hw_device_trigger_get_input_count(g) == 2);
    ext2 = morvak_hw_device_trigger_get_input_index_by_id(g, 0x300200);
    CHECK(ext2 == 1);
    CHECK(morvak_hw_device_trigger_input_get_name(g, ext2, name, sizeof name) == 5
          && strcmp(name, "EXT 2") == 0);
    CHECK(morvak_hw_device_trigger_input_set_enabled(g, ext2, 2));
    CHECK(morvak_hw_device_trigger_input_get_kind(g, ext2) == 1);
    CHECK(morvak_hw_device_trigger_input_set_kind(g, ext2, 1ull << 15) == 1);
    CHECK_STATUS(MORVAK_HW_STATUS_INVALID_VALUE);
    CHECK(morvak_hw_device_trigger_input_get_id(g, 2) == 0);
    CHECK_STATUS(MORVAK_HW_STATUS_INVALID_INPUT);

    CHECK(morvak_hw_device_trigger_get_output_index_by_id(g, 0x300100) == MORVAK_HW_TRIGGERIO_INDEX_INVALID);
    CHECK_STATUS(MORVAK_HW_STATUS_SUCCESS);
    CHECK(morvak_hw_device_trigger_get_output_count(g) == 1);
    CHECK(morvak_hw_device_trigger_output_get_events(g, 0) == 0x21);
    CHECK(!morvak_hw_device_trigger_output_trigger(g, 0));
    CHECK_STATUS(MORVAK_HW_STATUS_NOT_SUPPORTED);
    CHECK(morvak_hw_device_trigger_output_set_event(g, 0, 1ull << 5) == 1ull << 5);
    CHECK(morvak_hw_device_trigger_output_get_id(g, 1) == 0);
    CHECK_STATUS(MORVAK_HW_STATUS_INVALID_INPUT);
    /* Only oscilloscopes answer the oscilloscope's input functions. */
    CHECK(!morvak_hw_oscilloscope_trigger_input_is_triggered(g, 0));
    CHECK_STATUS(MORVAK_HW_STATUS_INVALID_HANDLE);
    morvak_hw_object_close(g);
}

static uint32_t open_demo(uint32_t product_id)
{
    const uint32_t serial = morvak_hw_devicelist_create_demo_device(product_id);
    const uint32_t entry = morvak_hw_devicelist_get_item_by_serial_number(serial);
    const uint32_t h = morvak_hw_devicelistitem_open_oscilloscope(entry);
    morvak_hw_object_close(entry);
    return h;
}

static void demo(void)
{
    /* The QJ2 demo: no calibration date, no battery, no network; its oscilloscope lists the
     * generator's events as trigger inputs. */
    const uint32_t qj2 = open_demo(13);
    const uint32_t qw6 = open_demo(35);
    char name[32];
    uint16_t period;
    CHECK(qj2 != 0 && qw6 != 0);
    check_plain_instrument(qj2);
    period = morvak_hw_device_trigger_get_input_index_by_id(qj2, 0x200002);
    CHECK(period == 3);
    CHECK(morvak_hw_device_trigger_input_get_name(qj2, period, name, sizeof name) == 20);
    CHECK(strcmp(name, "Generator new period") == 0);
    CHECK(morvak_hw_device_trigger_input_get_kind(qj2, period) == 0);
    CHECK_STATUS(MORVAK_HW_STATUS_NOT_SUPPORTED);

    /* The QW6 demo simulates a charging battery that does not report its time to empty. */
    CHECK(morvak_hw_device_has_battery(qw6));
    CHECK(morvak_hw_device_get_battery_charge(qw6) == 75);
    CHECK(morvak_hw_device_get_battery_time_to_full(qw6) == 30);
    CHECK(morvak_hw_device_is_battery_charging(qw6));
    CHECK(morvak_hw_device_is_battery_charger_connected(qw6));
    CHECK(!morvak_hw_device_is_battery_broken(qw6));
    CHECK_STATUS(MORVAK_HW_STATUS_SUCCESS);
    CHECK(morvak_hw_device_get_battery_time_to_empty(qw6) == -1);
    CHECK_STATUS(MORVAK_HW_STATUS_NOT_SUPPORTED);
    morvak_hw_object_close(qj2);
    morvak_hw_object_close(qw6);
}

int main(void)
{
    morvak_hw_init();
    CHECK(morvak_test_add_fake_item(SCOPE_SERIAL, 1, 0));
    device();
    trigger_io();
    demo();
    morvak_hw_fini();
    printf("%d checks, %d failures\n", checks, failures);
    return failures != 0;
}
