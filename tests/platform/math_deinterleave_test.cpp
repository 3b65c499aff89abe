// libmorvak-m's de-interleavers and clipping against plain reference loops: 2 to 6 ways, one-
// and two-byte samples, totals that N does not divide, strides, and the refusals.
#include "morvak_m.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace {

// Sample i is (i * 2654435761) >> 7 in 64-bit arithmetic, cut to T, so equal totals give equal
// samples and neighbouring samples differ. For bytes, sample 0 is 0 and sample 1 is 20737779 cut
// to 243.
template <typename T>
std::vector<T> pattern(uint64_t total)
{
    std::vector<T> v(total);
    for (uint64_t i = 0; i < total; ++i)
        v[i] = static_cast<T>(i * 2654435761u >> 7);
    return v;
}

// ways must be 2 to 6 and d must hold at least that many vectors, since p has six slots and the
// default branch takes the 6-way form. total counts the samples of all channels together.
template <typename T>
uint32_t callWays(int ways, const T* s, uint64_t total, std::vector<std::vector<T>>& d)
{
    T* p[6] = {};
    for (int c = 0; c < ways; ++c)
        p[c] = d[c].data();
    if constexpr (sizeof(T) == 1) {
        switch (ways) {
        case 2:
            return morvak_m_deinterleave2_u8(s, total, p[0], p[1]);
        case 3:
            return morvak_m_deinterleave3_u8(s, total, p[0], p[1], p[2]);
        case 4:
            return morvak_m_deinterleave4_u8(s, total, p[0], p[1], p[2], p[3]);
        case 5:
            return morvak_m_deinterleave5_u8(s, total, p[0], p[1], p[2], p[3], p[4]);
        default:
            return morvak_m_deinterleave6_u8(s, total, p[0], p[1], p[2], p[3], p[4], p[5]);
        }
    } else {
        switch (ways) {
        case 2:
            return morvak_m_deinterleave2_u16(s, total, p[0], p[1]);
        case 3:
            return morvak_m_deinterleave3_u16(s, total, p[0], p[1], p[2]);
        case 4:
            return morvak_m_deinterleave4_u16(s, total, p[0], p[1], p[2], p[3]);
        case 5:
            return morvak_m_deinterleave5_u16(s, total, p[0], p[1], p[2], p[3], p[4]);
        default:
            return morvak_m_deinterleave6_u16(s, total, p[0], p[1], p[2], p[3], p[4], p[5]);
        }
    }
}

template <typename T>
void checkWaysAgainstReference()
{
    for (int ways = 2; ways <= 6; ++ways) {
        // Fixed totals, then the edges of the vector paths' blocks: one round is 16 bytes per
        // channel, the widest step two rounds; a partial last sample per channel on some.
        std::vector<uint64_t> totals = {0, 1, 5, 6, 7, 61, 1000, 4099};
        const uint64_t round = 16 / sizeof(T);
        // Each per-channel count is tried with no remainder and with ways - 1 samples left over,
        // the largest remainder. For 3 ways of two-byte samples round is 8, so the first per is 7
        // and gives totals 21 and 23, both with 7 samples per channel.
        for (uint64_t per :
             {round - 1, round, round + 1, 2 * round - 1, 2 * round, 2 * round + 1, 3 * round, 5 * round + 3})
            for (uint64_t extra : {uint64_t(0), uint64_t(ways) - 1})
                totals.push_back(per * ways + extra);
        for (uint64_t total : totals) {
            SCOPED_TRACE(testing::Message() << ways << " ways, total " << total);
            const std::vector<T> source = pattern<T>(total);
            // The division drops the remainder: 1000 samples over 6 ways give 166 each, and the
            // last 4 belong to no channel's output.
            const uint64_t per = total / ways;
            // One guard word after each destination's share must stay untouched.
            std::vector<std::vector<T>> d(ways, std::vector<T>(per + 1, T(0xA5)));
            ASSERT_EQ(callWays<T>(ways, source.data(), total, d), MORVAK_M_STATUS_SUCCESS);
            for (int c = 0; c < ways; ++c) {
                for (uint64_t i = 0; i < per; ++i)
                    ASSERT_EQ(d[c][i], source[i * ways + c]) << "channel " << c << " sample " << i;
                EXPECT_EQ(d[c][per], T(0xA5));
            }
        }
    }
}

TEST(MathDeinterleave, NWayFormsMatchTheReferenceLoop)
{
    checkWaysAgainstReference<uint8_t>();
    checkWaysAgainstReference<uint16_t>();
}

TEST(MathDeinterleave, NWayFormsRefuseNullAndOverlap)
{
    std::vector<uint8_t> s(12, 1), a(6), b(6);
    EXPECT_EQ(morvak_m_deinterleave2_u8(s.data(), 12, a.data(), nullptr), MORVAK_M_STATUS_NULL_POINTER);
    EXPECT_EQ(morvak_m_deinterleave2_u8(nullptr, 12, a.data(), b.data()), MORVAK_M_STATUS_NULL_POINTER);
    EXPECT_EQ(morvak_m_deinterleave2_u8(s.data(), 12, s.data() + 6, b.data()), MORVAK_M_STATUS_OVERLAP);
    // Fewer samples than ways: nothing to do, nothing checked.
    EXPECT_EQ(morvak_m_deinterleave3_u8(nullptr, 2, nullptr, nullptr, nullptr), MORVAK_M_STATUS_SUCCESS);
}

