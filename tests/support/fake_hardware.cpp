/*
 * Simulates an oscilloscope and a generator in memory, with scripted answers and logs of the calls
 * received. A test sets results first, the library then calls the interface overrides, and the
 * test reads the logs back as copies. One mutex per fake guards script and logs alike; it is not
 * recursive, so a method holding it must not call another that locks. Posted events run later on
 * the fake's event loop, which the constructor starts and the destructor stops, so a test waits
 * for the loop before checking their effects. An io request gets its scripted answer first and
 * goes to the base class only when there is none.
 */
#include "fake_hardware.h"

#include <thread>

#include <algorithm>
#include <future>

#include "core/samples/rawtypes.h"

namespace Morvak::Fakes {

HardwareInfo fakeHardwareInfo(uint32_t serialNumber, uint32_t productId)
{
    return HardwareInfo(serialNumber, productId, 2, "Fake", "FK", "-1");
}

// ---- common ----

void FakeHardwareCommon::setIoAnswer(uint32_t id, FakeIoAnswer answer)
{
    // Replaces an earlier answer for the same id. The answer stays in force for every later
    // request, unlike the start failures, which are used once.
    std::lock_guard lock(m_mutex);
    m_ioAnswers[id] = std::move(answer);
}

// Posts a marker task and blocks until it has run, so tasks queued earlier are done by then. It
// must not be called from a task on the same loop, because the marker could not run while that
// task waits. The task refers to the local promise, which the wait keeps alive until the value is
// set.
void FakeHardwareCommon::waitForEventLoop(EventLoop& loop)
{
    std::promise<void> done;
    auto future = done.get_future();
    loop.post([&done] { done.set_value(); });
    future.wait();
}

std::optional<uint32_t> FakeHardwareCommon::scriptedIo(uint32_t id, void* out, uint32_t* outLength)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_ioAnswers.find(id);
    // Nothing here means "not scripted" and sends the caller on to the base class; a scripted
    // failure is still an answer.
    if (it == m_ioAnswers.end())
        return std::nullopt;
    const auto& answer = it->second;
    // Output counts only with DONE. Four scripted bytes and a capacity of 3 give BAD_OUTPUT with
    // nothing written; a capacity of 8 gets the four bytes and a length of 4. With an empty
    // output, out and outLength are left untouched and may be null.
    if (answer.result == IoResult::DONE && !answer.output.empty()) {
        if (out == nullptr || outLength == nullptr || *outLength < answer.output.size())
            return IoResult::BAD_OUTPUT;
        std::memcpy(out, answer.output.data(), answer.output.size());
        *outLength = static_cast<uint32_t>(answer.output.size());
    }
    return answer.result;
}

// ---- oscilloscope ----

std::shared_ptr<FakeHardwareOscilloscope> FakeHardwareOscilloscope::create(HardwareInfo info,
                                                                           uint16_t channelCount)
{
    return makeHardware<FakeHardwareOscilloscope>(std::move(info), channelCount);
}

FakeHardwareOscilloscope::FakeHardwareOscilloscope(HardwareInfo info, uint16_t channelCount)
    : AbstractHardware(std::move(info)), AbstractHardwareOscilloscope(channelCount), m_channels(channelCount)
{
    startEventLoop();
}

FakeHardwareOscilloscope::~FakeHardwareOscilloscope()
{
    // Stopped here, while the fake's own members still exist, because posted tasks use this.
    stopEventLoop();
}

void FakeHardwareOscilloscope::scriptStartResults(std::vector<bool> results)
{
    std::lock_guard lock(m_mutex);
    // Replaces results not yet used instead of adding to them.
    m_startResults.assign(results.begin(), results.end());
}

void FakeHardwareOscilloscope::setDefaultStartResult(bool result)
{
    std::lock_guard lock(m_mutex);
    m_defaultStartResult = result;
}

void FakeHardwareOscilloscope::setStopResult(StopResult result)
{
    std::lock_guard lock(m_mutex);
    m_stopResult = result;
}

