/*
 * Drives an axis control through its setters and simulated mouse messages, then reads back the
 * captions, places and visibility of its labels. The base fixture builds an axis 600 px wide under
 * invariant format settings and with a fake pointer, so that captions and pointer moves do not
 * depend on the machine. Tests of the time axis and the logarithmic axis use that fixture
 * directly. The derived fixture switches the same axis to XY mode, where presses and moves change
 * gain or offset and are noted in an event log.
 */
#include "horaxis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "axis_support.h"
#include "log_axis_labels.h"
#include "vcl/menus.h"
#include "vcl/sysutils.h"

namespace display {
namespace {

using test::EventLog;
using test::FakePointer;
using test::PointerGuard;

// Members are destroyed from last to first, so the axis goes before the guard, and the guard
// before the pointer whose address it holds. Keep that order when adding members.
class HorizontalAxisTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The format settings are global to the program: the old ones are kept here and put back
        // in TearDown, or later tests would inherit the invariant separators.
        saved = vcl::FormatSettings;
        vcl::FormatSettings = vcl::TFormatSettings::Invariant();
        axis = std::make_unique<THorizontalAxis>(nullptr);
        axis->SetBounds(0, 0, 600, 16);
    }
    void TearDown() override
    {
        // The axis goes first, while the settings it was built under are still in force.
        axis.reset();
        vcl::FormatSettings = saved;
    }
    std::string Caption(int i) const { return axis->Labels(i)->Caption(); }
    // Captions of the visible labels 1..9, left to right.
    std::vector<std::string> InnerCaptions() const
    {
        std::vector<std::string> out;
        for (int i = 1; i <= 9; ++i)
            if (axis->Labels(i)->Visible())
                out.push_back(Caption(i));
        return out;
    }
    // Gain 1 and offset 0 spread the whole record over the ten divisions, so division i stands at
    // i * recLen / 10 samples, less the samples before the trigger (recLen - post).
    void TimeAxis(int recLen, int post, double sampleFreq)
    {
        axis->SetlRecLen(recLen);
        axis->SetlPostSamples(post);
        axis->SetrHorGain(1);
        axis->SetlHorOffset(0);
        axis->SetrSampleFreq(sampleFreq);
    }

    vcl::TFormatSettings saved;
    FakePointer pointer;
    PointerGuard guard {&pointer};
    std::unique_ptr<THorizontalAxis> axis;
};

TEST_F(HorizontalAxisTest, TimeOfEachDivision)
{
    // With post equal to the record length nothing precedes the trigger. A division is 2100 / 10 =
    // 210 samples, or 210 µs at 1 MHz; from label 5 on (1050 µs) the caption changes to ms.
    TimeAxis(2100, 2100, 1e6);
    const char* expected[]
        = {"0s",     "210.00\u00B5s", "420.00\u00B5s", "630.00\u00B5s", "840.00\u00B5s", "1.05ms",
           "1.26ms", "1.47ms",        "1.68ms",        "1.89ms",        "2.10ms"};
    for (int i = 0; i <= 10; ++i)
        EXPECT_EQ(Caption(i), expected[i]) << i;
    // Label 10 is right-aligned on the axis.
    EXPECT_EQ(axis->Labels(10)->Left() + axis->Labels(10)->Width(), axis->Width());
}

TEST_F(HorizontalAxisTest, PreTriggerPartShiftsTheLabelsLeft)
{
    // Here 2100 - 1050 = 1050 samples come before the trigger, so label 0 is at -1050 / 1e6 s and
    // the trigger itself falls on label 5.
    TimeAxis(2100, 1050, 1e6);
    EXPECT_EQ(Caption(0), "-1.05ms");
    EXPECT_EQ(Caption(5), "0s");
    EXPECT_EQ(Caption(10), "1.05ms");
    // A record without samples gives times, not a division by zero.
    axis->SetlRecLen(0);
    EXPECT_EQ(Caption(0), "0s");
}

