// QJ6 and QJ3 instruments that are not joined by a cable but each carry a wireless trigger
// module, measuring as one. Every member keeps its own clock; the modules pass the master's
// trigger to the others by radio.
//
// At every start the modules are configured (radio channel 3, the network identifier and serial
// of the combination, the master role), synchronised when due (a full synchronisation at the
// second start, a quick resynchronisation with a clock correction in ppm of every member but the
// first between 10 s and 240 s after it, nothing once a correction succeeded), and the member
// that owns the triggering channels becomes the master. After the first member trigger of a
// block measurement every other member must trigger within 200 passes of 10 ms, else the
// measurement is reported aborted; once all triggered, every slave module must confirm the
// trigger delay. After a block the slaves' records are moved by the master module's trigger
// latency.
//
// Threads: start and stop on the caller's thread; member triggers on the members' event threads;
// completion and alignment on this object's loop; the trigger wait on a thread of its own, which
// touches only the atomics and the loop (never the mutex it is taken out under, never a module);
// per-member work of a step on the pool threads of this object's task context plus the calling
// thread, each chunk touching only its own members and modules. No pool task holds a reference to
// this object, so neither its destructor nor the pool's fini runs on a pool thread.
#pragma once

#include "combined/factories_combined.h"
#include "combined/hardware_oscilloscope_combined.h"
#include "combined/wirelesstriggermodule.h"
#include "core/runtime/annotatedmutex.h"

#include "morvak_tp.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace Morvak {

// Io ids the wireless combination answers for the host.
namespace WZCQIo {
// In: a member's serial (4 bytes). Out: its module's link value as a double (8 bytes), NaN for
// the master. A serial that is no member's: NOT_AVAILABLE.
inline constexpr uint32_t LINK_VALUE = 0x1080001;
// Out: 1 byte, 1 once a clock correction succeeded.
inline constexpr uint32_t CLOCK_CORRECTED = 0x1080002;
} // namespace WZCQIo

// The clock correction of member i in ppm against member 0's count, or none when a count is 0,
// the value is not finite or its size is above the 1000 ppm the members accept. counts[0] is the
// reference; the result has one entry per member from 1 on.
std::optional<std::vector<double>> wzcqClockCorrections(const std::vector<uint64_t>& counts);

// The new sample counter of a slave: (counter - d) modulo range, the remainder in [0, range)
// for any counter and any d (negative, or larger than the range); none for a range of 0.
std::optional<uint64_t> wzcqShiftedCounter(uint64_t counter, uint64_t range, int64_t d);

class HardwareOscilloscopeCombinedWZCQ : public AbstractHardwareOscilloscopeCombined {
public:
    static constexpr int32_t RADIO_CHANNEL = 3;
    static constexpr uint32_t TRIGGER_WAIT_PASSES = 200;
    static constexpr std::chrono::milliseconds TRIGGER_WAIT_PASS {10};
    static constexpr int64_t QUICK_SYNC_AFTER_NS = 10'000'000'000;
    static constexpr int64_t FULL_SYNC_AGAIN_NS = 240'000'000'000;
    static constexpr std::chrono::milliseconds SYNC_SETTLE {2};
    static constexpr uint32_t MIN_SAMPLE_RATE = 1000;

    // The monotonic clock in ns the synchronisation windows are measured on (never 0 while
    // running; production: the steady clock).
    using Clock = std::function<int64_t()>;

    // Constructs, then afterConstruction.
    static std::shared_ptr<HardwareOscilloscopeCombinedWZCQ> create(const CombinedMembers& members);
    // The factory of the wireless combination's device-list entry.
    static std::shared_ptr<AbstractHardwareOscilloscope> createThunk(const CombinedMembers& members);

    // Use create(); public only for makeHardware. Joins the pool (init) and makes a task context
    // for as many tasks as members.
    explicit HardwareOscilloscopeCombinedWZCQ(Members members);
    // Stops the loop, hands the members back (when nothing did yet), drops the modules, ends a
    // trigger wait, destroys the task context and leaves the pool (fini).
    ~HardwareOscilloscopeCombinedWZCQ() override;

