// The USB families on the simulated bus, the drivers' pauses skipped (the sleep seam at zero):
// - the open of each family's first product, from the device running its firmware to an opened
//   oscilloscope (the record's firmware test and open function, as the device-list item calls
//   them), beside the same transfers bare: every transfer of one open, as the device's transcript
//   holds it (kind, endpoint, request, length), replayed on a simulated device that does no work
//   (it takes what is sent and answers every read in full), shown only. Target per family: on the
//   bus's modelled timing (USB 3 for an FX3 family, USB 2 for the others) the open takes at most
//   1.1 x the modelled time of its transfers (bus and the I2C they run), and beside it, since load
//   stretches the wall and not the CPU time, the library's CPU per transfer of the timed open
//   (library_cpu.h) at most a bound of the family's own.
// - a start that swaps the FPGA image (a QJ2 changing its resolution, a QJ9 its clock source)
//   beside the FPGA load of the same image bytes alone, alternating between the two images as the
//   start does (shown only), and the swap start on USB 2 timing. Target: the timed swap start takes
//   at most 1.1 x its modelled bus and I2C time, and its library CPU per transfer at most a bound of
//   its own. For comparison (not judged), the same load inflating the
//   image each time, as every swap did before images were kept.
// - before any run, the first (uncached) inflation of every embedded image, reported per image;
//   every later load takes the kept inflated image.
#include "library_cpu.h"
#include "run_with_reporter.h"

#include "boards.h"
#include "bustiming.h"
#include "morvak_usb.h"
#include "simbackend.h"
#include "simbus.h"
#include "simdevice.h"
#include "transcript.h"

#include "drivers/images/embeddedimages.h"
#include "drivers/producttable.h"
#include "hardware/hardware_oscilloscope.h"
#include "usb/deviceinfo.h"
#include "usb/fx2.h"
#include "usb/hardware_fx2.h"
#include "usb/usbio.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Morvak;

constexpr double kTimedTarget = 1.1;

// The bus every benchmark shares, with the drivers' pauses skipped.
struct Bus {
    std::shared_ptr<UsbSim::SimBus> bus = std::make_shared<UsbSim::SimBus>();
    bool ready = false;
    Bus()
    {
        bus->setRecording(false);
        ready = MorvakUsb::installBackend(UsbSim::makeSimBackend(bus));
        if (ready)
            morvak_usb_init();
        setUsbSleeper([](std::chrono::microseconds) {});
    }
    ~Bus()
    {
        setUsbSleeper(nullptr);
        if (ready)
            morvak_usb_fini();
    }
};

Bus& simBus()
{
    static Bus b;
    return b;
}

// One family's first product: its record (null while its row has no getter), its board's token.
struct Family {
    Family(const char* label_, size_t row_, const char* board_, uint32_t serial_, double instructionBound_)
        : label(label_), row(row_), board(board_), serial(serial_), instructionBound(instructionBound_)
    {
    }
    const char* label;
    size_t row; // 1-based row of the product table
    const char* board;
    uint32_t serial;
    double instructionBound; // the open's instructions per transfer, at most
    // Filled by prepare():
    const DeviceInfo* info = nullptr;
    morvak_usb_device_list_entry entry {};
    std::vector<UsbSim::TranscriptEntry> transfers; // what one open moves
    bool ready = false;
};

