/*
 * Answers clock, pointer, screen and region queries through replaceable objects, whose base
 * classes ask Qt or the standard library. The free functions fetch the current object through its
 * accessor, which returns the installed replacement or, when the pointer is null, the built-in
 * instance. Screen queries fall back to fixed values when no GUI application or screen exists, so
 * they also work in console programs. The beep counter and the registered message ids are kept
 * here too and last for the life of the process.
 */
#include "vcl/winapi.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QLocale>
#include <QScreen>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace vcl {

namespace {
ClockSeam systemClock;
PointerSeam systemPointer;
ScreenMetricsSeam systemScreen;
RegionSeam systemRegion;
// Only the clock pointer is atomic. The other three are plain pointers, so installing a
// replacement must not overlap with use on another thread. None of them owns its object, which
// must outlive its installation.
std::atomic<ClockSeam*> clockSeam {nullptr};
PointerSeam* pointerSeam = nullptr;
ScreenMetricsSeam* screenSeam = nullptr;
RegionSeam* regionSeam = nullptr;
std::atomic<int> beeps {0};

// The cast yields null both without an application object and with a bare QCoreApplication, so
// Qt's GUI screen list is consulted only when a GUI application exists. Callers must handle null.
QScreen* primaryScreen()
{
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::primaryScreen()
                                                                        : nullptr;
}
} // namespace

// ---- clock
DWORD ClockSeam::TickCount() const
{
    using namespace std::chrono;
    // Set on the first call, so ticks count from then and not from program start; the first result
    // is about 1000.
    static const auto start = steady_clock::now();
    // Start well above zero so that code comparing tick values sees a
    // realistic counter; the value wraps at 2^32 like a 32-bit tick counter.
    const auto ms = duration_cast<milliseconds>(steady_clock::now() - start).count();
    // The narrowing cast keeps the low 32 bits, which gives the wrap after about 49.7 days.
    // Unsigned subtraction still measures across it: 5 - 4294967290 is 11 as a DWORD.
    return static_cast<DWORD>(static_cast<std::uint64_t>(ms) + 1000u);
}
void ClockSeam::Pause(DWORD Milliseconds) const
{
    std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds));
}

ClockSeam& Clock()
{
    // Loaded once, so the null test and the dereference see the same pointer even if SetClock runs
    // in between.
    ClockSeam* c = clockSeam.load();
    return c ? *c : systemClock;
}
void SetClock(ClockSeam* clock)
{
    clockSeam.store(clock);
}
DWORD GetTickCount()
{
    return Clock().TickCount();
}

// ---- pointer
TPoint PointerSeam::Pos() const
{
    const QPoint p = QCursor::pos();
    return TPoint {p.x(), p.y()};
}
void PointerSeam::SetPos(TPoint p)
{
    QCursor::setPos(p.X, p.Y);
}
TRect PointerSeam::ClipRect() const
{
    if (QScreen* s = primaryScreen()) {
        const QRect g = s->virtualGeometry();
        // QRect::right() is left + width - 1, so the exclusive edges are computed from the size:
        // left 0 and width 1920 give Right 1920, not 1919. The virtual geometry spans several
        // monitors, and left or top can be negative.
        return TRect {g.left(), g.top(), g.left() + g.width(), g.top() + g.height()};
    }
    // Goes through the screen seam, so replaced metrics also shape this fallback; the built-in
    // ones give 1920 by 1080 here.
    return TRect {0, 0, ScreenSeam().Width(), ScreenSeam().Height()};
}
PointerSeam& Pointer()
{
    return pointerSeam ? *pointerSeam : systemPointer;
}
void SetPointer(PointerSeam* pointer)
{
    pointerSeam = pointer;
}
bool GetCursorPos(TPoint* p)
{
    // A null target fails before the pointer object is asked.
    if (!p)
        return false;
    *p = Pointer().Pos();
    return true;
}
bool SetCursorPos(int x, int y)
{
    Pointer().SetPos(TPoint {x, y});
    return true;
}
bool GetClipCursor(TRect* r)
{
    if (!r)
        return false;
    *r = Pointer().ClipRect();
    return true;
}

// ---- screen
int ScreenMetricsSeam::Width() const
{
    if (QScreen* s = primaryScreen())
        return s->geometry().width();
    return 1920;
}
int ScreenMetricsSeam::Height() const
{
    if (QScreen* s = primaryScreen())
        return s->geometry().height();
    return 1080;
}
int ScreenMetricsSeam::PixelsPerInch() const
{
    if (QScreen* s = primaryScreen()) {
        // Adding 0.5 before truncation rounds to the nearest integer: 95.7 becomes 96.
        const int dpi = static_cast<int>(s->logicalDotsPerInch() + 0.5);
        if (dpi > 0)
            return dpi;
    }
    return 96;
}
int ScreenMetricsSeam::BitsPerPixel() const
{
    if (QScreen* s = primaryScreen())
        return s->depth();
    return 32;
}
ScreenMetricsSeam& ScreenSeam()
{
    return screenSeam ? *screenSeam : systemScreen;
}
void SetScreenSeam(ScreenMetricsSeam* screen)
{
    screenSeam = screen;
}

