#include "instruments/oscilloscope.h"

#include "core/runtime/delayedcallback.h"
#include "core/runtime/handoff.h"
#include "core/samples/bitmask.h"
#include "instruments/oscilloscopechannel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

namespace Morvak {

namespace {

constexpr double DEFAULT_TRIGGER_TIMEOUT = 0.1;
constexpr uint64_t DEFAULT_RECORD_LENGTH = 5000;

// The time-out count whose callback this thread is running, if any.
thread_local const void* t_timeoutCallbacksOfThisThread = nullptr;

} // namespace

std::shared_ptr<Oscilloscope> Oscilloscope::create(std::shared_ptr<AbstractHardwareOscilloscope> hardware,
                                                   bool ignoreEvents)
{
    return makeObject<Oscilloscope>(Token {}, std::move(hardware), ignoreEvents);
}

Oscilloscope::Oscilloscope(Token, std::shared_ptr<AbstractHardwareOscilloscope> hardware, bool ignoreEvents)
    : AbstractDevice(hardware), m_hardware(std::move(hardware)), m_capabilities(&m_hardware->capabilities()),
      m_ignoreEvents(ignoreEvents)
{
    const auto& caps = *m_capabilities;
    m_settings.triggerInputs.reserve(caps.triggerInputs.size());
    m_settings.triggerOutputs.reserve(caps.triggerOutputs.size());
    TriggerInputs::build(caps.triggerInputs, m_settings.triggerInputs);
    TriggerOutputs::build(caps.triggerOutputs, m_settings.triggerOutputs);

    if (caps.resolutions.size() <= 1) {
        m_autoResolutionModes = 1;
        m_autoResolutionMode = 0;
    } else {
        m_autoResolutionModes = 7;
        m_autoResolutionMode = 1;
    }

    m_settings.resolution = caps.resolutions.empty() ? 0 : caps.resolutions.front();
    m_settings.clockSource = 1;
    m_settings.clockOutput = 0;
    m_settings.clockSourceFrequencyIndex = 0;
    m_settings.clockOutputFrequencyIndex = 0;

    if (caps.measureModes & 2u)
        m_settings.measureMode = MeasureMode::BLOCK;
    else if (caps.measureModes & 1u)
        m_settings.measureMode = MeasureMode::STREAM;
    else
        m_settings.measureMode = OscilloscopeSettings::MEASURE_MODE_NONE;

    m_settings.recordLength = DEFAULT_RECORD_LENGTH;
    const auto& maxRates
        = m_settings.measureMode == MeasureMode::STREAM ? caps.sampleRateMaxStream : caps.sampleRateMaxBlock;
    m_settings.sampleRate = maxRates.empty() ? 0.0 : maxRates.front();

    if (isBlockMode())
        m_settings.segmentCount = verifySegmentCount(1, 1, DEFAULT_RECORD_LENGTH, Channels {});
    else
        m_settings.segmentCount = 0;
    m_settings.preSampleRatio = 0.0;
    m_settings.triggerDelay = 0.0;
    m_settings.triggerTimeout = DEFAULT_TRIGGER_TIMEOUT;
    m_settings.presamplesValid = 0;

    // The channels point into this vector: it is reserved once and never grows afterwards.
    m_settings.channels.reserve(caps.channels.size());
    m_channels.reserve(caps.channels.size());
    for (std::size_t i = 0; i < caps.channels.size(); ++i) {
        const auto& cc = caps.channels[i];
        OscilloscopeChannelSettings cs;
        cs.bandwidthIndex = cc.bandwidths.empty() ? 0 : cc.bandwidths.size() - 1;
        cs.coupling = lowestIndex(cc.couplings, COUPLING_COUNT, OscilloscopeChannelSettings::COUPLING_NONE);
        cs.enabled = 0;
        // With no coupling, or an empty list for it, there is no range: index 0 stands in.
        const auto* ranges = cs.coupling < COUPLING_COUNT ? &cc.ranges[cs.coupling] : nullptr;
        cs.rangeIndex = ranges && !ranges->empty() ? ranges->size() - 1 : 0;
        cs.terrabelEnabled = 0;
        cs.terrabelThreshold = 0.03;
        // Channel 0 triggers by default, where it has a trigger at all: a channel without trigger
        // kinds offers no way to switch the flag off, and a flag left on would ask every block
        // for a trigger of no kind.
        cs.triggerEnabled = i == 0 && cc.triggerKinds != 0 ? 1 : 0;
        cs.triggerKind = lowestIndex(cc.triggerKinds, TRIGGER_KIND_COUNT,
                                     OscilloscopeChannelSettings::TRIGGER_KIND_NONE);
        cs.levels = {0.5, 0.45};
        cs.hystereses = {0.05, 0.05};
        cs.triggerCondition = 2;
        cs.times = {0.001, 0.002};
        m_settings.channels.push_back(cs);
        m_channels.push_back(std::make_unique<OscilloscopeChannel>(this, static_cast<uint16_t>(i), &cc));
    }

    setSampleRate(m_settings.sampleRate);
    setRecordLength(m_settings.recordLength);
    if (isBlockMode()) {
        m_settings.segmentCount = verifySegmentCount(m_settings.segmentCount);
        if (hasTriggerDelay())
            m_settings.triggerDelay = verifyTriggerDelay(m_settings.triggerDelay);
        applyTriggerTimeout(DEFAULT_TRIGGER_TIMEOUT);
    }

    for (auto& channel : m_channels) {
        channel->setEnabled(channel->mayBeEnabled());
        channel->updateTriggerCondition();
        channel->updateTriggerTimes();
    }
}

Oscilloscope::~Oscilloscope()
{
    bool running;
    {
        MutexLock lock(m_stateMutex);
        running = m_running;
    }
    // A removed instrument (a network one whose server has gone) may fail its stop with an
    // exception, which must not leave a destructor.
    if (running) {
        try {
            stopHardware();
        } catch (const std::exception&) {
        }
    }
    disarmTimeout();
    // A callback whose timer was handed to another thread to end may still be running. When
    // this destructor runs inside such a callback, that one is not waited for: it touches
    // nothing of this object once its trigger returns.
    TimeoutCallbacks& callbacks = *m_timeoutCallbacks;
    const int own = t_timeoutCallbacksOfThisThread == &callbacks ? 1 : 0;
    MutexLock lock(callbacks.mutex);
    while (callbacks.running > own)
        lock.wait(callbacks.idle);
}

// ---- measurement control ----

void Oscilloscope::start()
{
    // One start, stop or Tenaxil start at a time: the running test and the start are one step,
    // so of simultaneous starts exactly one measures and the others see it running.
    RecursiveMutexLock call(m_callMutex);
    if (isRunning())
        throw EMeasurementRunning();
    if (!m_skipActiveChannelCheck.load()) {
        bool any = false;
        for (const auto& channel : m_channels)
            any = any || channel->getEnabled();
        if (!any)
            throw ENoActiveChannels();
    }
    m_settings.tenaxil = 0;
    startHardware(m_settings);

    if (m_softwareTimeout && m_settings.measureMode == MeasureMode::BLOCK) {
        double delay = m_softwareTimeoutValue;
        if (m_settings.presamplesValid != 0 && m_settings.sampleRate > 0.0)
            delay += static_cast<double>(m_settings.recordLength) / m_settings.sampleRate
                * m_settings.preSampleRatio;
        armTimeout(delay);
    }
}

OscilloscopeSettings Oscilloscope::withChannelFlags(OscilloscopeSettings settings) const
{
    for (std::size_t i = 0; i < settings.channels.size() && i < m_channels.size(); ++i)
        settings.channels[i].terrabelEnabled = m_channels[i]->getTerrabelEnabled() ? 1 : 0;
    return settings;
}

void Oscilloscope::startHardware(const OscilloscopeSettings& settings)
{
    // The range lookups come first: a bad index must fail before anything changes.
    struct Snapshot {
        bool enabled;
        double range;
        uint32_t coupling;
    };
    std::vector<Snapshot> snapshots;
    snapshots.reserve(m_channels.size());
    const auto& caps = *m_capabilities;
    for (std::size_t i = 0; i < m_channels.size(); ++i) {
        const auto& cs = settings.channels.at(i);
        const auto& cc = caps.channels.at(i);
        if (cs.coupling >= COUPLING_COUNT)
            throw std::out_of_range("Channel " + std::to_string(i + 1) + " has no coupling");
        const auto& ranges = cc.ranges[cs.coupling];
        if (cs.rangeIndex >= ranges.size())
            throw std::out_of_range("Channel " + std::to_string(i + 1) + " has no range at its range index");
        snapshots.push_back({cs.enabled != 0, ranges[cs.rangeIndex], cs.coupling});
    }

    const auto hardware = m_hardware;
    const uint64_t previousStart = hardware->startTag();
    {
        MutexLock lock(m_stateMutex);
        m_staleStartTag = previousStart;
        m_dataReadyCount = 0;
        m_running = m_overflow = m_triggered = m_aborted = m_tenaxilCompleted = false;
        m_run.mode = settings.measureMode;
        m_run.recordLength = settings.recordLength;
        m_run.preSampleRatio = settings.preSampleRatio;
        m_run.segmentCount = settings.segmentCount;
        m_run.triggerTimeout = settings.triggerTimeout;
        m_run.tenaxil = settings.tenaxil != 0;
    }
    for (std::size_t i = 0; i < m_channels.size(); ++i)
        m_channels[i]->takeStartSnapshot(snapshots[i].enabled, snapshots[i].range, snapshots[i].coupling);

    {
        MutexLock lock(m_stateMutex);
        m_running = true;
        ++m_runCount;
    }
    // Absolute levels stored while a trigger was off may lie outside the range; the
    // instrument only ever sees fractions within it.
    OscilloscopeSettings sent = withChannelFlags(settings);
    for (auto& channel : sent.channels)
        for (double& level : channel.levels)
            level = std::isnan(level) ? 0.0 : std::clamp(level, 0.0, 1.0);
    bool started = false;
    try {
        hardware->startRequested();
        started = hardware->start(sent, false);
    } catch (...) {
        MutexLock lock(m_stateMutex);
        m_running = false;
        throw;
    }
    if (!started) {
        MutexLock lock(m_stateMutex);
        m_running = false;
        throw std::runtime_error("Hardware start failed");
    }
}

bool Oscilloscope::stop()
{
    RecursiveMutexLock call(m_callMutex);
    {
        MutexLock lock(m_stateMutex);
        if (!m_running)
            return false;
    }
    const bool stopped = stopHardware();
    // A stop that failed may have ended the run all the same: its time-out goes with it.
    if (stopped || !isRunning())
        disarmTimeout();
    return stopped;
}

bool Oscilloscope::stopHardware(bool endsAnyway, std::optional<uint64_t> ofRun)
{
    const auto hardware = m_hardware;
    uint64_t run = 0;
    {
        MutexLock lock(m_stateMutex);
        if (ofRun && (*ofRun != m_runCount || !m_running))
            return false;
        run = m_runCount;
    }
    const StopResult result = hardware->stop();
    // The run's data-ready notice, raised already, ends it.
    if (!result.ended) {
        if (endsAnyway) {
            MutexLock lock(m_stateMutex);
            if (m_runCount == run)
                m_running = false;
        }
        return false;
    }
    const Run snapshot = runSnapshot();
    const bool segmented = snapshot.mode == MeasureMode::BLOCK && snapshot.segmentCount > 1;
    if (!result.succeeded) {
        // Failed, but the run is over: the front follows the instrument, or every later start
        // would be refused as one still running. A record the run completed stays readable (its
        // notice, lost or still on its way, then finds the run over and counts for nothing); a
        // probe-contact run's has not been evaluated and is no result.
        uint64_t records = 0;
        if (result.recordReady && !snapshot.tenaxil)
            records = segmented ? hardware->getCompletedSegmentCount() : 1;
        MutexLock lock(m_stateMutex);
        if (m_running && m_runCount == run) {
            m_dataReadyCount += records;
            m_running = false;
        }
        return false;
    }
    if (segmented && hardware->getCompletedSegmentCount() != 0) {
        const uint32_t n = hardware->getCompletedSegmentCount();
        MutexLock lock(m_stateMutex);
        const bool wasRunning = m_running && m_runCount == run;
        if (wasRunning) {
            m_dataReadyCount += n;
            m_running = false;
        }
        return wasRunning;
    }
    MutexLock lock(m_stateMutex);
    if (m_runCount == run)
        m_running = false;
    return true;
}

Oscilloscope::Run Oscilloscope::runSnapshot() const
{
    MutexLock lock(m_stateMutex);
    return m_run;
}

bool Oscilloscope::mayForceTrigger() const
{
    MutexLock lock(m_stateMutex);
    return m_running && !m_triggered && std::fabs(m_run.triggerTimeout) >= 1e-12
        && m_run.mode == MeasureMode::BLOCK;
}

bool Oscilloscope::forceTrigger()
{
    if (!mayForceTrigger())
        return false;
    const auto hardware = m_hardware;
    return hardware->forceTrigger();
}

void Oscilloscope::softwareTimeoutExpired()
{
    forceTrigger();
}

bool Oscilloscope::isRunning() const
{
    MutexLock lock(m_stateMutex);
    return m_running;
}

bool Oscilloscope::isTriggered() const
{
    MutexLock lock(m_stateMutex);
    return m_triggered;
}

bool Oscilloscope::isDataOverflow() const
{
    MutexLock lock(m_stateMutex);
    return m_overflow;
}

bool Oscilloscope::isDataReady() const
{
    MutexLock lock(m_stateMutex);
    return m_dataReadyCount > 0;
}

uint64_t Oscilloscope::getDataReadyCount() const
{
    MutexLock lock(m_stateMutex);
    return m_dataReadyCount;
}

bool Oscilloscope::isTimeoutTriggered() const
{
    if (!isTriggered())
        return false;
    const auto hardware = m_hardware;
    return hardware->isTimeoutTriggered();
}

bool Oscilloscope::isForceTriggered() const
{
    if (!isTriggered())
        return false;
    const auto hardware = m_hardware;
    return hardware->isForceTriggered();
}

OscilloscopeChannel* Oscilloscope::getChannel(uint16_t index) const
{
    return index < m_channels.size() ? m_channels[index].get() : nullptr;
}

void Oscilloscope::useRecord(uint16_t index, const std::function<void(TriggerInputSettings&)>& use)
{
    const RecursiveMutexLock call(m_callMutex);
    use(m_settings.triggerInputs.at(index));
}

void Oscilloscope::useRecord(uint16_t index, const std::function<void(TriggerOutputSettings&)>& use)
{
    const RecursiveMutexLock call(m_callMutex);
    use(m_settings.triggerOutputs.at(index));
}

bool Oscilloscope::isAvailable(const TriggerInput& input) const
{
    const RecursiveMutexLock call(m_callMutex);
    return isAvailableEx(input, m_settings.measureMode);
}

bool Oscilloscope::isAvailableEx(const TriggerInput&, int32_t measureMode) const
{
    return measureMode == MeasureMode::BLOCK;
}

bool Oscilloscope::isTriggered(const TriggerInput& input) const
{
    if (!isTriggered())
        return false;
    const auto hardware = m_hardware;
    return hardware->isTriggerInputTriggered(input.getId());
}

// ---- events ----

void Oscilloscope::onEvent(Event event, uint32_t value)
{
    if (m_ignoreEvents)
        return;
    // An event of an earlier start never counts for the run in progress.
    const uint64_t tag = m_hardware->eventStartTag();
    switch (event) {
    case Event::DATA_READY: {
        Run run = runSnapshot();
        if (run.tenaxil) {
            {
                MutexLock lock(m_stateMutex);
                if (!isCurrentRunEvent(tag))
                    return;
                m_running = false;
                m_tenaxilCompleted = true;
            }
            disarmTimeout();
            emitEvent(Event::OSCILLOSCOPE_TENAXIL_COMPLETED, 0);
            return;
        }
        if (run.mode == MeasureMode::BLOCK) {
            uint32_t n = 1;
            if (run.segmentCount > 1) {
                const auto hardware = m_hardware;
                n = hardware->getCompletedSegmentCount();
            }
            {
                MutexLock lock(m_stateMutex);
                if (!isCurrentRunEvent(tag) || m_run.mode != run.mode)
                    return;
                m_dataReadyCount += n;
                m_running = false;
            }
            disarmTimeout();
            emitEvent(Event::DATA_READY, 0);
            return;
        }
        if (run.mode == MeasureMode::STREAM) {
            {
                MutexLock lock(m_stateMutex);
                if (!isCurrentRunEvent(tag) || m_run.mode != run.mode)
                    return;
                ++m_dataReadyCount;
            }
            disarmTimeout();
            emitEvent(Event::DATA_READY, 0);
        }
        return;
    }
    case Event::DATA_OVERFLOW: {
        MutexLock lock(m_stateMutex);
        if (!isCurrentRunEvent(tag) || m_overflow)
            return;
        m_overflow = true;
        break;
    }
    case Event::TRIGGERED: {
        MutexLock lock(m_stateMutex);
        if (!isCurrentRunEvent(tag) || m_triggered)
            return;
        m_triggered = true;
        break;
    }
    case Event::OSCILLOSCOPE_TERRABEL_ERROR:
        // The value comes from the instrument: a channel it does not have changes nothing
        // here, but the host still hears of the error.
        if (value < m_channels.size())
            m_channels[value]->terrabelTripped();
        break;
    case Event::MEASUREMENT_ABORTED: {
        uint64_t run = 0;
        {
            MutexLock lock(m_stateMutex);
            if (!isCurrentRunEvent(tag) || m_aborted)
                return;
            m_aborted = true;
            run = m_runCount;
        }
        disarmTimeout();
        stopHardware(true, run);
        break;
    }
    default:
        break;
    }
    AbstractDevice::onEvent(event, value);
}

// ---- io ----

int32_t Oscilloscope::io(uint32_t id, const void* in, uint64_t inLength, void* out, uint32_t* outLength)
{
    switch (id) {
    case OscilloscopeFrontIo::APPLY_SETTINGS: {
        if (in != nullptr || inLength != 0)
            return int32_t(IoResult::BAD_ARGUMENTS);
        if (out != nullptr || outLength != nullptr)
            return int32_t(IoResult::BAD_OUTPUT);
        const auto hardware = m_hardware;
        bool done = false;
        try {
            const RecursiveMutexLock call(m_callMutex);
            done = hardware->start(withChannelFlags(m_settings), true);
        } catch (const std::exception&) {
            done = false;
        }
        return int32_t(done ? IoResult::DONE : IoResult::NOT_AVAILABLE);
    }
    case OscilloscopeFrontIo::SKIP_ACTIVE_CHANNEL_CHECK:
        if (in == nullptr || inLength != 1)
            return int32_t(IoResult::BAD_ARGUMENTS);
        if (out != nullptr || outLength != nullptr)
            return int32_t(IoResult::BAD_OUTPUT);
        m_skipActiveChannelCheck.store(*static_cast<const uint8_t*>(in) != 0);
        return int32_t(IoResult::DONE);
    case OscilloscopeFrontIo::STREAM_DATA_RATE_MAX: {
        if (in != nullptr || inLength != 0 || out == nullptr || outLength == nullptr || *outLength < 8)
            return int32_t(IoResult::BAD_ARGUMENTS);
        const double rate = m_capabilities->streamDataRateMax;
        std::memcpy(out, &rate, sizeof rate);
        *outLength = 8;
        return int32_t(IoResult::DONE);
    }
    default:
        return AbstractDevice::io(id, in, inLength, out, outLength);
    }
}

// ---- software time-out ----

void Oscilloscope::armTimeout(double delaySeconds)
{
    // Only a finite delay has a deadline: NaN or an infinite delay (a record that lasts for
    // ever at a rate of almost nothing) waits without one instead of firing at once.
    if (!std::isfinite(delaySeconds) || delaySeconds > 1e15)
        delaySeconds = std::numeric_limits<double>::infinity();
    auto callback = std::make_unique<DelayedCallback>(
        [this, callbacks = m_timeoutCallbacks] {
            {
                MutexLock lock(callbacks->mutex);
                ++callbacks->running;
            }
            t_timeoutCallbacksOfThisThread = callbacks.get();
            softwareTimeoutExpired(); // this object may be gone when it returns
            t_timeoutCallbacksOfThisThread = nullptr;
            MutexLock lock(callbacks->mutex);
            --callbacks->running;
            callbacks->idle.notify_all();
        },
        delaySeconds);
    disposeTimeout(std::unique_ptr<DelayedCallback>(m_pendingTimeout.exchange(callback.release())));
}

void Oscilloscope::disarmTimeout()
{
    disposeTimeout(std::unique_ptr<DelayedCallback>(m_pendingTimeout.exchange(nullptr)));
}

void Oscilloscope::disposeTimeout(std::unique_ptr<DelayedCallback> callback)
{
    if (!callback)
        return;
    // Ending a timer joins its thread. When this runs inside that very timer's callback (an
    // instrument that reports data ready from within the forced trigger), another thread
    // ends it once the callback has returned; the destructor waits for such callbacks.
    if (callback->threadId() == std::this_thread::get_id()) {
        handOff([timer = std::shared_ptr<DelayedCallback>(std::move(callback))]() mutable { timer.reset(); });
        return;
    }
    callback.reset();
}

// ---- Tenaxil ----

bool Oscilloscope::hasTenaxil() const
{
    for (const auto& channel : m_channels)
        if (channel->hasTenaxil())
            return true;
    return false;
}

void Oscilloscope::startTenaxil()
{
    RecursiveMutexLock call(m_callMutex);
    if (!hasTenaxil())
        throw ENoTenaxilSupport();
    if (isRunning())
        throw EMeasurementRunning();
    bool any = false;
    for (const auto& channel : m_channels)
        any = any || channel->getEnabled();
    if (!any)
        throw ENoActiveChannels();
    m_settings.tenaxil = 1;
    startHardware(m_settings);
}

void Oscilloscope::startTenaxil(const Channels& channels)
{
    RecursiveMutexLock call(m_callMutex);
    if (!hasTenaxil())
        throw ENoTenaxilSupport();
    if (isRunning())
        throw EMeasurementRunning();
    // Only channels that can run the test count: a set naming none of them would start a
    // run that tests nothing.
    OscilloscopeSettings copy = m_settings;
    copy.tenaxil = 1;
    bool any = false;
    for (std::size_t i = 0; i < m_channels.size(); ++i) {
        const bool on = i < channels.size() && channels[i] && m_channels[i]->hasTenaxil();
        copy.channels[i].enabled = on ? 1 : 0;
        any = any || on;
    }
    if (!any)
        throw ENoActiveChannels();
    m_settings.tenaxil = 1;
    startHardware(copy);
}

bool Oscilloscope::isTenaxilCompleted() const
{
    MutexLock lock(m_stateMutex);
    return m_tenaxilCompleted;
}

std::optional<std::vector<uint8_t>> Oscilloscope::getTenaxilData()
{
    {
        MutexLock lock(m_stateMutex);
        if (!m_tenaxilCompleted)
            return std::nullopt;
        m_tenaxilCompleted = false;
    }
    const auto hardware = m_hardware;
    const auto* data = hardware->getTenaxilData();
    if (data == nullptr)
        return std::nullopt;
    return *data;
}

} // namespace Morvak
