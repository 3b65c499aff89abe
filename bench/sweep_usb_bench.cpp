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
// The wall is the headless run's alone: the stretch the simulator's account and the physics cover
// (the benchmark's own reading of the CSV file and of the rates is outside it). The physics holds
// every wait the run is bound to make: the program's (its start-up wait, the generator's settling)
// and the library's (the list's network wait, the generator output's relay steps). Beside it a
// timeline of that wall: before the span (the program's start, the start-up wait and the list, the
// instrument's open, the sweep's set-up, the first point), the span, after it (the CSV file, the
// picture, the close), each with its modelled bus and I2C time; and a point of the span phase by
// phase (the program's calls into the library, which this program puts itself between): wall,
// modelled bus and I2C time, the GUI thread's CPU (the host's and the simulator's) and wake-ups
// (voluntary context switches) a point, the other threads' wake-ups beside them. The timeline's
// marks cost the GUI thread a few microseconds each, measured and left out of the CPU figures.
//
#include "detection.h"
#include "dropin_restart.h"
#include "headless.h"
#include "instructions.h"
#include "libmorvakhw.h"
#include "morvak_usbsim.h"
#include "path_waits.h"
#include "run_with_reporter.h"
#include "sweepplan.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

morvak_usbsim_account_fn gAccount = nullptr;

// The host's cost of a point over the span is judged on its instructions (the process's: the
// simulator's serving of the transfers among them, the same for the same transfers), counted by callgrind in
// a reduced run of this program: a sweep of kCountedPoints points on no timing (instructions.h). A timer
// draws the frames, at most one for each point stored: a plain run draws 0.11 a point on no timing and 0.44
// on USB 2 timing, the counting run, slowed by callgrind, one a point whatever the load (1.08 and 1.14
// counted), so the count holds a frame a point, more than a plain run draws; the frames a point are shown
// beside it. The CPU time it was judged on before (1 ms a point) moved with the load: 0.77 to 0.94 ms at a
// load of 16 to 44, 2.06 ms at 25 to 38 with no fault. The bound is 1.25 x the count of 17 December
// 2026 (8,790,591 a point over 59 points);
// MORVAK_BENCH_PLANT=sweep_usb plants a host that spends kPlantedShare of it more a point (inside
// the counted span), which the bound fails.
constexpr uint32_t kCountedPoints = 60;
constexpr double kHostInstructionBound = 11.0e6;
constexpr double kPlantedShare = 0.3;
// MORVAK_BENCH_PLANT=sweep_usb_wall plants a sweep slower by a fifth of its modelled time on USB 2
// timing (bus 9.60 s, I2C 3.65 s, physics 3.73 s): one wait at the span's end, inside the wall. The
// wall rule fails it at 1.17 to 1.24 on a quiet machine and beside a loaded one (load 20 to 47 on 8
// cores, December 2026), where the sweep unplanted gives 0.97 to 1.02.
constexpr double kPlantedWallSeconds = 0.2 * (9.60 + 3.65 + 3.73);
// The rate a wall rule prices the host's instructions at: 3 GHz x 2 a cycle.
constexpr double kStatedInstructionsPerSecond = 6e9;

// ---- the timeline ----

// The waits for a core on the sweep's path in a run: the GUI thread's (it makes every call of the
// sweep), and the other threads' while the GUI thread waits for a point's data (the data-ready
// wait: the record's end on the simulator's clock, the event's delivery by the library's thread).
PathWaits::Path gPath;

