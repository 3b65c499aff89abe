// The generator's burst counts: bursts, burst samples and burst segments, each where the
// generator mode has it.
#include "instruments/generator.h"

#include "core/samples/bitmask.h"

#include <algorithm>

namespace Morvak {

// ---------------------------------------------------------------------------------------------
// Burst counts

bool Generator::hasBurstCount(int32_t mode) const
{
    // The lock is taken before the mode test; callers such as getBurstCount() already hold it,
    // which works because it is recursive.
    const RecursiveMutexLock call(m_callMutex);
    // Index 1 is the one bit of GeneratorModeMask::BURST_COUNT (0x2). The instrument must also
    // offer that mode, and a maximum of 0 means there is no burst count at all.
    return mode == 1 && hasIndexBelow(m_capabilities.generatorModes, mode, GENERATOR_MODE_COUNT)
        && m_capabilities.burstCountMax != 0;
}

uint64_t Generator::getBurstCount() const
{
    // One hold of the lock covers both the mode check and the read, so the mode cannot change
    // between them.
    const RecursiveMutexLock call(m_callMutex);
    // The 0 means "not available in this mode"; the stored count is left as it is.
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
    // In a mode without a burst count the call is silently ignored. Otherwise 0 becomes 1 and
    // large values are capped: with a maximum of 1000, 0 stores 1 and 5000 stores 1000.
    if (hasBurstCount(m_settings.generatorMode))
        m_settings.burstCount = count == 0 ? 1 : std::min(count, m_capabilities.burstCountMax);
}

bool Generator::hasBurstSampleCount(int32_t mode) const
{
    const RecursiveMutexLock call(m_callMutex);
    // Indices 8 and 9 are the two bits of BURST_SAMPLE_COUNT (0x300).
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
    // The lower limit comes from the instrument here instead of being fixed at 1: with limits 16
    // and 1000, 0 stores 16 and 5000 stores 1000.
    m_settings.burstSampleCount = count < m_capabilities.burstSampleCountMin
        ? m_capabilities.burstSampleCountMin
        : std::min(count, m_capabilities.burstSampleCountMax);
}

bool Generator::hasBurstSegmentCount(int32_t mode, int32_t type, int32_t frequencyMode) const
{
    const RecursiveMutexLock call(m_callMutex);
    // Unlike the other two counts, this tests the modes left for the given signal type and
    // frequency mode, so the same mode index can have a segment count for one type and none for
    // another.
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
    // The maximum is found by verifying the largest 64-bit count and returning what comes back; it
    // is 0 when the current mode has no segment count.
    return verifyBurstSegmentCount(LARGEST_COUNT);
}

uint64_t Generator::getBurstSegmentCountMax(int32_t type, int32_t frequencyMode, double frequency,
                                            uint64_t dataLength) const
{
    const RecursiveMutexLock call(m_callMutex);
    // No generator mode is passed, so this form does not check for one.
    return verifyBurstSegmentCount(LARGEST_COUNT, type, frequencyMode, frequency, dataLength);
}

uint64_t Generator::verifyBurstSegmentCount(uint64_t count) const
{
    const RecursiveMutexLock call(m_callMutex);
    // This check has to come first, because the explicit form below does not know the generator
    // mode.
    if (!hasBurstSegmentCount())
        return 0;
    const int32_t type = m_settings.signalType;
    // The waveform length counts only for arbitrary signals; for a sine, 0 is passed even if a
    // length is stored.
    return verifyBurstSegmentCount(count, type, getFrequencyMode(), getFrequency(),
                                   type == SignalType::ARBITRARY ? m_settings.dataLength : 0);
}

uint64_t Generator::verifyBurstSegmentCount(uint64_t count, int32_t type, int32_t frequencyMode,
                                            double frequency, uint64_t dataLength) const
{
    const RecursiveMutexLock call(m_callMutex);
    // The limit comes from the verify twin, so a caller can try a combination of settings without
    // changing the stored record.
    return twin()->verifyBurstSegmentCount(count, type, frequencyMode, frequency, dataLength);
}

void Generator::setBurstSegmentCount(uint64_t count)
{
    const RecursiveMutexLock call(m_callMutex);
    // The verified count is stored, which may differ from the requested one; it was checked
    // against the settings in force at this moment.
    if (hasBurstSegmentCount())
        m_settings.burstSegmentCount = verifyBurstSegmentCount(count);
}

} // namespace Morvak
