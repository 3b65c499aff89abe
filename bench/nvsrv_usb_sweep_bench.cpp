// Quibrel's default sweep (the headless run: 1,000 points from 1 kHz to 1 MHz) of a simulated QJ6
// on USB 2 timing, over local USB and over the network: the same instrument served by morvak-nvsrv
// (spawned on loopback over the simulator's drop-in, with USB 2 timing too) and found by the
// library's discovery through the server's DNS-SD responder, while this host's own simulated bus is
// empty. Each repetition runs both, one after the other, so that the machine's load meets both
// alike; the ratio is taken of the medians. By default the sweep has 100 points over the same range
// (the smallest sweep size the program offers) and runs three repetitions, under a minute in all;
// with --long it has the program's default 1,000 points and runs five, about five minutes. Both
// roads sweep the same points, so the ratio means the same in both forms.
//
// Printed per road: the whole run's wall (start-up waits, detection, opening, the sweep, the CSV file
// and the picture) and the sweep's own (from the first turn of the sweep's loop to its last, timed on
// the GUI thread), with its cost per point. Beside them, per point, figures that load does not
// change: the network requests this host sent, and the wake-ups (voluntary context switches) of
// this host's GUI thread (the sweep's loop, which sleeps until the library's data-ready notice or
// its next timer), of its other threads (the library and, over local USB, the simulated bus) and
// of the server's threads (its library and its simulated bus). The counters are sampled on the
// GUI thread every 250 ms of the sweep (seldom enough to cost the sweep nothing to speak of) and
// taken per second of the sampled span.
//
// The wall ratio moves with the machine's load (1.01 to 1.59 in runs at load 28 to 40, one
// beside a CPU hog): a served point makes some 24 more wake-ups of threads than a local one (the
// connection's I/O threads on both sides, the server's instrument session), and each costs a
// scheduler's wake-up, which load stretches. The served start moves the same transfers over the
// server's simulated bus as the local start (44 to 48, 2.8 ms of modelled bus time, counted on
// both roads), the settings a served start applies took 0.07 ms, and a point makes the three round
// trips its calls need. So the rule is judged on the round trips of a served point, the walls
// printed beside it. MORVAK_BENCH_PLANT=nvsrv_usb_sweep plants a round trip more at every point
// (the generator's frequency set again as each point begins), which the rule fails.
//
// The program starts itself again with the drop-in first on the library path when the production
// libmorvak-usb.so was loaded.
#include "dropin_restart.h"
#include "forms.h"
#include "headless.h"
#include "instructions.h"
#include "libmorvakhw.h"
#include "morvak_nw.h"
#include "nvsrv_peer_process.h"
#include "run_with_reporter.h"
#include "vcl/forms.h"

#include <QApplication>
#include <QTimer>

#include <sys/resource.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using BenchClock = std::chrono::steady_clock;

// The long form (--long): the default sweep size, five repetitions.
bool gLong = false;
constexpr uint32_t kShortSweepPoints = 100;

struct RoadFigures {
    double runSeconds = 0;
    double sweepSeconds = 0;
    double points = 0;
    // Per point of the sweep.
    double requests = 0;
    double guiWakeUps = 0;
    double hostWakeUps = 0;
    double serverWakeUps = 0;
};

// The served road's server process while it runs (0: none).
pid_t gServerPid = 0;

// The counters of load-independent work, at one moment.
struct WorkSample {
    BenchClock::time_point at;
    double requests = 0;
    double guiWakeUps = 0;
    double hostWakeUps = 0;
    double serverWakeUps = 0;
};

long voluntarySwitches(int who)
{
    rusage usage {};
    ::getrusage(who, &usage);
    return usage.ru_nvcsw;
}

// The voluntary context switches of every thread of a process (0 when it cannot be read).
double processWakeUps(pid_t pid)
{
    double total = 0;
    std::error_code error;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                total += std::strtod(line.c_str() + 24, nullptr);
    }
    return total;
}

