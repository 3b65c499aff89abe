// The object behind an oscilloscope handle: keeps the settings the host asked for, verifies
// them against the instrument's twin, runs the measurement state machine (start, stop, force
// trigger, the software trigger time-out), turns the instrument's events into host events and
// delivers the samples as raw words or volts.
#pragma once

#include "core/runtime/annotatedmutex.h"
#include "hardware/hardware_oscilloscope.h"
#include "hardware/oscilloscope_records.h"
#include "instruments/abstractdevice.h"
#include "instruments/triggerinputs.h"
#include "instruments/triggeroutputs.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace Morvak {

class DelayedCallback;
class OscilloscopeChannel;

// Io ids the oscilloscope answers itself before its instrument's chain.
namespace OscilloscopeFrontIo {
inline constexpr uint32_t APPLY_SETTINGS = 0x50012;
inline constexpr uint32_t SKIP_ACTIVE_CHANNEL_CHECK = 0x50014;
inline constexpr uint32_t STREAM_DATA_RATE_MAX = 81;
} // namespace OscilloscopeFrontIo

// The smallest and largest sample a block read gave a channel, as bit patterns of its raw
// type; auto-ranging decides from them.
struct SampleExtremes {
    bool any = false; // a sample that is a number was seen
    bool nan = false; // a float sample was NaN
    uint64_t lo = 0;
    uint64_t hi = 0;
};

class Oscilloscope : public AbstractDevice, public TriggerInputs, public TriggerOutputs {
    struct Token {
        explicit Token() = default;
    };

public:
    uint64_t interfaces() const override { return AbstractDevice::interfaces() | Interface::OSCILLOSCOPE; }

    class EMeasurementRunning : public std::runtime_error {
    public:
        EMeasurementRunning() : std::runtime_error("Measurement running") { }
    };
    class ENoActiveChannels : public std::runtime_error {
    public:
        ENoActiveChannels() : std::runtime_error("No active channels") { }
    };
    class ENoTenaxilSupport : public std::runtime_error {
    public:
        ENoTenaxilSupport() : std::runtime_error("No Tenaxil support") { }
    };

    using Channels = std::vector<bool>;

    // The only way to make one: the object is fully built before anything can reach it.
    static std::shared_ptr<Oscilloscope> create(std::shared_ptr<AbstractHardwareOscilloscope> hardware,
                                                bool ignoreEvents = false);
    Oscilloscope(Token, std::shared_ptr<AbstractHardwareOscilloscope> hardware, bool ignoreEvents);
    ~Oscilloscope() override;

    // ---- measurement control ----
    void start();
    bool stop();
    bool forceTrigger();
    bool isRunning() const;
    bool isTriggered() const;
    bool isDataOverflow() const;
    bool isDataReady() const;
    bool isTimeoutTriggered() const;
    bool isForceTriggered() const;

    uint16_t getChannelCount() const { return static_cast<uint16_t>(m_channels.size()); }
    // Null past the end.
    OscilloscopeChannel* getChannel(uint16_t index) const;

    void onEvent(Event event, uint32_t value) override;
    int32_t io(uint32_t id, const void* in, uint64_t inLength, void* out, uint32_t* outLength) override;

    bool isAvailable(const TriggerInput& input) const override;
    bool isAvailableEx(const TriggerInput& input, int32_t measureMode) const override;
    bool isTriggered(const TriggerInput& input) const override;
    // The trigger inputs' and outputs' records, under the call lock.
    void useRecord(uint16_t index, const std::function<void(TriggerInputSettings&)>& use) override;
    void useRecord(uint16_t index, const std::function<void(TriggerOutputSettings&)>& use) override;

    // Shared by start and the Tenaxil starts.
    void startHardware(const OscilloscopeSettings& settings);
    // The hardware's stop, and the run state made to follow what it did (StopResult): false
    // when it failed, the run then over all the same unless its own data-ready notice ends it
    // (or `endsAnyway`: an abort, which no notice ends any more). It ends only the run it is
    // for, `run` (a count of m_runCount; the run in progress when none is given): a start that
    // came meanwhile from another thread, once that run was over, is not touched, and a run
    // over already is not stopped again.
    bool stopHardware(bool endsAnyway = false, std::optional<uint64_t> run = std::nullopt);
    // The forced trigger of an expired software time-out.
    void softwareTimeoutExpired();

