#include "global.h"

#include "vcl/forms.h"
#include "vcl/sysutils.h"
#include "vcl/winapi.h"

#include <gtest/gtest.h>

#include <set>

#include <cmath>
#include <limits>

namespace display {
namespace {

struct PrefixCase {
    double value;
    int decimals;
    const char* text;
    int exponent;
};

class FloatToPrefixStrTest : public ::testing::TestWithParam<PrefixCase> { };

TEST_P(FloatToPrefixStrTest, TextAndExponent)
{
    const PrefixCase& c = GetParam();
    int exponent = 12345;
    EXPECT_EQ(FloatToPrefixStr(c.value, c.decimals, exponent), c.text);
    EXPECT_EQ(exponent, c.exponent);
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Cases, FloatToPrefixStrTest,
    ::testing::Values(PrefixCase {0.00025, 2, "250.00\u00B5", -6}, PrefixCase {-1234.5, 2, "-1.23k", 3},
                      PrefixCase {0, 2, "0", 0}, PrefixCase {1000, 2, "1.00k", 3},
                      // The rounding after the scaling does not rescale.
                      PrefixCase {999.999, 2, "1000.00", 0}, PrefixCase {5e15, 2, "0", 15},
                      PrefixCase {-0.5, 1, "-500.0m", -3}, PrefixCase {2.5, 0, "2", 0}, // half to even
                      PrefixCase {3.5, 0, "4", 0}, PrefixCase {1, 2, "1.00", 0},
                      PrefixCase {0.9999999999, 2, "1000.00m", -3},
                      PrefixCase {12.5, -3, "12", 0}, // negative decimals count as 0
                      PrefixCase {1.5e12, 1, "1.5T", 12}, PrefixCase {2e-18, 2, "2.00a", -18},
                      PrefixCase {2e-21, 2, "0", -21},
                      // Digits beyond what 32 bits hold still give the right magnitude.
                      PrefixCase {123.456789, 8, "123.45678900", 0},
                      // A value that stops just below 1 keeps its leading zero.
                      PrefixCase {0.000999999999999, 12, "0.999999999999m", -3},
                      // Non-finite values never hang the caller.
                      PrefixCase {kInf, 2, "0", 0}, PrefixCase {-kInf, 2, "0", 0},
                      PrefixCase {kNaN, 2, "0", 0},
                      PrefixCase {std::numeric_limits<double>::max(), 2, "0", 306},
                      PrefixCase {std::numeric_limits<double>::denorm_min(), 2, "0", -324}));

TEST(FloatToPrefixStr, ExtremeFiniteValuesTerminateWithSomeExponent)
{
    int exponent = 0;
    EXPECT_EQ(FloatToPrefixStr(1e300, 2, exponent), "0");
    EXPECT_NEAR(exponent, 298.5, 1.5);
    EXPECT_EQ(FloatToPrefixStr(-1e-300, 2, exponent), "0");
    EXPECT_NEAR(exponent, -298.5, 1.5);
}

TEST(Round, HalvesGoToTheEvenNeighbour)
{
    EXPECT_EQ(Round(2.5), 2);
    EXPECT_EQ(Round(3.5), 4);
    EXPECT_EQ(Round(-2.5), -2);
    EXPECT_EQ(Round(0.5), 0);
    EXPECT_EQ(Round(2.4999), 2);
    EXPECT_EQ(Round(kNaN), 0);
    EXPECT_EQ(Round32(1e12), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(Round32(-1e12), std::numeric_limits<std::int32_t>::min());
}

TEST(CalcLogAxisPositions, ThreeDecadesOverSixHundredPixels)
{
    TLogAxisPositions pos;
    pos.a.fill(-7);
    CalcLogAxisPositions(10, 10000, 600, &pos);
    EXPECT_EQ(pos[1], 0); // 10 Hz: 0.5 rounds to even 0
    EXPECT_EQ(pos[2], Round(std::log10(2.0) * 200 + 0.5));
    EXPECT_EQ(pos[10], 200);
    EXPECT_EQ(pos[19], 400);
    EXPECT_EQ(pos[28], 600);
    for (int j = 29; j <= 36; ++j)
        EXPECT_GT(pos[j], 600) << j;
    for (int j = 37; j <= 70; ++j)
        EXPECT_EQ(pos[j], 0) << j;
}

TEST(CalcLogAxisPositions, PartialFirstDecadeShiftsMarksLeft)
{
    TLogAxisPositions pos;
    // 20 Hz .. 2 kHz: two decades over 400 pixels; 10 Hz lies left of the axis.
    CalcLogAxisPositions(20, 2000, 400, &pos);
    EXPECT_LT(pos[1], 0);         // 10 Hz
    EXPECT_EQ(pos[2], 0);         // 20 Hz at the left edge (0.5 -> 0)
    EXPECT_EQ(pos[10], 140);      // 100 Hz: 200 * log10(5) + 0.5
    EXPECT_EQ(pos[19], 340);      // 1 kHz
    EXPECT_NEAR(pos[20], 400, 1); // 2 kHz at the right edge
    for (int j = 21; j <= 27; ++j)
        EXPECT_GT(pos[j], 400) << j;
    for (int j = 28; j <= 70; ++j)
        EXPECT_EQ(pos[j], 0) << j;
}

TEST(CalcLogAxisPositions, NearlyEqualFrequenciesLeavePreviousPositions)
{
    TLogAxisPositions pos;
    CalcLogAxisPositions(10, 10000, 600, &pos);
    const TLogAxisPositions before = pos;
    CalcLogAxisPositions(100, 100 + 1e-6, 600, &pos);
    EXPECT_EQ(pos.a, before.a);
}

TEST(CalcLogAxisPositions, ManyDecadesFillOnlySeventyMarks)
{
    TLogAxisPositions pos;
    CalcLogAxisPositions(1e-5, 1e9, 1400, &pos); // 14 decades, 100 px each
    EXPECT_EQ(pos[1], 0);
    EXPECT_EQ(pos[10], 100);
    EXPECT_EQ(pos[64], 700); // 10^2 Hz
    EXPECT_EQ(pos[70], Round(std::log10(7.0) * 100 + 700 + 0.5));
}

TEST(CalcLogAxisPositions, NonPositiveFrequencyGivesZeroMarksInsteadOfGarbage)
{
    TLogAxisPositions pos;
    pos.a.fill(5);
    CalcLogAxisPositions(-10, 1000, 600, &pos);
    for (int j = 1; j <= 70; ++j)
        EXPECT_EQ(pos[j], 0) << j;
}

TEST(LogAxisPositions, IndexOutsideOneToSeventyIsARangeError)
{
    TLogAxisPositions pos;
    EXPECT_THROW(pos[0], std::out_of_range);
    EXPECT_THROW(pos[71], std::out_of_range);
    EXPECT_NO_THROW(pos[70]);
}

TEST(Powers, TenAndTwo)
{
    EXPECT_NEAR(Power10(3), 1000, 1e-9);
    EXPECT_NEAR(Power10(-2), 0.01, 1e-15);
    EXPECT_NEAR(Power10(0.5), std::sqrt(10.0), 1e-12);
    EXPECT_EQ(Power2(8), 256);
    EXPECT_EQ(Power2(-1), 0.5);
}

TEST(Global, BasicColoursAreSixteenDistinctPlainColours)
{
    // The colour dialog addresses them by index: each must be plain (no system colour) and
    // appear once, or an index would stand for two colours.
    std::set<vcl::TColor> seen;
    for (vcl::TColor c : BasicColors) {
        EXPECT_EQ(vcl::ColorToRGB(c), c) << std::hex << c;
        seen.insert(c);
    }
    EXPECT_EQ(seen.size(), std::size(BasicColors));
    EXPECT_EQ(std::size(BasicColors), 16u);
}

} // namespace
} // namespace display

namespace display {
namespace {

// A tick counter that advances by a fixed step on every read, and by the pause's length when the
// waiting thread pauses.
class SteppingClock : public vcl::ClockSeam {
public:
    SteppingClock(vcl::DWORD start, vcl::DWORD step) : now_(start), step_(step) { }
    vcl::DWORD TickCount() const override
    {
        ++reads_;
        const vcl::DWORD t = now_;
        now_ += step_;
        return t;
    }
    void Pause(vcl::DWORD ms) const override { now_ += ms; }
    mutable vcl::DWORD now_;
    vcl::DWORD step_;
    mutable int reads_ = 0;
};

struct ClockGuard {
    explicit ClockGuard(vcl::ClockSeam* c) { vcl::SetClock(c); }
    ~ClockGuard() { vcl::SetClock(nullptr); }
};

// The wait ends once the tick count has advanced by the delay (across the wrap too), and it
// sleeps between its readings instead of spinning on the counter: a few readings, not one per
// millisecond.
TEST(Delay, WaitsUntilTheTickCountAdvancedAcrossTheWrapWithoutSpinning)
{
    struct Case {
        vcl::DWORD start;
        int ms;
        int maxReads; // 0: the counter is not read at all
    };
    const Case cases[] = {
        {1000, 50, 8},       {0xFFFFFFF0u, 50, 8}, // wraps after 16 ticks
        {0xFFFFFFFFu, 1, 3}, {1000, 2000, 205},    {1000, 0, 0}, {1000, -5, 0},
    };
    for (const Case& c : cases) {
        SteppingClock clock(c.start, 1);
        ClockGuard guard(&clock);
        Delay(c.ms);
        EXPECT_LE(clock.reads_, c.maxReads) << c.start << " " << c.ms;
        const auto waited = static_cast<vcl::DWORD>(clock.now_ - c.start);
        if (c.ms > 0) {
            EXPECT_GE(waited, static_cast<vcl::DWORD>(c.ms)) << c.start << " " << c.ms;
            // The last pause ends the wait: it never sleeps past the delay by more than a read.
            EXPECT_LE(waited, static_cast<vcl::DWORD>(c.ms) + 2) << c.start << " " << c.ms;
        } else {
            EXPECT_EQ(waited, 0u);
        }
    }
}

class PpiScreen : public vcl::ScreenMetricsSeam {
public:
    explicit PpiScreen(int ppi) : ppi_(ppi) { }
    int PixelsPerInch() const override { return ppi_; }
    int ppi_;
};

TEST(Global, ScaledFontSizeKeepsThePixelHeightOfA96DpiScreen)
{
    struct Case {
        int ppi;
        int k;
        int size;
    };
    const Case cases[] = {{96, 8, 8},    {120, 8, 6}, {192, 8, 4}, {192, 5, 2}, // 2.5 -> 2
                          {192, 1, 1},                                          // 0.5 -> 0, kept at 1
                          {144, 72, 48}, {48, 8, 16}};
    for (const Case& c : cases) {
        PpiScreen screen(c.ppi);
        vcl::SetScreenSeam(&screen);
        ReadGlobalValues();
        EXPECT_EQ(ScaledFontSize[static_cast<std::size_t>(c.k)], c.size) << c.ppi << " " << c.k;
    }
    vcl::SetScreenSeam(nullptr);
    ReadGlobalValues();
}

} // namespace
} // namespace display

namespace display {
namespace {

class InvariantFormats : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = vcl::FormatSettings;
        vcl::FormatSettings = vcl::TFormatSettings::Invariant();
    }
    void TearDown() override { vcl::FormatSettings = saved_; }
    vcl::TFormatSettings saved_;
};

using DateTimeLabelTest = InvariantFormats;

TEST_F(DateTimeLabelTest, FormatsAndHundredths)
{
    const double evening = vcl::EncodeDate(1996, 9, 25) + vcl::EncodeTime(23, 58, 43, 250);
    const double morning = vcl::EncodeDate(2003, 1, 4) + vcl::EncodeTime(9, 5, 7, 500);
    struct Case {
        double when;
        std::uint16_t index;
        const char* text;
    };
    const Case cases[] = {
        {evening, 0x0302, "25/09/1996 11:58:43.25 PM"},
        {evening, 0x0000, "25/9/96 23:58:43.25"},
        {evening, 0x0901, "25 Sep 1996 23:58:43.25"},
        {evening, 0x0B00, "Sep 25 1996 23:58:43.25"},
        {evening, 0x0C01, "1996/09/25 23:58:43.25"},
        {morning, 0x0702, "01/04/2003 9:05:07.50 AM"},
        {morning, 0x0803, "4 Jan 03 09:05:07.50 AM"},
        // 0.996 s past the second: 99.6 hundredths round to 100, taken mod 100.
        {vcl::EncodeDate(2000, 2, 29) + vcl::EncodeTime(10, 0, 5, 996), 0x0001, "29/2/00 10:00:05.00"},
        // Indices beyond the tables fall back to the first formats.
        {evening, 0x2009, "25/9/96 23:58:43.25"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DateTimeLabel(c.when, c.index), c.text) << std::hex << c.index;
}

TEST_F(DateTimeLabelTest, FollowsTheLocaleSeparatorsAndDesignators)
{
    vcl::FormatSettings.DecimalSeparator = ',';
    vcl::FormatSettings.DateSeparator = '-';
    vcl::FormatSettings.TimePMString = "pm";
    const double evening = vcl::EncodeDate(1996, 9, 25) + vcl::EncodeTime(23, 58, 43, 70);
    EXPECT_EQ(DateTimeLabel(evening, 0x0302), "25-09-1996 11:58:43,07 pm");
}

using AxisValueTextTest = InvariantFormats;

TEST_F(AxisValueTextTest, SevenCharactersWithTheRightMagnitude)
{
    struct Case {
        double value;
        int decimals;
        const char* text;
    };
    const Case cases[] = {
        {4, 2, "4.00"},
        {-0.125, 3, "-0.125"},
        {-1234.567, 2, "-1234.5"},
        {123456.7, 2, "123456"},
        {1234567, 0, "1234567"},
        {12345678.9, 2, "12.35M"},
        {-98765432, 2, "-98.77M"},
        {123456789, 2, "123.46M"},
        {-123456789, 2, "-123.5M"},
        {-0.000123456, 9, "-0.0001"}, // small values lose decimals only
        {2.5e17, 2, "2.5E+17"},       // beyond the prefixes
    };
    for (const Case& c : cases)
        EXPECT_EQ(AxisValueText(c.value, c.decimals), c.text) << c.value;
}

} // namespace
} // namespace display

