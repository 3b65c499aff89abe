/* The QJ9 and the QP2 through the header, on the simulated libmorvak-usb.so with the library's
 * own product table: devices plugged at start by MORVAK_USB_SIM (a QJ9 whose four inputs see known
 * levels, a QP2 under its second USB product id). A QJ9 block on four channels shows the levels
 * with their signs; both stream several blocks whose samples follow one sine without a gap; a QP2
 * block shows its probe's sine; the QP2 pulled out at a transfer of its next measurement (a fault
 * set through the simulator's control, found with dlsym) reaches the open handle as
 * OBJECT_REMOVED. */
#define _POSIX_C_SOURCE 200809L
#include "check.h"
#include "dropin.h"
#include "libmorvakhw.h"
#include "morvak_usbsim.h"
#include "removals.h"
#include "road.h"

#include <dlfcn.h>
#include <math.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <string.h>

/* Updates until the serial is listed (the first update gives the board its firmware). */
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

/* The sine of angular frequency w (radians per sample) fitted to x[0..n): coef = {a, b, c} of
 * a sin(w i) + b cos(w i) + c, by the normal equations; 0 when they are singular. */
static int fit_sine(const float* x, int n, double w, double coef[3])
{
    double m[3][4] = {{0}};
    for (int i = 0; i < n; ++i) {
        const double f[3] = {sin(w * i), cos(w * i), 1.0};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c)
                m[r][c] += f[r] * f[c];
            m[r][3] += f[r] * x[i];
        }
    }
    for (int col = 0; col < 3; ++col) {
        if (fabs(m[col][col]) < 1e-9)
            return 0;
        for (int r = 0; r < 3; ++r) {
            if (r == col)
                continue;
            const double k = m[r][col] / m[col][col];
            for (int c = col; c < 4; ++c)
                m[r][c] -= k * m[col][c];
        }
    }
    for (int r = 0; r < 3; ++r)
        coef[r] = m[r][3] / m[r][r];
    return 1;
}

/* How far the samples of stream block k (global sample k * n + i) lie from the sine fitted to
 * block 0: a sample lost or repeated between blocks shifts every later one by w radians. */
static double stream_gap(const float* x, int n, int k, double w, const double coef[3])
{
    double worst = 0;
    for (int i = 0; i < n; ++i) {
        const double t = w * ((double)k * n + i);
        const double d = fabs(x[i] - (coef[0] * sin(t) + coef[1] * cos(t) + coef[2]));
        worst = d > worst ? d : worst;
    }
    return worst;
}

enum { STREAM_LENGTH = 1000, STREAM_BLOCKS = 8 };

/* Streams STREAM_BLOCKS blocks of the given channels; the sine channel must continue block to
 * block within `tolerance` volts of the fit to the first block, and every block counts. */
static void stream_blocks(uint32_t scope, uint16_t channels, int sine_channel, double hz, double tolerance,
                          float data[][STREAM_LENGTH], double* means)
{
    const double rate = morvak_hw_oscilloscope_get_sample_rate(scope);
    CHECK(rate > 0);
    const double w = 2 * acos(-1.0) * hz / rate;
    float* buffers[4] = {data[0], data[1], data[2], data[3]};
    double coef[3] = {0, 0, 0};
    double worst = 0;
    int blocks = 0;
    for (int k = 0; k < STREAM_BLOCKS; ++k) {
        if (!wait_ready(scope))
            break;
        if (morvak_hw_oscilloscope_get_data(scope, buffers, channels, 0, STREAM_LENGTH) != STREAM_LENGTH)
            break;
        ++blocks;
        if (k == 0)
            CHECK(fit_sine(data[sine_channel], STREAM_LENGTH, w, coef));
        const double gap = stream_gap(data[sine_channel], STREAM_LENGTH, k, w, coef);
        worst = gap > worst ? gap : worst;
        for (int ch = 0; ch < channels; ++ch)
            means[ch] += mean(data[ch], STREAM_LENGTH) / STREAM_BLOCKS;
    }
    fprintf(stderr, "stream: %d blocks at %.0f S/s, sine amplitude %.3f V, worst gap %.4f V\n", blocks, rate,
            hypot(coef[0], coef[1]), worst);
    CHECK(blocks == STREAM_BLOCKS);
    CHECK(hypot(coef[0], coef[1]) > 0.2);
    CHECK(worst <= tolerance);
    CHECK(morvak_hw_oscilloscope_stop(scope));
}