    // ---- settings ----
    uint32_t getMeasureModes() const;
    int32_t getMeasureMode() const
    {
        const RecursiveMutexLock call(m_callMutex);
        return m_settings.measureMode;
    }
    void setMeasureMode(int32_t mode);

    uint32_t getAutoResolutionModes() const { return m_autoResolutionModes; }
    int32_t getAutoResolutionMode() const { return m_autoResolutionMode; }
    void setAutoResolutionMode(int32_t mode);

    const std::vector<uint8_t>& getResolutions() const;
    uint8_t getResolution() const
    {
        const RecursiveMutexLock call(m_callMutex);
        return m_settings.resolution;
    }
    void setResolution(uint8_t bits);
    // Throws std::out_of_range "value not found" when the current resolution is not listed.
    bool isResolutionEnhanced() const;
    bool isResolutionEnhanced(uint8_t bits) const;

    uint32_t getClockSources() const;
    int32_t getClockSource() const
    {
        const RecursiveMutexLock call(m_callMutex);
        return m_settings.clockSource;
    }
    void setClockSource(int32_t index);
    std::vector<double> getClockSourceFrequencies() const;
    std::vector<double> getClockSourceFrequencies(int32_t index) const;
    double getClockSourceFrequency() const;
    void setClockSourceFrequency(double frequency);

    uint32_t getClockOutputs() const;
    int32_t getClockOutput() const
    {
        const RecursiveMutexLock call(m_callMutex);
        return m_settings.clockOutput;
    }
    void setClockOutput(int32_t index);
    std::vector<double> getClockOutputFrequencies() const;
    std::vector<double> getClockOutputFrequencies(int32_t index) const;
    double getClockOutputFrequency() const;
    void setClockOutputFrequency(double frequency);

    uint64_t getRecordLengthMax() const;
    uint64_t getRecordLengthMax(int32_t mode, uint8_t resolution) const;
    uint64_t getRecordLength() const
    {
        const RecursiveMutexLock call(m_callMutex);
        return m_settings.recordLength;
    }
    uint64_t verifyRecordLength(uint64_t length) const;
    uint64_t verifyRecordLength(uint64_t length, int32_t mode, uint8_t resolution,
                                const Channels& channels) const;
    void setRecordLength(uint64_t length);

    double getSampleRateMax() const;
    double getSampleRate() const
    {
        const RecursiveMutexLock call(m_callMutex);
        return m_settings.sampleRate;
    }
    double verifySampleRate(double rate) const;
    double verifySampleRate(double rate, int32_t mode, uint8_t resolution, const Channels& channels) const;
    void verifySampleRates(double* rates, uint32_t count, int32_t mode, int32_t autoResolutionMode,
                           uint8_t resolution, const Channels& channels) const;
    void setSampleRate(double rate);

    uint32_t getSegmentCountMax() const;
    uint32_t getSegmentCountMax(int32_t mode) const;
    uint32_t getSegmentCount() const;
    uint32_t verifySegmentCount(uint32_t count) const;
    uint32_t verifySegmentCount(uint32_t count, int32_t mode, uint64_t recordLength,
                                const Channels& channels) const;
    void setSegmentCount(uint32_t count);

    bool hasTrigger() const { return isBlockMode(); }
    bool hasTrigger(int32_t mode) const { return isBlockMode(mode); }

    double getPreSampleRatio() const
    {
        const RecursiveMutexLock call(m_callMutex);
        return m_settings.preSampleRatio;
    }
    void setPreSampleRatio(double ratio);

    bool hasPresamplesValid() const;
    bool hasPresamplesValid(int32_t mode) const;
    bool getPresamplesValid() const;
    bool setPresamplesValid(bool value);

    bool hasTriggerDelay() const;
    bool hasTriggerDelay(int32_t mode) const;
    double getTriggerDelayMax() const;
    double getTriggerDelayMax(int32_t mode, double rate) const;
    double getTriggerDelay() const;
    double verifyTriggerDelay(double delay) const;
    double verifyTriggerDelay(double delay, int32_t mode, double rate) const;
    void setTriggerDelay(double delay);

    double getTriggerTimeout() const;
    double getTriggerTimeoutMax(int32_t mode, double rate) const;
    double verifyTriggerTimeout(double timeout) const;
    double verifyTriggerTimeout(double timeout, int32_t mode, double rate) const;
    void setTriggerTimeout(double timeout);

    // After a channel's enabled flag changed.
    void reapplySettings();

