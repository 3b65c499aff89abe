/* libmorvak-m: bulk arithmetic on sample arrays (our stand-in for the maker's library).
 *
 * General rules for every function below:
 * - Buffers belong to the caller. Counts are numbers of elements (not bytes), as uint64_t.
 * - The result is a status: 0 (MORVAK_M_STATUS_SUCCESS) means done; any other value means
 *   nothing was written, and morvak_m_status_str() gives its text.
 * - A null buffer is allowed only with a count of 0. A count of 0 is always a success and
 *   touches nothing.
 * - Functions that take a destination and a source allow exactly two layouts: the two
 *   ranges do not overlap at all, or (only where noted as "in place") destination == source.
 *   Any other overlap is refused with MORVAK_M_STATUS_OVERLAP.
 * - The functions keep no state and take no lock: any number of threads may call them at
 *   once on their own buffers. They work whether or not morvak_m_init has been called.
 */
#ifndef MORVAK_M_H
#define MORVAK_M_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MORVAK_M_STATUS_SUCCESS 0u
/* A buffer or result pointer is null while the count says there is something to do. */
#define MORVAK_M_STATUS_NULL_POINTER 1u
/* Destination and source overlap in a way other than the allowed in-place form. */
#define MORVAK_M_STATUS_OVERLAP 2u

/* Nestable: every init must be matched by one fini. Both return 0; a fini without a
 * matching init is ignored. The library needs no set-up, so these only count (and report
 * to the trace hook below). */
uint32_t morvak_m_init(void);
uint32_t morvak_m_fini(void);

/* Text of a status: "Success", "Null pointer", "Overlapping buffers", and
 * "Unknown status" for any other value. The text is a constant string. */
const char* morvak_m_status_str(uint32_t status);

/* Conversions to float: destination[i] = (float)source[i] * scale + offset.
 * The integer variants convert the sample to float first (rounding to nearest for values
 * above 2^24) and then multiply and add in single precision. The double variant computes
 * source[i] * scale + offset in double precision and rounds the result once to float
 * (with scale 1 and offset 0 it is a narrowing copy); values beyond the float range
 * become +/-infinity. NaN stays NaN. Source and destination must not overlap. */
uint32_t morvak_m_convert_i8f32(const int8_t* source, float* destination, uint64_t count, float scale,
                                float offset);
uint32_t morvak_m_convert_i16f32(const int16_t* source, float* destination, uint64_t count, float scale,
                                 float offset);
uint32_t morvak_m_convert_i32f32(const int32_t* source, float* destination, uint64_t count, float scale,
                                 float offset);
uint32_t morvak_m_convert_i64f32(const int64_t* source, float* destination, uint64_t count, float scale,
                                 float offset);
uint32_t morvak_m_convert_u8f32(const uint8_t* source, float* destination, uint64_t count, float scale,
                                float offset);
uint32_t morvak_m_convert_u16f32(const uint16_t* source, float* destination, uint64_t count, float scale,
                                 float offset);
uint32_t morvak_m_convert_u32f32(const uint32_t* source, float* destination, uint64_t count, float scale,
                                 float offset);
uint32_t morvak_m_convert_u64f32(const uint64_t* source, float* destination, uint64_t count, float scale,
                                 float offset);
uint32_t morvak_m_convert_f64f32(const double* source, float* destination, uint64_t count, float scale,
                                 float offset);

/* Fill: buffer[i] = value for every i < count. */
uint32_t morvak_m_set_u8(uint8_t* buffer, uint64_t count, uint8_t value);
uint32_t morvak_m_set_u16(uint16_t* buffer, uint64_t count, uint16_t value);
uint32_t morvak_m_set_f32(float* buffer, uint64_t count, float value);

/* Smallest and largest value of values[0..count). NaN samples are skipped. When there is
 * no sample left to judge (count 0, or every sample NaN) both *minimum and *maximum are
 * set to NaN. -0.0 and +0.0 compare equal; which of the two is reported is unspecified.
 * minimum and maximum must not be null (MORVAK_M_STATUS_NULL_POINTER otherwise, also for
 * count 0); values may be null only with count 0. */
uint32_t morvak_m_minmax_f32(const float* values, uint64_t count, float* minimum, float* maximum);

