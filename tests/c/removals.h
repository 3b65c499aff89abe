/* An event callback that counts an object's removal events, for the C programs that unplug
 * instruments. */
#ifndef MORVAK_TESTS_C_REMOVALS_H
#define MORVAK_TESTS_C_REMOVALS_H

#include "libmorvakhw.h"

#include <stdatomic.h>
#include <stdint.h>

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
