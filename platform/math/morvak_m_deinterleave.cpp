// libmorvak-m: de-interleaving of raw sample streams and clipping of raw codes. The fixed
// four-way form is one loop over __restrict pointers, so GCC sees the destinations as
// independent and vectorises the strided loads with permutes; two, three, five and six ways use
// explicit blends and shuffles (below): GCC's loops for those counts ran at half speed in some
// layouts of the buffers, these do not. The checks run before the loops.
#include "morvak_m.h"
#include "vector_clones.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <immintrin.h>
#include <initializer_list>
#include <limits>
#include <numeric>

namespace {

bool rangesOverlap(const void* a, uint64_t aBytes, const void* b, uint64_t bBytes)
{
    const auto pa = reinterpret_cast<uintptr_t>(a);
    const auto pb = reinterpret_cast<uintptr_t>(b);
    return pa < pb + bBytes && pb < pa + aBytes;
}

// Checks of an N-way form: every pointer given, no destination over the source.
template <typename T>
uint32_t checkWays(const T* source, uint64_t total, uint64_t per,
                   std::initializer_list<const T*> destinations)
{
    if (!source)
        return MORVAK_M_STATUS_NULL_POINTER;
    for (const T* d : destinations) {
        if (!d)
            return MORVAK_M_STATUS_NULL_POINTER;
        if (rangesOverlap(d, per * sizeof(T), source, total * sizeof(T)))
            return MORVAK_M_STATUS_OVERLAP;
    }
    return MORVAK_M_STATUS_SUCCESS;
}

template <typename T>
MORVAK_M_VECTOR_CLONES void ways4(const T* __restrict s, uint64_t n, T* __restrict a, T* __restrict b,
                                  T* __restrict c, T* __restrict d)
{
    for (uint64_t i = 0; i < n; ++i) {
        a[i] = s[4 * i];
        b[i] = s[4 * i + 1];
        c[i] = s[4 * i + 2];
        d[i] = s[4 * i + 3];
    }
}

// Shuffle de-interleaving for two, three, five and six ways. One
// round reads N 16-byte vectors and writes 16 bytes to each channel. Within one vector a
// channel's bytes sit at lanes that repeat with the vector's index modulo N / g, where g is
// gcd(samples per vector, N); so a group of N / g consecutive vectors never has two of that
// channel's bytes in the same lane. Each channel blends a group into one vector (lane by lane
// from the vector that holds its byte there), one pshufb puts those bytes in sample order and
// zeroes the rest, and the g groups are ORed. Five ways: one group, 4 blends and 1 shuffle per
// channel; six: two groups; two ways: two groups of one vector, no blend. AVX2 runs two rounds at once, one
// per 128-bit lane (neither instruction crosses lanes). The instruction set is chosen at run time; without
// SSE4.1 the plain loop does all of it.
template <unsigned N, typename T>
struct PickMasks {
    static constexpr unsigned kBytes = sizeof(T);
    static constexpr unsigned kGroups = std::gcd(16 / kBytes, N);
    static constexpr unsigned kSpan = N / kGroups; // vectors in one group
    alignas(16) uint8_t take[N][N][16];            // [channel][vector][lane]: 0xFF where it is the channel's
    alignas(16) uint8_t pick[N][kGroups][16];      // [channel][group][output byte]: lane, or 0x80
    constexpr PickMasks() : take {}, pick {}
    {
        for (unsigned ch = 0; ch < N; ++ch) {
            for (unsigned k = 0; k < N; ++k)
                for (unsigned lane = 0; lane < 16; ++lane)
                    take[ch][k][lane] = (16 * k + lane) / kBytes % N == ch ? 0xFF : 0;
            for (unsigned b = 0; b < 16; ++b) {
                const unsigned at = (N * (b / kBytes) + ch) * kBytes + b % kBytes;
                for (unsigned j = 0; j < kGroups; ++j)
                    pick[ch][j][b] = static_cast<uint8_t>(at / 16 / kSpan == j ? at % 16 : 0x80);
            }
        }
    }
};

template <unsigned N, typename T>
inline constexpr PickMasks<N, T> kPickMasks {};

__attribute__((target("sse4.1"))) inline __m128i mask16(const uint8_t* m)
{
    return _mm_load_si128(reinterpret_cast<const __m128i*>(m));
}

// One mask for both 128-bit lanes.
__attribute__((target("avx2"))) inline __m256i mask32(const uint8_t* m)
{
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(m)));
}