TEST_F(HorizontalAxisTest, BothRecordLengthsAtOnceLabelAsOneAfterTheOther)
{
    // From one record to the next: the labels and the right label's place are those the two
    // lengths set one by one give, whichever of them changes.
    struct Case {
        int recLen, post;
    };
    // The order matters, as a case starts from the one before: {2100, 1050} after {2100, 2100}
    // changes one length alone, and its repeat after {0, 0} leaves an empty record again.
    const Case cases[] = {{1000, 1000}, {2100, 2100}, {2100, 1050}, {2, 2}, {0, 0}, {2100, 1050}};
    THorizontalAxis separate(nullptr);
    // Same bounds as the fixture's axis, because the Left values compared below depend on the
    // width.
    separate.SetBounds(0, 0, 600, 16);
    TimeAxis(2100, 2100, 1e6);
    separate.SetlRecLen(2100);
    separate.SetlPostSamples(2100);
    separate.SetrHorGain(1);
    separate.SetlHorOffset(0);
    separate.SetrSampleFreq(1e6);
    for (const Case& c : cases) {
        axis->SetRecordLengths(c.recLen, c.post);
        separate.SetlRecLen(c.recLen);
        separate.SetlPostSamples(c.post);
        EXPECT_EQ(axis->lRecLen(), c.recLen);
        EXPECT_EQ(axis->lPostSamples(), c.post);
        for (int i = 0; i <= 10; ++i) {
            EXPECT_EQ(Caption(i), separate.Labels(i)->Caption()) << c.recLen << " " << c.post << " " << i;
            EXPECT_EQ(axis->Labels(i)->Left(), separate.Labels(i)->Left()) << c.recLen << " " << i;
        }
    }
    EXPECT_EQ(Caption(0), "-1.05ms");
}

TEST_F(HorizontalAxisTest, RealTimeLabels)
{
    // At 1 kHz the 1050 samples on either side of the trigger are 1.05 s, so label 10 reads the
    // start time 23:58:00 plus 1.05 s.
    TimeAxis(2100, 1050, 1e3);
    axis->SetLabelFormat(afRealTime);
    axis->SetStartTime(vcl::EncodeDate(1996, 9, 25) + vcl::EncodeTime(23, 58, 0, 0));
    // A plain field, so assigning it redraws nothing; the setter call that follows brings the
    // captions up to date.
    axis->wDateTimeFormatIndex = 0x0301;
    axis->SetsUnit("V");        // relabels
    EXPECT_EQ(Caption(0), "0"); // negative time
    EXPECT_EQ(Caption(10), "25/09/1996 23:58:01.05");
    // The unit reads as empty while real time is shown, yet "V" is kept and comes back with the
    // sample time format.
    EXPECT_EQ(axis->sUnit(), "");
    axis->SetLabelFormat(afSampleTime);
    EXPECT_EQ(axis->sUnit(), "V");
}

TEST_F(HorizontalAxisTest, UnitKeepsTwoCharacters)
{
    axis->SetsUnit("abc");
    EXPECT_EQ(axis->sUnit(), "ab");
    // The limit counts characters, not bytes: µ takes two bytes in UTF-8, and a cut after two
    // bytes would lose the V.
    axis->SetsUnit("\u00B5Vx");
    EXPECT_EQ(axis->sUnit(), "\u00B5V");
}

TEST_F(HorizontalAxisTest, LogAxisLabelsTheDecades)
{
    axis->SetatAxisType(atLogarithmic);
    axis->SetrLoFreq(10);
    axis->SetrHiFreq(100000);
    EXPECT_EQ(Caption(0), "10.00");
    EXPECT_EQ(Caption(10), "100.00k");
    // 10 to 100000 is four decades, which leaves three decade marks between the end labels.
    EXPECT_EQ(InnerCaptions(), (std::vector<std::string> {"100.00", "1.00k", "10.00k"}));
    // Each decade label stands on its mark.
    const TLogAxisPositions& pos = axis->LogAxisPosArray();
    const int w = axis->nDisplayWidth();
    // 100 lies one decade of four along the axis, hence a quarter of the display width. Marks run
    // nine to a decade, which puts 100, 1k and 10k at indices 10, 19 and 28.
    EXPECT_EQ(pos[10], Round(w / 4.0 + 0.5));
    for (int i = 1; i <= 9; ++i) {
        if (!axis->Labels(i)->Visible())
            continue;
        const int mark = Caption(i) == "100.00" ? 10 : Caption(i) == "1.00k" ? 19 : 28;
        EXPECT_EQ(axis->Labels(i)->Left(), pos[mark]) << Caption(i);
        EXPECT_DOUBLE_EQ(axis->LogAxisValues(mark), mark == 10 ? 100 : mark == 19 ? 1000 : 10000);
    }
}

