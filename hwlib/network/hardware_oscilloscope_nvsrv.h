// The oscilloscope of an instrument server, reached over its own device connection. Built from
// the server's information reply (identity, capabilities, Verify description, the members of a
// combined instrument); every control operation is one request; the server's messages (channel
// configuration, trigger, overflow, stream data, probe-test results) are handled on the
// instrument's event loop. Stream data travels through one ring per stream channel.
//
// Three files: hardware_oscilloscope_nvsrv.cpp (construction and capabilities), _control.cpp
// (start, stop, trigger questions, combination io), _data.cpp (messages and getData).
//
// Threads: control operations and getData run on callers' threads, message handling on the
// event loop. Everything both sides touch is under m_stateMutex or atomic; the state of one
// measurement (StreamRun) and its rings are shared objects swapped whole by start, so a handler
// or a reader that took its copy keeps using it while a new start replaces it.
#pragma once

#include "core/runtime/annotatedmutex.h"
#include "hardware/hardware_oscilloscope.h"
#include "network/databufferpool.h"
#include "network/hardware_nvsrv.h"

#include <atomic>
#include <memory>
#include <vector>

namespace Morvak {

class HardwareOscilloscopeVerifyNVSRV;

class HardwareOscilloscopeNVSRV : public AbstractHardwareOscilloscope, public AbstractHardwareNVSRV {
public:
    // Buffers per stream ring.
    static constexpr std::size_t RING_BUFFERS = 50;

    // Asks the server for the information (0x400) and builds everything from it; throws the
    // network errors, std::out_of_range for a short reply and std::runtime_error for a
    // description that does not hold together.
    explicit HardwareOscilloscopeNVSRV(std::shared_ptr<Network::Connection> connection);
    ~HardwareOscilloscopeNVSRV() override;

    bool isTimeoutTriggered() override;
    bool isForceTriggered() override;
    bool isChannelTriggered(uint16_t channel) override;
    bool isTriggerInputTriggered(uint32_t id) override;
    // A refused start throws std::runtime_error "NVSRVScpStart failed!" (or
    // "NVSRVScpStartTenaxil failed!"); a range index past its list std::out_of_range before
    // anything is sent.
    bool start(const OscilloscopeSettings& settings, bool initOnly) override;
    StopResult stop() override;
    // Start tags: the run tags of the connection (AbstractHardwareNVSRV::runTag), so that a
    // message the server sent before a start's reply never counts for that start.
    uint64_t startTag() const override { return runTag(); }
    uint64_t eventStartTag() const override { return arrivalRunTag(); }
    bool forceTrigger() override;
    // Reads of the current record (stream mode: the chunk claimed by the first read after the
    // last releaseRecord), repeatable.
    uint32_t getData(void** buffers, uint16_t channelCount, uint32_t start, uint32_t count) override;
    // Stream mode: the claimed chunk goes back to its pools.
    bool releaseRecord() noexcept override;
    // Block mode: the whole range in one request, its words received into this instrument's raw
    // buffer and lent from there (a reply of another layout is lent from its own bytes, a channel
    // whose words sit unaligned there copied once); stream mode: none (getData).
    std::optional<uint32_t> readInPlace(void* const* wanted, uint16_t channelCount, uint32_t start,
                                        uint32_t count, RawUse use, void* context) override;
    const std::vector<uint8_t>* getTenaxilData() override;
    uint64_t getValidPreSampleCount() override;
    uint64_t getDataRawMin(uint16_t channel) override;
    uint64_t getDataRawZero(uint16_t channel) override;
    uint64_t getDataRawMax(uint16_t channel) override;
    bool isRangeMaxReachable(uint16_t channel) override;
    DataRawType getDataRawType(uint16_t channel) override;
    bool setTerrabelEnabled(uint16_t channel, bool enabled) override;
    bool setTerrabelThreshold(uint16_t channel, double threshold) override;
    void setCombineMode(int32_t mode) override;
    void setCombineMaster(bool master) override;
    void setCombineClockOutput(bool output) override;
    void setCombineClockInput(bool input) override;
    void setCombineSyncSignal(bool sync) override;
    uint64_t getSampleCounterModulus() override;
    uint64_t getSampleCounter() override;
    void setSampleCounter(uint64_t counter) override;
    bool getCombineTriggerFlag() override;
    // The local ids first; ids unknown here go to the server. Never throws.
    uint32_t io(uint32_t id, const uint8_t* in, uint64_t inLength, void* out, uint32_t* outLength) override;

    // The capability records of the members of a combined instrument on the server (their
    // twins point into them).
    const std::vector<std::unique_ptr<OscilloscopeCapabilities>>& memberCapabilities() const
    {
        return m_memberCapabilities;
    }

