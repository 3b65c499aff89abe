// One failed transfer costs a sweep at most its point, at every transfer position of a point:
// Quibrel's form over the real libmorvak-hw and the simulator's drop-in libmorvak-usb.so (first on
// the library path, MORVAK_USB_SIM naming the instrument, the default network under test between
// its generator and CH2). The walk is generated from the instrument's own traffic: a short sweep
// is measured once while the simulated bus counts its transfers by kind (its event messages in
// its transcript), giving those of one point
// (its sample rate, start, data-ready questions, read and ranging, and the frequency change to the
// next point); then the same sweep runs again for each kind of fault (a control, bulk-out, bulk-in
// or interrupt-in transfer that fails, and a bulk or interrupt endpoint that stalls) at each
// position of that point, armed as the point begins. Each row must lose at most one point (the
// point the fault hit, or the next one when it hit that one's frequency change), store every other
// point with the network's response, end as a sweep that is ready, and recover by itself: no pause
// and resume. The table of rows is printed.
//
//   quibrel_sweep_walk <folder> <points> <point> <from Hz> <to Hz> [--report]
//
// With --report the table is printed and the program ends with 0 whatever the rows came to (for a
// table of the state before a mend). A watchdog ends the program with a message instead of letting
// a hang stall the test run.
#include "bode_check.h"

#include "binding.h"
#include "forms.h"

#include "libmorvakhw.h"
#include "morvak_usbsim.h"
#include "vcl/dialogs.h"
#include "watchdog.h"

#include <dlfcn.h>

#include <QApplication>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
F simControl(const char* name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_DEFAULT, name));
}

struct Bus {
    morvak_usbsim_set_fault_fn setFault = simControl<morvak_usbsim_set_fault_fn>("morvak_usbsim_set_fault");
    morvak_usbsim_unmet_faults_fn unmet
        = simControl<morvak_usbsim_unmet_faults_fn>("morvak_usbsim_unmet_faults");
    morvak_usbsim_account_fn account = simControl<morvak_usbsim_account_fn>("morvak_usbsim_account");
    morvak_usbsim_record_fn record = simControl<morvak_usbsim_record_fn>("morvak_usbsim_record");
    morvak_usbsim_dump_transcript_fn dump
        = simControl<morvak_usbsim_dump_transcript_fn>("morvak_usbsim_dump_transcript");
    std::filesystem::path transcript;
    bool complete() const { return setFault && unmet && account && record && dump; }
    // The transfers of each kind so far; the event messages (interrupt-in transfers of the
    // instrument's pipe, which the account leaves out) counted in the transcript, recorded from
    // the start of the recording sweep on.
    std::array<uint64_t, MORVAK_USBSIM_KINDS> transfers() const
    {
        morvak_usbsim_account_t a {};
        account(&a);
        std::array<uint64_t, MORVAK_USBSIM_KINDS> t {};
        for (std::size_t k = 0; k < t.size(); ++k)
            t[k] = a.transfers[k];
        t[MORVAK_USBSIM_KIND_INTERRUPT_IN] = 0;
        if (dump(transcript.c_str()) == MORVAK_USBSIM_OK) {
            std::ifstream lines(transcript);
            for (std::string line; std::getline(lines, line);)
                t[MORVAK_USBSIM_KIND_INTERRUPT_IN]
                    += line.find(" event ") != std::string::npos && line.find(" lost") == std::string::npos;
        }
        return t;
    }
};

const char* kindToken(std::size_t kind)
{
    switch (kind) {
    case MORVAK_USBSIM_KIND_CONTROL:
        return "control";
    case MORVAK_USBSIM_KIND_BULK_OUT:
        return "bulkout";
    case MORVAK_USBSIM_KIND_BULK_IN:
        return "bulkin";
    default:
        return "intin";
    }
}

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What one sweep of the walk came to.
struct Outcome {
    std::vector<uint32_t> lost;     // the points not measured
    std::vector<std::string> wrong; // the faults of the points measured
    quibrel::SweepEnd end = quibrel::SweepEnd::Finished;
    bool met = false; // the armed fault was met
};

class Walk {
public:
    Walk(quibrel::TForm1* form, const bode_check::Network& network, const std::filesystem::path& folder,
         uint32_t point)
        : form_(form), network_(network), csv_(std::filesystem::absolute(folder / "walk.csv")), point_(point),
          serial_(morvak_hw_device_get_serial_number(form->Model.hScp))
    {
        bus_.transcript = std::filesystem::absolute(folder / "transcript.txt");
    }

