// libmorvak-m against plain scalar reference loops, for every element type, with empty,
// odd-length and misaligned buffers.
#include "morvak_m.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// Lengths around the vector widths and their remainders; 0 is the empty case.
const uint64_t kCounts[] = {0, 1, 3, 15, 16, 17, 63, 1001};

// Deterministic bit patterns covering the whole range of every integer type.
class Bits {
public:
    // A linear congruential step modulo 2^64. Its low bits repeat after short periods, and
    // samples() uses just those bits, so the result folds higher bits into them; the stored state
    // stays unfolded.
    uint64_t next()
    {
        m_state = m_state * 6364136223846793005ull + 1442695040888963407ull;
        return m_state ^ (m_state >> 29);
    }

private:
    // The fixed start value makes each new Bits object yield the same sequence, so a failing index
    // can be reproduced from run to run.
    uint64_t m_state = 0x9E3779B97F4A7C15ull;
};

// Returns count + 1 elements. The extra one keeps data() usable for count 0 and gives the in-place
// shift test a guard after the range. As the generator restarts on each call, a shorter result is
// a prefix of a longer one of the same type.
template <typename T>
std::vector<T> samples(uint64_t count)
{
    Bits bits;
    std::vector<T> v(count + 1);
    for (auto& x : v) {
        if constexpr (std::is_floating_point_v<T>) {
            // Mostly ordinary values, with the odd special one mixed in.
            const uint64_t r = bits.next();
            // The low four bits choose the kind of value: 0 to 4 give the special ones, and the
            // other 11 of 16 fall through to the ordinary case.
            switch (r % 16) {
            case 0:
                x = std::numeric_limits<T>::quiet_NaN();
                break;
            case 1:
                x = std::numeric_limits<T>::infinity();
                break;
            case 2:
                x = -std::numeric_limits<T>::infinity();
                break;
            case 3:
                x = T(1e300 * (r & 1 ? 1 : -1));
                break; // beyond float range when T is double
            case 4:
                x = T(-0.0);
                break;
            default:
                // r >> 20 leaves 44 bits; taking off 2^43 centres them on zero, and dividing by
                // 2^20 gives values from -8388608 up to just below 8388608, with fractions. For
                // example, 2^43 + 2^19 becomes 0.5. A float keeps only the leading 24 bits of
                // this.
                x = T(static_cast<int64_t>(r >> 20) - (int64_t(1) << 43)) / T(1 << 20);
                break;
            }
        } else {
            // The cast keeps the low bits of the 64-bit word, so signed types get negative values
            // as well.
            x = static_cast<T>(bits.next());
        }
    }
    return v;
}

// Equal bit for bit, both NaN, or one unit in the last place apart (a build that fuses
// the multiply and add may round once where the reference rounds twice).
bool sameFloat(float a, float b)
{
    // This has to come first, because NaN compares unequal to itself and would otherwise reach the
    // bit comparison below.
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b);
    // Also accepts 0.0 against -0.0, whose bit patterns are far apart, and infinities of the same
    // sign.
    if (a == b)
        return true;
    // With equal signs the two bit patterns are both negative or both non-negative as integers, so
    // the subtraction below cannot overflow.
    if (std::signbit(a) != std::signbit(b))
        return false;
    // Neighbouring floats of one sign have consecutive bit patterns: 1.0f is 0x3F800000 and the
    // next float up is 0x3F800001, a distance of 1, which passes. Two steps apart gives 2 and
    // fails.
    const auto ia = std::bit_cast<int32_t>(a);
    const auto ib = std::bit_cast<int32_t>(b);
    return (ia > ib ? ia - ib : ib - ia) <= 1;
}

// ---- conversions -------------------------------------------------------------------

template <typename S>
struct Conversion;

// Gives each source type a run() that forwards to its library function, so the typed tests can
// choose the function by TypeParam. The primary template has no body: a type added to SourceTypes
// without a line here fails to compile.
#define MORVAK_CONVERSION(type, function)                                                                    \
    template <>                                                                                              \
    struct Conversion<type> {                                                                                \
        static uint32_t run(const type* s, float* d, uint64_t n, float scale, float offset)                  \
        {                                                                                                    \
            return function(s, d, n, scale, offset);                                                         \
        }                                                                                                    \
    }
