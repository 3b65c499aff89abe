// Internal: what a text measures in a font, measured once per face and text. A label's text is
// then laid out when it changes, and painting it again measures nothing.
#pragma once

#include "vcl/graphics.h"

#include <cstddef>

namespace vcl::detail {

struct TextMetrics {
    int width = 0;  // the text's advance
    int height = 0; // the face's line height
    int ascent = 0; // the face's ascent
};

// The metrics Qt gives for the text in the font (its name, pixel height and style), from a
// cache of the texts measured last on this thread (at most kCachedTexts, then it starts anew).
TextMetrics MeasureText(const TFont& font, const String& text);
inline constexpr std::size_t kCachedTexts = 4096;
// How many texts this thread has had measured by Qt (tests).
std::size_t TextMeasurements();

} // namespace vcl::detail
