// The library with many instruments at once: 8, 16 and 32 fresh simulated QJ6 (with --long: 8,
// 64 and 256; each controller still in its boot ROM) on the simulator's drop-in libmorvak-usb.so
// on USB 2 timing, through the C interface, each run from morvak_hw_init to morvak_hw_fini:
// - list (three repetitions, one of the middle count, only shown; with --long five each):
//   morvak_hw_devicelist_update until every instrument is listed (at most three updates): the
//   wall time of them all, how many updates that took and how many the first listed, the modelled
//   bus and I2C time of the transfers the listing moved (firmware loads, FPGA loads, EEPROM reads
//   of all instruments and the cable combiner's detection, as the simulator's account sums them;
//   instruments made side by side overlap on the bus clock), the bulk-out transfers they sent
//   (commands; each I2C exchange is one) and the library's own CPU time (the process's less the
//   simulator's). Every listing has a bus of its own. The first listing of a count (the untimed
//   one of the opens below, which run first) is the one in which the simulator signs every
//   instrument's EEPROM image as it is first read (its own work, which a real EEPROM does not do;
//   shown only); the figures judged are the listings with those images signed already (the
//   simulator keeps the last 256). One instrument is also listed alone: its load with nothing to
//   detect;
// - open, start and read (once; one instrument alone first, so that no count judged is the
//   process's first open): every entry opened as an oscilloscope, with the process's threads
//   per listed and per open instrument beyond those of the library with an empty bus; the
//   commands the opens set off (their notices find a list the combiner has already seen, so none
//   are expected) waited for and shown; then each oscilloscope in turn started (1,000 samples at 1 MHz, no
//   trigger, no trigger time-out), waited for and read: wall, modelled bus time and the library's
//   CPU time per instrument.
//
// The listing cannot be linear in the instruments: the combiner's detection drives each port of
// one unit and asks every other unit's port, so its I2C exchanges, and the bus time they take,
// grow with the square of the units. What is judged is what the library adds to that:
// - listing, wall: at the most instruments of the run at most 1.25 x what the listing takes as it
//   is built (medians): the instruments loaded side by side on one bus, then the detection alone
//   (see SideBySide: all bus time one after another, the last load's I2C and the detection's),
//   judged as stated: the model's time and the listing's counted instructions at a stated rate, the
//   figures a loaded machine does not move; the wall ratio and the library's CPU a command beside
//   it. The plain sum of every transfer and its I2C one after another is only shown (the wall stays
//   below it by design);
// - listing, the library's work: it grows no faster than the commands;
// - open, start and read, where nothing is prescribed to grow faster than the instruments: the
//   library's work per instrument at the most instruments is at most 1.5 x that at 8.
// The work is judged on what load does not move: the instructions counted by callgrind in a
// reduced run of this program (instructions.h: every thread's, the simulated bus's serving among
// them, which is the same for the same transfers), for 8 and the most instruments of the default
// range, each listing made once uncounted first so that the simulator has signed the images. The
// library's CPU time of the timed runs is shown beside them (information: it moves with the load).
// MORVAK_BENCH_PLANT=many_instruments_cpu plants work of the size the rules name in the counted
// spans: each command of a listing costs instructions more in proportion to the instruments
// listed, and each instrument's open, start and read in proportion to the instruments open.
// Listing 256 takes minutes (the detection's bus time alone grows with the square), so the default
// range ends at 32.
//
// The program starts itself again with the drop-in first on the library path when the production
// libmorvak-usb.so was loaded.
#include "combiner_detection_commands.h"
#include "dropin_restart.h"
#include "instructions.h"
#include "libmorvakhw.h"
#include "morvak_usbsim.h"
#include "run_with_reporter.h"

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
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
// The library's work in a listing grows no faster than the commands do (its part per instrument
// keeps it below); its work per instrument where nothing is prescribed to grow faster than the
// instruments at most this much: room for the fixed parts' share, none for a growth a size larger. The
// listing's wall at 32 came to 1.07 to 1.18 x its side-by-side model on two cores of its own on a machine at
// load 30 to 60 (the rest is mostly the library's CPU between the detection's exchanges; 1.2 to 1.3 x at 8
// and 16, where the library's fixed waits weigh more), 1.11 to 1.25 x sharing all cores at that load: room
// for that, none for a listing a third slower (1.5 x).
constexpr double kListGrowthLimit = 1.0;
constexpr double kWallLimit = 1.25;
constexpr double kLinearLimit = 1.5;
// One instrument listed alone: its load with nothing to detect.
constexpr uint32_t kAlone = 1;
// The commands (bulk-out transfers) of one fresh QJ6's listing alone, as committed (counted 17
// December 2026): the firmware's and the FPGA's loads and the EEPROM's reads. A listing of n fresh
// instruments sends n times as many and the detection's, no other (prescribedListingCommands).
// MORVAK_BENCH_PLANT=many_instruments_list plants a listing that sends one measurement's commands
// more, which the rule fails.
constexpr double kAloneCommands = 128;