TEST_F(HorizontalAxisTest, LogAxisThinsTheMarksByTheSpan)
{
    axis->SetBounds(0, 0, 1200, 16);
    axis->SetatAxisType(atLogarithmic);
    struct Case {
        double lo, hi;
        std::set<std::string> allowed;
    };
    // The spans are about 1.7, 2.7, 3.7 and 0.65 decades, and the longer the span, the fewer
    // digits are allowed: 1, 2, 3, 6, then 1, 2, 5, then 1, 3. Below one decade all digits may
    // show. The sets are upper limits, since a label too close to its neighbour may be hidden.
    const Case cases[] = {
        {10, 500, {"20.00", "30.00", "60.00", "100.00", "200.00", "300.00"}}, // 1, 2, 3, 6
        {10, 5000, {"20.00", "50.00", "100.00", "200.00", "500.00", "1.00k", "2.00k"}},
        {10, 50000, {"30.00", "100.00", "300.00", "1.00k", "3.00k", "10.00k", "30.00k"}},
        {2, 9, {"3.00", "4.00", "5.00", "6.00", "7.00", "8.00"}},
    };
    for (const Case& c : cases) {
        axis->SetrLoFreq(c.lo);
        axis->SetrHiFreq(c.hi);
        const std::vector<std::string> shown = InnerCaptions();
        // Without this check an axis with no inner labels would pass the loop below.
        EXPECT_FALSE(shown.empty()) << c.hi;
        for (const std::string& s : shown)
            EXPECT_TRUE(c.allowed.count(s)) << c.hi << ": " << s;
    }
    // Labels that would touch their left neighbour are hidden.
    for (int i = 1; i <= 9; ++i) {
        vcl::TLabel* l = axis->Labels(i);
        if (!l->Visible())
            continue;
        // Hidden labels are skipped, so the gap is measured from the nearest one still shown on
        // the left. The strict comparison with + 1 asks for at least 2 px between the texts.
        for (int j = i - 1; j >= 0; --j) {
            if (!axis->Labels(j)->Visible())
                continue;
            EXPECT_LT(axis->Labels(j)->Left() + axis->Labels(j)->Width() + 1, l->Left()) << i;
            break;
        }
    }
}

// Every label between the ends names the frequency at its own pixel (within one pixel), and no
// text shows twice, for starts on a mark and between marks, up to 1 MHz and up to the next
// decade, over narrow and wide axes.
TEST_F(HorizontalAxisTest, LogAxisLabelsNameTheFrequencyAtTheirPixel)
{
    axis->SetatAxisType(atLogarithmic);
    std::vector<double> starts;
    for (double decade = 1; decade <= 1e5; decade *= 10)
        for (double m : {1.0, 1.5, 2.0, 2.5, 3.0, 4.0, 5.0, 6.0, 6.3, 7.0, 8.0, 9.0})
            starts.push_back(m * decade);
    int labelled = 0;
    for (int width : {300, 640, 1000}) {
        axis->SetBounds(0, 0, width, 16);
        for (double lo : starts) {
            // The floor plus one gives the next power of ten even when lo is itself one: 10 gives
            // 100, and 25 gives 100 too.
            const double nextDecade = std::pow(10.0, std::floor(std::log10(lo)) + 1);
            for (double hi : {1e6, nextDecade}) {
                SCOPED_TRACE(std::to_string(width) + " px, " + std::to_string(lo) + " to "
                             + std::to_string(hi));
                axis->SetrLoFreq(lo);
                axis->SetrHiFreq(hi);
                const int w = axis->nDisplayWidth();
                for (const test::LogLabel& l : test::PlacedLogLabels(*axis)) {
                    // Frequency rises with the pixel, so the values one pixel to the left and
                    // right bracket what the label may say. The factor 1e-9 absorbs floating point
                    // rounding.
                    const double below = test::LogAxisFrequencyAt(lo, hi, w, l.left - 1);
                    const double above = test::LogAxisFrequencyAt(lo, hi, w, l.left + 1);
                    EXPECT_GE(l.value, below * (1 - 1e-9)) << l.caption << " at " << l.left;
                    EXPECT_LE(l.value, above * (1 + 1e-9)) << l.caption << " at " << l.left;
                    labelled += l.visible;
                }
                std::set<std::string> shown;
                for (int i = 0; i <= 10; ++i)
                    if (axis->Labels(i)->Visible()) {
                        EXPECT_TRUE(shown.insert(Caption(i)).second) << Caption(i) << " twice";
                    }
            }
        }
    }
    // The loops visit 3 widths * 72 starts * 2 ends = 432 axes. This lower bound on visible labels
    // keeps the test from passing because there was nothing to compare.
    EXPECT_GT(labelled, 500);
}

