// Fake oscilloscope and generator hardware for the suites of the front objects and the
// device list: configurable identity and capabilities, scripted results and data, io
// answers, and events raised from the fake's own event loop as a real instrument does.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "hardware/hardware_generator.h"
#include "hardware/hardware_oscilloscope.h"

namespace Morvak::Fakes {

// Identity of a fake: serial 1234, product id 13, names "Fake", "FK", suffix "-1".
HardwareInfo fakeHardwareInfo(uint32_t serialNumber = 1234, uint32_t productId = 13);

// Generator limits shaped like a full-featured instrument: seven signal types, twelve modes,
// ranges {0.12, 1.2, 12} V, output limits of +/-12 V, a 14-bit DAC with 16-bit unsigned codes
// (1, 0x8000, 0xFFFF), waveforms of 1 to 67,108,864 samples, two trigger inputs ("EXT 1",
// "EXT 2") and one trigger output with the manual event.
GeneratorCapabilities fakeGeneratorCapabilities();

// What a fake answers for an io id before its real chain is asked.
struct FakeIoAnswer {
    uint32_t result = IoResult::DONE;
    std::vector<uint8_t> output; // written when the result is DONE and it fits
};

// Shared by both fakes: io answers and event-loop helpers.
class FakeHardwareCommon {
public:
    void setIoAnswer(uint32_t id, FakeIoAnswer answer);
    // Blocks until every task posted to the loop before the call has run.
    static void waitForEventLoop(EventLoop& loop);

protected:
    // DONE-or-other answer when scripted, else nothing.
    std::optional<uint32_t> scriptedIo(uint32_t id, void* out, uint32_t* outLength);

    std::mutex m_mutex;
    std::map<uint32_t, FakeIoAnswer> m_ioAnswers;
};

// An oscilloscope whose channels hold scripted raw samples of any raw type.
class FakeHardwareOscilloscope : public AbstractHardwareOscilloscope, public FakeHardwareCommon {
public:
    static std::shared_ptr<FakeHardwareOscilloscope> create(HardwareInfo info = fakeHardwareInfo(),
                                                            uint16_t channelCount = 2);
    // Use create(); public only for makeHardware.
    FakeHardwareOscilloscope(HardwareInfo info, uint16_t channelCount);
    ~FakeHardwareOscilloscope() override;

    // ---- scripting ----
    // Results of the next starts, one per start; when used up, the default result.
    void scriptStartResults(std::vector<bool> results);
    void setDefaultStartResult(bool result);
    void setStopResult(StopResult result);
    void setForceTriggerResult(bool result);
    // Raw samples of a channel, sampleCount samples of the channel's raw type as bytes.
    void setChannelData(uint16_t channel, DataRawType type, std::vector<uint8_t> bytes);
    template <class T>
    void setChannelSamples(uint16_t channel, DataRawType type, const std::vector<T>& samples)
    {
        std::vector<uint8_t> bytes(samples.size() * sizeof(T));
        if (!bytes.empty())
            std::memcpy(bytes.data(), samples.data(), bytes.size());
        setChannelData(channel, type, std::move(bytes));
    }
    void setRawLimits(uint16_t channel, uint64_t min, uint64_t zero, uint64_t max, bool maxReachable);
    void setValidPreSampleCount(uint64_t count);
    void setTenaxilData(std::optional<std::vector<uint8_t>> data);
    void setSampleCounterModulus(uint64_t modulus);
    void setTriggerState(bool timeout, bool force);
    void setCompletedSegmentCount(uint32_t count);
    // The next start throws std::runtime_error with this text.
    void failNextStart(std::string message);
    // Whether forceTrigger raises data ready on the calling thread before it returns, as an
    // instrument may that finishes a forced measurement at once.
    void setForceTriggerRaisesDataReady(bool raise);
    // Called on the calling thread at the start of every forceTrigger.
    void setForceTriggerHook(std::function<void()> hook);
    void setTerrabelResult(bool result);

