/* No thread of the library or of its USB layer outlives the last fini, also after an instrument
 * was pulled out while it started (the environment plugs a QJ6 that the simulator removes at its
 * fifth transfer): the threads of the process are counted before the first init and after the
 * last fini, twice over, through /proc/self/task. */
#include "check.h"
#include "libmorvakhw.h"

#include <dirent.h>
#include <stdio.h>
#include <string.h>

/* A thread that the library has joined may still be listed for a moment: the kernel wakes the
 * joiner while the thread is on its way out, before it leaves the list. Such a thread carries
 * the exiting flag (PF_EXITING) in its stat line from the start of its exit, so it is not
 * counted. */
#define TASK_EXITING 0x4u

static int task_is_exiting(const char* tid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%s/stat", tid);
    FILE* file = fopen(path, "r");
    if (!file)
        return 1; /* gone already */
    char line[1024];
    const size_t length = fread(line, 1, sizeof line - 1, file);
    fclose(file);
    line[length] = '\0';
    /* The name in parentheses may hold anything; the fields follow its last ')':
     * state ppid pgrp session tty tpgid flags. */
    const char* rest = strrchr(line, ')');
    unsigned long flags = 0;
    if (!rest || sscanf(rest + 1, " %*c %*d %*d %*d %*d %*d %lu", &flags) != 1)
        return 0;
    return (flags & TASK_EXITING) != 0;
}

static int thread_count(void)
{
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return -1;
    int count = 0;
    for (struct dirent* entry = readdir(dir); entry; entry = readdir(dir))
        if (entry->d_name[0] != '.' && !task_is_exiting(entry->d_name))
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
