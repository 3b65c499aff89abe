/*
 * Exercises the control tree: mouse routing and capture, message broadcast, ownership, resize
 * hooks, edge alignment, label measurement and painting. A Host acts as the top-level window,
 * synthetic Qt mouse events enter through it, and Probe children append what reaches them to a log
 * that the test compares in order. Controls created with an owner are freed by that owner, so
 * tests delete by hand only where deletion is the subject or there is no owner. Coordinates passed
 * to press, move and release are the host's, while those in the log are local to the control that
 * received the event.
 */
#include "vcl/buttons.h"
#include "vcl/controls.h"
#include "vcl/forms.h"
#include "vcl/menus.h"
#include "vcl/stdctrls.h"
#include "vcl/winapi.h"

#include "mouse_events.h"
#include "textmetrics_p.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>

#include <string>
#include <vector>

using namespace vcl;

namespace {

// A windowed control that is its own top-level window, standing in for a form.
class Host : public TCustomControl {
public:
    // The 200 by 100 size is relied on by the alignment tests and by the capture test, which needs
    // points both inside and outside the host.
    explicit Host(TComponent* owner = nullptr) : TCustomControl(owner) { SetBounds(0, 0, 200, 100); }
    // Probes can write here too, so one list shows the order of events across controls. It is
    // destroyed before the base class part of Host, so an owned control must not log from its
    // destructor.
    std::vector<std::string> log;

protected:
    bool IsTopLevel() const override { return true; }
    void MouseDown(TMouseButton, TShiftState, int x, int y) override
    {
        log.push_back("host down " + std::to_string(x) + "," + std::to_string(y));
    }
};

// A graphic control that records what it receives.
class Probe : public TGraphicControl {
public:
    // The log is borrowed, not owned, and must outlive the last event delivered to the probe.
    Probe(TComponent* owner, std::string name, std::vector<std::string>* log)
        : TGraphicControl(owner), name_(std::move(name)), log_(log)
    {
    }
    // clNone makes Paint draw nothing, which leaves the mouse tests free of drawing; set a colour
    // before repainting to make the probe visible.
    TColor paintColor = clNone;

protected:
    void MouseDown(TMouseButton, TShiftState, int x, int y) override { note("down", x, y); }
    void MouseMove(TShiftState, int x, int y) override { note("move", x, y); }
    void MouseUp(TMouseButton, TShiftState, int x, int y) override { note("up", x, y); }
    void Paint() override
    {
        if (paintColor == clNone)
            return;
        Canvas()->Brush()->SetColor(paintColor);
        // The rectangle is in the probe's own coordinates, and its right and bottom edges are
        // exclusive, so it covers exactly the control's bounds.
        Canvas()->FillRect(Rect(0, 0, Width(), Height()));
    }

private:
    void note(const char* what, int x, int y)
    {
        log_->push_back(name_ + " " + what + " " + std::to_string(x) + "," + std::to_string(y));
    }
    std::string name_;
    std::vector<std::string>* log_;
};

using vcltest::mouse;

void press(TWinControl* c, int x, int y)
{
    mouse(c, QEvent::MouseButtonPress, x, y, Qt::LeftButton, Qt::LeftButton);
}
// A move has no button that caused it, so the first button argument is NoButton; held only decides
// whether the left button is reported as still down.
void move(TWinControl* c, int x, int y, bool held)
{
    mouse(c, QEvent::MouseMove, x, y, Qt::NoButton, held ? Qt::LeftButton : Qt::NoButton);
}
void release(TWinControl* c, int x, int y)
{
    // The last argument is the button state after the event, hence NoButton although the left
    // button caused it.
    mouse(c, QEvent::MouseButtonRelease, x, y, Qt::LeftButton, Qt::NoButton);
}

} // namespace

