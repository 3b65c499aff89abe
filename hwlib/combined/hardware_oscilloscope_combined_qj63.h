// QJ6 and QJ3 instruments joined in a chain by the combining cable, measuring as one. The cable
// carries the master's clock (16,369,000 Hz), the trigger and, for QJ3 units, a sync signal.
//
// Before a block measurement of an all-QJ3 chain at 100 kHz or more, when the settings changed
// since the last synchronisation, a private 5000-sample measurement of the sync signal finds each
// member's edge; the edge positions (sample offsets) are kept. After every block measurement the
// members' sample counters are rewritten from their trigger timestamps, the offsets, a cable
// delay per hop and family latencies, so that the combined read gets aligned records.
//
// Counter wrap: the combination writes each counter as (delta modulo the counter's range), and a
// member moves its record by the difference to its previous counter taken modulo that range, i.e.
// reduced to the nearest equivalent step. A step one way past half the range is the same move as
// the short step the other way; the combination relies on exactly that, never on a one-sided
// correction.
//
// Threads: start runs on the caller's thread and, when a synchronisation is due, waits (at most
// the sync time-out, 2 s on the steady clock) for the combined data-ready handling on this
// object's own loop; a start called on that loop therefore ends with the time-out, and a hand-back
// ends it at once. syncDone is written and waited for under the sync mutex only.
#pragma once

#include "combined/factories_combined.h"
#include "combined/hardware_oscilloscope_combined.h"
#include "core/runtime/annotatedmutex.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace Morvak {

enum class CombinationFamily : int32_t { MIXED = 0, QJ6 = 1, QJ3 = 2, NONE = 3 };

// The family of one instrument by its product id (22 and 35 QJ6; 24, 25, 31, 32, 34, 36, 37,
// 38 QJ3); NONE for every other id.
CombinationFamily qj63FamilyOf(uint32_t productId);

// What classification needs of a member: its product id and whether it is a QJ6 oscilloscope
// by class.
struct QJ63MemberKind {
    uint32_t productId = 0;
    bool isQJ6Object = false;
};

// The chain's family. A mixed chain with QJ6 oscilloscopes at both ends throws
// EInvalidQJ63CombinedDevice.
CombinationFamily classifyQJ63(const std::vector<QJ63MemberKind>& members);

// The master by family: QJ3 the first member; MIXED the QJ3 end (the first when both are);
// QJ6 and NONE the middle one. A mixed chain without a QJ3 end throws std::runtime_error
// "Should not happen!".
std::size_t qj63MasterIndex(CombinationFamily family, const std::vector<uint32_t>& productIds);

// The index of the sync edge in a record of m samples of raw type UINT8 or UINT16 (any other
// type: std::invalid_argument "Unknown vt!"), with the channel's raw limits: even channels rise
// (first below 0.625 of the span, then the first at or above 0.75), odd channels fall (first
// above 0.375, then the first at or below 0.25). No edge: none.
std::optional<int64_t> findSyncEdgeIn(const void* samples, DataRawType type, uint32_t m, uint64_t min,
                                      uint64_t max, bool oddChannel);

// What alignment needs of one member after a block measurement.
struct QJ63AlignMember {
    uint16_t timestamp = 0;
    uint8_t step = 0;
    uint64_t range = 0; // counter period; 0: the member is left alone
    uint64_t counter = 0;
    bool statusFlag = false;
    CombinationFamily family = CombinationFamily::NONE; // of the member itself
};

struct QJ63AlignInput {
    CombinationFamily family = CombinationFamily::NONE; // of the chain
    bool syncRunning = false;
    bool synced = false;
    double sampleRate = 0.0;
    std::vector<int64_t> sampleOffsets; // one per member (missing entries count as 0)
    std::vector<QJ63AlignMember> members;
};

// The trigger timestamps run over a 16-bit counter that the alignment takes modulo 65,535 (0xFFFF)
// throughout: in the wrap test of the reference choice and in folding each member's distance.
constexpr int64_t QJ63_TIMESTAMP_PERIOD = 65'535;

// The reference member (first with the smallest wrap-adjusted timestamp unless exactly one
// member lacks the status flag) and each member's new counter (none where the range is 0).
// linedUp: every member's record can be moved onto the reference's. A member's move is its
// distance in stamps plus the corrections (sample offsets, cable delay, step difference, family
// latency). The members record from the chain's start on, so a move back finds samples they took;
// a move forward beyond the corrections' own and one timestamp step needs samples after the end of
// the member's record: it stamped a trigger before the reference's edge came (a force, a time-out,
// a line held from another run). Such a block is armed again, never delivered.
struct QJ63Alignment {
    std::size_t reference = 0;
    std::vector<std::optional<uint64_t>> counters;
    bool linedUp = true;
};
QJ63Alignment alignQJ63(const QJ63AlignInput& input);

