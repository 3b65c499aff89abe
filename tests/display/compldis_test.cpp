// The composite display as a control: its children, the colours and menus it hands them,
// the events it gathers, and the layout that every size change runs at once.
#include <gtest/gtest.h>

#include "compldis.h"
#include "overlay_host.h"
#include "vcl/winapi.h"

namespace display {
namespace {

// Counts one registered message sent to it.
class MessageProbe : public vcl::TGraphicControl {
public:
    // RegisterWindowMessage returns the same number for the same string, so a probe built with a
    // name recognises the message that a control sends under that name. The number is found once
    // here and kept in msg_.
    MessageProbe(vcl::TComponent* owner, const char* name)
        : vcl::TGraphicControl(owner), msg_(vcl::RegisterWindowMessage(name))
    {
    }
    void WndProc(vcl::TMessage& m) override
    {
        // The count rises with every matching message, but the parameters are overwritten, so
        // after several notices wparam and lparam hold those of the last one.
        if (m.Msg == msg_) {
            ++count;
            wparam = m.WParam;
            lparam = m.LParam;
        }
        // Everything goes on to the base class, the counted message too, so the probe still
        // behaves as an ordinary child control.
        vcl::TGraphicControl::WndProc(m);
    }
    int count = 0;
    vcl::WPARAM wparam = 0;
    vcl::LPARAM lparam = 0;

private:
    unsigned msg_;
};

// Gives each test a fresh 600 by 300 display inside a larger host. The host is passed as the
// display's owner as well as its parent, so d is a plain pointer that the fixture does not delete.
struct CompleteDisplay : ::testing::Test {
    test::Host host {900, 500};
    TCompleteDisplay* d = nullptr;
    void SetUp() override
    {
        d = new TCompleteDisplay(&host);
        d->SetParent(&host);
        d->SetBounds(0, 0, 600, 300);
    }
    // Feeds the live controls' sizes, visibility and positions to LayOutCompleteDisplay and
    // returns the rectangles it computes. Call it after SetBounds: it reads back the size the
    // display really took and where the axes now stand, so a match means that laying out the
    // finished display again would move nothing.
    TCompleteLayout Expected() const
    {
        TCompleteLayoutInput in;
        in.Width = d->Width();
        in.Height = d->Height();
        for (int i = 1; i <= 4; ++i) {
            // Axes and trigger symbols are numbered from 1, the layout's arrays from 0: axis 4
            // fills element 3.
            const auto k = static_cast<std::size_t>(i - 1);
            in.AxisVisible[k] = d->VerticalAxis(i)->Visible();
            in.AxisWidth[k] = d->VerticalAxis(i)->Width();
            in.AxisLabelHeight[k] = d->VerticalAxis(i)->Labels(-4)->Height();
            in.AxisLeft[k] = d->VerticalAxis(i)->Left();
            in.TrigWidth[k] = d->TrigSymbol(i)->Width();
        }
        in.NrChannels = d->nNrChannels;
        in.HorLabelWidth = d->HorAxis->Labels(1)->Width();
        return LayOutCompleteDisplay(in);
    }
};

TEST_F(CompleteDisplay, ChildrenAndTheirOwners)
{
    EXPECT_EQ(d->Screen->Parent(), d);
    EXPECT_EQ(d->HorAxis->Parent(), d->HorAsPanel);
    EXPECT_EQ(d->HorAsPanel->Top(), d->Height() - 14);
    EXPECT_EQ(d->Cursors->Parent(), d->Screen);
    // Owner and parent differ here: the cursors are shown inside the graph panel, yet their
    // lifetime hangs on the host.
    EXPECT_EQ(d->Cursors->Owner(), &host) << "the cursors belong to the display's owner";
    EXPECT_EQ(d->ZoomBox->Parent(), d->Screen);
    EXPECT_EQ(d->Cursors->BoundsRect(), vcl::Rect(0, 0, d->Screen->Width(), d->Screen->Height()));
    for (int i = 1; i <= 4; ++i)
        EXPECT_EQ(d->TrigSymbol(i)->Tag, i);
    EXPECT_EQ(d->VerticalAxis(3), d->VerticalAxis3);
    // Valid numbers run from 1 to 4; 0 and 5 are the nearest values outside, one tried on each
    // accessor.
    EXPECT_THROW(d->VerticalAxis(0), std::out_of_range);
    EXPECT_THROW(d->TrigSymbol(5), std::out_of_range);
    // The axes have left their creating state: their labels carry values.
    EXPECT_EQ(d->VerticalAxis1->Labels(4)->Caption(), "4.00");
}

TEST_F(CompleteDisplay, TooSmallSizesAreRaisedToTheMinimum)
{
    // Both sides are below the minimum, so each is raised by itself: 200 to 311 and 100 to 134.
    // Expected() then works from the raised size, not the requested one.
    d->SetBounds(0, 0, 200, 100);
    EXPECT_EQ(d->Width(), 311);
    EXPECT_EQ(d->Height(), 134);
    EXPECT_EQ(d->Screen->BoundsRect(), Expected().Screen);
}

TEST_F(CompleteDisplay, ResizeLaysOutAtOnceAndTellsTheChildren)
{
    // The parent decides which notice a probe can hear: this one sits beside the trigger symbols,
    // the next one inside the graph panel. Both must be in place before the resize.
    auto* trigProbe = new MessageProbe(d, "WM_TRIGGERRESIZE");
    trigProbe->SetParent(d);
    auto* scopeProbe = new MessageProbe(d, "WM_SCOPERESIZED");
    scopeProbe->SetParent(d->Screen);
    // Taken after the probes are inserted, so the difference counts only the layouts run by
    // SetBounds: exactly one, though width and height both change.
    const int layouts = d->LayoutCount();

    d->SetBounds(0, 0, 800, 400);
    EXPECT_EQ(d->LayoutCount(), layouts + 1);
    const TCompleteLayout l = Expected();
    EXPECT_EQ(d->Screen->BoundsRect(), l.Screen);
    EXPECT_EQ(d->HorAxis->BoundsRect(), l.HorAxis);
    for (int i = 1; i <= 4; ++i) {
        EXPECT_EQ(d->VerticalAxis(i)->Left(), l.AxisLeft[static_cast<std::size_t>(i - 1)]) << i;
        EXPECT_EQ(d->TrigSymbol(i)->BoundsRect(), l.Trig[static_cast<std::size_t>(i - 1)]) << i;
    }
    // The graph's divisions lie on whole pixels and match the axes' spans.
    EXPECT_EQ((d->Screen->Height() - 2) % 8, 0);
    EXPECT_EQ(d->Screen->Height(), d->VerticalAxis1->nDisplayHeight());
    EXPECT_EQ(d->Screen->Width(), d->HorAxis->nDisplayWidth());

    // The trigger symbols heard the display's notice and fitted their figure to the new height.
    EXPECT_GE(trigProbe->count, 1);
    // The notice carries the symbols' top and height. As the probe keeps the last message, these
    // must equal the final bounds even if several were sent.
    EXPECT_EQ(trigProbe->wparam, static_cast<vcl::WPARAM>(d->Trigsymbol1->Top()));
    EXPECT_EQ(trigProbe->lparam, d->Trigsymbol1->Height());
    EXPECT_GT(d->Trigsymbol1->nSymbolBottom(), d->Trigsymbol1->nSymbolTop());
    EXPECT_LE(d->Trigsymbol1->nSymbolBottom(), d->Trigsymbol1->Height());
    // The graph panel's notice reached its children, the cursors among them.
    EXPECT_GE(scopeProbe->count, 1);
    EXPECT_EQ(scopeProbe->wparam, static_cast<vcl::WPARAM>(d->Screen->Width()));
    EXPECT_EQ(d->Cursors->Width(), d->Screen->Width());
}

TEST_F(CompleteDisplay, HidingAxesRelaysOutOnTheNextResize)
{
    d->VerticalAxis2->SetVisible(false);
    d->VerticalAxis3->SetVisible(false);
    d->VerticalAxis4->SetVisible(false);
    // The axes are hidden first because the positions checked below are those set by this size
    // change.
    d->SetBounds(0, 0, 553, 178);
    const TCompleteLayout l = Expected();
    EXPECT_EQ(d->VerticalAxis1->Left(), 0);
    // One free column separates symbol and graph. With a graph at 60 and a symbol 10 wide, Left is
    // 49: the symbol covers 49 to 58 and column 59 stays empty.
    EXPECT_EQ(d->Trigsymbol1->Left(), d->Screen->Left() - d->Trigsymbol1->Width() - 1);
    EXPECT_EQ(d->Trigsymbol2->Left(), d->Screen->Left() + d->Screen->Width() + 1);
    EXPECT_EQ(d->Trigsymbol3->Left(), d->Screen->Left() - d->Trigsymbol3->Width() - 1);
    EXPECT_EQ(d->Screen->BoundsRect(), l.Screen);

    // With axis 1 hidden, the visible axis 2 takes the left edge and axis 1 is placed against the
    // right one. The width goes from 553 to 560 so that SetBounds brings a real size change.
    d->nNrChannels = 3;
    d->VerticalAxis1->SetVisible(false);
    d->VerticalAxis2->SetVisible(true);
    d->SetBounds(0, 0, 560, 178);
    EXPECT_EQ(d->VerticalAxis2->Left(), 0);
    EXPECT_EQ(d->VerticalAxis1->Left(), d->Width() - d->VerticalAxis1->Width());
}

TEST_F(CompleteDisplay, ColoursReachTheChildren)
{
    d->SetclTrigColor(vcl::clRed);
    for (int i = 1; i <= 4; ++i)
        EXPECT_EQ(d->TrigSymbol(i)->clFrontColor(), vcl::clRed);
    d->SetclChColor(2, vcl::clLime);
    EXPECT_EQ(d->VerticalAxis2->clAxisColor(), vcl::clLime);
    EXPECT_EQ(d->Screen->clGraphColor(2), vcl::clLime);
    // The graph panel keeps all trace colours in one numbered row: channels from 1, references
    // from 5, and the math trace at 9. Reference 5 must keep its navy when 6 is set.
    d->SetclRefColor(6, vcl::clAqua);
    EXPECT_EQ(d->Screen->clGraphColor(6), vcl::clAqua);
    EXPECT_EQ(d->clRefColor(5), vcl::clNavy);
    d->SetclMathColor(vcl::clWhite);
    EXPECT_EQ(d->Screen->clGraphColor(9), vcl::clWhite);
    d->SetclBackColor(vcl::clNavy);
    EXPECT_EQ(d->Screen->clBackColor(), vcl::clNavy);
    EXPECT_EQ(d->VerticalAxis4->clBackColor(), vcl::clNavy);
    EXPECT_EQ(d->HorAxis->clBackColor(), vcl::clNavy);
    EXPECT_EQ(d->Trigsymbol2->clBackColor(), vcl::clNavy);
    d->SetclHorColor(vcl::clRed);
    EXPECT_EQ(d->HorAxis->clAxisColor(), vcl::clRed);
    d->SetclCursorColor(vcl::clWhite);
    EXPECT_EQ(d->Cursors->Cursors().CursorColor(), vcl::clWhite);
    // The two number ranges do not overlap: 5 is a reference but no channel, and 4 is a channel
    // but no reference.
    EXPECT_THROW(d->SetclChColor(5, 0), std::out_of_range);
    EXPECT_THROW(d->SetclRefColor(4, 0), std::out_of_range);
}

TEST_F(CompleteDisplay, MenusReachTheChildren)
{
    // Both menus are locals without an owner and end with this test body, while the display lives
    // on in the fixture until later.
    vcl::TPopupMenu axisMenu(nullptr), cursorMenu(nullptr);
    d->SetVertPopupMenu(3, &axisMenu);
    EXPECT_EQ(d->VerticalAxis3->PopupMenu(), &axisMenu);
    d->SetTrigPopupMenu(4, &axisMenu);
    EXPECT_EQ(d->TrigSymbol4->PopupMenu(), &axisMenu);
    d->SetHorPopupMenu(&axisMenu);
    EXPECT_EQ(d->HorAxis->PopupMenu(), &axisMenu);
    d->SetCursorPopupMenu(&cursorMenu);
    EXPECT_EQ(d->Cursors->PopupMenu(), &cursorMenu);
    // The graph panel shares the cursors' menu as long as no memo exists, and none is added here.
    EXPECT_EQ(d->Screen->PopupMenu(), &cursorMenu);
    // Taken back before the menus go: no child keeps one.
    d->SetVertPopupMenu(3, nullptr);
    d->SetTrigPopupMenu(4, nullptr);
    d->SetHorPopupMenu(nullptr);
    d->SetCursorPopupMenu(nullptr);
    // The casts give the list one element type; pointers to different control classes would not
    // deduce to a common one.
    for (const vcl::TControl* child :
         {static_cast<vcl::TControl*>(d->VerticalAxis3), static_cast<vcl::TControl*>(d->TrigSymbol4),
          static_cast<vcl::TControl*>(d->HorAxis), static_cast<vcl::TControl*>(d->Cursors),
          static_cast<vcl::TControl*>(d->Screen)})
        EXPECT_EQ(child->PopupMenu(), nullptr) << child->Name();
}

TEST_F(CompleteDisplay, ChildNoticesBecomeTheDisplaysEvents)
{
    // Each entry pairs an event's label with the sender it reported, so one comparison covers
    // order, number and senders.
    std::vector<std::pair<std::string, vcl::TObject*>> log;
    const auto record
        = [&](const char* what) { return [&log, what](vcl::TObject* s) { log.emplace_back(what, s); }; };
    d->OnVertAxisChange = record("axis");
    d->OnTrigChange = record("trig");
    d->OnStartAdjust = record("start");
    d->OnStopAdjust = record("stop");
    d->OnCursorsChange = record("cursors");
    d->OnDblClick = record("dbl");
    d->OnStartZoom = record("zoom start");
    d->OnStopZoom = record("zoom stop");

    d->VerticalAxis3->SetrGain(2);
    d->HorAxis->SetrSensitivity(2);
    d->Trigsymbol2->SetrLevel(0.5);
    // From here on the children's own events are called directly, as if the child had raised them,
    // apart from the setters above, which must raise theirs through a changed value.
    d->Cursors->Cursors().OnChange();
    d->VerticalAxis2->OnStartAdjust(d->VerticalAxis2);
    d->HorAxis->OnStopAdjust(d->HorAxis);
    d->VerticalAxis4->OnDblClick(d->VerticalAxis4);
    d->ZoomBox->OnStartAdjust(d->ZoomBox);
    d->ZoomBox->OnStopAdjust(d->ZoomBox);
    // Axis, trigger and double click events name the child concerned; cursor, adjust and zoom
    // events name the display itself.
    const std::vector<std::pair<std::string, vcl::TObject*>> expected {{"axis", d->VerticalAxis3},
                                                                       {"axis", d->HorAxis},
                                                                       {"trig", d->Trigsymbol2},
                                                                       {"cursors", d},
                                                                       {"start", d},
                                                                       {"stop", d},
                                                                       {"dbl", d->VerticalAxis4},
                                                                       {"zoom start", d},
                                                                       {"zoom stop", d}};
    EXPECT_EQ(log, expected);

    // Unassigned events are not raised.
    d->OnVertAxisChange = nullptr;
    // This axis was not touched before, and its new gain must leave the log at nine entries.
    d->VerticalAxis1->SetrGain(2);
    EXPECT_EQ(log.size(), expected.size());
}

} // namespace
} // namespace display