// The point 25,25 lies in both probes. It is 5,5 within top, placed at 20,20, and 15,15 within
// bottom, placed at 10,10, so the logged coordinates also prove which offset was applied.
TEST(ControlTree, MouseGoesToTheTopmostEnabledVisibleGraphicControl)
{
    struct Case {
        const char* name;
        bool topEnabled, topVisible, bottomEnabled;
        const char* expected;
    };
    const Case cases[] = {
        {"top takes it", true, true, true, "top down 5,5"},
        {"disabled top lets it through", false, true, true, "bottom down 15,15"},
        {"invisible top lets it through", true, false, true, "bottom down 15,15"},
        {"both disabled: the parent", false, true, false, "host down 25,25"},
    };
    for (const auto& k : cases) {
        Host host;
        auto* bottom = new Probe(&host, "bottom", &host.log);
        bottom->SetBounds(10, 10, 50, 50);
        bottom->SetParent(&host);
        // Parented after bottom, which puts it above bottom where the two overlap.
        auto* top = new Probe(&host, "top", &host.log);
        top->SetBounds(20, 20, 50, 50);
        top->SetParent(&host);
        top->SetEnabled(k.topEnabled);
        top->SetVisible(k.topVisible);
        bottom->SetEnabled(k.bottomEnabled);
        press(&host, 25, 25);
        // Ends the capture started by the press. Its own log entry does not matter, because only
        // the first entry is compared.
        release(&host, 25, 25);
        ASSERT_FALSE(host.log.empty()) << k.name;
        EXPECT_EQ(host.log.front(), k.expected) << k.name;
    }
}

// Positions stay relative to the captured probe at 50,20, even when negative: 150,80 becomes
// 100,60 and -30,-10 becomes -80,-30.
TEST(ControlTree, CaptureHoldsOutsideTheBoundsUntilRelease)
{
    Host host;
    auto* probe = new Probe(&host, "g", &host.log);
    probe->SetBounds(50, 20, 20, 20);
    probe->SetParent(&host);
    press(&host, 55, 25);
    EXPECT_TRUE(probe->MouseCapture());
    move(&host, 150, 80, true);  // outside the probe, inside the host
    move(&host, -30, -10, true); // outside the host as well
    release(&host, -30, -10);
    EXPECT_EQ(GetCaptureControl(), nullptr);
    // Adds no entry: the point is outside the probe, and Host records only presses. A capture that
    // outlived the release would show up here as an extra move.
    move(&host, 10, 10, false); // back to normal routing: the host
    const std::vector<std::string> expected {"g down 5,5", "g move 100,60", "g move -80,-30", "g up -80,-30"};
    EXPECT_EQ(host.log, expected);
}

// A click handler that runs a nested message loop (a sweep pumping messages
// while it waits) gets the first click on another control: the capture of the
// press that started it is given up before the handler runs.
TEST(ControlTree, ClickHandlerThatPumpsMessagesLetsTheFirstClickElsewhereThrough)
{
    // Runs once with a plain button and once with a grouped one that may be released, since both
    // kinds must give up capture before calling OnClick.
    for (const bool group : {false, true}) {
        Host host;
        auto* start = new TSpeedButton(&host);
        start->SetBounds(0, 0, 40, 40);
        start->SetParent(&host);
        if (group) {
            start->SetGroupIndex(1);
            start->SetAllowAllUp(true);
        }
        auto* pause = new TSpeedButton(&host);
        pause->SetBounds(50, 0, 40, 40);
        pause->SetParent(&host);
        int pauseClicks = 0;
        pause->OnClick = [&](TObject*) { ++pauseClicks; };
        start->OnClick = [&](TObject*) {
            // Disabled for the length of the handler, so the nested click cannot start the same
            // handler again. The point 60,10 falls inside pause, which spans 50 to 90.
            start->SetEnabled(false);
            press(&host, 60, 10);
            release(&host, 60, 10);
            Application->ProcessMessages();
            start->SetEnabled(true);
        };
        press(&host, 10, 10);
        release(&host, 10, 10);
        EXPECT_EQ(pauseClicks, 1) << (group ? "grouped" : "plain");
        EXPECT_EQ(GetCaptureControl(), nullptr);
    }
}

