// What the main form shows of a sweep: the Bode plot (gain and phase curves
// reduced to one segment per pixel column), its zoom through the scroll bar,
// the two scope views of the last records, the cursors and their table.
#include "forms.h"

#include "binding.h"
#include "bodeplot.h"
#include "langdef.h"
#include "pointcalc.h"
#include "sweepplan.h"

#include "global.h"

#include "vcl/sysutils.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <span>

namespace quibrel {

namespace {

std::string fixed2(double v)
{
    return vcl::FloatToStrF(v, vcl::ffFixed, 18, 2);
}

// The pixel rows of a panel: 2 (H div 2), the middle row counted twice.
double middle(int h)
{
    return 2.0 * (h / 2);
}

using Curve = std::array<double, kPlanLength>;

// The extremes a gain scale is taken from (both 0 while nothing is measured).
Extremes gainScaleExtremes(const Curve& gain, int last, int n)
{
    const auto window
        = GainScaleWindow(std::span<const double>(gain.data(), static_cast<std::size_t>(n)), last);
    return FiniteExtremes(window).value_or(Extremes {});
}

// The points measured so far, 0 .. last, of a sweep of n points.
std::span<const double> measuredPoints(const Curve& curve, int last, int n)
{
    return {curve.data(), static_cast<std::size_t>(std::clamp(last + 1, 0, n))};
}

} // namespace

// ---- Bode plot

void TForm1::plotCurve(display::TCompleteDisplay* d, uint8_t slot, const double* curve, int columns, double k,
                       double y0, bool interpolate)
{
    const int n = static_cast<int>(Model.PointCount());
    const int w = d->Screen->Width();
    const double a = (n - 2.0) / (w - 2.0) / RecView->rGain();
    const ColumnScale scale {d->Screen->Height(), k, y0};
    PlotColumns(std::span<const double>(curve, static_cast<std::size_t>(n)), a, RecView->nPosition(),
                interpolate, columns, scale, d->Screen->daDraw[slot]);
}

void TForm1::PlotGainDecibel(bool interpolate)
{
    const Extremes e = gainScaleExtremes(Model.Bode.dLogGain, Model.Bode.nIndiceDerniereMesure,
                                         static_cast<int>(Model.PointCount()));
    const DecibelScale s = GainDecibelScale(e.lo, e.hi);
    GainAxis->SetrSensitivity(s.span / 2);
    GainAxis->SetrUnitsOffset(s.centre);
    const int h = GainDisplay->Screen->Height();
    const double k = (h - 2) / s.span;
    const double y0 = middle(h) + static_cast<double>(display::Round(-s.centre / s.span * (h - 2)));
    plotCurve(GainDisplay, byGainChannel, Model.Bode.dLogGain.data(), GainDisplay->Screen->Width(), k, y0,
              interpolate);
}

namespace {

struct LinearScale {
    double k, y0;
};

LinearScale linearGainScale(const TBode& bode, int n, int h, display::TVerticalAxis* axis)
{
    const double d = LinearGainDivision(gainScaleExtremes(bode.dLinGain, bode.nIndiceDerniereMesure, n).hi);
    const double full = 8 * d;
    if (axis) {
        axis->SetrSensitivity(full / 2);
        axis->SetrUnitsOffset(axis->rSensitivity());
    }
    return {(h - 2) / full, middle(h) + static_cast<double>(display::Round(-(4 * d) / full * (h - 2)))};
}

} // namespace

void TForm1::PlotGainLinear(bool interpolate)
{
    const LinearScale s = linearGainScale(Model.Bode, static_cast<int>(Model.PointCount()),
                                          GainDisplay->Screen->Height(), GainAxis);
    plotCurve(GainDisplay, byGainChannel, Model.Bode.dLinGain.data(), GainDisplay->Screen->Width(), s.k, s.y0,
              interpolate);
}

void TForm1::PlotRefGainLinear(bool interpolate)
{
    const LinearScale s = linearGainScale(Model.Bode, static_cast<int>(Model.PointCount()),
                                          GainDisplay->Screen->Height(), nullptr);
    plotCurve(GainDisplay, byRefGainChannel, Model.Bode.dRefLinGain.data(), GainDisplay->Screen->Width(), s.k,
              s.y0, interpolate);
}

void TForm1::PlotPhaseRadian(bool interpolate)
{
    const double full = PhaseRadianFullScale(measuredPoints(
        Model.Bode.dRadPhase, Model.Bode.nIndiceDerniereMesure, static_cast<int>(Model.PointCount())));
    PhaseAxis->SetrUnitsGain(full / (2 * kPi));
    const int h = PhaseDisplay->Screen->Height();
    plotCurve(PhaseDisplay, byPhaseChannel, Model.Bode.dRadPhase.data(), PhaseDisplay->Screen->Width() - 1,
              (h - 2) / full, middle(h), interpolate);
}

void TForm1::PlotPhaseDegree(bool interpolate)
{
    const double full = PhaseDegreeFullScale(measuredPoints(
        Model.Bode.dDegPhase, Model.Bode.nIndiceDerniereMesure, static_cast<int>(Model.PointCount())));
    PhaseAxis->SetrUnitsGain(full);
    const int h = PhaseDisplay->Screen->Height();
    plotCurve(PhaseDisplay, byPhaseChannel, Model.Bode.dDegPhase.data(), PhaseDisplay->Screen->Width() - 1,
              (h - 2) / (2 * full), middle(h), interpolate);
}

void TForm1::PlotBodeGraph()
{
    if (!GainDisplay || !PhaseDisplay || !GainAxis || !PhaseAxis)
        return;
    const bool interpolate = InterpolationBtn->Down();
    if (bPhaseRad)
        PlotPhaseRadian(interpolate);
    else
        PlotPhaseDegree(interpolate);
    PhaseDisplay->Screen->bNeedToDraw[byPhaseChannel] = true;
    PhaseDisplay->Screen->DrawSignal(byPhaseChannel);
    if (bLogGain) {
        PlotGainDecibel(interpolate);
    } else {
        PlotGainLinear(interpolate);
        if (bShowRefs)
            PlotRefGainLinear(interpolate);
    }
    if (bShowRefs) {
        GainDisplay->Screen->bNeedToDraw[byRefGainChannel] = true;
        GainDisplay->Screen->DrawSignal(byRefGainChannel);
    }
    GainDisplay->Screen->bNeedToDraw[byGainChannel] = true;
    GainDisplay->Screen->DrawSignal(byGainChannel);
}

void TForm1::setUpFrequencyAxes()
{
    const uint32_t n = Model.PointCount();
    const double lo = Model.Sweep.dFrequency[0];
    const double hi = Model.Sweep.dFrequency[n - 1];
    // The scroll bar spans the sweep now started, on both kinds of axis: Start
    // set it before the inputs were read, from the size of the previous sweep.
    RecView->SetrGain(1.0);
    RecView->SetnPosition(0);
    RecView->SetnMax(static_cast<int>(n));
    if (LinLogBtn->Down()) {
        for (display::TCompleteDisplay* d : {GainDisplay, PhaseDisplay}) {
            d->Screen->SetHorAxisType(display::atLog);
            d->HorAxis->SetatAxisType(display::atLogarithmic);
            d->HorAxis->SetrLoFreq(lo);
            d->Screen->SetrLoFreq(lo);
            d->HorAxis->SetrHiFreq(hi);
            d->Screen->SetrHiFreq(hi);
            // Laid out again as the linear axis is: a linear sweep before may have left
            // the panel placed for its own, wider labels.
            d->SetWidth(d->Width() + 1);
            d->SetWidth(d->Width() - 1);
        }
        return;
    }
    display::THorizontalAxis* g = GainDisplay->HorAxis;
    GainDisplay->Screen->SetHorAxisType(display::atLin);
    g->SetatAxisType(display::atLinear);
    g->SetsUnit("");
    g->SetrSampleFreq(hi > 0 ? Model.lHorAxisLength / hi : 1.0);
    Model.PlanLinearAxis();
    g->SetlHorOffset(Model.lLinFreqOffest);
    g->SetrHorGain(Model.dLinFreqGain);
    g->SetlPostSamples(Model.lHorAxisLength);
    g->SetlRecLen(Model.lHorAxisLength);
    // A new size makes the display lay its axes out again.
    GainDisplay->SetWidth(GainDisplay->Width() + 1);
    GainDisplay->SetWidth(GainDisplay->Width() - 1);
    if (PhaseDisplay == GainDisplay)
        return;
    display::THorizontalAxis* p = PhaseDisplay->HorAxis;
    PhaseDisplay->Screen->SetHorAxisType(display::atLin);
    p->SetatAxisType(display::atLinear);
    p->SetsUnit("");
    p->SetrSampleFreq(g->rSampleFreq());
    p->SetlHorOffset(g->lHorOffset());
    p->SetrHorGain(g->rHorGain());
    p->SetlPostSamples(g->lPostSamples());
    p->SetlRecLen(g->lRecLen());
    PhaseDisplay->SetWidth(PhaseDisplay->Width() + 1);
    PhaseDisplay->SetWidth(PhaseDisplay->Width() - 1);
}

void TForm1::RecViewChange(vcl::TObject*)
{
    display::TCompleteDisplay* d1 = BodeDisplay1;
    const int n = static_cast<int>(Model.PointCount());
    auto frequency = [this, n](double index) {
        return Model.Sweep.dFrequency[ClampIndex(static_cast<long long>(index), static_cast<std::size_t>(n))];
    };
    d1->Screen->SetHorAxisType(LinLogBtn->Down() ? display::atLog : display::atLin);
    auto setOr = [](auto set, double value, double fallback) {
        try {
            set(std::isfinite(value) && value > 0 ? value : fallback);
        } catch (const std::exception&) {
            set(fallback);
        }
    };
    const double gain = RecView->rGain() > 0 ? RecView->rGain() : 1.0;
    const double lo = frequency(RecView->nPosition());
    const double hi = frequency(std::trunc((n - 1) / gain + RecView->nPosition()));
    setOr([d1](double v) { d1->Screen->SetrLoFreq(v); }, lo, 1000);
    setOr([d1](double v) { d1->Screen->SetrHiFreq(v); }, hi, 1000000);
    display::THorizontalAxis* h1 = d1->HorAxis;
    if (h1->atAxisType() != display::atLinear) {
        h1->SetrHorGain(RecView->rGain());
        h1->SetlHorOffset(RecView->nPosition());
        // In this order the axis never holds a low frequency above its high one.
        if (d1->Screen->rLoFreq() > h1->rHiFreq()) {
            h1->SetrHiFreq(d1->Screen->rHiFreq());
            h1->SetrLoFreq(d1->Screen->rLoFreq());
        } else {
            h1->SetrLoFreq(d1->Screen->rLoFreq());
            h1->SetrHiFreq(d1->Screen->rHiFreq());
        }
    } else {
        h1->SetrHorGain(Model.dLinFreqGain * RecView->rGain());
        const int nMax = std::max(1, RecView->nMax());
        h1->SetlHorOffset(static_cast<int>(display::Round32(static_cast<double>(RecView->nPosition())
                                                            * Model.lHorAxisLength / nMax))
                          + Model.lLinFreqOffest);
    }
    copyFrequencyAxis();
    PlotBodeGraph();
    ShowChannels();
    ShowZoomedChannels();
    UpdateCursorGrid();
}

void TForm1::copyFrequencyAxis()
{
    const display::TCompleteDisplay* d1 = BodeDisplay1;
    display::TCompleteDisplay* d2 = BodeDisplay2;
    d2->Screen->SetHorAxisType(d1->Screen->HorAxisType());
    d2->Screen->SetrLoFreq(d1->Screen->rLoFreq());
    d2->Screen->SetrHiFreq(d1->Screen->rHiFreq());
    const display::THorizontalAxis* h1 = d1->HorAxis;
    display::THorizontalAxis* h2 = d2->HorAxis;
    h2->SetrHorGain(h1->rHorGain());
    h2->SetlHorOffset(h1->lHorOffset());
    h2->SetrHiFreq(h1->rHiFreq());
    h2->SetrLoFreq(h1->rLoFreq());
    h2->SetrSampleFreq(h1->rSampleFreq());
    h2->SetlRecLen(h1->lRecLen());
    h2->SetlPostSamples(h1->lPostSamples());
}

void TForm1::LinLogBtnClick(vcl::TObject* Sender)
{
    RecViewChange(Sender);
}

void TForm1::InterpolationBtnClick(vcl::TObject* Sender)
{
    RecViewChange(Sender);
}

void TForm1::showUnitCaptions()
{
    const bool oneDisplay = oneBodeDisplay();
    const std::string gain = bLogGain ? MessageStrings[msgUnitDB] : std::string();
    BodeGainUnit2->SetCaption(gain);
    BodeGainUnit1->SetCaption(oneDisplay ? gain : std::string());
    const std::string phase = MessageStrings[bPhaseRad ? msgUnitPiRad : msgUnitDegree];
    BodePhaseUnit2->SetCaption(phase);
    BodePhaseUnit1->SetCaption(oneDisplay ? phase : std::string());
}

void TForm1::CheckBoxGainClick(vcl::TObject*)
{
    bLogGain = CheckBoxGain->Checked();
    showUnitCaptions();
    PlotBodeGraph();
}

void TForm1::CheckBoxPhaseClick(vcl::TObject*)
{
    bPhaseRad = CheckBoxPhase->Checked();
    showUnitCaptions();
    PlotBodeGraph();
}

// ---- scope views

void TForm1::plotRecords(display::TCompleteDisplay* d, int samples, bool interpolate)
{
    const int w = d->Screen->Width();
    const int h = d->Screen->Height();
    const double a = (samples - 1.0) / (w - 2.0);
    const DArray* records[2] = {&Model.Ch1DataArray, &Model.Ch2DataArray};
    for (int ch = 0; ch < 2; ++ch) {
        const double range = Model.Bode.dSens[static_cast<std::size_t>(ch)];
        // A range that was never read gives no scale to draw with.
        if (!(range > 0) || !std::isfinite(range))
            continue;
        const ColumnScale scale {h, (h - 2) / (2 * range), middle(h)};
        PlotRecordColumns(std::span<const float>(records[ch]->data(), kRecordSamples), a, interpolate, w,
                          scale, d->Screen->daDraw[ch + 1]);
        d->Screen->bNeedToDraw[static_cast<std::size_t>(ch + 1)] = true;
        d->Screen->DrawSignal(ch + 1);
    }
}

namespace {

void setUpScopeAxes(display::TCompleteDisplay* d, const TBode& bode, int samples, double fs)
{
    for (int i = 1; i <= 2; ++i) {
        display::TVerticalAxis* axis = d->VerticalAxis(i);
        axis->SetrSensitivity(bode.dSens[static_cast<std::size_t>(i - 1)]);
        axis->SetrOffset(0);
        axis->SetrGain(1);
    }
    d->HorAxis->SetRecordLengths(samples, samples);
    d->HorAxis->SetlHorOffset(0);
    d->HorAxis->SetrHorGain(1);
    if (fs > 0)
        d->HorAxis->SetrSampleFreq(fs);
}

} // namespace

double TForm1::viewSampleRate() const
{
    // Views drawn late show their point's rate, not the one a later point set; any view shows
    // the rate its records were taken at, not what the instrument answers now (nothing, once a
    // network loss has taken its handles, which gave a zoomed view of two samples).
    if (pointSampleRate)
        return *pointSampleRate;
    if (Model.RecordSampleRate > 0)
        return Model.RecordSampleRate;
    return morvak_hw_oscilloscope_get_sample_rate(Model.hScp);
}

void TForm1::ShowChannels()
{
    // Without an instrument there is no record and no sample rate to show.
    if (!Model.hScp)
        return;
    const double fs = viewSampleRate();
    setUpScopeAxes(Scope, Model.Bode, static_cast<int>(kRecordSamples), fs);
    plotRecords(Scope, static_cast<int>(kRecordSamples), false);
}

void TForm1::ShowZoomedChannels()
{
    if (!Model.hScp || !Model.hGen)
        return;
    const double fs = viewSampleRate();
    const uint32_t n = Model.PointCount();
    const double f = Model.Sweep.dFrequency[std::min(Model.Sweep.dwCurrentIndex, n - 1)];
    // One generator period, two samples at least, the record at most.
    long long period = f > 0 && std::isfinite(fs / f) ? display::Round(fs / f) : 0;
    period = std::clamp<long long>(period, 2, static_cast<long long>(kRecordSamples));
    setUpScopeAxes(ZoomScope, Model.Bode, static_cast<int>(period), fs);
    plotRecords(ZoomScope, static_cast<int>(period), InterpolationBtn->Down());
}

// ---- cursors

void TForm1::UpdateCursorGrid()
{
    if (!bCursors || bInCursorGrid || !GainAxis || !PhaseAxis)
        return;
    // Setting the cursors up may notify a change, which lands here again.
    bInCursorGrid = true;
    const int n = static_cast<int>(Model.PointCount());
    for (display::TCompleteDisplay* d : {BodeDisplay1, BodeDisplay2}) {
        display::VoltSampleCursors& c = d->Cursors->Cursors();
        c.SetSamplesTotalHor(n);
        c.SetGainFactorHor(RecView->rGain());
        c.SetSamplesOffsetHor(RecView->nPosition());
        display::TVerticalAxis* axis = d == BodeDisplay1 ? GainAxis : PhaseAxis;
        c.SetSensitivity(axis->rSensitivity());
        c.SetVoltOffsetVert(axis->rOffset() - axis->rUnitsOffset());
        c.SetGainFactorVert(axis->rGain());
    }
    const display::VoltSampleCursors& c1 = BodeDisplay1->Cursors->Cursors();
    const display::VoltSampleCursors& c2 = BodeDisplay2->Cursors->Cursors();
    auto at = [n](const auto& array, int sample) {
        return array[ClampIndex(sample, static_cast<std::size_t>(n))];
    };
    const auto& gain = bLogGain ? Model.Bode.dLogGain : Model.Bode.dLinGain;
    auto phaseAt = [&](int sample) {
        return bPhaseRad ? at(Model.Bode.dRadPhase, sample) / kPi : at(Model.Bode.dDegPhase, sample);
    };
    const double fL1 = at(Model.Sweep.dFrequency, c1.LeftCursorSampleNr());
    const double fR1 = at(Model.Sweep.dFrequency, c1.RightCursorSampleNr());
    const double fL2 = at(Model.Sweep.dFrequency, c2.LeftCursorSampleNr());
    const double fR2 = at(Model.Sweep.dFrequency, c2.RightCursorSampleNr());
    const double gainTop = std::max(c1.LeftCursorVoltValue(), c1.RightCursorVoltValue());
    const double gainBottom = std::min(c1.LeftCursorVoltValue(), c1.RightCursorVoltValue());
    // The phase axis labels its lines in its own units (pi rad or degrees per
    // unit of sensitivity): the line values are read in the same units.
    const double units = PhaseAxis->rUnitsGain();
    const double phaseTop = std::max(c2.LeftCursorVoltValue(), c2.RightCursorVoltValue()) * units;
    const double phaseBottom = std::min(c2.LeftCursorVoltValue(), c2.RightCursorVoltValue()) * units;

    const auto& m = MessageStrings;
    const std::string hz = m[msgUnitHz];
    const std::string gainUnit = bLogGain ? m[msgUnitDB] : std::string();
    const std::string phaseUnit = m[bPhaseRad ? msgUnitPiRad : msgUnitDegree];
    struct Row {
        int entry; // 0: an empty row
        double value;
        std::string unit;
    };
    std::vector<Row> rows;
    if (bLockedCursors)
        rows = {{99, fL1, hz}, {100, fR1, hz}, {101, fR1 - fL1, hz}, {0, 0, ""}};
    else
        rows = {{83, fL1, hz}, {84, fR1, hz}, {87, fR1 - fL1, hz}, {0, 0, ""}};
    rows.insert(rows.end(),
                {{85, at(gain, c1.LeftCursorSampleNr()), gainUnit},
                 {86, at(gain, c1.RightCursorSampleNr()), gainUnit},
                 {88, gainTop, gainUnit},
                 {89, gainBottom, gainUnit},
                 {90, gainTop - gainBottom, gainUnit},
                 {0, 0, ""}});
    if (!bLockedCursors)
        rows.insert(rows.end(), {{91, fL2, hz}, {92, fR2, hz}, {95, fR2 - fL2, hz}, {0, 0, ""}});
    const int left = bLockedCursors ? c1.LeftCursorSampleNr() : c2.LeftCursorSampleNr();
    const int right = bLockedCursors ? c1.RightCursorSampleNr() : c2.RightCursorSampleNr();
    rows.insert(rows.end(),
                {{93, phaseAt(left), phaseUnit},
                 {94, phaseAt(right), phaseUnit},
                 {96, phaseTop, phaseUnit},
                 {97, phaseBottom, phaseUnit},
                 {98, phaseTop - phaseBottom, phaseUnit}});

    // Written only where it changes: the table is repainted for every write,
    // and during a sweep most of it stays as it is from point to point.
    auto width = [this](int col, int w) {
        if (CursorGrid->ColWidths(col) != w)
            CursorGrid->SetColWidths(col, w);
    };
    width(0, 125);
    width(1, 75);
    width(2, 40);
    CursorGrid->SetRowCount(static_cast<int>(rows.size()));
    auto cell = [this](int col, int row, const std::string& text) {
        if (CursorGrid->Cells(col, row) != text)
            CursorGrid->SetCells(col, row, text);
    };
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const Row& row = rows[r];
        const int y = static_cast<int>(r);
        cell(0, y, row.entry ? m[static_cast<std::size_t>(row.entry)] : std::string());
        cell(1, y, row.entry ? fixed2(row.value) : std::string());
        cell(2, y, row.entry ? row.unit : std::string());
    }
    bInCursorGrid = false;
}

