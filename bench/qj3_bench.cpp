// The QJ3 family's data and opening paths:
// - the resistance conversion of 1 Mi 16-bit codes in place (sets B, A with Terrabel, A), beside
//   the plain in-place backward scale loop (code - zero) x f of the QJ2 and QJ9 benchmarks; both
//   first copy the same codes into the same float buffer, so both move the same bytes. Target:
//   conversion at least half as fast, judged on what load does not move: the instructions a sample
//   of each, counted by callgrind in a reduced run of this program (instructions.h), the
//   conversion's at most twice the loop's (the rates shown beside it). MORVAK_BENCH_PLANT=qj3
//   plants a fault of the size the rule names: instructions a sample more inside the counted
//   conversion, enough to take it past twice the loop's;
// - flashing one channel Qorbit with the library's image on the simulated board (reported: wall
//   time per flash, bus transfers per flashed byte, the bus time the flashing's waits take);
// - the controller part of the opening with all five Qorbits outdated (reported: wall and bus time);
// - the oscilloscope's block readData of 1 Mi 8-bit samples of one channel from the simulated
//   board, beside the least a conforming read does with the same 1 MiB: zero the buffer (the bulk
//   read has no length to answer with, so the block is cleared before it is read) and copy the
//   bytes in. The simulator's own copy of the block stands for the device's DMA: the target judges
//   the host's part of the read (its CPU time less the simulator's, from the bus's account) at
//   least half as fast. The read and that minimum are timed in turn inside every iteration on the
//   thread's CPU clock (PairedCpu: both meet the same load, which two benchmarks run one after the
//   other do not), and the target takes the median of five repetitions' ratios; the whole read's
//   ratio against the minimum's own benchmark is shown. MORVAK_BENCH_PLANT=qj3_read plants a read
//   whose host part is slower by the size the target names: each timed read zeroes and copies its
//   block once more (a read at the 0.5 goal falls to a third). Every figure runs at least 0.5 s.
#include "boards/qj3.h"
#include "core/formats/decompress.h"
#include "core/formats/intelhexrecord.h"
#include "core/runtime/handoff.h"
#include "drivers/images/embeddedimages.h"
#include "drivers/qj3/hardware_oscilloscope_qj3.h"
#include "drivers/qj3/open_qj3.h"
#include "drivers/qj3/product_qj3.h"
#include "drivers/qj3/protocol_qj3.h"
#include "drivers/qj3/qorbit_qj3.h"
#include "drivers/qj3/resistance_qj3.h"
#include "fx3.h"
#include "imagetag.h"
#include "morvak_usb.h"
#include "qj3_resistance_fixture.h"
#include "simbackend.h"
#include "simbus.h"
#include "usb/fx3.h"
#include "usb/usbio.h"

#include "instructions.h"
#include "run_with_reporter.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Morvak;
using namespace Morvak::QJ3;

constexpr uint32_t kSamples = 1u << 20;
constexpr double kTargetRatio = 0.5;

// Set B, A with Terrabel, A.
ResistanceChannelQJ3 channelOfSet(int set)
{
    return resistanceChannelFixtureQJ3(set == 0 ? ResistanceSetQJ3::B : ResistanceSetQJ3::A, set == 1, 0);
}

// A measured signal: a sine over a quarter of the codes with a little noise.
std::vector<uint16_t> codes()
{
    std::vector<uint16_t> c(kSamples);
    uint32_t noise = 12345;
    for (uint32_t i = 0; i < kSamples; ++i) {
        noise = noise * 1664525u + 1013904223u;
        const double wave = 8000.0 * std::sin(2.0 * 3.141592653589793 * i / 4096.0);
        c[i] = static_cast<uint16_t>(32768 + 8000 + wave + static_cast<double>(noise >> 28));
    }
    return c;
}

void BM_ResistanceConversion(benchmark::State& state)
{
    const ResistanceConstantsQJ3 k = resistanceConstantsQJ3(channelOfSet(static_cast<int>(state.range(0))));
    const std::vector<uint16_t> source = codes();
    std::vector<float> buffer(kSamples);
    for (auto _ : state) {
        std::memcpy(buffer.data(), source.data(), source.size() * sizeof(uint16_t));
        convertResistanceInPlaceQJ3(buffer.data(), kSamples, false, k);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSamples);
}

