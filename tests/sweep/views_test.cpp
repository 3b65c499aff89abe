// What the main form shows of a sweep: the Bode plot's scales and traces, the
// zoom through the scroll bar, the unit check boxes, the scope views, the
// cursors with their table and locking, and the five screen layouts.
#include "binding.h"
#include "bodeplot.h"
#include "eventually.h"
#include "forms.h"
#include "langdef.h"
#include "simmodel.h"
#include "test_clocks.h"
#include "test_pictures.h"

#include "graph.h"
#include "log_axis_labels.h"

#include "vcl/dialogs.h"
#include "vcl/winapi.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QWidget>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <numbers>
#include <optional>
#include <vector>

namespace {

using namespace quibrel;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using quibrel::kPi;

// ---- scales

struct DecibelCase {
    double lo, hi, span, centre;
};

class DecibelScaleTest : public ::testing::TestWithParam<DecibelCase> { };

TEST_P(DecibelScaleTest, SpanAndCentreSnapToRoundValues)
{
    const DecibelScale s = GainDecibelScale(GetParam().lo, GetParam().hi);
    EXPECT_EQ(s.span, GetParam().span);
    EXPECT_EQ(s.centre, GetParam().centre);
}

INSTANTIATE_TEST_SUITE_P(Curves, DecibelScaleTest,
                         ::testing::Values(DecibelCase {-3, 0, 16, -1}, DecibelCase {-40, 0, 80, -20},
                                           // Round(-1.5) goes to the even neighbour: -2 x 20.
                                           DecibelCase {-90, 30, 160, -40}, DecibelCase {-5, -5, 8, -5},
                                           DecibelCase {-150, 0, 160, -80},
                                           DecibelCase {-200, 0, 400, -100}));

struct DivisionCase {
    double hi, division;
};

class LinearDivisionTest : public ::testing::TestWithParam<DivisionCase> { };

TEST_P(LinearDivisionTest, FirstRoundValueWithEightDivisionsAboveTheMaximum)
{
    EXPECT_DOUBLE_EQ(LinearGainDivision(GetParam().hi), GetParam().division);
}

INSTANTIATE_TEST_SUITE_P(Gains, LinearDivisionTest,
                         ::testing::Values(DivisionCase {0.5, 0.1}, DivisionCase {0.8, 0.2},
                                           DivisionCase {0, 1e-6}, DivisionCase {799, 100},
                                           // Past the end of the old series (100 per division).
                                           DivisionCase {800, 200}, DivisionCase {1e6, 2e5},
                                           DivisionCase {kNaN, 5e12}));

TEST(PhaseFullScale, RadiansAndDegrees)
{
    const std::vector<double> withinPi {-3.0, 0.5, 3.1};
    EXPECT_DOUBLE_EQ(PhaseRadianFullScale(withinPi), 2 * kPi);
    const std::vector<double> five {-5.0, 0.0};
    EXPECT_DOUBLE_EQ(PhaseRadianFullScale(five), 4 * kPi);
    EXPECT_DOUBLE_EQ(PhaseRadianFullScale({}), 2 * kPi);
    EXPECT_EQ(PhaseDegreeFullScale(std::vector<double> {-90.0, -10.0}), 180);
    EXPECT_EQ(PhaseDegreeFullScale(std::vector<double> {-45.0, 0.0}), 90);
    EXPECT_EQ(PhaseDegreeFullScale(std::vector<double> {-45.0, kNaN, -1000.0}), 1440);
    EXPECT_EQ(PhaseDegreeFullScale({}), 360);
}

TEST(GainScale, WindowCoversMeasuredPointsOnly)
{
    const std::vector<double> curve {9, 9, -3, -6, -9, 9, 9, 500, 500};
    // Points 0 .. 6 measured: 2 .. 4 count; 7 and 8 hold an earlier sweep's values.
    const auto window = GainScaleWindow(curve, 6);
    ASSERT_EQ(window.size(), 3u);
    EXPECT_EQ(FiniteExtremes(window)->lo, -9);
    EXPECT_EQ(FiniteExtremes(window)->hi, -3);
    // Too few points for the window: every measured point.
    EXPECT_EQ(GainScaleWindow(curve, 1).size(), 2u);
    EXPECT_TRUE(GainScaleWindow(curve, -1).empty());
    EXPECT_FALSE(FiniteExtremes(std::vector<double> {kNaN, kNaN}));
}

// ---- columns

class Columns : public ::testing::Test {
protected:
    std::unique_ptr<display::TPointBuffer> buffer = std::make_unique<display::TPointBuffer>();
    // 1 row per unit, value 0 on row 0.
    ColumnScale scale {100, 1, 100};
};

TEST_F(Columns, EachColumnSpansItsPoints)
{
    const std::vector<double> v {0, 0, 10, 20, 30, 40, 50, 60, 70, 80, 90};
    PlotColumns(v, 2.0, 0, false, 4, scale, *buffer);
    // The pair of column 1 comes from x = 2: points Round(2.5) = 2 .. Round(4.5) = 4
    // (halves go to the even neighbour); column 2 covers points 4 .. 6.
    EXPECT_EQ((*buffer)[1], -10);
    EXPECT_EQ((*buffer)[2], -30);
    EXPECT_EQ((*buffer)[3], -30);
    EXPECT_EQ((*buffer)[4], -50);
}

TEST_F(Columns, ReadsStopAtTheEndOfTheCurve)
{
    // A view zoomed and scrolled to the end: columns past the last point
    // repeat it instead of reading what lies beyond.
    std::vector<double> storage(20, 1e9);
    for (int i = 0; i < 10; ++i)
        storage[static_cast<std::size_t>(i)] = -i;
    const std::span<const double> curve(storage.data(), 10);
    for (bool interpolate : {false, true}) {
        buffer->Fill(12345);
        PlotColumns(curve, 0.25, 8, interpolate, 40, scale, *buffer);
        for (int i = 1; i <= 78; ++i)
            ASSERT_TRUE((*buffer)[i] >= 8 && (*buffer)[i] <= 9) << i << " " << (*buffer)[i];
    }
}

TEST_F(Columns, InterpolationStepsFromPointToPoint)
{
    const std::vector<double> v {0, 0, 40, 40};
    // Four columns per point: the columns of point 1 climb towards point 2.
    PlotColumns(v, 0.25, 0, true, 5, scale, *buffer);
    // Each column draws the step from the previous column's value to its own: 0, 10, 20, 30.
    const std::vector<int> expected {0, -10, -10, -20, -20, -30};
    for (int i = 1; i <= 6; ++i)
        EXPECT_EQ((*buffer)[i], expected[static_cast<std::size_t>(i - 1)]) << i;
}

// A sweep of two points on a wide panel: a = (N - 2) / (W - 2) = 0, and
// every column takes first = last = 1, the second point, with and without
// interpolation (the previous curve is drawn over, not left standing).
TEST_F(Columns, TwoPointSweepDrawsItsSecondPointInEveryColumn)
{
    const std::vector<double> v {3, 7};
    for (bool interpolate : {false, true}) {
        buffer->Fill(12345);
        PlotColumns(v, 0.0, 0, interpolate, 6, scale, *buffer);
        for (int i = 1; i <= 10; ++i)
            EXPECT_EQ((*buffer)[i], -7) << i << (interpolate ? " interpolated" : "");
    }
}

TEST_F(Columns, ColumnsWithoutAValidPointAreGaps)
{
    // Points 4 to 8 were not measured. One point per column: column x covers points
    // Round(x - 0.5) .. Round(x + 0.5), its pair at 2x - 3 and 2x - 2.
    const std::vector<double> v {0, 5, 5, 5, kNaN, kNaN, kNaN, kNaN, kNaN, 7, 7, 7};
    constexpr int gap = display::TPointBuffer::kNoPoint;
    PlotColumns(v, 1.0, 0, false, 11, scale, *buffer);
    const std::vector<int> expected {-5,  -5,  -5,  -5,  gap, gap, gap, gap, gap, gap,
                                     gap, gap, gap, gap, -7,  -7,  -7,  -7,  -7,  -7};
    for (int i = 1; i <= 20; ++i)
        EXPECT_EQ((*buffer)[i], expected[static_cast<std::size_t>(i - 1)]) << i;
}

TEST_F(Columns, InterpolationStopsAtAGapAndStartsAfreshBehindIt)
{
    // Two columns per point: no column steps into or out of the unmeasured points, and every
    // column of them is a gap.
    const std::vector<double> v {0, 5, 5, kNaN, kNaN, kNaN, 7, 7, 7};
    PlotColumns(v, 0.5, 0, true, 16, scale, *buffer);
    int gaps = 0;
    for (int i = 1; i <= 30; ++i) {
        const int row = (*buffer)[i];
        if (row == display::TPointBuffer::kNoPoint)
            ++gaps;
        else
            EXPECT_TRUE(row == -5 || row == -7) << i << " " << row;
    }
    EXPECT_EQ(gaps, 10); // five columns, those of points 3 to 5 and their steps
}

// ---- the main form after a sweep

using sweeptest::StepClock;

class Views : public ::testing::Test {
protected:
    void SetUp() override
    {
        quibrel_sim::Reset();
        vcl::SetDialogService(&dialogs_);
        vcl::SetClock(&clock_);
        quibrel_sim::Instrument in;
        in.dut = {quibrel_sim::DeviceUnderTest::LowPass, 1000.0, 1.0, 0.0};
        quibrel_sim::SetInstruments({in});
        guard_.emplace();
        Form1 = new TForm1(vcl::Application);
        Form1->DoCreate();
        Form1->Show();
        Form1->FormActivate(Form1);
        ASSERT_NE(Form1->Model.hScp, 0u);
    }

