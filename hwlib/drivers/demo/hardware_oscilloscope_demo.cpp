#include "drivers/demo/hardware_oscilloscope_demo.h"

#include "drivers/demo/hardware_generator_demo.h"

#include "core/runtime/status.h"
#include "core/samples/saturate.h"
#include "morvak_tp.h"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <stdexcept>

namespace Morvak {

namespace {
constexpr uint32_t MEASURE_MODE_BLOCK_BIT = 2;
constexpr uint64_t TRIGGER_KIND_PULSE_WIDTH_EITHER = 9;
constexpr uint64_t TRIGGER_KIND_15 = 15;
constexpr std::size_t WINDOW_KINDS[] = {2, 3, 5, 6};
constexpr uint32_t DEMO_COUPLING_OHM = 4;
constexpr int32_t MODE_STREAM = 0;
constexpr int32_t MODE_BLOCK = 1;
constexpr auto START_WAIT = std::chrono::milliseconds(100);
constexpr auto TENAXIL_TIME = std::chrono::milliseconds(20);
constexpr uint64_t SEARCH_CHUNK_MAX = 100000;

std::atomic<unsigned (*)()> g_hardwareThreadReporter {nullptr};

using Clock = std::chrono::steady_clock;

// One uniform fraction in [0, 1) from a per-thread engine seeded once from the system.
double randomFraction()
{
    thread_local std::mt19937 engine = [] {
        std::random_device device("default");
        return std::mt19937(device());
    }();
    const uint64_t high = engine() >> 5; // 27 bits
    const uint64_t low = engine() >> 6;  // 26 bits
    return static_cast<double>((high << 26) | low) / 9007199254740992.0;
}

unsigned hardwareThreads()
{
    unsigned (*reporter)() = g_hardwareThreadReporter.load();
    const unsigned reported = reporter ? reporter() : std::thread::hardware_concurrency();
    return std::max(reported, 1u);
}

uint64_t sampleSize(DataRawType type)
{
    return dataRawTypeSize(static_cast<uint32_t>(type));
}

// Runs a pool task function on the calling thread when the pool cannot take it.
morvak_tp_task* newTask(bool withContext, void (*function)(void*), void* argument)
{
    morvak_tp_task* task = withContext ? morvak_tp_context_new_task(nullptr, function, argument)
                                       : morvak_tp_new_task(function, argument);
    if (!task)
        function(argument);
    return task;
}

void waitAndDelete(std::vector<morvak_tp_task*>& tasks)
{
    if (!tasks.empty())
        morvak_tp_wait(tasks.data(), tasks.size());
    for (morvak_tp_task* task : tasks)
        morvak_tp_task_delete(task);
    tasks.clear();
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
    return rates.empty() ? 0.0 : 2.0 * rates.front() / 5000.0;
}
} // namespace

void HardwareOscilloscopeDemo::adjustCapabilities(OscilloscopeCapabilities& capabilities)
{
    if ((capabilities.measureModes & MEASURE_MODE_BLOCK_BIT) == 0 && capabilities.recordLengthMax[1] != 0)
        capabilities.measureModes |= MEASURE_MODE_BLOCK_BIT;
    capabilities.segmentCountMax = 1;
    for (auto& channel : capabilities.channels) {
        if (channel.bandwidths.size() > 1)
            channel.bandwidths.erase(channel.bandwidths.begin(), channel.bandwidths.end() - 1);
        channel.triggerKinds
            &= ~((uint64_t {1} << TRIGGER_KIND_PULSE_WIDTH_EITHER) | (uint64_t {1} << TRIGGER_KIND_15));
        for (const std::size_t kind : WINDOW_KINDS)
            channel.triggerConditions[kind] = 0;
    }
}

void HardwareOscilloscopeDemo::setHardwareThreadReporterForTesting(unsigned (*reporter)())
{
    g_hardwareThreadReporter.store(reporter);
}

HardwareOscilloscopeDemo::HardwareOscilloscopeDemo(const HardwareInfo& info, uint16_t channelCount,
                                                   OscilloscopeCapabilityBuilder builder,
                                                   OscilloscopeVerifyCreator verifyCreator, uint16_t flags)
    : AbstractHardware(info), AbstractHardwareOscilloscope(channelCount), m_battery((flags & 0xff) != 0),
      m_channelFlag((flags >> 8) != 0), m_channelCount(channelCount), m_buffers(channelCount),
      m_tenaxilResults(channelCount, 0), m_raw(channelCount)
{
    builder(capabilities(), info.productId);
    setVerify(verifyCreator(&capabilities(), info.productId));
    if (m_battery)
        setBatteryState(demoBatteryState());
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
        std::unique_lock lock(m_mutex);
        m_idle.wait(lock, [this] { return !m_starting; });
    }
    adjustCapabilities(capabilities());
    startEventLoop();
}