/* Logical shifts (zeros shifted in, no sign extension; signed samples are passed as the
 * unsigned words of their width): destination[i] = source[i] << bits (shl) or >> bits
 * (shr). A bit count of the element width or more gives 0 for every sample. In place
 * (destination == source) is allowed. */
uint32_t morvak_m_shl_u8(uint8_t* destination, const uint8_t* source, uint64_t count, uint32_t bits);
uint32_t morvak_m_shl_u16(uint16_t* destination, const uint16_t* source, uint64_t count, uint32_t bits);
uint32_t morvak_m_shl_u32(uint32_t* destination, const uint32_t* source, uint64_t count, uint32_t bits);
uint32_t morvak_m_shl_u64(uint64_t* destination, const uint64_t* source, uint64_t count, uint32_t bits);
uint32_t morvak_m_shr_u8(uint8_t* destination, const uint8_t* source, uint64_t count, uint32_t bits);
uint32_t morvak_m_shr_u16(uint16_t* destination, const uint16_t* source, uint64_t count, uint32_t bits);
uint32_t morvak_m_shr_u32(uint32_t* destination, const uint32_t* source, uint64_t count, uint32_t bits);
uint32_t morvak_m_shr_u64(uint64_t* destination, const uint64_t* source, uint64_t count, uint32_t bits);

/* Subtract or add a constant: destination[i] = source[i] - value (subc) or
 * source[i] + value (addc), in double precision. In place (destination == source) is
 * allowed. */
uint32_t morvak_m_subc_f64(double* destination, const double* source, uint64_t count, double value);
uint32_t morvak_m_addc_f64(double* destination, const double* source, uint64_t count, double value);

/* ---- De-interleaving and clipping of raw sample words ------------------------------
 *
 * N-way de-interleave (N = 2 .. 6): source holds `total` samples of N channels taken in
 * turn (channel 0, 1, ..., N-1, channel 0, ...). Destination c receives
 * total / N samples (integer division): destination_c[i] = source[i * N + c]. The
 * `total mod N` samples of an incomplete last round are not read. Each destination must
 * have room for total / N samples and must not overlap the source (MORVAK_M_STATUS_OVERLAP);
 * destinations must not overlap each other (not checked). With total / N = 0 nothing is
 * checked or written; otherwise every pointer must be given (MORVAK_M_STATUS_NULL_POINTER). */
uint32_t morvak_m_deinterleave2_u8(const uint8_t* source, uint64_t total, uint8_t* d0, uint8_t* d1);
uint32_t morvak_m_deinterleave3_u8(const uint8_t* source, uint64_t total, uint8_t* d0, uint8_t* d1,
                                   uint8_t* d2);
uint32_t morvak_m_deinterleave4_u8(const uint8_t* source, uint64_t total, uint8_t* d0, uint8_t* d1,
                                   uint8_t* d2, uint8_t* d3);
uint32_t morvak_m_deinterleave5_u8(const uint8_t* source, uint64_t total, uint8_t* d0, uint8_t* d1,
                                   uint8_t* d2, uint8_t* d3, uint8_t* d4);
uint32_t morvak_m_deinterleave6_u8(const uint8_t* source, uint64_t total, uint8_t* d0, uint8_t* d1,
                                   uint8_t* d2, uint8_t* d3, uint8_t* d4, uint8_t* d5);
uint32_t morvak_m_deinterleave2_u16(const uint16_t* source, uint64_t total, uint16_t* d0, uint16_t* d1);
uint32_t morvak_m_deinterleave3_u16(const uint16_t* source, uint64_t total, uint16_t* d0, uint16_t* d1,
                                    uint16_t* d2);
uint32_t morvak_m_deinterleave4_u16(const uint16_t* source, uint64_t total, uint16_t* d0, uint16_t* d1,
                                    uint16_t* d2, uint16_t* d3);
uint32_t morvak_m_deinterleave5_u16(const uint16_t* source, uint64_t total, uint16_t* d0, uint16_t* d1,
                                    uint16_t* d2, uint16_t* d3, uint16_t* d4);
uint32_t morvak_m_deinterleave6_u16(const uint16_t* source, uint64_t total, uint16_t* d0, uint16_t* d1,
                                    uint16_t* d2, uint16_t* d3, uint16_t* d4, uint16_t* d5);

