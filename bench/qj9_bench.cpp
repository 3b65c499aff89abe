// The QJ9 family's data paths: the resistance conversion of 4 x 2,100 and 4 x 1 Mi codes in place
// beside a plain backwards code-to-float scale loop over the same buffers (both restore their
// codes first, so they do the same work on the same bytes). The goal, at least half the loop's
// samples per second, is judged on what load does not move: the instructions a sample of each,
// counted by callgrind in a reduced run of this program (bench/instructions.h), the conversion's
// at most twice the loop's. The rates are shown beside it. MORVAK_BENCH_PLANT=qj9 plants a fault
// of the size the rule names: a conversion that spends as many instructions a sample more as the
// loop takes in all (inside the counted conversion). readEepromQJ9 of an EEPROM whose first seven copies are
// bad beside one with a good first copy (reported); and the open on the simulated board whose FPGA answers on
// read 10,001 (reported; the open's pauses skipped).
#include "drivers/qj9/eepromtree_qj9.h"
#include "drivers/qj9/hardware_oscilloscope_qj9.h"
#include "drivers/qj9/product_qj9.h"

#include "boards/qj9.h"
#include "instructions.h"
#include "morvak_usb.h"
#include "qj9.h"
#include "run_with_reporter.h"
#include "simbackend.h"
#include "simbus.h"

#include "drivers/producttable.h"
#include "usb/usbio.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace Morvak;

constexpr int kChannels = 4;

struct Buffers {
    std::vector<uint16_t> codes;              // the codes every round starts from
    std::vector<std::vector<uint8_t>> memory; // four channel buffers of 4 bytes per sample
    explicit Buffers(std::size_t n) : codes(n), memory(kChannels, std::vector<uint8_t>(4 * n))
    {
        for (std::size_t i = 0; i < n; ++i)
            codes[i] = static_cast<uint16_t>(1900 + (i * 37) % 1800);
    }
    void restore()
    {
        for (auto& m : memory)
            std::memcpy(m.data(), codes.data(), codes.size() * 2);
    }
};

QJ9::ResistanceConversion conversion()
{
    QJ9::ResistanceConversion c;
    c.a = {1.0, 1000.0, 1e6, 10000.0};
    c.zero = 2048;
    c.voltsPerCode = 4.0 / 1900.0;
    c.resistanceRange = 10'000;
    return c;
}

void convert(Buffers& b, const QJ9::ResistanceConversion& c)
{
    for (auto& m : b.memory)
        QJ9::convertResistanceQJ9(m.data(), static_cast<uint32_t>(b.codes.size()), c);
}

void scaleLoop(Buffers& b)
{
    const double zero = 2048;
    const double scale = 4.0 / 1900.0;
    for (auto& m : b.memory) {
        uint8_t* bytes = m.data();
        for (std::size_t i = b.codes.size(); i > 0; --i) {
            uint16_t code;
            std::memcpy(&code, bytes + 2 * (i - 1), 2);
            const auto v = static_cast<float>((code - zero) * scale);
            std::memcpy(bytes + 4 * (i - 1), &v, 4);
        }
    }
}

void BM_Resistance(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    Buffers b(n);
    const QJ9::ResistanceConversion c = conversion();
    for (auto _ : state) {
        b.restore();
        convert(b, c);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kChannels * static_cast<int64_t>(n));
}

void BM_ScaleLoop(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    Buffers b(n);
    for (auto _ : state) {
        b.restore();
        scaleLoop(b);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kChannels * static_cast<int64_t>(n));
}

constexpr std::size_t kSizes[] = {2100, 1048576};
// The conversion's instructions a sample, at most this many times the loop's.
constexpr double kInstructionRatioBound = 2.0;
// The planted fault: instructions a sample more in the conversion, the loop's count (counted 17
// December 2026: the loop 9.0, the conversion 12.4, ratio 1.39; planted 2.38).
constexpr uint64_t kPlantedPerSample = 9;

// The counting run: the conversion and the loop over each size, each counted alone (the codes
// restored outside the count).
void countingRun()
{
    for (const std::size_t n : kSizes) {
        Buffers b(n);
        const QJ9::ResistanceConversion c = conversion();
        b.restore();
        {
            Instructions::Span span("loop/" + std::to_string(n));
            scaleLoop(b);
            benchmark::ClobberMemory();
        }
        b.restore();
        {
            Instructions::Span span("conversion/" + std::to_string(n));
            convert(b, c);
            benchmark::ClobberMemory();
            if (Instructions::planted("qj9"))
                Instructions::burnInstructions(kPlantedPerSample * kChannels * n);
        }
    }
}

std::vector<uint8_t> eepromWithBadCopies(unsigned bad)
{
    auto fields = Fixtures::defaultQj9EepromFields(1);
    auto image
        = Fixtures::makeQj9EepromImage(Fixtures::encodeQj9Block(Fixtures::makeQj9RecordTree(fields)), 8);
    for (unsigned k = 0; k < bad; ++k)
        Fixtures::corruptQj9Crc(image, k);
    return image;
}

