// The LED, the readout bar and the sizable scroll bar as controls.
#include <gtest/gtest.h>

#include <QImage>
#include <QPixmap>
#include <QWidget>

#include "overlay_host.h"
#include "readout.h"
#include "scrollbar.h"
#include "test_pictures.h"

using namespace display;
using namespace display::test;

namespace {

// The constructor installs the object as the clock and the destructor sets the clock back to null,
// so it has to outlive the controls that read time through it.
class FakeClock : public vcl::ClockSeam {
public:
    FakeClock() { vcl::SetClock(this); }
    ~FakeClock() override { vcl::SetClock(nullptr); }
    vcl::DWORD TickCount() const override { return now; }
    // The start value lies 256 ms below the 32-bit limit, so in steps of 100 ms the third one
    // wraps the count to 44. Elapsed time must come out right across that point.
    vcl::DWORD now = 0xFFFFFF00u; // close to the wrap on purpose
};

// Reads the control's own back buffer, which holds what the last paint left there, so callers
// repaint first.
vcl::TColor PixelOf(const vcl::TWinControl* c, int x, int y)
{
    return vcl::QColorToColor(c->BackBuffer().pixelColor(x, y));
}

} // namespace

TEST(Led, StartsLitAndStaysSquare)
{
    Host host;
    auto* led = new TLed(&host);
    led->SetParent(&host);
    EXPECT_EQ(led->LedBulb->Brush()->Color(), led->EnabledColor());
    led->SetHeight(7);
    EXPECT_EQ(led->Height(), 20);
    // The shorter side decides: 30 x 12 becomes 12 x 12.
    led->SetBounds(0, 0, 30, 12);
    EXPECT_EQ(led->Width(), 12);
    EXPECT_EQ(led->Height(), 12);
    led->SetbLedOn(false);
    EXPECT_EQ(led->LedBulb->Brush()->Color(), led->DisabledColor());
}

TEST(Led, NoRingLetsTheBulbFillTheControl)
{
    Host host;
    auto* led = new TLed(&host);
    led->SetParent(&host);
    led->SetBounds(0, 0, 24, 24);
    // The ring gets a known colour so that the pixel check at the end can recognise it.
    led->SetBorderColor(vcl::clBlue);
    led->SetRingWidth(0);
    EXPECT_EQ(led->LedBulb->Width(), 24);
    EXPECT_EQ(led->LedBulb->Height(), 24);
    led->SetRingWidth(11); // above (24 - 4) / 2: refused
    EXPECT_EQ(led->RingWidth(), 0);
    led->SetRingWidth(-1);
    led->Repaint();
    EXPECT_EQ(PixelOf(led, 1, 12), vcl::clBlue); // the ring is painted again
}

namespace {

struct ReadoutBar : ::testing::Test {
    Host host {500, 60};
    TScopeReadoutBar* bar = nullptr;
    void SetUp() override
    {
        bar = new TScopeReadoutBar(&host);
        bar->SetParent(&host);
        // 475 pixels leave 80 over at a display width of 395, which gives the 40 on either side
        // that the layout test counts on.
        bar->SetBounds(0, 0, 395 + 80, 33);
        bar->SetclBackColor(vcl::clBtnFace);
    }
};

} // namespace

TEST_F(ReadoutBar, SameTextTwiceDoesNotRelayout)
{
    bar->SetReadoutString(riRecLen, "1.000 kHz");
    // Taken after the first write, which may cause a layout itself; only the difference from here
    // on counts.
    const int layouts = bar->LayoutCount();
    bar->SetReadoutString(riRecLen, "1.000 kHz");
    EXPECT_EQ(bar->LayoutCount(), layouts);
    EXPECT_EQ(bar->GetReadoutString(riRecLen), "1.000 kHz");
    EXPECT_EQ(bar->RecLen->Caption(), "1.000 kHz");
    bar->SetReadoutString(riMath, "-3.01 dB");
    EXPECT_EQ(bar->LayoutCount(), layouts + 1);
}

TEST_F(ReadoutBar, BoxesFollowTheDisplayWidth)
{
    EXPECT_EQ(bar->Bevel4->Width(), 73); // the middle box at the starting width 235
    // 160 more pixels of display widen the middle box by 53, a third of them rounded down.
    bar->SetnDisplayWidth(395);
    EXPECT_EQ(bar->Bevel4->Width(), 126);
    // Centred in the bar: 40 pixels either side, plus the 2-pixel margin.
    EXPECT_EQ(bar->TrigLed->Left(), 40 + 2 + 3);
    // 42 is the 40 + 2 of the check above.
    EXPECT_EQ(bar->RecLen->Left(), 42 + 30 + 1 + 3);
    EXPECT_EQ(bar->SampleFreq->Top(), bar->RecLen->Top() + bar->RecLen->Height() + 1);
    EXPECT_EQ(bar->TrigSource->Left(), bar->TrigSym->Left() + 8 + 3);
}

