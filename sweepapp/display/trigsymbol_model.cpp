/*
 * Converts between trigger values and pixel rows, in both directions. Setters store a value,
 * derive the rows from it in CalcSymbolPositions, then ask for a repaint and report the change;
 * drags and the wheel move a row first and derive the value from it. Hovering must come before a
 * press, because MouseMove chooses the part that MouseDown, DragStep and MouseUp then work on.
 * Draw remembers the rows it used so that the next call can wipe them.
 */
#include "trigsymbol_model.h"

#include <cmath>

namespace display {

namespace {

// Clamp where the lower bound wins if the band has closed up.
int Limit(int v, int lo, int hi)
{
    // The order of the two tests decides a closed band: Limit(7, 10, 5) first gives 5, then 10.
    if (v >= hi)
        v = hi;
    if (v <= lo)
        v = lo;
    return v;
}

// Tells SetKind whether it can do without a full erase. tkTVLine belongs to no pair, so changing
// to or from it always erases.
bool SamePair(TTrigKind a, TTrigKind b)
{
    auto pair = [](TTrigKind k) {
        switch (k) {
        case tkRising:
        case tkFalling:
            return 1;
        case tkInWindow:
        case tkOutWindow:
            return 2;
        case tkTVFieldOdd:
        case tkTVFieldEven:
            return 3;
        default:
            return 0;
        }
    };
    return pair(a) != 0 && pair(a) == pair(b);
}

} // namespace

// Sensitivity has to come first, since SetrLevel and SetrHysteresis ignore their value while it is
// zero. settingChanged_ stays set at the end, so the first UpdateSettings with a hook attached
// reports even if nothing was changed since.
TrigSymbolModel::TrigSymbolModel()
{
    // The constructor writes through the setters, but no notice leaves it:
    // updating is enabled only at the end.
    SetrSensitivity(5.0);
    SetrGain(2.0);
    SetrOffset(1.0);
    SetrHysteresis(1.0);
    SetrLevel(1.0);
    resolution_ = 1;
    SetwResolution(8);
    // Replaces the counts just worked out from the level: with trigRes_ at 127 they start at 127,
    // the middle of the range, and 16.
    nLevel_ = trigRes_;
    nHyst_ = Round32(trigRes_ * 0.125);
    updatingEnabled_ = true;
}

// False for window and video kinds as well, so callers that handle windows must test WindowKind
// first.
bool TrigSymbolModel::Upward() const
{
    return (kind_ == tkRising && invert_ == itInvertOff) || (kind_ == tkFalling && invert_ == itInvertOn);
}

// Rows grow downwards, hence the minus sign when not inverted. With height 100, sensitivity 5,
// gain 2 and offset 1, level 1 gives (-2 - 1) / 5 * 50 + 50 = row 20. The sensitivity must not be
// zero.
int TrigSymbolModel::RowOfLevel(double level) const
{
    const int c = height_ / 2;
    const double l = invert_ == itInvertOff ? -level * gain_ : level * gain_;
    return Round32((l - offset_) / sens_ * c + c);
}

// Inverse of RowOfLevel: in the same example row 20 gives (-3 + 1) / 2 = -1, negated to level 1.
// Because rows are whole numbers, a level set by mouse or wheel falls on a row. Without height or
// gain the present level is returned, which avoids a division by zero.
double TrigSymbolModel::LevelOfRow(int row) const
{
    const int c = height_ / 2;
    if (c == 0 || gain_ == 0.0)
        return level_;
    const double v = (sens_ * (row - c) / c + offset_) / gain_;
    return invert_ == itInvertOff ? -v : v;
}

// The full height stands for twice the sensitivity, so hysteresis 1 at gain 2, sensitivity 5 and
// height 100 is 20 rows. The offset plays no part in a difference.
int TrigSymbolModel::BandRows(double hyst) const
{
    return Round32(hyst * gain_ / (2 * sens_) * height_);
}

double TrigSymbolModel::HysteresisOfBand(int top, int bottom) const
{
    if (gain_ == 0.0 || height_ == 0)
        return hyst_;
    return 2 * sens_ * (bottom - top) / (gain_ * height_);
}

// Derives the limits and both lines from the values. The level line is the top one for upward
// figures and windows that are not inverted, otherwise the bottom one; the hysteresis band hangs
// from it. In the example above the lines are 20 and 40 and the limits -59 and 139, so the limits
// can lie outside the control.
void TrigSymbolModel::CalcSymbolPositions()
{
    if (sens_ == 0.0)
        return; // no scale: the figure keeps its rows
    const int c = height_ / 2;
    hwTop_ = Round32((-sens_ * gain_ - offset_) / sens_ * c + c) + 1;
    hwBottom_ = Round32((sens_ * gain_ - offset_) / sens_ * c + c) - 1;
    const int h = BandRows(hyst_);
    const bool up = WindowKind() ? invert_ == itInvertOff : Upward();
    // Video figures have no level line; their rows are kept and merely clamped below.
    if (!VideoKind()) {
        if (up) {
            nSymbolTop = RowOfLevel(level_);
            nSymbolBottom = nSymbolTop + h;
        } else {
            nSymbolBottom = RowOfLevel(level_);
            nSymbolTop = nSymbolBottom - h;
        }
    }
    // Clamps the rows only: level_ and hyst_ keep their values even when the line cannot be shown
    // at its true place.
    if (nSymbolTop < hwTop_)
        nSymbolTop = hwTop_;
    if (nSymbolBottom > hwBottom_)
        nSymbolBottom = hwBottom_;
}

void TrigSymbolModel::DoChange()
{
    if (onChange && updatingEnabled_ && settingChanged_) {
        // Cleared before the call, so that a change made inside the handler marks the flag anew
        // and is not lost.
        settingChanged_ = false;
        onChange(*this);
    }
}

void TrigSymbolModel::Changed()
{
    settingChanged_ = true;
    DoChange();
}

void TrigSymbolModel::UpdateSettings()
{
    updatingEnabled_ = true;
    DoChange();
}

// For callers that wrote level_ or hyst_ directly. It does not touch the rows, so they run
// CalcSymbolPositions themselves.
void TrigSymbolModel::RecountLevel()
{
    if (sens_ != 0.0) {
        // Zero level sits at trigRes_: with 127 and sensitivity 5, levels -5, 0 and 5 give 0, 127
        // and 254. Hysteresis is a width and gets no such centre.
        nLevel_ = Round32(level_ / sens_ * trigRes_ + trigRes_);
        nHyst_ = Round32(hyst_ / sens_ * trigRes_);
    }
    Repaint();
    Changed();
}

void TrigSymbolModel::SetKind(TTrigKind k)
{
    if (k == kind_)
        return;
    // A kind beyond tkTVFieldEven is not stored, though the repaint and the notice below still
    // happen.
    if (k <= tkTVFieldEven) {
        fullErase_ = !SamePair(kind_, k);
        kind_ = k;
    }
    CalcSymbolPositions();
    if (onRepaint)
        onRepaint();
    Changed();
}

void TrigSymbolModel::DblClick()
{
    // Stays set until the next MouseUp, so that a press belonging to the double click starts no
    // drag.
    dblClicked_ = true;
    TTrigKind next = kind_;
    switch (kind_) {
    case tkRising:
        next = tkFalling;
        break;
    case tkFalling:
        next = tkRising;
        break;
    case tkInWindow:
        next = tkOutWindow;
        break;
    case tkOutWindow:
        next = tkInWindow;
        break;
    case tkTVLine:
        next = tkTVFieldOdd;
        break;
    case tkTVFieldOdd:
        next = tkTVFieldEven;
        break;
    case tkTVFieldEven:
        next = tkTVLine;
        break;
    default:
        break;
    }
    SetKind(next);
    CalcSymbolPositions();
    if (onRepaint)
        onRepaint();
    Changed();
}

void TrigSymbolModel::SetclFrontColor(Colour c)
{
    if (c == front_)
        return;
    front_ = c;
    if (onRepaint)
        onRepaint();
}

void TrigSymbolModel::SetclBackColor(Colour c)
{
    if (c == back_)
        return;
    back_ = c;
    if (onRepaint)
        onRepaint();
}

void TrigSymbolModel::SetrLevel(double v)
{
    // With no sensitivity there is no scale to count in, so the value is dropped, not kept for
    // later.
    if (v == level_ || sens_ == 0.0)
        return;
    level_ = v;
    nLevel_ = Round32(level_ / sens_ * trigRes_ + trigRes_);
    // Moves the hysteresis line along with the level line, as the band keeps its height.
    CalcSymbolPositions();
    Repaint();
    Changed();
}

void TrigSymbolModel::SetrHysteresis(double v)
{
    if (v == hyst_ || sens_ == 0.0)
        return;
    hyst_ = v;
    nHyst_ = Round32(hyst_ / sens_ * trigRes_);
    CalcSymbolPositions();
    Repaint();
    Changed();
}

void TrigSymbolModel::SetHintLevel(const std::string& s)
{
    if (s == hintLevel_)
        return;
    hintLevel_ = s;
    // Shows the new text at once; the next hover chooses the hint again. SetHintHyst only stores
    // its text until the hysteresis line is hovered.
    hint_ = s;
}

void TrigSymbolModel::SetHintHyst(const std::string& s)
{
    if (s != hintHyst_)
        hintHyst_ = s;
}

void TrigSymbolModel::SetwResolution(int bits)
{
    if (bits == resolution_)
        return;
    resolution_ = bits;
    // If Power2(8) is 256, this gives 127, the count that stands for level zero.
    trigRes_ = Round32(Power2(bits) / 2 - 1);
    RecountLevel();
}

void TrigSymbolModel::SetrSensitivity(double v)
{
    if (v == sens_)
        return;
    // Going from 5 to 10 turns level 1 into 2. The ratio to the sensitivity is unchanged, so
    // nLevel_ and nHyst_ need no recount here. From or to zero there is no ratio, and the values
    // stay as they are.
    if (sens_ != 0.0 && v != 0.0) {
        // Level and hysteresis keep their share of the full scale.
        level_ /= sens_ / v;
        hyst_ /= sens_ / v;
    }
    sens_ = v;
    CalcSymbolPositions();
    Repaint();
    Changed();
}

void TrigSymbolModel::SetrOffset(double v)
{
    if (v == offset_)
        return;
    // Offset and gain shift the figure but not the level or its counts, so neither setter calls
    // Changed.
    offset_ = v;
    CalcSymbolPositions();
    Repaint();
}

void TrigSymbolModel::SetrGain(double v)
{
    if (v == gain_)
        return;
    gain_ = v;
    CalcSymbolPositions();
    Repaint();
}

void TrigSymbolModel::SetitInvert(TInvertType t)
{
    if (t == invert_)
        return;
    invert_ = t;
    CalcSymbolPositions();
    // Inverting swaps the figure's orientation, and DrawEdge can wipe only lines of the present
    // one.
    fullErase_ = true;
    // The hold is disregarded while the control has no size.
    if (onRepaint && (!hold_ || width_ == 0 || height_ == 0))
        onRepaint();
}

void TrigSymbolModel::SetbAutoLevel(bool b)
{
    if (b == autoLevel_)
        return;
    autoLevel_ = b;
    // When the mode is switched off Draw skips the letter entirely, so only a full erase removes
    // it.
    fullErase_ = true;
    Repaint();
}

void TrigSymbolModel::Resize(int width, int height)
{
    width_ = width;
    height_ = height;
    CalcSymbolPositions();
    if (onRepaint)
        onRepaint();
}

// ---- drawing ----

void TrigSymbolModel::DrawEdge(FigurePainter& p, int t, int b, Colour c, int which)
{
    // The same geometry serves to wipe and to draw, depending on the colour passed. Parts are 0
    // for the upper line, 1 for the lower, 2 for the stem and 3 for the arrowhead.
    const int mx = width_ / 2;
    const bool up = Upward();
    switch (which) {
    case 0: // first line
        if (up)
            p.Line(mx, t, width_ - 1, t, c);
        else
            p.Line(1, t, mx, t, c);
        break;
    case 1: // second line
        if (!up)
            p.Line(mx, b, width_ - 1, b, c);
        else if (kind_ == tkRising)
            p.Line(mx, b, 1, b, c);
        else
            p.Line(1, b, mx, b, c);
        break;
    case 2:
        p.Line(mx, t, mx, b, c);
        break;
    default:
        // The arrowhead pixels flank the stem just inside the level line: below the top row when
        // upward, above the bottom row otherwise.
        if (up) {
            p.Pixel(mx - 1, t + 2, c);
            p.Pixel(mx - 1, t + 3, c);
            p.Pixel(mx + 1, t + 2, c);
            p.Pixel(mx + 1, t + 3, c);
        } else {
            p.Pixel(mx - 1, b - 2, c);
            p.Pixel(mx - 1, b - 3, c);
            p.Pixel(mx + 1, b - 2, c);
            p.Pixel(mx + 1, b - 3, c);
        }
    }
}

void TrigSymbolModel::DrawLetterA(FigurePainter& p, int apex, Colour c)
{
    const int mx = width_ / 2;
    p.Pixel(mx, apex, c);
    // The letter takes six rows from the apex down and five columns; row 3 is the crossbar.
    for (int r = 1; r <= 5; ++r) {
        if (r == 3) {
            for (int dx = -2; dx <= 2; ++dx)
                p.Pixel(mx + dx, apex + r, c);
        } else {
            const int d = r == 1 ? 1 : 2;
            p.Pixel(mx - d, apex + r, c);
            p.Pixel(mx + d, apex + r, c);
        }
    }
}

void TrigSymbolModel::Draw(FigurePainter& p)
{
    // The request survives a call made while the control has no size, and is met once there is
    // something to fill.
    if (fullErase_ && width_ != 0 && height_ != 0) {
        p.FillRect(0, 0, width_, height_, back_);
        fullErase_ = false;
    }
    const int t = nSymbolTop, b = nSymbolBottom, t0 = oldTop_, b0 = oldBottom_;
    const int mx = width_ / 2, my = height_ / 2;
    auto both = [&](int x, int y, Colour c) {
        p.Pixel(mx - x, y, c);
        p.Pixel(mx + x, y, c);
    };
    if (kind_ == tkRising || kind_ == tkFalling) {
        // Wipes each part at the rows of the last drawing just before drawing it at the new ones.
        // The stem comes after both lines because wiping a line can cut its middle column.
        for (int e = 0; e < 4; ++e) {
            DrawEdge(p, t0, b0, back_, e);
            DrawEdge(p, t, b, front_, e);
        }
    } else if (WindowKind()) {
        const Colour f = front_, k = back_;
        for (int y = t; y < b; ++y)
            p.Pixel(mx, y, f);
        // Arrowheads point inwards for tkInWindow and outwards for tkOutWindow. The pixels in the
        // back colour are those that the other kind would have set, so the two can swap without a
        // full erase.
        if (kind_ == tkInWindow) {
            both(1, t + 1, f);
            both(1, t + 2, k);
            both(2, t + 2, k);
            both(1, t, f);
            both(2, t, f);
            both(1, b - 2, f);
            both(1, b - 3, k);
            both(2, b - 3, k);
            both(1, b - 1, f);
            both(2, b - 1, f);
        } else {
            both(1, t + 1, f);
            both(1, t, k);
            both(2, t, k);
            both(1, t + 2, f);
            both(2, t + 2, f);
            both(1, b - 2, f);
            both(1, b - 1, k);
            both(2, b - 1, k);
            both(1, b - 3, f);
            both(2, b - 3, f);
        }
    } else {
        const Colour f = front_;
        // Columns and rows are offsets from the centre of the control, so the video letters do not
        // move with the level. They reach from row -18 to 18 and are five columns wide.
        auto span = [&](int row, int x0, int x1) {
            for (int x = x0; x <= x1; ++x)
                p.Pixel(mx + x, my + row, f);
        };
        span(-18, -2, 2); // T
        for (int r = -17; r <= -12; ++r)
            span(r, 0, 0);
        for (int r = -9; r <= -7; ++r) {
            span(r, -2, -2);
            span(r, 2, 2);
        } // V
        for (int r = -6; r <= -5; ++r) {
            span(r, -1, -1);
            span(r, 1, 1);
        }
        span(-4, 0, 0);
        if (kind_ == tkTVLine) { // L
            for (int r = 1; r <= 6; ++r)
                span(r, -2, -2);
            span(7, -2, 2);
        } else { // F
            span(1, -2, 2);
            span(2, -2, -2);
            span(3, -2, -2);
            span(4, -2, 0);
            for (int r = 5; r <= 7; ++r)
                span(r, -2, -2);
            if (kind_ == tkTVFieldOdd) { // O
                span(14, -1, 1);
                for (int r = 15; r <= 17; ++r) {
                    span(r, -2, -2);
                    span(r, 2, 2);
                }
                span(18, -1, 1);
            } else { // e
                span(14, -1, 1);
                span(15, -2, -2);
                span(15, 2, 2);
                span(16, -2, 2);
                span(17, -2, -2);
                span(18, -1, 1);
            }
        }
    }
    if (autoLevel_) {
        if (Upward()) {
            // Apex at t - 8 puts the letter in rows t - 8 to t - 3, two clear rows above the line;
            // b + 3 leaves the same gap below. Window figures are not Upward and carry it below.
            DrawLetterA(p, t0 - 8, back_);
            DrawLetterA(p, t - 8, front_);
        } else {
            DrawLetterA(p, b0 + 3, back_);
            DrawLetterA(p, b + 3, front_);
        }
    }
    // Must follow all drawing, since the rows read into t0 and b0 above are the ones still on
    // screen.
    oldTop_ = nSymbolTop;
    oldBottom_ = nSymbolBottom;
}

// ---- mouse ----

void TrigSymbolModel::MouseDown(bool left, int y)
{
    if (dblClicked_ || !left)
        return;
    if (onDragPopup)
        onDragPopup(true);
    leftPressed_ = true;
    ySave_ = y;
    // Keeps the distance from the press to the level line, so MouseUp can put the pointer back on
    // the same spot of the figure. With the bottom line at 60 and a press at 57 it is 3. Single
    // lines need no distance, as the pointer returns to the line itself.
    if ((adjusting_ == adjLevel && Upward()) || adjusting_ == adjWindowAll)
        clickPos_ = y - nSymbolTop;
    else if (adjusting_ == adjLevel)
        clickPos_ = nSymbolBottom - y;
    else
        clickPos_ = 0;
    if (adjusting_ != adjNone && onScreenCursor)
        onScreenCursor(Pointer::None);
}

void TrigSymbolModel::MouseMove(int y)
{
    // Leaves adjusting_ as it was.
    if (VideoKind())
        return;
    const int t = nSymbolTop, b = nSymbolBottom;
    TAdjustingType a = adjNone;
    Pointer c = Pointer::Default;
    std::string h;
    if (kind_ == tkRising || kind_ == tkFalling) {
        const bool up = Upward();
        // With lines at 20 and 40, an upward figure offers rows 20 to 37 for the level and 38 to
        // 42 for the hysteresis; a downward one 23 to 40 and 18 to 22.
        const bool onLevel = up ? (t <= y && y < b - 2) : (t + 2 < y && y <= b);
        const bool onHyst = up ? (b - 2 <= y && y <= b + 2) : (t - 2 <= y && y <= t + 2);
        // Downward figures test the hysteresis line (on top) first.
        if (up ? onLevel : (!onHyst && onLevel)) {
            // The automatic level cannot be grabbed, but the hysteresis line still can.
            if (!autoLevel_) {
                a = adjLevel;
                c = Pointer::SizeNS;
                h = hintLevel_;
            }
        } else if (onHyst) {
            a = adjHysteresis;
            c = Pointer::VSplit;
            h = hintHyst_;
        }
    } else {
        const bool on = invert_ == itInvertOn;
        // With lines at 20 and 40, rows 22 to 38 grab the whole window, 19 to 21 the top edge and
        // 39 to 41 the bottom one. Inverting exchanges which edge is high. Windows set no hint.
        if (t + 2 <= y && y <= b - 2) {
            a = adjWindowAll;
            c = Pointer::SizeNS;
        } else if (t - 2 < y && y < t + 2) {
            a = on ? adjWindowLow : adjWindowHigh;
            c = Pointer::VSplit;
        } else if (b - 2 < y && y < b + 2) {
            a = on ? adjWindowHigh : adjWindowLow;
            c = Pointer::VSplit;
        }
    }
    adjusting_ = a;
    cursor_ = c;
    hint_ = h;
}

int TrigSymbolModel::DragStep(int y, int screenY, int screenHeight)
{
    // Rows moved since the previous step, not since the press.
    const int d = y - ySave_;
    const bool up = Upward();
    const bool off = invert_ == itInvertOff;
    switch (adjusting_) {
    case adjLevel:
        if (up) {
            // The 5 keeps the level line away from the far limit; SetrLevel then derives the other
            // line again.
            nSymbolTop = Limit(nSymbolTop + d, hwTop_, hwBottom_ - 5);
            SetrLevel(LevelOfRow(nSymbolTop));
        } else {
            nSymbolBottom = Limit(nSymbolBottom + d, hwTop_ + 5, hwBottom_ - 1);
            SetrLevel(LevelOfRow(nSymbolBottom));
        }
        break;
    case adjHysteresis:
        // The band can never be dragged narrower than 5 rows while the limits leave room for it.
        if (up)
            nSymbolBottom = Limit(nSymbolBottom + d, nSymbolTop + 5, hwBottom_ - 1);
        else
            nSymbolTop = Limit(nSymbolTop + d, hwTop_ + 1, nSymbolBottom - 5);
        SetrHysteresis(HysteresisOfBand(nSymbolTop, nSymbolBottom));
        break;
    case adjWindowHigh:
        if (off) {
            nSymbolTop = Limit(nSymbolTop + d, hwTop_, nSymbolBottom - 5);
            // The dragged edge is the level line here, so level and hysteresis change together and
            // the other edge stays. Both fields are written before the rows are derived: SetrLevel
            // alone would use the old hysteresis and shift the whole window. Moving top from 20 to
            // 25 above a bottom of 40 gives level 0.75 and hysteresis 0.75 in the earlier example.
            level_ = LevelOfRow(nSymbolTop);
        } else {
            nSymbolBottom = Limit(nSymbolBottom + d, nSymbolTop + 5, hwBottom_ - 1);
            level_ = LevelOfRow(nSymbolBottom);
        }
        hyst_ = HysteresisOfBand(nSymbolTop, nSymbolBottom);
        CalcSymbolPositions();
        RecountLevel();
        break;
    case adjWindowLow:
        if (off) {
            nSymbolBottom = Limit(nSymbolBottom + d, nSymbolTop + 5, hwBottom_ - 1);
            // The level line is the edge that stays, so its value is merely read back from its
            // row.
            level_ = LevelOfRow(nSymbolTop);
        } else {
            nSymbolTop = Limit(nSymbolTop + d, hwTop_ + 1, nSymbolBottom - 5);
            level_ = LevelOfRow(nSymbolBottom);
        }
        SetrHysteresis(HysteresisOfBand(nSymbolTop, nSymbolBottom));
        break;
    case adjWindowAll: {
        // The whole window moves, stopping at the limits with its height kept.
        int dd = d;
        // With bottom at 135 and the limit at 139, a move of 10 becomes 4. The top is tested last
        // and wins if the window is taller than the limits allow.
        if (nSymbolBottom + dd > hwBottom_)
            dd = hwBottom_ - nSymbolBottom;
        if (nSymbolTop + dd < hwTop_)
            dd = hwTop_ - nSymbolTop;
        nSymbolTop += dd;
        nSymbolBottom += dd;
        level_ = LevelOfRow(off ? nSymbolTop : nSymbolBottom);
        hyst_ = HysteresisOfBand(nSymbolTop, nSymbolBottom);
        CalcSymbolPositions();
        RecountLevel();
        break;
    }
    case adjNone:
        break;
    }
    ySave_ = y;
    if (onRepaint)
        onRepaint();
    // At the top edge the pointer would stop and the drag with it, so it is sent back to row 3.
    // From row 1 that is a jump of 2, which ySave_ takes over so that the next step does not count
    // it as a move.
    if (screenY <= 1) {
        ySave_ += 2;
        return 3;
    }
    // The same at the bottom: with height 1080, row 1079 goes back to 1077.
    if (screenY >= screenHeight - 1) {
        ySave_ -= 2;
        return screenHeight - 3;
    }
    return -1;
}

TrigSymbolModel::Point TrigSymbolModel::MouseUp(bool left, int y)
{
    // Ends the double click; its press was ignored, so there is no drag to finish.
    if (dblClicked_) {
        dblClicked_ = false;
        return {-1, -1};
    }
    if (!left)
        return {-1, -1};
    leftPressed_ = false;
    if (onScreenCursor)
        onScreenCursor(Pointer::Default);
    const bool up = Upward();
    const bool off = invert_ == itInvertOff;
    // The pointer was hidden and the line may have stopped at a limit, so the pointer is returned
    // to where the grabbed part now is.
    int row = y;
    switch (adjusting_) {
    case adjNone:
        row = y;
        break;
    case adjLevel:
        row = up ? nSymbolTop + clickPos_ : nSymbolBottom - clickPos_;
        break;
    case adjWindowAll:
        row = nSymbolTop + clickPos_;
        break;
    case adjHysteresis:
        row = up ? nSymbolBottom : nSymbolTop;
        break;
    case adjWindowHigh:
        row = off ? nSymbolTop : nSymbolBottom;
        break;
    case adjWindowLow:
        row = off ? nSymbolBottom : nSymbolTop;
        break;
    }
    // Nothing is grabbed again until the next hover chooses a part.
    adjusting_ = adjNone;
    if (onDragPopup)
        onDragPopup(false);
    return {Round32(width_ / 2.0), row};
}

void TrigSymbolModel::Wheel(int delta, bool shift)
{
    if (VideoKind())
        return; // a video figure has no line to move
    // A usual notch of 120 moves 10 rows; a delta below 6 rounds to none.
    const int n = Round32(delta / 12.0);
    // A window moves its own level line, like an edge figure of its orientation.
    const bool up = WindowKind() ? invert_ == itInvertOff : Upward();
    // Positive deltas move rows up. With Shift this narrows the band when the level line is on top
    // and widens it otherwise. The limits match those of the drag.
    if (shift) {
        if (up)
            nSymbolBottom = Limit(nSymbolBottom - n, nSymbolTop + 5, hwBottom_ - 1);
        else
            nSymbolTop = Limit(nSymbolTop - n, hwTop_ + 1, nSymbolBottom - 5);
        SetrHysteresis(HysteresisOfBand(nSymbolTop, nSymbolBottom));
    } else if (up) {
        nSymbolTop = Limit(nSymbolTop - n, hwTop_, hwBottom_ - 5);
        SetrLevel(LevelOfRow(nSymbolTop));
    } else {
        nSymbolBottom = Limit(nSymbolBottom - n, hwTop_ + 5, hwBottom_ - 1);
        SetrLevel(LevelOfRow(nSymbolBottom));
    }
}

} // namespace display