// The bounds on the instructions per transfer (an open's and a swap start's; the library's and the
// simulator's serving together, library_cpu.h) are 1.25 x what the counting run counted on
// 17 December 2026: open QP2 52,247 (17 transfers), QJ2 16,081 (16), QJ9 11,658 (39), QJ6 25,020
// (255), QJ3 44,017 (125), QT960 30,343 (19); swap start QJ2 10,353 (28), QJ9 18,141 (16). The counts
// do not move with the load, and the bound fails a library that spends kPlantedShare of it more a
// transfer (MORVAK_BENCH_PLANT=usb_drivers plants that, inside the counted span). The CPU times per
// transfer they replace moved 1.5 to 4 times with the load and up to 2.4 times between quiet runs.
constexpr double kPlantedShare = 0.3;
// The wall rules are judged on the wall as stated (library_cpu.h: less the time the opening thread
// waited for a core, the transfers being synchronous; the process's CPU time replaced by its
// counted instructions at 3 GHz x 2 a cycle): load stretched the plain wall to 1.2 to 1.8 x;
// MORVAK_BENCH_PLANT=usb_drivers_wall plants an open and a swap start slower by a fifth of their
// modelled time (a wait inside the timed span), which the 1.1 bound fails.
constexpr double kPlantedWallShare = 0.2;
std::vector<Family>& families()
{
    static std::vector<Family> f {
        {"QP2", 1, "qp2", 57001, 65300},  {"QJ2", 3, "qj2", 57002, 20100},
        {"QJ9", 4, "qj9", 57003, 14600},  {"QJ6", 8, "qj6", 57004, 31300},
        {"QJ3", 11, "qj3", 57005, 55000}, {"QT960", 15, "qt960", 57006, 37900},
    };
    return f;
}

// The record's open, as the device-list item calls it; the pair holds the objects.
bool openOnce(const Family& family, HardwarePair& pair)
{
    try {
        const auto usb = USBIO::open(family.entry);
        if (!family.info->usb->isFirmwareRunning(usb))
            return false;
        family.info->usb->open(usb, *family.info, pair);
        return pair.oscilloscope != nullptr;
    } catch (const std::exception&) {
        return false;
    }
}

// Plugs the board, gives it its firmware with the record's loader and counts one open's transfers.
void prepare(Family& family)
{
    Bus& b = simBus();
    const auto rows = productTableRows();
    if (!b.ready || family.ready || !rows[family.row - 1].getter)
        return;
    family.info = &rows[family.row - 1].getter();
    UsbSim::BoardOptions options;
    options.serial = family.serial;
    const auto* make = UsbSim::BoardRegistry::instance().find(family.board);
    if (!make)
        return;
    const uint64_t boot = b.bus->plug((*make)(options));
    b.bus->drain();
    try {
        const auto usb = USBIO::open({boot, 0, 0});
        if (!family.info->usb->isFirmwareRunning(usb) && !family.info->usb->loadFirmware(usb))
            return;
    } catch (const std::exception&) {
        return;
    }
    b.bus->drain();
    family.entry = b.bus->devices().back();
    const auto device = b.bus->find(family.entry.device_id);
    if (!device)
        return;
    device->transcript().setEnabled(true);
    size_t mark = device->transcript().size();
    HardwarePair pair;
    const bool opened = openOnce(family, pair);
    family.transfers = device->transcript().since(mark);
    device->transcript().setEnabled(false);
    pair = {};
    family.ready = opened && !family.transfers.empty();
}

// The bus's timing for a family: USB 3 for an FX3 controller, USB 2 for an FX2.
UsbSim::BusTiming timingOf(const Family& family)
{
    const auto device = simBus().bus->find(family.entry.device_id);
    return device && device->fx3() ? UsbSim::BusTiming::Usb3 : UsbSim::BusTiming::Usb2;
}

