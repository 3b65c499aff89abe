// libmorvak-m: waveform synthesis and noise.
//
// The phase of every sample is exact fixed-point arithmetic (see below); the shapes are
// computed in single precision. Each inner loop is straight-line code over __restrict
// pointers that GCC vectorises at -O3: selects instead of branches, the cosine as a
// polynomial, the noise from independent xorshift generators, one per lane.
#include "morvak_m.h"
#include "vector_clones.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <type_traits>

namespace {

enum class Shape { Cosine, Triangle };

// The two parts of a cosine or triangle period: falling from p = 0 to p = fall, rising from
// fall to 1. A part of zero length gets a zero scale, so it is never divided by.
struct ShapeParts {
    float fall;
    float invFall;
    float invRise;
    int32_t firstRising; // the first whole phase p with p >= fall: ceil(fall)
};

// The loops take the phase in units of 2^-24 (0 .. 2^24), so the parts are scaled alike;
// scaling by powers of two changes no rounding.
ShapeParts shapeParts(double symmetry)
{
    const double fall = 1.0 - symmetry;
    const float scaledFall = static_cast<float>(fall) * 0x1p24f;
    return {scaledFall, fall > 0 ? static_cast<float>(1.0 / fall) * 0x1p-24f : 0.0f,
            symmetry > 0 ? static_cast<float>(1.0 / symmetry) * 0x1p-24f : 0.0f,
            static_cast<int32_t>(std::ceil(scaledFall))};
}

// sin(pi x) for |x| <= 0.5 (a little beyond is harmless): x times a polynomial in x^2,
// fitted for the least largest relative error over that range (5e-9, far below one
// single-precision unit).
inline float sinPi(float x)
{
    const float x2 = x * x;
    return x
        * (3.14159263691899f
           + x2
               * (-5.167709687426286f
                  + x2 * (2.5500697746993026f + x2 * (-0.5982424190931237f + x2 * 0.0775609490708611f))));
}

// The shape (-1..+1) at phase p (in 2^-24 periods), times the amplitude. Only constants are
// chosen by the part, so the vectoriser evaluates the polynomial once per sample instead of once
// per part. The part's sign is taken into the amplitude it multiplies (a sign change is exact,
// so the product is the same), which saves a multiply per sample.
// The phase comes as a whole number `top` (0 .. 2^24) and as the float p equal to it. Which part it
// lies in is decided on the integer: p >= fall exactly when top >= ceil(fall), and one integer
// comparison serves every select (a float comparison would be made twice, once each way, as it
// must keep a NaN apart, which no phase here is).
template <Shape S>
inline float shapeAt(int32_t top, float p, const ShapeParts& parts, float amplitude)
{
    const bool rising = top >= parts.firstRising;
    const float origin = rising ? parts.fall : 0.0f;
    const float scale = rising ? parts.invRise : parts.invFall;
    const float signedAmplitude = rising ? -amplitude : amplitude;
    const float u = (p - origin) * scale; // 0..1 within the part
    if constexpr (S == Shape::Triangle)
        return signedAmplitude * (1.0f - 2.0f * u);
    else
        return signedAmplitude * sinPi(0.5f - u); // cos(pi u)
}

// Integer samples: limit, then round half away from zero (the limits are not negative, so
// adding one half and truncating does it).
template <typename T>
inline T toSample(float x, float lo, float hi)
{
    x = x < lo ? lo : x;
    x = x > hi ? hi : x;
    if constexpr (std::is_same_v<T, float>)
        return x;
    else
        return static_cast<T>(static_cast<int32_t>(x + 0.5f));
}

// The fills are compiled for three instruction sets and the best one the processor has is
// chosen when the library loads (GCC function multiversioning; no intrinsics): the
// baseline (4 float lanes) leaves the cosine short of real time at the fastest sample
// rates, 8 and 16 lanes with fused multiply-add do not.
// (MORVAK_M_VECTOR_CLONES, vector_clones.h).

// The phase runs in fixed point: 52 fraction bits in a uint64, one period = 2^52. Sample i
// of a fill is at (start + i * step) mod 2^52, computed exactly, so a fill cut in two at any
// point gives the same samples as one fill, and every such phase is a double exactly. Only
// the phase of each sample is rounded to single precision (24 bits) for the shape.
constexpr uint64_t kPhaseOne = uint64_t(1) << 52;
constexpr uint64_t kPhaseMask = kPhaseOne - 1;

// x mod 1 as a multiple of 2^-52 (nearest). A step of 1 / period can overflow to infinity
// for a tiny period; every whole number of periods is phase 0, so that is taken as 0.
uint64_t phaseToFixed(double x)
{
    if (!std::isfinite(x))
        return 0;
    const double f = x - std::floor(x);
    return static_cast<uint64_t>(std::nearbyint(f * static_cast<double>(kPhaseOne))) & kPhaseMask;
}

// The phase step of one sample: 1 / period, whole periods dropped, to the nearest 2^-52.
uint64_t phaseStep(double period)
{
    return phaseToFixed(1.0 / period);
}

// The phase of a sample for the shape is the top 24 bits of its 52-bit phase (bits 28 to 51), a
// whole number of 2^-24 periods. A 64-bit lane per sample would halve the lanes of a vector on
// a processor without 64-to-32-bit narrowing (AVX2: 8 floats, but 4 64-bit phases), so the
// fills take the phase in blocks: the block's first phase q0 (64 bits, scalar) and each
// sample's offset j * step within the block, both split at bit 28. Then
//   (q0 + offset) >> 28 == q0.high + offset.high + ((q0.low + offset.low) >> 28)   (mod 2^32),
// exactly, with every term a 32-bit lane: the same 24 bits as the running 64-bit sum.
constexpr int kPhaseBlock = 256;
constexpr uint32_t kLowBits = (uint32_t(1) << 28) - 1;

struct PhaseBlock {
    uint32_t low[kPhaseBlock];  // bits 0 to 27 of j * step
    uint32_t high[kPhaseBlock]; // bits 28 to 59 of j * step
    uint64_t blockStep;         // kPhaseBlock * step (mod 2^64)
};

PhaseBlock phaseBlock(uint64_t step)
{
    PhaseBlock b;
    uint64_t offset = 0;
    for (int j = 0; j < kPhaseBlock; ++j, offset += step) {
        b.low[j] = static_cast<uint32_t>(offset) & kLowBits;
        b.high[j] = static_cast<uint32_t>(offset >> 28);
    }
    b.blockStep = offset;
    return b;
}

// The shape's phase of sample j of a block whose first phase has the parts `low` and `high`.
inline int32_t blockPhase(const PhaseBlock& b, int j, uint32_t low, uint32_t high)
{
    const uint32_t top = high + b.high[j] + ((low + b.low[j]) >> 28);
    return static_cast<int32_t>(top & 0xFFFFFFu);
}

template <Shape S, typename T>
MORVAK_M_VECTOR_CLONES void shapeFill(T* __restrict buffer, uint64_t count, uint64_t start, uint64_t step,
                                      ShapeParts parts, float centre, float amplitude, float lo, float hi)
{
    const PhaseBlock b = phaseBlock(step);
    uint64_t q = start; // the block's first phase: start + i * step (mod 2^64)
    for (uint64_t i = 0; i < count; i += kPhaseBlock, q += b.blockStep) {
        const uint32_t low = static_cast<uint32_t>(q) & kLowBits;
        const auto high = static_cast<uint32_t>(q >> 28);
        const int n = count - i < kPhaseBlock ? static_cast<int>(count - i) : kPhaseBlock;
        T* __restrict out = buffer + i;
        if constexpr (std::is_same_v<T, float>) {
            for (int j = 0; j < n; ++j) {
                const int32_t top = blockPhase(b, j, low, high);
                out[j] = toSample<T>(centre + shapeAt<S>(top, static_cast<float>(top), parts, amplitude), lo,
                                     hi);
            }
        } else {
            // Integer samples in two passes over the block: the values as floats, then their
            // conversion (limit, round, narrow). One pass holds both in the vector registers
            // at once, more than AVX2 has, and spills.
            float values[kPhaseBlock];
            for (int j = 0; j < n; ++j) {
                const int32_t top = blockPhase(b, j, low, high);
                values[j] = centre + shapeAt<S>(top, static_cast<float>(top), parts, amplitude);
            }
            for (int j = 0; j < n; ++j)
                out[j] = toSample<T>(values[j], lo, hi);
        }
    }
}

template <typename T>
MORVAK_M_VECTOR_CLONES void squareFill(T* __restrict buffer, uint64_t count, uint64_t start, uint64_t step,
                                       uint64_t highEnd, T low, T high)
{
    uint64_t q = start; // as in shapeFill
    for (uint64_t i = 0; i < count; ++i, q += step)
        buffer[i] = (q & kPhaseMask) < highEnd ? high : low;
}

// The arguments every waveform shares (count > 0).
uint32_t checkWave(const void* buffer, double period, const double* phase, double symmetry)
{
    if (!buffer || !phase)
        return MORVAK_M_STATUS_NULL_POINTER;
    if (!(period > 0) || !std::isfinite(period) || !std::isfinite(*phase) || !(symmetry >= 0)
        || !(symmetry <= 1))
        return MORVAK_M_STATUS_INVALID_ARGUMENT;
    return MORVAK_M_STATUS_SUCCESS;
}

// Start phase and step of a fill in fixed point; advances *phase past the fill.
struct PhaseRun {
    uint64_t start;
    uint64_t step;
};

PhaseRun takePhase(uint64_t count, double period, double* phase)
{
    const PhaseRun run {phaseToFixed(*phase), phaseStep(period)};
    *phase
        = static_cast<double>((run.start + count * run.step) & kPhaseMask) / static_cast<double>(kPhaseOne);
    return run;
}

template <Shape S, typename T>
uint32_t wave(T* buffer, uint64_t count, double period, double amplitude, double centre, double* phase,
              double symmetry, T minimum, T maximum)
{
    if (count == 0)
        return MORVAK_M_STATUS_SUCCESS;
    const uint32_t status = checkWave(buffer, period, phase, symmetry);
    if (status != MORVAK_M_STATUS_SUCCESS)
        return status;
    if (!std::isfinite(amplitude) || !std::isfinite(centre) || !(minimum <= maximum))
        return MORVAK_M_STATUS_INVALID_ARGUMENT;
    if constexpr (std::is_same_v<T, float>) {
        if (!std::isfinite(minimum) || !std::isfinite(maximum))
            return MORVAK_M_STATUS_INVALID_ARGUMENT;
    }
    const ShapeParts parts = shapeParts(symmetry);
    const auto c = static_cast<float>(centre);
    const auto a = static_cast<float>(amplitude);
    const auto lo = static_cast<float>(minimum);
    const auto hi = static_cast<float>(maximum);
    const PhaseRun run = takePhase(count, period, phase);
    shapeFill<S>(buffer, count, run.start, run.step, parts, c, a, lo, hi);
    return MORVAK_M_STATUS_SUCCESS;
}

template <typename T>
uint32_t square(T* buffer, uint64_t count, double period, T low, T high, double* phase, double symmetry)
{
    if (count == 0)
        return MORVAK_M_STATUS_SUCCESS;
    const uint32_t status = checkWave(buffer, period, phase, symmetry);
    if (status != MORVAK_M_STATUS_SUCCESS)
        return status;
    if constexpr (std::is_same_v<T, float>) {
        if (!std::isfinite(low) || !std::isfinite(high))
            return MORVAK_M_STATUS_INVALID_ARGUMENT;
    }
    // High while the phase is below symmetry; symmetry 1 is high at every phase.
    const auto highEnd = static_cast<uint64_t>(std::ceil(symmetry * static_cast<double>(kPhaseOne)));
    const PhaseRun run = takePhase(count, period, phase);
    squareFill(buffer, count, run.start, run.step, highEnd, low, high);
    return MORVAK_M_STATUS_SUCCESS;
}

// ---- noise -----------------------------------------------------------------------------

constexpr int kLanes = 64;

uint64_t splitMix(uint64_t& x)
{
    uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Per-thread seed: a process-wide counter and the clock, so threads and runs differ.
uint64_t& threadSeed()
{
    static std::atomic<uint64_t> next {0};
    thread_local uint64_t seed = [] {
        uint64_t x = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())
            ^ (next.fetch_add(1, std::memory_order_relaxed) << 40);
        return splitMix(x);
    }();
    return seed;
}

struct Lanes {
    uint32_t s[kLanes];
};

Lanes seedLanes(uint64_t* state)
{
    uint64_t& seed = state ? *state : threadSeed();
    Lanes lanes;
    for (uint32_t& s : lanes.s) {
        s = static_cast<uint32_t>(splitMix(seed) >> 32);
        if (s == 0) // xorshift never leaves 0
            s = 0x9E3779B9u;
    }
    return lanes;
}

inline uint32_t xorshift(uint32_t x)
{
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// 24 random bits as a float in [0, 2^24).
inline float randomBits24(uint32_t x)
{
    return static_cast<float>(static_cast<int32_t>(x >> 8));
}

struct IntNoise {
    float scale;  // (2 amount + 1) / 2^24: 24 random bits to 0 .. 2 amount
    int32_t span; // 2 amount
    int32_t amount;
    int32_t lo;
    int32_t hi;

    template <typename T>
    T apply(T sample, uint32_t random) const
    {
        int32_t k = static_cast<int32_t>(randomBits24(random) * scale);
        k = k > span ? span : k; // the float product can round up to 2 amount + 1
        int32_t v = static_cast<int32_t>(sample) + k - amount;
        v = v < lo ? lo : v;
        v = v > hi ? hi : v;
        return static_cast<T>(v);
    }
};

struct FloatNoise {
    float scale; // 2 amount / 2^24
    float amount;
    float lo;
    float hi;

    float apply(float sample, uint32_t random) const
    {
        float v = sample + (randomBits24(random) * scale - amount);
        v = v < lo ? lo : v;
        v = v > hi ? hi : v;
        return v;
    }
};

template <typename T, typename Noise>
MORVAK_M_VECTOR_CLONES void noiseLoop(T* __restrict buffer, uint64_t count, const Noise& noise, Lanes lanes)
{
    const uint64_t whole = count / kLanes * kLanes;
    for (uint64_t i = 0; i < whole; i += kLanes) {
        for (int j = 0; j < kLanes; ++j) {
            lanes.s[j] = xorshift(lanes.s[j]);
            buffer[i + j] = noise.apply(buffer[i + j], lanes.s[j]);
        }
    }
    for (uint64_t i = whole; i < count; ++i) {
        const int j = static_cast<int>(i - whole);
        lanes.s[j] = xorshift(lanes.s[j]);
        buffer[i] = noise.apply(buffer[i], lanes.s[j]);
    }
}

// 8-bit samples take their offset from 16 random bits, two samples from each generator step
// (its low half for one, its high half for another), in 16-bit lanes: twice the lanes of a
// vector and half the generator steps of the general loop. The offset is
// floor(r * (2 amount + 1) / 2^16) (a high multiply); with 2 amount + 1 <= 511 no offset is
// more than 511 / 2^16 more likely than another.
inline uint8_t noiseU8(uint8_t sample, uint16_t random, uint16_t values, int16_t amount, int16_t lo,
                       int16_t hi)
{
    const auto k = static_cast<int16_t>((static_cast<uint32_t>(random) * values) >> 16);
    auto v = static_cast<int16_t>(sample + k - amount);
    v = v < lo ? lo : v;
    v = v > hi ? hi : v;
    return static_cast<uint8_t>(v);
}

MORVAK_M_VECTOR_CLONES void noiseLoopU8(uint8_t* __restrict buffer, uint64_t count, uint8_t amount,
                                        uint8_t lo, uint8_t hi, Lanes lanes)
{
    const auto values = static_cast<uint16_t>(2 * amount + 1);
    const auto a = static_cast<int16_t>(amount);
    const auto l = static_cast<int16_t>(lo);
    const auto h = static_cast<int16_t>(hi);
    // Whole rounds run each generator as its two 16-bit halves, in two tables (the step's shifts and
    // exclusive-ors split across the halves: the same 32 bits). A draw is then a 16-bit lane where
    // the sample needs it, the low half for one sample and the high half for the other, with no
    // narrowing or reordering of 32-bit lanes between the generator and the samples.
    uint16_t low[kLanes];
    uint16_t high[kLanes];
    for (int j = 0; j < kLanes; ++j) {
        low[j] = static_cast<uint16_t>(lanes.s[j]);
        high[j] = static_cast<uint16_t>(lanes.s[j] >> 16);
    }
    const uint64_t whole = count / (2 * kLanes) * (2 * kLanes);
    for (uint64_t i = 0; i < whole; i += 2 * kLanes) {
        for (int j = 0; j < kLanes; ++j) {
            uint16_t lower = low[j];
            uint16_t upper = high[j];
            // x ^= x << 13
            upper = static_cast<uint16_t>(upper ^ (upper << 13) ^ (lower >> 3));
            lower = static_cast<uint16_t>(lower ^ (lower << 13));
            // x ^= x >> 17
            lower = static_cast<uint16_t>(lower ^ (upper >> 1));
            // x ^= x << 5
            upper = static_cast<uint16_t>(upper ^ (upper << 5) ^ (lower >> 11));
            lower = static_cast<uint16_t>(lower ^ (lower << 5));
            low[j] = lower;
            high[j] = upper;
        }
        uint8_t* __restrict out = buffer + i;
        for (int j = 0; j < kLanes; ++j)
            out[j] = noiseU8(out[j], low[j], values, a, l, h);
        for (int j = 0; j < kLanes; ++j)
            out[j + kLanes] = noiseU8(out[j + kLanes], high[j], values, a, l, h);
    }
    for (int j = 0; j < kLanes; ++j)
        lanes.s[j] = static_cast<uint32_t>(high[j]) << 16 | low[j];
    uint16_t random[2 * kLanes];
    for (uint64_t i = whole; i < count; i += 2 * kLanes) {
        for (int j = 0; j < kLanes; ++j) {
            lanes.s[j] = xorshift(lanes.s[j]);
            random[j] = static_cast<uint16_t>(lanes.s[j]);
            random[j + kLanes] = static_cast<uint16_t>(lanes.s[j] >> 16);
        }
        const int n = count - i < 2 * kLanes ? static_cast<int>(count - i) : 2 * kLanes;
        uint8_t* __restrict out = buffer + i;
        for (int j = 0; j < n; ++j)
            out[j] = noiseU8(out[j], random[j], values, a, l, h);
    }
}

template <typename T>
uint32_t addNoiseInt(T* buffer, uint64_t count, T amount, T minimum, T maximum, uint64_t* state)
{
    if (count == 0)
        return MORVAK_M_STATUS_SUCCESS;
    if (!buffer)
        return MORVAK_M_STATUS_NULL_POINTER;
    if (minimum > maximum)
        return MORVAK_M_STATUS_INVALID_ARGUMENT;
    if constexpr (std::is_same_v<T, uint8_t>) {
        noiseLoopU8(buffer, count, amount, minimum, maximum, seedLanes(state));
    } else {
        const int32_t a = amount;
        const IntNoise noise {static_cast<float>(2 * a + 1) / 16777216.0f, 2 * a, a, minimum, maximum};
        noiseLoop(buffer, count, noise, seedLanes(state));
    }
    return MORVAK_M_STATUS_SUCCESS;
}

} // namespace

extern "C" {

uint32_t morvak_m_waveform_cosine_u8(uint8_t* buffer, uint64_t count, double period, double amplitude,
                                     double centre, double* phase, double symmetry, uint8_t minimum,
                                     uint8_t maximum)
{
    return wave<Shape::Cosine>(buffer, count, period, amplitude, centre, phase, symmetry, minimum, maximum);
}

uint32_t morvak_m_waveform_cosine_u16(uint16_t* buffer, uint64_t count, double period, double amplitude,
                                      double centre, double* phase, double symmetry, uint16_t minimum,
                                      uint16_t maximum)
{
    return wave<Shape::Cosine>(buffer, count, period, amplitude, centre, phase, symmetry, minimum, maximum);
}

uint32_t morvak_m_waveform_cosine_f32(float* buffer, uint64_t count, double period, double amplitude,
                                      double centre, double* phase, double symmetry, float minimum,
                                      float maximum)
{
    return wave<Shape::Cosine>(buffer, count, period, amplitude, centre, phase, symmetry, minimum, maximum);
}

uint32_t morvak_m_waveform_triangle_u8(uint8_t* buffer, uint64_t count, double period, double amplitude,
                                       double centre, double* phase, double symmetry, uint8_t minimum,
                                       uint8_t maximum)
{
    return wave<Shape::Triangle>(buffer, count, period, amplitude, centre, phase, symmetry, minimum, maximum);
}

uint32_t morvak_m_waveform_triangle_u16(uint16_t* buffer, uint64_t count, double period, double amplitude,
                                        double centre, double* phase, double symmetry, uint16_t minimum,
                                        uint16_t maximum)
{
    return wave<Shape::Triangle>(buffer, count, period, amplitude, centre, phase, symmetry, minimum, maximum);
}

uint32_t morvak_m_waveform_triangle_f32(float* buffer, uint64_t count, double period, double amplitude,
                                        double centre, double* phase, double symmetry, float minimum,
                                        float maximum)
{
    return wave<Shape::Triangle>(buffer, count, period, amplitude, centre, phase, symmetry, minimum, maximum);
}

uint32_t morvak_m_waveform_square_u8(uint8_t* buffer, uint64_t count, double period, uint8_t low,
                                     uint8_t high, double* phase, double symmetry)
{
    return square(buffer, count, period, low, high, phase, symmetry);
}

uint32_t morvak_m_waveform_square_u16(uint16_t* buffer, uint64_t count, double period, uint16_t low,
                                      uint16_t high, double* phase, double symmetry)
{
    return square(buffer, count, period, low, high, phase, symmetry);
}

uint32_t morvak_m_waveform_square_f32(float* buffer, uint64_t count, double period, float low, float high,
                                      double* phase, double symmetry)
{
    return square(buffer, count, period, low, high, phase, symmetry);
}

uint32_t morvak_m_add_noise_u8(uint8_t* buffer, uint64_t count, uint8_t amount, uint8_t minimum,
                               uint8_t maximum, uint64_t* state)
{
    return addNoiseInt(buffer, count, amount, minimum, maximum, state);
}

uint32_t morvak_m_add_noise_u16(uint16_t* buffer, uint64_t count, uint16_t amount, uint16_t minimum,
                                uint16_t maximum, uint64_t* state)
{
    return addNoiseInt(buffer, count, amount, minimum, maximum, state);
}

uint32_t morvak_m_add_noise_f32(float* buffer, uint64_t count, float amount, float minimum, float maximum,
                                uint64_t* state)
{
    if (count == 0)
        return MORVAK_M_STATUS_SUCCESS;
    if (!buffer)
        return MORVAK_M_STATUS_NULL_POINTER;
    if (!(amount >= 0) || !std::isfinite(amount) || !std::isfinite(minimum) || !std::isfinite(maximum)
        || !(minimum <= maximum))
        return MORVAK_M_STATUS_INVALID_ARGUMENT;
    const FloatNoise noise {2.0f * amount / 16777216.0f, amount, minimum, maximum};
    noiseLoop(buffer, count, noise, seedLanes(state));
    return MORVAK_M_STATUS_SUCCESS;
}

} // extern "C"