TEST(MathDeinterleave, GenericGatherMatchesTheReferenceLoop)
{
    // first, stride and count are in elements; size is the bytes per element.
    struct Case {
        uint64_t first, stride, count;
        uint32_t size;
    };
    // Each case must stay inside the 1024 source bytes: {2, 3, 11, 8} ends with element 32, bytes
    // 256 to 263. Stride 0 repeats element 7 five times, size 3 is no power of two, and the last
    // case copies nothing.
    const Case cases[] = {{0, 1, 40, 1}, {3, 4, 20, 2}, {1, 6, 13, 4}, {2, 3, 11, 8},
                          {0, 5, 9, 3},  {7, 0, 5, 2},  {0, 2, 0, 2}};
    const std::vector<uint8_t> source = pattern<uint8_t>(1024);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << "/" << c.stride << "/" << c.count << "/" << c.size);
        std::vector<uint8_t> out(c.count * c.size + 4, 0xEE);
        ASSERT_EQ(morvak_m_deinterleave(source.data(), c.first, c.stride, c.count, c.size, out.data()),
                  MORVAK_M_STATUS_SUCCESS);
        for (uint64_t i = 0; i < c.count; ++i)
            for (uint32_t b = 0; b < c.size; ++b)
                ASSERT_EQ(out[i * c.size + b], source[(c.first + i * c.stride) * c.size + b]);
        EXPECT_EQ(out[c.count * c.size], 0xEE);
    }
}

TEST(MathDeinterleave, GenericGatherRefusals)
{
    std::vector<uint8_t> s(64), d(64);
    EXPECT_EQ(morvak_m_deinterleave(s.data(), 0, 1, 4, 0, d.data()), MORVAK_M_STATUS_INVALID_ARGUMENT);
    // The last element would sit at 2 * UINT64_MAX, which does not fit in 64 bits, so the call has
    // to refuse it instead of wrapping round to a small offset.
    EXPECT_EQ(morvak_m_deinterleave(s.data(), 0, UINT64_MAX, 3, 1, d.data()),
              MORVAK_M_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(morvak_m_deinterleave(nullptr, 0, 1, 4, 1, d.data()), MORVAK_M_STATUS_NULL_POINTER);
    // The gather would read bytes 0, 2 and so on up to 14 while its output fills bytes 3 to 10.
    EXPECT_EQ(morvak_m_deinterleave(s.data(), 0, 2, 8, 1, s.data() + 3), MORVAK_M_STATUS_OVERLAP);
}

template <typename T>
void checkClip()
{
    const std::vector<T> source = pattern<T>(1001);
    const T lo = T(20), hi = T(sizeof(T) == 1 ? 200 : 40000);
    for (uint32_t bits : {0u, 1u, 3u, 8u * unsigned(sizeof(T)), 99u}) {
        SCOPED_TRACE(testing::Message() << "bits " << bits);
        std::vector<T> out(source.size()), inPlace = source;
        uint32_t a, b;
        if constexpr (sizeof(T) == 1) {
            // With bits 0 the separate buffers go through the plain clip and the in-place ones
            // through the shift form, so both are held to the same expected values.
            a = bits ? morvak_m_shr_clip_u8(out.data(), source.data(), out.size(), bits, lo, hi)
                     : morvak_m_clip_u8(out.data(), source.data(), out.size(), lo, hi);
            b = morvak_m_shr_clip_u8(inPlace.data(), inPlace.data(), inPlace.size(), bits, lo, hi);
        } else {
            a = bits ? morvak_m_shr_clip_u16(out.data(), source.data(), out.size(), bits, lo, hi)
                     : morvak_m_clip_u16(out.data(), source.data(), out.size(), lo, hi);
            b = morvak_m_shr_clip_u16(inPlace.data(), inPlace.data(), inPlace.size(), bits, lo, hi);
        }
        ASSERT_EQ(a, MORVAK_M_STATUS_SUCCESS);
        ASSERT_EQ(b, MORVAK_M_STATUS_SUCCESS);
        for (size_t i = 0; i < source.size(); ++i) {
            // C++ leaves a 64-bit shift by 99 undefined, so shifts of the full width or more are
            // set to 0 here, which the clip then lifts to lo. The byte 243 becomes 200 for bits 0,
            // 121 for 1, 30 for 3 and 20 for 8.
            const uint64_t v = bits >= 8 * sizeof(T) ? 0 : uint64_t(source[i]) >> bits;
            const T want = T(std::min<uint64_t>(std::max<uint64_t>(v, lo), hi));
            ASSERT_EQ(out[i], want) << i;
            ASSERT_EQ(inPlace[i], want) << i;
        }
    }
}

TEST(MathClip, ShiftAndClipMatchTheReferenceLoop)
{
    checkClip<uint8_t>();
    checkClip<uint16_t>();
}

TEST(MathClip, Refusals)
{
    std::vector<uint16_t> s(8, 5), d(8, 7);
    // A lower limit above the upper one is refused, and d[0] keeping its 7 shows that the first
    // sample was not written.
    EXPECT_EQ(morvak_m_clip_u16(d.data(), s.data(), 8, 10, 9), MORVAK_M_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(d[0], 7);
    EXPECT_EQ(morvak_m_clip_u16(d.data(), nullptr, 8, 0, 9), MORVAK_M_STATUS_NULL_POINTER);
    EXPECT_EQ(morvak_m_clip_u16(s.data() + 1, s.data(), 7, 0, 9), MORVAK_M_STATUS_OVERLAP);
    // With count 0, neither the null pointers nor the reversed limits 9 and 1 count as errors.
    EXPECT_EQ(morvak_m_shr_clip_u8(nullptr, nullptr, 0, 2, 9, 1), MORVAK_M_STATUS_SUCCESS);
}

} // namespace