// timed: on the family's modelled timing, the open's bus time (from the bus's account) counted.
void openFamily(benchmark::State& state, Family* family, bool timed)
{
    prepare(*family);
    if (!family->ready) {
        state.SkipWithError("family not built or its board did not come up");
        return;
    }
    UsbSim::SimBus& bus = *simBus().bus;
    UsbSim::Nanos busTime {0};
    LibraryCpu library;
    double queued = 0;
    bus.setTiming(timed ? timingOf(*family) : UsbSim::BusTiming::None);
    for (auto _ : state) {
        HardwarePair pair;
        const double queuedBefore = threadQueueWaitSeconds();
        const LibraryCpu::Reading before = LibraryCpu::now(bus);
        if (!openOnce(*family, pair)) {
            state.SkipWithError("open failed");
            break;
        }
        bus.settle();
        if (timed && Instructions::planted("usb_drivers_wall"))
            std::this_thread::sleep_for(std::chrono::duration<double>(
                kPlantedWallShare
                * std::chrono::duration<double>(bus.account().busTime + bus.account().deviceTime
                                                - before.account.busTime - before.account.deviceTime)
                      .count()));
        const LibraryCpu::Reading after = LibraryCpu::now(bus);
        queued += threadQueueWaitSeconds() - queuedBefore;
        library.add(before, after);
        const UsbSim::BusAccount span = after.account - before.account;
        busTime += span.busTime + span.deviceTime; // the I2C the open runs holds it too
        state.PauseTiming();
        pair = {};
        bus.settle(); // the close's bus time is not the next open's
        state.ResumeTiming();
    }
    bus.setTiming(UsbSim::BusTiming::None);
    state.counters["transfers"] = static_cast<double>(family->transfers.size());
    state.counters["queued_ms"]
        = queued * 1e3 / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    state.counters["bus_ms"] = std::chrono::duration<double, std::milli>(busTime).count()
        / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    library.report(state);
}

void BM_Open(benchmark::State& state, Family* family)
{
    openFamily(state, family, false);
}

void BM_OpenTimed(benchmark::State& state, Family* family)
{
    openFamily(state, family, true);
}

// Takes every byte sent and answers every read and control request in full, doing nothing else.
class BareModel final : public UsbSim::DeviceModel {
public:
    std::array<uint8_t, 18> descriptor() const override
    {
        return UsbSim::makeDescriptor(0, MORVAK_USB_VENDOR_ID, 0x7FFF, 0);
    }
    uint16_t maxPacketSize(uint8_t) const override { return 512; }
    uint32_t control(UsbSim::SimDevice&, const UsbSim::Setup& setup, uint8_t*, uint16_t& actual) override
    {
        actual = setup.length;
        return 0;
    }
    uint32_t bulkOut(UsbSim::SimDevice&, uint8_t, const uint8_t*, uint64_t) override { return 0; }
    uint64_t produceIn(UsbSim::SimDevice&, uint8_t, uint8_t*, uint64_t max) override { return max; }
};

// One open's transfers on the bare device.
bool replay(morvak_usb_device_handle handle, const std::vector<UsbSim::TranscriptEntry>& transfers,
            std::vector<uint8_t>& buffer)
{
    using UsbSim::TransferKind;
    for (const UsbSim::TranscriptEntry& t : transfers) {
        // A read asks for what the instrument delivered (a reply shorter than asked for ends a read).
        const uint64_t length = t.actual != 0 ? t.actual : t.length;
        if (buffer.size() < length)
            buffer.resize(length);
        uint32_t status = MORVAK_USB_SUCCESS;
        switch (t.kind) {
        case TransferKind::Control:
            status = morvak_usb_control_transfer(handle, t.requestType >> 7, (t.requestType >> 5) & 3,
                                                 t.requestType & 0x1F, t.request, t.value, t.index,
                                                 buffer.data(), t.length);
            break;
        case TransferKind::BulkOut:
            status = morvak_usb_bulk_write(handle, t.endpoint, buffer.data(), t.length);
            break;
        case TransferKind::BulkIn:
            status = morvak_usb_bulk_read(handle, t.endpoint, buffer.data(), length);
            break;
        case TransferKind::InterruptOut:
            status = morvak_usb_interrupt_write(handle, t.endpoint, buffer.data(), t.length);
            break;
        case TransferKind::InterruptIn:
            status = morvak_usb_interrupt_read(handle, t.endpoint, buffer.data(), length);
            break;
        default:
            break; // controller operations do not happen while opening
        }
        if (status != MORVAK_USB_SUCCESS)
            return false;
    }
    return true;
}