// The commands of a listing of n fresh instruments: each one's as one alone sends them, and the
// detection's as its steps prescribe, less the release of ports that drove them (2 (n - 1)
// writes): fresh units drive none, so the first detection has none to release.
double prescribedListingCommands(uint32_t n)
{
    return n * kAloneCommands + static_cast<double>(prescribedDetectionCommands(n))
        - 2.0 * (n > 0 ? n - 1 : 0);
}
// The bus counts as quiet once it has carried no transfer for this long.
constexpr std::chrono::milliseconds kQuiet {200};

// The long form (--long): more instruments and more repetitions.
bool gLong = false;

// The counts whose instruments' EEPROM images the simulator has signed already (a listing of them
// has been made).
std::set<uint32_t> gSigned;

std::vector<uint32_t> counts()
{
    return gLong ? std::vector<uint32_t> {8, 64, 256} : std::vector<uint32_t> {8, 16, 32};
}

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// What the simulated bus and the process have done so far; a span is the difference of two.
struct Usage {
    morvak_usbsim_account_t account {};
    ProcessUsage process;

    static Usage now()
    {
        Usage usage;
        gAccount(&usage.account);
        usage.process = ProcessUsage::now();
        return usage;
    }
};

// What a span of the run came to: modelled bus time, the devices' I2C time, commands sent to the
// controllers, and the library's CPU time (the process's less the simulator's).
struct Span {
    double busSeconds = 0;
    double i2cSeconds = 0;
    double commands = 0;
    double libraryCpuSeconds = 0;
    double wakeups = 0;

    Span() = default;
    Span(const Usage& start, const Usage& end)
        : busSeconds(static_cast<double>(end.account.bus_time_ns - start.account.bus_time_ns) * 1e-9),
          i2cSeconds(static_cast<double>(end.account.device_time_ns - start.account.device_time_ns) * 1e-9),
          commands(static_cast<double>(end.account.transfers[MORVAK_USBSIM_KIND_BULK_OUT]
                                       - start.account.transfers[MORVAK_USBSIM_KIND_BULK_OUT])),
          libraryCpuSeconds(end.process.cpuSeconds - start.process.cpuSeconds
                            - static_cast<double>(end.account.sim_cpu_ns - start.account.sim_cpu_ns) * 1e-9),
          wakeups(end.process.wakeups - start.process.wakeups)
    {
    }
    Span& operator+=(const Span& other)
    {
        busSeconds += other.busSeconds;
        i2cSeconds += other.i2cSeconds;
        commands += other.commands;
        libraryCpuSeconds += other.libraryCpuSeconds;
        wakeups += other.wakeups;
        return *this;
    }
};

