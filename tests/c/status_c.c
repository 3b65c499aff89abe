/* Compiled as C: the public header must stand on its own in a C program. Through it a C host
 * reads the status of its own last call: a refused call leaves the header's code for the
 * reason with that code's name as text, and the next call that succeeds clears it again. */
#include "libmorvakhw.h"

#include "check.h"

#include <stdio.h>
#include <string.h>

static void status_is(int32_t code, const char* text)
{
    CHECK_STATUS(code);
    CHECK(strcmp(morvak_hw_get_last_status_str(), text) == 0);
    if (strcmp(morvak_hw_get_last_status_str(), text) != 0)
        fprintf(stderr, "  text: \"%s\", expected \"%s\"\n", morvak_hw_get_last_status_str(), text);
}

int main(void)
{
    /* Nothing called yet. */
    status_is(MORVAK_HW_STATUS_SUCCESS, "SUCCESS");

    /* Refused: the library is not started. */
    CHECK(morvak_hw_devicelist_get_count() == 0);
    status_is(MORVAK_HW_STATUS_LIBRARY_NOT_INITIALIZED, "LIBRARY_NOT_INITIALIZED");
    CHECK(MORVAK_HW_STATUS_LIBRARY_NOT_INITIALIZED < 0);

    morvak_hw_init();
    /* A call that succeeds clears the earlier failure. */
    CHECK(morvak_hw_devicelist_get_count() == 0);
    status_is(MORVAK_HW_STATUS_SUCCESS, "SUCCESS");
    /* Refused for another reason: a handle that names nothing. */
    morvak_hw_object_close(7);
    status_is(MORVAK_HW_STATUS_INVALID_HANDLE, "INVALID_HANDLE");
    CHECK(morvak_hw_devicelist_get_item_by_index(0) == 0);
    status_is(MORVAK_HW_STATUS_INVALID_DEVICE_INDEX, "INVALID_DEVICE_INDEX");
    morvak_hw_fini();

    printf("%d passed, %d failed\n", checks - failures, failures);
    return failures == 0 ? 0 : 1;
}