    // One sweep; with a fault, armed as point `point_` begins. The transfers of each kind are
    // counted at every point's beginning (the last entry: at the sweep's end).
    // `armedBefore`: a fault armed in an earlier sweep, not met yet.
    Outcome sweep(const std::string& fault, std::vector<std::array<uint64_t, MORVAK_USBSIM_KINDS>>* counts,
                  bool armedBefore = false)
    {
        Outcome outcome;
        bool armed = armedBefore;
        if (counts)
            bus_.record(1);
        form_->Model.OnPointBegins = [&](uint32_t index) {
            if (counts)
                counts->push_back(bus_.transfers());
            if (index == point_ && !fault.empty())
                armed = bus_.setFault(serial_, fault.c_str()) == MORVAK_USBSIM_OK;
        };
        form_->StartBtn->Click();
        while (form_->Model.SweepLoopRunning())
            vcl::Application->ProcessMessages();
        form_->Model.OnPointBegins = nullptr;
        if (counts) {
            counts->push_back(bus_.transfers());
            bus_.record(0);
        }
        outcome.met = armed && bus_.unmet(serial_) == 0;
        outcome.end = form_->Model.LastEnd();
        for (uint32_t i = 0; i < form_->Model.PointCount(); ++i)
            if (!form_->Model.bPointValid[i])
                outcome.lost.push_back(i);
        // The points measured, through the file the form saves: each the network's response.
        std::filesystem::remove(csv_);
        dialogs_.fileAnswers.push_back(csv_.string());
        form_->Savebtn->Click();
        for (std::string& fault : bode_check::CheckBodeCsv(readFile(csv_), network_, {}, {0.25, 2.0}))
            if (fault.find("was not measured") == std::string::npos)
                outcome.wrong.push_back(std::move(fault));
        return outcome;
    }

    vcl::TTestDialogResponder& dialogs() { return dialogs_; }

private:
    quibrel::TForm1* form_;
    bode_check::Network network_;
    std::filesystem::path csv_;
    uint32_t point_;
    uint32_t serial_;
    Bus bus_;
    vcl::TTestDialogResponder dialogs_;
};

struct Row {
    std::size_t kind;
    uint64_t position;
    bool stall;
    std::string fault() const
    {
        return std::string("fail=") + kindToken(kind) + "@" + std::to_string(position) + (stall ? ":6" : "");
    }
    std::string name() const
    {
        return std::string(stall ? "stall " : "") + kindToken(kind) + " #" + std::to_string(position);
    }
};

const char* endText(quibrel::SweepEnd end)
{
    switch (end) {
    case quibrel::SweepEnd::Finished:
        return "ready";
    case quibrel::SweepEnd::Stopped:
        return "stopped";
    case quibrel::SweepEnd::InstrumentLost:
        return "instrument lost";
    default:
        return "stopped: too many points lost";
    }
}

enum class Mode { Judge, Report };

