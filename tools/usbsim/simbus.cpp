/*
 * Runs the simulated bus: the list of plugged devices, the thread that delivers arrivals and
 * departures, the transcript, and the accounting and pacing of transfers. Plugging and unplugging
 * change the list first and then post a job, which the event thread runs in order and without the
 * queue's lock. m_enumMutex covers whole changes of the list and is taken before m_mutex, which
 * guards the list itself. Jobs, sink, log, account and pacing have locks of their own. A transfer
 * is charged first, and the cost that comes back is what pace() turns into waiting.
 */
#include "simbus.h"

#include "decoders.h"
#include "errorline.h"
#include "kit/cable.h"
#include "usb_backend.h"

#include "annotated_mutex.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace UsbSim {

SimBus::SimBus(std::shared_ptr<SimClock> clock) : m_clock(std::move(clock))
{
    // Started in the body, when all members are constructed, because run() uses the queue and its
    // lock at once.
    m_thread = std::thread([this] { run(); });
}

SimBus::~SimBus()
{
    // The clock's jobs go first: a running one may hold the last reference to a device, whose
    // end hands its transcript to this bus, so none may still run once anything of the bus goes.
    m_clock->stopJobs();
    {
        Morvak::MutexLock lock(m_jobsMutex);
        // Set under the lock, so that the thread cannot miss it between testing the flag and
        // starting to wait.
        m_stop = true;
        m_jobsChanged.notify_all();
    }
    m_thread.join();
    Morvak::MutexLock lock(m_mutex);
    m_devices.clear();
}

void SimBus::run()
{
    Morvak::MutexLock lock(m_jobsMutex);
    for (;;) {
        while (!m_stop && m_jobs.empty())
            lock.wait(m_jobsChanged);
        // Stopping alone does not end the loop: jobs still queued are run first, and the
        // destructor's join waits for them.
        if (m_jobs.empty())
            return;
        auto job = std::move(m_jobs.front());
        m_jobs.pop_front();
        // Unlocked while the job runs, so that the job itself and other threads can post more.
        lock.unlock();
        // The thread is the simulator's: its CPU joins the account, the host's sinks' share aside.
        const Nanos cpu = threadCpuTime(), host = hostCpuOnThread();
        job();
        // A job that took 50 us of CPU, 30 of them inside the host's sink, adds 20 us here.
        m_threadCpuTime.fetch_add(((threadCpuTime() - cpu) - (hostCpuOnThread() - host)).count(),
                                  std::memory_order_relaxed);
        lock.lock();
        // Counted only after the job has returned, which is what lets drain() promise finished
        // jobs and not merely started ones.
        ++m_done;
        m_jobsChanged.notify_all();
    }
}

void SimBus::post(std::function<void()> job)
{
    Morvak::MutexLock lock(m_jobsMutex);
    m_jobs.push_back(std::move(job));
    ++m_posted;
    m_jobsChanged.notify_all();
}

void SimBus::drain()
{
    Morvak::MutexLock lock(m_jobsMutex);
    // The target is fixed on entry, so jobs posted later do not prolong the wait: with 7 posted
    // and 5 done it waits for two more. A job must not call this, as its own completion is not yet
    // counted.
    const uint64_t target = m_posted;
    while (m_done < target && !m_stop)
        lock.wait(m_jobsChanged);
}

void SimBus::attach(MorvakUsb::BusEventSink* sink)
{
    Morvak::MutexLock lock(m_sinkMutex);
    m_sink = sink;
}

void SimBus::detach()
{
    Morvak::MutexLock lock(m_sinkMutex);
    m_sink = nullptr;
    // Once this returns, the caller may destroy the sink, for no call into it is still running. On
    // the event thread the running call may be the caller's own, and waiting for it would never
    // end.
    if (!onEventThread())
        while (m_sinkRunning != 0)
            lock.wait(m_sinkIdle);
}

void SimBus::reportListEvent(uint32_t event, const morvak_usb_device_list_entry& entry)
{
    // The entry is copied into the job, but the sink is looked up only when the job runs, so an
    // event queued before a detach is dropped.
    post([this, event, entry] {
        MorvakUsb::BusEventSink* sink;
        {
            Morvak::MutexLock lock(m_sinkMutex);
            sink = m_sink;
            if (!sink)
                return;
            // Counted under the same lock that read the pointer, so detach() either clears the
            // sink first or sees this call and waits. The call itself runs unlocked, which lets
            // the sink call detach().
            ++m_sinkRunning;
        }
        callHost([&] { sink->deviceListEvent(event, entry); });
        Morvak::MutexLock lock(m_sinkMutex);
        --m_sinkRunning;
        m_sinkIdle.notify_all();
    });
}

