// The simulated instrument library (see simmodel.h). One mutex guards the whole
// model; every exported function logs itself, leaves a status like the library
// does, and takes any argument without crashing.
#include "simmodel.h"

#include "libmorvakhw.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <random>
#include <thread>

namespace quibrel_sim {

namespace {

using Clock = std::chrono::steady_clock;
// The one trigger input id that the model resolves to an input index, and only for an instrument
// that has the generator trigger.
constexpr uint32_t kGeneratorNewPeriod = 0x200002;

// Settings and measurement of one open oscilloscope, put back to these defaults at the first open.
// A measurement is waiting while `measuring` is set and readyAt lies ahead, ready once readyAt has
// passed, and stuck while `lost` is set. Reading the data does not clear `measuring`.
struct ScopeState {
    bool enabled[2] = {true, true};
    bool autoRanging[2] = {true, true};
    bool channelTrigger[2] = {true, false};
    // Positions in the instrument's `ranges`, not volts. measure() clips each channel to plus and
    // minus the range found there.
    std::size_t rangeIndex[2] = {0, 0};
    uint64_t recordLength = 5000;
    double preSampleRatio = 0.5;
    double timeout = 0.1;
    double sampleRate = 1e6;
    bool generatorTriggerEnabled = false;
    bool measuring = false; // started, result still to come
    bool lost = false;      // the started measurement never completes
    bool haveData = false;
    // Has a meaning only for a started measurement that is not lost. A lost start leaves the
    // earlier time here, so `lost` has to be tested before this is compared with the clock.
    Clock::time_point readyAt {};
    // Ties a queued event to the start that caused it: raiseDueEvents() drops an event whose
    // number is no longer the current one.
    uint64_t measurement = 0; // counts the starts
    std::vector<float> data[2];
    // The host's object event callback of the open oscilloscope.
    morvak_hw_event_callback callback = nullptr;
    void* callbackData = nullptr;
};

// What the generator puts out. measure() sees a signal only when `running` and `outputOn` are both
// set and signalType is 0; the other fields then shape it.
struct GeneratorState {
    // The position of the type's single bit, not the library's bit mask: type 4 is kept as 2 and
    // handed back as 1 << 2.
    uint32_t signalType = 0;
    double symmetry = 0.5;
    double frequency = 1000.0;
    double amplitude = 1.0;
    double offset = 0.0;
    bool outputOn = false;
    bool running = false;
};

// One listed instrument with everything that is open on it. Item, oscilloscope and generator each
// have one handle and a count of how often it was given out; the handle goes when its count
// returns to 0. `inst` is the entry's own copy, whose timeouts and failedReads are used up as the
// run goes on.
struct Entry {
    Instrument inst;
    uint32_t itemHandle = 0;
    int itemRefs = 0;
    uint32_t scopeHandle = 0;
    int scopeOpens = 0;
    uint32_t genHandle = 0;
    int genOpens = 0;
    ScopeState scope;
    GeneratorState gen;
    std::mt19937 rng;
};

enum class Kind { Item, Scope, Generator };
// What a number given to the host stands for. The shared pointer keeps the entry alive for as long
// as a handle exists, even after the instrument has left the device list.
struct Handle {
    Kind kind;
    std::shared_ptr<Entry> entry;
};

// The oscilloscope events a host hears through its callback: a started measurement's data ready
// when it is due (raised by a thread of the simulated library, as the library's own event thread
// does), the removal when the model pulls the instrument out. A callback runs with no lock of the
// model held, one at a time; clearing or replacing it waits for one that runs.
struct Events {
    // A queued event names its oscilloscope by handle instead of pointer, so one that was closed
    // in the meantime is simply not found.
    struct Due {
        uint32_t scope;
        uint64_t measurement;
    };
    std::mutex running; // held while a callback runs
    // Waited on with State::m; notified when an event is queued and when the thread has to end.
    std::condition_variable wake;
    std::multimap<Clock::time_point, Due> due; // under State::m
    bool quit = false;                         // under State::m
    std::thread thread;
};

// The whole model. `world` is what the tests say is plugged in, `list` is what the library found
// at its last refresh, and `handles` maps the host's numbers to entries. Apart from
// events.running, which guards the callbacks, everything here is used under `m`.
struct State {
    std::mutex m;
    std::vector<Instrument> world;
    std::vector<std::shared_ptr<Entry>> list;
    std::map<uint32_t, Handle> handles;
    uint32_t nextHandle = 1;
    int initCount = 0;
    std::vector<std::string> log;
    Events events;

