// The whole road: Quibrel's code over the real libmorvak-hw and whatever instrument the USB
// library offers (in the tests the simulator's drop-in libmorvak-usb.so, first on the library
// path, with MORVAK_USB_SIM naming the instrument). The network under test is set here, before
// the library starts, so that the simulator puts it between the generator and CH2; then one
// logarithmic sweep runs through the form's own buttons, is saved through the Save button and
// every point is checked against the network's response (bode_check.h).
//
//   quibrel_whole_road <folder> <network> <points> <from Hz> <to Hz> [<removal at transfer>]
//   quibrel_whole_road <folder> <network> <points> <from Hz> <to Hz> unplug@<point>
//
// With a removal transfer, the simulated bus pulls the instrument out at that transfer of the
// sweep (armed through the drop-in's C control): the sweep must then end by itself, stopped or
// with the points after the removal invalid, and nothing is checked against the network.
// With unplug@<point>, the instrument is pulled out (morvak_usbsim_unplug) once the sweep has
// reached that point: the sweep must end within a few points with the removal in the status bar,
// draw nothing after its last valid point and offer the search; the instrument is then plugged
// in again, found through the search button, and a second sweep is checked against the network.
// A watchdog ends the program with a message instead of letting a hang stall the test run.
#include "bode_check.h"

#include "binding.h"
#include "forms.h"
#include "langdef.h"

#include "global.h"
#include "graph.h"

#include "libmorvakhw.h"
#include "morvak_usbsim.h"
#include "vcl/dialogs.h"
#include "watchdog.h"

#include <dlfcn.h>

#include <QApplication>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace {

using Morvak::Testing::Watchdog;

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Arms the simulated bus to pull the instrument of serial out at its n-th transfer from now;
// false when it could not.
bool pullOutAt(uint32_t serial, uint32_t transfer)
{
    const auto setFault
        = reinterpret_cast<morvak_usbsim_set_fault_fn>(::dlsym(RTLD_DEFAULT, "morvak_usbsim_set_fault"));
    const std::string fault = "remove@" + std::to_string(transfer);
    return setFault && setFault(serial, fault.c_str()) == MORVAK_USBSIM_OK;
}

template <class F>
F simControl(const char* name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_DEFAULT, name));
}

// The columns of a Bode display's curve slot that lie wholly after point `last`: each must be a
// gap. Returns how many were not.
int drawnAfter(const quibrel::TForm1& form, display::TCompleteDisplay* d, uint8_t slot, int columns, int last)
{
    const int n = static_cast<int>(form.Model.PointCount());
    const double a = (n - 2.0) / (d->Screen->Width() - 2.0) / form.RecView->rGain();
    int drawn = 0;
    for (int x = 2; x <= columns; ++x) {
        const long long first
            = std::max<long long>(1, display::Round((x - 1) * a + 0.5)) + form.RecView->nPosition();
        if (first > last && d->Screen->daDraw[slot][2 * x - 3] != display::TPointBuffer::kNoPoint)
            ++drawn;
    }
    return drawn;
}

