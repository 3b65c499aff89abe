/*
 * Converts numbers and dates to text and back, following separators and names held in a
 * TFormatSettings; overloads without that argument use the global FormatSettings. Floats first
 * become a string of decimal digits with an exponent, and rounding, grouping and layout then work
 * on those digits rather than on the binary value. FloatToStrF() lays them out by a fixed format
 * kind, FormatFloat() by a picture string. Dates are day numbers with the time as a fraction;
 * split() turns one into a whole day and milliseconds before the calendar arithmetic. The Try
 * functions report bad input by returning false, while StrToInt() and StrToFloat() throw.
 */
#include "vcl/sysutils.h"

#include <QLocale>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vcl {

namespace {

char firstChar(const QString& s, char fallback)
{
    // The settings hold single bytes. A separator that needs more in UTF-8, such as the no-break
    // space U+00A0 with two, is replaced by the fallback.
    const QByteArray b = s.toUtf8();
    return b.size() == 1 ? b[0] : fallback;
}

char separatorIn(const QString& format, char fallback)
{
    // Takes the first character that is no letter, space or quote: "dd.MM.yyyy" gives '.'. A
    // separator outside ASCII gives the fallback.
    for (QChar c : format)
        if (!c.isLetter() && !c.isSpace() && c != u'\'')
            return c.unicode() < 128 ? char(c.unicode()) : fallback;
    return fallback;
}

} // namespace

TFormatSettings TFormatSettings::System()
{
    TFormatSettings fs;
    const QLocale l = QLocale::system();
    fs.DecimalSeparator = firstChar(l.decimalPoint(), '.');
    fs.ThousandSeparator = firstChar(l.groupSeparator(), ',');
    fs.DateSeparator = separatorIn(l.dateFormat(QLocale::ShortFormat), '/');
    fs.TimeSeparator = separatorIn(l.timeFormat(QLocale::ShortFormat), ':');
    // A locale without AM/PM texts leaves the values that fs started with.
    if (!l.amText().isEmpty())
        fs.TimeAMString = l.amText().toStdString();
    if (!l.pmText().isEmpty())
        fs.TimePMString = l.pmText().toStdString();
    for (int i = 0; i < 12; ++i) {
        fs.ShortMonthNames[std::size_t(i)] = l.monthName(i + 1, QLocale::ShortFormat).toStdString();
        fs.LongMonthNames[std::size_t(i)] = l.monthName(i + 1, QLocale::LongFormat).toStdString();
    }
    return fs;
}

// Filled during static initialisation; nothing here refreshes it when the system locale changes
// later.
TFormatSettings FormatSettings = TFormatSettings::System();

// ---------------------------------------------------------------- numbers