    void TearDown() override
    {
        delete Form1;
        guard_.reset();
        vcl::SetClock(nullptr);
        vcl::SetDialogService(nullptr);
    }

    static void sweep(const char* points = "100")
    {
        Form1->SetFmin->SetText("10");
        Form1->SetFmax->SetText("100000");
        Form1->SetAmpl->SetText("1");
        Form1->SetSweepSize->SetText(points);
        Form1->StartBtn->Click();
        ASSERT_EQ(Form1->StatusBar1->Panels()->Items(0)->Text(), "Sweep ready");
    }

    static void click(vcl::TSpeedButton* b, bool down)
    {
        b->SetDown(down);
        b->Click();
    }

    static display::VoltSampleCursors& cursors(display::TCompleteDisplay* d) { return d->Cursors->Cursors(); }

private:
    StepClock clock_;
    vcl::TTestDialogResponder dialogs_;
    std::optional<LibraryGuard> guard_;
};

// Rows (in the form's picture) where `colour` shows in one pixel column of a graph panel.
std::vector<int> rowsOf(const QImage& shot, const display::TGraphDisplay* screen, int column, QRgb colour)
{
    const QPoint origin = screen->Handle()->mapTo(Form1->Handle(), QPoint(0, 0));
    std::vector<int> rows;
    for (int y = 1; y < screen->Height() - 1; ++y)
        if ((shot.pixel(origin.x() + column, origin.y() + y) & 0xFFFFFF) == (colour & 0xFFFFFF))
            rows.push_back(y);
    return rows;
}

// The panel row of a value on a vertical axis that shows centre +- half over the panel.
double rowOf(const display::TGraphDisplay* screen, double value, double centre, double half)
{
    const int h = screen->Height();
    return (h / 2 - 1) - (value - centre) / half * (h - 2) / 2.0;
}

TEST_F(Views, BodeTracesFollowTheNetworkOnScreen)
{
    sweep();
    vcl::Application->ProcessMessages();
    const QImage shot = Form1->Handle()->grab().toImage();
    EXPECT_FALSE(test::SavePicture(shot, "quibrel_bode").isEmpty());

    const display::TGraphDisplay* gain = Form1->BodeDisplay1->Screen;
    const display::TGraphDisplay* phase = Form1->BodeDisplay2->Screen;
    const double span = 2 * Form1->GainAxis->rSensitivity();
    const double centre = Form1->GainAxis->rUnitsOffset();
    EXPECT_EQ(span, 80); // 0 .. -40 dB
    EXPECT_EQ(Form1->PhaseAxis->rUnitsGain(), 1);
    const int w = gain->Width();
    for (int column : {w / 20, w / 2, w - w / 20}) {
        SCOPED_TRACE(column);
        // The log axis: column c of w - 2 shows 10 Hz x 10^(4 c / (w - 2)).
        const double f = 10 * std::pow(10.0, 4.0 * column / (w - 2));
        const double x = f / 1000;
        const double db = -10 * std::log10(1 + x * x);
        const std::vector<int> g = rowsOf(shot, gain, column, qRgb(255, 0, 255));
        ASSERT_FALSE(g.empty());
        EXPECT_NEAR(g.front(), rowOf(gain, db, centre, span / 2), 3);
        EXPECT_NEAR(g.back(), rowOf(gain, db, centre, span / 2), 3);
        // Phase in units of pi over +-1 (full scale 2 pi).
        const std::vector<int> p = rowsOf(shot, phase, column, qRgb(255, 128, 0));
        ASSERT_FALSE(p.empty());
        EXPECT_NEAR(p.front(), rowOf(phase, -std::atan(x) / kPi, 0, 1), 3);
    }
}

TEST_F(Views, ScalesScanOnlyTheMeasuredPoints)
{
    // Values an earlier, longer sweep left beyond this one's points.
    Form1->Model.Bode.dRadPhase[150] = 1000;
    Form1->Model.Bode.dDegPhase[150] = 100000;
    Form1->Model.Bode.dLinGain[150] = 1e6;
    sweep();
    EXPECT_EQ(Form1->PhaseAxis->rUnitsGain(), 1);
    click(Form1->InterpolationBtn, true);
    Form1->CheckBoxPhase->SetChecked(false);
    EXPECT_EQ(Form1->PhaseAxis->rUnitsGain(), 90); // 0 .. -90 degrees
    Form1->CheckBoxGain->SetChecked(false);
    // A gain of at most 1: 0.2 per division, the axis from 0 to 1.6.
    EXPECT_DOUBLE_EQ(Form1->GainAxis->rSensitivity(), 0.8);
    EXPECT_DOUBLE_EQ(Form1->GainAxis->rUnitsOffset(), 0.8);
    // A linear gain of 800 still gets a scale.
    Form1->Model.Bode.dLinGain[50] = 800;
    Form1->PlotBodeGraph();
    EXPECT_DOUBLE_EQ(Form1->GainAxis->rSensitivity(), 800);
}

TEST_F(Views, UnitCheckBoxesSwitchUnitsAndCaptions)
{
    sweep();
    EXPECT_EQ(Form1->BodeGainUnit2->Caption(), "dB");
    EXPECT_EQ(Form1->BodePhaseUnit2->Caption(), "pi rad");
    EXPECT_EQ(Form1->BodeGainUnit1->Caption(), "");
    Form1->CheckBoxGain->SetChecked(false);
    Form1->CheckBoxPhase->SetChecked(false);
    EXPECT_FALSE(Form1->bLogGain);
    EXPECT_FALSE(Form1->bPhaseRad);
    EXPECT_EQ(Form1->BodeGainUnit2->Caption(), "");
    EXPECT_EQ(Form1->BodePhaseUnit2->Caption(), "\u00b0");
    // Linear gain: the axis runs from 0 up.
    EXPECT_EQ(Form1->GainAxis->rUnitsOffset(), Form1->GainAxis->rSensitivity());
    // Layout 1 shows both curves on one display: its unit panels carry the units.
    for (int i = 0; i < 4; ++i)
        Form1->WinSetBtn->Click();
    ASSERT_EQ(Form1->ScreenLayout, 1);
    Form1->CheckBoxGain->SetChecked(true);
    EXPECT_EQ(Form1->BodeGainUnit1->Caption(), "dB");
    EXPECT_EQ(Form1->BodePhaseUnit1->Caption(), "\u00b0");
    EXPECT_EQ(Form1->GainAxis->rSensitivity(), 40);
}

TEST_F(Views, ScrollBarZoomsBothBodeDisplays)
{
    sweep();
    Form1->RecView->SetrGain(4);
    Form1->RecView->SetnPosition(30);
    Form1->RecViewChange(Form1->RecView);
    const auto& f = Form1->Model.Sweep.dFrequency;
    for (display::TCompleteDisplay* d : {Form1->BodeDisplay1, Form1->BodeDisplay2}) {
        EXPECT_EQ(d->Screen->rLoFreq(), f[30]);
        EXPECT_EQ(d->Screen->rHiFreq(), f[30 + 99 / 4]);
        EXPECT_EQ(d->HorAxis->rHorGain(), 4);
        EXPECT_EQ(d->HorAxis->lHorOffset(), 30);
    }
    // The gain trace now shows points 31 .. 55: its first column is point 31's.
    const display::TGraphDisplay* screen = Form1->BodeDisplay1->Screen;
    const double row = (screen->Height() - Form1->Model.Bode.dLogGain[31] * (screen->Height() - 2) / 80.0
                        - (2 * (screen->Height() / 2) + std::round(20.0 / 80 * (screen->Height() - 2))));
    EXPECT_NEAR(screen->daDraw[1][1], row, 1);
    // Scrolled to the end: the scroll bar spans the 100 points, so the view
    // stops inside the sweep, at the point the bar's last position shows.
    Form1->RecView->SetnPosition(99);
    Form1->RecViewChange(Form1->RecView);
    EXPECT_EQ(Form1->RecView->nMax(), 100);
    const int end = static_cast<int>(std::trunc(99 / 4.0 + Form1->RecView->nPosition()));
    EXPECT_GT(end, 90);
    EXPECT_LE(end, 99);
    EXPECT_EQ(Form1->BodeDisplay1->Screen->rHiFreq(), f[static_cast<std::size_t>(end)]);
}

TEST_F(Views, ScopeViewsShowTheRecordAndOnePeriod)
{
    sweep();
    const double fs = morvak_hw_oscilloscope_get_sample_rate(Form1->Model.hScp);
    EXPECT_EQ(Form1->Scope->HorAxis->lRecLen(), 2100);
    EXPECT_EQ(Form1->Scope->HorAxis->rSampleFreq(), fs);
    EXPECT_EQ(Form1->Scope->VerticalAxis(2)->rSensitivity(), Form1->Model.Bode.dSens[1]);
    // The finished sweep zooms on its last frequency.
    const long long period = std::llround(fs / Form1->Model.Sweep.dFrequency[99]);
    EXPECT_EQ(Form1->ZoomScope->HorAxis->lRecLen(), std::min(2100LL, period));
    // Channel 1's scale left of each view's graph, channel 2's right of it.
    for (const display::TCompleteDisplay* d : {Form1->Scope, Form1->ZoomScope}) {
        EXPECT_LE(d->VerticalAxis(1)->Left() + d->VerticalAxis(1)->Width(), d->Screen->Left());
        EXPECT_GE(d->VerticalAxis(2)->Left(), d->Screen->Left() + d->Screen->Width());
    }
}

// After a network loss the library lets go of the instrument's handles before the sweep hears of
// it, and a view drawn meanwhile (here: a layout change) asks in vain for the sample rate. The
// views draw the record on screen at the rate it was taken at: the zoomed view still shows one
// generator period, not the two samples an unanswered rate gave.
TEST_F(Views, ScopeViewsKeepTheRateOfTheirRecordWhenTheInstrumentStopsAnswering)
{
    sweep();
    const double fs = morvak_hw_oscilloscope_get_sample_rate(Form1->Model.hScp);
    const long long period = std::min(2100LL, std::llround(fs / Form1->Model.Sweep.dFrequency[99]));
    ASSERT_GT(period, 2);
    quibrel_sim::Reset(); // every handle gone, as the library's after a loss
    ASSERT_EQ(morvak_hw_oscilloscope_get_sample_rate(Form1->Model.hScp), 0.0);
    // Round the five layouts back to this one: each is drawn anew.
    for (int i = 0; i < 5; ++i)
        Form1->WinSetBtn->Click();
    ASSERT_TRUE(Form1->ZoomScope->Visible());
    EXPECT_EQ(Form1->ZoomScope->HorAxis->lRecLen(), period);
    EXPECT_EQ(Form1->ZoomScope->HorAxis->rSampleFreq(), fs);
    EXPECT_EQ(Form1->Scope->HorAxis->rSampleFreq(), fs);
}

struct LayoutCase {
    int layout;
    bool oneDisplay, scope, zoomScope;
};

class Layouts : public Views, public ::testing::WithParamInterface<LayoutCase> { };

TEST_P(Layouts, DisplaysAndViewsFollowTheLayout)
{
    const LayoutCase c = GetParam();
    sweep();
    while (Form1->ScreenLayout != c.layout)
        Form1->WinSetBtn->Click();
    EXPECT_EQ(Form1->BodeDisplay2->Visible(), !c.oneDisplay);
    EXPECT_EQ(Form1->GainDisplay, Form1->BodeDisplay1);
    EXPECT_EQ(Form1->PhaseDisplay, c.oneDisplay ? Form1->BodeDisplay1 : Form1->BodeDisplay2);
    EXPECT_EQ(Form1->PhaseAxis,
              c.oneDisplay ? Form1->BodeDisplay1->VerticalAxis(2) : Form1->BodeDisplay2->VerticalAxis(1));
    EXPECT_EQ(Form1->byPhaseChannel, c.oneDisplay ? 2 : 1);
    EXPECT_EQ(Form1->Scope->Visible(), c.scope);
    EXPECT_EQ(Form1->ScopePanel->Visible(), c.scope);
    EXPECT_EQ(Form1->ZoomScope->Visible(), c.zoomScope);
    EXPECT_EQ(Form1->DividerPanel->Visible(), c.zoomScope);
    EXPECT_EQ(Form1->BodeGainUnit2->Visible(), !c.oneDisplay);
    if (c.oneDisplay) {
        EXPECT_EQ(Form1->BodeDisplay1->clChColor(1), 0xFF00FFu);
        EXPECT_EQ(Form1->BodeDisplay1->clChColor(2), 0x0080FFu);
        EXPECT_TRUE(Form1->BodeDisplay1->VerticalAxis(2)->Visible());
    }
    // Without the scope views the Bode panel reaches down to the status bar.
    const int bottom = Form1->BodePanel->Top() + Form1->BodePanel->Height();
    if (c.scope)
        EXPECT_EQ(bottom, Form1->ScopePanel->Top() - 8);
    else
        EXPECT_EQ(bottom, Form1->ClientHeight() - Form1->StatusBar1->Height() - 8);
    // The scroll bar lies under the lower display; the curves are drawn there.
    const display::TCompleteDisplay* lower = c.oneDisplay ? Form1->BodeDisplay1 : Form1->BodeDisplay2;
    EXPECT_EQ(Form1->RecView->Top(), lower->Top() + lower->Height() + 2);
    EXPECT_TRUE(Form1->PhaseDisplay->Screen->bNeedToDraw[Form1->byPhaseChannel]);

    // Cursors take 250 pixels off the Bode panel in every layout.
    const int width = Form1->BodePanel->Width();
    click(Form1->CursorsBtn, true);
    EXPECT_EQ(Form1->BodePanel->Width(), width - 250);
    EXPECT_TRUE(Form1->CursorReadoutPanel->Visible());
    EXPECT_EQ(Form1->CursorsLockBtn->Enabled(), !c.oneDisplay);
    click(Form1->CursorsBtn, false);
    EXPECT_EQ(Form1->BodePanel->Width(), width);
}

INSTANTIATE_TEST_SUITE_P(All, Layouts,
                         ::testing::Values(LayoutCase {1, true, true, true},
                                           LayoutCase {2, false, true, true},
                                           LayoutCase {3, false, true, false},
                                           LayoutCase {4, false, false, false},
                                           LayoutCase {5, true, false, false}),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) {
                             return "Layout" + std::to_string(info.param.layout);
                         });

