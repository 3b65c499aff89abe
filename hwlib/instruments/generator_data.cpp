// The generator's arbitrary waveform: data length limits, the zero code, and the upload of raw
// samples or volts into the one waveform buffer that the instrument plays.
#include "instruments/generator.h"

#include "core/samples/bitmask.h"
#include "core/samples/rawtypes.h"
#include "instruments/waveformconvert.h"

#include <morvak_m.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace Morvak {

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
    float peak = 0;
    if (!finitePeak(values, count, peak))
        return Upload::NON_FINITE;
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
