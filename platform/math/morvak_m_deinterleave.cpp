// libmorvak-m: de-interleaving of raw sample streams and clipping of raw codes. The fixed
// N-way forms are one loop per N over __restrict pointers, so GCC sees the N destinations as
// independent and vectorises the strided loads with permutes; the checks run before the loop.
#include "morvak_m.h"
#include "vector_clones.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>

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
MORVAK_M_VECTOR_CLONES void ways2(const T* __restrict s, uint64_t n, T* __restrict a, T* __restrict b)
{
    for (uint64_t i = 0; i < n; ++i) {
        a[i] = s[2 * i];
        b[i] = s[2 * i + 1];
    }
}

template <typename T>
MORVAK_M_VECTOR_CLONES void ways3(const T* __restrict s, uint64_t n, T* __restrict a, T* __restrict b,
                                  T* __restrict c)
{
    for (uint64_t i = 0; i < n; ++i) {
        a[i] = s[3 * i];
        b[i] = s[3 * i + 1];
        c[i] = s[3 * i + 2];
    }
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

// 16-byte GCC vector types; the samples' own type serves as the shuffle index type.
template <typename T>
struct Lanes;
template <>
struct Lanes<uint8_t> {
    using Type = uint8_t __attribute__((vector_size(16)));
};
template <>
struct Lanes<uint16_t> {
    using Type = uint16_t __attribute__((vector_size(16)));
};

// Selections of five ways: for channel ch, step 0 picks from vectors 0 and 1, step v (1..3)
// keeps what it has and adds what lies in vector v + 1.
template <typename T>
struct FiveWayMasks {
    static constexpr unsigned kLanes = 16 / sizeof(T);
    T mask[5][4][kLanes];
    constexpr FiveWayMasks() : mask {}
    {
        for (unsigned ch = 0; ch < 5; ++ch)
            for (unsigned j = 0; j < kLanes; ++j) {
                const unsigned k = 5 * j + ch;
                mask[ch][0][j] = static_cast<T>(k < 2 * kLanes ? k : 0);
                for (unsigned v = 1; v < 4; ++v) {
                    const bool here = k >= (v + 1) * kLanes && k < (v + 2) * kLanes;
                    mask[ch][v][j] = static_cast<T>(here ? kLanes + k - (v + 1) * kLanes : j);
                }
            }
    }
};

// Five ways: GCC does not vectorise a group of five strided loads, so five whole vectors
// (one round of 16 / sizeof(T) samples per channel) are loaded and each channel is picked
// out with four constant two-vector shuffles.
template <typename T>
MORVAK_M_VECTOR_CLONES void ways5(const T* __restrict s, uint64_t n, T* __restrict a, T* __restrict b,
                                  T* __restrict c, T* __restrict d, T* __restrict e)
{
    using Lane = typename Lanes<T>::Type;
    constexpr unsigned kLanes = 16 / sizeof(T);
    static constexpr FiveWayMasks<T> kMasks;
    Lane m[5][4];
    std::memcpy(m, kMasks.mask, sizeof m);
    T* const out[5] = {a, b, c, d, e};
    const uint64_t rounds = n / kLanes;
    for (uint64_t r = 0; r < rounds; ++r) {
        Lane v[5];
        std::memcpy(v, s + 5 * kLanes * r, sizeof v);
#pragma GCC unroll 5
        for (unsigned ch = 0; ch < 5; ++ch) {
            Lane x = __builtin_shuffle(v[0], v[1], m[ch][0]);
            x = __builtin_shuffle(x, v[2], m[ch][1]);
            x = __builtin_shuffle(x, v[3], m[ch][2]);
            x = __builtin_shuffle(x, v[4], m[ch][3]);
            std::memcpy(out[ch] + kLanes * r, &x, sizeof x);
        }
    }
    for (uint64_t i = rounds * kLanes; i < n; ++i) {
        a[i] = s[5 * i];
        b[i] = s[5 * i + 1];
        c[i] = s[5 * i + 2];
        d[i] = s[5 * i + 3];
        e[i] = s[5 * i + 4];
    }
}

// Six ways as two vectorised steps over blocks that stay in the first-level cache: split the
// block into its even and odd samples (channels 0, 2, 4 and 1, 3, 5), then each three ways.
template <typename T>
void ways6(const T* s, uint64_t n, T* const* d)
{
    constexpr uint64_t kRounds = 1024;
    T even[3 * kRounds], odd[3 * kRounds];
    for (uint64_t at = 0; at < n; at += kRounds) {
        const uint64_t rounds = std::min(kRounds, n - at);
        ways2(s + 6 * at, 3 * rounds, even, odd);
        ways3(even, rounds, d[0] + at, d[2] + at, d[4] + at);
        ways3(odd, rounds, d[1] + at, d[3] + at, d[5] + at);
    }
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
        ways2(source, n, d0, d1);                                                                            \
        return MORVAK_M_STATUS_SUCCESS;                                                                      \
    }                                                                                                        \
    uint32_t morvak_m_deinterleave3_##SUFFIX(const T* source, uint64_t total, T* d0, T* d1, T* d2)           \
    {                                                                                                        \
        const uint64_t n = total / 3;                                                                        \
        if (n == 0)                                                                                          \
            return MORVAK_M_STATUS_SUCCESS;                                                                  \
        if (const uint32_t st = checkWays<T>(source, total, n, {d0, d1, d2}))                                \
            return st;                                                                                       \
        ways3(source, n, d0, d1, d2);                                                                        \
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
        ways5(source, n, d0, d1, d2, d3, d4);                                                                \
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
        ways6<T>(source, n, d);                                                                              \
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
