// The host's CPU per QJ6 sweep point on the production USB road. The point (a frequency change of
// the running generator, a start, data ready, both channels' 2,100 samples, on a bus without
// modelled time) is measured through the linked library over the simulator's backend, where a
// transfer is a function call: the host's CPU (the process's less the simulator's account), and
// what the point asks of the backend (counted by a backend in front of the simulator's): its
// commands with their replies, its lone writes and reads, and their mean sizes. The same transfers
// are then replayed through the production libmorvak-usb, whose libusb backend submits each as a
// URB to a device node on umockdev's testbed and reaps it as on a real bus, twice in the same run:
// each command and its reply as two calls (the road before: a completion wait per transfer), and
// as one exchange (morvak_usb_bulk_write_read: both handed to the bus together, one wait). The
// node answers at once (an OUT URB queues the reply's bytes, an IN URB takes them), so the
// replay's CPU is the backend's and the emulation's alone; the emulation is taken out:
// - umockdev's thread that answers the requests (recorded by the node's handler) is the device's;
// - every usbdevfs request of the host's threads is carried by umockdev's preload over a socket to
//   that thread, each a round trip of its own: this program puts its own ioctl in front of the
//   preload's and counts the CPU each thread spends inside it, which is taken out.
// The host CPU so left is an upper bound (what the emulation costs outside its requests stays in
// it). Beside it, a figure the emulation does not make, an estimate that is a floor: the simulated
// point's CPU, plus for each completion wait the replay counted the wake-up a completion costs the
// waiting thread on a real bus (asleep in poll on a file that another context makes readable, as
// usbfs does), the system calls the backend and libusb make outside the emulated requests and the
// usbdevfs requests themselves (counted, each at a cheap system call's cost), and the hand-offs
// between the host's threads (their sleeps outside the emulated requests); counts that load does
// not change (the replay keeps the event thread out of the run, as the point's closely following
// transfers do), prices measured in the same run (the least of the repetitions): shown as
// information, as those prices move with the load. The Target is judged on the same counts at
// stated prices, the simulated point's CPU replaced by its instructions and system calls counted
// under callgrind (see countingRun), beside a Target on the counted completion waits. One
// completion wait of the exchange road is printed kind by kind (the wake-up, each kind of system
// call and of usbdevfs request, each at its price), with what stands in the way of the bound: the
// wake-ups and libusb's requests with the simulated point, whatever the backend's own calls.
//
// Runs under umockdev-wrapper (it starts itself again under it).
#include "boards/qj6.h"
#include "instructions.h"
#include "libmorvakhw.h"
#include "libusb_run_gap.h"
#include "morvak_usb.h"
#include "qj6_point_instrument.h"
#include "run_with_reporter.h"
#include "simbackend.h"
#include "simbus.h"
#include "umockdev_echo_node.h"
#include "umockdev_rerun.h"
#include "usb_backend.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <umockdev.h>
#include <unistd.h>

#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t kSerial = 27000;
constexpr int kPoints = 40;
// The replay is slower (umockdev carries every request): fewer points keep the program short.
constexpr int kReplayPoints = 20;
constexpr int kRepetitions = 5;
// The host's CPU per sweep point on the production road, at most.
constexpr double kPointCpuBoundMs = 1.0;
constexpr int kCalibrationRequests = 2000;
const char* const kNode = UmockdevEcho::kNodePath;

