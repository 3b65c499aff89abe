// Geometry and state machine of the sizable scroll bar, kept apart from the
// widgets so that position, zoom, dragging and auto-repeat can be exercised
// without a window. TSizableScrollBar owns one and mirrors its geometry onto
// the slider, edge and button panels.
#pragma once

#include <functional>

namespace display {

enum TWhichButton { wbNone, wbLeftBtn, wbRightBtn, wbLeftBar, wbRightBar };
enum TSliderEdgeKind { skNone, skLeft, skRight };

// Where a marker line is drawn: on the track, on the slider body or on one of
// the slider's edges (column in that part's own coordinates).
enum class MarkerPlace { None, Track, Slider, LeftEdge, RightEdge };
struct MarkerSpot {
    MarkerPlace place = MarkerPlace::None;
    int x = -1;
};

class ScrollBarModel {
public:
    static constexpr int kMinHeight = 11;
    static constexpr int kMinWidth = 55;
    static constexpr int kSliderMinWidth = 8;
    static constexpr int kMaxSamples = 132000;
    static constexpr int kTimerIntervalMs = 100;
    static constexpr int kEdgeWidth = 2;

    ScrollBarModel();

    // Hooks towards the widget. All optional.
    std::function<void()> onChange;    // the published OnChange
    std::function<void()> onGeometry;  // slider/button bounds changed
    std::function<void(bool)> onTimer; // start (true) / stop (false) the repeat timer
    std::function<void()> onMarkers;   // marker places changed

    // Published values.
    int nMax() const { return nMax_; }
    int nPosition() const { return nPosition_; }
    double rGain() const { return rGain_; }
    int nFine() const { return nFine_; }
    int nCourse() const { return nCourse_; }
    int Width() const { return width_; }
    int Height() const { return height_; }
    double rMaxGain() const { return rMaxGain_; }
    bool bSettingChanged() const { return settingChanged_; }

    void SetnMax(int v);
    void SetnPosition(int v);
    void SetrGain(double g);
    void SetnFine(int v);
    void SetnCourse(int v);
    // Property writes: refused outside the limits.
    bool SetHeight(int h);
    bool SetWidth(int w);
    // A resize from the window system: clamps instead of refusing.
    void Resize(int w, int h);

    void StopUpdating() { updatingEnabled_ = false; }
    void UpdateScrollBar();

    // Geometry of the parts, in the bar's client coordinates.
    int nLeftLimit() const { return leftLimit_; }
    int nRightLimit() const { return rightLimit_; }
    int nWidth() const { return trackWidth_; }
    int SliderLeft() const { return sliderLeft_; }
    int SliderWidth() const { return sliderWidth_; }
    int ButtonSize() const { return height_; }
    int LeftButtonLeft() const { return -1; }
    int RightButtonLeft() const { return width_ - height_ - 1; }

    // Marker positions (index 1 and 2, samples; -1 = none).
    int GetCursorPos(int index) const;
    void SetCursorPos(int index, int value);
    MarkerSpot MarkerAt(int index) const;
    int MarkerColumn(int sample) const;

    // Buttons and track.
    void ButtonClick(bool right);
    void ButtonPress(bool right);
    void ButtonRelease();
    // A left press on the track (x in bar coordinates); the slider itself starts nothing.
    void TrackPress(int x);
    void TrackRelease();
    void TimerTick();
    TWhichButton ScrollButtonPressed() const { return pressed_; }
    bool TimerRunning() const { return timerRunning_; }
    int TimerCount() const { return timerCount_; }

    // Slider drag: x is relative to the slider, y to the bar.
    void SliderPress(int x);
    void SliderMove(int x, int y);
    void SliderRelease();
    // Edge drag: x is relative to the edge, y to the bar.
    void EdgePress(TSliderEdgeKind kind, int x);
    void EdgeMove(TSliderEdgeKind kind, int x, int y, int screenX);
    void EdgeRelease();
    void DoubleClicked() { dblClicked_ = true; }
    bool SliderPressed() const { return sliderPressed_; }
    TSliderEdgeKind EdgePressed() const { return edgePressed_; }

    // Mouse wheel: positive delta widens (Shift) or moves right.
    void Wheel(int delta, bool shift);

private:
    void Layout();
    void ReadFromSlider();
    void MarkAndNotify();
    void ChangeNotice();
    bool InDragBand(int y) const { return y > -50 && y < height_ + 50; }
    void Step(int delta);

    int nMax_ = 0;
    int nPosition_ = 0;
    double rGain_ = 0.0;
    int nFine_ = 0;
    int nCourse_ = 0;
    int width_ = 200;
    int height_ = 15;
    double rMaxGain_ = 0.0;
    bool settingChanged_ = false;
    bool updatingEnabled_ = false;

    int leftLimit_ = 0;
    int rightLimit_ = 0;
    int trackWidth_ = 0;
    int sliderLeft_ = 0;
    int sliderWidth_ = 15;

    int markers_[2] = {-1, -1};

    TWhichButton pressed_ = wbNone;
    bool timerRunning_ = false;
    int timerCount_ = 0;

    bool sliderPressed_ = false;
    int xSave_ = 0;
    TSliderEdgeKind edgePressed_ = skNone;
    int edgeXPress_ = 0;
    int lastScreenX_ = 0;
    bool dblClicked_ = false;
};

} // namespace display
