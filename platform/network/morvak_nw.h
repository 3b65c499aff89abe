/* libmorvak-nw: our stand-in for the maker's network library. Plain C interface.
 *
 * Messages to instrument servers over TCP, replies paired with their requests, and servers found
 * by DNS-SD. SECURITY: the transport is unauthenticated cleartext. Anyone who can reach a server's
 * port can talk to it, and anyone on the path can read and change the messages. Use it on trusted
 * networks only; no TLS is built (MORVAK_NW_ERROR_TLS is never returned).
 *
 * Frame. Every message travels as one frame: a 21-byte little-endian header followed by the
 * payload, with no padding:
 *   offset  0  u32  magic 0x4B56524D (the bytes "MRVK")
 *   offset  4  u16  protocol version, 1
 *   offset  6  u8   kind: 1 request, 2 reply, 3 error reply, 4 unsolicited (sent by a server on
 *                   its own)
 *   offset  7  u16  command number
 *   offset  9  u32  request id: chosen by the client for each request it sends; a reply or error
 *                   reply carries the id of its request; 0 in unsolicited frames
 *   offset 13  i32  error code: 0..65535 in an error reply, 0 otherwise
 *   offset 17  u32  payload length (at most the frame cap, 256 MiB unless set otherwise)
 * The receiver checks the whole header before it allocates anything: a bad magic, version or kind,
 * a length above the cap or an error code outside 0..65535 closes the connection (event 1).
 * A payload's buffer grows as its bytes arrive (doubling from 64 KiB, the whole length once a
 * quarter of it arrived), never to the length a header only claims; the buffers of all frames not yet
 * complete together stay within the frame budget (1 GiB unless set otherwise), and those of one
 * server (address and port) within a quarter of it. A frame that would pass its server's quarter
 * closes its connection; one that would pass the budget takes back the buffer of the server
 * holding the most (whose connection closes), or closes its own connection when that is its own
 * server. A frame under way also closes its connection when no byte of it arrived for 5 s, or
 * when, 10 s after its first byte, it has come slower than 16 KiB/s on average (see the time
 * scale).
 *
 * Handles (connections, messages, discovery clients) are 64-bit values from one registry and are
 * never reused; 0 is never a handle. A deleted, unknown or wrong-kind handle gives
 * MORVAK_NW_ERROR_INVALID_HANDLE. Every call is thread-safe. */
#ifndef MORVAK_NW_H
#define MORVAK_NW_H

#include <stdbool.h>
#include <stdint.h>

/* The library hides everything else. */
#pragma GCC visibility push(default)

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t morvak_nw_status;
typedef uint64_t morvak_nw_handle;

#define MORVAK_NW_SUCCESS 0
#define MORVAK_NW_ERROR_UNKNOWN (-1)
#define MORVAK_NW_ERROR_INVALID_HANDLE (-2)
#define MORVAK_NW_ERROR_NULLPTR (-3)
#define MORVAK_NW_ERROR_CALLBACK_NOT_SET (-4)
#define MORVAK_NW_ERROR_TIMEOUT (-5)
#define MORVAK_NW_ERROR_NAME_NOT_RESOLVED (-6)
#define MORVAK_NW_ERROR_ASYNC_CONNECT_FAILED (-7)
#define MORVAK_NW_ERROR_STRING_LENGTH (-8)
#define MORVAK_NW_ERROR_CONNECTION_REFUSED (-9)
#define MORVAK_NW_ERROR_TLS (-10)
#define MORVAK_NW_ERROR_NOT_SUPPORTED (-11)
#define MORVAK_NW_ERROR_UNSUCCESSFUL (-12)
#define MORVAK_NW_ERROR_CONNECTION_ALREADY_STARTED (-13)
#define MORVAK_NW_ERROR_CONNECTION_NOT_STARTED (-14)
#define MORVAK_NW_ERROR_CONNECTION_ALREADY_STOPPED (-15)
#define MORVAK_NW_ERROR_ADDRESS_IN_USE (-16)
#define MORVAK_NW_ERROR_HOST_NOT_FOUND (-17)
/* A payload longer than the frame cap. */
#define MORVAK_NW_ERROR_MESSAGE_TOO_LARGE (-18)
#define MORVAK_NW_ERROR_INVALID_ARGUMENT (-19)

/* Connection events. */
#define MORVAK_NW_EVENT_MESSAGE 0
#define MORVAK_NW_EVENT_CLOSED 1

/* Discovery report states. */
#define MORVAK_NW_DISCOVERY_FOUND 0u
#define MORVAK_NW_DISCOVERY_REFRESHED 1u
#define MORVAK_NW_DISCOVERY_GONE 2u

