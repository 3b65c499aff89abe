/*
 * Checks number and date formatting, text parsing, ini files, string lists and the replaceable
 * system services. The conversion tests run tables of inputs through one function, with explicit
 * format settings so that the machine's locale has no say. The ini tests share a fixture that
 * gives each one a directory of its own, and they compare both the values read back and the raw
 * bytes on disk. The service tests install a fake through a setter, call the ordinary API
 * functions, and then pass nullptr to bring back the real service before the fake goes out of
 * scope.
 */
#include "vcl/classes.h"
#include "vcl/graphics.h"
#include "vcl/inifiles.h"
#include "vcl/sysutils.h"
#include "vcl/winapi.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

using namespace vcl;

namespace {
// Starts from the default settings and changes just what the tests below use. The month arrays
// count from zero, so index 8 is September; the lower-case names show that the text comes from
// here.
TFormatSettings dutch()
{
    TFormatSettings fs;
    fs.DecimalSeparator = ',';
    fs.ThousandSeparator = '.';
    fs.DateSeparator = '-';
    fs.ShortMonthNames[8] = "sep";
    fs.LongMonthNames[8] = "september";
    return fs;
}
} // namespace

TEST(Rtl, FloatToStrFTable)
{
    const TFormatSettings en = TFormatSettings::Invariant();
    struct Case {
        double v;
        TFloatFormat f;
        int p, d;
        const char* expected;
    };
    // Halves round away from zero (2.5 to 3, -2.5 to -3), and a value that rounds to zero loses
    // its sign. ffFixed turns to exponent form when the integer part needs more digits than the
    // precision: 1e20 has 21 against 15. In ffExponent p counts all significant digits and d is
    // the least number of exponent digits, so 12.5 with 4 and 2 gives 1.250E+01. ffGeneral keeps
    // 0.0001 plain but writes 0.000012345 as 1.2345E-5.
    const Case cases[] = {
        {1234.5678, ffFixed, 15, 2, "1234.57"},
        {2.5, ffFixed, 15, 0, "3"},
        {-2.5, ffFixed, 15, 0, "-3"},
        {-0.001, ffFixed, 15, 2, "0.00"},
        {999.4, ffFixed, 18, 3, "999.400"},
        {0.9996, ffFixed, 18, 3, "1.000"},
        {999.9994, ffFixed, 18, 3, "999.999"},
        {0.5, ffFixed, 15, 3, "0.500"},
        {1234567.891, ffNumber, 15, 2, "1,234,567.89"},
        {-999.5, ffNumber, 15, 0, "-1,000"},
        {1e20, ffFixed, 15, 2, "1.00000000000000E+20"},
        {12.5, ffExponent, 4, 2, "1.250E+01"},
        {-0.000123, ffExponent, 3, 0, "-1.23E-4"},
        {0.1, ffGeneral, 15, 0, "0.1"},
        {100, ffGeneral, 15, 0, "100"},
        {1.0 / 3, ffGeneral, 15, 0, "0.333333333333333"},
        {0.0001, ffGeneral, 15, 0, "0.0001"},
        {0.000012345, ffGeneral, 15, 0, "1.2345E-5"},
        {1e20, ffGeneral, 15, 0, "1E20"},
        {123456, ffGeneral, 3, 0, "1.23E5"},
        {0, ffGeneral, 15, 0, "0"},
        {std::numeric_limits<double>::quiet_NaN(), ffFixed, 15, 2, "NAN"},
        {-std::numeric_limits<double>::infinity(), ffGeneral, 15, 0, "-INF"},
    };
    for (const auto& k : cases)
        EXPECT_EQ(FloatToStrF(k.v, k.f, k.p, k.d, en), k.expected) << k.v << " format " << k.f;
    EXPECT_EQ(FloatToStrF(1234.5, ffNumber, 15, 1, dutch()), "1.234,5");
    EXPECT_EQ(FloatToStr(-1.5, en), "-1.5");
}

