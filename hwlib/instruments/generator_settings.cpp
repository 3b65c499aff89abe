// The setting families of the generator: signal type, frequency and generator modes, amplitude
// with its ranges, frequency, offset, phase, symmetry, width, edge times and the output. Each
// setter stores what the verify twin allows and re-verifies what depends on it.
#include "instruments/generator.h"

#include "core/runtime/status.h"
#include "core/samples/bitmask.h"
#include "hardware/static_tables.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Morvak {

namespace {

// Passed to a verify function as a request no instrument can meet, so that the answer is the upper
// limit. The width and edge time maxima are found this way instead of from a stored table.
constexpr double LARGEST = std::numeric_limits<double>::max();

// Modes each signal type and each frequency mode allows.
constexpr uint64_t MODES_PER_TYPE[SIGNAL_TYPE_COUNT] = {0xCFF, 0xCFF, 0xCFF, 0x1, 0x9, 0xFFF, 0xFF};
// Bit i stands for generator mode i. 0xCFF has bits 0 to 7, 10 and 11 set, so frequency mode 0
// rules out generator modes 8 and 9, while 0xFFF in frequency mode 1 leaves all twelve open.
constexpr uint64_t MODES_PER_FREQUENCY_MODE[FREQUENCY_MODE_COUNT] = {0xCFF, 0xFFF};

} // namespace

// ---------------------------------------------------------------------------------------------
// Signal type, frequency mode, generator mode

void Generator::setSignalType(int32_t type)
{
    // Setters here call getters and other setters that take the same lock again, so the mutex has
    // to be recursive. Holding it across the whole method keeps other threads from seeing a
    // half-adjusted group of settings.
    const RecursiveMutexLock call(m_callMutex);
    if (!isControllable() || !isSignalTypeSupported(type) || type == m_settings.signalType)
        return;
    // Stored before anything else, because the setters called below read the signal type from the
    // settings to decide whether they apply and which limits hold.
    m_settings.signalType = type;
    // The allowed offset depends on the amplitude, and verifyOffset counts the amplitude as 0 for
    // types without one. Coming from such a type, the stored amplitude matters again, so the
    // stored offset is verified anew.
    if (hasAmplitude(type) && m_capabilities.outputLimits)
        setOffset(m_settings.offset);
    const uint32_t modes = getFrequencyModes(type);
    // A type without frequency modes leaves the stored mode alone. Otherwise a mode the new type
    // lacks is replaced by the lowest one it has: with modes = 2 only bit 1 is set, so a stored
    // mode 0 becomes 1.
    if (modes != 0 && !hasIndexBelow(modes, m_settings.frequencyMode, int32_t(FREQUENCY_MODE_COUNT)))
        setFrequencyMode((modes & 1) ? 0 : (modes & 2) ? 1 : GeneratorSettings::FREQUENCY_MODE_NONE);
    // Needed even though setFrequencyMode repicks too: when the frequency mode stays the same, the
    // new type alone can still rule out the current generator mode.
    repickMode(getModes(type, m_settings.frequencyMode));
    // The width limits depend on the frequency, which may have changed while another type was
    // active. This comes before the edge times are fitted, since their limits depend on the width
    // in turn.
    if (type == SignalType::PULSE)
        setWidth(m_settings.width);
    fitEdgeTimes();
    push(&AbstractHardwareGenerator::setSignalType);
}

// Bit i is set when frequency mode i is available for the type. The support check also guards the
// array index, and an unsupported type gives 0, which callers treat as having no frequency modes.
uint32_t Generator::getFrequencyModes(int32_t type) const
{
    const RecursiveMutexLock call(m_callMutex);
    return isSignalTypeSupported(type) ? m_capabilities.frequencyModes[size_t(type)] : 0;
}

int32_t Generator::getFrequencyMode() const
{
    const RecursiveMutexLock call(m_callMutex);
    // A type without frequency modes reports none, whatever is stored. The stored mode is kept and
    // counts again once a type that has frequency modes is selected.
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
    // Has to precede the verification below: verifyFrequency takes the mode from the settings and
    // would otherwise apply the limits of the old mode.
    m_settings.frequencyMode = mode;
    repickMode(getModes(m_settings.signalType, mode));
    // The settings hold a separate frequency for each frequency mode, so switching modes brings
    // back the value last used in the new one instead of carrying the current one over.
    const double kept = m_settings.frequency[size_t(mode)];
    // If the remembered frequency is still allowed, the stored value needs no change and only the
    // instrument has to be told. Otherwise setFrequency stores the corrected value and refits the
    // width and edge times to it.
    if (nearlyEqual(verifyFrequency(kept), kept))
        m_generator->setFrequency(m_settings);
    else
        setFrequency(kept);
}