MORVAK_CONVERSION(int8_t, morvak_m_convert_i8f32);
MORVAK_CONVERSION(int16_t, morvak_m_convert_i16f32);
MORVAK_CONVERSION(int32_t, morvak_m_convert_i32f32);
MORVAK_CONVERSION(int64_t, morvak_m_convert_i64f32);
MORVAK_CONVERSION(uint8_t, morvak_m_convert_u8f32);
MORVAK_CONVERSION(uint16_t, morvak_m_convert_u16f32);
MORVAK_CONVERSION(uint32_t, morvak_m_convert_u32f32);
MORVAK_CONVERSION(uint64_t, morvak_m_convert_u64f32);
MORVAK_CONVERSION(double, morvak_m_convert_f64f32);
#undef MORVAK_CONVERSION

// A double source is scaled in double and rounded to float once at the end. Other sources are
// rounded to float first and then scaled in float, so the int32_t value 16777217 already counts as
// 16777216 before the multiplication. The order matters, as doing it the other way can differ by
// more than sameFloat allows.
template <typename S>
float referenceConvert(S s, float scale, float offset)
{
    if constexpr (std::is_same_v<S, double>)
        return static_cast<float>(s * double(scale) + double(offset));
    else
        return static_cast<float>(s) * scale + offset;
}

template <typename S>
class ConvertTest : public testing::Test {
};
using SourceTypes
    = testing::Types<int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t, uint64_t, double>;
TYPED_TEST_SUITE(ConvertTest, SourceTypes);

TYPED_TEST(ConvertTest, MatchesScalarReference)
{
    using S = TypeParam;
    const struct {
        float scale, offset;
    } factors[] = {{1.0f, 0.0f}, {0.0003125f, -10.24f}, {-2.5f, 7.0f}};
    for (uint64_t count : kCounts) {
        // An offset of one element moves the source by sizeof(S) bytes and the destination by
        // four, so at most one of the two runs can start on a 16-byte boundary in the destination.
        for (unsigned misalign : {0u, 1u}) {
            for (const auto& f : factors) {
                const std::vector<S> source = samples<S>(count + misalign);
                // Two spare floats leave a guard behind the range at either offset: index count
                // without it, index count + 1 with it. For count 0 the comparison loop is skipped,
                // and the guards alone show that nothing was written.
                std::vector<float> destination(count + 2, 12345.0f);
                ASSERT_EQ(Conversion<S>::run(source.data() + misalign, destination.data() + misalign, count,
                                             f.scale, f.offset),
                          MORVAK_M_STATUS_SUCCESS);
                for (uint64_t i = 0; i < count; ++i) {
                    const float expected = referenceConvert(source[misalign + i], f.scale, f.offset);
                    ASSERT_TRUE(sameFloat(destination[misalign + i], expected))
                        << "count " << count << " index " << i << " got " << destination[misalign + i]
                        << " expected " << expected;
                }
                // Nothing outside the range was written.
                if (misalign) {
                    EXPECT_EQ(destination[0], 12345.0f);
                }
                EXPECT_EQ(destination[misalign + count], 12345.0f);
            }
        }
    }
}

TYPED_TEST(ConvertTest, EmptyAndBadBuffers)
{
    using S = TypeParam;
    // Null buffers are accepted when the count is 0; the same pointers with count 8 are refused
    // below.
    EXPECT_EQ(Conversion<S>::run(nullptr, nullptr, 0, 1.0f, 0.0f), MORVAK_M_STATUS_SUCCESS);
    std::vector<S> source(8);
    std::vector<float> destination(8, -1.0f);
    EXPECT_EQ(Conversion<S>::run(nullptr, destination.data(), 8, 1.0f, 0.0f), MORVAK_M_STATUS_NULL_POINTER);
    EXPECT_EQ(Conversion<S>::run(source.data(), nullptr, 8, 1.0f, 0.0f), MORVAK_M_STATUS_NULL_POINTER);
    // A destination that overlaps its own source is refused, and nothing is written.
    std::vector<unsigned char> shared(64 * sizeof(double), 0xAB);
    auto* s = reinterpret_cast<S*>(shared.data());
    // Four bytes in, the destination overlaps even the narrowest source: eight int8_t samples fill
    // bytes 0 to 7, and the floats would fill bytes 4 to 35.
    auto* d = reinterpret_cast<float*>(shared.data() + sizeof(float));
    EXPECT_EQ(Conversion<S>::run(s, d, 8, 1.0f, 0.0f), MORVAK_M_STATUS_OVERLAP);
    for (unsigned char byte : shared)
        ASSERT_EQ(byte, 0xAB);
}