TEST(Rtl, FormatFloatTable)
{
    const TFormatSettings en = TFormatSettings::Invariant();
    struct Case {
        const char* format;
        double v;
        const char* expected;
    };
    // A 0 forces a digit and a # shows it when needed, so 0.5 under #.## has no leading zero. The
    // double nearest to 0.285 lies slightly below it, yet 0.29 is expected: rounding must work on
    // the decimal digits, not on the exact binary value. With sections split by semicolons, the
    // second one supplies its own sign marks, so -1.5 becomes (1.50) without a minus.
    const Case cases[] = {
        {"0.000", 1.23456, "1.235"},
        {"#,##0.00", 1234567.891, "1,234,567.89"},
        {"#,##0.00", 12.5, "12.50"},
        {"0.###", 1.5, "1.5"},
        {"0.###", 2, "2"},
        {"#.##", 0.5, ".5"},
        {"0", 2.5, "3"},
        {"0", -2.5, "-3"},
        {"0.00", 0.285, "0.29"},
        {"0.00", -0.001, "0.00"},
        {"00000", 42, "00042"},
        {"0.00;(0.00);zero", -1.5, "(1.50)"},
        {"0.00;(0.00);zero", 0, "zero"},
        {"0.00;(0.00);zero", 2, "2.00"},
        {"0.00E+00", 12345, "1.23E+04"},
        {"0.0E-0", 0.00125, "1.3E-3"},
        {"\"Value: \"0.0\" V\"", 3.14159, "Value: 3.1 V"},
        {"", 0.25, "0.25"},
    };
    for (const auto& k : cases)
        EXPECT_EQ(FormatFloat(k.format, k.v, en), k.expected) << k.format << " " << k.v;
    EXPECT_EQ(FormatFloat("0.00", 3.14159, dutch()), "3,14");
}

TEST(Rtl, StringToNumberConversions)
{
    const TFormatSettings en = TFormatSettings::Invariant();
    EXPECT_DOUBLE_EQ(StrToFloat("1.5", en), 1.5);
    EXPECT_DOUBLE_EQ(StrToFloat(" -2e3 ", en), -2000);
    EXPECT_DOUBLE_EQ(StrToFloat("+.5", en), 0.5);
    EXPECT_DOUBLE_EQ(StrToFloat("1,5", dutch()), 1.5);
    // "1,5" is refused here because the decimal separator is a point, though the same text was
    // accepted above under the Dutch settings.
    for (const char* bad : {"", "abc", "1,5", "1.5.2", "1e", "--1", "1.5x"}) {
        // Caught by hand because the message is checked as well as the type; ADD_FAILURE is
        // reached when nothing was thrown.
        try {
            StrToFloat(bad, en);
            ADD_FAILURE() << "accepted '" << bad << "'";
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.Message(), String("'") + bad + "' is not a valid floating point value");
        }
    }
    EXPECT_EQ(StrToInt("42"), 42);
    EXPECT_EQ(StrToInt(" -7 "), -7);
    // A leading $ marks a hexadecimal number.
    EXPECT_EQ(StrToInt("$FF"), 255);
    EXPECT_THROW(StrToInt("12a"), EConvertError);
    // Beyond the 32-bit maximum of 2147483647, so it must throw and not wrap to some other number.
    EXPECT_THROW(StrToInt("99999999999"), EConvertError);
    EXPECT_EQ(StrToIntDef("x", -1), -1);
}