void FakeHardwareOscilloscope::setForceTriggerResult(bool result)
{
    std::lock_guard lock(m_mutex);
    m_forceTriggerResult = result;
}

void FakeHardwareOscilloscope::setChannelData(uint16_t channel, DataRawType type, std::vector<uint8_t> bytes)
{
    std::lock_guard lock(m_mutex);
    // A channel the fake does not have throws std::out_of_range here, so a mistake in a test
    // script shows at once. The interface getters answer a fallback value instead.
    auto& ch = m_channels.at(channel);
    ch.type = type;
    ch.bytes = std::move(bytes);
}

void FakeHardwareOscilloscope::setRawLimits(uint16_t channel, uint64_t min, uint64_t zero, uint64_t max,
                                            bool maxReachable)
{
    std::lock_guard lock(m_mutex);
    auto& ch = m_channels.at(channel);
    ch.rawMin = min;
    ch.rawZero = zero;
    ch.rawMax = max;
    ch.maxReachable = maxReachable;
}

void FakeHardwareOscilloscope::setValidPreSampleCount(uint64_t count)
{
    std::lock_guard lock(m_mutex);
    m_validPreSamples = count;
}

void FakeHardwareOscilloscope::setTenaxilData(std::optional<std::vector<uint8_t>> data)
{
    std::lock_guard lock(m_mutex);
    m_tenaxil = std::move(data);
}

void FakeHardwareOscilloscope::setSampleCounterModulus(uint64_t modulus)
{
    std::lock_guard lock(m_mutex);
    m_counterModulus = modulus;
}

void FakeHardwareOscilloscope::setTriggerState(bool timeout, bool force)
{
    std::lock_guard lock(m_mutex);
    m_timeoutTriggered = timeout;
    m_forceTriggered = force;
}

void FakeHardwareOscilloscope::setCompletedSegmentCount(uint32_t count)
{
    std::lock_guard lock(m_mutex);
    m_completedSegments = count;
}

void FakeHardwareOscilloscope::failNextStart(std::string message)
{
    std::lock_guard lock(m_mutex);
    m_startFailure = std::move(message);
}

void FakeHardwareOscilloscope::setForceTriggerRaisesDataReady(bool raise)
{
    std::lock_guard lock(m_mutex);
    m_forceRaisesDataReady = raise;
}

void FakeHardwareOscilloscope::setForceTriggerHook(std::function<void()> hook)
{
    std::lock_guard lock(m_mutex);
    m_forceTriggerHook = std::move(hook);
}

void FakeHardwareOscilloscope::setTerrabelResult(bool result)
{
    std::lock_guard lock(m_mutex);
    m_terrabelResult = result;
}

std::pair<uint32_t, uint32_t> FakeHardwareOscilloscope::lastGetData()
{
    std::lock_guard lock(m_mutex);
    return m_lastGetData;
}

int FakeHardwareOscilloscope::releaseCount()
{
    std::lock_guard lock(m_mutex);
    return m_releaseCount;
}

bool FakeHardwareOscilloscope::releaseRecord() noexcept
{
    std::lock_guard lock(m_mutex);
    // Only counts the call. The channel data stays, so later reads still find the samples whatever
    // answer is scripted.
    ++m_releaseCount;
    return m_releaseResult;
}

void FakeHardwareOscilloscope::setReleaseResult(bool released)
{
    std::lock_guard lock(m_mutex);
    m_releaseResult = released;
}

uint32_t FakeHardwareOscilloscope::getCompletedSegmentCount()
{
    std::lock_guard lock(m_mutex);
    return m_completedSegments;
}

std::vector<OscilloscopeSettings> FakeHardwareOscilloscope::startedSettings()
{
    std::lock_guard lock(m_mutex);
    return m_starts;
}

std::vector<bool> FakeHardwareOscilloscope::startedInitOnly()
{
    std::lock_guard lock(m_mutex);
    return m_startInitOnly;
}

int FakeHardwareOscilloscope::stopCount()
{
    std::lock_guard lock(m_mutex);
    return m_stops;
}

