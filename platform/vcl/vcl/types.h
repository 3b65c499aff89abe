// Basic value types shared by the whole layer: strings, points, rectangles,
// the notify event and the object root.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vcl {

// Text is UTF-8 in a std::string throughout the layer.
using String = std::string;

using Byte = std::uint8_t;
using Word = std::uint16_t;
using Cardinal = std::uint32_t;
using DWORD = std::uint32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

struct TPoint {
    int X = 0;
    int Y = 0;
    friend bool operator==(const TPoint&, const TPoint&) = default;
};

inline TPoint Point(int x, int y)
{
    return TPoint {x, y};
}

// Right and Bottom are exclusive, as everywhere in the layer.
struct TRect {
    int Left = 0;
    int Top = 0;
    int Right = 0;
    int Bottom = 0;
    int Width() const { return Right - Left; }
    int Height() const { return Bottom - Top; }
    bool Contains(TPoint p) const { return p.X >= Left && p.X < Right && p.Y >= Top && p.Y < Bottom; }
    bool IsEmpty() const { return Right <= Left || Bottom <= Top; }
    friend bool operator==(const TRect&, const TRect&) = default;
};

inline TRect Rect(int left, int top, int right, int bottom)
{
    return TRect {left, top, right, bottom};
}
inline TRect Bounds(int left, int top, int width, int height)
{
    return TRect {left, top, left + width, top + height};
}
// The overlap of two rectangles; an empty rectangle (all zero) when they do not overlap.
inline TRect Intersection(const TRect& a, const TRect& b)
{
    const TRect r {a.Left > b.Left ? a.Left : b.Left, a.Top > b.Top ? a.Top : b.Top,
                   a.Right < b.Right ? a.Right : b.Right, a.Bottom < b.Bottom ? a.Bottom : b.Bottom};
    return r.IsEmpty() ? TRect {} : r;
}

// Root of every class of the layer, so that event handlers can take a
// TObject* Sender and callers can dynamic_cast it.
class TObject {
public:
    TObject() = default;
    TObject(const TObject&) = delete;
    TObject& operator=(const TObject&) = delete;
    virtual ~TObject() = default;
};

using TNotifyEvent = std::function<void(TObject* Sender)>;

} // namespace vcl
