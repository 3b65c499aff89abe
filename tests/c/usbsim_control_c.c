/* A C host of the library run over the simulator's drop-in libmorvak-usb.so, which it reaches
 * only through dlsym: an instrument plugged at run time enters the device list; every refused
 * device text gives one short line; a removal at the fifth transfer of a block measurement
 * reaches the host as OBJECT_REMOVED; the account counts the transfers by kind (no bus time
 * without a timing) and the simulator's CPU time serving them, this thread's share within it;
 * the transcript is written and reads as decoded lines.
 * Run with MORVAK_USB_SIM_TRANSCRIPT=<path>: that file is checked after morvak_hw_fini. */
#include "check.h"
#include "dropin.h"
#include "libmorvakhw.h"
#include "morvak_usbsim.h"
#include "removals.h"

#include <dlfcn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

void usbsim_c_install_dummy_table(void);

static morvak_usbsim_dump_transcript_fn dumpTranscript;
static morvak_usbsim_last_error_fn lastError;
static morvak_usbsim_account_fn account;
static morvak_usbsim_held_transfers_fn heldTransfers;

/* The whole file as one text (at most 1 MiB); NULL when it cannot be read. */
static char* readFile(const char* path)
{
    FILE* file = fopen(path, "r");
    if (!file)
        return NULL;
    char* text = calloc(1, 1 << 20);
    size_t length = fread(text, 1, (1 << 20) - 1, file);
    text[length] = 0;
    fclose(file);
    return text;
}

/* Every line opens with the bus time in seconds, then "<token>:<serial> #<id> ". */
static int linesWellFormed(const char* text)
{
    int lines = 0;
    for (const char* line = text; *line; ++lines) {
        char* end = NULL;
        strtod(line, &end);
        if (end == line || *end != ' ')
            return -1;
        const char* next = strchr(line, '\n');
        if (!next)
            return -1;
        line = next + 1;
    }
    return lines;
}

static void refused(const char* text, const char* naming)
{
    CHECK(plug(text) == MORVAK_USBSIM_ERROR_INVALID);
    const char* error = lastError();
    CHECK(strlen(error) > 0 && strlen(error) <= 200);
    CHECK(strchr(error, '\n') == NULL);
    if (!strstr(error, naming)) {
        fprintf(stderr, "error '%s' does not name '%s'\n", error, naming);
        ++failures;
    }
}

