/* The simulated bus's own C control (morvak_usbsim_*), which the drop-in library carries and a
 * host reaches through dlsym. */
#ifndef MORVAK_TESTS_C_DROPIN_H
#define MORVAK_TESTS_C_DROPIN_H

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

/* Stores the drop-in's function `name` (null when the library loaded is not the drop-in) into
 * the function pointer at `function`: dlsym's answer is copied, since ISO C has no cast between
 * an object pointer and a function pointer (POSIX makes their representations the same). */
static int dropin_misses = 0;

static inline void find(void* function, const char* name)
{
    void* symbol = dlsym(RTLD_DEFAULT, name);
    memcpy(function, &symbol, sizeof symbol);
    if (!symbol)
        ++dropin_misses;
}

/* 1, after one line on stderr, when a find found nothing (the library loaded is not the drop-in);
 * else 0. */
static inline int dropin_missing(void)
{
    if (dropin_misses == 0)
        return 0;
    fprintf(stderr, "the simulator's control is not there: is the drop-in first on the library path?\n");
    return 1;
}

#endif