// On the GUI thread: its own switches apart from the other threads' of this host.
WorkSample sampleWork()
{
    WorkSample sample;
    sample.at = BenchClock::now();
    sample.requests = double(morvak_nw_test_messages_sent());
    sample.guiWakeUps = double(voluntarySwitches(RUSAGE_THREAD));
    sample.hostWakeUps = double(voluntarySwitches(RUSAGE_SELF)) - sample.guiWakeUps;
    sample.serverWakeUps = gServerPid ? processWakeUps(gServerPid) : 0.0;
    return sample;
}

// The measured points in the CSV file: the lines that start with a point index.
double pointsIn(const std::filesystem::path& csv)
{
    std::ifstream file(csv);
    double points = 0;
    for (std::string line; std::getline(file, line);)
        points += !line.empty() && line[0] >= '0' && line[0] <= '9' ? 1 : 0;
    return points;
}

// One headless run over whatever this host's library finds; nullopt when it failed. The sweep is
// timed by a timer on the GUI thread that the sweep's loop serves at every turn.
std::optional<RoadFigures> headlessRun(const char* name)
{
    static int argc = 1;
    static char program[] = "bench_nvsrv_usb_sweep";
    static char* argv[] = {program, nullptr};
    vcl::PrepareRuntimeFolder();
    QApplication app(argc, argv);
    std::optional<BenchClock::time_point> sweepStart, sweepEnd;
    std::optional<WorkSample> firstWork, lastWork;
    QTimer poll;
    poll.setInterval(0);
    const bool planted = Instructions::planted("nvsrv_usb_sweep");
    bool plantedInstalled = false;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // The run saves and closes right after the loop, without a turn of its own in between:
        // the sweep ends at the loop's last turn.
        if (!quibrel::Form1)
            return;
        if (!quibrel::Form1->Model.SweepLoopRunning())
            return;
        if (planted && !std::exchange(plantedInstalled, true)) {
            // The planted fault: the generator's frequency set once more at every point, a round
            // trip on the served road.
            auto& model = quibrel::Form1->Model;
            model.OnPointBegins = [before = model.OnPointBegins, &model](uint32_t index) {
                if (before)
                    before(index);
                morvak_hw_generator_set_frequency(model.hGen, morvak_hw_generator_get_frequency(model.hGen));
            };
        }
        sweepEnd = BenchClock::now();
        if (!sweepStart)
            sweepStart = sweepEnd;
        if (!firstWork)
            firstWork = sampleWork();
        else if (*sweepEnd - (lastWork ? lastWork->at : firstWork->at) >= std::chrono::milliseconds(250))
            lastWork = sampleWork();
    });
    poll.start();
    const std::filesystem::path folder
        = std::filesystem::temp_directory_path() / ("bench_nvsrv_usb_sweep_" + std::string(name));
    std::filesystem::remove_all(folder);
    morvak_hw_init();
    const auto start = BenchClock::now();
    const int result
        = quibrel_headless::RunHeadless("bench_nvsrv_usb_sweep", folder, gLong ? 0 : kShortSweepPoints);
    const auto end = BenchClock::now();
    morvak_hw_fini();
    poll.stop();
    if (result != 0 || !sweepStart || !sweepEnd)
        return std::nullopt;
    RoadFigures figures;
    figures.runSeconds = std::chrono::duration<double>(end - start).count();
    figures.sweepSeconds = std::chrono::duration<double>(*sweepEnd - *sweepStart).count();
    figures.points = pointsIn(folder / "quibrel_sweep.csv");
    std::filesystem::remove_all(folder);
    if (firstWork && lastWork && figures.points > 0) {
        // Counted per second of the sampled span, then per point of the whole sweep.
        const double span = std::chrono::duration<double>(lastWork->at - firstWork->at).count();
        const double perPoint = figures.sweepSeconds / figures.points / span;
        figures.requests = (lastWork->requests - firstWork->requests) * perPoint;
        figures.guiWakeUps = (lastWork->guiWakeUps - firstWork->guiWakeUps) * perPoint;
        figures.hostWakeUps = (lastWork->hostWakeUps - firstWork->hostWakeUps) * perPoint;
        figures.serverWakeUps = (lastWork->serverWakeUps - firstWork->serverWakeUps) * perPoint;
    }
    return figures;
}

std::optional<RoadFigures> localRun()
{
    ::setenv("MORVAK_USB_SIM", "qj6:27000", 1);
    auto figures = headlessRun("local");
    ::unsetenv("MORVAK_USB_SIM");
    return figures;
}