// ---- shifts ------------------------------------------------------------------------

template <typename T>
struct Shift;

// Here the destination comes first and the source second, the reverse of the conversions' order.
// Both directions sit in one struct so that the tests can pick one at run time for a given type.
#define MORVAK_SHIFT(type, left, right)                                                                      \
    template <>                                                                                              \
    struct Shift<type> {                                                                                     \
        static uint32_t shl(type* d, const type* s, uint64_t n, uint32_t b) { return left(d, s, n, b); }     \
        static uint32_t shr(type* d, const type* s, uint64_t n, uint32_t b) { return right(d, s, n, b); }    \
    }
MORVAK_SHIFT(uint8_t, morvak_m_shl_u8, morvak_m_shr_u8);
MORVAK_SHIFT(uint16_t, morvak_m_shl_u16, morvak_m_shr_u16);
MORVAK_SHIFT(uint32_t, morvak_m_shl_u32, morvak_m_shr_u32);
MORVAK_SHIFT(uint64_t, morvak_m_shl_u64, morvak_m_shr_u64);
#undef MORVAK_SHIFT

// C++ does not define a shift by the full width of a 32- or 64-bit value, so such counts return 0
// before any shift is made. The cast drops bits pushed past the top of narrow types: 0x81 shifted
// left by 1 is 0x102, kept as 0x02 in a uint8_t.
template <typename T>
T referenceShift(T value, uint32_t bits, bool left)
{
    if (bits >= 8 * sizeof(T))
        return 0;
    return left ? static_cast<T>(value << bits) : static_cast<T>(value >> bits);
}

template <typename T>
class ShiftTest : public testing::Test {
};
using WordTypes = testing::Types<uint8_t, uint16_t, uint32_t, uint64_t>;
TYPED_TEST_SUITE(ShiftTest, WordTypes);

TYPED_TEST(ShiftTest, MatchesScalarReferenceSeparateAndInPlace)
{
    using T = TypeParam;
    const uint32_t width = 8 * sizeof(T);
    for (uint64_t count : kCounts) {
        // For uint8_t these are 0, 1, 3, 7, 8 and 13. The last two reach or pass the width, and
        // the library must return zeros for them.
        for (uint32_t bits : {0u, 1u, 3u, width - 1, width, width + 5}) {
            for (bool left : {true, false}) {
                const std::vector<T> source = samples<T>(count);
                auto run = [&](T* d, const T* s) {
                    return left ? Shift<T>::shl(d, s, count, bits) : Shift<T>::shr(d, s, count, bits);
                };
                std::vector<T> destination(count + 1, T(0x5A));
                ASSERT_EQ(run(destination.data(), source.data()), MORVAK_M_STATUS_SUCCESS);
                // The copy includes the extra element from samples(), which is checked against the
                // source afterwards to show that the in-place run stopped at count.
                std::vector<T> inPlace = source;
                ASSERT_EQ(run(inPlace.data(), inPlace.data()), MORVAK_M_STATUS_SUCCESS);
                for (uint64_t i = 0; i < count; ++i) {
                    const T expected = referenceShift(source[i], bits, left);
                    ASSERT_EQ(destination[i], expected)
                        << "count " << count << " bits " << bits << " index " << i;
                    ASSERT_EQ(inPlace[i], expected) << "in place, count " << count << " bits " << bits;
                }
                EXPECT_EQ(destination[count], T(0x5A));
                EXPECT_EQ(inPlace[count], source[count]);
            }
        }
    }
}

