// Two or more oscilloscopes (the members) driven as one. Its channels are the members' channels
// one after the other, its capabilities the intersection of theirs; a start is split into one
// start per member, the master armed first and started last; member events are counted into
// single events of the combined object, emitted on its own event loop only.
//
// A combination derives from this class, constructs the AbstractHardware virtual base, starts the
// event loop as the last step of its constructor and stops it first in its destructor; its
// factory makes it with makeHardware() and calls afterConstruction() before handing it out.
//
// The hand-back: a combination that is removed (a member gone, its entry destroyed) stops every
// member still present and returns it to combine mode 0 (master, clock lines and sync signal off,
// and what the combination adds) as soon as no call uses the members any more, and before its
// entry gives the members' entries back; from then on it reaches no member again. A member's
// removal is signalled on at once, without waiting for calls under way. The host may hold
// its closed front object far longer, and another handle may have opened and started a member by
// the time that front goes: its stop and its destruction must not reach that unit. A unit is
// handed from owner to owner only after the last owner's reset (CombinationHandOver): the
// constructor waits while a member's last combination still hands it back, and the reset skips
// a member another combination has taken since. Each start sets what its run needs of the members
// (prepareMembers) rather than trusting what was set when the combination was built.
//
// Threads: member events arrive on each member's own event-loop thread. Their slots are tracked
// through a weak reference to this object (a running slot keeps it alive; none runs once it is
// gone) and catch whatever the handling throws, so nothing reaches a member's emitter. The
// counters are atomic; the stream states have their own mutex (a leaf). getData reads the members
// concurrently (tasks of its own pool context, which has a thread for each member, the last
// member on the calling thread) and joins every read first.
// Every operation that changes a member, or reads its record, holds a MemberUse; the hand-back
// lets none begin after it, and the members are reset once those of other threads have ended (the
// use mutex is a leaf, released before the reset).
#pragma once

#include "core/runtime/annotatedmutex.h"
#include "core/runtime/threadpooltask.h"
#include "hardware/hardware_locktier.h"
#include "hardware/hardware_oscilloscope.h"

#include <boost/signals2/connection.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace Morvak {

class AbstractHardwareOscilloscopeCombined : public AbstractHardwareOscilloscope {
public:
    using Members = std::vector<std::shared_ptr<AbstractHardwareOscilloscope>>;
    // The sample clock the members of a cable (QJ63) or wireless (WZCQ) combination run on, in Hz.
    static constexpr double COMBINATION_CLOCK = 16'369'000.0;

    // One combined channel: its member and the channel's index there.
    struct CombinedChannel {
        AbstractHardwareOscilloscope* member = nullptr;
        uint16_t channel = 0;
    };

    // Stream-mode data-ready bookkeeping of one member.
    struct MemberStreamState {
        bool hasEnabledChannel = false;
        uint32_t pendingDataReady = 0;
    };

    // Serial number of a combination: the lowest member serial plus 10,000,000 (32-bit wrap).
    // Throws std::runtime_error "Invalid serial number" when that gives 0 or 10,000,000.
    static uint32_t combinedSerialNumber(const Members& members);

    // Stops nothing itself (the derived destructor stopped the loop and handed the members back
    // while it was still itself): disconnects from the members and hands them back when nothing
    // did yet.
    ~AbstractHardwareOscilloscopeCombined() override;

    // Stops every member not removed and still this combination's, and hands it back: combine
    // mode 0 (master, clock output and input, sync signal off), then handBackMember; then frees
    // every member's hand-over for its next owner. Once: a later or concurrent call returns when
    // the members are reset (a call on the thread resetting them returns at once). From its start
    // on no MemberUse begins and member events are no longer counted; the reset itself waits for
    // the MemberUses of other threads: the last of them to end does it, or this call once none is
    // left. One member's failure does not keep the others from theirs; never throws. Called from
    // the combination's destructors.
    void handBack() noexcept EXCLUDES(m_useMutex);
    // The hand-back as a member's removal or the device-list entry's destruction begins it: as
    // handBack, but returns without waiting for the MemberUses of other threads (the last of them
    // resets the members as it ends; a member's next owner waits for that, CombinationHandOver).
    void beginHandBack() noexcept EXCLUDES(m_useMutex);
    // Whether the hand-back has begun: the members are no longer this combination's.
    bool isHandedBack() const { return m_handBack.load() != HandBack::NONE; }
    // Tests: runs on the starting thread before the master's start: once the slaves are started
    // (the master armed last), or before any arming when the master is armed first
    // (armMasterFirst), so a test may hold a slow host's master back. Set it before a start,
    // never during one.
    void setBeforeMasterStartForTesting(std::function<void()> hook) { m_beforeMasterStart = std::move(hook); }

