// Quibrel against the simulated instrument library: one instrument measuring a
// first-order low-pass network with its corner at 10 kHz, with a little noise.
//
// `quibrel-sim --headless <folder>` runs without a screen: the window is shown
// offscreen, one sweep runs with the program's default settings, the CSV file
// is saved through the Save button and a picture of the window is taken; both
// land in <folder> and their paths are printed.
#include "binding.h"
#include "forms.h"
#include "program.h"
#include "simmodel.h"

#include "vcl/dialogs.h"

#include <QImage>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

namespace {

int runHeadless(const std::filesystem::path& folder)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const std::filesystem::path csv = std::filesystem::absolute(folder / "quibrel_sweep.csv");
    const std::filesystem::path png = std::filesystem::absolute(folder / "quibrel_sweep.png");

    quibrel::LibraryGuard library;
    vcl::TTestDialogResponder dialogs;
    vcl::SetDialogService(&dialogs);
    int result = 0;
    try {
        vcl::Application->Initialize();
        vcl::Application->CreateForm(quibrel::Form1);
        vcl::Application->CreateForm(quibrel::AboutBox);
        vcl::Application->CreateForm(quibrel::LineariteBox);
        vcl::Application->CreateForm(quibrel::SelectInstrument);
        quibrel::TForm1* form = quibrel::Form1;
        form->Show();
        form->FormActivate(form);
        if (!form->Model.hScp || !form->Model.hGen) {
            std::fprintf(stderr, "quibrel-sim: the simulated instrument did not open\n");
            result = 1;
        } else {
            form->StartBtn->Click();
            std::printf("%s\n", form->StatusBar1->Panels()->Items(0)->Text().c_str());
            dialogs.messageAnswers.push_back(vcl::IDYES); // replace an earlier file
            dialogs.fileAnswers.push_back(csv.string());
            form->Savebtn->Click();
            const bool saved = std::filesystem::exists(csv);
            const bool pictured = form->Handle()->grab().toImage().save(QString::fromStdString(png.string()));
            for (const std::string& text : dialogs.MessageTexts())
                std::fprintf(stderr, "quibrel-sim: %s\n", text.c_str());
            if (saved)
                std::printf("CSV file: %s\n", csv.string().c_str());
            if (pictured)
                std::printf("Picture:  %s\n", png.string().c_str());
            result = saved && pictured ? 0 : 1;
        }
        form->Close();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quibrel-sim: %s\n", e.what());
        result = 1;
    }
    vcl::Application->FreeReleased();
    vcl::Application->DestroyComponents();
    vcl::SetDialogService(nullptr);
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    quibrel_sim::Instrument instrument;
    instrument.name = "QJ2 (simulated)";
    instrument.serial = 27001;
    instrument.dut.kind = quibrel_sim::DeviceUnderTest::LowPass;
    instrument.dut.cornerHz = 10000.0;
    instrument.noiseVolts = 0.002;
    quibrel_sim::SetInstruments({instrument});
    if (argc >= 2 && std::string(argv[1]) == "--headless")
        return runHeadless(argc >= 3 ? argv[2] : ".");
    return quibrel::RunQuibrel();
}
