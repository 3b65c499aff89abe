/*
 * Runs QJ3 and QJ6 instruments as one oscilloscope and places their block records on a common time
 * axis. In a QJ3 chain, start first makes a short synchronisation measurement when rate,
 * resolution or enabled channels have changed; runSync waits for eventDataReady to report it and
 * stores where each member saw the sync edge. For later blocks eventDataReady collects stamps,
 * counters and flags, lets alignQJ63 work out the new counters, and either writes them to the
 * members or arms the block again. m_stateMutex guards the stored offsets and their validity,
 * m_syncMutex the completion mark that runSync waits on.
 */
#include "combined/hardware_oscilloscope_combined_qj63.h"

#include "combined/combinable.h"
#include "core/runtime/exceptions.h"
#include "core/runtime/status.h"
#include "drivers/qj3/hardware_oscilloscope_qj3.h"
#include "drivers/qj6/hardware_oscilloscope_qj6.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace Morvak {

namespace {

// A synchronisation needs at least this rate. Below it start drops the stored offsets instead.
constexpr double SYNC_MIN_RATE = 100'000.0;
// The widest of the QJ3 family's four bandwidths.
constexpr uint64_t SYNC_BANDWIDTH_INDEX = 3;
constexpr int32_t CLOCK_SOURCE_EXTERNAL = 0;
constexpr int32_t CLOCK_SOURCE_INTERNAL = 1;
constexpr int32_t CLOCK_OUTPUT_DISABLED = 0;
constexpr int32_t CLOCK_OUTPUT_COMBINATION = 2;

// A QJ3 member answers through its class, a QJ6 one through an io call whose 32-bit answer is cut
// to its low 16 bits. A failed call and any other type give 0.
uint16_t memberTriggerTimestamp(AbstractHardwareOscilloscope& member)
{
    if (auto* qj3 = dynamic_cast<QJ3::HardwareOscilloscopeQJ3*>(&member))
        return qj3->getTriggerTimestamp();
    if (dynamic_cast<QJ6::HardwareOscilloscopeQJ6*>(&member)) {
        uint32_t value = 0;
        uint32_t length = sizeof(value);
        return member.io(QJ6::QJ6Io::TIMESTAMP, nullptr, 0, &value, &length) == 0
            ? static_cast<uint16_t>(value)
            : 0;
    }
    return 0;
}

uint8_t memberTimestampStep(AbstractHardwareOscilloscope& member)
{
    if (auto* qj3 = dynamic_cast<QJ3::HardwareOscilloscopeQJ3*>(&member))
        return qj3->getTimestampStep();
    if (dynamic_cast<QJ6::HardwareOscilloscopeQJ6*>(&member)) {
        uint8_t value = 0;
        uint32_t length = sizeof(value);
        return member.io(QJ6::QJ6Io::TIMESTAMP_STEP, nullptr, 0, &value, &length) == 0 ? value : 0;
    }
    return 0;
}

// Finds an edge in two steps, so that noise around one level does not count: the signal must first
// be on the near side of level a, then reach level b. Even channels look for a rising edge, odd
// ones for a falling edge. With a range of 0 to 255 the even levels are 159 and 191, so the
// samples 200, 100, 150, 195 arm at index 1 and give 3; the leading 200 is no edge. The odd levels
// are 95 and 63.
template <class T>
std::optional<int64_t> findEdge(const T* x, uint32_t m, uint64_t min, uint64_t max, bool odd)
{
    const double span = static_cast<double>(max) - static_cast<double>(min);
    const auto level
        = [&](double fraction) { return static_cast<int64_t>(static_cast<double>(min) + fraction * span); };
    uint32_t i = 0;
    if (!odd) {
        const int64_t a = level(0.625), b = level(0.75);
        while (i < m && !(int64_t {x[i]} < a))
            ++i;
        // The signal was never on the near side, so there is no edge to look for.
        if (i == m)
            return std::nullopt;
        while (i < m && !(int64_t {x[i]} >= b))
            ++i;
    } else {
        const int64_t a = level(0.375), b = level(0.25);
        while (i < m && !(int64_t {x[i]} > a))
            ++i;
        if (i == m)
            return std::nullopt;
        while (i < m && !(int64_t {x[i]} <= b))
            ++i;
    }
    // Armed, but the record ended before the second level was reached.
    if (i == m)
        return std::nullopt;
    return int64_t {i};
}

// Releases the sync signal and the running mark however the sync run ends.
class SyncRunGuard {
public:
    // Keeps references to both arguments, so the member list and the flag must outlive the guard.
    SyncRunGuard(const std::vector<std::shared_ptr<AbstractHardwareOscilloscope>>& members,
                 std::atomic<bool>& running)
        : m_members(members), m_running(running)
    {
    }
    ~SyncRunGuard()
    {
        // Each member has its own try block: one that throws does not keep the others from being
        // released, and no exception leaves the destructor.
        for (const auto& member : m_members) {
            try {
                member->setCombineSyncSignal(false);
            } catch (...) {
            }
        }
        // Cleared after the signals are off; from here on events count as those of an ordinary
        // measurement again.
        m_running.store(false);
    }
    // A copy would release the signal and the running mark a second time, possibly during a later
    // run.
    SyncRunGuard(const SyncRunGuard&) = delete;
    SyncRunGuard& operator=(const SyncRunGuard&) = delete;

private:
    const std::vector<std::shared_ptr<AbstractHardwareOscilloscope>>& m_members;
    std::atomic<bool>& m_running;
};

} // namespace

