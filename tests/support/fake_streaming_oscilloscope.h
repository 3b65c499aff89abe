// A stream-only oscilloscope with signed 16-bit samples: the stream of every channel is a
// function of the sample index, and scripted chunks are served from the fake's own event
// loop, each raising data ready as a streaming instrument does. Each chunk's read delivers at
// most the scripted number of samples, so a test cuts one stream into chunks as it likes.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "hardware/hardware_oscilloscope.h"

namespace Morvak::Fakes {

class FakeStreamingOscilloscope : public AbstractHardwareOscilloscope {
public:
    using Signal = std::function<int16_t(uint16_t channel, uint64_t index)>;

    // channelCount channels, stream mode only, resolution 16 bits, rates 1 S/s to 1 GS/s,
    // stream records up to streamRecordMax samples, raw range -32768..32767.
    static std::shared_ptr<FakeStreamingOscilloscope> create(uint16_t channelCount = 2,
                                                             uint64_t streamRecordMax = 100'000'000);
    // Use create(); public only for makeHardware.
    FakeStreamingOscilloscope(uint16_t channelCount, uint64_t streamRecordMax);
    ~FakeStreamingOscilloscope() override;

    // ---- scripting ----
    void setSignal(Signal signal);
    // Reported raw type (samples are still written as int16, cut to the type's size).
    void setRawType(DataRawType type);
    void setRawLimits(int64_t min, int64_t max);
    // From now on each accepted start sets the raw limits the rule gives for its settings, as an
    // instrument whose raw span follows the range the start writes.
    using RawLimitsRule = std::function<std::pair<int64_t, int64_t>(const OscilloscopeSettings&)>;
    void setRawLimitsRule(RawLimitsRule rule);
    // Posts one chunk per entry to the event loop; each read of it delivers at most that many
    // samples (0: a read of nothing). Chunks arriving while not streaming are dropped.
    void serveChunks(const std::vector<uint32_t>& sizes);
    // Raises data overflow on the event loop.
    void raiseDataOverflow();
    // The next `count` stops fail (false, the stream left running), as a stop whose transfer
    // failed does.
    void failStops(int count);
    void waitForEventLoop();
    // From now on a read that finds no chunk waits for one, as a stream read waits for the block
    // its notice announced: until a chunk is delivered, the stream stops, or guard has passed.
    void setReadsWaitForChunks(std::chrono::milliseconds guard);
    // Posts a data ready whose chunk has not come (a notice ahead of its data, or one whose data
    // never comes).
    void raiseNoticeAhead();
    // Posts a data ready raised before the stream's last stop and handled only now, streaming or
    // not: its read finds what the stream holds at that time (nothing, once stopped).
    void raiseLateNotice();
    // A chunk reaches the stream without a notice of its own (the read waiting for it takes it).
    void deliverChunk(uint32_t size);

    // ---- observations ----
    std::vector<OscilloscopeSettings> startedSettings();
    int stopCount();
    bool isStreaming();
    uint64_t streamPosition(); // samples delivered since the last start
    int waitingReads();        // reads waiting for their chunk now
    int readsEndedByGuard();   // reads whose wait ended by the guard, not by a chunk or a stop

    // ---- the interface ----
    bool start(const OscilloscopeSettings& settings, bool initOnly) override;
    StopResult stop() override;
    bool forceTrigger() override;
    uint32_t getData(void** buffers, uint16_t channelCount, uint32_t start, uint32_t count) override;
    uint64_t getValidPreSampleCount() override;
    uint64_t getDataRawMin(uint16_t channel) override;
    uint64_t getDataRawZero(uint16_t channel) override;
    uint64_t getDataRawMax(uint16_t channel) override;
    bool isRangeMaxReachable(uint16_t channel) override;
    DataRawType getDataRawType(uint16_t channel) override;
    uint64_t getSampleCounterModulus() override;
    uint64_t getSampleCounter() override;
    void setSampleCounter(uint64_t counter) override;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    Signal m_signal;
    DataRawType m_rawType = DataRawType::INT16;
    int64_t m_rawMin = -32768;
    int64_t m_rawMax = 32767;
    RawLimitsRule m_rawLimitsRule;
    bool m_streaming = false;
    uint64_t m_position = 0;
    uint32_t m_chunkAvailable = 0;
    std::vector<OscilloscopeSettings> m_starts;
    int m_stops = 0;
    int m_failingStops = 0;
    std::chrono::milliseconds m_readGuard {0}; // 0: reads never wait
    int m_waitingReads = 0;
    int m_readsEndedByGuard = 0;
};

} // namespace Morvak::Fakes