void BM_BareTransfers(benchmark::State& state, Family* family)
{
    prepare(*family);
    if (!family->ready) {
        state.SkipWithError("family not built or its board did not come up");
        return;
    }
    static const uint64_t bare = simBus().bus->plug(std::make_unique<BareModel>());
    morvak_usb_device_list_entry entry {bare, 0, 0};
    morvak_usb_device_handle handle = nullptr;
    if (morvak_usb_open(&entry, nullptr, nullptr, &handle) != MORVAK_USB_SUCCESS) {
        state.SkipWithError("bare device not opened");
        return;
    }
    std::vector<uint8_t> buffer;
    for (auto _ : state)
        if (!replay(handle, family->transfers, buffer)) {
            state.SkipWithError("bare transfer failed");
            break;
        }
    morvak_usb_close(handle);
    state.counters["transfers"] = static_cast<double>(family->transfers.size());
}

// An opened oscilloscope of a family and its two settings that differ only in the FPGA image.
struct Swap {
    const char* label;
    Family* family;
    EmbeddedImage images[2];
    HardwarePair pair;
    OscilloscopeSettings settings[2];
    double instructionBound; // the swap start's instructions per transfer, at most
    bool ready = false;
};

OscilloscopeSettings blockSettings(uint16_t channels)
{
    OscilloscopeSettings s;
    s.measureMode = MeasureMode::BLOCK;
    s.resolution = 12;
    s.clockSource = 1;
    s.sampleRate = 1e6;
    s.recordLength = 1000;
    s.triggerTimeout = 0.0;
    s.channels.resize(channels);
    s.channels[0].enabled = 1;
    s.channels[0].rangeIndex = 4;
    return s;
}

Swap* swaps()
{
    static Swap s[2] = {
        {"QJ2 resolution",
         &families()[1],
         {EmbeddedImage::Qj2Fpga8Bit, EmbeddedImage::Qj2Fpga12Bit},
         {},
         {},
         12900},
        {"QJ9 clock source",
         &families()[2],
         {EmbeddedImage::Qj9FpgaClock0, EmbeddedImage::Qj9FpgaClock1},
         {},
         {},
         22700},
    };
    return s;
}

// The swap's oscilloscope opened and both images in once, so that the timed swaps find them kept.
Swap& swapOf(int which)
{
    Swap& s = swaps()[which];
    if (s.ready || s.pair.oscilloscope)
        return s;
    prepare(*s.family);
    if (!s.family->ready || !openOnce(*s.family, s.pair))
        return s;
    const auto channels = static_cast<uint16_t>(which == 0 ? 2 : 4);
    for (int k = 0; k < 2; ++k)
        s.settings[k] = blockSettings(channels);
    if (which == 0) {
        s.settings[0].resolution = 8;
        s.settings[1].resolution = 12;
    } else {
        s.settings[0].clockSource = 0;
        s.settings[1].clockSource = 1;
    }
    s.ready
        = s.pair.oscilloscope->start(s.settings[0], true) && s.pair.oscilloscope->start(s.settings[1], true);
    return s;
}

void swapStart(benchmark::State& state, int which, bool timed)
{
    Swap& s = swapOf(which);
    if (!s.ready) {
        state.SkipWithError("no opened oscilloscope");
        return;
    }
    UsbSim::SimBus& bus = *simBus().bus;
    bus.setTiming(timed ? UsbSim::BusTiming::Usb2 : UsbSim::BusTiming::None);
    const double queuedBefore = threadQueueWaitSeconds();
    const LibraryCpu::Reading before = LibraryCpu::now(bus);
    size_t k = 0;
    for (auto _ : state) {
        const UsbSim::BusAccount started = bus.account();
        if (!s.pair.oscilloscope->start(s.settings[k++ % 2], true)) {
            state.SkipWithError("start failed");
            break;
        }
        bus.settle();
        if (timed && Instructions::planted("usb_drivers_wall")) {
            const UsbSim::BusAccount ended = bus.account();
            std::this_thread::sleep_for(std::chrono::duration<double>(
                kPlantedWallShare
                * std::chrono::duration<double>(ended.busTime + ended.deviceTime - started.busTime
                                                - started.deviceTime)
                      .count()));
        }
    }
    const LibraryCpu::Reading after = LibraryCpu::now(bus);
    const double queued = threadQueueWaitSeconds() - queuedBefore;
    LibraryCpu library;
    library.add(before, after);
    library.report(state);
    const UsbSim::BusAccount span = after.account - before.account;
    state.counters["bus_us"]
        = std::chrono::duration<double, std::micro>(span.busTime + span.deviceTime).count()
        / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    state.counters["queued_us"]
        = queued * 1e6 / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    bus.setTiming(UsbSim::BusTiming::None);
}