// The server over the drop-in, its QJ6 on USB 2 timing, found through its DNS-SD responder.
std::optional<RoadFigures> remoteRun()
{
    NvsrvPeerTest::PeerProcess server("/usr/bin/env",
                                      {std::string("LD_LIBRARY_PATH=") + MORVAK_USBSIM_DIR,
                                       "MORVAK_USB_SIM=qj6:27000", "MORVAK_USB_SIM_TIMING=usb2",
                                       MORVAK_NVSRV_PATH, "--port", "0", "--mdns-port", "0"});
    if (server.readPort("listening on ") == 0)
        return std::nullopt;
    const uint16_t mdns = server.readPort("mdns on ");
    if (mdns == 0 || morvak_nw_test_set_discovery_target("127.0.0.1", mdns, 50) != MORVAK_NW_SUCCESS)
        return std::nullopt;
    gServerPid = server.pid();
    auto figures = headlessRun("remote"); // this host's bus is empty: MORVAK_USB_SIM is unset
    gServerPid = 0;
    morvak_nw_test_set_discovery_target(nullptr, 0, 0);
    server.signal(SIGTERM);
    server.waitExit(std::chrono::seconds(10));
    return figures;
}

void BM_DefaultSweepLocalAndRemote(benchmark::State& state)
{
    RoadFigures local, remote;
    for (auto _ : state) {
        const auto l = localRun();
        const auto r = remoteRun();
        if (!l || !r) {
            state.SkipWithError(!l ? "the local sweep failed" : "the remote sweep failed");
            return;
        }
        local = *l;
        remote = *r;
    }
    state.counters["local_run_s"] = local.runSeconds;
    state.counters["local_sweep_s"] = local.sweepSeconds;
    state.counters["local_points"] = local.points;
    state.counters["remote_run_s"] = remote.runSeconds;
    state.counters["remote_sweep_s"] = remote.sweepSeconds;
    state.counters["remote_points"] = remote.points;
    state.counters["local_gui_wakeups_pt"] = local.guiWakeUps;
    state.counters["local_host_wakeups_pt"] = local.hostWakeUps;
    state.counters["remote_requests_pt"] = remote.requests;
    state.counters["remote_gui_wakeups_pt"] = remote.guiWakeUps;
    state.counters["remote_host_wakeups_pt"] = remote.hostWakeUps;
    state.counters["remote_server_wakeups_pt"] = remote.serverWakeUps;
}

void registerBenchmarks()
{
    benchmark::RegisterBenchmark("BM_DefaultSweepLocalAndRemote", BM_DefaultSweepLocalAndRemote)
        ->Iterations(1)
        ->Repetitions(gLong ? 5 : 3)
        ->ReportAggregatesOnly(false)
        ->UseRealTime()
        ->Unit(benchmark::kSecond);
}

// The threads' wake-ups a served point may add to a local one's, the GUI thread's included: each
// of its round trips and its data-ready notice passes a few threads on either side.
constexpr int WAKE_UPS_ADDED_MAX = 40;
// The GUI thread's wake-ups a point may cost on either road: the sweep's loop sleeps until the
// data-ready notice or its next timer (the generator's settling wait, the frame of the views), so
// a point wakes it a few times for its waits and a few for the events that end them. Measured 8.7
// local and 4.8 served (AVX2 machine class, 100 points, medians of 3) and 10.6 local elsewhere: the
// bound is about 1.5 x the highest; a loop that polled the data-ready state every 100 us would
// wake some 200 times in a point of 20 ms.
constexpr int GUI_WAKE_UPS_MAX = 16;

