// One sweep point on the simulated QJ6 through the C interface (a frequency change of the
// running generator, a start, data ready, both channels' 2,100 samples), beside the same point
// through the simulated instrument library (loaded on its own, with its own symbols first)
// whose measurement is ready at once. The QJ6's record of 2,100 samples at 1e8 samples per
// second takes 21 us of the bus clock, so the difference per point is the driver's overhead
// beyond the acquisition. The transfers of a point are the regression figure, compared with the
// committed one. The same point on a bus with USB 2 timing (every transfer holds its caller for its
// modelled time), waiting for the data as the sweep application does, gives the honest figures:
// the wall time against the modelled bus and I2C time plus the record (the simulator's own work
// overlaps the modelled time, as a real instrument's does), the process's CPU time less the
// simulator's (from the bus's account) against the bus time and per transfer (library_cpu.h; shown:
// load moves them), the instructions per transfer of the point (the library's and the simulator's), counted
// by callgrind in a reduced run of this program (library_cpu.h; judged: load does not move them), and the
// transfers and bytes per point by kind; and the default sweep's points (every 5th) phase by phase, each
// phase's wall beside its modelled time and the host's CPU on the point's thread, which says where the extra
// wall of a point goes. Beside: the synthesis and upload of a 262,144-sample sine against memcpy of its 512
// KiB image, with the peak memory, and the sine tables of the default sweep's lengths against the same tables
// built with one sin per sample.
#include "boards/qj6.h"
#include "bustiming.h"
#include "core/samples/saturate.h"
#include "drivers/families.h"
#include "drivers/qj6/hardware_generator_qj6.h"
#include "drivers/qj6/verify_generator_qj6.h"
#include "libmorvakhw.h"
#include "library_cpu.h"
#include "morvak_usb.h"
#include "path_waits.h"
#include "qj6_point_instrument.h"
#include "run_with_reporter.h"
#include "simbackend.h"
#include "simbus.h"
#include "simmodel.h"
#include "usb/usbio.h"

#include <dlfcn.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kSerial = 27000;
// Transfers of one point as committed (measured when the bench was written: 123; 115 since the
// generator programs its sample clock once per frequency change instead of twice).
constexpr double kCommittedTransfers = 115.0;
// The point's instructions per transfer (the library's and the simulator's serving together,
// library_cpu.h), at most: 1.25 x what the counting run counted on 17 December 2026 (25,840 over 460
// transfers, the generator's sine synthesis included).
// MORVAK_BENCH_PLANT=qj6_sweep plants a library that spends kPlantedShare of the bound more a transfer
// (inside the counted points), which the bound fails. The CPU time per transfer it replaces (3.18 us quiet,
// bound 5.5 us) was 5.86 us at a load of 25 to 38 on 8 cores with no fault.
constexpr double kPointInstructionBound = 32300;
// The host's share of the bus time is judged in instructions at the stated rate
// (kStatedInstructionsPerSecond: a core of 3 GHz that retires 2 instructions a cycle).
constexpr double kPlantedShare = 0.3;
// The counting run: points of no timing, five spans of four (one point first, uncounted).
constexpr int kCountedSpans = 5;
constexpr int kCountedPoints = 4;
const char* const kPointSpan = "point";
// MORVAK_BENCH_PLANT=qj6_sweep_share plants a host that spends 10 % of a point's modelled bus time
// (9.68 ms) more at the stated rate; qj6_sweep_overhead one that spends 2 ms more at that rate;
// qj6_sweep_wall a point that waits a fifth of its modelled time more (inside the timed span). The wall and
// share rules fail them.
constexpr double kPlantedPointBusSeconds = 9.68e-3;
constexpr double kPlantedWallShare = 0.2;

using Qj6Point::Instrument;
using Qj6Point::kRate;
using Qj6Point::kSamples;

std::shared_ptr<UsbSim::SimBus> gBus;
std::shared_ptr<UsbSim::Qj6Board> gBoard;
Instrument gQj6;
Instrument gBaseline;

void BM_Qj6Point(benchmark::State& state)
{
    for (auto _ : state)
        if (!gQj6.measurePoint()) {
            state.SkipWithError("the QJ6 point failed");
            break;
        }
}

