// Stand-ins for the few Windows services the GUI code calls, each behind a
// seam that tests replace: the millisecond tick count, the pointer position
// and its clip rectangle, the screen metrics and the regional country code.
#pragma once

#include "vcl/types.h"

namespace vcl {

// ---- clock
class ClockSeam {
public:
    virtual ~ClockSeam() = default;
    // Milliseconds since an arbitrary start; wraps at 2^32.
    virtual DWORD TickCount() const;
    // Lets the calling thread sleep for about Milliseconds.
    virtual void Pause(DWORD Milliseconds) const;
};
ClockSeam& Clock();
// nullptr restores the system clock. The caller keeps ownership.
void SetClock(ClockSeam* clock);
DWORD GetTickCount();

// ---- pointer
class PointerSeam {
public:
    virtual ~PointerSeam() = default;
    virtual TPoint Pos() const;
    virtual void SetPos(TPoint p);
    // The rectangle the pointer may move in (screen coordinates).
    virtual TRect ClipRect() const;
};
PointerSeam& Pointer();
void SetPointer(PointerSeam* pointer);
bool GetCursorPos(TPoint* p);
bool SetCursorPos(int x, int y);
bool GetClipCursor(TRect* r);

// ---- screen
class ScreenMetricsSeam {
public:
    virtual ~ScreenMetricsSeam() = default;
    virtual int Width() const;
    virtual int Height() const;
    virtual int PixelsPerInch() const;
    // Colour depth: bits per pixel times planes.
    virtual int BitsPerPixel() const;
};
ScreenMetricsSeam& ScreenSeam();
void SetScreenSeam(ScreenMetricsSeam* screen);

// ---- regional settings
class RegionSeam {
public:
    virtual ~RegionSeam() = default;
    // The international dialling code of the user's country (31 for the
    // Netherlands, 32 for Belgium, 1 when the country is not known).
    virtual int CountryCode() const;
};
RegionSeam& Region();
void SetRegion(RegionSeam* region);
// Reads the country code the way the profile value "iCountry" of section
// "intl" would: as text, "1" when the region cannot tell.
String GetProfileString(const String& section, const String& key, const String& defaultValue);
int GetProfileInt(const String& section, const String& key, int defaultValue);
// Dialling code of a two-letter ISO country name ("NL" -> 31); 0 if unknown.
int CountryCodeForIsoName(const String& iso);

// ---- sound
inline constexpr unsigned MB_OK = 0x00000000;
inline constexpr unsigned MB_ICONHAND = 0x00000010;
inline constexpr unsigned MB_ICONQUESTION = 0x00000020;
inline constexpr unsigned MB_ICONEXCLAMATION = 0x00000030;
inline constexpr unsigned MB_ICONASTERISK = 0x00000040;
bool MessageBeep(unsigned type);
// Number of beeps so far (tests look at it instead of listening).
int MessageBeepCount();

// ---- messages
// Same name gives the same id, ids from 0xC000 upwards; empty names give 0.
unsigned RegisterWindowMessage(const String& name);

} // namespace vcl