    // `quit` is set under the mutex so that the event thread cannot miss it between its test and
    // its wait. The join must come before the members go: the thread uses them, and destroying a
    // std::thread that is still joinable ends the program.
    ~State()
    {
        {
            std::lock_guard lock(m);
            events.quit = true;
        }
        events.wake.notify_all();
        if (events.thread.joinable())
            events.thread.join();
    }
};

// Built at the first call, so the model is there even for a caller that runs during static
// initialisation.
State& S()
{
    static State s;
    return s;
}

// Set on the thread that runs a callback, for the length of that call. It lets a callback replace
// itself: waiting for Events::running there would be waiting for its own thread.
thread_local bool tlsInCallback = false;

// Calls the callback of an entry's oscilloscope with `event`; `lock` holds the model's mutex and is
// let go of during the call.
void raise(State& s, std::unique_lock<std::mutex>& lock, Entry& e, uint32_t event)
{
    if (!e.scope.callback)
        return;
    // Events::running is taken before the model's mutex, so that mutex must be let go of first.
    // Keeping it would deadlock with a thread that holds `running` and wants the model.
    lock.unlock();
    {
        std::lock_guard running(s.events.running);
        std::unique_lock again(s.m);
        // Read again now that `running` is held: while no lock was held, the host may have cleared
        // or replaced the callback, and the old one must not be called any more.
        const morvak_hw_event_callback callback = e.scope.callback;
        void* data = e.scope.callbackData;
        again.unlock();
        if (callback) {
            tlsInCallback = true;
            callback(data, event, 0);
            tlsInCallback = false;
        }
    }
    lock.lock();
}

void raiseDueEvents()
{
    State& s = S();
    std::unique_lock lock(s.m);
    while (!s.events.quit) {
        // Each wait is followed by a fresh look at the queue, because a wake-up may mean an
        // earlier event, a cleared queue, the end of the program or nothing at all.
        if (s.events.due.empty()) {
            s.events.wake.wait(lock);
            continue;
        }
        // The multimap is sorted by time, so its first element is the next one due; events due at
        // the same moment can stand side by side.
        const auto next = s.events.due.begin();
        if (Clock::now() < next->first) {
            s.events.wake.wait_until(lock, next->first);
            continue;
        }
        const Events::Due due = next->second;
        // Taken off the queue before the callback runs, since raise() lets go of the mutex and the
        // queue may change meanwhile. `due` is a copy for the same reason.
        s.events.due.erase(next);
        auto it = s.handles.find(due.scope);
        if (it == s.handles.end() || it->second.kind != Kind::Scope)
            continue;
        // An owning copy: the host may close the last handle while raise() has the mutex released,
        // and the entry has to outlive that call.
        const std::shared_ptr<Entry> e = it->second.entry;
        // Drops events that have been overtaken. If measurement 1 is stopped and measurement 2
        // started before the first was due, the entry for 1 meets a counter of 2 and is ignored;
        // after a stop alone, `measuring` is false.
        if (e->scope.measurement == due.measurement && e->scope.measuring && !e->scope.lost
            && !e->inst.removed)
            raise(s, lock, *e, MORVAK_HW_EVENT_DATA_READY);
    }
}

// A started measurement's data ready is raised when it is due (under the model's lock).
void scheduleDataReady(State& s, uint32_t scope, const ScopeState& sc)
{
    // Without a callback at the time of the start nothing is queued, and one set later hears
    // nothing of this measurement. The host can still poll for the data.
    if (!sc.callback)
        return;
    // The thread is started by the first measurement that has somebody to tell, and serves all
    // oscilloscopes from then on.
    if (!s.events.thread.joinable())
        s.events.thread = std::thread(raiseDueEvents);
    s.events.due.emplace(sc.readyAt, Events::Due {scope, sc.measurement});
    s.events.wake.notify_all();
}

// One status per thread, so calls made on one thread do not disturb what another reads back.
thread_local morvak_hw_status tlsStatus = MORVAK_HW_STATUS_SUCCESS;
// Owns the text behind the pointer that morvak_hw_get_last_status_str() returns; it stays valid
// until the same thread asks again.
thread_local std::string tlsStatusText;

void setStatus(morvak_hw_status s)
{
    tlsStatus = s;
}

const char* statusName(morvak_hw_status s)
{
    switch (s) {
    case MORVAK_HW_STATUS_VALUE_MODIFIED:
        return "VALUE_MODIFIED";
    case MORVAK_HW_STATUS_VALUE_CLIPPED:
        return "VALUE_CLIPPED";
    case MORVAK_HW_STATUS_SUCCESS:
        return "SUCCESS";
    case MORVAK_HW_STATUS_UNSUCCESSFUL:
        return "UNSUCCESSFUL";
    case MORVAK_HW_STATUS_NOT_SUPPORTED:
        return "NOT_SUPPORTED";
    case MORVAK_HW_STATUS_INVALID_HANDLE:
        return "INVALID_HANDLE";
    case MORVAK_HW_STATUS_INVALID_VALUE:
        return "INVALID_VALUE";
    case MORVAK_HW_STATUS_INVALID_CHANNEL:
        return "INVALID_CHANNEL";
    case MORVAK_HW_STATUS_INVALID_DEVICE_TYPE:
        return "INVALID_DEVICE_TYPE";
    case MORVAK_HW_STATUS_INVALID_DEVICE_INDEX:
        return "INVALID_DEVICE_INDEX";
    case MORVAK_HW_STATUS_INVALID_INPUT:
        return "INVALID_INPUT";
    case MORVAK_HW_STATUS_INITIALIZATION_FAILED:
        return "INITIALIZATION_FAILED";
    case MORVAK_HW_STATUS_LIBRARY_NOT_INITIALIZED:
        return "LIBRARY_NOT_INITIALIZED";
    case MORVAK_HW_STATUS_MEASUREMENT_RUNNING:
        return "MEASUREMENT_RUNNING";
    default:
        return "";
    }
}

std::string arg(double v)
{
    return fmt::format("{}", v);
}
// For a bool this plain overload wins over the integer template, which would accept bool as well.
// A flag passed on as uint8_t is therefore logged as a number, one turned into bool first as true
// or false.
std::string arg(bool v)
{
    return v ? "true" : "false";
}
// Logs only whether a pointer was given. Addresses differ from run to run and would make logs
// impossible to compare.
std::string arg(const void* p)
{
    return p ? "buf" : "null";
}
template <class T>
requires std::is_integral_v<T> std::string arg(T v)
{
    return fmt::format("{}", v);
}

template <class... A>
void logCall(State& s, const char* name, const A&... a)
{
    // Builds one line such as name(3,1,0.5). The fold runs from left to right and `first` holds
    // back the comma before the first argument; without arguments the result is name().
    std::string line = name;
    line += '(';
    bool first = true;
    ((line += (first ? "" : ","), line += arg(a), first = false), ...);
    line += ')';
    s.log.push_back(std::move(line));
}

// Runs one exported call under the model's lock, logged.
template <class R, class F, class... A>
R call(const char* name, R failure, F&& body, const A&... args)
{
    State& s = S();
    std::lock_guard lock(s.m);
    logCall(s, name, args...);
    // Success is the starting point of each call, so a body sets a status only when there is
    // something else to report.
    setStatus(MORVAK_HW_STATUS_SUCCESS);
    // Tested after the logging: a call made before the library is initialised leaves its line in
    // the log but gets the failure value, and the body does not run.
    if (s.initCount <= 0) {
        setStatus(MORVAK_HW_STATUS_LIBRARY_NOT_INITIALIZED);
        return failure;
    }
    return body(s);
}

// Demands the right kind as well as a known number, so a generator's handle is refused where an
// oscilloscope's is needed. The plain pointer is borrowed from the handle table and holds only
// while the model's lock does.
Entry* lookup(State& s, uint32_t h, Kind kind)
{
    auto it = s.handles.find(h);
    if (it == s.handles.end() || it->second.kind != kind) {
        setStatus(MORVAK_HW_STATUS_INVALID_HANDLE);
        return nullptr;
    }
    return it->second.entry.get();
}

// An opened oscilloscope or generator: the device functions take either.
Entry* lookupDevice(State& s, uint32_t h)
{
    auto it = s.handles.find(h);
    if (it == s.handles.end() || it->second.kind == Kind::Item) {
        setStatus(MORVAK_HW_STATUS_INVALID_HANDLE);
        return nullptr;
    }
    return it->second.entry.get();
}

// Sets the status itself when it returns true. Callers test the handle first, so with both wrong
// the status stays INVALID_HANDLE.
bool badChannel(uint16_t ch)
{
    if (ch < 2)
        return false;
    setStatus(MORVAK_HW_STATUS_INVALID_CHANNEL);
    return true;
}

// Returns the full length without the terminator, whatever fits, so a null buffer asks for the
// size. "QJ2 (simulated)" into 4 bytes leaves "QJ2" and returns 15. An empty text counts as a
// property the device lacks, and the buffer is left alone.
uint32_t copyText(const std::string& text, char* buffer, uint32_t length)
{
    if (text.empty()) {
        setStatus(MORVAK_HW_STATUS_NOT_SUPPORTED);
        return 0;
    }
    if (buffer && length) {
        std::strncpy(buffer, text.c_str(), length);
        // strncpy writes no terminator when the text fills the buffer, so the last byte is set by
        // hand.
        buffer[length - 1] = 0;
    }
    return static_cast<uint32_t>(text.size());
}

// Clipping outranks modification. The tolerance is relative above 1 and absolute below, so asking
// for 1e6 allows a rounding error of 1e-6; within it the status stays as the call set it.
void setValueStatus(double asked, double got, bool clipped)
{
    if (clipped)
        setStatus(MORVAK_HW_STATUS_VALUE_CLIPPED);
    else if (std::abs(asked - got) > 1e-12 * std::max(1.0, std::abs(asked)))
        setStatus(MORVAK_HW_STATUS_VALUE_MODIFIED);
}

double snapFrequency(const Instrument& in, double hz, bool& clipped)
{
    clipped = hz < in.frequencyMin || hz > in.frequencyMax;
    double f = std::clamp(hz, in.frequencyMin, in.frequencyMax);
    if (in.frequencyStep > 0)
        f = std::max(in.frequencyMin, std::round(f / in.frequencyStep) * in.frequencyStep);
    return f;
}

// Computes both channels' whole record at once from the settings of this moment. Channel 1 gets
// the generator's signal, channel 2 the same signal after the network's gain and phase, each with
// its noise and cut to its range.
void measure(Entry& e)
{
    ScopeState& sc = e.scope;
    const Instrument& in = e.inst;
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(sc.recordLength, in.maxRecordLength));
    const GeneratorState& g = e.gen;
    const bool signal = g.running && g.outputOn && g.signalType == 0;
    // Phase step per sample in radians. 1000 Hz sampled at 1 MHz gives 2 pi / 1000, so a period
    // takes 1000 samples and a record of 5000 holds five.
    const double w = 2.0 * std::numbers::pi * g.frequency / sc.sampleRate;
    // Triggered on the generator's new period, the record starts at phase 0.
    std::uniform_real_distribution<double> phaseDist(0.0, 2.0 * std::numbers::pi);
    const double phi0 = sc.generatorTriggerEnabled ? 0.0 : phaseDist(e.rng);
    const double a = signal ? g.amplitude : 0.0;
    const double m1 = in.dut.magnitude(g.frequency), p1 = in.dut.phase(g.frequency);
    // The source's third harmonic passes the network at three times the frequency, so it needs the
    // gain and phase found there, not those of the fundamental.
    const double m3 = in.dut.magnitude(3 * g.frequency), p3 = in.dut.phase(3 * g.frequency);
    const double dc = in.dut.dcGain();
    // A normal distribution requires a positive deviation, hence the 1.0 when there is no noise;
    // the test in the loop keeps it from being drawn from in that case.
    std::normal_distribution<double> noise(0.0, in.noiseVolts > 0 ? in.noiseVolts : 1.0);
    std::normal_distribution<double> unitNoise(0.0, 1.0);
    for (int c = 0; c < 2; ++c)
        sc.data[c].assign(n, 0.0f);
    const double r1 = in.ranges.empty() ? 1.0 : in.ranges[sc.rangeIndex[0]];
    const double r2 = in.ranges.empty() ? 1.0 : in.ranges[sc.rangeIndex[1]];
    const double off = signal ? g.offset : 0.0;
    // The phase t = w i + phi0 turns by a fixed step: (cos t, sin t) follows by one rotation per
    // sample, taken again from sin and cos now and then so that rounding cannot pile up, and the
    // shifted and third-harmonic terms follow from it by identities. A harmonic of zero weight
    // costs nothing.
    const double cosP1 = std::cos(p1), sinP1 = std::sin(p1);
    const double cosP3 = std::cos(p3), sinP3 = std::sin(p3);
    // For the distortion that the network adds itself: it belongs to the already shifted sine, so
    // its phase is three times p1 and not p3.
    const double cos3P1 = std::cos(3 * p1), sin3P1 = std::sin(3 * p1);
    const double cosW = std::cos(w), sinW = std::sin(w);
    const bool harmonics = in.distortion != 0.0 || in.dut.distortion != 0.0;
    // With a record of 5000 samples, the exact sine and cosine are taken at samples 0 and 4096 and
    // the rotation fills in the rest.
    constexpr std::size_t kResync = 4096;
    double c = 0.0, sn = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        if (i % kResync == 0) {
            const double t = w * static_cast<double>(i) + phi0;
            c = std::cos(t);
            sn = std::sin(t);
        } else {
            // The new cosine waits in `next` because the sine's line still needs the old one;
            // storing it at once would distort the rotation.
            const double next = c * cosW - sn * sinW;
            sn = sn * cosW + c * sinW;
            c = next;
        }
        double x = off + a * sn;
        // sin(t + p1) written out as sin t cos p1 + cos t sin p1. The offset passes with the
        // network's gain at zero frequency instead of m1.
        double y = off * dc + a * m1 * (sn * cosP1 + c * sinP1);
        if (harmonics) {
            // Triple-angle identities. At a quarter period sn is 1 and c is 0, which gives sin3 =
            // 3 - 4 = -1 and cos3 = 0, as expected at 270 degrees.
            const double sin3 = sn * (3.0 - 4.0 * sn * sn);
            const double cos3 = c * (4.0 * c * c - 3.0);
            x += a * in.distortion * sin3;
            y += a * in.distortion * m3 * (sin3 * cosP3 + cos3 * sinP3);
            // The network's own distortion at its output.
            y += a * m1 * in.dut.distortion * (sin3 * cos3P1 + cos3 * sin3P1);
        }
        // The network's noise at its output.
        if (in.dut.noiseVolts > 0)
            y += in.dut.noiseVolts * unitNoise(e.rng);
        if (in.noiseVolts > 0) {
            x += noise(e.rng);
            y += noise(e.rng);
        }
        // A signal beyond the range comes out flat at its limit, which is how a range chosen too
        // small shows in the data.
        sc.data[0][i] = static_cast<float>(std::clamp(x, -r1, r1));
        sc.data[1][i] = static_cast<float>(std::clamp(y, -r2, r2));
    }
}