int walk(quibrel::TForm1* form, const bode_check::Network& network, const std::filesystem::path& folder,
         uint32_t point, Mode mode)
{
    Walk walk(form, network, folder, point);
    vcl::SetDialogService(&walk.dialogs());
    walk.dialogs().messageAnswers.assign(100000, vcl::IDYES); // replace the file of the row before

    // The recording: a sweep without a fault, the transfers of the walked point counted.
    std::vector<std::array<uint64_t, MORVAK_USBSIM_KINDS>> counts;
    const Outcome clean = walk.sweep({}, &counts);
    if (!clean.lost.empty() || !clean.wrong.empty() || counts.size() < point + 2) {
        std::fprintf(stderr, "quibrel_sweep_walk: the sweep without a fault lost %zu points, %zu wrong\n",
                     clean.lost.size(), clean.wrong.size());
        for (const std::string& fault : clean.wrong)
            std::fprintf(stderr, "quibrel_sweep_walk: %s\n", fault.c_str());
        return 1;
    }
    std::array<uint64_t, MORVAK_USBSIM_KINDS> cycle {};
    for (std::size_t k = 0; k < cycle.size(); ++k)
        cycle[k] = counts[point + 1][k] - counts[point][k];
    std::printf(
        "point %u of the sweep: %llu control, %llu bulk-out, %llu bulk-in, %llu interrupt-in transfers\n",
        point, static_cast<unsigned long long>(cycle[MORVAK_USBSIM_KIND_CONTROL]),
        static_cast<unsigned long long>(cycle[MORVAK_USBSIM_KIND_BULK_OUT]),
        static_cast<unsigned long long>(cycle[MORVAK_USBSIM_KIND_BULK_IN]),
        static_cast<unsigned long long>(cycle[MORVAK_USBSIM_KIND_INTERRUPT_IN]));

    // MORVAK_WALK_STRIDE=k walks every k-th position only (a sanitizer's run, where each costs more).
    const char* strideText = std::getenv("MORVAK_WALK_STRIDE");
    const uint64_t stride = std::max<uint64_t>(1, strideText ? std::strtoull(strideText, nullptr, 10) : 1);
    std::vector<Row> rows;
    for (std::size_t kind : {MORVAK_USBSIM_KIND_CONTROL, MORVAK_USBSIM_KIND_BULK_OUT,
                             MORVAK_USBSIM_KIND_BULK_IN, MORVAK_USBSIM_KIND_INTERRUPT_IN})
        for (uint64_t n = 1; n <= cycle[kind]; n += stride)
            rows.push_back({kind, n, false});
    for (std::size_t kind :
         {MORVAK_USBSIM_KIND_BULK_OUT, MORVAK_USBSIM_KIND_BULK_IN, MORVAK_USBSIM_KIND_INTERRUPT_IN})
        for (uint64_t n = 1; n <= cycle[kind]; n += stride)
            rows.push_back({kind, n, true});

    int failed = 0, lostMoreThanOne = 0;
    for (const Row& row : rows) {
        const auto begun = Clock::now();
        Outcome o = walk.sweep(row.fault(), nullptr);
        // A fault the point did not reach this time (its transfers vary a little) is met in a
        // sweep after; that sweep is judged, and may lose any one point.
        bool late = false;
        for (int again = 0; again < 2 && !o.met; ++again) {
            o = walk.sweep({}, nullptr, true);
            late = true;
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun).count();
        std::string lost;
        for (uint32_t i : o.lost)
            lost += " " + std::to_string(i);
        std::string verdict;
        // The fault may fall a few transfers later than in the recording (into the next point's
        // frequency change), and so cost the point after the next.
        const bool lostOther = o.lost.size() > 1
            || (!late && o.lost.size() == 1 && (o.lost.front() < point || o.lost.front() > point + 2));
        if (!o.met)
            verdict = "the fault was not met";
        else if (!o.wrong.empty())
            verdict = "wrong data: " + o.wrong.front();
        else if (lostOther)
            verdict = "lost more than its point";
        else if (o.end != quibrel::SweepEnd::Finished)
            verdict = std::string("the sweep ended ") + endText(o.end);
        lostMoreThanOne += o.lost.size() > 1 ? 1 : 0;
        std::printf("%-16s %5lld ms lost %zu wrong %zu:%s; %s%s%s%s\n", row.name().c_str(),
                    static_cast<long long>(ms), o.lost.size(), o.wrong.size(),
                    lost.empty() ? " none" : lost.c_str(), endText(o.end), late ? " (met a sweep later)" : "",
                    verdict.empty() ? "" : "; ", verdict.c_str());
        if (!verdict.empty())
            ++failed;
    }
    std::printf("%zu rows; %d lost more than one point; %d failed\n", rows.size(), lostMoreThanOne, failed);
    std::fflush(stdout);
    return failed == 0 || mode == Mode::Report ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string flag = argc == 7 ? argv[6] : "";
    const Mode mode = flag == "--report" ? Mode::Report : Mode::Judge;
    if (argc != 6 && (argc != 7 || mode == Mode::Judge)) {
        std::fprintf(stderr,
                     "usage: quibrel_sweep_walk <folder> <points> <point> <from Hz> <to Hz> [--report]\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    const uint32_t points = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const uint32_t point = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
    const char* dut = std::getenv("MORVAK_USB_SIM_DUT");
    const auto network = bode_check::ParseNetwork(dut ? dut : "lowpass:10000");
    if (!network || points < 4 || point + 3 > points) {
        std::fprintf(stderr, "quibrel_sweep_walk: bad network, point count or point\n");
        return 2;
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const Morvak::Testing::Watchdog watchdog {std::chrono::seconds(1200), "quibrel_sweep_walk"};
    if (!Bus().complete()) {
        std::fprintf(stderr,
                     "quibrel_sweep_walk: no simulated bus (is the drop-in first on the library path?)\n");
        return 1;
    }
    int result = 1;
    {
        quibrel::LibraryGuard library;
        int qtArgc = 1;
        QApplication app(qtArgc, argv);
        try {
            vcl::Application->Initialize();
            vcl::Application->CreateForm(quibrel::Form1);
            quibrel::TForm1* form = quibrel::Form1;
            form->Show();
            form->FormActivate(form);
            if (!form->Model.hScp || !form->Model.hGen) {
                std::fprintf(
                    stderr, "quibrel_sweep_walk: no instrument opened as an oscilloscope with a generator\n");
            } else {
                std::printf("instrument: %s SN# %u\n", quibrel::DeviceName(form->Model.hScp).c_str(),
                            morvak_hw_device_get_serial_number(form->Model.hScp));
                form->SetFmin->SetText(argv[4]);
                form->SetFmax->SetText(argv[5]);
                form->SetSweepSize->SetText(argv[2]);
                form->LinLogBtn->SetDown(true);
                result = walk(form, *network, folder, point, mode);
            }
            form->Close();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "quibrel_sweep_walk: %s\n", e.what());
        }
        vcl::Application->FreeReleased();
        vcl::Application->DestroyComponents();
        vcl::SetDialogService(nullptr);
    }
    return result;
}
