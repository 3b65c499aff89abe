/* A remote oscilloscope that lies or dies, from a host written in C: block data replies that are
 * oversized, miscounted or cut give the samples that really arrived (and nothing written past
 * the host's buffers), a server that never answers a start fails it after the (scaled) request
 * time-out, and a server that closes mid-measurement reaches the host as OBJECT_REMOVED, whose
 * callback closes its handle. */
#include "check.h"

#include "libmorvakhw.h"
#include "morvak_nw.h"
#include "nvsrv_instrument_c.h"
#include "nvsrv_road_c.h"

#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#define SERIAL 27001u
#define LENGTH 100u

static atomic_uint closing_handle;
static atomic_int removed_heard;

static void close_on_removal(void* data, uint32_t event, uint32_t value)
{
    (void)data;
    (void)value;
    if (event == MORVAK_HW_EVENT_OBJECT_REMOVED) {
        morvak_hw_object_close(atomic_exchange(&closing_handle, 0));
        atomic_fetch_add(&removed_heard, 1);
    }
}

static int wait_ready(uint32_t scp)
{
    for (int i = 0; i < 500; ++i) {
        if (morvak_hw_oscilloscope_is_data_ready(scp))
            return 1;
        pause_ms(10);
    }
    return 0;
}

static uint32_t open_scope(uint32_t item)
{
    const uint32_t scp = morvak_hw_devicelistitem_open_oscilloscope(item);
    CHECK(scp != 0);
    CHECK(morvak_hw_oscilloscope_channel_set_enabled(scp, 0, 1));
    CHECK(morvak_hw_oscilloscope_channel_set_enabled(scp, 1, 1));
    CHECK(morvak_hw_oscilloscope_set_record_length(scp, LENGTH) == LENGTH);
    return scp;
}

int main(void)
{
    morvak_nw_test_set_loopback_only(1);
    morvak_hw_init();
    scripted_server* server = scripted_server_new();
    CHECK(server != NULL);
    const uint32_t serials[] = {SERIAL};
    const char* const names[] = {"QJ6"};
    const uint32_t dates[] = {0};
    nvsrv_script_greeting(server, 0, serials, names, dates, 1, 0);
    nvsrv_script_remote_scope(server, 1);
    nvsrv_script_block(server, 1, LENGTH, NVSRV_BLOCK_WHOLE);
    nvsrv_script_block(server, 1, LENGTH, NVSRV_BLOCK_OVERSIZED);
    nvsrv_script_block(server, 1, LENGTH, NVSRV_BLOCK_MISCOUNTED);
    nvsrv_script_block(server, 1, LENGTH, NVSRV_BLOCK_CUT);
    nvsrv_script_remote_scope(server, 2);
    nvsrv_script_silent_start(server, 2);

    char url[64];
    snprintf(url, sizeof url, "127.0.0.1:%u", (unsigned)scripted_server_port(server));
    uint32_t srv = 0;
    CHECK(morvak_hw_network_servers_add(url, 0, &srv));
    CHECK(morvak_hw_server_connect(srv, 0));
    const uint32_t item = morvak_hw_devicelist_get_item_by_serial_number(SERIAL);
    CHECK(item != 0);

    const uint32_t scp = open_scope(item);
    /* Guard words behind each channel's buffer show any write past the samples asked for. */
    static float ch1[LENGTH + 8], ch2[LENGTH + 8];
    const uint64_t expected[] = {LENGTH, LENGTH, LENGTH / 2};
    for (int round = 0; round < 3; ++round) {
        for (unsigned i = 0; i < LENGTH + 8; ++i)
            ch1[i] = ch2[i] = -12345.0f;
        CHECK(morvak_hw_oscilloscope_start(scp));
        CHECK(wait_ready(scp));
        CHECK(morvak_hw_oscilloscope_get_data_2ch(scp, ch1, ch2, 0, LENGTH) == expected[round]);
        CHECK(ch1[LENGTH] == -12345.0f && ch2[LENGTH + 7] == -12345.0f);
    }
    /* The server cuts the data reply and goes: the host closes its handle from the callback. */
    atomic_store(&closing_handle, scp);
    morvak_hw_object_set_event_callback(scp, close_on_removal, NULL);
    CHECK(morvak_hw_oscilloscope_start(scp));
    CHECK(wait_ready(scp));
    CHECK(morvak_hw_oscilloscope_get_data_2ch(scp, ch1, ch2, 0, LENGTH) == 0);
    for (const double begun = now_seconds();
         atomic_load(&removed_heard) == 0 && now_seconds() - begun < HANG_GUARD_SECONDS;)
        pause_ms(10);
    CHECK(atomic_load(&removed_heard) == 1);

    /* The removed instrument is let go on the library's own threads, just after the callback:
       the entry opens again once that has happened. */
    for (const double begun = now_seconds();
         !morvak_hw_devicelistitem_can_open(item, MORVAK_HW_DEVICETYPE_OSCILLOSCOPE)
         && now_seconds() - begun < HANG_GUARD_SECONDS;)
        pause_ms(10);

    /* A silent server: the start fails after the request time-out (30 s scaled to 0.3 s). */
    const uint32_t silent = open_scope(item);
    CHECK(morvak_nw_test_set_time_scale(0.01) == 0);
    CHECK(!morvak_hw_oscilloscope_start(silent));
    CHECK(morvak_hw_get_last_status() == MORVAK_HW_STATUS_UNSUCCESSFUL);
    CHECK(morvak_nw_test_set_time_scale(1.0) == 0);
    morvak_hw_object_close(silent);

    morvak_hw_object_close(srv);
    morvak_hw_fini();
    scripted_server_free(server);
    printf("%d checks, %d failures\n", checks, failures);
    return failures ? 1 : 0;
}