void BM_SimulatedLibraryPoint(benchmark::State& state)
{
    for (auto _ : state)
        if (!gBaseline.measurePoint()) {
            state.SkipWithError("the simulated library's point failed");
            break;
        }
}

void BM_Qj6PointTransfers(benchmark::State& state)
{
    auto device = gBus->devices().empty() ? nullptr : gBus->find(gBus->devices().back().device_id);
    if (!device) {
        state.SkipWithError("no device");
        return;
    }
    // A point first, uncounted: the first point after the other benchmarks also sets up the
    // generator's output (its I2C), which no later point of a sweep repeats.
    gQj6.measurePoint();
    gBus->setRecording(true);
    uint64_t transfers = 0;
    uint64_t clocks = 0;
    // The generator's sample clock programmings: the 23-byte block at register 152.
    const auto clockBlocksFrom = [](size_t from) {
        const auto& w = gBoard->synthesizer->writes;
        return static_cast<uint64_t>(
            std::count_if(w.begin() + static_cast<std::ptrdiff_t>(from), w.end(),
                          [](const auto& x) { return x.size() == 23 && x[0] == 152; }));
    };
    for (auto _ : state) {
        const size_t before = device->transcript().size();
        const size_t synthBefore = gBoard->synthesizer->writes.size();
        gQj6.measurePoint();
        transfers += device->transcript().size() - before;
        clocks += clockBlocksFrom(synthBefore);
    }
    gBus->setRecording(false);
    const auto points = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    state.counters["transfers_per_point"] = static_cast<double>(transfers) / points;
    state.counters["clocks_per_point"] = static_cast<double>(clocks) / points;
}

const char* const kKindNames[UsbSim::kTransferKinds] = {
    "control", "bulk_out", "bulk_in", "int_out", "int_in", "fx2_reset", "fx2_renum", "fx2_load", "fx3_load"};

// One repetition of the point on USB 2 timing, per point in microseconds: the simulator's CPU
// (all of it, and the part on the point's own thread) beside the wall and process CPU times of
// the same span, so that the host's share is judged repetition by repetition.
struct Usb2Repetition {
    double wall = 0, cpu = 0, bus = 0, device = 0, sim = 0, simCaller = 0, transfers = 0, wakeups = 0,
           queued = 0, allQueued = 0;
};
std::vector<Usb2Repetition> gUsb2Repetitions;