/* Nestable: every init must be matched by one fini; the library is live while more inits
 * than finis have been made. Both return 0; a fini without a matching init is ignored.
 * The first init starts the one I/O thread; the last fini closes every connection (each gets
 * its event 1, every waiter fails with MORVAK_NW_ERROR_CONNECTION_ALREADY_STOPPED, a pending
 * connect reports MORVAK_NW_ERROR_UNSUCCESSFUL) and stops it. Handles stay valid until they are
 * deleted; once the last fini has returned and every connection and discovery client is deleted,
 * the library holds no descriptor (a later init makes its own again). A fini from inside a
 * callback of this library is refused with MORVAK_NW_ERROR_UNSUCCESSFUL when it would stop the
 * I/O thread. */
uint32_t morvak_nw_init(void);
uint32_t morvak_nw_fini(void);

/* A zero-terminated description of any status (unknown ones included); never null, static. */
const char* morvak_nw_get_status_str(morvak_nw_status status);

/* ---- Messages ---- */

/* A new request with that command (0..65535) and a copy of size bytes at data (data may be null
 * when size is 0). MORVAK_NW_ERROR_INVALID_ARGUMENT for a larger command,
 * MORVAK_NW_ERROR_MESSAGE_TOO_LARGE above the frame cap. */
morvak_nw_status morvak_nw_message_new_request(uint32_t command, uint32_t size, const void* data,
                                               morvak_nw_handle* message);
morvak_nw_status morvak_nw_message_command(morvak_nw_handle message, uint32_t* command);
morvak_nw_status morvak_nw_message_is_error(morvak_nw_handle message, bool* is_error);
/* The server's error code of an error reply; 0 for other messages. */
morvak_nw_status morvak_nw_message_error_code(morvak_nw_handle message, uint16_t* code);
morvak_nw_status morvak_nw_message_empty(morvak_nw_handle message, bool* empty);
morvak_nw_status morvak_nw_message_data_size(morvak_nw_handle message, uint32_t* size);
/* The payload bytes, valid until the message is deleted; null when the payload is empty. */
morvak_nw_status morvak_nw_message_data(morvak_nw_handle message, const void** data);
morvak_nw_status morvak_nw_message_delete(morvak_nw_handle message);

/* ---- Connections ---- */

/* Reports of a connection attempt: status 0 (the handle has been written) or a failure. */
typedef void (*morvak_nw_connect_callback)(void* user, int32_t status);
/* event MORVAK_NW_EVENT_MESSAGE with a new message handle that the callback owns (it deletes it),
 * or MORVAK_NW_EVENT_CLOSED with message 0. */
typedef void (*morvak_nw_event_callback)(int32_t event, morvak_nw_handle message, void* user);

/* Starts connecting to url, "a.b.c.d:port" (a decimal IPv4 address and port 1..65535) or, with the
 * loopback guard off, "hostname:port". Returns 0 when the attempt runs; then exactly one report
 * follows, on a thread of this library: 0 after *connection was written, or
 * MORVAK_NW_ERROR_CONNECTION_REFUSED, MORVAK_NW_ERROR_TIMEOUT (10 s bound, see the time scale),
 * MORVAK_NW_ERROR_NAME_NOT_RESOLVED, MORVAK_NW_ERROR_ASYNC_CONNECT_FAILED (any other socket
 * failure) or MORVAK_NW_ERROR_UNSUCCESSFUL (library stopped). *connection must stay writable until
 * the report. A call that returns a failure never reports: MORVAK_NW_ERROR_NULLPTR,
 * MORVAK_NW_ERROR_INVALID_ARGUMENT (bad text; with the guard on an address outside 127.0.0.0/8 or
 * a host name), MORVAK_NW_ERROR_CONNECTION_NOT_STARTED (no init). flags must be 0.
 * The report must not wait for another report of this library. TCP_NODELAY is set. */
morvak_nw_status morvak_nw_client_connect_legacy(const char* url, morvak_nw_connect_callback callback,
                                                 void* user, morvak_nw_handle* connection, uint32_t flags);

/* Installs (or with null removes) the event callback. Events arrive in order on the connection's
 * own dispatch thread; while no callback is installed they are kept and delivered once one is.
 * Removing the callback from outside it waits until a running call of it has returned. Works on a
 * closed connection too. */
morvak_nw_status morvak_nw_connection_set_event_callback(morvak_nw_handle connection,
                                                         morvak_nw_event_callback callback, void* user);
/* Queues the request; it may be deleted at once. Its reply arrives as event 0.
 * MORVAK_NW_ERROR_CONNECTION_ALREADY_STOPPED on a closed connection. */
