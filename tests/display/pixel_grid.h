// A plain pixel grid that takes the figure drawing calls, for tests that check
// what a figure puts on the screen without a window.
#pragma once

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "painter.h"

namespace display::test {

class PixelGrid : public FigurePainter {
public:
    PixelGrid(int w, int h, Colour fill = 0) : w_(w), h_(h), px_(std::size_t(w) * h, fill) { }
    int Width() const { return w_; }
    int Height() const { return h_; }
    Colour At(int x, int y) const { return Inside(x, y) ? px_[std::size_t(y) * w_ + x] : -1; }

    void FillRect(int l, int t, int r, int b, Colour c) override
    {
        for (int y = t; y < b; ++y)
            for (int x = l; x < r; ++x)
                Pixel(x, y, c);
    }
    void Line(int x0, int y0, int x1, int y1, Colour c) override
    {
        if (x0 != x1 && y0 != y1)
            throw std::logic_error("only straight lines are drawn here");
        const int dx = (x1 > x0) - (x1 < x0), dy = (y1 > y0) - (y1 < y0);
        for (int x = x0, y = y0; x != x1 || y != y1; x += dx, y += dy)
            Pixel(x, y, c);
    }
    void Pixel(int x, int y, Colour c) override
    {
        if (Inside(x, y))
            px_[std::size_t(y) * w_ + x] = c;
    }
    bool operator==(const PixelGrid& o) const { return w_ == o.w_ && h_ == o.h_ && px_ == o.px_; }
    int Count(Colour c) const
    {
        int n = 0;
        for (Colour p : px_)
            n += p == c;
        return n;
    }
    // Rows as text, '#' for colour c and '.' for anything else: readable failures.
    std::string Picture(Colour c) const
    {
        std::string s;
        for (int y = 0; y < h_; ++y) {
            for (int x = 0; x < w_; ++x)
                s += At(x, y) == c ? '#' : '.';
            s += '\n';
        }
        return s;
    }

private:
    bool Inside(int x, int y) const { return x >= 0 && y >= 0 && x < w_ && y < h_; }
    int w_, h_;
    std::vector<Colour> px_;
};

} // namespace display::test