double processCpuMicros()
{
    timespec now {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// The point on a USB 2 bus: the account of the span gives the modelled bus time and the traffic.
void BM_Qj6PointUsb2(benchmark::State& state)
{
    gBus->setTiming(UsbSim::BusTiming::Usb2);
    const UsbSim::BusAccount before = gBus->account();
    const auto wallStart = std::chrono::steady_clock::now();
    const double cpuStart = processCpuMicros();
    const ProcessUsage usageStart = ProcessUsage::now();
    const double queuedStart = threadQueueWaitSeconds();
    const uint64_t allQueuedStart = PathWaits::processQueueWaitNs();
    const bool plantedWall = Instructions::planted("qj6_sweep_wall");
    for (auto _ : state) {
        const UsbSim::BusAccount started = plantedWall ? gBus->account() : UsbSim::BusAccount {};
        if (!gQj6.measurePoint(false)) {
            state.SkipWithError("the QJ6 point failed");
            break;
        }
        gBus->settle();
        if (plantedWall) {
            const UsbSim::BusAccount ended = gBus->account();
            std::this_thread::sleep_for(std::chrono::duration<double>(
                kPlantedWallShare
                * (std::chrono::duration<double>(ended.busTime + ended.deviceTime - started.busTime
                                                 - started.deviceTime)
                       .count()
                   + kSamples / kRate)));
        }
    }
    const double cpuEnd = processCpuMicros();
    const ProcessUsage used = ProcessUsage::now() - usageStart;
    const double queued = threadQueueWaitSeconds() - queuedStart;
    const double allQueued = static_cast<double>(PathWaits::processQueueWaitNs() - allQueuedStart) * 1e-9;
    const auto wallEnd = std::chrono::steady_clock::now();
    const UsbSim::BusAccount span = gBus->account() - before;
    gBus->setTiming(UsbSim::BusTiming::None);
    const auto points = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    const auto micros = [&](auto d) { return std::chrono::duration<double, std::micro>(d).count() / points; };
    const Usb2Repetition repetition {micros(wallEnd - wallStart),
                                     (cpuEnd - cpuStart) / points,
                                     micros(span.busTime),
                                     micros(span.deviceTime),
                                     micros(span.cpuTime),
                                     micros(span.readerCpuTime),
                                     static_cast<double>(span.totalTransfers()) / points,
                                     used.wakeups / points,
                                     queued * 1e6 / points,
                                     allQueued * 1e6 / points};
    if (!state.error_occurred())
        gUsb2Repetitions.push_back(repetition);
    state.counters["bus_us"] = repetition.bus;
    state.counters["i2c_us"] = repetition.device;
    state.counters["sim_cpu_us"] = repetition.sim;
    state.counters["sim_caller_us"] = repetition.simCaller;
    for (size_t k = 0; k < UsbSim::kTransferKinds; ++k)
        if (span.transfers[k] > 0) {
            state.counters[std::string("n_") + kKindNames[k]]
                = static_cast<double>(span.transfers[k]) / points;
            state.counters[std::string("B_") + kKindNames[k]] = static_cast<double>(span.bytes[k]) / points;
        }
}

// The default sweep's point on USB 2 timing, phase by phase, in the sweep application's order of
// calls: the generator's frequency change, the sample rate, the start, the wait for the data
// (polling every 100 us) and the read. The simulator's owed time is slept at each phase's end, so
// that a phase's wall holds its own modelled time; the extra beyond it is the host's serial work
// (its CPU on the point's thread, less the simulator's serving it, is shown beside it). Every 5th
// of the 1,000 points, in the sweep's order.
enum TimelinePhase { kFrequency, kSampleRate, kStart, kWait, kRead, kPhases };
const char* const kPhaseNames[kPhases]
    = {"frequency change", "sample rate", "start", "start -> data ready", "read"};
struct PhaseTotals {
    double wall = 0, bus = 0, device = 0, cpu = 0, transfers = 0;
};
std::array<PhaseTotals, kPhases> gTimeline {};
double gTimelinePoints = 0, gTimelinePhysics = 0;

void BM_Qj6SweepTimelineUsb2(benchmark::State& state)
{
    gBus->setTiming(UsbSim::BusTiming::Usb2);
    gTimeline = {};
    gTimelinePoints = gTimelinePhysics = 0;
    Qj6Point::Api& api = gQj6.api;
    const auto phaseEnd = [](TimelinePhase phase, const auto& wallStart, const UsbSim::BusAccount& before,
                             double cpuStart) {
        gBus->settle();
        const UsbSim::BusAccount span = gBus->account() - before;
        PhaseTotals& t = gTimeline[phase];
        t.wall += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - wallStart)
                      .count();
        t.bus += std::chrono::duration<double, std::micro>(span.busTime).count();
        t.device += std::chrono::duration<double, std::micro>(span.deviceTime).count();
        t.cpu += (threadCpuSeconds() - cpuStart) * 1e6
            - std::chrono::duration<double, std::micro>(span.readerCpuTime).count();
        t.transfers += static_cast<double>(span.totalTransfers());
    };
    for (auto _ : state) {
        for (int i = 0; i < 1000; i += 5) {
            const double f = 1e3 * std::pow(1e3, i / 999.0);
            gBus->settle();
            for (int phase = 0; phase < kPhases; ++phase) {
                const auto wallStart = std::chrono::steady_clock::now();
                const UsbSim::BusAccount before = gBus->account();
                const double cpuStart = threadCpuSeconds();
                switch (phase) {
                case kFrequency:
                    api.frequency(gQj6.generator, f);
                    break;
                case kSampleRate:
                    api.sampleRate(gQj6.scope, 1000 * f);
                    gTimelinePhysics
                        += kSamples / morvak_hw_oscilloscope_get_sample_rate(gQj6.scope) + 1.0 / f;
                    break;
                case kStart:
                    api.start(gQj6.scope);
                    break;
                case kWait:
                    while (!api.dataReady(gQj6.scope))
                        std::this_thread::sleep_for(std::chrono::microseconds(100));
                    break;
                default:
                    api.data2(gQj6.scope, gQj6.ch1.data(), gQj6.ch2.data(), 0, kSamples);
                    break;
                }
                phaseEnd(static_cast<TimelinePhase>(phase), wallStart, before, cpuStart);
            }
            ++gTimelinePoints;
        }
    }
    gBus->setTiming(UsbSim::BusTiming::None);
    api.sampleRate(gQj6.scope, kRate);
}

long peakKiB()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A 500 Hz sine is 262,144 samples; each change of frequency synthesises and uploads it again.
void BM_SineSynthesisAndUpload(benchmark::State& state)
{
    const long before = peakKiB();
    int k = 0;
    for (auto _ : state)
        gQj6.api.frequency(gQj6.generator, 500.0 + (k++ % 2) * 0.5);
    state.counters["peak_KiB"] = static_cast<double>(peakKiB());
    state.counters["peak_growth_KiB"] = static_cast<double>(peakKiB() - before);
}

void BM_MemcpyOfTheImage(benchmark::State& state)
{
    std::vector<uint8_t> image(2 * 262144, 0x55);
    std::vector<uint8_t> out(image.size());
    for (auto _ : state) {
        std::memcpy(out.data(), image.data(), image.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

// The sine tables of the default sweep (1,000 points from 1 kHz to 1 MHz, log spaced): the
// lengths the generator's clock computation gives for their frequencies.
const std::vector<uint64_t>& defaultSweepSineLengths()
{
    static const std::vector<uint64_t> lengths = [] {
        Morvak::GeneratorCapabilities caps;
        Morvak::QJ6::buildGeneratorCapabilitiesQJ6(caps);
        const Morvak::QJ6::HardwareGeneratorVerifyQJ6 twin(&caps);
        std::vector<uint64_t> out;
        for (int i = 0; i < 1000; ++i) {
            uint64_t length = 0;
            twin.calcFrequency(1e3 * std::pow(1e3, i / 999.0), 0, 0, length, nullptr, nullptr);
            out.push_back(length);
        }
        return out;
    }();
    return lengths;
}

// The table as it was first built, one sin per sample: the baseline of the build in use.
std::vector<uint16_t> sineOneSinPerSample(uint64_t n)
{
    std::vector<uint16_t> out(n);
    const double dn = static_cast<double>(n);
    for (uint64_t i = 0; i < n; ++i) {
        const double angle = 2.0 * std::numbers::pi * static_cast<double>(i) / dn;
        out[i] = static_cast<uint16_t>(Morvak::nearestClamped(
            32768.0 + static_cast<double>(Morvak::nearest(32767.0 * std::sin(angle))), 0, 0xFFFF));
    }
    return out;
}

void BM_SweepSineTables(benchmark::State& state)
{
    Morvak::GeneratorSettings sine;
    sine.signalType = 0;
    sine.symmetry = 0.5;
    for (auto _ : state)
        for (const uint64_t n : defaultSweepSineLengths())
            benchmark::DoNotOptimize(Morvak::QJ6::synthesizeWaveformQJ6(sine, n, 0.0, 0.0, 0.0).data());
}

void BM_SweepSineTablesOneSinPerSample(benchmark::State& state)
{
    for (auto _ : state)
        for (const uint64_t n : defaultSweepSineLengths())
            benchmark::DoNotOptimize(sineOneSinPerSample(n).data());
}

// The points wait for the instruments' event threads: the overhead is judged on the medians of
// five repetitions.
BENCHMARK(BM_Qj6Point)->MinTime(0.5)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SimulatedLibraryPoint)
    ->MinTime(0.5)
    ->Repetitions(5)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Qj6PointUsb2)
    ->MinTime(1.0)
    ->Repetitions(5)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Qj6SweepTimelineUsb2)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Qj6PointTransfers)->Iterations(50)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SineSynthesisAndUpload)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyOfTheImage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SweepSineTables)->Iterations(2)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SweepSineTablesOneSinPerSample)->Iterations(2)->Repetitions(5)->Unit(benchmark::kMillisecond);

