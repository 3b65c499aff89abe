/* What the C programs share: the check macro (a failed check is reported with its place and
 * counted, and the program carries on so one run shows every failure), a pause, the monotonic
 * clock and the hang guard. */
#ifndef MORVAK_TESTS_C_CHECK_H
#define MORVAK_TESTS_C_CHECK_H

#include <stdio.h>
#include <time.h>

static int checks = 0;
static int failures = 0;

#define CHECK(cond)                                                                                          \
    do {                                                                                                     \
        ++checks;                                                                                            \
        if (!(cond)) {                                                                                       \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                         \
            ++failures;                                                                                      \
        }                                                                                                    \
    } while (0)

/* Checks the status of the caller's last library call. */
#define CHECK_STATUS(expected) CHECK(morvak_hw_get_last_status() == (expected))

/* Seconds on the monotonic clock. */
static inline double now_seconds(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* How long a wait for something that must happen goes on before the program calls it hung: no
 * load makes a healthy step that slow, and a program's few waits of it end before CTest's limit,
 * so a hang fails with the program's own message. Such waits never have a shorter wall limit: a
 * loaded machine may take seconds over any step. */
#define HANG_GUARD_SECONDS 60.0

static inline void pause_ms(long ms)
{
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

#endif
