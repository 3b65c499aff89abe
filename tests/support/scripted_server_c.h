/* The scripted server for tests written in C (see scripted_server.h). */
#ifndef SCRIPTED_SERVER_C_H
#define SCRIPTED_SERVER_C_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct scripted_server scripted_server;

/* Null when no port could be opened. */
scripted_server* scripted_server_new(void);
void scripted_server_free(scripted_server* server);
uint16_t scripted_server_port(const scripted_server* server);
/* Steps appended to the script of accepted connection number `connection`. */
void scripted_server_add_reply(scripted_server* server, size_t connection, uint16_t command,
                               const void* payload, uint32_t size);
void scripted_server_add_error_reply(scripted_server* server, size_t connection, uint16_t command,
                                     uint16_t code);
void scripted_server_add_push(scripted_server* server, size_t connection, uint16_t command,
                              const void* payload, uint32_t size);
void scripted_server_add_close(scripted_server* server, size_t connection);
/* Frames received so far, all connections together. */
size_t scripted_server_arrived_count(const scripted_server* server);

#ifdef __cplusplus
}
#endif

#endif