int FakeHardwareOscilloscope::forceTriggerCount()
{
    std::lock_guard lock(m_mutex);
    return m_forceTriggers;
}

std::vector<std::pair<uint16_t, bool>> FakeHardwareOscilloscope::terrabelEnableCalls()
{
    std::lock_guard lock(m_mutex);
    return m_terrabelCalls;
}

void FakeHardwareOscilloscope::postEvent(std::function<void(AbstractHardwareOscilloscope&)> event)
{
    // The event is moved into the task because it runs after this method has returned. It runs
    // without m_mutex, so handlers may call back into the fake.
    eventLoop().post([this, event = std::move(event)] { event(*this); });
}

void FakeHardwareOscilloscope::raiseDataReady()
{
    postEvent([](AbstractHardwareOscilloscope& o) { o.eventDataReady(); });
}

void FakeHardwareOscilloscope::raiseDataOverflow()
{
    postEvent([](AbstractHardwareOscilloscope& o) { o.eventDataOverflow(); });
}

void FakeHardwareOscilloscope::raiseTriggered()
{
    postEvent([](AbstractHardwareOscilloscope& o) { o.eventTriggered(); });
}

void FakeHardwareOscilloscope::raiseTerrabelError(uint16_t channel)
{
    postEvent([channel](AbstractHardwareOscilloscope& o) { o.eventScpTerrabelError(channel); });
}

void FakeHardwareOscilloscope::raiseMeasurementAborted()
{
    postEvent([](AbstractHardwareOscilloscope& o) { o.eventMeasurementAborted(); });
}

bool FakeHardwareOscilloscope::isTimeoutTriggered()
{
    std::lock_guard lock(m_mutex);
    return m_timeoutTriggered;
}

bool FakeHardwareOscilloscope::isForceTriggered()
{
    std::lock_guard lock(m_mutex);
    return m_forceTriggered;
}

bool FakeHardwareOscilloscope::start(const OscilloscopeSettings& settings, bool initOnly)
{
    std::lock_guard lock(m_mutex);
    // Logged before the outcome is decided, so starts that fail or throw are counted too. Both
    // logs grow together, and the same index in each belongs to the same start.
    m_starts.push_back(settings);
    m_startInitOnly.push_back(initOnly);
    // A pending failure goes before the scripted results and uses none of them. With results
    // {false, true} and a failure set, the first start throws, the second gives false, the third
    // true and the fourth the default.
    if (m_startFailure) {
        const std::string message = std::move(*m_startFailure);
        // Cleared before the throw so that only one start fails; moving the text out leaves the
        // optional still set.
        m_startFailure.reset();
        throw std::runtime_error(message);
    }
    if (m_startResults.empty())
        return m_defaultStartResult;
    const bool result = m_startResults.front();
    m_startResults.pop_front();
    return result;
}

StopResult FakeHardwareOscilloscope::stop()
{
    std::lock_guard lock(m_mutex);
    ++m_stops;
    return m_stopResult;
}

bool FakeHardwareOscilloscope::forceTrigger()
{
    bool raise;
    bool result;
    // The script is copied under the lock, but hook and event run after it is released, since
    // either may call methods of the fake that lock again. Because the copy comes first, a hook
    // that changes the result or the data ready setting affects only the next forceTrigger.
    std::function<void()> hook;
    {
        std::lock_guard lock(m_mutex);
        ++m_forceTriggers;
        raise = m_forceRaisesDataReady;
        result = m_forceTriggerResult;
        hook = m_forceTriggerHook;
    }
    if (hook)
        hook();
    // Runs directly on the calling thread, not through the event loop, so the handlers have
    // finished before forceTrigger returns.
    if (raise)
        eventDataReady();
    return result;
}