// Pulls the instrument out once the sweep reaches point `at`, lets the sweep end, and checks what
// the form shows; then plugs it in again and binds it through the search button. False with the
// reasons printed when any of it fails.
bool unplugAndReplug(quibrel::TForm1* form, uint32_t at)
{
    const auto unplug = simControl<morvak_usbsim_unplug_fn>("morvak_usbsim_unplug");
    const auto plug = simControl<morvak_usbsim_plug_fn>("morvak_usbsim_plug");
    const char* board = std::getenv("MORVAK_USB_SIM");
    if (!unplug || !plug || !board) {
        std::fprintf(stderr, "quibrel_whole_road: no simulated bus to unplug from\n");
        return false;
    }
    const uint32_t serial = morvak_hw_device_get_serial_number(form->Model.hScp);
    std::optional<uint32_t> pulledAt;
    QTimer poll;
    poll.setInterval(0);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!pulledAt && form->Model.Sweep.dwCurrentIndex >= at) {
            pulledAt = form->Model.Sweep.dwCurrentIndex;
            unplug(serial);
        }
    });
    poll.start();
    form->StartBtn->Click();
    while (form->Model.SweepLoopRunning())
        vcl::Application->ProcessMessages();
    poll.stop();

    bool ok = true;
    auto fault = [&ok](const std::string& text) {
        std::fprintf(stderr, "quibrel_whole_road: %s\n", text.c_str());
        ok = false;
    };
    if (!pulledAt)
        return fault("the sweep ended before the instrument was pulled out"), false;
    const uint32_t reached = form->Model.Sweep.dwCurrentIndex;
    std::printf("pulled out at point %u, the sweep ended at point %u\n", *pulledAt, reached);
    if (form->Model.Sweep.bInitialised || reached > *pulledAt + 3)
        fault("the sweep went on after the removal");
    const std::string status = form->StatusBar1->Panels()->Items(0)->Text();
    if (status != quibrel::MessageStrings[quibrel::msgInstrumentRemoved])
        fault("status bar: \"" + status + "\"");
    if (form->Model.hScp || form->Model.hGen || form->StartBtn->Enabled()
        || !form->SearchInstrumentsButton->Visible())
        fault("the form still offers the pulled-out instrument");
    int last = -1;
    for (uint32_t i = 0; i < form->Model.PointCount(); ++i)
        if (form->Model.bPointValid[i])
            last = static_cast<int>(i);
    for (uint32_t i = static_cast<uint32_t>(last + 1); i < form->Model.PointCount(); ++i)
        if (!std::isnan(form->Model.Bode.dLogGain[i]) || !std::isnan(form->Model.Bode.dDegPhase[i]))
            fault("point " + std::to_string(i) + " after the last valid one has a value");
    const int gain
        = drawnAfter(*form, form->GainDisplay, form->byGainChannel, form->GainDisplay->Screen->Width(), last);
    const int phase = drawnAfter(*form, form->PhaseDisplay, form->byPhaseChannel,
                                 form->PhaseDisplay->Screen->Width() - 1, last);
    if (gain || phase)
        fault(std::to_string(gain) + " gain and " + std::to_string(phase)
              + " phase columns drawn after the last valid point");
    if (!ok)
        return false;

    if (plug(board) != MORVAK_USBSIM_OK)
        return fault(std::string("could not plug ") + board + " in again"), false;
    form->SearchInstrumentsButton->Click();
    if (!form->Model.hScp || !form->Model.hGen || !form->StartBtn->Enabled()
        || form->SearchInstrumentsButton->Visible())
        return fault("the search did not bind the instrument plugged in again"), false;
    std::printf("bound again: %s SN# %u\n", quibrel::DeviceName(form->Model.hScp).c_str(),
                morvak_hw_device_get_serial_number(form->Model.hScp));
    return true;
}

uint32_t validPoints(const quibrel::TForm1& form)
{
    uint32_t valid = 0;
    for (uint32_t i = 0; i < form.Model.PointCount(); ++i)
        valid += form.Model.bPointValid[i] ? 1 : 0;
    return valid;
}

