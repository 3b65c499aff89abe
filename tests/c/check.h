/* The check macro the C programs share: a failed check is reported with its place and
 * counted, and the program carries on so one run shows every failure. */
#ifndef MORVAK_TESTS_C_CHECK_H
#define MORVAK_TESTS_C_CHECK_H

#include <stdio.h>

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

/* Checks the status of the caller's last library call (the program includes libmorvakhw.h). */
#define CHECK_STATUS(expected) CHECK(morvak_hw_get_last_status() == (expected))

#endif