TEST_F(Views, FivePressesReturnToTheStartLayout)
{
    EXPECT_EQ(Form1->ScreenLayout, 2);
    for (int expected : {3, 4, 5, 1, 2}) {
        Form1->WinSetBtn->Click();
        EXPECT_EQ(Form1->ScreenLayout, expected);
    }
    // Resizing while the form closes does nothing.
    const int top = Form1->BodePanel->Top();
    Form1->bTerminating = true;
    Form1->ButtonBar->SetHeight(60);
    Form1->FormResize(Form1);
    EXPECT_EQ(Form1->BodePanel->Top(), top);
    Form1->bTerminating = false;
}

TEST_F(Views, CursorTableAndLocking)
{
    sweep();
    click(Form1->CursorsBtn, true);
    display::VoltSampleCursors& c1 = cursors(Form1->BodeDisplay1);
    display::VoltSampleCursors& c2 = cursors(Form1->BodeDisplay2);
    EXPECT_TRUE(c1.Visible());
    EXPECT_TRUE(Form1->bLockedCursors);
    EXPECT_EQ(c1.SamplesTotalHor(), 100);

    // Locked: a vertical line moved on either display moves on the other.
    c1.SetLeftCursorPosHor(100);
    EXPECT_EQ(c2.LeftCursorPosHor(), 100);
    c2.SetRightCursorPosHor(400);
    EXPECT_EQ(c1.RightCursorPosHor(), 400);
    // In layout 2 a horizontal line of the gain display leaves the phase display's alone.
    const int phaseRow = c2.LeftCursorPosVert();
    c1.SetLeftCursorPosVert(phaseRow + 20);
    EXPECT_EQ(c2.LeftCursorPosVert(), phaseRow);

    vcl::TStringGrid* grid = Form1->CursorGrid;
    ASSERT_EQ(grid->RowCount(), 15);
    const int left = c1.LeftCursorSampleNr();
    const int right = c1.RightCursorSampleNr();
    ASSERT_LT(left, right);
    EXPECT_EQ(grid->Cells(0, 0), "Freq Left");
    EXPECT_EQ(grid->Cells(1, 0), vcl::FloatToStrF(Form1->Model.Sweep.dFrequency[left], vcl::ffFixed, 18, 2));
    EXPECT_EQ(grid->Cells(2, 0), "Hz");
    EXPECT_EQ(grid->Cells(0, 4), "Gain at Freq Left");
    EXPECT_EQ(grid->Cells(1, 5), vcl::FloatToStrF(Form1->Model.Bode.dLogGain[right], vcl::ffFixed, 18, 2));
    EXPECT_EQ(grid->Cells(2, 5), "dB");
    EXPECT_EQ(grid->Cells(0, 3), "");
    EXPECT_EQ(grid->Cells(1, 10),
              vcl::FloatToStrF(Form1->Model.Bode.dRadPhase[left] / kPi, vcl::ffFixed, 18, 2));
    EXPECT_EQ(grid->Cells(2, 10), "pi rad");
    EXPECT_EQ(std::stod(grid->Cells(1, 8)), std::stod(grid->Cells(1, 6)) - std::stod(grid->Cells(1, 7)));

    // Unlocked: each display has its own lines and its own rows.
    click(Form1->CursorsLockBtn, false);
    EXPECT_FALSE(Form1->bLockedCursors);
    c1.SetLeftCursorPosHor(50);
    EXPECT_EQ(c2.LeftCursorPosHor(), 100);
    ASSERT_EQ(grid->RowCount(), 19);
    EXPECT_EQ(grid->Cells(0, 0), "Freq Left Gain");
    EXPECT_EQ(grid->Cells(0, 10), "Freq Left Phase");
    EXPECT_EQ(grid->Cells(1, 10),
              vcl::FloatToStrF(Form1->Model.Sweep.dFrequency[c2.LeftCursorSampleNr()], vcl::ffFixed, 18, 2));

    // Layout 1: one display, the lock is forced on and its rows follow too.
    for (int i = 0; i < 4; ++i)
        Form1->WinSetBtn->Click();
    EXPECT_FALSE(Form1->CursorsLockBtn->Enabled());
    EXPECT_TRUE(Form1->bLockedCursors);
    c1.SetRightCursorPosVert(c2.RightCursorPosVert() + 10);
    EXPECT_EQ(c2.RightCursorPosVert(), c1.RightCursorPosVert());
    EXPECT_EQ(grid->RowCount(), 15);
}

