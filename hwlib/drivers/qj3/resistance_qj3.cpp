#include "drivers/qj3/resistance_qj3.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>

namespace Morvak::QJ3 {

double interpolationVgQJ3(const ResistanceRecordQJ3& e, double cur)
{
    const double span = static_cast<double>(e.code2) - static_cast<double>(e.code1);
    if (span == 0)
        return 0;
    return (e.code2 * double {e.value1} + cur * double {e.value2} - double {e.value1} * cur
            - e.code1 * double {e.value2})
        / span;
}

double interpolationVhQJ3(const ResistanceRecordQJ3& e, double cur)
{
    const double span = static_cast<double>(e.code4) - static_cast<double>(e.code3);
    if (span == 0)
        return 0;
    return (e.code4 * double {e.value3} + cur * double {e.value4} - double {e.value3} * cur
            - e.code3 * double {e.value4})
        / span;
}

ResistanceConstantsQJ3 resistanceConstantsQJ3(const ResistanceChannelQJ3& c)
{
    const ResistanceRecordQJ3& e = c.record;
    const std::size_t r = c.referenceIndex < 2 ? c.referenceIndex : 0;
    const double s = e.s[r];
    const double t = e.t[r];
    const double r0 = e.r0;
    const double cur = c.currentCode;
    const double g = interpolationVgQJ3(e, cur) * r0;

    ResistanceConstantsQJ3 k;
    // A zero span leaves every code at 0 volts (and 0 ohms) instead of dividing by it.
    k.f = c.rawMax > c.rawZero ? c.voltageRange / static_cast<double>(c.rawMax - c.rawZero) : 0.0;
    k.zero = static_cast<double>(c.rawZero);
    k.vr = c.voltageRange;
    k.rangeOhms = c.rangeOhms;
    // M = s x L, so each formula is -L x Kn / (L x Kd - Kc).
    if (c.set == ResistanceSetQJ3::B) {
        k.kn = s * r0;
        k.kd = s + r0;
        k.kc = g;
    } else if (c.terrabel) {
        const double r2 = e.r2;
        k.kn = r2 * s + r2 * r0 + s * r0;
        k.kd = s + r0;
        k.kc = g;
    } else {
        const double u = e.r1;
        const double vh = interpolationVhQJ3(e, cur);
        k.kn = t * u * s + t * u * u + u * s * r0 + s * r0 * t;
        k.kd = s * t + u * s + u * u + u * t;
        k.kc = u * g + t * g + vh * u * u + vh * u * s;
    }
    return k;
}

namespace {

// Branch-free, so that the table fill vectorises.
inline float resistanceOf(double code, const ResistanceConstantsQJ3& k)
{
    const double v = (code - k.zero) * k.f;
    const double l = std::min(k.vr, std::max(v, 0.0));
    const double r = -l * k.kn / (l * k.kd - k.kc);
    // NaN (0 / 0) counts as 0; an infinite result as the top of the range.
    const double clamped = r > 0 ? std::min(r, k.rangeOhms) : 0.0;
    return static_cast<float>(clamped);
}

// From the last sample to the first: the float of sample k covers the bytes of codes at index k
// and above only, which are read before it is written or were converted already.
template <typename T, typename Convert>
void convertBackwards(uint8_t* bytes, uint32_t count, Convert convert)
{
    for (uint32_t k = count; k-- > 0;) {
        T code;
        std::memcpy(&code, bytes + std::size_t {k} * sizeof(T), sizeof(T));
        const float result = convert(code);
        std::memcpy(bytes + std::size_t {k} * sizeof(float), &result, sizeof(float));
    }
}

// Below this many 16-bit codes the formula runs per sample; from it on, once per possible code
// into a table that the samples then look up (the same floats, far fewer divisions). The table
// stays with the thread for the next buffer of the same constants.
constexpr uint32_t TABLE_FROM = 16384;

bool sameConstants(const ResistanceConstantsQJ3& a, const ResistanceConstantsQJ3& b)
{
    return a.f == b.f && a.zero == b.zero && a.vr == b.vr && a.kn == b.kn && a.kd == b.kd && a.kc == b.kc
        && a.rangeOhms == b.rangeOhms;
}

// As convertBackwards, four 16-bit codes at a time: one 64-bit read takes the group's codes before
// its floats, which cover only codes of the group and after it, are written.
void lookUpBackwards(uint8_t* bytes, uint32_t count, const float* __restrict table)
{
    uint32_t k = count;
    if constexpr (std::endian::native == std::endian::little) {
        for (; k >= 4;) {
            k -= 4;
            uint64_t w;
            std::memcpy(&w, bytes + std::size_t {k} * 2, sizeof w);
            const float ohms[4]
                = {table[w & 0xFFFF], table[(w >> 16) & 0xFFFF], table[(w >> 32) & 0xFFFF], table[w >> 48]};
            std::memcpy(bytes + std::size_t {k} * 4, ohms, sizeof ohms);
        }
    }
    convertBackwards<uint16_t>(bytes, k, [table](uint16_t code) { return table[code]; });
}

template <typename T>
void convert(void* buffer, uint32_t count, const ResistanceConstantsQJ3& k)
{
    auto* bytes = static_cast<uint8_t*>(buffer);
    constexpr std::size_t CODES = std::size_t {1} << (8 * sizeof(T));
    struct Table {
        bool valid = false;
        ResistanceConstantsQJ3 constants;
        std::unique_ptr<float[]> ohms;
    };
    thread_local Table table;
    if (!table.valid || !sameConstants(table.constants, k)) {
        if (sizeof(T) != 1 && count < TABLE_FROM) {
            convertBackwards<T>(bytes, count,
                                [&k](T code) { return resistanceOf(static_cast<double>(code), k); });
            return;
        }
        if (!table.ohms)
            table.ohms = std::make_unique_for_overwrite<float[]>(CODES);
        float* const t = table.ohms.get();
        for (std::size_t code = 0; code < CODES; ++code)
            t[code] = resistanceOf(static_cast<double>(static_cast<int32_t>(code)), k);
        table.constants = k;
        table.valid = true;
    }
    const float* const t = table.ohms.get();
    if constexpr (sizeof(T) == 2)
        lookUpBackwards(bytes, count, t);
    else
        convertBackwards<T>(bytes, count, [t](T code) { return t[code]; });
}

} // namespace

float resistanceOfCodeQJ3(double code, const ResistanceConstantsQJ3& k)
{
    return resistanceOf(code, k);
}

void convertResistanceInPlaceQJ3(void* buffer, uint32_t count, bool eightBit, const ResistanceConstantsQJ3& k)
{
    if (buffer == nullptr)
        return;
    if (eightBit)
        convert<uint8_t>(buffer, count, k);
    else
        convert<uint16_t>(buffer, count, k);
}

template <typename T>
uint8_t evaluateTenaxilQJ3(const T* samples, uint32_t count, int32_t resistanceKind,
                           const TenaxilChannelQJ3& c)
{
    if (samples == nullptr || count < TENAXIL_WINDOWS.back()[1])
        return 0;
    const double span = static_cast<double>(c.rawMax) - static_cast<double>(c.rawMin);
    const double scale = span > 0 ? 160.0 / span : 0.0;
    std::array<double, 4> value {};
    for (std::size_t j = 0; j < value.size(); ++j) {
        const auto [from, to] = TENAXIL_WINDOWS[j];
        double sum = 0;
        for (uint32_t i = from; i < to; ++i)
            sum += samples[i];
        const double mean = sum / (to - from);
        value[j] = scale * (mean - static_cast<double>(c.rawZero));
    }
    const bool firstPairOff = std::fabs(value[0] - value[1] - c.tenaxilRef1) > 0.25;
    const bool secondPairOff = std::fabs(value[2] - value[3] - c.tenaxilRef2) > 0.25;
    const bool failed = (resistanceKind == 1 || resistanceKind == 2) && firstPairOff
        && (c.set == ResistanceSetQJ3::B || c.terrabel || secondPairOff);
    return failed ? 2 : 1;
}

template uint8_t evaluateTenaxilQJ3<uint8_t>(const uint8_t*, uint32_t, int32_t, const TenaxilChannelQJ3&);
template uint8_t evaluateTenaxilQJ3<uint16_t>(const uint16_t*, uint32_t, int32_t, const TenaxilChannelQJ3&);

} // namespace Morvak::QJ3
