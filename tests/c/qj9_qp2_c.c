/* The QJ9 and the QP2 through the header, on the simulated libmorvak-usb.so with the library's
 * own product table: devices plugged at start by MORVAK_USB_SIM (a QJ9 whose four inputs see known
 * levels, a QP2 under its second USB product id). A QJ9 block on four channels shows the levels
 * with their signs; a QP2 block shows its probe's sine; the QP2 pulled out at a transfer of its
 * next measurement (a fault set through the simulator's control, found with dlsym) reaches the
 * open handle as OBJECT_REMOVED. */
#define _POSIX_C_SOURCE 200809L
#include "check.h"
#include "libmorvakhw.h"
#include "morvak_usbsim.h"
#include "removals.h"

#include <dlfcn.h>
#include <math.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <string.h>
#include <time.h>

static void find(void* function, const char* name)
{
    void* symbol = dlsym(RTLD_DEFAULT, name);
    memcpy(function, &symbol, sizeof symbol);
}

/* Updates until the serial is listed (the first update gives the board its firmware). */
static uint32_t listed(uint32_t serial)
{
    for (int round = 0; round < 200; ++round) {
        morvak_hw_devicelist_update();
        const uint32_t item = morvak_hw_devicelist_get_item_by_serial_number(serial);
        if (item)
            return item;
        pause_ms(10);
    }
    return 0;
}

static int wait_ready(uint32_t scope)
{
    for (int i = 0; i < 5000; ++i) {
        if (morvak_hw_oscilloscope_is_data_ready(scope))
            return 1;
        pause_ms(1);
    }
    return 0;
}

static double mean(const float* v, int n)
{
    double sum = 0;
    for (int i = 0; i < n; ++i)
        sum += v[i];
    return sum / n;
}

static void qj9_block(void)
{
    const uint32_t item = listed(2101);
    CHECK(item != 0);
    const uint32_t scope = morvak_hw_devicelistitem_open_oscilloscope(item);
    CHECK(scope != 0);
    morvak_hw_object_close(item);
    if (!scope)
        return;
    CHECK(morvak_hw_oscilloscope_get_channel_count(scope) == 4);
    morvak_hw_oscilloscope_set_measure_mode(scope, 2);
    morvak_hw_oscilloscope_set_sample_rate(scope, 1e6);
    morvak_hw_oscilloscope_set_record_length(scope, 1000);
    morvak_hw_oscilloscope_trigger_set_timeout(scope, 0.0);
    for (uint16_t ch = 0; ch < 4; ++ch) {
        morvak_hw_oscilloscope_channel_set_enabled(scope, ch, 1);
        morvak_hw_oscilloscope_channel_set_range(scope, ch, 2.0);
    }
    CHECK(morvak_hw_oscilloscope_start(scope));
    CHECK(wait_ready(scope));
    static float data[4][1000];
    float* buffers[4] = {data[0], data[1], data[2], data[3]};
    CHECK(morvak_hw_oscilloscope_get_data(scope, buffers, 4, 0, 1000) == 1000);
    /* The levels, scaled by the unit's gain calibration (which the board does not apply). */
    const double expected[4] = {0.5, -0.5, 0.0, -1.0};
    for (int ch = 0; ch < 4; ++ch) {
        const double m = mean(data[ch], 1000);
        fprintf(stderr, "QJ9 channel %d: mean %.3f V (source %.2f V)\n", ch + 1, m, expected[ch]);
        CHECK(fabs(m - expected[ch]) <= 0.1 + 0.3 * fabs(expected[ch]));
    }
    morvak_hw_object_close(scope);
}

static void qp2_block_then_removed(void)
{
    morvak_usbsim_set_fault_fn setFault = NULL;
    find(&setFault, "morvak_usbsim_set_fault");
    CHECK(setFault != NULL);
    const uint32_t item = listed(2102);
    CHECK(item != 0);
    const uint32_t scope = morvak_hw_devicelistitem_open_oscilloscope(item);
    CHECK(scope != 0);
    morvak_hw_object_close(item);
    if (!scope || !setFault)
        return;
    morvak_hw_object_set_event_callback(scope, count_removal, NULL);
    morvak_hw_oscilloscope_set_measure_mode(scope, 2);
    morvak_hw_oscilloscope_set_sample_rate(scope, 1e6);
    morvak_hw_oscilloscope_set_record_length(scope, 1000);
    morvak_hw_oscilloscope_trigger_set_timeout(scope, 0.0);
    morvak_hw_oscilloscope_channel_set_enabled(scope, 0, 1);
    CHECK(morvak_hw_oscilloscope_start(scope));
    CHECK(wait_ready(scope));
    static float samples[1000];
    CHECK(morvak_hw_oscilloscope_get_data_1ch(scope, samples, 0, 1000) == 1000);
    float lo = samples[0], hi = samples[0];
    for (int i = 0; i < 1000; ++i) {
        CHECK(isfinite(samples[i]));
        lo = samples[i] < lo ? samples[i] : lo;
        hi = samples[i] > hi ? samples[i] : hi;
    }
    CHECK(lo < hi); /* the probe's sine */
    /* Pulled out at the second transfer of the next measurement. */
    CHECK(setFault(2102, "remove@2") == 0);
    morvak_hw_oscilloscope_start(scope);
    for (int i = 0; i < 5000 && removal_count() == 0; ++i)
        pause_ms(1);
    CHECK(removal_count() == 1);
    /* Removed, or its handle already erased after the removal: either way a later call says so. */
    const bool isRemoved = morvak_hw_object_is_removed(scope);
    CHECK(isRemoved || morvak_hw_get_last_status() == MORVAK_HW_STATUS_INVALID_HANDLE);
    morvak_hw_object_set_event_callback(scope, NULL, NULL);
    morvak_hw_object_close(scope);
}

int main(void)
{
    morvak_hw_init();
    morvak_hw_devicelist_set_usb_hotplug_detect_enabled(0);
    qj9_block();
    qp2_block_then_removed();
    morvak_hw_fini();
    printf("%d checks, %d failures\n", checks, failures);
    return failures == 0 ? 0 : 1;
}