// Builds the list anew from `world`. An instrument marked removed is left out, but handles already
// open on it keep their entry.
void refreshList(State& s)
{
    std::vector<std::shared_ptr<Entry>> next;
    for (const Instrument& in : s.world) {
        if (in.removed)
            continue;
        // Matched by serial number, so an instrument that is still there keeps its entry with its
        // open handles and settings, and only its description is renewed. That also refills the
        // timeouts and failed reads from `world`.
        auto it = std::find_if(s.list.begin(), s.list.end(),
                               [&](const auto& e) { return e->inst.serial == in.serial; });
        if (it != s.list.end()) {
            (*it)->inst = in;
            next.push_back(*it);
        } else {
            auto e = std::make_shared<Entry>();
            e->inst = in;
            // Seeding with the serial number makes noise and start phases repeat from run to run
            // for the same calls.
            e->rng.seed(in.serial);
            next.push_back(std::move(e));
        }
    }
    s.list = std::move(next);
}

uint32_t newHandle(State& s, Kind kind, const std::shared_ptr<Entry>& e)
{
    // Counting starts at 1, because 0 is what the open functions return on failure. A closed
    // handle's number is not given out again before a Reset.
    const uint32_t h = s.nextHandle++;
    s.handles.emplace(h, Handle {kind, e});
    return h;
}