// The plain work the conversions are judged against: a backward pass over the buffer, each 16-bit
// code at its front widened to a scaled float in place.
void scaleInPlace(std::vector<float>& buffer)
{
    auto* bytes = reinterpret_cast<uint8_t*>(buffer.data());
    const double zero = 32768.0;
    const double scale = 2.0 / 30000.0;
    for (std::size_t i = buffer.size(); i > 0; --i) {
        uint16_t code;
        std::memcpy(&code, bytes + 2 * (i - 1), 2);
        const auto v = static_cast<float>((code - zero) * scale);
        std::memcpy(bytes + 4 * (i - 1), &v, 4);
    }
}

// The baseline: the in-place backward pass the QJ2 and QJ9 benchmarks use, each 16-bit code
// widened to a float in the buffer that holds it, after the same copy of the codes in.
void BM_ScaleLoop(benchmark::State& state)
{
    const std::vector<uint16_t> source = codes();
    std::vector<float> buffer(kSamples);
    for (auto _ : state) {
        std::memcpy(buffer.data(), source.data(), source.size() * sizeof(uint16_t));
        scaleInPlace(buffer);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSamples);
}

BENCHMARK(BM_ScaleLoop)->MinTime(0.5);
BENCHMARK(BM_ResistanceConversion)->Arg(0)->Arg(1)->Arg(2)->MinTime(0.5);

const char* const kSetNames[3] = {"set B", "set A with Terrabel", "set A"};
// The conversion's instructions a sample, at most this many times the loop's.
constexpr double kInstructionRatioBound = 2.0;
// The planted fault: instructions a sample more in the conversion, enough to take it to 2.1 x the
// loop's (counted 17 December 2026: the loop 9.0 a sample, each set's conversion 5.5).
constexpr uint64_t kPlantedPerSample = 14;

