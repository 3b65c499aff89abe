/* Helpers for the network road test written in C: the scripted server's greeting of a working
 * instrument server (made with the test-side record encoder) and a DNS-SD responder. */
#ifndef NVSRV_ROAD_C_H
#define NVSRV_ROAD_C_H

#include "scripted_server_c.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Appends to connection `connection` the replies to the five opening requests: server "Road
 * server", version 1.2.3.4-srv, and a device list of `count` devices (serial numbers, names,
 * calibration dates as the instrument packs them), its reply held back list_delay_ms. */
void nvsrv_script_greeting(scripted_server* server, size_t connection, const uint32_t* serials,
                           const char* const* names, const uint32_t* dates, size_t count,
                           uint32_t list_delay_ms);

typedef struct nvsrv_responder nvsrv_responder;
/* Announces service_type ("nvsrv" for _nvsrv._tcp.local) at 127.0.0.1:service_port. */
nvsrv_responder* nvsrv_responder_new(uint16_t service_port, const char* service_type);
void nvsrv_responder_free(nvsrv_responder* responder);
uint16_t nvsrv_responder_port(const nvsrv_responder* responder);
int nvsrv_responder_queries(const nvsrv_responder* responder);

#ifdef __cplusplus
}
#endif

#endif