namespace {

// A non-negative decimal: 0.d1 d2 d3 ... times 10^exp.
struct Decimal {
    // Significant digits without a point: 123.45 is "12345" with exp 3, and 0.001 is "1" with exp
    // -2. An empty string counts as zero.
    std::string digits;
    int exp = 0;
    bool isZero() const { return digits.find_first_not_of('0') == std::string::npos; }
};

Decimal toDecimal(double a, int precision)
{
    Decimal d;
    // Zero gets exp 1, so it is laid out as one integer digit. Precision must be at least 1.
    if (a == 0) {
        d.digits = std::string(std::size_t(precision), '0');
        d.exp = 1;
        return d;
    }
    // d.ddd...e±x, written without the process locale (it would give d,ddd).
    char buf[64];
    // One digit comes before the point, hence precision - 1 after it. The last byte of buf is held
    // back for the terminator that strchr and atoi need.
    const auto res
        = std::to_chars(buf, buf + sizeof buf - 1, a, std::chars_format::scientific, precision - 1);
    *res.ptr = '\0';
    const char* e = std::strchr(buf, 'e');
    d.digits.push_back(buf[0]);
    // With precision 1 there is no point and buf + 2 already lies past the 'e', so the loop does
    // not run.
    for (const char* p = buf + 2; p < e; ++p)
        d.digits.push_back(*p);
    // Scientific notation has one digit before the point and Decimal has none, so "1.2345e+02"
    // gives exp 3.
    d.exp = std::atoi(e + 1) + 1;
    return d;
}

// Keeps n digits, rounding half away from zero on the decimal digits.
void roundAt(Decimal& d, int n)
{
    // The cut lies more than one place above the first digit, so the value cannot round up to a
    // unit there and becomes zero.
    if (n < 0) {
        d.digits = "0";
        return;
    }
    if (std::size_t(n) >= d.digits.size()) {
        d.digits.append(std::size_t(n) - d.digits.size(), '0');
        return;
    }
    // n may be 0: 0.06 to one decimal has digits "6" and exp -1, nothing is kept, and the carry
    // below makes it "1" with exp 0, which is 0.1.
    const bool up = d.digits[std::size_t(n)] >= '5';
    d.digits.resize(std::size_t(n));
    if (!up)
        return;
    // Carries through trailing nines. For 9.96 to one decimal, "99" becomes "00", then "100" with
    // exp 2, which reads as 10.0. The result is then one digit longer than n.
    int i = n - 1;
    while (i >= 0 && d.digits[std::size_t(i)] == '9')
        d.digits[std::size_t(i--)] = '0';
    if (i >= 0) {
        ++d.digits[std::size_t(i)];
    } else {
        d.digits.insert(d.digits.begin(), '1');
        ++d.exp;
    }
}

char digitAt(const Decimal& d, int pos)
{
    // Positions outside the digits read as zero. That supplies the zeros after the point in 0.001
    // and those that fill up a large integer.
    return pos >= 0 && std::size_t(pos) < d.digits.size() ? d.digits[std::size_t(pos)] : '0';
}

String group(const String& intPart, char sep)
{
    String out;
    const int n = int(intPart.size());
    for (int i = 0; i < n; ++i) {
        out.push_back(intPart[std::size_t(i)]);
        // A separator follows a digit when the count of digits still to come is a multiple of
        // three: 1234567 gets one after the 1 and one after the 4.
        const int left = n - 1 - i;
        if (left > 0 && left % 3 == 0)
            out.push_back(sep);
    }
    return out;
}

String exponentText(int e, int minDigits, bool alwaysSign)
{
    String s = e < 0 ? "-" : (alwaysSign ? "+" : "");
    String n = std::to_string(std::abs(e));
    // Pads the digits without the sign: 5 with two digits and a forced sign gives "+05".
    if (int(n.size()) < minDigits)
        n.insert(0, std::size_t(minDigits) - n.size(), '0');
    return s + n;
}

// Fixed notation with exactly `decimals` fraction digits.
String fixedText(Decimal d, int decimals, char decSep, char thousands, bool grouping)
{
    // Digits to keep are those before the point plus the decimals. For 1234.5678 with two decimals
    // that is 4 + 2, giving "1234.57". The copy in d takes the rounding, so the caller's value
    // stays as it was.
    roundAt(d, d.exp + decimals);
    String intPart;
    for (int i = 0; i < d.exp; ++i)
        intPart.push_back(digitAt(d, i));
    // A value below 1 has no integer digits, or just zeros after a carry, and still needs one "0"
    // before the point.
    const auto nz = intPart.find_first_not_of('0');
    intPart = nz == String::npos ? "0" : intPart.substr(nz);
    if (grouping)
        intPart = group(intPart, thousands);
    String s = intPart;
    if (decimals > 0) {
        s.push_back(decSep);
        for (int i = 0; i < decimals; ++i)
            s.push_back(digitAt(d, d.exp + i));
    }
    return s;
}

String specialText(double v)
{
    if (std::isnan(v))
        return "NAN";
    return v < 0 ? "-INF" : "INF";
}

} // namespace

