/*
 * Tracks the two corners of a rubber band over a plot and turns them, on release, into gains and
 * offsets for four channels and the time axis. MouseDown puts both corners at the press, MouseMove
 * moves the second and redraws, and MouseUp erases the band, computes the results, calls
 * onStopAdjust and then collapses the corners. A corner has a current position, the position last
 * drawn and a fraction of the plot size for use after a resize. The old positions and firstDraw_
 * must match the screen, since drawing an outline a second time is what removes it.
 */
#include "zoombox_model.h"

#include <algorithm>
#include <cmath>

namespace display {

ZoomBoxModel::ZoomBoxModel(int width, int height) : width_(width), height_(height)
{
    hint_ = hintFirst_;
    for (TScreenCursor* c : {&Cursor1, &Cursor2}) {
        c->nHorPosition = c->nOldHorPos = Round32(3.0 * width_ / 4);
        c->nVertPosition = c->nOldvertPos = Round32(height_ / 4.0);
        SetFractions(*c);
    }
}

void ZoomBoxModel::SetFractions(TScreenCursor& c) const
{
    // With a zero size there is nothing to divide by, so the earlier fractions stay.
    if (width_ != 0 && height_ != 0) {
        c.rVertPos = double(c.nVertPosition) / height_;
        c.rHorPos = double(c.nHorPosition) / width_;
    }
}

bool ZoomBoxModel::SetWidth(int w)
{
    if (w == width_ || w < kMinWidth)
        return false;
    width_ = w;
    RecalcCorners();
    if (onRepaint)
        onRepaint();
    return true;
}

bool ZoomBoxModel::SetHeight(int h)
{
    if (h == height_ || h < kMinHeight)
        return false;
    height_ = h;
    RecalcCorners();
    if (onRepaint)
        onRepaint();
    return true;
}

void ZoomBoxModel::Resize(int w, int h)
{
    // Unlike SetWidth and SetHeight, this raises a small size to the minimum and asks for a
    // repaint even when nothing changed.
    width_ = std::max(w, kMinWidth);
    height_ = std::max(h, kMinHeight);
    RecalcCorners();
    if (onRepaint)
        onRepaint();
}

void ZoomBoxModel::SetclFrontColor(Colour c)
{
    if (c == front_)
        return;
    front_ = c;
    if (onRepaint)
        onRepaint();
}

void ZoomBoxModel::SetstrHintFirst(const std::string& s)
{
    if (s == hintFirst_)
        return;
    hintFirst_ = s;
    hint_ = s;
}

void ZoomBoxModel::SetstrHintSecond(const std::string& s)
{
    if (s == hintSecond_)
        return;
    hintSecond_ = s;
    hint_ = hintFirst_;
}

void ZoomBoxModel::RecalcCorners()
{
    for (TScreenCursor* c : {&Cursor1, &Cursor2}) {
        // A corner at fraction 0.25 goes from row 100 to row 150 when the height grows from 400 to
        // 600. The old positions are left alone, as they still describe the band on screen.
        c->nVertPosition = Round32(c->rVertPos * height_);
        c->nHorPosition = Round32(c->rHorPos * width_);
    }
}

void ZoomBoxModel::DrawZoomRect()
{
    if (onXorRect) {
        // Erases the band drawn last. When none is on screen this must be skipped, or the XOR
        // would draw one instead.
        if (!firstDraw_)
            onXorRect(Cursor1.nOldHorPos, Cursor1.nOldvertPos, Cursor2.nOldHorPos, Cursor2.nOldvertPos);
        onXorRect(Cursor1.nHorPosition, Cursor1.nVertPosition, Cursor2.nHorPosition, Cursor2.nVertPosition);
    }
    for (TScreenCursor* c : {&Cursor1, &Cursor2}) {
        c->nOldHorPos = c->nHorPosition;
        c->nOldvertPos = c->nVertPosition;
    }
    firstDraw_ = false;
}

void ZoomBoxModel::Paint()
{
    // The repaint has already wiped the band, so there is nothing to erase first.
    firstDraw_ = true;
    DrawZoomRect();
}

void ZoomBoxModel::MouseDown(bool left, int x, int y)
{
    if (!left)
        return;
    if (onStartAdjust)
        onStartAdjust();
    pressed_ = true;
    if (onScreenCursor)
        onScreenCursor(Pointer::None);
    hint_ = hintSecond_;
    xSave_ = x;
    ySave_ = y;
    // The old positions are not touched, so the first move can still erase whatever Paint last
    // drew.
    for (TScreenCursor* c : {&Cursor1, &Cursor2}) {
        c->nHorPosition = x;
        c->nVertPosition = y;
    }
}

void ZoomBoxModel::MouseMove(int x, int y)
{
    if (!pressed_)
        return;
    // Keeps the moving corner inside the plot: with a size of 200, 250 becomes 198, and anything
    // below 2 becomes 1.
    auto follow = [](int v, int size) {
        if (v >= size - 2)
            v = size - 2;
        if (v < 2)
            v = 1;
        return v;
    };
    Cursor2.nHorPosition = follow(Cursor2.nHorPosition + (x - xSave_), width_);
    Cursor2.nVertPosition = follow(Cursor2.nVertPosition + (y - ySave_), height_);
    // Never a band of zero height or width while dragging.
    if (Cursor2.nVertPosition == Cursor1.nVertPosition && Cursor2.nVertPosition > 2)
        --Cursor2.nVertPosition;
    if (Cursor2.nHorPosition == Cursor1.nHorPosition && Cursor2.nHorPosition > 2)
        --Cursor2.nHorPosition;
    DrawZoomRect();
    xSave_ = x;
    ySave_ = y;
}

void ZoomBoxModel::MouseUp(bool left, int x, int y)
{
    if (!left)
        return;
    if (onScreenCursor)
        onScreenCursor(Pointer::Default);
    pressed_ = false;
    // Take the band off the plot: it has done its job, and left there it would
    // stay behind as a stray outline when the next drag starts elsewhere.
    if (!firstDraw_ && onXorRect)
        onXorRect(Cursor1.nOldHorPos, Cursor1.nOldvertPos, Cursor2.nOldHorPos, Cursor2.nOldvertPos);
    firstDraw_ = true;
    hint_ = hintFirst_;
    // The final corner is the release point itself, not the sum of the moves. It is held to 0 and
    // the full size, so a selection can reach the very edge although the band stops short of it.
    Cursor2.nHorPosition = x;
    Cursor2.nVertPosition = y;
    for (TScreenCursor* c : {&Cursor1, &Cursor2}) {
        c->nVertPosition = std::clamp(c->nVertPosition, 0, height_);
        c->nHorPosition = std::clamp(c->nHorPosition, 0, width_);
        SetFractions(*c);
    }
    CalcZoomValues();
    // The listener is called while the corners still span the selection; the loop below then
    // collapses them so that no band is left for the next repaint.
    if (onStopAdjust)
        onStopAdjust();
    for (TScreenCursor* c : {&Cursor1, &Cursor2}) {
        c->nHorPosition = c->nOldHorPos = x;
        c->nVertPosition = c->nOldvertPos = y;
        SetFractions(*c);
    }
}

void ZoomBoxModel::CalcZoomValues()
{
    std::array<double, 4> a {}, b {};
    for (std::size_t i = 0; i < 4; ++i) {
        const double s = sens_[i], o = offset_[i], g = gain_[i];
        if (g != 0.0 && s != 0.0) {
            // a is the value of one of the eight divisions and b the value at the middle row. With
            // unitsGain 1, s = 2, g = 1 and no offsets, a is 0.5: row 100 of 400 is division 2 and
            // reads 1.0. A zero gain or sensitivity falls back to plain division numbers.
            a[i] = unitsGain_[i] * (s / 4) / g;
            b[i] = unitsOffset_[i] + (-o / s) * a[i] * 4 + dc_[i];
        } else {
            a[i] = 1.0;
            b[i] = 0.0;
        }
    }
    if (height_ != 0) {
        for (TScreenCursor* c : {&Cursor1, &Cursor2}) {
            for (std::size_t i = 0; i < 4; ++i)
                c->rVertValue[i] = (4 - double(8 * c->nVertPosition) / height_) * a[i] + b[i];
            // In XY mode channel 0 runs horizontally, from division -4 at the left edge to 4 at
            // the right.
            if (DisplayMode == dmXY && width_ != 0)
                c->rVertValue[0] = (double(8 * c->nHorPosition) / width_ - 4) * a[0] + b[0];
        }
    }
    if (lRecLen != 0 && width_ != 0 && DisplayMode == dmYt) {
        // p is the share of the record before the zero point, in percent. With 1000 samples, 750
        // of them post samples, p is 25; at gain 1 and no offset, the middle of the plot is 50 -
        // 25 = 25 percent, or 250 samples, which is 0.25 at a sample frequency of 1000. Without a
        // frequency the value stays in samples.
        const double p = double(lRecLen - lPostSamples) / lRecLen * 100;
        const double hg = rHorGain;
        for (TScreenCursor* c : {&Cursor1, &Cursor2}) {
            double t = double(c->nHorPosition) / width_ * 100 - p * hg;
            t = t * (lRecLen / 100.0);
            t = t + hg * lHorOffset;
            if (rSampleFreq != 0.0)
                t = t * (1 / rSampleFreq);
            if (hg != 0.0)
                t = t / hg;
            if (rSampleFreq != 0.0 && std::fabs(t) < 1e-10)
                t = 0;
            c->rHorValue = t;
        }
    }
    // The vertical axes accept only gains within the shared limits; their offsets are
    // computed for the gain that will really be used, so that the selection stays centred
    // when the limit cuts the zoom. The time axis and the scroll bar take any gain, so the
    // horizontal gain is the selection's own.
    auto limited = [](double g) { return std::clamp(g, MinGainLimit, MaxGainLimit); };
    for (std::size_t i = 0; i < 4; ++i) {
        const double p = Cursor1.rVertValue[i], q = Cursor2.rVertValue[i];
        // Full height over selected height: with unitsGain 1 and sensitivity 2, corners at 1 and 0
        // give 4 / 1 = 4, if the limits allow it. Equal corners give 1.
        VertGain[i] = p != q ? limited(unitsGain_[i] * sens_[i] * 2 / std::fabs(p - q)) : 1.0;
        switch (dtDevice) {
        case dtScope:
        case dtTrans: {
            const double uo = unitsOffset_[i], dc = dc_[i];
            // Moves the middle of the selection to the middle row: corners 1 and 0 at gain 4, with
            // no units offset or DC level, give -2. A zero units gain keeps the previous offset.
            VertOffset[i] = unitsGain_[i] != 0.0
                ? -((p - uo - dc) + (q - uo - dc)) / 2 * VertGain[i] / unitsGain_[i]
                : VertOffset[i];
            break;
        }
        case dtSpectrum:
            // A spectrum is placed by the lower corner, not the middle: corners 1 and 3 at gain 2
            // give -2.
            VertOffset[i] = -std::min(p, q) * VertGain[i];
            break;
        default:
            break;
        }
    }
    const double t1 = Cursor1.rHorValue, t2 = Cursor2.rHorValue;
    HorOffset = std::min(t1, t2);
    // Record length over selected time: 1000 samples at 1000 last 1, so a selection of 0.25 gives
    // a gain of 4. Without a frequency or a width the gain is 1.
    HorGain = rSampleFreq != 0.0 && t1 != t2 ? lRecLen / rSampleFreq / std::fabs(t1 - t2) : 1.0;
}

} // namespace display
