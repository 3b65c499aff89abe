#include "headless.h"

#include "binding.h"
#include "detection.h"
#include "forms.h"
#include "sweeploss.h"
#include "update_counter.h"

#include "libmorvakhw.h"
#include "vcl/dialogs.h"
#include "vcl/forms.h"

#include <QApplication>
#include <QEvent>
#include <QImage>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

namespace quibrel_headless {

namespace {

// Why the first entry of the device list gave no instrument to sweep with.
std::string whyNotOpened()
{
    const uint32_t count = morvak_hw_devicelist_get_count();
    if (count == 0)
        return "no instrument found";
    const uint32_t item = morvak_hw_devicelist_get_item_by_index(0);
    if (item == 0)
        return "no instrument found";
    const std::string name = quibrel::DeviceListItemName(item) + " SN# "
        + std::to_string(morvak_hw_devicelistitem_get_serial_number(item));
    std::string why;
    if (!quibrel::IsSuitableProduct(morvak_hw_devicelistitem_get_product_id(item)))
        why = name + " is not an instrument Quibrel sweeps with";
    else if (!morvak_hw_devicelistitem_can_open(item, MORVAK_HW_DEVICETYPE_OSCILLOSCOPE))
        why = name + " does not open as an oscilloscope";
    else if (!morvak_hw_devicelistitem_can_open(item, MORVAK_HW_DEVICETYPE_GENERATOR))
        why = name + " opens as an oscilloscope but offers no generator";
    else
        why = name + " did not open as an oscilloscope with a generator";
    morvak_hw_object_close(item);
    return why;
}

struct SweepOutcome {
    uint32_t points = 0; // stored, valid or not
    uint32_t valid = 0;
    bool tooManyLost = false; // stopped: more points lost than a sweep may lose (sweeploss.h)
    bool lost = false;        // the instrument was pulled out: the form let go of it
};

// Clicks Start and returns once the sweep's loop has unwound; the sweep ends itself when it has
// lost more points than a sweep may. A watch hears the span from the first turn of the loop's
// message pump that finds a point stored to the end, and each point as it begins.
SweepOutcome sweep(quibrel::TForm1* form, SweepSpanWatch* watch)
{
    SweepOutcome outcome;
    QTimer poll;
    poll.setInterval(0);
    std::optional<UpdateCounter> frames;
    uint32_t spanFrom = 0;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        const uint32_t stored = std::min(form->Model.Sweep.dwCurrentIndex, form->Model.PointCount());
        if (watch && !frames && stored > 0) {
            spanFrom = stored;
            frames.emplace(form->Handle());
            watch->SpanBegins();
        }
    });
    if (watch)
        form->Model.OnPointBegins = [watch](uint32_t index) { watch->PointBegins(index); };
    poll.start();
    form->StartBtn->Click();
    while (form->Model.SweepLoopRunning())
        vcl::Application->ProcessMessages();
    poll.stop();
    form->Model.OnPointBegins = nullptr;
    outcome.lost = !form->Model.hScp;
    outcome.tooManyLost = form->Model.LastEnd() == quibrel::SweepEnd::TooManyPointsLost;
    outcome.points = std::min(form->Model.Sweep.dwCurrentIndex, form->Model.PointCount());
    if (frames) {
        vcl::Application->ProcessMessages(); // the last frame's update
        watch->SpanEnds(outcome.points - std::min(outcome.points, spanFrom), frames->count);
    }
    for (uint32_t i = 0; i < outcome.points; ++i)
        outcome.valid += form->Model.bPointValid[i] ? 1 : 0;
    return outcome;
}

} // namespace

