// Data retrieval: raw words straight into the caller's buffers, or volts through one reusable
// raw buffer and the sample math conversions; the fill of pre-trigger samples the instrument
// did not record; and auto-ranging over each block read.
#include "core/samples/rawtypes.h"
#include "core/samples/saturate.h"
#include "instruments/oscilloscope.h"
#include "instruments/oscilloscopechannel.h"
#include "morvak_m.h"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace Morvak {

namespace {

using PointerList = boost::container::small_vector<void*, 16>;
using Extremes = SampleExtremes;

constexpr uint64_t HARDWARE_COUNT_MAX = std::numeric_limits<uint32_t>::max();

// A raw code as the number it stands for in its type (signed types sign-extended).
double rawCodeValue(uint64_t code, DataRawType type)
{
    return visitRawType(type, static_cast<double>(code), [&]<class T>(RawTypeTag<T>) {
        if constexpr (std::is_integral_v<T>)
            return static_cast<double>(static_cast<T>(code));
        else
            return static_cast<double>(code);
    });
}

template <class T>
void fillCode(void* buffer, uint64_t count, uint64_t code)
{
    auto* p = static_cast<T*>(buffer);
    std::fill(p, p + count, static_cast<T>(code));
}

// The raw zero code in every sample, or zero bytes for float types and a zero code of 0.
void fillRawZero(void* buffer, uint64_t count, DataRawType type, uint64_t zero)
{
    const uint64_t size = dataRawTypeSize(static_cast<uint32_t>(type));
    if (size == 0 || count == 0)
        return;
    if (type == DataRawType::FLOAT32 || type == DataRawType::FLOAT64 || zero == 0) {
        std::memset(buffer, 0, count * size);
        return;
    }
    switch (size) {
    case 1:
        fillCode<uint8_t>(buffer, count, zero);
        break;
    case 2:
        fillCode<uint16_t>(buffer, count, zero);
        break;
    case 4:
        fillCode<uint32_t>(buffer, count, zero);
        break;
    default:
        fillCode<uint64_t>(buffer, count, zero);
        break;
    }
}

uint32_t convertToFloat(DataRawType type, const void* raw, float* out, uint64_t count, float scale,
                        float offset)
{
    switch (type) {
    case DataRawType::INT8:
        return morvak_m_convert_i8f32(static_cast<const int8_t*>(raw), out, count, scale, offset);
    case DataRawType::INT16:
        return morvak_m_convert_i16f32(static_cast<const int16_t*>(raw), out, count, scale, offset);
    case DataRawType::INT32:
        return morvak_m_convert_i32f32(static_cast<const int32_t*>(raw), out, count, scale, offset);
    case DataRawType::INT64:
        return morvak_m_convert_i64f32(static_cast<const int64_t*>(raw), out, count, scale, offset);
    case DataRawType::UINT8:
        return morvak_m_convert_u8f32(static_cast<const uint8_t*>(raw), out, count, scale, offset);
    case DataRawType::UINT16:
        return morvak_m_convert_u16f32(static_cast<const uint16_t*>(raw), out, count, scale, offset);
    case DataRawType::UINT32:
        return morvak_m_convert_u32f32(static_cast<const uint32_t*>(raw), out, count, scale, offset);
    case DataRawType::UINT64:
        return morvak_m_convert_u64f32(static_cast<const uint64_t*>(raw), out, count, scale, offset);
    case DataRawType::FLOAT32:
        std::memcpy(out, raw, count * sizeof(float));
        return MORVAK_M_STATUS_SUCCESS;
    case DataRawType::FLOAT64:
        return morvak_m_convert_f64f32(static_cast<const double*>(raw), out, count, 1.0f, 0.0f);
    default:
        return ~0u;
    }
}

// ---- auto-ranging ----

enum class RangeStep { STAY, UP, DOWN };

struct Fractions {
    double hi = 0.0, lo = 0.0, g = 0.0, a = 0.0;
};

bool isSet(double fraction)
{
    return std::fabs(fraction) >= 1e-12;
}

template <class T>
uint64_t toBits(T value)
{
    if constexpr (std::is_same_v<T, float>)
        return std::bit_cast<uint32_t>(value);
    else if constexpr (std::is_same_v<T, double>)
        return std::bit_cast<uint64_t>(value);
    else
        return static_cast<uint64_t>(value);
}

template <class T>
T fromBits(uint64_t bits)
{
    if constexpr (std::is_same_v<T, float>)
        return std::bit_cast<float>(static_cast<uint32_t>(bits));
    else if constexpr (std::is_same_v<T, double>)
        return std::bit_cast<double>(bits);
    else
        return static_cast<T>(bits);
}

} // namespace