TEST(Rtl, FormatDateTimeNamedFormats)
{
    const TFormatSettings en = TFormatSettings::Invariant();
    // A TDateTime holds days in its whole part and the time as a fraction of a day, which is why
    // date and time can be added.
    const TDateTime t = EncodeDate(1996, 9, 25) + EncodeTime(23, 58, 43, 250);
    struct Case {
        const char* format;
        const char* expected;
    };
    // mm means minutes when it follows an hour field and the month otherwise: h:mm:ss gives 58 but
    // dd/mm/yyyy gives 09. An ampm field switches the hours to the 12-hour clock, so 23 becomes
    // 11.
    const Case cases[] = {
        {"d/m/yy", "25/9/96"},           {"dd/mm/yyyy", "25/09/1996"}, {"m/d/yyyy", "9/25/1996"},
        {"mm/dd/yy", "09/25/96"},        {"d mmm yy", "25 Sep 96"},    {"mmm d yyy", "Sep 25 1996"},
        {"yyyy/mm/dd", "1996/09/25"},    {"h:mm:ss", "23:58:43"},      {"hh:mm:ss ampm", "11:58:43 PM"},
        {"h:nn:ss.zzz", "23:58:43.250"},
    };
    for (const auto& k : cases)
        EXPECT_EQ(FormatDateTime(k.format, t, en), k.expected) << k.format;
    // Hour zero is the edge case of the 12-hour clock: it shows as 12 with AM and as 00 without.
    const TDateTime early = EncodeDate(2001, 1, 2) + EncodeTime(0, 5, 7, 0);
    EXPECT_EQ(FormatDateTime("h:mm:ss ampm", early, en), "12:05:07 AM");
    EXPECT_EQ(FormatDateTime("hh:mm:ss", early, en), "00:05:07");
    EXPECT_EQ(FormatDateTime("d mmm yyyy", t, dutch()), "25 sep 1996");
    // The slash in the format stands for the date separator of the settings, so a hyphen comes
    // out.
    EXPECT_EQ(FormatDateTime("dd/mm/yy", t, dutch()), "25-09-96");
    int y, m, d;
    DecodeDate(EncodeDate(1899, 12, 30), y, m, d);
    EXPECT_EQ(EncodeDate(1899, 12, 30), 0.0);
    // Packs the three fields into one number so that a single comparison checks them: 1899 * 10000
    // + 12 * 100 + 30. This date is day zero of TDateTime.
    EXPECT_EQ(y * 10000 + m * 100 + d, 18991230);
}