    // Reads a description block (capabilities, with every list checked against the resolutions)
    // into `capabilities`; the unpacker is left at the verify fields.
    static void readCapabilities(Network::DataUnpacker& description, OscilloscopeCapabilities& capabilities);
    // The settings message of a start (0x40A, 0x421).
    static Network::DataPacker settingsMessage(const OscilloscopeSettings& settings,
                                               const OscilloscopeCapabilities& capabilities);

protected:
    void onMessage(const Network::Message& message) override;
    void onDeviceEvent(uint32_t event, uint32_t value) override;
    bool opensRun(uint32_t command) const override;
    // The stop's reply too: a refusal comes after the record its run completed.
    bool answeredInPlace(uint32_t command) const override;

private:
    // What one start fixed; `stopped` is set by an overflow. `tag` is the run tag its start's
    // reply brings: a message of the server counts for this run only when it arrived under it.
    struct StreamRun {
        std::atomic<uint64_t> tag {0};
        int32_t mode = MeasureMode::NONE;
        uint64_t recordLength = 0;
        std::vector<bool> channels; // taking part in the stream
        std::atomic<bool> stopped {false};
    };
    // The rings of one stream run, with the reader's hold on the chunk it is reading.
    struct Rings {
        std::vector<std::unique_ptr<DataBufferPool>> pools; // per channel, null outside the stream
        std::vector<uint64_t> sampleSizes;
        uint16_t lastChannel = 0;
        uint64_t chunkSamples = 0;
        Mutex readMutex; // one reader at a time
        std::vector<DataBufferPool::Buffer*> claimed GUARDED_BY(readMutex);
        bool readOpen GUARDED_BY(readMutex) = false;
        // Frees the chunk being read on every channel.
        void releaseChunk() REQUIRES(readMutex);
    };
    struct ChannelFormat {
        uint32_t rawType = 0;
        uint64_t minimum = 0;
        uint64_t zero = 0;
        uint64_t maximum = 0;
        bool rangeMaxReachable = false;
    };

    // Whether the message being handled arrived in the run started last (not one a later start
    // has replaced, nor one before it); only a run's own messages change anything.
    bool ofCurrentRun() const;
    void onChannelConfiguration(const Network::Message& message);
    void onTriggered(const Network::Message& message);
    void onStreamData(const Network::Message& message);
    void onTenaxilData(const Network::Message& message);
    void onOverflow();
    std::shared_ptr<Rings> makeRings(const StreamRun& run) const;
    uint32_t getBlockData(void** buffers, uint16_t channelCount, uint32_t start, uint32_t count);
    // One block-data exchange: `use(raw, delivered)` with raw[c] pointing to the samples of
    // every wanted channel the reply carries (null otherwise); nothing when the server refused.
    // `sizes` are the channels' sample sizes (sampleSizes). With `into` (one buffer per wanted
    // channel, room for `count` samples), a reply of the expected size is received straight into
    // those buffers, and raw[c] is then into[c]; with a reply of another layout the buffers'
    // words beyond those delivered may have been written. Returns delivered (0 on refusal).
    template <class Use>
    uint32_t fetchBlock(const void* const* wanted, uint16_t channelCount, uint32_t start, uint32_t count,
                        void* const* into, const std::vector<uint64_t>& sizes, Use&& use);
    std::vector<uint64_t> sampleSizes() const;
    // The raw buffer of the volts path's block reads, taken by one read at a time (another read
    // meanwhile makes its own) and kept between reads up to RAW_SCRATCH_KEPT bytes.
    static constexpr std::size_t RAW_SCRATCH_KEPT = 16u << 20;
    std::vector<uint64_t> takeRawScratch();
    void giveRawScratch(std::vector<uint64_t>&& scratch);
    uint32_t getStreamData(Rings& rings, void** buffers, uint16_t channelCount, uint32_t start,
                           uint32_t count);
    bool askFlag(uint32_t command, const Network::DataPacker* payload);
    bool requestAccepted(uint32_t command, const Network::DataPacker* payload);
    // Sends a combination flag unless the base holds it already; true when the server took it.
    bool sendCombineFlag(uint32_t id, bool value, bool current);
    uint64_t readCounter(uint32_t id);

    std::vector<std::unique_ptr<OscilloscopeCapabilities>> m_memberCapabilities;

    mutable Mutex m_stateMutex;
    std::shared_ptr<StreamRun> m_run GUARDED_BY(m_stateMutex);
    std::shared_ptr<Rings> m_rings GUARDED_BY(m_stateMutex);
    std::vector<ChannelFormat> m_formats GUARDED_BY(m_stateMutex);
    uint64_t m_validSampleCount GUARDED_BY(m_stateMutex) = 0;
    uint32_t m_segmentCount GUARDED_BY(m_stateMutex) = 0;
    bool m_timeoutTriggered GUARDED_BY(m_stateMutex) = false;
    bool m_forceTriggered GUARDED_BY(m_stateMutex) = false;
    std::vector<bool> m_channelTriggered GUARDED_BY(m_stateMutex);
    std::vector<bool> m_inputTriggered GUARDED_BY(m_stateMutex);
    // Written by the probe-test message before its data-ready event; the front reads it after.
    std::vector<uint8_t> m_tenaxil;
    Mutex m_scratchMutex;
    std::vector<uint64_t> m_rawScratch GUARDED_BY(m_scratchMutex);
};

} // namespace Morvak