/* Generic strided gather of elements of `size` bytes (any size >= 1):
 *     element i of destination := element (first + i * stride) of source, for i < count.
 * It reads source elements first .. first + (count - 1) * stride (the caller guarantees
 * they exist) and writes count elements. size 0, or an index that does not fit in 64 bits,
 * gives MORVAK_M_STATUS_INVALID_ARGUMENT; the ranges read and written must not overlap
 * (MORVAK_M_STATUS_OVERLAP). stride 0 repeats one element. */
uint32_t morvak_m_deinterleave(const void* source, uint64_t first, uint64_t stride, uint64_t count,
                               uint32_t size, void* destination);

/* Clipping: destination[i] := min(max(value, minimum), maximum) where value is source[i]
 * (clip) or source[i] >> bits (shr_clip; a bit count of the width or more shifts to 0
 * before clipping). minimum above maximum: MORVAK_M_STATUS_INVALID_ARGUMENT, nothing
 * written. In place (destination == source) is allowed. */
uint32_t morvak_m_clip_u8(uint8_t* destination, const uint8_t* source, uint64_t count, uint8_t minimum,
                          uint8_t maximum);
uint32_t morvak_m_clip_u16(uint16_t* destination, const uint16_t* source, uint64_t count, uint16_t minimum,
                           uint16_t maximum);
uint32_t morvak_m_shr_clip_u8(uint8_t* destination, const uint8_t* source, uint64_t count, uint32_t bits,
                              uint8_t minimum, uint8_t maximum);
uint32_t morvak_m_shr_clip_u16(uint16_t* destination, const uint16_t* source, uint64_t count, uint32_t bits,
                               uint16_t minimum, uint16_t maximum);

/* Test seam: while a hook is set, morvak_m_init and morvak_m_fini call
 * hook("morvak_m_init" or "morvak_m_fini", user) on the calling thread before they do
 * anything else. The other stand-ins have the same seam under their own prefix, so a test
 * can record the order of the init and fini calls across all five libraries. Pass a null
 * hook to remove it. Not for production use. */
void morvak_m_test_set_trace_hook(void (*hook)(const char* call, void* user), void* user);

/* ---- Waveform synthesis and noise ----------------------------------------------------
 *
 * A waveform fills buffer[0..count) with one periodic signal. The phase (a fraction of the
 * period, 0 <= p < 1) is kept exactly in steps of 2^-52 of a period:
 *     start = *phase mod 1, rounded to the nearest multiple of 2^-52
 *     step  = (1 / period) mod 1, rounded to the nearest multiple of 2^-52
 *     p(i)  = (start + i * step) mod 1, computed exactly
 * period is the length of one period in samples: any finite value above 0, also below 1 or
 * not whole. After a fill *phase = p(count), so a fill cut in two at any point, the second
 * part starting from the *phase the first left, gives exactly the samples of one fill (and
 * a caller can compute any later start phase exactly with the same rule). Phase 0 is the
 * top of every shape.
 *
 * symmetry (0..1) is the fraction of the period in which the signal rises (cosine,
 * triangle) or stays high (square):
 * - triangle: falls linearly from +1 at p = 0 to -1 at p = 1 - symmetry, then rises
 *   linearly back to +1 at p = 1. Symmetry 1 is a rising sawtooth (a jump from +1 to -1 at
 *   p = 0), symmetry 0 a falling one.
 * - cosine: the same two parts, each a half cosine: cos(pi * p / (1 - symmetry)) while
 *   falling, -cos(pi * (p - (1 - symmetry)) / symmetry) while rising. Symmetry 0.5 gives
 *   cos(2 pi p); other values squeeze one half and stretch the other, the slope stays
 *   continuous at the top and the bottom.
 * - square: high while p < symmetry, else low.
 * The cosine and triangle values are centre + amplitude * shape (shape in -1..+1), limited
 * to [minimum, maximum]; integer types then round half away from zero. A negative amplitude
 * turns the shape upside down. Shapes are computed in single precision (the phase rounded
 * to 24 bits), so they agree with an exact computation to within one code (integer types)
 * or about 1e-6 of the amplitude; the square's edges fall exactly where p crosses symmetry.
 *
 * Statuses besides those of the general rules: MORVAK_M_STATUS_NULL_POINTER when phase is
 * null (count > 0); MORVAK_M_STATUS_INVALID_ARGUMENT, and nothing written, when period is
 * not finite and above 0, symmetry not within [0, 1], *phase, amplitude or centre not
 * finite, minimum above maximum, or (float) a limit or level not finite. With count 0
 * nothing is checked or touched, *phase included.
 *
 * Noise adds to every sample an independent random offset drawn uniformly from
 * [-amount, +amount] (integer types: the 2 * amount + 1 whole numbers of that range, each
 * equally likely to within (2 * amount + 1) / 2^16 of its share for 8-bit samples, drawn
 * from 16 random bits, and (2 * amount + 1) / 2^24 for 16-bit ones, drawn from 24), then
 * limits the result to [minimum, maximum]: every sample ends within amount of its value
 * before (once that value lies within the limits) and within the limits. A NaN float sample
 * stays NaN. state: null uses a generator of the calling thread, seeded differently for
 * every thread and process; otherwise *state seeds this call and is advanced, so equal state
 * values give equal noise (for tests and replays).
 * MORVAK_M_STATUS_INVALID_ARGUMENT: minimum above maximum, or (float) amount not finite
 * and at least 0, or a limit not finite.
 */
