// Interface of every oscilloscope instrument. The front object reads the limits from the
// capability record, asks the verify twin what a setting would become, hands a complete
// settings record to start, hears of progress through the event operations and reads the
// samples with getData (or, where the instrument keeps its record in memory, readInPlace).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/samples/rawtypes.h"
#include "hardware/abstract_combi_detect.h"
#include "hardware/combination_handover.h"
#include "hardware/hardware.h"
#include "hardware/oscilloscope_records.h"

namespace Morvak {

enum CombineMode : int32_t {
    COMBINE_MODE_NONE = 0,
    COMBINE_MODE_CABLE = 1,
    COMBINE_MODE_WIRELESS = 2,
};

// Io ids of the combination machinery.
namespace OscilloscopeIo {
inline constexpr uint32_t HAS_COMBI_DETECT = 0x50005;
inline constexpr uint32_t COMBI_DETECT_ENABLED = 0x50006;
inline constexpr uint32_t SET_COMBI_DETECT_ENABLED = 0x50007;
inline constexpr uint32_t COMBI_DETECT = 0x50008;
inline constexpr uint32_t COMBI_DRIVE = 0x50009;
inline constexpr uint32_t SET_COMBINE_MODE_NONE = 0x5000c;
inline constexpr uint32_t SET_COMBINE_SYNC_SIGNAL = 0x5000e;
inline constexpr uint32_t SAMPLE_COUNTER_MODULUS = 0x5000f;
inline constexpr uint32_t SAMPLE_COUNTER = 0x50010;
inline constexpr uint32_t SET_SAMPLE_COUNTER = 0x50011;
inline constexpr uint32_t COMBINE_TRIGGER_FLAG = 0x50013;
inline constexpr uint32_t SET_COMBINE_MASTER = 0x50015;
inline constexpr uint32_t SET_COMBINE_CLOCK_OUTPUT = 0x50016;
inline constexpr uint32_t SET_COMBINE_CLOCK_INPUT = 0x50017;
inline constexpr uint32_t SET_COMBINE_MODE_CABLE = 0x50019;
inline constexpr uint32_t SET_COMBINE_MODE_WIRELESS = 0x5001a;
} // namespace OscilloscopeIo

// What a stop did, as the front object needs it to follow the instrument: whether the run is over,
// whether the instrument took the stop, and whether the run had completed with a readable record.
// A stop may fail and still end the run (a failed stop transfer: the host's stream is gone, the next
// start arms the instrument afresh), and may find the run complete (then it fails, and the record
// stays readable: the run's data-ready notice may be lost or still on its way, and counts for
// nothing once the stop has taken the record).
struct StopResult {
    // The run is over here: the front clears its running state and takes the record when there is
    // one. False when the run goes on: its own data-ready notice, raised already and on its way,
    // ends it (recordReady is then set too), or the instrument still runs and only a later stop
    // ends it.
    bool ended = true;
    // The instrument took the stop: false when an exchange of it failed (what it may have changed
    // is unknown), when the run had completed before it, or when there was no run to stop.
    bool succeeded = false;
    // The run had completed before the stop: its record is readable (a segmented block's
    // completed segments, as its data-ready notice would have made them readable).
    bool recordReady = false;

    // The instrument took the stop of a running measurement.
    static constexpr StopResult stopped() { return {true, true, false}; }
    // The stop failed (an exchange of it failed, or nothing ran); the run is over all the same.
    static constexpr StopResult failed() { return {true, false, false}; }
    // The run had completed: the stop fails and its record is readable.
    static constexpr StopResult completed() { return {true, false, true}; }
    // The run had completed and its data-ready notice, raised already, ends it: the stop fails.
    static constexpr StopResult endsWithItsNotice() { return {false, false, true}; }

    explicit operator bool() const { return succeeded; }
};

class AbstractHardwareOscilloscope : public virtual AbstractHardware {
public:
    ~AbstractHardwareOscilloscope() override;

    // Event operations, called on the instrument's event loop. Drivers override
    // eventDataReady and eventTriggered to record state first, then call these.
    virtual void eventDataReady();
    virtual void eventDataOverflow();
    virtual void eventTriggered();
    virtual void eventScpTerrabelError(uint16_t channel);
    virtual void eventMeasurementAborted();

    virtual bool isTimeoutTriggered();
    virtual bool isForceTriggered();
    virtual bool isChannelTriggered(uint16_t channel);
    virtual bool isTriggerInputTriggered(uint32_t id);

