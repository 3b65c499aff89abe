// Quibrel under a comma locale: every number it shows or writes uses the
// point, whatever the process locale and the system's separator say.
#include "binding.h"
#include "forms.h"
#include "simmodel.h"
#include "sweepplan.h"
#include "test_clocks.h"

#include "vcl/dialogs.h"
#include "vcl/stdctrls.h"
#include "vcl/sysutils.h"
#include "vcl/winapi.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using quibrel::Form1;

using sweeptest::StepClock;

// Compiles a Dutch locale into a folder of the test's own (no system locale
// needs to be installed) and makes it the process locale.
class CommaLocale : public ::testing::Test {
protected:
    // Runs once for the suite, before the first SetUp, because compiling a locale is slow and
    // setlocale finds the result only through LOCPATH.
    static void SetUpTestSuite()
    {
        folder_ = fs::path(::testing::TempDir()) / ("quibrel_locale_" + std::to_string(::getpid()));
        fs::create_directories(folder_);
        const std::string command
            = "localedef -i nl_NL -f UTF-8 '" + (folder_ / "nl_NL.UTF-8").string() + "' >/dev/null 2>&1";
        const int rc = std::system(command.c_str());
        // A non-zero exit status of localedef is not taken as failure: the compiled folder
        // decides. If it is absent, LOCPATH stays unset and SetUp skips, unless the system has the
        // locale itself.
        if (rc != -1 && fs::exists(folder_ / "nl_NL.UTF-8"))
            ::setenv("LOCPATH", folder_.c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        ::unsetenv("LOCPATH");
        // With an error code the removal does not throw, so leftovers in the temporary folder
        // cannot fail the suite.
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }

    void SetUp() override
    {
        // A null locale only asks for the current one. The answer is copied into a string because
        // later setlocale calls may overwrite the buffer it points to.
        const char* previous = std::setlocale(LC_ALL, nullptr);
        previousLocale_ = previous ? previous : "C";
        if (!std::setlocale(LC_ALL, "nl_NL.UTF-8"))
            GTEST_SKIP() << "the comma locale nl_NL.UTF-8 could not be made (localedef and the nl_NL "
                            "locale source are needed)";
        // A successful setlocale does not prove that the decimal sign changed, and with a point
        // still in use the tests would pass without testing anything. Printing 1.5 settles it.
        char probe[16];
        std::snprintf(probe, sizeof probe, "%.1f", 1.5);
        ASSERT_STREQ(probe, "1,5") << "the process locale does not write a comma";
        // What the system's settings give a Dutch user before the form sets its own.
        previousSettings_ = vcl::FormatSettings;
        // These separators are held apart from the C locale, so both are set to the comma
        // convention; a text that follows either one then shows up.
        vcl::FormatSettings.DecimalSeparator = ',';
        vcl::FormatSettings.ThousandSeparator = '.';
        quibrel_sim::Reset();
        vcl::SetDialogService(&dialogs_);
        vcl::SetClock(&clock_);
        quibrel_sim::Instrument in;
        in.dut = {quibrel_sim::DeviceUnderTest::LowPass, 10000.0, 1.0, 0.0};
        quibrel_sim::SetInstruments({in});
        // The guard is made only once the simulated instrument is in place, and is optional so
        // that TearDown can end it at a chosen moment.
        guard_.emplace();
        active_ = true;
    }
    // GoogleTest calls this even when SetUp skipped or failed, so active_ tells whether there is
    // anything to undo. The form goes first, while the library guard, the clock and the dialog
    // service it may use are still there; the settings and the locale come last.
    void TearDown() override
    {
        if (!active_)
            return;
        delete Form1;
        guard_.reset();
        vcl::SetClock(nullptr);
        vcl::SetDialogService(nullptr);
        vcl::FormatSettings = previousSettings_;
        std::setlocale(LC_ALL, previousLocale_.c_str());
    }

    // Every caption of the labels inside a control, at any depth.
    static void captions(const vcl::TControl* c, std::vector<std::string>& out)
    {
        if (const auto* l = dynamic_cast<const vcl::TLabel*>(c))
            out.push_back(l->Caption());
        // A control that is no TWinControl has no children to visit, which ends the recursion.
        if (const auto* w = dynamic_cast<const vcl::TWinControl*>(c))
            for (int i = 0; i < w->ControlCount(); ++i)
                captions(w->Controls(i), out);
    }
    static void expectNoComma(const vcl::TControl* c, const char* when)
    {
        std::vector<std::string> texts;
        captions(c, texts);
        // Without this check a display with no labels at all would pass the loop below unexamined.
        EXPECT_FALSE(texts.empty());
        for (const std::string& t : texts)
            EXPECT_EQ(t.find(','), std::string::npos) << c->Name() << " " << when << ": " << t;
    }

private:
    static inline fs::path folder_;
    std::string previousLocale_;
    vcl::TFormatSettings previousSettings_;
    // Set as the last step of SetUp, so it is true only when everything TearDown undoes has been
    // done.
    bool active_ = false;
    StepClock clock_;
    vcl::TTestDialogResponder dialogs_;
    std::optional<quibrel::LibraryGuard> guard_;
};

TEST_F(CommaLocale, FrequencyTextsUseThePoint)
{
    EXPECT_EQ(quibrel::FormatFrequency(999.4, "Hz", "kHz", "MHz"), "999.400 Hz");
    EXPECT_EQ(quibrel::FormatFrequency(1000000, "Hz", "kHz", "MHz"), "1.000 MHz");
    // The unit is chosen before rounding: 999999.4 is below 1000000 and stays in kHz as 999.9994,
    // shown as 999.999, while exactly 1000000 already reads in MHz.
    EXPECT_EQ(quibrel::FormatFrequency(999999.4, "Hz", "kHz", "MHz"), "999.999 kHz");
}

TEST_F(CommaLocale, AxesReadoutsAndTheInputCheckUseThePointBeforeAndAfterASweep)
{
    Form1 = new quibrel::TForm1(vcl::Application);
    Form1->DoCreate();
    Form1->Show();
    Form1->FormActivate(Form1);
    ASSERT_NE(Form1->Model.hScp, 0u);
    for (const display::TCompleteDisplay* d :
         {Form1->Scope, Form1->ZoomScope, Form1->BodeDisplay1, Form1->BodeDisplay2})
        expectNoComma(d, "before the sweep");

    // Typed with a point although SetUp made the comma the separator: the input check must read
    // 1000.5 whole, and the Generator values checked below show that it did.
    Form1->SetFmin->SetText("1000.5");
    Form1->SetFmax->SetText("1000000");
    Form1->SetAmpl->SetText("0.5");
    Form1->SetSweepSize->SetText("20");
    Form1->StartBtn->Click();
    // The index is read right after Click, so the whole sweep of 20 points must have run inside
    // that call.
    ASSERT_EQ(Form1->Model.Sweep.dwCurrentIndex, 20u);
    EXPECT_EQ(Form1->Model.Generator.dFmin, 1000.5);
    EXPECT_EQ(Form1->Model.Generator.dAmplitude, 0.5);
    for (const display::TCompleteDisplay* d :
         {Form1->Scope, Form1->ZoomScope, Form1->BodeDisplay1, Form1->BodeDisplay2})
        expectNoComma(d, "after the sweep");
    // The last point lies at Fmax, hence 1.000 MHz once the sweep is over.
    EXPECT_EQ(Form1->ReadoutBar->GetReadoutString(display::riRecLen), "Generator frequency: 1.000 MHz");
    for (const display::TReadoutIndex i : {display::riSampleFreq, display::riTrigSource, display::riMath,
                                           display::riAveraging, display::riMisc})
        EXPECT_EQ(Form1->ReadoutBar->GetReadoutString(i).find(','), std::string::npos)
            << Form1->ReadoutBar->GetReadoutString(i);
}

} // namespace
