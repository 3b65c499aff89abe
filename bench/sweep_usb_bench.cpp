// Quibrel's whole default sweep as a user meets it: the headless run (the window offscreen, the
// first listed instrument, 1,000 points from 1 kHz to 1 MHz, the CSV file and the picture) over a
// simulated QJ6 on the simulator's drop-in libmorvak-usb.so, once on USB 2 timing and once on
// none. Printed per run: wall time, the modelled bus time (and the I2C time beside it), the
// physics of the points, transfers and bytes per point by kind (the simulator's account, the
// instrument's open included), and the host's cost of a point over the sweep's span only (from
// the first turn of the message pump that finds a point stored to the end of the sweep, its last
// frame flushed: the program's start, the instrument's open and the exit are no point's cost): CPU
// time per point, the process's less the simulator's own work serving transfers (which the
// simulator's account charges to itself, its reads of the thread's CPU clock included, on
// whatever thread made them), split into the GUI thread (the application and the library calls
// it makes) and the library's other threads, the simulator's beside it, and the frames drawn in
// the span (the window's updates) per point, which the host's figure depends on.
//
#include "detection.h"
#include "dropin_restart.h"
#include "headless.h"
#include "libmorvakhw.h"
#include "morvak_usbsim.h"
#include "run_with_reporter.h"
#include "sweepplan.h"

#include <dlfcn.h>
#include <unistd.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#define CALLGRIND_DUMP_STATS_AT(name)
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

morvak_usbsim_account_fn gAccount = nullptr;

const char* const kKinds[MORVAK_USBSIM_KINDS] = {"control",   "bulk_out",  "bulk_in",  "int_out", "int_in",
                                                 "fx2_reset", "fx2_renum", "fx2_load", "fx3_load"};

