// The simulated oscilloscope of a demo instrument: the capability record and Verify twin of
// the model it plays, adjusted to what the simulation can do.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "core/runtime/annotatedmutex.h"
#include "drivers/common/family_declaration.h"
#include "drivers/demo/signal_generator_demo.h"
#include "hardware/hardware_oscilloscope.h"
#include "hardware/software_trigger.h"

namespace Morvak::Demo {

namespace DemoIo {
// Per-channel flag of the model (in: the channel, 2 bytes; out: 1 byte).
inline constexpr uint32_t CHANNEL_FLAG = 0x50001;
// Abort emulation on or off (in: 1 byte; no out).
inline constexpr uint32_t ABORT_EMULATION = 0x1090001;
} // namespace DemoIo

// The hardware face is hardware_oscilloscope_demo.cpp, the measurement engine
// measurement_demo.cpp. A measurement thread plays the instrument's acquisition in real time: stream chunks
// into a double buffer, or a block record whose trigger is searched in software over chunks of the simulated
// signal. Events (triggered, aborted, data ready) are decided under the mutex and posted to the instrument's
// event loop after it is released.
class HardwareOscilloscopeDemo : public AbstractHardwareOscilloscope {
public:
    // flags: simulated battery in the low byte, the model's per-channel flag in the high byte.
    HardwareOscilloscopeDemo(const HardwareInfo& info, uint16_t channelCount,
                             OscilloscopeCapabilityBuilder builder, OscilloscopeVerifyCreator verifyCreator,
                             uint16_t flags);
    ~HardwareOscilloscopeDemo() override;

    bool isTimeoutTriggered() override;
    bool isForceTriggered() override;
    bool isChannelTriggered(uint16_t channel) override;
    bool isTriggerInputTriggered(uint32_t) override { return false; }
    bool start(const OscilloscopeSettings& settings, bool initOnly) override;
    uint64_t startTag() const override;
    uint64_t eventStartTag() const override { return m_deliveringGeneration.load(); }
    StopResult stop() override;
    bool forceTrigger() override;
    // Reads of the current record (in stream mode the oldest chunk not released), repeatable.
    uint32_t getData(void** buffers, uint16_t channelCount, uint32_t start, uint32_t count) override;
    // Stream mode: the oldest chunk is done with and its buffer may be filled again.
    bool releaseRecord() noexcept override;
    // Lends the record buffer's words under its set's mutex.
    std::optional<uint32_t> readInPlace(void* const* wanted, uint16_t channelCount, uint32_t start,
                                        uint32_t count, RawUse use, void* context) override;
    const std::vector<uint8_t>* getTenaxilData() override { return &m_tenaxilResults; }
    uint64_t getValidPreSampleCount() override;
    uint64_t getDataRawMin(uint16_t channel) override;
    uint64_t getDataRawZero(uint16_t channel) override;
    uint64_t getDataRawMax(uint16_t channel) override;
    bool isRangeMaxReachable(uint16_t) override { return false; }
    DataRawType getDataRawType(uint16_t channel) override;
    bool setTerrabelEnabled(uint16_t, bool) override { return true; }
    bool setTerrabelThreshold(uint16_t, double) override { return true; }
    uint64_t getSampleCounterModulus() override { return 0; }
    uint64_t getSampleCounter() override { return 0; }
    void setSampleCounter(uint64_t) override { }
    uint32_t io(uint32_t id, const uint8_t* in, uint64_t inLength, void* out, uint32_t* outLength) override;

    uint16_t channelCount() const { return m_channelCount; }
    bool hasBattery() const { return m_battery; }
    bool channelFlag() const { return m_channelFlag; }
    bool abortEmulation() const { return m_abortEmulation.load(); }
    // The signal behind a channel (channel below channelCount()).
    DemoSignalGenerator& source(uint16_t channel) { return *m_sources.at(channel); }
    // Turns the measurement thread has taken up since construction.
    int32_t measurementCount() const;
    // Stream chunks filled since the last start.
    uint64_t producedChunks() const;

    // The detector of a channel's trigger for the measurement now set up, or none.
    std::unique_ptr<Trigger::Trigger> createTrigger(uint16_t channel) const;
    // The six thresholds of a channel's trigger (raw codes, or volts for float channels or
    // when asked for).
    Trigger::TriggerLevels triggerLevels(uint16_t channel, bool volts) const;

    // What the simulation cannot play is taken out of a model's record: block mode is offered
    // wherever the model has a block record length, one segment, the widest bandwidth only,
    // no pulse-width-either trigger and no conditions on the window kinds.
    static void adjustCapabilities(OscilloscopeCapabilities& capabilities);

    // Test seam: what reports the number of hardware threads the channel fill divides the
    // channels by (null: the platform's report). A report of 0 counts as 1.
    static void setHardwareThreadReporterForTesting(unsigned (*reporter)());

private:
    struct ChannelRaw {
        uint64_t minimum = 0;
        uint64_t zero = 0;
        uint64_t maximum = 0;
        DataRawType type = static_cast<DataRawType>(0);
        double range = 0.0;

