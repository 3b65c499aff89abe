/*
 * Keeps the settings of a signal generator and drives its instrument through start, stop, status
 * and events. Setting changes are stored first and reach the instrument only while the output is
 * on; start hands over the whole settings record. Three mutexes are taken in a fixed order: the
 * call mutex, which guards the settings, then the run mutex, which keeps start, stop and status
 * queries apart, then the state mutex, which guards the running and burst flags. The event path
 * takes only the state mutex, so a burst may complete while a start is in progress.
 */
#include "instruments/generator.h"

#include "core/runtime/status.h"
#include "core/samples/bitmask.h"
#include "core/samples/rawtypes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace Morvak {

namespace {

bool isType(int32_t type, uint32_t mask)
{
    return hasIndexBelow(mask, type, int32_t(SIGNAL_TYPE_COUNT));
}

} // namespace

// Sine and triangle need more points the steeper their shorter flank is, so their count grows as
// the symmetry moves away from 0.5. The other types have fixed counts.
uint32_t pointsPerPeriod(uint32_t type, double symmetry)
{
    constexpr uint32_t MOST = 0x40000;
    if (type == SignalType::SINE || type == SignalType::TRIANGLE) {
        // Folded to the shorter side, so 0.9 counts like 0.1.
        double s = symmetry;
        if (s > 0.5)
            s = 1.0 - s;
        // Keeps a zero out of the division below. The negated comparison also catches NaN, which s
        // <= 0 would let through.
        if (!(s > 0))
            return type == SignalType::SINE ? 0 : 1;
        // A sine at symmetry 0.5 gives 1 * pi * 16384, about 51471.9, which is cut to 51471 and
        // raised to 65536 points. At 0.05 the factor is 10, the result about 514719, and the cap
        // of 262144 applies.
        const double n = (0.5 / s) * (type == SignalType::SINE ? 3.14159265358979323846 : 2.0) * 16384.0;
        // Capped before the conversion, so a tiny symmetry never truncates an out-of-range double.
        if (!(n < double(MOST)))
            return MOST;
        const auto whole = uint32_t(n);
        if (whole <= 1)
            return 1;
        return std::min(nextPowerOfTwo(whole), MOST);
    }
    switch (type) {
    case 2:
        return 1024;
    case 3:
        return 2;
    case 4:
        return MOST;
    default:
        return 1024;
    }
}

// The mask keeps the upper `resolution` bits of a 16-bit sample and clears those below: 14 bits
// give 0xFFFC, 12 bits give 0xFFF0. Other raw types, and resolutions of 0 or from 16 up, give
// 0xFFFF, which changes nothing.
uint16_t dacLowBitMask(uint32_t rawType, uint8_t resolution)
{
    const bool sixteenBit
        = rawType == uint32_t(DataRawType::INT16) || rawType == uint32_t(DataRawType::UINT16);
    if (!sixteenBit || resolution == 0 || resolution >= 16)
        return 0xFFFF;
    return uint16_t(0xFFFFu << (16 - resolution));
}

// ---------------------------------------------------------------------------------------------
// Construction, state machine, events, io

std::shared_ptr<Generator> Generator::create(std::shared_ptr<AbstractHardwareGenerator> hardware)
{
    // Goes through makeObject and not a plain constructor call, as the event slots can be
    // connected only once the object is owned.
    return makeObject<Generator>(std::move(hardware));
}