void BM_SwapStart(benchmark::State& state, int which)
{
    swapStart(state, which, false);
}

void BM_SwapStartTimed(benchmark::State& state, int which)
{
    swapStart(state, which, true);
}

void BM_ImageTransfer(benchmark::State& state, int which)
{
    Swap& s = swapOf(which);
    const auto fx = std::dynamic_pointer_cast<AbstractHardwareFX2>(s.pair.oscilloscope);
    if (!s.ready || !fx) {
        state.SkipWithError("no opened oscilloscope");
        return;
    }
    std::vector<uint8_t> bytes[2];
    for (int k = 0; k < 2; ++k) {
        const auto kept = inflatedEmbeddedImage(s.images[k]);
        bytes[k].assign(kept.begin(), kept.end());
    }
    size_t k = 0;
    for (auto _ : state) {
        std::vector<uint8_t>& image = bytes[k++ % 2];
        try {
            fx->fx2()->loadFpga(ByteSpan {image.size(), image.data()});
        } catch (const std::exception&) {
            state.SkipWithError("FPGA load failed");
            break;
        }
    }
}

// The same load as each swap did before images were kept: inflated from its container every time.
void BM_ImageInflateAndTransfer(benchmark::State& state, int which)
{
    Swap& s = swapOf(which);
    const auto fx = std::dynamic_pointer_cast<AbstractHardwareFX2>(s.pair.oscilloscope);
    if (!s.ready || !fx) {
        state.SkipWithError("no opened oscilloscope");
        return;
    }
    size_t k = 0;
    for (auto _ : state) {
        try {
            fx->fx2()->loadFpgaImage(CompressedImage(embeddedImageContainer(s.images[k++ % 2])));
        } catch (const std::exception&) {
            state.SkipWithError("FPGA load failed");
            break;
        }
    }
}

// The first inflation of every image, before anything has asked for one.
std::vector<std::pair<std::string, double>>& firstInflations()
{
    static std::vector<std::pair<std::string, double>> times;
    return times;
}

void inflateEveryImageOnce()
{
    for (const ImageRow& row : imageRows) {
        const auto start = std::chrono::steady_clock::now();
        const auto kept = inflatedEmbeddedImage(row.id);
        const double seconds
            = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        firstInflations().emplace_back(std::string(row.name) + " (" + std::to_string(kept.size()) + " bytes)",
                                       seconds);
    }
}

std::string openSpan(const Family& family)
{
    return std::string("open/") + family.label;
}

std::string swapSpan(int which)
{
    return std::string("swap start/") + swaps()[which].label;
}

// The counting run, on no timing: each family's open (one first, uncounted: it finds nothing of
// the library's made yet) three times, and each swap start three times both ways; the least of
// each is judged.
void countingRun()
{
    UsbSim::SimBus& bus = *simBus().bus;
    for (Family& family : families()) {
        prepare(family);
        if (!family.ready)
            continue;
        for (int i = 0; i < 4; ++i) {
            HardwarePair pair;
            if (i == 0) {
                openOnce(family, pair);
            } else {
                const LibrarySpan span(openSpan(family), bus, "usb_drivers",
                                       kPlantedShare * family.instructionBound);
                openOnce(family, pair);
            }
            pair = {};
        }
    }
    for (int which = 0; which < 2; ++which) {
        Swap& s = swapOf(which);
        if (!s.ready)
            continue;
        for (int i = 0; i < 3; ++i) {
            const LibrarySpan span(swapSpan(which), bus, "usb_drivers", kPlantedShare * s.instructionBound);
            s.pair.oscilloscope->start(s.settings[0], true);
            s.pair.oscilloscope->start(s.settings[1], true);
        }
    }
}

