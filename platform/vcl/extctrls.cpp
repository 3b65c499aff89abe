/*
 * Draws and lays out a set of simple visual controls and wraps a Qt timer. Setters store a value
 * and, when it matters, ask for a new layout or a repaint; the drawing itself waits for Paint.
 * Objects that a control owns, such as a pen, a brush, a picture or a string list, report edits
 * through OnChange, which leads back to the owner's refresh code. Frame3D is the shared drawing
 * step: it shrinks the rectangle it is given, so frames are nested by calling it again. Clicks and
 * timer ticks from Qt pass through detail::Guarded before they reach the control's handlers.
 */
#include "vcl/extctrls.h"
#include "hostwidget_p.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QRadioButton>
#include <QTimer>

#include <algorithm>

namespace vcl {

// Draws width nested one-pixel frames and leaves r as the area inside them. For {0, 0, 10, 10} and
// width 2, the right and bottom edges first drop to 9, two passes bring r to {2, 2, 7, 7}, and the
// final step back gives {2, 2, 8, 8}. A width of 0 draws nothing and leaves r as it was.
void Frame3D(TCanvas* canvas, TRect& r, TColor topColor, TColor bottomColor, int width)
{
    // The caller's pen is copied here and put back at the end, since the frame needs its own
    // width, style, mode and colours.
    TPen saved;
    saved.Assign(canvas->Pen());
    canvas->Pen()->SetWidth(1);
    canvas->Pen()->SetStyle(psSolid);
    canvas->Pen()->SetMode(pmCopy);
    // Right and Bottom lie one past the last pixel, so they are moved onto that pixel for drawing.
    --r.Bottom;
    --r.Right;
    for (int i = 0; i < width; ++i) {
        canvas->Pen()->SetColor(topColor);
        canvas->Polyline({{r.Left, r.Bottom}, {r.Left, r.Top}, {r.Right, r.Top}});
        canvas->Pen()->SetColor(bottomColor);
        // Drawn second, so the two corners shared by both lines, top right and bottom left, take
        // bottomColor.
        canvas->Polyline({{r.Right, r.Top}, {r.Right, r.Bottom}, {r.Left - 1, r.Bottom}});
        ++r.Left;
        ++r.Top;
        --r.Right;
        --r.Bottom;
    }
    ++r.Bottom;
    ++r.Right;
    canvas->Pen()->Assign(&saved);
}

// ---------------------------------------------------------------- TPanel

TPanel::TPanel(TComponent* AOwner) : TCustomControl(AOwner)
{
    SetColor(clBtnFace);
    SetBounds(0, 0, 185, 41);
    controlStyle_ |= csAcceptsControls;
}

// For properties that change the room left for child controls: the children are aligned again
// before the repaint.
void TPanel::changed()
{
    Realign();
    Invalidate();
}

void TPanel::SetBevelInner(TPanelBevel v)
{
    if (v != bevelInner_) {
        bevelInner_ = v;
        changed();
    }
}
void TPanel::SetBevelOuter(TPanelBevel v)
{
    if (v != bevelOuter_) {
        bevelOuter_ = v;
        changed();
    }
}
void TPanel::SetBevelWidth(int v)
{
    // A bevel is at least one pixel wide; it is switched off with bvNone, not with a zero width.
    v = std::max(v, 1);
    if (v != bevelWidth_) {
        bevelWidth_ = v;
        changed();
    }
}
void TPanel::SetBorderWidth(int v)
{
    v = std::max(v, 0);
    if (v != borderWidth_) {
        borderWidth_ = v;
        changed();
    }
}
void TPanel::SetBorderStyle(TBorderStyle v)
{
    if (v != borderStyle_) {
        borderStyle_ = v;
        changed();
    }
}
void TPanel::SetAlignment(TAlignment v)
{
    if (v != alignment_) {
        alignment_ = v;
        // The alignment moves just the caption, so the children need no new layout.
        Invalidate();
    }
}

// The inset must equal the frames that Paint draws, or aligned children would cover them. With a
// single border, a border width of 2 and both bevels 1 wide, it is 2 + 1 + 1 + 1 = 5 on each side.
// bvSpace counts like a visible bevel.
void TPanel::AdjustClientRect(TRect& r) const
{
    int inset = borderWidth_ + (borderStyle_ == bsSingle ? 1 : 0);
    if (bevelOuter_ != bvNone)
        inset += bevelWidth_;
    if (bevelInner_ != bvNone)
        inset += bevelWidth_;
    r = TRect {r.Left + inset, r.Top + inset, r.Right - inset, r.Bottom - inset};
}

// Works from the outside in: each Frame3D call shrinks r, so the order of the calls decides the
// nesting, and the fill covers what is left. The caption comes last, on top of the fill.
void TPanel::Paint()
{
    TCanvas* c = Canvas();
    TRect r = ClientRect();
    if (borderStyle_ == bsSingle)
        Frame3D(c, r, clWindowFrame, clWindowFrame, 1);
    auto bevel = [&](TPanelBevel b) {
        if (b == bvNone)
            return;
        const TColor top = b == bvLowered ? clBtnShadow : clBtnHighlight;
        const TColor bottom = b == bvLowered ? clBtnHighlight : clBtnShadow;
        // bvSpace takes up the bevel's width but is painted in the panel's own colour.
        if (b == bvSpace)
            Frame3D(c, r, Color(), Color(), bevelWidth_);
        else
            Frame3D(c, r, top, bottom, bevelWidth_);
    };
    bevel(bevelOuter_);
    Frame3D(c, r, Color(), Color(), borderWidth_);
    bevel(bevelInner_);
    c->Brush()->SetStyle(bsSolid);
    c->Brush()->SetColor(Color());
    c->FillRect(r);
    if (Caption().empty())
        return;
    c->SetFont(Font());
    // A clear brush keeps the text from painting a box behind itself.
    c->Brush()->SetStyle(bsClear);
    const TPoint ext = c->TextExtent(Caption());
    int x = r.Left;
    // Centring uses the full width of the panel, while left and right alignment start from the
    // edges inside the frames.
    if (alignment_ == taCenter)
        x = (Width() - ext.X) / 2;
    if (alignment_ == taRightJustify)
        x = r.Right - ext.X;
    c->TextOut(x, (Height() - ext.Y) / 2, Caption());
}

// ---------------------------------------------------------------- TPaintBox

TPaintBox::TPaintBox(TComponent* AOwner) : TGraphicControl(AOwner)
{
    SetBounds(0, 0, 105, 105);
}

void TPaintBox::Paint()
{
    if (OnPaint)
        OnPaint(this);
}

// ---------------------------------------------------------------- TShape

TShape::TShape(TComponent* AOwner)
    : TGraphicControl(AOwner), pen_(std::make_unique<TPen>()), brush_(std::make_unique<TBrush>())
{
    // Callers can edit the pen and brush directly, without a setter of the shape, so their change
    // events trigger the repaint.
    pen_->OnChange = [this](TObject*) { Invalidate(); };
    brush_->OnChange = [this](TObject*) { Invalidate(); };
    SetBounds(0, 0, 65, 65);
}

TShape::~TShape()
{
    // Both handlers capture this, so they are cleared before the members are torn down.
    pen_->OnChange = nullptr;
    brush_->OnChange = nullptr;
}

void TShape::SetShape(TShapeType v)
{
    if (v == shape_)
        return;
    shape_ = v;
    Invalidate();
}

// The outline is centred on its path, so the shape is pulled in by half the pen width to stay
// inside the control. With a width of 65 and a pen of 3, x is 1 and w is 63, which spans 1 to 64.
void TShape::Paint()
{
    TCanvas* c = Canvas();
    c->SetPen(pen_.get());
    c->SetBrush(brush_.get());
    const int pw = pen_->Width();
    int x = pw / 2, y = pw / 2;
    int w = Width() - pw + 1, h = Height() - pw + 1;
    // The equal-sided shapes use the shorter side and are centred along the longer one. For w = 65
    // and h = 41, s is 41 and x moves right by 12.
    if (shape_ == stSquare || shape_ == stRoundSquare || shape_ == stCircle) {
        const int s = std::min(w, h);
        x += (w - s) / 2;
        y += (h - s) / 2;
        w = h = s;
    }
    switch (shape_) {
    case stRectangle:
    case stSquare:
        c->Rectangle(x, y, x + w, y + h);
        break;
    case stRoundRect:
    case stRoundSquare: {
        // The corners scale with the shape: a quarter of the shorter side.
        const int s = std::min(w, h) / 4;
        c->RoundRect(x, y, x + w, y + h, s, s);
        break;
    }
    case stEllipse:
    case stCircle:
        c->Ellipse(x, y, x + w, y + h);
        break;
    }
}

// ---------------------------------------------------------------- TBevel

TBevel::TBevel(TComponent* AOwner) : TGraphicControl(AOwner)
{
    SetBounds(0, 0, 50, 50);
}
void TBevel::SetShape(TBevelShape v)
{
    if (v != shape_) {
        shape_ = v;
        Invalidate();
    }
}
void TBevel::SetStyle(TBevelStyle v)
{
    if (v != style_) {
        style_ = v;
        Invalidate();
    }
}

// Colour a goes to the upper or left line and b to the lower or right one; swapping them turns a
// lowered bevel into a raised one.
void TBevel::Paint()
{
    TCanvas* c = Canvas();
    const TColor a = style_ == bsLowered ? clBtnShadow : clBtnHighlight;
    const TColor b = style_ == bsLowered ? clBtnHighlight : clBtnShadow;
    TRect r = ClientRect();
    auto line = [&](TColor col, int x1, int y1, int x2, int y2) {
        c->Pen()->SetColor(col);
        c->Pen()->SetMode(pmCopy);
        c->Pen()->SetStyle(psSolid);
        c->Pen()->SetWidth(1);
        c->MoveTo(x1, y1);
        c->LineTo(x2, y2);
    };
    switch (shape_) {
    case bsBox:
        Frame3D(c, r, a, b, 1);
        break;
    // Two single-colour frames, one pixel apart, give an etched line. The inner one is drawn first
    // so that the outer one wins where they cross. Each has its own rectangle because Frame3D
    // changes the one it gets.
    case bsFrame: {
        TRect inner {r.Left + 1, r.Top + 1, r.Right, r.Bottom};
        Frame3D(c, inner, b, b, 1);
        TRect outer {r.Left, r.Top, r.Right - 1, r.Bottom - 1};
        Frame3D(c, outer, a, a, 1);
        break;
    }
    case bsTopLine:
        line(a, 0, 0, Width(), 0);
        line(b, 0, 1, Width(), 1);
        break;
    case bsBottomLine:
        line(a, 0, Height() - 2, Width(), Height() - 2);
        line(b, 0, Height() - 1, Width(), Height() - 1);
        break;
    case bsLeftLine:
        line(a, 0, 0, 0, Height());
        line(b, 1, 0, 1, Height());
        break;
    case bsRightLine:
        line(a, Width() - 2, 0, Width() - 2, Height());
        line(b, Width() - 1, 0, Width() - 1, Height());
        break;
    case bsSpacer:
        break;
    }
}

// ---------------------------------------------------------------- TImage

TPicture::TPicture() : bitmap_(std::make_unique<TBitmap>()) { }

bool TPicture::LoadFromFile(const String& fileName)
{
    const bool ok = bitmap_->LoadFromFile(fileName);
    // A failed load raises no change event; the caller learns of it from the result.
    if (ok && OnChange)
        OnChange(this);
    return ok;
}

void TPicture::Assign(const TPicture* source)
{
    if (!source || source == this)
        return;
    bitmap_->Assign(source->Bitmap());
    if (OnChange)
        OnChange(this);
}

TImage::TImage(TComponent* AOwner) : TGraphicControl(AOwner), picture_(std::make_unique<TPicture>())
{
    picture_->OnChange = [this](TObject*) { pictureChanged(); };
    picture_->Bitmap()->Canvas()->OnDrawn = [this](const TRect&) { Invalidate(); };
    SetBounds(0, 0, 105, 105);
}

// Hands out the canvas of the bitmap, not the surface of the control, so what is drawn here stays
// in the picture and is shown by the next Paint.
TCanvas* TImage::Canvas() const
{
    // Drawing on an empty image first gives the picture the image's size.
    if (picture_->Bitmap()->Empty())
        picture_->Bitmap()->SetSize(Width(), Height());
    return picture_->Bitmap()->Canvas();
}

// Turning this on applies the picture's size at once; turning it off leaves the control at its
// current size.
void TImage::SetAutoSize(bool v)
{
    autoSize_ = v;
    pictureChanged();
}

void TImage::pictureChanged()
{
    // Hooked again on each change, so that drawing on the canvas the bitmap has now still causes a
    // repaint.
    picture_->Bitmap()->Canvas()->OnDrawn = [this](const TRect&) { Invalidate(); };
    if (autoSize_ && !picture_->Bitmap()->Empty())
        SetBounds(Left(), Top(), picture_->Width(), picture_->Height());
    Invalidate();
}

void TImage::Paint()
{
    const TBitmap* b = picture_->Bitmap();
    if (b->Empty())
        return;
    // The base class canvas is the control's own surface; plain Canvas() would draw the bitmap
    // onto itself.
    TCanvas* c = TGraphicControl::Canvas();
    // Stretching takes precedence over centring. A centred bitmap larger than the control gets a
    // negative offset and is cut on both sides: 205 wide in 105 starts at -50.
    if (stretch_) {
        c->CopyRect(ClientRect(), b->Canvas(), TRect {0, 0, b->Width(), b->Height()});
    } else if (center_) {
        c->Draw((Width() - b->Width()) / 2, (Height() - b->Height()) / 2, b);
    } else {
        c->Draw(0, 0, b);
    }
}

// ---------------------------------------------------------------- TRadioGroup

TRadioGroup::TRadioGroup(TComponent* AOwner) : TCustomControl(AOwner), items_(std::make_unique<TStringList>())
{
    SetColor(clBtnFace);
    SetBounds(0, 0, 185, 105);
    items_->OnChange = [this](TObject*) { rebuild(); };
}

TRadioGroup::~TRadioGroup()
{
    items_->OnChange = nullptr;
}

// Replaces all buttons whenever the item list changes, then brings the index back into range, sets
// the marks and places the buttons. It does not call Click, even if the index moves.
void TRadioGroup::rebuild()
{
    for (QRadioButton* b : buttons_)
        delete b;
    buttons_.clear();
    for (int i = 0; i < items_->Count(); ++i) {
        auto* b = new QRadioButton(QString::fromStdString(items_->Strings(i)), Handle());
        // The group keeps the marks itself. Qt's own exclusivity would refuse to uncheck the
        // current button, which an index of -1 requires.
        b->setAutoExclusive(false);
        b->setFont(Font()->ToQFont());
        // Qt emits clicked for user clicks and not for setChecked, so setting the marks from code
        // does not come back here.
        QObject::connect(b, &QRadioButton::clicked, [this, i] {
            detail::Guarded(this, [this, i] {
                // Without exclusivity, a click on the chosen button unchecks it, so the mark is
                // put back.
                if (itemIndex_ == i) {
                    buttons_[std::size_t(i)]->setChecked(true);
                    return;
                }
                SetItemIndex(i);
            });
        });
        b->show();
        buttons_.push_back(b);
    }
    // If the list became shorter, the last item is chosen; an empty list gives -1.
    if (itemIndex_ >= items_->Count())
        itemIndex_ = items_->Count() - 1;
    for (std::size_t i = 0; i < buttons_.size(); ++i)
        buttons_[i]->setChecked(int(i) == itemIndex_);
    arrange();
}

// Fills column by column, with the row count rounded up. Five items in two columns give (5 + 2 -
// 1) / 2 = 3 rows, so item 3 is at column 1, row 0. At a width of 185 a column is 87 wide, which
// puts that item at x = 95.
void TRadioGroup::arrange()
{
    if (buttons_.empty())
        return;
    QFontMetrics fm(Font()->ToQFont());
    const int top = fm.height();
    const int rows = (int(buttons_.size()) + columns_ - 1) / columns_;
    const int h = std::max(1, (Height() - top - 4) / rows);
    const int w = std::max(1, (Width() - 10) / columns_);
    for (std::size_t i = 0; i < buttons_.size(); ++i) {
        const int col = int(i) / rows, row = int(i) % rows;
        buttons_[i]->setGeometry(8 + col * w, top + row * h, w - 2, h);
    }
}

// With no items both limits are -1, so any value becomes -1. A real change ends in Click, whether
// it came from the user or from code.
void TRadioGroup::SetItemIndex(int v)
{
    v = std::clamp(v, -1, items_->Count() - 1);
    if (v == itemIndex_)
        return;
    itemIndex_ = v;
    for (std::size_t i = 0; i < buttons_.size(); ++i)
        buttons_[i]->setChecked(int(i) == itemIndex_);
    Click();
}

void TRadioGroup::SetColumns(int v)
{
    // At least one column, because arrange divides by this value.
    v = std::clamp(v, 1, 16);
    if (v == columns_)
        return;
    columns_ = v;
    arrange();
}

void TRadioGroup::DefaultHandler(TMessage& Message)
{
    TCustomControl::DefaultHandler(Message);
    if (Message.Msg == WM_SIZE || Message.Msg == CM_FONTCHANGED)
        arrange();
}

// The frame starts at half the text height, so the caption sits across its top line: a text height
// of 16 puts the line at 8. The second Frame3D call runs one pixel further in with the colours
// swapped, which makes the line look etched.
void TRadioGroup::Paint()
{
    TCanvas* c = Canvas();
    c->SetFont(Font());
    const int th = c->TextHeight("W");
    TRect r {0, th / 2, Width(), Height()};
    TRect outer = r;
    Frame3D(c, outer, clBtnShadow, clBtnHighlight, 1);
    Frame3D(c, outer, clBtnHighlight, clBtnShadow, 1);
    if (!Caption().empty()) {
        // The solid brush in the group's colour blanks out the frame line behind the caption.
        c->Brush()->SetStyle(bsSolid);
        c->Brush()->SetColor(Color());
        c->TextOut(8, 0, Caption());
    }
}

// ---------------------------------------------------------------- TTimer

TTimer::TTimer(TComponent* AOwner) : TComponent(AOwner)
{
    update();
}

TTimer::~TTimer()
{
    // The QTimer has no Qt parent, so it is deleted here; it may still be null.
    delete timer_;
}

void TTimer::SetEnabled(bool v)
{
    if (v == enabled_)
        return;
    enabled_ = v;
    update();
}

void TTimer::SetInterval(Cardinal v)
{
    if (v == interval_)
        return;
    interval_ = v;
    update();
}

// Brings the QTimer in line with the stored settings. Without a Qt application the settings are
// just kept, and a later change of them creates the timer on first need.
void TTimer::update()
{
    if (!QCoreApplication::instance())
        return;
    if (!timer_) {
        timer_ = new QTimer;
        QObject::connect(timer_, &QTimer::timeout, [this] {
            detail::Guarded(this, [this] {
                if (OnTimer)
                    OnTimer(this);
            });
        });
    }
    // Each change restarts the count from a full interval. An interval of 0 means off here,
    // whereas a QTimer started with 0 would fire continuously.
    timer_->stop();
    if (enabled_ && interval_ > 0)
        timer_->start(static_cast<int>(interval_));
}

} // namespace vcl
