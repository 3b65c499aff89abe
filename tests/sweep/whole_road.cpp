// The whole road: Quibrel's code over the real libmorvak-hw and whatever instrument the USB
// library offers (in the tests the simulator's drop-in libmorvak-usb.so, first on the library
// path, with MORVAK_USB_SIM naming the instrument). The network under test is set here, before
// the library starts, so that the simulator puts it between the generator and CH2; then one
// logarithmic sweep runs through the form's own buttons, is saved through the Save button and
// every point is checked against the network's response (bode_check.h).
//
//   quibrel_whole_road <folder> <network> <points> <from Hz> <to Hz> [<removal at transfer>]
//
// With a removal transfer, the simulated bus pulls the instrument out at that transfer of the
// sweep (armed through the drop-in's C control): the sweep must then end by itself, stopped or
// with the points after the removal invalid, and nothing is checked against the network.
// A watchdog ends the program with a message instead of letting a hang stall the test run.
#include "bode_check.h"

#include "binding.h"
#include "forms.h"

#include "libmorvakhw.h"
#include "morvak_usbsim.h"
#include "vcl/dialogs.h"

#include <dlfcn.h>

#include <QApplication>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace {

class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit)
        : thread_([this, limit] {
              std::unique_lock lock(mutex_);
              if (!done_.wait_for(lock, limit, [this] { return disarmed_; })) {
                  std::fprintf(stderr, "quibrel_whole_road: no end after %lld s, aborting\n",
                               static_cast<long long>(limit.count()));
                  std::abort();
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard lock(mutex_);
            disarmed_ = true;
        }
        done_.notify_one();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool disarmed_ = false;
    std::thread thread_;
};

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
                  const std::filesystem::path& csv, std::optional<uint32_t> removeAfter)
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
                     "[<removal at transfer>]\n");
        return 2;
    }
    std::optional<uint32_t> removeAfter;
    if (argc == 7)
        removeAfter = static_cast<uint32_t>(std::strtoul(argv[6], nullptr, 10));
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

    Watchdog watchdog {std::chrono::seconds(240)};
    bool saved = false;
    {
        quibrel::LibraryGuard library;
        // The program's own Qt application object, gone after every form, so that Qt lets go of
        // what it holds before the leak check at exit.
        int qtArgc = 1;
        QApplication app(qtArgc, argv);
        saved = sweepAndSave(argv[3], argv[4], argv[5], csv, removeAfter);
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