morvak_nw_status morvak_nw_connection_send_message(morvak_nw_handle connection, morvak_nw_handle request);
/* Sends the request and blocks until the reply with its request id arrives (*reply is then a new
 * message the caller deletes). Waited replies are never events; a reply arriving after the wait
 * gave up is dropped. MORVAK_NW_ERROR_TIMEOUT after timeout_s seconds (times the time scale);
 * MORVAK_NW_ERROR_INVALID_ARGUMENT for a time-out that is not finite and > 0;
 * MORVAK_NW_ERROR_CONNECTION_ALREADY_STOPPED when the connection is or becomes closed. */
morvak_nw_status morvak_nw_connection_send_message_and_wait_for_response(morvak_nw_handle connection,
                                                                         morvak_nw_handle request,
                                                                         morvak_nw_handle* reply,
                                                                         double timeout_s);
/* One part of a reply's payload that a caller receives into its own memory: the size bytes from
 * payload offset `offset` on go to destination. */
typedef struct morvak_nw_reply_part {
    uint32_t offset;
    uint32_t size;
    void* destination;
} morvak_nw_reply_part;

/* morvak_nw_connection_send_message_and_wait_for_response, with memory of the caller that a large
 * reply is received into without a copy. When the reply is a reply (not an error reply) whose
 * payload is exactly payload_size bytes long, the bytes of each part go from the socket straight
 * into its destination, and the reply message holds only the payload's other bytes, in order;
 * *placed is then true. Any other reply is a whole message as usual, *placed false. The
 * destinations are written only while this call runs and never after it returned, whatever it
 * returns (a time-out, a closed or deleted connection, the last fini): a read into them under way
 * is waited for, and the bytes still to come are dropped. Unless the call succeeds with *placed
 * true, what they hold is unspecified. The parts: 1 to 64, in ascending order of offset,
 * disjoint, each at least one byte long and within payload_size, no destination null, and at
 * most 64 KiB of the payload outside them; anything else gives MORVAK_NW_ERROR_INVALID_ARGUMENT.
 * The frame budget does not count the destinations. Other failures as the call without parts. */
morvak_nw_status morvak_nw_connection_send_message_and_wait_for_response_into(
    morvak_nw_handle connection, morvak_nw_handle request, morvak_nw_handle* reply, double timeout_s,
    uint32_t payload_size, const morvak_nw_reply_part* parts, uint32_t part_count, bool* placed);
/* The peer's address as "a.b.c.d"; the text lives as long as the connection handle. */
morvak_nw_status morvak_nw_connection_get_remote_address(morvak_nw_handle connection, const char** address);
morvak_nw_status morvak_nw_connection_get_remote_port(morvak_nw_handle connection, uint16_t* port);
/* Closes and frees the connection. Nothing is delivered after it returns. Allowed from inside the
 * connection's own callback (it does not wait for itself); from anywhere else it waits for a
 * running callback to return. */
morvak_nw_status morvak_nw_connection_delete(morvak_nw_handle connection);

/* ---- Discovery (DNS-SD) ---- */

typedef struct morvak_nw_discovery_client_settings {
    /* 1 to 15 letters, digits and hyphens, e.g. "NVSRV" for "_nvsrv._tcp.local". */
    const char* service_type;
    /* Must be 0. */
    uint32_t flags;
} morvak_nw_discovery_client_settings;

typedef struct morvak_nw_discovery_client_callback_data {
    /* The service type as given to morvak_nw_discovery_client_new. */
    const char* service_type;
    /* "a.b.c.d". */
    const char* address;
    uint16_t port;
    /* MORVAK_NW_DISCOVERY_FOUND at the first sighting, _REFRESHED at each later answer while its
     * time to live is above 0, _GONE at a goodbye (time to live 0) or when it expired. A service
     * instance is reported at one address: of its host's several (each kept for its own time to
     * live, at most 8), the first in the order announced that accepts a TCP connection to the
     * port within 1 s (when none does, the one reported before if still announced, else the
     * first; an only address is reported untried), kept while announced.
     * It moves (_GONE at the old address, _FOUND at the new) when that address or the port is no
     * longer announced, or when an address that did not accept is joined by one that does. */
    uint32_t state;
} morvak_nw_discovery_client_callback_data;

/* The texts of data live only during the call. */
typedef void (*morvak_nw_discovery_callback)(void* user,
                                             const morvak_nw_discovery_client_callback_data* data);