/* A value outside what the function accepts (see the function); text "Invalid argument". */
#define MORVAK_M_STATUS_INVALID_ARGUMENT 3u

uint32_t morvak_m_waveform_cosine_u8(uint8_t* buffer, uint64_t count, double period, double amplitude,
                                     double centre, double* phase, double symmetry, uint8_t minimum,
                                     uint8_t maximum);
uint32_t morvak_m_waveform_cosine_u16(uint16_t* buffer, uint64_t count, double period, double amplitude,
                                      double centre, double* phase, double symmetry, uint16_t minimum,
                                      uint16_t maximum);
uint32_t morvak_m_waveform_cosine_f32(float* buffer, uint64_t count, double period, double amplitude,
                                      double centre, double* phase, double symmetry, float minimum,
                                      float maximum);
uint32_t morvak_m_waveform_triangle_u8(uint8_t* buffer, uint64_t count, double period, double amplitude,
                                       double centre, double* phase, double symmetry, uint8_t minimum,
                                       uint8_t maximum);
uint32_t morvak_m_waveform_triangle_u16(uint16_t* buffer, uint64_t count, double period, double amplitude,
                                        double centre, double* phase, double symmetry, uint16_t minimum,
                                        uint16_t maximum);
uint32_t morvak_m_waveform_triangle_f32(float* buffer, uint64_t count, double period, double amplitude,
                                        double centre, double* phase, double symmetry, float minimum,
                                        float maximum);
uint32_t morvak_m_waveform_square_u8(uint8_t* buffer, uint64_t count, double period, uint8_t low,
                                     uint8_t high, double* phase, double symmetry);
uint32_t morvak_m_waveform_square_u16(uint16_t* buffer, uint64_t count, double period, uint16_t low,
                                      uint16_t high, double* phase, double symmetry);
uint32_t morvak_m_waveform_square_f32(float* buffer, uint64_t count, double period, float low, float high,
                                      double* phase, double symmetry);

uint32_t morvak_m_add_noise_u8(uint8_t* buffer, uint64_t count, uint8_t amount, uint8_t minimum,
                               uint8_t maximum, uint64_t* state);
uint32_t morvak_m_add_noise_u16(uint16_t* buffer, uint64_t count, uint16_t amount, uint16_t minimum,
                                uint16_t maximum, uint64_t* state);
uint32_t morvak_m_add_noise_f32(float* buffer, uint64_t count, float amount, float minimum, float maximum,
                                uint64_t* state);