// Samples per channel of one round.
template <typename T>
inline constexpr uint64_t kRound = 16 / sizeof(T);

// Rounds [from, to), one per step.
template <unsigned N, typename T>
__attribute__((target("sse4.1"))) void pickRounds(const T* s, uint64_t from, uint64_t to, T* const* d)
{
    using M = PickMasks<N, T>;
    const M& masks = kPickMasks<N, T>;
    for (uint64_t r = from; r < to; ++r) {
        const auto* in = reinterpret_cast<const __m128i*>(s + N * kRound<T> * r);
        __m128i v[N];
#pragma GCC unroll 6
        for (unsigned k = 0; k < N; ++k)
            v[k] = _mm_loadu_si128(in + k);
#pragma GCC unroll 6
        for (unsigned ch = 0; ch < N; ++ch) {
            __m128i x = _mm_setzero_si128();
#pragma GCC unroll 2
            for (unsigned j = 0; j < M::kGroups; ++j) {
                __m128i w = v[j * M::kSpan];
#pragma GCC unroll 6
                for (unsigned k = j * M::kSpan + 1; k < (j + 1) * M::kSpan; ++k)
                    w = _mm_blendv_epi8(w, v[k], mask16(masks.take[ch][k]));
                x = _mm_or_si128(x, _mm_shuffle_epi8(w, mask16(masks.pick[ch][j])));
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d[ch] + kRound<T> * r), x);
        }
    }
}

// Rounds [from, from + 2 * pairs), two per step: round r in the low lane and r + 1 in the high
// one, so each channel's 32 output bytes are contiguous.
template <unsigned N, typename T>
__attribute__((target("avx2"))) void pickRoundPairs(const T* s, uint64_t from, uint64_t pairs, T* const* d)
{
    using M = PickMasks<N, T>;
    const M& masks = kPickMasks<N, T>;
    for (uint64_t p = 0; p < pairs; ++p) {
        const uint64_t r = from + 2 * p;
        const auto* in = reinterpret_cast<const __m128i*>(s + N * kRound<T> * r);
        __m256i v[N];
#pragma GCC unroll 6
        for (unsigned k = 0; k < N; ++k)
            v[k] = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(in + k)),
                                           _mm_loadu_si128(in + N + k), 1);
#pragma GCC unroll 6
        for (unsigned ch = 0; ch < N; ++ch) {
            __m256i x = _mm256_setzero_si256();
#pragma GCC unroll 2
            for (unsigned j = 0; j < M::kGroups; ++j) {
                __m256i w = v[j * M::kSpan];
#pragma GCC unroll 6
                for (unsigned k = j * M::kSpan + 1; k < (j + 1) * M::kSpan; ++k)
                    w = _mm256_blendv_epi8(w, v[k], mask32(masks.take[ch][k]));
                x = _mm256_or_si256(x, _mm256_shuffle_epi8(w, mask32(masks.pick[ch][j])));
            }
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(d[ch] + kRound<T> * r), x);
        }
    }
}

bool haveAvx2()
{
    static const bool kHave = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return kHave;
}

bool haveSse41()
{
    static const bool kHave = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("sse4.1") != 0;
    }();
    return kHave;
}

// N ways of n samples per channel: whole round pairs with AVX2, a last whole round with SSE4.1,
// the rest (or all of it, on a processor without SSE4.1) in the plain loop.
template <unsigned N, typename T>
void pickWays(const T* s, uint64_t n, T* const* d)
{
    const uint64_t rounds = n / kRound<T>;
    uint64_t done = 0;
    if (haveAvx2()) {
        pickRoundPairs<N, T>(s, 0, rounds / 2, d);
        done = rounds / 2 * 2;
    }
    if (haveSse41()) {
        pickRounds<N, T>(s, done, rounds, d);
        done = rounds;
    }
    for (uint64_t i = done * kRound<T>; i < n; ++i)
        for (unsigned ch = 0; ch < N; ++ch)
            d[ch][i] = s[N * i + ch];
}

template <typename T>
void gatherLoop(const T* __restrict s, uint64_t first, uint64_t stride, uint64_t count, T* __restrict d)
{
    for (uint64_t i = 0; i < count; ++i)
        d[i] = s[first + i * stride];
}