size_t processThreads()
{
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

// Waits (at most 10 s) until the bus has carried no transfer for kQuiet.
void waitQuiet()
{
    const auto transfers = [] {
        morvak_usbsim_account_t account {};
        gAccount(&account);
        uint64_t total = 0;
        for (const uint64_t n : account.transfers)
            total += n;
        return total;
    };
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    uint64_t last = transfers();
    auto since = Clock::now();
    while (Clock::now() - since < kQuiet && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (const uint64_t now = transfers(); now != last) {
            last = now;
            since = Clock::now();
        }
    }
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
    Span span;
    int updates = 0;
    uint32_t firstListed = 0;
};

Listing listAll(uint32_t count)
{
    Listing listing;
    const Usage start = Usage::now();
    const auto wallStart = Clock::now();
    while (listing.updates < kMaxUpdates && morvak_hw_devicelist_get_count() < count) {
        morvak_hw_devicelist_update();
        if (++listing.updates == 1)
            listing.firstListed = morvak_hw_devicelist_get_count();
    }
    if (Instructions::planted("many_instruments_list")) {
        // A listing that sends more than its steps prescribe: one measurement's commands in it.
        const uint32_t item = morvak_hw_devicelist_get_item_by_index(0);
        const uint32_t scope = item ? morvak_hw_devicelistitem_open_oscilloscope(item) : 0;
        if (item)
            morvak_hw_object_close(item);
        if (scope) {
            if (morvak_hw_oscilloscope_start(scope))
                waitReady(scope);
            morvak_hw_object_close(scope);
        }
    }
    listing.seconds = secondsSince(wallStart);
    listing.span = Span(start, Usage::now());
    return listing;
}

// ---- the counting run ----

// The planted faults of the work rules (MORVAK_BENCH_PLANT=many_instruments_cpu), each in the span
// it fails: a listing's commands each cost this many instructions more for every instrument listed
// (a walk over the instruments at every command), and each instrument's open, start and read this
// many more for every instrument open.
constexpr double kPlantedPerCommandAndInstrument = 1500;
// The rate at which the listing's wall rule prices its counted instructions (a core of 3 GHz that
// retires 2 instructions a cycle), and MORVAK_BENCH_PLANT=many_instruments_wall: a listing that
// spends a third of its modelled time more at that rate (of the plain sum of its bus and I2C time,
// which is no less than the side-by-side model), which the rule fails.
constexpr double kStatedInstructionsPerSecond = 6e9;
constexpr double kPlantedWallShare = 1.0 / 3.0;
constexpr double kPlantedPerInstrumentAndInstrument = 60000;

// Opens the oscilloscope of every listed instrument; the handles of those that opened.
std::vector<uint32_t> openListedScopes()
{
    std::vector<uint32_t> scopes;
    for (uint32_t i = 0; i < morvak_hw_devicelist_get_count(); ++i) {
        const uint32_t item = morvak_hw_devicelist_get_item_by_index(i);
        if (const uint32_t scope = item ? morvak_hw_devicelistitem_open_oscilloscope(item) : 0)
            scopes.push_back(scope);
        if (item)
            morvak_hw_object_close(item);
    }
    return scopes;
}

// Untriggered blocks of kLength samples at 1 MS/s that end at once (no trigger time-out).
void setUntriggeredBlocks(const std::vector<uint32_t>& scopes)
{
    for (const uint32_t scope : scopes) {
        morvak_hw_oscilloscope_set_measure_mode(scope, 2); // block
        morvak_hw_oscilloscope_set_sample_rate(scope, 1e6);
        morvak_hw_oscilloscope_set_record_length(scope, kLength);
        morvak_hw_oscilloscope_channel_trigger_set_enabled(scope, 0, 0);
        morvak_hw_oscilloscope_trigger_set_timeout(scope, 0.0);
    }
}

std::string listSpan(uint32_t count)
{
    return "list/" + std::to_string(count);
}

std::string useSpan(uint32_t count)
{
    return "use/" + std::to_string(count);
}

// The counts the counting run counts: the fewest and the most of the default range.
std::vector<uint32_t> countedCounts()
{
    return {counts().front(), counts().back()};
}

// The counting run: for each counted count, a listing uncounted (the simulator signs the images),
// then under a fresh library a listing counted with its commands noted, every instrument opened and
// set up (counted), the bus left to settle (uncounted) and each started and read in turn (counted).
void countingRun()
{
    const bool planted = Instructions::planted("many_instruments_cpu");
    for (const uint32_t count : countedCounts()) {
        morvak_hw_init();
        plugFresh(count);
        listAll(count);
        morvak_hw_fini();

        morvak_hw_init();
        plugFresh(count);
        {
            const Usage start = Usage::now();
            Instructions::Span span(listSpan(count));
            listAll(count);
            const Span listed(start, Usage::now());
            if (planted)
                Instructions::burnInstructions(
                    static_cast<uint64_t>(listed.commands * count * kPlantedPerCommandAndInstrument));
            if (Instructions::planted("many_instruments_wall"))
                Instructions::burnInstructions(
                    static_cast<uint64_t>(kPlantedWallShare * (listed.busSeconds + listed.i2cSeconds)
                                          * kStatedInstructionsPerSecond));
            span.end();
            Instructions::note("commands/" + listSpan(count), listed.commands);
            Instructions::note("listed/" + listSpan(count), morvak_hw_devicelist_get_count());
        }
        std::vector<uint32_t> scopes;
        std::vector<float> samples(kLength);
        {
            Instructions::Span span(useSpan(count));
            scopes = openListedScopes();
            setUntriggeredBlocks(scopes);
        }
        waitQuiet();
        double read = 0;
        {
            Instructions::Span span(useSpan(count));
            for (const uint32_t scope : scopes)
                if (morvak_hw_oscilloscope_start(scope) && waitReady(scope)
                    && morvak_hw_oscilloscope_get_data_1ch(scope, samples.data(), 0, kLength) == kLength)
                    ++read;
            if (planted)
                Instructions::burnInstructions(static_cast<uint64_t>(count * static_cast<double>(count)
                                                                     * kPlantedPerInstrumentAndInstrument));
        }
        Instructions::note("read/" + useSpan(count), read);
        for (const uint32_t scope : scopes)
            morvak_hw_object_close(scope);
        morvak_hw_fini();
    }
}

// Arg: the number of instruments. The manual time is the listing with the images signed.
void BM_List(benchmark::State& state)
{
    const auto count = static_cast<uint32_t>(state.range(0));
    double cold = 0, firstListed = 0, updates = 0;
    Span sum;
    for (auto _ : state) {
        for (const bool signedAlready : {false, true}) {
            if (!signedAlready && !gSigned.insert(count).second)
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
            sum += listing.span;
            firstListed += listing.firstListed;
            updates += listing.updates;
        }
    }
    const double runs = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    if (cold > 0)
        state.counters["list_cold_s"] = cold;
    state.counters["list_bus_s"] = sum.busSeconds / runs;
    state.counters["list_i2c_s"] = sum.i2cSeconds / runs;
    state.counters["commands"] = sum.commands / runs;
    state.counters["list_lib_cpu_s"] = sum.libraryCpuSeconds / runs;
    state.counters["wakeups"] = sum.wakeups / runs;
    state.counters["first_listed"] = firstListed / runs;
    state.counters["updates"] = updates / runs;
}

// Arg: the number of instruments, listed first (not timed).
void BM_OpenStartRead(benchmark::State& state)
{
    const auto count = static_cast<uint32_t>(state.range(0));
    double cold = 0, openSeconds = 0, listedThreads = 0, openThreads = 0, startSeconds = 0;
    Span open, settle, detection, startRead;
    for (auto _ : state) {
        morvak_hw_init();
        const size_t idleThreads = processThreads();
        plugFresh(count);
        const Listing listing = listAll(count);
        if (gSigned.insert(count).second)
            cold += listing.seconds;
        listedThreads += static_cast<double>(processThreads() - idleThreads);

        std::vector<uint32_t> scopes;
        const Usage openUsage = Usage::now();
        const auto openStart = Clock::now();
        scopes = openListedScopes();
        openSeconds += secondsSince(openStart);
        open += Span(openUsage, Usage::now());
        openThreads += static_cast<double>(processThreads() - idleThreads);

        // Untriggered blocks that end at once: the wait for data is the record and the host, not
        // a trigger time-out (100 ms by default, the fixed wait a start without a trigger meets).
        std::vector<float> samples(kLength);
        bool read = scopes.size() == count;
        setUntriggeredBlocks(scopes);
        // Whatever the opens set off ends before the starts are measured, so that they meet a quiet
        // bus (the combiner has seen the list already and asks no unit).
        const Usage settleUsage = Usage::now();
        waitQuiet();
        settle += Span(settleUsage, Usage::now());
        // One detection alone on the quiet bus: an update finds every instrument listed already and
        // changes nothing, so its commands are the combiner's (no combination to re-check).
        const Usage detectionUsage = Usage::now();
        morvak_hw_devicelist_update();
        detection += Span(detectionUsage, Usage::now());
        const Usage startUsage = Usage::now();
        const auto startStart = Clock::now();
        for (const uint32_t scope : scopes)
            read = read && morvak_hw_oscilloscope_start(scope) && waitReady(scope)
                && morvak_hw_oscilloscope_get_data_1ch(scope, samples.data(), 0, kLength) == kLength;
        startSeconds += secondsSince(startStart);
        startRead += Span(startUsage, Usage::now());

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
    state.counters["start_bus_ms_each"] = startRead.busSeconds * 1e3 * each;
    state.counters["open_lib_cpu_ms_each"] = open.libraryCpuSeconds * 1e3 * each;
    state.counters["start_lib_cpu_ms_each"] = startRead.libraryCpuSeconds * 1e3 * each;
    const auto runs = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    state.counters["settle_commands"] = settle.commands / runs;
    state.counters["settle_bus_s"] = settle.busSeconds / runs;
    state.counters["settle_lib_cpu_ms"] = settle.libraryCpuSeconds * 1e3 / runs;
    state.counters["detection_commands"] = detection.commands / runs;
    if (cold > 0)
        state.counters["list_cold_s"] = cold;
}

void registerBenchmarks()
{
    // The opens first: their untimed listing is each count's first, in which the simulator signs
    // the images, so that every listing timed after them finds them signed; one alone before the
    // counts judged. The listings judged (alone, the fewest and the most) are repeated; the middle
    // count's, only shown, is listed once by default (three listings of 16 and their fini took 7 s
    // of a run that must end within a minute on a loaded machine).
    auto* use = benchmark::RegisterBenchmark("BM_OpenStartRead", BM_OpenStartRead);
    auto* list = benchmark::RegisterBenchmark("BM_List", BM_List);
    auto* shown = benchmark::RegisterBenchmark("BM_List", BM_List);
    list->Arg(kAlone);
    use->Arg(kAlone);
    const std::vector<uint32_t> all = counts();
    for (const uint32_t count : all) {
        (count == all.front() || count == all.back() ? list : shown)->Arg(count);
        use->Arg(count);
    }
    list->Iterations(1)->Repetitions(gLong ? 5 : 3)->UseManualTime()->Unit(benchmark::kMillisecond);
    shown->Iterations(1)->Repetitions(gLong ? 5 : 1)->UseManualTime()->Unit(benchmark::kMillisecond);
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

    // The listing's figures at one count: medians over the repetitions.
    struct ListFigures {
        double wall = 0, bus = 0, i2c = 0, commands = 0, libraryCpu = 0;
        double modelled() const { return bus + i2c; }
    };

    // What the listing of `count` instruments takes as it is built, with nothing added by the
    // library: every instrument's load (firmware, FPGA, EEPROM) on a thread of its own, side by side
    // on one bus, then the combiner's detection alone on the caller's thread. The bus carries one
    // transfer at a time, so all its time counts one after another. An instrument's I2C holds only
    // its own thread: the loads' I2C overlaps the other instruments' transfers but for the last
    // load's, and the detection's, with nothing beside it, counts whole. One instrument listed alone
    // (nothing to detect) gives a load's I2C; the listing's I2C beyond the loads' is the detection's.
    struct SideBySide {
        double bus = 0, loadI2c = 0, detectionI2c = 0;
        double modelled() const { return bus + loadI2c + detectionI2c; }
    };
    static SideBySide sideBySide(uint32_t count, const ListFigures& listing, const ListFigures& alone)
    {
        return {listing.bus, alone.i2c, std::max(0.0, listing.i2c - count * alone.i2c)};
    }
    ListFigures listFigures(const std::string& list) const
    {
        return {medianRealSecondsPerIteration(list), medianCounter(list, "list_bus_s"),
                medianCounter(list, "list_i2c_s"), medianCounter(list, "commands"),
                medianCounter(list, "list_lib_cpu_s")};
    }

    void printSummary() override
    {
        const std::string loneList = runName("BM_List", kAlone);
        const ListFigures alone = loneList.empty() ? ListFigures {} : listFigures(loneList);
        if (!loneList.empty())
            std::printf(
                "\n%u fresh QJ6 alone on usb2 timing: listed in %.3f s; modelled bus time %.3f s and I2C "
                "%.3f s, %.0f commands; library CPU %.3f s (medians)",
                kAlone, alone.wall, alone.bus, alone.i2c, alone.commands, alone.libraryCpu);
        for (const uint32_t count : counts()) {
            const std::string list = runName("BM_List", count);
            const std::string use = runName("BM_OpenStartRead", count);
            if (!list.empty()) {
                const ListFigures f = listFigures(list);
                std::printf(
                    "\n%u fresh QJ6 on usb2 timing: listed in %.3f s by %.0f update(s), the first listing "
                    "%.0f; "
                    "modelled bus time %.3f s and I2C %.3f s (instruments side by side overlap their I2C), "
                    "%.0f commands (the I2C exchanges among them); library CPU %.3f s (%.1f us a command), "
                    "%.0f wake-ups (medians); %.3f s with the simulator signing the EEPROM images still "
                    "unsigned (shown only)",
                    count, f.wall, counter(list, "updates"), counter(list, "first_listed"), f.bus, f.i2c,
                    f.commands, f.libraryCpu, f.commands > 0 ? f.libraryCpu / f.commands * 1e6 : 0.0,
                    medianCounter(list, "wakeups"), counter(use.empty() ? list : use, "list_cold_s"));
                if (!loneList.empty()) {
                    const SideBySide model = sideBySide(count, f, alone);
                    std::printf(
                        "\n  side by side: the bus %.3f s one after another, the last load's I2C %.3f s, "
                        "the detection's I2C %.3f s: %.3f s modelled, the wall %.2f x it",
                        model.bus, model.loadI2c, model.detectionI2c, model.modelled(),
                        model.modelled() > 0 ? f.wall / model.modelled() : 0.0);
                }
            }
            if (!use.empty())
                std::printf(
                    "\n%u open: %.3f ms each (library CPU %.3f ms); the detection the opens set off: %.0f "
                    "commands, modelled bus %.3f s, library CPU %.1f ms; started and read one after another: "
                    "%.2f ms each (modelled bus %.2f ms, library CPU %.3f ms); threads per instrument: %.2f "
                    "listed, %.2f open",
                    count, counter(use, "open_ms_each"), counter(use, "open_lib_cpu_ms_each"),
                    counter(use, "settle_commands"), counter(use, "settle_bus_s"),
                    counter(use, "settle_lib_cpu_ms"), counter(use, "start_read_ms_each"),
                    counter(use, "start_bus_ms_each"), counter(use, "start_lib_cpu_ms_each"),
                    counter(use, "threads_listed_each"), counter(use, "threads_open_each"));
        }
        std::printf("\n");
        // The detection's commands, exactly as its steps prescribe for the listed count.
        bool prescribed = true, measured = true;
        double worst = 1.0;
        for (const uint32_t count : counts()) {
            const std::string use = runName("BM_OpenStartRead", count);
            if (use.empty()) {
                measured = false;
                continue;
            }
            const double sent = counter(use, "detection_commands");
            const auto expected = static_cast<double>(prescribedDetectionCommands(count));
            std::printf(
                "combiner detection over %u listed instruments alone: %.0f commands, prescribed %.0f\n",
                count, sent, expected);
            if (sent != expected) {
                prescribed = false;
                if (std::abs(sent / expected - 1) > std::abs(worst - 1))
                    worst = sent / expected;
            }
        }
        if (measured)
            printTarget("combiner detection, commands = 6 n^2 + 6 n - 12 at every count", prescribed, worst);
        // The listing's commands, which its side-by-side model is built from: each instrument's load
        // as one alone takes it (kAloneCommands), and the detection's.
        {
            const std::string lone = runName("BM_List", kAlone);
            const double alone = lone.empty() ? 0.0 : medianCounter(lone, "commands");
            bool listed = !lone.empty() && alone == prescribedListingCommands(kAlone);
            double worstList = alone > 0 ? alone / kAloneCommands : 0.0;
            std::printf("listing %u alone: %.0f commands, committed %.0f\n", kAlone, alone, kAloneCommands);
            for (const uint32_t count : counts()) {
                const std::string list = runName("BM_List", count);
                if (list.empty()) {
                    listed = false;
                    continue;
                }
                const double sent = medianCounter(list, "commands");
                const double expected = prescribedListingCommands(count);
                std::printf("listing %u fresh instruments: %.0f commands, prescribed %.0f (%u x %.0f + the "
                            "detection's %llu less %u releases)\n",
                            count, sent, expected, count, kAloneCommands,
                            static_cast<unsigned long long>(prescribedDetectionCommands(count)),
                            2 * (count - 1));
                if (sent != expected) {
                    listed = false;
                    if (std::abs(sent / expected - 1) > std::abs(worstList - 1))
                        worstList = sent / expected;
                }
            }
            printTarget("listing, commands = n x " + std::to_string(static_cast<int>(kAloneCommands))
                            + " + 6 n^2 + 4 n - 10 at every count (the model's traffic)",
                        listed, worstList);
        }
        const Instructions::Counts counts = Instructions::countInReducedRun();
        const uint32_t most = ::counts().back();
        const std::string few = runName("BM_List", 8), many = runName("BM_List", most);
        if (few.empty() || many.empty()) {
            printWorkTargets(counts);
            return;
        }
        const ListFigures a = listFigures(few), b = listFigures(many);
        const auto growth = [](double at8, double atMost) { return at8 > 0 ? atMost / at8 : 0.0; };
        const double commandGrowth = growth(a.commands, b.commands);
        const double modelledGrowth = growth(a.modelled(), b.modelled());
        const std::string range = "from 8 to " + std::to_string(most) + " fresh instruments";
        std::printf(
            "listing %s: commands grow %.2f x, the modelled bus and I2C time %.2f x, the wall %.2f x, the "
            "library's CPU %.2f x (medians)\n",
            range.c_str(), commandGrowth, modelledGrowth, growth(a.wall, b.wall),
            growth(a.libraryCpu, b.libraryCpu));
        // The wall against what the listing takes as it is built (instruments loaded side by side
        // on one bus), judged as stated: the model's time and the listing's counted instructions
        // (the library's and the simulator's, every thread's) at the stated rate, as if none of them
        // overlapped the bus; a loaded machine stretches the wall by the threads' waits for a core,
        // which neither figure holds. The wall ratio and the library's CPU a command are shown
        // beside it.
        const std::string lone = runName("BM_List", kAlone);
        if (!lone.empty()) {
            const ListFigures alone = listFigures(lone);
            const double modelled = sideBySide(most, b, alone).modelled();
            const double wallRatio = modelled > 0 ? b.wall / modelled : 0.0;
            const double instructions = counts.total(listSpan(most));
            const double stated = modelled + instructions / kStatedInstructionsPerSecond;
            const double statedRatio
                = modelled > 0 && counts.noted("listed/" + listSpan(most)) == most ? stated / modelled : 0.0;
            const auto perCommand
                = [](const ListFigures& f) { return f.commands > 0 ? f.libraryCpu / f.commands * 1e6 : 0.0; };
            std::printf(
                "listing %u fresh instruments: wall %.2f x the side-by-side model (%.2f x every transfer "
                "and its I2C one after another); library CPU %.1f us a command (%.1f us with %u alone)\n",
                most, wallRatio, b.modelled() > 0 ? b.wall / b.modelled() : 0.0, perCommand(b),
                perCommand(alone), kAlone);
            std::printf(
                "listing %u fresh instruments as stated: the side-by-side model %.3f s and %.0f "
                "instructions at %.0f a second (callgrind): %.3f s, %.2f x the model (the wall's %.2f x "
                "is information: the load moves it)\n",
                most, modelled, instructions, kStatedInstructionsPerSecond, stated, statedRatio, wallRatio);
            Instructions::printInstructionTarget("listing " + std::to_string(most)
                                                     + " fresh instruments, wall as stated <= 1.25 x the "
                                                       "side-by-side model",
                                                 counts, statedRatio, kWallLimit);
        }
        // A library that adds the same work to each exchange gives 1 (its part per instrument less).
        const double cpuRatio = commandGrowth > 0 ? growth(a.libraryCpu, b.libraryCpu) / commandGrowth : 0.0;
        std::printf("listing %s: library CPU grows %.2f x as the commands (information: it moves with the "
                    "load)\n",
                    range.c_str(), cpuRatio);
        const std::string useFew = runName("BM_OpenStartRead", 8),
                          useMany = runName("BM_OpenStartRead", most);
        if (!useFew.empty() && !useMany.empty()) {
            const auto perInstrument = [this](const std::string& use) {
                return counter(use, "open_lib_cpu_ms_each") + counter(use, "start_lib_cpu_ms_each");
            };
            std::printf("open, start and read: library CPU per instrument at %u %.2f x at 8 (information: "
                        "it moves with the load)\n",
                        most, growth(perInstrument(useFew), perInstrument(useMany)));
        }
        printWorkTargets(counts);
    }

    // The work rules, on the instructions the counting run counted.
    static void printWorkTargets(const Instructions::Counts& counts)
    {
        const uint32_t few = countedCounts().front(), most = countedCounts().back();
        const std::string range
            = "from " + std::to_string(few) + " to " + std::to_string(most) + " fresh instruments";
        const auto listed
            = [&](uint32_t count) { return counts.noted("listed/" + listSpan(count)) == count; };
        const double fewCommands = counts.noted("commands/" + listSpan(few));
        const double mostCommands = counts.noted("commands/" + listSpan(most));
        const double fewList = counts.total(listSpan(few)), mostList = counts.total(listSpan(most));
        const double commandGrowth = fewCommands > 0 ? mostCommands / fewCommands : 0.0;
        const double listGrowth = fewList > 0 ? mostList / fewList : 0.0;
        const double listRatio = commandGrowth > 0 ? listGrowth / commandGrowth : 0.0;
        std::printf("listing %s (callgrind, the library's and the simulator's instructions together): "
                    "%.0f and %.0f commands, %.0f and %.0f instructions a command; the instructions grow "
                    "%.2f x as the commands (bound %.1f)\n",
                    range.c_str(), fewCommands, mostCommands, fewCommands > 0 ? fewList / fewCommands : 0.0,
                    mostCommands > 0 ? mostList / mostCommands : 0.0, listRatio, kListGrowthLimit);
        Instructions::printInstructionTarget(
            "listing " + range + ", instructions grow <= 1.0 x as the commands", counts,
            listed(few) && listed(most) ? listRatio : 0.0, kListGrowthLimit);
        const auto perInstrument = [&](uint32_t count) {
            return counts.noted("read/" + useSpan(count)) == count ? counts.total(useSpan(count)) / count
                                                                   : 0.0;
        };
        const double fewUse = perInstrument(few), mostUse = perInstrument(most);
        const double useRatio = fewUse > 0 ? mostUse / fewUse : 0.0;
        std::printf("open, start and read (callgrind, as above): %.0f instructions per instrument at %u, "
                    "%.0f at %u, %.2f x (bound %.1f)\n",
                    fewUse, few, mostUse, most, useRatio, kLinearLimit);
        Instructions::printInstructionTarget("open, start and read, instructions per instrument at "
                                                 + std::to_string(most) + " <= 1.5 x at "
                                                 + std::to_string(few),
                                             counts, useRatio, kLinearLimit);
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
    if (Instructions::inCountingRun()) {
        countingRun();
        return 0;
    }
    return runWithReporter<ManyInstrumentsReporter>(argc, argv, registerBenchmarks);
}