HardwareOscilloscopeDemo::~HardwareOscilloscopeDemo()
{
    eventSignal().disconnect_all_slots();
    stopEventLoop();
    {
        std::lock_guard lock(m_mutex);
        m_quit = true;
    }
    m_request.notify_all();
    m_thread.join();
}

// ---- caller side ----

bool HardwareOscilloscopeDemo::start(const OscilloscopeSettings& settings, bool initOnly)
{
    if (initOnly)
        return true;
    std::lock_guard serial(m_startMutex);
    {
        std::unique_lock lock(m_mutex);
        if (!m_idle.wait_for(lock, START_WAIT, [this] { return !m_armed && !m_running; }))
            return false;
    }
    const double d = randomFraction();

    // Everything that can fail comes before anything changes.
    const OscilloscopeCapabilities& caps = capabilities();
    std::vector<ChannelRaw> raw(m_channelCount);
    for (uint16_t c = 0; c < m_channelCount; ++c) {
        const OscilloscopeChannelSettings& cs = settings.channels.at(c);
        const double range = caps.channels.at(c).ranges.at(cs.coupling).at(cs.rangeIndex);
        ChannelRaw& r = raw[c];
        r.range = range;
        if (cs.coupling == DEMO_COUPLING_OHM) {
            r.type = DataRawType::FLOAT32;
        } else {
            // A resolution of 0 bits has no codes to scale by.
            if (settings.resolution > 16 || settings.resolution == 0)
                throw std::runtime_error("Unsupported resolution");
            r.type = settings.resolution > 8 ? DataRawType::UINT16 : DataRawType::UINT8;
            r.zero = uint64_t {1} << (settings.resolution - 1);
            r.maximum = (uint64_t {1} << settings.resolution) - 1;
        }
    }
    const bool block = settings.measureMode == MODE_BLOCK;
    const std::size_t bufferCount = block ? settings.segmentCount : 2;

    {
        std::scoped_lock buffers(m_bufferMutex[0], m_bufferMutex[1]);
        for (uint16_t c = 0; c < m_channelCount; ++c) {
            const uint64_t bytes = settings.recordLength * sampleSize(raw[c].type);
            auto& list = m_buffers[c];
            const bool fits = list.size() == bufferCount
                && std::all_of(list.begin(), list.end(), [&](const auto& b) { return b.size() == bytes; });
            if (!fits) {
                list.clear();
                list.resize(bufferCount);
                for (auto& b : list)
                    b.assign(bytes, 0);
            }
        }
    }
    for (uint16_t c = 0; c < m_channelCount; ++c) {
        DemoSignalGenerator& source = *m_sources[c];
        const ChannelRaw& r = raw[c];
        source.setCoupling(static_cast<int32_t>(settings.channels[c].coupling));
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
        std::lock_guard lock(m_mutex);
        if (m_armed || m_running)
            return false;
        m_runSettings = settings;
        m_raw = std::move(raw);
        m_triggerCause = TriggerCause::NONE;
        // The previous turn's trigger is not this one's: a force right after the start (before
        // the thread took the start up) must find the new measurement untriggered.
        m_triggered = false;
        m_armed = true;
        m_forceRequested = false;
        m_consumedChunks = m_producedChunks = 0;
        m_chunkReadOpen = false;
        m_chunkReadEnd = 0;
        ++m_generation;
    }
    m_request.notify_all();
    return true;
}

