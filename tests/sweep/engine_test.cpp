// The sweep engine against the simulated instrument: a whole sweep over a
// known network, auto-ranging, time-outs, distortion, Pause / Resume / Stop
// and closing the window while the loop runs.
#include "binding.h"
#include "csvfile.h"
#include "forms.h"
#include "langdef.h"
#include "simmodel.h"
#include "test_clocks.h"
#include "test_region.h"
#include "update_counter.h"

#include "vcl/dialogs.h"
#include "vcl/sysutils.h"
#include "vcl/winapi.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QImage>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <numbers>
#include <optional>

namespace {

using quibrel::Form1;
using quibrel_sim::DeviceUnderTest;
using quibrel_sim::Instrument;

using sweeptest::StepClock;

Instrument lowPass(double corner)
{
    Instrument in;
    in.dut = {DeviceUnderTest::LowPass, corner, 1.0, 0.0};
    return in;
}

class Engine : public ::testing::Test {
protected:
    void SetUp() override
    {
        quibrel_sim::Reset();
        vcl::SetDialogService(&dialogs_);
    }

    void TearDown() override
    {
        poll_.stop();
        delete Form1;
        guard_.reset();
        vcl::SetRegion(nullptr);
        vcl::SetClock(nullptr);
        vcl::SetDialogService(nullptr);
    }

    void create(const Instrument& instrument, bool steppedClock = true)
    {
        if (steppedClock)
            vcl::SetClock(&clock_);
        quibrel_sim::SetInstruments({instrument});
        guard_.emplace();
        Form1 = new quibrel::TForm1(vcl::Application);
        Form1->DoCreate();
        Form1->Show();
        Form1->FormActivate(Form1);
        ASSERT_NE(Form1->Model.hScp, 0u);
    }

    void inputs(const char* fmin, const char* fmax, const char* amplitude, const char* points, bool log)
    {
        Form1->SetFmin->SetText(fmin);
        Form1->SetFmax->SetText(fmax);
        Form1->SetAmpl->SetText(amplitude);
        Form1->SetSweepSize->SetText(points);
        Form1->LinLogBtn->SetDown(log);
    }

    // Runs `action` with the index of the point being measured, on every turn
    // of the loop's message pump.
    void onPoll(std::function<void(uint32_t)> action)
    {
        pollAction_ = std::move(action);
        poll_.setInterval(0);
        QObject::connect(&poll_, &QTimer::timeout, [this] {
            if (Form1 && pollAction_)
                pollAction_(Form1->Model.Sweep.dwCurrentIndex);
        });
        poll_.start();
    }

    static void click(vcl::TSpeedButton* b, bool down)
    {
        b->SetDown(down);
        b->Click();
    }

    uint32_t serial() const { return 10001; }
    void change(const std::function<void(Instrument&)>& edit)
    {
        edit(model);
        quibrel_sim::ChangeInstrument(serial(), model);
        // A time-out or a failed read is used up, not kept for the next change.
        model.timeouts = 0;
        model.failedReads = 0;
    }

    std::string status() const { return Form1->StatusBar1->Panels()->Items(0)->Text(); }
    std::vector<std::string> messages() const { return dialogs_.MessageTexts(); }

