/* libmorvak-nw: our stand-in for the maker's library. Plain C interface. */
#ifndef MORVAK_NW_H
#define MORVAK_NW_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Nestable: every init must be matched by one fini; the library is live while more inits
 * than finis have been made. Both return 0; a fini without a matching init is ignored. */
uint32_t morvak_nw_init(void);
uint32_t morvak_nw_fini(void);

/* Test seam: while a hook is set, morvak_nw_init and morvak_nw_fini call
 * hook("morvak_nw_init" or "morvak_nw_fini", user) on the calling thread before they
 * do anything else (see morvak_m_test_set_trace_hook; all five stand-ins have it). Pass a
 * null hook to remove it. Not for production use. */
void morvak_nw_test_set_trace_hook(void (*hook)(const char* call, void* user), void* user);

#ifdef __cplusplus
}
#endif

#endif