// The counting run: the plain loop and the conversion of each set, each counted alone (the codes
// copied in outside the count).
void countingRun()
{
    const std::vector<uint16_t> source = codes();
    std::vector<float> buffer(kSamples);
    std::memcpy(buffer.data(), source.data(), source.size() * sizeof(uint16_t));
    {
        Instructions::Span span("loop");
        scaleInPlace(buffer);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    for (int set = 0; set < 3; ++set) {
        const ResistanceConstantsQJ3 k = resistanceConstantsQJ3(channelOfSet(set));
        // Counted as the timed runs see it: not the first conversion.
        std::memcpy(buffer.data(), source.data(), source.size() * sizeof(uint16_t));
        convertResistanceInPlaceQJ3(buffer.data(), kSamples, false, k);
        std::memcpy(buffer.data(), source.data(), source.size() * sizeof(uint16_t));
        Instructions::Span span(std::string("conversion/") + kSetNames[set]);
        convertResistanceInPlaceQJ3(buffer.data(), kSamples, false, k);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
        if (Instructions::planted("qj3"))
            Instructions::burnInstructions(kPlantedPerSample * kSamples);
    }
}

// A QJ3 board on a manual clock that the library's sleeps advance, its FX3 firmware running.
struct Board {
    std::shared_ptr<UsbSim::ManualClock> clock = std::make_shared<UsbSim::ManualClock>();
    std::shared_ptr<UsbSim::SimBus> bus = std::make_shared<UsbSim::SimBus>(clock);
    uint64_t id = 0;
    std::shared_ptr<UsbSim::SimDevice> device;

    Board()
    {
        setUsbSleeper([c = clock](std::chrono::microseconds d) { c->advance(d); });
        UsbSim::BoardOptions options;
        options.serial = 30001;
        const uint64_t bootId = bus->plug(UsbSim::makeQj3(32, options));
        if (!MorvakUsb::installBackend(UsbSim::makeSimBackend(bus)))
            return;
        morvak_usb_init();
        auto boot = USBIO::open({bootId, 0, 0});
        const std::string tag = UsbSim::makeImageTag("qj3_fx3_firmware_1", "1.1.8.0");
        const std::vector<uint8_t> image
            = UsbSim::makeFx3BootImage(std::vector<uint8_t>(tag.begin(), tag.end()));
        if (!loadFirmwareFX3(boot, ByteSpan {image.size(), const_cast<uint8_t*>(image.data())}))
            return;
        boot.reset();
        id = bus->devices().back().device_id;
        device = bus->find(id);
    }
    ~Board()
    {
        device.reset();
        morvak_usb_fini();
        setUsbSleeper({});
    }
    template <typename F>
    void withBoard(F f)
    {
        device->withModel<UsbSim::Fx3Firmware>(
            [&](UsbSim::Fx3Firmware& fw) { f(static_cast<UsbSim::Qj3Board&>(fw.board())); });
    }
    // Every Qorbit in [first, last] gets an outdated firmware.
    void outdate(size_t first, size_t last)
    {
        withBoard([&](UsbSim::Qj3Board& b) {
            for (size_t i = first; i <= last; ++i) {
                const std::string tag
                    = UsbSim::makeImageTag(i == 4 ? "qorbit_common" : "qorbit_channel", "0.0.1.0");
                std::copy(tag.begin(), tag.end(), b.qorbit(i).flash().begin());
                b.qorbit(i).c2Reset();
            }
        });
    }
};

// The bytes an image writes into the flash: its data records' contents.
uint64_t imageDataBytes(EmbeddedImage id)
{
    const CompressedImage image(embeddedImageContainer(id));
    std::vector<uint8_t> hex(image.uncompressedSize());
    if (decompress(image.stream(), image.compressedSize(), hex.data(), static_cast<uint32_t>(hex.size()), 0)
        != hex.size())
        return 1;
    uint64_t bytes = 0;
    for (const IntelHexRecord& record : parseIntelHexBinary(hex))
        if (record.type == 0)
            bytes += record.data.size();
    return bytes == 0 ? 1 : bytes;
}

void BM_FlashChannelQorbit(benchmark::State& state)
{
    Board board;
    if (!board.device) {
        state.SkipWithError("no simulated board");
        return;
    }
    auto fx3 = std::make_shared<FX3>(USBIO::open({board.id, 0, 0}));
    const auto image = embeddedImageContainer(EmbeddedImage::QorbitChannel);
    double busSeconds = 0;
    double transfers = 0;
    for (auto _ : state) {
        state.PauseTiming();
        board.outdate(1, 1);
        const size_t before = board.device->transcript().size();
        const auto start = board.clock->now();
        state.ResumeTiming();
        if (!updateQorbit(fx3, QORBITS[1], QorbitFirmwareVersion, image))
            state.SkipWithError("not flashed");
        state.PauseTiming();
        busSeconds += std::chrono::duration<double>(board.clock->now() - start).count();
        transfers += static_cast<double>(board.device->transcript().size() - before);
        board.device->transcript().clear();
        state.ResumeTiming();
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["bus_seconds"] = busSeconds / iterations;
    state.counters["transfers_per_byte"]
        = transfers / iterations / static_cast<double>(imageDataBytes(EmbeddedImage::QorbitChannel));
}

void BM_OpenAllQorbitsFlashing(benchmark::State& state)
{
    Board board;
    if (!board.device) {
        state.SkipWithError("no simulated board");
        return;
    }
    double busSeconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        board.outdate(0, 4);
        board.device->transcript().clear();
        const auto start = board.clock->now();
        state.ResumeTiming();
        try {
            benchmark::DoNotOptimize(openControllerQJ3(USBIO::open({board.id, 0, 0})));
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
        }
        state.PauseTiming();
        busSeconds += std::chrono::duration<double>(board.clock->now() - start).count();
        state.ResumeTiming();
    }
    state.counters["bus_seconds"] = busSeconds / static_cast<double>(state.iterations());
}

// The least a conforming read does with a block on the host: zero the buffer, copy the bytes in.
void zeroAndCopy(std::vector<uint8_t>& to, const std::vector<uint8_t>& from)
{
    std::memset(to.data(), 0, kSamples);
    benchmark::ClobberMemory();
    std::memcpy(to.data(), from.data() + 16, kSamples);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
}

// 1 Mi samples, one channel, 8 bits at 100 MS/s: one block, read again and again.
void BM_BlockReadData(benchmark::State& state)
{
    Board board;
    if (!board.device) {
        state.SkipWithError("no simulated board");
        return;
    }
    std::shared_ptr<HardwareOscilloscopeQJ3> scope;
    try {
        HardwarePair pair;
        openQJ3(USBIO::open({board.id, 0, 0}), getDeviceInfoQJ3(), pair);
        scope = std::dynamic_pointer_cast<HardwareOscilloscopeQJ3>(pair.oscilloscope);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    std::atomic<bool> ready {false};
    boost::signals2::scoped_connection connection = scope->eventSignal().connect([&](Event e, uint32_t) {
        if (e == Event::DATA_READY)
            ready = true;
    });
    OscilloscopeSettings s;
    s.measureMode = MeasureMode::BLOCK;
    s.resolution = 8;
    s.sampleRate = 1e8;
    s.recordLength = kSamples;
    s.clockSource = 0;
    s.channels.resize(4);
    for (auto& c : s.channels) {
        c.coupling = 0;
        c.rangeIndex = 4;
    }
    s.channels[0].enabled = 1;
    if (!scope->start(s, false)) {
        state.SkipWithError("start failed");
        return;
    }
    for (int i = 0; i < 5000 && !ready; ++i) {
        board.clock->advance(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    if (!ready) {
        state.SkipWithError("no data");
        return;
    }
    std::vector<uint8_t> samples(kSamples);
    std::vector<void*> buffers {samples.data(), nullptr, nullptr, nullptr};
    // Argument 0: the simulator records every transfer (a CRC-32 of every byte moved), as the
    // tests' devices do; 1: the recording off, so only the transport and the driver remain.
    board.device->transcript().setEnabled(state.range(0) == 0);
    // With the recording off, each read is paired with the conforming minimum on the same thread.
    const bool paired = state.range(0) == 1;
    const bool planted = paired && Instructions::planted("qj3_read");
    std::vector<uint8_t> from(kSamples + 2048, 0x5A), to(kSamples), spare(kSamples);
    PairedCpu pairs;
    const UsbSim::BusAccount before = board.bus->account();
    const auto read = [&] {
        if (scope->readData(buffers.data(), 4, 0, kSamples) != kSamples)
            state.SkipWithError("read failed");
        if (planted)
            zeroAndCopy(spare, samples);
        benchmark::DoNotOptimize(samples.data());
    };
    for (auto _ : state) {
        if (paired)
            pairs.run(read, [&] { zeroAndCopy(to, from); });
        else
            read();
    }
    const UsbSim::BusAccount span = board.bus->account() - before;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSamples);
    // The simulator's CPU serving this thread's transfers: the board's part of every read (its copy
    // of the block into the host's buffer stands for the device's DMA).
    const double iterations = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    const double simulator = std::chrono::duration<double>(span.readerCpuTime).count() / iterations;
    state.counters["sim_cpu_s"] = simulator;
    if (paired) {
        pairs.report(state);
        // The host's part of a read: the paired read's CPU less the simulator's in it.
        state.counters["host_cpu_s"] = state.counters["work_cpu_s"].value - simulator;
    }
    connection.disconnect();
    scope->stop();
    scope.reset();
    joinHandOffs();
}

void BM_MemsetMemcpyBlock(benchmark::State& state)
{
    std::vector<uint8_t> from(kSamples + 2048, 0x5A), to(kSamples);
    for (auto _ : state)
        zeroAndCopy(to, from);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSamples);
}

BENCHMARK(BM_MemsetMemcpyBlock)->MinTime(0.5);
BENCHMARK(BM_BlockReadData)->Arg(0)->MinTime(0.5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockReadData)->Arg(1)->MinTime(0.5)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlashChannelQorbit)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OpenAllQorbitsFlashing)->Unit(benchmark::kMillisecond)->Iterations(2);