// Rows of a graph panel's back buffer where `column` shows the cursor colour.
int cursorRows(const display::TGraphDisplay* screen, int column)
{
    const QImage& buffer = screen->BackBuffer();
    int rows = 0;
    for (int y = 1; y < screen->Height() - 2; ++y)
        if (column >= 0 && column < buffer.width() && (buffer.pixel(column, y) & 0xFFFFFF) == 0xFFFFFF)
            ++rows;
    return rows;
}

// Resizing the window (up to a maximised size and back), zooming and scrolling
// keep the frequencies under the cursors: the lines move to the columns of
// their points, on both locked displays, and the table reads as before.
TEST_F(Views, CursorsKeepTheirPointsWhenTheViewChanges)
{
    sweep();
    click(Form1->CursorsBtn, true);
    Form1->SetBounds(0, 0, 1050, 704);
    vcl::Application->ProcessMessages();
    display::VoltSampleCursors& c1 = cursors(Form1->BodeDisplay1);
    display::VoltSampleCursors& c2 = cursors(Form1->BodeDisplay2);
    // The lines dragged to points 20 and 80, as the mouse would leave them.
    c1.SetLeftCursorPosHor(c1.SampleNrToPos(20));
    c1.SetRightCursorPosHor(c1.SampleNrToPos(80));
    ASSERT_EQ(c2.LeftCursorSampleNr(), 20);
    ASSERT_EQ(c2.RightCursorSampleNr(), 80);
    auto table = [] {
        std::vector<std::string> cells;
        for (int r = 0; r < Form1->CursorGrid->RowCount(); ++r)
            cells.push_back(Form1->CursorGrid->Cells(1, r));
        return cells;
    };
    auto resize = [](int w, int h) { return [w, h] { Form1->SetBounds(0, 0, w, h); }; };
    auto view = [](double gain, int position) {
        return [gain, position] {
            Form1->RecView->SetrGain(gain);
            Form1->RecView->SetnPosition(position);
            Form1->RecViewChange(Form1->RecView);
        };
    };
    const std::pair<const char*, std::function<void()>> steps[]
        = {{"1300x900", resize(1300, 900)}, {"back", resize(1050, 704)}, {"maximised", resize(1920, 1080)},
           {"restored", resize(1050, 704)}, {"zoom in", view(1.25, 10)}, {"scroll", view(1.25, 18)},
           {"zoom out", view(1, 0)}};
    // Layout 2 shows a display each for gain and phase; layout 1 one for both,
    // whose panel is narrower than the hidden second display's.
    for (int layout : {2, 1}) {
        while (Form1->ScreenLayout != layout)
            Form1->WinSetBtn->Click();
        vcl::Application->ProcessMessages();
        Form1->UpdateCursorGrid();
        // Where one display shows both curves, the phase is read at its lines.
        if (layout == 1) {
            EXPECT_EQ(c2.LeftCursorPosVert(), c1.LeftCursorPosVert());
            EXPECT_EQ(c2.RightCursorPosVert(), c1.RightCursorPosVert());
        }
        const std::vector<std::string> before = table();
        for (const auto& [name, step] : steps) {
            SCOPED_TRACE(std::string(name) + " in layout " + std::to_string(layout));
            step();
            vcl::Application->ProcessMessages();
            Form1->UpdateCursorGrid();
            for (display::TCompleteDisplay* d : {Form1->BodeDisplay1, Form1->BodeDisplay2}) {
                const display::VoltSampleCursors& c = cursors(d);
                EXPECT_EQ(c.LeftCursorSampleNr(), 20);
                EXPECT_EQ(c.RightCursorSampleNr(), 80);
                if (!d->Visible())
                    continue;
                for (int sample : {20, 80}) {
                    const int column = c.SampleNrToPos(sample);
                    ASSERT_GE(column, 0);
                    ASSERT_LE(column, d->Screen->Width() - 2);
                    EXPECT_GT(cursorRows(d->Screen, column), d->Screen->Height() / 2) << sample;
                }
            }
            EXPECT_EQ(table(), before);
        }
    }
}