// Intersects up to three masks: what the instrument offers, what the type allows and what the
// frequency mode allows. With capabilities 0xFFF and a type mask of 0xFFF, frequency mode 0 gives
// 0xCFF and mode 1 gives 0xFFF; a type mask of 0x1 leaves just generator mode 0 in both.
uint64_t Generator::getModes(int32_t type, int32_t frequencyMode) const
{
    const RecursiveMutexLock call(m_callMutex);
    // Guards the index into MODES_PER_TYPE, which holds one entry per signal type.
    if (type < 0 || type >= int32_t(SIGNAL_TYPE_COUNT))
        return 0;
    uint64_t modes = m_capabilities.generatorModes & MODES_PER_TYPE[type];
    const uint32_t frequencyModes = getFrequencyModes(type);
    // Types without frequency modes skip this step and keep the mask as it is. For the others, a
    // frequency mode that the type does not have yields no generator modes at all.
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
    // A mode outside the current mask is ignored without notice. An accepted one is only stored;
    // this method sends nothing to the instrument.
    if (hasIndexBelow(getModes(), mode, GENERATOR_MODE_COUNT))
        m_settings.generatorMode = mode;
}

// ---------------------------------------------------------------------------------------------
// Amplitude

double Generator::getAmplitude() const
{
    const RecursiveMutexLock call(m_callMutex);
    // The stored amplitude survives a change to a type without one and is reported again after
    // changing back.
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
    // With one range or none, or with auto ranging, the whole span of the instrument is available.
    // With a fixed range the ceiling is that range: for ranges 1, 5 and 10 with index 1 fixed, the
    // maximum is 5, not 10.
    if (m_capabilities.amplitudeRanges.size() <= 1 || m_settings.amplitudeAutoRanging)
        return m_capabilities.amplitudeMax;
    return getAmplitudeRange();
}

// Fills in the current settings. The range, offset and inversion are passed along because the
// allowed amplitude can depend on them, so a result holds only until one of them changes.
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

void Generator::setAmplitude(double amplitude)
{
    const RecursiveMutexLock call(m_callMutex);
    // Written as a negated comparison so that NaN is turned away along with negative values; every
    // ordered comparison with NaN is false. Zero is accepted.
    if (!hasAmplitude(m_settings.signalType) || !isControllable() || !(amplitude >= 0))
        return;
    const double verified = verifyAmplitude(amplitude);
    // Under auto ranging the range follows the amplitude, so the index is taken from the verified
    // value, not the requested one, which may lie beyond what can be set.
    if (m_settings.amplitudeAutoRanging && !m_capabilities.amplitudeRanges.empty())
        m_settings.amplitudeRangeIndex = rangeIndexFor(m_capabilities.amplitudeRanges, verified);
    m_settings.amplitude = verified;
    push(&AbstractHardwareGenerator::setAmplitude);
}

uint64_t Generator::getAmplitudeRangeIndex() const
{
    const RecursiveMutexLock call(m_callMutex);
    // While auto ranging is active with the output on, the range in use is asked of the
    // instrument. In the other cases the stored index is the answer.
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
    // The index may come from the instrument, so both a failed query and an index past the end of
    // the list are reported as 0.0 instead of reaching the caller as an error.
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
    // Choosing a range ends auto ranging, even when the index turns out unchanged. It must be
    // cleared before setAmplitude runs, which would otherwise derive the index from the amplitude
    // and overwrite the one just chosen.
    m_settings.amplitudeAutoRanging = 0;
    if (index != m_settings.amplitudeRangeIndex) {
        m_settings.amplitudeRangeIndex = index;
        // The amplitude may not fit the new range, so it is verified again with the new index;
        // setAmplitude also sends the result to the instrument.
        setAmplitude(m_settings.amplitude);
    }
}

bool Generator::getAmplitudeAutoRanging() const
{
    const RecursiveMutexLock call(m_callMutex);
    // With a single range there is nothing to switch between, so this is false whatever the
    // settings hold.
    return m_capabilities.amplitudeRanges.size() > 1 && m_settings.amplitudeAutoRanging;
}

void Generator::setAmplitudeAutoRanging(bool value)
{
    const RecursiveMutexLock call(m_callMutex);
    if (m_capabilities.amplitudeRanges.size() <= 1 || !isControllable()
        || value == (m_settings.amplitudeAutoRanging != 0))
        return;
    // The stored amplitude and range index stay as they are. After switching auto ranging on, the
    // index is next recomputed by setAmplitude.
    m_settings.amplitudeAutoRanging = value;
    push(&AbstractHardwareGenerator::setAmplitude);
}

// ---------------------------------------------------------------------------------------------
// Frequency

