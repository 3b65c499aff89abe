// The QJ2 driver on the simulated QJ2 board:
// - the resistance conversion of both channels in place (2 x 2,100 and 2 x 1 Mi 12-bit codes,
//   the driver's post-processing with its code shift) beside a plain backwards code-to-float
//   scale loop over the same buffers; each iteration of both first restores the codes with the
//   same copy. Target: the conversion runs at least half as fast as the plain loop, judged on what
//   load does not move: the instructions a sample of each, counted by callgrind in a reduced run of
//   this program (instructions.h), the conversion's at most twice the loop's. The CPU-time ratio is
//   shown beside it. MORVAK_BENCH_PLANT=qj2 plants a fault of the size the rule names: instructions
//   a sample more inside the counted conversion, enough to take it past twice the loop's.
// - the transfers of one sweep point (a frequency change of the running generator, the start of
//   a 2,100-sample block triggered by the generator, the data of both channels), printed as a
//   regression figure, and whether the frequency change sent a DAC command or a table upload.
#include "instructions.h"
#include "run_with_reporter.h"

#include "boards/qj2.h"
#include "morvak_usb.h"
#include "simbackend.h"
#include "simbus.h"

#include "drivers/qj2/hardware_generator_qj2.h"
#include "drivers/qj2/hardware_oscilloscope_qj2.h"
#include "drivers/qj2/product_qj2.h"
#include "usb/usbio.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace Morvak;

// One simulated QJ2 with its firmware, opened by the library's open function.
struct Qj2Sim {
    std::shared_ptr<UsbSim::SimBus> bus = std::make_shared<UsbSim::SimBus>();
    std::shared_ptr<UsbSim::SimDevice> device;
    std::shared_ptr<USBIO> usb;
    std::shared_ptr<QJ2::HardwareOscilloscopeQJ2> scope;
    std::shared_ptr<QJ2::HardwareGeneratorQJ2> generator;
    bool ready = false;

    Qj2Sim()
    {
        bus->setRecording(false);
        UsbSim::BoardOptions options;
        options.serial = 13001;
        const uint64_t bootId = bus->plug(UsbSim::makeQj2(options));
        if (!MorvakUsb::installBackend(UsbSim::makeSimBackend(bus)))
            return;
        morvak_usb_init();
        try {
            {
                auto boot = USBIO::open({bootId, 0, 0});
                if (!QJ2::loadFirmwareQJ2(boot))
                    return;
            }
            bus->drain();
            const auto entry = bus->devices().back();
            device = bus->find(entry.device_id);
            usb = USBIO::open(entry);
            HardwarePair pair;
            QJ2::openQJ2(usb, QJ2::getDeviceInfoQJ2(), pair);
            scope = std::dynamic_pointer_cast<QJ2::HardwareOscilloscopeQJ2>(pair.oscilloscope);
            generator = std::dynamic_pointer_cast<QJ2::HardwareGeneratorQJ2>(pair.generator);
            ready = scope && generator;
        } catch (const std::exception&) {
        }
    }
    ~Qj2Sim()
    {
        scope.reset();
        generator.reset();
        usb.reset();
        morvak_usb_fini();
    }
};

Qj2Sim& sim()
{
    static Qj2Sim s;
    return s;
}

OscilloscopeSettings pointSettings(uint32_t coupling, uint64_t range)
{
    OscilloscopeSettings s;
    s.measureMode = 1;
    s.resolution = 12;
    s.recordLength = 2100;
    s.sampleRate = 1e7;
    s.triggerTimeout = -1.0;
    s.triggerInputs.resize(4);
    s.triggerInputs[3] = {true, 0};
    s.channels.resize(2);
    for (auto& c : s.channels) {
        c.enabled = 1;
        c.coupling = coupling;
        c.rangeIndex = range;
    }
    return s;
}

GeneratorSettings sine(double frequency)
{
    GeneratorSettings g;
    g.generatorMode = 0;
    g.outputEnable = 1;
    g.signalType = 0;
    g.amplitude = 2.0;
    g.amplitudeRangeIndex = 2;
    g.frequencyMode = 0;
    g.frequency = {frequency, 0.0};
    g.symmetry = 0.5;
    g.triggerInputs.resize(1);
    return g;
}

