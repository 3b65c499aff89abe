/*
 * Keeps two views of one scroll state in step: samples (position and gain) and pixels (slider left
 * and width). Setters, buttons and timer change the samples and call Layout to derive the pixels;
 * drags and the wheel change the pixels and call ReadFromSlider to derive the samples. Both ways
 * end in MarkAndNotify, which makes the window whole samples and reports the change, or holds the
 * report back while updating is off.
 */
#include "scrollbar_model.h"

#include "global.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace display {

namespace {
int RoundEven(double v)
{
    return Round32(v);
}
int Trunc(double v)
{
    return static_cast<int>(std::trunc(v));
}
} // namespace

ScrollBarModel::ScrollBarModel()
{
    // The position is limited by the record length and the slider width, so both are set before
    // it.
    SetnMax(100);
    SetnCourse(5);
    SetnFine(1);
    sliderWidth_ = height_;
    Layout();
    SetnPosition(10);
    SetrGain(10.0);
    Layout();
    updatingEnabled_ = true;
}

// Derives the pixels from the samples. At width 200 and height 20 the limits are 18 and 180 and
// the track is 162; a gain of 10 makes the slider 16 wide.
void ScrollBarModel::Layout()
{
    leftLimit_ = height_ - 2;
    rightLimit_ = width_ - height_;
    trackWidth_ = rightLimit_ - leftLimit_;
    // With a gain near zero the slider keeps its width instead of dividing by it.
    if (std::fabs(rGain_) > 1e-4)
        sliderWidth_ = Trunc(trackWidth_ / rGain_);
    if (nMax_ > 0) {
        // With those numbers and nMax_ 100, position 95 gives 190 + 16, past 200, and becomes 92 -
        // 3 = 89; the slider then ends at 162 + 16 = 178, inside the limit.
        if (RoundEven(double(nPosition_) / nMax_ * width_) + sliderWidth_ >= width_)
            // Keeps the slider inside the bar; never a negative first sample.
            nPosition_ = std::max(0, RoundEven(double(width_ - sliderWidth_) / width_ * nMax_) - 3);
        sliderLeft_ = RoundEven(double(nPosition_) / nMax_ * trackWidth_ + leftLimit_);
    }
    if (onGeometry)
        onGeometry();
    if (onMarkers)
        onMarkers();
}

void ScrollBarModel::MarkAndNotify()
{
    settingChanged_ = true;
    ChangeNotice();
}

void ScrollBarModel::ChangeNotice()
{
    if (!settingChanged_)
        return;
    // While updating is off the flag stays set, which is what lets UpdateScrollBar report later.
    // It is cleared before onChange, so a change made by the handler raises it afresh.
    if (updatingEnabled_)
        settingChanged_ = false;
    nPosition_ = std::min(nPosition_, nMax_ - 1);
    // The shown window always holds a whole number of samples.
    int e = rGain_ == 0.0 ? nPosition_ + 1 : Trunc(nPosition_ + nMax_ / rGain_ + 0.5);
    // The gain is rewritten to fit: nMax_ 100, position 10 and gain 3 give an end of 43, so 33
    // samples and a gain of 100 / 33 = 3.03. The value read back can thus differ from the one set.
    e = std::min(e, nMax_);
    if (e != nPosition_)
        rGain_ = double(nMax_) / (e - nPosition_);
    rMaxGain_ = double(trackWidth_) / kSliderMinWidth;
    if (onMarkers)
        onMarkers();
    if (updatingEnabled_ && onChange)
        onChange();
}

void ScrollBarModel::UpdateScrollBar()
{
    updatingEnabled_ = true;
    ChangeNotice();
}

void ScrollBarModel::SetnMax(int v)
{
    // Lengths outside 9 to kMaxSamples are ignored, and the old one stays.
    if (v == nMax_ || v < 9 || v > kMaxSamples)
        return;
    nMax_ = v;
    sliderLeft_ = RoundEven(double(nPosition_) / nMax_ * trackWidth_ + leftLimit_);
    Layout();
    MarkAndNotify();
}

