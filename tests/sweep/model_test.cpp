// The sweep model without a window: it measures a plan over the simulated
// instrument and tells its views what happened, in order, through SweepViews.
#include "binding.h"
#include "detection.h"
#include "simmodel.h"
#include "sweepmodel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

using quibrel_sim::DeviceUnderTest;

// Turns each callback into a word in one list, so that a test can compare the order of events as
// well as their number.
class RecordingViews : public quibrel::SweepViews {
public:
    std::vector<std::string> calls;

    void RecordsTaken() override { calls.push_back("records"); }
    void PointTimedOut() override { calls.push_back("timed out"); }
    void PointStored(double, double, bool valid) override
    {
        calls.push_back(valid ? "stored" : "stored invalid");
    }
    void SweepEnded(quibrel::SweepEnd how) override
    {
        // The chain ends in "lost", which stands for whichever SweepEnd value is not named before
        // it.
        calls.push_back(how == quibrel::SweepEnd::Finished                ? "finished"
                            : how == quibrel::SweepEnd::Stopped           ? "stopped"
                            : how == quibrel::SweepEnd::TooManyPointsLost ? "too many points lost"
                                                                          : "lost");
    }
    void CloseHeldBack() override { calls.push_back("close"); }
};

class SweepModelTest : public ::testing::Test {
protected:
    // The order matters: the simulated instrument is listed first, then the library guard is made,
    // then the instrument is opened, and only then does the model get its handles and ranges.
    void SetUp() override
    {
        quibrel_sim::Reset();
        quibrel_sim::Instrument instrument;
        instrument.dut = {DeviceUnderTest::LowPass, 1000, 1.0, 0.0};
        quibrel_sim::SetInstruments({instrument});
        guard_ = std::make_unique<quibrel::LibraryGuard>();
        opened_ = quibrel::OpenInstrument(0);
        ASSERT_TRUE(opened_.handles.Open());
        model_ = std::make_unique<quibrel::SweepModel>(views_);
        model_->hScp = opened_.handles.hScp;
        model_->hGen = opened_.handles.hGen;
        model_->Sensitivities = opened_.ranges;
    }

    void TearDown() override
    {
        // The reverse of SetUp: the model goes before the handles it was given are closed, and the
        // guard goes last because closing still needs the library.
        model_.reset();
        quibrel::CloseInstrument(opened_.handles);
        guard_.reset();
    }

    RecordingViews views_;
    std::unique_ptr<quibrel::SweepModel> model_;

private:
    std::unique_ptr<quibrel::LibraryGuard> guard_;
    quibrel::OpenedInstrument opened_;
};

TEST_F(SweepModelTest, MeasuresThePlanAndShowsEveryPointAfterItsRecords)
{
    model_->Generator = {100, 10000, 1};
    model_->dwSweepSize = 5;
    model_->Begin(true);
    // Begin leaves -1, meaning no point measured yet; after five points the index of the last one
    // is 4.
    EXPECT_EQ(model_->Bode.nIndiceDerniereMesure, -1);
    model_->Run();

    EXPECT_FALSE(model_->SweepLoopRunning());
    EXPECT_FALSE(model_->Sweep.bInitialised);
    EXPECT_EQ(model_->Sweep.dwCurrentIndex, 5u);
    EXPECT_EQ(model_->Bode.nIndiceDerniereMesure, 4);
    for (std::size_t i = 0; i < 5; ++i) {
        // The response expected of a first-order low-pass with its corner at 1000 Hz, the one set
        // in SetUp. At 1000 Hz x is 1 and the gain -3.01 dB; at 10000 Hz x is 10 and the gain
        // -20.04 dB.
        const double x = model_->Sweep.dFrequency[i] / 1000;
        EXPECT_TRUE(model_->bPointValid[i]) << i;
        EXPECT_NEAR(model_->Bode.dLogGain[i], -10 * std::log10(1 + x * x), 0.1) << i;
    }
    // Each stored point follows at least one record of its own; the end comes last.
    ASSERT_FALSE(views_.calls.empty());
    EXPECT_EQ(views_.calls.back(), "finished");
    int stored = 0;
    std::string previous;
    for (const std::string& call : views_.calls) {
        // Only valid points match: one recorded as "stored invalid" is not counted and leaves the
        // total below 5.
        if (call == "stored") {
            ++stored;
            EXPECT_EQ(previous, "records");
        }
        previous = call;
    }
    EXPECT_EQ(stored, 5);
}

// Run has not been called yet, so there is no loop to notice the request: Stop itself must report
// the end and clear bInitialised.
TEST_F(SweepModelTest, StopOutsideTheLoopEndsTheSweepWithoutMeasuring)
{
    model_->Generator = {100, 10000, 1};
    model_->dwSweepSize = 5;
    model_->Begin(true);
    model_->Stop();
    EXPECT_EQ(views_.calls, std::vector<std::string> {"stopped"});
    EXPECT_FALSE(model_->Sweep.bInitialised);
    EXPECT_EQ(model_->Sweep.dwCurrentIndex, 0u);
    // Nothing runs once the sweep is stopped, and nothing waits to close.
    model_->Run();
    // Still the single "stopped": Run on an ended sweep neither measures nor reports a second end.
    EXPECT_EQ(views_.calls.size(), 1u);
    EXPECT_FALSE(model_->HoldBackClose());
}

} // namespace