/* A client that finds servers of one service type, with its own thread (reports arrive there).
 * It queries the multicast DNS group 224.0.0.251:5353 continuously (first query after 20-120 ms,
 * then at 1 s doubling up to 60 min), sharing the port with a system responder; while a test
 * target is set it queries that unicast address instead. MORVAK_NW_ERROR_INVALID_ARGUMENT for a
 * bad service type or flags, MORVAK_NW_ERROR_CONNECTION_NOT_STARTED without init. */
morvak_nw_status morvak_nw_discovery_client_new(const morvak_nw_discovery_client_settings* settings,
                                                morvak_nw_handle* client);
/* Installs (or with null removes) the report callback. The client asks its first question when a
 * callback is installed for the first time. Removing it from outside the callback waits until a
 * running report has returned; reports made while none is installed are lost. */
morvak_nw_status morvak_nw_discovery_client_set_callback(morvak_nw_handle client,
                                                         morvak_nw_discovery_callback callback, void* user);
/* Stops and frees the client; no report afterwards (waits for a running one unless called from
 * inside it). */
morvak_nw_status morvak_nw_discovery_client_delete(morvak_nw_handle client);

/* ---- Test seams (libmorvak-hw never calls them; not for production use) ---- */

/* Test seam: while a hook is set, morvak_nw_init and morvak_nw_fini call
 * hook("morvak_nw_init" or "morvak_nw_fini", user) on the calling thread before they
 * do anything else (see morvak_m_test_set_trace_hook; all five stand-ins have it). Pass a
 * null hook to remove it. */
void morvak_nw_test_set_trace_hook(void (*hook)(const char* call, void* user), void* user);

/* Test seam, process-wide: while on (non-zero), connecting or sending to any address outside
 * 127.0.0.0/8, or connecting by host name, fails with MORVAK_NW_ERROR_INVALID_ARGUMENT before a
 * socket exists, and discovery sends nothing unless a loopback target is set. Every test main
 * turns it on. */
void morvak_nw_test_set_loopback_only(int on);

/* Test seam: every wait of this library (request time-outs, the connect bound, discovery query
 * intervals and record lifetimes, the time limit of a frame under way) is multiplied by scale.
 * 1.0 by default; not finite or <= 0 gives MORVAK_NW_ERROR_INVALID_ARGUMENT. */
morvak_nw_status morvak_nw_test_set_time_scale(double scale);
/* The scale set there (1.0 by default): for a caller that sends a request without waiting and
 * bounds its own wait for the reply (event 0) as a waiting request's is bounded. */
double morvak_nw_test_get_time_scale(void);

/* Test seam: discovery clients created from now on send unicast queries from 127.0.0.1:0 (any
 * port) to address:port every interval_ms milliseconds instead of querying the multicast group.
 * A null address goes back to multicast. MORVAK_NW_ERROR_INVALID_ARGUMENT for an address that is
 * not a numeric IPv4 address (with the guard on: inside 127.0.0.0/8), port 0 or interval 0. */
morvak_nw_status morvak_nw_test_set_discovery_target(const char* address, uint16_t port,
                                                     uint32_t interval_ms);

/* Test seam: how many times the threads of all discovery clients came back from waiting (for a
 * packet, a wake-up or the next question), counted since the library was loaded. An idle client
 * wakes about once per question it asks. */
uint64_t morvak_nw_test_discovery_wake_ups(void);

/* Test seam: the records that all discovery clients hold now, instances and host addresses
 * together. Bounded whatever is announced: at most 256 instances a client, and addresses only of
 * the hosts its instances name. */
uint64_t morvak_nw_test_discovery_records(void);

/* Test seam: the messages this process handed to its connections to send (requests with or
 * without a wait for the reply), counted since the library was loaded. */
uint64_t morvak_nw_test_messages_sent(void);

/* Test seam: the largest payload a frame may carry (default 256 MiB); at least 1. */
morvak_nw_status morvak_nw_test_set_frame_cap(uint32_t bytes);

/* Test seam: the frame budget, the bytes that the payload buffers of incomplete frames of every
 * connection may hold together (default 1 GiB), and a quarter of it for one server; at least 1. */
morvak_nw_status morvak_nw_test_set_frame_budget(uint64_t bytes);

/* Test seam: every event of a connection (a message that is not the reply of a waiting request)
 * is handed to its callback this many seconds after its dispatch thread takes it (0 by default),
 * so a test can make the events lag behind the replies that go straight to their waiters. Not
 * finite or < 0 gives MORVAK_NW_ERROR_INVALID_ARGUMENT. */
morvak_nw_status morvak_nw_test_set_dispatch_delay(double seconds);

#ifdef __cplusplus
}
#endif

#pragma GCC visibility pop

#endif
