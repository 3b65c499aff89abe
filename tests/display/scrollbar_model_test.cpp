/*
 * Drives the scroll bar model with plain calls in place of mouse, wheel and timer events, and
 * checks how record length, position and gain map to slider pixels and back. Position and gain fix
 * the slider's left end and width; dragging or wheeling the slider changes the pixels first and
 * derives the samples from them. Changes are reported through onChange, and the repeat timer is
 * only requested through onTimer, so the tests call TimerTick themselves and need no real time.
 * Each gesture runs as press, moves or ticks, then release.
 */
#include "scrollbar_model.h"

#include <gtest/gtest.h>

using namespace display;

namespace {

// Counts the model's callbacks. They capture this, so a copy would go on counting in the original
// object; the tests keep it as a local and never copy it.
struct Counted {
    ScrollBarModel m;
    int changes = 0;
    int timerStarts = 0;
    int timerStops = 0;
    Counted()
    {
        m.onChange = [this] { ++changes; };
        m.onTimer = [this](bool on) { on ? ++timerStarts : ++timerStops; };
    }
};

} // namespace

TEST(ScrollBarModel, StartsWithItsDefaultGeometry)
{
    ScrollBarModel m;
    EXPECT_EQ(m.nMax(), 100);
    EXPECT_EQ(m.nPosition(), 10);
    EXPECT_DOUBLE_EQ(m.rGain(), 10.0);
    EXPECT_EQ(m.nFine(), 1);
    EXPECT_EQ(m.nCourse(), 5);
    // Buttons are as wide as the bar is high: track from 13 to 185.
    EXPECT_EQ(m.nLeftLimit(), 13);
    EXPECT_EQ(m.nRightLimit(), 185);
    EXPECT_EQ(m.nWidth(), 172);
    EXPECT_EQ(m.SliderWidth(), 17); // Trunc(172 / 10)
    EXPECT_EQ(m.SliderLeft(), 30);  // Round(10 / 100 * 172 + 13)
    EXPECT_DOUBLE_EQ(m.rMaxGain(), 172.0 / 8.0);
    EXPECT_EQ(m.GetCursorPos(1), -1);
    EXPECT_EQ(m.GetCursorPos(2), -1);
}

TEST(ScrollBarModel, RecordLengthAcceptsOnlyNineTo132000)
{
    struct Case {
        int value;
        int expect;
    };
    // A refused length leaves the default of 100 in place; it is not clamped to the nearest limit.
    for (Case c : {Case {8, 100}, Case {132001, 100}, Case {132000, 132000}, Case {9, 9}}) {
        ScrollBarModel m;
        m.SetnMax(c.value);
        EXPECT_EQ(m.nMax(), c.expect) << c.value;
    }
}

TEST(ScrollBarModel, NoticeMakesTheWindowAWholeNumberOfSamples)
{
    Counted c;
    c.m.SetnMax(1000);
    c.m.SetnPosition(0);
    c.m.SetrGain(3.0);
    EXPECT_EQ(c.m.nPosition(), 0);
    // The gain is recomputed from the rounded window, so it reads back as about 3.003 and not as
    // the 3.0 that was set.
    EXPECT_DOUBLE_EQ(c.m.rGain(), 1000.0 / 333.0); // Trunc(333.33 + 0.5) samples shown
    EXPECT_GT(c.changes, 0);
}

TEST(ScrollBarModel, PositionIsLimitedToTheRecord)
{
    ScrollBarModel m;
    m.SetnPosition(-5);
    EXPECT_EQ(m.nPosition(), 0);
    EXPECT_EQ(m.SliderLeft(), m.nLeftLimit());
    // Far beyond the end: the slider stays inside the bar and the position inside the record.
    m.SetnPosition(5000);
    EXPECT_LE(m.nPosition(), m.nMax() - 1);
    EXPECT_LE(m.SliderLeft() + m.SliderWidth(), m.Width());
}

