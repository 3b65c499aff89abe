/*
 * A stream-only fake oscilloscope whose samples become available in chunks chosen by the test.
 * Either serveChunks() offers data and then raises the notice, or raiseNoticeAhead() raises it
 * first and the read waits for deliverChunk() from another thread. One mutex guards the script,
 * the stream state and the counters, and m_changed wakes waiting reads. Notices are raised with
 * the mutex released, because a handler that reads at once takes it in getData(). Chunks from
 * serveChunks() count only after a successful start().
 */
#include "fake_streaming_oscilloscope.h"

#include <cstring>
#include <future>
#include <tuple>

#include "fake_hardware.h"

namespace Morvak::Fakes {

std::shared_ptr<FakeStreamingOscilloscope> FakeStreamingOscilloscope::create(uint16_t channelCount,
                                                                             uint64_t streamRecordMax)
{
    return makeHardware<FakeStreamingOscilloscope>(channelCount, streamRecordMax);
}

FakeStreamingOscilloscope::FakeStreamingOscilloscope(uint16_t channelCount, uint64_t streamRecordMax)
    : AbstractHardware(fakeHardwareInfo(4321, 13)), AbstractHardwareOscilloscope(channelCount)
{
    auto& caps = capabilities();
    // These limits, with a block record length of 0, match start(), which refuses any measure mode
    // other than 0.
    caps.measureModes = 1;
    caps.resolutions = {16};
    caps.enhancedResolutions = {false};
    caps.recordLengthMax = {streamRecordMax, 0};
    caps.sampleRateMaxStream = {1e9};
    caps.sampleRateMinStream = {1.0};
    for (auto& ch : caps.channels) {
        ch.couplings = 1;
        ch.ranges[0] = {1.0, 2.0, 4.0};
        ch.triggerKinds = 0x7FFF; // more than the wrapper keeps
        ch.triggerConditions.fill(0x1F);
    }
    // A ramp that is the same on every channel and restarts every 30000 samples, so it fits
    // int16_t: index 30005 gives 5.
    m_signal = [](uint16_t, uint64_t index) { return static_cast<int16_t>(index % 30000); };
    // Comes last, so a task on the loop finds the capabilities and the signal already set.
    startEventLoop();
}

FakeStreamingOscilloscope::~FakeStreamingOscilloscope()
{
    stopEventLoop();
}

// getData() calls the signal once per sample with the mutex held, so it must not be empty or call
// back into this object's locking methods.
void FakeStreamingOscilloscope::setSignal(Signal signal)
{
    std::lock_guard lock(m_mutex);
    m_signal = std::move(signal);
}

void FakeStreamingOscilloscope::setRawType(DataRawType type)
{
    std::lock_guard lock(m_mutex);
    m_rawType = type;
}

void FakeStreamingOscilloscope::setRawLimits(int64_t min, int64_t max)
{
    std::lock_guard lock(m_mutex);
    m_rawMin = min;
    m_rawMax = max;
}

// Each stream start, init-only ones included, runs the rule under the mutex and overwrites what
// setRawLimits() set. The rule must not call this object's locking methods.
void FakeStreamingOscilloscope::setRawLimitsRule(RawLimitsRule rule)
{
    std::lock_guard lock(m_mutex);
    m_rawLimitsRule = std::move(rule);
}

void FakeStreamingOscilloscope::serveChunks(const std::vector<uint32_t>& sizes)
{
    for (const uint32_t size : sizes) {
        // One task per chunk keeps them in order, and the call returns before they are served. If
        // 60 of 100 samples are read, the other 40 are dropped but the position moves only by 60,
        // so the next chunk continues at index 60.
        eventLoop().post([this, size] {
            {
                std::lock_guard lock(m_mutex);
                // Checked when the task runs, so chunks still queued after a stop are skipped.
                if (!m_streaming)
                    return;
                m_chunkAvailable = size;
            }
            eventDataReady();
            std::lock_guard lock(m_mutex);
            m_chunkAvailable = 0; // what was not read is gone
        });
    }
}

// Zero turns waiting off. A positive guard limits how long a read can block when no chunk arrives.
void FakeStreamingOscilloscope::setReadsWaitForChunks(std::chrono::milliseconds guard)
{
    std::lock_guard lock(m_mutex);
    m_readGuard = guard;
}

// The handler's read finds no data yet and blocks until deliverChunk(), so a read guard must be
// set; without one it returns 0 at once. What is left after the handler returns is dropped.
void FakeStreamingOscilloscope::raiseNoticeAhead()
{
    eventLoop().post([this] {
        {
            std::lock_guard lock(m_mutex);
            if (!m_streaming)
                return;
        }
        eventDataReady();
        std::lock_guard lock(m_mutex);
        m_chunkAvailable = 0;
    });
}

void FakeStreamingOscilloscope::raiseLateNotice()
{
    // Has no streaming check, so the notice goes out even after a stop.
    eventLoop().post([this] { eventDataReady(); });
}

// Replaces what is available rather than adding to it. Call it from a thread other than the one
// blocked in the read.
void FakeStreamingOscilloscope::deliverChunk(uint32_t size)
{
    std::lock_guard lock(m_mutex);
    m_chunkAvailable = size;
    m_changed.notify_all();
}

// Counts reads blocked at this moment, so a test can make sure one is waiting before it delivers a
// chunk.
int FakeStreamingOscilloscope::waitingReads()
{
    std::lock_guard lock(m_mutex);
    return m_waitingReads;
}

int FakeStreamingOscilloscope::readsEndedByGuard()
{
    std::lock_guard lock(m_mutex);
    return m_readsEndedByGuard;
}

void FakeStreamingOscilloscope::raiseDataOverflow()
{
    eventLoop().post([this] { eventDataOverflow(); });
}

void FakeStreamingOscilloscope::waitForEventLoop()
{
    FakeHardwareCommon::waitForEventLoop(eventLoop());
}

std::vector<OscilloscopeSettings> FakeStreamingOscilloscope::startedSettings()
{
    std::lock_guard lock(m_mutex);
    return m_starts;
}

int FakeStreamingOscilloscope::stopCount()
{
    std::lock_guard lock(m_mutex);
    return m_stops;
}

bool FakeStreamingOscilloscope::isStreaming()
{
    std::lock_guard lock(m_mutex);
    return m_streaming;
}

uint64_t FakeStreamingOscilloscope::streamPosition()
{
    std::lock_guard lock(m_mutex);
    return m_position;
}

bool FakeStreamingOscilloscope::start(const OscilloscopeSettings& settings, bool initOnly)
{
    std::lock_guard lock(m_mutex);
    // Recorded before the mode check, so refused and init-only starts are listed as well.
    m_starts.push_back(settings);
    if (settings.measureMode != 0)
        return false; // stream only
    if (m_rawLimitsRule)
        std::tie(m_rawMin, m_rawMax) = m_rawLimitsRule(settings);
    // An init-only start leaves a running stream and its position alone; a real one restarts the
    // signal at index 0.
    if (!initOnly) {
        m_streaming = true;
        m_position = 0;
    }
    return true;
}

void FakeStreamingOscilloscope::failStops(int count)
{
    std::lock_guard lock(m_mutex);
    m_failingStops = count;
}

StopResult FakeStreamingOscilloscope::stop()
{
    std::lock_guard lock(m_mutex);
    ++m_stops;
    // After failStops(2) the next two stops count in m_stops but leave the stream running; the
    // third takes effect.
    if (m_failingStops > 0) {
        --m_failingStops;
        // The instrument missed the stop and streams on.
        return {false, false, false};
    }
    const bool was = m_streaming;
    m_streaming = false;
    // Wakes blocked reads, so they end with the stream instead of sitting out their guard.
    m_changed.notify_all();
    return was ? StopResult::stopped() : StopResult::failed();
}

bool FakeStreamingOscilloscope::forceTrigger()
{
    return false;
}

uint32_t FakeStreamingOscilloscope::getData(void** buffers, uint16_t channelCount, uint32_t, uint32_t count)
{
    std::unique_lock lock(m_mutex);
    if (m_readGuard.count() > 0 && m_streaming && m_chunkAvailable == 0) {
        ++m_waitingReads;
        m_changed.notify_all();
        // Waiting releases the mutex, which lets deliverChunk() and stop() in. False means the
        // guard ran out with the stream still on and no chunk; the read then returns 0.
        if (!m_changed.wait_for(lock, m_readGuard, [&] { return !m_streaming || m_chunkAvailable > 0; }))
            ++m_readsEndedByGuard;
        --m_waitingReads;
    }
    // With 100 available and 64 asked for, 64 are given and 36 stay for the next read.
    const uint32_t n = std::min(count, m_chunkAvailable);
    const uint64_t size = dataRawTypeSize(static_cast<uint32_t>(m_rawType));
    // Buffers beyond the instrument's own channels are left untouched.
    const uint16_t channels
        = std::min<uint16_t>(channelCount, static_cast<uint16_t>(capabilities().channels.size()));
    for (uint16_t c = 0; c < channels; ++c) {
        if (buffers[c] == nullptr)
            continue;
        auto* out = static_cast<uint8_t*>(buffers[c]);
        for (uint32_t i = 0; i < n; ++i) {
            const int16_t v = m_signal(c, m_position + i);
            // Samples sit size bytes apart. The copy is limited to the slot as well as to the 2
            // bytes of v, so a 1-byte raw type does not spill into the next sample.
            std::memcpy(out + i * size, &v, std::min<uint64_t>(size, sizeof v));
        }
    }
    // Moved once, after all channels, so they all read the same indices.
    m_position += n;
    m_chunkAvailable -= n;
    return n;
}

uint64_t FakeStreamingOscilloscope::getValidPreSampleCount()
{
    return 0;
}

uint64_t FakeStreamingOscilloscope::getDataRawMin(uint16_t)
{
    std::lock_guard lock(m_mutex);
    // Limits are kept signed and returned as their 64-bit pattern: -1 comes out as
    // 0xFFFFFFFFFFFFFFFF, and the caller has to convert it back.
    return static_cast<uint64_t>(m_rawMin);
}

uint64_t FakeStreamingOscilloscope::getDataRawZero(uint16_t)
{
    return 0;
}

uint64_t FakeStreamingOscilloscope::getDataRawMax(uint16_t)
{
    std::lock_guard lock(m_mutex);
    return static_cast<uint64_t>(m_rawMax);
}

bool FakeStreamingOscilloscope::isRangeMaxReachable(uint16_t)
{
    return true;
}

DataRawType FakeStreamingOscilloscope::getDataRawType(uint16_t)
{
    std::lock_guard lock(m_mutex);
    return m_rawType;
}

uint64_t FakeStreamingOscilloscope::getSampleCounterModulus()
{
    return 0;
}

uint64_t FakeStreamingOscilloscope::getSampleCounter()
{
    return 0;
}

// Ignored: getSampleCounter() goes on answering 0.
void FakeStreamingOscilloscope::setSampleCounter(uint64_t) { }

} // namespace Morvak::Fakes