// The smallest and largest of count >= 1 integer words. Words narrower than 8 bytes go through
// four vectors of minima and maxima side by side, so no step waits for the one before it: this
// is the pass that reads the raw words from memory on the float path, and one chain of
// dependent steps would leave it waiting on itself. The vectors are 32 bytes wide: with AVX2
// each is one register (a block's raw words cost half the instructions of 16-byte vectors),
// on the baseline the compiler splits it into two.
template <class T>
[[gnu::always_inline]] inline void integerExtremesBody(const T* p, uint64_t count, T& lowest, T& highest)
{
    T mn = p[0];
    T mx = p[0];
    uint64_t i = 0;
    if constexpr (sizeof(T) < 8) {
        typedef T Vector __attribute__((vector_size(32)));
        constexpr uint64_t LANES = 32 / sizeof(T);
        constexpr uint64_t STEP = 4 * LANES;
        if (count >= STEP) {
            Vector lo[4];
            Vector hi[4];
            for (uint64_t k = 0; k < 4; ++k) {
                std::memcpy(&lo[k], p + k * LANES, sizeof(Vector));
                hi[k] = lo[k];
            }
            for (i = STEP; i + STEP <= count; i += STEP) {
                for (uint64_t k = 0; k < 4; ++k) {
                    Vector x;
                    std::memcpy(&x, p + i + k * LANES, sizeof(Vector));
                    lo[k] = x < lo[k] ? x : lo[k];
                    hi[k] = x > hi[k] ? x : hi[k];
                }
            }
            for (uint64_t k = 0; k < 4; ++k) {
                for (uint64_t l = 0; l < LANES; ++l) {
                    mn = std::min<T>(mn, lo[k][l]);
                    mx = std::max<T>(mx, hi[k][l]);
                }
            }
        }
    }
    for (; i < count; ++i) {
        mn = std::min(mn, p[i]);
        mx = std::max(mx, p[i]);
    }
    lowest = mn;
    highest = mx;
}

// Built for AVX2 and for the baseline, picked at load time (not under ThreadSanitizer, whose
// runtime is not ready when the clone is picked). One per word type: a template is not cloned.
#if defined(__SANITIZE_THREAD__)
#define MORVAK_EXTREMES_CLONES
#else
#define MORVAK_EXTREMES_CLONES __attribute__((target_clones("avx2", "default")))
#endif
#define MORVAK_EXTREMES_OF(T)                                                                                \
    MORVAK_EXTREMES_CLONES void rawWordExtremes(const T* p, uint64_t count, T& lowest, T& highest)           \
    {                                                                                                        \
        integerExtremesBody(p, count, lowest, highest);                                                      \
    }
MORVAK_EXTREMES_OF(uint8_t)
MORVAK_EXTREMES_OF(int8_t)
MORVAK_EXTREMES_OF(uint16_t)
MORVAK_EXTREMES_OF(int16_t)
MORVAK_EXTREMES_OF(uint32_t)
MORVAK_EXTREMES_OF(int32_t)
MORVAK_EXTREMES_OF(uint64_t)
MORVAK_EXTREMES_OF(int64_t)
#undef MORVAK_EXTREMES_OF
#undef MORVAK_EXTREMES_CLONES