void ScrollBarModel::SetnPosition(int v)
{
    if (v == nPosition_ || nMax_ <= 0)
        return;
    if (v < 0)
        v = 0;
    else if (RoundEven(double(v) / nMax_ * width_) + sliderWidth_ >= width_)
        v = RoundEven(double(width_ - sliderWidth_) / width_ * nMax_);
    // Layout repeats the limit test, so a position that was cut here may be moved back a little
    // further.
    nPosition_ = v;
    sliderLeft_ = RoundEven(double(v) / nMax_ * trackWidth_ + leftLimit_);
    Layout();
    MarkAndNotify();
}

void ScrollBarModel::SetrGain(double g)
{
    // A zoom below 1 would make the window wider than the record (and the
    // first shown sample negative); the slider cannot show that.
    if (g != 0.0 && g < 1.0)
        g = 1.0;
    if (g == rGain_ || g == 0.0)
        return;
    const double w = trackWidth_ / g;
    // Fits between the smallest slider and the room to the right of its left end: the position can
    // stay.
    if (w > kSliderMinWidth && w < width_ - sliderLeft_) {
        rGain_ = g;
    } else if (w <= kSliderMinWidth) {
        // Too narrow to grab, so the gain stops at the value that gives the smallest slider.
        rGain_ = double(trackWidth_) / kSliderMinWidth;
    } else {
        rGain_ = g;
        // Too wide for the room on the right, so the window moves back to end with the record. The
        // left is counted from the track's start here; Layout adds the limit. Track 162 and gain 2
        // give 81 and, of 100 samples, position 50.
        sliderLeft_ = trackWidth_ - RoundEven(w);
        nPosition_ = trackWidth_ > 0 ? RoundEven(double(nMax_) * sliderLeft_ / trackWidth_) : 0;
    }
    sliderWidth_ = Trunc(trackWidth_ / rGain_);
    Layout();
    MarkAndNotify();
}

void ScrollBarModel::SetnFine(int v)
{
    if (v != nFine_ && v > 0)
        nFine_ = v;
}

void ScrollBarModel::SetnCourse(int v)
{
    if (v != nCourse_ && v > 0)
        nCourse_ = v;
}

bool ScrollBarModel::SetHeight(int h)
{
    // The height may not exceed a third of the width, which leaves room for a track between the
    // two square buttons.
    if (h == height_ || h <= 10 || h > Trunc(width_ / 3.0))
        return false;
    height_ = h;
    Layout();
    return true;
}

bool ScrollBarModel::SetWidth(int w)
{
    if (w == width_ || w < kMinWidth || !(w > 3 * height_))
        return false;
    width_ = w;
    Layout();
    return true;
}

void ScrollBarModel::Resize(int w, int h)
{
    // The width is settled first so that the height limit it sets is never
    // below the minimum height.
    if (w < kMinWidth)
        w = kMinWidth;
    if (h <= 10)
        h = kMinHeight;
    if (h > Trunc(w / 3.0))
        h = Trunc(w / 3.0);
    if (w < 3 * h)
        w = 3 * h;
    width_ = w;
    height_ = h;
    Layout();
}

int ScrollBarModel::GetCursorPos(int index) const
{
    return index == 1 || index == 2 ? markers_[index - 1] : -1;
}

void ScrollBarModel::SetCursorPos(int index, int value)
{
    if (index != 1 && index != 2)
        return;
    if (markers_[index - 1] == value)
        return;
    // Markers are not a setting: moving one repaints but sends no onChange. A negative value hides
    // it, as MarkerAt then returns the default spot.
    markers_[index - 1] = value;
    if (onMarkers)
        onMarkers();
}