int64_t nowNs()
{
    timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int64_t wakeups(int who)
{
    rusage usage {};
    getrusage(who, &usage);
    return usage.ru_nvcsw;
}

// Where a point's time goes, by what the sweep's loop is doing: inside one of its calls into the
// library, or between them (the data-ready wait's message pump and sleeps, the storing of the point
// and the views after the next frequency is set).
enum Phase : int {
    kFrequency,
    kSampleRate,
    kStart,
    kReadyPoll,
    kReadyWait,
    kRead,
    kRanging,
    kStore,
    kPhases
};
const char* const kPhaseNames[kPhases] = {"generator frequency set",
                                          "sample rate set and read",
                                          "start",
                                          "data-ready questions",
                                          "data-ready wait (pump, sleep)",
                                          "read",
                                          "auto-ranging, range reads",
                                          "storing, views"};

// The stretches of the whole run outside the span: each ends at a mark.
enum Stretch : int { kProgramStart, kStartupList, kOpen, kSetUp, kFirstPoint, kSpan, kAfter, kStretches };
const char* const kStretchNames[kStretches] = {"program start (Qt, forms)",
                                               "start-up wait, the list",
                                               "instrument open",
                                               "sweep set-up, generator start, settling",
                                               "first point",
                                               "the span",
                                               "CSV file, picture, close"};

struct Figures {
    int64_t wall = 0, bus = 0, i2c = 0, guiCpu = 0, simCpu = 0, guiWakeups = 0, calls = 0;
};

class Timeline {
public:
    void runBegins()
    {
        stretch_ = kProgramStart;
        stretchMark_ = take();
        active_ = false;
    }
    // A stretch of the run ends at the first call of its kind.
    void reach(Stretch next)
    {
        if (next <= stretch_ || stretch_ >= kSpan)
            return;
        const Mark m = take();
        add(stretches_[stretch_], stretchMark_, m);
        stretch_ = next;
        stretchMark_ = m;
    }
    void spanBegins()
    {
        reach(kSpan);
        phaseMark_ = stretchMark_;
        phase_ = kReadyWait; // the span begins in the message pump of a data-ready wait
        otherWakeups_ = wakeups(RUSAGE_SELF) - phaseMark_.gui;
        active_ = true;
        gPath.othersWaitBegin();
    }
    void spanEnds()
    {
        gPath.othersWaitEnd();
        const Mark m = take();
        add(phases_[phase_], phaseMark_, m);
        add(stretches_[kSpan], stretchMark_, m);
        otherWakeups_ = wakeups(RUSAGE_SELF) - m.gui - otherWakeups_;
        active_ = false;
        stretch_ = kAfter;
        stretchMark_ = m;
    }
    void runEnds()
    {
        if (stretch_ != kAfter)
            return;
        add(stretches_[kAfter], stretchMark_, take());
        stretch_ = kStretches;
    }
    // Inside the span: the loop enters a call (`during`) or leaves it (`after`).
    void enter(Phase during)
    {
        if (!active_)
            return;
        to(during);
        ++phases_[during].calls;
    }
    void leave(Phase after)
    {
        if (active_)
            to(after);
    }

    // The CPU time one mark costs the calling thread, seconds.
    static double markCpuSeconds()
    {
        constexpr int kMarks = 1000;
        const double from = threadCpuSeconds();
        for (int i = 0; i < kMarks; ++i)
            benchmark::DoNotOptimize(take());
        return (threadCpuSeconds() - from) / kMarks;
    }

    Figures phases_[kPhases] {};
    Figures stretches_[kStretches] {};
    int64_t otherWakeups_ = 0;
    int64_t spanMarks_ = 0;

private:
    struct Mark {
        int64_t t = 0, bus = 0, i2c = 0, cpu = 0, sim = 0, gui = 0;
    };
    // The GUI thread's CPU time less the simulator's work on it (the host's share), and that work.
    static Mark take()
    {
        morvak_usbsim_account_t a {};
        gAccount(&a);
        return {nowNs(),
                static_cast<int64_t>(a.bus_time_ns),
                static_cast<int64_t>(a.device_time_ns),
                static_cast<int64_t>(threadCpuSeconds() * 1e9) - static_cast<int64_t>(a.sim_cpu_caller_ns),
                static_cast<int64_t>(a.sim_cpu_caller_ns),
                wakeups(RUSAGE_THREAD)};
    }
    static void add(Figures& f, const Mark& from, const Mark& to)
    {
        f.wall += to.t - from.t;
        f.bus += to.bus - from.bus;
        f.i2c += to.i2c - from.i2c;
        f.guiCpu += to.cpu - from.cpu;
        f.simCpu += to.sim - from.sim;
        f.guiWakeups += to.gui - from.gui;
    }
    void to(Phase p)
    {
        if (p == phase_)
            return;
        ++spanMarks_;
        if (phase_ == kReadyWait)
            gPath.othersWaitEnd();
        const Mark m = take();
        add(phases_[phase_], phaseMark_, m);
        phase_ = p;
        phaseMark_ = m;
        if (p == kReadyWait)
            gPath.othersWaitBegin();
    }

    bool active_ = false;
    Phase phase_ = kStore;
    Mark phaseMark_;
    Stretch stretch_ = kStretches;
    Mark stretchMark_;
};

Timeline gTimeline;

} // namespace

