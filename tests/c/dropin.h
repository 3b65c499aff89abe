/* The simulated bus's own C control (morvak_usbsim_*), which the drop-in library carries and a
 * host reaches through dlsym. */
#ifndef MORVAK_TESTS_C_DROPIN_H
#define MORVAK_TESTS_C_DROPIN_H

#include "libmorvakhw.h"
#include "morvak_usbsim.h"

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

/* The controls most programs drive, found by dropin_found(); a program finds any other it needs
 * itself, before that call, so that one check covers them all. */
__attribute__((unused)) static morvak_usbsim_plug_fn plug;
__attribute__((unused)) static morvak_usbsim_unplug_fn unplug;
__attribute__((unused)) static morvak_usbsim_set_fault_fn set_fault;
__attribute__((unused)) static morvak_usbsim_cable_fn cable;
__attribute__((unused)) static morvak_usbsim_raise_event_fn raise_event;
__attribute__((unused)) static morvak_usbsim_set_signal_fn set_signal;
__attribute__((unused)) static morvak_usbsim_unmet_faults_fn unmet_faults;

/* 1 when the common controls and every find before it were found; else 0, after one line on
 * stderr. */
static inline int dropin_found(void)
{
    find(&plug, "morvak_usbsim_plug");
    find(&unplug, "morvak_usbsim_unplug");
    find(&set_fault, "morvak_usbsim_set_fault");
    find(&cable, "morvak_usbsim_cable");
    find(&raise_event, "morvak_usbsim_raise_event");
    find(&set_signal, "morvak_usbsim_set_signal");
    find(&unmet_faults, "morvak_usbsim_unmet_faults");
    return !dropin_missing();
}

/* dropin_found(), then the library started: the opening of a program over the simulated bus. */
static inline int dropin_start(void)
{
    if (!dropin_found())
        return 0;
    morvak_hw_init();
    return 1;
}

#endif
