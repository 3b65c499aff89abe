// The QJ6 oscilloscope on the simulated board: fetching a block of 3 segments x 2,100 samples on
// USB 2 timing against the modelled bus time of its transfers, the resistance conversion beside a
// plain scale loop over the same codes, and the transfers an identical restart makes (a regression
// figure). The rules are judged on what load does not move (instructions.h, library_cpu.h): the
// fetch's cost beside its modelled bus time as its instructions at 3 GHz x 2 a cycle (at most a
// tenth of the bus time: the fetch keeps within 1.1 x its modelled time), its instructions per
// transfer (the library's and the simulator's, counted by callgrind in a reduced run of this
// program), and the conversion's instructions a sample beside the loop's. The wall (plain, and as
// stated: less the fetching thread's waits for a core, its CPU time replaced by the counted
// instructions; at a load of 55 on 8 cores that figure lost its meaning, the waits of the other
// threads not taken out), the library CPU per transfer and the CPU-time ratio of the conversion
// are shown beside them. MORVAK_BENCH_PLANT plants a fault of the size each rule names inside the
// counted work: qj6_scope_wall (the instructions of a tenth of the fetch's modelled bus time at the
// stated rate), qj6_scope_fetch (0.3 x the bound's instructions more a transfer),
// qj6_scope_conversion (instructions a sample more, enough to take the conversion past twice the
// loop's).
#include "boards/qj6.h"
#include "bustiming.h"
#include "drivers/qj6/hardware_oscilloscope_qj6.h"
#include "drivers/qj6/product_qj6.h"
#include "drivers/qj6/resistance_qj6.h"
#include "fx2.h"
#include "instructions.h"
#include "library_cpu.h"
#include "morvak_usb.h"
#include "run_with_reporter.h"
#include "simbackend.h"
#include "simbus.h"
#include "usb/usbio.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Morvak;
using namespace Morvak::QJ6;

namespace {

constexpr uint32_t kSegments = 3;
constexpr uint32_t kSamples = 2100;
// The fetch's instructions per transfer (the library's and the simulator's serving), at most:
// 1.25 x the count of 17 December 2026 (80,130, the least of three fetches).
constexpr double kFetchInstructionBound = 100000;
constexpr double kPlantedFetchShare = 0.3;
// The fetch's instructions at the stated rate, at most this share of its modelled bus time; the
// modelled bus time of a fetch on USB 2 (1,251 us, the same for the same transfers), which sizes
// the planted fault in the counting run (it runs on no timing).
constexpr double kShareBound = 0.1;
constexpr double kModelledFetchSeconds = 1251e-6;
// The conversion's instructions a sample, at most this many times the loop's; the planted fault's
// instructions a sample more, enough to take the conversion to 2.1 x the loop's (counted 17
// December 2026: the loop 3.63 a code, the conversion 3.81).
constexpr double kInstructionRatioBound = 2.0;
constexpr uint64_t kPlantedPerCode = 4;
constexpr const char* kFetchSpan = "fetch";

OscilloscopeSettings blockSettings()
{
    OscilloscopeSettings s;
    s.measureMode = MeasureMode::BLOCK;
    s.resolution = 12;
    s.clockSource = QJ6_CLOCK_SOURCE_INTERNAL;
    s.clockOutput = OscilloscopeSettings::CLOCK_OUTPUT_NONE;
    s.recordLength = kSamples;
    s.sampleRate = 1e6;
    s.segmentCount = kSegments;
    s.channels.resize(2);
    s.channels[0].enabled = 1;
    s.channels[0].coupling = 0;
    s.channels[0].rangeIndex = 3;
    return s;
}

// One QJ6 on a simulated bus, opened by the family's opener.
struct Sim {
    std::shared_ptr<UsbSim::SimBus> bus = std::make_shared<UsbSim::SimBus>();
    std::shared_ptr<UsbSim::Qj6Board> board;
    std::shared_ptr<UsbSim::SimDevice> device;
    std::shared_ptr<HardwareOscilloscopeQJ6> scope;
    std::mutex mutex;
    std::condition_variable changed;
    int ready = 0;