        // What the trigger thresholds of the channel at this coupling are computed from.
        Trigger::ChannelScale scale(uint32_t coupling) const
        {
            return {range, coupling, type, static_cast<double>(minimum), static_cast<double>(maximum)};
        }
    };
    // What a turn works with, copied under the mutex when the thread takes a request up.
    struct Turn {
        OscilloscopeSettings settings;
        std::vector<ChannelRaw> raw;
        int32_t count = 0;
        uint64_t generation = 0;
    };
    using Clock = std::chrono::steady_clock;
    static constexpr int32_t MODE_STREAM = 0;
    static constexpr int32_t MODE_BLOCK = 1;
    static uint64_t sampleSize(DataRawType type);
    enum class Post { DATA_READY, TRIGGERED, ABORTED };
    // What ended the trigger search of the measurement; NONE until it ended.
    enum class TriggerCause { NONE, CHANNEL, TIMEOUT, FORCE };

    void measure();
    // Tells the measurement thread to quit and joins it.
    void endMeasurementThread() EXCLUDES(m_mutex);
    void runTurn(Turn& turn);
    void runTenaxil(Turn& turn);
    void runStream(Turn& turn);
    void runBlock(Turn& turn);
    // The search over chunks; false when the turn ends (stop or quit).
    bool searchTrigger(Turn& turn, const std::vector<uint64_t>& startPositions, uint64_t& offset);
    bool feasible(const Turn& turn, uint16_t channel) const;
    // Fills count samples of every enabled channel into buffer `index` from sample `first`.
    void fillChannels(const Turn& turn, std::size_t index, uint64_t first, uint64_t count);
    // A read's bookkeeping (which stream chunk, what it consumes) around `deliver(raw,
    // delivered)`, called under the record set's mutex when there is something to deliver,
    // raw[c] pointing to channel c's words from `start` (null where not wanted or missing).
    template <class Deliver>
    uint32_t readRecord(void* const* wanted, uint16_t n, uint32_t start, uint32_t count, Deliver&& deliver);
    // Waits until `until` or until the measurement is disarmed or the thread must end;
    // false in the latter case.
    bool pauseUntil(std::chrono::steady_clock::time_point until);
    // Sleeps what is left of `seconds` since `since`.
    bool pauseRest(std::chrono::steady_clock::time_point since, double seconds);
    // Under the mutex: the measurement still wants its events.
    bool wanted() const REQUIRES(m_mutex) { return m_armed && !m_quit; }
    void post(Post event, uint64_t generation);
    // Posts the event unless the measurement no longer wants its events.
    void postIfWanted(Post event, uint64_t generation);
    // A copy of a channel's raw format (a zeroed one for a channel it does not have).
    ChannelRaw rawOf(uint16_t channel) const;

    const bool m_battery;
    const bool m_channelFlag;
    const uint16_t m_channelCount;
    std::vector<std::unique_ptr<DemoSignalGenerator>> m_sources;
    // One set of record buffers (one per channel) with the mutex that guards it. Stream mode
    // fills the two sets in turn; block mode uses set 0 (the demo offers one segment).
    struct RecordSet {
        Mutex mutex;
        std::vector<std::vector<uint8_t>> channels GUARDED_BY(mutex);
    };
    // Sizes a set's buffers for a run: `bytes` per channel, or none when the run does not use
    // the set. A buffer that already has the size keeps its storage.
    void prepareRecordSet(RecordSet& set, bool used, const std::vector<ChannelRaw>& raw, uint64_t length);

    std::array<RecordSet, 2> m_records;
    std::vector<uint8_t> m_tenaxilResults;
    std::atomic<bool> m_abortEmulation {false};

    // Serialises start: it rebuilds the buffers and the run record. Taken before m_mutex and
    // the record sets' mutexes.
    Mutex m_startMutex;

    // The run record, shared by the caller's side and the measurement thread. Never held
    // together with a record set's mutex.
    mutable Mutex m_mutex;
    std::condition_variable m_request; // start, stop, force, data consumed, quit
    std::condition_variable m_idle;    // the thread is waiting for work
    std::vector<ChannelRaw> m_raw GUARDED_BY(m_mutex);
    OscilloscopeSettings m_runSettings GUARDED_BY(m_mutex);
    bool m_starting GUARDED_BY(m_mutex) = true;
    bool m_quit GUARDED_BY(m_mutex) = false;
    bool m_armed GUARDED_BY(m_mutex) = false;
    bool m_forceRequested GUARDED_BY(m_mutex) = false;
    bool m_running GUARDED_BY(m_mutex) = false;
    bool m_triggered GUARDED_BY(m_mutex) = false;
    // How the measurement of the latest start ended, for stop's answer: a combination waits for
    // a data-ready notice from every member whose stop returned false.
    enum class TurnEnd { NONE, DATA_READY, ABORTED };
    TurnEnd m_turnEnd GUARDED_BY(m_mutex) = TurnEnd::NONE;
    int32_t m_measurementCount GUARDED_BY(m_mutex) = 0;
    // One per start: events of an earlier measurement still queued are dropped.
    uint64_t m_generation GUARDED_BY(m_mutex) = 0;
    // The generation of the event the loop is delivering now (0 between events).
    std::atomic<uint64_t> m_deliveringGeneration {0};
    uint64_t m_validPreSamples GUARDED_BY(m_mutex) = 0;
    uint64_t m_consumedChunks GUARDED_BY(m_mutex) = 0;
    uint64_t m_producedChunks GUARDED_BY(m_mutex) = 0;
    TriggerCause m_triggerCause GUARDED_BY(m_mutex) = TriggerCause::NONE;
    // The channel that triggered, with TriggerCause::CHANNEL.
    uint16_t m_triggerChannel GUARDED_BY(m_mutex) = 0;

    std::thread m_thread;
};

} // namespace Morvak::Demo