// Registered message numbers start at 0xC000, and the same name gives the same number, which lets
// Answering look the number up again by name.
TEST(ControlTree, BroadcastStopsAtTheFirstNonZeroResult)
{
    const unsigned msgId = RegisterWindowMessage("WM_SCOPERESIZED");
    EXPECT_GE(msgId, 0xC000u);
    EXPECT_EQ(RegisterWindowMessage("WM_SCOPERESIZED"), msgId);
    EXPECT_NE(RegisterWindowMessage("WM_TRIGGERRESIZE"), msgId);

    struct Answering : TGraphicControl {
        Answering(TComponent* o, std::vector<int>* seen, int id, LRESULT answer)
            : TGraphicControl(o), seen_(seen), id_(id), answer_(answer)
        {
        }
        void WndProc(TMessage& m) override
        {
            if (m.Msg == RegisterWindowMessage("WM_SCOPERESIZED")) {
                // Packs receiver and parameter into one number: control 2 receiving WParam 7
                // records 2007.
                seen_->push_back(id_ * 1000 + static_cast<int>(m.WParam));
                m.Result = answer_;
                return;
            }
            TGraphicControl::WndProc(m);
        }
        std::vector<int>* seen_;
        int id_;
        LRESULT answer_;
    };
    Host host;
    std::vector<int> seen;
    // Only the second control answers non-zero. The third would record 3007, so its absence from
    // the list shows that the broadcast stopped.
    for (int i = 1; i <= 3; ++i)
        (new Answering(&host, &seen, i, i == 2 ? 1 : 0))->SetParent(&host);
    TMessage m {msgId, 7, 3, 0};
    host.Broadcast(m);
    EXPECT_EQ(seen, (std::vector<int> {1007, 2007}));
    EXPECT_EQ(m.Result, 1);
}

namespace {
// Shared by the three counting types below and by every test that uses them, so a test that checks
// it must reset it first.
int alive = 0;
struct Counted : TCustomControl {
    explicit Counted(TComponent* o) : TCustomControl(o) { ++alive; }
    ~Counted() override { --alive; }
};
struct CountedGraphic : TGraphicControl {
    explicit CountedGraphic(TComponent* o) : TGraphicControl(o) { ++alive; }
    ~CountedGraphic() override { --alive; }
};
struct CountedComponent : TComponent {
    explicit CountedComponent(TComponent* o) : TComponent(o) { ++alive; }
    ~CountedComponent() override { --alive; }
};
} // namespace

TEST(ControlTree, DeletingAnOwnerFreesEveryComponentOnce)
{
    alive = 0;
    {
        // On the heap so the test chooses when it dies. Host itself is not counted in alive.
        auto* owner = new Host;
        // A panel owned by the host and parented to it, with a child owned by
        // the host but parented to the panel, a grandchild owned by the child
        // and parented to the host, and a plain component.
        auto* panel = new Counted(owner);
        panel->SetParent(owner);
        auto* child = new Counted(owner);
        child->SetParent(panel);
        // Owner and parent differ on purpose: deleting child must free this control and also
        // remove it from the host's list of children.
        auto* grand = new CountedGraphic(child);
        grand->SetParent(owner);
        auto* label = new CountedGraphic(panel);
        label->SetParent(panel);
        new CountedComponent(owner);
        EXPECT_EQ(alive, 5);
        // Takes grand with it, so the count drops from 5 to 3. The panel keeps only label and the
        // host keeps only panel; a stale entry in either would risk a second free when the owner
        // is deleted.
        delete child; // directly, before the owner
        EXPECT_EQ(alive, 3);
        EXPECT_EQ(panel->ControlCount(), 1);
        EXPECT_EQ(owner->ControlCount(), 1);
        delete owner;
    }
    EXPECT_EQ(alive, 0);
}

TEST(ControlTree, FreeNotificationClearsReferences)
{
    Host host;
    auto* menu = new TPopupMenu(&host);
    // Has no owner, so the test must delete it. The menu dies first, and the probe must then hold
    // null rather than a dangling pointer.
    auto* probe = new Counted(nullptr);
    probe->SetPopupMenu(menu);
    EXPECT_EQ(probe->PopupMenu(), menu);
    delete menu;
    EXPECT_EQ(probe->PopupMenu(), nullptr);
    delete probe;
}