double Generator::getFrequency() const
{
    const RecursiveMutexLock call(m_callMutex);
    // Reads the entry for the current frequency mode; the frequencies remembered for other modes
    // are not visible here.
    return hasFrequency(m_settings.signalType) ? m_settings.frequency[frequencyEntry()] : 0.0;
}

double Generator::getFrequencyMin(int32_t frequencyMode, int32_t type) const
{
    const RecursiveMutexLock call(m_callMutex);
    // No separate support check is needed, because getFrequencyModes gives an empty mask for an
    // unsupported type. The bit test also keeps the mode within the bounds of the limit table.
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
    // Unlike the minimum, which depends on the frequency mode alone, the maximum is also held per
    // signal type.
    return m_capabilities.frequencyMax[size_t(frequencyMode)][size_t(type)];
}

double Generator::verifyFrequency(double frequency) const
{
    const RecursiveMutexLock call(m_callMutex);
    const int32_t type = m_settings.signalType;
    // The data length matters just for arbitrary waveforms and the width just for pulses. Other
    // types pass 0, so leftovers from an earlier type do not restrict their frequency.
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
    // The order is frequency, width, edge times: each step is verified against the ones before it.
    // A pulse too wide for the shorter period must be narrowed before the edges are fitted into
    // it.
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
    // The amplitude counts as 0 for types that have none, so a value left over from another type
    // does not narrow the offset.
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
    // There is no early return for an unchanged value: setSignalType and setOutputInvert pass the
    // stored offset back in to have it verified under new conditions and sent again.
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
    // Compares the verified value, not the request. If 1.5 is verified down to 1.0 and 1.0 is
    // already stored, nothing is sent.
    if (nearlyEqual(verified, m_settings.phase))
        return;
    m_settings.phase = verified;
    push(&AbstractHardwareGenerator::setPhase);
}

double Generator::getSymmetry() const
{
    const RecursiveMutexLock call(m_callMutex);
    // 0.5 is the neutral answer for types without symmetry. Their minimum and maximum are 0.5 as
    // well, so the three getters agree.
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
    // The edge time limits take the symmetry into account, so the edges are refitted once the new
    // value is stored and before it is sent.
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
    // The lower limit is whatever the twin makes of a zero width at this frequency, so no separate
    // limit calculation has to be kept in step with verifyWidth.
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
    // An unchanged width returns before the edge times are refitted. That is why setFrequency and
    // setSignalType call fitEdgeTimes themselves after setWidth.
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
    // Zero is the shortest conceivable request, so the verified result is the minimum. The
    // trailing edge time is an input because both edges share the same room.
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
    // The getters give neutral values for whatever the current type lacks, such as 0.0 for the
    // width and 0.5 for the symmetry, so leftovers from another type do not affect the limit.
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
    // Verified against the current trailing edge. When both edges change, the order matters: the
    // one set first is limited by the old value of the other.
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

// Shrinks both edges in proportion when together they no longer fit. The caller must hold the
// lock, as none is taken here. The edge setters used below do not call back into this method or
// setWidth, so the chain from frequency to width to edges ends here.
void Generator::fitEdgeTimes()
{
    const int32_t type = m_settings.signalType;
    if (!hasEdgeTime(type))
        return;
    const double sum = m_settings.leadingEdgeTime + m_settings.trailingEdgeTime;
    const double frequency = getFrequency(), symmetry = getSymmetry(), width = getWidth();
    // Passing 0.0 for the opposite edge asks how long one edge could be with all the room to
    // itself. The larger of the two answers is taken as the room for both together.
    const double most = std::max(verifyLeadingEdgeTime(LARGEST, type, frequency, symmetry, width, 0.0),
                                 verifyTrailingEdgeTime(LARGEST, type, frequency, symmetry, width, 0.0));
    if (sum > most && sum > 0) {
        // One common factor keeps the ratio of the edges: with 30 and 10 and room for 20, the
        // scale is 0.5 and the edges become 15 and 5.
        const double scale = most / sum;
        m_settings.leadingEdgeTime *= scale;
        // Both scaled values are stored before either setter runs. Otherwise the leading edge
        // would be verified against the old, longer trailing edge and could be cut further than
        // needed.
        m_settings.trailingEdgeTime *= scale;
        setLeadingEdgeTime(m_settings.leadingEdgeTime);
        setTrailingEdgeTime(m_settings.trailingEdgeTime);
    }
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
        // Stored before the call because the instrument is handed the whole settings. If the call
        // throws, the handler restores the previous value, so the settings do not claim a switch
        // that failed; the caller sees no exception.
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
    // The offset limits depend on the inversion, so the offset is verified again under the new
    // state. For a type without an offset, setOffset returns at once and the stored value stays.
    setOffset(getOffset());
}

} // namespace Morvak