CombinationFamily qj63FamilyOf(uint32_t productId)
{
    switch (productId) {
    case 22:
    case 35:
        return CombinationFamily::QJ6;
    case 24:
    case 25:
    case 31:
    case 32:
    case 34:
    case 36:
    case 37:
    case 38:
        return CombinationFamily::QJ3;
    default:
        return CombinationFamily::NONE;
    }
}

// Members of no known family are passed over, so they neither decide the family nor make a chain
// mixed. The ids 24 and 22 give MIXED, 24 and 25 give QJ3, and an empty list gives NONE.
CombinationFamily classifyQJ63(const std::vector<QJ63MemberKind>& members)
{
    std::optional<CombinationFamily> family;
    for (const auto& member : members) {
        const CombinationFamily f = qj63FamilyOf(member.productId);
        if (f == CombinationFamily::NONE)
            continue;
        if (!family) {
            family = f;
        } else if (*family != f) {
            // A mixed chain takes its master from a QJ3 end, so one with QJ6 instruments at both
            // ends is refused here, before a combination is built.
            if (members.front().isQJ6Object && members.back().isQJ6Object)
                throw EInvalidQJ63CombinedDevice();
            return CombinationFamily::MIXED;
        }
    }
    return family.value_or(CombinationFamily::NONE);
}

// The ids must be in chain order. A QJ3 chain is led by its first member and a mixed one by a QJ3
// end, the front one preferred: 22, 35, 24 gives index 2. Other chains use the middle, where 3
// members give 1 and 4 give 2.
std::size_t qj63MasterIndex(CombinationFamily family, const std::vector<uint32_t>& productIds)
{
    switch (family) {
    case CombinationFamily::QJ3:
        return 0;
    case CombinationFamily::MIXED:
        if (!productIds.empty() && qj63FamilyOf(productIds.front()) == CombinationFamily::QJ3)
            return 0;
        if (!productIds.empty() && qj63FamilyOf(productIds.back()) == CombinationFamily::QJ3)
            return productIds.size() - 1;
        throw std::runtime_error("Should not happen!");
    default:
        return productIds.size() / 2;
    }
}