int ScrollBarModel::MarkerColumn(int sample) const
{
    if (nMax_ <= 0)
        return leftLimit_;
    return Trunc(double(sample) * trackWidth_ / nMax_) + leftLimit_;
}

MarkerSpot ScrollBarModel::MarkerAt(int index) const
{
    const int s = GetCursorPos(index);
    if (s < 0)
        return {};
    const int c = MarkerColumn(s);
    if (c >= sliderLeft_ && c <= sliderLeft_ + sliderWidth_) {
        // Converts to the slider's own columns. With left 90 and width 20, column 99 is slider
        // column 8, and column 107 gives 16, column 0 of the right edge.
        const int local = c - sliderLeft_ - 1;
        if (local < kEdgeWidth)
            return {MarkerPlace::LeftEdge, local};
        if (local >= sliderWidth_ - 4)
            return {MarkerPlace::RightEdge, local - (sliderWidth_ - 4)};
        return {MarkerPlace::Slider, local};
    }
    return {MarkerPlace::Track, c};
}

// Guards the lower end; the upper one is left to Layout. Callers send the notice themselves.
void ScrollBarModel::Step(int delta)
{
    int v = nPosition_ + delta;
    if (v < 0)
        v = 0;
    nPosition_ = v;
    sliderLeft_ = RoundEven(double(v) / nMax_ * trackWidth_ + leftLimit_);
    Layout();
}

void ScrollBarModel::ButtonClick(bool right)
{
    if (!right) {
        // A step that would pass the start is not shortened but left out, though the notice is
        // still sent.
        if (nPosition_ >= nFine_)
            Step(-nFine_);
    } else if (nMax_ - nMax_ / rGain_ > nPosition_) {
        Step(nFine_);
    }
    MarkAndNotify();
}

void ScrollBarModel::ButtonPress(bool right)
{
    pressed_ = right ? wbRightBtn : wbLeftBtn;
    // Counting from 0 delays the first repeat to the sixth tick. The fields are set before onTimer
    // because the panel reads the count there.
    timerCount_ = 0;
    timerRunning_ = true;
    if (onTimer)
        onTimer(true);
}

void ScrollBarModel::ButtonRelease()
{
    pressed_ = wbNone;
    timerRunning_ = false;
    if (onTimer)
        onTimer(false);
}

void ScrollBarModel::TrackPress(int x)
{
    if (x < sliderLeft_)
        pressed_ = wbLeftBar;
    else if (x > sliderLeft_ + sliderWidth_)
        pressed_ = wbRightBar;
    else
        return;
    // From 5 the very next tick acts, so paging starts after one interval.
    timerCount_ = 5;
    timerRunning_ = true;
    if (onTimer)
        onTimer(true);
}

void ScrollBarModel::TrackRelease()
{
    ButtonRelease();
}

void ScrollBarModel::TimerTick()
{
    ++timerCount_;
    if (timerCount_ < 6)
        return;
    // The last position that still fills the window: 100 samples at gain 4 give 75.
    const double room = nMax_ - nMax_ / rGain_;
    switch (pressed_) {
    case wbLeftBtn:
        if (nPosition_ >= nFine_)
            Step(-nFine_);
        break;
    case wbRightBtn:
        if (nPosition_ <= room - nFine_)
            Step(nFine_);
        break;
    case wbLeftBar:
        if (nPosition_ >= nCourse_)
            Step(-nCourse_);
        break;
    case wbRightBar:
        if (nPosition_ <= room - nCourse_)
            Step(nCourse_);
        break;
    case wbNone:
        return;
    }
    MarkAndNotify();
}

void ScrollBarModel::ReadFromSlider()
{
    // Called before any test, so the panels follow the slider even when the samples stay the same.
    // Layout is not used, as it would round the dragged pixels again.
    if (onGeometry)
        onGeometry();
    if (trackWidth_ <= 0 || sliderWidth_ <= 0)
        return;
    const int p = RoundEven(double(sliderLeft_ - leftLimit_) / trackWidth_ * nMax_);
    const double g = double(trackWidth_) / sliderWidth_;
    // The tolerance keeps rounding noise in the gain from counting as a change.
    if (p != nPosition_ || std::fabs(g - rGain_) > 1e-5) {
        nPosition_ = p;
        rGain_ = g;
        MarkAndNotify();
    }
}

