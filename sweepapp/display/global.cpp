/*
 * Reads the screen's limits and font scaling once, and supplies the rounding, number and date
 * text, logarithmic-axis geometry, waiting and form placement that display components share.
 * Screen values land in two globals, and PlaceFormAtControl makes sure they are read before it
 * clamps a form to them. Pixel positions and scaled digits pass through Round, so halves, NaN and
 * huge values behave alike. AxisValueText tries fixed notation first and falls back on
 * FloatToPrefixStr, then on exponent form. Mark positions and mark values both start from
 * DecadeFloor and LogMarkMultiple, which keeps a mark's column and its label in step.
 */
#include "global.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <limits>

#include "vcl/controls.h"
#include "vcl/forms.h"
#include "vcl/sysutils.h"
#include "vcl/winapi.h"

namespace display {

vcl::TRect ScreenClipRect {};
std::array<std::uint16_t, 73> ScaledFontSize {};

void InitGlobalValues()
{
    static bool done = false;
    if (done)
        return;
    // Set before the read, so a read that throws is not tried again by later calls.
    done = true;
    ReadGlobalValues();
}

void ReadGlobalValues()
{
    vcl::GetClipCursor(&ScreenClipRect);
    const int ppi = vcl::ScreenSeam().PixelsPerInch();
    // At 120 pixels per inch the factor is 0.8, and 12 points become 9.6, stored as 10. A
    // resolution of zero or less leaves sizes unscaled.
    const double factor = ppi > 0 ? 96.0 / ppi : 1.0;
    ScaledFontSize[0] = 0;
    for (int k = 1; k <= 72; ++k) {
        // Small sizes can round to nothing: at 192 pixels per inch, 1 point gives 0.5, which
        // rounds to the even 0 and is then raised to 1.
        const std::int64_t size = Round(k * factor);
        ScaledFontSize[static_cast<std::size_t>(k)]
            = static_cast<std::uint16_t>(size <= 0 ? 1 : std::min<std::int64_t>(size, 0xFFFF));
    }
}

std::int64_t Round(double x)
{
    // NaN fails both limit comparisons below and would reach the integer cast, which is undefined
    // for it.
    if (std::isnan(x))
        return 0;
    // 2^63 is exactly representable; anything at or beyond it saturates.
    constexpr double kLimit = 9223372036854775808.0;
    if (x >= kLimit)
        return std::numeric_limits<std::int64_t>::max();
    // Strictly less, because -2^63 itself fits the type, whereas +2^63 is one too many and
    // saturates above.
    if (x < -kLimit)
        return std::numeric_limits<std::int64_t>::min();
    // The default floating-point environment rounds to nearest with ties to even.
    return static_cast<std::int64_t>(std::nearbyint(x));
}

std::int32_t Round32(double x)
{
    const std::int64_t r = Round(x);
    if (r > std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    if (r < std::numeric_limits<std::int32_t>::min())
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(r);
}

namespace {

// A null result means that no prefix exists; the empty string is the valid answer for exponent 0.
const char* PrefixFor(int exponent)
{
    switch (exponent) {
    case 12:
        return "T";
    case 9:
        return "G";
    case 6:
        return "M";
    case 3:
        return "k";
    case 0:
        return "";
    case -3:
        return "m";
    case -6:
        return MicroSign;
    case -9:
        return "n";
    case -12:
        return "p";
    case -15:
        return "f";
    case -18:
        return "a";
    default:
        return nullptr;
    }
}

// Enough steps of 10^3 to bring any finite double (1e-324 .. 1.8e308) into [1, 1000).
constexpr int kMaxScaleSteps = 120;
// With a scaled value below 1001 this keeps the rounded digits inside 64 bits.
constexpr int kMaxDecimals = 15;

} // namespace

// Scales the magnitude into 1 to 1000, rounds it to an integer that holds the decimals, then puts
// the point back by position. For -1234 with 2 decimals: 1.234 with exponent 3, then 123, "1.23",
// and finally "-1.23k".
std::string FloatToPrefixStr(double Value, int Decimals, int& Exponent)
{
    Exponent = 0;
    if (!std::isfinite(Value))
        return "0";
    if (Decimals < 0)
        Decimals = 0;
    if (Decimals > kMaxDecimals)
        Decimals = kMaxDecimals;

    const bool minus = Value < 0;
    double v = std::fabs(Value);

    if (v != 0) {
        int steps = 0;
        // The tolerance around 1 stops a value that repeated scaling left a hair below 1;
        // otherwise it would be multiplied again and shown as about 1000 of the next smaller
        // prefix.
        do {
            if (v >= 1000) {
                v /= 1000;
                Exponent += 3;
            } else if (v < 1) {
                v *= 1000;
                Exponent -= 3;
            }
            ++steps;
        } while (!((v > 1 && v < 1000) || std::fabs(v - 1) < 1e-9) && steps < kMaxScaleSteps);
    }

    for (int i = 0; i < Decimals; ++i)
        v *= 10;
    // Rounding comes after the prefix is chosen, so 999.999 with 2 decimals reads "1000.00" and
    // does not move up to "k".
    const std::int64_t n = Round(v);

    std::string text;
    if (n == 0) {
        text = "0";
    } else {
        std::string digits = std::to_string(n);
        if (Decimals > 0) {
            // A value just below 1 (kept by the 1e-9 tolerance) has fewer digits than decimals.
            if (static_cast<int>(digits.size()) <= Decimals)
                digits.insert(0, static_cast<std::size_t>(Decimals + 1) - digits.size(), '0');
            digits.insert(digits.size() - static_cast<std::size_t>(Decimals), ".");
        }
        text = minus ? "-" + digits : digits;
    }

    // Exponent keeps the power that was found even when the text falls back to "0": 1e15 gives "0"
    // with Exponent 15.
    const char* prefix = PrefixFor(Exponent);
    if (prefix == nullptr)
        return "0";
    return text + prefix;
}

namespace {

const char* const kDateFormats[]
    = {"d/m/yy",     "d/m/yyyy", "dd/mm/yy",   "dd/mm/yyyy", "m/d/yy",    "m/d/yyyy",  "mm/dd/yy",
       "mm/dd/yyyy", "d mmm yy", "d mmm yyyy", "mmm d yy",   "mmm d yyy", "yyyy/mm/dd"};
const char* const kTimeFormats[] = {"h:mm:ss", "hh:mm:ss", "h:mm:ss ampm", "hh:mm:ss ampm"};

// Counts characters by skipping UTF-8 continuation bytes, so the two-byte micro sign takes one
// place in a label.
std::size_t Utf8Length(const std::string& s)
{
    std::size_t n = 0;
    for (char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++n;
    return n;
}

} // namespace

std::string DateTimeLabel(double DateTime, std::uint16_t FormatIndex)
{
    // 0x0702 selects date format 7, "mm/dd/yyyy", and time format 2, "h:mm:ss ampm".
    std::size_t dateIndex = FormatIndex >> 8;
    std::size_t timeIndex = FormatIndex & 0xFF;
    if (dateIndex >= std::size(kDateFormats))
        dateIndex = 0;
    if (timeIndex >= std::size(kTimeFormats))
        timeIndex = 0;

    const std::string date = vcl::FormatDateTime(kDateFormats[dateIndex], DateTime);
    std::string time = vcl::FormatDateTime(kTimeFormats[timeIndex], DateTime);

    // The fraction of the absolute value is the time of day: -1.25 gives 0.25, just as 1.25 does.
    double day = std::fabs(DateTime);
    day -= std::floor(day);
    double second = day * 86400;
    second -= std::floor(second);
    // 0.996 s rounds to 100 hundredths, which is 00: the seconds are not advanced.
    const int hundredths = static_cast<int>(Round(second * 100) % 100);
    std::string text(1, vcl::FormatSettings.DecimalSeparator);
    if (hundredths < 10)
        text += '0';
    text += std::to_string(hundredths);

    // The hundredths belong right after the seconds, ahead of the space before an AM/PM
    // designator: "3:04:05 PM" becomes "3:04:05.25 PM".
    std::size_t at = std::string::npos;
    for (const std::string& designator :
         {vcl::FormatSettings.TimeAMString, vcl::FormatSettings.TimePMString}) {
        // An empty designator would be found at position 0 and put the hundredths in front of the
        // hour.
        if (designator.empty())
            continue;
        const std::size_t pos = time.find(designator);
        if (pos != std::string::npos) {
            at = pos > 0 ? pos - 1 : 0;
            break;
        }
    }
    if (at == std::string::npos)
        time += text;
    else
        time.insert(at, text);
    return date + " " + time;
}

std::string AxisValueText(double Value, int Decimals)
{
    constexpr std::size_t kWidth = 7;
    if (Decimals < 0)
        Decimals = 0;
    std::string text = vcl::FloatToStrF(Value, vcl::ffFixed, 8, Decimals);
    if (Utf8Length(text) <= kWidth)
        return text;

    const char sep = vcl::FormatSettings.DecimalSeparator;
    const bool fixed = text.find_first_of("Ee") == std::string::npos;
    const std::size_t point = text.find(sep);
    const std::size_t integerPart = point == std::string::npos ? text.size() : point;
    // Digits are cut, not rounded: "123.45679" becomes "123.456". A cut that ends on the separator
    // drops it too, so "123456.78" becomes "123456".
    if (fixed && integerPart <= kWidth) {
        // Only decimals are lost.
        text.resize(kWidth);
        if (text.back() == sep)
            text.pop_back();
        return text;
    }

    if (std::isfinite(Value)) {
        // Gives up one decimal at a time until the text fits: 12345678 with 4 decimals is first
        // "12.3457M", eight characters, then "12.346M".
        for (int d = std::min(Decimals, 15); d >= 0; --d) {
            int exponent = 0;
            const std::string prefixed = FloatToPrefixStr(Value, d, exponent);
            if (prefixed == "0")
                break; // beyond the prefixes
            if (Utf8Length(prefixed) <= kWidth)
                return prefixed;
        }
    }
    for (int precision = 3; precision >= 1; --precision) {
        const std::string e = vcl::FloatToStrF(Value, vcl::ffExponent, precision, 0);
        if (Utf8Length(e) <= kWidth)
            return e;
    }
    // Returned even when it is longer than seven characters, since no shorter form is left.
    return vcl::FloatToStrF(Value, vcl::ffExponent, 1, 0);
}

namespace {

// The power of ten p with p <= x < 10p for p from 1e-5 to 1e9; 1e-6 for anything else.
double DecadeFloor(double x)
{
    static constexpr double kDecades[]
        = {1e-5, 1e-4, 1e-3, 1e-2, 1e-1, 1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
    // Comparing with the powers themselves puts 1000 in the decade of 1000 without relying on how
    // a logarithm rounds. Zero, negative numbers and NaN match no entry.
    for (double p : kDecades)
        if (p <= x && x < 10 * p)
            return p;
    return 1e-6;
}

} // namespace

bool LogRangeIsDegenerate(double LoFreq, double HiFreq)
{
    // Written as a negated >= so that NaN, which fails any ordering, counts as degenerate.
    return !(std::fabs(HiFreq - LoFreq) >= 1e-5);
}

void CalcLogAxisPositions(double LoFreq, double HiFreq, std::uint16_t Pixels, PTLogAxisPositions Positions)
{
    if (Positions == nullptr)
        return;
    if (LogRangeIsDegenerate(LoFreq, HiFreq))
        return; // also leaves them for NaN input

    const double dLo = DecadeFloor(LoFreq);
    const double dHi = DecadeFloor(HiFreq);
    Positions->a.fill(0);

    // The share of the first decade that lies above LoFreq. For 20 to 20000 over 600 pixels, first
    // is 0.699, last 0.301 and whole 3, which makes 3 decades of 200 pixels. The mark for 100 then
    // falls at column 140, and the one for 10 at -60, left of the axis.
    const double first = 1 - std::log10(LoFreq / dLo);
    const double last = std::log10(HiFreq / dHi);
    const double whole = std::log10(dHi / dLo);
    const double pixelsPerDecade = Pixels / (whole - 1 + first + last);
    const double shift = first * pixelsPerDecade;
    // Non-positive frequencies give no meaningful scale; the marks stay at 0.
    if (!std::isfinite(pixelsPerDecade) || !std::isfinite(shift))
        return;

    // The logarithm of the quotient may miss a whole number slightly, hence the rounding. It is
    // negative when HiFreq lies in a lower decade than LoFreq, and the marks then stay at 0.
    const std::int64_t decades = Round(std::log10(dHi / dLo));
    if (decades < 0)
        return;
    const std::int64_t marks = std::min<std::int64_t>(9 * (decades + 1), TLogAxisPositions::kCount);
    for (int j = 1; j <= marks; ++j)
        (*Positions)[j]
            = Round32(std::log10(LogMarkMultiple(j)) * pixelsPerDecade - pixelsPerDecade + 0.5 + shift);
}

double LogMarkMultiple(int j)
{
    // Mark 12 has i = 1 and m = 3, so it stands for 30. Rounding the power removes the error that
    // Power10's exponential leaves.
    const int i = (j - 1) / 9;
    const int m = (j - 1) % 9 + 1;
    return static_cast<double>(Round(Power10(i))) * m;
}

double LogMarkValue(double LoFreq, int j)
{
    return DecadeFloor(LoFreq) * LogMarkMultiple(j);
}

double Power10(double X)
{
    return std::exp(X * std::log(10.0));
}

double Power2(double X)
{
    return std::exp2(X);
}

void Delay(int Milliseconds)
{
    // A negative wait converted to unsigned would last for weeks.
    if (Milliseconds <= 0)
        return;
    // Sleeps of at most 10 ms between readings: no processor spins. Messages stay queued as
    // before: handling them here would run a click or a queued action inside the start-up wait.
    constexpr vcl::DWORD kSlice = 10;
    const vcl::DWORD start = vcl::GetTickCount();
    const auto wanted = static_cast<vcl::DWORD>(Milliseconds);
    for (;;) {
        // Unsigned difference: stays right when the counter wraps between the two reads.
        const auto elapsed = static_cast<vcl::DWORD>(vcl::GetTickCount() - start);
        if (elapsed >= wanted)
            return;
        vcl::Clock().Pause(std::min(wanted - elapsed, kSlice));
    }
}

void PlaceFormAtControl(vcl::TControl* Control, vcl::TForm* Form)
{
    if (Form == nullptr)
        return;
    if (Control == nullptr) {
        Form->SetPosition(vcl::poScreenCenter);
        return;
    }
    // Without this the clip rectangle could still be all zeros, and the clamping below would work
    // against an empty area.
    InitGlobalValues();
    Form->SetPosition(vcl::poDesigned);
    // Left and Top are relative to the parent, so the parent does the conversion to screen
    // coordinates.
    vcl::TPoint corner {Control->Left(), Control->Top()};
    if (Control->Parent() != nullptr)
        corner = Control->Parent()->ClientToScreen(corner);
    int left = corner.X + (Control->Width() - Form->Width()) / 2;
    int top = corner.Y + (Control->Height() - Form->Height()) / 2;
    const vcl::TRect& area = ScreenClipRect;
    if (left < area.Left)
        left = area.Left;
    else if (left + Form->Width() > area.Right)
        left = area.Right - Form->Width();
    if (top < area.Top)
        top = area.Top;
    else if (top + Form->Height() > area.Bottom)
        top = area.Bottom - Form->Height();
    Form->SetLeft(left);
    Form->SetTop(top);
}

std::uint8_t GetWindowsVersionCode()
{
    return 0;
}

double LimitUnitsGain(double v)
{
    // Zero counts as positive and becomes 1e-4, while -0.00001 becomes -1e-4: the sign survives.
    if (v >= 0 && v < 1e-4)
        v = 1e-4;
    if (v < 0 && v > -1e-4)
        v = -1e-4;
    return std::clamp(v, -1e9, 1e9);
}

} // namespace display
