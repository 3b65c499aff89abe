/* Combining opened oscilloscopes through the public header, compiled as C, over fake members
 * (product 22, two channels each, samples tagged with their member and channel): the statuses of
 * the creation functions, then the road from creation through one block to an unplugged member. */
#include "libmorvakhw.h"

#include "check.h"
#include "fake_device_item.h"
#include "fake_member_item.h"
#include "road.h"

#include <stdint.h>
#include <string.h>

#define STATUS morvak_hw_get_last_status()
#define RECORD 100

static uint32_t open_serial(uint32_t serial)
{
    const uint32_t entry = morvak_hw_devicelist_get_item_by_serial_number(serial);
    const uint32_t h = entry ? morvak_hw_devicelistitem_open_oscilloscope(entry) : 0;
    if (entry)
        morvak_hw_object_close(entry);
    return h;
}

/* Waits (bounded) until no entry carries the serial number any more. */
static uint8_t wait_gone(uint32_t serial)
{
    int i;
    for (i = 0; i < 2000; ++i) {
        const uint32_t entry = morvak_hw_devicelist_get_item_by_serial_number(serial);
        if (!entry)
            return 1;
        morvak_hw_object_close(entry);
        pause_ms(1);
    }
    return 0;
}

/* Waits (bounded) until the entry of the serial can be opened again: a combined entry gives its
 * members' claims back when it is destroyed, which a device-list notice still being delivered on
 * the library's loop may put off for a moment after the entry left the list. */
static uint8_t wait_can_open(uint32_t serial)
{
    int i;
    for (i = 0; i < 2000; ++i) {
        if (can_open(serial))
            return 1;
        pause_ms(1);
    }
    return 0;
}

static void count_removal_into(void* data, uint32_t event, uint32_t value)
{
    (void)value;
    if (event == MORVAK_HW_EVENT_OBJECT_REMOVED)
        ++*(uint32_t*)data;
}