TEST(ScrollBarModel, GainBeyondTheSlidersMinimumWidthIsLimited)
{
    ScrollBarModel m;
    // With the default record of 100, 100 / 21.5 = 4.65 would round to 5 samples and turn the gain
    // into 20, hiding the limit under test.
    m.SetnMax(43); // 43 / 21.5 = 2 samples: the notice keeps nWidth / 8 exactly
    m.SetnPosition(0);
    m.SetrGain(1000.0);
    EXPECT_DOUBLE_EQ(m.rGain(), 172.0 / 8.0);
    EXPECT_EQ(m.SliderWidth(), 8);
}

TEST(ScrollBarModel, GainBelowOneShowsTheWholeRecordFromSampleZero)
{
    ScrollBarModel m; // slider at sample 10 of 100
    m.SetrGain(0.5);
    EXPECT_DOUBLE_EQ(m.rGain(), 1.0);
    // At gain 1 the window is as long as the record, so the old position 10 cannot be kept.
    EXPECT_EQ(m.nPosition(), 0);
    EXPECT_EQ(m.SliderLeft(), m.nLeftLimit());
    EXPECT_EQ(m.SliderWidth(), m.nWidth());
}

TEST(ScrollBarModel, HeldButtonRepeatsFrom600msThenTheClickAddsOne)
{
    Counted c;
    c.m.SetnMax(1000);
    c.m.SetnPosition(0);
    c.m.SetrGain(2.0);
    // Setting up the record has already sent notices; from here only those of the button are
    // counted.
    c.changes = 0;
    c.m.ButtonPress(true);
    EXPECT_TRUE(c.m.TimerRunning());
    EXPECT_EQ(c.m.ScrollButtonPressed(), wbRightBtn);
    int positions[10];
    for (int& p : positions) { // ten ticks of 100 ms: one second
        c.m.TimerTick();
        p = c.m.nPosition();
    }
    EXPECT_EQ(positions[4], 0); // 500 ms: still waiting
    EXPECT_EQ(positions[5], 1); // 600 ms: first repeat
    EXPECT_EQ(positions[9], 5);
    c.m.ButtonRelease();
    c.m.ButtonClick(true); // the click arrives with the release
    EXPECT_EQ(c.m.nPosition(), 6);
    EXPECT_FALSE(c.m.TimerRunning());
    EXPECT_EQ(c.timerStarts, 1);
    EXPECT_EQ(c.timerStops, 1);
    // Five repeats and the final click; the press, the five waiting ticks and the release send no
    // notice.
    EXPECT_EQ(c.changes, 6);
}

TEST(ScrollBarModel, HeldTrackStepsByCourseEvery100ms)
{
    Counted c;
    c.m.SetnMax(1000);
    c.m.SetnPosition(100);
    c.m.SetrGain(4.0);
    c.m.TrackPress(c.m.SliderLeft() - 1);
    EXPECT_EQ(c.m.ScrollButtonPressed(), wbLeftBar);
    // Unlike a held button, the track has no 600 ms wait: the first tick already moves by nCourse,
    // 100 - 5 = 95.
    c.m.TimerTick();
    EXPECT_EQ(c.m.nPosition(), 95);
    c.m.TimerTick();
    EXPECT_EQ(c.m.nPosition(), 90);
    c.m.TrackRelease();
    c.m.TimerTick(); // a tick already queued after the release does nothing
    EXPECT_EQ(c.m.nPosition(), 90);

    // A press on the slider itself starts no repeat.
    c.m.TrackPress(c.m.SliderLeft() + 1);
    EXPECT_EQ(c.m.ScrollButtonPressed(), wbNone);
    EXPECT_FALSE(c.m.TimerRunning());
}

TEST(ScrollBarModel, LeftButtonStopsAtTheStart)
{
    ScrollBarModel m;
    m.SetnPosition(1);
    m.ButtonClick(false);
    EXPECT_EQ(m.nPosition(), 0);
    m.ButtonClick(false);
    EXPECT_EQ(m.nPosition(), 0);
}

