// The sweep engine of the main form: the frequency plan, the point loop with
// its own auto-ranging, and the buttons that drive it.
//
// One loop, never entered twice: the loop pumps the message queue while it
// waits for the instrument, so Start, Pause, Stop and closing the window run
// while it is active. They only post a request; the driver honours it when
// the loop has come back (Pause and Resume after the point in progress, Stop
// and closing at once, without storing the unfinished point). Closing the
// window is refused while the loop runs and repeated once it has unwound, so
// the handles are closed only when no call to them can follow.
#include "forms.h"

#include "binding.h"
#include "csvfile.h"
#include "langdef.h"
#include "pointcalc.h"
#include "sweepplan.h"

#include "vcl/sysutils.h"
#include "vcl/winapi.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <numbers>
#include <thread>

namespace quibrel {

namespace {

constexpr uint32_t kGeneratorNewPeriod = 0x200002;

std::string fixed(double v, int decimals)
{
    return vcl::FloatToStrF(v, vcl::ffFixed, 18, decimals);
}

} // namespace

uint32_t TForm1::sweepSize() const
{
    return std::clamp(dwSweepSize, kMinSweepSize, kMaxSweepSize);
}

void TForm1::DelayWithMessages(uint16_t ms)
{
    const vcl::DWORD t0 = vcl::GetTickCount();
    // Elapsed milliseconds, so that the tick counter wrapping does not matter.
    while (vcl::GetTickCount() - t0 <= ms) {
        vcl::Application->ProcessMessages();
        if (bAbort)
            return;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void TForm1::InitSweep()
{
    morvak_hw_generator_set_signal_type(hGen, 1);
    morvak_hw_generator_set_symmetry(hGen, 0.5);
    morvak_hw_oscilloscope_set_record_length(hScp, kRecordSamples);
    morvak_hw_oscilloscope_set_pre_sample_ratio(hScp, 0.0);
    for (uint16_t ch = 0; ch < 2; ++ch) {
        morvak_hw_oscilloscope_channel_set_enabled(hScp, ch, true);
        morvak_hw_oscilloscope_channel_set_auto_ranging(hScp, ch, false);
    }
    const uint32_t n = sweepSize();
    Bode.nIndiceFinal = static_cast<int>(n) - 1;
    const double range = StartingRange(Sensitivities, Generator.dAmplitude);
    for (uint16_t ch = 0; ch < 2; ++ch)
        morvak_hw_oscilloscope_channel_set_range(hScp, ch, range);
    Bode.dSens = {range, range};
    for (uint16_t ch = 0; ch < 2; ++ch)
        morvak_hw_oscilloscope_channel_set_coupling(hScp, ch, 1);
    const uint32_t gen = hGen;
    PlanFrequencies(Sweep.dFrequency, n, Generator.dFmin, Generator.dFmax, LinLogBtn->Down(),
                    [gen](double f) { return morvak_hw_generator_verify_frequency(gen, f); });
    const uint16_t input = morvak_hw_device_trigger_get_input_index_by_id(hScp, kGeneratorNewPeriod);
    if (input != MORVAK_HW_TRIGGERIO_INDEX_INVALID)
        morvak_hw_device_trigger_input_set_enabled(hScp, input, true);
    for (uint16_t ch = 0; ch < 2; ++ch)
        morvak_hw_oscilloscope_channel_trigger_set_enabled(hScp, ch, false);
    morvak_hw_oscilloscope_trigger_set_timeout(hScp, -1.0);
}

bool TForm1::HandleAutoRanging(uint8_t byCh)
{
    const DArray& record = byCh == 2 ? Ch2DataArray : Ch1DataArray;
    const uint16_t ch = byCh == 2 ? 1 : 0;
    const double peak = RecordPeak(std::span<const float>(record.data(), kRecordSamples));
    const double current = morvak_hw_oscilloscope_channel_get_range(hScp, ch);
    const std::optional<double> wanted = AutoRange(Sensitivities, peak, current);
    if (!wanted)
        return false;
    morvak_hw_oscilloscope_channel_set_range(hScp, ch, *wanted);
    return true;
}

void TForm1::storePoint(uint32_t idx, bool valid)
{
    bPointValid[idx] = valid;
    if (!valid) {
        Bode.dLogGain[idx] = Bode.dLinGain[idx] = kNaN;
        Bode.dRadPhase[idx] = Bode.dDegPhase[idx] = kNaN;
        LastPoint = PointResult {};
        return;
    }
    const PointResult p = ComputePoint(std::span<const float>(Ch1DataArray.data(), kPointSamples),
                                       std::span<const float>(Ch2DataArray.data(), kPointSamples));
    LastPoint = p;
    if (p.gainValid) {
        Bode.dLinGain[idx] = p.linGain;
        Bode.dLogGain[idx] = p.logGain;
    }
    Bode.dRadPhase[idx] = p.radPhase;
    Bode.dDegPhase[idx] = p.degPhase;
    Sweep.bLinError = p.linError;
    if (p.farCrossing)
        vcl::MessageBeep(0);
    // The new phase continues the last valid one before it; the points before
    // are continuous already, so only this point needs the unwrap.
    std::size_t from = idx;
    while (from > 0) {
        --from;
        if (std::isfinite(Bode.dDegPhase[from]))
            break;
    }
    UnwrapPhase(&Bode.dDegPhase[from], &Bode.dRadPhase[from], idx - from + 1);
}

void TForm1::PerformSweep(bool bAdjust)
{
    const uint32_t n = sweepSize();
    auto plan = [this, n](uint32_t i) { return Sweep.dFrequency[std::min(i, n - 1)]; };
    const double f0 = plan(Sweep.dwCurrentIndex);
    // The instrument sees the calls in the order the program has always made
    // them: the frequency set again after the start and the two range reads
    // after the auto-ranging below have no result used, and are kept on purpose.
    morvak_hw_generator_set_frequency(hGen, f0);
    morvak_hw_generator_set_amplitude(hGen, Generator.dAmplitude);
    morvak_hw_generator_set_offset(hGen, 0.0);
    morvak_hw_generator_set_output_enable(hGen, true);
    morvak_hw_generator_start(hGen);
    morvak_hw_generator_set_frequency(hGen, f0);
    DelayWithMessages(20);
    // Each pass of the ranging loop may change each channel's range by one
    // decision; more passes than twice the ranges means they do not settle.
    const std::size_t maxPasses = 2 * std::max<std::size_t>(1, Sensitivities.size());

    for (;;) {
        if (bAbort)
            return;
        const uint32_t idx = std::min(Sweep.dwCurrentIndex, n - 1);
        const double f = plan(idx);
        Sweep.bLinError = false;
        morvak_hw_oscilloscope_set_sample_rate(hScp, 1000 * f);
        const double fs = morvak_hw_oscilloscope_get_sample_rate(hScp);
        bool valid = false;
        for (std::size_t pass = 0;;) {
            morvak_hw_oscilloscope_start(hScp);
            const vcl::DWORD t0 = vcl::GetTickCount();
            const uint32_t timeout = PointTimeoutMs(f, fs);
            bool ready = false;
            for (bool first = true;; first = false) {
                vcl::Application->ProcessMessages();
                if (bAbort)
                    return;
                if (morvak_hw_oscilloscope_is_data_ready(hScp)) {
                    ready = true;
                    break;
                }
                if (vcl::GetTickCount() - t0 > timeout)
                    break;
                if (!first)
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            if (!ready)
                ready = morvak_hw_oscilloscope_is_data_ready(hScp);
            if (!ready) {
                StatusBar1->Panels()->Items(0)->SetText(MessageStrings[msgTimedOut]);
                break;
            }
            morvak_hw_oscilloscope_get_data_2ch(hScp, Ch1DataArray.data(), Ch2DataArray.data(), 0,
                                                kRecordSamples);
            const bool changed1 = HandleAutoRanging(1);
            const bool changed2 = HandleAutoRanging(2);
            morvak_hw_oscilloscope_channel_get_range(hScp, 0);
            morvak_hw_oscilloscope_channel_get_range(hScp, 1);
            UpdateCursorGrid();
            if (!changed1 && !changed2) {
                valid = true;
                break;
            }
            // The record just taken was made on a range that has changed: it
            // may be clipped, so it never becomes a stored point.
            if (++pass >= maxPasses)
                break;
        }
        const double r1 = morvak_hw_oscilloscope_channel_get_range(hScp, 0);
        const double r2 = morvak_hw_oscilloscope_channel_get_range(hScp, 1);
        if (!bAdjust)
            morvak_hw_generator_set_frequency(hGen, plan(idx + 1));
        storePoint(idx, valid);
        Bode.dSens = {r1, r2};
        if (Scope->Visible())
            ShowChannels();
        if (ZoomScope->Visible())
            ShowZoomedChannels();
        Bode.nIndiceDerniereMesure = static_cast<int>(idx);
        PlotBodeGraph();
        ReadoutBar->TrigLed->SetbLedOn(Sweep.bLinError);
        UpdateReadouts(f, fs, valid);
        if (!bAdjust)
            Sweep.dwCurrentIndex = idx + 1;
        if (Sweep.dwCurrentIndex >= n) {
            finishSweep();
            return;
        }
        // An adjusting measurement is one point, whatever happens meanwhile.
        if (bAdjust || Sweep.bStop)
            return;
    }
}

void TForm1::finishSweep()
{
    Sweep.bStop = true;
    Sweep.bInitialised = false;
    StartBtn->SetEnabled(true);
    PauseBtn->SetDown(false);
    PauseBtn->SetEnabled(false);
    StopBtn->SetDown(false);
    StopBtn->SetEnabled(false);
    for (vcl::TControl* c : std::initializer_list<vcl::TControl*> {LinLogBtn, SetFmin, SetFmax, SetAmpl,
                                                                   CheckBoxGain, CheckBoxPhase})
        c->SetEnabled(true);
    StatusBar1->Panels()->Items(0)->SetText(MessageStrings[msgSweepReady]);
    if (pending == Request::Run || pending == Request::Adjust)
        pending = Request::None;
}

void TForm1::applyStop()
{
    bFirstTime = true;
    Sweep.bModeReglage = false;
    Sweep.bInitialised = false;
    Sweep.bStop = true;
    StartBtn->SetEnabled(true);
    PauseBtn->SetDown(false);
    PauseBtn->SetEnabled(false);
    StopBtn->SetDown(false);
    StopBtn->SetEnabled(false);
    for (vcl::TControl* c : std::initializer_list<vcl::TControl*> {LinLogBtn, SetFmin, SetFmax, SetAmpl,
                                                                   CheckBoxGain, CheckBoxPhase})
        c->SetEnabled(true);
}

void TForm1::requestAndDrive(Request r)
{
    // A Stop stays posted until the loop has honoured it.
    if (pending != Request::Stop)
        pending = r;
    if (!bInLoop)
        drive();
}

void TForm1::drive()
{
    bInLoop = true;
    while (pending != Request::None && !bCloseRequested) {
        const Request r = pending;
        pending = Request::None;
        bAbort = false;
        switch (r) {
        case Request::Run:
        case Request::Adjust:
            if (Sweep.bInitialised && hScp && hGen)
                PerformSweep(r == Request::Adjust);
            break;
        case Request::Stop:
            applyStop();
            break;
        case Request::None:
            break;
        }
    }
    bInLoop = false;
    bAbort = false;
    if (bCloseRequested) {
        // The loop has unwound: now the window may close and let go of the handles.
        Close();
    }
}

void TForm1::StartBtnClick(vcl::TObject*)
{
    bFirstTime = true;
    RecView->SetrGain(1.0);
    RecView->SetnPosition(0);
    RecView->SetnMax(static_cast<int>(dwSweepSize));
    StartBtn->SetDown(false);
    // Start is disabled while the loop runs; a click that arrives anyway is ignored.
    if (bInLoop || !hScp || !hGen)
        return;
    if (Sweep.bInitialised) {
        // The check reads the amplitude; the size of the sweep under way stays,
        // so that its current index stays below it.
        const uint32_t size = dwSweepSize;
        const bool passed = TesterSyntaxe();
        dwSweepSize = size;
        Bode.nIndiceFinal = static_cast<int>(size) - 1;
        if (!passed)
            return;
        SetAmpl->SetEnabled(false);
        Sweep.bStop = false;
        Sweep.bLinError = false;
        requestAndDrive(Request::Run);
        return;
    }
    if (!TesterSyntaxe())
        return;
    for (vcl::TControl* c : std::initializer_list<vcl::TControl*> {
             StartBtn, StopBtn, LinLogBtn, SetFmin, SetFmax, SetAmpl, CheckBoxGain, CheckBoxPhase})
        c->SetEnabled(false);
    PauseBtn->SetEnabled(true);
    Sweep.dwCurrentIndex = 0;
    Sweep.bLinError = false;
    InitSweep();
    Sweep.bInitialised = true;
    Sweep.bStop = false;
    setUpFrequencyAxes();
    const std::size_t n = sweepSize();
    std::fill_n(Bode.dLogGain.begin(), n, 0.0);
    std::fill_n(Bode.dLinGain.begin(), n, 0.0);
    std::fill_n(Bode.dRadPhase.begin(), n, 0.0);
    std::fill_n(Bode.dDegPhase.begin(), n, 0.0);
    bPointValid.fill(false);
    // Nothing measured yet: a save now writes no point line.
    Bode.nIndiceDerniereMesure = -1;
    requestAndDrive(Request::Run);
}

void TForm1::PauseBtnClick(vcl::TObject*)
{
    bFirstTime = true;
    RecView->SetrGain(1.0);
    RecView->SetnPosition(0);
    RecView->SetnMax(static_cast<int>(dwSweepSize));
    if (!Sweep.bInitialised) {
        PauseBtn->SetDown(false);
        return;
    }
    if (PauseBtn->Down()) {
        // Pause: the point in progress ends, then the current point is measured
        // once more with the amplitude in use. Clicks while that is posted add nothing.
        Sweep.bStop = true;
        SetAmpl->SetEnabled(true);
        StopBtn->SetEnabled(true);
        requestAndDrive(Request::Adjust);
        return;
    }
    // Resume checks no input: the sweep goes on with the plan, size and
    // amplitude it was started with, whatever the fields hold now.
    StopBtn->SetEnabled(false);
    SetAmpl->SetEnabled(false);
    Sweep.bStop = false;
    Sweep.bLinError = false;
    Sweep.bModeReglage = false;
    requestAndDrive(Request::Run);
}

void TForm1::StopBtnClick(vcl::TObject*)
{
    if (bInLoop) {
        bAbort = true;
        PauseBtn->SetEnabled(false);
        StopBtn->SetEnabled(false);
    }
    pending = Request::Stop;
    if (!bInLoop)
        drive();
}

void TForm1::LinearityRestart()
{
    if (!Sweep.bInitialised)
        return;
    if (Sweep.bLinErrorNotShown) {
        vcl::DialogService().MessageBox(
            "You can adjust the Amplitude or Offset of the generator before continuing the measurement",
            vcl::Application->Title(), vcl::MB_OK);
        Sweep.bLinErrorNotShown = false;
    }
    // The same as a pause: the current point is measured once more.
    PauseBtn->SetDown(true);
    SetAmpl->SetEnabled(true);
    Sweep.bStop = true;
    requestAndDrive(Request::Adjust);
}

void TForm1::LinearityContinue()
{
    if (!Sweep.bInitialised)
        return;
    Sweep.bLinError = false;
    Sweep.dwCurrentIndex = std::min(Sweep.dwCurrentIndex + 1, sweepSize());
    if (Sweep.dwCurrentIndex >= sweepSize()) {
        finishSweep();
        return;
    }
    Sweep.bStop = false;
    requestAndDrive(Request::Run);
}

void TForm1::LinearityAbort()
{
    StartBtn->SetDown(false);
    StopBtnClick(this);
}

void TForm1::CopyRefBtnClick(vcl::TObject*)
{
    const int last = Bode.nIndiceDerniereMesure;
    if (last > 0)
        UnwrapPhase(Bode.dDegPhase.data(), Bode.dRadPhase.data(), static_cast<std::size_t>(last) + 1);
}

void TForm1::UpdateReadouts(double f, double fs, bool valid)
{
    const auto& m = MessageStrings;
    ReadoutBar->SetReadoutString(display::riRecLen,
                                 m[msgReadoutGenerator]
                                     + FormatFrequency(f, m[msgUnitHz], m[msgUnitKHz], m[msgUnitMHz]));
    ReadoutBar->SetReadoutString(display::riSampleFreq,
                                 m[msgReadoutSampling]
                                     + FormatFrequency(fs, m[msgUnitHz], m[msgUnitKHz], m[msgUnitMHz]));
    const std::size_t idx = ClampIndex(Bode.nIndiceDerniereMesure, kPlanLength);
    if (!valid) {
        ReadoutBar->SetReadoutString(display::riTrigSource, m[msgReadoutGain]);
        ReadoutBar->SetReadoutString(display::riMath, m[msgReadoutPhase]);
        ReadoutBar->SetReadoutString(display::riAveraging, m[msgReadoutUin]);
        ReadoutBar->SetReadoutString(display::riMisc, m[msgReadoutUout]);
        return;
    }
    ReadoutBar->SetReadoutString(display::riTrigSource,
                                 bLogGain
                                     ? m[msgReadoutGain] + fixed(Bode.dLogGain[idx], 2) + " " + m[msgUnitDB]
                                     : m[msgReadoutGain] + fixed(Bode.dLinGain[idx], 2));
    ReadoutBar->SetReadoutString(
        display::riMath,
        bPhaseRad
            ? m[msgReadoutPhase] + fixed(Bode.dRadPhase[idx] / std::numbers::pi, 2) + " " + m[msgUnitPiRad]
            : m[msgReadoutPhase] + fixed(Bode.dDegPhase[idx], 2) + " " + m[msgUnitDegree]);
    ReadoutBar->SetReadoutString(display::riAveraging,
                                 m[msgReadoutUin] + fixed(LastPoint.max1 - LastPoint.min1, 4) + " "
                                     + m[msgUnitV]);
    ReadoutBar->SetReadoutString(
        display::riMisc, m[msgReadoutUout] + fixed(LastPoint.max2 - LastPoint.min2, 4) + " " + m[msgUnitV]);
}

void TForm1::SaveBtnClick(vcl::TObject*)
{
    Savebtn->SetDown(false);
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    SaveDialog1->SetInitialDir(ec ? std::string() : exe.parent_path().string());
    SaveDialog1->SetFilter("Comma Separated Values (*.csv)|*.csv");
    SaveDialog1->SetDefaultExt("csv");
    SaveDialog1->SetFileName("");
    // The question about an existing file is asked for the final name below.
    SaveDialog1->SetOptions(vcl::ofHideReadOnly);
    if (!SaveDialog1->Execute())
        return;
    const std::string name = CsvFileName(SaveDialog1->FileName());
    if (std::filesystem::exists(name, ec)) {
        const int answer
            = vcl::DialogService().MessageBox(name + " already exists.\nDo you want to replace it?",
                                              "Confirm Save As", vcl::MB_YESNO | vcl::MB_ICONWARNING);
        if (answer != vcl::IDYES)
            return;
    }
    std::string error;
    if (!WriteFileReplacing(name, BodeCsvText(Sweep, Bode, Bode.nIndiceDerniereMesure), error))
        vcl::DialogService().MessageBox(error, vcl::Application->Title(), vcl::MB_OK | vcl::MB_ICONERROR);
}

} // namespace quibrel
