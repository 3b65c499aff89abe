// The sweep without its window: the records (request, plan, results, the last
// record of each channel, the open instrument), the engine that measures the
// plan point by point through the library, and the requests that drive it.
// The main form drives it from its buttons and shows it through SweepViews;
// the views read its records. GUI thread only.
//
// One loop, never entered twice: the loop pumps the message queue while it
// waits for the instrument, so Start, Pause, Stop and closing the window run
// while it is active. They only post a request; the driver honours it when
// the loop has come back (Pause and Resume after the point in progress, Stop
// and closing at once, without storing the unfinished point). Closing the
// window is held back while the loop runs and repeated once it has unwound, so
// the handles are closed only when no call to them can follow.
#pragma once

#include "datareadywait.h"
#include "inputcheck.h"
#include "pointcalc.h"
#include "sweeploss.h"
#include "sweeprecords.h"

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace quibrel {

// How a sweep ended: measured to its end, stopped by its user, cut short
// because the instrument was pulled out (its handles are of no use any more),
// or stopped because it lost more points than a sweep may (sweeploss.h).
enum class SweepEnd { Finished, Stopped, InstrumentLost, TooManyPointsLost };

// What a sweep shows while it runs; the main form implements it. Each call
// comes from inside the engine.
class SweepViews {
public:
    // A pass of the ranging loop has taken a record of both channels.
    virtual void RecordsTaken() = 0;
    // The point in progress timed out.
    virtual void PointTimedOut() = 0;
    // A point is stored (Bode.nIndiceDerniereMesure is its index), measured
    // at the generator frequency f with the sample rate fs.
    virtual void PointStored(double f, double fs, bool valid) = 0;
    // The sweep is over. After InstrumentLost the engine makes no further
    // call to the handles, so the views may close them.
    virtual void SweepEnded(SweepEnd how) = 0;
    // A close of the window was held back while the loop ran; it has unwound.
    virtual void CloseHeldBack() = 0;

protected:
    ~SweepViews() = default;
};

class SweepModel {
public:
    explicit SweepModel(SweepViews& views) : views_(views) { }
    SweepModel(const SweepModel&) = delete;
    SweepModel& operator=(const SweepModel&) = delete;

    // ---- records
    TGenerator Generator;
    TSweep Sweep;
    TBode Bode;
    DArray Ch1DataArray {}, Ch2DataArray {};
    // The sample rate the two records were taken at (0 before the first): the scope views draw
    // them at it, whatever the instrument answers (or fails to answer) later.
    double RecordSampleRate = 0.0;
    // The input ranges of channel 1 of the open instrument, volts, ascending.
    std::vector<double> Sensitivities;
    // The open instrument's handles (0: none).
    uint32_t hScp = 0, hGen = 0;
    uint32_t dwSweepSize = 1000;
    int lHorAxisLength = 100000;
    int lLinFreqOffest = 0;
    double dLinFreqGain = 1.0;
    bool bFirstTime = true;
    // The extremes and results of the last measured point (readouts).
    PointResult LastPoint;
    // Per point: false when no measurement could be stored (time-out, ranges
    // that did not settle); such points carry NAN, are not plotted and are left out of the file.
    std::array<bool, kPlanLength> bPointValid {};

    // The number of points in use: dwSweepSize inside the plan's limits.
    uint32_t PointCount() const;
    // True while the measurement loop runs; the buttons then only post requests.
    bool SweepLoopRunning() const { return bInLoop; }
    // The points the sweep has passed (those before dwCurrentIndex), measured or lost.
    PointTally Tally() const;
    // How the last sweep ended (Finished before the first).
    SweepEnd LastEnd() const { return lastEnd_; }
    // Test seam: called as each point's measurement begins (its sample rate not yet set), with
    // the point's index, so that a test can act at a known transfer of that point.
    std::function<void(uint32_t)> OnPointBegins;

    // ---- engine
    void InitSweep(bool logarithmic);
    // Measures from dwCurrentIndex on (bAdjust false) or the current point once
    // more (bAdjust true). Only the driver calls it, so it is never entered twice.
    void PerformSweep(bool bAdjust);
    bool HandleAutoRanging(uint8_t byCh);
    void DelayWithMessages(uint16_t ms);
    // The linear frequency axis of the plan: lLinFreqOffest and dLinFreqGain.
    void PlanLinearAxis();

    // ---- requests (the inputs are checked by the caller)
    // A new sweep: the plan of the request, point 0 next, results cleared.
    // False, with the records of the previous sweep as they were, when the
    // instrument has been pulled out (its plan would be the answers of a
    // missing instrument); the caller then ends it as lost.
    bool Begin(bool logarithmic);
    // True when the open instrument has been pulled out.
    bool InstrumentRemoved() const;
    // Runs the sweep on from dwCurrentIndex.
    void Run();
    // The point in progress ends, then the current point is measured once more.
    void Pause();
    void Resume();
    // The point in progress is dropped and the sweep ends.
    void Stop();
    // The current point is left as it is and the sweep runs on from the next.
    void SkipPoint();
    // True when closing the window has to wait for the loop to unwind; the
    // close is repeated then through SweepViews::CloseHeldBack.
    bool HoldBackClose();

private:
    enum class Request { None, Run, Adjust, Stop };
    void post(Request r);
    void drive();
    void applyStop();
    // The generator on frequency f, playing: what a sweep's start (and a pause's resume) does.
    // False when the generator did not take the frequency (the library's status says so).
    bool setUpGenerator(double f);
    bool setFrequency(double f);
    void finishSweep();
    // Ends the sweep that lost more points than it may.
    void giveUp();
    void ended(SweepEnd how);
    // Ends the sweep at point idx of n: that point and those after it stay unmeasured.
    // True once the instrument is known removed, waiting for its notice at most ms.
    bool removedWithin(uint32_t ms);
    void loseInstrument(uint32_t idx, uint32_t n);
    void storePoint(uint32_t idx, bool valid);

    SweepViews& views_;
    // Watched while PerformSweep runs: its poll waits on it between turns.
    DataReadyWait dataReady_;
    bool bInLoop = false;
    bool bAbort = false;
    bool bCloseRequested = false;
    Request pending = Request::None;
    SweepEnd lastEnd_ = SweepEnd::Finished;
};

} // namespace quibrel