TEST(ScrollBarModel, WheelMovesOrResizesByTwiceTheCourse)
{
    ScrollBarModel m;
    m.SetnMax(1000);
    m.SetnPosition(0);
    m.SetrGain(4.0);
    // Trunc(172 / 4) = 43 pixels. The wheel step of 2 * 5 = 10 counts in slider pixels, not in
    // samples.
    const int w = m.SliderWidth();
    const int left = m.SliderLeft();
    m.Wheel(120, true);
    EXPECT_EQ(m.SliderWidth(), w + 10);
    EXPECT_DOUBLE_EQ(m.rGain(), 1000.0 / 308.0); // 172 / 53 = 3.245 -> 308 samples shown
    m.Wheel(-120, true);
    EXPECT_EQ(m.SliderWidth(), w);
    m.Wheel(120, false);
    EXPECT_EQ(m.SliderLeft(), left + 10);
    EXPECT_EQ(m.nPosition(), 58); // Round((left + 10 - 13) / 172 * 1000)
}

TEST(ScrollBarModel, DraggingTheSliderScrollsWithinTheTrack)
{
    Counted c;
    c.m.SetnMax(1000);
    c.m.SetnPosition(0);
    c.m.SetrGain(4.0);
    c.changes = 0;
    // The slider is grabbed 5 pixels from its left end, and move positions are relative to the
    // slider. Moving to 5 + 43 shifts it by 43 pixels, which is 43 / 172 * 1000 = 250 samples.
    c.m.SliderPress(5);
    c.m.SliderMove(5 + 43, 7);
    EXPECT_EQ(c.m.SliderLeft(), 13 + 43);
    EXPECT_EQ(c.m.nPosition(), 250);
    EXPECT_EQ(c.changes, 1);
    c.m.SliderMove(5 + 43 + 1000, 7); // stops at the right end of the track
    EXPECT_EQ(c.m.SliderLeft() + c.m.SliderWidth(), c.m.nRightLimit());
    const int before = c.m.SliderLeft();
    c.m.SliderMove(5, 7 + 60); // pointer too far below the bar: ignored
    EXPECT_EQ(c.m.SliderLeft(), before);
    c.m.SliderRelease();
    c.m.SliderMove(5, 7); // no longer pressed
    EXPECT_EQ(c.m.SliderLeft(), before);
}

TEST(ScrollBarModel, DraggingAnEdgeZooms)
{
    ScrollBarModel m;
    m.SetnMax(1000);
    m.SetnPosition(0);
    m.SetrGain(2.0);
    ASSERT_EQ(m.SliderWidth(), 86);
    // Right edge: the left end stays, the width follows.
    m.EdgePress(skRight, 1);
    // The last argument is the pointer's screen column. The first positions are relative to the
    // edge, which moves along with the drag, so without the column filter the repeated call below
    // would take off another 43 pixels.
    m.EdgeMove(skRight, 1 - 43, 5, 400);
    EXPECT_EQ(m.SliderLeft(), 13);
    EXPECT_EQ(m.SliderWidth(), 43);
    EXPECT_DOUBLE_EQ(m.rGain(), 4.0);
    m.EdgeMove(skRight, 1 - 43, 5, 400); // same screen column: filtered
    EXPECT_EQ(m.SliderWidth(), 43);
    m.EdgeMove(skRight, 1 - 500, 5, 100); // never narrower than 8 pixels
    EXPECT_EQ(m.SliderWidth(), 8);
    m.EdgeRelease();

    // Left edge: the right end stays.
    m.SetrGain(2.0);
    m.SetnPosition(500);
    // Sample 500 puts the left end at 500 / 1000 * 172 + 13 = 99, and 99 + 86 = 185 is the right
    // end that must hold through all the left edge moves.
    const int right = m.SliderLeft() + m.SliderWidth();
    m.EdgePress(skLeft, 0);
    m.EdgeMove(skLeft, -20, 5, 0);
    EXPECT_EQ(m.SliderLeft() + m.SliderWidth(), right);
    EXPECT_EQ(m.SliderWidth(), 86 + 20);
    m.EdgeMove(skLeft, -20, -60, 0); // more than 50 pixels above the bar: nothing
    EXPECT_EQ(m.SliderWidth(), 86 + 20);
    m.EdgeMove(skLeft, -1000, 5, 0); // grows only up to the left limit
    EXPECT_EQ(m.SliderLeft(), m.nLeftLimit());
    EXPECT_EQ(m.SliderLeft() + m.SliderWidth(), right);
    m.EdgeRelease();
}

