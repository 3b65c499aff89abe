// The library with many instruments at once: 8, 64 and 256 fresh simulated QJ6 (each controller
// still in its boot ROM) on the simulator's drop-in libmorvak-usb.so on USB 2 timing, through the
// C interface. One run per count, from morvak_hw_init to morvak_hw_fini:
// - list: morvak_hw_devicelist_update until every instrument is listed (at most three updates);
//   the wall time of them all, how many the first update listed, and the modelled bus time of the
//   transfers the listing moved (firmware loads, FPGA loads, EEPROM reads of all instruments, as
//   the simulator's account sums them; the instruments' transfers overlap on the bus clock when
//   their loads run side by side);
// - open: every entry opened as an oscilloscope, and the process's threads per listed and per open
//   instrument beyond those of the library with an empty bus;
// - start and read: each oscilloscope in turn started (1,000 samples at 1 MHz, no trigger), waited
//   for and read; wall and modelled bus time per instrument.
// Target: listing 256 fresh instruments takes at most 3 x the time of listing 8 (judged on the
// median where the run has repetitions).
//
// The program starts itself again with the drop-in first on the library path when the production
// libmorvak-usb.so was loaded.
#include "libmorvakhw.h"
#include "morvak_usbsim.h"
#include "run_with_reporter.h"

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

morvak_usbsim_account_fn gAccount = nullptr;
morvak_usbsim_plug_fn gPlug = nullptr;

using Clock = std::chrono::steady_clock;

constexpr uint32_t kFirstSerial = 30001;
constexpr uint64_t kLength = 1000;
constexpr int kMaxUpdates = 3;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

uint64_t busNanos()
{
    morvak_usbsim_account_t account {};
    gAccount(&account);
    return account.bus_time_ns;
}