namespace {

// Accumulates the smallest and largest sample of a block in its raw type. Every decision of
// auto-ranging follows from them: "up as soon as a sample reaches a threshold" is "the largest
// (smallest) sample reaches it", "down when every sample lies within" is "both extremes do".
// A NaN sample never calls for up and keeps the range from going down.
template <class T>
void accumulate(Extremes& e, const void* buffer, uint64_t count)
{
    if (count == 0)
        return;
    const auto* p = static_cast<const T*>(buffer);
    T mn, mx;
    if constexpr (std::is_floating_point_v<T>) {
        mn = std::numeric_limits<T>::infinity();
        mx = -std::numeric_limits<T>::infinity();
        bool seen = false;
        for (uint64_t i = 0; i < count; ++i) {
            const T x = p[i];
            if (std::isnan(x)) {
                e.nan = true;
                continue;
            }
            seen = true;
            mn = std::min(mn, x);
            mx = std::max(mx, x);
        }
        if (!seen)
            return;
    } else {
        rawWordExtremes(p, count, mn, mx);
    }
    if (e.any) {
        mn = std::min(mn, fromBits<T>(e.lo));
        mx = std::max(mx, fromBits<T>(e.hi));
    }
    e.any = true;
    e.lo = toBits(mn);
    e.hi = toBits(mx);
}

void accumulateRaw(Extremes& e, DataRawType type, const void* buffer, uint64_t count)
{
    visitRawType(type, 0, [&]<class T>(RawTypeTag<T>) {
        accumulate<T>(e, buffer, count);
        return 0;
    });
}

// Bounds are inclusive where the range can also go up, exclusive where it can only go down.
template <class T>
RangeStep decide(const Extremes& e, const Fractions& f, T h, T l, T g, T a)
{
    if (!e.any)
        return RangeStep::STAY;
    const T mn = fromBits<T>(e.lo);
    const T mx = fromBits<T>(e.hi);
    if ((isSet(f.hi) && mx >= h) || (isSet(f.lo) && mn <= l))
        return RangeStep::UP;
    if (!isSet(f.g) || e.nan)
        return RangeStep::STAY;
    const bool inclusive = isSet(f.hi);
    const bool belowG = inclusive ? mx <= g : mx < g;
    const bool aboveA = !isSet(f.a) || (inclusive ? mn >= a : mn > a);
    return belowG && aboveA ? RangeStep::DOWN : RangeStep::STAY;
}

// Integer words: thresholds are the raw minimum plus the rounded share of the span. The span
// and the sums are taken modulo 2^64, which is exact for every width (no signed overflow),
// and converted back into the raw type.
template <class T>
RangeStep decideInteger(const Extremes& e, uint64_t rawMin, uint64_t rawMax, const Fractions& f)
{
    const uint64_t base = static_cast<uint64_t>(static_cast<T>(rawMin));
    const uint64_t span = static_cast<uint64_t>(static_cast<T>(rawMax)) - base;
    const auto at = [&](double fraction) {
        return static_cast<T>(base + roundedCount(static_cast<double>(span) * fraction, span));
    };
    return decide<T>(e, f, at(f.hi), at(f.lo), at(f.g), at(f.a));
}

// Float words are volts: thresholds over the data value range fixed at start.
template <class T>
RangeStep decideFloat(const Extremes& e, double valueMin, double valueMax, const Fractions& f)
{
    const T base = static_cast<T>(valueMin);
    const T span = static_cast<T>(valueMax - valueMin);
    const auto at = [&](double fraction) { return base + span * static_cast<T>(fraction); };
    return decide<T>(e, f, at(f.hi), at(f.lo), at(f.g), at(f.a));
}

} // namespace

struct Oscilloscope::Preparation {
    uint16_t n = 0;
    uint64_t start = 0;
    uint64_t deliver = 0;
    uint64_t filled = 0;
    Run run;
    PointerList working;
};

uint64_t Oscilloscope::getValidPreSampleCount() const
{
    const auto hardware = m_hardware;
    return hardware->getValidPreSampleCount();
}

bool Oscilloscope::prepare(void** buffers, uint16_t channelCount, uint64_t start, uint64_t length,
                           Preparation& p)
{
    p.n = static_cast<uint16_t>(std::min<std::size_t>(channelCount, m_channels.size()));
    if (p.n == 0 || buffers == nullptr)
        return false;
    p.run = runSnapshot();
    const uint64_t recordLength = p.run.recordLength;
    p.deliver = start >= recordLength ? 0 : std::min(length, recordLength - start);
    p.start = start;
    p.working.assign(p.n, nullptr);
    for (uint16_t i = 0; i < p.n; ++i)
        if (m_channels[i]->getEnabledAtStart())
            p.working[i] = buffers[i];

    if (p.run.mode == MeasureMode::BLOCK && p.deliver > 0) {
        const double ratio = std::clamp(p.run.preSampleRatio, 0.0, 1.0);
        const uint64_t preSamples = roundedCount(static_cast<double>(recordLength) * ratio, recordLength);
        const uint64_t valid = getValidPreSampleCount();
        // An instrument that reports more valid pre-samples than there are has none missing.
        if (valid < preSamples && start < preSamples - valid)
            p.filled = std::min(p.deliver, preSamples - valid - start);
    }
    return true;
}

