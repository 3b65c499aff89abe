/* Steps the C programs on the simulated USB road share: waiting for an instrument to be listed
 * and for an oscilloscope's data, each with a bound instead of a fixed sleep, and the DFT bin
 * that gives a sweep point's amplitude and phase. */
#ifndef MORVAK_TESTS_C_ROAD_H
#define MORVAK_TESTS_C_ROAD_H

#include "check.h"
#include "libmorvakhw.h"

#include <math.h>
#include <stdint.h>

/* Updates the device list until the serial is listed (the first update gives a board its
 * firmware); its item, or 0 after about two seconds. */
static inline uint32_t listed(uint32_t serial)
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

/* The listed instrument of that serial opened as an oscilloscope, or 0 when it is not listed or
 * does not open. */
static inline uint32_t open_listed(uint32_t serial)
{
    const uint32_t item = listed(serial);
    const uint32_t scope = item ? morvak_hw_devicelistitem_open_oscilloscope(item) : 0;
    if (item)
        morvak_hw_object_close(item);
    return scope;
}

/* Whether the entry of that serial can be opened as an oscilloscope now (0 when none is listed). */
static inline uint8_t can_open(uint32_t serial)
{
    const uint32_t entry = morvak_hw_devicelist_get_item_by_serial_number(serial);
    const uint8_t result
        = entry && morvak_hw_devicelistitem_can_open(entry, MORVAK_HW_DEVICETYPE_OSCILLOSCOPE);
    if (entry)
        morvak_hw_object_close(entry);
    return result;
}

/* 1 once the oscilloscope has data, 0 once it is removed or after about five seconds. */
static inline int wait_ready(uint32_t scope)
{
    for (int i = 0; i < 5000; ++i) {
        if (morvak_hw_oscilloscope_is_data_ready(scope))
            return 1;
        if (morvak_hw_object_is_removed(scope))
            return 0;
        pause_ms(1);
    }
    return 0;
}

/* The DFT bin of frequency hz over the first n samples taken at rate: amplitude and phase
 * (radians). */
static inline void dft_bin(const float* x, unsigned n, double hz, double rate, double* amplitude,
                           double* phase)
{
    double re = 0.0, im = 0.0;
    for (unsigned i = 0; i < n; ++i) {
        const double w = 2.0 * 3.14159265358979323846 * hz * i / rate;
        re += x[i] * cos(w);
        im -= x[i] * sin(w);
    }
    *amplitude = 2.0 * sqrt(re * re + im * im) / n;
    *phase = atan2(im, re);
}

/* The shift (in samples, within +-limit) that best lays b over a: sum of squares over the middle
 * (a shift of limit or more shows as +-limit). */
static inline int best_shift(const float* a, const float* b, int n, int limit)
{
    int best = 0;
    double least = -1.0;
    for (int lag = -limit; lag <= limit; ++lag) {
        double sum = 0.0;
        for (int i = limit; i < n - limit; ++i) {
            const double d = (double)a[i] - (double)b[i + lag];
            sum += d * d;
        }
        if (least < 0.0 || sum < least) {
            least = sum;
            best = lag;
        }
    }
    return best;
}

#endif
