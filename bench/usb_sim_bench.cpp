// The simulated USB bus through the C front that test programs link (transcripts off, real-time
// clock, an fx2test running its firmware):
// - a 1 MiB bulk read of sample data waiting on 0x86, beside memcpy of the same bytes; the device
//   side (handing the device's 1 MiB transfer to the endpoint) is inside the timed loop;
// - one command's round trip: an FX2 register read (opcode 17) written to 0x01 and its reply
//   read from 0x81;
// - for comparison, the whole opcode-3 read of 1 MiB one-byte samples (the test board computes
//   every sample, then command reply and data are read), which the target does not judge;
// - the heap held by 1,000 idle simulated devices (plugged, never opened) of each test board.
#include "fx2.h"
#include "fx2test_sim.h"

#include "run_with_reporter.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr size_t kReadBytes = size_t {1} << 20;
constexpr double kTargetRatio = 0.5;

// The bus with one fx2test whose firmware runs, opened through the C front itself.
struct Sim : Fx2TestBus {
    std::shared_ptr<UsbSim::SimDevice> device;
    morvak_usb_device_handle handle = nullptr;
    bool ready = false;

    Sim()
    {
        if (!installed)
            return;
        morvak_usb_device_list_entry entry {bootId, 0, 0};
        morvak_usb_device_handle boot = nullptr;
        if (morvak_usb_open(&entry, nullptr, nullptr, &boot) != MORVAK_USB_SUCCESS)
            return;
        const std::vector<uint8_t> image = fx2TestImage();
        const uint32_t loaded = morvak_usb_fx2_load_firmware(boot, image.data(), image.size());
        morvak_usb_close(boot);
        if (loaded != MORVAK_USB_SUCCESS)
            return;
        bus->drain();
        const auto devices = bus->devices();
        if (devices.empty())
            return;
        entry = devices.back();
        device = bus->find(entry.device_id);
        ready = device && morvak_usb_open(&entry, nullptr, nullptr, &handle) == MORVAK_USB_SUCCESS;
    }
    ~Sim()
    {
        if (handle)
            morvak_usb_close(handle);
    }
};

Sim& sim()
{
    static Sim instance;
    return instance;
}

std::shared_ptr<const std::vector<uint8_t>> sampleBlock()
{
    auto bytes = std::make_shared<std::vector<uint8_t>>(kReadBytes);
    for (size_t i = 0; i < kReadBytes; ++i)
        (*bytes)[i] = static_cast<uint8_t>(UsbSim::testSample(0, i, 1));
    return bytes;
}

void BM_SimBulkRead(benchmark::State& state)
{
    Sim& s = sim();
    if (!s.ready) {
        state.SkipWithError("simulated fx2test did not come up");
        return;
    }
    const auto block = sampleBlock();
    std::vector<uint8_t> destination(kReadBytes, 2);
    for (auto _ : state) {
        // The firmware's side: one device transfer of 1 MiB waiting on the sample endpoint.
        s.device->withModel<UsbSim::Fx2Firmware>(
            [&](UsbSim::Fx2Firmware&) { s.device->pushIn(0x86, block); });
        if (morvak_usb_bulk_read(s.handle, 0x86, destination.data(), kReadBytes) != MORVAK_USB_SUCCESS) {
            state.SkipWithError("bulk read failed");
            break;
        }
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    if (std::memcmp(destination.data(), block->data(), kReadBytes) != 0)
        state.SkipWithError("bulk read delivered other bytes");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kReadBytes));
}

void BM_Memcpy(benchmark::State& state)
{
    const auto block = sampleBlock();
    std::vector<uint8_t> destination(kReadBytes, 2);
    for (auto _ : state) {
        std::memcpy(destination.data(), block->data(), kReadBytes);
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kReadBytes));
}

