/*
 * Turns a channel's trigger settings into thresholds in the units of its samples and runs the math
 * library's searches with them. createTrigger screens the kind, gets the thresholds from
 * triggerLevels, has thresholdsFinite test them, converts the times to samples and lets
 * makeDetector build the class for the raw type. After that, search leads to searchSamples, which
 * hands the stored thresholds to a function picked through Math<T>. Except in OutsideWindow the
 * search also continues from m_state, so the chunks of one stream must reach the same detector in
 * order.
 */
#include "hardware/software_trigger.h"

#include "core/samples/saturate.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "morvak_m.h"

namespace Morvak::Trigger {

namespace {

// The math library's searches for one sample type.
template <typename T>
struct Math;

// Token pasting binds each library function to a name without its type suffix, so a detector
// template can call Math<T>::edgeRising for its own T. The primary template has no body, so a type
// without a specialisation fails to compile.
#define MORVAK_MATH_SEARCHES(SUFFIX, TYPE)                                                                   \
    template <>                                                                                              \
    struct Math<TYPE> {                                                                                      \
        static constexpr auto edgeRising = morvak_m_trigger_edge_rising_##SUFFIX;                            \
        static constexpr auto edgeFalling = morvak_m_trigger_edge_falling_##SUFFIX;                          \
        static constexpr auto windowInside = morvak_m_trigger_window_inside_##SUFFIX;                        \
        static constexpr auto windowOutside = morvak_m_trigger_window_outside_##SUFFIX;                      \
        static constexpr auto windowEnter = morvak_m_trigger_window_enter_##SUFFIX;                          \
        static constexpr auto windowExit = morvak_m_trigger_window_exit_##SUFFIX;                            \
        static constexpr auto pulseWidthPositive = morvak_m_trigger_pulse_width_positive_##SUFFIX;           \
        static constexpr auto pulseWidthNegative = morvak_m_trigger_pulse_width_negative_##SUFFIX;           \
        static constexpr auto runtPulsePositive = morvak_m_trigger_runt_pulse_positive_##SUFFIX;             \
        static constexpr auto runtPulseNegative = morvak_m_trigger_runt_pulse_negative_##SUFFIX;             \
        static constexpr auto runtPulseAny = morvak_m_trigger_runt_pulse_any_##SUFFIX;                       \
        static constexpr auto intervalPositive = morvak_m_trigger_interval_positive_##SUFFIX;                \
        static constexpr auto intervalNegative = morvak_m_trigger_interval_negative_##SUFFIX;                \
    };

MORVAK_MATH_SEARCHES(u8, uint8_t)
MORVAK_MATH_SEARCHES(u16, uint16_t)
MORVAK_MATH_SEARCHES(f32, float)
#undef MORVAK_MATH_SEARCHES

constexpr uint32_t COUPLING_OHM = 4;

bool isFloatType(DataRawType type)
{
    return type == DataRawType::FLOAT32 || type == DataRawType::FLOAT64;
}

// Kinds whose second level is a level of its own (the others use one level).
bool usesTwoLevels(uint32_t kind)
{
    // Kind 4 is left out although its detector takes a low threshold: triggerLevels copies level 0
    // into its second level, so there is nothing to sort.
    switch (kind) {
    case 2:
    case 3:
    case 5:
    case 6:
    case 10:
    case 11:
    case 12:
        return true;
    default:
        return false;
    }
}

// min(max(v, lo), hi) where NaN stays NaN.
double clampLimit(double v, double lo, double hi)
{
    if (std::isnan(v))
        return v;
    return std::min(std::max(v, lo), hi);
}

// A finite threshold as a sample of type T, saturated to the type's range.
template <typename T>
T toSample(double v)
{
    if constexpr (std::is_same_v<T, float>) {
        // Clamping before the cast keeps a large finite double from leaving the float range: 1e39
        // becomes the largest float, not infinity.
        const double limit = std::numeric_limits<float>::max();
        return static_cast<float>(std::clamp(v, -limit, limit));
    } else {
        // H and L arrive unclamped, so they can lie outside the type: with raw codes 0 to 255, a
        // level of 1.0 gives 256, one more than uint8_t holds.
        return saturate<T>(v);
    }
}

// samples = round(seconds x rate), halves away from zero, within int32; NaN gives 0.
int32_t toSamples(double seconds, double rate)
{
    // At 1 MHz, 2.5 us is 2.5 samples and becomes 3, while 3000 s is 3e9 samples and stops at
    // 2147483647.
    return nearest32(seconds * rate);
}

template <typename T>
std::unique_ptr<Trigger> makeDetector(uint32_t kind, const TriggerLevels& l, const TriggerTiming& timing)
{
    const auto v = [](double x) { return toSample<T>(x); };
    // The arguments must follow each constructor's order. They all have type T, so a swapped pair
    // would still compile.
    switch (kind) {
    case 0:
        return std::make_unique<RisingEdge<T>>(v(l.highMinus), v(l.high));
    case 1:
        return std::make_unique<FallingEdge<T>>(v(l.highPlus), v(l.high));
    case 2:
        return std::make_unique<InsideWindow<T>>(v(l.high), v(l.low));
    case 3:
        return std::make_unique<OutsideWindow<T>>(v(l.high), v(l.low));
    // Kind 4 is a window of zero height: H equals L, and the arming levels H+ and L- lie around
    // that one level. L- still comes from the second hysteresis, not the first.
    case 4:
    case 5:
        return std::make_unique<EnterWindow<T>>(v(l.highPlus), v(l.high), v(l.lowMinus), v(l.low));
    case 6:
        return std::make_unique<ExitWindow<T>>(v(l.highMinus), v(l.high), v(l.lowPlus), v(l.low));
    case 7:
        return std::make_unique<PulseWidthPositive<T>>(v(l.highPlus), v(l.high), timing);
    case 8:
        return std::make_unique<PulseWidthNegative<T>>(v(l.high), v(l.highMinus), timing);
    case 10:
        return std::make_unique<RuntPulsePositive<T>>(v(l.high), v(l.low), timing);
    case 11:
        return std::make_unique<RuntPulseNegative<T>>(v(l.high), v(l.low), timing);
    case 12:
        return std::make_unique<RuntPulseEither<T>>(v(l.high), v(l.low), timing);
    case 13:
        return std::make_unique<IntervalRising<T>>(v(l.high), v(l.highMinus), timing);
    case 14:
        return std::make_unique<IntervalFalling<T>>(v(l.highPlus), v(l.high), timing);
    default:
        return nullptr;
    }
}

// The thresholds a kind's detector reads are finite.
bool thresholdsFinite(uint32_t kind, const TriggerLevels& l)
{
    // Tests just the thresholds makeDetector passes on for the kind, so a NaN in an unused
    // setting, such as the second level of kind 0, does not cost the channel its trigger. A change
    // to the thresholds used there must be repeated here.
    const auto f = [](double x) { return std::isfinite(x); };
    bool ok = f(l.high);
    if (kind == 0 || kind == 6 || kind == 8 || kind == 13)
        ok = ok && f(l.highMinus);
    if (kind == 1 || kind == 4 || kind == 5 || kind == 7 || kind == 14)
        ok = ok && f(l.highPlus);
    if (usesTwoLevels(kind) || kind == 4)
        ok = ok && f(l.low);
    if (kind == 4 || kind == 5)
        ok = ok && f(l.lowMinus);
    if (kind == 6)
        ok = ok && f(l.lowPlus);
    return ok;
}

} // namespace

Trigger::~Trigger()
{
    // Copying is deleted, so no two detectors free the same state. The pointer is still null here
    // if no search ran, and for OutsideWindow.
    morvak_m_state_free(&m_state);
}

// The template members are defined in this source file, so other translation units can link only
// to the sample types listed with MORVAK_INSTANTIATE below.
template <typename T>
DataRawType TypedTrigger<T>::sampleType() const
{
    if constexpr (std::is_same_v<T, uint8_t>)
        return DataRawType::UINT8;
    else if constexpr (std::is_same_v<T, uint16_t>)
        return DataRawType::UINT16;
    else
        return DataRawType::FLOAT32;
}

// Each search starts from "no trigger": the library writes count before anything else.
template <typename T>
uint64_t RisingEdge<T>::searchSamples(const T* samples, uint64_t count)
{
    uint64_t result = count;
    Math<T>::edgeRising(samples, count, m_first, m_second, &result, &this->m_state);
    return result;
}

template <typename T>
uint64_t FallingEdge<T>::searchSamples(const T* samples, uint64_t count)
{
    uint64_t result = count;
    Math<T>::edgeFalling(samples, count, m_first, m_second, &result, &this->m_state);
    return result;
}

template <typename T>
uint64_t InsideWindow<T>::searchSamples(const T* samples, uint64_t count)
{
    uint64_t result = count;
    Math<T>::windowInside(samples, count, m_first, m_second, &result, &this->m_state);
    return result;
}

template <typename T>
uint64_t OutsideWindow<T>::searchSamples(const T* samples, uint64_t count)
{
    uint64_t result = count;
    // No state is passed, so the result for one chunk does not depend on the chunks before it.
    Math<T>::windowOutside(samples, count, m_first, m_second, &result);
    return result;
}

template <typename T>
uint64_t EnterWindow<T>::searchSamples(const T* samples, uint64_t count)
{
    uint64_t result = count;
    Math<T>::windowEnter(samples, count, m_highArm, m_high, m_lowArm, m_low, &result, &this->m_state);
    return result;
}

template <typename T>
uint64_t ExitWindow<T>::searchSamples(const T* samples, uint64_t count)
{
    uint64_t result = count;
    // The arming levels here are the inward ones, H- and L+, where EnterWindow gets the outward H+
    // and L-.
    Math<T>::windowExit(samples, count, m_highArm, m_high, m_lowArm, m_low, &result, &this->m_state);
    return result;
}

// The timed searches differ only in the library function. What m_first and m_second hold depends
// on the class: H+ and H for PulseWidthPositive, but H and H- for PulseWidthNegative.
#define MORVAK_TIMED_SEARCH(NAME, FUNCTION)                                                                  \
    template <typename T>                                                                                    \
    uint64_t NAME<T>::searchSamples(const T* samples, uint64_t count)                                        \
    {                                                                                                        \
        uint64_t result = count;                                                                             \
        Math<T>::FUNCTION(samples, count, m_first, m_second, m_timing.condition, m_timing.time0,             \
                          m_timing.time1, &result, &this->m_state);                                          \
        return result;                                                                                       \
    }

MORVAK_TIMED_SEARCH(PulseWidthPositive, pulseWidthPositive)
MORVAK_TIMED_SEARCH(PulseWidthNegative, pulseWidthNegative)
MORVAK_TIMED_SEARCH(RuntPulsePositive, runtPulsePositive)
MORVAK_TIMED_SEARCH(RuntPulseNegative, runtPulseNegative)
MORVAK_TIMED_SEARCH(RuntPulseEither, runtPulseAny)
MORVAK_TIMED_SEARCH(IntervalRising, intervalPositive)
MORVAK_TIMED_SEARCH(IntervalFalling, intervalNegative)
#undef MORVAK_TIMED_SEARCH

#define MORVAK_INSTANTIATE(TYPE)                                                                             \
    template class TypedTrigger<TYPE>;                                                                       \
    template class RisingEdge<TYPE>;                                                                         \
    template class FallingEdge<TYPE>;                                                                        \
    template class InsideWindow<TYPE>;                                                                       \
    template class OutsideWindow<TYPE>;                                                                      \
    template class EnterWindow<TYPE>;                                                                        \
    template class ExitWindow<TYPE>;                                                                         \
    template class PulseWidthPositive<TYPE>;                                                                 \
    template class PulseWidthNegative<TYPE>;                                                                 \
    template class RuntPulsePositive<TYPE>;                                                                  \
    template class RuntPulseNegative<TYPE>;                                                                  \
    template class RuntPulseEither<TYPE>;                                                                    \
    template class IntervalRising<TYPE>;                                                                     \
    template class IntervalFalling<TYPE>;

MORVAK_INSTANTIATE(uint8_t)
MORVAK_INSTANTIATE(uint16_t)
MORVAK_INSTANTIATE(float)
#undef MORVAK_INSTANTIATE

TriggerLevels triggerLevels(const OscilloscopeChannelSettings& channel, const ChannelScale& scale, bool volts)
{
    const uint32_t kind = channel.triggerKind;
    const double level0 = channel.levels[0];
    const double level1 = kind == 4 ? channel.levels[0] : channel.levels[1];
    const double hyst0 = channel.hystereses[0];
    const double hyst1 = channel.hystereses[1];

    double a, b, ha, hb, lo, hi;
    if (volts || isFloatType(scale.rawType)) {
        const double r = scale.range;
        if (scale.coupling == COUPLING_OHM) {
            a = level0 * r;
            b = level1 * r;
            ha = hyst0 * r;
            hb = hyst1 * r;
            lo = 0.0;
            hi = r;
        } else {
            // Maps the fractions 0 to 1 onto -r to +r. With a range of 2 V, level 0.75 gives 0.75
            // * 2 * 2 - 2 = 1 V, and hysteresis 0.05 gives 0.2 V, so H+ is 1.2 V and H- 0.8 V.
            a = level0 * 2 * r - r;
            b = level1 * 2 * r - r;
            ha = hyst0 * 2 * r;
            hb = hyst1 * 2 * r;
            lo = -r;
            hi = r;
        }
    } else {
        // The + 1 makes n the number of codes, not the distance between the end codes. For codes 0
        // to 255, n is 256: level 0.5 gives 128 and hysteresis 0.05 gives 12.8, rounded to 13, so
        // H+ is 141 and H- 115.
        const double n = scale.rawMax - scale.rawMin + 1;
        a = std::round(level0 * n + scale.rawMin); // halves away from zero
        b = std::round(level1 * n + scale.rawMin);
        ha = std::round(hyst0 * n);
        hb = std::round(hyst1 * n);
        lo = scale.rawMin;
        hi = scale.rawMax;
    }
    // Levels may be set in either order. Codes 64 and 192 become H = 192 and L = 64, and each
    // hysteresis moves with its level. A NaN level compares false and stays in place.
    if (usesTwoLevels(kind) && a < b) {
        std::swap(a, b);
        std::swap(ha, hb);
    }
    TriggerLevels l;
    l.high = a;
    // With codes 0 to 255, H = 250 and a hysteresis of 13 give 263, which is cut to 255.
    l.highPlus = clampLimit(a + ha, lo, hi);
    l.highMinus = clampLimit(a - ha, lo, hi);
    l.low = b;
    l.lowPlus = clampLimit(b + hb, lo, hi);
    l.lowMinus = clampLimit(b - hb, lo, hi);
    return l;
}

std::unique_ptr<Trigger> createTrigger(const OscilloscopeChannelSettings& channel, const ChannelScale& scale,
                                       double sampleRate)
{
    const uint32_t kind = channel.triggerKind;
    // A channel left at TRIGGER_KIND_NONE, which is 15, ends here. Kind 9 needs its own test
    // because it lies inside the valid span.
    if (kind > 14 || kind == 9)
        return nullptr;
    const TriggerLevels levels = triggerLevels(channel, scale, false);
    // This must come before makeDetector, whose conversion to the sample type expects finite
    // values.
    if (!thresholdsFinite(kind, levels))
        return nullptr;
    // The condition index goes to the detector unchecked, and kinds without timing ignore this
    // record.
    const TriggerTiming timing {channel.triggerCondition, toSamples(channel.times[0], sampleRate),
                                toSamples(channel.times[1], sampleRate)};
    return visitRawType(
        scale.rawType, std::unique_ptr<Trigger> {},
        [&]<typename T>(RawTypeTag<T>) -> std::unique_ptr<Trigger> {
            // The test must be made at compile time: for other raw types makeDetector<T> would
            // need a Math<T> that is not defined.
            if constexpr (std::is_same_v<T,
                                         uint8_t> || std::is_same_v<T, uint16_t> || std::is_same_v<T, float>)
                return makeDetector<T>(kind, levels, timing);
            else
                return nullptr;
        });
}

} // namespace Morvak::Trigger