TYPED_TEST(ShiftTest, EmptyAndBadBuffers)
{
    using T = TypeParam;
    EXPECT_EQ(Shift<T>::shl(nullptr, nullptr, 0, 1), MORVAK_M_STATUS_SUCCESS);
    EXPECT_EQ(Shift<T>::shr(nullptr, nullptr, 0, 1), MORVAK_M_STATUS_SUCCESS);
    // 0x81 changes under a shift by one in either direction, for instance to 0x40 going right, so
    // finding it intact at the end shows that the refused calls wrote nothing.
    std::vector<T> buffer(9, T(0x81));
    EXPECT_EQ(Shift<T>::shr(buffer.data(), nullptr, 9, 1), MORVAK_M_STATUS_NULL_POINTER);
    // Shifted by one element: neither in place nor apart.
    EXPECT_EQ(Shift<T>::shr(buffer.data() + 1, buffer.data(), 8, 1), MORVAK_M_STATUS_OVERLAP);
    // The destination now starts before the source. The overlap must be refused in this direction
    // too, although a simple forward loop would read each element before overwriting it.
    EXPECT_EQ(Shift<T>::shl(buffer.data(), buffer.data() + 1, 8, 1), MORVAK_M_STATUS_OVERLAP);
    for (T x : buffer)
        ASSERT_EQ(x, T(0x81));
}

// ---- set ---------------------------------------------------------------------------

template <typename T>
uint32_t setBuffer(T* buffer, uint64_t count, T value)
{
    if constexpr (std::is_same_v<T, uint8_t>)
        return morvak_m_set_u8(buffer, count, value);
    else if constexpr (std::is_same_v<T, uint16_t>)
        return morvak_m_set_u16(buffer, count, value);
    else
        return morvak_m_set_f32(buffer, count, value);
}

template <typename T>
class SetTest : public testing::Test {
};
using SetTypes = testing::Types<uint8_t, uint16_t, float>;
TYPED_TEST_SUITE(SetTest, SetTypes);

TYPED_TEST(SetTest, FillsExactlyTheCountAndAllowsNullWhenEmpty)
{
    using T = TypeParam;
    EXPECT_EQ(setBuffer<T>(nullptr, 0, T(7)), MORVAK_M_STATUS_SUCCESS);
    EXPECT_EQ(setBuffer<T>(nullptr, 5, T(7)), MORVAK_M_STATUS_NULL_POINTER);
    for (uint64_t count : kCounts) {
        // The fill starts at element 1, leaving one untouched element on each side. With count 0
        // those two are the whole buffer, and both must keep their 3.
        std::vector<T> buffer(count + 2, T(3));
        ASSERT_EQ(setBuffer<T>(buffer.data() + 1, count, T(200)), MORVAK_M_STATUS_SUCCESS);
        EXPECT_EQ(buffer.front(), T(3));
        EXPECT_EQ(buffer.back(), T(3));
        for (uint64_t i = 0; i < count; ++i)
            ASSERT_EQ(buffer[1 + i], T(200));
    }
}

// ---- subc / addc -------------------------------------------------------------------