namespace {

std::string unitName(const SimDevice& device)
{
    const auto& unit = device.unit();
    return unit ? unit->token + ":" + std::to_string(unit->serial) : std::string("-");
}

std::string lineOf(Nanos time, const std::string& name, uint64_t id, const std::string& text)
{
    // At 1.5 ms, device 3 with token "abc" and serial 12 gives "0.001500 abc:12 #3 " and then the
    // text.
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%.6f", std::chrono::duration<double>(time).count());
    return std::string(stamp) + " " + name + " #" + std::to_string(id) + " " + text;
}

// A timed bus's transfers end in their modelled time: " [bus 187.500 us]".
std::string busTimeSuffix(Nanos busTime)
{
    if (busTime <= Nanos(0))
        return {};
    char text[48];
    std::snprintf(text, sizeof text, " [bus %.3f us]",
                  std::chrono::duration<double, std::micro>(busTime).count());
    return text;
}

} // namespace

void SimBus::setRecording(bool on)
{
    m_recording = on;
    Morvak::MutexLock lock(m_mutex);
    for (auto& device : m_devices)
        device->transcript().setEnabled(on);
}

uint64_t SimBus::plug(std::unique_ptr<DeviceModel> model, std::shared_ptr<SimUnit> unit)
{
    // Split from plugLocked() because reenumerate() already holds this lock when it plugs the
    // successor.
    Morvak::MutexLock enumeration(m_enumMutex);
    return plugLocked(std::move(model), std::move(unit));
}

// The caller must hold m_enumMutex. Ids only count upwards, so a unit that is plugged again gets a
// new one.
uint64_t SimBus::plugLocked(std::unique_ptr<DeviceModel> model, std::shared_ptr<SimUnit> unit)
{
    uint64_t id;
    {
        Morvak::MutexLock lock(m_mutex);
        id = m_nextId++;
    }
    // Made outside the list's lock: the new device takes its own lock to arm waiting faults.
    auto plugged = std::make_shared<SimDevice>(*this, id, std::move(model), std::move(unit));
    const morvak_usb_device_list_entry entry = plugged->entry();
    {
        Morvak::MutexLock lock(m_mutex);
        m_devices.push_back(plugged);
    }
    char ids[48];
    std::snprintf(ids, sizeof ids, "arrived %04X:%04X", entry.vendor_id, entry.product_id);
    note(*plugged, ids);
    // Posted after the device is on the list, so a sink that looks up the id on arrival finds it
    // unless it has been removed meanwhile.
    reportListEvent(MORVAK_USB_DEVICE_ARRIVED, entry);
    return entry.device_id;
}

// The caller must hold m_enumMutex. An id that is not listed returns null and reports nothing, so
// of two attempts to remove a device only one succeeds.
std::shared_ptr<SimDevice> SimBus::takeOut(uint64_t id)
{
    std::shared_ptr<SimDevice> device;
    {
        Morvak::MutexLock lock(m_mutex);
        auto it = std::find_if(m_devices.begin(), m_devices.end(), [&](auto& d) { return d->id() == id; });
        if (it == m_devices.end())
            return nullptr;
        device = *it;
        m_devices.erase(it);
    }
    device->markGone();
    // Its transcript so far joins the bus's now: a host may hold the device for a while yet.
    if (m_recording)
        archive(*device, device->unarchived());
    reportListEvent(MORVAK_USB_DEVICE_GONE, device->entry());
    return device;
}

void SimBus::unplugged(const SimDevice& device)
{
    // The instrument leaves its cables behind (a re-enumeration keeps them).
    if (device.unit() && device.unit()->cable)
        device.unit()->cable->pullAll();
}

bool SimBus::unplug(uint64_t id)
{
    std::shared_ptr<SimDevice> device;
    {
        Morvak::MutexLock enumeration(m_enumMutex);
        device = takeOut(id);
    }
    if (!device)
        return false;
    // Cables are pulled after the enumeration lock has been released, and only for a real unplug;
    // reenumerate() goes through takeOut() alone.
    unplugged(*device);
    return true;
}

bool SimBus::unplugSerial(uint32_t serial)
{
    std::shared_ptr<SimDevice> device;
    {
        // Held over both the search and the removal, so the unit cannot re-enumerate under a new
        // id in between. The inner lock has to end before takeOut(), which takes m_mutex itself.
        Morvak::MutexLock enumeration(m_enumMutex);
        {
            Morvak::MutexLock lock(m_mutex);
            const auto it = std::find_if(m_devices.begin(), m_devices.end(),
                                         [&](auto& d) { return d->unit() && d->unit()->serial == serial; });
            if (it != m_devices.end())
                device = *it;
        }
        if (device)
            device = takeOut(device->id());
    }
    if (!device)
        return false;
    unplugged(*device);
    return true;
}

