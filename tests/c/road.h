/* Steps the C programs on the simulated USB road share: waiting for an instrument to be listed
 * and for an oscilloscope's data, each with a bound instead of a fixed sleep; opening it; starting
 * its generator and measuring a point as the sweep application does, with the DFT bin that gives
 * a sweep point's amplitude and phase; a block measurement the instrument is pulled out of. */
#ifndef MORVAK_TESTS_C_ROAD_H
#define MORVAK_TESTS_C_ROAD_H

#include "check.h"
#include "libmorvakhw.h"
#include "removals.h"

#include <math.h>
#include <stdint.h>

/* Updates the device list until the serial is listed (the first update gives a board its
 * firmware); its item, or 0 when it hangs (HANG_GUARD_SECONDS). */
static inline uint32_t listed(uint32_t serial)
{
    for (const double begun = now_seconds(); now_seconds() - begun < HANG_GUARD_SECONDS;) {
        morvak_hw_devicelist_update();
        const uint32_t item = morvak_hw_devicelist_get_item_by_serial_number(serial);
        if (item)
            return item;
        pause_ms(10);
    }
    return 0;
}

/* Opens the unit of that serial as an oscilloscope the moment its entry lets it (a dying
 * combination may still hold it a while: tried again at once); 0 when it never opened
 * (HANG_GUARD_SECONDS). */
static inline uint32_t open_at_once(uint32_t serial)
{
    for (const double begun = now_seconds(); now_seconds() - begun < HANG_GUARD_SECONDS;) {
        const uint32_t item = morvak_hw_devicelist_get_item_by_serial_number(serial);
        const uint32_t scope = item ? morvak_hw_devicelistitem_open_oscilloscope(item) : 0;
        if (item)
            morvak_hw_object_close(item);
        if (scope)
            return scope;
        struct timespec t = {0, 100000L};
        nanosleep(&t, NULL);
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

/* The listed instruments of those serials opened and combined (first the master), or 0 when either
 * does not open or they do not combine. The members' own handles are closed: the combination
 * holds them. */
static inline uint32_t combine_listed(uint32_t first, uint32_t second)
{
    uint32_t members[2] = {open_listed(first), open_listed(second)};
    const uint32_t h
        = members[0] && members[1] ? morvak_hw_devicelist_create_and_open_combined_device(members, 2) : 0;
    morvak_hw_object_close(members[0]);
    morvak_hw_object_close(members[1]);
    return h;
}

/* Opens the instrument of that serial, once listed, as an oscilloscope and, when generator is not
 * null, as a generator too, checking each step; 1 when everything asked for opened. */
static inline int open_road(uint32_t serial, uint32_t* scope, uint32_t* generator)
{
    const uint32_t item = listed(serial);
    CHECK(item != 0);
    *scope = item ? morvak_hw_devicelistitem_open_oscilloscope(item) : 0;
    if (generator)
        *generator = item ? morvak_hw_devicelistitem_open_generator(item) : 0;
    CHECK(*scope != 0);
    if (generator)
        CHECK(*generator != 0);
    if (item)
        morvak_hw_object_close(item);
    return *scope != 0 && (!generator || *generator != 0);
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

/* 1 once the oscilloscope has data, 0 once it is removed or when it hangs (HANG_GUARD_SECONDS). */
static inline int wait_ready(uint32_t scope)
{
    for (const double begun = now_seconds(); now_seconds() - begun < HANG_GUARD_SECONDS;) {
        if (morvak_hw_oscilloscope_is_data_ready(scope))
            return 1;
        if (morvak_hw_object_is_removed(scope))
            return 0;
        pause_ms(1);
    }
    return 0;
}

/* One block measurement: started, its data awaited (wait_ready) and read into ch1 and ch2; 1 when
 * all length samples came. */
static inline int measure_2ch(uint32_t scope, float* ch1, float* ch2, uint64_t length)
{
    if (!morvak_hw_oscilloscope_start(scope))
        return 0;
    if (!wait_ready(scope))
        return 0;
    return morvak_hw_oscilloscope_get_data_2ch(scope, ch1, ch2, 0, length) == length;
}

/* A block measurement the instrument is pulled out of (the caller has set the fault): started and
 * read as far as it goes; the removal is heard (before the hang guard) and a later start is
 * refused with an error. */
static inline void measure_into_removal(uint32_t scope, float* v, uint64_t length)
{
    if (morvak_hw_oscilloscope_start(scope)) {
        wait_ready(scope);
        morvak_hw_oscilloscope_get_data_1ch(scope, v, 0, length);
    }
    for (const double begun = now_seconds();
         removal_count() == 0 && now_seconds() - begun < HANG_GUARD_SECONDS;)
        pause_ms(10);
    CHECK(removal_count() > 0);
    CHECK(!morvak_hw_oscilloscope_start(scope));
    CHECK(morvak_hw_get_last_status() < 0);
}

/* The generator as the sweep application starts a sweep: a 2 V sine of hz without offset, its
 * output on, started. */
static inline void start_sweep_generator(uint32_t generator, double hz)
{
    CHECK(morvak_hw_generator_set_signal_type(generator, MORVAK_HW_ST_SINE) == MORVAK_HW_ST_SINE);
    morvak_hw_generator_set_frequency(generator, hz);
    morvak_hw_generator_set_amplitude(generator, 2.0);
    morvak_hw_generator_set_offset(generator, 0.0);
    CHECK(morvak_hw_generator_set_output_enable(generator, 1));
    CHECK(morvak_hw_generator_start(generator));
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

/* A sweep point from the first n samples of CH1 and CH2 taken at rate: CH1's amplitude at hz, and
 * CH2's gain (dB) and phase (degrees, in (-180, 180]) against CH1. */
static inline void sweep_point(const float* ch1, const float* ch2, unsigned n, double hz, double rate,
                               double* amplitude1, double* gain, double* phase)
{
    double p1, a2, p2;
    dft_bin(ch1, n, hz, rate, amplitude1, &p1);
    dft_bin(ch2, n, hz, rate, &a2, &p2);
    *gain = 20.0 * log10(a2 / *amplitude1);
    *phase = (p2 - p1) * 180.0 / 3.14159265358979323846;
    while (*phase > 180.0)
        *phase -= 360.0;
    while (*phase <= -180.0)
        *phase += 360.0;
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
