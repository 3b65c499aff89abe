/*
 * Turns the chunks of a running stream into fixed-length block records, with the trigger searched
 * in software. A block-mode start checks the request, derives the sample counts, starts the
 * wrapped instrument in stream mode and sets up rings, triggers and chunk buffers under one hold
 * of the state mutex. Each data-ready notice from the wrapped instrument then reads one chunk
 * without that mutex and hands it to the trigger and ring bookkeeping, which stops the stream once
 * the record is full. getData unrolls the rings into time order. Outside block mode, calls and
 * notices go straight through to the wrapped instrument.
 */
#include "hardware/virtual_block_mode.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "core/runtime/deliveringtag.h"
#include "core/runtime/status.h"
#include "core/samples/saturate.h"

namespace Morvak {

namespace {

constexpr uint64_t TRIGGER_TIME_SAMPLES_MAX = 4294967294u;
// Keeps a chunk within int32_t, because a trigger search reports its hit as an int32_t index into
// the chunk. It also keeps the std::lround in start within a 32-bit long.
constexpr uint32_t CHUNK_LENGTH_MAX = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());

// floor(timeout x rate) as a sample count, saturated to 2^64 - 1; 0 for NaN, values not
// above 0 and rates not above 0.
uint64_t timeoutSamples(double timeout, double rate)
{
    // The negated comparisons are deliberate in effect: NaN fails every comparison, so it takes
    // this exit together with zero and negative values.
    if (!(timeout > 0.0) || !(rate > 0.0))
        return 0;
    const double product = timeout * rate;
    // Checked before the cast, because converting a double of 2^64 or more to uint64_t is
    // undefined. Infinite inputs end here as well. Below the limit the count is cut down: 0.0025 s
    // at 1000 samples per second gives 2.5, hence 2.
    if (timeout >= TWO_POW_64 || rate >= TWO_POW_64 || !(product < TWO_POW_64))
        return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(std::floor(product));
}

// Called from the constructor's base initialiser, which runs before m_wrapped takes over the
// pointer. The null check therefore has to sit here, ahead of the first dereference.
const HardwareInfo& identityOf(const std::shared_ptr<AbstractHardwareOscilloscope>& wrapped)
{
    if (!wrapped)
        throw std::invalid_argument("No instrument to wrap");
    return wrapped->info();
}

} // namespace

// ---- twin ----

HardwareOscilloscopeVerifyVirtualBlockMode::HardwareOscilloscopeVerifyVirtualBlockMode(
    const OscilloscopeCapabilities* capabilities, std::shared_ptr<AbstractHardwareOscilloscopeVerify> wrapped)
    : AbstractHardwareOscilloscopeVerify(capabilities, HardwareVerifyKind::VIRTUAL_BLOCK_MODE),
      m_wrapped(std::move(wrapped))
{
}

uint64_t HardwareOscilloscopeVerifyVirtualBlockMode::verifyRecordLength(uint64_t length, int32_t mode,
                                                                        uint8_t resolution,
                                                                        const Channels& channels) const
{
    // Only block mode has a rule of its own, applied to the wrapper's capabilities. Without a
    // wrapped twin the base class rule serves the other modes too.
    if (mode == MeasureMode::BLOCK || !m_wrapped)
        return AbstractHardwareOscilloscopeVerify::verifyRecordLength(length, mode, resolution, channels);
    return m_wrapped->verifyRecordLength(length, mode, resolution, channels);
}

double HardwareOscilloscopeVerifyVirtualBlockMode::verifySampleRate(double rate, int32_t, uint8_t resolution,
                                                                    const Channels& channels) const
{
    // The requested mode is ignored and 0, the stream mode, is passed on, since a virtual block is
    // sampled by the stream and can only have rates the stream offers.
    if (!m_wrapped)
        return AbstractHardwareOscilloscopeVerify::verifySampleRate(rate, 0, resolution, channels);
    return m_wrapped->verifySampleRate(rate, 0, resolution, channels);
}