    Channels enabledChannels() const;
    Channels triggeredChannels() const;
    // The requested mode is block and the instrument offers block mode.
    bool isBlockMode() const
    {
        const RecursiveMutexLock call(m_callMutex);
        return isBlockMode(m_settings.measureMode);
    }
    bool isBlockMode(int32_t mode) const;

    // ---- data ----
    // Each takes one data-ready count; 0 when none is ready.
    uint64_t getData(float** buffers, uint16_t channelCount, uint64_t start, uint64_t length);
    uint64_t getDataRaw(void** buffers, uint16_t channelCount, uint64_t start, uint64_t length);
    // Takes one data-ready count, but only when one is ready and `start` lies within the record
    // of the measurement it belongs to: a read that could deliver nothing does not use it up.
    enum class DataTake { TAKEN, NOT_READY, START_OUTSIDE_RECORD };
    DataTake takeDataReady(uint64_t start);
    // The same without taking a count: reads of the current record, as often as wanted (the
    // volts in pieces of READ_PIECE_BYTES raw bytes over all channels read).
    uint64_t readData(float** buffers, uint16_t channelCount, uint64_t start, uint64_t length);
    uint64_t readDataRaw(void** buffers, uint16_t channelCount, uint64_t start, uint64_t length);
    static constexpr uint64_t READ_PIECE_BYTES = 256 * 1024;
    // Tells the instrument that the read which took a data-ready count is over (its current
    // record, segment or chunk, is done with). Whoever takes a count calls it once after the read.
    // False when the instrument could not drop the record (a member of a combination, say): the
    // next read would read it again.
    bool releaseRecord() noexcept;
    // Calls releaseRecord when it goes, also when the read throws, unless done() called it.
    class RecordRelease {
    public:
        explicit RecordRelease(Oscilloscope& o) : m_o(o) { }
        ~RecordRelease()
        {
            if (!m_done)
                m_o.releaseRecord();
        }
        RecordRelease(const RecordRelease&) = delete;
        RecordRelease& operator=(const RecordRelease&) = delete;
        // Releases now, for a read whose status says whether the record went.
        bool done()
        {
            m_done = true;
            return m_o.releaseRecord();
        }

    private:
        Oscilloscope& m_o;
        bool m_done = false;
    };
    uint64_t getValidPreSampleCount() const;
    // Moves the requested range of auto-ranging channels one step after a block read.
    void autoRange(void** buffers, uint16_t channelCount, uint64_t sampleCount);

    // ---- Tenaxil probe test ----
    bool hasTenaxil() const;
    void startTenaxil();
    void startTenaxil(const Channels& channels);
    bool isTenaxilCompleted() const;
    // The per-channel results of a completed test, once; none before completion or twice.
    std::optional<std::vector<uint8_t>> getTenaxilData();

    // ---- internals the channels use ----
    const std::shared_ptr<AbstractHardwareOscilloscope>& oscilloscopeHardware() const { return m_hardware; }
    std::shared_ptr<AbstractHardwareOscilloscopeVerify> twin() const
    {
        return m_hardware->oscilloscopeVerify();
    }
    const OscilloscopeCapabilities& capabilities() const { return *m_capabilities; }
    // A copy of the settings record, taken under the call lock.
    OscilloscopeSettings settings() const
    {
        const RecursiveMutexLock call(m_callMutex);
        return m_settings;
    }
    // Changes the record under the call lock, past the setters' checks (tests plant states with it).
    template <class Edit>
    void editSettings(Edit&& edit)
    {
        const RecursiveMutexLock call(m_callMutex);
        edit(m_settings);
    }
    // Whether the software time-out runs for the time-out now requested, and its value.
    bool isSoftwareTimeout() const { return m_softwareTimeout; }
    uint64_t getDataReadyCount() const;

private:
    friend class OscilloscopeChannel;
    // One channel's entry of the settings record (the index is below the channel count).
    // The caller holds the call lock as long as it uses the reference.
    OscilloscopeChannelSettings& channelRecord(uint16_t index) REQUIRES(m_callMutex)
    {
        return m_settings.channels[index];
    }
    const OscilloscopeChannelSettings& channelRecord(uint16_t index) const REQUIRES(m_callMutex)
    {
        return m_settings.channels[index];
    }