    // ---- observations ----
    std::vector<OscilloscopeSettings> startedSettings();
    std::vector<bool> startedInitOnly();
    int stopCount();
    int forceTriggerCount();
    std::vector<std::pair<uint16_t, bool>> terrabelEnableCalls();
    // Start and count of the last getData or readInPlace call.
    std::pair<uint32_t, uint32_t> lastGetData();
    // How many times releaseRecord was called.
    int releaseCount();
    // What releaseRecord answers from now on (true: the record went).
    void setReleaseResult(bool released);
    // Whether readInPlace lends the samples (the default) or answers none, as an instrument
    // without a record in memory does.
    void setLendsRecord(bool lends);

    // ---- events, raised on the fake's own event loop ----
    void raiseDataReady();
    void raiseDataOverflow();
    void raiseTriggered();
    void raiseTerrabelError(uint16_t channel);
    void raiseMeasurementAborted();
    void waitForEventLoop() { FakeHardwareCommon::waitForEventLoop(eventLoop()); }

    // ---- the interface ----
    bool isTimeoutTriggered() override;
    bool isForceTriggered() override;
    bool start(const OscilloscopeSettings& settings, bool initOnly) override;
    StopResult stop() override;
    bool forceTrigger() override;
    uint32_t getData(void** buffers, uint16_t channelCount, uint32_t start, uint32_t count) override;
    std::optional<uint32_t> readInPlace(void* const* wanted, uint16_t channelCount, uint32_t start,
                                        uint32_t count, RawUse use, void* context) override;
    bool releaseRecord() noexcept override;
    const std::vector<uint8_t>* getTenaxilData() override;
    uint32_t getCompletedSegmentCount() override;
    uint64_t getValidPreSampleCount() override;
    uint64_t getDataRawMin(uint16_t channel) override;
    uint64_t getDataRawZero(uint16_t channel) override;
    uint64_t getDataRawMax(uint16_t channel) override;
    bool isRangeMaxReachable(uint16_t channel) override;
    DataRawType getDataRawType(uint16_t channel) override;
    bool setTerrabelEnabled(uint16_t channel, bool enabled) override;
    bool setTerrabelThreshold(uint16_t channel, double threshold) override;
    uint64_t getSampleCounterModulus() override;
    uint64_t getSampleCounter() override;
    void setSampleCounter(uint64_t counter) override;
    uint32_t io(uint32_t id, const uint8_t* in, uint64_t inLength, void* out, uint32_t* outLength) override;

private:
    struct Channel {
        DataRawType type = DataRawType::UINT8;
        std::vector<uint8_t> bytes;
        uint64_t rawMin = 0;
        uint64_t rawZero = 0x80;
        uint64_t rawMax = 0xFF;
        bool maxReachable = true;
    };
    void postEvent(std::function<void(AbstractHardwareOscilloscope&)> event);
    // Under m_mutex: the raw words of every wanted channel from start (null for the others)
    // and how many samples all of them have there, at most count; none when a wanted channel
    // does not exist.
    std::optional<uint32_t> lend(void* const* wanted, uint16_t channelCount, uint32_t start, uint32_t count,
                                 std::vector<const void*>& raw);