void SimBus::reenumerate(const std::shared_ptr<SimDevice>& device, std::unique_ptr<DeviceModel> next)
{
    // The old device goes and the new one comes in one change of the list: an unplug meanwhile
    // takes the one or the other, and after the old one has gone no new one comes.
    Morvak::MutexLock enumeration(m_enumMutex);
    if (!takeOut(device->id()))
        return;
    const auto& unit = device->unit();
    if (unit) {
        auto unmet = device->takeUnmetFaults();
        Morvak::MutexLock lock(unit->mutex);
        // Faults that never struck move ahead of those already waiting, which keeps their order.
        // This must happen before the successor is made, as its construction arms the waiting
        // faults; the unit's lock is released by then.
        unit->pending.insert(unit->pending.begin(), unmet.begin(), unmet.end());
    }
    plugLocked(std::move(next), unit);
}

std::shared_ptr<SimDevice> SimBus::findSerial(uint32_t serial)
{
    // Without this lock a search could fall into the gap of a re-enumeration, when the old device
    // is off the list and the new one not yet on it.
    Morvak::MutexLock enumeration(m_enumMutex);
    Morvak::MutexLock lock(m_mutex);
    for (auto& device : m_devices)
        if (device->unit() && device->unit()->serial == serial)
            return device;
    return nullptr;
}

bool SimBus::cable(uint32_t a, size_t portA, uint32_t b, size_t portB, bool joined, std::string& error)
{
    std::shared_ptr<CablePorts> ends[2];
    std::string tokens[2];
    const uint32_t serials[2] = {a, b};
    for (size_t i = 0; i < 2; ++i) {
        const auto device = findSerial(serials[i]);
        if (!device) {
            error = "no simulated instrument with serial " + std::to_string(serials[i]);
            return false;
        }
        // Holding the ports by shared pointer keeps them valid after the device reference ends
        // with this pass of the loop.
        ends[i] = device->unit()->cable;
        tokens[i] = device->unit()->token;
        if (!ends[i]) {
            error = "the simulated " + quoted(device->unit()->token) + " " + std::to_string(serials[i])
                + " has no combination ports";
            return false;
        }
    }
    // A trigger line joins only trigger lines: name the unit that has no combination ports.
    for (size_t i = 0; i < 2; ++i)
        if (ends[i]->ends() == CablePorts::Ends::TriggerLines
            && ends[1 - i]->ends() == CablePorts::Ends::CombinationPorts) {
            error = "the simulated " + quoted(tokens[i]) + " " + std::to_string(serials[i])
                + " has no combination ports, only trigger lines";
            return false;
        }
    return CablePorts::cable(ends[0], portA, ends[1], portB, joined, error);
}

void SimBus::note(const SimDevice& device, std::string text)
{
    if (!m_recording)
        return;
    const Nanos time = m_clock->now();
    // Time and sequence are taken before the log's lock, so notes from several threads may be
    // stored out of order; transcriptLines() sorts them.
    const uint64_t sequence = nextSequence();
    Morvak::MutexLock lock(m_logMutex);
    m_notes.push_back({sequence, time, lineOf(time, unitName(device), device.id(), text)});
}

void SimBus::archive(const SimDevice& device, std::vector<TranscriptEntry> entries)
{
    if (entries.empty())
        return;
    Morvak::MutexLock lock(m_logMutex);
    // The name is stored as text, so the lines can still be written when the device no longer
    // exists.
    m_archive.push_back({device.id(), unitName(device), device.fx3(), std::move(entries)});
}

std::vector<std::string> SimBus::transcriptLines()
{
    std::vector<Archived> sources;
    std::vector<Line> lines;
    {
        // The sources are copied under their locks, one lock after the other and never both at
        // once, and the slow decoding then runs without either.
        Morvak::MutexLock lock(m_logMutex);
        sources = m_archive;
        lines = m_notes;
    }
    {
        Morvak::MutexLock lock(m_mutex);
        for (auto& device : m_devices)
            sources.push_back(
                {device->id(), unitName(*device), device->fx3(), device->transcript().entries()});
    }
    for (const auto& source : sources) {
        const auto decoded = source.fx3 ? decodeFx3(source.entries) : decodeFx2(source.entries);
        // Decoded line i belongs to entry i; the second bound guards against a decoder that
        // returns fewer lines than entries.
        for (size_t i = 0; i < source.entries.size() && i < decoded.size(); ++i)
            lines.push_back({source.entries[i].sequence, source.entries[i].time,
                             lineOf(source.entries[i].time, source.name, source.id,
                                    decoded[i] + busTimeSuffix(source.entries[i].busTime))});
    }
    // Sorted by sequence and not by time, since several events can carry the same time.
    std::sort(lines.begin(), lines.end(),
              [](const Line& a, const Line& b) { return a.sequence < b.sequence; });
    std::vector<std::string> text;
    text.reserve(lines.size());
    for (auto& line : lines)
        text.push_back(std::move(line.text));
    return text;
}