String FloatToStrF(double Value, TFloatFormat Format, int Precision, int Digits, const TFormatSettings& fs)
{
    if (!std::isfinite(Value))
        return specialText(Value);
    // The digits are rounded to Precision first and to the decimals later. 1.005 is stored
    // slightly below that value, but at 15 digits it reads 1.00500000000000 and so becomes 1.01
    // with two decimals.
    Precision = std::clamp(Precision, 1, 18);
    // Negative zero is written without a sign.
    const bool neg = std::signbit(Value) && Value != 0;
    Decimal d = toDecimal(std::fabs(Value), Precision);
    String body;
    // The general format writes the exponent sign only when negative.
    auto exponential = [&](int minExpDigits, bool strip) {
        Decimal m = d;
        String mant;
        mant.push_back(m.digits[0]);
        String frac = m.digits.substr(1);
        // When the fraction is all zeros, the search gives npos, npos + 1 wraps to 0, and the
        // whole fraction goes, along with its separator below.
        if (strip)
            frac.erase(frac.find_last_not_of('0') + 1);
        if (!frac.empty()) {
            mant.push_back(fs.DecimalSeparator);
            mant += frac;
        }
        // The mantissa has one digit before the point, so the exponent is one less than exp:
        // 1234.5 with Precision 5 and two exponent digits gives "1.2345E+03".
        return mant + "E" + exponentText(m.exp - 1, std::clamp(minExpDigits, 0, 4), !strip);
    };
    switch (Format) {
    case ffGeneral: {
        if (Value == 0)
            return "0";
        // Plain notation while the integer part fits in Precision and the value is not too small:
        // 0.0001 has exp -3 and stays plain, 0.00001 has exp -4 and becomes "1E-5".
        if (d.exp <= Precision && d.exp >= -3) {
            String digits = d.digits;
            digits.erase(digits.find_last_not_of('0') + 1);
            // Just enough decimals for the digits left after stripping: 123.45 has 5 digits and
            // exp 3, so two. Whole numbers get none.
            const int decimals = std::max(0, int(digits.size()) - d.exp);
            body = fixedText(d, decimals, fs.DecimalSeparator, fs.ThousandSeparator, false);
        } else {
            body = exponential(Digits, true);
        }
        break;
    }
    case ffExponent:
        body = exponential(Digits, false);
        break;
    case ffFixed:
    case ffNumber:
        // More integer digits than Precision would have to be filled with invented zeros, so the
        // exponent form is used.
        if (d.exp > Precision) {
            body = exponential(Digits, false);
        } else {
            // A value that rounds to zero is written without a minus sign.
            Decimal r = d;
            roundAt(r, r.exp + std::clamp(Digits, 0, 18));
            body = fixedText(d, std::clamp(Digits, 0, 18), fs.DecimalSeparator, fs.ThousandSeparator,
                             Format == ffNumber);
            if (r.isZero())
                return body;
        }
        break;
    }
    return neg ? "-" + body : body;
}

String FloatToStrF(double Value, TFloatFormat Format, int Precision, int Digits)
{
    return FloatToStrF(Value, Format, Precision, Digits, FormatSettings);
}

String FloatToStr(double Value, const TFormatSettings& fs)
{
    // Fifteen significant digits hide binary noise: 0.1 + 0.2 comes out as "0.3".
    return FloatToStrF(Value, ffGeneral, 15, 0, fs);
}
String FloatToStr(double Value)
{
    return FloatToStr(Value, FormatSettings);
}

namespace {

std::vector<String> splitSections(const String& f)
{
    // Starts with one section, so sections[0] exists even for an empty format.
    std::vector<String> out(1);
    char quote = 0;
    for (char c : f) {
        // A ';' inside quotes does not split. The quotes stay in the text because formatSection()
        // has to see them too.
        if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == ';') {
            out.emplace_back();
            continue;
        }
        out.back().push_back(c);
    }
    return out;
}