void Oscilloscope::fillInvalidPreSamples(void** buffers, uint16_t n, uint64_t count, bool asFloat)
{
    if (count == 0)
        return;
    const auto hardware = m_hardware;
    for (uint16_t j = 0; j < n; ++j) {
        if (buffers[j] == nullptr)
            continue;
        if (asFloat) {
            std::fill_n(static_cast<float*>(buffers[j]), count, 0.0f);
            buffers[j] = static_cast<float*>(buffers[j]) + count;
            continue;
        }
        const DataRawType type = hardware->getDataRawType(j);
        fillRawZero(buffers[j], count, type, hardware->getDataRawZero(j));
        buffers[j] = static_cast<uint8_t*>(buffers[j]) + count * dataRawTypeSize(static_cast<uint32_t>(type));
    }
}

bool Oscilloscope::takeOneDataReady()
{
    MutexLock lock(m_stateMutex);
    if (m_dataReadyCount == 0)
        return false;
    --m_dataReadyCount;
    return true;
}

uint64_t Oscilloscope::getData(float** buffers, uint16_t channelCount, uint64_t start, uint64_t length)
{
    if (!takeOneDataReady())
        return 0;
    const RecordRelease release(*this);
    return readData(buffers, channelCount, start, length);
}

bool Oscilloscope::releaseRecord() noexcept
{
    const auto hardware = m_hardware;
    return hardware->releaseRecord();
}

Oscilloscope::DataTake Oscilloscope::takeDataReady(uint64_t start)
{
    MutexLock lock(m_stateMutex);
    if (m_dataReadyCount == 0)
        return DataTake::NOT_READY;
    if (start >= m_run.recordLength)
        return DataTake::START_OUTSIDE_RECORD;
    --m_dataReadyCount;
    return DataTake::TAKEN;
}

uint64_t Oscilloscope::getDataRaw(void** buffers, uint16_t channelCount, uint64_t start, uint64_t length)
{
    if (!takeOneDataReady())
        return 0;
    const RecordRelease release(*this);
    return readDataRaw(buffers, channelCount, start, length);
}

uint64_t Oscilloscope::readDataRaw(void** buffers, uint16_t channelCount, uint64_t start, uint64_t length)
{
    Preparation p;
    if (!prepare(buffers, channelCount, start, length, p))
        return 0;
    fillInvalidPreSamples(p.working.data(), p.n, p.filled, false);
    p.start += p.filled;
    p.deliver -= p.filled;
    // The instrument addresses samples with 32 bits: what lies beyond is not delivered.
    if (p.deliver == 0 || p.start > HARDWARE_COUNT_MAX)
        return p.filled;
    const auto count = static_cast<uint32_t>(std::min(p.deliver, HARDWARE_COUNT_MAX));
    const auto hardware = m_hardware;
    const uint64_t read = std::min<uint64_t>(
        hardware->getData(p.working.data(), p.n, static_cast<uint32_t>(p.start), count), count);
    if (p.run.mode == MeasureMode::BLOCK)
        autoRange(p.working.data(), p.n, read);
    return p.filled + read;
}