// Shown for the first time, the horizontal lines of both Bode displays stand inside their panels:
// the phase display's a quarter and three quarters down its +-1 pi rad, as the gain display's.
TEST_F(Views, HorizontalCursorLinesStartInsideTheirPanels)
{
    click(Form1->CursorsBtn, true);
    for (display::TCompleteDisplay* d : {Form1->BodeDisplay1, Form1->BodeDisplay2}) {
        const display::VoltSampleCursors& c = cursors(d);
        for (int row : {c.LeftCursorPosVert(), c.RightCursorPosVert()}) {
            EXPECT_GT(row, 0);
            EXPECT_LT(row, d->Screen->Height() - 2);
        }
    }
    EXPECT_EQ(Form1->CursorGrid->Cells(0, 12), "Phase Top");
    EXPECT_EQ(Form1->CursorGrid->Cells(1, 12), "0.50");
    EXPECT_EQ(Form1->CursorGrid->Cells(1, 13), "-0.50");
    const display::VoltSampleCursors& phase = cursors(Form1->BodeDisplay2);
    const int h = Form1->BodeDisplay2->Screen->Height();
    EXPECT_NEAR(phase.LeftCursorPosVert(), (h - 2) / 4.0, 1);
    EXPECT_NEAR(phase.RightCursorPosVert(), 3 * (h - 2) / 4.0, 1);
}