TEST_F(ReadoutBar, TriggeredLightsTheLedAndTheKindSymbolIsDrawn)
{
    EXPECT_EQ(bar->TrigLed->LedBulb->Brush()->Color(), vcl::clGreen);
    bar->SetTriggered(true);
    EXPECT_EQ(bar->TrigLed->LedBulb->Brush()->Color(), vcl::clLime);
    bar->SettkTriggerKind(tkFalling);
    bar->Repaint();
    // The symbol is looked up in the bar's back buffer, so its own corner has to be added to each
    // pixel position.
    const int l = bar->TrigSym->Left(), t = bar->TrigSym->Top();
    // System colours such as clWindowText are only indexes; they must be resolved to RGB before
    // they can equal a painted pixel.
    const vcl::TColor ink = vcl::ColorToRGB(vcl::clWindowText);
    EXPECT_EQ(PixelOf(bar, l + 4, t + 5), ink); // the stroke
    EXPECT_EQ(PixelOf(bar, l + 2, t), ink);     // the top line goes left
    EXPECT_EQ(PixelOf(bar, l + 6, t), vcl::ColorToRGB(vcl::clBtnFace));
}

TEST_F(ReadoutBar, WholeBarShowsEveryReadoutAndTheLitLed)
{
    bar->SetnDisplayWidth(395);
    bar->SetReadoutString(riRecLen, "1.00 kHz");
    bar->SetReadoutString(riSampleFreq, "1.00 MHz");
    bar->SetReadoutString(riTrigSource, "-3.01 dB");
    bar->SetReadoutString(riMath, "-45.0 deg");
    bar->SetReadoutString(riAveraging, "1.00 V");
    bar->SetReadoutString(riMisc, "707 mV");
    bar->SetTriggered(true);
    bar->Repaint();
    bar->TrigLed->Repaint();
    // The grab renders the bar together with its child widgets, so the LED appears at its place in
    // the bar and can be checked in the same picture as the texts.
    const QImage shot = bar->Handle()->grab().toImage();
    const auto px = [&](int x, int y) { return vcl::QColorToColor(shot.pixelColor(x, y)); };

    // The lit bulb in the middle of the LED.
    const TLed* led = bar->TrigLed;
    EXPECT_EQ(px(led->Left() + led->Width() / 2, led->Top() + led->Height() / 2), vcl::clLime);
    // Every readout's text is drawn inside its own label, on the bar's face (the text is
    // smoothed: count the dark pixels).
    for (const vcl::TLabel* l :
         {bar->RecLen, bar->SampleFreq, bar->TrigSource, bar->Math, bar->Averaging, bar->Misc}) {
        int inked = 0;
        // The scan stays within the label's own rectangle, so text drawn outside it or under a
        // neighbour leaves the count too low.
        for (int y = l->Top(); y < l->Top() + l->Height(); ++y)
            for (int x = l->Left(); x < l->Left() + l->Width(); ++x)
                inked += qGray(shot.pixel(x, y)) < 100;
        EXPECT_GT(inked, 10) << l->Caption();
    }
    EXPECT_FALSE(::test::SavePicture(shot, "readout_bar").isEmpty());
}

namespace {

// The clock is declared before the host and so is destroyed after it; anything the host takes down
// with it still finds the fake clock installed.
struct ScrollBar : ::testing::Test {
    FakeClock clock;
    Host host {400, 60};
    TSizableScrollBar* bar = nullptr;
    int changes = 0, starts = 0, stops = 0;
    void SetUp() override
    {
        bar = new TSizableScrollBar(&host);
        bar->SetParent(&host);
        bar->OnChange = [this](vcl::TObject*) { ++changes; };
        bar->OnStartAdjust = [this](vcl::TObject*) { ++starts; };
        bar->OnStopAdjust = [this](vcl::TObject*) { ++stops; };
        bar->SetnMax(1000);
        bar->SetnPosition(0);
        bar->SetrGain(2.0);
        // The handlers are attached before the model is set up, so the notices from those writes
        // are dropped here and each test counts from zero.
        changes = 0;
    }
    // Moves the clock and then fires the timer's handler by hand, so no real time passes and each
    // test decides how late an event is.
    void Tick(vcl::DWORD ms)
    {
        clock.now += ms;
        bar->ScrollTimer->OnTimer(bar->ScrollTimer);
    }
};

} // namespace

