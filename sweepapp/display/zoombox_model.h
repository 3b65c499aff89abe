// The rubber-band zoom over a plot: corners, the values under them and the
// gains and offsets that would make the selection fill the plot. TZoomBox
// wraps one in a transparent paint box and draws the band with an XOR pen.
#pragma once

#include <array>
#include <functional>
#include <string>

#include "global.h"
#include "painter.h"

namespace display {

struct TScreenCursor {
    int nHorPosition = 0;
    int nVertPosition = 0;
    int nOldHorPos = 0;
    int nOldvertPos = 0;
    double rHorPos = 0.0;
    double rVertPos = 0.0;
    double rHorValue = 0.0;
    std::array<double, 4> rVertValue {}; // channels 1..4 at [0..3]
};

class ZoomBoxModel {
public:
    static constexpr int kMinWidth = 200;
    static constexpr int kMinHeight = 150;

    explicit ZoomBoxModel(int width = 105, int height = 105);

    std::function<void()> onStartAdjust;
    std::function<void()> onStopAdjust;
    std::function<void(Pointer)> onScreenCursor;
    // Draws one XOR outline from corner to corner (drawn twice it is gone).
    std::function<void(int x1, int y1, int x2, int y2)> onXorRect;
    std::function<void()> onRepaint;

    int Width() const { return width_; }
    int Height() const { return height_; }
    bool SetWidth(int w);
    bool SetHeight(int h);
    // A resize from the window system: clamps to the smallest box instead.
    void Resize(int w, int h);

    Colour clFrontColor() const { return front_; }
    void SetclFrontColor(Colour c);
    double rHorValue() const { return 0.0; }
    const std::string& strHintFirst() const { return hintFirst_; }
    void SetstrHintFirst(const std::string& s);
    const std::string& strHintSecond() const { return hintSecond_; }
    void SetstrHintSecond(const std::string& s);
    const std::string& Hint() const { return hint_; }

    TDisplayMode DisplayMode = dmYt;
    double rSampleFreq = 25e6;
    int lRecLen = 512;
    int lPostSamples = 256;
    double rHorGain = 1.0;
    int lHorOffset = 0;
    TDeviceType dtDevice = dtScope;

    // Channel arrays, index 1..4; other indices are refused.
    double GetSensitivity(int i) const { return sens_.at(Idx(i)); }
    void SetSensitivity(int i, double v) { sens_.at(Idx(i)) = v; }
    double GetOffset(int i) const { return offset_.at(Idx(i)); }
    void SetOffset(int i, double v) { offset_.at(Idx(i)) = v; }
    double GetDCLevel(int i) const { return dc_.at(Idx(i)); }
    void SetDClevel(int i, double v) { dc_.at(Idx(i)) = v; }
    double GetGain(int i) const { return gain_.at(Idx(i)); }
    void SetGain(int i, double v) { gain_.at(Idx(i)) = v; }
    TInvertType GetInvert(int i) const { return invert_.at(Idx(i)); }
    void SetInvert(int i, TInvertType v) { invert_.at(Idx(i)) = v; }
    double GetUnitsOffset(int i) const { return unitsOffset_.at(Idx(i)); }
    void SetUnitsOffset(int i, double v) { unitsOffset_.at(Idx(i)) = v; }
    double GetUnitsGain(int i) const { return unitsGain_.at(Idx(i)); }
    void SetUnitsGain(int i, double v) { unitsGain_.at(Idx(i)) = v; }

    // Results, valid after OnStopAdjust.
    TScreenCursor Cursor1, Cursor2;
    double HorOffset = 0.0;
    double HorGain = 1.0;
    std::array<double, 4> VertOffset {};
    std::array<double, 4> VertGain {1.0, 1.0, 1.0, 1.0};

    void MouseDown(bool left, int x, int y);
    void MouseMove(int x, int y);
    void MouseUp(bool left, int x, int y);
    bool Pressed() const { return pressed_; }

    // Paint: the surface was repainted; draw the band fresh.
    void Paint();
    void DrawZoomRect();
    void RecalcCorners();
    void CalcZoomValues();

private:
    static std::size_t Idx(int i) { return static_cast<std::size_t>(i - 1); }
    void SetFractions(TScreenCursor& c) const;

    int width_, height_;
    Colour front_ = 0xFFFFFF;
    std::string hintFirst_, hintSecond_, hint_;
    std::array<double, 4> sens_ {8, 8, 8, 8}, offset_ {}, dc_ {}, gain_ {1, 1, 1, 1}, unitsOffset_ {},
        unitsGain_ {1, 1, 1, 1};
    std::array<TInvertType, 4> invert_ {};
    bool firstDraw_ = true;
    bool pressed_ = false;
    int xSave_ = 0, ySave_ = 0;
};

} // namespace display