    Sim()
    {
        bus->setRecording(false);
        setUsbSleeper([](std::chrono::microseconds) {});
        UsbSim::BoardOptions options;
        options.serial = 60001;
        board = std::make_shared<UsbSim::Qj6Board>(options, 27);
        const uint64_t bootId = bus->plug(UsbSim::makeQj6Over(board));
        if (!MorvakUsb::installBackend(UsbSim::makeSimBackend(bus)))
            return;
        morvak_usb_init();
        bus->drain();
        if (!loadFirmwareQJ6(USBIO::open({bootId, 0, 0})))
            return;
        bus->drain();
        const uint64_t id = bus->devices().back().device_id;
        device = bus->find(id);
        HardwarePair pair;
        openQJ6(USBIO::open({id, 0, 0}), getDeviceInfoQJ6(), pair);
        scope = std::dynamic_pointer_cast<HardwareOscilloscopeQJ6>(pair.oscilloscope);
        scope->eventSignal().connect([this](Event e, uint32_t) {
            if (e != Event::DATA_READY)
                return;
            std::lock_guard hold(mutex);
            ++ready;
            changed.notify_all();
        });
    }
    ~Sim()
    {
        scope.reset();
        device.reset();
        morvak_usb_fini();
        setUsbSleeper({});
    }
    bool measure(const OscilloscopeSettings& settings)
    {
        std::unique_lock hold(mutex);
        const int before = ready;
        hold.unlock();
        if (!scope->start(settings, false))
            return false;
        hold.lock();
        return changed.wait_for(hold, std::chrono::seconds(5), [&] { return ready > before; });
    }
    template <typename F>
    void withBoard(F f)
    {
        device->withModel<UsbSim::Fx2Firmware>([&](UsbSim::Fx2Firmware&) { f(*board); });
    }
};

Sim& sim()
{
    static Sim s;
    return s;
}

// Arg 1: the fetch on USB 2 timing, its modelled bus time from the bus's account.
void BM_Qj6BlockFetch(benchmark::State& state)
{
    const bool timed = state.range(0) != 0;
    Sim& s = sim();
    if (!s.scope) {
        state.SkipWithError("no QJ6 on the simulated bus");
        return;
    }
    std::vector<uint16_t> out(size_t {kSegments} * kSamples);
    int reads = 0, fills = 0;
    UsbSim::Nanos bus {0};
    LibraryCpu library;
    double queued = 0;
    for (auto _ : state) {
        if (!s.measure(blockSettings())) {
            state.SkipWithError("no data ready");
            return;
        }
        int before = 0;
        s.withBoard([&](UsbSim::Qj6Board& b) { before = b.dataReads; });
        s.bus->setTiming(timed ? UsbSim::BusTiming::Usb2 : UsbSim::BusTiming::None);
        const LibraryCpu::Reading reading0 = LibraryCpu::now(*s.bus);
        const double queued0 = threadQueueWaitSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        for (uint32_t k = 0; k < kSegments; ++k) {
            void* buffers[2] = {out.data() + size_t {k} * kSamples, nullptr};
            if (s.scope->getData(buffers, 2, 0, kSamples) != kSamples) {
                state.SkipWithError("short read");
                return;
            }
        }
        s.bus->settle();
        const auto t1 = std::chrono::steady_clock::now();
        queued += threadQueueWaitSeconds() - queued0;
        const LibraryCpu::Reading reading1 = LibraryCpu::now(*s.bus);
        s.bus->setTiming(UsbSim::BusTiming::None);
        library.add(reading0, reading1);
        const UsbSim::BusAccount span = reading1.account - reading0.account;
        bus += span.busTime + span.deviceTime;
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        s.withBoard([&](UsbSim::Qj6Board& b) { reads += b.dataReads - before; });
        ++fills;
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSegments * kSamples * 2);
    state.counters["usb_reads_per_fill"] = fills ? double(reads) / fills : 0.0;
    state.counters["bus_us"] = fills ? std::chrono::duration<double, std::micro>(bus).count() / fills : 0.0;
    // What the wall as stated takes from each fetch: the fetching thread's waits for a core and the
    // process's CPU time (the library's and the simulator's).
    state.counters["queued_us"] = fills ? queued * 1e6 / fills : 0.0;
    state.counters["process_cpu_us"]
        = fills ? (library.cpuSeconds + library.simulatorSeconds) * 1e6 / fills : 0.0;
    library.report(state);
}
// The fetch passes through the bus's threads (and on USB 2 timing their modelled waits): the
// target is judged on the median of five repetitions.
BENCHMARK(BM_Qj6BlockFetch)->Arg(0)->Arg(1)->UseManualTime()->Iterations(200)->Repetitions(5);

void BM_Qj6BlockMemcpy(benchmark::State& state)
{
    std::vector<uint16_t> in(size_t {kSegments} * kSamples, 0x5A5A), out(in.size());
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        std::memcpy(out.data(), in.data(), in.size() * 2);
        benchmark::ClobberMemory();
        const auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSegments * kSamples * 2);
}
BENCHMARK(BM_Qj6BlockMemcpy)->UseManualTime();