// Both channels' buffers (room for floats) and the pristine 12-bit codes, left-justified.
struct Buffers {
    explicit Buffers(uint32_t n) : n(n), codes(n), ch1(n), ch2(n)
    {
        for (uint32_t i = 0; i < n; ++i)
            codes[i] = static_cast<uint16_t>((2048 + (i * 37) % 2000) << 4);
    }
    void restore()
    {
        std::memcpy(ch1.data(), codes.data(), n * sizeof(uint16_t));
        std::memcpy(ch2.data(), codes.data(), n * sizeof(uint16_t));
    }
    uint32_t n;
    std::vector<uint16_t> codes;
    std::vector<float> ch1;
    std::vector<float> ch2;
};

void BM_ResistanceConversion(benchmark::State& state)
{
    Qj2Sim& s = sim();
    if (!s.ready || !s.scope->start(pointSettings(4, 3), true)) {
        state.SkipWithError("no simulated QJ2");
        return;
    }
    Buffers b(static_cast<uint32_t>(state.range(0)));
    void* buffers[2] = {b.ch1.data(), b.ch2.data()};
    for (auto _ : state) {
        b.restore();
        if (s.scope->postProcessData(buffers, 2, b.n) != b.n) {
            state.SkipWithError("conversion failed");
            break;
        }
        benchmark::DoNotOptimize(b.ch1.data());
        benchmark::DoNotOptimize(b.ch2.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 2 * b.n));
}

// The baseline: the same bytes, codes shifted and scaled to floats last sample first.
void scaleInPlace(void* buffer, uint32_t n, double zero, double w)
{
    const auto* in = static_cast<const uint16_t*>(buffer);
    auto* out = static_cast<float*>(buffer);
    for (uint32_t i = n; i-- > 0;)
        out[i] = static_cast<float>(((in[i] >> 4) - zero) * w);
}

void BM_PlainScale(benchmark::State& state)
{
    Buffers b(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        b.restore();
        scaleInPlace(b.ch1.data(), b.n, 2048.0, 0.4 / 2047.0);
        scaleInPlace(b.ch2.data(), b.n, 2048.0, 0.4 / 2047.0);
        benchmark::DoNotOptimize(b.ch1.data());
        benchmark::DoNotOptimize(b.ch2.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 2 * b.n));
}

// The conversion's instructions a sample, at most this many times the loop's.
constexpr double kInstructionRatioBound = 2.0;
// The planted fault: instructions a sample more in the conversion, enough to take it to 2.1 x the
// loop's (counted 17 December 2026, the least of five: the loop 13.0 a sample over both sizes;
// the conversion 10.0 over 2 x 2,100 codes and 9.0 over 2 x 1 Mi).
constexpr uint64_t kPlantedPerSample = 21;
// Each span is counted this many times and the least judged: the simulated board's own threads,
// counted with the process, land in a span as short as 2 x 2,100 codes now and then.
constexpr int kCountedRepeats = 5;
constexpr uint32_t kCountedSizes[] = {2100, 1u << 20};

// The counting run: the conversion (the driver's post-processing) and the plain loop over each
// size, each counted alone (the codes restored outside the count).
int countingRun()
{
    Qj2Sim& s = sim();
    if (!s.ready || !s.scope->start(pointSettings(4, 3), true))
        return 1;
    for (const uint32_t n : kCountedSizes) {
        Buffers b(n);
        void* buffers[2] = {b.ch1.data(), b.ch2.data()};
        // Counted as the timed runs see it: not the first conversion.
        b.restore();
        if (s.scope->postProcessData(buffers, 2, b.n) != b.n)
            return 1;
        for (int repeat = 0; repeat < kCountedRepeats; ++repeat) {
            b.restore();
            {
                Instructions::Span span("loop/" + std::to_string(n));
                scaleInPlace(b.ch1.data(), b.n, 2048.0, 0.4 / 2047.0);
                scaleInPlace(b.ch2.data(), b.n, 2048.0, 0.4 / 2047.0);
                benchmark::ClobberMemory();
            }
            b.restore();
            {
                Instructions::Span span("conversion/" + std::to_string(n));
                if (s.scope->postProcessData(buffers, 2, b.n) != b.n)
                    return 1;
                benchmark::ClobberMemory();
                if (Instructions::planted("qj2"))
                    Instructions::burnInstructions(kPlantedPerSample * 2 * uint64_t {n});
            }
        }
    }
    return 0;
}

std::atomic<bool> g_frequencyOnly {true};

