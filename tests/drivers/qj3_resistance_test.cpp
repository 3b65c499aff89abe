// The QJ3 oscilloscope's resistance conversion against the three formulas written out as they
// stand, the in-place conversion of 8- and 16-bit buffers, the clamps that keep every result in
// 0..Rn, and the Tenaxil evaluation over its four windows.
#include "drivers/qj3/resistance_qj3.h"
#include "qj3_resistance_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace Morvak {
namespace {

using namespace Morvak::QJ3;

ResistanceChannelQJ3 channel(ResistanceSetQJ3 set, bool terrabel, uint8_t r)
{
    return resistanceChannelFixtureQJ3(set, terrabel, r);
}

// The formulas as written: v, L, M, then R by set.
double literal(const ResistanceChannelQJ3& c, double x)
{
    const ResistanceRecordQJ3& e = c.record;
    // With the fixture's numbers one code is 2 V / 30,000, about 67 microvolts. The raw limits are
    // subtracted before the cast, so a zero span would make this a division by zero; the
    // degenerate rows below therefore never go through this function.
    const double f = c.voltageRange / static_cast<double>(c.rawMax - c.rawZero);
    const double cur = c.currentCode;
    // The straight line through (code1, value1) and (code2, value2), taken at the current code and
    // written over one common divisor. For the fixture: (300 + 4350 - 150 - 290) / 2900 = 1.4517.
    // The floats are widened before they are multiplied, so the reference does not carry float
    // rounding from the products.
    const double vg = (e.code2 * double {e.value1} + cur * double {e.value2} - double {e.value1} * cur
                       - e.code1 * double {e.value2})
        / (static_cast<double>(e.code2) - e.code1);
    // The same line through the second pair: (700 + 5250 - 300 - 700) / 3300 = 1.5 for the
    // fixture. Of the three formulas, the last one alone uses it.
    const double vh = (e.code4 * double {e.value3} + cur * double {e.value4} - double {e.value3} * cur
                       - e.code3 * double {e.value4})
        / (static_cast<double>(e.code4) - e.code3);
    const double r0 = e.r0, r1 = e.r1, r2 = e.r2, s = e.s[c.referenceIndex], t = e.t[c.referenceIndex];
    const double g = vg * r0;
    const double v = (x - static_cast<double>(c.rawZero)) * f;
    // Codes below raw zero count as 0 V and codes above full scale as the full range: code 65535
    // would be 2.18 V and is held at 2 V.
    const double l = v < 0 ? 0 : std::min(c.voltageRange, v);
    const double m = v < 0 ? 0 : s * l;
    double r = 0;
    if (c.set == ResistanceSetQJ3::B) {
        // The set is tested before terrabel, so the flag has no effect here. The divisor is
        // negative, and the result positive, while l * (s + r0) stays below g, which for B0 means
        // below about 1.32 V. Beyond that the sign flips and the clamp at the end returns 0, not
        // the range.
        r = -l * s * r0 / (m + l * r0 - g);
    } else if (c.terrabel) {
        r = -l * (r2 * s + r2 * r0 + s * r0) / (m + l * r0 - g);
    } else {
        const double u = r1;
        r = -l * (t * u * s + t * u * u + u * s * r0 + s * r0 * t)
            / (m * t + u * l * s + u * l * u + u * l * t - u * g - t * g - vh * u * u - vh * u * s);
    }
    return std::min(std::max(r, 0.0), c.rangeOhms);
}

struct SetRow {
    // Becomes the suffix of the generated test name, so it must be unique among the rows and hold
    // nothing but letters, digits and underscores.
    const char* name;
    ResistanceSetQJ3 set;
    bool terrabel;
    uint8_t r;
};

class QJ3ResistanceSets : public ::testing::TestWithParam<SetRow> { };

TEST_P(QJ3ResistanceSets, ConversionFollowsTheFormula)
{
    const SetRow& row = GetParam();
    const ResistanceChannelQJ3 c = channel(row.set, row.terrabel, row.r);
    const ResistanceConstantsQJ3 k = resistanceConstantsQJ3(c);
    int positive = 0;
    for (uint32_t code = 0; code <= 65535; code += 97) {
        const double want = literal(c, code);
        const float got = resistanceOfCodeQJ3(code, k);
        positive += got > 0;
        // Relative tolerance of 1e-6, a few float roundings, with a floor of 0.001 ohm so that
        // results at or near zero are not held to an impossibly small error.
        EXPECT_NEAR(got, want, std::max(1e-3, std::fabs(want) * 1e-6)) << code;
    }
    EXPECT_GT(positive, 10); // the rows cover real resistances, not only the clamps
}

// Codes made from resistances: the formula solved for the code by bisection inside a bracket
// found on a coarse scan of the codes, then converted back.
TEST_P(QJ3ResistanceSets, CodesMadeFromOhmsConvertBack)
{
    const SetRow& row = GetParam();
    ResistanceChannelQJ3 c = channel(row.set, row.terrabel, row.r);
    // On 30,000 codes, 10 ohms on B0 lies only about 2.2 codes above zero, so rounding to a whole
    // code could shift it by a fifth. Here a code is 2 nV. The constants must be computed after
    // this change, because they depend on the span.
    c.rawMax = c.rawZero + 1'000'000'000; // fine codes, so the rounding to a code does not matter
    const ResistanceConstantsQJ3 k = resistanceConstantsQJ3(c);
    int found = 0;
    for (double ohms : {10.0, 100.0, 1e3, 5e4, 2e5, 1e6}) {
        // A million codes are 2 mV, so the scan takes at most a thousand steps.
        const double step = 1e6;
        for (double lo = static_cast<double>(c.rawZero); lo + step <= static_cast<double>(c.rawMax);
             lo += step) {
            const double rl = literal(c, lo) - ohms;
            const double rh = literal(c, lo + step) - ohms;
            // A bracket needs the formula to be positive at both ends and to cross the wanted
            // value between them. A clamped 0 at either end rules out the sign flip of the
            // divisor, which is no real crossing, and also the step that starts at raw zero.
            if (literal(c, lo) <= 0 || literal(c, lo + step) <= 0 || (rl < 0) == (rh < 0))
                continue;
            double a = lo, b = lo + step;
            // The low end stays on the side where it began, whether the resistance rises or falls
            // with the code. A hundred halvings of a million codes go well past the resolution of
            // a double, so no other stopping rule is needed.
            for (int i = 0; i < 100; ++i) {
                const double mid = (a + b) / 2;
                if ((literal(c, mid) - ohms < 0) == (rl < 0))
                    a = mid;
                else
                    b = mid;
            }
            EXPECT_NEAR(resistanceOfCodeQJ3(std::round(a), k), ohms, ohms * 1e-3) << ohms;
            ++found;
            break;
        }
    }
    // Not every value is reachable on each row. On B0 the first 2 mV already reach about 138 ohms,
    // so 10 and 100 fall in the skipped step at raw zero.
    EXPECT_GE(found, 2);
}

INSTANTIATE_TEST_SUITE_P(Sets, QJ3ResistanceSets,
                         ::testing::Values(SetRow {"B0", ResistanceSetQJ3::B, false, 0},
                                           SetRow {"B1", ResistanceSetQJ3::B, true, 1},
                                           SetRow {"ATerrabel0", ResistanceSetQJ3::A, true, 0},
                                           SetRow {"ATerrabel1", ResistanceSetQJ3::A, true, 1},
                                           SetRow {"A0", ResistanceSetQJ3::A, false, 0},
                                           SetRow {"A1", ResistanceSetQJ3::A, false, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QJ3Resistance, ClampsBelowZeroAboveRangeAndDegenerateCalibrations)
{
    ResistanceChannelQJ3 c = channel(ResistanceSetQJ3::B, false, 0);
    // Lowered from 1e9 so that an ordinary code exceeds it: code 32768 + 19500 is 1.3 V, which the
    // set B formula turns into about 6 megohms.
    c.rangeOhms = 1e5;
    const ResistanceConstantsQJ3 k = resistanceConstantsQJ3(c);
    EXPECT_EQ(resistanceOfCodeQJ3(100, k), 0.0f);                              // below raw zero
    EXPECT_EQ(resistanceOfCodeQJ3(32768 + 19500, k), static_cast<float>(1e5)); // above Rn

    struct Degenerate {
        const char* name;
        void (*change)(ResistanceChannelQJ3&);
    };
    const Degenerate rows[] = {
        {"zero span", [](ResistanceChannelQJ3& d) { d.rawMax = d.rawZero; }},
        {"span below zero", [](ResistanceChannelQJ3& d) { d.rawMax = d.rawZero - 5; }},
        {"equal codes 1 and 2", [](ResistanceChannelQJ3& d) { d.record.code2 = d.record.code1; }},
        {"equal codes 3 and 4",
         [](ResistanceChannelQJ3& d) {
             // The second pair enters the formula only for set A without Terrabel, so the row has
             // to leave set B for its equal codes to matter.
             d.set = ResistanceSetQJ3::A;
             d.record.code4 = d.record.code3;
         }},
        {"no voltage",
         [](ResistanceChannelQJ3& d) {
             // Both values at zero make g zero, so at or below raw zero the plain formula would be
             // 0 / 0.
             d.record.value1 = 0;
             d.record.value2 = 0;
         }},
        {"zero range", [](ResistanceChannelQJ3& d) { d.voltageRange = 0; }},
    };
    for (const Degenerate& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh channel for each row, so that one row's damage does not carry over to the next.
        ResistanceChannelQJ3 d = channel(ResistanceSetQJ3::B, false, 0);
        row.change(d);
        const ResistanceConstantsQJ3 kd = resistanceConstantsQJ3(d);
        for (uint32_t code = 0; code <= 65535; code += 251) {
            const float r = resistanceOfCodeQJ3(code, kd);
            ASSERT_TRUE(std::isfinite(r)) << code;
            ASSERT_GE(r, 0.0f);
            ASSERT_LE(r, d.rangeOhms);
        }
    }
}

TEST(QJ3Resistance, InPlaceConversionOfEightAndSixteenBitBuffers)
{
    const ResistanceChannelQJ3 c16 = channel(ResistanceSetQJ3::A, true, 0);
    const ResistanceConstantsQJ3 k16 = resistanceConstantsQJ3(c16);
    for (uint32_t count : {0u, 1u, 255u, 256u, 257u, 1000u, 16383u, 16384u, 70000u}) {
        SCOPED_TRACE(count);
        // One float more than asked for, holding -1, a value the clamped conversion cannot
        // produce, so a write past the count shows.
        std::vector<float> buffer(count + 1, -1.0f);
        std::vector<uint16_t> codes(count);
        // The cast wraps past 65535, first at i = 907. As 37 is odd, 65,536 steps visit every code
        // once, so the count of 70,000 covers them all.
        for (uint32_t i = 0; i < count; ++i)
            codes[i] = static_cast<uint16_t>(32000 + i * 37);
        if (!codes.empty()) // an empty vector's data() may be null, which memcpy must not get
            std::memcpy(buffer.data(), codes.data(), codes.size() * sizeof(uint16_t));
        // The codes fill the first half of the floats' own memory. Writing float 1 covers bytes 4
        // to 7, where codes 2 and 3 lie, so a plain forward pass would destroy codes not yet read.
        // The expected values come from the separate copy.
        convertResistanceInPlaceQJ3(buffer.data(), count, false, k16);
        for (uint32_t i = 0; i < count; ++i)
            ASSERT_EQ(buffer[i], resistanceOfCodeQJ3(codes[i], k16)) << i;
        EXPECT_EQ(buffer[count], -1.0f); // nothing beyond the count
    }

    ResistanceChannelQJ3 c8 = channel(ResistanceSetQJ3::B, false, 0);
    c8.rawZero = 128;
    c8.rawMax = 228;
    const ResistanceConstantsQJ3 k8 = resistanceConstantsQJ3(c8);
    std::vector<float> buffer(600);
    auto* bytes = reinterpret_cast<uint8_t*>(buffer.data());
    // The byte codes take the first 600 of 2,400 bytes and run through 0..255 more than twice,
    // including those below zero and above the full scale of 228.
    for (uint32_t i = 0; i < 600; ++i)
        bytes[i] = static_cast<uint8_t>(i);
    convertResistanceInPlaceQJ3(buffer.data(), 600, true, k8);
    for (uint32_t i = 0; i < 600; ++i)
        ASSERT_EQ(buffer[i], resistanceOfCodeQJ3(static_cast<uint8_t>(i), k8)) << i;
    convertResistanceInPlaceQJ3(nullptr, 10, true, k8);
}

// Long buffers share a table of every code per thread: a buffer of other constants, long or short,
// still converts by its own.
TEST(QJ3Resistance, InPlaceConversionFollowsTheConstantsOfEachBuffer)
{
    const ResistanceConstantsQJ3 a = resistanceConstantsQJ3(channel(ResistanceSetQJ3::A, true, 0));
    const ResistanceConstantsQJ3 b = resistanceConstantsQJ3(channel(ResistanceSetQJ3::B, false, 1));
    // Without this difference the comparisons below could not tell one set of constants from the
    // other. Code 40000 gives about 340 kilohms with a and about 498 ohms with b.
    ASSERT_NE(resistanceOfCodeQJ3(40000, a), resistanceOfCodeQJ3(40000, b));
    // Consecutive entries differ in constants, count or both, and the last returns to a after b,
    // so values kept from an earlier buffer would show.
    for (const auto& [k, count] : {std::pair {a, 20000u}, std::pair {b, 20000u}, std::pair {a, 100u},
                                   std::pair {b, 100u}, std::pair {a, 16384u}}) {
        SCOPED_TRACE(count);
        std::vector<float> buffer(count);
        std::vector<uint16_t> codes(count);
        for (uint32_t i = 0; i < count; ++i)
            codes[i] = static_cast<uint16_t>(30000 + i * 13);
        std::memcpy(buffer.data(), codes.data(), codes.size() * sizeof(uint16_t));
        convertResistanceInPlaceQJ3(buffer.data(), count, false, k);
        for (uint32_t i = 0; i < count; ++i)
            ASSERT_EQ(buffer[i], resistanceOfCodeQJ3(codes[i], k)) << i;
    }
}

// Windows 1 to 4 at means m[j]; zero at 1000, span 160 codes, so value = m - 1000.
std::vector<uint16_t> tenaxilRecord(const std::array<double, 4>& values,
                                    uint32_t length = TENAXIL_RECORD_LENGTH)
{
    // Samples outside the windows hold 7, far from the 1000 zero, so an evaluation that strays
    // outside a window gets a clearly different mean.
    std::vector<uint16_t> samples(length, 7);
    for (std::size_t j = 0; j < 4; ++j) {
        const auto [from, to] = TENAXIL_WINDOWS[j];
        for (uint32_t i = from; i < to && i < length; ++i)
            samples[i] = static_cast<uint16_t>(1000 + values[j] + ((i & 1) ? 1 : -1)); // mean exact
    }
    return samples;
}

TEST(QJ3Tenaxil, WindowsKindAndSetDecideTheResult)
{
    TenaxilChannelQJ3 c;
    c.rawMin = 920;
    c.rawZero = 1000;
    c.rawMax = 1080;
    c.tenaxilRef1 = 10;
    c.tenaxilRef2 = 20;
    struct Row {
        const char* name;
        std::array<double, 4> values;
        int32_t kind;
        ResistanceSetQJ3 set;
        bool terrabel;
        // 1 when the window differences match the references or the deviation does not count, 2
        // when it does.
        uint8_t result;
    };
    // The differences compared are window 1 minus 2 against 10, and 3 minus 4 against 20. 30 - 20
    // and 50 - 30 match exactly; 31 - 20 = 11 and 51 - 30 = 21 are each off by one, beyond the
    // 0.25 allowed.
    const Row rows[] = {
        {"contact", {30, 20, 50, 30}, 1, ResistanceSetQJ3::B, false, 1},
        {"first pair off, set B", {31, 20, 50, 30}, 2, ResistanceSetQJ3::B, false, 2},
        {"first pair off, kind 0", {31, 20, 50, 30}, 0, ResistanceSetQJ3::B, false, 1},
        {"set A needs both pairs off", {31, 20, 50, 30}, 1, ResistanceSetQJ3::A, false, 1},
        {"set A both off", {31, 20, 51, 30}, 1, ResistanceSetQJ3::A, false, 2},
        {"set A with Terrabel, first off", {31, 20, 50, 30}, 1, ResistanceSetQJ3::A, true, 2},
        {"within 0.25", {30, 20, 50, 30}, 2, ResistanceSetQJ3::A, false, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TenaxilChannelQJ3 ch = c;
        ch.set = row.set;
        ch.terrabel = row.terrabel;
        const auto samples = tenaxilRecord(row.values);
        EXPECT_EQ(evaluateTenaxilQJ3(samples.data(), TENAXIL_RECORD_LENGTH, row.kind, ch), row.result);
    }
    // 8-bit codes: zero 128, span 160 codes.
    std::vector<uint8_t> eight(TENAXIL_RECORD_LENGTH, 128);
    TenaxilChannelQJ3 c8 {48, 128, 208, ResistanceSetQJ3::B, false, 0, 0};
    EXPECT_EQ(evaluateTenaxilQJ3(eight.data(), TENAXIL_RECORD_LENGTH, 1, c8), 1);
    // Raising the first window by one code makes its difference 1 against a reference of 0, which
    // turns the result from 1 to 2.
    for (uint32_t i = TENAXIL_WINDOWS[0][0]; i < TENAXIL_WINDOWS[0][1]; ++i)
        eight[i] = 129;
    EXPECT_EQ(evaluateTenaxilQJ3(eight.data(), TENAXIL_RECORD_LENGTH, 1, c8), 2);
}

TEST(QJ3Tenaxil, ShortRecordsAndNoSpanAreHandled)
{
    TenaxilChannelQJ3 c {920, 1000, 1080, ResistanceSetQJ3::B, false, 0, 0};
    // One sample short of the end of the fourth window, which is enough for the result 0, meaning
    // not evaluated.
    const auto shortRecord = tenaxilRecord({0, 0, 0, 0}, TENAXIL_WINDOWS[3][1] - 1);
    EXPECT_EQ(evaluateTenaxilQJ3(shortRecord.data(), static_cast<uint32_t>(shortRecord.size()), 1, c), 0);
    // The sample type is spelled out because it cannot be deduced from nullptr.
    EXPECT_EQ(evaluateTenaxilQJ3<uint16_t>(nullptr, TENAXIL_RECORD_LENGTH, 1, c), 0);
    c.rawMax = c.rawMin;
    // A difference of 40 against a reference of 0 would give 2 with a normal span; with no span
    // the result is 1.
    const auto samples = tenaxilRecord({40, 0, 0, 0});
    EXPECT_EQ(evaluateTenaxilQJ3(samples.data(), TENAXIL_RECORD_LENGTH, 1, c), 1);
}

} // namespace
} // namespace Morvak