TEST_F(HorizontalAxisTest, LogAxisWithUnusableFrequenciesDoesNotHang)
{
    // Zero and negative frequencies have no logarithm to step through; the axis must still return
    // from its setters, with "0" at the left end and nothing between the ends.
    axis->SetatAxisType(atLogarithmic);
    axis->SetrLoFreq(0);
    axis->SetrHiFreq(-5);
    EXPECT_EQ(Caption(0), "0");
    EXPECT_TRUE(InnerCaptions().empty());
}

// Fmin = Fmax after a range of decades: both ends show the one frequency, and none of the
// earlier range's marks or labels stay between them.
TEST_F(HorizontalAxisTest, LogAxisOfOneFrequencyLabelsOnlyItsEnds)
{
    axis->SetatAxisType(atLogarithmic);
    axis->SetrLoFreq(10);
    axis->SetrHiFreq(100000);
    // Makes sure there are inner labels to clear; otherwise the checks after the range collapses
    // would prove nothing.
    ASSERT_FALSE(InnerCaptions().empty());
    axis->SetrLoFreq(5000);
    axis->SetrHiFreq(5000);
    EXPECT_EQ(Caption(0), "5.00k");
    EXPECT_EQ(Caption(10), "5.00k");
    EXPECT_TRUE(InnerCaptions().empty());
    // Positions are indexed from 1. ASSERT stops at the first mark left over instead of reporting
    // them all.
    for (int j = 1; j <= TLogAxisPositions::kCount; ++j)
        ASSERT_EQ(axis->LogAxisPosArray()[j], 0) << j;
}

TEST_F(HorizontalAxisTest, PropertyLimitsAndTheFirstWheelStep)
{
    // Gain is held within 0.25 to 4, and values beyond are moved to the nearer limit.
    axis->SetrGain(10);
    EXPECT_EQ(axis->rGain(), 4.0);
    axis->SetrGain(0.1);
    EXPECT_EQ(axis->rGain(), 0.25);
    // The two ways of sizing differ: a width below 100 given to SetWidth is ignored and 600 stays,
    // while SetBounds raises it to the minimum of 100 by 14.
    axis->SetWidth(99);
    EXPECT_EQ(axis->Width(), 600);
    axis->SetBounds(0, 0, 50, 5);
    EXPECT_EQ(axis->Width(), 100);
    EXPECT_EQ(axis->Height(), 14);

    THorizontalAxis fresh(nullptr);
    test::Wheel(&fresh, 120, false); // no offset step yet
    EXPECT_EQ(fresh.rOffset(), 0);
}

TEST_F(HorizontalAxisTest, PressesInTimeModeOnlyRunTheInheritedHandling)
{
    vcl::TPopupMenu menu(nullptr);
    axis->SetPopupMenu(&menu);
    EventLog log;
    log.Attach(*axis);
    int downs = 0;
    // Counts calls of the user's own handler, which must still run once although the axis starts
    // no drag: the menu stays attached and the log stays empty.
    axis->OnMouseDown = [&](vcl::TObject*, vcl::TMouseButton, vcl::TShiftState, int, int) { ++downs; };
    axis->Perform(vcl::WM_LBUTTONDOWN, vcl::MK_LBUTTON, vcl::MAKELPARAM(300, 5));
    EXPECT_EQ(axis->PopupMenu(), &menu);
    axis->Perform(vcl::WM_LBUTTONUP, 0, vcl::MAKELPARAM(300, 5));
    EXPECT_EQ(downs, 1);
    EXPECT_TRUE(log.events.empty());
}

class XYAxisTest : public HorizontalAxisTest {
protected:
    void SetUp() override
    {
        // The base SetUp creates the axis, so it has to run before the mode is set.
        HorizontalAxisTest::SetUp();
        axis->SetdisplayMode(dmXY);
    }
    int Centre(int i) const { return axis->Labels(i)->Left() + axis->Labels(i)->Width() / 2; }
};

TEST_F(XYAxisTest, VoltsAcrossEightDivisions)
{
    // Nine labels bound eight divisions of 2 V each. Labels 9 and 10 belong to the ten divisions
    // of the time axis and are hidden here, and at gain 1 the handles are the outermost labels 0
    // and 8.
    const char* expected[] = {"-8.00", "-6.00", "-4.00", "-2.00", "0.00", "2.00", "4.00", "6.00", "8.00"};
    for (int i = 0; i <= 8; ++i)
        EXPECT_EQ(Caption(i), expected[i]) << i;
    EXPECT_EQ(axis->UpperHandle(), 8);
    EXPECT_EQ(axis->LowerHandle(), 0);
    EXPECT_EQ(axis->Labels(8)->Color(), vcl::clLime);
    EXPECT_FALSE(axis->Labels(9)->Visible());
    EXPECT_FALSE(axis->Labels(10)->Visible());
}