void TForm1::CursorsBtnClick(vcl::TObject*)
{
    bCursors = CursorsBtn->Down();
    BodeDisplay1->Cursors->Cursors().SetVisible(bCursors);
    BodeDisplay2->Cursors->Cursors().SetVisible(bCursors);
    CursorReadoutPanel->SetVisible(bCursors);
    // One display shows both curves in layouts 1 and 5: its cursors serve both.
    const bool oneDisplay = oneBodeDisplay();
    CursorsLockBtn->SetEnabled(bCursors && !oneDisplay);
    bLockedCursors = oneDisplay || CursorsLockBtn->Down();
    FormResize(this);
    UpdateCursorGrid();
    if (bCursors && !bCursorLinesPlaced)
        placeHorizontalCursorLines();
    else
        keepHorizontalCursorLinesInside();
    UpdateCursorGrid();
}

namespace {

// Where a display's horizontal lines stand when first shown: a quarter and three quarters down
// its own range.
double startValue(const display::VoltSampleCursors& c, bool upper)
{
    const double s = c.Sensitivity(), o = c.VoltOffsetVert();
    const double g = c.GainFactorVert() != 0 ? c.GainFactorVert() : 1.0;
    return ((upper ? s / 2 : -s / 2) - o) / g;
}

// The value's row lies on the panel (its border rows excluded).
bool insidePanel(const display::VoltSampleCursors& c, double value, int height)
{
    const double row = c.VoltToPosVert(value);
    return row > 0 && row < height - 2;
}

} // namespace

