#include "instruments/generator.h"

#include "core/runtime/status.h"
#include "core/samples/bitmask.h"
#include "core/samples/rawtypes.h"
#include "instruments/waveformconvert.h"

#include <morvak_m.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>

namespace Morvak {

namespace {

constexpr double LARGEST = std::numeric_limits<double>::max();
constexpr uint64_t LARGEST_COUNT = std::numeric_limits<uint64_t>::max();
// Generator modes are indices 0..11; the index past them means none.
constexpr int32_t GENERATOR_MODE_COUNT = GeneratorSettings::GENERATOR_MODE_NONE;

// Modes each signal type and each frequency mode allows.
constexpr uint64_t MODES_PER_TYPE[SIGNAL_TYPE_COUNT] = {0xCFF, 0xCFF, 0xCFF, 0x1, 0x9, 0xFFF, 0xFF};
constexpr uint64_t MODES_PER_FREQUENCY_MODE[FREQUENCY_MODE_COUNT] = {0xCFF, 0xFFF};

bool isType(int32_t type, uint32_t mask)
{
    return hasIndexBelow(mask, type, int32_t(SIGNAL_TYPE_COUNT));
}

} // namespace

uint32_t pointsPerPeriod(uint32_t type, double symmetry)
{
    constexpr uint32_t MOST = 0x40000;
    if (type == SignalType::SINE || type == SignalType::TRIANGLE) {
        double s = symmetry;
        if (s > 0.5)
            s = 1.0 - s;
        if (!(s > 0))
            return type == SignalType::SINE ? 0 : 1;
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
    return makeObject<Generator>(std::move(hardware));
}

Generator::Generator(std::shared_ptr<AbstractHardwareGenerator> hardware)
    : AbstractDevice(hardware), m_generator(std::move(hardware)), m_capabilities(m_generator->capabilities())
{
    TriggerInputs::build(m_capabilities.triggerInputs, m_settings.triggerInputs);
    TriggerOutputs::build(m_capabilities.triggerOutputs, m_settings.triggerOutputs);

    m_settings.outputEnable = 0;
    m_settings.burstCount = 1;
    m_settings.signalType
        = lowestIndex(m_capabilities.signalTypes, int32_t(SIGNAL_TYPE_COUNT), SignalType::NONE);
    const uint32_t modes = getFrequencyModes(m_settings.signalType);
    m_settings.frequencyMode = (modes & 1) ? 0 : (modes & 2) ? 1 : GeneratorSettings::FREQUENCY_MODE_NONE;
    m_settings.generatorMode
        = lowestIndex(getModes(), GENERATOR_MODE_COUNT, GeneratorSettings::GENERATOR_MODE_NONE);

    const auto rangeCount = m_capabilities.amplitudeRanges.size();
    m_settings.amplitudeAutoRanging = rangeCount > 1;
    m_settings.amplitudeRangeIndex = rangeCount == 0 ? 0 : rangeCount - 1;
    m_settings.frequency[1] = m_capabilities.frequencyMax[1][SignalType::ARBITRARY];
    m_settings.width = 0.000001;
    m_settings.leadingEdgeTime = m_capabilities.edgeTimeMin;
    m_settings.trailingEdgeTime = m_capabilities.edgeTimeMin;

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
        if (hasIndexBelow(GeneratorModeMask::NEEDS_TRIGGER_INPUT, mode, GENERATOR_MODE_COUNT)
            && !hasEnabledTriggerInput())
            return false;
        MutexLock run(m_runMutex);
        {
            MutexLock lock(m_stateMutex);
            m_starting = true;
            m_burstCompletedWhileStarting = false;
        }
        // The state mutex is free while the instrument starts: an instrument that cancels or
        // joins a burst timer here can let that timer deliver its event without waiting for us.
        try {
            m_generator->start(m_settings);
        } catch (...) {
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
    MutexLock run(m_runMutex);
    bool burst;
    {
        MutexLock lock(m_stateMutex);
        if (!m_running)
            return 1;
        burst = m_burstActive;
    }
    const uint32_t index = m_generator->getStatus();
    // Only indices 0..3 name a state; anything else is "no status".
    if (index > 3)
        return 0;
    return (uint32_t {1} << index) | (burst ? 4u : 0u);
}

void Generator::onEvent(Event event, uint32_t value)
{
    if (event == Event::GENERATOR_BURST_COMPLETED
        && m_generator->eventLoop().threadId() != std::this_thread::get_id()) {
        // Raised on another thread (a timer): handle it on the instrument's own loop, so the
        // host's callback never runs on a thread that a restart would cancel or join.
        std::weak_ptr<AbstractRefCountObject> self = weak_from_this();
        m_generator->eventLoop().post([self, event, value] {
            if (auto object = self.lock())
                static_cast<Generator&>(*object).onEvent(event, value);
        });
        return;
    }
    if (event == Event::GENERATOR_BURST_COMPLETED) {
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
    if (in != nullptr || inLength != 0)
        return int32_t(IoResult::BAD_ARGUMENTS);
    if (out == nullptr || outLength == nullptr || *outLength < size)
        return int32_t(IoResult::BAD_OUTPUT);
    std::memcpy(out, value, size);
    *outLength = size;
    return int32_t(IoResult::DONE);
}

void Generator::useRecord(uint16_t index, const std::function<void(TriggerInputSettings&)>& use)
{
    const RecursiveMutexLock call(m_callMutex);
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
    auto twin = m_generator->generatorVerify();
    if (!twin)
        throw std::logic_error("the instrument has no generator verify twin");
    return twin;
}

void Generator::push(Hook hook)
{
    if (m_settings.outputEnable)
        (m_generator.get()->*hook)(m_settings);
}

size_t Generator::frequencyEntry() const
{
    return m_settings.frequencyMode == 1 ? 1 : 0;
}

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

// ---------------------------------------------------------------------------------------------
// Signal type, frequency mode, generator mode

void Generator::setSignalType(int32_t type)
{
    const RecursiveMutexLock call(m_callMutex);
    if (!isControllable() || !isSignalTypeSupported(type) || type == m_settings.signalType)
        return;
    m_settings.signalType = type;
    if (hasAmplitude(type) && m_capabilities.outputLimits)
        setOffset(m_settings.offset);
    const uint32_t modes = getFrequencyModes(type);
    if (modes != 0 && !hasIndexBelow(modes, m_settings.frequencyMode, int32_t(FREQUENCY_MODE_COUNT)))
        setFrequencyMode((modes & 1) ? 0 : (modes & 2) ? 1 : GeneratorSettings::FREQUENCY_MODE_NONE);
    repickMode(getModes(type, m_settings.frequencyMode));
    if (type == SignalType::PULSE)
        setWidth(m_settings.width);
    fitEdgeTimes();
    push(&AbstractHardwareGenerator::setSignalType);
}

uint32_t Generator::getFrequencyModes(int32_t type) const
{
    const RecursiveMutexLock call(m_callMutex);
    return isSignalTypeSupported(type) ? m_capabilities.frequencyModes[size_t(type)] : 0;
}

int32_t Generator::getFrequencyMode() const
{
    const RecursiveMutexLock call(m_callMutex);
    if (getFrequencyModes() == 0)
        return GeneratorSettings::FREQUENCY_MODE_NONE;
    return m_settings.frequencyMode;
}

void Generator::setFrequencyMode(int32_t mode)
{
    const RecursiveMutexLock call(m_callMutex);
    if (!isControllable() || !isSignalTypeSupported(m_settings.signalType))
        return;
    if (!hasIndexBelow(getFrequencyModes(), mode, int32_t(FREQUENCY_MODE_COUNT))
        || mode == m_settings.frequencyMode)
        return;
    m_settings.frequencyMode = mode;
    repickMode(getModes(m_settings.signalType, mode));
    const double kept = m_settings.frequency[size_t(mode)];
    if (nearlyEqual(verifyFrequency(kept), kept))
        m_generator->setFrequency(m_settings);
    else
        setFrequency(kept);
}

uint64_t Generator::getModes(int32_t type, int32_t frequencyMode) const
{
    const RecursiveMutexLock call(m_callMutex);
    if (type < 0 || type >= int32_t(SIGNAL_TYPE_COUNT))
        return 0;
    uint64_t modes = m_capabilities.generatorModes & MODES_PER_TYPE[type];
    const uint32_t frequencyModes = getFrequencyModes(type);
    if (isSignalTypeSupported(type) && frequencyModes != 0) {
        if (hasIndexBelow(frequencyModes, frequencyMode, int32_t(FREQUENCY_MODE_COUNT)))
            modes &= MODES_PER_FREQUENCY_MODE[frequencyMode];
        else
            modes = 0;
    }
    return modes;
}

void Generator::setMode(int32_t mode)
{
    const RecursiveMutexLock call(m_callMutex);
    if (hasIndexBelow(getModes(), mode, GENERATOR_MODE_COUNT))
        m_settings.generatorMode = mode;
}

// ---------------------------------------------------------------------------------------------
// Amplitude

double Generator::getAmplitude() const
{
    const RecursiveMutexLock call(m_callMutex);
    return hasAmplitude(m_settings.signalType) ? m_settings.amplitude : 0.0;
}

double Generator::getAmplitudeMin(int32_t type) const
{
    const RecursiveMutexLock call(m_callMutex);
    return isSignalTypeSupported(type) && hasAmplitude(type) ? m_capabilities.amplitudeMin : 0.0;
}

double Generator::getAmplitudeMax(int32_t type) const
{
    const RecursiveMutexLock call(m_callMutex);
    if (!isSignalTypeSupported(type) || !hasAmplitude(type))
        return 0.0;
    if (m_capabilities.amplitudeRanges.size() <= 1 || m_settings.amplitudeAutoRanging)
        return m_capabilities.amplitudeMax;
    return getAmplitudeRange();
}

double Generator::verifyAmplitude(double amplitude) const
{
    const RecursiveMutexLock call(m_callMutex);
    return verifyAmplitude(amplitude, m_settings.signalType, m_settings.amplitudeAutoRanging,
                           m_settings.amplitudeRangeIndex, m_settings.offset, m_settings.outputInvert);
}

double Generator::verifyAmplitude(double amplitude, int32_t type, bool autoRanging, uint64_t rangeIndex,
                                  double offset, bool outputInvert) const
{
    const RecursiveMutexLock call(m_callMutex);
    return twin()->verifyAmplitude(amplitude, type, autoRanging, rangeIndex, offset, outputInvert);
}

namespace {

// The first range at least `value`, else the last.
uint64_t rangeIndexFor(const std::vector<double>& ranges, double value)
{
    for (size_t i = 0; i < ranges.size(); ++i)
        if (ranges[i] >= value)
            return i;
    return ranges.empty() ? 0 : ranges.size() - 1;
}

} // namespace

void Generator::setAmplitude(double amplitude)
{
    const RecursiveMutexLock call(m_callMutex);
    if (!hasAmplitude(m_settings.signalType) || !isControllable() || !(amplitude >= 0))
        return;
    const double verified = verifyAmplitude(amplitude);
    if (m_settings.amplitudeAutoRanging && !m_capabilities.amplitudeRanges.empty())
        m_settings.amplitudeRangeIndex = rangeIndexFor(m_capabilities.amplitudeRanges, verified);
    m_settings.amplitude = verified;
    push(&AbstractHardwareGenerator::setAmplitude);
}

uint64_t Generator::getAmplitudeRangeIndex() const
{
    const RecursiveMutexLock call(m_callMutex);
    if (m_capabilities.amplitudeRanges.size() > 1 && m_settings.amplitudeAutoRanging
        && m_settings.outputEnable)
        return m_generator->getAmplitudeRangeIndex();
    return m_settings.amplitudeRangeIndex;
}

double Generator::getAmplitudeRange() const
{
    const RecursiveMutexLock call(m_callMutex);
    const auto& ranges = m_capabilities.amplitudeRanges;
    if (ranges.empty())
        return 0.0;
    try {
        const uint64_t index = getAmplitudeRangeIndex();
        return index < ranges.size() ? ranges[index] : 0.0;
    } catch (const std::exception&) {
        return 0.0;
    }
}

void Generator::setAmplitudeRange(double range)
{
    const RecursiveMutexLock call(m_callMutex);
    const auto& ranges = m_capabilities.amplitudeRanges;
    if (ranges.empty() || !isControllable() || !(range > 0))
        return;
    const uint64_t index = rangeIndexFor(ranges, range);
    m_settings.amplitudeAutoRanging = 0;
    if (index != m_settings.amplitudeRangeIndex) {
        m_settings.amplitudeRangeIndex = index;
        setAmplitude(m_settings.amplitude);
    }
}

bool Generator::getAmplitudeAutoRanging() const
{
    const RecursiveMutexLock call(m_callMutex);
    return m_capabilities.amplitudeRanges.size() > 1 && m_settings.amplitudeAutoRanging;
}

void Generator::setAmplitudeAutoRanging(bool value)
{
    const RecursiveMutexLock call(m_callMutex);
    if (m_capabilities.amplitudeRanges.size() <= 1 || !isControllable()
        || value == (m_settings.amplitudeAutoRanging != 0))
        return;
    m_settings.amplitudeAutoRanging = value;
    push(&AbstractHardwareGenerator::setAmplitude);
}

// ---------------------------------------------------------------------------------------------
// Frequency

double Generator::getFrequency() const
{
    const RecursiveMutexLock call(m_callMutex);
    return hasFrequency(m_settings.signalType) ? m_settings.frequency[frequencyEntry()] : 0.0;
}

double Generator::getFrequencyMin(int32_t frequencyMode, int32_t type) const
{
    const RecursiveMutexLock call(m_callMutex);
    if (!hasFrequency(type)
        || !hasIndexBelow(getFrequencyModes(type), frequencyMode, int32_t(FREQUENCY_MODE_COUNT)))
        return 0.0;
    return m_capabilities.frequencyMin[size_t(frequencyMode)];
}

double Generator::getFrequencyMax(int32_t frequencyMode, int32_t type) const
{
    const RecursiveMutexLock call(m_callMutex);
    if (!hasFrequency(type)
        || !hasIndexBelow(getFrequencyModes(type), frequencyMode, int32_t(FREQUENCY_MODE_COUNT)))
        return 0.0;
    return m_capabilities.frequencyMax[size_t(frequencyMode)][size_t(type)];
}

double Generator::verifyFrequency(double frequency) const
{
    const RecursiveMutexLock call(m_callMutex);
    const int32_t type = m_settings.signalType;
    const uint64_t dataLength
        = type == SignalType::ARBITRARY && isSignalTypeSupported(type) ? m_settings.dataLength : 0;
    const double width = type == SignalType::PULSE ? m_settings.width : 0.0;
    return verifyFrequency(frequency, getFrequencyMode(), type, dataLength, width);
}

double Generator::verifyFrequency(double frequency, int32_t frequencyMode, int32_t type, uint64_t dataLength,
                                  double width) const
{
    const RecursiveMutexLock call(m_callMutex);
    return twin()->verifyFrequency(frequency, frequencyMode, type, dataLength, width);
}

void Generator::setFrequency(double frequency)
{
    const RecursiveMutexLock call(m_callMutex);
    if (!hasFrequency(m_settings.signalType) || !isControllable() || !(frequency > 0)
        || !std::isfinite(frequency))
        return;
    m_settings.frequency[frequencyEntry()] = verifyFrequency(frequency);
    if (m_settings.signalType == SignalType::PULSE)
        setWidth(m_settings.width);
    fitEdgeTimes();
    push(&AbstractHardwareGenerator::setFrequency);
}

// ---------------------------------------------------------------------------------------------
// Offset, phase, symmetry

double Generator::getOffset() const
{
    const RecursiveMutexLock call(m_callMutex);
    return hasOffset(m_settings.signalType) ? m_settings.offset : 0.0;
}

double Generator::getOffsetMin(int32_t type) const
{
    const RecursiveMutexLock call(m_callMutex);
    return isSignalTypeSupported(type) ? m_capabilities.offsetMin : 0.0;
}

double Generator::getOffsetMax(int32_t type) const
{
    const RecursiveMutexLock call(m_callMutex);
    return isSignalTypeSupported(type) ? m_capabilities.offsetMax : 0.0;
}

double Generator::verifyOffset(double offset) const
{
    const RecursiveMutexLock call(m_callMutex);
    const int32_t type = m_settings.signalType;
    return verifyOffset(offset, type, hasAmplitude(type) ? m_settings.amplitude : 0.0,
                        m_settings.outputInvert);
}

double Generator::verifyOffset(double offset, int32_t type, double amplitude, bool outputInvert) const
{
    const RecursiveMutexLock call(m_callMutex);
    return twin()->verifyOffset(offset, type, amplitude, outputInvert);
}

void Generator::setOffset(double offset)
{
    const RecursiveMutexLock call(m_callMutex);
    if (!hasOffset(m_settings.signalType) || !isControllable() || !std::isfinite(offset))
        return;
    m_settings.offset = verifyOffset(offset);
    push(&AbstractHardwareGenerator::setOffset);
}

double Generator::getPhase() const
{
    const RecursiveMutexLock call(m_callMutex);
    return hasPhase(m_settings.signalType) ? m_settings.phase : 0.0;
}

double Generator::getPhaseMin(int32_t type) const
{
    const RecursiveMutexLock call(m_callMutex);
    return isSignalTypeSupported(type) && hasPhase(type) ? m_capabilities.phaseMin : 0.0;
}

double Generator::getPhaseMax(int32_t type) const
{
    const RecursiveMutexLock call(m_callMutex);
    return isSignalTypeSupported(type) && hasPhase(type) ? m_capabilities.phaseMax : 0.0;
}

double Generator::verifyPhase(double phase, int32_t type) const
{
    const RecursiveMutexLock call(m_callMutex);
    return twin()->verifyPhase(phase, type);
}

void Generator::setPhase(double phase)
{
    const RecursiveMutexLock call(m_callMutex);
    if (!hasPhase(m_settings.signalType) || !isControllable() || !std::isfinite(phase))
        return;
    const double verified = verifyPhase(phase);
    if (nearlyEqual(verified, m_settings.phase))
        return;
    m_settings.phase = verified;
    push(&AbstractHardwareGenerator::setPhase);
}

double Generator::getSymmetry() const
{
    const RecursiveMutexLock call(m_callMutex);
    return hasSymmetry(m_settings.signalType) ? m_settings.symmetry : 0.5;
}

double Generator::getSymmetryMin(int32_t type) const
{
    const RecursiveMutexLock call(m_callMutex);
    return isSignalTypeSupported(type) && hasSymmetry(type) ? m_capabilities.symmetryMin : 0.5;
}

double Generator::getSymmetryMax(int32_t type) const
{
    const RecursiveMutexLock call(m_callMutex);
    return isSignalTypeSupported(type) && hasSymmetry(type) ? m_capabilities.symmetryMax : 0.5;
}

double Generator::verifySymmetry(double symmetry, int32_t type) const
{
    const RecursiveMutexLock call(m_callMutex);
    return twin()->verifySymmetry(symmetry, type);
}

void Generator::setSymmetry(double symmetry)
{
    const RecursiveMutexLock call(m_callMutex);
    if (!hasSymmetry(m_settings.signalType) || !isControllable() || !std::isfinite(symmetry))
        return;
    const double verified = verifySymmetry(symmetry);
    if (nearlyEqual(verified, m_settings.symmetry))
        return;
    m_settings.symmetry = verified;
    fitEdgeTimes();
    push(&AbstractHardwareGenerator::setSymmetry);
}

// ---------------------------------------------------------------------------------------------
// Pulse width and edge times

double Generator::getWidth() const
{
    const RecursiveMutexLock call(m_callMutex);
    return hasWidth(m_settings.signalType) ? m_settings.width : 0.0;
}

double Generator::getWidthMin(int32_t type, double frequency) const
{
    const RecursiveMutexLock call(m_callMutex);
    return isSignalTypeSupported(type) && hasWidth(type) ? twin()->verifyWidth(0.0, type, frequency) : 0.0;
}

double Generator::getWidthMax(int32_t type, double frequency) const
{
    const RecursiveMutexLock call(m_callMutex);
    return isSignalTypeSupported(type) && hasWidth(type) ? twin()->verifyWidth(LARGEST, type, frequency)
                                                         : 0.0;
}

double Generator::verifyWidth(double width, int32_t type, double frequency) const
{
    const RecursiveMutexLock call(m_callMutex);
    return twin()->verifyWidth(width, type, frequency);
}

void Generator::setWidth(double width)
{
    const RecursiveMutexLock call(m_callMutex);
    if (!hasWidth(m_settings.signalType) || !isControllable() || !std::isfinite(width))
        return;
    const double verified = verifyWidth(width);
    if (nearlyEqual(verified, m_settings.width))
        return;
    m_settings.width = verified;
    fitEdgeTimes();
    push(&AbstractHardwareGenerator::setWidth);
}

double Generator::getLeadingEdgeTime() const
{
    const RecursiveMutexLock call(m_callMutex);
    return hasEdgeTime(m_settings.signalType) ? m_settings.leadingEdgeTime : 0.0;
}

double Generator::getTrailingEdgeTime() const
{
    const RecursiveMutexLock call(m_callMutex);
    return hasEdgeTime(m_settings.signalType) ? m_settings.trailingEdgeTime : 0.0;
}

double Generator::getLeadingEdgeTimeMin(int32_t type, double frequency, double symmetry, double width,
                                        double trailingEdgeTime) const
{
    const RecursiveMutexLock call(m_callMutex);
    if (!isSignalTypeSupported(type) || !hasEdgeTime(type))
        return 0.0;
    return verifyLeadingEdgeTime(0.0, type, frequency, symmetry, width, trailingEdgeTime);
}

double Generator::getLeadingEdgeTimeMax(int32_t type, double frequency, double symmetry, double width,
                                        double trailingEdgeTime) const
{
    const RecursiveMutexLock call(m_callMutex);
    if (!isSignalTypeSupported(type) || !hasEdgeTime(type))
        return 0.0;
    return verifyLeadingEdgeTime(LARGEST, type, frequency, symmetry, width, trailingEdgeTime);
}

double Generator::getTrailingEdgeTimeMin(int32_t type, double frequency, double symmetry, double width,
                                         double leadingEdgeTime) const
{
    const RecursiveMutexLock call(m_callMutex);
    if (!isSignalTypeSupported(type) || !hasEdgeTime(type))
        return 0.0;
    return verifyTrailingEdgeTime(0.0, type, frequency, symmetry, width, leadingEdgeTime);
}

double Generator::getTrailingEdgeTimeMax(int32_t type, double frequency, double symmetry, double width,
                                         double leadingEdgeTime) const
{
    const RecursiveMutexLock call(m_callMutex);
    if (!isSignalTypeSupported(type) || !hasEdgeTime(type))
        return 0.0;
    return verifyTrailingEdgeTime(LARGEST, type, frequency, symmetry, width, leadingEdgeTime);
}

double Generator::getLeadingEdgeTimeMin() const
{
    const RecursiveMutexLock call(m_callMutex);
    return getLeadingEdgeTimeMin(getSignalType(), getFrequency(), getSymmetry(), getWidth(),
                                 getTrailingEdgeTime());
}

double Generator::getLeadingEdgeTimeMax() const
{
    const RecursiveMutexLock call(m_callMutex);
    return getLeadingEdgeTimeMax(getSignalType(), getFrequency(), getSymmetry(), getWidth(),
                                 getTrailingEdgeTime());
}

double Generator::getTrailingEdgeTimeMin() const
{
    const RecursiveMutexLock call(m_callMutex);
    return getTrailingEdgeTimeMin(getSignalType(), getFrequency(), getSymmetry(), getWidth(),
                                  getLeadingEdgeTime());
}

double Generator::getTrailingEdgeTimeMax() const
{
    const RecursiveMutexLock call(m_callMutex);
    return getTrailingEdgeTimeMax(getSignalType(), getFrequency(), getSymmetry(), getWidth(),
                                  getLeadingEdgeTime());
}

double Generator::verifyLeadingEdgeTime(double time) const
{
    const RecursiveMutexLock call(m_callMutex);
    return verifyLeadingEdgeTime(time, getSignalType(), getFrequency(), getSymmetry(), getWidth(),
                                 getTrailingEdgeTime());
}

double Generator::verifyLeadingEdgeTime(double time, int32_t type, double frequency, double symmetry,
                                        double width, double trailingEdgeTime) const
{
    const RecursiveMutexLock call(m_callMutex);
    return twin()->verifyLeadingEdgeTime(time, type, frequency, symmetry, width, trailingEdgeTime);
}

double Generator::verifyTrailingEdgeTime(double time) const
{
    const RecursiveMutexLock call(m_callMutex);
    return verifyTrailingEdgeTime(time, getSignalType(), getFrequency(), getSymmetry(), getWidth(),
                                  getLeadingEdgeTime());
}

double Generator::verifyTrailingEdgeTime(double time, int32_t type, double frequency, double symmetry,
                                         double width, double leadingEdgeTime) const
{
    const RecursiveMutexLock call(m_callMutex);
    return twin()->verifyTrailingEdgeTime(time, type, frequency, symmetry, width, leadingEdgeTime);
}

void Generator::setLeadingEdgeTime(double time)
{
    const RecursiveMutexLock call(m_callMutex);
    if (!hasEdgeTime(m_settings.signalType) || !isControllable() || !std::isfinite(time))
        return;
    const double verified = verifyLeadingEdgeTime(time);
    if (nearlyEqual(verified, m_settings.leadingEdgeTime))
        return;
    m_settings.leadingEdgeTime = verified;
    push(&AbstractHardwareGenerator::setLeadingEdgeTime);
}

void Generator::setTrailingEdgeTime(double time)
{
    const RecursiveMutexLock call(m_callMutex);
    if (!hasEdgeTime(m_settings.signalType) || !isControllable() || !std::isfinite(time))
        return;
    const double verified = verifyTrailingEdgeTime(time);
    if (nearlyEqual(verified, m_settings.trailingEdgeTime))
        return;
    m_settings.trailingEdgeTime = verified;
    push(&AbstractHardwareGenerator::setTrailingEdgeTime);
}

void Generator::fitEdgeTimes()
{
    const int32_t type = m_settings.signalType;
    if (!hasEdgeTime(type))
        return;
    const double sum = m_settings.leadingEdgeTime + m_settings.trailingEdgeTime;
    const double frequency = getFrequency(), symmetry = getSymmetry(), width = getWidth();
    const double most = std::max(verifyLeadingEdgeTime(LARGEST, type, frequency, symmetry, width, 0.0),
                                 verifyTrailingEdgeTime(LARGEST, type, frequency, symmetry, width, 0.0));
    if (sum > most && sum > 0) {
        const double scale = most / sum;
        m_settings.leadingEdgeTime *= scale;
        m_settings.trailingEdgeTime *= scale;
        setLeadingEdgeTime(m_settings.leadingEdgeTime);
        setTrailingEdgeTime(m_settings.trailingEdgeTime);
    }
}

// ---------------------------------------------------------------------------------------------
// Burst counts

bool Generator::hasBurstCount(int32_t mode) const
{
    const RecursiveMutexLock call(m_callMutex);
    return mode == 1 && hasIndexBelow(m_capabilities.generatorModes, mode, GENERATOR_MODE_COUNT)
        && m_capabilities.burstCountMax != 0;
}

uint64_t Generator::getBurstCount() const
{
    const RecursiveMutexLock call(m_callMutex);
    return hasBurstCount(m_settings.generatorMode) ? m_settings.burstCount : 0;
}

uint64_t Generator::getBurstCountMin(int32_t mode) const
{
    const RecursiveMutexLock call(m_callMutex);
    return hasBurstCount(mode) ? 1 : 0;
}

uint64_t Generator::getBurstCountMax(int32_t mode) const
{
    const RecursiveMutexLock call(m_callMutex);
    return hasBurstCount(mode) ? m_capabilities.burstCountMax : 0;
}

void Generator::setBurstCount(uint64_t count)
{
    const RecursiveMutexLock call(m_callMutex);
    if (hasBurstCount(m_settings.generatorMode))
        m_settings.burstCount = count == 0 ? 1 : std::min(count, m_capabilities.burstCountMax);
}

bool Generator::hasBurstSampleCount(int32_t mode) const
{
    const RecursiveMutexLock call(m_callMutex);
    return (mode == 8 || mode == 9)
        && hasIndexBelow(m_capabilities.generatorModes, mode, GENERATOR_MODE_COUNT)
        && m_capabilities.burstSampleCountMax != 0;
}

uint64_t Generator::getBurstSampleCount() const
{
    const RecursiveMutexLock call(m_callMutex);
    return hasBurstSampleCount(m_settings.generatorMode) ? m_settings.burstSampleCount : 0;
}

uint64_t Generator::getBurstSampleCountMin(int32_t mode) const
{
    const RecursiveMutexLock call(m_callMutex);
    return hasBurstSampleCount(mode) ? m_capabilities.burstSampleCountMin : 0;
}

uint64_t Generator::getBurstSampleCountMax(int32_t mode) const
{
    const RecursiveMutexLock call(m_callMutex);
    return hasBurstSampleCount(mode) ? m_capabilities.burstSampleCountMax : 0;
}

void Generator::setBurstSampleCount(uint64_t count)
{
    const RecursiveMutexLock call(m_callMutex);
    if (!hasBurstSampleCount(m_settings.generatorMode))
        return;
    m_settings.burstSampleCount = count < m_capabilities.burstSampleCountMin
        ? m_capabilities.burstSampleCountMin
        : std::min(count, m_capabilities.burstSampleCountMax);
}

bool Generator::hasBurstSegmentCount(int32_t mode, int32_t type, int32_t frequencyMode) const
{
    const RecursiveMutexLock call(m_callMutex);
    return (mode == 10 || mode == 11)
        && hasIndexBelow(getModes(type, frequencyMode), mode, GENERATOR_MODE_COUNT)
        && m_capabilities.burstSampleCountMax != 0;
}

bool Generator::hasBurstSegmentCount() const
{
    const RecursiveMutexLock call(m_callMutex);
    return hasBurstSegmentCount(m_settings.generatorMode, m_settings.signalType, m_settings.frequencyMode);
}

uint64_t Generator::getBurstSegmentCount() const
{
    const RecursiveMutexLock call(m_callMutex);
    return hasBurstSegmentCount() ? m_settings.burstSegmentCount : 0;
}

uint64_t Generator::getBurstSegmentCountMin() const
{
    const RecursiveMutexLock call(m_callMutex);
    return hasBurstSegmentCount() ? 1 : 0;
}

uint64_t Generator::getBurstSegmentCountMax() const
{
    const RecursiveMutexLock call(m_callMutex);
    return verifyBurstSegmentCount(LARGEST_COUNT);
}

uint64_t Generator::getBurstSegmentCountMax(int32_t type, int32_t frequencyMode, double frequency,
                                            uint64_t dataLength) const
{
    const RecursiveMutexLock call(m_callMutex);
    return verifyBurstSegmentCount(LARGEST_COUNT, type, frequencyMode, frequency, dataLength);
}

uint64_t Generator::verifyBurstSegmentCount(uint64_t count) const
{
    const RecursiveMutexLock call(m_callMutex);
    if (!hasBurstSegmentCount())
        return 0;
    const int32_t type = m_settings.signalType;
    return verifyBurstSegmentCount(count, type, getFrequencyMode(), getFrequency(),
                                   type == SignalType::ARBITRARY ? m_settings.dataLength : 0);
}

uint64_t Generator::verifyBurstSegmentCount(uint64_t count, int32_t type, int32_t frequencyMode,
                                            double frequency, uint64_t dataLength) const
{
    const RecursiveMutexLock call(m_callMutex);
    return twin()->verifyBurstSegmentCount(count, type, frequencyMode, frequency, dataLength);
}

void Generator::setBurstSegmentCount(uint64_t count)
{
    const RecursiveMutexLock call(m_callMutex);
    if (hasBurstSegmentCount())
        m_settings.burstSegmentCount = verifyBurstSegmentCount(count);
}

// ---------------------------------------------------------------------------------------------
// Output

void Generator::setOutputEnable(bool value)
{
    const RecursiveMutexLock call(m_callMutex);
    const uint8_t previous = m_settings.outputEnable;
    try {
        if (!isControllable() || value == (previous != 0))
            return;
        m_settings.outputEnable = value;
        m_generator->setOutputEnable(m_settings);
    } catch (const std::exception&) {
        m_settings.outputEnable = previous;
    }
}

void Generator::setOutputInvert(bool value)
{
    const RecursiveMutexLock call(m_callMutex);
    if (!isControllable() || value == (m_settings.outputInvert != 0))
        return;
    m_settings.outputInvert = value;
    m_generator->setOutputInvert(m_settings);
    setOffset(getOffset());
}

// ---------------------------------------------------------------------------------------------
// Arbitrary waveform

uint64_t Generator::getDataLength() const
{
    const RecursiveMutexLock call(m_callMutex);
    const int32_t type = m_settings.signalType;
    return hasData(type) && isSignalTypeSupported(type) ? m_settings.dataLength : 0;
}

uint64_t Generator::getDataLengthMin(int32_t type) const
{
    const RecursiveMutexLock call(m_callMutex);
    return hasData(type) && isSignalTypeSupported(type) ? verifyDataLength(0, type) : 0;
}

uint64_t Generator::getDataLengthMax(int32_t type) const
{
    const RecursiveMutexLock call(m_callMutex);
    return hasData(type) && isSignalTypeSupported(type) ? verifyDataLength(LARGEST_COUNT, type) : 0;
}

uint64_t Generator::verifyDataLength(uint64_t length, int32_t type) const
{
    const RecursiveMutexLock call(m_callMutex);
    return twin()->verifyDataLength(length, type);
}

uint64_t Generator::sampleSize() const
{
    return dataRawTypeSize(m_capabilities.dataRawType);
}

void Generator::requireZeroCode() const
{
    if (m_capabilities.dataRawType != uint32_t(DataRawType::UINT16))
        throw std::invalid_argument("Unknown vt!");
}

void Generator::fillZeroCodes(uint8_t* data, uint64_t length) const
{
    requireZeroCode();
    if (morvak_m_set_u16(reinterpret_cast<uint16_t*>(data), length,
                         uint16_t(dataRawTypeZeroOffset(m_capabilities.dataRawType)))
        != 0)
        throw std::runtime_error("morvak_m_set failed");
}

namespace {

void maskSamples(uint8_t* data, uint64_t count, uint16_t mask)
{
    if (mask == 0xFFFF)
        return;
    auto* samples = reinterpret_cast<uint16_t*>(data);
    for (uint64_t i = 0; i < count; ++i)
        samples[i] &= mask;
}

// Bytes of `count` samples of `size` bytes, or throws when that does not fit in memory.
size_t byteCount(uint64_t count, uint64_t size)
{
    if (size != 0 && count > std::numeric_limits<size_t>::max() / size)
        throw std::length_error("cannot create std::vector larger than max_size()");
    return size_t(count * size);
}

} // namespace

uint8_t* Generator::prepareWaveform(uint64_t length)
{
    const size_t bytes = byteCount(length, sampleSize());
    auto& data = m_settings.data;
    const bool wasEmpty = data.empty();
    if (bytes < data.size() / 2) {
        // Much shorter: give the storage of the long waveform back.
        std::vector<uint8_t> shorter(bytes);
        data.swap(shorter);
    } else if (bytes != data.size()) {
        data.resize(bytes);
    }
    if (wasEmpty || length != m_settings.dataLength) {
        m_settings.dataLength = length;
        repickMode(getModes());
    }
    return data.data();
}

void Generator::finishWaveform()
{
    if (m_settings.signalType == SignalType::ARBITRARY)
        m_generator->setData(m_settings);
}

bool Generator::setDataRaw(const void* samples, uint64_t count, int32_t type)
{
    const RecursiveMutexLock call(m_callMutex);
    if (!(isSignalTypeSupported(type) && hasData(type)) || !isControllable())
        return false;
    if (samples != nullptr && count > m_capabilities.dataLengthMax)
        return false;
    const bool clear = samples == nullptr || count == 0;
    if (clear) {
        count = m_capabilities.dataLengthMin;
        requireZeroCode();
    }
    const uint64_t length = verifyDataLength(count, type);
    uint8_t* data = prepareWaveform(length);
    if (clear)
        fillZeroCodes(data, length);
    else if (count == length)
        std::memcpy(data, samples, byteCount(length, sampleSize()));
    else
        resampleLinear(DataRawType(m_capabilities.dataRawType), samples, count, data, length);
    maskSamples(data, length, dacLowBitMask(m_capabilities.dataRawType, m_capabilities.resolution));
    finishWaveform();
    return true;
}

Generator::Upload Generator::setData(const float* values, uint64_t count, int32_t type)
{
    const RecursiveMutexLock call(m_callMutex);
    if (!(isSignalTypeSupported(type) && hasData(type)) || !isControllable())
        return Upload::REFUSED;
    if (values == nullptr || count == 0)
        return setDataRaw(nullptr, 0, type) ? Upload::STORED : Upload::REFUSED;
    // Too long for the instrument: refused before any buffer is made for it.
    if (count > m_capabilities.dataLengthMax)
        return Upload::REFUSED;
    // Every sample is judged before anything changes, so a refused upload keeps the old waveform.
    if (!allFinite(values, count))
        return Upload::NON_FINITE;

    float minimum = 0, maximum = 0;
    if (morvak_m_minmax_f32(values, count, &minimum, &maximum) != 0)
        return Upload::REFUSED;
    const float peak = std::max(std::fabs(minimum), std::fabs(maximum));
    const uint32_t rawType = m_capabilities.dataRawType;
    const bool scaled = rawType == uint32_t(DataRawType::UINT16) && peak > 0;
    if (!(peak > 0))
        requireZeroCode();

    const uint64_t length = verifyDataLength(count, type);
    const uint16_t mask = dacLowBitMask(rawType, m_capabilities.resolution);
    // Writes the count samples as raw codes (masked when asked to) into out.
    // Called only below, under the call lock.
    const auto convert = [&](uint8_t* out, uint16_t outMask) REQUIRES(m_callMutex) {
        if (scaled) {
            const double zero = dataRawTypeZeroOffsetDouble(rawType);
            const double top = dataRawTypeMaxDouble(rawType);
            convertToUInt16(values, count, float((top - zero) / peak), float(zero), outMask,
                            reinterpret_cast<uint16_t*>(out));
        } else if (peak > 0) {
            // Only 16-bit unsigned codes have a scale; other raw types get zero bytes.
            std::memset(out, 0, byteCount(count, sampleSize()));
        } else {
            fillZeroCodes(out, count);
            maskSamples(out, count, outMask);
        }
    };
    if (length == count) {
        // The common case: straight into the waveform buffer, no copy and no new storage.
        convert(prepareWaveform(length), mask);
    } else {
        std::vector<uint8_t> converted(byteCount(count, sampleSize()));
        convert(converted.data(), 0xFFFF);
        uint8_t* data = prepareWaveform(length);
        resampleLinear(DataRawType(rawType), converted.data(), count, data, length);
        maskSamples(data, length, mask);
    }
    finishWaveform();
    return Upload::STORED;
}

} // namespace Morvak