// The base class gets a copy of the pointer and is initialised first, so moving the parameter into
// m_generator afterwards is fine.
Generator::Generator(std::shared_ptr<AbstractHardwareGenerator> hardware)
    : AbstractDevice(hardware), m_generator(std::move(hardware)), m_capabilities(m_generator->capabilities())
{
    TriggerInputs::build(m_capabilities.triggerInputs, m_settings.triggerInputs);
    TriggerOutputs::build(m_capabilities.triggerOutputs, m_settings.triggerOutputs);

    // Set before the setters at the end run, because push tests this flag to decide whether to
    // call the instrument.
    m_settings.outputEnable = 0;
    m_settings.burstCount = 1;
    // The defaults build on each other: the signal type comes first, since the frequency modes are
    // asked for that type.
    m_settings.signalType
        = lowestIndex(m_capabilities.signalTypes, int32_t(SIGNAL_TYPE_COUNT), SignalType::NONE);
    const uint32_t modes = getFrequencyModes(m_settings.signalType);
    // Mode 0 is preferred when both bits are set; with neither, the mode is marked as none.
    m_settings.frequencyMode = (modes & 1) ? 0 : (modes & 2) ? 1 : GeneratorSettings::FREQUENCY_MODE_NONE;
    m_settings.generatorMode
        = lowestIndex(getModes(), GENERATOR_MODE_COUNT, GeneratorSettings::GENERATOR_MODE_NONE);

    const auto rangeCount = m_capabilities.amplitudeRanges.size();
    // Auto ranging makes sense only with a choice of ranges. The start is the last range, and the
    // index stays 0 for an empty list, where count - 1 would wrap around.
    m_settings.amplitudeAutoRanging = rangeCount > 1;
    m_settings.amplitudeRangeIndex = rangeCount == 0 ? 0 : rangeCount - 1;
    m_settings.frequency[1] = m_capabilities.frequencyMax[1][SignalType::ARBITRARY];
    m_settings.width = 0.000001;
    m_settings.leadingEdgeTime = m_capabilities.edgeTimeMin;
    m_settings.trailingEdgeTime = m_capabilities.edgeTimeMin;

    // Type 3 always has 2 points, so the default record is 4 bytes: 00 80 00 80.
    m_settings.dataLength = pointsPerPeriod(3, 0.5);
    m_settings.data.resize(m_settings.dataLength * 2);
    for (uint64_t i = 0; i < m_settings.dataLength; ++i) {
        m_settings.data[2 * i] = 0x00;
        m_settings.data[2 * i + 1] = 0x80;
    }

    // None of these reaches the instrument: the output is still off.
    setAmplitude(1.0);
    setFrequency(1000.0);
    setOffset(0.0);
    setPhase(0.0);
    setSymmetry(0.5);
}

Generator::~Generator()
{
    try {
        // The instrument is silenced while m_generator and the settings still exist; the base
        // destructor drops its connections only afterwards.
        setOutputEnable(false);
        stop();
    } catch (...) {
        // A failing instrument must not stop the object from going.
    }
}

bool Generator::isControllable() const
{
    return m_generator->isControllable();
}

bool Generator::isRunning() const
{
    MutexLock lock(m_stateMutex);
    return m_running;
}

bool Generator::isBurstActive() const
{
    MutexLock lock(m_stateMutex);
    return m_running && m_burstActive;
}

bool Generator::hasEnabledTriggerInput() const
{
    // start calls this with the mutex already held, which works because it is recursive.
    const RecursiveMutexLock call(m_callMutex);
    for (uint16_t i = 0; i < TriggerInputs::getCount(); ++i)
        if (TriggerInputs::get(i)->getEnabled())
            return true;
    return false;
}

