// The buttons that drive the sweep model (Start, Pause, Stop, Save, the
// non-linearity dialog's answers) and what the form shows of a running sweep:
// the views after every point, the readouts, the status texts and the
// controls of an idle sweep.
#include "forms.h"

#include "binding.h"
#include "csvfile.h"
#include "langdef.h"
#include "pointcalc.h"
#include "sweepplan.h"

#include "vcl/sysutils.h"
#include "vcl/winapi.h"

#include <algorithm>

#include <filesystem>
#include <numbers>

namespace quibrel {

namespace {

std::string fixed(double v, int decimals)
{
    return vcl::FloatToStrF(v, vcl::ffFixed, 18, decimals);
}

} // namespace

// ---- what the sweep shows

void TForm1::RecordsTaken()
{
    UpdateCursorGrid();
}

void TForm1::PointTimedOut()
{
    showStatus(MessageStrings[msgTimedOut]);
}

void TForm1::showStatus(const std::string& text)
{
    // The first panel widens to hold a longer text (a sweep's count of points); the hints'
    // panel takes what is left.
    vcl::TStatusPanel* panel = StatusBar1->Panels()->Items(0);
    panel->SetText(text);
    panel->SetWidth(std::max(kStatusPanelWidth, StatusBar1->Canvas()->TextWidth(text) + 16));
}

void TForm1::PointStored(double f, double fs, bool valid)
{
    const vcl::DWORD now = vcl::GetTickCount();
    const bool lastPoint = Model.Bode.nIndiceDerniereMesure + 1 >= static_cast<int>(Model.PointCount());
    // Skipped while a frame is not due: nothing of the point is lost, its
    // views are drawn from what it left if the sweep ends before the next one.
    if (nPointViewIntervalMs > 0 && !lastPoint && !Model.Sweep.bStop
        && now - lastPointViews < nPointViewIntervalMs) {
        OwedPointViews& owed = owedPointViews.emplace();
        owed.f = f;
        owed.fs = fs;
        owed.valid = valid;
        owed.linError = Model.Sweep.bLinError;
        owed.index = Model.Sweep.dwCurrentIndex;
        owed.sens = Model.Bode.dSens;
        owed.last = Model.LastPoint;
        owed.ch1.assign(Model.Ch1DataArray.begin(), Model.Ch1DataArray.begin() + kRecordSamples);
        owed.ch2.assign(Model.Ch2DataArray.begin(), Model.Ch2DataArray.begin() + kRecordSamples);
        return;
    }
    lastPointViews = now;
    owedPointViews.reset();
    drawPointViews(f, fs, valid);
}

void TForm1::drawOwedPointViews()
{
    if (!owedPointViews)
        return;
    // The point's views as they would have been drawn right after it: the
    // records, ranges, index and results it left, put back for the drawing.
    OwedPointViews owed = std::move(*owedPointViews);
    owedPointViews.reset();
    // Swapped in for the drawing and swapped back after it.
    const auto exchange = [&owed, this] {
        std::swap_ranges(owed.ch1.begin(), owed.ch1.end(), Model.Ch1DataArray.begin());
        std::swap_ranges(owed.ch2.begin(), owed.ch2.end(), Model.Ch2DataArray.begin());
        std::swap(owed.sens, Model.Bode.dSens);
        std::swap(owed.index, Model.Sweep.dwCurrentIndex);
        std::swap(owed.last, Model.LastPoint);
        std::swap(owed.linError, Model.Sweep.bLinError);
    };
    exchange();
    pointSampleRate = owed.fs;
    drawPointViews(owed.f, owed.fs, owed.valid);
    pointSampleRate.reset();
    exchange();
    lastPointViews = vcl::GetTickCount();
}

void TForm1::drawPointViews(double f, double fs, bool valid)
{
    if (Scope->Visible())
        ShowChannels();
    if (ZoomScope->Visible())
        ShowZoomedChannels();
    PlotBodeGraph();
    ReadoutBar->TrigLed->SetbLedOn(Model.Sweep.bLinError);
    UpdateReadouts(f, fs, valid);
}

void TForm1::SweepEnded(SweepEnd how)
{
    // A stop or a removal between two frames: the last stored point shows at once.
    drawOwedPointViews();
    StartBtn->SetEnabled(true);
    PauseBtn->SetDown(false);
    PauseBtn->SetEnabled(false);
    StopBtn->SetDown(false);
    StopBtn->SetEnabled(false);
    for (vcl::TControl* c : std::initializer_list<vcl::TControl*> {LinLogBtn, SetFmin, SetFmax, SetAmpl,
                                                                   CheckBoxGain, CheckBoxPhase})
        c->SetEnabled(true);
    // A sweep that lost points says how many it stored; one that lost more than it may says why
    // it stopped (the rule is the model's, shared with the headless run).
    const PointTally tally = Model.Tally();
    const std::string stored
        = WithNumbers(MessageStrings[msgPointsStored], tally.measured, Model.PointCount());
    if (how == SweepEnd::Finished)
        showStatus(tally.lost == 0 ? MessageStrings[msgSweepReady]
                                   : MessageStrings[msgSweepReady] + ": " + stored);
    if (how == SweepEnd::TooManyPointsLost)
        showStatus(WithNumbers(MessageStrings[msgTooManyPointsLost], tally.lost, kPointsASweepMayLose) + "; "
                   + stored);
    if (how == SweepEnd::InstrumentLost) {
        showStatus(MessageStrings[msgInstrumentRemoved]);
        // The handles of a pulled-out instrument are of no use: let go of them
        // and offer the search, as when the program started without one.
        OpenHandles handles {Model.hScp, Model.hGen};
        CloseInstrument(handles);
        Model.hScp = Model.hGen = 0;
        nActiveInstrument = -1;
        StartBtn->SetEnabled(false);
        SetCaption(kNoInstrumentCaption);
        SearchInstrumentsButton->SetVisible(true);
        // The points the sweep did not reach show as gaps.
        PlotBodeGraph();
    }
    // However the sweep ended, the table reads the points as they are now,
    // those a removal left unmeasured included, and the lines where the
    // final scale shows them.
    UpdateCursorGrid();
    keepHorizontalCursorLinesInside();
    UpdateCursorGrid();
}

void TForm1::CloseHeldBack()
{
    Close();
}

// ---- buttons

void TForm1::StartBtnClick(vcl::TObject*)
{
    Model.bFirstTime = true;
    RecView->SetrGain(1.0);
    RecView->SetnPosition(0);
    RecView->SetnMax(static_cast<int>(Model.dwSweepSize));
    StartBtn->SetDown(false);
    // Start is disabled while the loop runs; a click that arrives anyway is ignored.
    if (Model.SweepLoopRunning() || !Model.hScp || !Model.hGen)
        return;
    if (Model.Sweep.bInitialised) {
        // The check reads the amplitude; the size of the sweep under way stays,
        // so that its current index stays below it.
        const uint32_t size = Model.dwSweepSize;
        const bool passed = TesterSyntaxe();
        Model.dwSweepSize = size;
        Model.Bode.nIndiceFinal = static_cast<int>(size) - 1;
        if (!passed)
            return;
        SetAmpl->SetEnabled(false);
        Model.Run();
        return;
    }
    // The request of the sweep on screen, should the instrument turn out to be gone.
    const TGenerator request = Model.Generator;
    const uint32_t size = Model.dwSweepSize;
    if (!TesterSyntaxe())
        return;
    for (vcl::TControl* c : std::initializer_list<vcl::TControl*> {
             StartBtn, StopBtn, LinLogBtn, SetFmin, SetFmax, SetAmpl, CheckBoxGain, CheckBoxPhase})
        c->SetEnabled(false);
    PauseBtn->SetEnabled(true);
    if (!Model.Begin(LinLogBtn->Down())) {
        // Pulled out while idle: nothing is started, and the previous sweep
        // stays on screen, on its own axes, and in the file.
        Model.Generator = request;
        Model.dwSweepSize = size;
        Model.Bode.nIndiceFinal = static_cast<int>(size) - 1;
        RecView->SetnMax(static_cast<int>(Model.PointCount()));
        SweepEnded(SweepEnd::InstrumentLost);
        return;
    }
    setUpFrequencyAxes();
    Model.Run();
}

void TForm1::PauseBtnClick(vcl::TObject*)
{
    Model.bFirstTime = true;
    RecView->SetrGain(1.0);
    RecView->SetnPosition(0);
    RecView->SetnMax(static_cast<int>(Model.dwSweepSize));
    if (!Model.Sweep.bInitialised) {
        PauseBtn->SetDown(false);
        return;
    }
    if (PauseBtn->Down()) {
        // Pause: the point in progress ends, then the current point is measured
        // once more with the amplitude in use. Clicks while that is posted add nothing.
        SetAmpl->SetEnabled(true);
        StopBtn->SetEnabled(true);
        Model.Pause();
        return;
    }
    // Resume checks no input: the sweep goes on with the plan, size and
    // amplitude it was started with, whatever the fields hold now.
    StopBtn->SetEnabled(false);
    SetAmpl->SetEnabled(false);
    Model.Resume();
}

void TForm1::StopBtnClick(vcl::TObject*)
{
    if (Model.SweepLoopRunning()) {
        PauseBtn->SetEnabled(false);
        StopBtn->SetEnabled(false);
    }
    Model.Stop();
}

void TForm1::LinearityRestart()
{
    if (!Model.Sweep.bInitialised)
        return;
    if (Model.Sweep.bLinErrorNotShown) {
        vcl::DialogService().MessageBox(
            "You can adjust the Amplitude or Offset of the generator before continuing the measurement",
            vcl::Application->Title(), vcl::MB_OK);
        Model.Sweep.bLinErrorNotShown = false;
    }
    // The same as a pause: the current point is measured once more.
    PauseBtn->SetDown(true);
    SetAmpl->SetEnabled(true);
    Model.Pause();
}

void TForm1::LinearityContinue()
{
    if (Model.Sweep.bInitialised)
        Model.SkipPoint();
}

void TForm1::LinearityAbort()
{
    StartBtn->SetDown(false);
    StopBtnClick(this);
}

void TForm1::CopyRefBtnClick(vcl::TObject*)
{
    TBode& bode = Model.Bode;
    const int last = bode.nIndiceDerniereMesure;
    if (last > 0)
        UnwrapPhase(bode.dDegPhase.data(), bode.dRadPhase.data(), static_cast<std::size_t>(last) + 1);
}

void TForm1::UpdateReadouts(double f, double fs, bool valid)
{
    const auto& m = MessageStrings;
    const TBode& bode = Model.Bode;
    ReadoutBar->SetReadoutString(display::riRecLen,
                                 m[msgReadoutGenerator]
                                     + FormatFrequency(f, m[msgUnitHz], m[msgUnitKHz], m[msgUnitMHz]));
    ReadoutBar->SetReadoutString(display::riSampleFreq,
                                 m[msgReadoutSampling]
                                     + FormatFrequency(fs, m[msgUnitHz], m[msgUnitKHz], m[msgUnitMHz]));
    const std::size_t idx = ClampIndex(bode.nIndiceDerniereMesure, kPlanLength);
    if (!valid) {
        ReadoutBar->SetReadoutString(display::riTrigSource, m[msgReadoutGain]);
        ReadoutBar->SetReadoutString(display::riMath, m[msgReadoutPhase]);
        ReadoutBar->SetReadoutString(display::riAveraging, m[msgReadoutUin]);
        ReadoutBar->SetReadoutString(display::riMisc, m[msgReadoutUout]);
        return;
    }
    ReadoutBar->SetReadoutString(display::riTrigSource,
                                 bLogGain
                                     ? m[msgReadoutGain] + fixed(bode.dLogGain[idx], 2) + " " + m[msgUnitDB]
                                     : m[msgReadoutGain] + fixed(bode.dLinGain[idx], 2));
    ReadoutBar->SetReadoutString(
        display::riMath,
        bPhaseRad
            ? m[msgReadoutPhase] + fixed(bode.dRadPhase[idx] / std::numbers::pi, 2) + " " + m[msgUnitPiRad]
            : m[msgReadoutPhase] + fixed(bode.dDegPhase[idx], 2) + " " + m[msgUnitDegree]);
    const PointResult& p = Model.LastPoint;
    ReadoutBar->SetReadoutString(display::riAveraging,
                                 m[msgReadoutUin] + fixed(p.max1 - p.min1, 4) + " " + m[msgUnitV]);
    ReadoutBar->SetReadoutString(display::riMisc,
                                 m[msgReadoutUout] + fixed(p.max2 - p.min2, 4) + " " + m[msgUnitV]);
}

void TForm1::SaveBtnClick(vcl::TObject*)
{
    Savebtn->SetDown(false);
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    SaveDialog1->SetInitialDir(ec ? std::string() : exe.parent_path().string());
    SaveDialog1->SetFilter(MessageStrings[msgCsvFilterName] + " (*.csv)|*.csv");
    SaveDialog1->SetDefaultExt("csv");
    SaveDialog1->SetFileName("");
    SaveDialog1->SetTitle(MessageStrings[msgSaveTitle]);
    // The question about an existing file is asked for the final name below.
    SaveDialog1->SetOptions(vcl::ofHideReadOnly);
    std::string name;
    for (;;) {
        if (!SaveDialog1->Execute())
            return;
        name = CsvFileName(SaveDialog1->FileName());
        if (!std::filesystem::exists(name, ec))
            break;
        const int answer = vcl::DialogService().MessageBox(name + MessageStrings[msgAlreadyExists],
                                                           MessageStrings[msgConfirmSaveAs],
                                                           vcl::MB_YESNO | vcl::MB_ICONWARNING);
        if (answer == vcl::IDYES)
            break;
        // "No": back to the dialog, at the name given, to pick another one.
        SaveDialog1->SetFileName(name);
    }
    std::string error;
    if (!WriteFileReplacing(name, BodeCsvText(Model.Sweep, Model.Bode, Model.Bode.nIndiceDerniereMesure),
                            error))
        vcl::DialogService().MessageBox(error, vcl::Application->Title(), vcl::MB_OK | vcl::MB_ICONERROR);
}

} // namespace quibrel