TEST(ControlTree, ResizeHooksRunOnHiddenControls)
{
    struct Sized : TCustomControl {
        explicit Sized(TComponent* o) : TCustomControl(o) { }
        std::vector<std::string> log;
        // SetHeight re-enters this method with a nested WM_SIZE. The recursion ends there because
        // the height is already 100, and the outer call logs before resizing, so its 300x50 entry
        // comes ahead of the nested ones.
        void WndProc(TMessage& m) override
        {
            if (m.Msg == WM_SIZE) {
                log.push_back("size " + std::to_string(LOWORD(m.LParam)) + "x"
                              + std::to_string(HIWORD(m.LParam)));
                // The components' pattern: enforce a minimum, then the inherited handling.
                if (Height() < 100)
                    SetHeight(100);
            }
            if (m.Msg == WM_WINDOWPOSCHANGED)
                log.push_back("poschanged");
            TCustomControl::WndProc(m);
        }
        void Resize() override
        {
            // Reads the current size rather than the message's, so it reports 300x100 even when
            // reached from the outer 300x50 message.
            log.push_back("resize " + std::to_string(Width()) + "x" + std::to_string(Height()));
        }
    };
    Host host;
    auto* s = new Sized(&host);
    s->SetParent(&host);
    // Hidden before the bounds change, so everything logged afterwards happened without the
    // control being visible.
    s->SetVisible(false);
    s->SetBounds(0, 0, 300, 50);
    EXPECT_EQ(s->Height(), 100);
    EXPECT_EQ(s->Width(), 300);
    ASSERT_FALSE(s->log.empty());
    EXPECT_EQ(s->log.front(), "poschanged");
    EXPECT_EQ(s->log[1], "size 300x50");
    EXPECT_EQ(s->log.back(), "resize 300x100");
    // The back buffer must follow the height enforced by the hook, not the 50 that was requested.
    EXPECT_EQ(s->BackBuffer().height(), 100);
    s->log.clear();
    s->SetLeft(5); // moved only: no WM_SIZE
    EXPECT_EQ(s->log, std::vector<std::string> {"poschanged"});

    int graphicResized = 0;
    struct G : TGraphicControl {
        using TGraphicControl::TGraphicControl;
    };
    auto* g = new G(&host);
    g->OnResize = [&](TObject*) { ++graphicResized; };
    g->SetVisible(false);
    // Changes position and size in one call, which must raise OnResize once, hidden or not.
    g->SetBounds(1, 2, 3, 4);
    EXPECT_EQ(graphicResized, 1);
}

TEST(ControlTree, AlignLaysOutTopBottomAndClient)
{
    Host host; // 200 x 100
    auto* top = new Counted(&host);
    top->SetHeight(10);
    top->SetAlign(alTop);
    top->SetParent(&host);
    auto* bottom = new Counted(&host);
    bottom->SetHeight(14);
    bottom->SetAlign(alBottom);
    bottom->SetParent(&host);
    auto* client = new CountedGraphic(&host);
    client->SetAlign(alClient);
    client->SetParent(&host);
    EXPECT_EQ(top->BoundsRect(), Rect(0, 0, 200, 10));
    // The bottom control keeps its height of 14, so its top is 100 - 14 = 86; the client fills
    // what remains between 10 and 86.
    EXPECT_EQ(bottom->BoundsRect(), Rect(0, 86, 200, 100));
    EXPECT_EQ(client->BoundsRect(), Rect(0, 10, 200, 86));
    host.SetBounds(0, 0, 300, 200);
    EXPECT_EQ(bottom->BoundsRect(), Rect(0, 186, 300, 200));
    EXPECT_EQ(client->BoundsRect(), Rect(0, 10, 300, 186));
    // A hidden control gives up its strip, so the client grows from 186 down to 200 without an
    // explicit Realign.
    bottom->SetVisible(false);
    EXPECT_EQ(client->BoundsRect(), Rect(0, 10, 300, 200));
}