// Formats a non-negative value by one section of the picture. The caller passes the sign as
// withMinus, so that it can be dropped when the result shows as zero.
String formatSection(const String& f, double a, bool withMinus, const TFormatSettings& fs)
{
    // Scan the picture: literals before and after the digit block, digit
    // placeholders, decimal point, thousands and exponent.
    String prefix, suffix;
    int intPlaces = 0, intZeros = 0, fracZeros = 0, fracPlaces = 0, expDigits = 0;
    bool seenDigit = false, seenPoint = false, thousands = false, scientific = false, expSign = false;
    bool firstZeroSeen = false;
    for (std::size_t i = 0; i < f.size(); ++i) {
        const char c = f[i];
        String* lit = seenDigit ? &suffix : &prefix;
        if (c == '"' || c == '\'') {
            // Without a closing quote the rest of the section is literal and the scan ends.
            const auto end = f.find(c, i + 1);
            *lit += f.substr(i + 1, end == String::npos ? String::npos : end - i - 1);
            i = end == String::npos ? f.size() : end;
            continue;
        }
        if (!scientific && (c == '0' || c == '#')) {
            seenDigit = true;
            suffix.clear();
            if (seenPoint) {
                ++fracPlaces;
                // The last '0' sets the fixed decimals: "0.0#" always shows one and a second when
                // it is not zero.
                if (c == '0')
                    fracZeros = fracPlaces;
            } else {
                ++intPlaces;
                if (c == '0')
                    firstZeroSeen = true;
                // From the first '0' on, each place is forced, '#' included: "#,##0" forces one
                // digit, "0##" three.
                if (firstZeroSeen)
                    ++intZeros;
            }
            continue;
        }
        if (!scientific && c == '.' && !seenPoint) {
            seenPoint = true;
            if (!seenDigit)
                prefix.clear(), seenDigit = true;
            continue;
        }
        if (!scientific && c == ',') {
            if (!seenPoint)
                thousands = true;
            continue;
        }
        if ((c == 'E' || c == 'e') && seenDigit && i + 1 < f.size() && (f[i + 1] == '+' || f[i + 1] == '-')) {
            scientific = true;
            expSign = f[i + 1] == '+';
            i += 2;
            while (i < f.size() && f[i] == '0') {
                ++expDigits;
                ++i;
            }
            // The loop header steps on again, so i goes back to the last character of the exponent
            // part.
            --i;
            suffix.clear();
            continue;
        }
        *lit += c;
    }
    if (!seenDigit)
        return prefix; // no placeholders: the literal text alone

    String number;
    bool zero = false;
    if (scientific) {
        const int mantInt = std::max(intPlaces, 1);
        // Asks for exactly the digits that the mantissa shows, up to 18. With "0.00E+00", 1234.5
        // gives "123" and exp 4.
        Decimal d = toDecimal(a, std::clamp(mantInt + fracPlaces, 1, 18));
        // Setting exp to mantInt places the point inside the mantissa, and the exponent takes up
        // the difference: 4 - 1 = 3 in that example, so the text is "1.23E+03".
        const int e = a == 0 ? 0 : d.exp - mantInt;
        d.exp = mantInt;
        String s = fixedText(d, fracPlaces, fs.DecimalSeparator, fs.ThousandSeparator, false);
        zero = d.isZero();
        // Drop optional fraction digits.
        if (fracPlaces > fracZeros) {
            const auto point = s.find(fs.DecimalSeparator);
            // Keeps the forced decimals and reaches further to the last non-zero digit. With
            // "0.##E+0", 1200 gives "1.20", cut to "1.2"; "1.00" is cut to "1." and then loses its
            // point.
            std::size_t keep = point + 1 + std::size_t(fracZeros);
            std::size_t last = s.find_last_not_of('0');
            if (last != String::npos && last >= keep)
                keep = last + 1;
            s.resize(keep);
            if (fracZeros == 0 && s.back() == fs.DecimalSeparator)
                s.pop_back();
        }
        number = s + "E" + exponentText(e, expDigits, expSign);
    } else {
        Decimal d = toDecimal(a, 15);
        Decimal r = d;
        // Rounds a copy to learn whether the shown number is zero, so that -0.001 under "0.00"
        // gets no minus.
        roundAt(r, r.exp + fracPlaces);
        zero = r.isZero();
        String s = fixedText(d, fracPlaces, fs.DecimalSeparator, fs.ThousandSeparator, false);
        String intPart = s.substr(0, s.find(fs.DecimalSeparator));
        String frac = fracPlaces > 0 ? s.substr(intPart.size() + 1) : String();
        // Without a forced integer digit the lone zero is dropped: 0.5 under "#.##" gives ".5".
        if (intPart == "0" && intZeros == 0)
            intPart.clear();
        // Padding comes before grouping, so that the added zeros are grouped as well.
        if (int(intPart.size()) < intZeros)
            intPart.insert(0, std::size_t(intZeros) - intPart.size(), '0');
        if (thousands && !intPart.empty())
            intPart = group(intPart, fs.ThousandSeparator);
        while (int(frac.size()) > fracZeros && !frac.empty() && frac.back() == '0')
            frac.pop_back();
        number = intPart;
        if (!frac.empty())
            number += fs.DecimalSeparator + frac;
        if (number.empty())
            number = "0";
    }
    String out = prefix + number + suffix;
    if (withMinus && !zero)
        out = "-" + out;
    return out;
}

} // namespace