class TargetReporter : public CollectingReporter {
    // The median over the repetitions of the wall as stated (wallAsStated: less the waits for a
    // core, the library's CPU time replaced by its counted instructions) over the bus time; the
    // queued counter in its unit (`unit` seconds).
    double medianOfRatios(const std::string& name, const char* queuedKey, double unit, double bus,
                          double instructionsPerTransfer) const
    {
        const auto run = runs().find(name);
        if (run == runs().end() || bus <= 0 || instructionsPerTransfer <= 0)
            return 0.0;
        const auto& repetitions = run->second.counterRepetitions;
        const auto at = [&](const char* key, size_t i) {
            const auto found = repetitions.find(key);
            return found != repetitions.end() && i < found->second.size() ? found->second[i] : 0.0;
        };
        std::vector<double> ratios;
        const std::vector<double>& walls = run->second.realRepetitions;
        for (size_t i = 0; i < walls.size(); ++i) {
            const double transfers = at("transfers_per_iteration", i);
            ratios.push_back(
                wallAsStated(walls[i], at(queuedKey, i) * unit,
                             (at("lib_cpu_us_per_transfer", i) + at("sim_cpu_us_per_transfer", i)) * 1e-6
                                 * transfers,
                             instructionsPerTransfer * transfers)
                / bus);
        }
        return median(ratios);
    }

    void printSummary() override
    {
        std::printf("\nFirst (uncached) inflation per image; every later load takes the kept image:\n");
        for (const auto& [name, seconds] : firstInflations())
            std::printf("  %-40s %8.3f ms\n", name.c_str(), seconds * 1e3);
        std::printf("\n");
        const Instructions::Counts counts = Instructions::countInReducedRun();
        for (const Family& family : families()) {
            const std::string open = std::string("BM_Open/") + family.label + "/iterations:10/real_time";
            const std::string bare
                = std::string("BM_BareTransfers/") + family.label + "/min_time:0.100/real_time";
            const double a = realSecondsPerIteration(open);
            const double b = realSecondsPerIteration(bare);
            if (a == 0 || b == 0) {
                std::printf("%s: not measured (family not built here)\n", family.label);
                continue;
            }
            std::printf("%s open: %.3f ms, its %zu transfers bare %.3f ms, ratio %.2f (shown only)\n",
                        family.label, a * 1e3, family.transfers.size(), b * 1e3, a / b);
            const std::string timed
                = std::string("BM_OpenTimed/") + family.label + "/iterations:10/repeats:5/real_time";
            const double wall = medianRealSecondsPerIteration(timed);
            const double bus = counter(timed, "bus_ms") * 1e-3;
            if (wall == 0 || bus == 0)
                continue;
            const bool fx3 = timingOf(family) == UsbSim::BusTiming::Usb3;
            const double ratio = medianOfRatios(timed, "queued_ms", 1e-3, bus,
                                                libraryInstructionsPerTransfer(counts, openSpan(family)));
            std::printf("%s open on %s timing: %.3f ms (median of 5), modelled bus %.3f ms; wall %.2f x the "
                        "bus (information); as stated (less the waits for a core, the process's CPU as its "
                        "instructions at 3 "
                        "GHz x 2 a cycle) %.2f x (median of the repetitions)\n",
                        family.label, fx3 ? "usb3" : "usb2", wall * 1e3, bus * 1e3, wall / bus, ratio);
            printTarget(std::string("open, wall as stated <= 1.1 x modelled bus and I2C time on ")
                            + (fx3 ? "usb3, " : "usb2, ") + family.label,
                        ratio > 0 && ratio <= kTimedTarget, ratio);
            std::printf("%s open: library CPU %.2f us per transfer, %.2f wake-ups per transfer (medians; "
                        "information: they move with the load)\n",
                        family.label, medianCounter(timed, "lib_cpu_us_per_transfer"),
                        medianCounter(timed, "wakeups_per_transfer"));
            printLibraryInstructionTarget(std::string(family.label) + " open", counts, openSpan(family),
                                          family.instructionBound);
        }
        for (int which = 0; which < 2; ++which) {
            const std::string label = swaps()[which].label;
            const double a = realSecondsPerIteration("BM_SwapStart/" + label + "/min_time:0.100/real_time");
            const double b
                = realSecondsPerIteration("BM_ImageTransfer/" + label + "/min_time:0.100/real_time");
            const double c = realSecondsPerIteration("BM_ImageInflateAndTransfer/" + label
                                                     + "/min_time:0.100/real_time");
            if (a == 0 || b == 0)
                continue;
            std::printf(
                "\n%s swap start: %.2f us, image transfer alone %.2f us, ratio %.2f, shown only (the load "
                "inflating the image each time, as before images were kept: %.1f us)\n",
                label.c_str(), a * 1e6, b * 1e6, a / b, c * 1e6);
            const std::string timed = "BM_SwapStartTimed/" + label + "/min_time:0.100/repeats:5/real_time";
            const double wall = medianRealSecondsPerIteration(timed);
            const double bus = counter(timed, "bus_us") * 1e-6;
            if (wall == 0 || bus == 0)
                continue;
            const double ratio = medianOfRatios(timed, "queued_us", 1e-6, bus,
                                                libraryInstructionsPerTransfer(counts, swapSpan(which)));
            std::printf(
                "%s swap start on usb2 timing: %.1f us (median of 5), modelled bus %.1f us; wall %.2f x "
                "the bus (information); as stated (less the waits for a core, the process's CPU as its "
                "instructions "
                "at 3 GHz x 2 a cycle) %.2f x (median of the repetitions)\n",
                label.c_str(), wall * 1e6, bus * 1e6, wall / bus, ratio);
            printTarget("swap start, wall as stated <= 1.1 x modelled bus and I2C time on usb2, " + label,
                        ratio > 0 && ratio <= kTimedTarget, ratio);
            std::printf(
                "%s swap start: library CPU %.2f us per transfer, %.2f wake-ups per transfer (medians; "
                "information: they move with the load)\n",
                label.c_str(), medianCounter(timed, "lib_cpu_us_per_transfer"),
                medianCounter(timed, "wakeups_per_transfer"));
            printLibraryInstructionTarget(label + " swap start", counts, swapSpan(which),
                                          swaps()[which].instructionBound);
        }
    }
};