/* ---- Trigger searches ----
 *
 * Each search looks for the first trigger in a block of samples of a stream and keeps in
 * *state what it must remember of the stream, so that a stream cut into blocks of any
 * sizes gives the same triggers as one long block.
 *
 * Common rules:
 * - samples[0..count) is the next part of the stream. *result is written whenever result
 *   is not null (count first, so a refused call reports no trigger): below
 *   count it is the index (within this block) of the trigger sample; count means there is
 *   no trigger in this block.
 * - *state starts null; the first call creates it and later calls on the same stream pass
 *   it again. morvak_m_state_free releases it. A state belongs to one search on one
 *   sample type: handing it to another gives MORVAK_M_STATUS_STATE_MISMATCH and changes
 *   nothing.
 * - A search consumes its block up to and including the trigger sample (the whole block
 *   when there is none). After a trigger the state describes the stream up to that
 *   sample, so a call with the samples that follow it finds the next trigger.
 * - count 0 gives no trigger and leaves the state as it was (a fresh search creates its
 *   state). samples may be null only with count 0; result and state must not be null
 *   (MORVAK_M_STATUS_NULL_POINTER).
 * - Comparisons are in the sample type. A float NaN sample satisfies no comparison: it
 *   never arms, triggers, starts or ends anything; a NaN threshold is never reached.
 * - One thread at a time per state; different states are independent.
 *
 * Levels of the two-level searches are passed high first. "Above high" is x > high,
 * "below low" x < low, "inside" low <= x <= high. A window with high below low is empty;
 * the rules still hold but are of little use.
 *
 * Edges (thresholds arm, level):
 * - edge_rising: a sample x <= arm arms the trigger; the trigger is the first sample
 *   x >= level at or after the arming sample (one sample may do both). After a trigger
 *   the search must be armed again.
 * - edge_falling: the mirror image: x >= arm arms, the first x <= level triggers.
 *
 * Windows (high, low; enter and exit also take the hysteresis bounds):
 * - window_inside: the first sample of the stream triggers when it is inside. Otherwise
 *   the trigger is the first sample that reaches the window from the side the stream
 *   was on: from above the first x <= high, from below the first x >= low (a jump across
 *   the window counts as reaching it). After a trigger the next sample is judged as a
 *   first sample again.
 * - window_outside (no state): the first sample that is above high or below low.
 * - window_enter(high_arm, high, low_arm, low) with high_arm >= high >= low >= low_arm:
 *   x >= high_arm arms from above, x <= low_arm arms from below; armed from above the
 *   first x <= high triggers, armed from below the first x >= low. After a trigger it
 *   must be armed again. With high = low (and its own hysteresis on each side) this is a
 *   trigger on any edge through one level.
 * - window_exit(high_arm, high, low_arm, low) with high >= high_arm >= low_arm >= low:
 *   a sample with low_arm <= x <= high_arm arms; the first sample after it that is above
 *   high or below low triggers. After a trigger it must be armed again.
 *
 * Timed searches take a condition and two times t0 and t1 in samples (negative times
 * count as 0). A measured width w (samples) meets condition
 *   1 when w < t0; 2 when w > t0;
 *   3 when min(t0, t1) <= w <= max(t0, t1); 4 when w is outside that range;
 *   any other value (0 "none", 5 "not set", ...) always.
 *
 * - pulse_width_positive(high, low) with high >= low: the signal is "high" at x >= high and
 *   "low" at x <= low, and keeps its last state in between. The stream must first be seen
 *   low. A pulse starts at the first high sample and ends at the first low sample after
 *   it; w = end - start (the number of samples from the start up to the end). The trigger
 *   is the end sample of the first pulse whose w meets the condition.
 *   The software trigger passes (level + hysteresis, level).
 * - pulse_width_negative(high, low): the mirror image: the stream must first be seen
 *   high; a pulse starts at the first low sample and ends at the first high sample after
 *   it. The software trigger passes (level, level - hysteresis).
 * - runt_pulse_positive(high, low): the stream is "low" at x <= low, "high" at x >= high
 *   (low is tested first). Coming from low, a sample above low starts a pulse (a sample
 *   that is already high is a full edge, not a pulse). A pulse that reaches high is no
 *   runt; one that goes back to low first is a runt ending at that sample, with
 *   w = end - start. The trigger is the end of the first runt whose w meets the
 *   condition. The stream's state is unknown until it is first seen low or high.
 * - runt_pulse_negative(high, low): the mirror image: coming from high, a sample below
 *   high starts a pulse; one that goes back to high before it reaches low is a runt.
 * - runt_pulse_any: both kinds; the first runt of either kind that meets the condition.
 * - interval_positive(level, arm): rising edges as edge_rising(arm, level) finds them;
 *   w is the distance between two successive edge samples, and the trigger is the second
 *   edge of the first pair whose w meets the condition. The first edge of a stream (and
 *   the edge that triggered) only starts the next interval.
 * - interval_negative(arm, level): the same for falling edges as edge_falling(arm, level)
 *   finds them.
 */