double HardwareOscilloscopeVerifyVirtualBlockMode::verifyTriggerTimeout(double timeout, int32_t mode,
                                                                        double rate) const
{
    if (mode != MeasureMode::BLOCK) {
        if (!m_wrapped)
            return AbstractHardwareOscilloscopeVerify::verifyTriggerTimeout(timeout, mode, rate);
        return m_wrapped->verifyTriggerTimeout(timeout, mode, rate);
    }
    // Must come before the range check below, which would turn the "wait for ever" value into 0.
    if (nearlyEqual(timeout, -1.0))
        return timeout;
    if (!(timeout >= 0.0) || !(rate > 0.0))
        return 0.0;
    // Uses the same count that start arms for the time-out, so the value shown to the caller is
    // the one the run will apply. For example 0.0025 s at 1000 samples per second becomes 2 / 1000
    // = 0.002 s.
    return static_cast<double>(timeoutSamples(timeout, rate)) / rate;
}

double HardwareOscilloscopeVerifyVirtualBlockMode::verifyChannelTriggerTime(uint16_t, uint32_t, double time,
                                                                            int32_t, double rate, uint32_t,
                                                                            uint32_t condition) const
{
    if (condition != 2)
        throw std::runtime_error("Not implemented!");
    if (!(rate > 0.0))
        return 0.0;
    // std::max returns its first argument when the second is NaN, so a NaN time already counts as
    // 0 here. A NaN product can still come from 0 times an infinite rate, which the next check
    // catches.
    double samples = std::max(0.0, time) * rate;
    if (std::isnan(samples))
        samples = 0.0;
    samples = std::clamp(samples, 0.0, static_cast<double>(TRIGGER_TIME_SAMPLES_MAX));
    // Rounds to the nearest sample, unlike the time-out, which rounds down: 0.0026 s at 1000
    // samples per second gives 2.6, hence 3 samples and 0.003 s.
    return static_cast<double>(std::llround(samples)) / rate;
}

// ---- wrapper ----

std::shared_ptr<HardwareOscilloscopeVirtualBlockMode>
HardwareOscilloscopeVirtualBlockMode::create(std::shared_ptr<AbstractHardwareOscilloscope>&& wrapped)
{
    // The signals are connected here and not in the constructor, because tracking needs a weak_ptr
    // and that exists only once a shared_ptr owns the object.
    auto self = makeHardware<HardwareOscilloscopeVirtualBlockMode>(std::move(wrapped));
    const std::weak_ptr<HardwareOscilloscopeVirtualBlockMode> weak = self;
    // The slots capture a plain pointer. A shared_ptr in them would form a cycle, as the wrapper
    // owns the instrument whose signals own the slots.
    auto* raw = self.get();
    AbstractHardwareOscilloscope& w = *self->m_wrapped;
    // Tracking keeps the wrapper alive while one of its slots runs on the wrapped
    // instrument's thread, and skips the slots once it is gone.
    MutexLock lock(self->m_connectionsMutex);
    self->m_connections.emplace_back(
        w.removed().connect(VoidSignal::slot_type([raw] { raw->markRemoved(); }).track_foreign(weak)));
    self->m_connections.emplace_back(
        w.eventSignal().connect(EventSignal::slot_type([raw](Event event, uint32_t value) {
                                    raw->onEvent(event, value);
                                }).track_foreign(weak)));
    return self;
}