std::optional<int64_t> findSyncEdgeIn(const void* samples, DataRawType type, uint32_t m, uint64_t min,
                                      uint64_t max, bool oddChannel)
{
    switch (type) {
    case DataRawType::UINT8:
        return findEdge(static_cast<const uint8_t*>(samples), m, min, max, oddChannel);
    case DataRawType::UINT16:
        return findEdge(static_cast<const uint16_t*>(samples), m, min, max, oddChannel);
    default:
        throw std::invalid_argument("Unknown vt!");
    }
}

// Turns cable hops into whole samples, at 3.1 ns a hop, keeping the sign. One hop at 500 MHz is
// 1.55 samples and rounds to 2; at 100 MHz it is 0.31 and vanishes.
int64_t qj63HopSamples(int64_t hops, double sampleRate)
{
    return std::llround(static_cast<double>(hops) * 3.1e-9 * sampleRate);
}

// In samples, with both limits belonging to the slower side: exactly 10 MHz gives 13 and exactly
// 50 MHz gives 12.
int64_t qj63FamilyLatency(double sampleRate)
{
    return sampleRate <= 10'000'000.0 ? 13 : sampleRate <= 50'000'000.0 ? 12 : 10;
}

// Picks a reference member, then works out for each member how far its counter must move for its
// trigger to fall on the reference's. Nothing is written to hardware here: the caller applies the
// counters and decides what to do when linedUp is false.
QJ63Alignment alignQJ63(const QJ63AlignInput& input)
{
    QJ63Alignment out;
    const auto& ms = input.members;
    const std::size_t n = ms.size();
    out.counters.assign(n, std::nullopt);
    if (n == 0)
        return out;

    // A member without the status flag triggered by itself. If there is exactly one, it is the
    // reference; with none or several, the earliest stamp decides.
    std::size_t candidates = 0, candidate = 0;
    for (std::size_t k = 0; k < n; ++k) {
        if (!ms[k].statusFlag) {
            ++candidates;
            candidate = k;
        }
    }
    std::size_t r = 0;
    int64_t refValue = 0;
    if (candidates == 1) {
        r = candidate;
        refValue = ms[r].timestamp;
    } else {
        // The stamps run round at 16 bits, so the smallest number need not be the earliest. With
        // 65'500 and 20 in one block, the first sets wrap and the second has a period added, which
        // ranks it after 65'500 instead of before it.
        const bool wrap = std::any_of(ms.begin(), ms.end(),
                                      [](const QJ63AlignMember& m) { return m.timestamp > 65'435; });
        int64_t smallest = INT64_MAX;
        for (std::size_t k = 0; k < n; ++k) {
            const int64_t v
                = int64_t {ms[k].timestamp} + (wrap && ms[k].timestamp <= 65'334 ? QJ63_TIMESTAMP_PERIOD : 0);
            if (v < smallest) {
                smallest = v;
                r = k;
            }
        }
        refValue = smallest;
    }
    out.reference = r;
    const int64_t refStep = ms[r].step;
    const CombinationFamily refFamily = ms[r].family;
    // A member without a stored offset counts as 0, so a short list is not read past its end.
    const auto offset
        = [&input](std::size_t k) { return k < input.sampleOffsets.size() ? input.sampleOffsets[k] : 0; };

    for (std::size_t k = 0; k < n; ++k) {
        const auto& m = ms[k];
        // Without a range there is nothing to wrap a position in, and the remainder below would
        // divide by zero. The entry stays empty and the caller leaves that counter alone.
        if (m.range == 0)
            continue;
        // The distance in stamps, folded onto the short way round the counter's period.
        int64_t delta = refValue - int64_t {m.timestamp};
        // With the reference at 65'500 and a member at 20 the plain difference is 65'480; above
        // 32'767 it loses one period, so the member counts as stamped after the wrap.
        if (delta < -32'767)
            delta += QJ63_TIMESTAMP_PERIOD;
        else if (delta > 32'767)
            delta -= QJ63_TIMESTAMP_PERIOD;
        // The stamp distance alone is kept, so that the check below can tell it apart from the
        // corrections added from here on.
        const int64_t distance = delta;
        // Left out during the synchronisation run, which is what measures these offsets. Example
        // at 500 MHz: the reference is member 0 with offset 5, and member 2 has offset 7. The
        // offsets add 2 and the two hops take off 3, so delta changes by -1.
        if (input.family == CombinationFamily::QJ3 && !input.syncRunning && k != r)
            delta += offset(k) - offset(r)
                + qj63HopSamples(static_cast<int64_t>(r) - static_cast<int64_t>(k), input.sampleRate);
        // These corrections are for members that took the trigger over the cable; one that
        // triggered by itself needs none.
        if (m.statusFlag) {
            if (input.family == CombinationFamily::MIXED) {
                // The difference between the two stamp steps is taken out: with a reference step
                // of 8 and a member step of 2, delta drops by 6. The latency then applies across
                // families, with opposite signs for the two directions; at 20 MHz it is 12
                // samples.
                delta -= refStep - int64_t {m.step};
                const int64_t latency = qj63FamilyLatency(input.sampleRate);
                if (m.family == CombinationFamily::QJ6 && refFamily != CombinationFamily::QJ6)
                    delta += latency;
                else if (m.family == CombinationFamily::QJ3 && refFamily != CombinationFamily::QJ3)
                    delta -= latency;
            } else if (input.family == CombinationFamily::QJ3 && !input.synced) {
                // Applies while no synchronisation is stored; measured offsets take the place of
                // this estimate.
                delta -= refStep - int64_t {m.step};
            }
        }
        // Every member records from the chain's start (its counter's zero) on, so a record moved
        // back holds samples it took. One moved forward needs samples after the end of what it
        // recorded: the corrections' own forward move and a timestamp step of slack it has, more
        // it has not. Such a member stamped its trigger before the reference's edge came (a force,
        // a time-out, a line held from another run): no move of its record places it there.
        const int64_t corrections = delta - distance;
        // At least 1, even when both steps read 0. With steps 4 and 2 and no corrections, a
        // forward move of 4 still passes and one of 5 marks the block as not lined up.
        const int64_t slack = std::max<int64_t>({1, refStep, int64_t {m.step}});
        if (k != r && delta > std::max<int64_t>(corrections, 0) + slack)
            out.linedUp = false;
        delta += static_cast<int64_t>(m.range) + static_cast<int64_t>(m.counter);
        // The mathematical remainder: the same as the unsigned one for every delta that is not
        // negative, and still a position inside the range for one that is.
        const auto range = static_cast<int64_t>(m.range);
        // With range 1'000, counter 100 and a move of -1'500, the sum is -400; the first remainder
        // keeps the sign, and adding the range gives 600.
        out.counters[k] = static_cast<uint64_t>(((delta % range) + range) % range);
    }
    return out;
}

// ---- the combination ----

std::shared_ptr<HardwareOscilloscopeCombinedQJ63>
HardwareOscilloscopeCombinedQJ63::create(const CombinedMembers& members)
{
    std::vector<QJ63MemberKind> kinds;
    for (const auto& member : members) {
        if (!member)
            throw std::invalid_argument("A combination needs two or more instruments");
        // The family comes from the product id, but the QJ6 mark from the run-time type, so
        // classifyQJ63 gets both.
        kinds.push_back(QJ63MemberKind {
            member->info().productId, dynamic_cast<QJ6::HardwareOscilloscopeQJ6*>(member.get()) != nullptr});
    }
    // Classified before the object exists: a refused chain throws here and no combination is made.
    const CombinationFamily family = classifyQJ63(kinds);
    auto combined = makeHardware<HardwareOscilloscopeCombinedQJ63>(members, family);
    combined->afterConstruction();
    return combined;
}

// The same as create, but with the base class pointer as its return type.
std::shared_ptr<AbstractHardwareOscilloscope>
HardwareOscilloscopeCombinedQJ63::createThunk(const CombinedMembers& members)
{
    return create(members);
}

HardwareOscilloscopeCombinedQJ63::HardwareOscilloscopeCombinedQJ63(Members members, CombinationFamily family)
    : AbstractHardware(HardwareInfo()), AbstractHardwareOscilloscopeCombined(std::move(members)),
      m_family(family)
{
    {
        MutexLock lock(m_stateMutex);
        // One offset per member from the start: a chain whose first block start is a probe-contact
        // test aligns before any synchronisation stored offsets.
        m_sampleOffsets.assign(this->members().size(), 0);
    }
    // Started once m_family and the offsets are in place, because eventDataReady reads both.
    startEventLoop();
}

HardwareOscilloscopeCombinedQJ63::~HardwareOscilloscopeCombinedQJ63()
{
    // The loop stops first, so that no event handler is at work on the members while they are
    // handed back. Both calls belong in this body: virtual calls made from here still reach this
    // class.
    stopEventLoop();
    handBack();
}

// Undoes the detection that afterConstruction may have turned on at the ends of the chain.
void HardwareOscilloscopeCombinedQJ63::handBackMember(AbstractHardwareOscilloscope& member)
{
    if (member.hasCombiDetect())
        member.combiDetect()->setEnabled(false);
}

void HardwareOscilloscopeCombinedQJ63::handingBack() noexcept
{
    // The lock looks empty but matters to runSync, which tests isHandedBack with this mutex held.
    // Passing through it keeps the notification from falling between that test and the wait, where
    // it would be lost and the wait would last until its deadline. The catch keeps the noexcept
    // promise.
    try {
        MutexLock lock(m_syncMutex);
    } catch (...) {
    }
    m_syncCondition.notify_all();
}

std::size_t HardwareOscilloscopeCombinedQJ63::masterIndex() const
{
    std::vector<uint32_t> ids;
    for (const auto& member : members())
        ids.push_back(member->info().productId);
    return qj63MasterIndex(m_family, ids);
}

void HardwareOscilloscopeCombinedQJ63::copyResolutions(const AbstractHardwareOscilloscope& member)
{
    AbstractHardwareOscilloscopeCombined::copyResolutions(member);
    if (m_family != CombinationFamily::MIXED)
        return;
    keepResolutions14And16();
}

void HardwareOscilloscopeCombinedQJ63::afterConstruction()
{
    AbstractHardwareOscilloscopeCombined::afterConstruction();
    // Not when a member went while the combination was made: the members are handed back then.
    const MemberUse use(*this);
    if (!use)
        return;
    const auto& ms = members();
    prepareMembers();
    for (std::size_t i = 0; i < ms.size(); ++i) {
        if (!ms[i]->hasCombiDetect())
            continue;
        const bool chainEnd = i == 0 || i + 1 == ms.size();
        // Set both ways for each member that has detection: on at a chain end that is not the
        // master, off elsewhere. With three members and the first as master, only the last has it
        // on; with the middle one as master, both ends do.
        ms[i]->combiDetect()->setEnabled(ms[i] != master() && chainEnd);
    }
}

void HardwareOscilloscopeCombinedQJ63::prepareMembers()
{
    requireCableRoles();
}

// The index refers to the combination's own frequency list, and one outside it throws. Members may
// number their frequencies differently, so callers pass on the frequency and look up the nearest
// one in the member's list.
double HardwareOscilloscopeCombinedQJ63::combinedFrequency(const OscilloscopeSettings& settings) const
{
    return capabilities().clockSourceFrequencies.at(settings.clockSourceFrequencyIndex);
}

// With the internal source the master makes the clock and sends it down the chain; with the
// external one it takes its clock from outside and its output is off. Any other source value
// leaves the master's settings as they came.
void HardwareOscilloscopeCombinedQJ63::adjustMasterSettings(
    const OscilloscopeSettings& settings, const OscilloscopeCapabilities& masterCapabilities,
    OscilloscopeSettings& masterSettings)
{
    if (settings.clockSource == CLOCK_SOURCE_INTERNAL) {
        masterSettings.clockSource = CLOCK_SOURCE_INTERNAL;
        masterSettings.clockOutput = CLOCK_OUTPUT_COMBINATION;
        masterSettings.clockOutputFrequencyIndex
            = nearestFrequencyIndex(masterCapabilities.clockOutputFrequencies, COMBINATION_CLOCK);
    } else if (settings.clockSource == CLOCK_SOURCE_EXTERNAL) {
        masterSettings.clockSource = CLOCK_SOURCE_EXTERNAL;
        masterSettings.clockSourceFrequencyIndex
            = nearestFrequencyIndex(masterCapabilities.clockSourceFrequencies, combinedFrequency(settings));
        masterSettings.clockOutput = CLOCK_OUTPUT_DISABLED;
    }
}

void HardwareOscilloscopeCombinedQJ63::adjustSlaveSettings(const OscilloscopeSettings& settings,
                                                           const OscilloscopeCapabilities& slaveCapabilities,
                                                           OscilloscopeSettings& slaveSettings)
{
    // A slave runs from an external clock in both cases, so what differs is the frequency it is
    // told to expect: the fixed combination clock, or the one the user feeds in.
    const double f
        = settings.clockSource == CLOCK_SOURCE_INTERNAL ? COMBINATION_CLOCK : combinedFrequency(settings);
    slaveSettings.clockSource = CLOCK_SOURCE_EXTERNAL;
    slaveSettings.clockSourceFrequencyIndex
        = nearestFrequencyIndex(slaveCapabilities.clockSourceFrequencies, f);
    slaveSettings.clockOutput = CLOCK_OUTPUT_DISABLED;
}

std::vector<int64_t> HardwareOscilloscopeCombinedQJ63::sampleOffsets() const
{
    MutexLock lock(m_stateMutex);
    return m_sampleOffsets;
}

bool HardwareOscilloscopeCombinedQJ63::synced() const
{
    MutexLock lock(m_stateMutex);
    return m_synced;
}

void HardwareOscilloscopeCombinedQJ63::setSyncSignal(bool on)
{
    for (const auto& member : members())
        member->setCombineSyncSignal(on);
}

// Only a QJ3 chain in block mode can synchronise here; the other cases go straight to the base.
// The block path decides whether the stored offsets still fit the settings, measures them again if
// not, and then starts the measurement asked for.
bool HardwareOscilloscopeCombinedQJ63::start(const OscilloscopeSettings& settings, bool initOnly)
{
    const MemberUse use(*this);
    if (!use)
        return false;
    if (m_family != CombinationFamily::QJ3)
        return AbstractHardwareOscilloscopeCombined::start(settings, initOnly);
    if (settings.tenaxil) {
        {
            MutexLock lock(m_stateMutex);
            // Makes the next block start measure the offsets again, if the rate allows it.
            m_resyncRequested = true;
        }
        return AbstractHardwareOscilloscopeCombined::start(settings, initOnly);
    }
    std::vector<bool> enabled;
    enabled.reserve(settings.channels.size());
    for (const auto& channel : settings.channels)
        enabled.push_back(channel.enabled != 0);
    if (settings.measureMode != MeasureMode::BLOCK)
        return AbstractHardwareOscilloscopeCombined::start(settings, initOnly);

    // The rate in force before this start, read now because starting replaces it.
    const double last = sampleRate();
    bool due = false;
    {
        MutexLock lock(m_stateMutex);
        // Offsets are counted in samples and taken from each member's first enabled channel, so a
        // new rate, resolution or channel set makes them stale.
        due = last >= SYNC_MIN_RATE
            && (m_resyncRequested || !nearlyEqual(last, settings.sampleRate)
                || resolution() != settings.resolution || enabled != m_syncedChannelSet);
        // At these rates alignment goes on without measured offsets: zeros leave the hop
        // correction, and the cleared mark brings back the step correction.
        if (!due && last <= SYNC_MIN_RATE) {
            m_synced = false;
            m_sampleOffsets.assign(members().size(), 0);
        }
    }
    if (due) {
        try {
            runSync(settings, enabled);
        } catch (...) {
            // The failed run's start recorded the new rate and resolution, so they no longer
            // count as changed: without this the next start would measure with offsets of other
            // settings and call it aligned.
            MutexLock lock(m_stateMutex);
            m_resyncRequested = true;
            throw;
        }
        // The synchronisation's start prepared the members, and its run changed nothing of what
        // that put in place (the sync signal it turned on is off again): prepared once a start.
        if (!initOnly)
            return startPrepared(settings, false);
    }
    return AbstractHardwareOscilloscopeCombined::start(settings, initOnly);
}

// Runs one short block with the sync signal on and finds the edge in each member's record. It
// throws when the start fails, the wait ends without data or a record has no edge; the new offsets
// are stored after all of that, so a failure leaves the old ones in place.
void HardwareOscilloscopeCombinedQJ63::runSync(const OscilloscopeSettings& settings,
                                               const std::vector<bool>& enabled)
{
    // A copy of the user's settings, so that rate, resolution and enabled channels are those the
    // offsets will be used with. Only what shapes the record and the trigger is replaced.
    OscilloscopeSettings sync = settings;
    sync.measureMode = MeasureMode::BLOCK;
    sync.tenaxil = 0;
    sync.recordLength = SYNC_RECORD_LENGTH;
    sync.preSampleRatio = 0.0;
    sync.triggerDelay = 0.0;
    sync.triggerTimeout = 0.0;
    for (auto& channel : sync.channels)
        channel.bandwidthIndex = SYNC_BANDWIDTH_INDEX;

    // Made before the signal goes on: if one member throws while it is being switched, those
    // already switched are still released.
    const SyncRunGuard guard(members(), m_syncRunning);
    setSyncSignal(true);
    {
        MutexLock lock(m_syncMutex);
        // Cleared before the start, so that a mark left by an earlier run is not taken for this
        // one's.
        m_syncDone = false;
    }
    // Set before the start, because the data event may arrive on the event loop before start
    // returns.
    m_syncRunning.store(true);
    if (!AbstractHardwareOscilloscopeCombined::start(sync, false))
        throw ECombiSyncMeasurementFailed(ECombiSyncMeasurementFailed::START_FAILED);
    bool done = false;
    {
        MutexLock lock(m_syncMutex);
        // One fixed deadline for the whole wait: waking up early does not extend it.
        const auto deadline = std::chrono::steady_clock::now() + m_syncTimeout;
        bool timedOut = false;
        // Ends on completion, at the deadline or when the members are handed back. The mark is
        // read afterwards under the same lock, so data that came right at the deadline still
        // counts; a hand-back without data is reported as a time-out.
        while (!m_syncDone && !timedOut && !isHandedBack())
            timedOut = !lock.waitUntil(m_syncCondition, deadline);
        done = m_syncDone;
    }
    if (!done) {
        stop();
        throw ECombiSyncMeasurementFailed(ECombiSyncMeasurementFailed::TIMEOUT);
    }
    setSyncSignal(false);

    std::vector<int64_t> offsets;
    // The place of the member's first channel in the combined list. With members of 4 and 2
    // channels, channel 1 of the second is combined channel 5.
    std::size_t b = 0;
    for (const auto& member : members()) {
        const auto n = static_cast<uint16_t>(member->capabilities().channels.size());
        // A member with no enabled channel has no record to search and gets offset 0.
        std::optional<uint16_t> channel;
        for (uint16_t c = 0; c < n && !channel; ++c)
            if (b + c < sync.channels.size() && sync.channels[b + c].enabled)
                channel = c;
        offsets.push_back(channel ? findSyncEdge(*member, *channel, n) : 0);
        b += n;
    }
    // Offsets, channel set and marks change under one lock, so a reader does not see new offsets
    // with an old mark.
    MutexLock lock(m_stateMutex);
    m_sampleOffsets = std::move(offsets);
    m_syncedChannelSet = enabled;
    m_resyncRequested = false;
    m_synced = true;
}

// Both c and n count within this member, so the edge direction follows the channel's place in its
// own instrument, not in the combination.
int64_t HardwareOscilloscopeCombinedQJ63::findSyncEdge(AbstractHardwareOscilloscope& member, uint16_t c,
                                                       uint16_t n)
{
    const DataRawType type = member.getDataRawType(c);
    if (type != DataRawType::UINT8 && type != DataRawType::UINT16)
        throw std::invalid_argument("Unknown vt!");
    const std::size_t size = type == DataRawType::UINT8 ? 1 : 2;
    std::vector<uint8_t> buffer(SYNC_RECORD_LENGTH * size, 0);
    // One entry per channel, all null but the one wanted, as only that channel has a buffer.
    std::vector<void*> table(n, nullptr);
    table[c] = buffer.data();
    // Limited to the buffer's length, whatever count comes back, so the search stays inside it.
    const uint32_t m = std::min(member.getData(table.data(), n, 0, SYNC_RECORD_LENGTH), SYNC_RECORD_LENGTH);
    const auto edge = findSyncEdgeIn(buffer.data(), type, m, member.getDataRawMin(c), member.getDataRawMax(c),
                                     (c & 1) != 0);
    if (!edge)
        throw ECombiSyncMeasurementFailed(ECombiSyncMeasurementFailed::NO_EDGE);
    return *edge;
}

void HardwareOscilloscopeCombinedQJ63::eventTriggered()
{
    // The synchronisation's trigger is internal and is not passed on to the user.
    if (!m_syncRunning.load())
        AbstractHardwareOscilloscopeCombined::eventTriggered();
}

void HardwareOscilloscopeCombinedQJ63::eventDataReady()
{
    // The members' records are no longer this combination's.
    const MemberUse use(*this);
    if (!use)
        return;
    if (measureMode() != MeasureMode::BLOCK || m_family == CombinationFamily::NONE) {
        AbstractHardwareOscilloscopeCombined::eventDataReady();
        return;
    }
    // Read once, so the whole event follows one answer even if runSync ends and clears the flag
    // meanwhile.
    const bool running = m_syncRunning.load();
    QJ63AlignInput input;
    input.family = m_family;
    input.syncRunning = running;
    input.sampleRate = sampleRate();
    {
        // Mark and offsets are copied together, and the lock is released before the members are
        // asked for their values.
        MutexLock lock(m_stateMutex);
        input.synced = m_synced;
        input.sampleOffsets = m_sampleOffsets;
    }
    const auto& ms = members();
    // Filled in chain order: alignQJ63 counts cable hops by index, and its counters are written
    // back by the same index.
    for (const auto& member : ms) {
        input.members.push_back(
            QJ63AlignMember {memberTriggerTimestamp(*member), memberTimestampStep(*member),
                             member->getSampleCounterModulus(), member->getSampleCounter(),
                             member->getCombineTriggerFlag(), qj63FamilyOf(member->info().productId)});
    }
    const QJ63Alignment alignment = alignQJ63(input);
    // A block whose members did not make one measurement is armed again (not while the
    // synchronisation measurement runs: its start waits for it, and a failed one is reported).
    if (!alignment.linedUp && !running) {
        rearm();
        return;
    }
    // A member without a computed counter keeps its own.
    for (std::size_t k = 0; k < ms.size(); ++k)
        if (alignment.counters[k])
            ms[k]->setSampleCounter(*alignment.counters[k]);

    // The mark is set after the counters are written, so runSync reads records that are already
    // moved. The base is not called, so this block is not delivered as a measurement.
    if (m_family == CombinationFamily::QJ3 && running) {
        {
            MutexLock lock(m_syncMutex);
            m_syncDone = true;
        }
        m_syncCondition.notify_all();
        return;
    }
    AbstractHardwareOscilloscopeCombined::eventDataReady();
}

} // namespace Morvak
