/* Compiled as C: the public header must stand on its own in a C program. */
#include "libmorvakhw.h"

#include "check.h"

#include <stdio.h>
#include <string.h>

int main(void)
{
    CHECK(morvak_hw_get_last_status() == MORVAK_HW_STATUS_SUCCESS);
    CHECK(strcmp(morvak_hw_get_last_status_str(), "SUCCESS") == 0);
    if (failures == 0)
        printf("1 passed, 0 failed\n");
    return failures == 0 ? 0 : 1;
}
