// Quibrel's whole default sweep as a user meets it: the headless run (the window offscreen, the
// first listed instrument, 1,000 points from 1 kHz to 1 MHz, the CSV file and the picture) over a
// simulated QJ6 on the simulator's drop-in libmorvak-usb.so, once on USB 2 timing and once on
// none. Printed per run: wall time, the modelled bus time, transfers and bytes per point by kind
// (the simulator's account, the instrument's open included), and CPU time per point: the whole
// process, and the GUI thread alone (the application and the library calls it makes); the rest
// is the library's and the simulator's threads. The wall time includes the program's own start-up
// wait and its drawing; the physics of the points (records, settling) is not separated from it.
//
// The program starts itself again with the drop-in first on the library path when the production
// libmorvak-usb.so was loaded.
#include "dropin_restart.h"
#include "headless.h"
#include "libmorvakhw.h"
#include "morvak_usbsim.h"
#include "run_with_reporter.h"

#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

morvak_usbsim_account_fn gAccount = nullptr;

const char* const kKinds[MORVAK_USBSIM_KINDS] = {"control",   "bulk_out",  "bulk_in",  "int_out", "int_in",
                                                 "fx2_reset", "fx2_renum", "fx2_load", "fx3_load"};

double seconds(const timeval& t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

double processCpu()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double threadCpu()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The measured points: the CSV file's lines that start with a point index.
size_t pointsIn(const std::filesystem::path& csv)
{
    std::ifstream file(csv);
    size_t points = 0;
    for (std::string line; std::getline(file, line);)
        points += !line.empty() && line[0] >= '0' && line[0] <= '9';
    return points;
}

// Arg 1: USB 2 timing; arg 0: none.
void BM_DefaultSweep(benchmark::State& state)
{
    ::setenv("MORVAK_USB_SIM_TIMING", state.range(0) ? "usb2" : "none", 1);
    // The bus of this timing lives from this init to the fini below, through the run's own pair.
    morvak_hw_init();
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "bench_sweep_usb";
    morvak_usbsim_account_t before {}, after {}, sum {};
    double process = 0.0, gui = 0.0;
    size_t points = 0;
    for (auto _ : state) {
        std::filesystem::remove_all(folder);
        gAccount(&before);
        const double process0 = processCpu(), gui0 = threadCpu();
        const int result = quibrel_headless::RunHeadless("bench_sweep_usb", folder);
        process += processCpu() - process0;
        gui += threadCpu() - gui0;
        gAccount(&after);
        if (result != 0) {
            state.SkipWithError("the headless sweep failed");
            break;
        }
        points += pointsIn(folder / "quibrel_sweep.csv");
        sum.bus_time_ns += after.bus_time_ns - before.bus_time_ns;
        for (int k = 0; k < MORVAK_USBSIM_KINDS; ++k) {
            sum.transfers[k] += after.transfers[k] - before.transfers[k];
            sum.bytes[k] += after.bytes[k] - before.bytes[k];
        }
    }
    morvak_hw_fini();
    const double runs = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    const double perPoint = points > 0 ? 1.0 / static_cast<double>(points) : 0.0;
    state.counters["points"] = static_cast<double>(points) / runs;
    state.counters["bus_s"] = static_cast<double>(sum.bus_time_ns) * 1e-9 / runs;
    state.counters["cpu_ms_pt"] = process * 1e3 * perPoint;
    state.counters["gui_ms_pt"] = gui * 1e3 * perPoint;
    for (int k = 0; k < MORVAK_USBSIM_KINDS; ++k)
        if (sum.transfers[k] > 0) {
            state.counters[std::string("n_") + kKinds[k]] = static_cast<double>(sum.transfers[k]) * perPoint;
            state.counters[std::string("B_") + kKinds[k]] = static_cast<double>(sum.bytes[k]) * perPoint;
        }
}

BENCHMARK(BM_DefaultSweep)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

class SweepUsbReporter : public CollectingReporter {
    void printSummary() override
    {
        for (const char* name :
             {"BM_DefaultSweep/0/iterations:1/real_time", "BM_DefaultSweep/1/iterations:1/real_time"}) {
            if (!has(name))
                continue;
            const bool usb2 = std::strstr(name, "/1/") != nullptr;
            const double wall = realSecondsPerIteration(name);
            const double bus = counter(name, "bus_s");
            std::printf(
                "\nDefault sweep on %s timing: %.0f points, wall %.2f s, modelled bus %.2f s, CPU per point "
                "%.3f ms (GUI thread %.3f ms, library and simulator threads %.3f ms)\nPer point:",
                usb2 ? "usb2" : "no", counter(name, "points"), wall, bus, counter(name, "cpu_ms_pt"),
                counter(name, "gui_ms_pt"), counter(name, "cpu_ms_pt") - counter(name, "gui_ms_pt"));
            for (const char* kind : kKinds)
                if (counter(name, std::string("n_") + kind) > 0)
                    std::printf(" %s %.2f (%.0f B)", kind, counter(name, std::string("n_") + kind),
                                counter(name, std::string("B_") + kind));
            std::printf("\n");
            if (!usb2)
                continue;
            const double ratio = bus > 0 ? wall / bus : 0.0;
            printTarget("default sweep, wall <= 1.1 x (modelled bus + physics), physics not separated",
                        ratio > 0 && ratio <= 1.1, ratio);
            const double cpu = counter(name, "cpu_ms_pt");
            printTarget("default sweep, host CPU per point <= 1 ms", cpu <= 1.0, cpu, 3);
        }
    }
};

} // namespace

int main(int argc, char** argv)
{
    void* account
        = dropinSymbolOrRestart(argv, "morvak_usbsim_account", "bench_sweep_usb", MORVAK_USBSIM_DIR);
    if (!account)
        return 1;
    std::memcpy(&gAccount, &account, sizeof account);
    ::setenv("MORVAK_USB_SIM", "qj6:27000", 1);
    return runWithReporter<SweepUsbReporter>(argc, argv);
}