namespace {

// The CPU time the simulator spent serving this thread's transfers, on every bus.
thread_local Nanos t_servedCpu {0};

} // namespace

BusAccount SimBus::account() const
{
    Morvak::MutexLock lock(m_accountMutex);
    BusAccount account = m_account;
    // With 300 us charged, 50 on the event thread and 20 on the clock's own, threadsCpuTime is 70
    // and cpuTime 370. readerCpuTime belongs to the calling thread and spans all buses, so its
    // value depends on who asks.
    account.threadsCpuTime = Nanos(m_threadCpuTime.load(std::memory_order_relaxed)) + m_clock->ownThreadCpu();
    account.cpuTime = Nanos(m_cpuTime.load(std::memory_order_relaxed)) + account.threadsCpuTime;
    account.readerCpuTime = t_servedCpu;
    return account;
}

void SimBus::chargeCpu(Nanos cpu)
{
    m_cpuTime.fetch_add(cpu.count(), std::memory_order_relaxed);
    t_servedCpu += cpu;
}

SimBus::Charged SimBus::charge(TransferKind kind, uint64_t bytes, bool fx3, Nanos device)
{
    const BusTiming timing = m_timing;
    // Without a timing model the device's time counts as zero, and a negative one is raised to
    // zero. Transfers and bytes are counted in either case.
    const Charged cost {transferTime(timing, fx3, kind, bytes),
                        timing == BusTiming::None ? Nanos(0) : std::max(device, Nanos(0))};
    Morvak::MutexLock lock(m_accountMutex);
    ++m_account.transfers[static_cast<size_t>(kind)];
    m_account.bytes[static_cast<size_t>(kind)] += bytes;
    m_account.busTime += cost.bus;
    m_account.deviceTime += cost.device;
    return cost;
}

namespace {

// How far the calling thread's own course of transfers runs ahead of the real clock: modelled time
// not yet slept (negative: slept ahead, an oversleep that counts towards the next). Only the
// caller waits for a synchronous transfer; the bus it shares is the bus's.
thread_local Nanos t_owed {0};

} // namespace

void SimBus::pace(Nanos start, Charged cost)
{
    if (cost.bus <= Nanos(0) && cost.device <= Nanos(0))
        return;
    // Only a real clock runs up a debt, to avoid many tiny sleeps; with another clock each
    // transfer sleeps its exact time at once.
    const bool real = dynamic_cast<RealClock*>(m_clock.get()) != nullptr;
    const Nanos owed = real ? t_owed : Nanos(0);
    const Nanos now = m_clock->now();
    Nanos begin;
    {
        Morvak::MutexLock lock(m_paceMutex);
        // A transfer begins when both the caller's modelled time and the bus are ready. With start
        // 100 us, nothing owed, a free bus and a cost of 50 bus and 10 device, the bus is busy
        // until 150 and the transfer ends at 160; if it is now 105, 55 us are owed.
        begin = std::max(start + owed, m_busFree);
        // Device time is left out, so other threads can use the bus while this device is still
        // working.
        m_busFree = begin + cost.bus;
    }
    // The second term keeps modelled time from running backwards when simulating the transfer took
    // longer than its modelled duration.
    const Nanos end = std::max(begin + cost.bus + cost.device, now + owed);
    if (!real) {
        if (end > now)
            m_clock->sleepFor(end - now);
        return;
    }
    t_owed = end - now;
    if (t_owed >= kPaceSlice)
        settle();
}

void SimBus::settle()
{
    if (t_owed <= Nanos(0) || !dynamic_cast<RealClock*>(m_clock.get()))
        return;
    const Nanos before = m_clock->now();
    m_clock->sleepFor(t_owed);
    // Sleeps often overrun: 1000 us owed and 1080 slept leaves -80, which shortens the next wait.
    // The credit is capped at one slice, so a long stall does not let many later transfers run
    // unpaced.
    t_owed = std::max(t_owed - (m_clock->now() - before), -kPaceSlice);
}

// The shared pointer keeps the device alive for the caller even if it is unplugged right
// afterwards, so callers still need to check gone().
std::shared_ptr<SimDevice> SimBus::find(uint64_t id)
{
    Morvak::MutexLock lock(m_mutex);
    for (auto& device : m_devices)
        if (device->id() == id)
            return device;
    return nullptr;
}

std::vector<morvak_usb_device_list_entry> SimBus::devices()
{
    Morvak::MutexLock lock(m_mutex);
    std::vector<morvak_usb_device_list_entry> entries;
    for (auto& device : m_devices)
        entries.push_back(device->entry());
    return entries;
}

} // namespace UsbSim