void TForm1::placeHorizontalCursorLines()
{
    // The cursors come with lines at +-4 units of their own +-8 range; the
    // phase display shows +-1 pi rad, where such lines would lie far outside
    // the panel. Shown for the first time, each display's lines stand a
    // quarter and three quarters down its own range instead; from then on
    // they keep their values, as the cursors do when a scale changes.
    bCursorLinesPlaced = true;
    for (display::TCompleteDisplay* d : {BodeDisplay1, BodeDisplay2}) {
        display::VoltSampleCursors& c = d->Cursors->Cursors();
        c.SetLeftCursorVoltValue(startValue(c, true));
        c.SetRightCursorVoltValue(startValue(c, false));
    }
}

void TForm1::keepHorizontalCursorLinesInside()
{
    // A sweep cut short leaves the scale its few points gave, on which a
    // value from the sweep before (-40 dB on a panel of 0 .. -3 dB) lies far
    // off the panel, where no one can see or take hold of the line. Such a
    // line goes back to where it started; a line on the panel keeps its value.
    // Hidden cursors do not follow the scale: they are looked at when shown.
    if (!bCursorLinesPlaced || !bCursors)
        return;
    for (display::TCompleteDisplay* d : {BodeDisplay1, BodeDisplay2}) {
        display::VoltSampleCursors& c = d->Cursors->Cursors();
        const int h = d->Screen->Height();
        if (!insidePanel(c, c.LeftCursorVoltValue(), h))
            c.SetLeftCursorVoltValue(startValue(c, true));
        if (!insidePanel(c, c.RightCursorVoltValue(), h))
            c.SetRightCursorVoltValue(startValue(c, false));
    }
}

