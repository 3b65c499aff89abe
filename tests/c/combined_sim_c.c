/* Two simulated QJ6 instruments without wireless trigger modules (MORVAK_USB_SIM=qj6:27000,
 * qj6:27001 on the drop-in): the combined creation refuses them naming the first one, both still
 * measure alone; and the port detector's io commands on one of them. */
#include "check.h"
#include "libmorvakhw.h"
#include "road.h"

#include <stdint.h>
#include <string.h>

enum { FIRST = 27000, SECOND = 27001 };

static uint8_t io_byte(uint32_t scope, uint32_t id, const uint8_t* in, uint32_t in_length, uint8_t* ok)
{
    uint8_t out = 0xFF;
    uint32_t out_length = 1;
    *ok = morvak_hw_object_io(scope, id, in, in_length, &out, &out_length) && out_length == 1;
    return out;
}

int main(void)
{
    uint32_t handles[2];
    char said[160];
    const char* prefix = "Wireless trigger module not found in ";
    uint8_t ok = 0;
    uint8_t in[2];

    morvak_hw_init();
    handles[0] = open_listed(SECOND);
    handles[1] = open_listed(FIRST);
    CHECK(handles[0] != 0 && handles[1] != 0);

    CHECK(morvak_hw_devicelist_create_and_open_combined_device(handles, 2) == 0);
    CHECK_STATUS(MORVAK_HW_STATUS_WIRELESSTRIGGERMODULENOTCONNECTED);
    snprintf(said, sizeof said, "%s", morvak_hw_get_last_status_str());
    /* The first member in the host's order, by its short name and serial number. */
    CHECK(strncmp(said, prefix, strlen(prefix)) == 0);
    CHECK(strstr(said, "(27001)") != NULL && said[strlen(said) - 1] == ')');
    CHECK(!morvak_hw_object_is_removed(handles[0]) && !morvak_hw_object_is_removed(handles[1]));
    CHECK(morvak_hw_oscilloscope_get_channel_count(handles[0]) == 2);
    CHECK(morvak_hw_oscilloscope_get_channel_count(handles[1]) == 2);

    /* The port detector through the io channel: 0x50005 has, 0x50006 enabled, 0x50007 enable,
     * 0x50008 detect, 0x50009 drive. */
    CHECK(io_byte(handles[1], 0x50005, NULL, 0, &ok) == 1 && ok);
    in[0] = 1;
    CHECK(morvak_hw_object_io(handles[1], 0x50007, in, 1, NULL, NULL));
    CHECK(io_byte(handles[1], 0x50006, NULL, 0, &ok) == 1 && ok);
    in[0] = 0;
    CHECK(morvak_hw_object_io(handles[1], 0x50007, in, 1, NULL, NULL));
    CHECK(io_byte(handles[1], 0x50006, NULL, 0, &ok) == 0 && ok);
    in[0] = 2; /* no such port */
    CHECK(io_byte(handles[1], 0x50008, in, 1, &ok) == 0 && ok);
    in[0] = 0;
    in[1] = 1;
    CHECK(morvak_hw_object_io(handles[1], 0x50009, in, 2, NULL, NULL));
    CHECK(morvak_hw_object_io(handles[1], 0x50009, in, 1, NULL, NULL) == 0); /* too short */
    CHECK_STATUS(MORVAK_HW_STATUS_INVALID_VALUE);

    morvak_hw_object_close(handles[0]);
    morvak_hw_object_close(handles[1]);
    morvak_hw_fini();
    printf("%d checks, %d failures\n", checks, failures);
    return failures != 0;
}