TEST_F(Views, PhaseLinesReadInTheAxisUnits)
{
    sweep();
    Form1->CheckBoxPhase->SetChecked(false);
    click(Form1->CursorsBtn, true);
    display::VoltSampleCursors& c2 = cursors(Form1->BodeDisplay2);
    // The top line of the phase display at the axis' top label: +90 degrees.
    c2.SetLeftCursorVoltValue(1);
    c2.SetRightCursorVoltValue(-0.5);
    Form1->UpdateCursorGrid();
    EXPECT_EQ(Form1->CursorGrid->Cells(1, 12), "90.00");
    EXPECT_EQ(Form1->CursorGrid->Cells(1, 13), "-45.00");
    EXPECT_EQ(Form1->CursorGrid->Cells(2, 12), "\u00b0");
}

} // namespace

namespace {

// Where a Bode display's frequency labels and its graph panel stand, in the display's pixels.
struct AxisPicture {
    int panelLeft;
    std::vector<std::pair<std::string, int>> labels; // visible caption, centre
    bool operator==(const AxisPicture&) const = default;
};

AxisPicture axisPicture(display::TCompleteDisplay* d)
{
    AxisPicture p {d->Screen->Left(), {}};
    for (int i = 0; i < 11; ++i) {
        const vcl::TLabel* l = d->HorAxis->Labels(i);
        if (l && l->Visible() && !l->Caption().empty())
            p.labels.emplace_back(l->Caption(), d->HorAxis->Left() + l->Left() + l->Width() / 2);
    }
    return p;
}

} // namespace

