// Virtual block mode: block measurements with a software trigger on top of an instrument that
// only streams. The wrapper runs the instrument in stream mode with chunks of about 100 ms,
// keeps the newest samples of every channel in a ring the length of the record, searches
// each chunk for the trigger, counts the samples after it and reports data ready when the
// record is full. In stream mode it passes everything through.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/signals2/connection.hpp>

#include "core/runtime/annotatedmutex.h"
#include "hardware/hardware_oscilloscope.h"
#include "hardware/virtual_block_mode_trigger.h"

namespace Morvak {

// One channel of the wrapper: its ring and its trigger settings for the running measurement.
struct VirtualBlockModeChannel {
    bool enabled = false;
    std::vector<uint8_t> ring; // record length x raw sample size
    bool triggerEnabled = false;
    VirtualBlockModeTriggerSettings trigger;
    std::unique_ptr<AbstractVirtualBlockModeTrigger<short>> triggerObject; // null when none
    uint64_t sampleSize = 0; // bytes per raw sample of the running measurement
};

// The chunk buffers of one run: per channel its buffer (empty when disabled) and the pointer the
// stream read fills (null when disabled). A read in flight keeps its run's buffers alive, so the
// next start makes new ones rather than resizing them under it.
struct VirtualBlockModeChunkBuffers {
    std::vector<std::vector<uint8_t>> channels;
    std::vector<void*> pointers;
};

// Twin of the wrapper (kind 4097): block-mode rules on the wrapper's record, the rest asked of
// the wrapped instrument's twin.
class HardwareOscilloscopeVerifyVirtualBlockMode : public AbstractHardwareOscilloscopeVerify {
public:
    HardwareOscilloscopeVerifyVirtualBlockMode(const OscilloscopeCapabilities* capabilities,
                                               std::shared_ptr<AbstractHardwareOscilloscopeVerify> wrapped);

    uint32_t version() const override { return 5; }
    uint64_t verifyRecordLength(uint64_t length, int32_t mode, uint8_t resolution,
                                const Channels& channels) const override;
    // The wrapped twin's stream rule, whatever the mode.
    double verifySampleRate(double rate, int32_t mode, uint8_t resolution,
                            const Channels& channels) const override;
    // Block mode: -1 stays (wait for ever); a time-out >= 0 becomes a whole number of samples,
    // floor(timeout x rate) saturated to 2^64 - 1, over the rate. NaN, other negative values
    // and a rate that is not a positive number give 0. Other modes: the wrapped twin's.
    double verifyTriggerTimeout(double timeout, int32_t mode, double rate) const override;
    // Condition 2 ("longer than") only: a whole number of samples, at most 4294967294.
    // Throws std::runtime_error "Not implemented!" for any other condition; a rate that is not
    // a positive number gives 0.
    double verifyChannelTriggerTime(uint16_t channel, uint32_t timeIndex, double time, int32_t mode,
                                    double rate, uint32_t triggerKind, uint32_t condition) const override;

    const std::shared_ptr<AbstractHardwareOscilloscopeVerify>& wrapped() const { return m_wrapped; }

private:
    std::shared_ptr<AbstractHardwareOscilloscopeVerify> m_wrapped;
};

class HardwareOscilloscopeVirtualBlockMode : public AbstractHardwareOscilloscope {
public:
    // Largest block record length offered (also when the wrapped instrument has none).
    static constexpr uint64_t RECORD_LENGTH_MAX = 1048576;

    // Builds the wrapper and connects it to the wrapped instrument's signals. The wrapper
    // keeps the wrapped instrument alive; the connections hold the wrapper only weakly.
    static std::shared_ptr<HardwareOscilloscopeVirtualBlockMode>
    create(std::shared_ptr<AbstractHardwareOscilloscope>&& wrapped);
    // Use create(); public only for makeHardware.
    explicit HardwareOscilloscopeVirtualBlockMode(std::shared_ptr<AbstractHardwareOscilloscope>&& wrapped);
    ~HardwareOscilloscopeVirtualBlockMode() override;

    void eventDataReady() override;
    void eventDataOverflow() override;
    // Block mode: refused (false) for a record length of 0 or above the block maximum, a
    // sample rate that is not a positive number, an enabled channel whose raw type has no
    // size, or a channel trigger that is not a kind 0 to 3 on INT16 data. Then the wrapped
    // instrument is started in stream mode.
    bool start(const OscilloscopeSettings& settings, bool initOnly) override;
    // Block mode: ends the run (no chunk counts after it) and stops the wrapped instrument once;
    // a wrapped stop that failed is tried again by the next stop. False when it failed or the
    // wrapped instrument was stopped already (the block complete).
    StopResult stop() override;
    // Start tags of its own: a virtual block's data-ready notice carries the tag of the start
    // whose block it completed, so a notice held up until after the next start (its block taken
    // by the stop meanwhile) counts as the earlier run's, not as the new run's data. The wrapped
    // stream's own tags stay untouched: its chunks are read in order, whatever the host's runs.
    // Every other notice passes on untagged (it counts for the run in progress).
    uint64_t startTag() const override { return m_startTag.load(); }
    uint64_t eventStartTag() const override;
    void startRequested() override { ++m_startTag; }
    bool forceTrigger() override;
    uint32_t getData(void** buffers, uint16_t channelCount, uint32_t start, uint32_t count) override;
    // Passed on outside virtual block mode; the ring of a virtual block has nothing to drop.
    bool releaseRecord() noexcept override;
    uint64_t getValidPreSampleCount() override;
    uint64_t getDataRawMin(uint16_t channel) override;
    uint64_t getDataRawZero(uint16_t channel) override;
    uint64_t getDataRawMax(uint16_t channel) override;
    bool isRangeMaxReachable(uint16_t channel) override;
    DataRawType getDataRawType(uint16_t channel) override;
    uint64_t getSampleCounterModulus() override;
    uint64_t getSampleCounter() override;
    void setSampleCounter(uint64_t counter) override;
    uint32_t io(uint32_t id, const uint8_t* in, uint64_t inLength, void* out, uint32_t* outLength) override;