int RunHeadless(const std::string& program, const std::filesystem::path& folder, uint32_t sweepPoints,
                SweepSpanWatch* watch)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    auto fail = [&](const std::string& text) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), text.c_str());
        return 1;
    };
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec)
        return fail(folder.string() + ": " + ec.message());
    const std::filesystem::path csv = std::filesystem::absolute(folder / "quibrel_sweep.csv");
    const std::filesystem::path png = std::filesystem::absolute(folder / "quibrel_sweep.png");

    quibrel::LibraryGuard library;
    // Qt's application object is the run's own (unless its host made one), gone before the
    // program ends, after every form: so Qt lets go of what it holds (the font configuration
    // among others) and a leak check at exit sees nothing of it.
    static int argc = 1;
    static char name[] = "quibrel";
    static char* argv[] = {name, nullptr};
    std::optional<QApplication> app;
    if (!QCoreApplication::instance()) {
        vcl::PrepareRuntimeFolder();
        app.emplace(argc, argv);
    }
    vcl::TTestDialogResponder dialogs;
    vcl::SetDialogService(&dialogs);
    int result = 0;
    try {
        vcl::Application->Initialize();
        vcl::Application->CreateForm(quibrel::Form1);
        vcl::Application->CreateForm(quibrel::AboutBox);
        vcl::Application->CreateForm(quibrel::LineariteBox);
        // No selector: a run without a screen asks nobody. With several instruments listed the
        // form opens none, and the first one is opened below.
        quibrel::TForm1* form = quibrel::Form1;
        form->Show();
        form->FormActivate(form);
        if ((!form->Model.hScp || !form->Model.hGen) && !form->SuitableInstruments.empty()) {
            dialogs.shown.clear(); // the form's "not found": the choice is made here
            form->OpenInstrument(form->SuitableInstruments.front().nIndex);
            form->StartBtn->SetEnabled(form->Model.hScp && form->Model.hGen);
        }
        if (!form->Model.hScp || !form->Model.hGen) {
            result = fail(whyNotOpened());
        } else {
            std::printf("Instrument: %s SN# %u\n", quibrel::DeviceName(form->Model.hScp).c_str(),
                        morvak_hw_device_get_serial_number(form->Model.hScp));
            std::fflush(stdout);
            if (sweepPoints != 0)
                form->SetSweepSize->SetText(std::to_string(sweepPoints));
            const SweepOutcome outcome = sweep(form, watch);
            const uint32_t planned = form->Model.PointCount();
            std::printf("%s\n", form->StatusBar1->Panels()->Items(0)->Text().c_str());
            // The points measured are the ones the CSV file holds.
            std::printf("Points stored: %u of %u\n", outcome.valid, planned);
            dialogs.messageAnswers.push_back(vcl::IDYES); // replace an earlier file
            dialogs.fileAnswers.push_back(csv.string());
            form->Savebtn->Click();
            const bool saved = std::filesystem::exists(csv);
            const bool pictured = form->Handle()->grab().toImage().save(QString::fromStdString(png.string()));
            // What the form told its user, but the question about replacing an earlier file,
            // which the run answered itself.
            for (const vcl::TTestDialogResponder::Shown& shown : dialogs.shown)
                if (shown.kind == "message" && (shown.flags & 0xF) != vcl::MB_YESNO)
                    std::fprintf(stderr, "%s: %s\n", program.c_str(), shown.text.c_str());
            if (saved)
                std::printf("CSV file: %s\n", csv.string().c_str());
            if (pictured)
                std::printf("Picture:  %s\n", png.string().c_str());
            std::fflush(stdout);
            if (outcome.lost)
                result = fail("the instrument was removed during the sweep");
            else if (outcome.tooManyLost && outcome.valid == 0)
                result = fail("the sweep was stopped: its first " + std::to_string(outcome.points)
                              + " points timed out");
            else if (outcome.tooManyLost || planned - outcome.valid > quibrel::kPointsASweepMayLose)
                result
                    = fail(std::string(outcome.tooManyLost ? "the sweep was stopped: " : "the sweep ended: ")
                           + std::to_string(outcome.points - outcome.valid)
                           + " of its points were not measured, more than the "
                           + std::to_string(quibrel::kPointsASweepMayLose) + " a sweep may lose");
            else if (outcome.valid == 0)
                result = fail("the sweep measured no point");
            else if (!saved)
                result = fail("the CSV file was not written");
            else if (!pictured)
                result = fail("the picture was not written");
        }
        form->Close();
    } catch (const std::exception& e) {
        result = fail(e.what());
    }
    vcl::Application->FreeReleased();
    vcl::Application->DestroyComponents();
    vcl::SetDialogService(nullptr);
    return result;
}

} // namespace quibrel_headless
