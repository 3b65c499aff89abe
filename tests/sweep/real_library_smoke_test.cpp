// Quibrel's code over the real libmorvak-hw with a demo oscilloscope that has a
// generator: the library is started by the program's own guard, the host adds
// the demo device before Quibrel searches, Quibrel detects and opens it, a
// short sweep runs (to its end, or stopped after the first point) and closing
// the window closes both handles before the library stops. A watchdog ends the
// program with a message instead of letting a hang stall the test run.
#include "binding.h"
#include "forms.h"
#include "langdef.h"
#include "sweeploss.h"

#include "libmorvakhw.h"
#include "vcl/dialogs.h"
#include "watchdog.h"

#include <gtest/gtest.h>

#include <QTimer>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

namespace {

using quibrel::Form1;

// The demo model: the oscilloscope with a built-in generator.
constexpr uint32_t kDemoProduct = 13;

using Morvak::Testing::Watchdog;

enum class Ending { Complete, StopAfterFirstPoint };

class RealLibrarySmoke : public ::testing::TestWithParam<Ending> {
protected:
    void SetUp() override { vcl::SetDialogService(&dialogs_); }

    void TearDown() override
    {
        poll_.stop();
        delete Form1;
        Form1 = nullptr;
        guard_.reset();
        vcl::SetDialogService(nullptr);
    }

    std::string status() const { return Form1->StatusBar1->Panels()->Items(0)->Text(); }

    Watchdog watchdog_ {std::chrono::seconds(60), "real_library_smoke_test"};
    vcl::TTestDialogResponder dialogs_;
    std::optional<quibrel::LibraryGuard> guard_;
    QTimer poll_;
};

TEST_P(RealLibrarySmoke, DemoInstrumentIsOpenedSweptAndClosed)
{
    // The program's start: the library first, then the host's demo device, then
    // the main form, whose activation searches for instruments.
    guard_.emplace();
    const uint32_t serial = morvak_hw_devicelist_create_demo_device(kDemoProduct);
    ASSERT_NE(serial, 0u) << morvak_hw_get_last_status_str();
    Form1 = new quibrel::TForm1(vcl::Application);
    Form1->DoCreate();
    Form1->Show();
    Form1->FormActivate(Form1);

    ASSERT_NE(Form1->Model.hScp, 0u) << "messages: " << dialogs_.MessageTexts().size();
    ASSERT_NE(Form1->Model.hGen, 0u);
    EXPECT_EQ(morvak_hw_device_get_serial_number(Form1->Model.hScp), serial);
    const std::string caption = Form1->Caption();
    EXPECT_NE(caption.find("QJ2"), std::string::npos) << caption;
    EXPECT_NE(caption.find("SN# " + std::to_string(serial)), std::string::npos) << caption;
    EXPECT_TRUE(Form1->StartBtn->Enabled());
    EXPECT_TRUE(dialogs_.MessageTexts().empty());

    // Three points, 1 kHz to 10 kHz, 1 V.
    Form1->SetFmin->SetText("1000");
    Form1->SetFmax->SetText("10000");
    Form1->SetAmpl->SetText("1");
    Form1->SetSweepSize->SetText("3");
    Form1->LinLogBtn->SetDown(true);

    // Every turn of the loop's message pump: the time-out text is noted, and the
    // sweep is stopped once its first point is stored when that is the ending.
    bool timeoutShown = false;
    const bool stop = GetParam() == Ending::StopAfterFirstPoint;
    bool stopped = false;
    poll_.setInterval(0);
    QObject::connect(&poll_, &QTimer::timeout, [&] {
        if (!Form1)
            return;
        if (status() == quibrel::MessageStrings[quibrel::msgTimedOut])
            timeoutShown = true;
        // Stop is offered while paused: Pause, then Stop, as a user does.
        if (stop && !stopped && Form1->Model.Sweep.dwCurrentIndex >= 1) {
            stopped = true;
            Form1->PauseBtn->SetDown(true);
            Form1->PauseBtn->Click();
            Form1->StopBtn->Click();
        }
    });
    poll_.start();

    const auto started = std::chrono::steady_clock::now();
    Form1->StartBtn->Click();
    while (Form1->Model.SweepLoopRunning()) // the loop unwinds within its own click
        vcl::Application->ProcessMessages();
    poll_.stop();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    const uint32_t points = Form1->Model.Sweep.dwCurrentIndex;
    ASSERT_GE(points, 1u);
    ASSERT_LE(points, 3u);
    EXPECT_EQ(points, stop ? 1u : 3u);
    EXPECT_EQ(Form1->Model.Sweep.bInitialised, false);
    std::string summary;
    for (uint32_t i = 0; i < points; ++i) {
        char line[160];
        std::snprintf(line, sizeof line, "  f=%.1f Hz valid=%d gain=%.3f dB phase=%.2f deg\n",
                      Form1->Model.Sweep.dFrequency[i], Form1->Model.bPointValid[i] ? 1 : 0,
                      Form1->Model.Bode.dLogGain[i], Form1->Model.Bode.dDegPhase[i]);
        summary += line;
    }
    std::printf("sweep ended after %.2f s, %u point(s), status \"%s\"\n%s", seconds, points, status().c_str(),
                summary.c_str());
    // Each point ends as a measurement or as a clean time-out with its status text.
    for (uint32_t i = 0; i < points; ++i) {
        if (!Form1->Model.bPointValid[i]) {
            EXPECT_TRUE(timeoutShown) << summary;
        }
    }
    // A whole sweep is ready; one that lost points says how many it stored (the demo's may all
    // time out, and it then stops as a sweep that lost more than it may).
    const quibrel::PointTally tally = Form1->Model.Tally();
    if (points == 3u && tally.lost == 0) {
        EXPECT_EQ(status(), quibrel::MessageStrings[quibrel::msgSweepReady]);
    } else if (points == 3u) {
        EXPECT_NE(status().find(quibrel::WithNumbers(quibrel::MessageStrings[quibrel::msgPointsStored],
                                                     tally.measured, 3)),
                  std::string::npos)
            << status();
    }
    EXPECT_TRUE(Form1->StartBtn->Enabled());
    EXPECT_FALSE(Form1->StopBtn->Enabled());

    // Closing: generator and oscilloscope closed, the handles no longer valid.
    const uint32_t scp = Form1->Model.hScp;
    const uint32_t gen = Form1->Model.hGen;
    vcl::TCloseAction action = vcl::caNone;
    Form1->FormClose(Form1, action);
    EXPECT_EQ(action, vcl::caFree);
    EXPECT_EQ(Form1->Model.hScp, 0u);
    EXPECT_EQ(Form1->Model.hGen, 0u);
    morvak_hw_device_get_serial_number(scp);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_INVALID_HANDLE);
    morvak_hw_device_get_serial_number(gen);
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_INVALID_HANDLE);

    // The library stops with the guard.
    delete Form1;
    Form1 = nullptr;
    guard_.reset();
    morvak_hw_devicelist_get_count();
    EXPECT_EQ(morvak_hw_get_last_status(), MORVAK_HW_STATUS_LIBRARY_NOT_INITIALIZED);
}

INSTANTIATE_TEST_SUITE_P(Endings, RealLibrarySmoke,
                         ::testing::Values(Ending::Complete, Ending::StopAfterFirstPoint),
                         [](const auto& info) {
                             return info.param == Ending::Complete ? std::string("Complete")
                                                                   : std::string("StopAfterFirstPoint");
                         });

} // namespace