class Qj3Reporter : public CollectingReporter {
    void printSummary() override
    {
        const double scale = counter("BM_ScaleLoop/min_time:0.500", "items_per_second");
        for (int set = 0; set < 3; ++set) {
            const double conversion = counter(
                "BM_ResistanceConversion/" + std::to_string(set) + "/min_time:0.500", "items_per_second");
            if (scale > 0 && conversion > 0)
                std::printf("resistance conversion, %s: %.2f of the scale loop (CPU time; information: it "
                            "moves with the load)\n",
                            kSetNames[set], conversion / scale);
        }
        const Instructions::Counts counts = Instructions::countInReducedRun();
        for (int set = 0; set < 3; ++set)
            Instructions::printInstructionRatioTarget(
                std::string("resistance conversion ") + kSetNames[set]
                    + " <= 2 x the scale loop's instructions a sample (>= 0.50 of its speed)",
                counts, std::string("conversion/") + kSetNames[set], "loop", kSamples,
                kInstructionRatioBound);
        const double copy = counter("BM_MemsetMemcpyBlock/min_time:0.500", "items_per_second");
        const double recorded = counter("BM_BlockReadData/0/min_time:0.500", "items_per_second");
        if (copy > 0 && recorded > 0)
            std::printf(
                "block readData of 1 Mi samples, transfers recorded: %.3f of memset and memcpy (%.2f ms "
                "per read)\n",
                recorded / copy, realSecondsPerIteration("BM_BlockReadData/0/min_time:0.500") * 1e3);
        const std::string paired = "BM_BlockReadData/1/min_time:0.500/repeats:5";
        if (has(paired)) {
            // The conforming minimum is the host's work (zero the block, copy its bytes); the
            // simulator's copy of the block into the host's buffer is the device's DMA, so the host's
            // part of a read is its CPU time less the simulator's. Each repetition's ratio is that of
            // the minimum and the read timed in turn in the same iterations; the median is judged.
            const double ratio = medianCounterRatio(paired, "baseline_cpu_s", "host_cpu_s");
            const double read = medianCounter(paired, "work_cpu_s");
            const double sim = medianCounter(paired, "sim_cpu_s");
            const double minimum = medianCounter(paired, "baseline_cpu_s");
            std::printf(
                "block readData of 1 Mi samples, recording off, timed in turn with memset and memcpy: "
                "%.3f ms CPU per read, the simulator %.3f ms of it, memset and memcpy %.3f ms (medians of "
                "5); the host's part %.3f of memset and memcpy (median of the repetitions' ratios); the "
                "whole read, the simulator's copy included, %.3f (shown only)\n",
                read * 1e3, sim * 1e3, minimum * 1e3, ratio,
                medianCounterRatio(paired, "baseline_cpu_s", "work_cpu_s"));
            printTarget("block readData of 1 Mi samples, host part vs memset and memcpy timed beside it, "
                        ">= 0.50",
                        ratio >= kTargetRatio, ratio);
        }
        if (has("BM_FlashChannelQorbit"))
            std::printf("channel Qorbit flash: %.1f ms wall, %.2f s of bus time in waits, %.2f transfers per "
                        "image byte\n",
                        realSecondsPerIteration("BM_FlashChannelQorbit") * 1e3,
                        counter("BM_FlashChannelQorbit", "bus_seconds"),
                        counter("BM_FlashChannelQorbit", "transfers_per_byte"));
        if (has("BM_OpenAllQorbitsFlashing"))
            std::printf("opening with all five Qorbits flashing: %.1f ms wall, %.2f s of bus time in waits\n",
                        realSecondsPerIteration("BM_OpenAllQorbitsFlashing") * 1e3,
                        counter("BM_OpenAllQorbitsFlashing", "bus_seconds"));
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (Instructions::inCountingRun()) {
        countingRun();
        return 0;
    }
    return runWithReporter<Qj3Reporter>(argc, argv);
}