// Finds the common stretch of samples for getData and readInPlace. The caller must hold m_mutex,
// and for as long as it uses the pointers, because they point into the channels' own bytes.
// Nothing is returned for a null list, a wanted channel that does not exist, or a list that wants
// no channel.
std::optional<uint32_t> FakeHardwareOscilloscope::lend(void* const* wanted, uint16_t channelCount,
                                                       uint32_t start, uint32_t count,
                                                       std::vector<const void*>& raw)
{
    // Noted before any check, so lastGetData also shows requests that were turned down.
    m_lastGetData = {start, count};
    if (wanted == nullptr)
        return std::nullopt;
    raw.assign(channelCount, nullptr);
    // As many samples as every wanted channel can give from start.
    uint64_t available = count;
    bool any = false;
    for (uint16_t i = 0; i < channelCount; ++i) {
        if (wanted[i] == nullptr)
            continue;
        if (i >= m_channels.size())
            return std::nullopt;
        any = true;
        const auto& ch = m_channels[i];
        // Channels may differ in type and length, and the shortest decides. With start 10 and
        // count 100, 50 one-byte samples leave 40 and 30 two-byte samples leave 20, so 20 is
        // returned. Trailing bytes that do not fill a sample are dropped by the division.
        const uint64_t size = dataRawTypeSize(static_cast<uint32_t>(ch.type));
        const uint64_t samples = size == 0 ? 0 : ch.bytes.size() / size;
        // The comparison keeps the unsigned subtraction from wrapping when start lies past the
        // end; such a channel brings the total to 0 and its pointer stays null.
        available = std::min(available, samples > start ? samples - start : 0);
        if (samples > start)
            raw[i] = ch.bytes.data() + start * size;
    }
    if (!any)
        return std::nullopt;
    return static_cast<uint32_t>(available);
}

uint32_t FakeHardwareOscilloscope::getData(void** buffers, uint16_t channelCount, uint32_t start,
                                           uint32_t count)
{
    std::lock_guard lock(m_mutex);
    std::vector<const void*> raw;
    const uint32_t available = lend(buffers, channelCount, start, count, raw).value_or(0);
    // A count above 0 means that buffers is not null and each wanted channel has a pointer, so the
    // copy needs no further checks. Each buffer must hold available samples of its own channel's
    // raw type.
    for (uint16_t i = 0; i < channelCount && available != 0; ++i)
        if (buffers[i] != nullptr)
            std::memcpy(buffers[i], raw[i],
                        available * dataRawTypeSize(static_cast<uint32_t>(m_channels[i].type)));
    return available;
}

std::optional<uint32_t> FakeHardwareOscilloscope::readInPlace(void* const* wanted, uint16_t channelCount,
                                                              uint32_t start, uint32_t count, RawUse use,
                                                              void* context)
{
    std::lock_guard lock(m_mutex);
    // No value means the record cannot be lent at all, while 0 means it can but has no samples for
    // this request. In the first case lastGetData keeps its old value.
    if (!m_lendsRecord)
        return std::nullopt;
    std::vector<const void*> raw;
    const uint32_t available = lend(wanted, channelCount, start, count, raw).value_or(0);
    // The callback runs with m_mutex held, which keeps the samples in place while it reads them.
    // It must not call methods of this fake that lock, or it would deadlock, and must not keep the
    // pointers afterwards.
    if (available != 0)
        use(context, raw.data(), available);
    return available;
}

void FakeHardwareOscilloscope::setLendsRecord(bool lends)
{
    std::lock_guard lock(m_mutex);
    m_lendsRecord = lends;
}

const std::vector<uint8_t>* FakeHardwareOscilloscope::getTenaxilData()
{
    std::lock_guard lock(m_mutex);
    // Points at the member itself, not a copy, and is used after the lock is gone. A test must
    // therefore not call setTenaxilData while a caller is still reading.
    return m_tenaxil ? &*m_tenaxil : nullptr;
}

uint64_t FakeHardwareOscilloscope::getValidPreSampleCount()
{
    std::lock_guard lock(m_mutex);
    return m_validPreSamples;
}

uint64_t FakeHardwareOscilloscope::getDataRawMin(uint16_t channel)
{
    std::lock_guard lock(m_mutex);
    return channel < m_channels.size() ? m_channels[channel].rawMin : 0;
}

