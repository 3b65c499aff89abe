/* libmorvak-nw from C against the scripted server's C shim: a request and wait, an error reply,
 * an unsolicited message delivered as event 0, and the close as event 1. */
#include "../c/check.h"
#include "morvak_nw.h"
#include "scripted_server_c.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

/* Volatile, so that the polling loops in main read afresh what the callbacks write. */
static volatile int g_reports = 0;
static volatile int32_t g_status = 1;
static volatile int g_events[4];
static volatile int g_eventCount = 0;

static void onConnect(void* user, int32_t status)
{
    (void)user;
    /* The status goes in before the count: main waits for the count and then reads the status. */
    g_status = status;
    g_reports = g_reports + 1;
}

static void onEvent(int32_t event, morvak_nw_handle message, void* user)
{
    (void)user;
    /* Events beyond the fourth are not stored but still counted, so that a surplus shows in the
       check for exactly two. */
    if (g_eventCount < 4)
        g_events[g_eventCount] = event;
    g_eventCount = g_eventCount + 1;
    /* The message handed to the callback is the callback's to delete; an event without one has the
       handle 0. */
    if (message)
        morvak_nw_message_delete(message);
}

static void pause10ms(void)
{
    const struct timespec t = {0, 10000000L};
    nanosleep(&t, NULL);
}

int main(void)
{
    morvak_nw_test_set_loopback_only(1);
    morvak_nw_init();
    scripted_server* server = scripted_server_new();
    CHECK(server != NULL);
    const uint8_t answer[3] = {7, 8, 9};
    /* The script runs in this order: one reply for each of the two requests below, then the push
       and the close, which wait for no further request. */
    scripted_server_add_reply(server, 0, 0x105, answer, 3);
    scripted_server_add_error_reply(server, 0, 0x102, 42);
    scripted_server_add_push(server, 0, 0x205, answer, 1);
    scripted_server_add_close(server, 0);

    char url[32];
    snprintf(url, sizeof url, "127.0.0.1:%u", (unsigned)scripted_server_port(server));
    morvak_nw_handle connection = 0;
    CHECK(morvak_nw_client_connect_legacy(url, onConnect, NULL, &connection, 0) == MORVAK_NW_SUCCESS);
    /* The connect call only starts the attempt; its outcome comes through onConnect. A report that
       never comes ends the loop at the guard, and the check after it fails. */
    for (const double begun = now_seconds(); g_reports == 0 && now_seconds() - begun < HANG_GUARD_SECONDS;)
        pause10ms();
    CHECK(g_reports == 1 && g_status == MORVAK_NW_SUCCESS && connection != 0);

    morvak_nw_handle request = 0, reply = 0;
    CHECK(morvak_nw_message_new_request(0x105, 0, NULL, &request) == MORVAK_NW_SUCCESS);
    CHECK(morvak_nw_connection_send_message_and_wait_for_response(connection, request, &reply, 30.0)
          == MORVAK_NW_SUCCESS);
    uint32_t size = 0;
    const void* data = NULL;
    CHECK(morvak_nw_message_data_size(reply, &size) == MORVAK_NW_SUCCESS && size == 3);
    CHECK(morvak_nw_message_data(reply, &data) == MORVAK_NW_SUCCESS && memcmp(data, answer, 3) == 0);
    /* Request and reply both stay the caller's after the wait. They are deleted here because the
       next exchange reuses the two handles. */
    morvak_nw_message_delete(reply);
    morvak_nw_message_delete(request);

    CHECK(morvak_nw_message_new_request(0x102, 0, NULL, &request) == MORVAK_NW_SUCCESS);
    /* An error reply still counts as a successful wait: the error is in the message, not in the
       return value. */
    CHECK(morvak_nw_connection_send_message_and_wait_for_response(connection, request, &reply, 30.0)
          == MORVAK_NW_SUCCESS);
    bool isError = false;
    uint16_t code = 0;
    CHECK(morvak_nw_message_is_error(reply, &isError) == MORVAK_NW_SUCCESS && isError);
    CHECK(morvak_nw_message_error_code(reply, &code) == MORVAK_NW_SUCCESS && code == 42);
    morvak_nw_message_delete(reply);
    morvak_nw_message_delete(request);

    /* The push and the close may have arrived before this call, so the count of two holds only if
       the connection keeps them for a callback set later. */
    CHECK(morvak_nw_connection_set_event_callback(connection, onEvent, NULL) == MORVAK_NW_SUCCESS);
    for (const double begun = now_seconds(); g_eventCount < 2 && now_seconds() - begun < HANG_GUARD_SECONDS;)
        pause10ms();
    CHECK(g_eventCount == 2);
    CHECK(g_events[0] == MORVAK_NW_EVENT_MESSAGE && g_events[1] == MORVAK_NW_EVENT_CLOSED);
    CHECK(scripted_server_arrived_count(server) == 2);
    /* The connection goes before the server it was made to and before the library is shut down. */
    CHECK(morvak_nw_connection_delete(connection) == MORVAK_NW_SUCCESS);

    scripted_server_free(server);
    morvak_nw_fini();
    printf("%d checks, %d failures\n", checks, failures);
    return failures == 0 ? 0 : 1;
}