HardwareOscilloscopeVirtualBlockMode::HardwareOscilloscopeVirtualBlockMode(
    std::shared_ptr<AbstractHardwareOscilloscope>&& wrapped)
    : AbstractHardware(identityOf(wrapped)), AbstractHardwareOscilloscope(0), m_wrapped(std::move(wrapped))
{
    OscilloscopeCapabilities& caps = capabilities();
    caps = m_wrapped->capabilities();
    // Adds block mode as bit 1, so a stream-only mask of 1 becomes 3.
    caps.measureModes |= 2u;
    const uint64_t blockMax = caps.recordLengthMax[1];
    // Keeps a block maximum the instrument reports if it lies in 1 to RECORD_LENGTH_MAX, and
    // otherwise uses that limit: 0 becomes 1048576, 50000 stays. start allocates one ring of up to
    // this many samples per enabled channel.
    caps.recordLengthMax[1] = blockMax >= 1 && blockMax <= RECORD_LENGTH_MAX ? blockMax : RECORD_LENGTH_MAX;
    caps.sampleRateMaxBlock = caps.sampleRateMaxStream;
    caps.sampleRateMinBlock = caps.sampleRateMinStream;
    // Offers only what the software search covers: kinds 0 to 3, and for kinds 2 and 3 the
    // condition bits 0 and 2. A condition mask of 7 becomes 5, and the masks of the other kinds
    // become 0.
    for (auto& channel : caps.channels) {
        channel.triggerKinds &= 0xFu;
        for (std::size_t kind = 0; kind < channel.triggerConditions.size(); ++kind)
            channel.triggerConditions[kind]
                = (kind == 2 || kind == 3) ? (channel.triggerConditions[kind] & 0x5u) : 0;
    }
    // The channel count is fixed from here on. start reads m_channelCount without the state mutex
    // and relies on m_channels having the same size.
    m_channelCount = caps.channels.size();
    m_channels.resize(m_channelCount);
    // The twin keeps a pointer to this object's own capabilities, so it works on the adjusted
    // values above and not on those of the wrapped instrument.
    setVerify(
        std::make_shared<HardwareOscilloscopeVerifyVirtualBlockMode>(&caps, m_wrapped->oscilloscopeVerify()));
    startEventLoop();
}

// A slot in progress holds the wrapper through its tracking, so none is running when this is
// reached. The wrapped instrument is let go last, after the event loop has stopped.
HardwareOscilloscopeVirtualBlockMode::~HardwareOscilloscopeVirtualBlockMode()
{
    {
        MutexLock lock(m_connectionsMutex);
        m_connections.clear();
    }
    stopEventLoop();
    m_channels.clear();
    m_wrapped.reset();
}

// Data ready and overflow have to be interpreted, because in block mode they concern a chunk and
// not the host's record. Other events mean the same in both modes and are emitted unchanged.
void HardwareOscilloscopeVirtualBlockMode::onEvent(Event event, uint32_t value)
{
    switch (event) {
    case Event::DATA_READY:
        eventDataReady();
        break;
    case Event::DATA_OVERFLOW:
        eventDataOverflow();
        break;
    default:
        emitEvent(event, value);
        break;
    }
}

// Yields the tag that eventDataReady puts in scope around its emission, which lets a receiver
// match the notice to the start it belongs to.
uint64_t HardwareOscilloscopeVirtualBlockMode::eventStartTag() const
{
    return DeliveringTag::of(this);
}

void HardwareOscilloscopeVirtualBlockMode::eventDataReady()
{
    std::shared_ptr<VirtualBlockModeChunkBuffers> buffers;
    uint32_t length = 0;
    uint64_t run = 0;
    {
        MutexLock lock(m_stateMutex);
        // In stream mode the notice is the host's own. The mutex is released first, so that
        // callbacks may call back into this object.
        if (!m_virtualActive) {
            lock.unlock();
            AbstractHardwareOscilloscope::eventDataReady();
            return;
        }
        buffers = prepareChunk(run);
        if (!buffers)
            return;
        // Copied under the mutex, because a new start may change m_chunkLength while the read
        // below is in progress. The local buffers pointer protects the memory in the same way.
        length = m_chunkLength;
    }
    // The read waits for the chunk the notice announced, however long the wrapped stream lets it
    // (a notice whose chunk never comes waits for the stream's hang guard): without the state
    // mutex, so that a stop ends the run meanwhile, its stream stop ending the read.
    const uint32_t got = m_wrapped->getData(buffers->pointers.data(),
                                            static_cast<uint16_t>(buffers->pointers.size()), 0, length);
    // One chunk per data ready: its fetch is over.
    m_wrapped->releaseRecord();
    bool completed = false;
    uint64_t tag = 0;
    {
        MutexLock lock(m_stateMutex);
        // Read for a run that has ended meanwhile (stopped, or another started): it counts for
        // none; the next run reads its own stream.
        if (run != m_run || !m_virtualActive)
            return;
        // The tag is taken in the same hold that completes the block, so a start slipping in
        // before the emission cannot relabel the notice.
        completed = takeChunk(got);
        tag = m_runTag;
    }
    // Emitted without the state mutex, so the host may start, stop or force from its
    // event callback.
    if (!completed)
        return;
    const DeliveringTag::Scope delivering(this, tag);
    AbstractHardwareOscilloscope::eventDataReady();
}