    bool isTimeoutTriggered() override;
    bool isForceTriggered() override;
    bool isChannelTriggered(uint16_t channel) override;
    // Ids below 0x1000000 name no member input: false.
    bool isTriggerInputTriggered(uint32_t id) override;
    // initOnly: std::runtime_error "Not supported". prepareMembers, then the members' starts. Any
    // failure of a member or hook stops every member in list order and gives false.
    bool start(const OscilloscopeSettings& settings, bool initOnly) override;
    // Stops every member; in block mode then waits (polling every millisecond) until the
    // data-ready notices counted reach the members whose stop returned false, and gives false
    // when this object is removed meanwhile. True unless every member's stop returned false.
    StopResult stop() override;
    bool forceTrigger() override;
    // Each member gets buffers + d and its channel count (d its first combined channel; null
    // entries pass through). A request that does not reach the last member's channels gives 0
    // (after the launched reads ended). The first member failure is rethrown once all reads ended.
    uint32_t getData(void** buffers, uint16_t channelCount, uint32_t start, uint32_t count) override;
    // Passed to every member; false when one of them could not drop its record, or the members
    // were handed back.
    bool releaseRecord() noexcept override;
    // Always present: one byte per combined channel.
    const std::vector<uint8_t>* getTenaxilData() override;
    uint64_t getValidPreSampleCount() override;
    uint64_t getDataRawMin(uint16_t channel) override;
    uint64_t getDataRawZero(uint16_t channel) override;
    uint64_t getDataRawMax(uint16_t channel) override;
    bool isRangeMaxReachable(uint16_t channel) override;
    DataRawType getDataRawType(uint16_t channel) override;
    bool setTerrabelEnabled(uint16_t channel, bool enabled) override;
    bool setTerrabelThreshold(uint16_t channel, double threshold) override;
    uint64_t getSampleCounterModulus() override { return 0; }
    uint64_t getSampleCounter() override { return 0; }
    void setSampleCounter(uint64_t) override { }

    // ---- what a combination adds or replaces ----
    // The member that becomes master: the middle one (the later of two middle ones).
    virtual std::size_t masterIndex() const;
    // Copies the member's resolutions with every per-resolution entry (enhanced bit, the four
    // sample-rate tables). An override that keeps only some resolutions drops them with
    // eraseResolution, so every table stays aligned with the resolution list.
    virtual void copyResolutions(const AbstractHardwareOscilloscope& member);
    // A member's TRIGGERED notice: counted; the combined event when every member has triggered.
    virtual void eventTriggeredHW(AbstractHardwareOscilloscope& member);
    // A member's DATA_READY notice of a block measurement, before it is counted (on the member's
    // thread; the default does nothing).
    virtual void memberBlockReady(AbstractHardwareOscilloscope& member);
    // Whether this start arms the master before the slaves instead of last (the master's slice of
    // the settings given). The default: last.
    virtual bool armMasterFirst(const OscilloscopeSettings& masterSettings);
    virtual void adjustMasterSettings(const OscilloscopeSettings& settings,
                                      const OscilloscopeCapabilities& masterCapabilities,
                                      OscilloscopeSettings& masterSettings);
    virtual void adjustSlaveSettings(const OscilloscopeSettings& settings,
                                     const OscilloscopeCapabilities& slaveCapabilities,
                                     OscilloscopeSettings& slaveSettings);
    // A member input (output) kept out of the combined lists and set by the combination itself.
    virtual bool isInternalTriggerInput(const AbstractHardwareOscilloscope& member, uint16_t index);
    virtual TriggerInputSettings internalTriggerInputSettings(const AbstractHardwareOscilloscope& member,
                                                              const OscilloscopeSettings& memberSettings,
                                                              uint16_t index);
    virtual bool isInternalTriggerOutput(const AbstractHardwareOscilloscope& member, uint16_t index);
    virtual TriggerOutputSettings internalTriggerOutputSettings(const AbstractHardwareOscilloscope& member,
                                                                const OscilloscopeSettings& memberSettings,
                                                                uint16_t index);
    // Master, capabilities, channel map, member slots and the twin; once, by the factory, before
    // any other operation. Throws std::logic_error for an object not made by makeHardware. A
    // member removed before its slot was connected hands the members back and removes the
    // combination at once; an override sets its members up under a MemberUse, so not then.
    virtual void afterConstruction();

