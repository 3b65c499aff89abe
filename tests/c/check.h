/* What the C programs share: the check macro (a failed check is reported with its place and
 * counted, and the program carries on so one run shows every failure), a pause, and an event
 * callback that counts removals. */
#ifndef MORVAK_TESTS_C_CHECK_H
#define MORVAK_TESTS_C_CHECK_H

#include <stdatomic.h>
#include <stdint.h>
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

static inline void pause_ms(long ms)
{
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

/* The removal counter, for the programs that reach the library (the stand-ins' own C tests share
 * the rest of this header). */
#if __has_include("libmorvakhw.h")
#include "libmorvakhw.h"

/* The removals heard by count_removal with no counter of the caller's own. */
static inline atomic_int* removal_counter(void)
{
    static atomic_int count;
    return &count;
}

static inline int removal_count(void)
{
    return atomic_load(removal_counter());
}

/* An event callback (morvak_hw_object_set_event_callback) that counts the object's removal
 * events: into the atomic_int that data points to, or into removal_count() when data is NULL. */
static inline void count_removal(void* data, uint32_t event, uint32_t value)
{
    (void)value;
    if (event == MORVAK_HW_EVENT_OBJECT_REMOVED)
        atomic_fetch_add(data ? (atomic_int*)data : removal_counter(), 1);
}
#endif

#endif
