/* Stand-in for the maker's libmorvak-nw: plain C interface. */
#ifndef MORVAK_NW_H
#define MORVAK_NW_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Nestable: every init must be matched by one fini; the library is live while
 * more inits than finis have been made. Results are 0 on success. */
uint32_t morvak_nw_init(void);
uint32_t morvak_nw_fini(void);

#ifdef __cplusplus
}
#endif

#endif
