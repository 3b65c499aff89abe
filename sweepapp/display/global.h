// Common ground of the display components: shared enumerations, the log-axis mark table,
// gain limits, the basic colour table, values read from the screen once, and the small
// routines several components (and the application) need.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "vcl/graphics.h"
#include "vcl/types.h"

namespace vcl {
class TControl;
class TForm;
} // namespace vcl

namespace display {

// The order of the values is their ordinal; other code stores and compares them as numbers.
enum TAxisType : std::uint8_t { atLin, atLog };
enum TSpectrumAxisType : std::uint8_t { atLinear, atLogarithmic, atOctaves, atThirdOctaves };
enum TDisplayMode : std::uint8_t { dmYt, dmXY };
enum TInvertType : std::uint8_t { itInvertOff, itInvertOn };
enum TDeviceType : std::uint8_t { dtNone, dtScope, dtVolt, dtTrans, dtSpectrum, dtGenerator };
enum THorAxisFormat : std::uint8_t { afSampleTime, afRealTime };
enum TTrigKind : std::uint8_t {
    tkRising,
    tkFalling,
    tkInWindow,
    tkOutWindow,
    tkTVLine,
    tkTVFieldOdd,
    tkTVFieldEven,
    tkNet,
    tkNthPulse,
    tkPulseLargerM,
    tkPulseSmallerM,
    tkGlitch
};

// Pixel column of each of the 70 marks of a logarithmic axis, indexed 1..70.
// Mark j = 9i + m stands for m * 10^i times the decade floor of the low frequency.
struct TLogAxisPositions {
    static constexpr int kCount = 70;
    std::array<std::int32_t, kCount> a {};

    std::int32_t& operator[](int j) { return a.at(static_cast<std::size_t>(check(j) - 1)); }
    std::int32_t operator[](int j) const { return a.at(static_cast<std::size_t>(check(j) - 1)); }

private:
    static int check(int j)
    {
        if (j < 1 || j > kCount)
            throw std::out_of_range("log axis mark index out of range");
        return j;
    }
};
using PTLogAxisPositions = TLogAxisPositions*;

// Gain limits shared by the vertical and horizontal axes.
inline constexpr double MaxGainLimit = 4.0;
inline constexpr double MinGainLimit = 0.25;
// An axis's units gain: at least 1e-4 away from zero on its own side, and within +-1e9.
double LimitUnitsGain(double v);

// 16 colours (0x00BBGGRR); indices into it travel between the memo colour dialog and its users.
// Entry 1 is 0x0000B0 on purpose, not the usual maroon.
inline constexpr std::array<vcl::TColor, 16> BasicColors
    = {0x000000, 0x0000B0, 0x008000, 0x008080, 0x800000, 0x800080, 0x808000, 0xC0C0C0,
       0x808080, 0x0000FF, 0x00FF00, 0x00FFFF, 0xFF0000, 0xFF00FF, 0xFFFF00, 0xFFFFFF};

// The prefix for 10^-6 (MICRO SIGN, U+00B5), in UTF-8.
inline constexpr const char* MicroSign = "\u00B5";

// Values taken from the screen once, before the first component needs them (see
// InitGlobalValues). Tests may overwrite them after that.
// The rectangle the mouse pointer may move in (screen pixels, Right and Bottom exclusive),
// used as the usable screen area.
extern vcl::TRect ScreenClipRect;
// Entry k (1..72): the font size that gives k points on a 96-dpi screen, at least 1.
extern std::array<std::uint16_t, 73> ScaledFontSize;
// Reads the values above the first time it is called; later calls do nothing.
void InitGlobalValues();
// Reads them again from the screen and pointer seams (InitGlobalValues uses it once).
void ReadGlobalValues();

// Rounds to the nearest integer, halves to the even neighbour (2.5 -> 2, 3.5 -> 4).
// Values beyond the 64-bit range saturate; NaN gives 0.
std::int64_t Round(double x);
// Round() saturated to the 32-bit range, for pixel positions.
std::int32_t Round32(double x);

// Value as text with an SI prefix ("250.00µ", "-1.23k"); Exponent receives the power of ten
// of the prefix. A value that does not fit the prefix range (or is not finite) gives "0".
std::string FloatToPrefixStr(double Value, int Decimals, int& Exponent);

// Label of a real-time axis: date text, a space, time text with the hundredths of the second.
// FormatIndex: date format (0..12) in the high byte, time format (0..3) in the low byte;
// an index outside those ranges uses format 0.
std::string DateTimeLabel(double DateTime, std::uint16_t FormatIndex);

// Text of an axis label: the value in fixed notation with Decimals decimals, at most seven
// characters. Cutting only ever drops decimals; a value whose integer part does not fit is
// written with an SI prefix (or, beyond the prefixes, in exponent form) instead.
std::string AxisValueText(double Value, int Decimals);

// Fills Positions with the pixel columns of the 1..9 x 10^k marks between LoFreq and HiFreq
// laid over Pixels columns. Leaves Positions untouched when the two frequencies are (nearly)
// equal.
void CalcLogAxisPositions(double LoFreq, double HiFreq, std::uint16_t Pixels, PTLogAxisPositions Positions);
// What mark j (1..70) of a log axis from LoFreq stands for: m x 10^i times the decade floor of
// LoFreq, with j = 9i + m. The multiple alone is an exact integer. A mark's value comes from its
// own number, never from counting the marks that happen to fall inside an axis.
double LogMarkMultiple(int j);
double LogMarkValue(double LoFreq, int j);
// True for the ranges CalcLogAxisPositions leaves the positions alone for: ends closer than
// 1e-5 (Fmin = Fmax) or not numbers. Their users clear the marks themselves.
bool LogRangeIsDegenerate(double LoFreq, double HiFreq);

double Power10(double X);
double Power2(double X);

// Waits until the millisecond tick count has advanced by Milliseconds, sleeping in slices of at
// most 10 ms between readings (no busy loop); processes no messages. Correct across the 32-bit
// wrap of the counter.
void Delay(int Milliseconds);

// Centres Form on Control, kept inside ScreenClipRect; with no control the form is centred on
// the screen when shown.
void PlaceFormAtControl(vcl::TControl* Control, vcl::TForm* Form);

// Windows version code for the components that ask; no Windows runs here, so it is always the
// code for an unknown platform.
std::uint8_t GetWindowsVersionCode();

} // namespace display
