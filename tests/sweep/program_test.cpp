// The program block: the library starts before the forms and stops after
// every form and handle is gone.
#include "forms.h"
#include "program.h"
#include "simmodel.h"
#include "test_clocks.h"

#include "vcl/dialogs.h"
#include "vcl/winapi.h"

#include <gtest/gtest.h>

#include <QTimer>

namespace {

using sweeptest::FastClock;

// Queues a callback, lets the whole program run until that callback closes the main form, then
// checks what was noted meanwhile and the library's call log.
TEST(Program, LibraryOutlivesEveryFormAndHandle)
{
    FastClock clock;
    vcl::TTestDialogResponder dialogs;
    vcl::SetClock(&clock);
    vcl::SetDialogService(&dialogs);
    quibrel_sim::Reset();
    quibrel_sim::SetInstruments({quibrel_sim::Instrument {}});

    bool everyFormExisted = false;
    bool instrumentOpen = false;
    int startsWhileRunning = 0;
    // Must be queued before RunQuibrel(), which returns only once the program has ended; the
    // callback runs from its event loop and its Close() is what ends it.
    QTimer::singleShot(0, [&] {
        everyFormExisted
            = quibrel::Form1 && quibrel::AboutBox && quibrel::LineariteBox && quibrel::SelectInstrument;
        instrumentOpen = quibrel::Form1 && quibrel::Form1->Model.hScp && quibrel::Form1->Model.hGen;
        startsWhileRunning = quibrel_sim::InitCount();
        quibrel::Form1->Close();
    });
    EXPECT_EQ(quibrel::RunQuibrel(), 0);
    vcl::Application->ResetTerminated();
    // The clock and the responder are locals, so both are unregistered before they go out of
    // scope.
    vcl::SetClock(nullptr);
    vcl::SetDialogService(nullptr);

    EXPECT_TRUE(everyFormExisted);
    EXPECT_TRUE(instrumentOpen);
    EXPECT_EQ(startsWhileRunning, 1);
    EXPECT_EQ(quibrel_sim::InitCount(), 0);
    EXPECT_EQ(quibrel::Form1, nullptr);
    EXPECT_EQ(quibrel::SelectInstrument, nullptr);
    const auto log = quibrel_sim::CallLog();
    // Keeps log.end() - 3 in range and the first entry apart from the last three.
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log.front(), "morvak_hw_init()");
    // Handle 4 is the generator and 3 the oscilloscope: the generator goes first, and the library
    // stops only after both.
    EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
              (std::vector<std::string> {"morvak_hw_object_close(4)", "morvak_hw_object_close(3)",
                                         "morvak_hw_fini()"}));
}

} // namespace