// Signed cable delay of (r - k) hops at that rate (3.1 ns a hop), in samples, rounded half away
// from zero.
int64_t qj63HopSamples(int64_t hops, double sampleRate);

// Latency difference of the two families in samples by sample rate: 13 up to 10 MHz, 12 up to
// 50 MHz, 10 above.
int64_t qj63FamilyLatency(double sampleRate);

class HardwareOscilloscopeCombinedQJ63 : public AbstractHardwareOscilloscopeCombined {
public:
    static constexpr std::chrono::milliseconds SYNC_TIMEOUT {2000};
    static constexpr uint32_t SYNC_RECORD_LENGTH = 5000;

    // Classifies, constructs, runs afterConstruction. Throws EInvalidQJ63CombinedDevice for a
    // refused chain.
    static std::shared_ptr<HardwareOscilloscopeCombinedQJ63> create(const CombinedMembers& members);
    // The factory of the cable combination's device-list entry.
    static std::shared_ptr<AbstractHardwareOscilloscope> createThunk(const CombinedMembers& members);

    // Use create(); public only for makeHardware.
    HardwareOscilloscopeCombinedQJ63(Members members, CombinationFamily family);
    // Stops the loop, then hands the members back (when nothing did yet).
    ~HardwareOscilloscopeCombinedQJ63() override;

    void eventDataReady() override;
    // Not while a synchronisation measurement runs.
    void eventTriggered() override;
    // Throws ECombiSyncMeasurementFailed when a due synchronisation fails; the sync signal is
    // off and no synchronisation counts as running when start returns or throws.
    bool start(const OscilloscopeSettings& settings, bool initOnly) override;
    std::size_t masterIndex() const override;
    // MIXED: only 14 and 16 bits, with their enhanced bits and rates.
    void copyResolutions(const AbstractHardwareOscilloscope& member) override;
    void adjustMasterSettings(const OscilloscopeSettings& settings,
                              const OscilloscopeCapabilities& masterCapabilities,
                              OscilloscopeSettings& masterSettings) override;
    void adjustSlaveSettings(const OscilloscopeSettings& settings,
                             const OscilloscopeCapabilities& slaveCapabilities,
                             OscilloscopeSettings& slaveSettings) override;
    void afterConstruction() override;

    // The sync edge of a member's channel c (of n) from a 5000-sample read of that channel only.
    static int64_t findSyncEdge(AbstractHardwareOscilloscope& member, uint16_t c, uint16_t n);

    CombinationFamily family() const { return m_family; }
    std::vector<int64_t> sampleOffsets() const;
    bool synced() const;
    bool syncRunning() const { return m_syncRunning.load(); }
    // Shortens the sync wait (tests).
    void setSyncTimeout(std::chrono::steady_clock::duration timeout) { m_syncTimeout = timeout; }

protected:
    // The member's port detector off, where it has one.
    void handBackMember(AbstractHardwareOscilloscope& member) override;
    // The cable roles (requireCableRoles).
    void prepareMembers() override;
    // Ends a start's wait for the synchronisation measurement.
    void handingBack() noexcept override;

private:
    void runSync(const OscilloscopeSettings& settings, const std::vector<bool>& enabled);
    void setSyncSignal(bool on);
    double combinedFrequency(const OscilloscopeSettings& settings) const;

    const CombinationFamily m_family;
    // Read by the loop (alignment) and written by the starting thread only while no ordinary
    // measurement runs; the mutex keeps the two apart all the same.
    mutable Mutex m_stateMutex;
    bool m_resyncRequested GUARDED_BY(m_stateMutex) = false;
    bool m_synced GUARDED_BY(m_stateMutex) = false;
    std::vector<int64_t> m_sampleOffsets GUARDED_BY(m_stateMutex);
    std::vector<bool> m_syncedChannelSet GUARDED_BY(m_stateMutex);
    std::atomic<bool> m_syncRunning {false};
    Mutex m_syncMutex;
    std::condition_variable m_syncCondition;
    bool m_syncDone GUARDED_BY(m_syncMutex) = false;
    std::chrono::steady_clock::duration m_syncTimeout {SYNC_TIMEOUT};
};

} // namespace Morvak