void TForm1::CursorsLockBtnClick(vcl::TObject*)
{
    bLockedCursors = CursorsLockBtn->Down();
    UpdateCursorGrid();
}

namespace {

CursorReading readCursors(const display::TCompleteDisplay* d)
{
    const display::VoltSampleCursors& c = d->Cursors->Cursors();
    return {c.LeftCursorSampleNr(), c.RightCursorSampleNr(), c.LeftCursorVoltValue(),
            c.RightCursorVoltValue()};
}

// Locked cursors: the vertical lines of one Bode display follow the other's,
// column for column while both show the same part of the sweep.
void copyVerticalLines(const display::VoltSampleCursors& from, display::VoltSampleCursors& to)
{
    if (from.SamplesTotalHor() != to.SamplesTotalHor() || from.GainFactorHor() != to.GainFactorHor()
        || from.SamplesOffsetHor() != to.SamplesOffsetHor())
        return;
    to.SetLeftCursorPosHor(from.LeftCursorPosHor());
    to.SetRightCursorPosHor(from.RightCursorPosHor());
}

} // namespace

void TForm1::rememberCursorReadings()
{
    lastCursorReadings[0] = readCursors(BodeDisplay1);
    lastCursorReadings[1] = readCursors(BodeDisplay2);
}

CursorMoves TForm1::cursorsMoved(int index)
{
    // The displays take a new size, zoom, position or scale one after the
    // other, and each then moves its lines to its own sample numbers and volts,
    // with change notices. A column or row copied into the other display
    // before that one has caught up would put its line on another value, and
    // the copy back would move this one too. Only new values are a move.
    CursorReading& last = lastCursorReadings[static_cast<std::size_t>(index)];
    const CursorReading now = readCursors(index == 0 ? BodeDisplay1 : BodeDisplay2);
    const CursorMoves moves {now.left != last.left || now.right != last.right,
                             now.leftVolts != last.leftVolts || now.rightVolts != last.rightVolts};
    last = now;
    return moves;
}

