// The library with many instruments at once: 8 and 32 fresh simulated QJ6 (with --long: 8, 64 and
// 256; each controller still in its boot ROM) on the simulator's drop-in libmorvak-usb.so on USB 2
// timing, through the C interface, each run from morvak_hw_init to morvak_hw_fini:
// - list (three repetitions; with --long five): morvak_hw_devicelist_update until every instrument
//   is listed (at most three updates): the wall time of them all, how many updates that took and
//   how many the first listed, and the modelled bus time of the transfers the listing moved
//   (firmware loads, FPGA loads, EEPROM reads of all instruments, as the simulator's account sums
//   them; instruments made side by side overlap on the bus clock). Every listing has a bus of its
//   own. The first repetition lists once more before, with the simulator signing every
//   instrument's EEPROM image as it is first read (its own work, which a real EEPROM does not do;
//   shown only); the figure judged is the listing with those images signed already (the simulator
//   keeps the last 256);
// - open, start and read (once): every entry opened as an oscilloscope, with the process's threads
//   per listed and per open instrument beyond those of the library with an empty bus; then each
//   oscilloscope in turn started (1,000 samples at 1 MHz, no trigger, no trigger time-out), waited
//   for and read: wall and modelled bus time per instrument.
// Target: listing the most instruments of the run (32; with --long 256) takes at most 3 x the time
// of listing 8 (medians): many instruments list side by side, not one after the other.
//
// The program starts itself again with the drop-in first on the library path when the production
// libmorvak-usb.so was loaded.
#include "dropin_restart.h"
#include "libmorvakhw.h"
#include "morvak_usbsim.h"
#include "run_with_reporter.h"

#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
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

// The long form (--long): more instruments and more repetitions.
bool gLong = false;

std::vector<uint32_t> counts()
{
    return gLong ? std::vector<uint32_t> {8, 64, 256} : std::vector<uint32_t> {8, 32};
}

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

double processCpu()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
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
    double cpuSeconds = 0; // the process's, library and simulator together
    double busSeconds = 0;
    int updates = 0;
    uint32_t firstListed = 0;
};

Listing listAll(uint32_t count)
{
    Listing listing;
    const uint64_t bus0 = busNanos();
    const double cpu0 = processCpu();
    const auto start = Clock::now();
    while (listing.updates < kMaxUpdates && morvak_hw_devicelist_get_count() < count) {
        morvak_hw_devicelist_update();
        if (++listing.updates == 1)
            listing.firstListed = morvak_hw_devicelist_get_count();
    }
    listing.seconds = secondsSince(start);
    listing.cpuSeconds = processCpu() - cpu0;
    listing.busSeconds = static_cast<double>(busNanos() - bus0) * 1e-9;
    return listing;
}

// Arg: the number of instruments. The manual time is the listing with the images signed.
void BM_List(benchmark::State& state)
{
    const auto count = static_cast<uint32_t>(state.range(0));
    static std::set<uint32_t> listedBefore; // counts whose instruments' images are signed
    double cold = 0, bus = 0, cpu = 0, firstListed = 0, updates = 0;
    for (auto _ : state) {
        for (const bool signedAlready : {false, true}) {
            if (!signedAlready && !listedBefore.insert(count).second)
                continue;
            morvak_hw_init();
            if (!plugFresh(count)) {
                morvak_hw_fini();
                state.SkipWithError("the simulator refused the instruments");
                return;
            }
            const Listing listing = listAll(count);
            morvak_hw_fini();
            if (!signedAlready) {
                cold += listing.seconds;
                continue;
            }
            state.SetIterationTime(listing.seconds);
            bus += listing.busSeconds;
            cpu += listing.cpuSeconds;
            firstListed += listing.firstListed;
            updates += listing.updates;
        }
    }
    const double runs = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    if (cold > 0)
        state.counters["list_cold_s"] = cold;
    state.counters["list_bus_s"] = bus / runs;
    state.counters["list_cpu_s"] = cpu / runs;
    state.counters["first_listed"] = firstListed / runs;
    state.counters["updates"] = updates / runs;
}