constexpr size_t kCodes = 1 << 16;

std::vector<uint16_t> codes()
{
    std::vector<uint16_t> c(kCodes);
    for (size_t i = 0; i < kCodes; ++i)
        c[i] = static_cast<uint16_t>((i * 2654435761u) & 0x0FFF);
    return c;
}

void BM_Qj6OhmConversion(benchmark::State& state)
{
    const auto in = codes();
    std::vector<float> out(kCodes);
    const OhmConversionQJ6 conversion {3, 2048, 2.0 / 2047.0, 1000.0, {1e6f, 1000.0f, 100000.0f, 0.01f},
                                       1, 0.5};
    for (auto _ : state) {
        convertOhmsQJ6(conversion, in.data(), out.data(), kCodes);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kCodes);
}
BENCHMARK(BM_Qj6OhmConversion);

void BM_Qj6ScaleLoop(benchmark::State& state)
{
    const auto in = codes();
    std::vector<float> out(kCodes);
    const double zero = 2048, v = 2.0 / 2047.0;
    for (auto _ : state) {
        for (size_t i = 0; i < kCodes; ++i)
            out[i] = static_cast<float>((in[i] - zero) * v);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kCodes);
}
BENCHMARK(BM_Qj6ScaleLoop);

// The second of two identical starts: what it sends (synthesizer exchanges, ADC set-up frames,
// register writes, relay writes) as counters.
void BM_Qj6IdenticalRestart(benchmark::State& state)
{
    Sim& s = sim();
    if (!s.scope) {
        state.SkipWithError("no QJ6 on the simulated bus");
        return;
    }
    auto settings = blockSettings();
    settings.segmentCount = 1;
    s.scope->start(settings, false);
    size_t synth = 0, adc = 0, registers = 0, register4or1 = 0;
    for (auto _ : state) {
        s.withBoard([&](UsbSim::Qj6Board& b) {
            b.synthesizer->writes.clear();
            b.adcWrites.clear();
            b.registerWrites.clear();
        });
        if (!s.scope->start(settings, false)) {
            state.SkipWithError("start failed");
            return;
        }
        s.withBoard([&](UsbSim::Qj6Board& b) {
            synth = b.synthesizer->writes.size();
            adc = b.adcWrites.size();
            registers = b.registerWrites.size();
            register4or1 = size_t(std::count(b.registerWrites.begin(), b.registerWrites.end(), 4)
                                  + std::count(b.registerWrites.begin(), b.registerWrites.end(), 1));
        });
    }
    state.counters["synthesizer_writes"] = double(synth);
    state.counters["adc_writes"] = double(adc);
    state.counters["register_writes"] = double(registers);
    state.counters["register_4_or_1"] = double(register4or1);
}
BENCHMARK(BM_Qj6IdenticalRestart)->Iterations(20);

