// The plot area: a panel with a dotted measurement grid (linear, or logarithmic along the
// frequency axis) and up to nine traces. A trace is one vertical segment per pixel column,
// drawn with an XOR pen, so a new trace replaces the previous one by drawing the previous
// segments again and then the new ones, without repainting the grid; a column whose segment
// is unchanged is left as it is.
#pragma once

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "global.h"
#include "vcl/controls.h"
#include "vcl/extctrls.h"

namespace display {

// One point buffer: 132,000 signed values, counted from 1. In time mode the pair
// (2x - 1, 2x) is the vertical extent of pixel column x, as row offsets from the middle row
// (positive downwards); in XY mode a buffer holds one coordinate of every point. A column
// whose pair holds kNoPoint is a gap: nothing is drawn there.
class TPointBuffer {
public:
    static constexpr std::int32_t kNoPoint = INT32_MIN;
    static constexpr int kSize = 132000;
    TPointBuffer();
    TPointBuffer(const TPointBuffer& other) : TPointBuffer() { *this = other; }
    TPointBuffer& operator=(const TPointBuffer& other)
    {
        std::copy_n(other.v_.get(), kSize, v_.get());
        return *this;
    }
    std::int32_t& operator[](int i) { return v_[index(i)]; }
    std::int32_t operator[](int i) const { return v_[index(i)]; }
    void Fill(std::int32_t value) { std::fill_n(v_.get(), kSize, value); }

private:
    static std::size_t index(int i)
    {
        if (i < 1 || i > kSize)
            throw std::out_of_range("point buffer index out of range");
        return static_cast<std::size_t>(i - 1);
    }
    struct Free {
        void operator()(std::int32_t* p) const noexcept { std::free(p); }
    };
    // All zeros, from the allocator: a display is far narrower than a buffer is long, so most of
    // it is never written, and memory that comes zeroed is only touched where it is used. Zeroing
    // a display's 18 buffers by hand wrote 9.5 MB at every construction.
    std::unique_ptr<std::int32_t[], Free> v_;
};

// The point buffers of the nine signal slots, indexed 1..9.
class TSlotBuffers {
public:
    static constexpr int kSlots = 9;
    TSlotBuffers();
    TPointBuffer& operator[](int n) { return *slots_.at(index(n)); }
    const TPointBuffer& operator[](int n) const { return *slots_.at(index(n)); }

private:
    static std::size_t index(int n)
    {
        if (n < 1 || n > kSlots)
            throw std::out_of_range("signal slot out of range");
        return static_cast<std::size_t>(n - 1);
    }
    std::array<std::unique_ptr<TPointBuffer>, kSlots> slots_;
};

class TGraphDisplay : public vcl::TPanel {
public:
    explicit TGraphDisplay(vcl::TComponent* AOwner);
    ~TGraphDisplay() override;

    // The smallest size the panel takes.
    static constexpr int kMinHeight = 100;
    static constexpr int kMinWidth = 200;

    // Published properties.
    void SetHeight(int v); // ignored unless it differs and is at least kMinHeight
    void SetWidth(int v);  // ignored unless it differs and is at least kMinWidth
    vcl::TColor clGridColor() const { return FclGridColor; }
    void SetclGridColor(vcl::TColor v);
    vcl::TColor clBackColor() const { return FclBackColor; }
    void SetclBackColor(vcl::TColor v);
    TAxisType HorAxisType() const { return FHorAxisType; }
    void SetHorAxisType(TAxisType v);
    bool bShowRiseTime() const { return FbShowRiseTime; }
    void SetbShowRiseTime(bool v);
    int NumberHorDivs() const { return FNumberHorDivs; }
    void SetNumberHorDivs(int v);
    double rLoFreq() const { return FLoFreq; }
    void SetrLoFreq(double v);
    double rHiFreq() const { return FHiFreq; }
    void SetrHiFreq(double v);
    bool bHoldUpdating() const { return FbHoldUpdating; }
    void SetbHoldUpdating(bool v);
    vcl::TNotifyEvent OnChange; // the panel itself never fires it

    // Slot colours 1..9: the wanted colour, and the pen colour that shows it under XOR.
    vcl::TColor clGraphColor(int i) const { return FclGraphColor.at(slot(i)); }
    void SetGraphColor(int i, vcl::TColor C);
    vcl::TColor GraphDrawColor(int i) const { return clGraphDrawColor.at(slot(i)); }

    // Draws slot n (1..9) from its column pairs in daDraw[n], erasing what it drew last.
    void DrawSignal(int nGraph);
    // Draws an XY trace (n 1..8) from daDraw[n] (x) and daDraw[n + 1] (y).
    void DrawXYSignal(int nGraph);
    // Recomputes every drawing colour for the current background.
    void UpdateColors();

    // Pixel column of each log mark (filled under atLog).
    const TLogAxisPositions& LogAxisPosArray() const { return FLogAxisPosArray; }

    // Public state, written by the users of the panel.
    bool bNewBackgroundColor = true;
    TSlotBuffers daDraw;
    std::array<bool, 10> bNeedToDraw {}; // index 1..9
    bool bResizing = false;
    int nVertDrawOffset = 0;
    int nHorDrawOffset = 0;
    std::uint32_t lwNrXYPoints = 100;
    TDisplayMode DisplayMode = dmYt;

    void WndProc(vcl::TMessage& Message) override;

    // Unit-wide screen colour depth (bits per pixel times planes), read once.
    static int ScreenBits();

protected:
    void Paint() override;
    void Resize() override;

    TSlotBuffers daWipe;

private:
    static std::size_t slot(int i)
    {
        if (i < 1 || i > 9)
            throw std::out_of_range("signal slot out of range");
        return static_cast<std::size_t>(i);
    }
    void DrawBorder(vcl::TBrushStyle fill);
    void DrawFrame();
    void DrawGrid();
    void RebuildDrawColors();
    vcl::TColor XorColorOf(vcl::TColor c, int x, int y);
    void RecalcLogPositions(int pixels);
    void FrequencyRangeChanged();

    vcl::TColor FclGridColor = vcl::clGray;
    vcl::TColor FclBackColor = vcl::clWhite;
    std::array<vcl::TColor, 10> FclGraphColor {};
    TAxisType FHorAxisType = atLin;
    std::array<bool, 10> bFirstDraw {};
    bool FbShowRiseTime = true;
    int FNumberHorDivs = 10;
    double FLoFreq = 10;
    double FHiFreq = 10000;
    TLogAxisPositions FLogAxisPosArray;
    bool FbHoldUpdating = false;
    std::array<vcl::TColor, 20> ColorArray {};
    std::array<vcl::TColor, 10> clGraphDrawColor {};
    bool bInternalUpdate = false;
};

// The 20 standard colours a slot can be drawn in.
extern const std::array<vcl::TColor, 20> GraphStandardColors;

} // namespace display
