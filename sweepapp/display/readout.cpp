/*
 * Builds a round LED from two child shapes and a painted ring, and a bar of boxed readouts that
 * holds such an LED. The setters return early when nothing changes, and otherwise store the value
 * and pass it on to the child controls that show it. A new text or display width also runs
 * UpdateReadout, which measures the labels and then moves boxes, texts, symbol and LED together.
 * The constructors create the children before the first layout, because the layout code uses their
 * pointers unchecked.
 */
#include "readout.h"

#include <algorithm>

namespace display {

// ------------------------------------------------------------------- TLed

TLed::TLed(vcl::TComponent* AOwner) : vcl::TCustomControl(AOwner)
{
    LedBulb = new vcl::TShape(this);
    LedBulb->SetParent(this);
    LedBulb->SetShape(vcl::stCircle);
    LedBulb->Brush()->SetColor(vcl::clYellow);
    LedBulb->Pen()->SetColor(vcl::clBlack);
    LedShadow = new vcl::TShape(this);
    LedShadow->SetParent(this);
    LedShadow->SetShape(vcl::stCircle);
    LedShadow->Brush()->SetColor(vcl::clSilver);
    LedShadow->Pen()->SetColor(vcl::clSilver);
    LedBulb->SetShowHint(false);
    LedShadow->SetShowHint(false);
    LedBulb->Brush()->SetColor(enabledColor_); // starts lit
    // Has to follow the creation of both shapes: SetBounds ends in Arrange, which dereferences
    // them.
    SetBounds(Left(), Top(), 20, 20);
}

void TLed::Changed()
{
    Invalidate();
    LedBulb->Invalidate();
    LedShadow->Invalidate();
}

void TLed::SetBorderColor(vcl::TColor c)
{
    if (c == borderColor_)
        return;
    borderColor_ = c;
    Changed();
}

void TLed::SetBorderShadowColor(vcl::TColor c)
{
    if (c == borderShadowColor_)
        return;
    borderShadowColor_ = c;
    // The highlight shape takes the shadow colour too, replacing whatever SetLedBlinkColor gave
    // it; of the two setters, the later effective call decides how the highlight looks.
    LedShadow->Pen()->SetColor(c);
    LedShadow->Brush()->SetColor(c);
    Changed();
}

void TLed::SetDisabledColor(vcl::TColor c)
{
    if (c == disabledColor_)
        return;
    disabledColor_ = c;
    // While the LED is lit the new colour is only stored; SetbLedOn picks it up when the LED goes
    // out.
    if (!on_) {
        LedBulb->Brush()->SetColor(c);
        Changed();
    }
}

void TLed::SetEnabledColor(vcl::TColor c)
{
    if (c == enabledColor_)
        return;
    enabledColor_ = c;
    if (on_) {
        LedBulb->Brush()->SetColor(c);
        Changed();
    }
}

void TLed::SetbLedOn(bool b)
{
    if (b == on_)
        return;
    on_ = b;
    LedBulb->Brush()->SetColor(on_ ? enabledColor_ : disabledColor_);
    Changed();
}

void TLed::SetLedBlinkColor(vcl::TColor c)
{
    if (c == LedShadow->Brush()->Color())
        return;
    LedShadow->Pen()->SetColor(c);
    LedShadow->Brush()->SetColor(c);
    LedShadow->Invalidate();
}

void TLed::SetRingWidth(int r)
{
    // The upper limit leaves at least 4 pixels of the width inside the ring: a 24 pixel LED takes
    // rings from -1 up to (24 - 4) / 2 = 10. Values outside the range are ignored, not clamped.
    if (r == ring_ || r < -1 || r > (Width() - 4) / 2)
        return;
    ring_ = r;
    Arrange();
    Changed();
}

void TLed::SetHeight(int v)
{
    if (v == Height() || v < 8)
        return;
    // Goes straight to the inherited SetBounds with an already square size, so the shapes need the
    // explicit Arrange that follows.
    vcl::TCustomControl::SetBounds(Left(), Top(), v, v);
    Arrange();
    Changed();
}

void TLed::SetWidth(int v)
{
    SetHeight(v);
}

void TLed::SetBounds(int ALeft, int ATop, int AWidth, int AHeight)
{
    // Stays square, as the window resize of an LED does.
    int side;
    // The smaller side normally wins: 30 x 20 gives 20, and 20 x 30 also gives 20. A request of 5
    // x 5 takes the other branch and is raised to 8. The height tested against 7 is the current
    // one, not the requested one.
    if (AHeight < AWidth && Height() > 7)
        side = AHeight;
    else
        side = std::max(AWidth, 8);
    vcl::TCustomControl::SetBounds(ALeft, ATop, side, side);
    Arrange();
}

void TLed::Arrange()
{
    const LedShapes s = ArrangeLed(Width(), Height(), ring_);
    LedBulb->SetBounds(s.bulb.left, s.bulb.top, s.bulb.width, s.bulb.height);
    LedShadow->SetBounds(s.highlight.left, s.highlight.top, s.highlight.width, s.highlight.height);
}

void TLed::Paint()
{
    // Ring width 0 means no ring at all, while -1 still draws one. The bulb and highlight are
    // child controls and do not depend on this method.
    if (!Showing() || ring_ == 0)
        return;
    vcl::TCanvas* c = Canvas();
    const int w = Width(), h = Height();
    c->Pen()->SetMode(vcl::pmCopy);
    c->Pen()->SetColor(vcl::clBlack);
    c->Brush()->SetStyle(vcl::bsSolid);
    c->Brush()->SetColor(borderColor_);
    // Start and end point coincide, which makes the pie a full disc in the border colour.
    c->Pie(0, 0, w - 1, h - 1, w / 4, h / 4, w / 4, h / 4);
    const ArcPoints a = LedShadowArc(w, h);
    c->Pen()->SetColor(borderShadowColor_);
    c->Brush()->SetColor(borderShadowColor_);
    // Painted after the disc and inset by one pixel, so the shadow colour covers part of the ring
    // and leaves the outline standing.
    c->Pie(1, 1, w - 2, h - 2, a.x3, a.y3, a.x4, a.y4);
}

// -------------------------------------------------------- TScopeReadoutBar

namespace {

vcl::TBevel* MakeBevel(vcl::TWinControl* parent, vcl::TBevelShape shape, vcl::TBevelStyle style, int top,
                       int baseWidth)
{
    auto* b = new vcl::TBevel(parent);
    b->SetParent(parent);
    b->SetShape(shape);
    b->SetStyle(style);
    b->SetBounds(0, top, baseWidth, 30);
    // Tag keeps the base width; UpdateReadout changes the bounds later but leaves Tag alone.
    b->Tag = baseWidth;
    return b;
}

} // namespace

TScopeReadoutBar::TScopeReadoutBar(vcl::TComponent* AOwner) : vcl::TPanel(AOwner)
{
    InitGlobalValues(); // the scaled font sizes, read once before the first use
    vcl::TPanel::Font()->SetSize(ScaledFontSize[8]);
    SetBevelOuter(vcl::bvNone);
    SetBevelInner(vcl::bvNone);
    vcl::TPanel::SetBounds(Left(), Top(), 315, 33);
    vcl::TPanel::SetColor(backColor_);
    vcl::TPanel::SetCaption("");

    Bevel1 = MakeBevel(this, vcl::bsBox, vcl::bsLowered, 1, kReadoutBaseWidths[0]);
    Bevel2 = MakeBevel(this, vcl::bsBox, vcl::bsLowered, 1, kReadoutBaseWidths[1]);
    Bevel3 = MakeBevel(this, vcl::bsBox, vcl::bsLowered, 1, kReadoutBaseWidths[2]);
    // A single line at height 15 that splits the third box into a trigger row above and a math row
    // below.
    Bevel4 = MakeBevel(this, vcl::bsTopLine, vcl::bsRaised, 15, kReadoutBaseWidths[2]);
    Bevel5 = MakeBevel(this, vcl::bsBox, vcl::bsLowered, 1, kReadoutBaseWidths[3]);

    auto label = [this](int top) {
        auto* l = new vcl::TLabel(this);
        l->SetParent(this);
        l->Font()->SetSize(ScaledFontSize[8]);
        l->Font()->SetStyle(vcl::TFontStyles());
        l->Font()->SetColor(vcl::clWindowText);
        l->SetTransparent(true);
        // Auto size makes the label's width follow its caption, and UpdateReadout relies on that
        // width to size the boxes.
        l->SetAutoSize(true);
        l->SetAlignment(vcl::taLeftJustify);
        l->SetCaption("");
        l->SetTop(top);
        return l;
    };
    // The top given to RecLen and SampleFreq is provisional, since UpdateReadout stacks these two
    // itself; the other labels keep theirs.
    RecLen = label(17);
    SampleFreq = label(17);
    Math = label(17);
    TrigSource = label(1);
    Averaging = label(1);
    Misc = label(17);

    TrigSym = new vcl::TPaintBox(this);
    TrigSym->SetParent(this);
    TrigSym->SetBounds(80, 3, 8, 11);
    TrigSym->OnPaint = [this](vcl::TObject*) { PaintTrigSym(); };

    TrigLed = new TLed(this);
    TrigLed->SetParent(this);
    TrigLed->SetBounds(0, 4, 24, 24);
    TrigLed->SetEnabled(true);
    TrigLed->SetRingWidth(-1);
    TrigLed->SetDisabledColor(vcl::clGreen);
    TrigLed->SetEnabledColor(vcl::clLime);
    TrigLed->SetBorderColor(vcl::clGray);
    TrigLed->SetBorderShadowColor(vcl::clSilver);
    TrigLed->SetLedBlinkColor(vcl::clWhite);
    TrigLed->SetShowHint(true);
    // A new TLed starts lit while triggered_ starts false, so this call puts the LED out and
    // brings the two into step.
    TrigLed->SetbLedOn(triggered_);

    UpdateReadout();
}

void TScopeReadoutBar::PaintTrigSym()
{
    CanvasPainter p(TrigSym->Canvas());
    // System colours such as clWindowText are indexes, not colour values, and the painter expects
    // plain RGB, hence the conversion.
    DrawTrigKindSymbol(p, kind_, TrigSym->Width(), TrigSym->Height(), vcl::ColorToRGB(backColor_),
                       vcl::ColorToRGB(vcl::clWindowText));
}

void TScopeReadoutBar::SetclBackColor(vcl::TColor c)
{
    if (c == backColor_)
        return;
    backColor_ = c;
    vcl::TPanel::SetColor(c);
}

void TScopeReadoutBar::SettkTriggerKind(TTrigKind k)
{
    if (k == kind_)
        return;
    kind_ = k;
    // The symbol's size does not depend on the kind, so a repaint is enough and no layout is
    // needed.
    TrigSym->Invalidate();
}

void TScopeReadoutBar::SetnDisplayWidth(int w)
{
    if (w == displayWidth_)
        return;
    displayWidth_ = w;
    UpdateReadout();
}

void TScopeReadoutBar::SetTriggered(bool b)
{
    if (b == triggered_)
        return;
    triggered_ = b;
    TrigLed->SetbLedOn(b);
}

void TScopeReadoutBar::SetHorPopupMenu(vcl::TPopupMenu* m)
{
    if (m == horPopup_)
        return;
    horPopup_ = m;
    SampleFreq->SetPopupMenu(m);
    RecLen->SetPopupMenu(m);
}

void TScopeReadoutBar::SetTrigPopupMenu(vcl::TPopupMenu* m)
{
    if (m == trigPopup_)
        return;
    trigPopup_ = m;
    TrigSource->SetPopupMenu(m);
    TrigSym->SetPopupMenu(m);
}

void TScopeReadoutBar::SetMathPopupMenu(vcl::TPopupMenu* m)
{
    if (m == mathPopup_)
        return;
    mathPopup_ = m;
    Math->SetPopupMenu(m);
}

void TScopeReadoutBar::SetAveragingPopupMenu(vcl::TPopupMenu* m)
{
    if (m == avgPopup_)
        return;
    avgPopup_ = m;
    Averaging->SetPopupMenu(m);
}

vcl::TLabel* TScopeReadoutBar::LabelOf(TReadoutIndex i) const
{
    switch (i) {
    case riSampleFreq:
        return SampleFreq;
    case riRecLen:
        return RecLen;
    case riMath:
        return Math;
    case riTrigSource:
        return TrigSource;
    case riAveraging:
        return Averaging;
    case riMisc:
        return Misc;
    }
    // Reached only by a value outside the enumeration.
    return Misc;
}

vcl::String TScopeReadoutBar::GetReadoutString(TReadoutIndex i) const
{
    return LabelOf(i)->Caption();
}

void TScopeReadoutBar::SetReadoutString(TReadoutIndex i, const vcl::String& s)
{
    vcl::String& stored = strings_.at(static_cast<std::size_t>(i));
    if (s == stored)
        return;
    stored = s;
    // The caption must be in place before UpdateReadout, which measures the label as it then
    // stands.
    LabelOf(i)->SetCaption(s);
    UpdateReadout();
}

void TScopeReadoutBar::UpdateReadout()
{
    ++layouts_;
    // What each box needs for its texts: a margin of 3 pixels on both sides.
    auto widest = [](std::initializer_list<int> widths) { return std::max(widths) + 6; };
    // With the symbol visible the trigger text starts 8 + 3 = 11 pixels further right. A 40 pixel
    // source text beside a 30 pixel math text then needs max(30, 11 + 40) + 6 = 57 pixels.
    const int symbol = TrigSym->Visible() ? TrigSym->Width() + 3 : 0;
    // The first box holds the LED and no text, so it asks for nothing beyond what the layout gives
    // it.
    const std::array<int, 4> needs {0, widest({RecLen->Width(), SampleFreq->Width()}),
                                    widest({Math->Width(), symbol + TrigSource->Width()}),
                                    widest({Averaging->Width(), Misc->Width()})};
    const ReadoutBoxes b = LayoutReadoutBoxes(Width(), displayWidth_, needs);
    // Bevel4 is left out because it is no box of its own; it copies the position and width of
    // Bevel3 once that is placed.
    vcl::TBevel* boxes[4] = {Bevel1, Bevel2, Bevel3, Bevel5};
    for (std::size_t i = 0; i < 4; ++i)
        boxes[i]->SetBounds(b.left[i], boxes[i]->Top(), b.width[i], 30);
    Bevel4->SetBounds(Bevel3->Left(), Bevel4->Top(), Bevel3->Width(), Bevel4->Height());
    TrigLed->SetLeft(Bevel1->Left() + 3);
    RecLen->SetLeft(Bevel2->Left() + 3);
    RecLen->SetTop(1);
    SampleFreq->SetLeft(RecLen->Left());
    // Uses the real label height, so the second row follows the font: a 13 pixel high RecLen puts
    // SampleFreq at 1 + 13 + 1 = 15.
    SampleFreq->SetTop(RecLen->Top() + RecLen->Height() + 1);
    TrigSym->SetLeft(Bevel3->Left() + 3);
    Math->SetLeft(Bevel3->Left() + 3);
    // Depends on TrigSym having been moved just above. With the box at 80 the symbol sits at 83
    // and the text at 83 + 8 + 3 = 94; with the symbol hidden, the text takes its place at 83.
    TrigSource->SetLeft(TrigSym->Visible() ? TrigSym->Left() + TrigSym->Width() + 3 : TrigSym->Left());
    Averaging->SetLeft(Bevel5->Left() + 3);
    Misc->SetLeft(Bevel5->Left() + 3);
}

} // namespace display