// The program's calls into the library that a point makes pass through these on their way to the
// library's own (the program is linked into this one, whose symbols come first), and so do the
// ones that end a stretch of the run before the span.
namespace {

template <class F>
F real(const char* name)
{
    void* symbol = dlsym(RTLD_NEXT, name);
    F f = nullptr;
    std::memcpy(&f, &symbol, sizeof f);
    return f;
}

#define MORVAK_REAL(name) static const auto call = real<decltype(&name)>(#name)

} // namespace

extern "C" {

bool morvak_hw_network_set_auto_detect_enabled(uint8_t value)
{
    MORVAK_REAL(morvak_hw_network_set_auto_detect_enabled);
    gTimeline.reach(kStartupList);
    return call(value);
}

void morvak_hw_devicelist_update(void)
{
    MORVAK_REAL(morvak_hw_devicelist_update);
    call();
    gTimeline.reach(kOpen);
}

uint64_t morvak_hw_oscilloscope_set_record_length(uint32_t handle, uint64_t length)
{
    MORVAK_REAL(morvak_hw_oscilloscope_set_record_length);
    gTimeline.reach(kSetUp);
    return call(handle, length);
}

double morvak_hw_generator_set_frequency(uint32_t handle, double x)
{
    MORVAK_REAL(morvak_hw_generator_set_frequency);
    gTimeline.enter(kFrequency);
    const double result = call(handle, x);
    gTimeline.leave(kStore);
    return result;
}

double morvak_hw_oscilloscope_set_sample_rate(uint32_t handle, double hz)
{
    MORVAK_REAL(morvak_hw_oscilloscope_set_sample_rate);
    gTimeline.reach(kFirstPoint);
    gTimeline.enter(kSampleRate);
    return call(handle, hz);
}

double morvak_hw_oscilloscope_get_sample_rate(uint32_t handle)
{
    MORVAK_REAL(morvak_hw_oscilloscope_get_sample_rate);
    gTimeline.enter(kSampleRate);
    return call(handle);
}

bool morvak_hw_oscilloscope_start(uint32_t handle)
{
    MORVAK_REAL(morvak_hw_oscilloscope_start);
    gTimeline.enter(kStart);
    const bool result = call(handle);
    gTimeline.leave(kReadyWait);
    return result;
}

bool morvak_hw_oscilloscope_is_data_ready(uint32_t handle)
{
    MORVAK_REAL(morvak_hw_oscilloscope_is_data_ready);
    gTimeline.enter(kReadyPoll);
    const bool result = call(handle);
    gTimeline.leave(kReadyWait);
    return result;
}

uint64_t morvak_hw_oscilloscope_get_data_2ch(uint32_t handle, float* ch1, float* ch2, uint64_t start,
                                             uint64_t length)
{
    MORVAK_REAL(morvak_hw_oscilloscope_get_data_2ch);
    gTimeline.enter(kRead);
    const uint64_t result = call(handle, ch1, ch2, start, length);
    gTimeline.leave(kRanging);
    return result;
}

double morvak_hw_oscilloscope_channel_get_range(uint32_t handle, uint16_t ch)
{
    MORVAK_REAL(morvak_hw_oscilloscope_channel_get_range);
    gTimeline.enter(kRanging);
    return call(handle, ch);
}

double morvak_hw_oscilloscope_channel_set_range(uint32_t handle, uint16_t ch, double range)
{
    MORVAK_REAL(morvak_hw_oscilloscope_channel_set_range);
    gTimeline.enter(kRanging);
    return call(handle, ch, range);
}

// Every thread of the process is made here (this program's symbols come first): each is watched
// to its end, where it adds its waits for a core (path_waits.h).
int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                   void* argument) noexcept
{
    return PathWaits::createWatchedThread(thread, attributes, routine, argument);
}

} // extern "C"

#undef MORVAK_REAL