template <typename T>
void clipLoop(T* __restrict d, const T* __restrict s, uint64_t count, unsigned bits, T lo, T hi)
{
    for (uint64_t i = 0; i < count; ++i)
        d[i] = std::min(std::max(static_cast<T>(s[i] >> bits), lo), hi);
}

template <typename T>
void clipLoopInPlace(T* d, uint64_t count, unsigned bits, T lo, T hi)
{
    for (uint64_t i = 0; i < count; ++i)
        d[i] = std::min(std::max(static_cast<T>(d[i] >> bits), lo), hi);
}

template <typename T>
uint32_t clip(T* destination, const T* source, uint64_t count, uint32_t bits, T lo, T hi)
{
    if (count == 0)
        return MORVAK_M_STATUS_SUCCESS;
    if (!destination || !source)
        return MORVAK_M_STATUS_NULL_POINTER;
    if (lo > hi)
        return MORVAK_M_STATUS_INVALID_ARGUMENT;
    if (destination != source && rangesOverlap(destination, count * sizeof(T), source, count * sizeof(T)))
        return MORVAK_M_STATUS_OVERLAP;
    if (bits >= 8 * sizeof(T)) {
        // Every bit shifted out: each sample is 0 before clipping.
        const T v = std::min(std::max(T(0), lo), hi);
        for (uint64_t i = 0; i < count; ++i)
            destination[i] = v;
        return MORVAK_M_STATUS_SUCCESS;
    }
    if (destination == source)
        clipLoopInPlace(destination, count, bits, lo, hi);
    else
        clipLoop(destination, source, count, bits, lo, hi);
    return MORVAK_M_STATUS_SUCCESS;
}

} // namespace

#define MORVAK_M_DEINTERLEAVE_FORMS(SUFFIX, T)                                                               \
    uint32_t morvak_m_deinterleave2_##SUFFIX(const T* source, uint64_t total, T* d0, T* d1)                  \
    {                                                                                                        \
        const uint64_t n = total / 2;                                                                        \
        if (n == 0)                                                                                          \
            return MORVAK_M_STATUS_SUCCESS;                                                                  \
        if (const uint32_t st = checkWays<T>(source, total, n, {d0, d1}))                                    \
            return st;                                                                                       \
        T* const d[] = {d0, d1};                                                                             \
        pickWays<2, T>(source, n, d);                                                                        \
        return MORVAK_M_STATUS_SUCCESS;                                                                      \
    }                                                                                                        \
    uint32_t morvak_m_deinterleave3_##SUFFIX(const T* source, uint64_t total, T* d0, T* d1, T* d2)           \
    {                                                                                                        \
        const uint64_t n = total / 3;                                                                        \
        if (n == 0)                                                                                          \
            return MORVAK_M_STATUS_SUCCESS;                                                                  \
        if (const uint32_t st = checkWays<T>(source, total, n, {d0, d1, d2}))                                \
            return st;                                                                                       \
        T* const d[] = {d0, d1, d2};                                                                         \
        pickWays<3, T>(source, n, d);                                                                        \
        return MORVAK_M_STATUS_SUCCESS;                                                                      \
    }                                                                                                        \
    uint32_t morvak_m_deinterleave4_##SUFFIX(const T* source, uint64_t total, T* d0, T* d1, T* d2, T* d3)    \
    {                                                                                                        \
        const uint64_t n = total / 4;                                                                        \
        if (n == 0)                                                                                          \
            return MORVAK_M_STATUS_SUCCESS;                                                                  \
        if (const uint32_t st = checkWays<T>(source, total, n, {d0, d1, d2, d3}))                            \
            return st;                                                                                       \
        ways4(source, n, d0, d1, d2, d3);                                                                    \
        return MORVAK_M_STATUS_SUCCESS;                                                                      \
    }                                                                                                        \
    uint32_t morvak_m_deinterleave5_##SUFFIX(const T* source, uint64_t total, T* d0, T* d1, T* d2, T* d3,    \
                                             T* d4)                                                          \
    {                                                                                                        \
        const uint64_t n = total / 5;                                                                        \
        if (n == 0)                                                                                          \
            return MORVAK_M_STATUS_SUCCESS;                                                                  \
        if (const uint32_t st = checkWays<T>(source, total, n, {d0, d1, d2, d3, d4}))                        \
            return st;                                                                                       \
        T* const d[] = {d0, d1, d2, d3, d4};                                                                 \
        pickWays<5, T>(source, n, d);                                                                        \
        return MORVAK_M_STATUS_SUCCESS;                                                                      \
    }                                                                                                        \
    uint32_t morvak_m_deinterleave6_##SUFFIX(const T* source, uint64_t total, T* d0, T* d1, T* d2, T* d3,    \
                                             T* d4, T* d5)                                                   \
    {                                                                                                        \
        const uint64_t n = total / 6;                                                                        \
        if (n == 0)                                                                                          \
            return MORVAK_M_STATUS_SUCCESS;                                                                  \
        if (const uint32_t st = checkWays<T>(source, total, n, {d0, d1, d2, d3, d4, d5}))                    \
            return st;                                                                                       \
        T* const d[] = {d0, d1, d2, d3, d4, d5};                                                             \
        pickWays<6, T>(source, n, d);                                                                        \
        return MORVAK_M_STATUS_SUCCESS;                                                                      \
    }