// Top and bottom controls span the full width and are placed before left and right ones, which get
// only the height between them: 10 + 5 = 15 down to 100 - 4 - 6 = 90.
TEST(ControlTree, AlignStacksEachEdgeFromTheOutsideInAndLeftRightTakeWhatIsLeft)
{
    Host host; // 200 x 100
    const auto add = [&](TAlign a, int left, int top, int size) {
        auto* c = new Counted(&host);
        // The size serves as both width and height, but only the one across the aligned edge
        // survives; the other is stretched by the layout.
        c->SetBounds(left, top, size, size);
        c->SetAlign(a);
        c->SetParent(&host);
        return c;
    };
    // Two per edge; the second lies further in, so it is stacked inside the first.
    auto* top1 = add(alTop, 0, 0, 10);
    auto* top2 = add(alTop, 0, 50, 5);
    auto* bottom1 = add(alBottom, 0, 90, 4);
    auto* bottom2 = add(alBottom, 0, 0, 6);
    auto* left1 = add(alLeft, 0, 0, 3);
    auto* left2 = add(alLeft, 60, 0, 7);
    auto* right1 = add(alRight, 190, 0, 9);
    auto* right2 = add(alRight, 0, 0, 8);
    auto* client = add(alClient, 0, 0, 1);
    // Lays everything out again with all nine controls present, so the checks see the complete
    // stack.
    host.Realign();
    EXPECT_EQ(top1->BoundsRect(), Rect(0, 0, 200, 10));
    EXPECT_EQ(top2->BoundsRect(), Rect(0, 10, 200, 15));
    EXPECT_EQ(bottom1->BoundsRect(), Rect(0, 96, 200, 100));
    EXPECT_EQ(bottom2->BoundsRect(), Rect(0, 90, 200, 96));
    EXPECT_EQ(left1->BoundsRect(), Rect(0, 15, 3, 90));
    EXPECT_EQ(left2->BoundsRect(), Rect(3, 15, 10, 90));
    EXPECT_EQ(right1->BoundsRect(), Rect(191, 15, 200, 90));
    EXPECT_EQ(right2->BoundsRect(), Rect(183, 15, 191, 90));
    // The client gets the width left over: 3 + 7 = 10 on the left, and 200 - 9 - 8 = 183 on the
    // right.
    EXPECT_EQ(client->BoundsRect(), Rect(10, 15, 183, 90));
}

// A label lays its text out when the text changes: painting it again, aligned to the right
// (which places it by its width), measures nothing.
TEST(ControlTree, ALabelMeasuresItsTextOnlyWhenTheTextChanges)
{
    Host host;
    auto* label = new TLabel(&host);
    label->SetParent(&host);
    label->SetAutoSize(false);
    label->SetBounds(0, 0, 180, 17);
    label->SetAlignment(taRightJustify);
    label->SetCaption("a text no test measured before, 1");
    host.Repaint();
    // Read after a first repaint, so the first layout is already counted, and compared only as a
    // difference, which keeps measurements made by earlier tests out of the result.
    const std::size_t measured = detail::TextMeasurements();
    for (int i = 0; i < 3; ++i)
        host.Repaint();
    EXPECT_EQ(detail::TextMeasurements(), measured);
    label->SetAutoSize(true);
    label->SetCaption("a text no test measured before, 2");
    host.Repaint();
    // Automatic sizing and painting must share one layout of the new caption, hence exactly one
    // more measurement.
    EXPECT_EQ(detail::TextMeasurements(), measured + 1);
}

TEST(ControlTree, PaintErasesThenPaintsGraphicChildrenAndKeepsOverlaysUntilThen)
{
    std::vector<std::string> log;
    Host host;
    host.SetColor(clBlack);
    auto* probe = new Probe(&host, "p", &log);
    probe->SetBounds(10, 10, 20, 20);
    probe->paintColor = clRed;
    probe->SetParent(&host);
    host.Repaint();
    // Reads the host's back buffer in host coordinates and converts the pixel to a TColor for
    // comparison with the cl constants.
    const auto px = [&](int x, int y) { return QColorToColor(QColor(host.BackBuffer().pixel(x, y))); };
    EXPECT_EQ(px(5, 5), clBlack);
    EXPECT_EQ(px(15, 15), clRed);
    EXPECT_EQ(px(30, 30), clBlack) << "right and bottom edges exclusive";
    // An XOR overlay drawn on the graphic child outside Paint stays...
    probe->Canvas()->Pen()->SetMode(pmXor);
    probe->Canvas()->Pen()->SetColor(clWhite);
    // In the probe's coordinates, so the line lies at y = 12 in the host and would run from x = 0
    // to 50. Starting left of the probe is what makes the clipping check at 5,12 meaningful.
    probe->Canvas()->MoveTo(-10, 2);
    probe->Canvas()->LineTo(40, 2);
    EXPECT_EQ(px(15, 12), clRed ^ clWhite);
    EXPECT_EQ(px(5, 12), clBlack) << "clipped to the child";
    host.Update(); // nothing invalid: nothing repainted
    EXPECT_EQ(px(15, 12), clRed ^ clWhite);
    // ...until that area is invalidated and painted.
    probe->Repaint();
    // Plain red shows the overlay was painted over; had it been drawn again in XOR mode or left
    // alone, the pixel would differ from clRed or still hold the mix.
    EXPECT_EQ(px(15, 12), clRed);
}