// ---- region
int CountryCodeForIsoName(const String& isoIn)
{
    String iso = isoIn;
    // The unsigned char parameter matters: std::toupper is undefined for negative values, which
    // bytes of non-ASCII UTF-8 text can be when char is signed.
    std::transform(iso.begin(), iso.end(), iso.begin(),
                   [](unsigned char c) { return char(std::toupper(c)); });
    // Codes are not unique: US and CA share 1, so a code cannot be mapped back to one country.
    static const std::map<String, int> codes {
        {"US", 1},   {"CA", 1},   {"RU", 7},   {"EG", 20},  {"ZA", 27},  {"GR", 30},  {"NL", 31},
        {"BE", 32},  {"FR", 33},  {"ES", 34},  {"HU", 36},  {"IT", 39},  {"RO", 40},  {"CH", 41},
        {"AT", 43},  {"GB", 44},  {"DK", 45},  {"SE", 46},  {"NO", 47},  {"PL", 48},  {"DE", 49},
        {"MX", 52},  {"AR", 54},  {"BR", 55},  {"CL", 56},  {"AU", 61},  {"ID", 62},  {"NZ", 64},
        {"SG", 65},  {"TH", 66},  {"JP", 81},  {"KR", 82},  {"CN", 86},  {"TR", 90},  {"IN", 91},
        {"PT", 351}, {"LU", 352}, {"IE", 353}, {"IS", 354}, {"FI", 358}, {"CZ", 420}, {"SK", 421},
        {"TW", 886}, {"IL", 972}};
    auto it = codes.find(iso);
    return it == codes.end() ? 0 : it->second;
}

int RegionSeam::CountryCode() const
{
    // The territory of the system locale, as "xx_YY".
    const QString name = QLocale::system().name();
    const int underscore = name.indexOf(u'_');
    if (underscore >= 0) {
        // For "nl_NL" the underscore is at 2, mid(3) gives "NL" and the result is 31. A name
        // without a territory, or with one the table does not list, ends at the 1 below.
        const int code = CountryCodeForIsoName(name.mid(underscore + 1).toStdString());
        if (code != 0)
            return code;
    }
    return 1;
}
RegionSeam& Region()
{
    return regionSeam ? *regionSeam : systemRegion;
}
void SetRegion(RegionSeam* region)
{
    regionSeam = region;
}

namespace {
String upper(String s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return s;
}
} // namespace

String GetProfileString(const String& section, const String& key, const String& defaultValue)
{
    // The one pair that is answered, in any letter case; every other section or key returns the
    // caller's default.
    if (upper(section) == "INTL" && upper(key) == "ICOUNTRY")
        return std::to_string(Region().CountryCode());
    return defaultValue;
}

int GetProfileInt(const String& section, const String& key, int defaultValue)
{
    const String s = GetProfileString(section, key, "");
    if (s.empty())
        return defaultValue;
    // std::stoi throws when the text has no leading number or does not fit an int; both cases end
    // in defaultValue.
    try {
        return std::stoi(s);
    } catch (...) {
        return defaultValue;
    }
}

// ---- sound
bool MessageBeep(unsigned)
{
    // Counted before the application check, so the count rises even where no sound can be made.
    ++beeps;
    if (qobject_cast<QApplication*>(QCoreApplication::instance()))
        QApplication::beep();
    return true;
}
int MessageBeepCount()
{
    return beeps.load();
}

// ---- registered messages
unsigned RegisterWindowMessage(const String& name)
{
    if (name.empty())
        return 0;
    static std::mutex m;
    static std::map<String, unsigned> ids;
    // Held across both lookup and insertion; otherwise two threads registering new names could
    // compute the same id from the same map size.
    std::lock_guard<std::mutex> lock(m);
    // Names compare without regard to case, as the system call does.
    const String key = upper(name);
    auto it = ids.find(key);
    if (it != ids.end())
        return it->second;
    // The size is read before the insertion, so the first name gets 0xC000 and the second 0xC001.
    // Entries are never removed, which keeps ids from being handed out twice.
    const unsigned id = 0xC000u + static_cast<unsigned>(ids.size());
    ids.emplace(key, id);
    return id;
}

} // namespace vcl