bool HardwareOscilloscopeDemo::stop()
{
    std::unique_lock lock(m_mutex);
    if (!m_armed)
        return false;
    // A request the thread has not taken up yet is withdrawn: it never runs.
    m_armed = false;
    m_request.notify_all();
    m_idle.wait(lock, [this] { return !m_running; });
    return true;
}

bool HardwareOscilloscopeDemo::forceTrigger()
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_armed || m_triggered)
            return false;
        m_forceRequested = true;
    }
    m_request.notify_all();
    return true;
}

uint32_t HardwareOscilloscopeDemo::getData(void** buffers, uint16_t n, uint32_t start, uint32_t count)
{
    if (!buffers)
        return 0;
    // Only the caller's own entries are written: the array may be shorter than the channels.
    const uint16_t channels = std::min(n, m_channelCount);
    boost::container::small_vector<uint64_t, 16> sizes(channels, 0);
    std::size_t index = 0;
    bool stream = false;
    uint64_t recordLength = 0;
    {
        std::lock_guard lock(m_mutex);
        if (m_runSettings.measureMode == MODE_STREAM) {
            stream = true;
            // Nothing produced that was not read yet: the thread may be filling either buffer.
            if (m_producedChunks <= m_consumedChunks)
                return 0;
            // A read that does not continue where the previous read of this chunk stopped
            // belongs to the next chunk: the previous one is finished.
            if (m_chunkReadOpen && start != m_chunkReadEnd) {
                ++m_consumedChunks;
                m_chunkReadOpen = false;
                m_request.notify_all();
                if (m_producedChunks <= m_consumedChunks)
                    return 0;
            }
            index = m_consumedChunks % 2;
        }
        recordLength = m_runSettings.recordLength;
        for (uint16_t c = 0; c < channels; ++c)
            if (c < m_runSettings.channels.size() && m_runSettings.channels[c].enabled)
                sizes[c] = sampleSize(m_raw[c].type);
    }
    const uint32_t delivered
        = start >= recordLength ? 0 : static_cast<uint32_t>(std::min<uint64_t>(count, recordLength - start));
    if (delivered > 0) {
        std::lock_guard lock(m_bufferMutex[index]);
        for (uint16_t c = 0; c < channels; ++c) {
            if (!buffers[c] || sizes[c] == 0 || m_buffers[c].size() <= index)
                continue;
            const std::vector<uint8_t>& record = m_buffers[c][index];
            if ((uint64_t(start) + delivered) * sizes[c] > record.size())
                continue;
            std::memcpy(buffers[c], record.data() + uint64_t(start) * sizes[c], delivered * sizes[c]);
        }
    }
    if (stream) {
        {
            std::lock_guard lock(m_mutex);
            if (uint64_t(start) + count >= recordLength) {
                ++m_consumedChunks;
                m_chunkReadOpen = false;
            } else {
                m_chunkReadOpen = true;
                m_chunkReadEnd = uint64_t(start) + count;
            }
        }
        m_request.notify_all();
    }
    return delivered;
}

bool HardwareOscilloscopeDemo::isTimeoutTriggered()
{
    std::lock_guard lock(m_mutex);
    return m_triggerCause == TriggerCause::TIMEOUT;
}

bool HardwareOscilloscopeDemo::isForceTriggered()
{
    std::lock_guard lock(m_mutex);
    return m_triggerCause == TriggerCause::FORCE;
}

bool HardwareOscilloscopeDemo::isChannelTriggered(uint16_t channel)
{
    std::lock_guard lock(m_mutex);
    return m_triggerCause == TriggerCause::CHANNEL && m_triggerChannel == channel;
}

uint64_t HardwareOscilloscopeDemo::getValidPreSampleCount()
{
    std::lock_guard lock(m_mutex);
    return m_validPreSamples;
}

int32_t HardwareOscilloscopeDemo::measurementCount() const
{
    std::lock_guard lock(m_mutex);
    return m_measurementCount;
}

uint64_t HardwareOscilloscopeDemo::producedChunks() const
{
    std::lock_guard lock(m_mutex);
    return m_producedChunks;
}