void ScrollBarModel::SliderPress(int x)
{
    if (dblClicked_)
        return;
    sliderPressed_ = true;
    xSave_ = x;
}

void ScrollBarModel::SliderMove(int x, int y)
{
    if (!sliderPressed_ || dblClicked_ || !InDragBand(y))
        return;
    // The slider moves along with the pointer, so x - xSave_ is the distance since the last step.
    // The inner max keeps the upper bound from falling below the lower, which std::clamp requires.
    const int left
        = std::clamp(sliderLeft_ + x - xSave_, leftLimit_, std::max(leftLimit_, rightLimit_ - sliderWidth_));
    if (left == sliderLeft_)
        return;
    sliderLeft_ = left;
    ReadFromSlider();
}

void ScrollBarModel::SliderRelease()
{
    sliderPressed_ = false;
    dblClicked_ = false;
}

void ScrollBarModel::EdgePress(TSliderEdgeKind kind, int x)
{
    if (dblClicked_)
        return;
    edgePressed_ = kind;
    edgeXPress_ = x;
    // A value no pointer has, so the first move is not taken for a repeat.
    lastScreenX_ = std::numeric_limits<int>::min();
}

void ScrollBarModel::EdgeMove(TSliderEdgeKind kind, int x, int y, int screenX)
{
    if (edgePressed_ != kind || kind == skNone || dblClicked_ || !InDragBand(y))
        return;
    const int dx = x - edgeXPress_;
    if (kind == skLeft) {
        if (dx < 0) {
            if (sliderWidth_ >= trackWidth_ || sliderLeft_ <= leftLimit_)
                return;
            // The right end stays put: left 90, width 30 and dx -10 give 80 and 40, both ending at
            // 120.
            const int left = std::max(sliderLeft_ + dx, leftLimit_);
            sliderWidth_ += sliderLeft_ - left;
            sliderLeft_ = left;
        } else if (dx > 0) {
            const int w = std::max(sliderWidth_ - dx, kSliderMinWidth);
            sliderLeft_ += sliderWidth_ - w;
            sliderWidth_ = w;
        } else {
            return;
        }
    } else {
        // Once the edge has moved, the same pointer place has another x; without this test it
        // would resize the slider again.
        if (screenX == lastScreenX_)
            return;
        lastScreenX_ = screenX;
        const int w = std::clamp(sliderWidth_ + dx, kSliderMinWidth,
                                 std::max(kSliderMinWidth, rightLimit_ - sliderLeft_));
        if (w == sliderWidth_)
            return;
        sliderWidth_ = w;
    }
    ReadFromSlider();
}

void ScrollBarModel::EdgeRelease()
{
    edgePressed_ = skNone;
    dblClicked_ = false;
}

void ScrollBarModel::Wheel(int delta, bool shift)
{
    // Pixels, not samples, and the same for any size of delta: nCourse_ 5 gives 10 either way.
    const int step = delta > 0 ? 2 * nCourse_ : -2 * nCourse_;
    if (shift) {
        // With shift the left end is held and the width changes, so turning up widens the window
        // and lowers the gain.
        int w = std::max(sliderWidth_ + step, kSliderMinWidth);
        if (sliderLeft_ + w > rightLimit_)
            w = std::max(kSliderMinWidth, rightLimit_ - sliderLeft_);
        sliderWidth_ = w;
    } else {
        sliderLeft_
            = std::clamp(sliderLeft_ + step, leftLimit_, std::max(leftLimit_, rightLimit_ - sliderWidth_));
    }
    ReadFromSlider();
}

} // namespace display
