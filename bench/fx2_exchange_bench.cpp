// FX2 command exchanges on the simulated fx2test (transcripts off, real-time clock):
// - an FX2 register write and read of 4 bytes (opcodes 18 and 17) through the FX2 channel,
//   beside the same two bulk write/read pairs sent raw through the USB front in the same run;
//   the target judges the channel's exchange rate against the raw one;
// - plug-to-listed: the time from plugging an fx2test (boot ROM) with hot-plug detection on until
//   the USB watcher has listed it, firmware download and re-enumeration included (not judged).
#include "boards/fx2test.h"
#include "imagetag.h"
#include "morvak_usb.h"
#include "simbackend.h"
#include "simbus.h"

#include "core/runtime/eventloop.h"
#include "devicelist/devicelist.h"
#include "drivers/producttable.h"
#include "usb/devicelist_usb.h"
#include "usb/fx2.h"

#include "fx2test_sim.h"
#include "run_with_reporter.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr double kTargetRatio = 0.8;

// The bus with one fx2test whose firmware runs, opened once raw and once as an FX2 channel.
using Sim = Fx2TestSim;

Sim& sim()
{
    static Sim instance;
    return instance;
}

void BM_FX2RegisterExchange(benchmark::State& state)
{
    Sim& s = sim();
    if (!s.ready) {
        state.SkipWithError("simulated fx2test did not come up");
        return;
    }
    uint8_t out[4] = {1, 2, 3, 4};
    uint8_t in[4] = {};
    const Morvak::ByteSpan write {4, out};
    Morvak::ByteSpan read {4, in};
    try {
        for (auto _ : state) {
            s.fx->writeRegisters(0x10, write);
            s.fx->readRegisters(0, read);
            benchmark::DoNotOptimize(in);
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
    if (in[0] != 7)
        state.SkipWithError("unexpected register value");
}

void BM_RawBulkPairs(benchmark::State& state)
{
    Sim& s = sim();
    if (!s.ready) {
        state.SkipWithError("simulated fx2test did not come up");
        return;
    }
    const morvak_usb_device_handle h = s.usb->handle();
    const uint8_t write[8] = {18, 0, 0x10, 4, 1, 2, 3, 4};
    const uint8_t read[4] = {17, 0, 0, 4};
    uint8_t reply[6] = {};
    for (auto _ : state) {
        if (morvak_usb_bulk_write(h, 0x01, write, sizeof write) != MORVAK_USB_SUCCESS
            || morvak_usb_bulk_read(h, 0x81, reply, 2) != MORVAK_USB_SUCCESS
            || morvak_usb_bulk_write(h, 0x01, read, sizeof read) != MORVAK_USB_SUCCESS
            || morvak_usb_bulk_read(h, 0x81, reply, 6) != MORVAK_USB_SUCCESS) {
            state.SkipWithError("raw exchange failed");
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
    if (reply[2] != 7)
        state.SkipWithError("unexpected reply");
}

// A record for fx2test whose open only identifies the controller: the item is listed as soon
// as the watcher has made it.
void openIdentifyOnly(const std::shared_ptr<Morvak::USBIO>& usb, const Morvak::DeviceInfo&,
                      Morvak::HardwarePair&)
{
    Morvak::FX2 fx(usb);
}

bool loadFx2Test(const std::shared_ptr<Morvak::USBIO>& usb)
{
    auto image = fx2TestImage();
    return Morvak::loadFirmwareFX2(usb, Morvak::ByteSpan {image.size(), image.data()});
}

void BM_PlugToListed(benchmark::State& state)
{
    Sim& s = sim();
    if (!s.ready) {
        state.SkipWithError("simulated fx2test did not come up");
        return;
    }
    static const Morvak::ProductRecord record(
        "fx2test", "fx2test", 13,
        Morvak::DeviceInfoUSB {UsbSim::kUsbProductIdFx2Test, Morvak::isFirmwareRunningFX2, loadFx2Test,
                               Morvak::Version(1, 0, 1, 0), openIdentifyOnly});
    const Morvak::DeviceInfoTable table {record.info};
    Morvak::setDeviceInfosUSBForTesting(&table);
    // Declared in the order of the library's context, and torn down as it is: the watcher first,
    // then the loop is stopped (running what the list posted), then the list goes.
    Morvak::EventLoop loop;
    Morvak::DeviceList list(loop);
    loop.start();
    {
        list.setUsbHotplugDetectEnabled(true);
        Morvak::DeviceListUSB watcher(&list, &Morvak::findDeviceInfoUSB);
        auto waitFor = [&](uint32_t count) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (list.count() != count)
                if (std::chrono::steady_clock::now() > deadline)
                    return false;
            return true;
        };
        UsbSim::BoardOptions options;
        options.serial = 9;
        for (auto _ : state) {
            const auto start = std::chrono::steady_clock::now();
            s.bus->plug(UsbSim::makeFx2Test(options));
            if (!waitFor(1)) {
                state.SkipWithError("not listed within 5 s");
                break;
            }
            state.SetIterationTime(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            s.bus->unplug(s.bus->devices().back().device_id);
            s.bus->drain();
            if (!waitFor(0)) {
                state.SkipWithError("not removed");
                break;
            }
        }
    }
    loop.stop();
    Morvak::setDeviceInfosUSBForTesting(nullptr);
}

// The simulated controller answers from the bus's own threads: the ratio is judged on the median
// of five repetitions of each.
BENCHMARK(BM_RawBulkPairs)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FX2RegisterExchange)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlugToListed)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

class Fx2Reporter : public CollectingReporter {
    void printSummary() override
    {
        const double channel = medianRealSecondsPerIteration("BM_FX2RegisterExchange/repeats:5");
        const double raw = medianRealSecondsPerIteration("BM_RawBulkPairs/repeats:5");
        if (channel > 0 && raw > 0) {
            const double ratio = raw / channel;
            std::printf(
                "\nFX2 register write+read / the same raw bulk pairs (exchange rate, medians of 5): %.2f\n",
                ratio);
            printTarget("FX2 exchange vs raw transfers", ratio >= kTargetRatio, ratio);
        }
        const double listed = realSecondsPerIteration("BM_PlugToListed/iterations:20/manual_time");
        if (listed > 0)
            std::printf(
                "Plug-to-listed of fx2test (firmware download and return included, real clock): %.2f ms\n",
                listed * 1e3);
    }
};

} // namespace

int main(int argc, char** argv)
{
    return runWithReporter<Fx2Reporter>(argc, argv);
}