// Gives the owning pointer that newHandle() needs, where lookup() gives only a borrowed one.
std::shared_ptr<Entry> entryOf(State& s, uint32_t h)
{
    auto it = s.handles.find(h);
    return it == s.handles.end() ? nullptr : it->second.entry;
}

} // namespace

void SetInstruments(const std::vector<Instrument>& instruments)
{
    std::lock_guard lock(S().m);
    // Changes only what is plugged in. The host sees it after the next refresh, by the first init
    // or a device list update.
    S().world = instruments;
}

void AddInstrument(const Instrument& instrument)
{
    std::lock_guard lock(S().m);
    S().world.push_back(instrument);
}

// Changes the instrument in `world` and in the current list, so open handles see it at once
// without a refresh.
void ChangeInstrument(uint32_t serial, const Instrument& instrument)
{
    State& s = S();
    std::unique_lock lock(s.m);
    for (Instrument& in : s.world)
        if (in.serial == serial)
            in = instrument;
    // A copy, because raise() releases the lock during the callback and the list may be rebuilt
    // meanwhile; the copied pointers also keep the entries alive.
    const std::vector<std::shared_ptr<Entry>> list = s.list;
    for (const auto& e : list)
        if (e->inst.serial == serial) {
            // Worked out before the new description overwrites the old: only the step from present
            // to removed raises the event, so a repeated removal stays silent.
            const bool pulledOut = instrument.removed && !e->inst.removed;
            e->inst = instrument;
            if (pulledOut)
                raise(s, lock, *e, MORVAK_HW_EVENT_OBJECT_REMOVED);
        }
}

void Reset()
{
    State& s = S();
    std::lock_guard lock(s.m);
    s.events.due.clear();
    s.world.clear();
    s.list.clear();
    s.handles.clear();
    s.nextHandle = 1;
    s.initCount = 0;
    s.log.clear();
}

std::vector<std::string> CallLog()
{
    std::lock_guard lock(S().m);
    return S().log;
}

void ClearCallLog()
{
    std::lock_guard lock(S().m);
    S().log.clear();
}

std::vector<std::string> CallNames()
{
    std::vector<std::string> names;
    // Cuts each line at its first parenthesis, leaving the bare function name. CallLog() returns a
    // copy, so no lock is held here.
    for (const std::string& line : CallLog())
        names.push_back(line.substr(0, line.find('(')));
    return names;
}

int InitCount()
{
    std::lock_guard lock(S().m);
    return S().initCount;
}

} // namespace quibrel_sim

using namespace quibrel_sim;