class SweepReporter : public CollectingReporter {
    void printSummary() override
    {
        // The instructions of a point (the counting run: the library's and the simulator's), which the rules
        // on its cost judge.
        const Instructions::Counts counts = Instructions::countInReducedRun();
        const double perTransfer = libraryInstructionsPerTransfer(counts, kPointSpan);
        const double pointInstructions
            = perTransfer * counts.noted(std::string("transfers/") + kPointSpan) / kCountedPoints;
        const std::string point = "BM_Qj6Point/min_time:0.500/repeats:5/real_time";
        const std::string simulated = "BM_SimulatedLibraryPoint/min_time:0.500/repeats:5/real_time";
        if (has(point) && has(simulated)) {
            const double qj6 = medianRealSecondsPerIteration(point) * 1e3;
            const double baseline = medianRealSecondsPerIteration(simulated) * 1e3;
            const double ratio = (qj6 - baseline) / 2.0;
            std::printf(
                "\nPoint on the simulated QJ6 %.3f ms, on the simulated library %.3f ms: overhead %.3f ms "
                "(medians of 5; information: it moves with the load, %.3f of 2 ms)\n",
                qj6, baseline, qj6 - baseline, ratio);
        }
        {
            // The overhead judged as the library's work of a point at the stated rate (the simulated
            // library's point does none of it).
            const double overhead = pointInstructions / kStatedInstructionsPerSecond * 1e3;
            std::printf("Point's instructions %.0f: %.3f ms at 3 GHz x 2 a cycle\n", pointInstructions,
                        overhead);
            Instructions::printInstructionTarget("per-point overhead beyond acquisition, the library's "
                                                 "instructions at 3 GHz x 2 a cycle, <= 2 ms",
                                                 counts, overhead, 2.0);
        }
        const std::string usb2 = "BM_Qj6PointUsb2/min_time:1.000/repeats:5/process_time/real_time";
        if (has(usb2)) {
            // The simulator's CPU serving the transfers stands for the device's work, which the
            // pacing overlaps with the modelled time: the wall is judged as it is. The host's CPU
            // share is the process's less the simulator's. Each figure is the median of the
            // repetitions, each ratio the median of the repetitions' ratios.
            const double record = kSamples / kRate * 1e6;
            const auto medianOf = [](auto figure) {
                std::vector<double> values;
                for (const Usb2Repetition& r : gUsb2Repetitions)
                    values.push_back(figure(r));
                return median(values);
            };
            const double wall = medianOf([](const Usb2Repetition& r) { return r.wall; });
            const double cpu = medianOf([](const Usb2Repetition& r) { return r.cpu; });
            const double bus = medianOf([](const Usb2Repetition& r) { return r.bus; });
            const double device = medianOf([](const Usb2Repetition& r) { return r.device; });
            const double sim = medianOf([](const Usb2Repetition& r) { return r.sim; });
            const double simCaller = medianOf([](const Usb2Repetition& r) { return r.simCaller; });
            const double plainWallRatio
                = medianOf([&](const Usb2Repetition& r) { return r.wall / (r.bus + r.device + record); });
            // The wall is judged as stated (library_cpu.h: less the time the process's threads waited
            // for a core, every thread's, since the point waits for the library's and the simulator's
            // threads as well as its own, and a thread it waits for that waited for a core delays
            // it as much; the process's CPU time replaced by its counted instructions at 3 GHz x 2 a
            // cycle, as if all of them lay on the point's path); 0 where they were not counted. The
            // same less only the point's thread's waits is shown beside it.
            const double threadWallRatio = medianOf([&](const Usb2Repetition& r) {
                return perTransfer > 0 ? wallAsStated(r.wall, r.queued, r.cpu, perTransfer * r.transfers)
                        / (r.bus + r.device + record)
                                       : 0.0;
            });
            const double wallRatio = medianOf([&](const Usb2Repetition& r) {
                return perTransfer > 0 ? wallAsStated(r.wall, r.allQueued, r.cpu, perTransfer * r.transfers)
                        / (r.bus + r.device + record)
                                       : 0.0;
            });
            const double cpuRatio
                = medianOf([](const Usb2Repetition& r) { return r.bus > 0 ? (r.cpu - r.sim) / r.bus : 0.0; });
            std::printf(
                "Point on USB 2 timing, waiting as the sweep application does: wall %.1f us, modelled "
                "bus %.1f us, I2C %.1f us, record %.1f us; process CPU %.1f us of which the simulator "
                "%.1f us (%.1f us on the point's thread) (medians of 5)\nTransfers and bytes per point:",
                wall, bus, device, record, cpu, sim, simCaller);
            for (const char* kind : kKindNames)
                if (counter(usb2, std::string("n_") + kind) > 0)
                    std::printf(" %s %.1f (%.0f B)", kind, counter(usb2, std::string("n_") + kind),
                                counter(usb2, std::string("B_") + kind));
            std::printf("\nWall %.3f x (modelled bus and I2C time + record) (information), as stated %.3f x "
                        "(less only the point's thread's waits for a core %.3f x, information); host CPU "
                        "%.3f of the bus time (information: it moves with the load)\n",
                        plainWallRatio, wallRatio, threadWallRatio, cpuRatio);
            printTarget("QJ6 sweep point, wall as stated <= 1.1 x (modelled bus and I2C time + "
                        "record) on usb2",
                        wallRatio > 0 && wallRatio <= 1.1, wallRatio);
            std::printf(
                "QJ6 sweep point on usb2: library CPU %.2f us per transfer, %.2f wake-ups per transfer "
                "(medians; information: they move with the load)\n",
                medianOf([](const Usb2Repetition& r) {
                    return r.transfers > 0 ? (r.cpu - r.sim) / r.transfers : 0.0;
                }),
                medianOf(
                    [](const Usb2Repetition& r) { return r.transfers > 0 ? r.wakeups / r.transfers : 0.0; }));
            printLibraryInstructionTarget("QJ6 sweep point", counts, kPointSpan, kPointInstructionBound);
            // The host's share of the bus time: the point's instructions at the stated rate.
            const double share
                = bus > 0 ? pointInstructions / kStatedInstructionsPerSecond / (bus * 1e-6) : 0.0;
            std::printf("QJ6 sweep point: instructions %.0f a point, %.3f of the modelled bus time at %.0f "
                        "instructions a second (3 GHz x 2 a cycle)\n",
                        pointInstructions, share, kStatedInstructionsPerSecond);
            Instructions::printInstructionTarget("QJ6 sweep point, instructions <= 10 % of modelled bus "
                                                 "time on usb2 at 3 GHz x 2 a cycle",
                                                 counts, share, 0.10);
        }
        if (has("BM_Qj6SweepTimelineUsb2/iterations:1/real_time") && gTimelinePoints > 0) {
            std::printf(
                "\nDefault sweep's points on USB 2 timing, per point (%.0f points; us): phase: wall = "
                "modelled bus + I2C + extra; the host's CPU on the point's thread\n",
                gTimelinePoints);
            PhaseTotals sum;
            for (int phase = 0; phase < kPhases; ++phase) {
                const PhaseTotals& t = gTimeline[phase];
                const double n = gTimelinePoints;
                std::printf("  %-20s %8.1f = %8.1f + %6.1f + %7.1f; host CPU %6.1f; transfers %5.1f\n",
                            kPhaseNames[phase], t.wall / n, t.bus / n, t.device / n,
                            (t.wall - t.bus - t.device) / n, t.cpu / n, t.transfers / n);
                sum.wall += t.wall;
                sum.bus += t.bus;
                sum.device += t.device;
                sum.cpu += t.cpu;
                sum.transfers += t.transfers;
            }
            const double n = gTimelinePoints, physics = gTimelinePhysics * 1e6 / n;
            std::printf("  %-20s %8.1f = %8.1f + %6.1f + %7.1f (record and trigger period %.1f of it); host "
                        "CPU %6.1f; transfers %5.1f\n",
                        "point", sum.wall / n, sum.bus / n, sum.device / n,
                        (sum.wall - sum.bus - sum.device) / n, physics, sum.cpu / n, sum.transfers / n);
        }
        const std::string transfersName = "BM_Qj6PointTransfers/iterations:50/real_time";
        if (has(transfersName)) {
            const double transfers = counter(transfersName, "transfers_per_point");
            std::printf("Transfers per point: %.1f (committed %.1f)%s; sample clock programmings %.2f\n",
                        transfers, kCommittedTransfers,
                        transfers > kCommittedTransfers + 0.5 ? ": more than committed" : "",
                        counter(transfersName, "clocks_per_point"));
        }
        const std::string synthesis = "BM_SineSynthesisAndUpload/iterations:20/real_time";
        if (has(synthesis) && has("BM_MemcpyOfTheImage")) {
            std::printf("Synthesis and upload of 262,144 samples %.2f ms, memcpy of the image %.3f ms, peak "
                        "%.0f KiB\n",
                        realSecondsPerIteration(synthesis) * 1e3,
                        realSecondsPerIteration("BM_MemcpyOfTheImage") * 1e3, counter(synthesis, "peak_KiB"));
        }
        const std::string tables = "BM_SweepSineTables/iterations:2/repeats:5";
        const std::string oneSin = "BM_SweepSineTablesOneSinPerSample/iterations:2/repeats:5";
        if (has(tables) && has(oneSin)) {
            // Figures only (no target is set): CPU time, median of the five repetitions.
            const double now = medianCpuSecondsPerIteration(tables) * 1e3;
            const double before = medianCpuSecondsPerIteration(oneSin) * 1e3;
            std::printf("Sine tables of the default sweep's 1,000 points: %.1f ms CPU, one sin per sample "
                        "%.1f ms (%.2f x; median of 5)\n",
                        now, before, now > 0 ? before / now : 0.0);
        }
    }
};

} // namespace