    // Takes over the whole record and arms a measurement; with initOnly only the settings
    // are taken over. True when started.
    virtual bool start(const OscilloscopeSettings& settings, bool initOnly) = 0;
    // Ends the measurement; what it did, in StopResult's terms. Every override says each of the
    // three things (there is no conversion from a bool), so a stop whose exchange failed cannot
    // leave the front believing a run that is over still goes on.
    virtual StopResult stop() = 0;
    // Start tags, for instruments whose events of an ended measurement may still be on their
    // way when the next start comes: startTag() is the tag of the latest start (0 before the
    // first), eventStartTag(), asked from inside an event slot, the tag of the start the event
    // being delivered belongs to. 0 means untagged: such events always count as current.
    virtual uint64_t startTag() const { return 0; }
    virtual uint64_t eventStartTag() const { return 0; }
    // Called by the front object right before start(settings, false) (by a combination for each
    // member as its start begins), for instruments that give a start its tag there rather than
    // inside their own start.
    virtual void startRequested() { }
    virtual bool forceTrigger() = 0;
    // Reads raw samples of the current record: buffers[i] is null for a channel not wanted,
    // else room for count raw samples of channel i from sample `start`; returns the samples per
    // channel delivered (0 on failure). A repeatable read: any range, any number of calls, in
    // any order, each delivers the same samples for the same range until releaseRecord, so the
    // front may read one host request in pieces and a combined instrument may forward the same
    // call to its members. Nothing is consumed here.
    virtual uint32_t getData(void** buffers, uint16_t channelCount, uint32_t start, uint32_t count) = 0;
    // The front's word, once per host read that took a data-ready count, that the fetch of the
    // current record (a segment, or a stream chunk) is over: an instrument that queues records
    // drops the one just read here, so the next getData reads the next. Never throws (the front
    // calls it while a read unwinds): false when the record could not be dropped, which the front
    // makes that read's status. The default has nothing to drop.
    virtual bool releaseRecord() noexcept { return true; }
    // getData without the copy, for an instrument that keeps its record in memory: calls
    // `use(context, raw, got)` once, raw[i] pointing to the instrument's own raw words of
    // channel i from sample `start` (null where wanted[i] is null or the channel has no such
    // samples), got the samples per channel getData would deliver; the words stay as they are
    // until `use` returns, which must take no lock of the instrument. Returns got. The default
    // (an instrument without such a record) calls nothing and answers none: use getData.
    using RawUse = void (*)(void* context, const void* const* raw, uint32_t got);
    virtual std::optional<uint32_t> readInPlace(void* const* wanted, uint16_t channelCount, uint32_t start,
                                                uint32_t count, RawUse use, void* context);
    // The per-channel probe-contact results of the last test, or null when there are none.
    virtual const std::vector<uint8_t>* getTenaxilData();
    virtual uint32_t getCompletedSegmentCount();
    // The pre-trigger samples of the last record that hold measured data (never more than its
    // pre-samples). It describes that record until the next start: reading or releasing the
    // record does not change it.
    virtual uint64_t getValidPreSampleCount() = 0;
    virtual uint64_t getDataRawMin(uint16_t channel) = 0;
    virtual uint64_t getDataRawZero(uint16_t channel) = 0;
    virtual uint64_t getDataRawMax(uint16_t channel) = 0;
    virtual bool isRangeMaxReachable(uint16_t channel) = 0;
    virtual DataRawType getDataRawType(uint16_t channel) = 0;
    virtual bool setTerrabelEnabled(uint16_t channel, bool enabled);
    virtual bool setTerrabelThreshold(uint16_t channel, double threshold);
    // Mode 0 also clears master, clock output, clock input and sync signal through their
    // setters, so overrides see every change.
    virtual void setCombineMode(int32_t mode);
    virtual void setCombineMaster(bool master);
    virtual void setCombineClockOutput(bool output);
    virtual void setCombineClockInput(bool input);
    virtual void setCombineSyncSignal(bool sync);
    // The range after which the sample counter wraps; 0 when there is no counter.
    virtual uint64_t getSampleCounterModulus() = 0;
    virtual uint64_t getSampleCounter() = 0;
    virtual void setSampleCounter(uint64_t counter) = 0;
    virtual bool getCombineTriggerFlag();
    uint32_t io(uint32_t id, const uint8_t* in, uint64_t inLength, void* out, uint32_t* outLength) override;

    OscilloscopeCapabilities& capabilities() { return m_capabilities; }
    const OscilloscopeCapabilities& capabilities() const { return m_capabilities; }
    // The installed twin as an oscilloscope twin (null if another kind was installed).
    std::shared_ptr<AbstractHardwareOscilloscopeVerify> oscilloscopeVerify() const;

    bool hasCombiDetect() const { return m_combiDetect != nullptr; }
    std::unique_ptr<AbstractCombiDetect>& combiDetect() { return m_combiDetect; }
    int32_t combineMode() const { return m_combineMode.load(); }
    bool isCombineMaster() const { return m_combineMaster.load(); }
    bool combineClockOutput() const { return m_clockOutput.load(); }
    bool combineClockInput() const { return m_clockInput.load(); }
    bool combineSyncSignal() const { return m_syncSignal.load(); }
    // Which combination owns the unit now, and whether it is handing it back.
    CombinationHandOver& combinationHandOver() { return m_handOver; }
    // Whether the call under way works for nobody any more: the unit is removed, or the
    // combination it belongs to is handing it back. A driver's settling wait ends then.
    bool isLeaving() const { return isRemoved() || m_handOver.isHandingBack(); }

protected:
    // A zeroed capability record with channelCount zeroed channel records, and the default
    // twin over it.
    explicit AbstractHardwareOscilloscope(uint16_t channelCount);

private:
    OscilloscopeCapabilities m_capabilities;
    std::unique_ptr<AbstractCombiDetect> m_combiDetect;
    std::atomic<int32_t> m_combineMode {COMBINE_MODE_NONE};
    std::atomic<bool> m_syncSignal {false};
    std::atomic<bool> m_combineMaster {false};
    std::atomic<bool> m_clockOutput {false};
    std::atomic<bool> m_clockInput {false};
    CombinationHandOver m_handOver;
};

} // namespace Morvak