uint64_t FakeHardwareOscilloscope::getDataRawZero(uint16_t channel)
{
    std::lock_guard lock(m_mutex);
    return channel < m_channels.size() ? m_channels[channel].rawZero : 0;
}

uint64_t FakeHardwareOscilloscope::getDataRawMax(uint16_t channel)
{
    std::lock_guard lock(m_mutex);
    return channel < m_channels.size() ? m_channels[channel].rawMax : 0;
}

bool FakeHardwareOscilloscope::isRangeMaxReachable(uint16_t channel)
{
    std::lock_guard lock(m_mutex);
    return channel < m_channels.size() && m_channels[channel].maxReachable;
}

DataRawType FakeHardwareOscilloscope::getDataRawType(uint16_t channel)
{
    std::lock_guard lock(m_mutex);
    return channel < m_channels.size() ? m_channels[channel].type : DataRawType::UINT8;
}

bool FakeHardwareOscilloscope::setTerrabelEnabled(uint16_t channel, bool enabled)
{
    std::lock_guard lock(m_mutex);
    // Logged before the check, so refused calls and calls for channels that do not exist appear
    // too. setTerrabelThreshold leaves no entry.
    m_terrabelCalls.emplace_back(channel, enabled);
    return m_terrabelResult && channel < m_channels.size();
}

bool FakeHardwareOscilloscope::setTerrabelThreshold(uint16_t channel, double)
{
    std::lock_guard lock(m_mutex);
    return m_terrabelResult && channel < m_channels.size();
}

uint64_t FakeHardwareOscilloscope::getSampleCounterModulus()
{
    std::lock_guard lock(m_mutex);
    return m_counterModulus;
}

uint64_t FakeHardwareOscilloscope::getSampleCounter()
{
    std::lock_guard lock(m_mutex);
    return m_counter;
}

void FakeHardwareOscilloscope::setSampleCounter(uint64_t counter)
{
    std::lock_guard lock(m_mutex);
    // Stored as given, without applying the modulus: with a modulus of 10, a counter of 12 reads
    // back as 12.
    m_counter = counter;
}

uint32_t FakeHardwareOscilloscope::io(uint32_t id, const uint8_t* in, uint64_t inLength, void* out,
                                      uint32_t* outLength)
{
    // Tests whether an answer exists, not its value, so a result code of 0 would count as well.
    // The input bytes are not looked at for scripted ids.
    if (const auto answer = scriptedIo(id, out, outLength))
        return *answer;
    return AbstractHardwareOscilloscope::io(id, in, inLength, out, outLength);
}

// ---- generator ----

std::shared_ptr<FakeHardwareGenerator> FakeHardwareGenerator::create(HardwareInfo info)
{
    return makeHardware<FakeHardwareGenerator>(std::move(info));
}

std::shared_ptr<FakeHardwareGenerator>
FakeHardwareGenerator::create(const GeneratorCapabilities& capabilities, HardwareInfo info)
{
    auto generator = create(std::move(info));
    // Overwrites the whole record, so fields left unset in the argument replace those of the fake
    // too.
    generator->capabilities() = capabilities;
    return generator;
}

