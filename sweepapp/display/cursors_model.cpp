/*
 * Keeps a left and a right cursor line over a plot, draws them by XOR and lets the mouse drag
 * them. RangeCursors holds pixel columns, SampleRangeCursors ties these to sample numbers, and
 * VoltSampleCursors adds rows tied to voltages. A setter or mouse event changes a position, Paint
 * XORs just the strokes that differ from the last drawn set, and DoChange tells the owner. When
 * scale or size changes, the lines are placed again from the sample numbers and voltages. The
 * remembered strokes and colour must match what is on the canvas, because drawing them a second
 * time is what erases them.
 */
#include "cursors_model.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "vcl/winapi.h"

namespace display {

namespace {
// One pixel either side is a hit: a line at column 40 is grabbed from 39 to 41.
bool Near1(int a, int b)
{
    return std::abs(a - b) <= 1;
}
} // namespace

// ---------------------------------------------------------------- RangeCursors

RangeCursors::RangeCursors(CursorSurface& surface) : surface_(surface) { }

void RangeCursors::NotifyPointer(Pointer p)
{
    surface_.SetControlPointer(p);
}

// Held back while a line is being dragged; MouseUp reports once at the end. changeCalled_ stops a
// handler that moves a cursor from calling itself again.
void RangeCursors::DoChange()
{
    if (OnChange && !changeCalled_ && selected_ == scNone && updateEnabled_) {
        changeCalled_ = true;
        OnChange();
        changeCalled_ = false;
    }
}

void RangeCursors::UpdateSettings()
{
    updateEnabled_ = true;
    DoChange();
}

// With lines at 20 and 50, setting the left one to 70 gives 50 and 70, so left_ <= right_ still
// holds. Equal columns are allowed. A swap also changes right_, which callers that keep data per
// line must check for.
void RangeCursors::SetLeftRaw(int v)
{
    if (v == left_)
        return;
    // The lines never cross: setting the left one beyond the right one swaps them.
    if (v > right_) {
        left_ = right_;
        right_ = v;
    } else {
        left_ = v;
    }
    Paint();
    DoChange();
}

void RangeCursors::SetRightRaw(int v)
{
    if (v == right_)
        return;
    if (v < left_) {
        right_ = left_;
        left_ = v;
    } else {
        right_ = v;
    }
    Paint();
    DoChange();
}

void RangeCursors::SetLeftCursorPos(int v)
{
    SetLeftRaw(v);
}
void RangeCursors::SetRightCursorPos(int v)
{
    SetRightRaw(v);
}

void RangeCursors::SetCursorColor(vcl::TColor c)
{
    if (c == cursorColor_)
        return;
    // drawingColor_ keeps its old value here; the next Paint needs it to erase the lines on screen
    // before it learns the new colour.
    cursorColor_ = c;
    drawingColorSaved_ = false;
    Paint();
}

void RangeCursors::SetBackgroundColor(vcl::TColor c)
{
    if (c == backColor_)
        return;
    backColor_ = c;
    drawingColorSaved_ = false;
    Paint();
}

// The flag is up for this one paint, which then forgets the shown strokes and draws the full set
// instead of the difference.
void RangeCursors::SystemPaint()
{
    forceRepaint_ = true;
    Paint();
    forceRepaint_ = false;
}

// Equal strokes are stored once: two lines on the same column drawn twice by XOR would cancel out
// and vanish.
void CursorStrokes::Add(const CursorStroke& s)
{
    if (!Has(s) && count < 2)
        at[count++] = s;
}

bool CursorStrokes::Has(const CursorStroke& s) const
{
    return std::find(at, at + count, s) != at + count;
}

// LineTo leaves out the end point, so a full line covers rows 1 to h - 3. A small one reaches ten
// pixels either side of its row: row 50 on a height of 105 runs from 40 to 61 and paints rows 40
// to 60.
CursorStroke RangeCursors::VerticalStroke(int x, int row) const
{
    const int h = surface_.Height();
    if (!drawSmall_)
        return {x, 1, x, h - 2};
    int top = row < 11 ? 1 : row - 10;
    top = std::min(top, h - 2);
    return {x, top, x, std::min(h - 2, row + 11)};
}

CursorStrokes RangeCursors::VerticalStrokes() const
{
    CursorStrokes s;
    s.Add(VerticalStroke(left_, leftVert_));
    s.Add(VerticalStroke(right_, rightVert_));
    return s;
}

// The caller sets the pen to pmXor and picks the colour first; the same call both draws and
// erases.
void RangeCursors::Xor(const CursorStrokes& strokes)
{
    vcl::TCanvas* c = surface_.Canvas();
    for (int i = 0; i < strokes.count; ++i) {
        c->MoveTo(strokes.at[i].x0, strokes.at[i].y0);
        c->LineTo(strokes.at[i].x1, strokes.at[i].y1);
    }
}

// Strokes found in both sets are not touched, so an unmoved line does not flicker. The rest of the
// old set is erased, then the rest of the new one drawn, both in the current pen colour.
void RangeCursors::XorChange(const CursorStrokes& from, const CursorStrokes& to)
{
    CursorStrokes changed;
    for (int i = 0; i < from.count; ++i)
        if (!to.Has(from.at[i]))
            changed.at[changed.count++] = from.at[i];
    Xor(changed);
    changed.count = 0;
    for (int i = 0; i < to.count; ++i)
        if (!from.Has(to.at[i]))
            changed.at[changed.count++] = to.at[i];
    Xor(changed);
}

// Finds the XOR value that makes a line appear in the cursor colour, for which it needs a
// background pixel to work from. It searches one narrow vertical strip per call, so a plot with
// little free background does not make a single paint slow. On failure drawingColorSaved_ stays
// false.
void RangeCursors::LearnDrawingColour()
{
    vcl::TCanvas* c = surface_.Canvas();
    const int w = surface_.Width(), h = surface_.Height();
    const vcl::TColor bg = vcl::ColorToRGB(backColor_);
    // Strip width: 1 for a width of 105, 3 for 600. With 600, area 1 covers columns 1 to 4 and
    // area 2 columns 4 to 7; after area 300 the search starts again at 1.
    const int a = (w + 300) / 300;
    const int k = currentArea_;
    currentArea_ = k % 300 + 1;
    int fx = -1, fy = -1;
    for (int x = a * (k - 1) + 1; x <= a * k + 1 && fx < 0; ++x)
        for (int y = 1; y <= h - 1; ++y)
            if (c->Pixel(x, y) == bg) {
                fx = x;
                fy = y;
                break;
            }
    if (fx < 0)
        return; // no background here; the next paint tries the next strip
    if (vcl::ScreenSeam().BitsPerPixel() < 24) {
        // Let the surface say what an XOR of the cursor colour over the background shows.
        const vcl::TColor saved = c->Pixel(fx, fy);
        c->Pen()->SetMode(vcl::pmCopy);
        c->SetPixel(fx, fy, bg);
        c->Pen()->SetMode(vcl::pmXor);
        c->Pen()->SetColor(vcl::ColorToRGB(cursorColor_));
        c->MoveTo(fx, fy);
        // Ends one column further on because LineTo omits its end point; exactly the pixel at fx
        // is drawn.
        c->LineTo(fx + 1, fy);
        drawingColor_ = c->Pixel(fx, fy);
        c->Pen()->SetMode(vcl::pmCopy);
        c->SetPixel(fx, fy, saved);
    } else {
        // XOR undoes itself: the background XORed with this value gives the cursor colour, and a
        // second pass gives the background back.
        drawingColor_ = vcl::ColorToRGB(cursorColor_) ^ bg;
    }
    drawingColorInitialized_ = true;
    drawingColorSaved_ = true;
}

void RangeCursors::Paint()
{
    // A paint of our own finds our lines where they were last drawn; after the
    // platform repainted the panel nothing of ours is left to erase.
    repaintCanvas_ = forceRepaint_;
    if (repaintCanvas_)
        linesShown_ = false;
    if (!surface_.CanDraw() || surface_.Canvas() == nullptr)
        return;
    vcl::TCanvas* c = surface_.Canvas();
    c->Pen()->SetStyle(vcl::psSolid);
    c->Pen()->SetMode(vcl::pmXor);
    const CursorStrokes now = VerticalStrokes();
    bool drawn = false;
    if (!drawingColorSaved_) {
        if (linesShown_) {
            // Erasing must come before LearnDrawingColour, which overwrites drawingColor_. If no
            // background is found the lines stay off until a later paint succeeds, and linesShown_
            // already says so.
            c->Pen()->SetColor(drawingColor_);
            Xor(shownLines_);
            linesShown_ = false;
        }
        LearnDrawingColour();
        c->Pen()->SetMode(vcl::pmXor);
        if (drawingColorSaved_) {
            c->Pen()->SetColor(drawingColor_);
            Xor(now);
            drawn = true;
        }
    } else {
        // Only what moved is erased and drawn again.
        c->Pen()->SetColor(drawingColor_);
        XorChange(linesShown_ ? shownLines_ : CursorStrokes {}, now);
        drawn = true;
    }
    // Leaves the canvas in copy mode on both paths, so later drawing with this pen is not XORed by
    // accident.
    c->Pen()->SetMode(vcl::pmCopy);
    if (drawn) {
        linesShown_ = true;
        shownLines_ = now;
    }
}

void RangeCursors::MouseDown(TMouseButtonKind button, int x, int /*y*/)
{
    if (!surface_.Enabled())
        return;
    if (button == mbLeftButton) {
        // The right line wins on its own column. With both lines at 40, a press at 40 takes the
        // right one and a press at 39 the left one, so they can be pulled apart either way.
        if (Near1(x, left_) && x != right_)
            selected_ = scLeft;
        else if (Near1(x, right_))
            selected_ = scRight;
        if (selected_ != scNone) {
            NotifyPointer(Pointer::HSplit);
            mouseLeft_ = left_;
            mouseRight_ = right_;
        }
    } else if (button == mbRightButton && selected_ != scNone) {
        // Cancel: both lines go back to where the drag began.
        selected_ = scNone;
        // selected_ was cleared first, as DoChange would otherwise hold back the report of the
        // restored positions.
        SetLeftCursorPos(mouseLeft_);
        SetRightCursorPos(mouseRight_);
        NotifyPointer(Pointer::Default);
    }
}

void RangeCursors::MouseMove(int x, int y)
{
    if (!surface_.Enabled())
        return;
    const int w = surface_.Width(), h = surface_.Height();
    if (selected_ != scNone) {
        // Up to 10 pixels above or below the panel still count as dragging; further out the line
        // stays where it is. The dragged line stops one column short of the other: with right_ at
        // 50, pulling the left one to 80 gives 49.
        if (x >= 0 && x <= w - 2 && y >= -10 && y <= h + 10) {
            if (selected_ == scLeft)
                SetLeftCursorPos(std::min(x, right_ - 1));
            else
                SetRightCursorPos(std::max(x, left_ + 1));
        } else if (x < 0) {
            if (selected_ == scLeft)
                SetLeftCursorPos(0);
            else
                SetRightCursorPos(left_ < 0 ? 0 : left_ + 1);
        } else if (x >= w - 1) {
            // Past the right edge the right line rests on w - 2. The left one stops beside the
            // right line, or on w - 2 if that line lies outside the panel.
            if (selected_ == scRight)
                SetRightCursorPos(w - 2);
            else
                SetLeftCursorPos(right_ > w - 2 ? w - 2 : right_ - 1);
        }
        return;
    }
    const bool near = Near1(x, left_) || Near1(x, right_);
    // The pointer is set just when the mouse enters or leaves the reach of a line, not on every
    // move.
    if (near != cursorChanged_) {
        cursorChanged_ = near;
        NotifyPointer(near ? Pointer::HSplit : Pointer::Default);
    }
}

void RangeCursors::MouseUp(TMouseButtonKind /*button*/, int /*x*/, int /*y*/)
{
    if (!surface_.Enabled())
        return;
    if (selected_ != scNone) {
        // Must be cleared before DoChange, which stays silent while a line is selected.
        selected_ = scNone;
        DoChange();
    }
}

// ---------------------------------------------------------- SampleRangeCursors

SampleRangeCursors::SampleRangeCursors(CursorSurface& surface) : RangeCursors(surface)
{
    leftNr_ = PosToSampleNr(left_);
    rightNr_ = PosToSampleNr(right_);
}

// At gain 1 all samples span w - 2 columns. With width 102, 1000 samples, gain 2 and offset 100,
// column 50 is 50 * 1000 / 100 / 2 + 100 = sample 350. Results are held to 0..total_ - 1; a width
// of 2 or less or a zero gain gives 0.
int SampleRangeCursors::PosToSampleNr(int x) const
{
    const int w = surface_.Width();
    int s = 0;
    if (w > 2 && gain_ != 0.0)
        s = Round32(double(x) * total_ / (w - 2) / gain_ + offset_);
    return std::clamp(s, 0, std::max(0, total_ - 1));
}

// Inverse of PosToSampleNr: sample 350 in its example gives column 50. The result is not clamped:
// sample 0 lands on -20, which keeps a scrolled-off line outside the panel.
int SampleRangeCursors::SampleNrToPos(int s) const
{
    if (total_ <= 0)
        return 0;
    return Round32(double(s - offset_) * gain_ * (surface_.Width() - 2) / total_);
}

void SampleRangeCursors::SetLeftCursorPos(int v)
{
    if (v == left_)
        return;
    const int oldRight = right_;
    SetLeftRaw(v);
    // A left line set beyond the right one swapped the two: follow the right one too.
    if (right_ != oldRight)
        rightNr_ = PosToSampleNr(right_);
    leftNr_ = PosToSampleNr(left_);
    // When zoomed out or in, two columns can give the same or crossed numbers. The number just set
    // then yields and ends one away from the other: 350 and 350 become 349 and 350. The lines
    // themselves do not move.
    if (leftNr_ >= rightNr_)
        leftNr_ = rightNr_ - 1;
    // SetLeftRaw has already reported the new column, but before the sample number followed; this
    // call reports it with the number up to date.
    DoChange();
}

void SampleRangeCursors::SetRightCursorPos(int v)
{
    if (v == right_)
        return;
    const int oldLeft = left_;
    SetRightRaw(v);
    if (left_ != oldLeft)
        leftNr_ = PosToSampleNr(left_);
    rightNr_ = PosToSampleNr(right_);
    if (rightNr_ <= leftNr_)
        rightNr_ = leftNr_ + 1;
    DoChange();
}

void SampleRangeCursors::SetLeftCursorSampleNr(int s)
{
    if (s == leftNr_ || s < 0 || s > total_)
        return;
    leftNr_ = s;
    // leftNr_ holds the requested number while SetLeftRaw reports, then takes the number of the
    // column reached. With width 102, 1000 samples, gain 1 and offset 0, asking for 353 gives
    // column 35 and so 350.
    SetLeftRaw(SampleNrToPos(s));
    leftNr_ = PosToSampleNr(left_);
    DoChange();
}

void SampleRangeCursors::SetRightCursorSampleNr(int s)
{
    if (s == rightNr_ || s < 0 || s > total_)
        return;
    rightNr_ = s;
    SetRightRaw(SampleNrToPos(s));
    rightNr_ = PosToSampleNr(right_);
    DoChange();
}

// The left line is set twice because SetLeftRaw may swap. Going from 20 and 40 to 60 and 80, the
// first call gives 40 and 60, the second 40 and 80, the third 60 and 80. The sample numbers are
// not changed, but a handler may see the columns in between.
void SampleRangeCursors::MoveLinesToSamples()
{
    SetLeftRaw(SampleNrToPos(leftNr_));
    SetRightRaw(SampleNrToPos(rightNr_));
    SetLeftRaw(SampleNrToPos(leftNr_));
}

void SampleRangeCursors::SetGainFactor(double g)
{
    // Gains below 1 are ignored.
    if (g < 1.0 || g == gain_)
        return;
    gain_ = g;
    MoveLinesToSamples();
}

void SampleRangeCursors::SetSamplesOffset(int o)
{
    if (o == offset_)
        return;
    offset_ = o;
    MoveLinesToSamples();
}

void SampleRangeCursors::SetSamplesTotal(int n)
{
    if (n == total_)
        return;
    total_ = n;
    // Keeps both numbers below the new total and apart. With n = 500, samples 600 and 900 become
    // 498 and 499, while 100 and 900 become 100 and 499.
    if (leftNr_ >= n - 1) {
        leftNr_ = n - 2;
        rightNr_ = n - 1;
    } else if (rightNr_ >= n) {
        rightNr_ = n - 1;
    }
    MoveLinesToSamples();
}

void SampleRangeCursors::RecalcCursorPositions()
{
    MoveLinesToSamples();
    SetRightRaw(SampleNrToPos(rightNr_));
}

void SampleRangeCursors::SetDisplayMode(TDisplayMode m)
{
    if (m == mode_)
        return;
    mode_ = m;
    if (m == dmXY) {
        // A quarter of the width serves as a sample number: width 400 gives samples 100 and 300.
        // With 398 samples, gain 1 and offset 0 those are also columns 100 and 300.
        const int q = surface_.Width() / 4;
        SetLeftCursorPos(SampleNrToPos(q));
        SetRightCursorPos(SampleNrToPos(3 * q));
    }
    RecalcCursorPositions();
}

void SampleRangeCursors::ScopeResized(int width, int height)
{
    // The size goes first, as the columns are worked out from the surface's width.
    surface_.SetSize(width, height);
    RecalcCursorPositions();
    surface_.Refresh();
}

void SampleRangeCursors::MouseMove(int x, int y)
{
    RangeCursors::MouseMove(x, y);
    if (selected_ != scNone) {
        // The base class moved a line; both numbers are read again because either may have
        // changed.
        leftNr_ = PosToSampleNr(left_);
        rightNr_ = PosToSampleNr(right_);
    }
}

void SampleRangeCursors::MouseUp(TMouseButtonKind button, int x, int y)
{
    if (selected_ != scNone) {
        // Done before the base call, which clears selected_ and notifies the owner, so the handler
        // sees the final numbers.
        leftNr_ = PosToSampleNr(left_);
        rightNr_ = PosToSampleNr(right_);
    }
    RangeCursors::MouseUp(button, x, y);
}

// ----------------------------------------------------------- VoltSampleCursors

VoltSampleCursors::VoltSampleCursors(CursorSurface& surface) : SampleRangeCursors(surface) { }

// Rows grow downwards, hence the negative factor. With height 102, gain 1, offset 0 and
// sensitivity 5, the values 5, 0 and -5 land on rows 0, 50 and 100. Zero sensitivity gives the
// middle row instead of a division by zero.
double VoltSampleCursors::VoltToPosVert(double v) const
{
    const int h = surface_.Height();
    if (sens_ == 0.0)
        return (h - 2) / 2.0;
    return (v * gainVert_ + offsetVert_) / sens_ * ((2 - h) / 2.0) + (h - 2) / 2.0;
}

// Inverse of VoltToPosVert: row 75 in its example gives (50 - 75) / 50 * 5 = -2.5. A panel without
// usable height or a zero gain gives 0.
double VoltSampleCursors::PosVertToVolt(double y) const
{
    const double a = (surface_.Height() - 2) / 2.0;
    if (std::fabs(a) <= 1e-6 || gainVert_ == 0.0)
        return 0.0;
    return ((a - y) / a * sens_ - offsetVert_) / gainVert_;
}

void VoltSampleCursors::DoChange()
{
    // Not held back during our own drag: the owner follows the cursors live.
    if (OnChange && !changeCalled_ && updateEnabled_) {
        changeCalled_ = true;
        OnChange();
        changeCalled_ = false;
    }
}

void VoltSampleCursors::SetLeftCursorPosVert(int y)
{
    if (y == leftVert_)
        return;
    leftVert_ = y;
    // A row set by hand or mouse defines the voltage. PlaceRowsFromVolts turns this off, as there
    // the voltage defines the row.
    if (calculateVoltage_) {
        rLeftVert_ = y;
        leftVolt_ = PosVertToVolt(y);
    }
    Paint();
    DoChange();
}

void VoltSampleCursors::SetRightCursorPosVert(int y)
{
    if (y == rightVert_)
        return;
    rightVert_ = y;
    if (calculateVoltage_) {
        rRightVert_ = y;
        rightVolt_ = PosVertToVolt(y);
    }
    Paint();
    DoChange();
}

void VoltSampleCursors::PlaceRowsFromVolts()
{
    // The horizontal lines stay on their voltages when the scale changes.
    calculateVoltage_ = false;
    // With height 102, sensitivity 5, gain 1 and offset 0, 1.23 volts gives 37.7, drawn on row 38.
    // Recomputing the voltage from row 38 would give 1.2, and repeated scale changes would make it
    // drift.
    rLeftVert_ = VoltToPosVert(leftVolt_);
    rRightVert_ = VoltToPosVert(rightVolt_);
    SetLeftCursorPosVert(Round32(rLeftVert_));
    SetRightCursorPosVert(Round32(rRightVert_));
    calculateVoltage_ = true;
}

void VoltSampleCursors::SetGainFactorVert(double g)
{
    // Differences up to 1e-6 count as no change, here and in the setters below.
    if (std::fabs(g - gainVert_) <= 1e-6)
        return;
    gainVert_ = g;
    PlaceRowsFromVolts();
}

void VoltSampleCursors::SetVoltOffsetVert(double o)
{
    if (std::fabs(o - offsetVert_) <= 1e-6)
        return;
    offsetVert_ = o;
    PlaceRowsFromVolts();
}

void VoltSampleCursors::SetSensitivity(double s)
{
    if (std::fabs(s - sens_) <= 1e-6)
        return;
    sens_ = s;
    PlaceRowsFromVolts();
}

void VoltSampleCursors::SetLeftCursorVoltValue(double v)
{
    if (std::fabs(v - leftVolt_) <= 1e-6)
        return;
    leftVolt_ = v;
    PlaceRowsFromVolts();
}

void VoltSampleCursors::SetRightCursorVoltValue(double v)
{
    if (std::fabs(v - rightVolt_) <= 1e-6)
        return;
    rightVolt_ = v;
    PlaceRowsFromVolts();
}

void VoltSampleCursors::SetCursorType(TCursorType t)
{
    if (t == type_)
        return;
    type_ = t;
    // Small segments exist just for ctHorizontalVertical, so they are switched off along with
    // their wider grab distance of 16.
    if (t == ctVertical) {
        drawSmall_ = false;
        maxOffset_ = 8;
    }
    surface_.Refresh();
}

void VoltSampleCursors::SetDrawSmallCursors(bool b)
{
    if (b == drawSmall_ || (b && type_ != ctHorizontalVertical))
        return;
    drawSmall_ = b;
    maxOffset_ = b ? 16 : 8;
    surface_.Refresh();
}

void VoltSampleCursors::SetVisible(bool v)
{
    if (v == surface_.Visible())
        return;
    surface_.SetVisible(v);
    if (v)
        surface_.Refresh();
}

void VoltSampleCursors::RecalcCursorPositions()
{
    SampleRangeCursors::RecalcCursorPositions();
    PlaceRowsFromVolts();
}

void VoltSampleCursors::ScopeResized(int width, int height)
{
    if (mode_ == dmXY && surface_.Width() != 0) {
        // Needs the old width, so it runs before the base call sets the new size. The check for
        // zero above guards this division.
        const double f = double(width) / surface_.Width();
        SetLeftRaw(Round32(left_ * f));
        SetRightRaw(Round32(right_ * f));
        SetSamplesTotalHor(width - 2);
    }
    SampleRangeCursors::ScopeResized(width, height);
}

// A small segment reaches ten pixels either side of its column, cut to 1..w - 2. Two full lines on
// one row merge into one stroke through Add.
CursorStrokes VoltSampleCursors::HorizontalStrokes() const
{
    const int w = surface_.Width();
    CursorStrokes s;
    for (auto [x, y] : {std::pair {left_, leftVert_}, std::pair {right_, rightVert_}}) {
        if (drawSmall_)
            s.Add({x < 11 ? 1 : std::max(1, x - 10), y, std::min(w - 2, x + 11), y});
        else
            s.Add({1, y, w - 2, y});
    }
    return s;
}

// Each arm is five pixels long, from two before the crossing to two after. Both arms cover the
// centre pixel, so the cross colour cancels itself there.
CursorStrokes VoltSampleCursors::CrossStrokes(bool vertical) const
{
    CursorStrokes s;
    for (auto [x, y] : {std::pair {left_, leftVert_}, std::pair {right_, rightVert_}}) {
        if (vertical)
            s.Add({x, y - 2, x, y + 3});
        else
            s.Add({x - 2, y, x + 3, y});
    }
    return s;
}

void VoltSampleCursors::Paint()
{
    // Taken before the base class paints, because that may learn a new drawing colour while the
    // horizontal lines on screen still carry the old one.
    const vcl::TColor oldDrawing = drawingColor_;
    if (forceRepaint_)
        horShown_ = false;
    SampleRangeCursors::Paint();
    if (!surface_.CanDraw() || surface_.Canvas() == nullptr)
        return;
    vcl::TCanvas* c = surface_.Canvas();
    c->Pen()->SetMode(vcl::pmXor);
    const bool hv = type_ == ctHorizontalVertical;
    const bool recolour = !drawingColorSaved_ || oldDrawing != drawingColor_ || crossColour_ != CrossColour();
    if (horShown_ && (recolour || !hv)) {
        // Take the horizontal lines and crosses away in the colours they were drawn with.
        c->Pen()->SetColor(oldDrawing);
        Xor(shownHor_);
        c->Pen()->SetColor(crossColour_);
        Xor(shownCrossV_);
        Xor(shownCrossH_);
        horShown_ = false;
    }
    // Without a learned colour nothing is drawn here, and the lines removed above stay away until
    // a later paint.
    if (hv && drawingColorSaved_) {
        crossColour_ = CrossColour();
        const CursorStrokes none;
        const CursorStrokes hor = HorizontalStrokes(), crossV = CrossStrokes(true),
                            crossH = CrossStrokes(false);
        c->Pen()->SetColor(drawingColor_);
        XorChange(horShown_ ? shownHor_ : none, hor);
        c->Pen()->SetColor(crossColour_);
        XorChange(horShown_ ? shownCrossV_ : none, crossV);
        XorChange(horShown_ ? shownCrossH_ : none, crossH);
        shownHor_ = hor;
        shownCrossV_ = crossV;
        shownCrossH_ = crossH;
        horShown_ = true;
    }
    c->Pen()->SetMode(vcl::pmCopy);
}

void VoltSampleCursors::SetPointer(Pointer p)
{
    if (surface_.ControlPointer() != p) {
        surface_.SetControlPointer(p);
    }
    // The handler is told even if the pointer was already right. MouseUp relies on this, as it
    // sets the control's pointer first.
    if (surface_.Visible() && OnMouseCursorShapeChange)
        OnMouseCursorShapeChange(surface_.ControlPointer());
}

// Lets the user fetch back a cursor that lies outside the panel by grabbing within about 8 pixels
// of the edge it left through. If both are out on that side, the one nearer the edge is taken:
// rows -5 and -20 above the top pick the one at -5.
bool VoltSampleCursors::EdgePickUp(int x, int y, TCursorSelect& sel, Pointer& ptr) const
{
    const int w = surface_.Width(), h = surface_.Height();
    const int LH = left_, RH = right_, LV = leftVert_, RV = rightVert_, T = maxOffset_;
    const bool hv = type_ == ctHorizontalVertical;
    auto near = [T](int a, int b) { return std::abs(a - b) <= T; };
    // The pair has left through the top or bottom. Near its column both lines are taken, elsewhere
    // just the horizontal one.
    auto pickRowPair = [&](bool leftPair) {
        const int col = leftPair ? LH : RH;
        if (drawSmall_) {
            sel = leftPair ? csLeft : csRight;
            ptr = Pointer::SizeAll;
        } else if (near(x, col) && (!leftPair || x != RH)) {
            sel = leftPair ? csLeft : csRight;
            ptr = Pointer::SizeAll;
        } else {
            sel = leftPair ? csLeftHor : csRightHor;
            ptr = Pointer::VSplit;
        }
        return true;
    };
    auto pickColumnPair = [&](bool leftPair) {
        const int row = leftPair ? LV : RV;
        if (hv && (drawSmall_ || (near(y, row) && (!leftPair || y != RV)))) {
            sel = leftPair ? csLeft : csRight;
            ptr = Pointer::SizeAll;
        } else {
            sel = leftPair ? csLeftVert : csRightVert;
            ptr = Pointer::HSplit;
        }
        return true;
    };
    if (hv && !AutoTrackingCursors) {
        if (y < 8 && (LV < 0 || RV < 0))
            return pickRowPair(LV < 0 && (RV <= LV || RV >= 0));
        if (y > h - 8 && (LV > h - 1 || RV > h - 1))
            return pickRowPair(LV > h - 1 && (LV <= RV || RV <= h - 1));
    }
    if (x <= 7 && (LH < 0 || RH < 0))
        return pickColumnPair(LH < 0 && (RH <= LH || RH >= 0));
    if (x > w - 8 && (LH > w - 1 || RH > w - 1))
        return pickColumnPair(LH > w - 1 && (LH <= RH || RH <= w - 1));
    return false;
}

// Decides what a press here would grab and shows the matching pointer. Off-panel cursors come
// first, then vertical lines, then horizontal ones.
void VoltSampleCursors::Hover(int x, int y)
{
    const int LH = left_, RH = right_, LV = leftVert_, RV = rightVert_, T = maxOffset_;
    const bool hv = type_ == ctHorizontalVertical;
    auto near = [T](int a, int b) { return std::abs(a - b) <= T; };
    TCursorSelect sel = csNone;
    Pointer ptr = Pointer::Default;
    const bool edge = EdgePickUp(x, y, sel, ptr);
    if (!edge) {
        auto pair = [&](bool leftPair) {
            const int row = leftPair ? LV : RV;
            if (hv && near(y, row)) {
                if (AutoTrackingCursors && !drawSmall_) {
                    sel = leftPair ? csLeftVert : csRightVert;
                    ptr = Pointer::HSplit;
                } else {
                    sel = leftPair ? csLeft : csRight;
                    ptr = Pointer::SizeAll;
                }
            } else {
                sel = leftPair ? csLeftVert : csRightVert;
                ptr = Pointer::HSplit;
            }
        };
        if (near(x, LH) && x != RH) {
            pair(true);
        } else if (near(x, RH)) {
            pair(false);
        } else if (hv && !AutoTrackingCursors && near(y, LV)) {
            sel = csLeftHor;
            ptr = Pointer::VSplit;
        } else if (hv && !AutoTrackingCursors && near(y, RV)) {
            sel = csRightHor;
            ptr = Pointer::VSplit;
        }
    }
    if (drawSmall_ && (!edge || AutoTrackingCursors)) {
        // Short segments are grabbed as a whole pair (or, tracking, by their vertical line).
        if (!AutoTrackingCursors) {
            if (sel != csLeft && sel != csRight)
                sel = csNone;
        } else if (sel == csLeft) {
            sel = csLeftVert;
        } else if (sel == csRight) {
            sel = csRightVert;
        } else {
            sel = csNone;
        }
        ptr = sel == csNone ? Pointer::Default
                            : (sel == csLeftVert || sel == csRightVert ? Pointer::HSplit : Pointer::SizeAll);
    }
    // MouseDown takes its selection from here and does not look at its own coordinates.
    shadow_ = sel;
    if (surface_.ControlPointer() != ptr)
        SetPointer(ptr);
}

void VoltSampleCursors::MouseDown(TMouseButtonKind button, int /*x*/, int /*y*/)
{
    if (!surface_.Enabled())
        return;
    if (button == mbLeftButton) {
        // When both directions are dragged, the screen pointer is hidden so it does not cover the
        // crossing; release or cancel brings it back.
        if (surface_.ControlPointer() == Pointer::SizeAll)
            surface_.SetScreenPointer(Pointer::None);
        sel_ = shadow_;
        if (sel_ != csNone) {
            prevValuesLeft_ = {left_, leftVert_};
            prevValuesRight_ = {right_, rightVert_};
        }
    } else if (button == mbRightButton && sel_ != csNone) {
        sel_ = csNone;
        surface_.SetScreenPointer(Pointer::Default);
        SetLeftCursorPosHor(prevValuesLeft_.X);
        SetLeftCursorPosVert(prevValuesLeft_.Y);
        SetRightCursorPosHor(prevValuesRight_.X);
        SetRightCursorPosVert(prevValuesRight_.Y);
    }
}

// Positions are held to 0..w - 2 and 0..h - 2, and to 0 on a tiny panel. Dragging past the other
// cursor hands the drag over to it, so left stays left.
void VoltSampleCursors::Drag(int x, int y)
{
    const int w = surface_.Width(), h = surface_.Height();
    auto row = [h](int v) { return std::clamp(v, 0, std::max(0, h - 2)); };
    auto col = [w](int v) { return std::clamp(v, 0, std::max(0, w - 2)); };
    switch (sel_) {
    case csLeftHor:
        SetLeftCursorPosVert(row(y));
        break;
    case csRightHor:
        SetRightCursorPosVert(row(y));
        break;
    case csLeftVert:
    case csLeft: {
        const bool whole = sel_ == csLeft;
        if (x == right_)
            x = right_ - 1;
        bool switched = false;
        int keptRH = 0, keptRV = 0;
        if (x > right_) {
            // Pulled past the right line: the right cursor steps one sample on and
            // the drag carries on with it.
            keptRH = right_;
            keptRV = rightVert_;
            // With one column per sample, left at 40, right at 50 and the mouse at 60, the right
            // cursor steps to 51 and the left one takes its old place at 50. The nested Drag
            // continues as the right cursor, and the next move carries it to 60.
            if (rightNr_ < total_ - 1)
                SetRightCursorSampleNr(rightNr_ + 1);
            x = keptRH;
            // If the right cursor is on the last sample after the step, there is no hand-over and
            // the left one stops at the column the right one had.
            if (rightNr_ < total_ - 1) {
                if (!whole)
                    SetRightCursorPosVert(leftVert_);
                // The rows change places with the roles, so the line under the mouse keeps the row
                // it had.
                sel_ = whole ? csRight : csRightVert;
                switched = true;
            }
        }
        SetLeftCursorPosHor(col(x));
        if (switched) {
            SetLeftCursorPosVert(keptRV);
            Drag(keptRH, y);
        } else if (whole) {
            SetLeftCursorPosVert(row(y));
        }
        break;
    }
    case csRightVert:
    case csRight: {
        const bool whole = sel_ == csRight;
        if (x == left_)
            x = left_ + 1;
        bool switched = false;
        int keptLH = 0, keptLV = 0;
        if (x < left_) {
            keptLH = left_;
            keptLV = leftVert_;
            // Mirror of the left case: the left cursor steps one sample back, and there is no
            // hand-over once it is on sample 0.
            if (leftNr_ > 0)
                SetLeftCursorSampleNr(leftNr_ - 1);
            x = keptLH;
            if (leftNr_ > 0) {
                if (!whole)
                    SetLeftCursorPosVert(rightVert_);
                sel_ = whole ? csLeft : csLeftVert;
                switched = true;
            }
        }
        SetRightCursorPosHor(col(x));
        if (switched) {
            SetRightCursorPosVert(keptLV);
            Drag(keptLH, y);
        } else if (whole) {
            SetRightCursorPosVert(row(y));
        }
        break;
    }
    case csNone:
        break;
    }
}

void VoltSampleCursors::MouseMove(int x, int y)
{
    if (sel_ == csNone)
        Hover(x, y);
    else
        Drag(x, y);
}

void VoltSampleCursors::MouseUp(TMouseButtonKind /*button*/, int /*x*/, int /*y*/)
{
    surface_.SetScreenPointer(Pointer::Default);
    if (sel_ == csNone)
        return;
    sel_ = csNone;
    surface_.SetControlPointer(Pointer::Default);
    SetPointer(Pointer::Default);
    // Puts the vertical lines on the exact columns of their sample numbers.
    SetSamplesOffsetHor(SamplesOffsetHor() + 1);
    // SetSamplesOffset ignores an unchanged value, so the offset goes up and back to force the
    // lines to be placed again.
    SetSamplesOffsetHor(SamplesOffsetHor() - 1);
    DoChange();
}

} // namespace display