HardwareOscilloscopeDemo::ChannelRaw HardwareOscilloscopeDemo::rawOf(uint16_t channel) const
{
    std::lock_guard lock(m_mutex);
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

// ---- triggers ----

Trigger::TriggerLevels HardwareOscilloscopeDemo::triggerLevels(uint16_t channel, bool volts) const
{
    std::lock_guard lock(m_mutex);
    const OscilloscopeChannelSettings& cs = m_runSettings.channels.at(channel);
    return Trigger::triggerLevels(cs, m_raw.at(channel).scale(cs.coupling), volts);
}

std::unique_ptr<Trigger::Trigger> HardwareOscilloscopeDemo::createTrigger(uint16_t channel) const
{
    std::lock_guard lock(m_mutex);
    const OscilloscopeChannelSettings& cs = m_runSettings.channels.at(channel);
    return Trigger::createTrigger(cs, m_raw.at(channel).scale(cs.coupling), m_runSettings.sampleRate);
}

bool HardwareOscilloscopeDemo::feasible(const Turn& turn, uint16_t channel) const
{
    const OscilloscopeChannelSettings& cs = turn.settings.channels[channel];
    if (!cs.triggerEnabled)
        return false;
    const Trigger::TriggerLevels t = Trigger::triggerLevels(cs, turn.raw[channel].scale(cs.coupling), false);
    const DemoSignalGenerator::ValueRange v = m_sources[channel]->valueRange();
    const double lo = v.minimum;
    const double hi = v.maximum;
    switch (cs.triggerKind) {
    case 0:
    case 8:
    case 13:
        return lo <= t.highMinus && hi >= t.high;
    case 1:
    case 7:
    case 14:
        return lo <= t.high && hi >= t.highPlus;
    case 2:
        return lo <= t.high && hi >= t.low;
    case 3:
        return hi >= t.high || lo <= t.low;
    case 4:
    case 5:
        return (lo <= t.high && hi >= t.highPlus) || (lo <= t.lowMinus && hi >= t.low);
    case 6:
        return (lo <= t.highMinus && hi >= t.high) || (lo <= t.low && hi >= t.lowPlus);
    default:
        return true;
    }
}

// ---- the measurement thread ----

void HardwareOscilloscopeDemo::post(Post event, uint64_t generation)
{
    eventLoop().post([this, event, generation] {
        {
            // An event of a measurement that a later start replaced reaches nobody.
            std::lock_guard lock(m_mutex);
            if (generation != m_generation)
                return;
        }
        // The front compares the tag with the start it last made: an event that passed the
        // test above just before the next start counts for nobody either.
        m_deliveringGeneration.store(generation);
        switch (event) {
        case Post::DATA_READY:
            eventDataReady();
            break;
        case Post::TRIGGERED:
            eventTriggered();
            break;
        case Post::ABORTED:
            eventMeasurementAborted();
            break;
        }
        m_deliveringGeneration.store(0);
    });
}

uint64_t HardwareOscilloscopeDemo::startTag() const
{
    std::lock_guard lock(m_mutex);
    return m_generation;
}

void HardwareOscilloscopeDemo::postIfWanted(Post event, uint64_t generation)
{
    {
        std::lock_guard lock(m_mutex);
        if (!wanted())
            return;
    }
    post(event, generation);
}

bool HardwareOscilloscopeDemo::pauseUntil(Clock::time_point until)
{
    std::unique_lock lock(m_mutex);
    m_request.wait_until(lock, until, [this] { return !wanted(); });
    return wanted();
}

bool HardwareOscilloscopeDemo::pauseRest(Clock::time_point since, double seconds)
{
    // Real time to the clock's resolution: a chunk shorter than a millisecond still lasts as
    // long as its samples would. A duration beyond any deadline waits until a stop.
    if (!(seconds < 1e9)) {
        std::unique_lock lock(m_mutex);
        m_request.wait(lock, [this] { return !wanted(); });
        return false;
    }
    const auto until
        = since + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    if (until <= Clock::now()) {
        std::lock_guard lock(m_mutex);
        return wanted();
    }
    return pauseUntil(until);
}

void HardwareOscilloscopeDemo::measure()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_armed = false;
        m_running = false;
        m_starting = false;
        m_idle.notify_all();
        m_request.wait(lock, [this] { return m_armed || m_quit; });
        if (m_quit)
            return;
        ++m_measurementCount;
        m_running = true;
        m_triggered = false;
        m_validPreSamples = 0;
        Turn turn {m_runSettings, m_raw, m_measurementCount, m_generation};
        lock.unlock();
        try {
            runTurn(turn);
        } catch (...) {
            // A failing turn ends this measurement only; the front hears of it as aborted.
            postIfWanted(Post::ABORTED, turn.generation);
        }
        lock.lock();
    }
}