TEST(ScrollBarModel, DoubleClickBlocksDraggingUntilRelease)
{
    ScrollBarModel m;
    m.DoubleClicked();
    m.SliderPress(3);
    m.SliderMove(40, 5);
    // Still the default place. Without the block the move would have shifted the slider by 40 - 3
    // = 37 pixels.
    EXPECT_EQ(m.SliderLeft(), 30);
    m.SliderRelease();
    m.SliderPress(3);
    m.SliderMove(13, 5);
    EXPECT_EQ(m.SliderLeft(), 40);
}

TEST(ScrollBarModel, HeldBackNoticesArriveOnceOnUpdate)
{
    Counted c;
    c.m.StopUpdating();
    c.m.SetnMax(500);
    c.m.SetnPosition(20);
    c.m.SetrGain(2.0);
    // The setters take effect at once but only mark a change as pending; UpdateScrollBar then
    // sends one notice for all three.
    EXPECT_EQ(c.changes, 0);
    EXPECT_TRUE(c.m.bSettingChanged());
    c.m.UpdateScrollBar();
    EXPECT_EQ(c.changes, 1);
    EXPECT_FALSE(c.m.bSettingChanged());
    c.m.UpdateScrollBar(); // nothing pending
    EXPECT_EQ(c.changes, 1);
}

TEST(ScrollBarModel, SizeWritesRefuseAndResizeClamps)
{
    ScrollBarModel m;
    EXPECT_FALSE(m.SetHeight(10));
    EXPECT_FALSE(m.SetHeight(67)); // above 200 / 3
    EXPECT_TRUE(m.SetHeight(20));
    EXPECT_EQ(m.nWidth(), 200 - 2 * 20 + 2);
    EXPECT_FALSE(m.SetWidth(54));
    EXPECT_FALSE(m.SetWidth(60)); // not above 3 x 20
    EXPECT_TRUE(m.SetWidth(300));
    // Resize raises too small a size to 55 by 11 and cuts the height to a third of the width, 100
    // / 3 = 33. It allows exactly a third, as in 90 by 30, where SetWidth demands more than three
    // times the height.
    m.Resize(30, 5);
    EXPECT_EQ(m.Height(), 11);
    EXPECT_EQ(m.Width(), 55);
    m.Resize(100, 50);
    EXPECT_EQ(m.Height(), 33);
    m.Resize(90, 40);
    EXPECT_EQ(m.Height(), 30);
    EXPECT_EQ(m.Width(), 90);
}

TEST(ScrollBarModel, MarkersSitOnTheTrackOrOnTheSlider)
{
    ScrollBarModel m;
    m.SetnMax(1000);
    m.SetnPosition(0);
    m.SetrGain(4.0); // slider 13 .. 56
    m.SetCursorPos(1, 500);
    m.SetCursorPos(2, 100);
    EXPECT_EQ(m.GetCursorPos(1), 500);
    MarkerSpot a = m.MarkerAt(1);
    EXPECT_EQ(a.place, MarkerPlace::Track);
    EXPECT_EQ(a.x, 86 + 13); // Trunc(500 * 172 / 1000) + 13
    MarkerSpot b = m.MarkerAt(2);
    EXPECT_EQ(b.place, MarkerPlace::Slider);
    // Trunc(100 * 172 / 1000) + 13 = 30 lies under the slider (13 to 56), so x is given relative
    // to the slider's left end: 30 - 13 - 1 = 16.
    EXPECT_EQ(b.x, 17 + 13 - 13 - 1);
    m.SetCursorPos(3, 5); // only markers 1 and 2 exist
    EXPECT_EQ(m.GetCursorPos(3), -1);
}
