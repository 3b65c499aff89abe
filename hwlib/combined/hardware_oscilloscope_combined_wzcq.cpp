/*
 * Runs several oscilloscopes as one, with a radio trigger module per member in place of a cable.
 * start() configures the modules, synchronises them when due, picks the master and arms the
 * members. The first member trigger launches a wait thread; the last one ends that wait and posts
 * completeTrigger(), unless the wait has already timed out and posted an abort. completeTrigger()
 * keeps the slave modules' answer in m_modulesOk, which eventDataReady() consults before it moves
 * the slaves' sample counters and hands over to the base class. Module i belongs to member i, and
 * afterConstruction() must have built the modules before start() uses them.
 */
#include "combined/hardware_oscilloscope_combined_wzcq.h"

#include "combined/combinable.h"
#include "combined/verify_combined_wzcq.h"
#include "core/runtime/ioresult.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <utility>

namespace Morvak {

namespace {
// Named apart: this file shares a unity build with the other combinations.
namespace wzcq {

// Member io ids the combination uses.
constexpr uint32_t IO_CLOCK_CORRECTION_PPM = 0x50018;
constexpr uint32_t IO_TRIGGER_POSITION = 0x5001B;

// Compared with the ids of trigger outputs as well as inputs: the same connector id is the
// master's output and a slave's input.
constexpr uint32_t INPUT_EXT1 = 0x300100;
constexpr uint32_t INPUT_EXT2 = 0x300200;
constexpr uint32_t INPUT_EXT3 = 0x300300;
constexpr int32_t OUTPUT_EVENT = 4;
constexpr int32_t CLOCK_OUTPUT_COMBINATION = 2;
// What the members accept through their clock-correction io.
constexpr double MAX_CLOCK_CORRECTION_PPM = 1000.0;

int64_t steadyNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One chunk of a parallel step: its members and what it threw.
struct Chunk {
    // Borrowed from the caller of forEachMemberParallel(), which waits for the tasks before it
    // returns, so the function outlives each use.
    const std::function<void(std::size_t)>* work = nullptr;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::exception_ptr error;

