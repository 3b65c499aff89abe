/* Compiled as C: the device-list family through the public header only, on an empty list. */
#include "libmorvakhw.h"

#include "check.h"

#include <stdio.h>
#include <string.h>

/* Drives the device-list calls in one fixed sequence: before the library is initialised, on an
   empty list after it, then with handle 0. A return value of 0 can mean an empty list as well as a
   refusal, so most calls are followed by a look at the last status, which tells the two apart.
   That status carries over from call to call, so the order of the checks matters. The callback
   registered along the way must stay silent, since no device is ever added. */
static void never_called(void* data, uint32_t types, uint32_t serial)
{
    (void)data;
    (void)types;
    (void)serial;
    /* Counts straight into the total that decides the exit code, so one unexpected call fails the
       run. */
    ++failures;
}

int main(void)
{
    char text[8];

    /* Not initialised. */
    CHECK(morvak_hw_devicelist_get_count() == 0);
    CHECK_STATUS(MORVAK_HW_STATUS_LIBRARY_NOT_INITIALIZED);
    morvak_hw_devicelist_remove_unused_devices();
    CHECK_STATUS(MORVAK_HW_STATUS_LIBRARY_NOT_INITIALIZED);
    morvak_hw_devicelist_set_callback_device_added(never_called, NULL);
    CHECK_STATUS(MORVAK_HW_STATUS_LIBRARY_NOT_INITIALIZED);
    /* Handle 1 gives "not initialised" here, not "invalid handle": the library's state is reported
       ahead of the handle. */
    CHECK(morvak_hw_devicelistitem_get_types(1) == 0);
    CHECK_STATUS(MORVAK_HW_STATUS_LIBRARY_NOT_INITIALIZED);

    morvak_hw_init();

    /* An empty list. */
    CHECK(morvak_hw_devicelist_get_count() == 0);
    CHECK_STATUS(MORVAK_HW_STATUS_SUCCESS);
    CHECK(morvak_hw_devicelist_get_item_by_index(0) == 0);
    CHECK_STATUS(MORVAK_HW_STATUS_INVALID_DEVICE_INDEX);
    CHECK(morvak_hw_devicelist_get_item_by_serial_number(12345) == 0);
    CHECK_STATUS(MORVAK_HW_STATUS_INVALID_DEVICE_SERIALNUMBER);
    CHECK(morvak_hw_devicelist_get_item_by_serial_number(0) == 0);
    CHECK_STATUS(MORVAK_HW_STATUS_INVALID_DEVICE_SERIALNUMBER);
    CHECK(morvak_hw_devicelist_get_item_by_product_id(13) == 0);
    CHECK_STATUS(MORVAK_HW_STATUS_INVALID_PRODUCT_ID);
    morvak_hw_devicelist_remove_device(12345, 1);
    CHECK_STATUS(MORVAK_HW_STATUS_INVALID_DEVICE_SERIALNUMBER);

    /* Removing unused entries keeps the previous status. */
    morvak_hw_devicelist_remove_unused_devices();
    CHECK_STATUS(MORVAK_HW_STATUS_INVALID_DEVICE_SERIALNUMBER);

    /* Nothing to wait for: the refresh returns at once. */
    morvak_hw_devicelist_update();
    /* The status was still the serial-number error, so success here was set by the update itself. */
    CHECK_STATUS(MORVAK_HW_STATUS_SUCCESS);
    CHECK(morvak_hw_devicelist_get_count() == 0);

    CHECK(!morvak_hw_devicelist_get_usb_hotplug_detect_enabled());
    CHECK_STATUS(MORVAK_HW_STATUS_SUCCESS);
    /* The setter returns the new state, not the previous one: 1 gives true, 0 gives false. */
    CHECK(morvak_hw_devicelist_set_usb_hotplug_detect_enabled(1));
    CHECK(morvak_hw_devicelist_get_usb_hotplug_detect_enabled());
    CHECK(!morvak_hw_devicelist_set_usb_hotplug_detect_enabled(0));
    /* Any byte other than 0 is true. */
    CHECK(morvak_hw_devicelist_set_usb_hotplug_detect_enabled(2));
    CHECK(morvak_hw_devicelist_get_usb_hotplug_detect_enabled());
    CHECK(!morvak_hw_devicelist_set_usb_hotplug_detect_enabled(0));
    /* Like 2, 0x80 has its lowest bit clear, so testing that bit alone would read it as off. */
    CHECK(morvak_hw_devicelist_set_usb_hotplug_detect_enabled(0x80));
    CHECK(morvak_hw_devicelist_get_usb_hotplug_detect_enabled());
    CHECK(!morvak_hw_devicelist_set_usb_hotplug_detect_enabled(0));

    morvak_hw_devicelist_set_callback_device_added(never_called, NULL);
    CHECK_STATUS(MORVAK_HW_STATUS_SUCCESS);
    morvak_hw_devicelist_set_callback_device_removed(never_called, NULL);
    morvak_hw_devicelist_set_callback_device_can_open_changed(never_called, NULL);
    /* NULL takes back only the added callback; the other two stay registered until the library
       closes. */
    morvak_hw_devicelist_set_callback_device_added(NULL, NULL);
    CHECK_STATUS(MORVAK_HW_STATUS_SUCCESS);

    /* Item functions need an entry's handle. */
    CHECK(morvak_hw_devicelistitem_get_serial_number(0) == 0);
    CHECK_STATUS(MORVAK_HW_STATUS_INVALID_HANDLE);
    CHECK(!morvak_hw_devicelistitem_can_open(0, MORVAK_HW_DEVICETYPE_OSCILLOSCOPE));
    CHECK_STATUS(MORVAK_HW_STATUS_INVALID_HANDLE);
    /* Filled beforehand so that the empty string found below must come from the failing call. */
    strcpy(text, "stale");
    CHECK(morvak_hw_devicelistitem_get_name(0, text, sizeof text) == 0);
    CHECK_STATUS(MORVAK_HW_STATUS_INVALID_HANDLE);
    CHECK(text[0] == 0);

    morvak_hw_fini();

    if (failures == 0)
        printf("all checks passed\n");
    return failures == 0 ? 0 : 1;
}