String FormatFloat(const String& Format, double Value, const TFormatSettings& fs)
{
    if (!std::isfinite(Value))
        return specialText(Value);
    const auto sections = splitSections(Format);
    if (Format.empty())
        return FloatToStr(Value, fs);
    const double a = std::fabs(Value);
    // Sections are positive, negative and zero. The third applies to an exact zero; a small value
    // that rounds to zero still uses the section of its sign.
    if (Value == 0 && sections.size() >= 3 && !sections[2].empty())
        return formatSection(sections[2], a, false, fs);
    // The negative section shows the sign in its own way, so no minus is added: "0.00;(0.00)"
    // writes -1.5 as "(1.50)". When it is empty, the first section is used with a minus.
    if (Value < 0 && sections.size() >= 2 && !sections[1].empty())
        return formatSection(sections[1], a, false, fs);
    return formatSection(sections[0], a, Value < 0, fs);
}

String FormatFloat(const String& Format, double Value)
{
    return FormatFloat(Format, Value, FormatSettings);
}

String Trim(const String& S)
{
    const auto b = S.find_first_not_of(" \t\r\n");
    if (b == String::npos)
        return String();
    const auto e = S.find_last_not_of(" \t\r\n");
    return S.substr(b, e - b + 1);
}

String UpperCase(const String& S)
{
    String r = S;
    // Works byte by byte and keeps the length, which FormatDateTime() relies on. The unsigned char
    // parameter matters because toupper is undefined for negative values, which UTF-8 bytes can be
    // as plain char.
    std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return r;
}

String LowerCase(const String& S)
{
    String r = S;
    std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return r;
}

// Copies the text into the notation from_chars expects, with '.' as the point, and checks the form
// on the way. Value is written on success alone.
bool TryStrToFloat(const String& S, double& Value, const TFormatSettings& fs)
{
    const String t = Trim(S);
    if (t.empty())
        return false;
    // Only the settings' decimal separator counts as the point.
    String c;
    std::size_t i = 0;
    if (t[i] == '+' || t[i] == '-')
        c.push_back(t[i++]);
    bool digits = false, point = false;
    for (; i < t.size(); ++i) {
        const char ch = t[i];
        if (std::isdigit(static_cast<unsigned char>(ch))) {
            c.push_back(ch);
            digits = true;
        } else if (ch == fs.DecimalSeparator && !point) {
            c.push_back('.');
            point = true;
        } else
            break;
    }
    // Refuses a lone sign or point, and words such as "inf" that from_chars itself would accept.
    if (!digits)
        return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        c.push_back('e');
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-'))
            c.push_back(t[i++]);
        bool expDigits = false;
        for (; i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])); ++i) {
            c.push_back(t[i]);
            expDigits = true;
        }
        if (!expDigits)
            return false;
    }
    // Anything left over makes the text invalid, including thousands separators: "1,234.5" stops
    // at the comma when '.' is the decimal separator.
    if (i != t.size())
        return false;
    // from_chars takes a leading minus but no plus, so the plus is skipped.
    const char* begin = c.data() + (c[0] == '+' ? 1 : 0);
    double v = 0;
    const auto res = std::from_chars(begin, c.data() + c.size(), v);
    // A number too large for a double, such as 1e999, also ends here as a failure.
    if (res.ec != std::errc() || res.ptr != c.data() + c.size())
        return false;
    Value = v;
    return true;
}

bool TryStrToFloat(const String& S, double& Value)
{
    return TryStrToFloat(S, Value, FormatSettings);
}

double StrToFloat(const String& S, const TFormatSettings& fs)
{
    double v = 0;
    if (!TryStrToFloat(S, v, fs))
        throw EConvertError("'" + S + "' is not a valid floating point value");
    return v;
}

double StrToFloat(const String& S)
{
    return StrToFloat(S, FormatSettings);
}