static void statuses(void)
{
    uint32_t handles[2];
    uint32_t a, b, other, demo1, demo2, entry;
    char text[128], said[128];
    uint32_t removals = 0;

    CHECK(morvak_hw_devicelist_create_combined_device(NULL, 2) == 0);
    CHECK_STATUS(MORVAK_HW_STATUS_INVALID_VALUE);
    a = open_serial(27100);
    b = open_serial(27101);
    CHECK(a != 0 && b != 0);
    handles[0] = a;
    CHECK(morvak_hw_devicelist_create_and_open_combined_device(handles, 1) == 0);
    CHECK_STATUS(MORVAK_HW_STATUS_INVALID_VALUE);
    handles[1] = 0x7FFFFFF0u; /* unknown */
    CHECK(morvak_hw_devicelist_create_combined_device(handles, 2) == 0);
    CHECK_STATUS(MORVAK_HW_STATUS_INVALID_HANDLE);
    other = open_serial(5000); /* product 13: neither family */
    handles[1] = other;
    CHECK(morvak_hw_devicelist_create_combined_device(handles, 2) == 0);
    CHECK_STATUS(MORVAK_HW_STATUS_INVALID_HANDLE);
    entry = morvak_hw_devicelist_get_item_by_serial_number(27100);
    handles[1] = entry; /* an entry, not an oscilloscope */
    CHECK(morvak_hw_devicelist_create_combined_device(handles, 2) == 0);
    CHECK_STATUS(MORVAK_HW_STATUS_INVALID_HANDLE);
    morvak_hw_object_close(entry);
    morvak_hw_object_close(other);
    handles[1] = a; /* the same instrument twice */
    CHECK(morvak_hw_devicelist_create_combined_device(handles, 2) == 0);
    CHECK_STATUS(MORVAK_HW_STATUS_INVALID_HANDLE);
    handles[1] = open_serial(27100); /* a second handle of it */
    CHECK(morvak_hw_devicelist_create_combined_device(handles, 2) == 0);
    CHECK_STATUS(MORVAK_HW_STATUS_INVALID_HANDLE);
    morvak_hw_object_close(handles[1]);

    /* A family without a combination to build: nothing is touched. */
    morvak_test_set_combination(MORVAK_TEST_COMBINATION_CABLE_ONLY);
    handles[0] = a;
    handles[1] = b;
    CHECK(morvak_hw_devicelist_create_combined_device(handles, 2) == 0);
    CHECK_STATUS(MORVAK_HW_STATUS_UNSUCCESSFUL);
    CHECK(!morvak_hw_object_is_removed(a) && morvak_hw_oscilloscope_get_channel_count(a) == 2);
    morvak_test_set_combination(MORVAK_TEST_COMBINATION_LIBRARY);

    /* Demo instruments of product 22 carry no wireless module. */
    demo1 = open_serial(morvak_hw_devicelist_create_demo_device(22));
    demo2 = open_serial(morvak_hw_devicelist_create_demo_device(22));
    CHECK(demo1 != 0 && demo2 != 0);
    handles[0] = demo1;
    handles[1] = demo2;
    CHECK(morvak_hw_devicelist_create_combined_device(handles, 2) == 0);
    CHECK_STATUS(MORVAK_HW_STATUS_WIRELESSTRIGGERMODULENOTCONNECTED);
    snprintf(said, sizeof said, "%s", morvak_hw_get_last_status_str());
    snprintf(text, sizeof text, "Wireless trigger module not found in DI QJ6(%u)",
             morvak_hw_device_get_serial_number(demo1));
    CHECK(strcmp(said, text) == 0);
    CHECK(!morvak_hw_object_is_removed(demo1) && morvak_hw_oscilloscope_get_channel_count(demo2) != 0);
    morvak_hw_object_close(demo1);
    morvak_hw_object_close(demo2);

    /* A member entry refusing the claim: the claims made before are undone. */
    morvak_test_set_combination(MORVAK_TEST_COMBINATION_PLAIN);
    handles[0] = b;
    handles[1] = open_serial(27102); /* refuses; listed after 27101 */
    CHECK(handles[1] != 0);
    CHECK(morvak_hw_devicelist_create_combined_device(handles, 2) == 0);
    CHECK_STATUS(MORVAK_HW_STATUS_UNSUCCESSFUL);
    CHECK(!morvak_hw_object_is_removed(b));
    morvak_hw_object_close(b);
    morvak_hw_object_close(handles[1]);
    CHECK(can_open(27101)); /* neither the host's open nor a claim is left */

    /* A combination refusing its members: listed with serial number 0, opening says why. */
    morvak_test_set_combination(MORVAK_TEST_COMBINATION_REFUSING);
    handles[0] = a;
    handles[1] = open_serial(27101);
    morvak_hw_object_set_event_callback(a, count_removal_into, &removals);
    CHECK(morvak_hw_devicelist_create_combined_device(handles, 2) == 0);
    CHECK(removals == 1);
    morvak_hw_object_close(a);
    morvak_hw_object_close(handles[1]);
    CHECK(!can_open(27100) && !can_open(27101)); /* claimed while the entry lives */
    morvak_hw_devicelist_remove_unused_devices();
    CHECK(wait_can_open(27100) && wait_can_open(27101));

    morvak_test_set_combination(MORVAK_TEST_COMBINATION_REFUSING);
    handles[0] = open_serial(27100);
    handles[1] = open_serial(27101);
    CHECK(morvak_hw_devicelist_create_and_open_combined_device(handles, 2) == 0);
    CHECK_STATUS(MORVAK_HW_STATUS_INVALID_QJ63_COMBINED_DEVICE);
    morvak_hw_object_close(handles[0]);
    morvak_hw_object_close(handles[1]);
    morvak_hw_devicelist_remove_unused_devices();
    CHECK(wait_can_open(27100) && wait_can_open(27101));

    /* Another failure of the combination: no serial number, members claimed until the entry goes. */
    morvak_test_set_combination(MORVAK_TEST_COMBINATION_FAILING);
    handles[0] = open_serial(27100);
    handles[1] = open_serial(27101);
    CHECK(morvak_hw_devicelist_create_combined_device(handles, 2) == 0);
    morvak_hw_object_close(handles[0]);
    morvak_hw_object_close(handles[1]);
    CHECK(!can_open(27100));
    morvak_hw_devicelist_remove_unused_devices();
    CHECK(wait_can_open(27100));
    morvak_test_set_combination(MORVAK_TEST_COMBINATION_LIBRARY);
}