// Once the record is full, an overflow of the stream can no longer affect it and is dropped. While
// the block is still being filled, or in stream mode, it is passed on.
void HardwareOscilloscopeVirtualBlockMode::eventDataOverflow()
{
    bool pass;
    {
        MutexLock lock(m_stateMutex);
        pass = !(m_virtualActive && m_complete);
    }
    if (pass)
        AbstractHardwareOscilloscope::eventDataOverflow();
}

bool HardwareOscilloscopeVirtualBlockMode::setUpRun()
{
    const auto channelCount = static_cast<uint16_t>(m_channels.size());
    auto buffers = std::make_shared<VirtualBlockModeChunkBuffers>();
    buffers->channels.resize(channelCount);
    buffers->pointers.assign(channelCount, nullptr);
    for (uint16_t c = 0; c < channelCount; ++c) {
        auto& ch = m_channels[c];
        if (!ch.enabled)
            continue;
        // Queried again although start has checked it, because the wrapped start has applied the
        // new settings since and the type may have changed with them.
        const DataRawType type = m_wrapped->getDataRawType(c);
        ch.sampleSize = dataRawTypeSize(static_cast<uint32_t>(type));
        try {
            if (ch.sampleSize == 0)
                throw std::runtime_error("Unknown DataType!");
            if (ch.triggerEnabled)
                ch.triggerObject = createVirtualBlockModeTrigger(
                    ch.trigger, type, static_cast<int64_t>(m_wrapped->getDataRawMin(c)),
                    static_cast<int64_t>(m_wrapped->getDataRawMax(c)), m_sampleRate);
        } catch (const std::exception&) {
            // The instrument changed its raw type after start accepted it: this measurement
            // cannot be served. It ends quietly; no data ready follows.
            for (auto& other : m_channels)
                other.triggerObject.reset();
            // Both flags make prepareChunk and takeChunk refuse every later notice of this run,
            // and tell a following stop that the stream needs no further stop.
            m_stopRequested = true;
            m_wrappedStopped = true;
            m_wrapped->stop();
            return false;
        }
        // Zero-filled, so pre-samples that were never recorded read as raw 0. That happens when
        // the trigger comes early and the run did not ask for valid pre-samples.
        ch.ring.assign(m_recordLength * ch.sampleSize, 0);
        buffers->channels[c].resize(uint64_t {m_chunkLength} * ch.sampleSize);
        buffers->pointers[c] = buffers->channels[c].data();
    }
    // Published only when all channels are set up. After a failure the member stays null, as start
    // has reset it.
    m_chunkBuffers = std::move(buffers);
    return true;
}

std::shared_ptr<VirtualBlockModeChunkBuffers>
HardwareOscilloscopeVirtualBlockMode::prepareChunk(uint64_t& run)
{
    if (m_complete || m_stopRequested || m_wrappedStopped)
        return nullptr;
    run = m_run;
    return m_chunkBuffers;
}