void TForm1::BodeDisplay1CursorsChange(vcl::TObject*)
{
    const CursorMoves moved = cursorsMoved(0);
    if (bLockedCursors) {
        const display::VoltSampleCursors& from = BodeDisplay1->Cursors->Cursors();
        display::VoltSampleCursors& to = BodeDisplay2->Cursors->Cursors();
        if (moved.columns)
            copyVerticalLines(from, to);
        if (oneBodeDisplay() && moved.rows) {
            to.SetLeftCursorPosVert(from.LeftCursorPosVert());
            to.SetRightCursorPosVert(from.RightCursorPosVert());
        }
    }
    UpdateCursorGrid();
}

void TForm1::BodeDisplay2CursorsChange(vcl::TObject*)
{
    const CursorMoves moved = cursorsMoved(1);
    if (bLockedCursors && moved.columns)
        copyVerticalLines(BodeDisplay2->Cursors->Cursors(), BodeDisplay1->Cursors->Cursors());
    UpdateCursorGrid();
}

void TForm1::CursorGridDrawCell(vcl::TObject*, int ACol, int ARow, vcl::TRect Rect, vcl::TGridDrawState)
{
    vcl::TCanvas* canvas = CursorGrid->Canvas();
    canvas->Brush()->SetColor(CursorGrid->Color());
    canvas->Brush()->SetStyle(vcl::bsSolid);
    canvas->FillRect(Rect);
    canvas->Font()->Assign(CursorGrid->Font());
    const std::string text = CursorGrid->Cells(ACol, ARow);
    if (ACol == 0) {
        canvas->TextOut(Rect.Left + 2, Rect.Top + 2, text);
        return;
    }
    canvas->TextOut(Rect.Right - canvas->TextWidth(text) - 2, Rect.Top + 2, text);
}

} // namespace quibrel