namespace display {
namespace {

TEST(PlaceFormAtControl, CentresOnTheControlInsideTheUsableScreen)
{
    InitGlobalValues();
    const vcl::TRect savedArea = ScreenClipRect;
    ScreenClipRect = vcl::Rect(0, 0, 1024, 768);
    vcl::TForm owner(nullptr);
    owner.SetBounds(100, 50, 900, 600);
    // The owner's client area starts at screen (100, 50).
    ASSERT_EQ(owner.ClientToScreen(vcl::Point(0, 0)), vcl::Point(100, 50));
    struct Case {
        vcl::TRect control; // left, top, width, height within the owner form
        int formW, formH;
        int left, top;
    };
    const Case cases[] = {
        {vcl::Bounds(10, 20, 200, 100), 100, 60, 160, 90},
        {vcl::Bounds(850, 20, 40, 40), 300, 60, 1024 - 300, 60},   // right side touches the edge
        {vcl::Bounds(-150, -80, 40, 40), 100, 60, 0, 0},           // beyond the top-left corner
        {vcl::Bounds(400, 560, 40, 40), 100, 300, 470, 768 - 300}, // beyond the bottom
        {vcl::Bounds(10, 20, 40, 40), 101, 61, 110 - 30, 70 - 10}, // halves round toward zero
    };
    for (const Case& c : cases) {
        vcl::TControl* control = new vcl::TControl(&owner);
        control->SetParent(&owner);
        control->SetBoundsRect(c.control);
        vcl::TForm dialog(nullptr);
        dialog.SetBounds(0, 0, c.formW, c.formH);
        PlaceFormAtControl(control, &dialog);
        EXPECT_EQ(dialog.Position(), vcl::poDesigned);
        EXPECT_EQ(dialog.Left(), c.left) << c.control.Left;
        EXPECT_EQ(dialog.Top(), c.top) << c.control.Top;
        delete control;
    }
    vcl::TForm dialog(nullptr);
    PlaceFormAtControl(nullptr, &dialog);
    EXPECT_EQ(dialog.Position(), vcl::poScreenCenter);
    ScreenClipRect = savedArea;
}

} // namespace
} // namespace display