double processCpuSeconds()
{
    timespec t {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The CPU seconds thread `tid` of this process has spent, from the scheduler's account.
double threadCpuSecondsOf(pid_t tid)
{
    std::ifstream schedstat("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    uint64_t nanoseconds = 0;
    schedstat >> nanoseconds;
    return static_cast<double>(nanoseconds) * 1e-9;
}

// The CPU all threads have spent inside ioctl, in nanoseconds (see ioctl below).
std::atomic<uint64_t> gIoctlCpuNs {0};
// The sleeps all threads have made inside ioctl: the emulation's round trips.
std::atomic<uint64_t> gIoctlSleeps {0};

// System calls of the host's threads outside the emulation's requests (the functions below, put in
// front of libc's): the backend's and libusb's own. The thread that serves the emulation is left
// out, and so is what the preload does inside a request.
// Counted by kind: a wait's share of each shows where a completion wait's cost lies.
enum OwnCall { kPoll, kRead, kWrite, kTimerSet, kOpen, kClose, kOwnCalls };
const char* const kOwnCallNames[kOwnCalls] = {"poll", "read", "write", "timer set", "open", "close"};
std::atomic<uint64_t> gOwnSyscalls[kOwnCalls] {};
std::atomic<pid_t> gServingThread {0};
thread_local int tInsideRequest = 0;
// The usbdevfs requests of the host's threads, by kind (an empty reap: the reap that found no
// ended URB, with which libusb ends each look at a device).
enum Request { kSubmit, kReaped, kEmptyReap, kDiscard, kOtherRequest, kRequestKinds };
const char* const kRequestNames[kRequestKinds]
    = {"URB submissions", "reaps", "empty reaps", "discards", "other"};
std::atomic<uint64_t> gRequests[kRequestKinds] {};

template <std::size_t N>
std::array<uint64_t, N> snapshot(const std::atomic<uint64_t> (&counts)[N])
{
    std::array<uint64_t, N> values {};
    for (std::size_t k = 0; k < N; ++k)
        values[k] = counts[k].load();
    return values;
}

pid_t ownTid()
{
    thread_local const auto tid = static_cast<pid_t>(::syscall(SYS_gettid));
    return tid;
}

void countOwnSyscall(OwnCall call)
{
    if (tInsideRequest == 0 && ownTid() != gServingThread.load(std::memory_order_relaxed))
        gOwnSyscalls[call].fetch_add(1, std::memory_order_relaxed);
}

template <typename F>
F nextFunction(const char* name)
{
    F found = nullptr;
    void* symbol = dlsym(RTLD_NEXT, name);
    std::memcpy(&found, &symbol, sizeof symbol);
    return found;
}

// The calling thread's voluntary context switches so far.
uint64_t threadSleeps()
{
    rusage usage {};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<uint64_t>(usage.ru_nvcsw);
}

// The CPU a thread spends to be woken by a short timed sleep: a loop of 20 us sleeps, each ended by
// the kernel's timer (arming that timer is in it, which a completion does not need: a pessimistic
// price of a completion's wake-up). Gives the CPU per wake-up in seconds and the sleeps per wake-up.
std::pair<double, double> timedSleepWake()
{
    constexpr int kWakes = 1000;
    const double cpu = threadCpuSeconds();
    const uint64_t slept = threadSleeps();
    for (int i = 0; i < kWakes; ++i) {
        timespec wait {0, 20'000};
        nanosleep(&wait, nullptr);
    }
    return {(threadCpuSeconds() - cpu) / kWakes, static_cast<double>(threadSleeps() - slept) / kWakes};
}

// The CPU a completion's wake-up costs the thread that waits for it, by the mechanism a usbfs
// completion uses: the thread asleep in poll on a file that another context makes readable. Here
// another thread writes an eventfd 50 us after each wake (the sleeper has gone back to sleep by
// then); the sleeper's CPU only, its poll and its read of the file included. Gives the CPU per
// wake-up in seconds and the sleeps per wake-up (1 when each found the file not yet readable).
std::pair<double, double> pollWake()
{
    constexpr int kWakes = 1000;
    const int fd = eventfd(0, EFD_CLOEXEC);
    if (fd < 0)
        return {0.0, 0.0};
    std::thread writer([fd] {
        for (int i = 0; i < kWakes; ++i) {
            timespec wait {0, 50'000};
            nanosleep(&wait, nullptr);
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
        }
    });
    const double cpu = threadCpuSeconds();
    const uint64_t slept = threadSleeps();
    for (int woken = 0; woken < kWakes;) {
        pollfd p {fd, POLLIN, 0};
        ::poll(&p, 1, -1);
        uint64_t count = 0;
        if (::read(fd, &count, sizeof count) == sizeof count)
            woken += static_cast<int>(count);
    }
    const double used = threadCpuSeconds() - cpu;
    const uint64_t sleeps = threadSleeps() - slept;
    writer.join();
    ::close(fd);
    return {used / kWakes, static_cast<double>(sleeps) / kWakes};
}

// The CPU of a cheap system call: an average of a poll of one file with no time-out and a
// timerfd_settime of a timer that stays disarmed (the kinds the backend and libusb make).
double cheapSyscallSeconds()
{
    constexpr int kCalls = 20000;
    const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (timer < 0)
        return 0.0;
    const double cpu = threadCpuSeconds();
    for (int i = 0; i < kCalls / 2; ++i) {
        pollfd p {timer, POLLIN, 0};
        ::poll(&p, 1, 0);
        itimerspec off {};
        timerfd_settime(timer, 0, &off, nullptr);
    }
    const double each = (threadCpuSeconds() - cpu) / kCalls;
    ::close(timer);
    return each;
}

// The CPU one hand-off between two threads costs them both, from a plain ping-pong: each turn the
// one thread wakes the other through a condition variable and sleeps until it is woken back.
// Gives the CPU per hand-off in seconds and the sleeps per hand-off (1 when each hand-off is one).
std::pair<double, double> handOff()
{
    constexpr int kTurns = 2000;
    std::mutex mutex;
    std::condition_variable changed;
    int turn = 0;
    std::atomic<uint64_t> cpuNs {0}, sleeps {0};
    const auto player = [&](int me) {
        const double cpu = threadCpuSeconds();
        const uint64_t slept = threadSleeps();
        std::unique_lock lock(mutex);
        while (turn < kTurns) {
            changed.wait(lock, [&] { return turn % 2 == me || turn >= kTurns; });
            if (turn >= kTurns)
                break;
            ++turn;
            changed.notify_one();
        }
        lock.unlock();
        changed.notify_one();
        cpuNs += static_cast<uint64_t>((threadCpuSeconds() - cpu) * 1e9);
        sleeps += threadSleeps() - slept;
    };
    std::thread other(player, 1);
    player(0);
    other.join();
    return {static_cast<double>(cpuNs.load()) * 1e-9 / kTurns, static_cast<double>(sleeps.load()) / kTurns};
}

// Voluntary context switches (a thread's sleeps: each hand-off of a transfer costs one) of every
// thread of this process but `except`.
double sleepsOfThreadsBut(pid_t except)
{
    double sleeps = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (task.path().filename().string() == std::to_string(except))
            continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                sleeps += std::stod(line.substr(line.find(':') + 1));
    }
    return sleeps;
}

// The median of repetitions' figures, 0 for none.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// The least of repetitions' figures, 0 for none: a run the shared machine interrupted only costs
// more, so the least is the price that load does not raise.
double least(const std::vector<double>& values)
{
    return values.empty() ? 0.0 : *std::min_element(values.begin(), values.end());
}

// Per point, medians of the repetitions.
struct Figures {
    double hostMs = 0;      // the host's CPU
    double leastHostMs = 0; // the least of the repetitions' (a run the machine's load held up costs more)
    double processMs = 0;   // the process's CPU, all of it
    double emulationMs = 0; // the simulator's, or the testbed thread's and the preload's round trips
    double writes = 0, reads = 0, writeBytes = 0, readBytes = 0;
    double requests = 0;    // usbdevfs requests per point (the replay)
    double sleeps = 0;      // the host threads' voluntary context switches per point (the replay)
    double ownSleeps = 0;   // of them, those outside the emulation's requests (ioctl)
    double ownSyscalls = 0; // the host threads' system calls outside the emulation's requests
    std::array<double, kOwnCalls> ownByKind {};       // of them, by kind
    std::array<double, kRequestKinds> requestKind {}; // the usbdevfs requests by kind
    double wallMs = 0;
};
Figures gSimulated;
// The replay with each command and its reply as two calls (the road before the exchange: one
// completion wait per transfer), and as one exchange each.
enum Road { kTwoCalls, kExchange };
Figures gReplayed[2];
double gWaits[2] = {0, 0}; // completion waits per point, counted in the replay
double gRoundTripUs = 0;
double gHandOffUs = 0;
double gHandOffSleeps = 0;
double gWakeUs = 0; // a completion's wake-up: asleep in poll, woken by a write of another thread
double gWakeSleeps = 0;
double gTimedWakeUs = 0; // a timed sleep's wake-up: the pessimistic price
double gTimedWakeSleeps = 0;
double gSyscallUs = 0;

// One call of one replayed point on the exchange road, in order: what it waited for and what it
// cost, counted (the timeline of a point).
struct Step {
    std::string what;
    uint64_t waits = 0;
    std::array<uint64_t, kRequestKinds> requests {};
    std::array<uint64_t, kOwnCalls> own {};
    bool operator==(const Step&) const = default;
};
std::vector<Step> gTimeline;

// What the point asks of the USB backend: its commands with their replies (one exchange each: the
// two transfers handed to the bus together), and its lone writes and reads, with their bytes.
struct Asked {
    std::atomic<uint64_t> exchanges {0}, commandBytes {0}, replyBytes {0};
    std::atomic<uint64_t> writes {0}, writeBytes {0}, reads {0}, readBytes {0};
    // The device's events (its event pipe's messages) handed to the host.
    std::atomic<uint64_t> events {0};
};
Asked gAsked;

// Counts the device's events on their way to the host.
class CountingSink final : public MorvakUsb::DeviceEventSink {
public:
    explicit CountingSink(MorvakUsb::DeviceEventSink& sink) : m(sink) { }
    void deviceEvent(uint32_t event) override
    {
        ++gAsked.events;
        m.deviceEvent(event);
    }

private:
    MorvakUsb::DeviceEventSink& m;
};

// Counts what the point asks of the device; the simulated device's serving of a transfer is left
// out of the counting run's count (the host's is the figure).
class CountingDevice final : public MorvakUsb::Device {
public:
    // `sink` is the one `device` was opened with: it outlives the device.
    CountingDevice(std::unique_ptr<CountingSink> sink, std::unique_ptr<MorvakUsb::Device> device)
        : m_sink(std::move(sink)), m(std::move(device))
    {
    }
    uint32_t deviceDescriptor(uint8_t (&d)[18]) override { return m->deviceDescriptor(d); }
    uint32_t controlTransfer(uint8_t t, uint8_t r, uint16_t v, uint16_t i, uint8_t* d, uint16_t l) override
    {
        const Instructions::Uncounted device;
        return m->controlTransfer(t, r, v, i, d, l);
    }
    uint32_t bulkRead(uint8_t e, uint8_t* d, uint64_t l) override
    {
        ++gAsked.reads;
        gAsked.readBytes += l;
        const Instructions::Uncounted device;
        return m->bulkRead(e, d, l);
    }
    uint32_t bulkWrite(uint8_t e, const uint8_t* d, uint64_t l) override
    {
        ++gAsked.writes;
        gAsked.writeBytes += l;
        const Instructions::Uncounted device;
        return m->bulkWrite(e, d, l);
    }
    uint32_t bulkWriteRead(uint8_t oe, const uint8_t* o, uint64_t ol, uint8_t ie, uint8_t* i,
                           uint64_t il) override
    {
        ++gAsked.exchanges;
        gAsked.commandBytes += ol;
        gAsked.replyBytes += il;
        const Instructions::Uncounted device;
        return m->bulkWriteRead(oe, o, ol, ie, i, il);
    }
    uint32_t interruptRead(uint8_t e, uint8_t* d, uint64_t l) override
    {
        const Instructions::Uncounted device;
        return m->interruptRead(e, d, l);
    }
    uint32_t interruptWrite(uint8_t e, const uint8_t* d, uint64_t l) override
    {
        const Instructions::Uncounted device;
        return m->interruptWrite(e, d, l);
    }
    uint32_t eventPipeEnable(uint8_t e) override { return m->eventPipeEnable(e); }
    uint32_t eventPipeDisable() override { return m->eventPipeDisable(); }
    uint32_t streamStart(uint8_t e, uint64_t s, uint64_t c) override { return m->streamStart(e, s, c); }
    uint32_t streamStop() override { return m->streamStop(); }
    uint32_t streamMemorySizeMax(uint64_t& s) override { return m->streamMemorySizeMax(s); }
    uint32_t streamRateMax(uint64_t& r) override { return m->streamRateMax(r); }
    uint32_t streamLock(uint8_t*& d, uint64_t& s) override { return m->streamLock(d, s); }
    uint32_t streamUnlock() override { return m->streamUnlock(); }
    uint32_t maxPacketSize(uint8_t e, uint16_t& s) override { return m->maxPacketSize(e, s); }
    uint32_t fx2Reset() override { return m->fx2Reset(); }
    uint32_t fx2Renumerate() override { return m->fx2Renumerate(); }
    uint32_t fx2LoadFirmware(const uint8_t* i, uint64_t s) override { return m->fx2LoadFirmware(i, s); }
    uint32_t fx3LoadFirmware(const uint8_t* i, uint64_t s) override { return m->fx3LoadFirmware(i, s); }

private:
    std::unique_ptr<CountingSink> m_sink;
    std::unique_ptr<MorvakUsb::Device> m;
};

class CountingBackend final : public MorvakUsb::Backend {
public:
    explicit CountingBackend(std::unique_ptr<MorvakUsb::Backend> backend) : m(std::move(backend)) { }
    uint32_t start(MorvakUsb::BusEventSink& sink) override { return m->start(sink); }
    void stop() override { m->stop(); }
    uint32_t updateDeviceList() override { return m->updateDeviceList(); }
    uint32_t deviceList(std::vector<morvak_usb_device_list_entry>& d) override { return m->deviceList(d); }
    uint32_t open(uint64_t id, MorvakUsb::DeviceEventSink& sink,
                  std::unique_ptr<MorvakUsb::Device>& device) override
    {
        auto counting = std::make_unique<CountingSink>(sink);
        std::unique_ptr<MorvakUsb::Device> opened;
        const uint32_t status = m->open(id, *counting, opened);
        if (opened)
            device = std::make_unique<CountingDevice>(std::move(counting), std::move(opened));
        return status;
    }

private:
    std::unique_ptr<MorvakUsb::Backend> m;
};

// Per point: what the point asked (the simulated run's), the replay's shape.
struct Shape {
    double exchanges = 0, commandBytes = 0, replyBytes = 0;
    double writes = 0, writeBytes = 0, reads = 0, readBytes = 0;
    double events = 0; // the device's events
    double transfers() const { return 2 * exchanges + writes + reads; }
};
Shape gShape;

// ---- the point on the simulator's backend ----

// The simulated QJ6 on a bus of its own, opened through the counting backend and set up as a sweep
// measures (the first points after the open also set up the generator's output); false where it
// did not open.
bool openSimulated(std::shared_ptr<UsbSim::SimBus>& bus, Qj6Point::Instrument& qj6)
{
    bus = std::make_shared<UsbSim::SimBus>();
    bus->setRecording(false);
    UsbSim::BoardOptions options;
    options.serial = kSerial;
    bus->plug(UsbSim::makeQj6Over(std::make_shared<UsbSim::Qj6Board>(options, 27)));
    qj6.api.linked();
    if (!MorvakUsb::installBackend(std::make_unique<CountingBackend>(UsbSim::makeSimBackend(bus)))
        || !qj6.open(kSerial))
        return false;
    for (int i = 0; i < 3; ++i)
        qj6.measurePoint(false);
    return true;
}

void BM_PointSimulatedBackend(benchmark::State& state)
{
    // The point waits for the data as the sweep application's poll does, so that waiting costs the
    // host no CPU of its own.
    std::shared_ptr<UsbSim::SimBus> bus;
    Qj6Point::Instrument qj6;
    if (!openSimulated(bus, qj6)) {
        state.SkipWithError("the simulated QJ6 did not open");
        return;
    }
    std::vector<double> host, process, sim, wall;
    UsbSim::BusAccount all {};
    const auto asked = [] {
        return std::array<uint64_t, 8> {gAsked.exchanges.load(),  gAsked.commandBytes.load(),
                                        gAsked.replyBytes.load(), gAsked.writes.load(),
                                        gAsked.writeBytes.load(), gAsked.reads.load(),
                                        gAsked.readBytes.load(),  gAsked.events.load()};
    };
    const auto askedBefore = asked();
    for (auto _ : state) {
        for (int repetition = 0; repetition < kRepetitions; ++repetition) {
            const UsbSim::BusAccount before = bus->account();
            const double cpu = processCpuSeconds();
            const auto began = std::chrono::steady_clock::now();
            for (int i = 0; i < kPoints; ++i)
                if (!qj6.measurePoint(false)) {
                    state.SkipWithError("a point failed");
                    qj6.closeAll();
                    return;
                }
            wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
            const double used = processCpuSeconds() - cpu;
            const UsbSim::BusAccount span = bus->account() - before;
            const double simulator = std::chrono::duration<double>(span.cpuTime).count();
            process.push_back(used);
            sim.push_back(simulator);
            host.push_back(used - simulator);
            for (size_t k = 0; k < UsbSim::kTransferKinds; ++k) {
                all.transfers[k] += span.transfers[k];
                all.bytes[k] += span.bytes[k];
            }
        }
    }
    const auto askedAfter = asked();
    qj6.closeAll();
    const double points = static_cast<double>(kPoints) * kRepetitions;
    const auto perPoint = [&](int k) { return static_cast<double>(askedAfter[k] - askedBefore[k]) / points; };
    gShape = {perPoint(0), perPoint(1), perPoint(2), perPoint(3),
              perPoint(4), perPoint(5), perPoint(6), perPoint(7)};
    gSimulated.hostMs = median(host) * 1e3 / kPoints;
    gSimulated.leastHostMs = least(host) * 1e3 / kPoints;
    gSimulated.processMs = median(process) * 1e3 / kPoints;
    gSimulated.emulationMs = median(sim) * 1e3 / kPoints;
    gSimulated.wallMs = median(wall) * 1e3 / kPoints;
    gSimulated.writes = static_cast<double>(all.count(UsbSim::TransferKind::BulkOut)) / points;
    gSimulated.reads = static_cast<double>(all.count(UsbSim::TransferKind::BulkIn)) / points;
    gSimulated.writeBytes = static_cast<double>(all.moved(UsbSim::TransferKind::BulkOut)) / points;
    gSimulated.readBytes = static_cast<double>(all.moved(UsbSim::TransferKind::BulkIn)) / points;
    state.counters["host_ms_pt"] = gSimulated.hostMs;
    state.counters["transfers_pt"] = static_cast<double>(all.totalTransfers()) / points;
}

// ---- the point's transfers replayed through the production backend ----

// The echo node of the tests (every URB ends at once, on umockdev's thread), answering every
// request it does not know with success and recording the thread that serves it.
struct EchoNode : UmockdevEcho::Node {
    EchoNode() : Node(0) { }
    std::atomic<uint64_t> requests {0};
    std::atomic<pid_t> servingThread {0};

protected:
    void noteRequest() override
    {
        servingThread = static_cast<pid_t>(::syscall(SYS_gettid));
        gServingThread.store(servingThread.load(), std::memory_order_relaxed);
        ++requests;
    }
};

// The node on a testbed; ready when it is in place.
struct Testbed {
    UMockdevTestbed* testbed = umockdev_testbed_new();
    UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
    EchoNode node;
    bool ready = UmockdevEcho::addDevice(testbed, handler, node);

    Testbed() = default;
    Testbed(const Testbed&) = delete;
    Testbed& operator=(const Testbed&) = delete;
    ~Testbed()
    {
        UmockdevEcho::dropTestbed(testbed, handler, node);
        UmockdevEcho::dropUnreaped(node);
    }
};

// The CPU one usbdevfs request costs the calling thread under the preload: a loop of
// GET_CAPABILITIES requests on the node, answered at once; the least of three runs (a run the
// shared machine interrupted only costs more).
double roundTripSeconds()
{
    const int fd = ::open(kNode, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return 0.0;
    uint32_t caps = 0;
    for (int i = 0; i < 100; ++i)
        ::ioctl(fd, USBDEVFS_GET_CAPABILITIES, &caps);
    double best = 0.0;
    for (int run = 0; run < 3; ++run) {
        const double begin = threadCpuSeconds();
        for (int i = 0; i < kCalibrationRequests; ++i)
            ::ioctl(fd, USBDEVFS_GET_CAPABILITIES, &caps);
        const double each = (threadCpuSeconds() - begin) / kCalibrationRequests;
        best = run == 0 ? each : std::min(best, each);
    }
    ::close(fd);
    return best;
}

void BM_PointTransfersProductionBackend(benchmark::State& state)
{
    const auto road = static_cast<Road>(state.range(0));
    const Shape shape = gShape;
    const int exchanges = static_cast<int>(std::lround(shape.exchanges));
    const int writes = static_cast<int>(std::lround(shape.writes));
    const int reads = static_cast<int>(std::lround(shape.reads));
    if (exchanges + writes + reads <= 0) {
        state.SkipWithError("the simulated point gave no transfers");
        return;
    }
    const auto mean = [](double bytes, int count) {
        return static_cast<uint64_t>(std::max(1.0, count > 0 ? bytes / count : 1.0));
    };
    const uint64_t commandSize = mean(shape.commandBytes, exchanges);
    const uint64_t replySize = mean(shape.replyBytes, exchanges);
    const uint64_t writeSize = mean(shape.writeBytes, writes);
    const uint64_t readSize = mean(shape.readBytes, reads);
    // The replay runs slower than the point on a bus (umockdev carries every request, and the
    // machine may be loaded): the event thread's gap is set beyond it, as the point's transfers
    // follow each other within the 200 us gap, so the event thread stays out of the run as it does
    // there and the counts below do not change with the machine's load.
    struct RunGap {
        int64_t before = MorvakUsb::setLibusbRunGapNs(int64_t {60} * 1'000'000'000);
        ~RunGap() { MorvakUsb::setLibusbRunGapNs(before); }
    } gap;
    Testbed bed;
    morvak_usb_device_handle device = nullptr;
    if (bed.ready && morvak_usb_init() == MORVAK_USB_SUCCESS) {
        morvak_usb_device_list_entry** list = nullptr;
        morvak_usb_get_device_list(&list, 0);
        for (auto** e = list; e && *e && !device; ++e)
            if ((*e)->vendor_id == 0x4D56 && (*e)->product_id == 9)
                morvak_usb_open(*e, nullptr, nullptr, &device);
        morvak_usb_free_device_list(list);
    }
    if (!device) {
        morvak_usb_fini();
        state.SkipWithError("the testbed's device did not open through the libusb backend");
        return;
    }
    std::vector<uint8_t> command(static_cast<std::size_t>(commandSize), 0x5A);
    std::vector<uint8_t> out(static_cast<std::size_t>(writeSize), 0x5A);
    std::vector<uint8_t> in(
        static_cast<std::size_t>(std::max({replySize, readSize, commandSize, writeSize})));
    // One point's transfers: its commands with their replies (the node echoes the command; the
    // reply takes at most that), as one exchange or as two calls, then its lone writes and reads
    // (a read with nothing queued ends short at once). What a read leaves is dropped before the next
    // point.
    const auto echoed = [&](std::size_t bytes) {
        std::lock_guard lock(bed.node.mutex);
        bed.node.echoedPerWrite = bytes;
    };
    // With a timeline, each call's counts go into it as a step.
    std::vector<Step>* timeline = nullptr;
    const auto step = [&](const std::string& what, auto call) {
        if (!timeline)
            return call() == MORVAK_USB_SUCCESS;
        const auto requestsBefore = snapshot(gRequests);
        const auto ownBefore = snapshot(gOwnSyscalls);
        const uint64_t waitsBefore = MorvakUsb::libusbCompletionWaits();
        const bool ok = call() == MORVAK_USB_SUCCESS;
        Step taken {what, MorvakUsb::libusbCompletionWaits() - waitsBefore, snapshot(gRequests),
                    snapshot(gOwnSyscalls)};
        for (int k = 0; k < kRequestKinds; ++k)
            taken.requests[k] -= requestsBefore[k];
        for (int k = 0; k < kOwnCalls; ++k)
            taken.own[k] -= ownBefore[k];
        timeline->push_back(std::move(taken));
        return ok;
    };
    const std::string exchangeText = "a command (" + std::to_string(commandSize) + " B) and its reply ("
        + std::to_string(std::min(replySize, commandSize)) + " B) as one exchange";
    const std::string writeText = "a lone write (" + std::to_string(writeSize) + " B)";
    const std::string readText = "a lone read (" + std::to_string(readSize) + " B)";
    const auto point = [&] {
        // Each command's reply is as long as the point's replies (the node queues that much of it).
        echoed(static_cast<std::size_t>(std::min(replySize, commandSize)));
        for (int i = 0; i < exchanges; ++i) {
            const uint64_t reply = std::min(replySize, commandSize);
            if (road == kExchange) {
                if (!step(exchangeText, [&] {
                        return morvak_usb_bulk_write_read(device, 0x01, command.data(), commandSize, 0x81,
                                                          in.data(), reply);
                    }))
                    return false;
            } else if (morvak_usb_bulk_write(device, 0x01, command.data(), commandSize) != MORVAK_USB_SUCCESS
                       || morvak_usb_bulk_read(device, 0x81, in.data(), reply) != MORVAK_USB_SUCCESS) {
                return false;
            }
        }
        echoed(SIZE_MAX);
        for (int i = 0; i < writes; ++i)
            if (!step(writeText, [&] { return morvak_usb_bulk_write(device, 0x01, out.data(), writeSize); }))
                return false;
        for (int i = 0; i < reads; ++i)
            if (!step(readText, [&] { return morvak_usb_bulk_read(device, 0x81, in.data(), readSize); }))
                return false;
        std::lock_guard lock(bed.node.mutex);
        bed.node.echo.clear();
        return true;
    };
    for (int i = 0; i < 3; ++i)
        point();
    if (gRoundTripUs == 0)
        gRoundTripUs = roundTripSeconds() * 1e6;
    std::vector<double> host, process, emulation, requests, wall, sleeps, ownSleeps, ownSyscalls, waits;
    std::array<std::vector<double>, kOwnCalls> byKind;
    std::array<std::vector<double>, kRequestKinds> requestsByKind;
    for (auto _ : state) {
        for (int repetition = 0; repetition < kRepetitions; ++repetition) {
            const pid_t serving = bed.node.servingThread.load();
            const double servingBefore = threadCpuSecondsOf(serving);
            const uint64_t requestsBefore = bed.node.requests.load();
            const uint64_t ioctlBefore = gIoctlCpuNs.load();
            const double sleepsBefore = sleepsOfThreadsBut(serving);
            const uint64_t ioctlSleepsBefore = gIoctlSleeps.load();
            const auto syscallsBefore = snapshot(gOwnSyscalls);
            const auto requestKindsBefore = snapshot(gRequests);
            const uint64_t waitsBefore = MorvakUsb::libusbCompletionWaits();
            const double cpu = processCpuSeconds();
            const auto began = std::chrono::steady_clock::now();
            for (int i = 0; i < kReplayPoints; ++i)
                if (!point()) {
                    state.SkipWithError("a transfer failed");
                    morvak_usb_close(device);
                    morvak_usb_fini();
                    return;
                }
            // The counts first: what follows reads files of /proc.
            const auto syscallsAfter = snapshot(gOwnSyscalls);
            const auto requestKindsAfter = snapshot(gRequests);
            wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
            const double used = processCpuSeconds() - cpu;
            double own = 0;
            for (int k = 0; k < kOwnCalls; ++k) {
                byKind[k].push_back(static_cast<double>(syscallsAfter[k] - syscallsBefore[k]));
                own += byKind[k].back();
            }
            for (int k = 0; k < kRequestKinds; ++k)
                requestsByKind[k].push_back(
                    static_cast<double>(requestKindsAfter[k] - requestKindsBefore[k]));
            waits.push_back(static_cast<double>(MorvakUsb::libusbCompletionWaits() - waitsBefore));
            const double slept = sleepsOfThreadsBut(serving) - sleepsBefore;
            sleeps.push_back(slept);
            ownSleeps.push_back(slept - static_cast<double>(gIoctlSleeps.load() - ioctlSleepsBefore));
            ownSyscalls.push_back(own);
            const double served = threadCpuSecondsOf(serving) - servingBefore;
            const auto answered = static_cast<double>(bed.node.requests.load() - requestsBefore);
            const double carried = static_cast<double>(gIoctlCpuNs.load() - ioctlBefore) * 1e-9;
            process.push_back(used);
            emulation.push_back(served + carried);
            host.push_back(used - served - carried);
            requests.push_back(answered);
        }
    }
    if (road == kExchange) {
        // One more point, call by call, for the timeline (after the measured ones: its counting
        // is not in their figures).
        gTimeline.clear();
        timeline = &gTimeline;
        point();
        timeline = nullptr;
    }
    morvak_usb_close(device);
    morvak_usb_fini();
    Figures& replayed = gReplayed[road];
    replayed.hostMs = median(host) * 1e3 / kReplayPoints;
    replayed.processMs = median(process) * 1e3 / kReplayPoints;
    replayed.emulationMs = median(emulation) * 1e3 / kReplayPoints;
    replayed.requests = median(requests) / kReplayPoints;
    replayed.sleeps = median(sleeps) / kReplayPoints;
    replayed.ownSleeps = median(ownSleeps) / kReplayPoints;
    replayed.ownSyscalls = median(ownSyscalls) / kReplayPoints;
    for (int k = 0; k < kOwnCalls; ++k)
        replayed.ownByKind[k] = median(byKind[k]) / kReplayPoints;
    for (int k = 0; k < kRequestKinds; ++k)
        replayed.requestKind[k] = median(requestsByKind[k]) / kReplayPoints;
    replayed.wallMs = median(wall) * 1e3 / kReplayPoints;
    replayed.writes = exchanges + writes;
    replayed.reads = exchanges + reads;
    gWaits[road] = median(waits) / kReplayPoints;
    state.counters["host_ms_pt"] = replayed.hostMs;
    state.counters["waits_pt"] = gWaits[road];
}

// The prices of what the replay counts, measured once in the same run.
void BM_Prices(benchmark::State& state)
{
    for (auto _ : state) {
        std::vector<double> handOffs, handOffSleeps;
        for (int run = 0; run < kRepetitions; ++run) {
            const auto [cpu, slept] = handOff();
            handOffs.push_back(cpu);
            handOffSleeps.push_back(slept);
        }
        gHandOffUs = least(handOffs) * 1e6;
        gHandOffSleeps = median(handOffSleeps);
        std::vector<double> wakes, wakeSleeps, timedWakes, timedWakeSleeps, syscalls;
        for (int run = 0; run < kRepetitions; ++run) {
            const auto [cpu, slept] = pollWake();
            wakes.push_back(cpu);
            wakeSleeps.push_back(slept);
            const auto [timedCpu, timedSlept] = timedSleepWake();
            timedWakes.push_back(timedCpu);
            timedWakeSleeps.push_back(timedSlept);
            syscalls.push_back(cheapSyscallSeconds());
        }
        gWakeUs = least(wakes) * 1e6;
        gWakeSleeps = median(wakeSleeps);
        gTimedWakeUs = least(timedWakes) * 1e6;
        gTimedWakeSleeps = median(timedWakeSleeps);
        gSyscallUs = least(syscalls) * 1e6;
    }
}

BENCHMARK(BM_PointSimulatedBackend)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PointTransfersProductionBackend)
    ->Arg(kTwoCalls)
    ->Arg(kExchange)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Prices)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- the point counted ----

// The host's CPU per point judged on counts that load does not change, each at a stated price
// (bench/instructions.h): the simulated point's own instructions and system calls, counted under
// callgrind in a reduced run of this program with the simulated device's serving and the
// application's wait for the data left out; for each completion wait the replay counted a wake-up,
// for each usbdevfs request and each other system call of the backend and libusb a system call (the
// poll a wait sleeps in is the wake-up's); for each of the device's events two wake-ups (on a bus
// the event pipe's message wakes libusb's event thread, which hands it to the library's loop); and
// the application's wait for the data, one wake-up a point (its poll finds the data after one
// sleep: on a bus the data come a few transfers' time after the start's reply). The sleeps of the
// simulated point's threads under callgrind are left out of its system calls and shown only: how
// the threads happen to interleave decides them, and the simulator's threads' are among them.
constexpr int kCountedSpans = 3;
constexpr int kCountedPoints = 5;
const char* const kPointSpan = "point";
// The planted faults, each 0.35 ms a point at the stated prices: the margin the point had below the
// bound when it was counted (18 December 2026: 4.20 M instructions a point, 0.700 ms, of the 6 M the
// bound allows) and a twentieth of the bound more. MORVAK_BENCH_PLANT=qj6_point_work spends that
// many instructions more in each point, qj6_point_calls makes that many system calls more.
constexpr uint64_t kPlantedWork = 2'100'000;
constexpr int kPlantedCalls = 700;

Instructions::Counting pointCounting()
{
    Instructions::Counting counting;
    counting.systemCalls = true;
    counting.clockReadsInProcess = true;
    counting.sleeps = true;
    return counting;
}

// The counting run: the simulated point from its steady state, kCountedPoints points in each span.
void countingRun()
{
    std::shared_ptr<UsbSim::SimBus> bus;
    Qj6Point::Instrument qj6;
    if (!openSimulated(bus, qj6))
        return;
    const bool work = Instructions::planted("qj6_point_work");
    const bool calls = Instructions::planted("qj6_point_calls");
    for (int s = 0; s < kCountedSpans; ++s) {
        Instructions::Span span(kPointSpan);
        for (int i = 0; i < kCountedPoints; ++i) {
            if (!qj6.startPoint())
                return;
            {
                const Instructions::Uncounted wait;
                if (!qj6.waitForData(false))
                    return;
            }
            if (!qj6.takeData())
                return;
            if (work)
                Instructions::burnInstructions(kPlantedWork);
            for (int k = 0; calls && k < kPlantedCalls; ++k)
                ::syscall(SYS_getppid);
        }
    }
    qj6.closeAll();
}

// The estimate of one road: the simulated point's host CPU, plus a completion's wake-up for each
// completion wait the replay counted, the system calls and usbdevfs requests at a cheap call's
// price, the hand-offs at theirs.
struct Estimate {
    double floorMs = 0, pessimisticMs = 0, waits = 0, syscalls = 0, requests = 0, handOffs = 0;
};

Estimate estimateOf(Road road)
{
    const Figures& r = gReplayed[road];
    Estimate e;
    e.waits = gWaits[road];
    // The poll a wait sleeps in is the wake-up's own (its price holds a poll and a read): one poll a
    // wait is priced there, not again as a system call.
    e.syscalls = r.ownSyscalls - std::min(r.ownByKind[kPoll], e.waits);
    e.requests = r.requests;
    e.handOffs = r.ownSleeps;
    const double rest = (e.syscalls + e.requests) * gSyscallUs + e.handOffs * gHandOffUs;
    e.floorMs = gSimulated.leastHostMs + (e.waits * gWakeUs + rest) * 1e-3;
    e.pessimisticMs = gSimulated.leastHostMs + (e.waits * gTimedWakeUs + rest) * 1e-3;
    return e;
}

class Reporter : public CollectingReporter {
    // Where one completion wait's cost lies on the exchange road, and what stands between the
    // estimate and the bound: the counts per wait, each at its price.
    void printWaitTimeline()
    {
        const Figures& r = gReplayed[kExchange];
        const double waits = gWaits[kExchange];
        if (waits <= 0)
            return;
        const Shape& shape = gShape;
        std::printf(
            "  one completion wait on the exchange road (%.1f a point: %.1f exchanges, %.1f lone writes, "
            "%.1f lone reads), counted, with its price:\n",
            waits, shape.exchanges, shape.writes, shape.reads);
        std::printf("    the wake-up of the waiting thread: 1 x %.2f us\n", gWakeUs);
        double calls = 0, requests = 0;
        std::string text;
        for (int k = 0; k < kOwnCalls; ++k) {
            // The poll the wait sleeps in is in the wake-up's price.
            const double each = (k == kPoll ? std::max(0.0, r.ownByKind[k] - waits) : r.ownByKind[k]) / waits;
            calls += each;
            if (each > 0)
                text += (text.empty() ? "" : ", ") + std::to_string(each).substr(0, 4) + " "
                    + kOwnCallNames[k];
        }
        std::printf(
            "    the backend's and libusb's own system calls besides the poll the wait sleeps in (in the "
            "wake-up's price): %s = %.2f x %.2f us\n",
            text.empty() ? "none" : text.c_str(), calls, gSyscallUs);
        text.clear();
        for (int k = 0; k < kRequestKinds; ++k) {
            requests += r.requestKind[k] / waits;
            if (r.requestKind[k] > 0)
                text += (text.empty() ? "" : ", ") + std::to_string(r.requestKind[k] / waits).substr(0, 4)
                    + " " + kRequestNames[k];
        }
        std::printf("    libusb's usbdevfs requests: %s = %.2f x %.2f us\n", text.c_str(), requests,
                    gSyscallUs);
        const double waitUs = gWakeUs + (calls + requests) * gSyscallUs;
        const double fixedMs = waits * (gWakeUs + requests * gSyscallUs) * 1e-3;
        std::printf("    a wait %.2f us; %.1f waits %.3f ms, with the simulated point %.3f ms\n", waitUs,
                    waits, waits * waitUs * 1e-3, waits * waitUs * 1e-3 + gSimulated.leastHostMs);
        std::printf(
            "    what stands in the way of %.1f ms: the wake-ups and libusb's requests alone (one wake-up a "
            "wait; a submission and a reap a transfer, and the empty reap that ends each of libusb's "
            "looks) %.3f ms, with the simulated point %.3f ms\n",
            kPointCpuBoundMs, fixedMs, fixedMs + gSimulated.leastHostMs);
        std::printf(
            "    beyond them, the backend's own calls a wait (%.2f, the gap timer set when a wait ends, "
            "so that the event thread comes back after a run) %.3f ms: the empty reap is libusb's own "
            "end of a look at the device, and a timer left armed would wake the event thread inside "
            "a run instead, each wake-up costing more than a set\n",
            calls, waits * calls * gSyscallUs * 1e-3);
    }

    // One point of the exchange road call by call, in order (a run of equal calls on one line): what
    // each waits for, its completion waits, its requests and system calls, and its estimated cost at
    // the run's prices; the sum with the simulated point is the estimate without the hand-offs.
    void printPointTimeline()
    {
        if (gTimeline.empty())
            return;
        std::printf("  one point on the exchange road, call by call (a wait: a wake-up %.2f us, its poll "
                    "included; any other request or system call: %.2f us):\n",
                    gWakeUs, gSyscallUs);
        double totalUs = 0;
        uint64_t totalWaits = 0;
        for (std::size_t first = 0; first < gTimeline.size();) {
            std::size_t last = first;
            while (last + 1 < gTimeline.size() && gTimeline[last + 1] == gTimeline[first])
                ++last;
            const Step& s = gTimeline[first];
            std::string requests, own;
            uint64_t counted = 0;
            for (int k = 0; k < kRequestKinds; ++k)
                if (s.requests[k] > 0) {
                    requests += (requests.empty() ? "" : ", ") + std::to_string(s.requests[k]) + " "
                        + kRequestNames[k];
                    counted += s.requests[k];
                }
            for (int k = 0; k < kOwnCalls; ++k)
                if (s.own[k] > 0) {
                    own += (own.empty() ? "" : ", ") + std::to_string(s.own[k]) + " " + kOwnCallNames[k];
                    // The poll a wait sleeps in is in the wake-up's price.
                    counted += k == kPoll ? s.own[k] - std::min(s.own[k], s.waits) : s.own[k];
                }
            const double us
                = static_cast<double>(s.waits) * gWakeUs + static_cast<double>(counted) * gSyscallUs;
            const auto n = static_cast<double>(last - first + 1);
            std::printf("    %3zu-%-3zu %s: %llu wait(s); %s; own %s: %.2f us each, %.3f ms\n", first + 1,
                        last + 1, s.what.c_str(), static_cast<unsigned long long>(s.waits),
                        requests.empty() ? "no request" : requests.c_str(),
                        own.empty() ? "none" : own.c_str(), us, n * us * 1e-3);
            totalUs += n * us;
            totalWaits += static_cast<uint64_t>(n) * s.waits;
            first = last + 1;
        }
        std::printf("    the point: %llu waits %.3f ms, with the simulated point %.3f ms\n",
                    static_cast<unsigned long long>(totalWaits), totalUs * 1e-3,
                    totalUs * 1e-3 + gSimulated.leastHostMs);
    }

    void printSummary() override
    {
        if (gSimulated.hostMs <= 0 || gReplayed[kTwoCalls].processMs <= 0
            || gReplayed[kExchange].processMs <= 0 || gWakeUs <= 0) {
            std::printf("\nno figures: a benchmark did not run\n");
            return;
        }
        const Shape& shape = gShape;
        std::printf("\nQJ6 sweep point (medians of %d repetitions of %d points, replayed %d):\n",
                    kRepetitions, kPoints, kReplayPoints);
        std::printf(
            "  on the simulator's backend: host CPU %.3f ms (process %.3f ms, simulator %.3f ms), wall "
            "%.3f ms; %.1f transfers: %.1f commands with their replies (%.0f B, %.0f B), %.1f lone "
            "writes (%.0f B), %.1f lone reads (%.0f B)\n",
            gSimulated.hostMs, gSimulated.processMs, gSimulated.emulationMs, gSimulated.wallMs,
            shape.transfers(), shape.exchanges, shape.commandBytes, shape.replyBytes, shape.writes,
            shape.writeBytes, shape.reads, shape.readBytes);
        std::printf(
            "  the estimates take the least of the repetitions for the simulated point (%.3f ms) and for "
            "each price below: a run the machine's load held up only costs more\n",
            gSimulated.leastHostMs);
        std::printf("  beside: a completion's wake-up (asleep in poll, woken by another thread's write) %.2f "
                    "us of CPU (%.2f sleeps each); a short timed sleep's wake-up %.2f us (%.2f sleeps "
                    "each); a cheap system call %.2f us; a hand-off between two threads (ping-pong) %.2f "
                    "us (%.2f sleeps each); one usbdevfs round trip under umockdev %.1f us\n",
                    gWakeUs, gWakeSleeps, gTimedWakeUs, gTimedWakeSleeps, gSyscallUs, gHandOffUs,
                    gHandOffSleeps, gRoundTripUs);
        const char* const names[2] = {"each command and its reply as two calls (before)",
                                      "each command and its reply as one exchange"};
        for (const Road road : {kTwoCalls, kExchange}) {
            const Figures& r = gReplayed[road];
            const Estimate e = estimateOf(road);
            std::printf("  replayed through the production libusb backend on umockdev, %s:\n", names[road]);
            std::printf("    host CPU %.3f ms (process %.3f ms less the emulation %.3f ms for %.1f usbdevfs "
                        "requests), wall %.3f ms; upper bound on the production backend %.3f ms\n",
                        r.hostMs, r.processMs, r.emulationMs, r.requests, r.wallMs,
                        gSimulated.hostMs + r.hostMs);
            std::printf("    counted per point (load does not change these): %.1f completion waits, %.1f "
                        "system calls of the backend and libusb outside the emulated requests, %.1f usbdevfs "
                        "requests, %.2f hand-offs between the host's threads\n",
                        e.waits, r.ownSyscalls, e.requests, e.handOffs);
            std::printf(
                "    estimate (a floor): %.3f ms = simulated %.3f ms + %.1f waits x %.2f us (a poll each "
                "included) + (%.1f other system calls + %.1f requests) x %.2f us + %.2f hand-offs x %.2f us; "
                "with the timed "
                "sleep's wake-up instead %.3f ms\n",
                e.floorMs, gSimulated.leastHostMs, e.waits, gWakeUs, e.syscalls, e.requests, gSyscallUs,
                e.handOffs, gHandOffUs, e.pessimisticMs);
        }
        std::printf(
            "  the estimate is a floor: it leaves out the kernel's interrupt and URB completion work "
            "(no USB controller here to measure it), the kernel's side of each usbdevfs request "
            "beyond a cheap call's, libusb's and the backend's own instructions, and a second "
            "wake-up when a command's completion reaches the host before its reply's (the "
            "controller's interrupt moderation merges the two when the firmware answers within it), and the "
            "event thread's look when the gap timer runs out under a transfer that outlasts the gap\n");
        printWaitTimeline();
        printPointTimeline();
        const Estimate after = estimateOf(kExchange);
        const double floorWaits = shape.exchanges + shape.writes + shape.reads;
        printTarget("QJ6 sweep point on the production USB backend, completion waits <= one per exchange and "
                    "lone transfer (counted)",
                    after.waits <= floorWaits * 1.02, after.waits / floorWaits, 3);
        std::printf("  the estimate at this run's own prices %.3f ms, %.3f of the bound (information: the "
                    "prices are CPU times, which move with the load)\n",
                    after.floorMs, after.floorMs / kPointCpuBoundMs);
        printCounted(after);
    }

    // The host's CPU per point on counts (see countingRun), judged against the bound at the stated rate.
    void printCounted(const Estimate& replayed)
    {
        const Instructions::Counts counts = Instructions::countInReducedRun(pointCounting());
        const double points = kCountedPoints;
        const double instructions = counts.least(kPointSpan) / points;
        const double calls = counts.systemCallsOfLeast(kPointSpan) / points;
        const double sleeps = counts.sleepsOfLeast(kPointSpan) / points;
        constexpr double kApplicationWait = 1;
        constexpr double kWakeUpsPerEvent = 2;
        const double replayCalls = replayed.syscalls + replayed.requests;
        const double wakeUps
            = replayed.waits + replayed.handOffs + gShape.events * kWakeUpsPerEvent + kApplicationWait;
        const double figure = instructions + (calls + replayCalls) * Instructions::kSystemCallPrice
            + wakeUps * Instructions::kWakeUpPrice;
        const double bound = kPointCpuBoundMs * 1e-3 * Instructions::kStatedPerSecond;
        std::printf(
            "  counted (load does not change these; callgrind, the least of %d spans of %d points): the "
            "simulated point's own %.0f instructions and %.1f system calls (and %.1f sleeps of its threads, "
            "information); the replay's %.1f completion waits, %.2f hand-offs, %.1f system calls and "
            "usbdevfs requests; the device's %.1f events; the application's wait %.0f wake-up\n",
            kCountedSpans, kCountedPoints, instructions, calls, sleeps, replayed.waits, replayed.handOffs,
            replayCalls, gShape.events, kApplicationWait);
        std::printf(
            "    priced: %.0f + %.1f system calls x %.0f + %.1f wake-ups x %.0f = %.0f instructions a "
            "point, %.3f ms at %.0f G a second; bound %.0f (%.1f ms)\n",
            instructions, calls + replayCalls, Instructions::kSystemCallPrice, wakeUps,
            Instructions::kWakeUpPrice, figure, figure / Instructions::kStatedPerSecond * 1e3,
            Instructions::kStatedPerSecond * 1e-9, bound, kPointCpuBoundMs);
        const std::string what
            = "QJ6 sweep point on the production USB backend, host CPU <= 1 ms (counted: the point's "
              "instructions + per completion wait a wake-up, per event two, per system call and usbdevfs "
              "request a call, at the stated prices and rate)";
        if (!counts.error.empty() || instructions <= 0)
            Instructions::printInstructionTarget(what, counts, 0, 1.0);
        else
            printTarget(what, figure <= bound, figure / bound, 3);
    }
};

} // namespace

// In front of umockdev's preload (an executable's symbol comes first): the CPU the calling thread
// spends in the emulated request is counted, so that the host's figure can leave it out.
extern "C" int ioctl(int fd, unsigned long request, ...)
{
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    using Ioctl = int (*)(int, unsigned long, ...);
    static const Ioctl next = [] {
        Ioctl found = nullptr;
        void* symbol = dlsym(RTLD_NEXT, "ioctl");
        std::memcpy(&found, &symbol, sizeof symbol);
        return found;
    }();
    ++tInsideRequest;
    const double before = threadCpuSeconds();
    const uint64_t slept = threadSleeps();
    const int result = next(fd, request, argument);
    const int error = errno;
    --tInsideRequest;
    if (ownTid() != gServingThread.load(std::memory_order_relaxed)) {
        Request kind = kOtherRequest;
        if (request == USBDEVFS_SUBMITURB)
            kind = kSubmit;
        else if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY)
            kind = result == 0 ? kReaped : kEmptyReap;
        else if (request == USBDEVFS_DISCARDURB)
            kind = kDiscard;
        gRequests[kind].fetch_add(1, std::memory_order_relaxed);
    }
    gIoctlSleeps += threadSleeps() - slept;
    gIoctlCpuNs += static_cast<uint64_t>((threadCpuSeconds() - before) * 1e9);
    errno = error;
    return result;
}

// In front of libc's: the host's own system calls of the kinds the backend and libusb make (waits,
// their wake-up files, timers) are counted.
extern "C" int poll(pollfd* fds, nfds_t n, int timeout)
{
    static const auto next = nextFunction<int (*)(pollfd*, nfds_t, int)>("poll");
    countOwnSyscall(kPoll);
    return next(fds, n, timeout);
}

extern "C" int ppoll(pollfd* fds, nfds_t n, const timespec* timeout, const sigset_t* mask)
{
    static const auto next
        = nextFunction<int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*)>("ppoll");
    countOwnSyscall(kPoll);
    return next(fds, n, timeout, mask);
}

extern "C" ssize_t read(int fd, void* buffer, size_t size)
{
    static const auto next = nextFunction<ssize_t (*)(int, void*, size_t)>("read");
    countOwnSyscall(kRead);
    return next(fd, buffer, size);
}

extern "C" ssize_t write(int fd, const void* buffer, size_t size)
{
    static const auto next = nextFunction<ssize_t (*)(int, const void*, size_t)>("write");
    countOwnSyscall(kWrite);
    return next(fd, buffer, size);
}

extern "C" int timerfd_settime(int fd, int flags, const itimerspec* value, itimerspec* old)
{
    static const auto next
        = nextFunction<int (*)(int, int, const itimerspec*, itimerspec*)>("timerfd_settime");
    countOwnSyscall(kTimerSet);
    return next(fd, flags, value, old);
}

// libusb looks files of sysfs up with these.
extern "C" int open(const char* path, int flags, ...)
{
    static const auto next = nextFunction<int (*)(const char*, int, ...)>("open");
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    countOwnSyscall(kOpen);
    return next(path, flags, mode);
}

extern "C" int close(int fd)
{
    static const auto next = nextFunction<int (*)(int)>("close");
    countOwnSyscall(kClose);
    return next(fd);
}

int main(int argc, char** argv)
{
    if (Instructions::inCountingRun()) {
        countingRun();
        return 0;
    }
    UmockdevRerun::underWrapper(UMOCKDEV_WRAPPER, argc, argv);
    return runWithReporter<Reporter>(argc, argv);
}