void HardwareOscilloscopeDemo::runTurn(Turn& turn)
{
    if (turn.settings.channels.size() < m_channelCount || turn.raw.size() < m_channelCount)
        throw std::runtime_error("Settings without every channel");
    if (turn.settings.tenaxil)
        return runTenaxil(turn);
    if (turn.settings.measureMode == MODE_STREAM)
        return runStream(turn);
    if (turn.settings.measureMode == MODE_BLOCK)
        return runBlock(turn);
    throw std::runtime_error("Unknown measure mode");
}

void HardwareOscilloscopeDemo::runTenaxil(Turn& turn)
{
    for (uint16_t c = 0; c < m_channelCount; ++c)
        m_tenaxilResults[c] = !turn.settings.channels[c].enabled ? 0
            : m_sources[c]->getSignal() != DemoSignalType::NONE  ? 2
                                                                 : 1;
    if (!pauseUntil(Clock::now() + TENAXIL_TIME))
        return;
    postIfWanted(Post::DATA_READY, turn.generation);
}

void HardwareOscilloscopeDemo::runStream(Turn& turn)
{
    const uint64_t length = turn.settings.recordLength;
    const double duration = static_cast<double>(length) / turn.settings.sampleRate;
    // Chunks keep to one timeline from the first fill on, so a late wake-up is made up by the
    // next chunk instead of slowing the stream down; a wait for the reader starts it anew.
    auto began = Clock::now();
    for (;;) {
        std::size_t index = 0;
        {
            std::lock_guard lock(m_mutex);
            index = m_producedChunks % 2;
        }
        fillChannels(turn, index, 0, length);
        {
            std::lock_guard lock(m_mutex);
            ++m_producedChunks;
        }
        if (!pauseRest(began, duration))
            return;
        post(Post::DATA_READY, turn.generation);
        began += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration));
        std::unique_lock lock(m_mutex);
        if (m_producedChunks >= m_consumedChunks + 2 && wanted()) {
            m_request.wait(lock, [this] { return m_producedChunks < m_consumedChunks + 2 || !wanted(); });
            began = Clock::now();
        }
        if (!wanted())
            return;
    }
}