    Instrument model;

private:
    StepClock clock_ {0xFFFFF000u}; // wraps during the sweep
    vcl::TTestDialogResponder dialogs_;
    std::optional<quibrel::LibraryGuard> guard_;
    QTimer poll_;
    std::function<void(uint32_t)> pollAction_;
};

TEST_F(Engine, LogSweepOfRcLowPassMatchesTheAnalyticResponse)
{
    model = lowPass(1000);
    create(model);
    inputs("10", "100000", "1", "100", true);
    quibrel_sim::ClearCallLog();
    Form1->StartBtn->Click();

    ASSERT_EQ(Form1->Model.Sweep.dwCurrentIndex, 100u);
    EXPECT_EQ(Form1->Model.Bode.nIndiceDerniereMesure, 99);
    for (int i = 0; i < 100; ++i) {
        const double f = Form1->Model.Sweep.dFrequency[static_cast<std::size_t>(i)];
        const double x = f / 1000;
        SCOPED_TRACE(f);
        EXPECT_NEAR(Form1->Model.Bode.dLogGain[static_cast<std::size_t>(i)], -10 * std::log10(1 + x * x),
                    0.1);
        EXPECT_NEAR(Form1->Model.Bode.dDegPhase[static_cast<std::size_t>(i)],
                    -std::atan(x) * 180 / std::numbers::pi, 1.0);
        EXPECT_TRUE(Form1->Model.bPointValid[static_cast<std::size_t>(i)]);
    }
    EXPECT_NEAR(Form1->Model.Sweep.dFrequency[0], 10, 1e-9);
    EXPECT_NEAR(Form1->Model.Sweep.dFrequency[99], 100000, 1e-6);
    EXPECT_EQ(Form1->Model.Sweep.dFrequency[quibrel::kPlanLength - 1], Form1->Model.Sweep.dFrequency[99]);

    EXPECT_EQ(status(), "Sweep ready");
    EXPECT_TRUE(Form1->StartBtn->Enabled());
    EXPECT_FALSE(Form1->PauseBtn->Enabled());
    EXPECT_FALSE(Form1->StopBtn->Enabled());
    for (vcl::TControl* c :
         std::initializer_list<vcl::TControl*> {Form1->LinLogBtn, Form1->SetFmin, Form1->SetFmax,
                                                Form1->SetAmpl, Form1->CheckBoxGain, Form1->CheckBoxPhase})
        EXPECT_TRUE(c->Enabled()) << c->Name();
    EXPECT_FALSE(Form1->ReadoutBar->TrigLed->bLedOn());
    EXPECT_FALSE(Form1->Model.SweepLoopRunning());

    // The last point: 100 kHz, gain -40 dB, phase close to -pi/2.
    auto readout = [](display::TReadoutIndex i) { return Form1->ReadoutBar->GetReadoutString(i); };
    EXPECT_EQ(readout(display::riRecLen), "Generator frequency: 100.000 kHz");
    EXPECT_EQ(readout(display::riSampleFreq), "Sampling frequency: 100.000 MHz");
    EXPECT_EQ(readout(display::riTrigSource).substr(0, 10), "Gain: -40.");
    EXPECT_EQ(readout(display::riMath), "Phase: -0.50 pi rad");
    // Peak-to-peak voltages with four decimals: 2 V in, 1 % of it out.
    auto volts = [&](display::TReadoutIndex i, const char* label) {
        const std::string text = readout(i);
        EXPECT_EQ(text.rfind(label, 0), 0u) << text;
        EXPECT_EQ(text.substr(text.size() - 2), " V");
        EXPECT_EQ(text.size() - text.find('.'), 7u) << text; // ".dddd V"
        return std::stod(text.substr(std::string(label).size()));
    };
    EXPECT_NEAR(volts(display::riAveraging, "Uin: "), 2.0, 2e-3);
    EXPECT_NEAR(volts(display::riMisc, "Uout: "), 0.02, 1e-3);

    // One point as the loop measures it once the ranges have settled.
    const std::vector<std::string> names = quibrel_sim::CallNames();
    const std::vector<std::string> point {
        "morvak_hw_oscilloscope_set_sample_rate",
        "morvak_hw_oscilloscope_get_sample_rate",
        "morvak_hw_oscilloscope_start",
        "morvak_hw_oscilloscope_is_data_ready",
        "morvak_hw_oscilloscope_get_data_2ch",
        "morvak_hw_oscilloscope_channel_get_range",
        "morvak_hw_oscilloscope_channel_get_range",
        "morvak_hw_oscilloscope_channel_get_range",
        "morvak_hw_oscilloscope_channel_get_range",
        "morvak_hw_oscilloscope_channel_get_range",
        "morvak_hw_oscilloscope_channel_get_range",
        "morvak_hw_generator_set_frequency",
    };
    EXPECT_NE(std::search(names.begin(), names.end(), point.begin(), point.end()), names.end());
    // The next point's frequency is set while this one is computed; after the
    // last point the generator stays on the last frequency.
    const std::vector<std::string> log = quibrel_sim::CallLog();
    const auto lastSet = std::find_if(log.rbegin(), log.rend(), [](const std::string& s) {
        return s.rfind("morvak_hw_generator_set_frequency", 0) == 0;
    });
    ASSERT_NE(lastSet, log.rend());
    EXPECT_EQ(*lastSet, "morvak_hw_generator_set_frequency(4,100000)");
}

struct RangingCase {
    const char* name;
    double gain;        // flat gain of the network
    double outputRange; // where channel 2 settles
};

class AutoRanging : public Engine, public ::testing::WithParamInterface<RangingCase> { };

// The sweep starts both channels on the 2 V range (amplitude 1 V): a strongly
// attenuated output steps down, a clipped one steps up, and only records taken
// on settled ranges become gains.
TEST_P(AutoRanging, ChannelTwoSettlesAndTheGainIsTheNetworks)
{
    model = Instrument {};
    model.dut = {DeviceUnderTest::Through, 1000, GetParam().gain, 0.0};
    create(model);
    inputs("1000", "2000", "1", "100", true);
    Form1->StartBtn->Click();
    ASSERT_EQ(Form1->Model.Sweep.dwCurrentIndex, 100u);
    EXPECT_EQ(Form1->Model.Bode.dSens[0], 2.0);
    EXPECT_EQ(Form1->Model.Bode.dSens[1], GetParam().outputRange);
    for (std::size_t i = 0; i < 100; ++i)
        ASSERT_NEAR(Form1->Model.Bode.dLinGain[i], GetParam().gain, GetParam().gain * 0.01) << i;
}

INSTANTIATE_TEST_SUITE_P(Outputs, AutoRanging,
                         ::testing::Values(RangingCase {"attenuated", 0.01, 0.2},
                                           RangingCase {"clipped", 5.0, 8.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Engine, TimedOutPointIsInvalidAndDistortionLightsTheLedForItsPointOnly)
{
    model = Instrument {};
    create(model);
    inputs("1000", "10000", "1", "100", true);
    std::map<uint32_t, bool> led; // per measured point
    onPoll([&](uint32_t idx) {
        if (idx > 0)
            led[idx - 1] = Form1->ReadoutBar->TrigLed->bLedOn();
        // The simulator measures when a measurement starts: what is set while
        // point k - 1 is polled applies to point k.
        if (idx == 19)
            change([](Instrument& m) { m.timeouts = 1; });
        // A third harmonic against the fundamental peaks the wave: not a sine.
        if (idx == 39)
            change([](Instrument& m) { m.distortion = -0.3; });
        if (idx == 40)
            change([](Instrument& m) { m.distortion = 0.0; });
    });
    Form1->StartBtn->Click();
    ASSERT_EQ(Form1->Model.Sweep.dwCurrentIndex, 100u);

    EXPECT_FALSE(Form1->Model.bPointValid[20]);
    EXPECT_TRUE(std::isnan(Form1->Model.Bode.dLogGain[20]));
    EXPECT_TRUE(std::isnan(Form1->Model.Bode.dDegPhase[20]));
    EXPECT_TRUE(Form1->Model.bPointValid[19]);
    EXPECT_TRUE(Form1->Model.bPointValid[21]);
    EXPECT_NEAR(Form1->Model.Bode.dLinGain[21], 1.0, 0.01);
    for (const auto& [idx, on] : led)
        EXPECT_EQ(on, idx == 40) << idx;
    EXPECT_TRUE(led.count(40));
    // The time-out was shown; at the end the sweep says it is ready, and how many points it stored.
    EXPECT_EQ(status(), "Sweep ready: 99 of 100 points stored");
}

// A measurement that never completes (its trigger, its data ready or a transfer of it lost) runs
// on in the library, which refuses every start meanwhile: the sweep ends it and measures on, so
// that it costs its own point alone.
TEST_F(Engine, ALostMeasurementCostsItsPointAlone)
{
    model = Instrument {};
    create(model);
    inputs("1000", "10000", "1", "60", true);
    onPoll([&](uint32_t idx) {
        if (idx == 29)
            change([](Instrument& m) { m.timeouts = 1; });
    });
    quibrel_sim::ClearCallLog();
    Form1->StartBtn->Click();
    ASSERT_EQ(Form1->Model.Sweep.dwCurrentIndex, 60u);
    std::vector<uint32_t> lost;
    for (uint32_t i = 0; i < 60; ++i)
        if (!Form1->Model.bPointValid[i])
            lost.push_back(i);
    EXPECT_EQ(lost, std::vector<uint32_t> {30});
    const std::vector<std::string> log = quibrel_sim::CallLog();
    EXPECT_EQ(std::count_if(
                  log.begin(), log.end(),
                  [](const std::string& call) { return call.starts_with("morvak_hw_oscilloscope_stop("); }),
              1);
    // The point after it sets the generator up again, as the sweep's start did (a failed transfer
    // of the frequency change may have left it silent), so the sweep goes on without a pause.
    EXPECT_EQ(
        std::count_if(log.begin(), log.end(),
                      [](const std::string& call) { return call.starts_with("morvak_hw_generator_start("); }),
        2);
    EXPECT_EQ(status(), "Sweep ready: 59 of 60 points stored");
}

// A read whose transfer failed delivers nothing: the point it belonged to is lost, never computed
// from the records the read left as they were (the previous point's, measured at its frequency).
TEST_F(Engine, APointWhoseReadFailedIsLostNotTakenFromTheRecordBefore)
{
    model = lowPass(1000);
    create(model);
    inputs("100", "10000", "1", "40", true);
    bool armed = false;
    onPoll([&](uint32_t idx) {
        if (idx == 20 && !armed) {
            armed = true;
            change([](Instrument& m) { m.failedReads = 1; });
        }
    });
    Form1->StartBtn->Click();
    ASSERT_EQ(Form1->Model.Sweep.dwCurrentIndex, 40u);
    for (uint32_t i = 0; i < 40; ++i) {
        const double x = Form1->Model.Sweep.dFrequency[i] / 1000;
        SCOPED_TRACE(i);
        EXPECT_EQ(Form1->Model.bPointValid[i], i != 20);
        if (i == 20) {
            EXPECT_TRUE(std::isnan(Form1->Model.Bode.dDegPhase[i]));
            continue;
        }
        EXPECT_NEAR(Form1->Model.Bode.dDegPhase[i], -std::atan(x) * 180 / std::numbers::pi, 1.0);
        EXPECT_NEAR(Form1->Model.Bode.dLogGain[i], -10 * std::log10(1 + x * x), 0.1);
    }
    EXPECT_EQ(status(), "Sweep ready: 39 of 40 points stored");
}

// A sweep that loses more points than a sweep may (three in a row here) stops at the third and
// says why, in both languages, with the points it stored; those stay, and Start is offered again.
TEST_F(Engine, ASweepThatLosesMoreThanItMayStopsAndSaysWhy)
{
    const std::pair<int, const char*> languages[] {
        {1,
         "Sweep stopped: 3 points not measured, more than the 2 a sweep may lose; 11 of 100 points stored"},
        {31,
         "Sweep gestopt: 3 punten niet gemeten, meer dan de 2 die een sweep mag verliezen; 11 van 100 punten "
         "opgeslagen"}};
    for (const auto& [country, text] : languages) {
        SCOPED_TRACE(text);
        sweeptest::Region region(country);
        vcl::SetRegion(&region);
        model = lowPass(1000);
        create(model);
        inputs("100", "10000", "1", "100", true);
        bool lost = false;
        onPoll([&lost, this](uint32_t idx) {
            if (idx == 10 && !lost) {
                lost = true;
                change([](Instrument& m) { m.timeouts = 3; });
            }
        });
        Form1->StartBtn->Click();

        EXPECT_FALSE(Form1->Model.SweepLoopRunning());
        EXPECT_FALSE(Form1->Model.Sweep.bInitialised);
        EXPECT_EQ(Form1->Model.Sweep.dwCurrentIndex, 14u);
        EXPECT_EQ(status(), text);
        EXPECT_TRUE(Form1->StartBtn->Enabled());
        EXPECT_FALSE(Form1->PauseBtn->Enabled());
        for (uint32_t i = 0; i < 14; ++i)
            EXPECT_EQ(Form1->Model.bPointValid[i], i < 11) << i;
        vcl::SetRegion(nullptr);
        delete Form1;
        Form1 = nullptr;
    }
}

TEST_F(Engine, TimeOutShowsInTheStatusBar)
{
    model = Instrument {};
    create(model);
    inputs("1000", "10000", "1", "100", true);
    std::string shown;
    onPoll([&](uint32_t idx) {
        if (idx == 4)
            change([](Instrument& m) { m.timeouts = 1; });
        if (idx == 6 && shown.empty())
            shown = status();
    });
    Form1->StartBtn->Click();
    EXPECT_EQ(shown, "Timed out...");
}

using sweeptest::Region;

// The instrument pulled out during a sweep, in both languages: the sweep ends at once with the
// removal in the status bar, the points it did not measure are gaps, and the form offers the
// search, which binds the instrument again once it is back for a whole second sweep.
TEST_F(Engine, PulledOutInstrumentEndsTheSweepAndIsBoundAgainAfterASearch)
{
    const std::pair<int, const char*> languages[] {{1, "Instrument removed"}, {31, "Instrument verwijderd"}};
    bool pulled = false; // outlives the poll action of each round
    for (const auto& [country, text] : languages) {
        SCOPED_TRACE(text);
        pulled = false;
        Region region(country);
        vcl::SetRegion(&region);
        model = lowPass(1000);
        create(model);
        inputs("100", "10000", "1", "100", true);
        onPoll([&pulled, this](uint32_t idx) {
            if (idx == 5 && !pulled) {
                pulled = true;
                change([](Instrument& m) { m.removed = true; });
            }
        });
        Form1->StartBtn->Click();

        EXPECT_FALSE(Form1->Model.SweepLoopRunning());
        EXPECT_FALSE(Form1->Model.Sweep.bInitialised);
        EXPECT_LE(Form1->Model.Sweep.dwCurrentIndex, 7u);
        EXPECT_EQ(status(), text);
        EXPECT_EQ(Form1->Model.hScp, 0u);
        EXPECT_FALSE(Form1->StartBtn->Enabled());
        EXPECT_TRUE(Form1->SearchInstrumentsButton->Visible());
        for (uint32_t i = Form1->Model.Sweep.dwCurrentIndex; i < 100; ++i) {
            ASSERT_FALSE(Form1->Model.bPointValid[i]) << i;
            ASSERT_TRUE(std::isnan(Form1->Model.Bode.dLogGain[i])) << i;
        }
        // The right half of the gain curve lies after the last measured point: all gaps.
        const display::TPointBuffer& drawn = Form1->GainDisplay->Screen->daDraw[Form1->byGainChannel];
        const int width = Form1->GainDisplay->Screen->Width();
        for (int x = width / 2; x <= width; ++x)
            ASSERT_EQ(drawn[2 * x - 3], display::TPointBuffer::kNoPoint) << x;

        change([](Instrument& m) { m.removed = false; });
        Form1->SearchInstrumentsButton->Click();
        ASSERT_NE(Form1->Model.hScp, 0u);
        EXPECT_TRUE(Form1->StartBtn->Enabled());
        EXPECT_FALSE(Form1->SearchInstrumentsButton->Visible());
        // Bound again: the removal is history.
        EXPECT_EQ(status(), "");
        Form1->StartBtn->Click();
        EXPECT_EQ(Form1->Model.Sweep.dwCurrentIndex, 100u);
        for (uint32_t i = 0; i < 100; ++i) {
            const double x = Form1->Model.Sweep.dFrequency[i] / 1000;
            ASSERT_NEAR(Form1->Model.Bode.dLogGain[i], -10 * std::log10(1 + x * x), 0.1) << i;
        }
        vcl::SetRegion(nullptr);
        delete Form1;
        Form1 = nullptr;
    }
}

// Pulled out while idle after a whole sweep, unnoticed until Start: the removal shows in both
// languages, and the previous sweep stays as it was, on sound axes and in the file.
TEST_F(Engine, StartAfterAnUnnoticedRemovalKeepsThePreviousSweep)
{
    const std::pair<int, const char*> languages[] {{1, "Instrument removed"}, {31, "Instrument verwijderd"}};
    for (const auto& [country, text] : languages) {
        SCOPED_TRACE(text);
        Region region(country);
        vcl::SetRegion(&region);
        model = lowPass(1000);
        create(model);
        inputs("100", "10000", "1", "50", true);
        Form1->StartBtn->Click();
        ASSERT_EQ(Form1->Model.Bode.nIndiceDerniereMesure, 49);
        const std::vector<double> gain(Form1->Model.Bode.dLogGain.begin(),
                                       Form1->Model.Bode.dLogGain.begin() + 50);
        const display::THorizontalAxis* axis = Form1->BodeDisplay1->HorAxis;
        const double lo = axis->rLoFreq(), hi = axis->rHiFreq();
        const display::TPointBuffer drawn = Form1->GainDisplay->Screen->daDraw[Form1->byGainChannel];

        change([](Instrument& m) { m.removed = true; });
        inputs("200", "20000", "1", "100", true);
        Form1->StartBtn->Click();
        EXPECT_EQ(status(), text);
        EXPECT_EQ(Form1->Model.hScp, 0u);
        EXPECT_TRUE(Form1->SearchInstrumentsButton->Visible());
        EXPECT_FALSE(Form1->StartBtn->Enabled());
        EXPECT_TRUE(Form1->SetFmin->Enabled());
        EXPECT_EQ(Form1->Model.PointCount(), 50u);
        EXPECT_EQ(Form1->Model.Bode.nIndiceDerniereMesure, 49);
        for (std::size_t i = 0; i < 50; ++i)
            ASSERT_EQ(Form1->Model.Bode.dLogGain[i], gain[i]) << i;
        EXPECT_EQ(axis->rLoFreq(), lo);
        EXPECT_EQ(axis->rHiFreq(), hi);
        EXPECT_EQ(Form1->BodeDisplay2->HorAxis->rHiFreq(), hi);
        for (int x = 2; x <= Form1->GainDisplay->Screen->Width(); ++x)
            ASSERT_EQ(Form1->GainDisplay->Screen->daDraw[Form1->byGainChannel][2 * x - 3], drawn[2 * x - 3])
                << x;
        vcl::SetRegion(nullptr);
        delete Form1;
        Form1 = nullptr;
    }
}

// The cursor table follows the end of a sweep however it ends: a line on a point the removal
// left unmeasured reads no number, not the zero the sweep started from.
TEST_F(Engine, CursorTableReadsTheEndOfASweepCutShortByARemoval)
{
    model = lowPass(1000);
    create(model);
    Form1->CursorsBtn->SetDown(true);
    Form1->CursorsBtn->Click();
    inputs("100", "10000", "1", "100", true);
    bool pulled = false;
    onPoll([&pulled, this](uint32_t idx) {
        if (idx == 5 && !pulled) {
            pulled = true;
            change([](Instrument& m) { m.removed = true; });
        }
    });
    Form1->StartBtn->Click();
    ASSERT_TRUE(pulled);
    // The right line stands on the sweep's last point.
    const int right = Form1->BodeDisplay1->Cursors->Cursors().RightCursorSampleNr();
    ASSERT_GT(right, 10);
    ASSERT_TRUE(std::isnan(Form1->Model.Bode.dLogGain[static_cast<std::size_t>(right)]));
    // Row 5: the gain at the right line; rows 11: the phase there.
    EXPECT_EQ(Form1->CursorGrid->Cells(0, 5), "Gain at Freq Right");
    EXPECT_EQ(
        Form1->CursorGrid->Cells(1, 5),
        vcl::FloatToStrF(Form1->Model.Bode.dLogGain[static_cast<std::size_t>(right)], vcl::ffFixed, 18, 2));
    EXPECT_NE(Form1->CursorGrid->Cells(1, 5), "0.00");
    EXPECT_NE(Form1->CursorGrid->Cells(1, 11), "0.00");
}

// A point measured during a pause and then cut short by a removal on Resume stays measured: in
// the records, the plot and the file, which holds no line that is not numbers.
TEST_F(Engine, PausedPointSurvivesARemovalOnResume)
{
    model = lowPass(1000);
    create(model);
    inputs("100", "10000", "1", "100", true);
    bool paused = false;
    onPoll([&](uint32_t idx) {
        if (idx == 10 && !paused) {
            paused = true;
            click(Form1->PauseBtn, true);
        }
    });
    Form1->StartBtn->Click();
    ASSERT_EQ(Form1->Model.Bode.nIndiceDerniereMesure, 11);
    ASSERT_TRUE(Form1->Model.bPointValid[11]);
    const double gain = Form1->Model.Bode.dLogGain[11];
    const double phase = Form1->Model.Bode.dRadPhase[11];
    const double x = Form1->Model.Sweep.dFrequency[11] / 1000;
    ASSERT_NEAR(gain, -10 * std::log10(1 + x * x), 0.1);

    onPoll(nullptr);
    change([](Instrument& m) { m.removed = true; });
    click(Form1->PauseBtn, false);
    EXPECT_EQ(status(), "Instrument removed");
    EXPECT_TRUE(Form1->Model.bPointValid[11]);
    EXPECT_EQ(Form1->Model.Bode.dLogGain[11], gain);
    EXPECT_EQ(Form1->Model.Bode.dRadPhase[11], phase);
    EXPECT_TRUE(std::isnan(Form1->Model.Bode.dLogGain[12]));
    const std::string csv = quibrel::BodeCsvText(Form1->Model.Sweep, Form1->Model.Bode,
                                                 Form1->Model.Bode.nIndiceDerniereMesure);
    EXPECT_EQ(csv.find("NAN"), std::string::npos);
    const std::string last = "\r\n11," + quibrel::CsvNumber(Form1->Model.Sweep.dFrequency[11]) + ","
        + quibrel::CsvNumber(gain) + ",";
    EXPECT_NE(csv.find(last), std::string::npos) << csv.substr(csv.size() - 200);
    EXPECT_EQ(csv.find("\r\n12,"), std::string::npos);
}

// The views of a running sweep are drawn at most once a frame; the picture a sweep leaves, when it
// ends, pauses or is stopped, is the one a drawing of every point leaves, pixel for pixel.
TEST_F(Engine, FramedViewsLeaveThePictureOfEveryPointDrawn)
{
    enum class End { Finished, Paused, Stopped };
    struct Run {
        QImage bode, scope;
        int drawnPoints = 0;
        uint32_t stoppedAt = 0;
    };
    // Every reading of the clock 4 ms later: several points share a frame.
    sweeptest::SteppingClock clock(4, 0);
    // stopAt 0: the framed run stops at the first point from 25 on whose predecessor was not drawn.
    auto run = [&](End end, vcl::DWORD interval, uint32_t stopAt) {
        quibrel_sim::Reset();
        model = lowPass(300);
        model.noiseVolts = 0.002;
        create(model);
        vcl::SetClock(&clock);
        Form1->nPointViewIntervalMs = interval;
        inputs("100", "1000", "1", "40", true);
        Run r;
        std::string last;
        uint32_t lastIdx = 0;
        bool changedSincePoint = true;
        onPoll([&](uint32_t idx) {
            const std::string now = Form1->ReadoutBar->GetReadoutString(display::riRecLen);
            if (now != last) {
                last = now;
                ++r.drawnPoints;
                changedSincePoint = true;
            }
            const bool newPoint = idx != lastIdx;
            const bool previousUndrawn = newPoint && !changedSincePoint;
            if (newPoint) {
                lastIdx = idx;
                changedSincePoint = false;
            }
            if (idx == 25 && end == End::Paused && !Form1->PauseBtn->Down())
                click(Form1->PauseBtn, true);
            const bool stopHere = stopAt ? idx == stopAt : idx >= 25 && previousUndrawn;
            // As the non-linearity dialog's Abort stops a running sweep.
            if (end == End::Stopped && stopHere && Form1->Model.Sweep.bInitialised && !r.stoppedAt) {
                r.stoppedAt = idx;
                Form1->LinearityAbort();
            }
        });
        Form1->StartBtn->Click();
        onPoll(nullptr);
        vcl::Application->ProcessMessages();
        // The views' part of the window: the Bode panel with its readouts and the scope views
        // (the rest holds an edit's blinking caret, which follows the clock of the wall).
        r.bode = Form1->BodePanel->Handle()->grab().toImage();
        r.scope = Form1->ScopePanel->Handle()->grab().toImage();
        vcl::SetClock(nullptr);
        delete Form1;
        Form1 = nullptr;
        return r;
    };
    for (End end : {End::Finished, End::Paused, End::Stopped}) {
        SCOPED_TRACE(static_cast<int>(end));
        const Run framed = run(end, 33, 0);
        const Run every = run(end, 0, framed.stoppedAt);
        if (end == End::Stopped) {
            ASSERT_NE(framed.stoppedAt, 0u);
            ASSERT_EQ(every.stoppedAt, framed.stoppedAt);
        }
        EXPECT_LT(framed.drawnPoints, every.drawnPoints * 2 / 3);
        for (auto picture : {&Run::bode, &Run::scope}) {
            const QImage& a = every.*picture;
            const QImage& b = framed.*picture;
            ASSERT_EQ(a.size(), b.size());
            int differing = 0;
            for (int y = 0; y < a.height(); ++y)
                for (int x = 0; x < a.width(); ++x)
                    differing += a.pixel(x, y) != b.pixel(x, y);
            EXPECT_EQ(differing, 0);
        }
    }
}

// A frame of a running sweep is flushed to the window once: what its paint draws asks for no
// second paint.
TEST_F(Engine, AFrameIsFlushedOnce)
{
    sweeptest::SteppingClock clock(4, 0);
    model = lowPass(300);
    create(model);
    vcl::SetClock(&clock);
    inputs("100", "1000", "1", "40", true);
    vcl::Application->ProcessMessages();
    int frames = 0;
    std::string last;
    onPoll([&](uint32_t) {
        const std::string now = Form1->ReadoutBar->GetReadoutString(display::riRecLen);
        if (now != last) {
            last = now;
            ++frames;
        }
    });
    // The caret of the input field that has the focus blinks on the wall clock, each blink an
    // update of its own however the sweep's frames fall: it holds still while the updates are
    // counted, so the count is the sweep's alone (its paints are judged on their own elsewhere).
    const int flash = QApplication::cursorFlashTime();
    QApplication::setCursorFlashTime(0);
    UpdateCounter updates(Form1->Handle());
    Form1->StartBtn->Click();
    onPoll(nullptr);
    vcl::Application->ProcessMessages();
    QApplication::setCursorFlashTime(flash);
    ASSERT_GT(frames, 5);
    // The start of the sweep (the disabled inputs) and its end (the status and the enabled ones)
    // may take an update of their own.
    EXPECT_LE(static_cast<int>(updates.count), frames + 2) << frames << " frames";
}

// The horizontal cursor lines stand inside their panels after a sweep cut short, as when they were
// first shown: the scale the few points give may leave the values they had far off the panel.
TEST_F(Engine, HorizontalCursorLinesStayInsideAfterASweepCutShort)
{
    model = lowPass(1000);
    create(model);
    inputs("10", "100000", "1", "100", true);
    Form1->StartBtn->Click();
    ASSERT_EQ(status(), "Sweep ready");
    // Shown on the whole sweep, 0 .. -40 dB: the gain lines at 0 and -40 dB.
    click(Form1->CursorsBtn, true);
    ASSERT_NEAR(Form1->BodeDisplay1->Cursors->Cursors().RightCursorVoltValue(), -40, 1e-9);
    onPoll([](uint32_t idx) {
        if (idx == 20 && Form1->Model.Sweep.bInitialised)
            Form1->LinearityAbort();
    });
    Form1->StartBtn->Click();
    ASSERT_FALSE(Form1->Model.Sweep.bInitialised);
    ASSERT_LT(Form1->Model.Bode.nIndiceDerniereMesure, 30);
    for (display::TCompleteDisplay* d : {Form1->BodeDisplay1, Form1->BodeDisplay2}) {
        SCOPED_TRACE(d == Form1->BodeDisplay1 ? "gain" : "phase");
        const display::VoltSampleCursors& c = d->Cursors->Cursors();
        const int h = d->Screen->Height();
        for (int row : {c.LeftCursorPosVert(), c.RightCursorPosVert()}) {
            EXPECT_GT(row, 0);
            EXPECT_LT(row, h - 2);
        }
    }
    // The table reads the lines where they now stand.
    const display::VoltSampleCursors& gain = Form1->BodeDisplay1->Cursors->Cursors();
    EXPECT_EQ(Form1->CursorGrid->Cells(1, 6),
              vcl::FloatToStrF(std::max(gain.LeftCursorVoltValue(), gain.RightCursorVoltValue()),
                               vcl::ffFixed, 18, 2));
}

TEST_F(Engine, PauseAdjustResumeAndStop)
{
    model = lowPass(10000);
    create(model);
    inputs("1000", "100000", "1", "100", true);
    bool paused = false;
    onPoll([&](uint32_t idx) {
        if (idx == 10 && !paused) {
            paused = true;
            // Repeated clicks post one pause; nothing nests.
            click(Form1->PauseBtn, true);
            click(Form1->PauseBtn, true);
        }
    });
    Form1->StartBtn->Click();
    // Point 10 finished, then one adjusting measurement of point 11.
    EXPECT_EQ(Form1->Model.Sweep.dwCurrentIndex, 11u);
    EXPECT_EQ(Form1->Model.Bode.nIndiceDerniereMesure, 11);
    EXPECT_TRUE(Form1->Model.Sweep.bInitialised);
    EXPECT_TRUE(Form1->PauseBtn->Down());
    EXPECT_TRUE(Form1->StopBtn->Enabled());
    EXPECT_TRUE(Form1->SetAmpl->Enabled());
    EXPECT_FALSE(Form1->StartBtn->Enabled());
    EXPECT_FALSE(Form1->Model.SweepLoopRunning());

    // An amplitude typed during the pause is not read by Resume: the sweep
    // goes on with the amplitude it was started with.
    Form1->SetAmpl->SetText("2");
    quibrel_sim::ClearCallLog();
    bool stopped = false;
    onPoll([&](uint32_t idx) {
        if (idx == 30 && !stopped) {
            stopped = true;
            click(Form1->PauseBtn, true);
        }
    });
    click(Form1->PauseBtn, false);
    const std::vector<std::string> log = quibrel_sim::CallLog();
    EXPECT_NE(std::find(log.begin(), log.end(), "morvak_hw_generator_set_amplitude(4,1)"), log.end());
    EXPECT_EQ(std::find(log.begin(), log.end(), "morvak_hw_generator_set_amplitude(4,2)"), log.end());
    EXPECT_EQ(Form1->Model.Sweep.dwCurrentIndex, 31u);
    EXPECT_NEAR(Form1->Model.Bode.dLinGain[20],
                1 / std::sqrt(1 + std::pow(Form1->Model.Sweep.dFrequency[20] / 10000, 2)), 0.01);

    Form1->StopBtn->Click();
    EXPECT_FALSE(Form1->Model.Sweep.bInitialised);
    EXPECT_TRUE(Form1->StartBtn->Enabled());
    EXPECT_FALSE(Form1->PauseBtn->Enabled());
    EXPECT_FALSE(Form1->PauseBtn->Down());
    EXPECT_FALSE(Form1->StopBtn->Enabled());
    EXPECT_TRUE(Form1->SetFmin->Enabled());
}

// Resume does not check the inputs again: whatever the fields hold after a
// pause, the sweep goes on with the plan and the size it was started with.
TEST_F(Engine, ResumeKeepsTheSweepItWasStartedWith)
{
    struct Case {
        const char* name;
        const char* fmin;
        const char* points;
    };
    const Case cases[]
        = {{"smaller size", "1000", "10"}, {"larger size", "1000", "1000"}, {"bad frequency", "abc", "50"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        model = lowPass(10000);
        create(model);
        inputs("1000", "100000", "1", "100", true);
        bool paused = false;
        onPoll([&](uint32_t idx) {
            if (idx == 10 && !paused) {
                paused = true;
                click(Form1->PauseBtn, true);
            }
        });
        Form1->StartBtn->Click();
        ASSERT_EQ(Form1->Model.Sweep.dwCurrentIndex, 11u);
        const std::vector<double> plan(Form1->Model.Sweep.dFrequency.begin(),
                                       Form1->Model.Sweep.dFrequency.begin() + 100);
        Form1->SetFmin->SetText(k.fmin);
        Form1->SetSweepSize->SetText(k.points);
        onPoll([&](uint32_t idx) { EXPECT_LT(idx, 100u); });
        click(Form1->PauseBtn, false);
        EXPECT_TRUE(messages().empty());
        EXPECT_EQ(Form1->Model.dwSweepSize, 100u);
        EXPECT_EQ(Form1->Model.Sweep.dwCurrentIndex, 100u);
        EXPECT_EQ(Form1->Model.Bode.nIndiceDerniereMesure, 99);
        EXPECT_FALSE(Form1->Model.Sweep.bInitialised);
        EXPECT_EQ(std::vector<double>(Form1->Model.Sweep.dFrequency.begin(),
                                      Form1->Model.Sweep.dFrequency.begin() + 100),
                  plan);
        for (std::size_t i = 0; i < 100; ++i) {
            const double x = Form1->Model.Sweep.dFrequency[i] / 10000;
            ASSERT_NEAR(Form1->Model.Bode.dLogGain[i], -10 * std::log10(1 + x * x), 0.1) << i;
        }
        onPoll(nullptr);
        delete Form1;
        quibrel_sim::Reset();
    }
}

// The zoom scroll bar spans the sweep that was started, also when its size
// differs from the previous one, on both kinds of frequency axis.
TEST_F(Engine, ScrollBarSpansTheSizeTheSweepUses)
{
    model = Instrument {};
    create(model);
    for (const bool log : {true, false}) {
        SCOPED_TRACE(log ? "logarithmic" : "linear");
        inputs("1000", "2000", "1", "1000", log);
        Form1->StartBtn->Click();
        ASSERT_EQ(Form1->Model.Sweep.dwCurrentIndex, 1000u);
        EXPECT_EQ(Form1->RecView->nMax(), 1000);
        inputs("1000", "2000", "1", "100", log);
        Form1->StartBtn->Click();
        ASSERT_EQ(Form1->Model.Sweep.dwCurrentIndex, 100u);
        EXPECT_EQ(Form1->RecView->nMax(), 100);
    }
}

// Fmin = Fmax measures N points of one frequency; on the linear axis nothing
// divides by the zero width of the sweep and the axis stays finite.
TEST_F(Engine, EqualEndsMeasureOneFrequencyOnBothAxes)
{
    model = lowPass(1000);
    create(model);
    for (const bool log : {true, false}) {
        SCOPED_TRACE(log ? "logarithmic" : "linear");
        inputs("1000", "1000", "1", "20", log);
        Form1->StartBtn->Click();
        EXPECT_TRUE(messages().empty());
        ASSERT_EQ(Form1->Model.Sweep.dwCurrentIndex, 20u);
        for (std::size_t i = 0; i < 20; ++i) {
            EXPECT_EQ(Form1->Model.Sweep.dFrequency[i], 1000.0) << i;
            EXPECT_NEAR(Form1->Model.Bode.dLogGain[i], -10 * std::log10(2.0), 0.1) << i;
        }
        EXPECT_TRUE(std::isfinite(Form1->Model.dLinFreqGain));
        EXPECT_TRUE(std::isfinite(Form1->BodeDisplay1->HorAxis->rHorGain()));
        if (log) {
            // One frequency spans no decade: its two ends are labelled, nothing between them,
            // and the panels draw no marks left over from the axis before.
            for (display::TCompleteDisplay* d : {Form1->BodeDisplay1, Form1->BodeDisplay2}) {
                EXPECT_EQ(d->HorAxis->Labels(0)->Caption(), "1.00k");
                EXPECT_EQ(d->HorAxis->Labels(10)->Caption(), "1.00k");
                for (int i = 1; i <= 9; ++i)
                    EXPECT_FALSE(d->HorAxis->Labels(i)->Visible()
                                 && !d->HorAxis->Labels(i)->Caption().empty())
                        << i << " " << d->HorAxis->Labels(i)->Caption();
                for (int j = 1; j <= display::TLogAxisPositions::kCount; ++j) {
                    ASSERT_EQ(d->Screen->LogAxisPosArray()[j], 0) << j;
                    ASSERT_EQ(d->HorAxis->LogAxisPosArray()[j], 0) << j;
                }
            }
        }
        // Zooming in and scrolling keeps the axis finite too.
        Form1->RecView->SetrGain(4);
        Form1->RecView->SetnPosition(5);
        Form1->RecViewChange(Form1->RecView);
        EXPECT_TRUE(std::isfinite(Form1->BodeDisplay1->HorAxis->rHorGain()));
        EXPECT_TRUE(std::isfinite(Form1->BodeDisplay2->Screen->rLoFreq()));
    }
}

TEST_F(Engine, PauseStopStartDuringASlowPointLeavesTheNextSweepWhole)
{
    model = lowPass(10000);
    model.acquisitionDelayMs = 5;
    create(model, false);
    inputs("1000", "100000", "1", "100", true);
    bool done = false;
    onPoll([&](uint32_t idx) {
        if (idx == 3 && !done) {
            done = true;
            click(Form1->PauseBtn, true);
            Form1->StopBtn->Click();
            Form1->StartBtn->Click(); // disabled while the loop runs: ignored
        }
    });
    Form1->StartBtn->Click();
    EXPECT_FALSE(Form1->Model.Sweep.bInitialised);
    EXPECT_TRUE(Form1->StartBtn->Enabled());
    EXPECT_LT(Form1->Model.Sweep.dwCurrentIndex, 10u);

    onPoll(nullptr);
    model.acquisitionDelayMs = 0;
    quibrel_sim::ChangeInstrument(serial(), model);
    Form1->StartBtn->Click();
    ASSERT_EQ(Form1->Model.Sweep.dwCurrentIndex, 100u);
    for (std::size_t i = 0; i < 100; ++i) {
        const double x = Form1->Model.Sweep.dFrequency[i] / 10000;
        ASSERT_NEAR(Form1->Model.Bode.dLogGain[i], -10 * std::log10(1 + x * x), 0.1) << i;
    }
}

TEST_F(Engine, ClosingDuringASweepStopsTheLoopBeforeTheHandlesClose)
{
    model = Instrument {};
    create(model);
    inputs("1000", "10000", "1", "100", true);
    onPoll([&](uint32_t idx) {
        if (idx == 5)
            Form1->Close();
    });
    quibrel_sim::ClearCallLog();
    Form1->StartBtn->Click();
    EXPECT_TRUE(Form1->bTerminating);
    EXPECT_EQ(Form1->Model.hScp, 0u);
    const std::vector<std::string> log = quibrel_sim::CallLog();
    ASSERT_GE(log.size(), 2u);
    // The generator, then the oscilloscope, and nothing after them.
    EXPECT_EQ(log[log.size() - 2], "morvak_hw_object_close(4)");
    EXPECT_EQ(log.back(), "morvak_hw_object_close(3)");
    EXPECT_LT(Form1->Model.Sweep.dwCurrentIndex, 10u);
}

// The data-ready poll waits between its turns on the instrument's events, on the real clock here:
// it asks the library again when the data is ready (or a turn's wait of a few milliseconds is
// over), never at the pace of a short sleep; a pulled-out instrument ends it at once, not at the
// point's time-out; a Stop ends it at its next turn.
class Poll : public Engine {
protected:
    // The search at the start on the stepping clock, the sweep on the real one.
    void createOnTheRealClock()
    {
        create(model);
        vcl::SetClock(nullptr);
    }

    static long questions(const std::vector<std::string>& names)
    {
        return std::count(names.begin(), names.end(), "morvak_hw_oscilloscope_is_data_ready");
    }
};

TEST_F(Poll, AsksAgainWhenTheDataIsReady)
{
    model = lowPass(10000);
    model.acquisitionDelayMs = 5;
    createOnTheRealClock();
    inputs("1000", "2000", "1", "10", true);
    quibrel_sim::ClearCallLog();
    Form1->StartBtn->Click();
    ASSERT_EQ(Form1->Model.Sweep.dwCurrentIndex, 10u);
    const std::vector<std::string> names = quibrel_sim::CallNames();
    const long starts = std::count(names.begin(), names.end(), "morvak_hw_oscilloscope_start");
    // Once before the data is ready and once when its event came, for each record.
    EXPECT_LE(questions(names), 2 * starts) << starts << " records";
}

TEST_F(Poll, EndsAtOnceWhenTheInstrumentIsPulledOut)
{
    model = lowPass(10000);
    createOnTheRealClock();
    inputs("1000", "2000", "1", "10", true);
    bool pulled = false;
    onPoll([&pulled, this](uint32_t idx) {
        if (idx == 2 && !pulled) {
            pulled = true;
            quibrel_sim::ClearCallLog();
            change([](Instrument& m) { m.removed = true; });
        }
    });
    Form1->StartBtn->Click();
    ASSERT_TRUE(pulled);
    EXPECT_EQ(Form1->Model.hScp, 0u);
    EXPECT_EQ(status(), "Instrument removed");
    // The poll's question and the one after it; a time-out would have asked hundreds of times.
    EXPECT_LE(questions(quibrel_sim::CallNames()), 2);
}

TEST_F(Poll, EndsAtItsNextTurnOnAStop)
{
    model = lowPass(10000);
    model.timeouts = 1000; // no record ever completes
    createOnTheRealClock();
    inputs("1000", "2000", "1", "10", true);
    bool stopped = false;
    onPoll([&stopped](uint32_t) {
        if (!stopped) {
            stopped = true;
            quibrel_sim::ClearCallLog();
            Form1->StopBtn->Click();
        }
    });
    Form1->StartBtn->Click();
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(Form1->Model.SweepLoopRunning());
    EXPECT_FALSE(Form1->Model.Sweep.bInitialised);
    EXPECT_EQ(Form1->Model.Sweep.dwCurrentIndex, 0u);
    EXPECT_EQ(questions(quibrel_sim::CallNames()), 0);
}

TEST_F(Engine, StartWithBadInputsStartsNothing)
{
    model = Instrument {};
    create(model);
    inputs("abc", "10000", "1", "100", true);
    quibrel_sim::ClearCallLog();
    Form1->StartBtn->Click();
    EXPECT_FALSE(Form1->Model.Sweep.bInitialised);
    EXPECT_EQ(messages().size(), 1u);
    for (const std::string& call : quibrel_sim::CallNames())
        EXPECT_EQ(call.find("morvak_hw_oscilloscope_start"), std::string::npos);
}

} // namespace

namespace {

// The non-linearity dialog's answers while a sweep is paused.
TEST_F(Engine, NonLinearityDialogAnswers)
{
    model = Instrument {};
    create(model);
    quibrel::LineariteBox = new quibrel::TLineariteBox(vcl::Application);
    inputs("1000", "10000", "1", "100", true);
    bool paused = false;
    onPoll([&](uint32_t idx) {
        if (idx == 5 && !paused) {
            paused = true;
            click(Form1->PauseBtn, true);
        }
    });
    Form1->StartBtn->Click();
    ASSERT_EQ(Form1->Model.Sweep.dwCurrentIndex, 6u);

    // Continue: the point is skipped and the sweep runs on to its end.
    quibrel::LineariteBox->rbContinue->SetChecked(true);
    quibrel::LineariteBox->Button1->Click();
    EXPECT_EQ(Form1->Model.Sweep.dwCurrentIndex, 100u);
    EXPECT_FALSE(Form1->Model.Sweep.bInitialised);

    // Abort outside a sweep changes nothing but the buttons' idle state.
    quibrel::LineariteBox->rbAbort->SetChecked(true);
    quibrel::LineariteBox->Button1->Click();
    EXPECT_TRUE(Form1->StartBtn->Enabled());
    delete quibrel::LineariteBox;
}

} // namespace