    // Never lets an exception out: it runs as a pool task.
    static void run(void* argument) noexcept
    {
        auto* chunk = static_cast<Chunk*>(argument);
        try {
            // An exception ends this chunk only: its remaining members are skipped, while the
            // other chunks run to their end.
            for (std::size_t i = chunk->begin; i < chunk->end; ++i)
                (*chunk->work)(i);
        } catch (...) {
            chunk->error = std::current_exception();
        }
    }
};

} // namespace wzcq
} // namespace

// One count gives an empty list, not none. A single unusable count rejects the whole set, so no
// member is corrected on the strength of a partly valid reading.
std::optional<std::vector<double>> wzcqClockCorrections(const std::vector<uint64_t>& counts)
{
    if (counts.empty() || counts[0] == 0)
        return std::nullopt;
    constexpr double f = HardwareOscilloscopeCombinedWZCQ::COMBINATION_CLOCK;
    std::vector<double> ppm;
    for (std::size_t i = 1; i < counts.size(); ++i) {
        if (counts[i] == 0)
            return std::nullopt;
        const double ratio = static_cast<double>(counts[0]) / static_cast<double>(counts[i]);
        // The clock f cancels out, leaving (ratio - 1) * 1e6. With counts 1,000,100 for member 0
        // and 1,000,000 for this member the ratio is 1.0001 and the value +100 ppm: a member that
        // counted fewer ticks gets a positive correction.
        const double value = -((f - ratio * f) / f * 1'000'000.0);
        if (!std::isfinite(value) || std::fabs(value) > wzcq::MAX_CLOCK_CORRECTION_PPM)
            return std::nullopt;
        ppm.push_back(value);
    }
    return ppm;
}

std::optional<uint64_t> wzcqShiftedCounter(uint64_t counter, uint64_t range, int64_t d)
{
    if (range == 0)
        return std::nullopt;
    // (counter - d) modulo range without passing 2^64 on the way: for a range that is not a
    // power of two such a wrap would land on another position.
    const uint64_t c = counter % range;
    // A negative d becomes the equivalent forward distance. Negating d + 1 rather than d keeps the
    // smallest int64_t from overflowing. For range 100 and d = -10 the shift is 90; the outer
    // modulo turns a full range (d = -100) into 0.
    const uint64_t shift = d >= 0 ? static_cast<uint64_t>(d) % range
                                  : (range - (static_cast<uint64_t>(-(d + 1)) + 1) % range) % range;
    // Neither branch can wrap: the second is taken only when c < shift, so its sum stays below
    // range. With range 100, counter 5 and d = 10 it gives 5 + 90 = 95; with d = -10 (shift 90) it
    // gives 5 + 10 = 15.
    return c >= shift ? c - shift : c + (range - shift);
}

// ---- construction ----

std::shared_ptr<HardwareOscilloscopeCombinedWZCQ>
HardwareOscilloscopeCombinedWZCQ::create(const CombinedMembers& members)
{
    auto combined = makeHardware<HardwareOscilloscopeCombinedWZCQ>(members);
    combined->afterConstruction();
    return combined;
}

std::shared_ptr<AbstractHardwareOscilloscope>
HardwareOscilloscopeCombinedWZCQ::createThunk(const CombinedMembers& members)
{
    return create(members);
}

HardwareOscilloscopeCombinedWZCQ::HardwareOscilloscopeCombinedWZCQ(Members members)
    : AbstractHardware(HardwareInfo()), AbstractHardwareOscilloscopeCombined(std::move(members)),
      m_clock(&wzcq::steadyNanoseconds)
{
    // Counted even when the pool could start no thread, so the fini below always pairs.
    morvak_tp_init();
    m_poolJoined = true;
    // The parameter hides the method of the same name and has been moved from, hence
    // this->members().
    m_taskContext = morvak_tp_context_create(static_cast<uint32_t>(this->members().size()));
    // Started last, because handlers on this loop hand member work to the task context created
    // above.
    startEventLoop();
}

HardwareOscilloscopeCombinedWZCQ::~HardwareOscilloscopeCombinedWZCQ()
{
    // The order matters: with the loop stopped, no handler can use the modules or the task context
    // while they are taken down. The trigger wait is joined before the loop's queue is cleared,
    // since it may still post until then, and the context goes before the pool is left.
    stopEventLoop();
    handBack();
    m_modules.clear();
    takeTriggerWait().reset();
    // A time-out the wait posted after the loop stopped is never delivered.
    eventLoop().clear();
    if (m_taskContext)
        morvak_tp_context_destroy(m_taskContext);
    if (m_poolJoined)
        morvak_tp_fini();
}

void HardwareOscilloscopeCombinedWZCQ::copyResolutions(const AbstractHardwareOscilloscope& member)
{
    AbstractHardwareOscilloscopeCombined::copyResolutions(member);
    keepResolutions14And16();
}

void HardwareOscilloscopeCombinedWZCQ::afterConstruction()
{
    AbstractHardwareOscilloscopeCombined::afterConstruction();
    // The minimum rates are raised in place for each resolution, stream and block alike: an entry
    // of 100 becomes 1000, one of 5000 stays. The index is bounded by both the resolution count
    // and the table's own length.
    auto& caps = capabilities();
    const std::size_t r = caps.resolutions.size();
    for (auto* table : {&caps.sampleRateMinStream, &caps.sampleRateMinBlock})
        for (std::size_t k = 0; k < r && k < table->size(); ++k)
            (*table)[k] = std::max((*table)[k], double {MIN_SAMPLE_RATE});

    std::vector<std::shared_ptr<AbstractHardwareOscilloscopeVerify>> twins;
    for (const auto& member : members())
        twins.push_back(member->oscilloscopeVerify());
    // The combined verifier is given the address of this object's capabilities, after the minimum
    // rates in them were raised, and the members' verifiers in members() order.
    auto twin = std::make_shared<HardwareOscilloscopeVerifyCombinedWZCQ>(&caps);
    twin->setMemberVerifies(std::move(twins));
    setVerify(std::move(twin));

    // Built in members() order, which is what lets module(i) and members()[i] be used with one
    // index throughout.
    m_modules.clear();
    for (const auto& member : members())
        m_modules.push_back(std::make_unique<WirelessTriggerModule>(member));
    // Not when a member went while the combination was made: the members are handed back then.
    if (const MemberUse use(*this); use)
        prepareMembers();
}

void HardwareOscilloscopeCombinedWZCQ::prepareMembers()
{
    requireCombineMode(COMBINE_MODE_WIRELESS);
}

// ---- member settings ----

void HardwareOscilloscopeCombinedWZCQ::adjustMasterSettings(
    const OscilloscopeSettings&, const OscilloscopeCapabilities& masterCapabilities,
    OscilloscopeSettings& masterSettings)
{
    masterSettings.clockOutput = wzcq::CLOCK_OUTPUT_COMBINATION;
    // The output frequency is chosen by index from the member's own list, so members with
    // different lists may end up with different indexes for the same clock.
    masterSettings.clockOutputFrequencyIndex
        = nearestFrequencyIndex(masterCapabilities.clockOutputFrequencies, COMBINATION_CLOCK);
}

void HardwareOscilloscopeCombinedWZCQ::adjustSlaveSettings(const OscilloscopeSettings& settings,
                                                           const OscilloscopeCapabilities& slaveCapabilities,
                                                           OscilloscopeSettings& slaveSettings)
{
    // Master and slaves get the same clock output settings here; only the capability list that is
    // searched differs.
    adjustMasterSettings(settings, slaveCapabilities, slaveSettings);
}

// In block mode the slaves listen on EXT1 and the master does not, as it drives that connector
// itself. In stream mode the master listens too, because no member then has the output enabled.
// The other inputs stay off. An index beyond the member's inputs throws std::out_of_range.
TriggerInputSettings HardwareOscilloscopeCombinedWZCQ::internalTriggerInputSettings(
    const AbstractHardwareOscilloscope& member, const OscilloscopeSettings& memberSettings, uint16_t index)
{
    const uint32_t id = member.capabilities().triggerInputs.at(index).id;
    if (id == wzcq::INPUT_EXT2 || id == wzcq::INPUT_EXT3)
        return TriggerInputSettings {false, 1};
    if (id == wzcq::INPUT_EXT1)
        return TriggerInputSettings {
            !member.isCombineMaster() || memberSettings.measureMode == MeasureMode::STREAM, 1};
    return TriggerInputSettings {false, 0};
}

// The counterpart of the input choice: only EXT1 of the master in block mode is enabled. Both
// methods read isCombineMaster(), so the role must be set on the member before its settings are
// worked out.
TriggerOutputSettings HardwareOscilloscopeCombinedWZCQ::internalTriggerOutputSettings(
    const AbstractHardwareOscilloscope& member, const OscilloscopeSettings& memberSettings, uint16_t index)
{
    const uint32_t id = member.capabilities().triggerOutputs.at(index).id;
    return TriggerOutputSettings {id == wzcq::INPUT_EXT1 && member.isCombineMaster()
                                      && memberSettings.measureMode == MeasureMode::BLOCK,
                                  wzcq::OUTPUT_EVENT};
}

// ---- parallel member work ----

void HardwareOscilloscopeCombinedWZCQ::forEachMemberParallel(std::size_t first, std::size_t last,
                                                             const std::function<void(std::size_t)>& work)
{
    if (last <= first)
        return;
    const std::size_t n = last - first;
    if (n == 1) {
        work(first);
        return;
    }
    // hardware_concurrency() may return 0 when the number is unknown; at least one chunk must
    // remain for the calling thread.
    const std::size_t h = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    const std::size_t k = std::min(n, h);
    std::vector<wzcq::Chunk> chunks(k);
    std::size_t begin = first;
    for (std::size_t c = 0; c < k; ++c) {
        // The first n % k chunks take one member more. Five members on four threads give sizes 2,
        // 1, 1 and 1, so the ranges [0,2), [2,3), [3,4) and [4,5) when first is 0.
        const std::size_t size = n / k + (c < n % k ? 1 : 0);
        chunks[c] = wzcq::Chunk {&work, begin, begin + size, nullptr};
        begin += size;
    }
    std::vector<morvak_tp_task*> tasks;
    // Reserved up front so that push_back cannot throw while tasks already point into chunks. That
    // vector must not be resized either, until the wait is over.
    tasks.reserve(k - 1);
    for (std::size_t c = 0; c + 1 < k; ++c) {
        // When no task can be made, the chunk runs right here: the work gets done, only less in
        // parallel.
        morvak_tp_task* task = morvak_tp_context_new_task(m_taskContext, &wzcq::Chunk::run, &chunks[c]);
        if (task)
            tasks.push_back(task);
        else
            wzcq::Chunk::run(&chunks[c]);
    }
    wzcq::Chunk::run(&chunks.back());
    if (!tasks.empty())
        morvak_tp_wait(tasks.data(), tasks.size());
    for (morvak_tp_task* task : tasks)
        morvak_tp_task_delete(task);
    // Errors are looked at only after all tasks have ended and been deleted, so a rethrow leaves
    // no task running on the local chunks.
    for (const auto& chunk : chunks)
        if (chunk.error)
            std::rethrow_exception(chunk.error);
}

// ---- start and synchronisation ----

bool HardwareOscilloscopeCombinedWZCQ::start(const OscilloscopeSettings& settings, bool initOnly)
{
    if (initOnly)
        throw std::runtime_error("Not supported");
    const MemberUse use(*this);
    if (!use)
        return false;
    // The synchronisation below already needs the members in wireless mode.
    prepareMembers();
    // Stops and joins a wait left over from the previous measurement, so that it cannot time out
    // during this one.
    takeTriggerWait().reset();

    const auto& ms = members();
    const uint32_t serial = info().serialNumber;
    for (std::size_t i = 0; i < ms.size(); ++i) {
        auto& m = module(i);
        m.setFrequencyChannel(RADIO_CHANNEL);
        m.setNetworkId(serial);
        m.setCombinationSerial(serial);
    }

    const int64_t now = m_clock();
    // m_lastSyncTime holds the time of the last full synchronisation, and 0 means that the next
    // due one must be full. With a full one at 100 s, a start at 105 s does nothing, one at 160 s
    // tries the quick one, and one at 340 s or later runs a full one again. A quick one does not
    // move the time.
    if (m_skipNextSync || m_clockCorrected.load()) {
        m_skipNextSync = false;
    } else if (m_lastSyncTime != 0 && now - m_lastSyncTime < FULL_SYNC_AGAIN_NS) {
        if (now - m_lastSyncTime >= QUICK_SYNC_AFTER_NS) {
            bool corrected = false;
            try {
                corrected = quickResync();
            } catch (...) {
                // Clearing the time sends the next start down the full synchronisation path. The
                // same happens below when a synchronisation reports failure without throwing, but
                // then this start goes on.
                m_lastSyncTime = 0;
                throw;
            }
            if (corrected)
                m_clockCorrected.store(true);
            else
                m_lastSyncTime = 0;
        }
    } else {
        bool synced = false;
        try {
            synced = fullSync(now);
        } catch (...) {
            m_lastSyncTime = 0;
            throw;
        }
        if (!synced)
            m_lastSyncTime = 0;
    }

    // Channels of the combination are numbered through the members in order, b being the first
    // channel of member i. With four channels each, a trigger on channel 5 selects member 1
    // (channels 4 to 7). The search does not stop at a match, so the last member with an enabled
    // trigger wins; with none enabled, the master of the previous start is kept.
    if (settings.measureMode == MeasureMode::BLOCK) {
        std::size_t b = 0;
        std::optional<std::size_t> chosen;
        for (std::size_t i = 0; i < ms.size(); ++i) {
            const std::size_t n = ms[i]->capabilities().channels.size();
            for (std::size_t c = b; c < b + n && c < settings.channels.size(); ++c)
                if (settings.channels[c].triggerEnabled)
                    chosen = i;
            b += n;
        }
        if (chosen) {
            setMaster(*chosen);
            m_masterIndex.store(static_cast<int32_t>(*chosen));
        }
    } else {
        setMaster(0);
        m_masterIndex.store(0);
    }

    const std::size_t masterAt = masterIndex();
    forEachMemberParallel(0, ms.size(), [this, &ms, masterAt](std::size_t i) {
        // Roles are set before startPrepared(), since the trigger input and output choices depend
        // on them. This also moves the modules' sync role from member 0, which has it during a
        // full synchronisation, to the chosen master.
        ms[i]->setCombineMaster(i == masterAt);
        const bool isMaster = ms[i]->isCombineMaster();
        module(i).setSyncRole(isMaster);
        module(i).setTriggerMaster(isMaster);
    });

    // A measurement whose slaves refused the trigger delay must not silence the ones after it.
    m_modulesOk.store(true);
    // Prepared above already.
    const bool r = startPrepared(settings, false);
    if (settings.measureMode == MeasureMode::STREAM)
        module(masterAt).sendStreamStart();
    return r;
}

// Member 0 is the reference here, whichever member is the trigger master. The parallel step
// returns only once each module has its role and request, so module 0 does not start before the
// others are ready. The time is stored first; start() clears it again on failure.
bool HardwareOscilloscopeCombinedWZCQ::fullSync(int64_t now)
{
    m_lastSyncTime = now;
    const std::size_t n = members().size();
    forEachMemberParallel(0, n, [this](std::size_t i) {
        module(i).setSyncRole(i == 0);
        module(i).requestSync(false);
    });
    module(0).startFullSync();
    std::this_thread::sleep_for(SYNC_SETTLE);
    std::atomic<bool> failed {false};
    forEachMemberParallel(0, n, [this, &failed](std::size_t i) {
        if (!module(i).isFullySynchronised())
            failed.exchange(true);
    });
    return !failed.load();
}

// Measures how far the clocks have drifted since the full synchronisation and corrects the others
// against member 0. False makes start() forget the synchronisation time, so the next start runs a
// full one.
bool HardwareOscilloscopeCombinedWZCQ::quickResync()
{
    module(0).requestSync(true);
    std::this_thread::sleep_for(SYNC_SETTLE);
    const auto& ms = members();
    const std::size_t n = ms.size();
    // Sized beforehand: each task writes only its own element, so no lock is needed.
    std::vector<uint64_t> counts(n, 0);
    std::atomic<bool> failed {false};
    forEachMemberParallel(0, n, [this, &failed, &counts](std::size_t i) {
        if (!module(i).isResynchronised())
            failed.exchange(true);
        counts[i] = module(i).getClockCount();
    });
    if (failed.load())
        return false;
    // A lone member is its own reference and has nothing to correct.
    if (n == 1)
        return true;
    // Every correction is checked before any is sent: a member corrected by a value derived
    // from a count of 0 would run off its clock.
    const auto ppm = wzcqClockCorrections(counts);
    if (!ppm)
        return false;
    // Starts at 1 because member 0 is the reference; the list has no entry for it, hence the index
    // i - 1.
    forEachMemberParallel(1, n, [&ms, &ppm, &failed](std::size_t i) {
        const double value = (*ppm)[i - 1];
        uint8_t bytes[sizeof(double)];
        std::memcpy(bytes, &value, sizeof(value));
        if (ms[i]->io(wzcq::IO_CLOCK_CORRECTION_PPM, bytes, sizeof(bytes), nullptr, nullptr)
            != IoResult::DONE)
            failed.exchange(true);
    });
    return !failed.load();
}

StopResult HardwareOscilloscopeCombinedWZCQ::stop()
{
    // The wait is ended before the members are stopped; otherwise it could still report a time-out
    // for a measurement that is being stopped on purpose.
    takeTriggerWait().reset();
    return AbstractHardwareOscilloscopeCombined::stop();
}

// ---- the trigger ----

std::unique_ptr<std::jthread> HardwareOscilloscopeCombinedWZCQ::takeTriggerWait()
{
    MutexLock lock(m_mutex);
    // Leaves the stored pointer null, so a second caller gets nothing and its reset() does
    // nothing. The lock is gone before the caller joins. Must not be called on the wait thread
    // itself, as a thread cannot join itself.
    return std::move(m_triggerWait);
}

bool HardwareOscilloscopeCombinedWZCQ::hasTriggerWait()
{
    MutexLock lock(m_mutex);
    return m_triggerWait != nullptr;
}

// Runs on several member threads at once. The atomic increment gives each call its own number, so
// one call sees 1 and one sees n without a lock; with a single member the same call does both.
// Should the last trigger overtake the storing of the wait, the new wait finds the count complete
// and returns at once.
void HardwareOscilloscopeCombinedWZCQ::eventTriggeredHW(AbstractHardwareOscilloscope&)
{
    const std::size_t n = members().size();
    const uint32_t c = triggeredCounter().fetch_add(1) + 1;
    if (c == 1) {
        m_triggerTimedOut.store(false);
        std::unique_ptr<std::jthread> previous;
        {
            MutexLock lock(m_mutex);
            previous = std::move(m_triggerWait);
            m_triggerWait
                = std::make_unique<std::jthread>([this](std::stop_token stop) { triggerWait(stop); });
        }
        // Joined outside the mutex (the jthread's destructor asks it to stop first).
        previous.reset();
    }
    if (c == n) {
        takeTriggerWait().reset();
        // After a time-out the abort has already been posted, so a late last trigger must not also
        // report a completed one.
        if (m_triggerTimedOut.load())
            return;
        postForMeasurement([this] { completeTrigger(); });
    }
}

// Sleeps in short passes, by default 200 of 10 ms and thus about 2 s, and checks the member count
// between them. Once the passes are used up it marks the time-out before posting the abort, so
// that a last trigger arriving afterwards can see it.
void HardwareOscilloscopeCombinedWZCQ::triggerWait(std::stop_token stop)
{
    const std::size_t n = members().size();
    std::mutex sleepMutex;
    std::condition_variable_any sleeper;
    const auto pass = m_waitPass.load();
    for (uint32_t i = 0; i < TRIGGER_WAIT_PASSES; ++i) {
        if (triggeredCounter().load() == n || stop.stop_requested())
            return;
        {
            // Mutex and condition are local and nobody notifies them: they serve only as a sleep
            // that the stop token can cut short. The predicate stays false, so a spurious wake-up
            // does not shorten the pass.
            std::unique_lock lock(sleepMutex);
            sleeper.wait_for(lock, stop, pass, [] { return false; });
        }
        if (m_afterWaitPass)
            m_afterWaitPass(i + 1);
    }
    // All triggered, or stopped, during the last pass: no time-out.
    if (triggeredCounter().load() == n || stop.stop_requested())
        return;
    m_triggerTimedOut.store(true);
    // Harmless once the loop stopped: such a notice is dropped undelivered.
    postForMeasurement([this] { eventMeasurementAborted(); });
}

// Runs on this object's loop once all members have triggered. The master is not asked, as it is
// the source of the trigger. A single refusal or a failed query aborts the measurement, and the
// false left in m_modulesOk makes eventDataReady() drop the data that may still arrive.
void HardwareOscilloscopeCombinedWZCQ::completeTrigger()
{
    const MemberUse use(*this);
    if (!use)
        return;
    m_modulesOk.store(true);
    const auto& ms = members();
    std::atomic<bool> ok {true};
    try {
        forEachMemberParallel(0, ms.size(), [this, &ms, &ok](std::size_t i) {
            if (!ms[i]->isCombineMaster() && !module(i).isTriggerDelayOk())
                ok.exchange(false);
        });
    } catch (const std::exception&) {
        // A module that cannot be asked has not confirmed the trigger.
        ok.exchange(false);
    }
    m_modulesOk.store(ok.load());
    if (ok.load())
        eventTriggered();
    else
        eventMeasurementAborted();
}

void HardwareOscilloscopeCombinedWZCQ::eventDataReady()
{
    const MemberUse use(*this);
    if (!use || !m_modulesOk.load())
        return;
    if (measureMode() != MeasureMode::BLOCK) {
        AbstractHardwareOscilloscopeCombined::eventDataReady();
        return;
    }
    const auto& ms = members();
    const std::size_t masterAt = masterIndex();
    try {
        const double latency = module(masterAt).getTriggerLatency();
        // The product is cut towards zero to whole samples. A latency of 2 microseconds at 10 MHz
        // gives 20; a trigger position of 5 makes d 25, and a slave counter of 1000 becomes 975.
        int64_t d = static_cast<int64_t>(latency * sampleRate());
        int32_t position = 0;
        uint32_t length = sizeof(position);
        // The position is signed and may make d negative, which wzcqShiftedCounter() handles. If
        // the master does not answer, the latency alone is used.
        if (ms[masterAt]->io(wzcq::IO_TRIGGER_POSITION, nullptr, 0, &position, &length) == IoResult::DONE)
            d += position;
        forEachMemberParallel(0, ms.size(), [&ms, masterAt, d](std::size_t i) {
            if (i == masterAt)
                return;
            // A range of 0 yields no new counter, and the member keeps the one it has.
            const uint64_t range = ms[i]->getSampleCounterModulus();
            if (const auto counter = wzcqShiftedCounter(ms[i]->getSampleCounter(), range, d))
                ms[i]->setSampleCounter(*counter);
        });
    } catch (const std::exception&) {
        // Records that could not be aligned are not reported as a measurement.
        eventMeasurementAborted();
        return;
    }
    // Called only after the counters are rewritten, so that whatever the base class does with the
    // data finds the slaves already aligned.
    AbstractHardwareOscilloscopeCombined::eventDataReady();
}

// ---- host io ----

uint32_t HardwareOscilloscopeCombinedWZCQ::io(uint32_t id, const uint8_t* in, uint64_t inLength, void* out,
                                              uint32_t* outLength)
{
    if (id == WZCQIo::LINK_VALUE) {
        // The lengths must match exactly, and this is checked before any buffer is touched. The
        // values are copied with memcpy because the host's buffers need not be aligned.
        if (!in || inLength != sizeof(uint32_t) || !out || !outLength || *outLength != sizeof(double))
            return IoResult::BAD_ARGUMENTS;
        uint32_t serial = 0;
        std::memcpy(&serial, in, sizeof(serial));
        const MemberUse use(*this);
        if (!use)
            return IoResult::NOT_AVAILABLE;
        const auto& ms = members();
        for (std::size_t i = 0; i < ms.size(); ++i) {
            if (ms[i]->info().serialNumber != serial)
                continue;
            double value = std::numeric_limits<double>::quiet_NaN();
            // The master's module is not queried at all; the preset NaN is its answer. A failed
            // query of a slave's module becomes a result code, so that exception does not reach
            // the host.
            if (i != masterIndex()) {
                try {
                    value = static_cast<double>(module(i).getLinkValue());
                } catch (const std::exception&) {
                    return IoResult::NOT_AVAILABLE;
                }
            }
            std::memcpy(out, &value, sizeof(value));
            return IoResult::DONE;
        }
        return IoResult::NOT_AVAILABLE;
    }
    if (id == WZCQIo::CLOCK_CORRECTED) {
        if (in || inLength != 0 || !out || !outLength || *outLength != 1)
            return IoResult::BAD_ARGUMENTS;
        *static_cast<uint8_t*>(out) = m_clockCorrected.load() ? 1 : 0;
        return IoResult::DONE;
    }
    return AbstractHardwareOscilloscopeCombined::io(id, in, inLength, out, outLength);
}

} // namespace Morvak