void HardwareOscilloscopeDemo::runBlock(Turn& turn)
{
    OscilloscopeSettings& s = turn.settings;
    const uint64_t length = s.recordLength;
    const double ratio = std::isnan(s.preSampleRatio) ? 0.0 : std::clamp(s.preSampleRatio, 0.0, 1.0);
    const uint64_t pre = roundedCount(static_cast<double>(length) * ratio, length);

    bool channelTrigger = false;
    for (uint16_t c = 0; c < m_channelCount; ++c) {
        const bool ok = feasible(turn, c);
        s.channels[c].triggerEnabled = ok ? 1 : 0;
        channelTrigger = channelTrigger || ok;
    }
    bool hasTrigger = channelTrigger;
    for (const auto& input : s.triggerInputs)
        hasTrigger = hasTrigger || input.enabled;
    const double timeout = s.triggerTimeout;
    const bool forEver = nearlyEqual(timeout, -1.0);
    const bool triggerPath = forEver || (std::fabs(timeout) >= 1e-12 && (hasTrigger || timeout > 0.0));

    uint64_t valid = 0;
    if (!triggerPath) {
        if (s.presamplesValid)
            valid = pre;
        std::lock_guard lock(m_mutex);
        m_validPreSamples = valid;
    } else {
        std::vector<uint64_t> startPositions(m_channelCount);
        for (uint16_t c = 0; c < m_channelCount; ++c)
            startPositions[c] = m_sources[c]->position();
        uint64_t offset = s.presamplesValid ? pre : 0;
        if (channelTrigger) {
            if (!searchTrigger(turn, startPositions, offset))
                return;
        } else if (timeout > 0.0) {
            const double ms = std::floor(std::min(timeout * 1000.0, 1e15)) + 1.0;
            if (!pauseUntil(Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(ms))))
                return;
            offset += toCount(std::ceil(s.sampleRate * timeout));
        } else {
            std::unique_lock lock(m_mutex);
            const auto began = Clock::now();
            m_request.wait(lock, [this] { return m_forceRequested || !wanted(); });
            if (!wanted())
                return;
            offset += toCount(std::chrono::duration<double>(Clock::now() - began).count() * s.sampleRate);
            m_triggerCause = TriggerCause::FORCE;
        }
        valid = std::min(offset, pre);
        for (uint16_t c = 0; c < m_channelCount; ++c)
            m_sources[c]->setPosition(startPositions[c] + offset - valid);
        bool abort = false;
        {
            std::lock_guard lock(m_mutex);
            if (!wanted())
                return;
            m_validPreSamples = valid;
            m_triggered = true;
            const int32_t phase = turn.count % 32;
            abort = m_abortEmulation.load() && (phase == 4 || phase == 20 || phase == 21 || phase == 22);
        }
        post(abort ? Post::ABORTED : Post::TRIGGERED, turn.generation);
        if (abort)
            return;
    }

    const auto began = Clock::now();
    fillChannels(turn, 0, pre - valid, valid + length - pre);
    if (!pauseRest(began, static_cast<double>(length - pre) / s.sampleRate))
        return;
    postIfWanted(Post::DATA_READY, turn.generation);
}

namespace {

struct SearchJob {
    DemoSignalGenerator* source = nullptr;
    Trigger::Trigger* detector = nullptr;
    std::vector<uint8_t> buffer;
    uint64_t chunk = 0;
    uint64_t result = 0;
    std::exception_ptr error;

    static void run(void* argument)
    {
        auto* job = static_cast<SearchJob*>(argument);
        try {
            job->source->generate(job->buffer.data(), job->chunk);
            job->result = job->detector ? job->detector->search(job->buffer.data(), job->chunk) : job->chunk;
        } catch (...) {
            job->error = std::current_exception();
        }
    }
};

} // namespace

bool HardwareOscilloscopeDemo::searchTrigger(Turn& turn, const std::vector<uint64_t>& startPositions,
                                             uint64_t& offset)
{
    const OscilloscopeSettings& s = turn.settings;
    const double timeout = s.triggerTimeout;
    // About 100 ms of signal, at least one sample at any rate.
    const uint64_t chunk
        = std::clamp<uint64_t>(toCount(std::floor(s.sampleRate / 10.0)), 1, SEARCH_CHUNK_MAX);
    uint64_t timeoutSamples = timeout > 0.0 ? toCount(std::ceil(timeout * s.sampleRate)) : 0;

    std::vector<uint16_t> listed;
    for (uint16_t c = 0; c < m_channelCount; ++c)
        if (s.channels[c].triggerEnabled)
            listed.push_back(c);
    std::vector<SearchJob> jobs(listed.size());
    std::vector<std::unique_ptr<Trigger::Trigger>> detectors(listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const uint16_t c = listed[i];
        const ChannelRaw& r = turn.raw[c];
        detectors[i] = Trigger::createTrigger(s.channels[c], r.scale(s.channels[c].coupling), s.sampleRate);
        jobs[i].source = m_sources[c].get();
        jobs[i].detector = detectors[i].get();
        jobs[i].buffer.assign(chunk * sampleSize(r.type), 0);
        jobs[i].chunk = chunk;
        m_sources[c]->setPosition(startPositions[c] + offset);
    }

    std::vector<morvak_tp_task*> tasks;
    tasks.reserve(jobs.size());
    for (;;) {
        const auto began = Clock::now();
        for (SearchJob& job : jobs) {
            job.error = nullptr;
            if (morvak_tp_task* task = newTask(false, &SearchJob::run, &job))
                tasks.push_back(task);
        }
        waitAndDelete(tasks);
        for (const SearchJob& job : jobs)
            if (job.error)
                std::rethrow_exception(job.error);

        uint64_t best = chunk;
        {
            std::lock_guard lock(m_mutex);
            for (std::size_t i = 0; i < jobs.size(); ++i) {
                if (jobs[i].result < best) {
                    m_triggerCause = TriggerCause::CHANNEL;
                    m_triggerChannel = listed[i];
                    best = jobs[i].result;
                }
            }
            if (timeout > 0.0 && timeoutSamples < best) {
                m_triggerCause = TriggerCause::TIMEOUT;
                best = timeoutSamples;
            }
        }
        offset += best;
        if (best < chunk)
            return true;
        if (!pauseRest(began, static_cast<double>(chunk) / s.sampleRate))
            return false;
        if (timeout > 0.0)
            timeoutSamples -= chunk;
        std::lock_guard lock(m_mutex);
        if (m_forceRequested) {
            m_triggerCause = TriggerCause::FORCE;
            return true;
        }
        if (!wanted())
            return false;
    }
}