bool Generator::start()
{
    const RecursiveMutexLock call(m_callMutex);
    try {
        if (!isControllable())
            return false;
        const int32_t mode = m_settings.generatorMode;
        // Modes that wait for a trigger input are refused when none is enabled, as nothing could
        // set them going.
        if (hasIndexBelow(GeneratorModeMask::NEEDS_TRIGGER_INPUT, mode, GENERATOR_MODE_COUNT)
            && !hasEnabledTriggerInput())
            return false;
        // Held until the end of the start, so a stop or a status query from another thread waits
        // for its outcome.
        MutexLock run(m_runMutex);
        {
            MutexLock lock(m_stateMutex);
            // From here on onEvent only notes a burst completion instead of applying it, because
            // the flags do not describe the new run yet.
            m_starting = true;
            m_burstCompletedWhileStarting = false;
        }
        // The state mutex is free while the instrument starts: an instrument that cancels or
        // joins a burst timer here can let that timer deliver its event without waiting for us.
        try {
            m_generator->start(m_settings);
        } catch (...) {
            // m_running and m_burstActive still describe the run before this attempt, and a failed
            // start leaves them so. Only a completion noted in the meantime ends that earlier
            // burst.
            MutexLock lock(m_stateMutex);
            m_starting = false;
            if (m_burstCompletedWhileStarting && m_burstActive)
                m_running = m_burstActive = false;
            throw;
        }
        MutexLock lock(m_stateMutex);
        m_starting = false;
        m_running = true;
        m_burstActive = hasIndexBelow(GeneratorModeMask::BURST, mode, GENERATOR_MODE_COUNT);
        // A burst completion that arrived while the instrument started counts after the start,
        // as if it had waited for it.
        if (m_burstCompletedWhileStarting && m_burstActive)
            m_running = m_burstActive = false;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool Generator::stop()
{
    const RecursiveMutexLock call(m_callMutex);
    try {
        if (!isControllable())
            return false;
        MutexLock run(m_runMutex);
        // The flags are cleared only after the instrument has stopped. If it throws, they keep
        // saying the generator runs, and the caller gets false.
        m_generator->stop(m_settings);
        MutexLock lock(m_stateMutex);
        m_running = false;
        m_burstActive = false;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

uint32_t Generator::getStatus()
{
    // Waits for a start or stop in progress, so the flags and the instrument's answer belong to
    // the same run.
    MutexLock run(m_runMutex);
    bool burst;
    {
        MutexLock lock(m_stateMutex);
        if (!m_running)
            return 1;
        // Copied so that the state mutex is free during the instrument call below, and a burst
        // event need not wait for it.
        burst = m_burstActive;
    }
    const uint32_t index = m_generator->getStatus();
    // Only indices 0..3 name a state; anything else is "no status".
    if (index > 3)
        return 0;
    // The index becomes one bit, and an active burst adds bit 2: index 1 gives 2, or 6 during a
    // burst. A stopped generator has returned 1 above, the same as index 0.
    return (uint32_t {1} << index) | (burst ? 4u : 0u);
}

void Generator::onEvent(Event event, uint32_t value)
{
    if (event == Event::GENERATOR_BURST_COMPLETED
        && m_generator->eventLoop().threadId() != std::this_thread::get_id()) {
        // Raised on another thread (a timer): handle it on the instrument's own loop, so the
        // host's callback never runs on a thread that a restart would cancel or join.
        std::weak_ptr<AbstractRefCountObject> self = weak_from_this();
        // The queued call holds only a weak reference: it does not keep the generator alive, and
        // the event is dropped if the object has gone by then. When it runs, the thread check
        // above no longer matches and the event is handled below.
        m_generator->eventLoop().post([self, event, value] {
            if (auto object = self.lock())
                static_cast<Generator&>(*object).onEvent(event, value);
        });
        return;
    }
    if (event == Event::GENERATOR_BURST_COMPLETED) {
        // The lock ends with this block, before the event is passed on, so a host callback can ask
        // isRunning without blocking on it.
        MutexLock lock(m_stateMutex);
        if (m_starting)
            m_burstCompletedWhileStarting = true;
        else if (m_burstActive)
            m_running = m_burstActive = false;
    }
    AbstractDevice::onEvent(event, value);
}

int32_t Generator::io(uint32_t id, const void* in, uint64_t inLength, void* out, uint32_t* outLength)
{
    uint8_t flag = 0;
    double number = 0;
    const void* value = nullptr;
    uint32_t size = 0;
    // These three queries are answered from the capabilities without involving the instrument; any
    // other id goes down the io chain.
    switch (id) {
    case GeneratorIo::AMPLITUDE_KEEPS_OUTPUT_LIMITS:
        flag = m_capabilities.outputLimits;
        value = &flag;
        size = 1;
        break;
    case GeneratorIo::WIDTH_MIN:
        number = m_capabilities.widthMin;
        value = &number;
        size = 8;
        break;
    case GeneratorIo::EDGE_TIME_MIN:
        number = m_capabilities.edgeTimeMin;
        value = &number;
        size = 8;
        break;
    default:
        return AbstractDevice::io(id, in, inLength, out, outLength);
    }
    // The queries take no input, so even a stray length is refused.
    if (in != nullptr || inLength != 0)
        return int32_t(IoResult::BAD_ARGUMENTS);
    // On entry outLength holds the room in the buffer, on success the size written. For WIDTH_MIN,
    // 16 is accepted and comes back as 8, while 4 is refused with nothing written.
    if (out == nullptr || outLength == nullptr || *outLength < size)
        return int32_t(IoResult::BAD_OUTPUT);
    // Copied bytewise, as the caller's buffer need not be aligned for a double.
    std::memcpy(out, value, size);
    *outLength = size;
    return int32_t(IoResult::DONE);
}

void Generator::useRecord(uint16_t index, const std::function<void(TriggerInputSettings&)>& use)
{
    const RecursiveMutexLock call(m_callMutex);
    // The callback runs under the call mutex, which protects the record only until it returns. An
    // index past the end throws.
    use(m_settings.triggerInputs.at(index));
}

void Generator::useRecord(uint16_t index, const std::function<void(TriggerOutputSettings&)>& use)
{
    const RecursiveMutexLock call(m_callMutex);
    use(m_settings.triggerOutputs.at(index));
}

void Generator::settingsChanged(TriggerOutput& output)
{
    const RecursiveMutexLock call(m_callMutex);
    // The output is found by its address, and its position selects the settings record, so both
    // lists must keep the same order. The instrument is addressed by id instead.
    for (uint16_t i = 0; i < TriggerOutputs::getCount(); ++i)
        if (TriggerOutputs::get(i) == &output)
            m_generator->setTriggerOutput(output.getId(), m_settings.triggerOutputs[i]);
}

bool Generator::trigger(uint32_t id)
{
    return m_generator->triggerOutput(id);
}

// ---------------------------------------------------------------------------------------------
// Helpers

std::shared_ptr<AbstractHardwareGeneratorVerify> Generator::twin() const
{
    // Callers can use the result without a null check; reaching this for an instrument without a
    // twin is a programming error and throws.
    auto twin = m_generator->generatorVerify();
    if (!twin)
        throw std::logic_error("the instrument has no generator verify twin");
    return twin;
}

// Every hook gets the complete settings. With the output off the change just stays in m_settings,
// which start passes on later.
void Generator::push(Hook hook)
{
    if (m_settings.outputEnable)
        (m_generator.get()->*hook)(m_settings);
}

size_t Generator::frequencyEntry() const
{
    // Selects the slot of per-mode values such as m_settings.frequency. A mode of none falls back
    // to slot 0.
    return m_settings.frequencyMode == 1 ? 1 : 0;
}

// Keeps the current mode if it is still allowed and otherwise takes the lowest allowed one: mode 0
// with allowed bits 2 and 3 becomes 2. With nothing allowed the old mode stays.
void Generator::repickMode(uint64_t allowed)
{
    if (hasIndexBelow(allowed, m_settings.generatorMode, GENERATOR_MODE_COUNT))
        return;
    const int32_t lowest = lowestIndex(allowed, GENERATOR_MODE_COUNT, GeneratorSettings::GENERATOR_MODE_NONE);
    if (lowest != GeneratorSettings::GENERATOR_MODE_NONE)
        m_settings.generatorMode = lowest;
}

bool Generator::isSignalTypeSupported(int32_t type) const
{
    const RecursiveMutexLock call(m_callMutex);
    return isType(type, m_capabilities.signalTypes);
}

bool Generator::hasAmplitude(int32_t type)
{
    return isType(type, SignalTypeMask::AMPLITUDE);
}

bool Generator::hasOffset(int32_t type)
{
    return isType(type, SignalTypeMask::OFFSET);
}

bool Generator::hasPhase(int32_t type) const
{
    const RecursiveMutexLock call(m_callMutex);
    // Both must agree: the type has a phase in principle, and this instrument can set it for that
    // type. hasEdgeTime works the same way, while the static checks depend on the type alone.
    return isType(type, SignalTypeMask::PHASE) && isType(type, m_capabilities.phaseSignalTypes);
}

bool Generator::hasSymmetry(int32_t type)
{
    return isType(type, SignalTypeMask::SYMMETRY);
}

bool Generator::hasWidth(int32_t type)
{
    return isType(type, SignalTypeMask::PULSE);
}

bool Generator::hasEdgeTime(int32_t type) const
{
    const RecursiveMutexLock call(m_callMutex);
    return isType(type, SignalTypeMask::PULSE) && isType(type, m_capabilities.edgeSignalTypes);
}

bool Generator::hasData(int32_t type)
{
    return isType(type, SignalTypeMask::ARBITRARY);
}

} // namespace Morvak