void BM_SimCommandRoundTrip(benchmark::State& state)
{
    Sim& s = sim();
    if (!s.ready) {
        state.SkipWithError("simulated fx2test did not come up");
        return;
    }
    // Opcode 17: read 4 FPGA registers from address 0 (the serial).
    const uint8_t command[4] = {17, 0, 0, 4};
    uint8_t reply[64] = {};
    for (auto _ : state) {
        if (morvak_usb_bulk_write(s.handle, 0x01, command, sizeof command) != MORVAK_USB_SUCCESS
            || morvak_usb_bulk_read(s.handle, 0x81, reply, sizeof reply) != MORVAK_USB_SUCCESS) {
            state.SkipWithError("command exchange failed");
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
    if (reply[1] != 0 || reply[2] != 7)
        state.SkipWithError("unexpected reply");
}

void BM_SimReadDataCommand(benchmark::State& state)
{
    Sim& s = sim();
    if (!s.ready) {
        state.SkipWithError("simulated fx2test did not come up");
        return;
    }
    // Opcode 3: channel 0 from sample 0, 2^20 samples of 1 byte (little-endian fields).
    const uint8_t command[11] = {3, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 1};
    uint8_t reply[64] = {};
    std::vector<uint8_t> destination(kReadBytes, 2);
    for (auto _ : state) {
        if (morvak_usb_bulk_write(s.handle, 0x01, command, sizeof command) != MORVAK_USB_SUCCESS
            || morvak_usb_bulk_read(s.handle, 0x81, reply, sizeof reply) != MORVAK_USB_SUCCESS
            || morvak_usb_bulk_read(s.handle, 0x86, destination.data(), kReadBytes) != MORVAK_USB_SUCCESS) {
            state.SkipWithError("read-data exchange failed");
            break;
        }
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kReadBytes));
}

// Heap bytes in use (glibc's count), for the idle-device figure.
size_t heapInUse()
{
    return mallinfo2().uordblks;
}

// 1,000 devices as they first appear on a bus of their own (boot ROM or boot loader, the
// board behind it), then unplugged again; the counter is the heap they held while plugged.
void BM_IdleDevices(benchmark::State& state, const char* family)
{
    constexpr int kDevices = 1000;
    double held = 0;
    for (auto _ : state) {
        auto bus = std::make_shared<UsbSim::SimBus>();
        bus->setRecording(false);
        const size_t before = heapInUse();
        for (int i = 0; i < kDevices; ++i) {
            UsbSim::BoardOptions options;
            options.serial = static_cast<uint32_t>(i + 1);
            bus->plug((*UsbSim::BoardRegistry::instance().find(family))(options));
        }
        bus->drain();
        held = static_cast<double>(heapInUse() - before);
    }
    state.counters["MB_per_1000_devices"] = held / 1e6;
}

BENCHMARK(BM_Memcpy);
BENCHMARK_CAPTURE(BM_IdleDevices, fx2test, "fx2test")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_IdleDevices, fx3test, "fx3test")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimBulkRead);
BENCHMARK(BM_SimCommandRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SimReadDataCommand)->Unit(benchmark::kMicrosecond);

// Console output as usual, then the ratio of the simulated read to memcpy and the round trip.
class SimReporter : public CollectingReporter {
    void printSummary() override
    {
        const double read = counter("BM_SimBulkRead", "bytes_per_second");
        const double copy = counter("BM_Memcpy", "bytes_per_second");
        if (read > 0 && copy > 0) {
            const double ratio = read / copy;
            std::printf("\nSimulated 1 MiB bulk read / memcpy of the same bytes: %.2f\n", ratio);
            printTarget("sim bulk read vs memcpy", ratio >= kTargetRatio, ratio);
        }
        const double command = counter("BM_SimReadDataCommand", "bytes_per_second");
        if (command > 0 && copy > 0)
            std::printf("Opcode-3 read of 1 MiB with sample generation / memcpy (not judged): %.2f\n",
                        command / copy);
        const double roundTrip = realSecondsPerIteration("BM_SimCommandRoundTrip");
        if (roundTrip > 0)
            std::printf("Command round trip (FX2 opcode 17 on fx2test): %.2f us\n", roundTrip * 1e6);
        for (const char* family : {"fx2test", "fx3test"}) {
            const std::string name = std::string("BM_IdleDevices/") + family + "/iterations:1";
            std::printf("Heap of 1,000 idle %s devices: %.1f MB\n", family,
                        counter(name, "MB_per_1000_devices"));
        }
    }
};

} // namespace

int main(int argc, char** argv)
{
    return runWithReporter<SimReporter>(argc, argv);
}