    // ---- state the combinations read ----
    const Members& members() const { return m_members; }
    const std::shared_ptr<AbstractHardwareOscilloscope>& master() const { return m_master; }
    const std::vector<CombinedChannel>& channelMap() const { return m_channelMap; }
    int32_t measureMode() const { return m_measureMode.load(); }
    double sampleRate() const { return m_sampleRate; }
    uint8_t resolution() const { return m_resolution; }
    // The members that ended the running block measurement's run (each counted once).
    uint32_t readyCount() const { return m_readyCount.load(); }
    uint32_t triggeredCount() const { return m_triggeredCount.load(); }
    uint32_t overflowCount() const { return m_overflowCount.load(); }
    // How often the block was armed again since the host's last start.
    uint32_t rearmCount() const { return m_rearms.load(); }
    // The armings a block gets after its first before it is given up (MEASUREMENT_ABORTED).
    static constexpr uint32_t MAX_REARMS = 3;

protected:
    // One operation's use of the members: while one that was let in exists, handBack (on another
    // thread) waits for it; once the hand-back has begun none is let in, and the operation reaches
    // no member (it fails as on a removed instrument). Nests on one thread.
    class MemberUse {
    public:
        explicit MemberUse(AbstractHardwareOscilloscopeCombined& combined);
        ~MemberUse();
        MemberUse(const MemberUse&) = delete;
        MemberUse& operator=(const MemberUse&) = delete;
        explicit operator bool() const { return m_entered; }

    private:
        AbstractHardwareOscilloscopeCombined& m_combined;
        bool m_entered = false;
    };

    // Takes two or more non-null members (std::invalid_argument otherwise); sets the identity.
    // Takes each member's hand-over, waiting while the combination it belonged to still hands it
    // back (std::runtime_error when that wait runs out, with nothing taken).
    explicit AbstractHardwareOscilloscopeCombined(Members members);

    // What a combination adds to one member's hand-back, after its stop and combine mode 0 (a
    // member not removed). May throw: the failure is that member's alone.
    virtual void handBackMember(AbstractHardwareOscilloscope& member);
    // Puts the members where the combination's runs need them (combine mode, roles, clock lines),
    // changing only what differs, and throws when a member does not take it. Run under a MemberUse
    // as the combination is set up and again by every start, which fails when it throws: a start
    // never trusts what was set before. The default asks nothing.
    virtual void prepareMembers();
    // start's work under the caller's MemberUse, for a derived start that prepared the members
    // itself (prepare false): one start prepares them once.
    bool startPrepared(const OscilloscopeSettings& settings, bool prepare) EXCLUDES(m_armMutex);
    // Every member in `mode` (set only where it differs), else std::runtime_error.
    void requireCombineMode(int32_t mode);
    // Cable mode, the master driving the clock and every other member taking it, else
    // std::runtime_error.
    void requireCableRoles();
    // Called as the hand-back begins, before it waits for the operations under way: wakes a wait
    // of such an operation that only this object's loop would end (no lock held; never throws).
    virtual void handingBack() noexcept { }

    void connectSlots(const std::weak_ptr<AbstractHardware>& self) override;

    // Drops resolution index k with all its per-resolution entries.
    void eraseResolution(std::size_t k);
    // Keeps only the 14- and 16-bit resolutions (with their entries): what a QJ6/QJ3 mix and the
    // wireless combination can share.
    void keepResolutions14And16();
    // Makes members()[index] the master for the following starts (a combination that chooses
    // its master per start; before the start's member split). Out of range: std::out_of_range.
    void setMaster(std::size_t index);
    // The member triggers of the running block measurement (reset at each block start only),
    // for a combination that counts them itself in eventTriggeredHW.
    std::atomic<uint32_t>& triggeredCounter() { return m_triggeredCount; }

    // Posts `action` to this object's own loop on behalf of the measurement running now: when a
    // start comes before the loop runs it, it is dropped. An event counted for a measurement
    // that was stopped and started again belongs to no block of the new one.
    template <class Action>
    void postForMeasurement(Action action)
    {
        eventLoop().post([this, measurement = m_measurement.load(), action = std::move(action)]() mutable {
            if (m_measurement.load() == measurement)
                action();
        });
    }

    // Arms the running block measurement again, with the settings of its start, instead of
    // delivering it: for a block whose members did not make one measurement (a combination's
    // eventDataReady decides). On this object's loop only, in place of the DATA_READY event. Does
    // nothing once the host started anew or stopped since the block began. A block armed
    // MAX_REARMS times already, or a member that refuses the new arming, stops every member and
    // ends the measurement (eventMeasurementAborted): never an arming without end.
    void rearm() EXCLUDES(m_armMutex);
    // Forces every member's trigger, once the start (or re-arming) under way has armed them all;
    // nothing once the host stopped. A member whose trigger has come keeps its record. Under the
    // caller's MemberUse.
    void forceMembers() EXCLUDES(m_armMutex);