namespace {

struct FillJob {
    std::vector<std::pair<DemoSignalGenerator*, uint8_t*>> channels;
    uint64_t count = 0;
    std::exception_ptr error;

    static void run(void* argument)
    {
        auto* job = static_cast<FillJob*>(argument);
        try {
            for (auto& [source, buffer] : job->channels)
                source->generate(buffer, job->count);
        } catch (...) {
            job->error = std::current_exception();
        }
    }
};

} // namespace

void HardwareOscilloscopeDemo::fillChannels(const Turn& turn, std::size_t index, uint64_t first,
                                            uint64_t count)
{
    if (count == 0)
        return;
    std::lock_guard lock(m_bufferMutex[index]);
    // Only channels that will be read are filled.
    std::vector<std::pair<DemoSignalGenerator*, uint8_t*>> work;
    for (uint16_t c = 0; c < m_channelCount; ++c) {
        if (!turn.settings.channels[c].enabled || m_buffers[c].size() <= index)
            continue;
        std::vector<uint8_t>& record = m_buffers[c][index];
        const uint64_t size = sampleSize(turn.raw[c].type);
        if ((first + count) * size > record.size())
            continue;
        work.emplace_back(m_sources[c].get(), record.data() + first * size);
    }
    if (work.empty())
        return;
    // Consecutive groups whose sizes differ by at most one, larger first; the last group runs
    // on this thread.
    const std::size_t groups = std::min<std::size_t>(work.size(), hardwareThreads());
    std::vector<FillJob> jobs(groups);
    std::size_t next = 0;
    for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t size = work.size() / groups + (g < work.size() % groups ? 1 : 0);
        jobs[g].channels.assign(work.begin() + next, work.begin() + next + size);
        jobs[g].count = count;
        next += size;
    }
    std::vector<morvak_tp_task*> tasks;
    tasks.reserve(groups);
    for (std::size_t g = 0; g + 1 < groups; ++g)
        if (morvak_tp_task* task = newTask(true, &FillJob::run, &jobs[g]))
            tasks.push_back(task);
    FillJob::run(&jobs.back());
    waitAndDelete(tasks);
    for (const FillJob& job : jobs)
        if (job.error)
            std::rethrow_exception(job.error);
}

uint32_t HardwareOscilloscopeDemo::io(uint32_t id, const uint8_t* in, uint64_t inLength, void* out,
                                      uint32_t* outLength)
{
    switch (id) {
    case DemoIo::CHANNEL_FLAG:
        if (!in || inLength != 2 || !out || !outLength || *outLength != 1)
            return IoResult::BAD_ARGUMENTS;
        *static_cast<uint8_t*>(out) = m_channelFlag ? 1 : 0;
        return IoResult::DONE;
    case DemoIo::ABORT_EMULATION:
        if (!in || inLength != 1)
            return IoResult::BAD_ARGUMENTS;
        if (out || outLength)
            return IoResult::BAD_OUTPUT;
        m_abortEmulation.exchange(in[0] != 0);
        return IoResult::DONE;
    default:
        return AbstractHardwareOscilloscope::io(id, in, inLength, out, outLength);
    }
}

} // namespace Morvak
