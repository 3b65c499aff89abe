// Number and date formatting and parsing of the run-time library.
#pragma once

#include "vcl/types.h"

#include <array>
#include <stdexcept>

namespace vcl {

class Exception : public std::runtime_error {
public:
    explicit Exception(const String& message) : std::runtime_error(message) { }
    String Message() const { return what(); }
};
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// Locale-dependent separators and names. The global FormatSettings starts
// from the system locale; code and tests may change its fields.
struct TFormatSettings {
    char DecimalSeparator = '.';
    char ThousandSeparator = ',';
    char DateSeparator = '/';
    char TimeSeparator = ':';
    String TimeAMString = "AM";
    String TimePMString = "PM";
    std::array<String, 12> ShortMonthNames {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::array<String, 12> LongMonthNames {"January",   "February", "March",    "April",
                                           "May",       "June",     "July",     "August",
                                           "September", "October",  "November", "December"};
    // Settings of the system locale.
    static TFormatSettings System();
    // Fixed English settings with the point as decimal separator.
    static TFormatSettings Invariant() { return TFormatSettings {}; }
};

extern TFormatSettings FormatSettings;

enum TFloatFormat { ffGeneral, ffExponent, ffFixed, ffNumber };

// Precision: significant digits (1..18); Digits: decimals for ffFixed and
// ffNumber, minimum exponent digits (0..4) for ffGeneral and ffExponent.
String FloatToStrF(double Value, TFloatFormat Format, int Precision, int Digits);
String FloatToStrF(double Value, TFloatFormat Format, int Precision, int Digits, const TFormatSettings& fs);
String FloatToStr(double Value);
String FloatToStr(double Value, const TFormatSettings& fs);
// Picture formats: 0 digit, # optional digit, . decimal point, , thousands,
// E+ E- e+ e- exponent, "..." '...' literals, up to three sections
// (positive;negative;zero). Halves round away from zero.
String FormatFloat(const String& Format, double Value);
String FormatFloat(const String& Format, double Value, const TFormatSettings& fs);
// Throws EConvertError for text that is not a number.
double StrToFloat(const String& S);
double StrToFloat(const String& S, const TFormatSettings& fs);
bool TryStrToFloat(const String& S, double& Value);
bool TryStrToFloat(const String& S, double& Value, const TFormatSettings& fs);
int StrToInt(const String& S);
int StrToIntDef(const String& S, int Default);
bool TryStrToInt(const String& S, int& Value);
String IntToStr(long long Value);
String Trim(const String& S);
String UpperCase(const String& S);
String LowerCase(const String& S);

// Days since 30 December 1899, the time of day as the fraction.
using TDateTime = double;
TDateTime EncodeDate(int Year, int Month, int Day);
TDateTime EncodeTime(int Hour, int Min, int Sec, int MSec);
void DecodeDate(TDateTime D, int& Year, int& Month, int& Day);
void DecodeTime(TDateTime D, int& Hour, int& Min, int& Sec, int& MSec);
// Supports d dd m mm mmm mmmm yy yyy yyyy h hh n nn s ss z zzz, m/mm as
// minutes right after h/hh, ampm and am/pm (12-hour clock with the locale's
// designators), / and : as the locale's separators, "..." and '...' literals.
String FormatDateTime(const String& Format, TDateTime DateTime);
String FormatDateTime(const String& Format, TDateTime DateTime, const TFormatSettings& fs);

} // namespace vcl