namespace {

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
    // In the counting run the span alone is counted (instructions.h).
    void SpanBegins() override
    {
        counted_.emplace("sweep span");
        gTimeline.spanBegins();
        begin_ = Reading::now();
    }
    void SpanEnds(uint32_t points, uint32_t frames) override
    {
        const Reading end = Reading::now();
        gTimeline.spanEnds();
        if (Instructions::planted("sweep_usb_wall") && !Instructions::inCountingRun())
            std::this_thread::sleep_for(std::chrono::duration<double>(kPlantedWallSeconds));
        if (Instructions::planted("sweep_usb"))
            Instructions::burnInstructions(
                static_cast<uint64_t>(kPlantedShare * kHostInstructionBound * points));
        counted_.reset();
        Instructions::note("span points", points);
        Instructions::note("span frames", frames);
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
    std::optional<Instructions::Span> counted_;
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

// The waits the library makes in this run because the hardware and its procedure ask for them,
// physics as the program's own start-up wait and settling are: the list's update waits a second
// for network servers, detection being on (no server connects here, so no longer), and switching
// the generator's output on steps its relays with waits of 150, 50, 50 and 10 ms.
constexpr double kListNetworkWaitS = 1.0;
constexpr double kOutputRelayWaitsS = 0.260;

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
    double own = 0.0;       // the benchmark's own reading after each run, outside the wall
    double queued = 0.0;    // the GUI thread's waits for a core in the run
    double allQueued = 0.0; // every thread's
    double onPath = 0.0;    // the waits on the sweep's path (gPath)
    uint64_t stretches = 0; // the data-ready waits it took the other threads' waits over
    const uint64_t endedBefore = PathWaits::endedThreads.load();
    size_t points = 0;
    gTimeline = Timeline {};
    const double markCpu = Timeline::markCpuSeconds();
    for (auto _ : state) {
        // The wall is the run's alone, the stretch the account and the physics cover.
        state.PauseTiming();
        std::filesystem::remove_all(folder);
        gAccount(&before);
        gTimeline.runBegins();
        const uint64_t allQueuedBefore = PathWaits::processQueueWaitNs();
        gPath = PathWaits::Path {};
        gPath.begin();
        state.ResumeTiming();
        const int result = quibrel_headless::RunHeadless("bench_sweep_usb", folder, 0, &span);
        state.PauseTiming();
        gPath.end();
        allQueued += static_cast<double>(PathWaits::processQueueWaitNs() - allQueuedBefore) * 1e-9;
        queued += gPath.ownSeconds();
        onPath += gPath.seconds();
        stretches += gPath.stretches();
        gTimeline.runEnds();
        gAccount(&after);
        const int64_t ownFrom = nowNs();
        if (result != 0 || span.points == 0) {
            state.ResumeTiming();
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
        own += static_cast<double>(nowNs() - ownFrom) * 1e-9;
        state.ResumeTiming();
    }
    morvak_hw_fini();
    const double runs = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    const double perPoint = points > 0 ? 1.0 / static_cast<double>(points) : 0.0;
    const double perSpanPoint = span.points > 0 ? 1.0 / static_cast<double>(span.points) : 0.0;
    state.counters["points"] = static_cast<double>(points) / runs;
    state.counters["bus_s"] = static_cast<double>(sum.bus_time_ns) * 1e-9 / runs;
    state.counters["i2c_s"] = static_cast<double>(sum.device_time_ns) * 1e-9 / runs;
    state.counters["physics_s"] = physics / runs;
    state.counters["own_s"] = own / runs;
    state.counters["queued_s"] = queued / runs;
    state.counters["all_queued_s"] = allQueued / runs;
    state.counters["path_queued_s"] = onPath / runs;
    state.counters["path_stretches"] = static_cast<double>(stretches) / runs;
    state.counters["ended_threads"]
        = static_cast<double>(PathWaits::endedThreads.load() - endedBefore) / runs;
    state.counters["span_points"] = static_cast<double>(span.points) / runs;
    state.counters["frames_pt"] = static_cast<double>(span.frames) * perSpanPoint;
    // The timeline's marks are this program's work on the GUI thread, not the host's: their cost is
    // left out of the CPU figures.
    const double marks = static_cast<double>(gTimeline.spanMarks_) * markCpu;
    state.counters["cpu_ms_pt"] = (span.process - marks) * 1e3 * perSpanPoint;
    state.counters["host_ms_pt"] = (span.process - span.sim - marks) * 1e3 * perSpanPoint;
    state.counters["gui_ms_pt"] = (span.gui - span.simGui - marks) * 1e3 * perSpanPoint;
    state.counters["path_ms_pt"] = (span.gui - marks) * 1e3 * perSpanPoint; // the simulator's on it too
    state.counters["sim_ms_pt"] = span.sim * 1e3 * perSpanPoint;
    const double spanNs = span.points > 0 ? 1e-3 * perSpanPoint : 0.0; // ns in all to us a point
    for (int p = 0; p < kPhases; ++p) {
        const Figures& f = gTimeline.phases_[p];
        const std::string key = "p" + std::to_string(p) + "_";
        state.counters[key + "wall_us"] = static_cast<double>(f.wall) * spanNs;
        state.counters[key + "bus_us"] = static_cast<double>(f.bus) * spanNs;
        state.counters[key + "i2c_us"] = static_cast<double>(f.i2c) * spanNs;
        state.counters[key + "cpu_us"] = static_cast<double>(f.guiCpu) * spanNs;
        state.counters[key + "sim_us"] = static_cast<double>(f.simCpu) * spanNs;
        state.counters[key + "wakeups"] = static_cast<double>(f.guiWakeups) * perSpanPoint;
        state.counters[key + "calls"] = static_cast<double>(f.calls) * perSpanPoint;
    }
    state.counters["marks_pt"] = static_cast<double>(gTimeline.spanMarks_) * perSpanPoint;
    state.counters["mark_us"] = markCpu * 1e6;
    state.counters["other_wakeups"] = static_cast<double>(gTimeline.otherWakeups_) * perSpanPoint;
    for (int r = 0; r < kStretches; ++r) {
        const Figures& f = gTimeline.stretches_[r];
        const std::string key = "r" + std::to_string(r) + "_";
        state.counters[key + "wall_s"] = static_cast<double>(f.wall) * 1e-9 / runs;
        state.counters[key + "model_s"] = static_cast<double>(f.bus + f.i2c) * 1e-9 / runs;
        state.counters[key + "wakeups"] = static_cast<double>(f.guiWakeups) / runs;
    }
    for (int k = 0; k < MORVAK_USBSIM_KINDS; ++k)
        if (sum.transfers[k] > 0) {
            state.counters[std::string("n_") + kKinds[k]] = static_cast<double>(sum.transfers[k]) * perPoint;
            state.counters[std::string("B_") + kKinds[k]] = static_cast<double>(sum.bytes[k]) * perPoint;
        }
}

// One run of each within a minute. A failed run (a sweep that stopped) is skipped with an error; in
// repetitions the benchmark library's statistics then fail, so the rule is judged on one run.
BENCHMARK(BM_DefaultSweep)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

class SweepUsbReporter : public CollectingReporter {
    void printTimeline(const char* name) const
    {
        std::printf(
            "Timeline of the wall (s: wall = modelled bus and I2C + the rest; GUI thread's wake-ups):");
        for (int r = 0; r < kStretches; ++r) {
            const std::string key = "r" + std::to_string(r) + "_";
            const double wall = medianCounter(name, key + "wall_s"),
                         model = medianCounter(name, key + "model_s");
            std::printf("\n  %-42s %7.3f = %6.3f + %6.3f  %6.0f", kStretchNames[r], wall, model, wall - model,
                        medianCounter(name, key + "wakeups"));
        }
        std::printf(
            "\nA point of the span (us: wall = bus + I2C + the rest; on the GUI thread: the host's CPU, "
            "the simulator's CPU (inside the modelled time as far as it fits), wake-ups; calls):");
        double wall = 0, bus = 0, i2c = 0, cpu = 0, sim = 0, woken = 0;
        for (int p = 0; p < kPhases; ++p) {
            const std::string key = "p" + std::to_string(p) + "_";
            const double w = medianCounter(name, key + "wall_us"), b = medianCounter(name, key + "bus_us"),
                         c = medianCounter(name, key + "i2c_us"), u = medianCounter(name, key + "cpu_us"),
                         m = medianCounter(name, key + "sim_us"), k = medianCounter(name, key + "wakeups");
            std::printf("\n  %-30s %6.0f = %5.0f + %5.0f + %5.0f  host %4.0f  sim %4.0f  %5.2f  %4.2f calls",
                        kPhaseNames[p], w, b, c, w - b - c, u, m, k, medianCounter(name, key + "calls"));
            sim += m;
            wall += w;
            bus += b;
            i2c += c;
            cpu += u;
            woken += k;
        }
        std::printf(
            "\n  %-30s %6.0f = %5.0f + %5.0f + %5.0f  host %4.0f  sim %4.0f  %5.2f (other threads %.2f)\n",
            "point", wall, bus, i2c, wall - bus - i2c, cpu, sim, woken, medianCounter(name, "other_wakeups"));
        const double points = medianCounter(name, "points");
        if (points > 0)
            std::printf(
                "  of the rest, the record and trigger period: %.0f us a point (in the data-ready wait); "
                "the timeline's own %.1f marks a point cost %.1f us of CPU (left out of the CPU "
                "figures above)\n",
                medianCounter(name, "physics_s") * 1e6 / points, medianCounter(name, "marks_pt"),
                medianCounter(name, "marks_pt") * medianCounter(name, "mark_us"));
    }

    void printSummary() override
    {
        std::string repeated;
        for (const auto& run : runs())
            if (run.first.rfind("BM_DefaultSweep/1/", 0) == 0)
                repeated = run.first;
        for (const char* name : {"BM_DefaultSweep/0/iterations:1/real_time", repeated.c_str()}) {
            if (!has(name))
                continue;
            const bool usb2 = std::strstr(name, "/1/") != nullptr;
            const double wall = medianRealSecondsPerIteration(name);
            const double bus = medianCounter(name, "bus_s");
            const double i2c = medianCounter(name, "i2c_s");
            const double records = medianCounter(name, "physics_s");
            const double waits = (quibrel::kGeneratorSettleMs + quibrel::kFirstListWaitMs) * 1e-3
                + kListNetworkWaitS + kOutputRelayWaitsS;
            const double host = medianCounter(name, "host_ms_pt"), gui = medianCounter(name, "gui_ms_pt");
            std::printf(
                "\nDefault sweep on %s timing: %.0f points, wall %.2f s (the run alone; the benchmark's "
                "reading "
                "after it, %.2f s, outside), modelled bus %.2f s (I2C beside it "
                "%.2f s), physics %.2f s "
                "(records and trigger periods %.2f s, generator settling %.3f s, start-up wait %.3f s, the "
                "list's network wait %.3f s, the output relays' steps %.3f s)\n"
                "Over the sweep's span (%.0f points, %.3f frames a point): CPU per point: process %.3f ms = "
                "host %.3f ms (GUI thread %.3f ms, other library threads %.3f ms) + simulator %.3f ms\n"
                "Per point:",
                usb2 ? "usb2" : "no", medianCounter(name, "points"), wall, medianCounter(name, "own_s"), bus,
                i2c, records + waits, records, quibrel::kGeneratorSettleMs * 1e-3,
                quibrel::kFirstListWaitMs * 1e-3, kListNetworkWaitS, kOutputRelayWaitsS,
                medianCounter(name, "span_points"), medianCounter(name, "frames_pt"),
                medianCounter(name, "cpu_ms_pt"), host, gui, host - gui, medianCounter(name, "sim_ms_pt"));
            for (const char* kind : kKinds)
                if (medianCounter(name, std::string("n_") + kind) > 0)
                    std::printf(" %s %.2f (%.0f B)", kind, medianCounter(name, std::string("n_") + kind),
                                medianCounter(name, std::string("B_") + kind));
            std::printf("\n");
            printTimeline(name);
            if (!usb2)
                continue;
            // The plain wall: the simulator's own work overlaps the modelled time of the transfers
            // it serves, as a real instrument's does.
            std::printf(
                "Host CPU per point over the sweep's span: %.3f ms (information: it moves with the load)\n",
                host);
            const Instructions::Counts counts = Instructions::countInReducedRun();
            const double spanPoints = counts.noted("span points");
            const double perPoint = spanPoints > 0 ? counts.total("sweep span") / spanPoints : 0.0;
            std::printf("Instructions per point (the host's and the simulator's) over the span of a %u-point "
                        "sweep on no timing: %.0f "
                        "(callgrind; %.0f points, %.2f frames a point; bound %.0f)\n",
                        kCountedPoints, perPoint, spanPoints,
                        spanPoints > 0 ? counts.noted("span frames") / spanPoints : 0.0,
                        kHostInstructionBound);
            Instructions::printInstructionTarget(
                "default sweep, instructions per point over the sweep's span <= "
                    + std::to_string(static_cast<long long>(kHostInstructionBound)),
                counts, perPoint, kHostInstructionBound);
            // The wall is judged as stated: less the waits for a core on the sweep's path (the GUI
            // thread's, and the other threads' while it waits for a point's data: gPath), and the GUI
            // thread's CPU over the span (the path's work, which load stretches) replaced by the
            // process's counted instructions at 3 GHz x 2 a cycle (every thread's: a little more than
            // the path's). Shown beside it: the same less every
            // thread's waits and with the process's CPU replaced, as it was judged before (a busy
            // machine's threads off the path wait beside it, and took more off than a planted delay
            // added), and less only the GUI thread's waits.
            const Recorded& recorded = runs().at(name);
            std::vector<double> plains, ratios, everyThreads, guiAlones;
            for (size_t i = 0; i < recorded.realRepetitions.size(); ++i) {
                const auto at = [&](const std::string& key) {
                    const auto it = recorded.counterRepetitions.find(key);
                    return it != recorded.counterRepetitions.end() && i < it->second.size() ? it->second[i]
                                                                                            : 0.0;
                };
                const double runWall = recorded.realRepetitions[i];
                const double physics = at("bus_s") + at("i2c_s") + at("physics_s") + waits;
                const double counted = perPoint * at("span_points") / kStatedInstructionsPerSecond;
                const double pathCpu = at("path_ms_pt") * 1e-3 * at("span_points");
                const double cpu = at("cpu_ms_pt") * 1e-3 * at("span_points");
                const auto stated = [&](double queuedSeconds, double cpuSeconds) {
                    return at("bus_s") > 0 && perPoint > 0
                        ? (runWall - queuedSeconds - cpuSeconds + counted) / physics
                        : 0.0;
                };
                plains.push_back(at("bus_s") > 0 ? runWall / physics : 0.0);
                ratios.push_back(stated(at("path_queued_s"), pathCpu));
                everyThreads.push_back(stated(at("all_queued_s"), cpu));
                guiAlones.push_back(stated(at("queued_s"), pathCpu));
            }
            const double ratio = median(ratios);
            const double pathWaits = medianCounter(name, "path_queued_s"),
                         guiWaits = medianCounter(name, "queued_s");
            std::printf(
                "Wall / (modelled bus and I2C + physics): %.3f (information); waits for a core on the "
                "sweep's path %.2f s (the GUI thread's %.2f s, the other threads' over %.0f data-ready "
                "waits %.2f s), every thread's %.2f s (%.0f threads ended in the run); as stated: "
                "%.3f (information: less every thread's waits, the process's CPU replaced, %.3f; "
                "less the GUI thread's alone %.3f) (%zu run)\n",
                median(plains), pathWaits, guiWaits, medianCounter(name, "path_stretches"),
                pathWaits - guiWaits, medianCounter(name, "all_queued_s"),
                medianCounter(name, "ended_threads"), ratio, median(everyThreads), median(guiAlones),
                ratios.size());
            printTarget("default sweep, wall as stated <= 1.1 x (modelled bus and I2C + physics)",
                        ratio > 0 && ratio <= 1.1, ratio);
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
    if (Instructions::inCountingRun()) {
        ::setenv("MORVAK_USB_SIM_TIMING", "none", 1);
        morvak_hw_init();
        Span span;
        const std::filesystem::path folder = std::filesystem::temp_directory_path()
            / ("bench_sweep_usb_counted." + std::to_string(::getpid()));
        const int result = quibrel_headless::RunHeadless("bench_sweep_usb", folder, kCountedPoints, &span);
        std::filesystem::remove_all(folder);
        morvak_hw_fini();
        return result;
    }
    return runWithReporter<SweepUsbReporter>(argc, argv);
}