    // Takes one data-ready count; false when none is ready.
    bool takeOneDataReady();
    // What startHardware copies for the measurement in flight; read under the state mutex.
    struct Run {
        int32_t mode = OscilloscopeSettings::MEASURE_MODE_NONE;
        uint64_t recordLength = 0;
        uint32_t segmentCount = 0;
        double preSampleRatio = 0.0;
        double triggerTimeout = 0.0;
        bool tenaxil = false;
    };
    struct Preparation;
    bool mayAutoRange(uint16_t index) const;
    void autoRangeChannel(uint16_t index, DataRawType type, const SampleExtremes& extremes);

    Run runSnapshot() const;
    // The settings as the instrument is to get them: the flags the channels keep filled in.
    OscilloscopeSettings withChannelFlags(OscilloscopeSettings settings) const;
    // Whether an event belongs to the run in progress: one is running, and the event is not of a
    // start before the latest one of this object (see startTag).
    bool isCurrentRunEvent(uint64_t eventTag) const REQUIRES(m_stateMutex)
    {
        return m_running && (eventTag == 0 || eventTag > m_staleStartTag);
    }
    bool mayForceTrigger() const;
    void applyTriggerTimeout(double timeout) REQUIRES(m_callMutex);
    double verifyTriggerTimeoutRule(double timeout, double rate) const;
    // The same with the instrument's longest time-out at `rate` (block mode) asked of the twin
    // only when the rule needs it, and kept in `limit` for the caller: each question is asked
    // once, which over the network is a round trip saved.
    double verifyTriggerTimeoutRule(double timeout, double rate, std::optional<double>& limit) const;
    bool prepare(void** buffers, uint16_t channelCount, uint64_t start, uint64_t length, Preparation& p);
    void fillInvalidPreSamples(void** buffers, uint16_t n, uint64_t count, bool asFloat);

    // The pending software time-out: taken and replaced only by exchange.
    void armTimeout(double delaySeconds);
    void disarmTimeout();
    void disposeTimeout(std::unique_ptr<DelayedCallback> callback);

    // Reusable raw buffer of the float path; a concurrent read takes its own.
    std::vector<uint8_t> takeScratch(std::size_t bytes);
    void giveScratch(std::vector<uint8_t>&& buffer);

    std::shared_ptr<AbstractHardwareOscilloscope> m_hardware;
    const OscilloscopeCapabilities* m_capabilities;
    OscilloscopeSettings m_settings GUARDED_BY(m_callMutex);
    Run m_run GUARDED_BY(m_stateMutex);
    bool m_softwareTimeout = false;
    double m_softwareTimeoutValue = 0.0;
    std::atomic<DelayedCallback*> m_pendingTimeout {nullptr};

    mutable Mutex m_stateMutex;
    uint64_t m_dataReadyCount GUARDED_BY(m_stateMutex) = 0;
    bool m_running GUARDED_BY(m_stateMutex) = false;
    bool m_overflow GUARDED_BY(m_stateMutex) = false;
    bool m_triggered GUARDED_BY(m_stateMutex) = false;
    bool m_aborted GUARDED_BY(m_stateMutex) = false;
    bool m_tenaxilCompleted GUARDED_BY(m_stateMutex) = false;
    // The instrument's start tag before the latest start: events tagged with it or earlier
    // belong to an earlier measurement.
    uint64_t m_staleStartTag GUARDED_BY(m_stateMutex) = 0;
    // Counts the starts of this object: what ends a run ends the one it was called for.
    uint64_t m_runCount GUARDED_BY(m_stateMutex) = 0;

    uint32_t m_autoResolutionModes = 1;
    int32_t m_autoResolutionMode = 0;
    bool m_ignoreEvents;
    std::atomic<bool> m_skipActiveChannelCheck {false};
    std::vector<std::unique_ptr<OscilloscopeChannel>> m_channels;

    // Time-out callbacks still running whose timer was handed to another thread to end. Each
    // callback shares this count, so that it can still sign off when the object was destroyed
    // from inside it (the forced trigger let go of the last reference).
    struct TimeoutCallbacks {
        Mutex mutex;
        std::condition_variable idle;
        int running GUARDED_BY(mutex) = 0;
    };
    const std::shared_ptr<TimeoutCallbacks> m_timeoutCallbacks = std::make_shared<TimeoutCallbacks>();

    Mutex m_scratchMutex;
    std::vector<uint8_t> m_scratch GUARDED_BY(m_scratchMutex);
};

} // namespace Morvak