// Every thread of the process is made here (this program's symbols come first): each is watched to
// its end, where it adds its waits for a core (path_waits.h), so that a thread that ends during a
// measured span keeps its waits in the sum.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                              void* argument) noexcept
{
    return PathWaits::createWatchedThread(thread, attributes, routine, argument);
}

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    // The QJ6 on the simulated bus behind the linked library.
    Morvak::setUsbSleeper([](std::chrono::microseconds) {});
    gBus = std::make_shared<UsbSim::SimBus>();
    gBus->setRecording(false);
    UsbSim::BoardOptions options;
    options.serial = kSerial;
    gBoard = std::make_shared<UsbSim::Qj6Board>(options, 27);
    gBus->plug(UsbSim::makeQj6Over(gBoard));
    if (!MorvakUsb::installBackend(UsbSim::makeSimBackend(gBus))) {
        std::fprintf(stderr, "the simulated bus did not install\n");
        return 1;
    }
    gQj6.api.linked();
    if (!gQj6.open(kSerial)) {
        std::fprintf(stderr, "the simulated QJ6 did not open\n");
        return 1;
    }
    if (Instructions::inCountingRun()) {
        gQj6.measurePoint(false);
        for (int i = 0; i < kCountedSpans; ++i) {
            const LibrarySpan span(kPointSpan, *gBus, "qj6_sweep", kPlantedShare * kPointInstructionBound);
            for (int k = 0; k < kCountedPoints; ++k)
                gQj6.measurePoint(false);
            if (Instructions::planted("qj6_sweep_overhead"))
                Instructions::burnInstructions(
                    static_cast<uint64_t>(2e-3 * kStatedInstructionsPerSecond * kCountedPoints));
            if (Instructions::planted("qj6_sweep_share"))
                Instructions::burnInstructions(static_cast<uint64_t>(
                    0.10 * kPlantedPointBusSeconds * kStatedInstructionsPerSecond * kCountedPoints));
        }
        gQj6.closeAll();
        return 0;
    }

    // The simulated instrument library, its own symbols first, with one instrument whose
    // measurements are ready at once.
    void* library = dlopen(MORVAK_HW_SIM_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    void* add = library ? dlsym(library, "_ZN11quibrel_sim13AddInstrumentERKNS_10InstrumentE") : nullptr;
    if (!library || !add || !gBaseline.api.load(library)) {
        std::fprintf(stderr, "the simulated library did not load: %s\n", dlerror());
        return 1;
    }
    void (*addInstrument)(const quibrel_sim::Instrument&) = nullptr;
    std::memcpy(&addInstrument, &add, sizeof add);
    quibrel_sim::Instrument instrument;
    instrument.serial = 4242;
    instrument.acquisitionDelayMs = 0;
    addInstrument(instrument);
    if (!gBaseline.open(4242)) {
        std::fprintf(stderr, "the simulated library's instrument did not open\n");
        return 1;
    }

    SweepReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    gBaseline.closeAll();
    gQj6.closeAll();
    return 0;
}