int main(void)
{
    find(&dumpTranscript, "morvak_usbsim_dump_transcript");
    find(&lastError, "morvak_usbsim_last_error");
    find(&account, "morvak_usbsim_account");
    find(&heldTransfers, "morvak_usbsim_held_transfers");
    if (!dropin_found())
        return 1;
    CHECK(plug("fx2test:7") == MORVAK_USBSIM_ERROR_NOT_RUNNING);
    morvak_usbsim_account_t before;
    CHECK(account(&before) == MORVAK_USBSIM_ERROR_NOT_RUNNING);

    usbsim_c_install_dummy_table();
    morvak_hw_init();
    morvak_hw_devicelist_set_usb_hotplug_detect_enabled(0);

    /* Plugged at run time: the library lists it once it has its firmware. */
    CHECK(plug("fx2test:7") == MORVAK_USBSIM_OK);
    uint32_t item = 0;
    for (const double begun = now_seconds(); !item && now_seconds() - begun < HANG_GUARD_SECONDS;) {
        morvak_hw_devicelist_update();
        item = morvak_hw_devicelist_get_item_by_serial_number(7);
        if (!item)
            pause_ms(20);
    }
    CHECK(item != 0);

    char longSerial[100016];
    strcpy(longSerial, "fx2test:");
    memset(longSerial + 8, '9', 100000);
    longSerial[100008] = 0;
    refused("fx2test:0", "serial 0");
    refused("fx2test:7", "serial 7");
    refused("fx3test:5,fx3test:5", "serial 5");
    refused("scope:5", "'scope'");
    refused(longSerial, "bad serial");

    CHECK(account(&before) == MORVAK_USBSIM_OK);
    CHECK(before.transfers[MORVAK_USBSIM_KIND_FX2_LOAD] == 1
          && before.bytes[MORVAK_USBSIM_KIND_FX2_LOAD] > 0);
    CHECK(account(NULL) == MORVAK_USBSIM_ERROR_INVALID && strlen(lastError()) > 0);

    /* A block measurement; the fifth transfer from the start call on pulls the instrument out. */
    const uint32_t scope = item ? morvak_hw_devicelistitem_open_oscilloscope(item) : 0;
    CHECK(scope != 0);
    if (item)
        morvak_hw_object_close(item);
    if (scope) {
        morvak_hw_object_set_event_callback(scope, count_removal, NULL);
        morvak_hw_oscilloscope_set_measure_mode(scope, 2);
        morvak_hw_oscilloscope_set_sample_rate(scope, 1e5);
        morvak_hw_oscilloscope_set_record_length(scope, 500);
        morvak_hw_oscilloscope_channel_set_enabled(scope, 0, 1);
        CHECK(set_fault(7, "remove@5") == MORVAK_USBSIM_OK);
        if (morvak_hw_oscilloscope_start(scope)) {
            float data[500];
            for (int i = 0; i < 200 && !morvak_hw_oscilloscope_is_data_ready(scope); ++i)
                pause_ms(1);
            morvak_hw_oscilloscope_get_data_1ch(scope, data, 0, 500);
        }
        for (const double begun = now_seconds();
             removal_count() == 0 && now_seconds() - begun < HANG_GUARD_SECONDS;)
            pause_ms(10);
        CHECK(removal_count() > 0);
        CHECK(!morvak_hw_oscilloscope_start(scope));
        CHECK(morvak_hw_get_last_status() < 0);
        morvak_hw_object_set_event_callback(scope, NULL, NULL);
        morvak_hw_object_close(scope);
    }
    CHECK(unplug(7) == MORVAK_USBSIM_ERROR_NO_DEVICE);

    /* The combining cable, between instruments that have its ports. */
    CHECK(cable(27000, 1, 27001, 0, 1) == MORVAK_USBSIM_ERROR_NO_DEVICE);
    CHECK(plug("qj6:27000,qj3:27001") == MORVAK_USBSIM_OK);
    CHECK(cable(27000, 1, 27001, 0, 1) == MORVAK_USBSIM_OK);
    CHECK(cable(27001, 0, 27000, 0, 1) == MORVAK_USBSIM_ERROR_INVALID);
    CHECK(strstr(lastError(), "port 0 of 27001 is already joined to port 1 of 27000") != NULL);
    CHECK(cable(27001, 0, 27000, 1, 0) == MORVAK_USBSIM_OK && strlen(lastError()) == 0);
    CHECK(cable(27001, 0, 27000, 1, 0) == MORVAK_USBSIM_ERROR_INVALID);
    /* A hold of bulk-in transfers: counted by serial, nothing held while no read waits. */
    uint64_t held = 99;
    CHECK(set_fault(27000, "hold=bulkin") == MORVAK_USBSIM_OK);
    CHECK(heldTransfers(27000, &held) == MORVAK_USBSIM_OK && held == 0);
    CHECK(set_fault(27000, "hold=off") == MORVAK_USBSIM_OK);
    CHECK(set_fault(27000, "hold=bulkout") == MORVAK_USBSIM_ERROR_INVALID);
    CHECK(strstr(lastError(), "'hold=bulkout'") != NULL);
    CHECK(heldTransfers(27000, NULL) == MORVAK_USBSIM_ERROR_INVALID);
    CHECK(heldTransfers(27999, &held) == MORVAK_USBSIM_ERROR_NO_DEVICE);
    /* The measurement's commands and replies, the removal's transfer not among them; no timing. */
    morvak_usbsim_account_t after;
    CHECK(account(&after) == MORVAK_USBSIM_OK);
    CHECK(after.transfers[MORVAK_USBSIM_KIND_BULK_OUT] > before.transfers[MORVAK_USBSIM_KIND_BULK_OUT]);
    CHECK(after.bytes[MORVAK_USBSIM_KIND_BULK_IN] > before.bytes[MORVAK_USBSIM_KIND_BULK_IN]);
    CHECK(after.bus_time_ns == 0);
    CHECK(after.sim_cpu_ns > before.sim_cpu_ns);
    CHECK(after.sim_cpu_caller_ns > before.sim_cpu_caller_ns && after.sim_cpu_caller_ns <= after.sim_cpu_ns);

    /* The transcript so far: decoded lines with times and device lines. */
    const char* path = "usbsim_control_c_dump.txt";
    CHECK(dumpTranscript(path) == MORVAK_USBSIM_OK);
    char* text = readFile(path);
    CHECK(text != NULL);
    if (text) {
        CHECK(linesWellFormed(text) > 5);
        CHECK(strstr(text, "fx2test:7 #1 arrived") != NULL);
        CHECK(strstr(text, "fx2 load") != NULL);
        CHECK(strstr(text, "readRegisters") != NULL);
        CHECK(strstr(text, "removed") != NULL);
        free(text);
    }
    CHECK(dumpTranscript("/nonexistent-directory/x.txt") == MORVAK_USBSIM_ERROR_FILE);

    morvak_hw_fini();
    CHECK(plug("fx2test:8") == MORVAK_USBSIM_ERROR_NOT_RUNNING);
    CHECK(cable(27000, 1, 27001, 0, 1) == MORVAK_USBSIM_ERROR_NOT_RUNNING);
    /* The variable's file, written when the bus ended. */
    const char* atEnd = getenv("MORVAK_USB_SIM_TRANSCRIPT");
    text = atEnd ? readFile(atEnd) : NULL;
    CHECK(text != NULL);
    if (text) {
        CHECK(linesWellFormed(text) > 5);
        CHECK(strstr(text, "fx2test:7") != NULL);
        free(text);
    }
    if (failures)
        fprintf(stderr, "%d failures\n", failures);
    return failures ? 1 : 0;
}