// Arg: the number of instruments, listed first (not timed).
void BM_OpenStartRead(benchmark::State& state)
{
    const auto count = static_cast<uint32_t>(state.range(0));
    double openSeconds = 0, listedThreads = 0, openThreads = 0, startSeconds = 0, startBus = 0;
    for (auto _ : state) {
        morvak_hw_init();
        const size_t idleThreads = processThreads();
        plugFresh(count);
        listAll(count);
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
        // a trigger time-out (100 ms by default, the fixed wait a start without a trigger meets).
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
    const double each = 1.0 / (static_cast<double>(std::max<int64_t>(state.iterations(), 1)) * count);
    state.counters["open_ms_each"] = openSeconds * 1e3 * each;
    state.counters["threads_listed_each"] = listedThreads * each;
    state.counters["threads_open_each"] = openThreads * each;
    state.counters["start_read_ms_each"] = startSeconds * 1e3 * each;
    state.counters["start_bus_ms_each"] = startBus * 1e3 * each;
}

void registerBenchmarks()
{
    auto* list = benchmark::RegisterBenchmark("BM_List", BM_List);
    auto* use = benchmark::RegisterBenchmark("BM_OpenStartRead", BM_OpenStartRead);
    for (const uint32_t count : counts()) {
        list->Arg(count);
        use->Arg(count);
    }
    list->Iterations(1)->Repetitions(gLong ? 5 : 3)->UseManualTime()->Unit(benchmark::kMillisecond);
    use->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
}

class ManyInstrumentsReporter : public CollectingReporter {
    // The run of that benchmark and count, whatever the options added to its name.
    std::string runName(const char* benchmark, uint32_t count) const
    {
        const std::string prefix = std::string(benchmark) + "/" + std::to_string(count) + "/";
        for (const auto& [name, recorded] : runs())
            if (name.rfind(prefix, 0) == 0)
                return name;
        return {};
    }

    void printSummary() override
    {
        for (const uint32_t count : counts()) {
            const std::string list = runName("BM_List", count);
            if (!list.empty())
                std::printf(
                    "\n%u fresh QJ6 on usb2 timing: listed in %.3f s (median) by %.0f update(s), the first "
                    "listing %.0f; modelled bus time of all their transfers %.2f s; CPU %.3f s (library and "
                    "simulator)",
                    count, medianRealSecondsPerIteration(list), counter(list, "updates"),
                    counter(list, "first_listed"), counter(list, "list_bus_s"), counter(list, "list_cpu_s"));
            if (!list.empty())
                std::printf(
                    "; %.3f s with the simulator signing the EEPROM images still unsigned (shown only)",
                    counter(list, "list_cold_s"));
            const std::string use = runName("BM_OpenStartRead", count);
            if (!use.empty())
                std::printf(
                    "\n%u open: %.3f ms each; started and read one after another: %.2f ms each (modelled "
                    "bus %.2f ms); threads per instrument: %.2f listed, %.2f open",
                    count, counter(use, "open_ms_each"), counter(use, "start_read_ms_each"),
                    counter(use, "start_bus_ms_each"), counter(use, "threads_listed_each"),
                    counter(use, "threads_open_each"));
        }
        std::printf("\n");
        const uint32_t most = counts().back();
        const std::string few = runName("BM_List", 8), many = runName("BM_List", most);
        if (few.empty() || many.empty())
            return;
        const double ratio = medianRealSecondsPerIteration(many) / medianRealSecondsPerIteration(few);
        printTarget("listing " + std::to_string(most) + " fresh instruments <= 3 x listing 8", ratio <= 3.0,
                    ratio);
    }
};

} // namespace

int main(int argc, char** argv)
{
    void* account
        = dropinSymbolOrRestart(argv, "morvak_usbsim_account", "bench_many_instruments", MORVAK_USBSIM_DIR);
    void* plug = account ? dlsym(RTLD_DEFAULT, "morvak_usbsim_plug") : nullptr;
    if (!plug)
        return 1;
    std::memcpy(&gAccount, &account, sizeof account);
    std::memcpy(&gPlug, &plug, sizeof plug);
    ::setenv("MORVAK_USB_SIM_TIMING", "usb2", 1);
    ::unsetenv("MORVAK_USB_SIM");
    gLong = takeFlag(argc, argv, "--long");
    return runWithReporter<ManyInstrumentsReporter>(argc, argv, registerBenchmarks);
}