// The counting run: three fetches, each after its own measurement and counted alone (the least of
// them is judged), and the conversion and the loop over the same codes.
int countingRun()
{
    Sim& s = sim();
    if (!s.scope)
        return 1;
    std::vector<uint16_t> out(size_t {kSegments} * kSamples);
    for (int fetch = 0; fetch < 3; ++fetch) {
        if (!s.measure(blockSettings()))
            return 1;
        const LibrarySpan span(kFetchSpan, *s.bus, "qj6_scope_fetch",
                               kPlantedFetchShare * kFetchInstructionBound);
        for (uint32_t k = 0; k < kSegments; ++k) {
            void* buffers[2] = {out.data() + size_t {k} * kSamples, nullptr};
            if (s.scope->getData(buffers, 2, 0, kSamples) != kSamples)
                return 1;
        }
        s.bus->settle();
        if (Instructions::planted("qj6_scope_wall"))
            Instructions::burnInstructions(
                static_cast<uint64_t>(kShareBound * kModelledFetchSeconds * kStatedInstructionsPerSecond));
    }
    const auto in = codes();
    std::vector<float> converted(kCodes);
    {
        Instructions::Span span("loop");
        const double zero = 2048, v = 2.0 / 2047.0;
        for (size_t i = 0; i < kCodes; ++i)
            converted[i] = static_cast<float>((in[i] - zero) * v);
        benchmark::DoNotOptimize(converted.data());
    }
    {
        const OhmConversionQJ6 conversion {3, 2048, 2.0 / 2047.0, 1000.0, {1e6f, 1000.0f, 100000.0f, 0.01f},
                                           1, 0.5};
        convertOhmsQJ6(conversion, in.data(), converted.data(), kCodes); // as the timed runs: not the first
        Instructions::Span span("conversion");
        convertOhmsQJ6(conversion, in.data(), converted.data(), kCodes);
        benchmark::DoNotOptimize(converted.data());
        if (Instructions::planted("qj6_scope_conversion"))
            Instructions::burnInstructions(kPlantedPerCode * kCodes);
    }
    return 0;
}

