/*
 * Runs the caller side of a simulated oscilloscope whose samples come from one signal generator
 * per channel. A start checks the settings, sizes the record buffers, sets the generators up and
 * arms a turn for the measurement thread. Both sides share the run state under m_mutex; m_request
 * wakes the thread and m_idle wakes waiting callers, while each record set has its own mutex.
 * Block records are read from set 0, whereas stream chunks alternate between both sets, tracked by
 * the produced and consumed counters.
 */
#include "drivers/demo/hardware_oscilloscope_demo.h"

#include "drivers/demo/hardware_generator_demo.h"

#include "core/runtime/status.h"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <stdexcept>
#include <utility>

namespace Morvak::Demo {

namespace {
constexpr uint32_t MEASURE_MODE_BLOCK_BIT = 2;
constexpr uint64_t TRIGGER_KIND_PULSE_WIDTH_EITHER = 9;
constexpr uint64_t TRIGGER_KIND_15 = 15;
// Indices into a channel's triggerConditions whose masks adjustCapabilities clears.
constexpr std::size_t WINDOW_KINDS[] = {2, 3, 5, 6};
constexpr uint32_t DEMO_COUPLING_OHM = 4;
// The longest time a start waits for a turn still under way before it returns false.
constexpr auto START_WAIT = std::chrono::milliseconds(100);

// One uniform fraction in [0, 1) from a per-thread engine seeded once from the system.
double randomFraction()
{
    thread_local std::mt19937 engine = [] {
        std::random_device device("default");
        return std::mt19937(device());
    }();
    // 27 + 26 bits fill the 53-bit precision of a double. Dividing by 2^53 is exact, and the
    // largest integer, 2^53 - 1, still gives a result below 1.
    const uint64_t high = engine() >> 5; // 27 bits
    const uint64_t low = engine() >> 6;  // 26 bits
    return static_cast<double>((high << 26) | low) / 9007199254740992.0;
}

// The signal each channel shows until a host chooses another: channel i takes row i mod 6.
struct DefaultSignal {
    int32_t signal;
    double amplitude;
    double offset;
    double symmetry;
    double phase;
};
constexpr DefaultSignal DEFAULT_SIGNALS[6] = {
    {DemoSignalType::SINE, 2.0, 1.0, 0.5, 0.0},
    {DemoSignalType::SQUARE, 5.0, -1.5, 0.5, 0.0},
    {DemoSignalType::TRIANGLE, 1.7, 0.4, 0.5, 23.0 / 24.0},
    {DemoSignalType::SQUARE, 5.0, -0.2, 0.2, 23.0 / 24.0},
    {DemoSignalType::TRIANGLE, 5.0, 0.0, 1.0, 11.0 / 12.0},
    {DemoSignalType::SQUARE, 1.0, -1.0, 0.9, 11.0 / 12.0},
};

// 2 x the top sample rate / 5000: the default signals show a few periods in a short record.
double defaultSignalFrequency(const OscilloscopeCapabilities& capabilities)
{
    const auto& rates = (capabilities.measureModes & MEASURE_MODE_BLOCK_BIT) != 0
        ? capabilities.sampleRateMaxBlock
        : capabilities.sampleRateMaxStream;
    // A top rate of 500 MHz gives 200 kHz, so 5000 samples at that rate span two periods. Without
    // any rate the frequency is 0.
    return rates.empty() ? 0.0 : 2.0 * rates.front() / 5000.0;
}
} // namespace

uint64_t HardwareOscilloscopeDemo::sampleSize(DataRawType type)
{
    return dataRawTypeSize(static_cast<uint32_t>(type));
}

void HardwareOscilloscopeDemo::adjustCapabilities(OscilloscopeCapabilities& capabilities)
{
    // Adds the block mode only where the record carries a non-zero limit at index 1 but lacks the
    // mode bit.
    if ((capabilities.measureModes & MEASURE_MODE_BLOCK_BIT) == 0 && capabilities.recordLengthMax[1] != 0)
        capabilities.measureModes |= MEASURE_MODE_BLOCK_BIT;
    capabilities.segmentCountMax = 1;
    for (auto& channel : capabilities.channels) {
        // Keeps just the last bandwidth. The size test also guards the empty list, where end() - 1
        // would be undefined.
        if (channel.bandwidths.size() > 1)
            channel.bandwidths.erase(channel.bandwidths.begin(), channel.bandwidths.end() - 1);
        channel.triggerKinds
            &= ~((uint64_t {1} << TRIGGER_KIND_PULSE_WIDTH_EITHER) | (uint64_t {1} << TRIGGER_KIND_15));
        // Only the condition masks become empty; the kind bits of these entries are not touched
        // here.
        for (const std::size_t kind : WINDOW_KINDS)
            channel.triggerConditions[kind] = 0;
    }
}

// The low byte of flags tells of a battery, the high byte sets the channel flag: 0x0100 means no
// battery but the flag set.
HardwareOscilloscopeDemo::HardwareOscilloscopeDemo(const HardwareInfo& info, uint16_t channelCount,
                                                   OscilloscopeCapabilityBuilder builder,
                                                   OscilloscopeVerifyCreator verifyCreator, uint16_t flags)
    : AbstractHardware(info), AbstractHardwareOscilloscope(channelCount), m_battery((flags & 0xff) != 0),
      m_channelFlag((flags >> 8) != 0), m_channelCount(channelCount), m_tenaxilResults(channelCount, 0),
      m_raw(channelCount)
{
    // The record is filled before the twin is created over it, and before the default frequency is
    // derived from its rates.
    builder(capabilities(), info.productId);
    setVerify(verifyCreator(&capabilities(), info.productId));
    if (m_battery)
        setBatteryState(demoBatteryState());
    // Taken before adjustCapabilities runs, so an instrument that only gains its block bit there
    // gets a frequency from its stream rates.
    const double frequency = defaultSignalFrequency(capabilities());
    m_sources.reserve(channelCount);
    for (uint16_t ch = 0; ch < channelCount; ++ch) {
        auto source = std::make_unique<DemoSignalGenerator>();
        const DefaultSignal& row = DEFAULT_SIGNALS[ch % std::size(DEFAULT_SIGNALS)];
        source->setFrequency(frequency);
        source->setSignal(row.signal);
        source->setAmplitude(row.amplitude);
        source->setOffset(row.offset);
        source->setSymmetry(row.symmetry);
        source->setPhase(row.phase);
        m_sources.push_back(std::move(source));
    }
    // The thread starts once nothing above can throw any more, and is idle before the
    // instrument can be reached.
    m_thread = std::thread([this] { measure(); });
    {
        MutexLock lock(m_mutex);
        while (m_starting)
            lock.wait(m_idle);
    }
    try {
        adjustCapabilities(capabilities());
        startEventLoop();
    } catch (...) {
        // No event-loop thread (none could be made): the measurement thread ends before the
        // members go, or destroying it still running would end the process.
        endMeasurementThread();
        throw;
    }
}

HardwareOscilloscopeDemo::~HardwareOscilloscopeDemo()
{
    // Listeners go first, then the event loop, then the measurement thread, which uses the members
    // and must have ended before they are destroyed.
    eventSignal().disconnect_all_slots();
    stopEventLoop();
    endMeasurementThread();
}

// Runs once per object, as join requires: either in the constructor's catch block or in the
// destructor, since a constructor that throws is not followed by its destructor.
void HardwareOscilloscopeDemo::endMeasurementThread()
{
    {
        MutexLock lock(m_mutex);
        // Changed under the mutex, so that a thread testing it under the same mutex cannot miss
        // the wake-up between its test and its wait.
        m_quit = true;
    }
    m_request.notify_all();
    m_thread.join();
}

// ---- caller side ----

bool HardwareOscilloscopeDemo::start(const OscilloscopeSettings& settings, bool initOnly)
{
    // An init-only start succeeds without looking at the settings or arming a turn.
    if (initOnly)
        return true;
    // Held to the end, so two starts never prepare the buffers and generators at once. m_mutex is
    // free during the preparation, which lets state queries go on.
    MutexLock serial(m_startMutex);
    {
        MutexLock lock(m_mutex);
        const auto deadline = Clock::now() + START_WAIT;
        // The deadline is fixed once, so repeated wake-ups do not extend the wait. The state is
        // tested again after a time-out because the turn may have ended just then.
        while (m_armed || m_running)
            if (!lock.waitUntil(m_idle, deadline) && (m_armed || m_running))
                return false;
    }
    // One draw serves all channels: each generator is later sought with the same fraction.
    const double d = randomFraction();

    // Everything that can fail comes before anything changes.
    const OscilloscopeCapabilities& caps = capabilities();
    // Collected in a local vector: the at() calls throw for a missing channel, coupling or range,
    // and m_raw then still describes the previous run.
    std::vector<ChannelRaw> raw(m_channelCount);
    for (uint16_t c = 0; c < m_channelCount; ++c) {
        const OscilloscopeChannelSettings& cs = settings.channels.at(c);
        const double range = caps.channels.at(c).ranges.at(cs.coupling).at(cs.rangeIndex);
        ChannelRaw& r = raw[c];
        r.range = range;
        if (cs.coupling == DEMO_COUPLING_OHM) {
            // Such a channel delivers floats, so the resolution is neither checked nor used for
            // it.
            r.type = DataRawType::FLOAT32;
        } else {
            // A resolution of 0 bits has no codes to scale by.
            if (settings.resolution > 16 || settings.resolution == 0)
                throw std::runtime_error("Unsupported resolution");
            // Resolution 12 gives UINT16 with zero 2048 and maximum 4095; resolution 8 gives UINT8
            // with 128 and 255.
            r.type = settings.resolution > 8 ? DataRawType::UINT16 : DataRawType::UINT8;
            r.zero = uint64_t {1} << (settings.resolution - 1);
            r.maximum = (uint64_t {1} << settings.resolution) - 1;
        }
    }
    const bool block = settings.measureMode == MODE_BLOCK;
    // Set 0 serves both modes, set 1 only streaming. A block run with no segments leaves both sets
    // empty.
    prepareRecordSet(m_records[0], !block || settings.segmentCount > 0, raw, settings.recordLength);
    prepareRecordSet(m_records[1], !block, raw, settings.recordLength);
    for (uint16_t c = 0; c < m_channelCount; ++c) {
        DemoSignalGenerator& source = *m_sources[c];
        const ChannelRaw& r = raw[c];
        source.setCoupling(static_cast<int32_t>(settings.channels[c].coupling));
        // Float channels range from 0 upwards, the others evenly around 0: a range of 2 runs from
        // -2 to 2.
        if (r.type == DataRawType::FLOAT32)
            source.setValueRange(0.0, r.range);
        else
            source.setValueRange(-r.range, r.range);
        source.setRawFormat(static_cast<int32_t>(r.type), static_cast<int64_t>(r.minimum),
                            static_cast<int64_t>(r.zero), static_cast<int64_t>(r.maximum));
        source.setSampleRate(settings.sampleRate);
        source.seek(d);
    }

    {
        MutexLock lock(m_mutex);
        // m_mutex was released after the wait above, so the state is looked at again before it is
        // overwritten.
        if (m_armed || m_running)
            return false;
        m_runSettings = settings;
        m_raw = std::move(raw);
        m_triggerCause = TriggerCause::NONE;
        // The previous turn's trigger is not this one's: a force right after the start (before
        // the thread took the start up) must find the new measurement untriggered.
        m_triggered = false;
        // Otherwise a stop could report the end of the previous turn as that of this one.
        m_turnEnd = TurnEnd::NONE;
        m_armed = true;
        m_forceRequested = false;
        // Counting restarts at 0, so the first chunk of a stream is read from set 0.
        m_consumedChunks = m_producedChunks = 0;
        ++m_generation;
    }
    m_request.notify_all();
    return true;
}

void HardwareOscilloscopeDemo::prepareRecordSet(RecordSet& set, bool used, const std::vector<ChannelRaw>& raw,
                                                uint64_t length)
{
    MutexLock lock(set.mutex);
    set.channels.resize(m_channelCount);
    for (uint16_t c = 0; c < m_channelCount; ++c) {
        std::vector<uint8_t>& buffer = set.channels[c];
        if (!used) {
            // With an empty buffer readRecord's size test fails, and the channel gets a null
            // pointer instead of data.
            buffer = {};
            continue;
        }
        const uint64_t bytes = length * sampleSize(raw[c].type);
        // 1000 samples of UINT16 need 2000 bytes. A buffer that already fits keeps its old
        // samples; one of another size is filled with zeros.
        if (buffer.size() != bytes)
            buffer.assign(bytes, 0);
    }
}

StopResult HardwareOscilloscopeDemo::stop()
{
    MutexLock lock(m_mutex);
    // Failed, its record readable, exactly when the measurement's data-ready notice was raised:
    // a measurement that ended aborted had none, so its stop succeeds as a stop of a running one
    // does.
    const TurnEnd end = std::exchange(m_turnEnd, TurnEnd::NONE);
    // The exchange above uses the end up: after an aborted turn the first stop reports stopped,
    // and a second one failed.
    if (!m_armed)
        return end == TurnEnd::ABORTED ? StopResult::stopped() : StopResult::failed();
    // A request the thread has not taken up yet is withdrawn: it never runs.
    m_armed = false;
    m_request.notify_all();
    // Waiting for the thread to go idle means that no turn is still running when stop returns.
    while (m_running)
        lock.wait(m_idle);
    // end dates from before the wait, so a turn that finishes during the wait counts as stopped.
    return end == TurnEnd::DATA_READY ? StopResult::completed() : StopResult::stopped();
}

bool HardwareOscilloscopeDemo::forceTrigger()
{
    {
        MutexLock lock(m_mutex);
        // A force is accepted only while a turn is armed and not yet triggered. It merely leaves a
        // request, which the next start clears.
        if (!m_armed || m_triggered)
            return false;
        m_forceRequested = true;
    }
    m_request.notify_all();
    return true;
}

// Shared by getData and readInPlace. It settles chunk, length and sample sizes under m_mutex, then
// calls deliver under the record set's mutex alone, so a long copy does not block state queries.
// The returned count follows from the record length, even if some or all channels give no data.
template <class Deliver>
uint32_t HardwareOscilloscopeDemo::readRecord(void* const* wanted, uint16_t n, uint32_t start, uint32_t count,
                                              Deliver&& deliver)
{
    if (!wanted)
        return 0;
    // Only the caller's own entries are written: the array may be shorter than the channels.
    const uint16_t channels = std::min(n, m_channelCount);
    // A size that stays 0 marks a channel as not enabled; it is skipped below.
    boost::container::small_vector<uint64_t, 16> sizes(channels, 0);
    std::size_t index = 0;
    uint64_t recordLength = 0;
    {
        MutexLock lock(m_mutex);
        if (m_runSettings.measureMode == MODE_STREAM) {
            // Nothing produced that was not released yet: the thread may be filling either buffer.
            if (m_producedChunks <= m_consumedChunks)
                return 0;
            // With 3 chunks consumed, the next one lies in set 1. In other modes the index stays
            // 0.
            index = m_consumedChunks % 2;
        }
        recordLength = m_runSettings.recordLength;
        for (uint16_t c = 0; c < channels; ++c)
            if (c < m_runSettings.channels.size() && m_runSettings.channels[c].enabled)
                sizes[c] = sampleSize(m_raw[c].type);
    }
    // Asking for 500 samples from 900 in a record of 1000 delivers 100. Testing start first keeps
    // the unsigned subtraction from wrapping.
    const uint32_t delivered
        = start >= recordLength ? 0 : static_cast<uint32_t>(std::min<uint64_t>(count, recordLength - start));
    if (delivered > 0) {
        RecordSet& set = m_records[index];
        MutexLock lock(set.mutex);
        // Sized by the caller's n rather than by the channels, so a receiver may walk n entries
        // and finds null beyond the last channel.
        boost::container::small_vector<const void*, 16> raw(n, nullptr);
        for (uint16_t c = 0; c < channels; ++c) {
            if (!wanted[c] || sizes[c] == 0 || set.channels.size() <= c)
                continue;
            const std::vector<uint8_t>& record = set.channels[c];
            // The sizes were taken under the other mutex, and a start may have resized this buffer
            // since, so the range is checked against the buffer itself.
            if ((uint64_t(start) + delivered) * sizes[c] > record.size())
                continue;
            raw[c] = record.data() + uint64_t(start) * sizes[c];
        }
        deliver(raw.data(), delivered, sizes.data());
    }
    return delivered;
}

bool HardwareOscilloscopeDemo::releaseRecord() noexcept
{
    try {
        MutexLock lock(m_mutex);
        // A stream chunk read is done with: its buffer may be filled again.
        if (m_runSettings.measureMode != MODE_STREAM || m_producedChunks <= m_consumedChunks)
            return true;
        // The test above keeps this counter from passing the produced one, so a chunk not yet
        // produced cannot be released.
        ++m_consumedChunks;
    } catch (...) {
        // Locking can throw, and an exception leaving a noexcept function would end the process.
        return false;
    }
    m_request.notify_all();
    return true;
}

uint32_t HardwareOscilloscopeDemo::getData(void** buffers, uint16_t n, uint32_t start, uint32_t count)
{
    return readRecord(buffers, n, start, count,
                      [&](const void* const* raw, uint32_t delivered, const uint64_t* sizes) {
                          // A non-null raw[c] implies a non-null buffers[c], because readRecord
                          // skips entries the caller left null.
                          for (uint16_t c = 0; c < n && c < m_channelCount; ++c)
                              if (raw[c])
                                  std::memcpy(buffers[c], raw[c], delivered * sizes[c]);
                      });
}

std::optional<uint32_t> HardwareOscilloscopeDemo::readInPlace(void* const* wanted, uint16_t n, uint32_t start,
                                                              uint32_t count, RawUse use, void* context)
{
    // The pointers hold only during the call of use, which runs under the record set's mutex. When
    // nothing is delivered, use is not called and the result is 0.
    return readRecord(
        wanted, n, start, count,
        [&](const void* const* raw, uint32_t delivered, const uint64_t*) { use(context, raw, delivered); });
}

bool HardwareOscilloscopeDemo::isTimeoutTriggered()
{
    MutexLock lock(m_mutex);
    return m_triggerCause == TriggerCause::TIMEOUT;
}

bool HardwareOscilloscopeDemo::isForceTriggered()
{
    MutexLock lock(m_mutex);
    return m_triggerCause == TriggerCause::FORCE;
}

bool HardwareOscilloscopeDemo::isChannelTriggered(uint16_t channel)
{
    MutexLock lock(m_mutex);
    // The channel number counts only when a channel caused the trigger; after a force or a
    // time-out this is false for each channel.
    return m_triggerCause == TriggerCause::CHANNEL && m_triggerChannel == channel;
}

uint64_t HardwareOscilloscopeDemo::getValidPreSampleCount()
{
    MutexLock lock(m_mutex);
    return m_validPreSamples;
}

int32_t HardwareOscilloscopeDemo::measurementCount() const
{
    MutexLock lock(m_mutex);
    return m_measurementCount;
}

uint64_t HardwareOscilloscopeDemo::producedChunks() const
{
    MutexLock lock(m_mutex);
    return m_producedChunks;
}

// Returns a copy, so its callers need no lock. A channel out of range gives a default record
// rather than an error.
HardwareOscilloscopeDemo::ChannelRaw HardwareOscilloscopeDemo::rawOf(uint16_t channel) const
{
    MutexLock lock(m_mutex);
    return channel < m_raw.size() ? m_raw[channel] : ChannelRaw {};
}

uint64_t HardwareOscilloscopeDemo::getDataRawMin(uint16_t channel)
{
    return rawOf(channel).minimum;
}

uint64_t HardwareOscilloscopeDemo::getDataRawZero(uint16_t channel)
{
    return rawOf(channel).zero;
}

uint64_t HardwareOscilloscopeDemo::getDataRawMax(uint16_t channel)
{
    return rawOf(channel).maximum;
}

DataRawType HardwareOscilloscopeDemo::getDataRawType(uint16_t channel)
{
    return rawOf(channel).type;
}

uint32_t HardwareOscilloscopeDemo::io(uint32_t id, const uint8_t* in, uint64_t inLength, void* out,
                                      uint32_t* outLength)
{
    switch (id) {
    case DemoIo::CHANNEL_FLAG:
        // The two input bytes must be present but are not looked at: the answer is one flag for
        // the whole instrument.
        if (!in || inLength != 2 || !out || !outLength || *outLength != 1)
            return IoResult::BAD_ARGUMENTS;
        *static_cast<uint8_t*>(out) = m_channelFlag ? 1 : 0;
        return IoResult::DONE;
    case DemoIo::ABORT_EMULATION:
        if (!in || inLength != 1)
            return IoResult::BAD_ARGUMENTS;
        // Unwanted output arguments have their own error code, given only once the input has
        // passed.
        if (out || outLength)
            return IoResult::BAD_OUTPUT;
        // Any non-zero byte switches the emulation on, and 0 switches it off.
        m_abortEmulation.exchange(in[0] != 0);
        return IoResult::DONE;
    default:
        return AbstractHardwareOscilloscope::io(id, in, inLength, out, outLength);
    }
}

} // namespace Morvak::Demo