extern "C" {

MORVAK_M_DEINTERLEAVE_FORMS(u8, uint8_t)
MORVAK_M_DEINTERLEAVE_FORMS(u16, uint16_t)

uint32_t morvak_m_deinterleave(const void* source, uint64_t first, uint64_t stride, uint64_t count,
                               uint32_t size, void* destination)
{
    if (count == 0)
        return MORVAK_M_STATUS_SUCCESS;
    if (!source || !destination)
        return MORVAK_M_STATUS_NULL_POINTER;
    if (size == 0)
        return MORVAK_M_STATUS_INVALID_ARGUMENT;
    // Last element index and the byte end of the range read, without wrapping.
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    if (stride != 0 && count - 1 > (kMax - first) / stride)
        return MORVAK_M_STATUS_INVALID_ARGUMENT;
    const uint64_t last = first + (count - 1) * stride;
    if (last >= kMax / size || count > kMax / size)
        return MORVAK_M_STATUS_INVALID_ARGUMENT;
    const auto* s = static_cast<const uint8_t*>(source);
    if (rangesOverlap(destination, count * size, s + first * size, (last - first + 1) * size))
        return MORVAK_M_STATUS_OVERLAP;
    switch (size) {
    case 1:
        gatherLoop(s, first, stride, count, static_cast<uint8_t*>(destination));
        break;
    case 2:
        gatherLoop(static_cast<const uint16_t*>(source), first, stride, count,
                   static_cast<uint16_t*>(destination));
        break;
    case 4:
        gatherLoop(static_cast<const uint32_t*>(source), first, stride, count,
                   static_cast<uint32_t*>(destination));
        break;
    case 8:
        gatherLoop(static_cast<const uint64_t*>(source), first, stride, count,
                   static_cast<uint64_t*>(destination));
        break;
    default: {
        auto* d = static_cast<uint8_t*>(destination);
        for (uint64_t i = 0; i < count; ++i)
            std::memcpy(d + i * size, s + (first + i * stride) * size, size);
    }
    }
    return MORVAK_M_STATUS_SUCCESS;
}

uint32_t morvak_m_clip_u8(uint8_t* destination, const uint8_t* source, uint64_t count, uint8_t minimum,
                          uint8_t maximum)
{
    return clip<uint8_t>(destination, source, count, 0, minimum, maximum);
}

uint32_t morvak_m_clip_u16(uint16_t* destination, const uint16_t* source, uint64_t count, uint16_t minimum,
                           uint16_t maximum)
{
    return clip<uint16_t>(destination, source, count, 0, minimum, maximum);
}

uint32_t morvak_m_shr_clip_u8(uint8_t* destination, const uint8_t* source, uint64_t count, uint32_t bits,
                              uint8_t minimum, uint8_t maximum)
{
    return clip<uint8_t>(destination, source, count, bits, minimum, maximum);
}

uint32_t morvak_m_shr_clip_u16(uint16_t* destination, const uint16_t* source, uint64_t count, uint32_t bits,
                               uint16_t minimum, uint16_t maximum)
{
    return clip<uint16_t>(destination, source, count, bits, minimum, maximum);
}

} // extern "C"