uint64_t Oscilloscope::readData(float** buffers, uint16_t channelCount, uint64_t start, uint64_t length)
{
    Preparation p;
    if (!prepare(reinterpret_cast<void**>(buffers), channelCount, start, length, p))
        return 0;
    fillInvalidPreSamples(p.working.data(), p.n, p.filled, true);
    p.start += p.filled;
    p.deliver -= p.filled;
    if (p.deliver == 0 || p.start > HARDWARE_COUNT_MAX)
        return p.filled;
    const uint64_t count = std::min(p.deliver, HARDWARE_COUNT_MAX);

    // Every raw word is read twice, by the extremes for auto-ranging and by the conversion;
    // both run over one piece at a time, small enough for its words to stay in the cache.
    // An instrument that keeps its record in memory lends its words (no copy at all); any
    // other fills a reused raw buffer piece by piece. Only samples the instrument reports as
    // read are converted, so the buffer needs no clearing.
    const auto hardware = m_hardware;
    boost::container::small_vector<DataRawType, 16> types(p.n, DataRawType {});
    boost::container::small_vector<uint64_t, 16> sizes(p.n, 0);
    boost::container::small_vector<Extremes, 16> extremes(p.n);
    uint64_t bytesPerSample = 0;
    for (uint16_t j = 0; j < p.n; ++j) {
        if (p.working[j] == nullptr)
            continue;
        types[j] = hardware->getDataRawType(j);
        sizes[j] = std::max<uint64_t>(dataRawTypeSize(static_cast<uint32_t>(types[j])), 1);
        bytesPerSample += sizes[j];
    }
    if (bytesPerSample == 0)
        return p.filled;
    const uint64_t piece = std::max<uint64_t>(READ_PIECE_BYTES / bytesPerSample, 1);

    // Scale and offset per channel, from the codes of zero and of the range maximum.
    boost::container::small_vector<std::pair<float, float>, 16> scales(p.n, {1.0f, 0.0f});
    for (uint16_t j = 0; j < p.n; ++j) {
        if (p.working[j] == nullptr)
            continue;
        const double zero = rawCodeValue(hardware->getDataRawZero(j), types[j]);
        double top = rawCodeValue(hardware->getDataRawMax(j), types[j]);
        if (!hardware->isRangeMaxReachable(j))
            top += 1.0;
        const double scale = top == zero ? 1.0 : m_channels[j]->getDataValueMax() / (top - zero);
        scales[j] = {static_cast<float>(scale), static_cast<float>(-zero * scale)};
    }

    const bool block = p.run.mode == MeasureMode::BLOCK;
    bool failed = false;
    // Extremes and volts of `got` samples whose raw words of channel j start at raw[j], into
    // the caller's buffers from sample `at` on; false when a conversion failed.
    const auto convertPiece = [&](const void* const* raw, uint64_t at, uint64_t got) {
        for (uint16_t j = 0; j < p.n; ++j) {
            if (raw[j] == nullptr || p.working[j] == nullptr)
                continue;
            if (block)
                accumulateRaw(extremes[j], types[j], raw[j], got);
            if (convertToFloat(types[j], raw[j], static_cast<float*>(p.working[j]) + at, got, scales[j].first,
                               scales[j].second)
                != MORVAK_M_STATUS_SUCCESS)
                return false;
        }
        return true;
    };

    uint64_t converted = 0;
    auto inPlace = [&](const void* const* raw, uint32_t got) {
        boost::container::small_vector<const void*, 16> at(p.n, nullptr);
        while (converted < got && !failed) {
            const uint64_t ask = std::min<uint64_t>(piece, got - converted);
            for (uint16_t j = 0; j < p.n; ++j)
                if (raw[j] != nullptr)
                    at[j] = static_cast<const uint8_t*>(raw[j]) + converted * sizes[j];
            failed = !convertPiece(at.data(), converted, ask);
            converted += ask;
        }
    };
    using InPlace = decltype(inPlace);
    const std::optional<uint32_t> lent = hardware->readInPlace(
        p.working.data(), p.n, static_cast<uint32_t>(p.start), static_cast<uint32_t>(count),
        [](void* context, const void* const* raw, uint32_t got) {
            (*static_cast<InPlace*>(context))(raw, got);
        },
        &inPlace);
    if (!lent) {
        const uint64_t firstPiece = std::min(count, piece);
        std::size_t total = 0;
        boost::container::small_vector<std::size_t, 16> offsets(p.n, 0);
        for (uint16_t j = 0; j < p.n; ++j) {
            offsets[j] = total;
            total += ((firstPiece * sizes[j] + 63) / 64) * 64;
        }
        std::vector<uint8_t> scratch = takeScratch(total);
        PointerList raw(p.n, nullptr);
        for (uint16_t j = 0; j < p.n; ++j)
            if (p.working[j] != nullptr)
                raw[j] = scratch.data() + offsets[j];
        while (converted < count && !failed) {
            const uint64_t ask = std::min(piece, count - converted);
            const uint64_t got = std::min<uint64_t>(
                hardware->getData(raw.data(), p.n, static_cast<uint32_t>(p.start + converted),
                                  static_cast<uint32_t>(ask)),
                ask);
            if (got > 0)
                failed = !convertPiece(raw.data(), converted, got);
            converted += got;
            if (got < ask || p.start + converted > HARDWARE_COUNT_MAX)
                break;
        }
        giveScratch(std::move(scratch));
    }

    // Auto-ranging judges the whole block once, as it would over a single read.
    if (block && converted > 0)
        for (uint16_t j = 0; j < p.n; ++j)
            if (p.working[j] != nullptr && mayAutoRange(j))
                autoRangeChannel(j, types[j], extremes[j]);
    return failed ? p.filled : p.filled + converted;
}

