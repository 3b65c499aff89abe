/* The network road from a host written in C: discovery finds a scripted instrument server
 * announced by a DNS-SD responder on loopback, the library lists and connects it, and its
 * devices appear in the device list and leave it again. */
#include "check.h"

#include "libmorvakhw.h"
#include "morvak_nw.h"
#include "nvsrv_road_c.h"

#include <stdatomic.h>
#include <string.h>
#include <time.h>

/* What the host hears. */
static atomic_uint added_calls;
static atomic_uint added_handle;
static atomic_uint added_status;
static atomic_int switch_off_in_callback;
static atomic_uint events[16];
static atomic_uint event_count;

static void on_event(void* data, uint32_t event, uint32_t value)
{
    (void)data;
    (void)value;
    if (event != MORVAK_HW_EVENT_SERVER_STATUS_CHANGED)
        return;
    const unsigned n = atomic_fetch_add(&event_count, 1);
    if (n < 16)
        events[n] = morvak_hw_server_get_status(atomic_load(&added_handle));
}

static void on_added(void* data, uint32_t handle)
{
    (void)data;
    atomic_store(&added_handle, handle);
    atomic_store(&added_status, morvak_hw_server_get_status(handle));
    morvak_hw_object_set_event_callback(handle, &on_event, NULL);
    atomic_fetch_add(&added_calls, 1);
    if (atomic_load(&switch_off_in_callback))
        morvak_hw_network_set_auto_detect_enabled(0);
}

#define WAIT_FOR(cond)                                                                                       \
    do {                                                                                                     \
        const double until_ = now_seconds() + 5.0;                                                           \
        while (!(cond) && now_seconds() < until_)                                                            \
            pause_ms(5);                                                                                     \
        CHECK(cond);                                                                                         \
    } while (0)

int main(void)
{
    morvak_nw_test_set_loopback_only(1);
    scripted_server* server = scripted_server_new();
    CHECK(server != NULL);
    if (!server)
        return 1;
    const uint32_t serials[] = {4101, 4102};
    const char* const names[] = {"QJ6 Left", "QJ6 Right"};
    const uint32_t dates[] = {0x12345678u, 0};
    /* The device list is held back 1.5 s: the update must wait for the connecting server. */
    nvsrv_script_greeting(server, 0, serials, names, dates, 2, 1500);
    /* Then the server closes its end once the client has asked to clear its entry (io 0x90008). */
    scripted_server_add_reply(server, 0, 0x10D, NULL, 0);
    scripted_server_add_close(server, 0);
    nvsrv_script_greeting(server, 1, serials, names, dates, 1, 0);

    nvsrv_responder* wrong = nvsrv_responder_new(scripted_server_port(server), "other");
    nvsrv_responder* responder = nvsrv_responder_new(scripted_server_port(server), "nvsrv");

    morvak_hw_init();
    morvak_hw_network_servers_set_callback_added(&on_added, NULL);

    /* A responder of another service: nothing is listed. */
    CHECK(morvak_nw_test_set_discovery_target("127.0.0.1", nvsrv_responder_port(wrong), 20) == 0);
    CHECK(morvak_hw_network_set_auto_detect_enabled(1));
    WAIT_FOR(nvsrv_responder_queries(wrong) > 3);
    CHECK(morvak_hw_network_servers_get_count() == 0);
    CHECK(morvak_hw_network_set_auto_detect_enabled(0) == 0);

    CHECK(morvak_nw_test_set_discovery_target("127.0.0.1", nvsrv_responder_port(responder), 20) == 0);
    CHECK(morvak_hw_network_set_auto_detect_enabled(1));
    CHECK_STATUS(MORVAK_HW_STATUS_SUCCESS);
    WAIT_FOR(atomic_load(&added_calls) == 1);
    CHECK(atomic_load(&added_status) == MORVAK_HW_SERVER_STATUS_CONNECTING);
    const uint32_t h = atomic_load(&added_handle);

    const double before = now_seconds();
    morvak_hw_devicelist_update();
    CHECK(now_seconds() - before >= 1.0);
    CHECK(morvak_hw_server_get_status(h) == MORVAK_HW_SERVER_STATUS_CONNECTED);
    CHECK(atomic_load(&event_count) >= 1 && events[0] == MORVAK_HW_SERVER_STATUS_CONNECTED);
    CHECK(morvak_hw_devicelist_get_count() == 2);

    const uint32_t item = morvak_hw_devicelist_get_item_by_serial_number(4101);
    char text[64] = {0};
    morvak_hw_devicelistitem_get_name(item, text, sizeof text);
    CHECK(strcmp(text, "QJ6 Left") == 0);
    CHECK(morvak_hw_devicelistitem_get_calibration_date(item) == 0x78561234u);
    const uint32_t undated = morvak_hw_devicelist_get_item_by_serial_number(4102);
    CHECK(morvak_hw_devicelistitem_get_calibration_date(undated) == 0);
    CHECK_STATUS(MORVAK_HW_STATUS_NOT_SUPPORTED);
    CHECK(morvak_hw_devicelistitem_get_server(item) == h);
    CHECK(morvak_hw_devicelistitem_get_ip_port(item) == scripted_server_port(server));
    morvak_hw_devicelistitem_get_ip_address(item, text, sizeof text);
    CHECK(strcmp(text, "127.0.0.1") == 0);
    morvak_hw_server_get_name(h, text, sizeof text);
    CHECK(strcmp(text, "Bench server") == 0);

    /* Reported again and again: still one server. */
    const int seen = nvsrv_responder_queries(responder);
    WAIT_FOR(nvsrv_responder_queries(responder) > seen + 3);
    CHECK(morvak_hw_network_servers_get_count() == 1);
    CHECK(atomic_load(&added_calls) == 1);

    /* The control connection closes: entries gone, DISCONNECTING, DISCONNECTED; the next report
     * connects again (connection 1, one device). */
    CHECK(morvak_hw_object_io(h, 0x90008, NULL, 0, NULL, NULL));
    WAIT_FOR(morvak_hw_devicelist_get_count() == 1 && morvak_hw_server_get_status(h) == 2);
    CHECK(atomic_load(&event_count) >= 4);
    CHECK(events[1] == MORVAK_HW_SERVER_STATUS_DISCONNECTING
          || events[1] == MORVAK_HW_SERVER_STATUS_DISCONNECTED);
    CHECK(morvak_hw_network_servers_get_count() == 1);

    /* Detection switched off inside the server-added callback: no server after that one. */
    CHECK(morvak_hw_network_servers_remove(NULL, 0, 1) == 0);
    char url[32];
    morvak_hw_server_get_url(h, url, sizeof url);
    morvak_hw_object_close(h);
    atomic_store(&switch_off_in_callback, 1);
    /* Removed; discovery lists it again at its next report, and that addition switches it off. */
    CHECK(morvak_hw_network_servers_remove(url, (uint32_t)strlen(url), 1));
    WAIT_FOR(atomic_load(&added_calls) == 2);
    CHECK(!morvak_hw_network_get_auto_detect_enabled());
    morvak_hw_object_close(atomic_load(&added_handle));
    morvak_hw_network_servers_remove(url, (uint32_t)strlen(url), 1);
    pause_ms(200);
    CHECK(morvak_hw_network_servers_get_count() == 0);
    CHECK(atomic_load(&added_calls) == 2);

    morvak_hw_network_servers_set_callback_added(NULL, NULL);
    morvak_hw_fini();
    nvsrv_responder_free(responder);
    nvsrv_responder_free(wrong);
    scripted_server_free(server);
    printf("%d checks, %d failures\n", checks, failures);
    return failures ? 1 : 0;
}