// Before the trigger the ring only gathers pre-samples; from the trigger on it fills until
// m_postTriggerRemaining reaches 0. Take a record of 1000 with 200 pre-samples and chunks of 300.
// A first chunk without trigger stores its last 200 samples. A trigger at index 250 of the next
// stores from index 50, sets the trigger position to 400 and leaves 750 samples to come. Three
// more chunks supply 300, 300 and 150, and the record is complete.
bool HardwareOscilloscopeVirtualBlockMode::takeChunk(uint32_t got)
{
    if (m_complete || m_stopRequested || m_wrappedStopped || !m_chunkBuffers)
        return false;
    const uint64_t L = m_recordLength;
    // The instrument may deliver fewer samples than asked for; only those count.
    uint64_t m = std::min(got, m_chunkLength);
    if (m == 0)
        return false;
    uint64_t cursor = 0;
    uint64_t e;

    if (m_triggered) {
        e = m_postTriggerRemaining;
    } else {
        // Samples that must still pass before a trigger may count. While this exceeds the chunk,
        // nothing is searched and the time-out does not run either.
        const uint64_t o = m_preSamplesNeeded;
        // Index of the trigger in this chunk; m stands for no trigger yet. Time-out and channel
        // searches can only lower it, so the earliest one wins.
        uint64_t limit = m;
        if (o > m) {
            m_preSamplesNeeded = o - m;
        } else {
            m_preSamplesNeeded = 0;
            if (o < m) {
                const bool force = m_forceRequest.load();
                if (force) {
                    limit = o;
                } else if (m_timeoutArmed) {
                    // With 500 samples left and 300 searchable, 200 carry over; the next chunk of
                    // 300 then triggers at index 200. An exact match leaves 0 and triggers on the
                    // first sample of the next chunk.
                    if (m_timeoutRemaining < m - o) {
                        limit = o + m_timeoutRemaining;
                    } else {
                        m_timeoutRemaining -= m - o;
                        limit = m;
                    }
                }
                if (!force) {
                    for (std::size_t c = 0; c < m_channels.size(); ++c) {
                        auto& ch = m_channels[c];
                        if (!ch.triggerObject)
                            continue;
                        int32_t index = 0;
                        // The search starts at o, so the index it reports is relative to o and has
                        // o added back below.
                        const auto* samples
                            = reinterpret_cast<const short*>(m_chunkBuffers->channels[c].data()) + o;
                        if (ch.triggerObject->search(samples, static_cast<uint32_t>(m - o), &index)
                            && index >= 0)
                            limit = std::min(limit, o + static_cast<uint64_t>(index));
                    }
                }
            }
        }
        if (limit < m) {
            for (auto& ch : m_channels)
                ch.triggerObject.reset();
            // Chunk samples before the trigger that belong in the record are at most d. If the
            // trigger lies earlier than that, b is shorter and the remaining pre-samples are those
            // already in the ring from previous chunks.
            const uint64_t d = m_preSamples;
            uint64_t b;
            if (limit >= d) {
                cursor = limit - d;
                b = d;
            } else {
                b = limit;
            }
            m_triggered = true;
            m_triggerPosition = (m_writePosition + b) % L;
            // The counter started as record length minus pre-samples. Adding b makes it cover
            // everything still to be stored from cursor on, and it cannot exceed the record length
            // because b is at most m_preSamples.
            m_postTriggerRemaining += b;
            m_validPreSamples = std::min(m_validPreSamples + b, m_preSamples);
            e = m_postTriggerRemaining;
        } else {
            m_validPreSamples = std::min(m_validPreSamples + m, m_preSamples);
            cursor = m - std::min(m, m_preSamples); // only the newest pre-samples can matter
            e = m_preSamples;
        }
    }

    // Never more than the record length, whichever branch set e. storeSamples depends on this, as
    // it wraps around the ring only once.
    const uint64_t k = std::min(e, m - cursor);
    storeSamples(cursor, k);
    m_writePosition = (m_writePosition + k) % L;
    if (m_triggered) {
        m_postTriggerRemaining -= k;
        m_complete = m_postTriggerRemaining == 0;
    }
    if (!m_complete)
        return false;
    // Stopped as soon as the record is full, so that no later chunk overwrites it. The flag also
    // makes a later stop report the completed block without stopping the stream again.
    m_wrapped->stop();
    m_wrappedStopped = true;
    return true;
}

void HardwareOscilloscopeVirtualBlockMode::storeSamples(uint64_t offset, uint64_t count)
{
    if (count == 0)
        return;
    const uint64_t L = m_recordLength;
    // Splits the copy at the end of the ring. With a ring of 1000, a write position of 900 and 250
    // samples, 100 go to the end and 150 to the front.
    const uint64_t first = std::min(count, L - m_writePosition);
    for (std::size_t c = 0; c < m_channels.size(); ++c) {
        auto& ch = m_channels[c];
        if (!ch.enabled || ch.ring.empty())
            continue;
        const uint64_t s = ch.sampleSize;
        const uint8_t* chunk = m_chunkBuffers->channels[c].data();
        std::memcpy(ch.ring.data() + m_writePosition * s, chunk + offset * s, first * s);
        if (count > first)
            std::memcpy(ch.ring.data(), chunk + (offset + first) * s, (count - first) * s);
    }
}