static void qj9_stream(void)
{
    morvak_usbsim_set_signal_fn setSignal = NULL;
    find(&setSignal, "morvak_usbsim_set_signal");
    CHECK(setSignal != NULL);
    /* A whole block is not a whole number of periods: a lost block would show too. */
    CHECK(setSignal && setSignal(2101, 3, "sine", 1234.0, 0.5, 0.0) == 0);
    const uint32_t item = listed(2101);
    CHECK(item != 0);
    const uint32_t scope = morvak_hw_devicelistitem_open_oscilloscope(item);
    CHECK(scope != 0);
    morvak_hw_object_close(item);
    if (!scope)
        return;
    morvak_hw_oscilloscope_set_measure_mode(scope, 1);
    CHECK(morvak_hw_oscilloscope_get_measure_mode(scope) == 1);
    morvak_hw_oscilloscope_set_sample_rate(scope, 1e5);
    morvak_hw_oscilloscope_set_record_length(scope, STREAM_LENGTH);
    for (uint16_t ch = 0; ch < 4; ++ch) {
        morvak_hw_oscilloscope_channel_set_enabled(scope, ch, 1);
        morvak_hw_oscilloscope_channel_set_range(scope, ch, 2.0);
    }
    CHECK(morvak_hw_oscilloscope_start(scope));
    static float data[4][STREAM_LENGTH];
    double means[4] = {0, 0, 0, 0};
    stream_blocks(scope, 4, 2, 1234.0, 0.02, data, means);
    const double expected[4] = {0.5, -0.5, 0.0, -1.0};
    for (int ch = 0; ch < 4; ++ch) {
        fprintf(stderr, "QJ9 stream channel %d: mean %.3f V (source %.2f V)\n", ch + 1, means[ch],
                expected[ch]);
        CHECK(fabs(means[ch] - expected[ch]) <= 0.1 + 0.3 * fabs(expected[ch]));
    }
    morvak_hw_object_close(scope);
}

static void qp2_stream(void)
{
    morvak_usbsim_set_signal_fn setSignal = NULL;
    find(&setSignal, "morvak_usbsim_set_signal");
    CHECK(setSignal && setSignal(2102, 1, "sine", 1234.0, 1.0, 0.0) == 0);
    const uint32_t item = listed(2102);
    CHECK(item != 0);
    const uint32_t scope = morvak_hw_devicelistitem_open_oscilloscope(item);
    CHECK(scope != 0);
    morvak_hw_object_close(item);
    if (!scope)
        return;
    morvak_hw_oscilloscope_set_measure_mode(scope, 1);
    CHECK(morvak_hw_oscilloscope_get_measure_mode(scope) == 1);
    morvak_hw_oscilloscope_set_sample_rate(scope, 1e5);
    morvak_hw_oscilloscope_set_record_length(scope, STREAM_LENGTH);
    morvak_hw_oscilloscope_channel_set_enabled(scope, 0, 1);
    morvak_hw_oscilloscope_channel_set_range(scope, 0, 2.0);
    CHECK(morvak_hw_oscilloscope_start(scope));
    static float data[4][STREAM_LENGTH];
    double means[4] = {0, 0, 0, 0};
    /* 10-bit codes of a 2 V range: about 4 mV each; a slipped sample moves up to 78 mV. */
    stream_blocks(scope, 1, 0, 1234.0, 0.02, data, means);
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
    for (const double begun = now_seconds();
         removal_count() == 0 && now_seconds() - begun < HANG_GUARD_SECONDS;)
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
    qj9_stream();
    qp2_stream();
    qp2_block_then_removed();
    morvak_hw_fini();
    printf("%d checks, %d failures\n", checks, failures);
    return failures == 0 ? 0 : 1;
}