// Waits for data ready of the hardware.
struct Ready {
    explicit Ready(AbstractHardware& hardware)
    {
        connection = hardware.eventSignal().connect([this](Event e, uint32_t) {
            if (e != Event::DATA_READY)
                return;
            std::lock_guard lock(mutex);
            ready = true;
            changed.notify_all();
        });
    }
    bool wait()
    {
        std::unique_lock lock(mutex);
        const bool got = changed.wait_for(lock, std::chrono::seconds(2), [this] { return ready; });
        ready = false;
        return got;
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool ready = false;
    boost::signals2::scoped_connection connection;
};

void BM_SweepPointTransfers(benchmark::State& state)
{
    Qj2Sim& s = sim();
    if (!s.ready) {
        state.SkipWithError("no simulated QJ2");
        return;
    }
    s.generator->start(sine(1000.0));
    const OscilloscopeSettings settings = pointSettings(0, 4);
    Ready ready(*s.scope);
    std::vector<uint16_t> ch1(2100), ch2(2100);
    void* buffers[2] = {ch1.data(), ch2.data()};
    s.device->transcript().clear();
    s.device->transcript().setEnabled(true);
    uint64_t transfers = 0;
    double frequency = 1000.0;
    for (auto _ : state) {
        frequency = frequency > 9e5 ? 1000.0 : frequency * 1.1;
        const size_t before = s.device->transcript().size();
        s.generator->setFrequency(sine(frequency));
        size_t mark = before;
        for (const auto& e : s.device->transcript().since(mark))
            if (e.kind == UsbSim::TransferKind::BulkOut && e.endpoint == 0x01 && !e.prefix.empty()
                && (e.prefix[0] == 0xF4 || e.prefix[0] == 9))
                g_frequencyOnly = false;
        if (!s.scope->start(settings, false) || !ready.wait()
            || s.scope->getData(buffers, 2, 0, 2100) != 2100) {
            state.SkipWithError("the point did not complete");
            break;
        }
        transfers += s.device->transcript().size() - before;
        s.device->transcript().clear();
    }
    s.device->transcript().setEnabled(false);
    state.counters["transfers_per_point"] = benchmark::Counter(
        static_cast<double>(transfers) / static_cast<double>(std::max<int64_t>(state.iterations(), 1)));
}

BENCHMARK(BM_PlainScale)->Arg(2100)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResistanceConversion)->Arg(2100)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SweepPointTransfers)->Iterations(50)->UseRealTime()->Unit(benchmark::kMicrosecond);

class Qj2Reporter : public CollectingReporter {
    void printSummary() override
    {
        for (const char* n : {"2100", "1048576"}) {
            const std::string suffix = std::string("/") + n + "/real_time";
            const double conversion = cpuSecondsPerIteration("BM_ResistanceConversion" + suffix);
            const double plain = cpuSecondsPerIteration("BM_PlainScale" + suffix);
            if (conversion > 0 && plain > 0)
                std::printf(
                    "\nResistance conversion of 2 x %s codes: plain scale / conversion = %.2f (CPU time; "
                    "information: it moves with the load)\n",
                    n, plain / conversion);
        }
        const Instructions::Counts counts = Instructions::countInReducedRun();
        for (const uint32_t n : kCountedSizes) {
            // The least of each span's counts (see kCountedRepeats).
            const double samples = 2.0 * n;
            const double worked = counts.least("conversion/" + std::to_string(n)) / samples;
            const double looped = counts.least("loop/" + std::to_string(n)) / samples;
            const double ratio = looped > 0 ? worked / looped : 0.0;
            const std::string what = "resistance conversion of 2 x " + std::to_string(n)
                + " codes <= 2 x a plain scale loop's instructions a sample (>= 0.5x its speed)";
            std::printf(
                "%s: %.2f instructions a sample, the plain loop %.2f, ratio %.2f (callgrind, the least of "
                "%d; bound %.2f)\n",
                what.c_str(), worked, looped, ratio, kCountedRepeats, kInstructionRatioBound);
            Instructions::printInstructionTarget(what, counts, ratio, kInstructionRatioBound);
        }
        const double transfers
            = counter("BM_SweepPointTransfers/iterations:50/real_time", "transfers_per_point");
        if (transfers > 0)
            std::printf(
                "Transfers of one sweep point (frequency change, start, data of both channels): %.1f\n",
                transfers);
        printTarget("frequency-only apply sends no DAC command or upload", g_frequencyOnly.load(), 0.0);
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (Instructions::inCountingRun())
        return countingRun();
    return runWithReporter<Qj2Reporter>(argc, argv);
}