TEST_F(Views, LogAxisLabelsStandWhereTheyStoodBeforeALinearSweep)
{
    click(Form1->LinLogBtn, true);
    sweep();
    const AxisPicture gain = axisPicture(Form1->BodeDisplay1);
    const AxisPicture phase = axisPicture(Form1->BodeDisplay2);
    ASSERT_FALSE(gain.labels.empty());
    click(Form1->LinLogBtn, false);
    sweep();
    click(Form1->LinLogBtn, true);
    sweep();
    const AxisPicture gainAfter = axisPicture(Form1->BodeDisplay1);
    const AxisPicture phaseAfter = axisPicture(Form1->BodeDisplay2);
    EXPECT_EQ(gainAfter.panelLeft, gain.panelLeft);
    EXPECT_EQ(gainAfter.labels, gain.labels);
    EXPECT_EQ(phaseAfter.panelLeft, phase.panelLeft);
    EXPECT_EQ(phaseAfter.labels, phase.labels);
}

namespace {

// Grid-coloured pixels inside a graph panel (its border left out), in its back buffer.
int gridDots(const display::TGraphDisplay* screen)
{
    const QImage& buffer = screen->BackBuffer();
    const vcl::TColor grid = screen->clGridColor();
    const QRgb wanted = qRgb(grid & 0xFF, (grid >> 8) & 0xFF, (grid >> 16) & 0xFF);
    int dots = 0;
    for (int y = 1; y < screen->Height() - 2; ++y)
        for (int x = 1; x < screen->Width() - 2; ++x)
            dots += (buffer.pixel(x, y) & 0xFFFFFF) == (wanted & 0xFFFFFF);
    return dots;
}

} // namespace

// A log sweep of one frequency (Fmin = Fmax), or of a range with no mark inside it, leaves both
// Bode panels where a log sweep over decades puts them, right of their vertical axis, and
// keeps the rows of the grid.
TEST_F(Views, ALogAxisWithoutMarksKeepsThePanelsAndTheirGrid)
{
    click(Form1->LinLogBtn, true);
    sweep("10");
    std::vector<int> lefts;
    for (display::TCompleteDisplay* d : {Form1->BodeDisplay1, Form1->BodeDisplay2})
        lefts.push_back(d->Screen->Left());
    for (const char* fmax : {"1000", "1001"}) {
        SCOPED_TRACE(fmax);
        Form1->SetFmin->SetText("1000");
        Form1->SetFmax->SetText(fmax);
        Form1->StartBtn->Click();
        ASSERT_EQ(Form1->StatusBar1->Panels()->Items(0)->Text(), "Sweep ready");
        vcl::Application->ProcessMessages();
        for (std::size_t i = 0; i < 2; ++i) {
            display::TCompleteDisplay* d = i == 0 ? Form1->BodeDisplay1 : Form1->BodeDisplay2;
            SCOPED_TRACE(i);
            const display::TVerticalAxis* axis = d->VerticalAxis(1);
            EXPECT_GE(d->Screen->Left(), axis->Left() + axis->Width());
            EXPECT_NEAR(d->Screen->Left(), lefts[i], 10);
            EXPECT_GT(gridDots(d->Screen), 7 * 20);
        }
    }
}

// With the cursor line on a frequency label of the log axis, the cursor table reads the
// frequency that label names: within a point of the sweep and a pixel either side.
TEST_F(Views, CursorTableReadsTheFrequencyOfTheLabelAboveTheLine)
{
    click(Form1->LinLogBtn, true);
    struct Range {
        const char *fmin, *fmax;
    };
    for (const Range r : {Range {"300000", "1000000"}, Range {"3000", "10000"}, Range {"80000", "1000000"}}) {
        SCOPED_TRACE(std::string(r.fmin) + " to " + r.fmax);
        Form1->SetFmin->SetText(r.fmin);
        Form1->SetFmax->SetText(r.fmax);
        Form1->SetSweepSize->SetText("400");
        Form1->StartBtn->Click();
        ASSERT_EQ(Form1->StatusBar1->Panels()->Items(0)->Text(), "Sweep ready");
        click(Form1->CursorsBtn, true);
        const double lo = std::stod(r.fmin), hi = std::stod(r.fmax);
        const display::THorizontalAxis& axis = *Form1->BodeDisplay1->HorAxis;
        // As a ratio of frequencies: two pixels of the panel, and two sweep steps (the line reads
        // the nearest point, and its scale lays the points' count over the panel where the
        // curve lays the steps between them).
        const double slack = std::log(hi / lo) * (2.0 / 399 + 2.0 / Form1->BodeDisplay1->Screen->Width());
        // The left line stops at the right one: that one goes to the far end first.
        cursors(Form1->BodeDisplay1).SetRightCursorPosHor(Form1->BodeDisplay1->Screen->Width() - 3);
        int read = 0;
        for (const display::test::LogLabel& l : display::test::PlacedLogLabels(axis)) {
            if (!l.visible)
                continue;
            cursors(Form1->BodeDisplay1).SetLeftCursorPosHor(l.left);
            ASSERT_EQ(cursors(Form1->BodeDisplay1).LeftCursorPosHor(), l.left);
            const double table = std::stod(Form1->CursorGrid->Cells(1, 0));
            EXPECT_NEAR(std::log(table / l.value), 0, slack)
                << l.caption << " at " << l.left << ": " << table;
            ++read;
        }
        EXPECT_GT(read, 1);
        click(Form1->CursorsBtn, false);
    }
}