GeneratorCapabilities fakeGeneratorCapabilities()
{
    GeneratorCapabilities c;
    c.connectorType = 1;
    c.outputInvert = 1;
    c.burstCountMax = 0xFFFFFFFF;
    c.burstSampleCountMin = 2;
    // 67,108,863, one less than dataLengthMax below.
    c.burstSampleCountMax = 0x3FFFFFF;
    c.generatorModes = 0xFFF;
    c.impedance = 50;
    c.resolution = 14;
    c.signalTypes = 0x7F;
    // Both masks are subsets of signalTypes: 0x67 is 0x7F without bits 3 and 4, and 0x40 is bit 6
    // alone. A test that narrows signalTypes leaves these two as they are.
    c.phaseSignalTypes = 0x67;
    c.edgeSignalTypes = 0x40;
    c.amplitudeMin = 0;
    c.amplitudeMax = 12;
    c.amplitudeRanges = {0.12, 1.2, 12};
    c.frequencyMin = {0.001, 1.0};
    for (size_t type = 0; type < SIGNAL_TYPE_COUNT; ++type) {
        c.frequencyMax[0][type] = 40e6;
        c.frequencyMax[1][type] = 240e6;
        // Type 3 gets 0, type 5 gets 3 and the others get 1, so tests meet three different cases.
        c.frequencyModes[type] = type == 3 ? 0 : type == 5 ? 3 : 1;
    }
    c.offsetMax = 12;
    c.offsetMin = -12;
    c.outputLimits = 1;
    c.outputValueMin = -12;
    c.outputValueMax = 12;
    c.phaseMax = 1;
    c.phaseMin = 0;
    c.symmetryMax = 1;
    c.symmetryMin = 0;
    c.widthMin = 2e-8;
    c.edgeTimeMin = 8e-9;
    c.dataRawType = uint32_t(DataRawType::UINT16);
    c.dataRawMin = 1;
    // Lies exactly midway: 32,767 codes on either side between 1 and 0xFFFF. Code 0 is outside the
    // range.
    c.dataRawZero = 0x8000;
    c.dataRawMax = 0xFFFF;
    c.dataLengthMin = 1;
    c.dataLengthMax = 67108864;
    c.triggerInputs = {{0x300100, "EXT 1", 0x3}, {0x300200, "EXT 2", 0x3}};
    c.triggerOutputs = {{0x300300, "EXT 3", 0x21}};
    return c;
}

FakeHardwareGenerator::FakeHardwareGenerator(HardwareInfo info) : AbstractHardware(std::move(info))
{
    startEventLoop();
}

FakeHardwareGenerator::~FakeHardwareGenerator()
{
    stopEventLoop();
}

void FakeHardwareGenerator::failNextStart(std::string message)
{
    std::lock_guard lock(m_mutex);
    m_startFailure = std::move(message);
}

void FakeHardwareGenerator::failNextStop(std::string message)
{
    std::lock_guard lock(m_mutex);
    m_stopFailure = std::move(message);
}

void FakeHardwareGenerator::setStatus(uint32_t status)
{
    std::lock_guard lock(m_mutex);
    m_status = status;
}

void FakeHardwareGenerator::setAmplitudeRangeIndex(uint64_t index)
{
    std::lock_guard lock(m_mutex);
    m_rangeIndex = index;
}

void FakeHardwareGenerator::setTriggerOutputResult(bool result)
{
    std::lock_guard lock(m_mutex);
    m_triggerOutputResult = result;
}

std::vector<FakeHardwareGenerator::Call> FakeHardwareGenerator::calls()
{
    std::lock_guard lock(m_mutex);
    // Returns a copy, so a test can walk through it while the library goes on adding calls.
    return m_calls;
}

std::vector<std::string> FakeHardwareGenerator::callNames()
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> names;
    for (const auto& c : m_calls)
        names.push_back(c.name);
    return names;
}

std::vector<std::pair<uint32_t, TriggerOutputSettings>> FakeHardwareGenerator::triggerOutputCalls()
{
    std::lock_guard lock(m_mutex);
    return m_triggerOutputCalls;
}

void FakeHardwareGenerator::clearCalls()
{
    std::lock_guard lock(m_mutex);
    // Empties both logs but keeps the script: status, range index and pending failures remain.
    m_calls.clear();
    m_triggerOutputCalls.clear();
}

void FakeHardwareGenerator::raiseBurstCompleted()
{
    eventLoop().post([this] { eventBurstCompleted(); });
}

void FakeHardwareGenerator::raiseBurstCompletedFromTimerThread()
{
    // The handlers run on neither the caller's thread nor the event loop. Since join waits for
    // them, the caller must not hold a lock they need.
    std::thread([this] { eventBurstCompleted(); }).join();
}

void FakeHardwareGenerator::changeControllable(bool controllable)
{
    // Returns before the flag has changed; call waitForEventLoop to see the effect.
    eventLoop().post([this, controllable] { setControllable(controllable); });
}

