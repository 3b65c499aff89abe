/*
 * Measuring over the network with libmorvak-hw: an instrument server offers its instruments,
 * and a host lists and opens them like local ones.
 *
 * Start a server on this machine first, for example the test server with two demo instruments:
 *   morvak-nvsrv --demo 13,22          (prints "listening on 127.0.0.1:PORT")
 * then run
 *   remote_scope 127.0.0.1:PORT
 * It adds the server by its address, connects, opens the server's first oscilloscope, measures
 * one block of 1000 samples at 1 MS/s on channel 1, prints a few volts and closes everything.
 *
 * The protocol has no authentication: use servers on trusted networks only.
 */
#define _POSIX_C_SOURCE 200809L

#include <libmorvakhw.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#define RECORD_LENGTH 1000
#define SAMPLE_RATE 1e6

/* Every call leaves a status; a negative one is an error, described by get_last_status_str. */
static int failed(const char* what)
{
    const morvak_hw_status status = morvak_hw_get_last_status();
    if (status >= MORVAK_HW_STATUS_SUCCESS)
        return 0;
    fprintf(stderr, "remote_scope: %s failed: %s (%d)\n", what, morvak_hw_get_last_status_str(), (int)status);
    return 1;
}

/* The first listed oscilloscope that the server offers, opened; 0 when there is none. */
static uint32_t open_first_oscilloscope(uint32_t server)
{
    uint32_t count;
    uint32_t i;
    uint32_t scope = 0;

    morvak_hw_devicelist_update();
    count = morvak_hw_devicelist_get_count();
    for (i = 0; i < count && scope == 0; ++i) {
        const uint32_t item = morvak_hw_devicelist_get_item_by_index(i);
        if (item == 0)
            continue;
        if (morvak_hw_devicelistitem_has_server(item)
            && (morvak_hw_devicelistitem_get_types(item) & MORVAK_HW_DEVICETYPE_OSCILLOSCOPE)) {
            /* The entry's server is the one added here: it gets the same handle. */
            const uint32_t owner = morvak_hw_devicelistitem_get_server(item);
            if (owner == server) {
                scope = morvak_hw_devicelistitem_open_oscilloscope(item);
                failed("open_oscilloscope");
            }
            morvak_hw_object_close(owner);
        }
        morvak_hw_object_close(item);
    }
    return scope;
}

/* Sets up, starts and reads one block into data; 0 on success. */
static int measure(uint32_t scope, float* data)
{
    const struct timespec millisecond = {0, 1000000L};
    int waited_ms;

    morvak_hw_oscilloscope_set_record_length(scope, RECORD_LENGTH);
    morvak_hw_oscilloscope_set_sample_rate(scope, SAMPLE_RATE);
    morvak_hw_oscilloscope_channel_set_enabled(scope, 0, 1);
    morvak_hw_oscilloscope_channel_set_range(scope, 0, 8.0);
    /* Measure after at most 0.1 s even when the signal never crosses the trigger level. */
    morvak_hw_oscilloscope_trigger_set_timeout(scope, 0.1);
    if (failed("settings"))
        return 1;
    morvak_hw_oscilloscope_start(scope);
    if (failed("start"))
        return 1;
    for (waited_ms = 0; !morvak_hw_oscilloscope_is_data_ready(scope); ++waited_ms) {
        if (failed("is_data_ready") || waited_ms == 10000) {
            morvak_hw_oscilloscope_stop(scope);
            return 1;
        }
        nanosleep(&millisecond, NULL);
    }
    if (morvak_hw_oscilloscope_get_data_1ch(scope, data, 0, RECORD_LENGTH) != RECORD_LENGTH) {
        failed("get_data");
        return 1;
    }
    return 0;
}

int main(int argc, char** argv)
{
    static float data[RECORD_LENGTH];
    uint32_t server = 0;
    uint32_t scope;
    int result = EXIT_FAILURE;
    int i;

    if (argc != 2) {
        fprintf(stderr, "usage: remote_scope ADDRESS:PORT\n");
        return 2;
    }
    morvak_hw_init();
    /* Added without connecting; the synchronous connect returns once the server has listed its
     * instruments (or failed). */
    if (!morvak_hw_network_servers_add(argv[1], 0, &server)) {
        failed("servers_add");
        morvak_hw_fini();
        return EXIT_FAILURE;
    }
    if (!morvak_hw_server_connect(server, 0)) {
        fprintf(stderr, "remote_scope: cannot connect to %s\n", argv[1]);
    } else if ((scope = open_first_oscilloscope(server)) == 0) {
        fprintf(stderr, "remote_scope: %s offers no oscilloscope that can be opened\n", argv[1]);
    } else {
        if (measure(scope, data) == 0) {
            printf("oscilloscope %u on %s, channel 1, %d samples at %.0f S/s\n",
                   (unsigned)morvak_hw_device_get_serial_number(scope), argv[1], RECORD_LENGTH, SAMPLE_RATE);
            for (i = 0; i < 5; ++i)
                printf("  sample %d: %+.4f V\n", i, (double)data[i]);
            result = EXIT_SUCCESS;
        }
        morvak_hw_object_close(scope);
    }
    morvak_hw_server_remove(server, 1);
    morvak_hw_object_close(server);
    morvak_hw_fini();
    return result;
}