    // Handles one member event (on the member's thread); may throw.
    void onMemberEvent(AbstractHardwareOscilloscope& member, Event event, uint32_t value);
    void eventDataReadyHW(AbstractHardwareOscilloscope& member);
    void eventDataOverflowHW();
    // A member's MEASUREMENT_ABORTED: its record never comes, so the measurement ends for every
    // member with one MEASUREMENT_ABORTED of the combination's (once a start).
    void eventMeasurementAbortedHW();
    void eventScpTerrabelErrorHW(AbstractHardwareOscilloscope& member, uint16_t channel);

private:
    void buildCapabilities(const AbstractHardwareOscilloscope& member);
    void mergeCapabilities(const AbstractHardwareOscilloscope& member);
    void addTriggerInputsOutputs(const AbstractHardwareOscilloscope& member, std::size_t index);
    // The settings slice of one member (channels b.., inputs c.., outputs d..; the indexes advance).
    void sliceSettings(const AbstractHardwareOscilloscope& member, const OscilloscopeSettings& settings,
                       OscilloscopeSettings& memberSettings, std::size_t& b, std::size_t& c, std::size_t& d);
    void advance(const AbstractHardwareOscilloscope& member, std::size_t& b, std::size_t& c,
                 std::size_t& d) const;
    const CombinedChannel& mapped(uint16_t channel) const;
    // Takes the pending member reset for the calling thread when no other thread uses the members
    // (`ownCount`: the calling thread's own uses).
    bool takeReset(std::size_t ownCount) REQUIRES(m_useMutex);
    // Stops and resets the members (the hand-back's work), then marks the hand-back done.
    void resetMembers() noexcept EXCLUDES(m_useMutex);
    bool startMembers(const OscilloscopeSettings& settings);

    Members m_members;
    // getData's member reads: one task per member, each with a thread of its own whatever the
    // pool's size (a read waits on its device; on a pool of two workers four reads would take
    // two rounds).
    ThreadPool::TaskContext m_readContext;
    std::shared_ptr<AbstractHardwareOscilloscope> m_master;
    std::vector<CombinedChannel> m_channelMap;
    std::map<const AbstractHardwareOscilloscope*, uint16_t> m_inputCounts;
    std::map<const AbstractHardwareOscilloscope*, uint16_t> m_outputCounts;
    Mutex m_streamMutex;
    std::map<const AbstractHardwareOscilloscope*, MemberStreamState> m_streamStates GUARDED_BY(m_streamMutex);
    std::atomic<int32_t> m_measureMode {MeasureMode::NONE};
    double m_sampleRate = 0.0;
    uint8_t m_resolution = 0;
    std::atomic<uint32_t> m_readyCount {0};
    // Per member (in m_members' order): it ended the running block measurement's run.
    std::unique_ptr<std::atomic<bool>[]> m_memberEnded;
    std::atomic<uint32_t> m_triggeredCount {0};
    std::atomic<uint32_t> m_overflowCount {0};
    std::atomic<uint64_t> m_measurement {0}; // raised by every start
    std::vector<uint8_t> m_tenaxil;
    std::vector<boost::signals2::scoped_connection> m_memberConnections;
    std::weak_ptr<AbstractHardware> m_self;
    std::function<void()> m_beforeMasterStart; // tests only
    // The host's start and stop, a re-arming, a member's abort and the forcing of the members,
    // one at a time, so that none of them follows the host's stop. A lock of the front-run level
    // of the tier (hardware/hardware.h): held across the member drivers' start, stop and
    // force-trigger calls (and the test hook before the master's start), never across an emit, a
    // host callback or a wait for a loop.
    Mutex m_armMutex IN_LOCK_TIER(frontRun);
    OscilloscopeSettings m_blockSettings GUARDED_BY(m_armMutex); // of the last start
    bool m_stopped GUARDED_BY(m_armMutex) = true;                // by the host, since its last start
    std::atomic<uint32_t> m_rearms {0};
    // A member's abort was heard since the last start, or that start was refused: the measurement
    // is over without a record.
    std::atomic<bool> m_memberAborted {false};

    // NONE, then PENDING from the hand-back's start until a thread takes the members' reset
    // (RESETTING, on m_resettingOn), DONE once they are reset.
    enum class HandBack : int32_t { NONE, PENDING, RESETTING, DONE };
    Mutex m_useMutex;
    std::condition_variable m_useChanged; // a use ended, or the hand-back is done
    uint32_t m_users GUARDED_BY(m_useMutex) = 0;
    std::thread::id m_resettingOn GUARDED_BY(m_useMutex);
    std::atomic<HandBack> m_handBack {HandBack::NONE}; // written under m_useMutex
};

} // namespace Morvak