TEST_F(XYAxisTest, InvertedAxisCountsDownAndSwapsTheHandleTexts)
{
    axis->SetInvert(itInvertOn);
    // Captions run from 8.00 down to -8.00 while the handle numbers refer to places, so the upper
    // handle carries the lowest voltage.
    EXPECT_EQ(Caption(1), "6.00");
    EXPECT_EQ(Caption(7), "-6.00");
    EXPECT_EQ(Caption(axis->UpperHandle()), "-8.00"); // the upper handle shows the bottom
    EXPECT_EQ(Caption(axis->LowerHandle()), "8.00");
    axis->SetclAxisColor(vcl::clBlack); // the background colour: ignored
    EXPECT_EQ(axis->clAxisColor(), vcl::clLime);
}

TEST_F(XYAxisTest, DraggingTheUpperHandleRaisesTheGain)
{
    EventLog log;
    log.Attach(*axis);
    const int x = Centre(8);
    test::Press(axis.get(), x, 5);
    test::Move(axis.get(), x + 2, 5); // not beyond the sensitivity
    EXPECT_EQ(axis->rGain(), 1.0);
    test::Move(axis.get(), x + 3, 5);
    EXPECT_DOUBLE_EQ(axis->rGain(), 1.01);
    test::Release(axis.get(), x + 3, 5);
    // Two moves but one "change": the 2 px move stays within the sensitivity and reports nothing,
    // and the third pixel raises the gain by 0.01.
    EXPECT_EQ(log.events, (std::vector<std::string> {"start", "change", "stop"}));
}

TEST_F(XYAxisTest, DraggingTheMiddleShiftsTheOffset)
{
    axis->SetrSensitivity(8);
    axis->SetnOffsetStep(50); // offset step 8 / 50
    axis->SetrGain(2);
    // Halfway between the handles, so the press takes hold of neither and the drag moves the
    // offset. Going 4 px left lowers it by one step, 8 / 50 = 0.16.
    const int x = (axis->Labels(axis->LowerHandle())->Left() + axis->Labels(axis->UpperHandle())->Left()) / 2;
    test::Press(axis.get(), x, 5);
    test::Move(axis.get(), x - 4, 5);
    test::Release(axis.get(), x - 4, 5);
    EXPECT_NEAR(axis->rOffset(), -0.16, 1e-12);
}

TEST_F(XYAxisTest, PressOutsideTheHandlesRestoresTheMenuAtRelease)
{
    vcl::TPopupMenu menu(nullptr);
    axis->SetPopupMenu(&menu);
    axis->SetrGain(0.5); // the range shrinks to the middle half: room right of the upper handle
    EventLog log;
    log.Attach(*axis);
    vcl::TLabel* hi = axis->Labels(axis->UpperHandle());
    const int x = hi->Left() + hi->Width() + 10;
    // Stops here if there is no room beside the handle, as the press would then fall outside the
    // axis.
    ASSERT_LT(x, axis->Width());
    test::Press(axis.get(), x, 5);
    // The menu is detached for the length of the press and attached again at release; the log
    // shows a start and a stop without a change.
    EXPECT_EQ(axis->PopupMenu(), nullptr);
    test::Move(axis.get(), x + 20, 5);
    test::Release(axis.get(), x + 20, 5);
    EXPECT_EQ(axis->PopupMenu(), &menu);
    EXPECT_EQ(log.events, (std::vector<std::string> {"start", "stop"}));
    EXPECT_EQ(axis->rGain(), 0.5);
}

TEST_F(XYAxisTest, PointerWrapsAtTheSidesOfTheUsableScreen)
{
    const int x = Centre(8);
    test::Press(axis.get(), x, 5);
    // The axis takes the screen position from the fake pointer, not from the message, whose x
    // stays the same. At either side the pointer is put back 3 px inside that same side.
    pointer.pos = vcl::Point(ScreenClipRect.Left, 300);
    test::Move(axis.get(), x, 5);
    // Must hold before back() is called, which is undefined on an empty vector.
    ASSERT_FALSE(pointer.moves.empty());
    EXPECT_EQ(pointer.moves.back(), vcl::Point(ScreenClipRect.Left + 3, 300));
    pointer.pos = vcl::Point(ScreenClipRect.Right - 1, 300);
    test::Move(axis.get(), x, 5);
    EXPECT_EQ(pointer.moves.back(), vcl::Point(ScreenClipRect.Right - 3, 300));
    test::Release(axis.get(), x, 5);
}

} // namespace
} // namespace display