double processCpu()
{
    timespec t {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The readings at one end of the sweep's span.
struct Reading {
    double process = 0.0; // the process's CPU, seconds
    double gui = 0.0;     // the GUI thread's CPU, seconds
    morvak_usbsim_account_t account {};

    static Reading now()
    {
        Reading r;
        gAccount(&r.account);
        r.gui = threadCpuSeconds();
        r.process = processCpu();
        return r;
    }
};

// The host's cost over the span of each sweep: the span's readings, the points stored and frames
// drawn in it.
class Span final : public quibrel_headless::SweepSpanWatch {
public:
    // Under callgrind (started with --instr-atstart=no) the span alone is counted.
    void SpanBegins() override
    {
        CALLGRIND_START_INSTRUMENTATION;
        begin_ = Reading::now();
    }
    void SpanEnds(uint32_t points, uint32_t frames) override
    {
        const Reading end = Reading::now();
        CALLGRIND_STOP_INSTRUMENTATION;
        CALLGRIND_DUMP_STATS_AT("sweep span");
        process += end.process - begin_.process;
        gui += end.gui - begin_.gui;
        sim += static_cast<double>(end.account.sim_cpu_ns - begin_.account.sim_cpu_ns) * 1e-9;
        simGui
            += static_cast<double>(end.account.sim_cpu_caller_ns - begin_.account.sim_cpu_caller_ns) * 1e-9;
        this->points += points;
        this->frames += frames;
    }

    double process = 0.0, gui = 0.0, sim = 0.0, simGui = 0.0;
    uint64_t points = 0, frames = 0;

private:
    Reading begin_;
};

// The measured points' frequencies: the second field of the CSV file's lines that start with a
// point index.
std::vector<double> frequenciesIn(const std::filesystem::path& csv)
{
    std::ifstream file(csv);
    std::vector<double> frequencies;
    for (std::string line; std::getline(file, line);) {
        const size_t comma = line.find(',');
        if (line.empty() || line[0] < '0' || line[0] > '9' || comma == std::string::npos)
            continue;
        frequencies.push_back(std::strtod(line.c_str() + comma + 1, nullptr));
    }
    return frequencies;
}

// Seconds of physics in the points: a record at the instrument's sample rate for 1000 x f and one
// period of f each. Asks the first listed instrument (closed by the sweep) for its rates.
double pointPhysics(const std::vector<double>& frequencies)
{
    const uint32_t item = morvak_hw_devicelist_get_item_by_index(0);
    const uint32_t scope = item ? morvak_hw_devicelistitem_open_oscilloscope(item) : 0;
    if (item)
        morvak_hw_object_close(item);
    if (!scope)
        return 0.0;
    double seconds = 0.0;
    for (const double f : frequencies) {
        morvak_hw_oscilloscope_set_sample_rate(scope, 1000.0 * f);
        const double fs = morvak_hw_oscilloscope_get_sample_rate(scope);
        if (fs > 0 && f > 0)
            seconds += static_cast<double>(quibrel::kRecordSamples) / fs + 1.0 / f;
    }
    morvak_hw_object_close(scope);
    return seconds;
}

// Arg 1: USB 2 timing; arg 0: none.
void BM_DefaultSweep(benchmark::State& state)
{
    ::setenv("MORVAK_USB_SIM_TIMING", state.range(0) ? "usb2" : "none", 1);
    // The bus of this timing lives from this init to the fini below, through the run's own pair.
    morvak_hw_init();
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "bench_sweep_usb";
    morvak_usbsim_account_t before {}, after {}, sum {};
    Span span;
    double physics = 0.0;
    size_t points = 0;
    for (auto _ : state) {
        std::filesystem::remove_all(folder);
        gAccount(&before);
        const int result = quibrel_headless::RunHeadless("bench_sweep_usb", folder, 0, &span);
        gAccount(&after);
        if (result != 0 || span.points == 0) {
            state.SkipWithError("the headless sweep failed");
            break;
        }
        const std::vector<double> frequencies = frequenciesIn(folder / "quibrel_sweep.csv");
        points += frequencies.size();
        physics += pointPhysics(frequencies);
        sum.bus_time_ns += after.bus_time_ns - before.bus_time_ns;
        sum.device_time_ns += after.device_time_ns - before.device_time_ns;
        for (int k = 0; k < MORVAK_USBSIM_KINDS; ++k) {
            sum.transfers[k] += after.transfers[k] - before.transfers[k];
            sum.bytes[k] += after.bytes[k] - before.bytes[k];
        }
    }
    morvak_hw_fini();
    const double runs = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    const double perPoint = points > 0 ? 1.0 / static_cast<double>(points) : 0.0;
    const double perSpanPoint = span.points > 0 ? 1.0 / static_cast<double>(span.points) : 0.0;
    state.counters["points"] = static_cast<double>(points) / runs;
    state.counters["bus_s"] = static_cast<double>(sum.bus_time_ns) * 1e-9 / runs;
    state.counters["i2c_s"] = static_cast<double>(sum.device_time_ns) * 1e-9 / runs;
    state.counters["physics_s"] = physics / runs;
    state.counters["span_points"] = static_cast<double>(span.points) / runs;
    state.counters["frames_pt"] = static_cast<double>(span.frames) * perSpanPoint;
    state.counters["cpu_ms_pt"] = span.process * 1e3 * perSpanPoint;
    state.counters["host_ms_pt"] = (span.process - span.sim) * 1e3 * perSpanPoint;
    state.counters["gui_ms_pt"] = (span.gui - span.simGui) * 1e3 * perSpanPoint;
    state.counters["sim_ms_pt"] = span.sim * 1e3 * perSpanPoint;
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
            const double i2c = counter(name, "i2c_s");
            const double records = counter(name, "physics_s");
            const double waits = (quibrel::kGeneratorSettleMs + quibrel::kFirstListWaitMs) * 1e-3;
            const double host = counter(name, "host_ms_pt"), gui = counter(name, "gui_ms_pt");
            std::printf(
                "\nDefault sweep on %s timing: %.0f points, wall %.2f s, modelled bus %.2f s (I2C beside it "
                "%.2f s), physics %.2f s "
                "(records and trigger periods %.2f s, generator settling %.3f s, start-up wait %.3f s)\n"
                "Over the sweep's span (%.0f points, %.3f frames a point): CPU per point: process %.3f ms = "
                "host %.3f ms (GUI thread %.3f ms, other library threads %.3f ms) + simulator %.3f ms\n"
                "Per point:",
                usb2 ? "usb2" : "no", counter(name, "points"), wall, bus, i2c, records + waits, records,
                quibrel::kGeneratorSettleMs * 1e-3, quibrel::kFirstListWaitMs * 1e-3,
                counter(name, "span_points"), counter(name, "frames_pt"), counter(name, "cpu_ms_pt"), host,
                gui, host - gui, counter(name, "sim_ms_pt"));
            for (const char* kind : kKinds)
                if (counter(name, std::string("n_") + kind) > 0)
                    std::printf(" %s %.2f (%.0f B)", kind, counter(name, std::string("n_") + kind),
                                counter(name, std::string("B_") + kind));
            std::printf("\n");
            if (!usb2)
                continue;
            // The plain wall: the simulator's own work overlaps the modelled time of the transfers
            // it serves, as a real instrument's does.
            const double ratio = bus > 0 ? wall / (bus + i2c + records + waits) : 0.0;
            std::printf("Wall / (modelled bus and I2C + physics): %.3f\n", ratio);
            printTarget("default sweep, wall <= 1.1 x (modelled bus and I2C + physics)",
                        ratio > 0 && ratio <= 1.1, ratio);
            printTarget("default sweep, host CPU per point over the sweep's span <= 1 ms", host <= 1.0, host,
                        3);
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
