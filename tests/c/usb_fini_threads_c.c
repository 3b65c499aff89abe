/* No thread of the library or of its USB layer outlives the last fini, also after an instrument
 * was pulled out while it started (the environment plugs a QJ6 that the simulator removes at its
 * fifth transfer): the threads of the process are counted before the first init and after the
 * last fini, twice over, through /proc/self/task. */
#include "check.h"
#include "libmorvakhw.h"

#include <dirent.h>
#include <stdio.h>

static int thread_count(void)
{
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return -1;
    int count = 0;
    for (struct dirent* entry = readdir(dir); entry; entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count;
}

int main(void)
{
    const int before = thread_count();
    CHECK(before > 0);
    for (int round = 0; round < 2; ++round) {
        morvak_hw_init();
        morvak_hw_devicelist_update();
        morvak_hw_fini();
        const int after = thread_count();
        if (after != before)
            fprintf(stderr, "round %d: %d threads before the first init, %d after the last fini\n", round,
                    before, after);
        CHECK(after == before);
    }
    printf("%d checks, %d failed\n", checks, failures);
    return failures == 0 ? 0 : 1;
}