void BM_ReadEeprom(benchmark::State& state)
{
    const auto image = eepromWithBadCopies(static_cast<unsigned>(state.range(0)));
    const auto reader = [&image](uint16_t address, uint8_t* data, uint32_t length) {
        if (uint32_t {address} + length > image.size())
            return false;
        std::memcpy(data, image.data() + address, length);
        return true;
    };
    for (auto _ : state) {
        auto tree = QJ9::readEepromQJ9(reader);
        if (!tree)
            state.SkipWithError("no tree");
        benchmark::DoNotOptimize(tree.get());
    }
}

void BM_OpenWithMagicOnRead10001(benchmark::State& state)
{
    auto bus = std::make_shared<UsbSim::SimBus>();
    bus->setRecording(false);
    if (!MorvakUsb::installBackend(UsbSim::makeSimBackend(bus))) {
        state.SkipWithError("backend");
        return;
    }
    morvak_usb_init();
    setUsbSleeper([](std::chrono::microseconds) {});
    {
        UsbSim::BoardOptions options;
        options.serial = 5;
        const uint64_t boot = bus->plug((*UsbSim::BoardRegistry::instance().find("qj9"))(options));
        bus->drain();
        QJ9::loadFirmwareQJ9(USBIO::open({boot, 0, 0}));
        bus->drain();
        const uint64_t id = bus->devices().back().device_id;
        for (auto _ : state) {
            state.PauseTiming();
            bus->find(id)->withModel<UsbSim::Fx2Firmware>([](UsbSim::Fx2Firmware& firmware) {
                auto& board = dynamic_cast<UsbSim::Qj9Board&>(firmware.board());
                board.magicFromRead = board.magicReads + QJ9::FPGA_MAGIC_READS;
            });
            state.ResumeTiming();
            HardwarePair pair;
            const auto usb = USBIO::open({id, 0, 0});
            QJ9::openQJ9(usb, QJ9::getDeviceInfoQJ9(), pair);
            if (!pair.oscilloscope)
                state.SkipWithError("not opened");
            state.PauseTiming();
            pair.oscilloscope.reset();
            state.ResumeTiming();
        }
    }
    setUsbSleeper(nullptr);
    morvak_usb_fini();
}

class TargetReporter : public CollectingReporter {
    void printSummary() override
    {
        for (const char* n : {"2100", "1048576"}) {
            const std::string resistance = std::string("BM_Resistance/") + n + "/min_time:0.200";
            const std::string loop = std::string("BM_ScaleLoop/") + n + "/min_time:0.200";
            const double a = counter(resistance, "items_per_second");
            const double b = counter(loop, "items_per_second");
            if (a > 0 && b > 0)
                std::printf(
                    "\nResistance conversion, 4 x %s codes: %.1f M samples/s, scale loop %.1f M samples/s, "
                    "ratio %.2f (information: moves with the load)\n",
                    n, a / 1e6, b / 1e6, a / b);
        }
        const Instructions::Counts counts = Instructions::countInReducedRun();
        for (const std::size_t n : kSizes) {
            const double samples = static_cast<double>(kChannels * n);
            const double converted = counts.total("conversion/" + std::to_string(n)) / samples;
            const double looped = counts.total("loop/" + std::to_string(n)) / samples;
            const double ratio = looped > 0 ? converted / looped : 0.0;
            std::printf(
                "Resistance conversion, 4 x %zu codes: %.2f instructions a sample, scale loop %.2f, ratio "
                "%.2f (callgrind)\n",
                n, converted, looped, ratio);
            Instructions::printInstructionTarget(
                "resistance conversion <= 2 x a plain scale loop's instructions a sample, 4 x "
                    + std::to_string(n),
                counts, ratio, kInstructionRatioBound);
        }
        const double bad = cpuSecondsPerIteration("BM_ReadEeprom/7/min_time:0.200");
        const double good = cpuSecondsPerIteration("BM_ReadEeprom/0/min_time:0.200");
        if (bad > 0 && good > 0)
            std::printf("\nreadEepromQJ9: first seven copies bad %.1f us, first copy good %.1f us (%.1f x)\n",
                        bad * 1e6, good * 1e6, bad / good);
        const double open = realSecondsPerIteration("BM_OpenWithMagicOnRead10001/iterations:3/real_time");
        if (open > 0)
            std::printf("\nopenQJ9 on the simulated board, magic on read 10,001: %.1f ms\n", open * 1e3);
    }
};

void registerAll()
{
    for (int64_t n : {2100, 1048576}) {
        benchmark::RegisterBenchmark("BM_Resistance", BM_Resistance)->Arg(n)->MinTime(0.2);
        benchmark::RegisterBenchmark("BM_ScaleLoop", BM_ScaleLoop)->Arg(n)->MinTime(0.2);
    }
    benchmark::RegisterBenchmark("BM_ReadEeprom", BM_ReadEeprom)->Arg(0)->Arg(7)->MinTime(0.2);
    benchmark::RegisterBenchmark("BM_OpenWithMagicOnRead10001", BM_OpenWithMagicOnRead10001)
        ->Iterations(3)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

} // namespace

int main(int argc, char** argv)
{
    if (Instructions::inCountingRun()) {
        countingRun();
        return 0;
    }
    return runWithReporter<TargetReporter>(argc, argv, registerAll);
}