TEST(AddSubConstant, MatchesScalarReferenceSeparateAndInPlace)
{
    for (uint64_t count : kCounts) {
        for (bool subtract : {false, true}) {
            // 0.1 has no exact binary form, so most sums need rounding. The comparison below is
            // exact, which requires the library to round as one plain double addition or
            // subtraction does.
            const double value = 0.1;
            const std::vector<double> source = samples<double>(count);
            auto run = [&](double* d, const double* s) {
                return subtract ? morvak_m_subc_f64(d, s, count, value)
                                : morvak_m_addc_f64(d, s, count, value);
            };
            std::vector<double> destination(count + 1, 42.0);
            ASSERT_EQ(run(destination.data(), source.data()), MORVAK_M_STATUS_SUCCESS);
            std::vector<double> inPlace = source;
            ASSERT_EQ(run(inPlace.data(), inPlace.data()), MORVAK_M_STATUS_SUCCESS);
            for (uint64_t i = 0; i < count; ++i) {
                const double expected = subtract ? source[i] - value : source[i] + value;
                // NaN samples stay NaN and cannot be compared with ASSERT_EQ, since NaN is unequal
                // to itself. Infinities pass through the exact branch unchanged.
                if (std::isnan(expected)) {
                    ASSERT_TRUE(std::isnan(destination[i]) && std::isnan(inPlace[i]));
                } else {
                    ASSERT_EQ(destination[i], expected) << "index " << i;
                    ASSERT_EQ(inPlace[i], expected) << "index " << i;
                }
            }
            EXPECT_EQ(destination[count], 42.0);
        }
    }
    EXPECT_EQ(morvak_m_addc_f64(nullptr, nullptr, 0, 1.0), MORVAK_M_STATUS_SUCCESS);
    EXPECT_EQ(morvak_m_subc_f64(nullptr, nullptr, 0, 1.0), MORVAK_M_STATUS_SUCCESS);
    double buffer[4] = {1, 2, 3, 4};
    EXPECT_EQ(morvak_m_addc_f64(nullptr, buffer, 4, 1.0), MORVAK_M_STATUS_NULL_POINTER);
    // Had the call gone ahead, buffer[1] would hold 1 - 1 = 0 instead of the 2 checked next.
    EXPECT_EQ(morvak_m_subc_f64(buffer + 1, buffer, 3, 1.0), MORVAK_M_STATUS_OVERLAP);
    EXPECT_EQ(buffer[1], 2.0);
}

// ---- minmax ------------------------------------------------------------------------

TEST(MinMax, MatchesScalarReferenceSkippingNaN)
{
    for (uint64_t count : kCounts) {
        for (unsigned misalign : {0u, 1u}) {
            const std::vector<float> values = samples<float>(count + misalign);
            // Starting from opposite infinities lets the first sample that is not NaN replace
            // both, or equal them if it is infinite itself.
            float expectedMin = std::numeric_limits<float>::infinity();
            float expectedMax = -expectedMin;
            bool any = false;
            for (uint64_t i = 0; i < count; ++i) {
                const float v = values[misalign + i];
                if (std::isnan(v))
                    continue;
                // The flag tells a range without usable samples from one with real infinities. The
                // library reports NaN for the former, while the reference would still hold its
                // starting infinities.
                any = true;
                expectedMin = std::min(expectedMin, v);
                expectedMax = std::max(expectedMax, v);
            }
            float mn = 0;
            float mx = 0;
            ASSERT_EQ(morvak_m_minmax_f32(values.data() + misalign, count, &mn, &mx),
                      MORVAK_M_STATUS_SUCCESS);
            if (any) {
                EXPECT_EQ(mn, expectedMin) << "count " << count;
                EXPECT_EQ(mx, expectedMax) << "count " << count;
            } else {
                EXPECT_TRUE(std::isnan(mn) && std::isnan(mx)) << "count " << count;
            }
        }
    }
}

TEST(MinMax, ExtremesAtEveryPositionOfALongBuffer)
{
    // The smallest and largest sample sit in the last lane, the remainder or the first
    // block in turn, so that no lane or tail is left out of the final reduction.
    const uint64_t count = 38; // even, so the two positions never coincide
    // The two positions add up to 37, so they mirror each other: low 0 puts the maximum at index
    // 37, and low 19 puts it at 18.
    for (uint64_t low = 0; low < count; ++low) {
        std::vector<float> values(count, 1.0f);
        values[low] = -3.0f;
        values[count - 1 - low] = 5.0f;
        float mn = 0;
        float mx = 0;
        ASSERT_EQ(morvak_m_minmax_f32(values.data(), count, &mn, &mx), MORVAK_M_STATUS_SUCCESS);
        ASSERT_EQ(mn, -3.0f) << low;
        ASSERT_EQ(mx, 5.0f) << low;
    }
}