/* Statuses of the searches; morvak_m_status_str gives "Trigger state of another search" and
 * "Out of memory" (the state could not be made). */
#define MORVAK_M_STATUS_STATE_MISMATCH 16u
#define MORVAK_M_STATUS_OUT_OF_MEMORY 17u

/* Every search exists for three sample types: morvak_m_trigger_<search>_u8 (uint8_t),
 * _u16 (uint16_t) and _f32 (float), e.g. morvak_m_trigger_edge_rising_u16. */
#define MORVAK_M_TRIGGER_SEARCHES(SUFFIX, T)                                                                 \
    uint32_t morvak_m_trigger_edge_rising_##SUFFIX(const T* samples, uint64_t count, T arm, T level,         \
                                                   uint64_t* result, void** state);                          \
    uint32_t morvak_m_trigger_edge_falling_##SUFFIX(const T* samples, uint64_t count, T arm, T level,        \
                                                    uint64_t* result, void** state);                         \
    uint32_t morvak_m_trigger_window_inside_##SUFFIX(const T* samples, uint64_t count, T high, T low,        \
                                                     uint64_t* result, void** state);                        \
    uint32_t morvak_m_trigger_window_outside_##SUFFIX(const T* samples, uint64_t count, T high, T low,       \
                                                      uint64_t* result);                                     \
    uint32_t morvak_m_trigger_window_enter_##SUFFIX(const T* samples, uint64_t count, T high_arm, T high,    \
                                                    T low_arm, T low, uint64_t* result, void** state);       \
    uint32_t morvak_m_trigger_window_exit_##SUFFIX(const T* samples, uint64_t count, T high_arm, T high,     \
                                                   T low_arm, T low, uint64_t* result, void** state);        \
    uint32_t morvak_m_trigger_pulse_width_positive_##SUFFIX(const T* samples, uint64_t count, T high, T low, \
                                                            uint32_t condition, int32_t t0, int32_t t1,      \
                                                            uint64_t* result, void** state);                 \
    uint32_t morvak_m_trigger_pulse_width_negative_##SUFFIX(const T* samples, uint64_t count, T high, T low, \
                                                            uint32_t condition, int32_t t0, int32_t t1,      \
                                                            uint64_t* result, void** state);                 \
    uint32_t morvak_m_trigger_runt_pulse_positive_##SUFFIX(const T* samples, uint64_t count, T high, T low,  \
                                                           uint32_t condition, int32_t t0, int32_t t1,       \
                                                           uint64_t* result, void** state);                  \
    uint32_t morvak_m_trigger_runt_pulse_negative_##SUFFIX(const T* samples, uint64_t count, T high, T low,  \
                                                           uint32_t condition, int32_t t0, int32_t t1,       \
                                                           uint64_t* result, void** state);                  \
    uint32_t morvak_m_trigger_runt_pulse_any_##SUFFIX(const T* samples, uint64_t count, T high, T low,       \
                                                      uint32_t condition, int32_t t0, int32_t t1,            \
                                                      uint64_t* result, void** state);                       \
    uint32_t morvak_m_trigger_interval_positive_##SUFFIX(const T* samples, uint64_t count, T level, T arm,   \
                                                         uint32_t condition, int32_t t0, int32_t t1,         \
                                                         uint64_t* result, void** state);                    \
    uint32_t morvak_m_trigger_interval_negative_##SUFFIX(const T* samples, uint64_t count, T arm, T level,   \
                                                         uint32_t condition, int32_t t0, int32_t t1,         \
                                                         uint64_t* result, void** state);

MORVAK_M_TRIGGER_SEARCHES(u8, uint8_t)
MORVAK_M_TRIGGER_SEARCHES(u16, uint16_t)
MORVAK_M_TRIGGER_SEARCHES(f32, float)

/* Releases a search state and sets *state to null. A null state pointer or a null *state
 * is allowed and does nothing. Always returns 0. */
uint32_t morvak_m_state_free(void** state);

#ifdef __cplusplus
}
#endif

#endif