TEST_F(ScrollBar, PartsFollowTheModel)
{
    EXPECT_EQ(bar->Width(), 200);
    EXPECT_EQ(bar->Height(), 15);
    EXPECT_EQ(bar->Slider->Left(), 13);
    // Gain 2 shows half the range: 86 of a 172-pixel track. The drag test relies on the same track
    // length.
    EXPECT_EQ(bar->Slider->Width(), 86);
    EXPECT_EQ(bar->RightButton->Left(), 200 - 15 - 1);
    EXPECT_EQ(bar->Slider->RightEdge->Left(), 86 - 4);
    bar->SetBounds(0, 0, 300, 5); // a window resize is clamped
    EXPECT_EQ(bar->Height(), 11);
    bar->SetBounds(0, 0, 300, 30);
    bar->Repaint(); // the arrows follow the button size: half its height at 96 dpi
    EXPECT_EQ(bar->LeftButton->Font()->Size(), Round32(15 * 96.0 / vcl::ScreenSeam().PixelsPerInch()));
    // The limit is 300 / 3 = 100 here. Unlike the bounds above, the value is not clamped to it but
    // leaves the old height of 30.
    bar->SetHeight(150); // a property write beyond Width / 3 is refused
    EXPECT_EQ(bar->Height(), 30);
    EXPECT_EQ(bar->Caption(), "nvt");
}

TEST_F(ScrollBar, HeldButtonRepeatsOnTheClock)
{
    Press(bar->RightButton, 5, 5);
    EXPECT_EQ(starts, 1);
    EXPECT_TRUE(bar->ScrollTimer->Enabled());
    // Five ticks reach exactly 500 ms, which is still within the delay; the first step needs the
    // sixth.
    for (int i = 0; i < 5; ++i)
        Tick(100);
    EXPECT_EQ(bar->nPosition(), 0); // nothing for the first 500 ms
    Tick(100);
    EXPECT_EQ(bar->nPosition(), 1);
    Tick(0); // an extra timer event without time passing does nothing
    EXPECT_EQ(bar->nPosition(), 1);
    // 400 ms at one step per 100 ms make four steps in a single event: 1 + 4 = 5. Each of them
    // sends its own notice, as the total of 6 below shows.
    Tick(400); // a late event catches up with the clock
    EXPECT_EQ(bar->nPosition(), 5);
    Release(bar->RightButton, 5, 5); // the release is also the button's click: one step more
    EXPECT_EQ(bar->nPosition(), 6);
    EXPECT_FALSE(bar->ScrollTimer->Enabled());
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(bar->Slider->Left(), bar->Model().SliderLeft());
    EXPECT_EQ(changes, 6);
}

TEST_F(ScrollBar, DraggingTheSliderAndAnEdge)
{
    Press(bar->Slider, 10, 5);
    // 43 of 172 track pixels are a quarter of the range, hence position 250 of 1000.
    Move(bar->Slider, 10 + 43, 5, true);
    Release(bar->Slider, 10 + 43, 5);
    EXPECT_EQ(bar->nPosition(), 250);
    EXPECT_EQ(bar->Slider->Left(), 13 + 43);
    TSliderEdge* edge = bar->Slider->RightEdge;
    Press(edge, 1, 5);
    // Pulling the right edge 43 pixels inwards halves the slider from 86 to 43, which doubles the
    // gain from 2 to 4.
    Move(edge, 1 - 43, 5, true);
    Release(edge, 1 - 43, 5);
    EXPECT_DOUBLE_EQ(bar->rGain(), 4.0);
    EXPECT_EQ(bar->Slider->Width(), 43);
    EXPECT_EQ(edge->Left(), 43 - 4);
    // Each drag, of the slider or of its edge, is one adjustment with one start and one stop.
    EXPECT_EQ(starts, 2);
    EXPECT_EQ(stops, 2);
}

TEST_F(ScrollBar, WheelWithShiftWidensTheSlider)
{
    Wheel(bar, 120, true);
    EXPECT_EQ(bar->Slider->Width(), 96);
    // Without Shift the wheel scrolls instead; the slider ends at 13, its place at position 0.
    Wheel(bar, -120, false);
    EXPECT_EQ(bar->Slider->Left(), 13);
}