std::vector<uint8_t> Oscilloscope::takeScratch(std::size_t bytes)
{
    std::vector<uint8_t> buffer;
    {
        MutexLock lock(m_scratchMutex);
        buffer.swap(m_scratch);
    }
    if (buffer.size() < bytes)
        buffer.resize(bytes);
    return buffer;
}

void Oscilloscope::giveScratch(std::vector<uint8_t>&& buffer)
{
    MutexLock lock(m_scratchMutex);
    if (buffer.size() > m_scratch.size())
        m_scratch.swap(buffer);
    // The smaller buffer is released after the lock is let go.
}

bool Oscilloscope::mayAutoRange(uint16_t index) const
{
    const auto& channel = *m_channels[index];
    return channel.getEnabled() && channel.getAutoRanging() && channel.getAutoRangingAtStart();
}

void Oscilloscope::autoRange(void** buffers, uint16_t channelCount, uint64_t sampleCount)
{
    const auto hardware = m_hardware;
    const uint16_t n = static_cast<uint16_t>(std::min<std::size_t>(channelCount, m_channels.size()));
    for (uint16_t i = 0; i < n; ++i) {
        const DataRawType type = hardware->getDataRawType(i);
        if (!mayAutoRange(i) || buffers[i] == nullptr || sampleCount == 0)
            continue;
        Extremes extremes;
        accumulateRaw(extremes, type, buffers[i], sampleCount);
        autoRangeChannel(i, type, extremes);
    }
}

void Oscilloscope::autoRangeChannel(uint16_t index, DataRawType type, const SampleExtremes& extremes)
{
    auto& channel = *m_channels[index];
    const auto hardware = m_hardware;
    const uint64_t rawMin = hardware->getDataRawMin(index);
    const uint64_t rawMax = hardware->getDataRawMax(index);
    const auto& ranges = channel.getRanges();
    const std::size_t count = ranges.size();
    const uint64_t c = channel.getRangeIndex();
    if (count == 0 || c >= count)
        return;
    const double current = ranges[c];

    const double rangeMin = channel.getTriggerRangeMin();
    std::size_t lowest = count - 1;
    for (std::size_t k = 0; k < count; ++k)
        if (ranges[k] >= rangeMin) {
            lowest = k;
            break;
        }
    const bool bipolar = std::fabs(channel.getDataValueMin()) >= 1e-12;

    Fractions f;
    if (c < count - 1) {
        f.hi = 0.95;
        f.lo = bipolar ? 1.0 - 0.95 : 0.0;
    }
    if (lowest < c) {
        const double lower = ranges[c - 1];
        if (bipolar) {
            f.g = lower / current * 0.4 + 0.5;
            f.a = 1.0 - f.g;
        } else {
            f.g = lower / current * 0.9;
        }
    }

    const double valueMin = channel.getDataValueMin();
    const double valueMax = channel.getDataValueMax();
    const RangeStep step = visitRawType(type, RangeStep::STAY, [&]<class T>(RawTypeTag<T>) {
        if constexpr (std::is_floating_point_v<T>)
            return decideFloat<T>(extremes, valueMin, valueMax, f);
        else
            return decideInteger<T>(extremes, rawMin, rawMax, f);
    });
    uint64_t next = c;
    if (step == RangeStep::UP)
        next = c + 1;
    else if (step == RangeStep::DOWN)
        next = c - 1;
    if (next != c && next >= lowest && next <= count - 1)
        channel.setRangeIndex(next);
}

} // namespace Morvak