class Qj6Reporter : public CollectingReporter {
protected:
    void printSummary() override
    {
        const std::string untimed = "BM_Qj6BlockFetch/0/iterations:200/repeats:5/manual_time";
        const std::string usb2 = "BM_Qj6BlockFetch/1/iterations:200/repeats:5/manual_time";
        const double fetch = medianRealSecondsPerIteration(untimed);
        const double copy = realSecondsPerIteration("BM_Qj6BlockMemcpy/manual_time");
        if (fetch > 0 && copy > 0)
            std::printf("Block fetch of %u x %u samples without timing: %.2f us, memcpy %.3f us, ratio %.4f "
                        "(shown only: a simulated transfer is no memory copy), %.1f USB reads per fill\n",
                        kSegments, kSamples, fetch * 1e6, copy * 1e6, copy / fetch,
                        counter(untimed, "usb_reads_per_fill"));
        const Instructions::Counts counts = Instructions::countInReducedRun();
        // A fetch's instructions, counted on no timing (the least of three): on USB 2 timing the
        // bus's modelled waits add cheap polling transfers as they last, which the work does not.
        const double fetchInstructions = counts.least(kFetchSpan);
        const double timed = medianRealSecondsPerIteration(usb2);
        const double bus = counter(usb2, "bus_us") * 1e-6;
        const auto runIt = runs().find(usb2);
        if (timed > 0 && bus > 0 && runIt != runs().end()) {
            // Each repetition's wall as stated over its modelled time; the median is judged.
            const Recorded& r = runIt->second;
            const auto at = [&r](const char* key, size_t i) {
                const auto it = r.counterRepetitions.find(key);
                return it != r.counterRepetitions.end() && i < it->second.size() ? it->second[i] : 0.0;
            };
            std::vector<double> plain, stated;
            for (size_t i = 0; i < r.realRepetitions.size(); ++i) {
                const double modelled = at("bus_us", i) * 1e-6;
                if (modelled <= 0)
                    continue;
                plain.push_back(r.realRepetitions[i] / modelled);
                if (fetchInstructions > 0)
                    stated.push_back(wallAsStated(r.realRepetitions[i], at("queued_us", i) * 1e-6,
                                                  at("process_cpu_us", i) * 1e-6, fetchInstructions)
                                     / modelled);
            }
            std::printf(
                "Block fetch on USB 2 timing: %.1f us (median of 5), modelled bus %.1f us; wall %.3f x "
                "the modelled time, as stated %.3f x (information: they move with the load)\n",
                timed * 1e6, bus * 1e6, median(plain), median(stated));
            const double share = fetchInstructions / kStatedInstructionsPerSecond / bus;
            std::printf(
                "block fetch: %.0f instructions, %.3f of its modelled bus time at 3 GHz x 2 a cycle\n",
                fetchInstructions, share);
            Instructions::printInstructionTarget(
                "block fetch of 3 x 2,100 samples, instructions <= 10 % of its "
                "modelled bus time on usb2 at 3 GHz x 2 a cycle (wall <= 1.1 x)",
                counts, share, kShareBound);
            std::printf("block fetch on usb2: library CPU %.2f us per transfer, %.2f wake-ups per transfer "
                        "(medians; information: they move with the load)\n",
                        medianCounter(usb2, "lib_cpu_us_per_transfer"),
                        medianCounter(usb2, "wakeups_per_transfer"));
        }
        printLibraryInstructionTarget("block fetch of 3 x 2,100 samples", counts, kFetchSpan,
                                      kFetchInstructionBound);
        const double ohms = cpuSecondsPerIteration("BM_Qj6OhmConversion");
        const double scale = cpuSecondsPerIteration("BM_Qj6ScaleLoop");
        if (ohms > 0 && scale > 0)
            std::printf(
                "Resistance conversion of %zu codes: %.1f us, scale loop %.1f us, ratio %.2f (CPU time; "
                "information: it moves with the load)\n",
                kCodes, ohms * 1e6, scale * 1e6, scale / ohms);
        Instructions::printInstructionRatioTarget(
            "resistance conversion <= 2 x a plain scale loop's instructions a sample (>= 0.5x its speed)",
            counts, "conversion", "loop", static_cast<double>(kCodes), kInstructionRatioBound);
        const std::string restart = "BM_Qj6IdenticalRestart/iterations:20";
        if (has(restart)) {
            const double synth = counter(restart, "synthesizer_writes");
            const double reg41 = counter(restart, "register_4_or_1");
            const double adc = counter(restart, "adc_writes");
            std::printf(
                "Identical restart: %.0f synthesizer writes, %.0f ADC register writes (the gain frame), %.0f "
                "FPGA register writes (none of 4 or 1: %s)\n",
                synth, adc, counter(restart, "register_writes"), reg41 == 0 ? "yes" : "no");
            // Only the packet, the FPGA registers of the acquisition, the temperature reading and
            // the gain frame each start makes; no synthesizer, clock-path or ADC mode exchange.
            const bool met = synth == 0 && reg41 == 0 && adc <= 5;
            printTarget("identical restart: packet and registers only", met,
                        synth + reg41 + (adc > 5 ? adc : 0), 0);
        }
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (Instructions::inCountingRun())
        return countingRun();
    return runWithReporter<Qj6Reporter>(argc, argv);
}