    const std::shared_ptr<AbstractHardwareOscilloscope>& wrapped() const { return m_wrapped; }

    // Test seam: a block-mode start calls `hook` wherever it holds no lock between its steps
    // (before each hold of its state mutex and after the last), the points at which another
    // thread's notice can be handled during the start. Set before any start.
    void setBetweenStartHoldsForTesting(std::function<void()> hook) { m_betweenStartHolds = std::move(hook); }

private:
    void onEvent(Event event, uint32_t value);
    // Sets the run up from the wrapped instrument as its start has just configured it: raw sample
    // sizes, rings, triggers (from the raw limits) and chunk buffers. Done by start under the
    // same hold as the wrapped start, so no notice, however late, finds a run not yet set up
    // or sets it up from the previous run's configuration. False when the instrument reports a
    // raw type the run cannot serve: the run is then ended quietly (no data ready follows).
    bool setUpRun() REQUIRES(m_stateMutex);
    // The chunk handler runs in three steps, so that no wait for a chunk holds the state mutex
    // (the wrapped stream's read waits for the block a data ready announced, up to its hang
    // guard, and a stop or start must not wait behind it): prepareChunk decides whether the run
    // wants a chunk, the read runs without the mutex into the run's buffers, and takeChunk
    // stores it only for the run it was read for.
    // The buffers to read a chunk into, with the run it is read for; null when none is wanted.
    std::shared_ptr<VirtualBlockModeChunkBuffers> prepareChunk(uint64_t& run) REQUIRES(m_stateMutex);
    // Stores got samples of the chunk buffers; true when the record has just been completed.
    bool takeChunk(uint32_t got) REQUIRES(m_stateMutex);
    // Copies count samples (of size bytes each) from every enabled channel's chunk buffer at
    // offset into its ring at the write position.
    void storeSamples(uint64_t offset, uint64_t count) REQUIRES(m_stateMutex);
    void betweenStartHolds() EXCLUDES(m_stateMutex);

    std::shared_ptr<AbstractHardwareOscilloscope> m_wrapped;
    std::size_t m_channelCount = 0; // set by the constructor, fixed after
    // The run record of the virtual block measurement, read and written by the caller's
    // start/stop/force/read and by the chunk handler on the wrapped instrument's thread.
    // Taken before any lock of the wrapped instrument; no event is emitted under it.
    Mutex m_stateMutex IN_LOCK_TIER(frontRun);
    bool m_virtualActive GUARDED_BY(m_stateMutex) = false;
    bool m_anyTrigger GUARDED_BY(m_stateMutex) = false;
    double m_sampleRate GUARDED_BY(m_stateMutex) = 0.0;
    uint64_t m_recordLength GUARDED_BY(m_stateMutex) = 0;
    uint64_t m_preSamples GUARDED_BY(m_stateMutex) = 0;
    bool m_timeoutArmed GUARDED_BY(m_stateMutex) = false;
    uint64_t m_timeoutRemaining GUARDED_BY(m_stateMutex) = 0;
    uint32_t m_chunkLength GUARDED_BY(m_stateMutex) = 0;
    uint64_t m_preSamplesNeeded GUARDED_BY(m_stateMutex) = 0;
    uint64_t m_postTriggerRemaining GUARDED_BY(m_stateMutex) = 0;
    uint64_t m_triggerPosition GUARDED_BY(m_stateMutex) = 0;
    uint64_t m_writePosition GUARDED_BY(m_stateMutex) = 0;
    uint64_t m_validPreSamples GUARDED_BY(m_stateMutex) = 0;
    bool m_stopRequested GUARDED_BY(m_stateMutex) = false;
    bool m_wrappedStopped GUARDED_BY(m_stateMutex) = false;
    bool m_triggered GUARDED_BY(m_stateMutex) = false;
    bool m_complete GUARDED_BY(m_stateMutex) = false;
    // Counts the starts: a chunk whose read ends after a stop or start belongs to no run.
    uint64_t m_run GUARDED_BY(m_stateMutex) = 0;
    std::vector<VirtualBlockModeChannel> m_channels GUARDED_BY(m_stateMutex);
    // The run's chunk buffers, made by its start (null before, or when its wrapped start
    // failed); the read fills them without the state mutex, through its own reference.
    std::shared_ptr<VirtualBlockModeChunkBuffers> m_chunkBuffers GUARDED_BY(m_stateMutex);
    std::function<void()> m_betweenStartHolds; // see setBetweenStartHoldsForTesting
    std::atomic<bool> m_forceRequest {false};
    std::atomic<uint64_t> m_startTag {0};
    // The start tag of the run in progress (taken at its start).
    uint64_t m_runTag GUARDED_BY(m_stateMutex) = 0;
    // Held while the connections to the wrapped instrument are made or dropped; a leaf.
    Mutex m_connectionsMutex;
    std::vector<boost::signals2::scoped_connection> m_connections GUARDED_BY(m_connectionsMutex);
};

// What opening a device-list entry hands to the front object: an instrument that measures in
// stream mode only (measure-mode mask exactly 1) wrapped in a new virtual block mode, any
// other instrument (and null) as it is.
std::shared_ptr<AbstractHardwareOscilloscope>
wrapStreamOnlyOscilloscope(std::shared_ptr<AbstractHardwareOscilloscope> hardware);

} // namespace Morvak