void HardwareOscilloscopeVirtualBlockMode::betweenStartHolds()
{
    if (m_betweenStartHolds)
        m_betweenStartHolds();
}

bool HardwareOscilloscopeVirtualBlockMode::start(const OscilloscopeSettings& settings, bool initOnly)
{
    if (settings.measureMode != MeasureMode::BLOCK) {
        {
            MutexLock lock(m_stateMutex);
            // Changes the run number so that a chunk still being read for a block is discarded
            // when its read returns.
            ++m_run;
            m_virtualActive = false;
        }
        return m_wrapped->start(settings, initOnly);
    }

    const uint64_t L = settings.recordLength;
    const double rate = settings.sampleRate;
    // This and the refusals below come before any run state is touched, so a refused start leaves
    // the previous run and its record as they were.
    if (L == 0 || L > capabilities().recordLengthMax[1] || !(rate > 0.0) || !std::isfinite(rate))
        return false;
    const std::size_t n = m_channelCount;
    // Channels without an entry in the settings count as disabled.
    const auto entry = [&](std::size_t c) -> const OscilloscopeChannelSettings* {
        return c < settings.channels.size() ? &settings.channels[c] : nullptr;
    };
    bool anyTrigger = false;
    AbstractHardwareOscilloscopeVerify::Channels enabledSet(n, false);
    for (std::size_t c = 0; c < n; ++c) {
        const auto* ch = entry(c);
        if (ch == nullptr)
            continue;
        anyTrigger = anyTrigger || ch->triggerEnabled != 0;
        enabledSet[c] = ch->enabled != 0;
    }
    // Refuse here what the chunk handler could not serve: unknown raw types and triggers the
    // virtual block mode has no search for.
    for (std::size_t c = 0; c < n; ++c) {
        const auto* ch = entry(c);
        if (ch == nullptr || !ch->enabled)
            continue;
        const DataRawType type = m_wrapped->getDataRawType(static_cast<uint16_t>(c));
        if (dataRawTypeSize(static_cast<uint32_t>(type)) == 0)
            return false;
        if (ch->triggerEnabled && !isVirtualBlockModeTriggerSupported(ch->triggerKind, type))
            return false;
    }

    // A NaN ratio counts as 0 and others are limited to 0 to 1. A record of 1000 with ratio 0.2
    // gets 200 pre-samples; ratio 1 makes the whole record pre-samples.
    const double ratio
        = std::isnan(settings.preSampleRatio) ? 0.0 : std::clamp(settings.preSampleRatio, 0.0, 1.0);
    const uint64_t pre
        = std::min<uint64_t>(static_cast<uint64_t>(std::llround(static_cast<double>(L) * ratio)), L);

    // About 100 ms of samples, as the wrapped instrument accepts it for a stream record.
    const double tenth = std::clamp(rate / 10.0, 1.0, static_cast<double>(CHUNK_LENGTH_MAX));
    uint64_t chunk = static_cast<uint64_t>(std::lround(tenth));
    if (const auto twin = m_wrapped->oscilloscopeVerify())
        chunk = twin->verifyRecordLength(chunk, 0, settings.resolution, enabledSet);
    const auto chunkLength = static_cast<uint32_t>(std::clamp<uint64_t>(chunk, 1, CHUNK_LENGTH_MAX));

    // Only -1 waits for ever; any other time-out counts, also without a channel trigger.
    const bool timeoutArmed = !nearlyEqual(settings.triggerTimeout, -1.0);
    const uint64_t timeoutRemaining = timeoutSamples(settings.triggerTimeout, rate);

    // Pre-samples, delay and time-out are neutralised for the stream because the wrapper does that
    // work itself. The remaining settings go to the instrument as given.
    OscilloscopeSettings stream = settings;
    stream.measureMode = MeasureMode::STREAM;
    stream.recordLength = chunkLength;
    stream.presamplesValid = 0;
    stream.preSampleRatio = 0.0;
    stream.triggerDelay = 0.0;
    stream.triggerTimeout = 0.0;

    betweenStartHolds();
    bool started;
    {
        // One hold from the new run's record to its set-up: a notice handled before it counts
        // for the previous run (for none once that is over), one handled after it finds the new
        // run set up from the configuration its wrapped start wrote (the raw type and limits
        // follow the range and coupling).
        MutexLock lock(m_stateMutex);
        ++m_run;
        m_virtualActive = true;
        m_runTag = m_startTag.load();
        m_stopRequested = false;
        m_wrappedStopped = false;
        m_triggered = false;
        m_complete = false;
        m_chunkBuffers.reset();
        m_sampleRate = rate;
        m_anyTrigger = anyTrigger;
        m_recordLength = L;
        m_preSamples = pre;
        m_timeoutArmed = timeoutArmed;
        m_timeoutRemaining = timeoutRemaining;
        m_chunkLength = chunkLength;
        m_validPreSamples = 0;
        m_triggerPosition = 0;
        m_writePosition = 0;
        // Without the request for valid pre-samples a trigger counts from the very first sample,
        // and getValidPreSampleCount then tells how many were really recorded.
        m_preSamplesNeeded = settings.presamplesValid ? pre : 0;
        m_postTriggerRemaining = L - pre;
        for (std::size_t c = 0; c < n; ++c) {
            auto& ch = m_channels[c];
            const auto* s = entry(c);
            ch.ring.clear();
            ch.sampleSize = 0;
            ch.triggerObject.reset(); // left by a run stopped before its trigger
            ch.enabled = s != nullptr && s->enabled != 0;
            ch.triggerEnabled = ch.enabled && anyTrigger && s->triggerEnabled != 0;
            if (ch.triggerEnabled)
                ch.trigger = {s->triggerKind, s->levels, s->hystereses, s->triggerCondition, s->times};
        }
        // Drops a force left over from the previous run, which would otherwise trigger this one at
        // once.
        m_forceRequest.store(false);
        // If this fails, the run stays without chunk buffers, so a late notice finds nothing to
        // read into.
        started = m_wrapped->start(stream, initOnly);
        if (started)
            setUpRun();
    }
    betweenStartHolds();
    return started;
}