// Gives each test an ini path in a directory named after the process id, so that test processes
// running side by side do not share files. SetUp also removes a file left by an earlier run, and
// TearDown deletes the whole directory.
class IniFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = std::filesystem::path(::testing::TempDir()) / ("vcl_ini_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "memo.ini").string();
        std::filesystem::remove(path_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // Opened in binary mode so that the line endings reach the comparison unchanged.
    String contents() const
    {
        std::ifstream f(path_, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    std::filesystem::path dir_;
    String path_;
};

TEST_F(IniFileTest, RoundTripKeepsKeysWithSpacesAndIgnoresCase)
{
    {
        // The inner scope destroys this object before the file is opened again, so what is read
        // back comes from disk.
        TIniFile ini(path_);
        ini.WriteString("Comment 1", "Line 1", ".Hello world");
        ini.WriteInteger("Comment 1", "Font size", 8);
        ini.WriteBool("Comment 1", "Draw indicator", true);
        ini.WriteFloat("Comment 1", "Ratio", 0.25);
        ini.WriteInteger("Sizes", "Previous width", 640);
        ini.WriteInteger("comment 1", "FONT SIZE", 10); // same key, other spelling
    }
    TIniFile back(path_);
    EXPECT_EQ(back.ReadString("COMMENT 1", "line 1", ""), ".Hello world");
    EXPECT_EQ(back.ReadInteger("Comment 1", "Font size", 0), 10);
    EXPECT_TRUE(back.ReadBool("Comment 1", "Draw indicator", false));
    EXPECT_DOUBLE_EQ(back.ReadFloat("Comment 1", "Ratio", 0), 0.25);
    EXPECT_EQ(back.ReadInteger("sizes", "previous width", 0), 640);
    // The later write with other spelling replaced the value in place: Font size keeps its first
    // spelling and position, and no second section appears. Lines end in CR LF and true is stored
    // as 1.
    EXPECT_EQ(contents(),
              "[Comment 1]\r\nLine 1=.Hello world\r\nFont size=10\r\nDraw indicator=1\r\nRatio=0.25\r\n"
              "[Sizes]\r\nPrevious width=640\r\n");
    TStringList keys;
    back.ReadSection("comment 1", &keys);
    EXPECT_EQ(keys.Text(), "Line 1\nFont size\nDraw indicator\nRatio\n");
}

TEST_F(IniFileTest, DefaultsForWhatIsMissingOrUnreadable)
{
    {
        std::ofstream f(path_);
        f << "[A]\nNumber=twelve\nQuoted=\"  padded  \"\n";
    }
    TIniFile ini(path_);
    EXPECT_EQ(ini.ReadString("Nope", "Key", "dflt"), "dflt");
    EXPECT_EQ(ini.ReadString("A", "Missing", "dflt"), "dflt");
    // The key exists but its text is no number, so the default is returned, just as for a missing
    // key, and nothing is thrown.
    EXPECT_EQ(ini.ReadInteger("A", "Number", 7), 7);
    EXPECT_EQ(ini.ReadFloat("A", "Number", 1.5), 1.5);
    EXPECT_FALSE(ini.ReadBool("A", "Missing", false));
    // The surrounding quotes are removed and protect the blanks inside them.
    EXPECT_EQ(ini.ReadString("A", "Quoted", ""), "  padded  ");
    TIniFile none((dir_ / "absent.ini").string());
    EXPECT_EQ(none.ReadInteger("X", "Y", 3), 3);
}

TEST_F(IniFileTest, EraseSectionKeepsEverythingElse)
{
    {
        std::ofstream f(path_);
        // Mixes what an edit must preserve: a leading comment, a blank line, blanks around the
        // equals sign and one at a line's end.
        f << "; settings of the display\n[Keep]\nA=1\n\n[Memo1]\nLine 1=.x\nLine 2=.y\n[Other]\nB = two "
             "words \n";
    }
    TIniFile ini(path_);
    EXPECT_TRUE(ini.SectionExists("memo1"));
    ini.EraseSection("MEMO1");
    EXPECT_FALSE(ini.SectionExists("Memo1"));
    // Reading trims the blanks around key and value, while the file below keeps them as they were.
    EXPECT_EQ(ini.ReadString("Other", "b", ""), "two words");
    // Rewriting turns the bare LF line ends into CR LF. The blank line above [Memo1] belongs to
    // the section before it and therefore stays.
    EXPECT_EQ(contents(), "; settings of the display\r\n[Keep]\r\nA=1\r\n\r\n[Other]\r\nB = two words \r\n");
    ini.DeleteKey("keep", "a");
    EXPECT_FALSE(ini.ValueExists("Keep", "A"));
    TStringList sections;
    ini.ReadSections(&sections);
    // Keep lost its last key but is still listed, since DeleteKey leaves the section header in
    // place.
    EXPECT_EQ(sections.Text(), "Keep\nOther\n");
}

TEST_F(IniFileTest, RefusesWhatTheFormatCannotHold)
{
    TIniFile ini(path_);
    // Written out, this would be the line a=b=v, which reads back as key a with value b=v. A line
    // break in a value or a ] in a section name would break the structure in the same way.
    EXPECT_THROW(ini.WriteString("S", "a=b", "v"), EIniFileException);
    EXPECT_THROW(ini.WriteString("S", "k", "two\nlines"), EIniFileException);
    EXPECT_THROW(ini.WriteString("S]", "k", "v"), EIniFileException);
    EXPECT_THROW(ini.WriteString("", "k", "v"), EIniFileException);
    // The parent directories do not exist. Constructing the object is allowed; the write is what
    // must throw.
    TIniFile unwritable((dir_ / "no" / "such" / "dir.ini").string());
    EXPECT_THROW(unwritable.WriteString("S", "k", "v"), EIniFileException);
}

TEST(Rtl, StringListNotifiesOncePerChangeOrBatch)
{
    TStringList l;
    int changes = 0;
    l.OnChange = [&](TObject*) { ++changes; };
    l.Add("a");
    l.Add("b");
    EXPECT_EQ(changes, 2);
    l.BeginUpdate();
    l.Add("c");
    l.Delete(0);
    // The Add and the Delete inside the batch are reported together here, taking the count from 2
    // to 3.
    l.EndUpdate();
    EXPECT_EQ(changes, 3);
    // Both CR LF and LF end a line, and replacing the whole text counts as one change.
    l.SetText("x\r\ny\nz");
    EXPECT_EQ(l.Count(), 3);
    EXPECT_EQ(l[2], "z");
    EXPECT_EQ(changes, 4);
    EXPECT_THROW(l.Strings(3), std::out_of_range);
}

namespace {
// The field is read on every call, so a test moves time by assigning to it while the clock stays
// installed.
struct FakeClock : ClockSeam {
    DWORD now = 0;
    DWORD TickCount() const override { return now; }
};
struct FakeRegion : RegionSeam {
    int code = 31;
    int CountryCode() const override { return code; }
};
struct FakePointer : PointerSeam {
    TPoint p {};
    TPoint Pos() const override { return p; }
    void SetPos(TPoint np) override { p = np; }
    TRect ClipRect() const override { return Rect(0, 0, 1024, 768); }
};
struct FakeScreen : ScreenMetricsSeam {
    int ppi = 96;
    int Width() const override { return 1024; }
    int Height() const override { return 768; }
    int PixelsPerInch() const override { return ppi; }
    int BitsPerPixel() const override { return 16; }
};
} // namespace

TEST(Seams, ClockPointerScreenAndRegionCanBeReplaced)
{
    FakeClock clock;
    clock.now = 0xFFFFFFF0u;
    // The seam gets the address of a local object, so it must be reset before this function ends,
    // or later tests would call through a dangling pointer.
    SetClock(&clock);
    EXPECT_EQ(GetTickCount(), 0xFFFFFFF0u);
    clock.now += 0x20; // wraps like the 32-bit counter
    // 0xFFFFFFF0 + 0x20 passes 2^32 and leaves 0x10.
    EXPECT_EQ(GetTickCount(), 0x10u);
    // Without a replacement the counter is the real one again: it counts milliseconds.
    // Judged against the steady clock read around it, so that however long a loaded machine
    // makes the sleep, milliseconds of another unit show.
    SetClock(nullptr);
    const auto before = std::chrono::steady_clock::now();
    const DWORD a = GetTickCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const DWORD elapsed = GetTickCount() - a;
    const auto around
        = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
    EXPECT_GE(elapsed, 30u);
    // The steady clock readings enclose both tick readings, and ceil rounds their distance up. The
    // extra 1 covers a counter that steps just after the first reading and again just before the
    // second.
    EXPECT_LE(elapsed, static_cast<DWORD>(around.count()) + 1);

    FakePointer pointer;
    SetPointer(&pointer);
    SetCursorPos(10, 20);
    TPoint p;
    ASSERT_TRUE(GetCursorPos(&p));
    EXPECT_EQ(p, Point(10, 20));
    TRect clip;
    ASSERT_TRUE(GetClipCursor(&clip));
    EXPECT_EQ(clip, Rect(0, 0, 1024, 768));
    SetPointer(nullptr);

    FakeScreen screen;
    SetScreenSeam(&screen);
    TFont f;
    f.SetSize(8);
    // The height is the negated size in pixels, 8 * 96 / 72 = 10.67, rounded to 11.
    EXPECT_EQ(f.Height(), -11);
    screen.ppi = 120;
    // No setter ran on the font in between, so the height follows the resolution at the time of
    // the call: 8 * 120 / 72 = 13.33, rounded to 13.
    EXPECT_EQ(f.Height(), -13);
    EXPECT_EQ(ScreenSeam().BitsPerPixel(), 16);
    SetScreenSeam(nullptr);

    FakeRegion region;
    SetRegion(&region);
    // The default passed is 1, so 31 proves that the value came from the region seam.
    EXPECT_EQ(GetProfileString("intl", "iCountry", "1"), "31");
    region.code = 32;
    EXPECT_EQ(GetProfileInt("INTL", "ICOUNTRY", 1), 32);
    // A key the region does not supply falls back to the caller's default.
    EXPECT_EQ(GetProfileString("intl", "sLanguage", "ENU"), "ENU");
    SetRegion(nullptr);
    EXPECT_GE(Region().CountryCode(), 1);
}

TEST(Seams, CountryCodesOfTerritories)
{
    struct Case {
        const char* iso;
        int code;
    };
    // Case does not matter in the code, and an unknown territory gives 0.
    const Case cases[] = {{"NL", 31}, {"be", 32}, {"DE", 49}, {"US", 1}, {"GB", 44}, {"XX", 0}, {"", 0}};
    for (const auto& k : cases)
        EXPECT_EQ(CountryCodeForIsoName(k.iso), k.code) << k.iso;
}

TEST(Seams, MessageBeepIsCounted)
{
    // The counter outlives a single test, so the check uses the difference and not an absolute
    // value.
    const int before = MessageBeepCount();
    EXPECT_TRUE(MessageBeep(MB_OK));
    EXPECT_EQ(MessageBeepCount(), before + 1);
}
