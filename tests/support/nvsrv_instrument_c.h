/* Scripts of a remote QJ6 oscilloscope for tests written in C: the device connection's open and
 * information replies (made with the test-side instrument encoder) and block measurements whose
 * data replies are whole, oversized, miscounted or cut. */
#ifndef NVSRV_INSTRUMENT_C_H
#define NVSRV_INSTRUMENT_C_H

#include "scripted_server_c.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The open request's reply and the information of a two-channel QJ6 with its local twin. */
void nvsrv_script_remote_scope(scripted_server* server, size_t connection);

enum nvsrv_block_reply {
    NVSRV_BLOCK_WHOLE,      /* length samples of each channel */
    NVSRV_BLOCK_OVERSIZED,  /* four times the samples asked, blobs to match, and a third channel */
    NVSRV_BLOCK_MISCOUNTED, /* the count says length, the blobs hold half of it */
    NVSRV_BLOCK_CUT         /* the reply frame ends early and the connection closes */
};
/* One block measurement: the start accepted, the trigger and the channel configuration (uint16
 * samples) pushed, then the data request answered as `reply` says. */
void nvsrv_script_block(scripted_server* server, size_t connection, uint32_t length,
                        enum nvsrv_block_reply reply);
/* A start that is never answered. */
void nvsrv_script_silent_start(scripted_server* server, size_t connection);

#ifdef __cplusplus
}
#endif

#endif
