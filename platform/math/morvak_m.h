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
 * equally likely), then limits the result to [minimum, maximum]: every sample ends within
 * amount of its value before (once that value lies within the limits) and within the
 * limits. A NaN float sample stays NaN. state: null uses a generator of the calling
 * thread, seeded differently for every thread and process; otherwise *state seeds this
 * call and is advanced, so equal state values give equal noise (for tests and replays).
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

#ifdef __cplusplus
}
#endif

#endif