StopResult HardwareOscilloscopeVirtualBlockMode::stop()
{
    MutexLock lock(m_stateMutex);
    if (!m_virtualActive) {
        lock.unlock();
        return m_wrapped->stop();
    }
    // Set before the wrapped stop is tried, so no further chunk is stored even if the stream does
    // not end yet.
    m_stopRequested = true;
    // A block already over: complete with its record, or ended quietly (see handleChunk).
    if (m_wrappedStopped)
        return m_complete ? StopResult::completed() : StopResult::failed();
    // The wrapped stream's stop says whether the stream is over; one that is not (its notice
    // still to end it) is tried again by the next stop. Its record is a chunk, not the block.
    const StopResult wrapped = m_wrapped->stop();
    m_wrappedStopped = wrapped.ended;
    return {wrapped.ended, wrapped.succeeded, false};
}

bool HardwareOscilloscopeVirtualBlockMode::forceTrigger()
{
    MutexLock lock(m_stateMutex);
    if (!m_virtualActive) {
        lock.unlock();
        return m_wrapped->forceTrigger();
    }
    // Refused once triggered, and while required pre-samples are still missing. An accepted force
    // takes effect when the next chunk is handled, at its first sample.
    if (m_triggered || m_preSamplesNeeded > 0)
        return false;
    m_forceRequest.store(true);
    return true;
}