    std::vector<Channel> m_channels;
    std::deque<bool> m_startResults;
    bool m_defaultStartResult = true;
    StopResult m_stopResult = StopResult::stopped();
    bool m_forceTriggerResult = true;
    uint64_t m_validPreSamples = 0;
    std::optional<std::vector<uint8_t>> m_tenaxil;
    uint64_t m_counterModulus = 0;
    uint64_t m_counter = 0;
    bool m_timeoutTriggered = false;
    bool m_forceTriggered = false;
    std::vector<OscilloscopeSettings> m_starts;
    std::vector<bool> m_startInitOnly;
    int m_stops = 0;
    int m_forceTriggers = 0;
    std::vector<std::pair<uint16_t, bool>> m_terrabelCalls;
    uint32_t m_completedSegments = 0;
    std::pair<uint32_t, uint32_t> m_lastGetData {0, 0};
    int m_releaseCount = 0;
    bool m_releaseResult = true;
    bool m_lendsRecord = true;
    std::optional<std::string> m_startFailure;
    bool m_forceRaisesDataReady = false;
    std::function<void()> m_forceTriggerHook;
    bool m_terrabelResult = true;
};

// A generator that records every call with the record it was given.
class FakeHardwareGenerator : public AbstractHardwareGenerator, public FakeHardwareCommon {
public:
    struct Call {
        std::string name; // "start", "stop", "setAmplitude", ...
        GeneratorSettings settings;
    };

    static std::shared_ptr<FakeHardwareGenerator> create(HardwareInfo info = fakeHardwareInfo());
    // A fake with the given capability record.
    static std::shared_ptr<FakeHardwareGenerator> create(const GeneratorCapabilities& capabilities,
                                                         HardwareInfo info = fakeHardwareInfo());
    // Use create(); public only for makeHardware.
    explicit FakeHardwareGenerator(HardwareInfo info);
    ~FakeHardwareGenerator() override;

    // ---- scripting ----
    // The next start (or stop) throws std::runtime_error with this text.
    void failNextStart(std::string message);
    void failNextStop(std::string message);
    void setStatus(uint32_t status);
    void setAmplitudeRangeIndex(uint64_t index);
    void setTriggerOutputResult(bool result);

    // ---- observations ----
    std::vector<Call> calls();
    std::vector<std::string> callNames();
    std::vector<std::pair<uint32_t, TriggerOutputSettings>> triggerOutputCalls();
    void clearCalls();

    // ---- events, raised on the fake's own event loop ----
    void raiseBurstCompleted();
    // Raises the burst completion on a thread of its own, as a timer would, and waits for it.
    void raiseBurstCompletedFromTimerThread();
    // Changes the controllable flag on the event loop, as the USB and network generators do.
    void changeControllable(bool controllable);
    void waitForEventLoop() { FakeHardwareCommon::waitForEventLoop(eventLoop()); }

    // ---- the interface ----
    uint64_t getAmplitudeRangeIndex() override;
    uint32_t getStatus() override;
    void start(const GeneratorSettings& settings) override;
    void stop(const GeneratorSettings& settings) override;
    void setOutputEnable(const GeneratorSettings& settings) override;
    void setOutputInvert(const GeneratorSettings& settings) override;
    void setSignalType(const GeneratorSettings& settings) override;
    void setAmplitude(const GeneratorSettings& settings) override;
    void setFrequency(const GeneratorSettings& settings) override;
    void setOffset(const GeneratorSettings& settings) override;
    void setPhase(const GeneratorSettings& settings) override;
    void setSymmetry(const GeneratorSettings& settings) override;
    void setWidth(const GeneratorSettings& settings) override;
    void setLeadingEdgeTime(const GeneratorSettings& settings) override;
    void setTrailingEdgeTime(const GeneratorSettings& settings) override;
    void setData(const GeneratorSettings& settings) override;
    void setTriggerOutput(uint32_t id, const TriggerOutputSettings& settings) override;
    bool triggerOutput(uint32_t id) override;
    uint32_t io(uint32_t id, const uint8_t* in, uint64_t inLength, void* out, uint32_t* outLength) override;

private:
    void record(const char* name, const GeneratorSettings& settings);

    std::vector<Call> m_calls;
    std::optional<std::string> m_startFailure;
    std::optional<std::string> m_stopFailure;
    uint32_t m_status = STATUS_NONE;
    uint64_t m_rangeIndex = 0;
    bool m_triggerOutputResult = false;
    std::vector<std::pair<uint32_t, TriggerOutputSettings>> m_triggerOutputCalls;
};

} // namespace Morvak::Fakes
