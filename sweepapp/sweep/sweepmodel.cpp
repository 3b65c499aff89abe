#include "sweepmodel.h"

#include "sweepplan.h"

#include "global.h"
#include "libmorvakhw.h"

#include "vcl/forms.h"
#include "vcl/winapi.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <utility>

namespace quibrel {

namespace {

constexpr uint32_t kGeneratorNewPeriod = 0x200002;

// The longest wait between two turns of the data-ready poll when no event comes: the messages
// (Pause, Stop, the window) are pumped at least this often.
constexpr vcl::DWORD kPollWaitMs = 10;
// How long a sweep about to give up waits for the notice of an instrument that went meanwhile.
constexpr vcl::DWORD kRemovalNoticeMs = 2000;

// The oscilloscope's events wake the poll while PerformSweep runs, and only then.
class WatchScope {
public:
    WatchScope(DataReadyWait& wait, uint32_t scope) : wait_(wait) { wait_.Watch(scope); }
    ~WatchScope() { wait_.Unwatch(); }
    WatchScope(const WatchScope&) = delete;
    WatchScope& operator=(const WatchScope&) = delete;

private:
    DataReadyWait& wait_;
};

} // namespace

uint32_t SweepModel::PointCount() const
{
    return std::clamp(dwSweepSize, kMinSweepSize, kMaxSweepSize);
}

PointTally SweepModel::Tally() const
{
    PointTally tally;
    const uint32_t passed = std::min(Sweep.dwCurrentIndex, PointCount());
    for (uint32_t i = 0; i < passed; ++i)
        ++(bPointValid[i] ? tally.measured : tally.lost);
    return tally;
}

void SweepModel::ended(SweepEnd how)
{
    lastEnd_ = how;
    views_.SweepEnded(how);
}

void SweepModel::DelayWithMessages(uint16_t ms)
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

void SweepModel::InitSweep(bool logarithmic)
{
    morvak_hw_generator_set_signal_type(hGen, 1);
    morvak_hw_generator_set_symmetry(hGen, 0.5);
    morvak_hw_oscilloscope_set_record_length(hScp, kRecordSamples);
    morvak_hw_oscilloscope_set_pre_sample_ratio(hScp, 0.0);
    for (uint16_t ch = 0; ch < 2; ++ch) {
        morvak_hw_oscilloscope_channel_set_enabled(hScp, ch, true);
        morvak_hw_oscilloscope_channel_set_auto_ranging(hScp, ch, false);
    }
    const uint32_t n = PointCount();
    Bode.nIndiceFinal = static_cast<int>(n) - 1;
    const double range = StartingRange(Sensitivities, Generator.dAmplitude);
    for (uint16_t ch = 0; ch < 2; ++ch)
        morvak_hw_oscilloscope_channel_set_range(hScp, ch, range);
    Bode.dSens = {range, range};
    for (uint16_t ch = 0; ch < 2; ++ch)
        morvak_hw_oscilloscope_channel_set_coupling(hScp, ch, 1);
    const uint32_t gen = hGen;
    PlanFrequencies(Sweep.dFrequency, n, Generator.dFmin, Generator.dFmax, logarithmic,
                    [gen](double f) { return morvak_hw_generator_verify_frequency(gen, f); });
    const uint16_t input = morvak_hw_device_trigger_get_input_index_by_id(hScp, kGeneratorNewPeriod);
    if (input != MORVAK_HW_TRIGGERIO_INDEX_INVALID)
        morvak_hw_device_trigger_input_set_enabled(hScp, input, true);
    for (uint16_t ch = 0; ch < 2; ++ch)
        morvak_hw_oscilloscope_channel_trigger_set_enabled(hScp, ch, false);
    morvak_hw_oscilloscope_trigger_set_timeout(hScp, -1.0);
}

void SweepModel::PlanLinearAxis()
{
    const double lo = Sweep.dFrequency[0];
    const double hi = Sweep.dFrequency[PointCount() - 1];
    lLinFreqOffest = hi > 0 ? static_cast<int>(display::Round32(lo / hi * lHorAxisLength)) : 0;
    // Equal ends (Fmin = Fmax, or ends the generator makes one frequency) leave
    // no width between them, and the gain would divide by zero: the axis then
    // shows 0 .. Fmax, the one frequency at its right edge.
    if (lLinFreqOffest >= lHorAxisLength)
        lLinFreqOffest = 0;
    dLinFreqGain = static_cast<double>(lHorAxisLength) / (lHorAxisLength - lLinFreqOffest);
}

bool SweepModel::HandleAutoRanging(uint8_t byCh)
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

void SweepModel::storePoint(uint32_t idx, bool valid)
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

void SweepModel::PerformSweep(bool bAdjust)
{
    const uint32_t n = PointCount();
    auto plan = [this, n](uint32_t i) { return Sweep.dFrequency[std::min(i, n - 1)]; };
    const WatchScope watch(dataReady_, hScp);
    // Set after a point that timed out or a frequency the generator did not take: the next point
    // sets the generator up again first.
    bool generatorAgain = !setUpGenerator(plan(Sweep.dwCurrentIndex));
    // Each pass of the ranging loop may change each channel's range by one
    // decision; more passes than twice the ranges means they do not settle.
    const std::size_t maxPasses = 2 * std::max<std::size_t>(1, Sensitivities.size());

    for (;;) {
        if (bAbort)
            return;
        const uint32_t idx = std::min(Sweep.dwCurrentIndex, n - 1);
        const double f = plan(idx);
        if (OnPointBegins)
            OnPointBegins(idx);
        // A point that timed out may have lost the generator (a failed transfer of its frequency
        // change can leave the instrument not playing what the library believes): the next point
        // sets it up as a sweep's start does, as a pause and resume would, so that one failure
        // costs its point and not every point after it.
        // A generator that did not take the point's frequency would have the point measured at
        // another one and stored as this one's: the point is lost instead.
        bool onFrequency = true;
        if (std::exchange(generatorAgain, false)) {
            onFrequency = setUpGenerator(f);
            generatorAgain = !onFrequency;
            if (bAbort)
                return;
        }
        Sweep.bLinError = false;
        morvak_hw_oscilloscope_set_sample_rate(hScp, 1000 * f);
        const double fs = morvak_hw_oscilloscope_get_sample_rate(hScp);
        bool valid = false;
        for (std::size_t pass = 0; onFrequency;) {
            morvak_hw_oscilloscope_start(hScp);
            const vcl::DWORD t0 = vcl::GetTickCount();
            const uint32_t timeout = PointTimeoutMs(f, fs);
            bool ready = false;
            for (;;) {
                vcl::Application->ProcessMessages();
                if (bAbort)
                    return;
                // Taken before the question, so that an event between the answer and the wait
                // ends the wait.
                const uint64_t mark = dataReady_.Mark();
                if (morvak_hw_oscilloscope_is_data_ready(hScp)) {
                    ready = true;
                    break;
                }
                // A measurement the library has ended without data (its start refused, or the
                // instrument aborted it after a failed transfer) brings none: the point times out
                // now rather than at its time-out. (Data ready and the end of the run change
                // together, so the question after the loop still finds data that came meanwhile.)
                if (!morvak_hw_oscilloscope_is_running(hScp))
                    break;
                const vcl::DWORD elapsed = vcl::GetTickCount() - t0;
                if (elapsed > timeout || dataReady_.Removed())
                    break;
                dataReady_.WaitFrom(mark, std::min(kPollWaitMs, timeout - elapsed + 1));
            }
            if (!ready)
                ready = morvak_hw_oscilloscope_is_data_ready(hScp);
            if (!ready) {
                // A pulled-out instrument never answers again: the sweep ends
                // here instead of timing out on every point that is left.
                if (InstrumentRemoved()) {
                    loseInstrument(idx, n);
                    return;
                }
                // A measurement that never became ready (its trigger or its data ready lost,
                // a transfer of it failed) still runs in the library, which refuses every start
                // while it runs: ended here, it costs this point alone.
                morvak_hw_oscilloscope_stop(hScp);
                views_.PointTimedOut();
                generatorAgain = true;
                break;
            }
            // Only a record that came whole is this pass's: a read that failed leaves the
            // arrays as they were (the record before, of another point and frequency) or filled
            // in part, and a point computed from them would be wrong data stored as right. The
            // point is lost instead, as one that timed out.
            if (morvak_hw_oscilloscope_get_data_2ch(hScp, Ch1DataArray.data(), Ch2DataArray.data(), 0,
                                                    kRecordSamples)
                != kRecordSamples)
                break;
            RecordSampleRate = fs;
            const bool changed1 = HandleAutoRanging(1);
            const bool changed2 = HandleAutoRanging(2);
            morvak_hw_oscilloscope_channel_get_range(hScp, 0);
            morvak_hw_oscilloscope_channel_get_range(hScp, 1);
            views_.RecordsTaken();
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
        if (!bAdjust && !setFrequency(plan(idx + 1)))
            generatorAgain = true;
        storePoint(idx, valid);
        Bode.dSens = {r1, r2};
        Bode.nIndiceDerniereMesure = static_cast<int>(idx);
        views_.PointStored(f, fs, valid);
        if (!bAdjust)
            Sweep.dwCurrentIndex = idx + 1;
        if (!bAdjust && TooManyPointsLost(Tally())) {
            // Points lost one after another may be the instrument going: its removal notice can
            // come after the points' failures (a served instrument's crosses the network), and a
            // removal is what the user must be told.
            if (removedWithin(kRemovalNoticeMs)) {
                loseInstrument(idx, n);
                return;
            }
            if (bAbort)
                return;
            giveUp();
            return;
        }
        if (Sweep.dwCurrentIndex >= n) {
            finishSweep();
            return;
        }
        // An adjusting measurement is one point, whatever happens meanwhile.
        if (bAdjust || Sweep.bStop)
            return;
    }
}

bool SweepModel::setFrequency(double f)
{
    morvak_hw_generator_set_frequency(hGen, f);
    return morvak_hw_get_last_status() >= MORVAK_HW_STATUS_SUCCESS;
}

bool SweepModel::setUpGenerator(double f)
{
    // The instrument sees the calls in the order the program has always made
    // them: the frequency set again after the start and the two range reads
    // after the auto-ranging have no result used, and are kept on purpose.
    morvak_hw_generator_set_frequency(hGen, f);
    morvak_hw_generator_set_amplitude(hGen, Generator.dAmplitude);
    morvak_hw_generator_set_offset(hGen, 0.0);
    morvak_hw_generator_set_output_enable(hGen, true);
    morvak_hw_generator_start(hGen);
    const bool onFrequency = setFrequency(f);
    DelayWithMessages(kGeneratorSettleMs);
    return onFrequency;
}

void SweepModel::finishSweep()
{
    Sweep.bStop = true;
    Sweep.bInitialised = false;
    if (pending == Request::Run || pending == Request::Adjust)
        pending = Request::None;
    ended(SweepEnd::Finished);
}

void SweepModel::giveUp()
{
    // As at the end of a sweep: the points measured stay, to be looked at and saved.
    Sweep.bStop = true;
    Sweep.bInitialised = false;
    Sweep.bModeReglage = false;
    if (pending == Request::Run || pending == Request::Adjust)
        pending = Request::None;
    ended(SweepEnd::TooManyPointsLost);
}

bool SweepModel::removedWithin(uint32_t ms)
{
    const vcl::DWORD t0 = vcl::GetTickCount();
    for (;;) {
        // Taken before the question, so that a notice between the answer and the wait ends it.
        const uint64_t mark = dataReady_.Mark();
        if (InstrumentRemoved())
            return true;
        const vcl::DWORD elapsed = vcl::GetTickCount() - t0;
        if (elapsed >= ms || bAbort)
            return false;
        vcl::Application->ProcessMessages();
        dataReady_.WaitFrom(mark, std::min(kPollWaitMs, ms - elapsed));
    }
}

bool SweepModel::InstrumentRemoved() const
{
    // The library may mark the objects removed or let go of their handles
    // altogether; a handle that names no object any more has no interfaces.
    auto gone = [](uint32_t h) {
        return morvak_hw_object_is_removed(h) || morvak_hw_object_get_interfaces(h) == 0;
    };
    return gone(hScp) || gone(hGen);
}

void SweepModel::loseInstrument(uint32_t idx, uint32_t n)
{
    // Nothing is measured from this point on: the plot leaves these points
    // out instead of carrying the last record or the zeros of the start on.
    // A point measured already (the adjusting measurement of a pause, before
    // the Resume that found the instrument gone) keeps its measurement.
    for (uint32_t i = idx; i < n; ++i) {
        if (bPointValid[i])
            continue;
        Bode.dLogGain[i] = Bode.dLinGain[i] = kNaN;
        Bode.dRadPhase[i] = Bode.dDegPhase[i] = kNaN;
    }
    LastPoint = PointResult {};
    // The views let go of the handles: no event may reach the wait through them afterwards.
    dataReady_.Unwatch();
    Sweep.bStop = true;
    Sweep.bInitialised = false;
    Sweep.bModeReglage = false;
    // A Pause, Resume or Stop posted meanwhile has nothing left to act on.
    pending = Request::None;
    ended(SweepEnd::InstrumentLost);
}

void SweepModel::applyStop()
{
    bFirstTime = true;
    Sweep.bModeReglage = false;
    Sweep.bInitialised = false;
    Sweep.bStop = true;
    ended(SweepEnd::Stopped);
}

void SweepModel::post(Request r)
{
    // A Stop stays posted until the loop has honoured it.
    if (pending != Request::Stop)
        pending = r;
    if (!bInLoop)
        drive();
}

void SweepModel::drive()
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
    // The loop has unwound: now the window may close and let go of the handles.
    if (bCloseRequested)
        views_.CloseHeldBack();
}

bool SweepModel::Begin(bool logarithmic)
{
    if (InstrumentRemoved())
        return false;
    // The plan as it stands, in case the instrument goes while the new one is made.
    const std::vector<double> plan(Sweep.dFrequency.begin(), Sweep.dFrequency.end());
    const int finalIndex = Bode.nIndiceFinal;
    const std::array<double, 2> sens = Bode.dSens;
    InitSweep(logarithmic);
    if (InstrumentRemoved()) {
        std::copy(plan.begin(), plan.end(), Sweep.dFrequency.begin());
        Bode.nIndiceFinal = finalIndex;
        Bode.dSens = sens;
        return false;
    }
    Sweep.dwCurrentIndex = 0;
    Sweep.bLinError = false;
    Sweep.bInitialised = true;
    Sweep.bStop = false;
    const std::size_t n = PointCount();
    std::fill_n(Bode.dLogGain.begin(), n, 0.0);
    std::fill_n(Bode.dLinGain.begin(), n, 0.0);
    std::fill_n(Bode.dRadPhase.begin(), n, 0.0);
    std::fill_n(Bode.dDegPhase.begin(), n, 0.0);
    bPointValid.fill(false);
    // Nothing measured yet: a save now writes no point line.
    Bode.nIndiceDerniereMesure = -1;
    return true;
}

void SweepModel::Run()
{
    Sweep.bStop = false;
    Sweep.bLinError = false;
    post(Request::Run);
}

void SweepModel::Pause()
{
    Sweep.bStop = true;
    post(Request::Adjust);
}

void SweepModel::Resume()
{
    Sweep.bModeReglage = false;
    Run();
}

void SweepModel::Stop()
{
    if (bInLoop)
        bAbort = true;
    pending = Request::Stop;
    if (!bInLoop)
        drive();
}

void SweepModel::SkipPoint()
{
    Sweep.bLinError = false;
    Sweep.dwCurrentIndex = std::min(Sweep.dwCurrentIndex + 1, PointCount());
    if (Sweep.dwCurrentIndex >= PointCount()) {
        finishSweep();
        return;
    }
    Sweep.bStop = false;
    post(Request::Run);
}

bool SweepModel::HoldBackClose()
{
    if (bInLoop) {
        // The loop stops first; the window closes once it has unwound.
        bCloseRequested = true;
        bAbort = true;
        return true;
    }
    bCloseRequested = false;
    return false;
}

} // namespace quibrel