size_t processThreads()
{
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

// Plugs `count` fresh QJ6 with consecutive serials in one text.
bool plugFresh(uint32_t count)
{
    std::string devices;
    for (uint32_t i = 0; i < count; ++i)
        devices += (i ? ",qj6:" : "qj6:") + std::to_string(kFirstSerial + i);
    return gPlug(devices.c_str()) == MORVAK_USBSIM_OK;
}

bool waitReady(uint32_t scope)
{
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!morvak_hw_oscilloscope_is_data_ready(scope)) {
        if (morvak_hw_object_is_removed(scope) || Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// One morvak_hw_devicelist_update after another until `count` instruments are listed (at most
// kMaxUpdates); how many updates that took and how many the first listed.
struct Listing {
    double seconds = 0;
    double busSeconds = 0;
    int updates = 0;
    uint32_t firstListed = 0;
};

Listing listAll(uint32_t count)
{
    Listing listing;
    const uint64_t bus0 = busNanos();
    const auto start = Clock::now();
    while (listing.updates < kMaxUpdates && morvak_hw_devicelist_get_count() < count) {
        morvak_hw_devicelist_update();
        if (++listing.updates == 1)
            listing.firstListed = morvak_hw_devicelist_get_count();
    }
    listing.seconds = secondsSince(start);
    listing.busSeconds = static_cast<double>(busNanos() - bus0) * 1e-9;
    return listing;
}

// Arg: the number of instruments. Each iteration lists them twice, each time on a bus of their
// own: first with the simulator signing every instrument's EEPROM image as it is first read (its
// own work, which a real EEPROM does not do; shown only), then with those images already signed
// (the simulator keeps the last 256), which is the listing judged.
void BM_ManyInstruments(benchmark::State& state)
{
    const auto count = static_cast<uint32_t>(state.range(0));
    double coldSeconds = 0, listSeconds = 0, listBus = 0, firstListed = 0, updates = 0, openSeconds = 0;
    double listedThreads = 0, openThreads = 0, startSeconds = 0, startBus = 0;
    for (auto _ : state) {
        morvak_hw_init();
        if (!plugFresh(count)) {
            morvak_hw_fini();
            state.SkipWithError("the simulator refused the instruments");
            return;
        }
        coldSeconds += listAll(count).seconds;
        morvak_hw_fini();

        morvak_hw_init();
        const size_t idleThreads = processThreads();
        plugFresh(count);
        const Listing listing = listAll(count);
        listSeconds += listing.seconds;
        listBus += listing.busSeconds;
        firstListed += listing.firstListed;
        updates += listing.updates;
        listedThreads += static_cast<double>(processThreads() - idleThreads);

        std::vector<uint32_t> scopes;
        const auto openStart = Clock::now();
        for (uint32_t i = 0; i < morvak_hw_devicelist_get_count(); ++i) {
            const uint32_t item = morvak_hw_devicelist_get_item_by_index(i);
            if (const uint32_t scope = item ? morvak_hw_devicelistitem_open_oscilloscope(item) : 0)
                scopes.push_back(scope);
            if (item)
                morvak_hw_object_close(item);
        }
        openSeconds += secondsSince(openStart);
        openThreads += static_cast<double>(processThreads() - idleThreads);

        // Untriggered blocks that end at once: the wait for data is the record and the host, not
        // a trigger time-out (100 ms by default, the "fixed wait" a start without a trigger meets).
        std::vector<float> samples(kLength);
        bool read = scopes.size() == count;
        for (const uint32_t scope : scopes) {
            morvak_hw_oscilloscope_set_measure_mode(scope, 2); // block
            morvak_hw_oscilloscope_set_sample_rate(scope, 1e6);
            morvak_hw_oscilloscope_set_record_length(scope, kLength);
            morvak_hw_oscilloscope_channel_trigger_set_enabled(scope, 0, 0);
            morvak_hw_oscilloscope_trigger_set_timeout(scope, 0.0);
        }
        const uint64_t startBus0 = busNanos();
        const auto startStart = Clock::now();
        for (const uint32_t scope : scopes)
            read = read && morvak_hw_oscilloscope_start(scope) && waitReady(scope)
                && morvak_hw_oscilloscope_get_data_1ch(scope, samples.data(), 0, kLength) == kLength;
        startSeconds += secondsSince(startStart);
        startBus += static_cast<double>(busNanos() - startBus0) * 1e-9;

        for (const uint32_t scope : scopes)
            morvak_hw_object_close(scope);
        morvak_hw_fini();
        if (!read) {
            state.SkipWithError("not every instrument opened, started and delivered its block");
            return;
        }
    }
    const double runs = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    const double each = 1.0 / (runs * count);
    state.counters["list_cold_s"] = coldSeconds / runs;
    state.counters["list_s"] = listSeconds / runs;
    state.counters["list_bus_s"] = listBus / runs;
    state.counters["first_listed"] = firstListed / runs;
    state.counters["updates"] = updates / runs;
    state.counters["open_ms_each"] = openSeconds * 1e3 * each;
    state.counters["threads_listed_each"] = listedThreads * each;
    state.counters["threads_open_each"] = openThreads * each;
    state.counters["start_read_ms_each"] = startSeconds * 1e3 * each;
    state.counters["start_bus_ms_each"] = startBus * 1e3 * each;
}

BENCHMARK(BM_ManyInstruments)
    ->Arg(8)
    ->Arg(64)
    ->Arg(256)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

class ManyInstrumentsReporter : public CollectingReporter {
    // The listing time of a count's runs: the median over repetitions where there are several.
    double listSeconds(uint32_t count) const
    {
        const std::string name = "BM_ManyInstruments/" + std::to_string(count) + "/iterations:1/real_time";
        return counter(name, "list_s");
    }

    void printSummary() override
    {
        std::vector<std::pair<uint32_t, double>> lists;
        for (const uint32_t count : {8u, 64u, 256u}) {
            const std::string name
                = "BM_ManyInstruments/" + std::to_string(count) + "/iterations:1/real_time";
            if (!has(name))
                continue;
            std::printf("\n%u fresh QJ6 on usb2 timing: listed in %.2f s by %.0f update(s) (the first listed "
                        "%.0f; modelled bus time of all their transfers %.2f s); open %.2f ms each; start "
                        "and read %.2f ms each (modelled bus %.2f ms); threads per instrument %.2f listed, "
                        "%.2f open",
                        count, counter(name, "list_s"), counter(name, "updates"),
                        counter(name, "first_listed"), counter(name, "list_bus_s"),
                        counter(name, "open_ms_each"), counter(name, "start_read_ms_each"),
                        counter(name, "start_bus_ms_each"), counter(name, "threads_listed_each"),
                        counter(name, "threads_open_each"));
        }
        std::printf("\n");
        const double few = listSeconds(8), many = listSeconds(256);
        if (few > 0 && many > 0) {
            const double ratio = many / few;
            printTarget("listing 256 fresh instruments <= 3 x listing 8", ratio <= 3.0, ratio);
        }
    }
};

} // namespace

int main(int argc, char** argv)
{
    void* account = dlsym(RTLD_DEFAULT, "morvak_usbsim_account");
    void* plug = dlsym(RTLD_DEFAULT, "morvak_usbsim_plug");
    if (!account || !plug) {
        if (std::getenv("MORVAK_BENCH_MANY_INSTRUMENTS_AGAIN")) {
            std::fprintf(stderr, "bench_many_instruments: the simulator's drop-in did not load from %s\n",
                         MORVAK_USBSIM_DIR);
            return 1;
        }
        const char* path = std::getenv("LD_LIBRARY_PATH");
        const std::string libraries
            = std::string(MORVAK_USBSIM_DIR) + (path && *path ? ":" + std::string(path) : "");
        ::setenv("LD_LIBRARY_PATH", libraries.c_str(), 1);
        ::setenv("MORVAK_BENCH_MANY_INSTRUMENTS_AGAIN", "1", 1);
        ::execv("/proc/self/exe", argv);
        std::perror("bench_many_instruments: execv");
        return 1;
    }
    std::memcpy(&gAccount, &account, sizeof account);
    std::memcpy(&gPlug, &plug, sizeof plug);
    ::setenv("MORVAK_USB_SIM_TIMING", "usb2", 1);
    ::unsetenv("MORVAK_USB_SIM");
    return runWithReporter<ManyInstrumentsReporter>(argc, argv);
}