TEST(MinMax, NoSamplesGiveNaNAndNullResultsAreRefused)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float allNaN[5] = {nan, nan, nan, nan, nan};
    float mn = 0;
    float mx = 0;
    ASSERT_EQ(morvak_m_minmax_f32(allNaN, 5, &mn, &mx), MORVAK_M_STATUS_SUCCESS);
    EXPECT_TRUE(std::isnan(mn) && std::isnan(mx));
    // Cleared so that the NaN left by the previous call cannot satisfy the next check.
    mn = mx = 0;
    ASSERT_EQ(morvak_m_minmax_f32(nullptr, 0, &mn, &mx), MORVAK_M_STATUS_SUCCESS);
    EXPECT_TRUE(std::isnan(mn) && std::isnan(mx));
    const float one[1] = {2.0f};
    EXPECT_EQ(morvak_m_minmax_f32(one, 1, nullptr, &mx), MORVAK_M_STATUS_NULL_POINTER);
    EXPECT_EQ(morvak_m_minmax_f32(one, 1, &mn, nullptr), MORVAK_M_STATUS_NULL_POINTER);
    EXPECT_EQ(morvak_m_minmax_f32(nullptr, 1, &mn, &mx), MORVAK_M_STATUS_NULL_POINTER);
}

// A caller learns what went wrong from the text alone (it ends up in error messages), so
// every failure a call can report must have a text of its own, apart from success and from
// the text of a value that is no status, and must keep it while other texts are asked for.
TEST(MathStatus, EveryFailureACallReportsHasItsOwnLastingText)
{
    float f[4] = {};
    uint8_t b[8] = {};
    double phase = 0;
    uint64_t found = 0;
    void* state = nullptr;
    // This must run before the table is built: the falling-edge entry needs a state already set up
    // by a rising-edge search to be refused as belonging to another search.
    ASSERT_EQ(morvak_m_trigger_edge_rising_u8(b, 1, 1, 2, &found, &state), MORVAK_M_STATUS_SUCCESS);
    // The calls run while the array is being initialized, in the order written, and only their
    // status numbers are kept.
    const struct {
        const char* what;
        uint32_t status;
    } reported[] = {
        {"success", morvak_m_set_f32(f, 4, 1.0f)},
        {"null buffer", morvak_m_convert_u8f32(nullptr, f, 4, 1.0f, 0.0f)},
        {"overlap", morvak_m_shl_u8(b + 1, b, 4, 1)},
        {"period 0", morvak_m_waveform_square_u8(b, 4, 0.0, 0, 1, &phase, 0.5)},
        {"other search's state", morvak_m_trigger_edge_falling_u8(b, 1, 2, 1, &found, &state)},
        // Only a failed allocation reports it; no call here can provoke one.
        {"out of memory", MORVAK_M_STATUS_OUT_OF_MEMORY},
    };
    morvak_m_state_free(&state);

    // Copied into a string, so the comparisons below do not depend on how long the library keeps
    // the text for 99.
    const std::string unknown = morvak_m_status_str(99);
    EXPECT_FALSE(unknown.empty());
    // These numbers must stay unassigned. A status added to the library under one of them, or
    // under 99, would need another number chosen here.
    for (uint32_t notAStatus : {4u, 15u, 18u, 1000u, ~0u})
        EXPECT_EQ(morvak_m_status_str(notAStatus), unknown) << notAStatus;

    // Holds the raw pointers rather than copies, so the last loop would notice if a later call had
    // changed the text behind an earlier one.
    std::vector<const char*> texts;
    for (const auto& r : reported) {
        const char* text = morvak_m_status_str(r.status);
        ASSERT_NE(text, nullptr) << r.what;
        EXPECT_NE(std::string(text), "") << r.what;
        EXPECT_NE(text, unknown) << r.what << " has no text of its own";
        texts.push_back(text);
    }
    // Compares each pair once, 15 for the six entries, with success among them. Distinct numbers
    // are checked as well as distinct texts, so two failures cannot share a status.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        for (std::size_t j = i + 1; j < texts.size(); ++j) {
            EXPECT_NE(reported[i].status, reported[j].status) << reported[i].what << ", " << reported[j].what;
            EXPECT_STRNE(texts[i], texts[j]) << reported[i].what << ", " << reported[j].what;
        }
    }
    // Texts taken earlier are still whole after every other text was asked for.
    for (std::size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(texts[i], std::string(morvak_m_status_str(reported[i].status))) << reported[i].what;
}

} // namespace