namespace {

// Every control of the form with its place and whether it shows, parents first.
struct Placed {
    const vcl::TControl* control;
    vcl::TRect bounds;
    bool visible;
    bool operator==(const Placed& o) const
    {
        return control == o.control && bounds.Left == o.bounds.Left && bounds.Top == o.bounds.Top
            && bounds.Right == o.bounds.Right && bounds.Bottom == o.bounds.Bottom && visible == o.visible;
    }
};

// Controls that do not show keep whatever place they were last given: left out.
void collectLayout(const vcl::TControl* c, std::vector<Placed>& out)
{
    out.push_back({c, c->Visible() ? c->BoundsRect() : vcl::TRect {}, c->Visible()});
    if (!c->Visible())
        return;
    if (const auto* w = dynamic_cast<const vcl::TWinControl*>(c))
        for (int i = 0; i < w->ControlCount(); ++i)
            collectLayout(w->Controls(i), out);
}

std::vector<Placed> layoutOf(const vcl::TControl* form)
{
    std::vector<Placed> out;
    collectLayout(form, out);
    return out;
}

} // namespace

// Showing and hiding the cursors after a sweep whose gain labels are wide leaves no trace: the
// next sweep lays every control out as it would have without them.
TEST_F(Views, CursorsShownAndHiddenLeaveTheLayoutAsItWas)
{
    click(Form1->LinLogBtn, true);
    const auto sweepOver = [](const char* fmin, const char* fmax) {
        Form1->SetFmin->SetText(fmin);
        Form1->SetFmax->SetText(fmax);
        Form1->SetSweepSize->SetText("100");
        Form1->StartBtn->Click();
        ASSERT_EQ(Form1->StatusBar1->Panels()->Items(0)->Text(), "Sweep ready");
        vcl::Application->ProcessMessages();
    };
    sweepOver("300000", "1000000");
    sweepOver("1000", "1000000");
    const std::vector<Placed> without = layoutOf(Form1);
    sweepOver("300000", "1000000");
    click(Form1->CursorsBtn, true);
    click(Form1->CursorsBtn, false);
    sweepOver("1000", "1000000");
    const std::vector<Placed> after = layoutOf(Form1);
    ASSERT_EQ(after.size(), without.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        const vcl::TRect& a = after[i].bounds;
        const vcl::TRect& b = without[i].bounds;
        EXPECT_TRUE(after[i] == without[i])
            << after[i].control->Name() << " #" << i << ": " << a.Left << "," << a.Top << " " << a.Width()
            << "x" << a.Height() << " against " << b.Left << "," << b.Top << " " << b.Width() << "x"
            << b.Height();
    }
}

namespace {

// Counts the paints Qt gives each widget of the application.
class PaintsPerWidget : public QObject {
public:
    std::map<const QObject*, int> paints;

protected:
    bool eventFilter(QObject* o, QEvent* e) override
    {
        if (e->type() == QEvent::Paint)
            ++paints[o];
        return false;
    }
};

// A label that draws nothing and counts the messages it is sent.
class CountingLabel : public vcl::TLabel {
public:
    explicit CountingLabel(vcl::TWinControl* parent) : vcl::TLabel(nullptr)
    {
        SetAutoSize(false);
        SetTransparent(true);
        SetCaption("");
        SetParent(parent);
    }
    void WndProc(vcl::TMessage& Message) override
    {
        ++messages;
        vcl::TLabel::WndProc(Message);
    }
    int messages = 0;
};

} // namespace

// Idle with the caret in an input field, as the program starts and after a sweep: each blink
// repaints that field alone, not the button bar under it (and the labels it paints), nor the Bode
// displays and their axes; and no label is sent a message, neither one lying under the field nor
// one on the form or a panel elsewhere.
TEST_F(Views, ABlinkingCaretRepaintsOnlyItsField)
{
    Form1->Handle()->activateWindow();
    vcl::Application->ProcessMessages();
    const int savedFlash = QApplication::cursorFlashTime();
    QApplication::setCursorFlashTime(40); // a blink every 20 ms
    for (const bool swept : {false, true}) {
        if (swept) {
            sweep();
            vcl::Application->ProcessMessages();
        }
        for (vcl::TWinControl* control :
             std::initializer_list<vcl::TWinControl*> {Form1->SetFmin, Form1->SetSweepSize}) {
            SCOPED_TRACE(control->Name() + (swept ? " after a sweep" : " at the start"));
            QWidget* caret = control->Handle();
            std::vector<std::unique_ptr<CountingLabel>> labels;
            for (vcl::TWinControl* parent : std::initializer_list<vcl::TWinControl*> {
                     control->Parent(), Form1, Form1->BodePanel, Form1->BodeDisplay1})
                labels.push_back(std::make_unique<CountingLabel>(parent));
            // Under the field, where a repaint of the panel behind it would reach.
            labels.front()->SetBounds(control->Left(), control->Top(), control->Width(), control->Height());
            labels.front()->SendToBack();
            caret->setFocus();
            vcl::Application->ProcessMessages();
            for (const auto& label : labels)
                label->messages = 0;
            QWidget* field
                = qobject_cast<QComboBox*>(caret) ? static_cast<QComboBox*>(caret)->lineEdit() : caret;
            PaintsPerWidget counter;
            qApp->installEventFilter(&counter);
            // A few blinks, however slowly a loaded machine runs them (the wait ends at the fourth).
            const auto deadline = std::chrono::steady_clock::now() + Morvak::Testing::HANG_GUARD;
            while (counter.paints[field] < 4 && std::chrono::steady_clock::now() < deadline)
                QApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
            qApp->removeEventFilter(&counter);
            EXPECT_GE(counter.paints[field], 4) << "the caret blinks";
            for (const auto& [widget, count] : counter.paints)
                if (widget != field) {
                    EXPECT_EQ(count, 0) << widget->metaObject()->className() << " "
                                        << widget->objectName().toStdString() << " repainted";
                }
            for (const auto& label : labels)
                EXPECT_EQ(label->messages, 0) << "messages to a label on " << label->Parent()->Name()
                                              << " in " << counter.paints[field] << " paints of the field";
        }
    }
    QApplication::setCursorFlashTime(savedFlash);
}