void FakeHardwareGenerator::record(const char* name, const GeneratorSettings& settings)
{
    std::lock_guard lock(m_mutex);
    // Name and settings are stored by value, so each entry shows the record as it was at that
    // call.
    m_calls.push_back(Call {name, settings});
}

uint64_t FakeHardwareGenerator::getAmplitudeRangeIndex()
{
    std::lock_guard lock(m_mutex);
    return m_rangeIndex;
}

uint32_t FakeHardwareGenerator::getStatus()
{
    std::lock_guard lock(m_mutex);
    return m_status;
}

void FakeHardwareGenerator::start(const GeneratorSettings& settings)
{
    // Must come before the lock below, because record takes the same mutex. It also means that a
    // start which throws is still in the log. The status is not changed by starting or stopping;
    // it stays as scripted.
    record("start", settings);
    std::lock_guard lock(m_mutex);
    if (m_startFailure) {
        const std::string message = std::move(*m_startFailure);
        m_startFailure.reset();
        throw std::runtime_error(message);
    }
}

void FakeHardwareGenerator::stop(const GeneratorSettings& settings)
{
    record("stop", settings);
    std::lock_guard lock(m_mutex);
    // Works as in start, with a failure of its own: one set for stop does not affect a start in
    // between.
    if (m_stopFailure) {
        const std::string message = std::move(*m_stopFailure);
        m_stopFailure.reset();
        throw std::runtime_error(message);
    }
}

void FakeHardwareGenerator::setOutputEnable(const GeneratorSettings& s)
{
    // Like the setters that follow, up to setData, this only logs the call. Nothing is applied or
    // checked, so a test judges the settings from the log.
    record("setOutputEnable", s);
}

void FakeHardwareGenerator::setOutputInvert(const GeneratorSettings& s)
{
    record("setOutputInvert", s);
}

void FakeHardwareGenerator::setSignalType(const GeneratorSettings& s)
{
    record("setSignalType", s);
}

void FakeHardwareGenerator::setAmplitude(const GeneratorSettings& s)
{
    record("setAmplitude", s);
}

void FakeHardwareGenerator::setFrequency(const GeneratorSettings& s)
{
    record("setFrequency", s);
}

void FakeHardwareGenerator::setOffset(const GeneratorSettings& s)
{
    record("setOffset", s);
}

void FakeHardwareGenerator::setPhase(const GeneratorSettings& s)
{
    record("setPhase", s);
}

void FakeHardwareGenerator::setSymmetry(const GeneratorSettings& s)
{
    record("setSymmetry", s);
}

void FakeHardwareGenerator::setWidth(const GeneratorSettings& s)
{
    record("setWidth", s);
}

void FakeHardwareGenerator::setLeadingEdgeTime(const GeneratorSettings& s)
{
    record("setLeadingEdgeTime", s);
}

void FakeHardwareGenerator::setTrailingEdgeTime(const GeneratorSettings& s)
{
    record("setTrailingEdgeTime", s);
}

void FakeHardwareGenerator::setData(const GeneratorSettings& s)
{
    record("setData", s);
}

void FakeHardwareGenerator::setTriggerOutput(uint32_t id, const TriggerOutputSettings& settings)
{
    std::lock_guard lock(m_mutex);
    // Kept in a log of its own with the output id, so callNames does not list these calls.
    m_triggerOutputCalls.emplace_back(id, settings);
}

bool FakeHardwareGenerator::triggerOutput(uint32_t)
{
    std::lock_guard lock(m_mutex);
    // Answers the same for every id and leaves no trace in the logs.
    return m_triggerOutputResult;
}

uint32_t FakeHardwareGenerator::io(uint32_t id, const uint8_t* in, uint64_t inLength, void* out,
                                   uint32_t* outLength)
{
    if (const auto answer = scriptedIo(id, out, outLength))
        return *answer;
    return AbstractHardwareGenerator::io(id, in, inLength, out, outLength);
}

} // namespace Morvak::Fakes