// Keeps every repetition's counters and judges the medians once all are in.
class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration || run.iterations == 0)
                continue;
            for (const char* key :
                 {"local_run_s", "local_sweep_s", "local_points", "remote_run_s", "remote_sweep_s",
                  "remote_points", "local_gui_wakeups_pt", "local_host_wakeups_pt", "remote_requests_pt",
                  "remote_gui_wakeups_pt", "remote_host_wakeups_pt", "remote_server_wakeups_pt"})
                if (const auto it = run.counters.find(key); it != run.counters.end())
                    m_values[key].push_back(it->second.value);
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        if (m_values["local_sweep_s"].empty())
            return;
        const auto median = [this](const char* key) {
            std::vector<double> values = m_values[key];
            std::sort(values.begin(), values.end());
            const size_t n = values.size();
            return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
        };
        const double localSweep = median("local_sweep_s"), remoteSweep = median("remote_sweep_s");
        const double localPoints = median("local_points"), remotePoints = median("remote_points");
        std::printf("\nDefault sweep of a simulated QJ6 on USB 2 timing%s, medians of %zu repetitions:\n",
                    gLong ? "" : " in 100 points", m_values["local_sweep_s"].size());
        std::printf("  local USB:        run %.2f s, sweep %.2f s for %.0f points, %.2f ms per point\n",
                    median("local_run_s"), localSweep, localPoints,
                    localPoints > 0 ? localSweep * 1e3 / localPoints : 0.0);
        std::printf("  served on loopback: run %.2f s, sweep %.2f s for %.0f points, %.2f ms per point\n",
                    median("remote_run_s"), remoteSweep, remotePoints,
                    remotePoints > 0 ? remoteSweep * 1e3 / remotePoints : 0.0);
        const double ratio = localSweep > 0 ? remoteSweep / localSweep : 0.0;
        std::printf("  remote / local sweep: %.3f\n", ratio);
        // What a served point adds, and the work that load does not change behind it.
        const double requests = median("remote_requests_pt");
        const double localGui = median("local_gui_wakeups_pt");
        const double remoteGui = median("remote_gui_wakeups_pt");
        const double localWakeUps = median("local_host_wakeups_pt");
        const double hostWakeUps = median("remote_host_wakeups_pt");
        const double serverWakeUps = median("remote_server_wakeups_pt");
        const double extraWakeUps = remoteGui + hostWakeUps + serverWakeUps - (localGui + localWakeUps);
        std::printf(
            "  per point: %.2f ms more served; %.2f requests (round trips); wake-ups of the GUI thread\n"
            "    %.1f local, %.1f served; of the library's threads %.1f local, served %.1f on this host\n"
            "    + %.1f on the server; a served point adds %+.1f in all\n",
            (remotePoints > 0 && localPoints > 0)
                ? remoteSweep * 1e3 / remotePoints - localSweep * 1e3 / localPoints
                : 0.0,
            requests, localGui, remoteGui, localWakeUps, hostWakeUps, serverWakeUps, extraWakeUps);
        // A served point makes three round trips: the generator's frequency, the start and the
        // data read (the Verify questions are answered by the local twins); ranging passes that
        // repeat a record add a few in some sweeps. What a served point adds to a local one's wall
        // beyond them is wake-ups of threads, judged below; the wall ratio, which load decides, is
        // printed beside it.
        std::printf("  remote / local sweep %.3f (wall; information: it moves with the load)\n", ratio);
        printTarget("remote default sweep, round trips per served point <= 3.2 (wall ratio beside it)",
                    requests > 0 && requests <= 3.2, requests);
        printTarget("wake-ups a served point adds <= " + std::to_string(WAKE_UPS_ADDED_MAX),
                    extraWakeUps <= WAKE_UPS_ADDED_MAX, extraWakeUps, 1);
        const double gui = std::max(localGui, remoteGui);
        printTarget("GUI thread wake-ups per point <= " + std::to_string(GUI_WAKE_UPS_MAX)
                        + " on either road",
                    gui <= GUI_WAKE_UPS_MAX, gui, 1);
    }

private:
    std::map<std::string, std::vector<double>> m_values;
};

} // namespace

int main(int argc, char** argv)
{
    if (!dropinSymbolOrRestart(argv, "morvak_usbsim_account", "bench_nvsrv_usb_sweep", MORVAK_USBSIM_DIR))
        return 1;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("MORVAK_USB_SIM_TIMING", "usb2", 1);
    ::unsetenv("MORVAK_USB_SIM");
    morvak_nw_test_set_loopback_only(1);
    gLong = takeFlag(argc, argv, "--long");
    return runWithReporter<Reporter>(argc, argv, registerBenchmarks);
}
