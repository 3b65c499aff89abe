// Window messages as the controls of the layer send and receive them
// through Perform/WndProc, with the classic numbers and packing.
#pragma once

#include "vcl/types.h"

namespace vcl {

struct TMessage {
    unsigned Msg = 0;
    WPARAM WParam = 0;
    LPARAM LParam = 0;
    LRESULT Result = 0;
};

inline constexpr unsigned WM_MOVE = 0x0003;
inline constexpr unsigned WM_SIZE = 0x0005;
inline constexpr unsigned WM_SETFOCUS = 0x0007;
inline constexpr unsigned WM_KILLFOCUS = 0x0008;
inline constexpr unsigned WM_PAINT = 0x000F;
inline constexpr unsigned WM_CLOSE = 0x0010;
inline constexpr unsigned WM_WINDOWPOSCHANGED = 0x0047;
inline constexpr unsigned WM_GETDLGCODE = 0x0087;
inline constexpr unsigned WM_KEYDOWN = 0x0100;
inline constexpr unsigned WM_KEYUP = 0x0101;
inline constexpr unsigned WM_CHAR = 0x0102;
inline constexpr unsigned WM_TIMER = 0x0113;
inline constexpr unsigned WM_MOUSEMOVE = 0x0200;
inline constexpr unsigned WM_LBUTTONDOWN = 0x0201;
inline constexpr unsigned WM_LBUTTONUP = 0x0202;
inline constexpr unsigned WM_LBUTTONDBLCLK = 0x0203;
inline constexpr unsigned WM_RBUTTONDOWN = 0x0204;
inline constexpr unsigned WM_RBUTTONUP = 0x0205;
inline constexpr unsigned WM_RBUTTONDBLCLK = 0x0206;
inline constexpr unsigned WM_MBUTTONDOWN = 0x0207;
inline constexpr unsigned WM_MBUTTONUP = 0x0208;
inline constexpr unsigned WM_MBUTTONDBLCLK = 0x0209;
inline constexpr unsigned WM_MOUSEWHEEL = 0x020A;
inline constexpr unsigned WM_USER = 0x0400;

// Control messages of the layer itself.
inline constexpr unsigned CM_BASE = 0xB000;
inline constexpr unsigned CM_ENABLEDCHANGED = CM_BASE + 3;
inline constexpr unsigned CM_COLORCHANGED = CM_BASE + 4;
inline constexpr unsigned CM_FONTCHANGED = CM_BASE + 5;
inline constexpr unsigned CM_CURSORCHANGED = CM_BASE + 6;
inline constexpr unsigned CM_PARENTFONTCHANGED = CM_BASE + 8;
inline constexpr unsigned CM_PARENTCOLORCHANGED = CM_BASE + 9;
inline constexpr unsigned CM_HITTEST = CM_BASE + 10;
inline constexpr unsigned CM_VISIBLECHANGED = CM_BASE + 11;
inline constexpr unsigned CM_MOUSEENTER = CM_BASE + 19;
inline constexpr unsigned CM_MOUSELEAVE = CM_BASE + 20;
inline constexpr unsigned CM_TEXTCHANGED = CM_BASE + 24;
// Enter or Escape that no control took, sent down a form's controls (WParam:
// the key); a button that answers to it clicks and sets the result.
inline constexpr unsigned CM_DIALOGKEY = CM_BASE + 50;

// WM_GETDLGCODE answers.
inline constexpr LRESULT DLGC_WANTARROWS = 0x0001;
inline constexpr LRESULT DLGC_WANTTAB = 0x0002;
inline constexpr LRESULT DLGC_WANTALLKEYS = 0x0004;
inline constexpr LRESULT DLGC_WANTCHARS = 0x0080;

// WM_SIZE kinds.
inline constexpr WPARAM SIZE_RESTORED = 0;

// Key state bits in the WParam of mouse messages.
inline constexpr WPARAM MK_LBUTTON = 0x0001;
inline constexpr WPARAM MK_RBUTTON = 0x0002;
inline constexpr WPARAM MK_SHIFT = 0x0004;
inline constexpr WPARAM MK_CONTROL = 0x0008;
inline constexpr WPARAM MK_MBUTTON = 0x0010;
// Our own: the Alt key, which the classic mouse messages do not carry.
inline constexpr WPARAM MK_ALT = 0x1000;

// Virtual key codes used by the components.
inline constexpr Word VK_BACK = 0x08;
inline constexpr Word VK_TAB = 0x09;
inline constexpr Word VK_RETURN = 0x0D;
inline constexpr Word VK_SHIFT = 0x10;
inline constexpr Word VK_CONTROL = 0x11;
inline constexpr Word VK_MENU = 0x12;
inline constexpr Word VK_ESCAPE = 0x1B;
inline constexpr Word VK_SPACE = 0x20;
inline constexpr Word VK_PRIOR = 0x21;
inline constexpr Word VK_NEXT = 0x22;
inline constexpr Word VK_END = 0x23;
inline constexpr Word VK_HOME = 0x24;
inline constexpr Word VK_LEFT = 0x25;
inline constexpr Word VK_UP = 0x26;
inline constexpr Word VK_RIGHT = 0x27;
inline constexpr Word VK_DOWN = 0x28;
inline constexpr Word VK_INSERT = 0x2D;
inline constexpr Word VK_DELETE = 0x2E;
inline constexpr Word VK_F1 = 0x70;

inline constexpr Word LOWORD(std::uintptr_t v)
{
    return static_cast<Word>(v & 0xFFFF);
}
inline constexpr Word HIWORD(std::uintptr_t v)
{
    return static_cast<Word>((v >> 16) & 0xFFFF);
}
inline constexpr LPARAM MAKELPARAM(int lo, int hi)
{
    return static_cast<LPARAM>((static_cast<std::uint32_t>(lo) & 0xFFFF)
                               | ((static_cast<std::uint32_t>(hi) & 0xFFFF) << 16));
}
// Signed coordinates of a mouse message.
inline constexpr int GET_X_LPARAM(LPARAM lp)
{
    return static_cast<std::int16_t>(lp & 0xFFFF);
}
inline constexpr int GET_Y_LPARAM(LPARAM lp)
{
    return static_cast<std::int16_t>((lp >> 16) & 0xFFFF);
}
// Signed wheel delta (multiples of 120) in the high word of WParam.
inline constexpr int GET_WHEEL_DELTA_WPARAM(WPARAM wp)
{
    return static_cast<std::int16_t>((wp >> 16) & 0xFFFF);
}
inline constexpr int WHEEL_DELTA = 120;

} // namespace vcl