uint32_t HardwareOscilloscopeVirtualBlockMode::getData(void** buffers, uint16_t channelCount, uint32_t start,
                                                       uint32_t count)
{
    MutexLock lock(m_stateMutex);
    if (!m_virtualActive) {
        lock.unlock();
        return m_wrapped->getData(buffers, channelCount, start, count);
    }
    if (channelCount == 0)
        return count;
    const uint64_t L = m_recordLength;
    if (buffers == nullptr || L == 0)
        return 0;
    // At most one record: a longer read would run past the ring.
    const uint64_t n = std::min<uint64_t>(count, L);
    // Start 0 is the oldest pre-sample, m_preSamples before the trigger. With a trigger position
    // of 400, a record of 1000 and 200 pre-samples, start 0 maps to (400 + 800) % 1000 = 200, and
    // start 200 to the trigger sample at 400. Adding L before subtracting keeps the unsigned value
    // from going below zero.
    const uint64_t p = (m_triggerPosition + (L - m_preSamples) + start % L) % L;
    const uint64_t first = std::min(n, L - p);
    const std::size_t channels = std::min<std::size_t>(channelCount, m_channels.size());
    for (std::size_t c = 0; c < channels; ++c) {
        const auto& ch = m_channels[c];
        // Disabled channels have an empty ring; their buffers are left untouched, and the returned
        // count does not show it.
        if (buffers[c] == nullptr || ch.ring.empty())
            continue;
        const uint64_t s = ch.sampleSize;
        auto* out = static_cast<uint8_t*>(buffers[c]);
        std::memcpy(out, ch.ring.data() + p * s, first * s);
        if (n > first)
            std::memcpy(out + first * s, ch.ring.data(), (n - first) * s);
    }
    return static_cast<uint32_t>(n);
}

bool HardwareOscilloscopeVirtualBlockMode::releaseRecord() noexcept
{
    // Locking may throw, and an exception leaving a noexcept function would end the program. The
    // lock ends with this block, so the wrapped instrument is called without it.
    try {
        MutexLock lock(m_stateMutex);
        if (m_virtualActive)
            return true;
    } catch (...) {
        return false;
    }
    return m_wrapped->releaseRecord();
}

uint64_t HardwareOscilloscopeVirtualBlockMode::getValidPreSampleCount()
{
    MutexLock lock(m_stateMutex);
    // Grows with the stored pre-samples up to the requested number, and stops changing at the
    // trigger.
    if (m_virtualActive)
        return m_validPreSamples;
    lock.unlock();
    return m_wrapped->getValidPreSampleCount();
}

// The rings hold raw samples copied unchanged from the stream, so the wrapped instrument's raw
// limits, zero and type apply to block records as well.
uint64_t HardwareOscilloscopeVirtualBlockMode::getDataRawMin(uint16_t channel)
{
    return m_wrapped->getDataRawMin(channel);
}

uint64_t HardwareOscilloscopeVirtualBlockMode::getDataRawZero(uint16_t channel)
{
    return m_wrapped->getDataRawZero(channel);
}

uint64_t HardwareOscilloscopeVirtualBlockMode::getDataRawMax(uint16_t channel)
{
    return m_wrapped->getDataRawMax(channel);
}

bool HardwareOscilloscopeVirtualBlockMode::isRangeMaxReachable(uint16_t channel)
{
    return m_wrapped->isRangeMaxReachable(channel);
}

DataRawType HardwareOscilloscopeVirtualBlockMode::getDataRawType(uint16_t channel)
{
    return m_wrapped->getDataRawType(channel);
}

// The sample counter stays that of the wrapped instrument in both modes and is reached without the
// state mutex.
uint64_t HardwareOscilloscopeVirtualBlockMode::getSampleCounterModulus()
{
    return m_wrapped->getSampleCounterModulus();
}

uint64_t HardwareOscilloscopeVirtualBlockMode::getSampleCounter()
{
    return m_wrapped->getSampleCounter();
}

void HardwareOscilloscopeVirtualBlockMode::setSampleCounter(uint64_t counter)
{
    m_wrapped->setSampleCounter(counter);
}

uint32_t HardwareOscilloscopeVirtualBlockMode::io(uint32_t id, const uint8_t* in, uint64_t inLength,
                                                  void* out, uint32_t* outLength)
{
    return m_wrapped->io(id, in, inLength, out, outLength);
}

std::shared_ptr<AbstractHardwareOscilloscope>
wrapStreamOnlyOscilloscope(std::shared_ptr<AbstractHardwareOscilloscope> hardware)
{
    // Null leaves here too, so create is never given a null pointer, which the constructor would
    // answer with an exception. A mask of 3 already includes block mode and needs no wrapper.
    if (!hardware || hardware->capabilities().measureModes != 1)
        return hardware;
    return HardwareOscilloscopeVirtualBlockMode::create(std::move(hardware));
}

} // namespace Morvak