void registerAll()
{
    inflateEveryImageOnce();
    for (Family& family : families()) {
        benchmark::RegisterBenchmark((std::string("BM_Open/") + family.label).c_str(), BM_Open, &family)
            ->Iterations(10)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("BM_OpenTimed/") + family.label).c_str(), BM_OpenTimed,
                                     &family)
            ->Iterations(10)
            ->Repetitions(5)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("BM_BareTransfers/") + family.label).c_str(),
                                     BM_BareTransfers, &family)
            ->MinTime(0.1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    for (int which = 0; which < 2; ++which) {
        const std::string label = which == 0 ? "QJ2 resolution" : "QJ9 clock source";
        benchmark::RegisterBenchmark(("BM_SwapStart/" + label).c_str(), BM_SwapStart, which)
            ->MinTime(0.1)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("BM_SwapStartTimed/" + label).c_str(), BM_SwapStartTimed, which)
            ->MinTime(0.1)
            ->Repetitions(5)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("BM_ImageTransfer/" + label).c_str(), BM_ImageTransfer, which)
            ->MinTime(0.1)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("BM_ImageInflateAndTransfer/" + label).c_str(),
                                     BM_ImageInflateAndTransfer, which)
            ->MinTime(0.1)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (Instructions::inCountingRun()) {
        countingRun();
        for (int which = 0; which < 2; ++which)
            swaps()[which].pair = {};
        return 0;
    }
    const int result = runWithReporter<TargetReporter>(argc, argv, registerAll);
    // The instruments go before the bus does.
    for (int which = 0; which < 2; ++which)
        swaps()[which].pair = {};
    return result;
}