extern "C" {

// ---- library

void morvak_hw_init(void)
{
    // Does not go through call(), which would refuse it while the count is still 0. Inits are
    // counted, and only the first one scans for instruments.
    State& s = S();
    std::lock_guard lock(s.m);
    logCall(s, "morvak_hw_init");
    if (s.initCount++ == 0)
        refreshList(s);
}

void morvak_hw_fini(void)
{
    State& s = S();
    std::lock_guard lock(s.m);
    logCall(s, "morvak_hw_fini");
    // Only the fini that matches the first init drops the handles and entries, so a later init
    // starts with fresh ones. One too many is logged but does not push the count below 0.
    if (s.initCount > 0 && --s.initCount == 0) {
        s.handles.clear();
        s.list.clear();
    }
}

const morvak_hw_version* morvak_hw_get_version(void)
{
    static const morvak_hw_version version {1, 0, 0, 7, "-sim"};
    State& s = S();
    std::lock_guard lock(s.m);
    logCall(s, "morvak_hw_get_version");
    return &version;
}

morvak_hw_status morvak_hw_get_last_status(void)
{
    // Neither logs nor uses call(), which would replace the very status being asked for with
    // SUCCESS.
    return tlsStatus;
}

const char* morvak_hw_get_last_status_str(void)
{
    tlsStatusText = statusName(tlsStatus);
    return tlsStatusText.c_str();
}

bool morvak_hw_network_set_auto_detect_enabled(uint8_t byte)
{
    const bool value = byte != 0;
    return call(
        "morvak_hw_network_set_auto_detect_enabled", false, [&](State&) { return value; }, value);
}

// ---- device list

void morvak_hw_devicelist_update(void)
{
    call("morvak_hw_devicelist_update", 0, [](State& s) {
        refreshList(s);
        return 0;
    });
}

uint32_t morvak_hw_devicelist_get_count(void)
{
    return call("morvak_hw_devicelist_get_count", 0u,
                [](State& s) { return static_cast<uint32_t>(s.list.size()); });
}

uint32_t morvak_hw_devicelist_get_item_by_index(uint32_t index)
{
    return call(
        "morvak_hw_devicelist_get_item_by_index", 0u,
        [&](State& s) -> uint32_t {
            if (index >= s.list.size()) {
                setStatus(MORVAK_HW_STATUS_INVALID_DEVICE_INDEX);
                return 0;
            }
            auto& e = s.list[index];
            // Asking again for an open item returns the same handle and raises its count, so each
            // successful get needs its own close.
            if (e->itemRefs++ == 0)
                e->itemHandle = newHandle(s, Kind::Item, e);
            return e->itemHandle;
        },
        index);
}

uint32_t morvak_hw_devicelistitem_get_product_id(uint32_t handle)
{
    return call(
        "morvak_hw_devicelistitem_get_product_id", 0u,
        [&](State& s) -> uint32_t {
            Entry* e = lookup(s, handle, Kind::Item);
            return e ? e->inst.productId : 0;
        },
        handle);
}

uint32_t morvak_hw_devicelistitem_get_serial_number(uint32_t handle)
{
    return call(
        "morvak_hw_devicelistitem_get_serial_number", 0u,
        [&](State& s) -> uint32_t {
            Entry* e = lookup(s, handle, Kind::Item);
            return e ? e->inst.serial : 0;
        },
        handle);
}

uint32_t morvak_hw_devicelistitem_get_name(uint32_t handle, char* buffer, uint32_t length)
{
    return call(
        "morvak_hw_devicelistitem_get_name", 0u,
        [&](State& s) -> uint32_t {
            Entry* e = lookup(s, handle, Kind::Item);
            return e ? copyText(e->inst.name, buffer, length) : 0;
        },
        handle, static_cast<const void*>(buffer), length);
}

bool morvak_hw_devicelistitem_can_open(uint32_t handle, uint32_t device_type)
{
    return call(
        "morvak_hw_devicelistitem_can_open", false,
        [&](State& s) {
            Entry* e = lookup(s, handle, Kind::Item);
            if (!e)
                return false;
            // True only while that part is not open yet. The flags that make an open fail are not
            // looked at, so a test can have an instrument that promises to open and then does not.
            if (device_type == MORVAK_HW_DEVICETYPE_OSCILLOSCOPE)
                return e->inst.hasOscilloscope && e->scopeOpens == 0;
            if (device_type == MORVAK_HW_DEVICETYPE_GENERATOR)
                return e->inst.hasGenerator && e->genOpens == 0;
            setStatus(MORVAK_HW_STATUS_INVALID_DEVICE_TYPE);
            return false;
        },
        handle, device_type);
}

uint32_t morvak_hw_devicelistitem_open_oscilloscope(uint32_t handle)
{
    return call(
        "morvak_hw_devicelistitem_open_oscilloscope", 0u,
        [&](State& s) -> uint32_t {
            Entry* e = lookup(s, handle, Kind::Item);
            if (!e)
                return 0;
            if (!e->inst.hasOscilloscope || e->inst.oscilloscopeOpenFails) {
                setStatus(MORVAK_HW_STATUS_INITIALIZATION_FAILED);
                return 0;
            }
            // Only the first open resets the settings and makes a handle. Another open shares
            // both, and the handle lives until each open has been closed.
            if (e->scopeOpens++ == 0) {
                e->scope = ScopeState {};
                e->scopeHandle = newHandle(s, Kind::Scope, entryOf(s, handle));
            }
            return e->scopeHandle;
        },
        handle);
}

uint32_t morvak_hw_devicelistitem_open_generator(uint32_t handle)
{
    return call(
        "morvak_hw_devicelistitem_open_generator", 0u,
        [&](State& s) -> uint32_t {
            Entry* e = lookup(s, handle, Kind::Item);
            if (!e)
                return 0;
            if (!e->inst.hasGenerator || e->inst.generatorOpenFails) {
                setStatus(MORVAK_HW_STATUS_INITIALIZATION_FAILED);
                return 0;
            }
            if (e->genOpens++ == 0) {
                e->gen = GeneratorState {};
                e->genHandle = newHandle(s, Kind::Generator, entryOf(s, handle));
            }
            return e->genHandle;
        },
        handle);
}

bool morvak_hw_devicelistitem_has_server(uint32_t handle)
{
    return call(
        "morvak_hw_devicelistitem_has_server", false,
        [&](State& s) {
            Entry* e = lookup(s, handle, Kind::Item);
            return e && !e->inst.serverAddress.empty();
        },
        handle);
}

uint32_t morvak_hw_devicelistitem_get_ip_address(uint32_t handle, char* buffer, uint32_t length)
{
    return call(
        "morvak_hw_devicelistitem_get_ip_address", 0u,
        [&](State& s) -> uint32_t {
            Entry* e = lookup(s, handle, Kind::Item);
            return e ? copyText(e->inst.serverAddress, buffer, length) : 0;
        },
        handle, static_cast<const void*>(buffer), length);
}

uint16_t morvak_hw_devicelistitem_get_ip_port(uint32_t handle)
{
    return call(
        "morvak_hw_devicelistitem_get_ip_port", uint16_t {0},
        [&](State& s) -> uint16_t {
            Entry* e = lookup(s, handle, Kind::Item);
            if (e && e->inst.serverAddress.empty())
                setStatus(MORVAK_HW_STATUS_NOT_SUPPORTED);
            return e ? e->inst.serverPort : 0;
        },
        handle);
}

void morvak_hw_object_close(uint32_t handle)
{
    call(
        "morvak_hw_object_close", 0,
        [&](State& s) {
            auto it = s.handles.find(handle);
            if (it == s.handles.end()) {
                setStatus(MORVAK_HW_STATUS_INVALID_HANDLE);
                return 0;
            }
            Entry& e = *it->second.entry;
            // Picks the count that belongs to the kind of handle, so closing the item leaves an
            // oscilloscope or generator opened through it untouched.
            int* count = it->second.kind == Kind::Item ? &e.itemRefs
                : it->second.kind == Kind::Scope       ? &e.scopeOpens
                                                       : &e.genOpens;
            // A handle opened twice survives the first close, when the count goes from 2 to 1, and
            // is erased by the second.
            if (--*count <= 0) {
                *count = 0;
                // Done before the erase, which may destroy the entry. An event already on its way
                // then finds no callback in raise() and is dropped.
                if (it->second.kind == Kind::Scope)
                    e.scope.callback = nullptr;
                s.handles.erase(it);
            }
            return 0;
        },
        handle);
}

void morvak_hw_object_set_event_callback(uint32_t handle, morvak_hw_event_callback callback, void* data)
{
    call(
        "morvak_hw_object_set_event_callback", 0,
        [&](State& s) {
            if (!lookupDevice(s, handle))
                return 0;
            // Only the oscilloscope raises events here; a generator keeps none.
            if (Entry* e = lookup(s, handle, Kind::Scope)) {
                e->scope.callback = callback;
                e->scope.callbackData = data;
            }
            // For a generator the lookup above has just set INVALID_HANDLE, though the handle is a
            // good one; this puts the status right again.
            setStatus(MORVAK_HW_STATUS_SUCCESS);
            return 0;
        },
        handle, callback != nullptr, data);
    // Returns once no call of the old callback is running (at once from inside one).
    if (!tlsInCallback)
        std::lock_guard running(S().events.running);
}

bool morvak_hw_object_is_removed(uint32_t handle)
{
    return call(
        "morvak_hw_object_is_removed", false,
        [&](State& s) {
            auto it = s.handles.find(handle);
            if (it == s.handles.end()) {
                setStatus(MORVAK_HW_STATUS_INVALID_HANDLE);
                return false;
            }
            return it->second.entry->inst.removed;
        },
        handle);
}

uint64_t morvak_hw_object_get_interfaces(uint32_t handle)
{
    return call(
        "morvak_hw_object_get_interfaces", uint64_t {0},
        [&](State& s) -> uint64_t {
            auto it = s.handles.find(handle);
            if (it == s.handles.end()) {
                setStatus(MORVAK_HW_STATUS_INVALID_HANDLE);
                return 0;
            }
            switch (it->second.kind) {
            case Kind::Scope:
                return MORVAK_HW_INTERFACE_DEVICE | MORVAK_HW_INTERFACE_OSCILLOSCOPE;
            case Kind::Generator:
                return MORVAK_HW_INTERFACE_DEVICE | MORVAK_HW_INTERFACE_GENERATOR;
            case Kind::Item:
                break;
            }
            // An item is a known handle that offers no device interface, so it gives 0 with the
            // status still SUCCESS, unlike an unknown handle.
            return 0;
        },
        handle);
}

// ---- devices

uint32_t morvak_hw_device_get_serial_number(uint32_t handle)
{
    return call(
        "morvak_hw_device_get_serial_number", 0u,
        [&](State& s) -> uint32_t {
            Entry* e = lookupDevice(s, handle);
            return e ? e->inst.serial : 0;
        },
        handle);
}

uint32_t morvak_hw_device_get_name(uint32_t handle, char* buffer, uint32_t length)
{
    return call(
        "morvak_hw_device_get_name", 0u,
        [&](State& s) -> uint32_t {
            Entry* e = lookupDevice(s, handle);
            return e ? copyText(e->inst.name, buffer, length) : 0;
        },
        handle, static_cast<const void*>(buffer), length);
}

uint16_t morvak_hw_device_trigger_get_input_index_by_id(uint32_t handle, uint32_t id)
{
    constexpr uint16_t none = MORVAK_HW_TRIGGERIO_INDEX_INVALID;
    return call(
        "morvak_hw_device_trigger_get_input_index_by_id", none,
        [&](State& s) -> uint16_t {
            Entry* e = lookupDevice(s, handle);
            if (!e)
                return none;
            // Id 0 is refused as invalid. Any other id the instrument lacks merely gives the
            // invalid index, with the status left at SUCCESS.
            if (id == 0) {
                setStatus(MORVAK_HW_STATUS_INVALID_VALUE);
                return none;
            }
            return id == kGeneratorNewPeriod && e->inst.hasGeneratorTrigger ? 0 : none;
        },
        handle, id);
}

bool morvak_hw_device_trigger_input_set_enabled(uint32_t handle, uint16_t input, uint8_t value)
{
    return call(
        "morvak_hw_device_trigger_input_set_enabled", false,
        [&](State& s) {
            Entry* e = lookupDevice(s, handle);
            if (!e)
                return false;
            if (input != 0 || !e->inst.hasGeneratorTrigger) {
                setStatus(MORVAK_HW_STATUS_INVALID_INPUT);
                return false;
            }
            // The setting belongs to the oscilloscope, whichever device handle was used. As the
            // first open of the oscilloscope resets its state, it has to be made after that open.
            e->scope.generatorTriggerEnabled = value != 0;
            return e->scope.generatorTriggerEnabled;
        },
        handle, input, value);
}

// ---- oscilloscope channels

bool morvak_hw_oscilloscope_channel_set_enabled(uint32_t handle, uint16_t ch, uint8_t value)
{
    return call(
        "morvak_hw_oscilloscope_channel_set_enabled", false,
        [&](State& s) {
            Entry* e = lookup(s, handle, Kind::Scope);
            if (!e || badChannel(ch))
                return false;
            return e->scope.enabled[ch] = value;
        },
        handle, ch, value);
}

bool morvak_hw_oscilloscope_channel_set_auto_ranging(uint32_t handle, uint16_t ch, uint8_t value)
{
    return call(
        "morvak_hw_oscilloscope_channel_set_auto_ranging", false,
        [&](State& s) {
            Entry* e = lookup(s, handle, Kind::Scope);
            if (!e || badChannel(ch))
                return false;
            return e->scope.autoRanging[ch] = value;
        },
        handle, ch, value);
}

uint64_t morvak_hw_oscilloscope_channel_set_coupling(uint32_t handle, uint16_t ch, uint64_t coupling)
{
    return call(
        "morvak_hw_oscilloscope_channel_set_coupling", uint64_t {0},
        [&](State& s) -> uint64_t {
            Entry* e = lookup(s, handle, Kind::Scope);
            if (!e || badChannel(ch))
                return 0;
            if (coupling != 1)
                setStatus(MORVAK_HW_STATUS_INVALID_VALUE);
            return 1; // DC volts is the only coupling modelled
        },
        handle, ch, coupling);
}

uint32_t morvak_hw_oscilloscope_channel_get_ranges(uint32_t handle, uint16_t ch, double* list,
                                                   uint32_t length)
{
    return call(
        "morvak_hw_oscilloscope_channel_get_ranges", 0u,
        [&](State& s) -> uint32_t {
            Entry* e = lookup(s, handle, Kind::Scope);
            if (!e || badChannel(ch))
                return 0;
            const auto& r = e->inst.ranges;
            if (r.empty()) {
                setStatus(MORVAK_HW_STATUS_UNSUCCESSFUL);
                return 0;
            }
            // The return value is the number of ranges there are, not the number copied, so a host
            // can ask with a null list first and then bring a list of that size.
            if (list && length)
                std::copy_n(r.begin(), std::min<std::size_t>(length, r.size()), list);
            return static_cast<uint32_t>(r.size());
        },
        handle, ch, static_cast<const void*>(list), length);
}

double morvak_hw_oscilloscope_channel_get_range(uint32_t handle, uint16_t ch)
{
    return call(
        "morvak_hw_oscilloscope_channel_get_range", 0.0,
        [&](State& s) {
            Entry* e = lookup(s, handle, Kind::Scope);
            if (!e || badChannel(ch) || e->inst.ranges.empty())
                return 0.0;
            return e->inst.ranges[e->scope.rangeIndex[ch]];
        },
        handle, ch);
}

double morvak_hw_oscilloscope_channel_set_range(uint32_t handle, uint16_t ch, double range)
{
    return call(
        "morvak_hw_oscilloscope_channel_set_range", 0.0,
        [&](State& s) {
            Entry* e = lookup(s, handle, Kind::Scope);
            if (!e || badChannel(ch) || e->inst.ranges.empty())
                return 0.0;
            const auto& r = e->inst.ranges;
            std::size_t& idx = e->scope.rangeIndex[ch];
            // Written as a negation so that NaN, for which each comparison is false, is refused
            // too. The range in force is returned unchanged.
            if (!(range > 0) || !std::isfinite(range)) {
                setStatus(MORVAK_HW_STATUS_INVALID_VALUE);
                return r[idx];
            }
            // Takes the first range that is large enough, which relies on the list being in
            // ascending order. With 0.2, 0.4 and 0.8, asking for 0.3 gives 0.4 as modified and
            // asking for 5 gives 0.8 as clipped. The 1e-9 lets a range match itself despite
            // rounding.
            auto it = std::find_if(r.begin(), r.end(), [&](double v) { return v >= range - 1e-9; });
            const bool clipped = it == r.end();
            idx = clipped ? r.size() - 1 : static_cast<std::size_t>(it - r.begin());
            setValueStatus(range, r[idx], clipped);
            return r[idx];
        },
        handle, ch, range);
}

bool morvak_hw_oscilloscope_channel_trigger_set_enabled(uint32_t handle, uint16_t ch, uint8_t value)
{
    return call(
        "morvak_hw_oscilloscope_channel_trigger_set_enabled", false,
        [&](State& s) {
            Entry* e = lookup(s, handle, Kind::Scope);
            if (!e || badChannel(ch))
                return false;
            return e->scope.channelTrigger[ch] = value;
        },
        handle, ch, value);
}

// ---- oscilloscope

uint64_t morvak_hw_oscilloscope_set_record_length(uint32_t handle, uint64_t length)
{
    return call(
        "morvak_hw_oscilloscope_set_record_length", uint64_t {0},
        [&](State& s) -> uint64_t {
            Entry* e = lookup(s, handle, Kind::Scope);
            if (!e)
                return 0;
            if (length == 0) {
                setStatus(MORVAK_HW_STATUS_INVALID_VALUE);
                return e->scope.recordLength;
            }
            if (length > e->inst.maxRecordLength)
                setStatus(MORVAK_HW_STATUS_VALUE_CLIPPED);
            return e->scope.recordLength = std::min(length, e->inst.maxRecordLength);
        },
        handle, length);
}

double morvak_hw_oscilloscope_set_pre_sample_ratio(uint32_t handle, double ratio)
{
    return call(
        "morvak_hw_oscilloscope_set_pre_sample_ratio", 0.0,
        [&](State& s) {
            Entry* e = lookup(s, handle, Kind::Scope);
            if (!e)
                return 0.0;
            if (!(ratio >= 0 && ratio <= 1)) {
                setStatus(MORVAK_HW_STATUS_INVALID_VALUE);
                return e->scope.preSampleRatio;
            }
            return e->scope.preSampleRatio = ratio;
        },
        handle, ratio);
}

double morvak_hw_oscilloscope_trigger_set_timeout(uint32_t handle, double seconds)
{
    return call(
        "morvak_hw_oscilloscope_trigger_set_timeout", 0.0,
        [&](State& s) {
            Entry* e = lookup(s, handle, Kind::Scope);
            if (!e)
                return 0.0;
            // -1 is the one negative value accepted; other negative values and NaN leave the
            // setting as it was.
            if (seconds != -1.0 && !(seconds >= 0)) {
                setStatus(MORVAK_HW_STATUS_INVALID_VALUE);
                return e->scope.timeout;
            }
            return e->scope.timeout = seconds;
        },
        handle, seconds);
}

double morvak_hw_oscilloscope_set_sample_rate(uint32_t handle, double hz)
{
    return call(
        "morvak_hw_oscilloscope_set_sample_rate", 0.0,
        [&](State& s) {
            Entry* e = lookup(s, handle, Kind::Scope);
            if (!e)
                return 0.0;
            if (!(hz > 0) || !std::isfinite(hz)) {
                setStatus(MORVAK_HW_STATUS_INVALID_VALUE);
                return e->scope.sampleRate;
            }
            const double max = e->inst.maxSampleRate;
            // Rates are the maximum divided by a whole number. With a maximum of 100 MHz, asking
            // for 3 MHz gives a divider of 33 and about 3.03 MHz, reported as modified. Asking for
            // more than the maximum holds the divider at 1 and is reported as clipped.
            const double k = std::max(1.0, std::round(max / hz));
            e->scope.sampleRate = max / k;
            setValueStatus(hz, e->scope.sampleRate, hz > max);
            return e->scope.sampleRate;
        },
        handle, hz);
}

double morvak_hw_oscilloscope_get_sample_rate(uint32_t handle)
{
    return call(
        "morvak_hw_oscilloscope_get_sample_rate", 0.0,
        [&](State& s) {
            Entry* e = lookup(s, handle, Kind::Scope);
            return e ? e->scope.sampleRate : 0.0;
        },
        handle);
}

bool morvak_hw_oscilloscope_start(uint32_t handle)
{
    return call(
        "morvak_hw_oscilloscope_start", false,
        [&](State& s) {
            Entry* e = lookup(s, handle, Kind::Scope);
            if (!e)
                return false;
            ScopeState& sc = e->scope;
            // A measurement that never completes stands for a lost trigger or a lost data
            // ready: as in the library, it runs until a stop ends it, and refuses every start
            // meanwhile.
            if (sc.measuring && (sc.lost || Clock::now() < sc.readyAt)) {
                setStatus(MORVAK_HW_STATUS_MEASUREMENT_RUNNING);
                return false;
            }
            sc.measuring = true;
            // Each lost measurement uses up one of the instrument's timeouts: with 2 set, two
            // starts are lost, each needing a stop, and the third completes.
            sc.lost = e->inst.timeouts > 0;
            if (sc.lost) {
                --e->inst.timeouts;
                return true;
            }
            sc.readyAt = Clock::now() + std::chrono::milliseconds(e->inst.acquisitionDelayMs);
            // Raised before the event is queued, so that the event carries the number of this
            // start and not of the one before.
            ++sc.measurement;
            // The record is complete already here; only its release waits for readyAt. Settings
            // changed after the start therefore do not affect it.
            measure(*e);
            scheduleDataReady(s, handle, sc);
            return true;
        },
        handle);
}

bool morvak_hw_oscilloscope_stop(uint32_t handle)
{
    return call(
        "morvak_hw_oscilloscope_stop", false,
        [&](State& s) {
            Entry* e = lookup(s, handle, Kind::Scope);
            if (!e)
                return false;
            ScopeState& sc = e->scope;
            // Only a measurement in progress stops; its data ready, still due, never comes.
            if (!sc.measuring || (!sc.lost && Clock::now() >= sc.readyAt))
                return false;
            sc.measuring = false;
            sc.lost = false;
            return true;
        },
        handle);
}

bool morvak_hw_oscilloscope_is_data_ready(uint32_t handle)
{
    return call(
        "morvak_hw_oscilloscope_is_data_ready", false,
        [&](State& s) {
            Entry* e = lookup(s, handle, Kind::Scope);
            if (!e)
                return false;
            const ScopeState& sc = e->scope;
            // Stays true after the data has been read, until another start or a fresh open, so a
            // host may read the same record more than once.
            return sc.measuring && !sc.lost && !e->inst.removed && Clock::now() >= sc.readyAt;
        },
        handle);
}

bool morvak_hw_oscilloscope_is_running(uint32_t handle)
{
    return call(
        "morvak_hw_oscilloscope_is_running", false,
        [&](State& s) {
            Entry* e = lookup(s, handle, Kind::Scope);
            if (!e)
                return false;
            // A measurement runs from its start to its data ready or a stop; a lost one runs on.
            const ScopeState& sc = e->scope;
            return sc.measuring && !e->inst.removed && (sc.lost || Clock::now() < sc.readyAt);
        },
        handle);
}

uint64_t morvak_hw_oscilloscope_get_data_2ch(uint32_t handle, float* ch1, float* ch2, uint64_t start,
                                             uint64_t length)
{
    return call(
        "morvak_hw_oscilloscope_get_data_2ch", uint64_t {0},
        [&](State& s) -> uint64_t {
            Entry* e = lookup(s, handle, Kind::Scope);
            if (!e)
                return 0;
            ScopeState& sc = e->scope;
            const bool ready = sc.measuring && !sc.lost && Clock::now() >= sc.readyAt;
            const uint64_t have = sc.data[0].size();
            if (!ready || start >= have) {
                setStatus(MORVAK_HW_STATUS_UNSUCCESSFUL);
                return 0;
            }
            // Counted down only by reads that would otherwise have succeeded; asking too early or
            // past the end uses none up.
            if (e->inst.failedReads > 0) {
                --e->inst.failedReads;
                setStatus(MORVAK_HW_STATUS_UNSUCCESSFUL);
                return 0;
            }
            // The test above makes sure that start lies below `have`, so the subtraction cannot
            // wrap. From 5000 samples, asking for 2000 at 4000 gives 1000 and the status
            // VALUE_CLIPPED.
            const uint64_t n = std::min(length, have - start);
            if (ch1)
                std::copy_n(sc.data[0].begin() + static_cast<std::ptrdiff_t>(start), n, ch1);
            if (ch2)
                std::copy_n(sc.data[1].begin() + static_cast<std::ptrdiff_t>(start), n, ch2);
            if (n < length)
                setStatus(MORVAK_HW_STATUS_VALUE_CLIPPED);
            return n;
        },
        handle, static_cast<const void*>(ch1), static_cast<const void*>(ch2), start, length);
}

// ---- generator

uint32_t morvak_hw_generator_set_signal_type(uint32_t handle, uint32_t type)
{
    return call(
        "morvak_hw_generator_set_signal_type", 0u,
        [&](State& s) -> uint32_t {
            Entry* e = lookup(s, handle, Kind::Generator);
            if (!e)
                return 0;
            // Accepts exactly one bit, up to 0x40. 4 & 3 is 0 and passes, 6 & 5 is 4 and is
            // refused. After a refusal the return value is the type still in force.
            if (type == 0 || (type & (type - 1)) || type > 0x40)
                setStatus(MORVAK_HW_STATUS_INVALID_VALUE);
            else
                e->gen.signalType = static_cast<uint32_t>(std::countr_zero(type));
            return 1u << e->gen.signalType;
        },
        handle, type);
}

double morvak_hw_generator_set_symmetry(uint32_t handle, double value)
{
    return call(
        "morvak_hw_generator_set_symmetry", 0.0,
        [&](State& s) {
            Entry* e = lookup(s, handle, Kind::Generator);
            if (!e)
                return 0.0;
            if (!(value >= 0 && value <= 1)) {
                setStatus(MORVAK_HW_STATUS_INVALID_VALUE);
                return e->gen.symmetry;
            }
            return e->gen.symmetry = value;
        },
        handle, value);
}

// Setting and verifying share one path, so a verify answers with the frequency a set would really
// give. `name` keeps them apart in the log.
static double frequencyCall(const char* name, uint32_t handle, double hz, bool apply)
{
    return call(
        name, 0.0,
        [&](State& s) {
            Entry* e = lookup(s, handle, Kind::Generator);
            if (!e)
                return 0.0;
            if (!(hz > 0) || !std::isfinite(hz)) {
                setStatus(MORVAK_HW_STATUS_INVALID_VALUE);
                // After a refused set the host learns the frequency still in force; a refused
                // verify has none to offer and gives 0.
                return apply ? e->gen.frequency : 0.0;
            }
            bool clipped = false;
            const double f = snapFrequency(e->inst, hz, clipped);
            setValueStatus(hz, f, clipped);
            if (apply)
                e->gen.frequency = f;
            return f;
        },
        handle, hz);
}

double morvak_hw_generator_set_frequency(uint32_t handle, double hz)
{
    return frequencyCall("morvak_hw_generator_set_frequency", handle, hz, true);
}

double morvak_hw_generator_verify_frequency(uint32_t handle, double hz)
{
    return frequencyCall("morvak_hw_generator_verify_frequency", handle, hz, false);
}

double morvak_hw_generator_set_amplitude(uint32_t handle, double volts)
{
    return call(
        "morvak_hw_generator_set_amplitude", 0.0,
        [&](State& s) {
            Entry* e = lookup(s, handle, Kind::Generator);
            if (!e)
                return 0.0;
            if (!(volts >= 0) || !std::isfinite(volts)) {
                setStatus(MORVAK_HW_STATUS_INVALID_VALUE);
                return e->gen.amplitude;
            }
            const Instrument& in = e->inst;
            double a = std::min(volts, in.amplitudeMax);
            // Rounds to the nearest step and limits once more, since rounding up could pass the
            // maximum. With a step of 0.005, asking for 1.003 gives 1.005.
            if (in.amplitudeStep > 0)
                a = std::min(in.amplitudeMax, std::round(a / in.amplitudeStep) * in.amplitudeStep);
            setValueStatus(volts, a, volts > in.amplitudeMax);
            return e->gen.amplitude = a;
        },
        handle, volts);
}

double morvak_hw_generator_set_offset(uint32_t handle, double volts)
{
    return call(
        "morvak_hw_generator_set_offset", 0.0,
        [&](State& s) {
            Entry* e = lookup(s, handle, Kind::Generator);
            if (!e)
                return 0.0;
            if (!std::isfinite(volts)) {
                setStatus(MORVAK_HW_STATUS_INVALID_VALUE);
                return e->gen.offset;
            }
            // The offset may lie on either side of zero, up to the largest amplitude, and is not
            // rounded to a step.
            return e->gen.offset = std::clamp(volts, -e->inst.amplitudeMax, e->inst.amplitudeMax);
        },
        handle, volts);
}

bool morvak_hw_generator_set_output_enable(uint32_t handle, uint8_t byte)
{
    const bool value = byte != 0;
    return call(
        "morvak_hw_generator_set_output_enable", false,
        [&](State& s) {
            Entry* e = lookup(s, handle, Kind::Generator);
            if (!e)
                return false;
            // Independent of starting the generator: measure() sees a signal only with both the
            // output on and the generator running, in whichever order they were set.
            return e->gen.outputOn = value;
        },
        handle, value);
}

bool morvak_hw_generator_start(uint32_t handle)
{
    return call(
        "morvak_hw_generator_start", false,
        [&](State& s) {
            Entry* e = lookup(s, handle, Kind::Generator);
            if (!e)
                return false;
            return e->gen.running = true;
        },
        handle);
}

} // extern "C"