static void road(void)
{
    uint32_t handles[2], serials[4], entry, h, alone, removals = 0;
    char text[32];
    static float data[4][RECORD];
    float* buffers[4];
    int c;

    morvak_test_set_combination(MORVAK_TEST_COMBINATION_PLAIN);
    handles[0] = open_serial(27001); /* in any order: members go by serial number */
    handles[1] = open_serial(27000);
    morvak_hw_object_set_event_callback(handles[0], count_removal_into, &removals);
    morvak_hw_object_set_event_callback(handles[1], count_removal_into, &removals);
    h = morvak_hw_devicelist_create_and_open_combined_device(handles, 2);
    CHECK(h != 0);
    CHECK(removals == 2);
    CHECK(morvak_hw_oscilloscope_get_channel_count(h) == 4);
    CHECK(morvak_hw_device_get_serial_number(h) == 10027000u);
    morvak_hw_object_close(handles[0]);
    morvak_hw_object_close(handles[1]);
    CHECK(!can_open(27000) && !can_open(27001));

    entry = morvak_hw_devicelist_get_item_by_serial_number(10027000u);
    CHECK(entry != 0);
    CHECK(morvak_hw_devicelistitem_get_contained_serial_numbers(entry, serials, 4) == 2);
    CHECK(serials[0] == 27000 && serials[1] == 27001);
    CHECK(morvak_hw_devicelistitemcombined_get_product_id(entry, 27001) == 22);
    CHECK(morvak_hw_devicelistitemcombined_get_oscilloscope_channel_count(entry, 27000) == 2);
    CHECK(morvak_hw_devicelistitemcombined_get_name_short(entry, 27001, text, sizeof text) == strlen("QJ6"));
    CHECK(strcmp(text, "QJ6") == 0);
    CHECK(morvak_hw_devicelistitemcombined_get_product_id(entry, 12345) == 0);
    CHECK_STATUS(MORVAK_HW_STATUS_INVALID_CONTAINED_DEVICE_SERIALNUMBER);
    morvak_hw_object_close(entry);

    /* One block: the samples come in combined channel order (each member's tag, then channel). */
    CHECK(morvak_hw_oscilloscope_set_measure_mode(h, 2) == 2); /* block */
    CHECK(morvak_hw_oscilloscope_set_record_length(h, RECORD) == RECORD);
    for (c = 0; c < 4; ++c)
        CHECK(morvak_hw_oscilloscope_channel_set_enabled(h, (uint16_t)c, 1));
    CHECK(morvak_hw_oscilloscope_start(h));
    morvak_test_fake_members_data_ready();
    CHECK(morvak_hw_oscilloscope_is_data_ready(h));
    for (c = 0; c < 4; ++c)
        buffers[c] = data[c];
    CHECK(morvak_hw_oscilloscope_get_data(h, buffers, 4, 0, RECORD) == RECORD);
    CHECK(data[0][0] < data[1][0] && data[1][0] < data[2][0] && data[2][0] < data[3][0]);
    CHECK(data[3][RECORD - 1] == data[3][0]);

    /* Buffers for the first member's channels only: a combined read reaches every member or
     * reads nothing, and the block is spent all the same. */
    CHECK(morvak_hw_oscilloscope_start(h));
    morvak_test_fake_members_data_ready();
    CHECK(morvak_hw_oscilloscope_is_data_ready(h));
    CHECK(morvak_hw_oscilloscope_get_data(h, buffers, 2, 0, RECORD) == 0);
    CHECK_STATUS(MORVAK_HW_STATUS_UNSUCCESSFUL);
    CHECK(!morvak_hw_oscilloscope_is_data_ready(h));
    CHECK(morvak_hw_oscilloscope_get_data(h, buffers, 4, 0, RECORD) == 0);

    /* A member unplugged: the combination goes, the other member is handed back. */
    removals = 0;
    morvak_hw_object_set_event_callback(h, count_removal_into, &removals);
    CHECK(morvak_test_unplug_fake_member(27001));
    CHECK(removals == 1);
    CHECK(wait_gone(10027000u));
    morvak_hw_object_close(h);
    alone = 0;
    for (c = 0; c < 2000 && !alone; ++c) {
        alone = open_serial(27000);
        if (!alone)
            pause_ms(1);
    }
    CHECK(alone != 0);
    CHECK(morvak_hw_oscilloscope_get_channel_count(alone) == 2);
    morvak_hw_object_close(alone);
    morvak_test_set_combination(MORVAK_TEST_COMBINATION_LIBRARY);
}

int main(void)
{
    morvak_hw_init();
    CHECK(morvak_test_add_fake_member(27000, 2, 1, 1, 0));
    CHECK(morvak_test_add_fake_member(27001, 2, 2, 1, 0));
    CHECK(morvak_test_add_fake_member(27100, 2, 3, 1, 0));
    CHECK(morvak_test_add_fake_member(27101, 2, 4, 1, 0));
    CHECK(morvak_test_add_fake_member(27102, 2, 5, 1, 1));
    CHECK(morvak_test_add_fake_item(5000, 1, 0));
    statuses();
    road();
    morvak_hw_fini();
    printf("%d checks, %d failures\n", checks, failures);
    return failures != 0;
}