// Sweeps once with the form and saves the file; false with the reason printed when no instrument
// opened or the file was not written. With a transfer to remove the instrument at, true when the
// sweep ended by itself after the removal with fewer valid points than planned (the file is not
// judged then).
bool sweepAndSave(const std::string& points, const std::string& from, const std::string& to,
                  const std::filesystem::path& csv, std::optional<uint32_t> removeAfter,
                  std::optional<uint32_t> unplugAt)
{
    vcl::TTestDialogResponder dialogs;
    vcl::SetDialogService(&dialogs);
    bool saved = false;
    try {
        vcl::Application->Initialize();
        vcl::Application->CreateForm(quibrel::Form1);
        quibrel::TForm1* form = quibrel::Form1;
        form->Show();
        form->FormActivate(form);
        if (!form->Model.hScp || !form->Model.hGen) {
            std::fprintf(stderr,
                         "quibrel_whole_road: no instrument opened as an oscilloscope with a generator\n");
        } else {
            std::printf("instrument: %s SN# %u\n", quibrel::DeviceName(form->Model.hScp).c_str(),
                        morvak_hw_device_get_serial_number(form->Model.hScp));
            form->SetFmin->SetText(from);
            form->SetFmax->SetText(to);
            form->SetSweepSize->SetText(points);
            form->LinLogBtn->SetDown(true);
            if (removeAfter
                && !pullOutAt(morvak_hw_device_get_serial_number(form->Model.hScp), *removeAfter)) {
                std::fprintf(stderr, "quibrel_whole_road: the removal could not be armed\n");
                removeAfter.reset();
            }
            if (unplugAt && !unplugAndReplug(form, *unplugAt)) {
                form->Close();
                vcl::Application->FreeReleased();
                vcl::Application->DestroyComponents();
                vcl::SetDialogService(nullptr);
                return false;
            }
            form->StartBtn->Click();
            while (form->Model.SweepLoopRunning())
                vcl::Application->ProcessMessages();
            if (removeAfter) {
                const uint32_t valid = validPoints(*form);
                std::printf("sweep ended after the removal: %u of %u points valid\n", valid,
                            form->Model.PointCount());
                saved = valid < form->Model.PointCount();
                if (!saved)
                    std::fprintf(stderr, "quibrel_whole_road: every point valid despite the removal\n");
                form->Close();
                vcl::Application->FreeReleased();
                vcl::Application->DestroyComponents();
                vcl::SetDialogService(nullptr);
                return saved;
            }
            std::filesystem::remove(csv); // a file of an earlier run never passes for this one
            dialogs.fileAnswers.push_back(csv.string());
            form->Savebtn->Click();
            saved = std::filesystem::exists(csv);
            if (!saved)
                std::fprintf(stderr, "quibrel_whole_road: %s was not written\n", csv.string().c_str());
        }
        for (const std::string& text : dialogs.MessageTexts())
            std::fprintf(stderr, "quibrel_whole_road: message: %s\n", text.c_str());
        form->Close();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quibrel_whole_road: %s\n", e.what());
        saved = false;
    }
    vcl::Application->FreeReleased();
    vcl::Application->DestroyComponents();
    vcl::SetDialogService(nullptr);
    return saved;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6 && argc != 7) {
        std::fprintf(stderr,
                     "usage: quibrel_whole_road <folder> <network> <points> <from Hz> <to Hz> "
                     "[<removal at transfer> | unplug@<point>]\n");
        return 2;
    }
    std::optional<uint32_t> removeAfter, unplugAt;
    if (argc == 7) {
        const std::string how = argv[6];
        if (how.rfind("unplug@", 0) == 0)
            unplugAt = static_cast<uint32_t>(std::strtoul(how.c_str() + 7, nullptr, 10));
        else
            removeAfter = static_cast<uint32_t>(std::strtoul(argv[6], nullptr, 10));
    }
    const auto network = bode_check::ParseNetwork(argv[2]);
    if (!network) {
        std::fprintf(stderr, "quibrel_whole_road: not a network: %s\n", argv[2]);
        return 2;
    }
    const bode_check::SweepShape shape {std::strtoul(argv[3], nullptr, 10), std::strtod(argv[4], nullptr),
                                        std::strtod(argv[5], nullptr)};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("MORVAK_USB_SIM_DUT", argv[2], 1);
    std::error_code ec;
    std::filesystem::create_directories(argv[1], ec);
    std::string name = argv[2];
    name = name.substr(0, name.find(':'));
    const std::filesystem::path csv
        = std::filesystem::absolute(std::filesystem::path(argv[1]) / (name + ".csv"));

    Watchdog watchdog {std::chrono::seconds(240), "quibrel_whole_road"};
    bool saved = false;
    {
        quibrel::LibraryGuard library;
        // The program's own Qt application object, gone after every form, so that Qt lets go of
        // what it holds before the leak check at exit.
        int qtArgc = 1;
        QApplication app(qtArgc, argv);
        saved = sweepAndSave(argv[3], argv[4], argv[5], csv, removeAfter, unplugAt);
    }
    if (!saved)
        return 1;
    if (removeAfter)
        return 0;
    const std::vector<std::string> faults = bode_check::CheckBodeCsv(readFile(csv), *network, shape);
    for (const std::string& fault : faults)
        std::fprintf(stderr, "quibrel_whole_road: %s\n", fault.c_str());
    if (!faults.empty())
        return 1;
    std::printf("%s: %s points from %s Hz to %s Hz, each within 0.1 dB and 1 degree of %s\n",
                csv.string().c_str(), argv[3], argv[4], argv[5], argv[2]);
    return 0;
}