// Accepts decimal digits or hexadecimal after '$' or "0x", with a sign in front of the prefix:
// "-$10" is -16. Value is left alone on failure.
bool TryStrToInt(const String& S, int& Value)
{
    const String t = Trim(S);
    if (t.empty())
        return false;
    std::size_t i = 0;
    bool neg = false;
    if (t[i] == '+' || t[i] == '-')
        neg = t[i++] == '-';
    int base = 10;
    if (i < t.size() && t[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < t.size() && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i >= t.size())
        return false;
    // The wider type holds 2147483648 before the sign is applied, so the lowest int can be read;
    // the range check follows the negation.
    long long v = 0;
    const auto res = std::from_chars(t.data() + i, t.data() + t.size(), v, base);
    if (res.ec != std::errc() || res.ptr != t.data() + t.size())
        return false;
    if (neg)
        v = -v;
    if (v < INT32_MIN || v > INT32_MAX)
        return false;
    Value = static_cast<int>(v);
    return true;
}

int StrToInt(const String& S)
{
    int v = 0;
    if (!TryStrToInt(S, v))
        throw EConvertError("'" + S + "' is not a valid integer value");
    return v;
}

int StrToIntDef(const String& S, int Default)
{
    int v = 0;
    return TryStrToInt(S, v) ? v : Default;
}

String IntToStr(long long Value)
{
    return std::to_string(Value);
}

// ---------------------------------------------------------------- dates

namespace {
constexpr long long msPerDay = 86400000LL;
// Day 0 is therefore 30 December 1899.
constexpr long long unixEpochDays = 25569; // 1 January 1970 as a day number

// Counts days from 1 January 1970. Years are taken to start in March, so the leap day falls at the
// end and month lengths follow one formula.
long long daysFromCivil(long long y, unsigned m, unsigned d)
{
    y -= m <= 2;
    // Blocks of 400 years have 146097 days each. The adjustment rounds negative years down, which
    // keeps yoe within 0 to 399.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1 January 1970 the shifted year is 1969: era 4, yoe 369, doy 306 and doe 135080, and
    // 584388 + 135080 - 719468 is 0.
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Inverse of daysFromCivil(), with the same March-based years and the same offset.
void civilFromDays(long long z, int& y, int& m, int& d)
{
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365, as otherwise the last days of a block would
    // land in a year too many.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the previous March-based year, so one is added back.
    y = static_cast<int>(static_cast<long long>(yoe) + era * 400 + (m <= 2));
}

void split(TDateTime dt, long long& day, long long& ms)
{
    // Rounds to whole milliseconds before separating day and time, so a value just short of
    // midnight moves to the next day in both DecodeDate() and DecodeTime().
    const long long total = std::llround(dt * double(msPerDay));
    // Rounds the day down for negative values too, which keeps ms between 0 and 86399999: -0.25
    // gives day -1 and 18:00.
    day = total >= 0 ? total / msPerDay : -((-total + msPerDay - 1) / msPerDay);
    ms = total - day * msPerDay;
}
} // namespace

TDateTime EncodeDate(int Year, int Month, int Day)
{
    if (Month < 1 || Month > 12 || Day < 1 || Day > 31)
        throw EConvertError("Invalid argument to date encode");
    return double(daysFromCivil(Year, unsigned(Month), unsigned(Day)) + unixEpochDays);
}

TDateTime EncodeTime(int Hour, int Min, int Sec, int MSec)
{
    if (Hour < 0 || Hour > 23 || Min < 0 || Min > 59 || Sec < 0 || Sec > 59 || MSec < 0 || MSec > 999)
        throw EConvertError("Invalid argument to time encode");
    // The result is the fraction of a day, so 06:00 gives 0.25 and can be added to a date. 60LL
    // makes the sum 64-bit.
    return double(((Hour * 60LL + Min) * 60 + Sec) * 1000 + MSec) / double(msPerDay);
}

void DecodeDate(TDateTime D, int& Year, int& Month, int& Day)
{
    long long day = 0, ms = 0;
    split(D, day, ms);
    civilFromDays(day - unixEpochDays, Year, Month, Day);
}

void DecodeTime(TDateTime D, int& Hour, int& Min, int& Sec, int& MSec)
{
    long long day = 0, ms = 0;
    split(D, day, ms);
    Hour = int(ms / 3600000);
    Min = int(ms / 60000 % 60);
    Sec = int(ms / 1000 % 60);
    MSec = int(ms % 1000);
}

String FormatDateTime(const String& Format, TDateTime DateTime, const TFormatSettings& fs)
{
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    DecodeDate(DateTime, y, mo, d);
    DecodeTime(DateTime, h, mi, s, ms);
    const String upper = UpperCase(Format);
    // An AM/PM marker anywhere in the format switches all its hours to the 12-hour clock, so this
    // must be known before the scan starts.
    const bool twelve = upper.find("AMPM") != String::npos || upper.find("AM/PM") != String::npos
        || upper.find("A/P") != String::npos;
    auto two = [](int v) { return (v < 10 ? "0" : "") + std::to_string(v); };
    String out;
    // Tells minutes from months for 'm'. It is set by an hour and survives ':', blanks and the
    // minutes: in "dd/mm hh:mm" the first mm is the month, the second the minutes.
    bool afterHour = false;
    for (std::size_t i = 0; i < Format.size();) {
        const char c = Format[i];
        const char lc = char(std::tolower(static_cast<unsigned char>(c)));
        std::size_t run = 1;
        while (i + run < Format.size() && std::tolower(static_cast<unsigned char>(Format[i + run])) == lc)
            ++run;
        if (c == '"' || c == '\'') {
            const auto end = Format.find(c, i + 1);
            out += Format.substr(i + 1, end == String::npos ? String::npos : end - i - 1);
            i = end == String::npos ? Format.size() : end + 1;
            continue;
        }
        // The markers are tested before single letters, as the 'm' in them would otherwise be read
        // as a month or minute. This form takes its text from the settings; the two below copy
        // theirs, with its case, from the format.
        if (upper.compare(i, 4, "AMPM") == 0) {
            out += h < 12 ? fs.TimeAMString : fs.TimePMString;
            i += 4;
            continue;
        }
        if (upper.compare(i, 5, "AM/PM") == 0) {
            String t = h < 12 ? Format.substr(i, 2) : Format.substr(i + 3, 2);
            out += t;
            i += 5;
            continue;
        }
        if (upper.compare(i, 3, "A/P") == 0) {
            out += h < 12 ? Format.substr(i, 1) : Format.substr(i + 2, 1);
            i += 3;
            continue;
        }
        switch (lc) {
        case 'd':
            out += run == 1 ? std::to_string(d) : two(d);
            break;
        case 'm':
            if (afterHour) {
                out += run == 1 ? std::to_string(mi) : two(mi);
            } else if (run == 1) {
                out += std::to_string(mo);
            } else if (run == 2) {
                out += two(mo);
            } else {
                out += run == 3 ? fs.ShortMonthNames[std::size_t(mo - 1)]
                                : fs.LongMonthNames[std::size_t(mo - 1)];
            }
            break;
        case 'y':
            // One or two letters give the year within the century, so 2024 becomes "24"; longer
            // runs give the full year.
            out += run <= 2 ? two(y % 100) : std::to_string(y);
            break;
        case 'h': {
            int hh = h;
            if (twelve) {
                hh = h % 12;
                // Hours 0 and 12 both show as 12 on the 12-hour clock, and 13 shows as 1.
                if (hh == 0)
                    hh = 12;
            }
            out += run == 1 ? std::to_string(hh) : two(hh);
            break;
        }
        case 'n':
            out += run == 1 ? std::to_string(mi) : two(mi);
            break;
        case 's':
            out += run == 1 ? std::to_string(s) : two(s);
            break;
        case 'z':
            if (run >= 3) {
                const String t = std::to_string(ms);
                // Three or more letters pad to three digits, so 7 ms gives "007" and reads
                // correctly after a decimal point.
                out += String(3 - t.size(), '0') + t;
            } else {
                out += std::to_string(ms);
            }
            break;
        case '/':
            out.append(run, fs.DateSeparator);
            break;
        case ':':
            out.append(run, fs.TimeSeparator);
            break;
        default:
            out.append(run, c);
            break;
        }
        if (lc == 'h')
            afterHour = true;
        else if (lc != ':' && lc != ' ' && !(lc == 'm' && afterHour))
            afterHour = false;
        i += run;
    }
    return out;
}

String FormatDateTime(const String& Format, TDateTime DateTime)
{
    return FormatDateTime(Format, DateTime, FormatSettings);
}

} // namespace vcl