    void eventDataReady() override;
    // initOnly: std::runtime_error "Not supported". A module transfer that fails while the
    // modules are configured throws its std::runtime_error; a failed synchronisation does not
    // keep the start from going on.
    bool start(const OscilloscopeSettings& settings, bool initOnly) override;
    StopResult stop() override;
    uint32_t io(uint32_t id, const uint8_t* in, uint64_t inLength, void* out, uint32_t* outLength) override;
    std::size_t masterIndex() const override { return static_cast<std::size_t>(m_masterIndex.load()); }
    // Only 14 and 16 bits, with their enhanced bits and rates.
    void copyResolutions(const AbstractHardwareOscilloscope& member) override;
    void eventTriggeredHW(AbstractHardwareOscilloscope& member) override;
    void adjustMasterSettings(const OscilloscopeSettings& settings,
                              const OscilloscopeCapabilities& masterCapabilities,
                              OscilloscopeSettings& masterSettings) override;
    void adjustSlaveSettings(const OscilloscopeSettings& settings,
                             const OscilloscopeCapabilities& slaveCapabilities,
                             OscilloscopeSettings& slaveSettings) override;
    bool isInternalTriggerInput(const AbstractHardwareOscilloscope&, uint16_t) override { return true; }
    bool isInternalTriggerOutput(const AbstractHardwareOscilloscope&, uint16_t) override { return true; }
    TriggerInputSettings internalTriggerInputSettings(const AbstractHardwareOscilloscope& member,
                                                      const OscilloscopeSettings& memberSettings,
                                                      uint16_t index) override;
    TriggerOutputSettings internalTriggerOutputSettings(const AbstractHardwareOscilloscope& member,
                                                        const OscilloscopeSettings& memberSettings,
                                                        uint16_t index) override;
    void afterConstruction() override;
    // Every member in wireless mode (the roles follow at each start).
    void prepareMembers() override;

    // ---- state and seams ----
    // The module of member i (members() order).
    WirelessTriggerModule& module(std::size_t i) { return *m_modules.at(i); }
    bool clockCorrected() const { return m_clockCorrected.load(); }
    bool modulesOk() const { return m_modulesOk.load(); }
    int64_t lastSyncTime() const { return m_lastSyncTime; }
    // Whether a trigger wait thread is stored (ended or not).
    bool hasTriggerWait();
    // Replaces the synchronisation clock (before the first start).
    void setClock(Clock clock) { m_clock = std::move(clock); }
    // Replaces the pass interval of the trigger wait (before a measurement).
    void setTriggerWaitPass(std::chrono::nanoseconds pass) { m_waitPass.store(pass); }
    // Called on the trigger wait thread after each pass's sleep with the number of passes slept
    // so far (tests only; set before a measurement).
    void setAfterTriggerWaitPassForTesting(std::function<void(uint32_t)> hook)
    {
        m_afterWaitPass = std::move(hook);
    }

private:
    // Runs work(i) for every i in [first, last): chunks of consecutive indexes on the pool (the
    // last chunk on this thread); waits for all; rethrows the first exception of a chunk (in
    // chunk order) after the wait.
    void forEachMemberParallel(std::size_t first, std::size_t last,
                               const std::function<void(std::size_t)>& work);
    bool fullSync(int64_t now);
    bool quickResync();
    void completeTrigger();
    void triggerWait(std::stop_token stop);
    // Takes the stored wait thread out under the mutex; the caller stops and joins it outside.
    std::unique_ptr<std::jthread> takeTriggerWait();

    morvak_tp_context* m_taskContext = nullptr;
    bool m_poolJoined = false;
    std::atomic<int32_t> m_masterIndex {0};
    Mutex m_mutex;
    std::unique_ptr<std::jthread> m_triggerWait GUARDED_BY(m_mutex);
    std::vector<std::unique_ptr<WirelessTriggerModule>> m_modules;
    bool m_skipNextSync = true;
    std::atomic<bool> m_clockCorrected {false};
    std::atomic<bool> m_modulesOk {true};
    std::atomic<bool> m_triggerTimedOut {false};
    int64_t m_lastSyncTime = 0;
    Clock m_clock;
    std::atomic<std::chrono::nanoseconds> m_waitPass {TRIGGER_WAIT_PASS};
    std::function<void(uint32_t)> m_afterWaitPass; // tests only
};

} // namespace Morvak
